// The update Lua module: the function table, start-up and mode, the status
// triples, the repository context and the repository operations over the
// update relay. Only the four start-up variables are kept between calls.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "update_internal.h"
#include "zorq_fileat.h"

#define UPDATE_EXPORT extern "C" __attribute__((visibility("default")))

#define UPDATE_VISIBLE __attribute__((visibility("default")))

// The module's only state, exported; the relay may read the mode.
extern "C" {
UPDATE_VISIBLE int32_t g_morva_startup_count = 0;
UPDATE_VISIBLE int32_t g_morva_mode = 0;
UPDATE_VISIBLE bool g_morva_startup = false;
UPDATE_VISIBLE int32_t g_morva_starup_status = 0;  // sic: the exported name
}

static_assert(sizeof(bool) == 1, "g_morva_startup is one byte");

namespace zd_update {

namespace {

// The relay's start-up semaphore; the relay can leave it behind.
const char kSemaphorePath[] = "/dev/shm/sem.morvarelay";

// Removed by name in its directory, reached by the one walk.
void RemoveSemaphore() {
  int dir = -1;
  std::string leaf;
  if (zorq_fileat_open_parent(kSemaphorePath, &dir, &leaf) != 0) return;
  unlinkat(dir, leaf.c_str(), 0);
  close(dir);
}

}  // namespace

wchar_t *AtoW(const char *s) {
  if (!s) return nullptr;
  size_t n = strlen(s);
  if (n >= SIZE_MAX / sizeof(wchar_t)) return nullptr;
  wchar_t *w = static_cast<wchar_t *>(malloc((n + 1) * sizeof(wchar_t)));
  if (!w) return nullptr;
  for (size_t i = 0; i < n; ++i) w[i] = static_cast<wchar_t>(static_cast<signed char>(s[i]));
  w[n] = 0;
  return w;
}

void pushstringWtoA(lua_State *L, const wchar_t *w) {
  if (!w) {
    lua_pushnil(L);
    return;
  }
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (; *w; ++w) {
    int32_t c = static_cast<int32_t>(*w);
    luaL_addchar(&b, c < 128 ? static_cast<char>(c & 0xFF) : '?');
  }
  luaL_pushresult(&b);
}

void WipeWide(wchar_t *w) {
  if (!w) return;
  volatile wchar_t *v = w;
  while (*v) *v++ = 0;
}

void PushStatusMessage(lua_State *L, int32_t status) {
  // The relay writes at most 64 characters; whatever it writes, the text
  // ends inside the buffer.
  wchar_t text[MORVARELAY_STATUS_MESSAGE_CHARS];
  memset(text, 0, sizeof text);
  MORVARELAY_GetStatusMessage(text, status);
  text[MORVARELAY_STATUS_MESSAGE_CHARS - 1] = 0;
  pushstringWtoA(L, text);
}

int PushStatus(lua_State *L, int32_t status) {
  if (status > 0)
    lua_pushboolean(L, 1);
  else
    lua_pushnil(L);
  lua_pushinteger(L, status);
  PushStatusMessage(L, status);
  return 3;
}

const char *CheckPath(lua_State *L, int arg, const char *message, bool allow_empty) {
  size_t n = 0;
  const char *s = lua_isstring(L, arg) ? lua_tolstring(L, arg, &n) : nullptr;
  // A zero byte inside would make the relay, io and the directory scan each
  // see another path.
  if (!s || strlen(s) != n || (!allow_empty && n == 0)) luaL_argerror(L, arg, message);
  return s;
}

int RaiseNoMemory(lua_State *L) {
  lua_pushliteral(L, "not enough memory");
  return lua_error(L);
}

namespace {

int32_t StartRelay() {
  int32_t status = MORVARELAY_Startup(0);
  ++g_morva_startup_count;
  g_morva_startup = status == 1 || status == 2;
  g_morva_starup_status = status;
  return status;
}

// Opens the relay context of a repository path. False: nil, the status and
// its text are pushed for the caller to return.
bool OpenContext(lua_State *L, const char *path, MORVARELAY_Context *context) {
  wchar_t *wide = AtoW(path);
  if (!wide) RaiseNoMemory(L);
  MORVARELAY_Context c = nullptr;
  int32_t status = MORVARELAY_CreateContext(&c, wide);
  free(wide);
  if (status > 0) {
    *context = c;
    return true;
  }
  RemoveSemaphore();
  PushStatus(L, status);
  return false;
}

void DestroyContext(MORVARELAY_Context context) {
  MORVARELAY_DestroyContext(context);
  RemoveSemaphore();
}

enum Operation { kList, kDuplicate, kDuplicateFiltered };

// What a repository operation builds from its arguments; freed by the
// operation on every path.
struct OperationArgs {
  MORVARELAY_Context context;
  int mode;
  bool with_extra;
  MORVARELAY_Product *products;
  size_t product_count;
  MORVARELAY_Source *sources;
  size_t source_count;
  MORVARELAY_Product *extra;
  size_t extra_count;
};

void FreeArgs(OperationArgs *a) {
  DestroyProducts(a->products, a->product_count);
  DestroySources(a->sources, a->source_count);
  DestroyProducts(a->extra, a->extra_count);
  a->products = a->extra = nullptr;
  a->sources = nullptr;
}

// Under lua_pcall: the operation's arguments at their own indexes, the
// OperationArgs as the last argument.
int ReadArguments(lua_State *L) {
  OperationArgs *a = static_cast<OperationArgs *>(lua_touserdata(L, lua_gettop(L)));
  const char *message = LuaToProducts(L, 2, &a->products, &a->product_count);
  if (!message) message = LuaToSources(L, 3, &a->sources, &a->source_count);
  if (!message) message = ParseOptions(L, a->context, &a->mode);
  if (!message && a->with_extra && !lua_isnil(L, 5)) message = LuaToProducts(L, 5, &a->extra, &a->extra_count);
  if (message) {
    lua_pushstring(L, message);
    return lua_error(L);
  }
  return 0;
}

int PushInformation(lua_State *L) {
  InformationToLua(L, static_cast<const MORVARELAY_Information *>(lua_touserdata(L, 1)));
  return 1;
}

int RunOperation(lua_State *L, Operation operation, ComponentFilter filter, bool no_cleanup, bool with_extra) {
  // Absent arguments read as nil: the five places all exist from here on.
  const int argc = lua_gettop(L) > 5 ? lua_gettop(L) : 5;
  // Room for the arguments copied into the protected read, before anything
  // is opened.
  luaL_checkstack(L, argc + 8, "too many arguments");
  lua_settop(L, argc);
  const char *path = CheckPath(L, 1, "expected repository path", true);

  OperationArgs a = {};
  a.mode = kCleanup;
  a.with_extra = with_extra;
  if (!OpenContext(L, path, &a.context)) return 3;

  // The reads can raise (metamethods, memory): under protection, so that
  // nothing stays allocated or open when the error goes on.
  lua_pushcfunction(L, ReadArguments);
  for (int i = 1; i <= argc; ++i) lua_pushvalue(L, i);
  lua_pushlightuserdata(L, &a);
  if (lua_pcall(L, argc + 1, 0, 0) != LUA_OK) {
    FreeArgs(&a);
    DestroyContext(a.context);
    return lua_error(L);
  }

  MORVARELAY_Information *information = nullptr;
  int32_t status;
  switch (operation) {
    case kList:
      status = MORVARELAY_GetInformation(a.context, a.products, a.product_count, a.sources, a.source_count,
                                         &information);
      break;
    case kDuplicate:
      status = MORVARELAY_Duplicate(a.context, a.products, a.product_count, a.sources, a.source_count,
                                    &information);
      break;
    default:
      status = DuplicateFiltered(filter, a.context, a.products, a.product_count, a.sources, a.source_count,
                                 &information, a.extra, a.extra_count);
      break;
  }

  if (status > 0 && information) {
    lua_pushcfunction(L, PushInformation);
    lua_pushlightuserdata(L, information);
    int rc = lua_pcall(L, 1, 1, 0);
    MORVARELAY_DestroyData(information);
    if (rc != LUA_OK) {
      FreeArgs(&a);
      DestroyContext(a.context);
      return lua_error(L);
    }
  } else {
    // A failed operation that still handed out a result: released too.
    if (information) MORVARELAY_DestroyData(information);
    lua_pushnil(L);
  }
  FreeArgs(&a);
  DestroyContext(a.context);
  lua_pushinteger(L, status);
  PushStatusMessage(L, status);

  if (operation != kList && !no_cleanup && a.mode > 0) {
    lua_pushcfunction(L, removexu);
    lua_pushvalue(L, 1);
    int n = 1;
    if (a.mode == kCleanupFiltered) {
      lua_pushliteral(L, "removexu");
      lua_rawget(L, 4);
      n = 2;
    }
    if (lua_pcall(L, n, 0, 0) != LUA_OK) lua_pop(L, 1);
  }
  return 3;
}

int l_startup(lua_State *L) { return PushStatus(L, StartRelay()); }

int l_shutdown(lua_State *L) { return PushStatus(L, MORVARELAY_Shutdown()); }

int l_version(lua_State *L) {
  MORVA_Version v = {};
  int32_t status = MORVARELAY_GetVersion(&v);
  if (status > 0) {
    lua_createtable(L, 0, 5);
    lua_pushinteger(L, static_cast<lua_Integer>(v.major));
    lua_setfield(L, -2, "major");
    lua_pushinteger(L, static_cast<lua_Integer>(v.minor));
    lua_setfield(L, -2, "minor");
    lua_pushinteger(L, static_cast<lua_Integer>(v.build));
    lua_setfield(L, -2, "build");
    lua_pushinteger(L, static_cast<lua_Integer>(v.revision));
    lua_setfield(L, -2, "revision");
    lua_pushfstring(L, "%d.%d.%d", static_cast<int>(static_cast<int32_t>(v.major)),
                    static_cast<int>(static_cast<int32_t>(v.minor)),
                    static_cast<int>(static_cast<int32_t>(v.build)));
    lua_setfield(L, -2, "string");
  } else {
    lua_pushnil(L);
  }
  lua_pushinteger(L, status);
  PushStatusMessage(L, status);
  return 3;
}

int l_tocomponent(lua_State *L) {
  MORVARELAY_EntityItem item;
  if (const char *message = StringToComponent(L, 1, &item)) return luaL_argerror(L, 1, message);
  ComponentToLua(L, &item);
  return 1;
}

int l_toproduct(lua_State *L) {
  MORVARELAY_EntityItem item;
  if (const char *message = StringToComponent(L, 1, &item)) return luaL_argerror(L, 1, message);
  ProductToString(L, &item);
  return 1;
}

int l_extract(lua_State *L) {
  const char *destination = CheckPath(L, 3, "expected destination directory", true);
  int component = 2;
  if (lua_istable(L, 2)) {
    lua_getfield(L, 2, "extract");
    component = lua_gettop(L);
  }
  MORVARELAY_EntityItem item;
  if (const char *message = StringToComponent(L, component, &item)) return luaL_argerror(L, 2, message);
  const char *path = CheckPath(L, 1, "expected repository path", true);

  MORVARELAY_Context context = nullptr;
  if (!OpenContext(L, path, &context)) return 3;
  wchar_t *wide = AtoW(destination);
  if (!wide) {
    DestroyContext(context);
    return RaiseNoMemory(L);
  }
  int32_t status = MORVARELAY_ExportComponent(context, item, wide);
  free(wide);
  DestroyContext(context);
  return PushStatus(L, status);
}

int l_list(lua_State *L) { return RunOperation(L, kList, nullptr, true, false); }
int l_everything(lua_State *L) { return RunOperation(L, kDuplicate, nullptr, false, false); }
int l_patterns(lua_State *L) { return RunOperation(L, kDuplicateFiltered, IsPatternComponent, false, false); }
int l_patternsExceptNqapi(lua_State *L) {
  return RunOperation(L, kDuplicateFiltered, IsPatternExceptNqapi, false, false);
}
int l_components(lua_State *L) { return RunOperation(L, kDuplicateFiltered, IsListedComponent, true, true); }

int l_ok(lua_State *L) {
  int isnum = 0;
  lua_Integer v = lua_tointegerx(L, 1, &isnum);
  lua_pushboolean(L, isnum && static_cast<int32_t>(static_cast<uint64_t>(v)) > 0);
  return 1;
}

int l_get_mode(lua_State *L) {
  lua_pushboolean(L, g_morva_startup);
  lua_pushinteger(L, g_morva_mode);
  lua_pushinteger(L, g_morva_startup_count);
  PushStatus(L, g_morva_starup_status);
  return 6;
}

int l_set_mode(lua_State *L) {
  int isnum = 0;
  lua_Integer mode = lua_tointegerx(L, 1, &isnum);
  if (isnum && (mode == 0 || mode == 1)) {
    g_morva_mode = static_cast<int32_t>(mode);
    StartRelay();
  }
  return PushStatus(L, g_morva_starup_status);
}

const luaL_Reg kFunctions[] = {
    {"startup", l_startup},
    {"shutdown", l_shutdown},
    {"version", l_version},
    {"tocomponent", l_tocomponent},
    {"toproduct", l_toproduct},
    {"extract", l_extract},
    {"removexu", removexu},
    {"list", l_list},
    {"everything", l_everything},
    {"patterns", l_patterns},
    {"patternsExceptNqapi", l_patternsExceptNqapi},
    {"components", l_components},
    {"ok", l_ok},
    {"get_mode", l_get_mode},
    {"set_mode", l_set_mode},
    {nullptr, nullptr},
};

}  // namespace
}  // namespace zd_update

UPDATE_EXPORT int luaopen_update(lua_State *L) {
  lua_createtable(L, 0, static_cast<int>(sizeof zd_update::kFunctions / sizeof zd_update::kFunctions[0]) - 1);
  luaL_setfuncs(L, zd_update::kFunctions, 0);
  return 1;
}

// The library also serves hosts that look for an entry point; it does nothing.
UPDATE_EXPORT int main(void) { return 0; }
