// fakerelay: the update relay stand-in's controls and record for Lua test
// scripts. Loaded beside update.so by the same interpreter and linked to the
// same libmorvarelay.so, so both see one relay state. Not linked to liblua:
// the host provides the Lua core.
#include "morvarelay_control.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace {

// Lua errors unwind with longjmp: every C++ object below lives in the relay's
// record or is built before the first Lua call that can raise.

std::vector<int32_t> CharsArg(lua_State *L, int index) {
  // Takes both forms a script may pass: a string gives one value per byte, a table gives one value
  // per element. Nothing here leaves a value on the Lua stack.
  std::vector<int32_t> out;
  if (lua_type(L, index) == LUA_TSTRING) {
    size_t n;
    const char *s = lua_tolstring(L, index, &n);
    // The cast to unsigned char keeps high bytes positive: byte 0xE9 becomes 233, not -23. The
    // length comes from Lua, so a zero byte inside the string is kept as a value.
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(s[i]));
    return out;
  }
  size_t n = lua_rawlen(L, index);
  for (size_t i = 1; i <= n; ++i) {
    // Raw access bypasses metamethods, so no script code runs while the vector is alive. An
    // element that does not convert to an integer becomes 0.
    lua_rawgeti(L, index, static_cast<int>(i));
    out.push_back(static_cast<int32_t>(lua_tointeger(L, -1)));
    lua_pop(L, 1);
  }
  return out;
}

// An absent field gives the fallback, while a field that is present but not convertible to an
// integer gives 0. The value is popped again, so the caller's stack indexes stay valid.
lua_Integer IntField(lua_State *L, int index, const char *name, lua_Integer fallback) {
  lua_getfield(L, index, name);
  lua_Integer v = lua_isnil(L, -1) ? fallback : lua_tointeger(L, -1);
  lua_pop(L, 1);
  return v;
}

// Pushes exactly one value: false for a null string, else an array of character values. A script
// can thus tell null from an empty string, which arrives as an empty table.
void PushWide(lua_State *L, const morvarelay::WideArg &w) {
  if (w.null) {
    lua_pushboolean(L, 0);
    return;
  }
  lua_createtable(L, static_cast<int>(w.chars.size()), 0);
  for (size_t i = 0; i < w.chars.size(); ++i) {
    lua_pushinteger(L, w.chars[i]);
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
}

// Expects the table to be on top of the stack; once the value is pushed, that table sits at -2.
void SetInt(lua_State *L, const char *name, lua_Integer v) {
  lua_pushinteger(L, v);
  lua_setfield(L, -2, name);
}

// Leaves the new table on top of the stack, so a caller can go on adding fields to it, as PushCall
// does for products.
void PushEntity(lua_State *L, const MORVARELAY_EntityItem &e) {
  lua_createtable(L, 0, 10);
  SetInt(L, "klass", e.klass);
  SetInt(L, "type", e.type);
  SetInt(L, "language", e.language);
  SetInt(L, "platform", e.platform);
  SetInt(L, "region", e.region);
  SetInt(L, "oem", e.oem);
  SetInt(L, "major", static_cast<lua_Integer>(e.version.major));
  SetInt(L, "minor", static_cast<lua_Integer>(e.version.minor));
  SetInt(L, "build", static_cast<lua_Integer>(e.version.build));
  SetInt(L, "revision", static_cast<lua_Integer>(e.version.revision));
}

// Builds one table per recorded call and leaves it on the stack. Optional parts are left out
// rather than filled with defaults, so a script reads nil for a path, component or list the call
// did not have.
void PushCall(lua_State *L, const morvarelay::Call &c) {
  lua_createtable(L, 0, 12);
  lua_pushstring(L, c.name.c_str());
  lua_setfield(L, -2, "name");
  SetInt(L, "status", c.status);
  // These share the table with the fixed fields and are set after name and status, so a number
  // recorded under either of those names would replace it.
  for (const auto &n : c.numbers) SetInt(L, n.first.c_str(), static_cast<lua_Integer>(n.second));
  if (!c.path.null) {
    PushWide(L, c.path);
    lua_setfield(L, -2, "path");
  }
  if (c.has_component) {
    PushEntity(L, c.component);
    lua_setfield(L, -2, "component");
  }
  // Calls that take no lists stop here. For the others, a null list shows as products_null true
  // with an empty products table, while product_count still holds the number the caller passed.
  if (!c.has_lists) return;
  lua_pushboolean(L, c.products_null);
  lua_setfield(L, -2, "products_null");
  SetInt(L, "product_count", static_cast<lua_Integer>(c.product_count));
  lua_createtable(L, static_cast<int>(c.products.size()), 0);
  for (size_t i = 0; i < c.products.size(); ++i) {
    const morvarelay::ProductRec &p = c.products[i];
    // The identity table itself becomes the product's table: the fields below are added to it
    // before it is stored in the products array.
    PushEntity(L, p.identity);
    lua_pushboolean(L, p.components_null);
    lua_setfield(L, -2, "components_null");
    SetInt(L, "component_count", static_cast<lua_Integer>(p.component_count));
    lua_createtable(L, static_cast<int>(p.components.size()), 0);
    for (size_t j = 0; j < p.components.size(); ++j) {
      PushEntity(L, p.components[j]);
      // Lua arrays start at 1, so the C++ index j is stored at j + 1. The component is on top and
      // the array it goes into is at -2.
      lua_rawseti(L, -2, static_cast<int>(j + 1));
    }
    lua_setfield(L, -2, "components");
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  lua_setfield(L, -2, "products");
  lua_pushboolean(L, c.sources_null);
  lua_setfield(L, -2, "sources_null");
  SetInt(L, "source_count", static_cast<lua_Integer>(c.source_count));
  lua_createtable(L, static_cast<int>(c.sources.size()), 0);
  for (size_t i = 0; i < c.sources.size(); ++i) {
    const morvarelay::SourceRec &s = c.sources[i];
    lua_createtable(L, 0, 5);
    PushWide(L, s.url);
    lua_setfield(L, -2, "url");
    SetInt(L, "reserved0", static_cast<lua_Integer>(s.reserved0));
    SetInt(L, "reserved1", static_cast<lua_Integer>(s.reserved1));
    // Without a proxy both proxy_offset and proxy stay nil, so a script can test for the table
    // alone.
    if (s.has_proxy) {
      SetInt(L, "proxy_offset", s.proxy_offset);
      lua_createtable(L, 0, 7);
      SetInt(L, "kind", s.proxy.kind);
      SetInt(L, "reserved0", s.proxy.reserved0);
      lua_pushboolean(L, s.proxy.reserved1_zero);
      lua_setfield(L, -2, "reserved1_zero");
      SetInt(L, "port", s.proxy.port);
      PushWide(L, s.proxy.host);
      lua_setfield(L, -2, "host");
      PushWide(L, s.proxy.user);
      lua_setfield(L, -2, "user");
      PushWide(L, s.proxy.password);
      lua_setfield(L, -2, "password");
      // The proxy table is complete and on top here; this moves it into the source table below it.
      lua_setfield(L, -2, "proxy");
    }
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  lua_setfield(L, -2, "sources");
}

int Reset(lua_State *) {
  morvarelay_reset();
  return 0;
}

int Status(lua_State *L) {
  const char *call = luaL_checkstring(L, 1);
  morvarelay_set_status(call, static_cast<int32_t>(luaL_checkinteger(L, 2)));
  return 0;
}

// text(status, chars): chars a string (its bytes) or a table of character
// values; false: the relay writes no text.
int Text(lua_State *L) {
  // Read before the vector below exists, because luaL_checkinteger may raise and the unwinding
  // would skip the vector's destructor.
  int32_t status = static_cast<int32_t>(luaL_checkinteger(L, 1));
  if (lua_toboolean(L, 2) == 0) {
    morvarelay_set_text(status, nullptr, 0);
    return 0;
  }
  std::vector<int32_t> chars = CharsArg(L, 2);
  morvarelay_set_text(status, chars.data(), chars.size());
  return 0;
}

// All four numbers are required, in the order major, minor, build, revision; a missing one raises
// a Lua error before the version changes.
int Version(lua_State *L) {
  morvarelay_set_version(static_cast<uint64_t>(luaL_checkinteger(L, 1)), static_cast<uint64_t>(luaL_checkinteger(L, 2)),
                         static_cast<uint64_t>(luaL_checkinteger(L, 3)), static_cast<uint64_t>(luaL_checkinteger(L, 4)));
  return 0;
}

// offer(catalogue, {klass=, type=, language=, ..., major=, minor=, build=})
int Offer(lua_State *L) {
  const char *catalogue = luaL_checkstring(L, 1);
  luaL_checktype(L, 2, LUA_TTABLE);
  // Starts zeroed. The class and type set next decide whether a product is offered this component;
  // the other identity fields and the version are not compared.
  MORVARELAY_EntityItem e{};
  e.klass = static_cast<int32_t>(IntField(L, 2, "klass", 0));
  e.type = static_cast<int32_t>(IntField(L, 2, "type", 0));
  // A field left out here becomes -1 and shows up in file names: class 1 and type 2 alone give
  // c1t2l-1p-1r-1o-1.
  e.language = static_cast<int32_t>(IntField(L, 2, "language", -1));
  e.platform = static_cast<int32_t>(IntField(L, 2, "platform", -1));
  e.region = static_cast<int32_t>(IntField(L, 2, "region", -1));
  e.oem = static_cast<int32_t>(IntField(L, 2, "oem", -1));
  e.version.major = static_cast<uint64_t>(IntField(L, 2, "major", 0));
  e.version.minor = static_cast<uint64_t>(IntField(L, 2, "minor", 0));
  e.version.build = static_cast<uint64_t>(IntField(L, 2, "build", 0));
  e.version.revision = static_cast<uint64_t>(IntField(L, 2, "revision", 0));
  morvarelay_offer(catalogue, &e);
  return 0;
}

int NoInformation(lua_State *L) {
  morvarelay_set_no_information(lua_toboolean(L, 1));
  return 0;
}

int FailInformation(lua_State *L) {
  morvarelay_set_information_on_failure(lua_toboolean(L, 1));
  return 0;
}

int ListedCount(lua_State *L) {
  // Read as a Lua number, not an integer, so that a script can claim counts beyond the signed
  // 64-bit range, such as 2^63.
  morvarelay_set_listed_count(static_cast<uint64_t>(luaL_checknumber(L, 1)));
  return 0;
}

// event(number [, {text = string or character table, total =, finished =}]):
// without the table the event has no data record; without text no text.
int Event(lua_State *L) {
  int32_t event = static_cast<int32_t>(luaL_checkinteger(L, 1));
  if (lua_isnoneornil(L, 2)) {
    morvarelay_add_event(event, 0, nullptr, 0, 0, 0);
    return 0;
  }
  luaL_checktype(L, 2, LUA_TTABLE);
  // Both numbers are read before the text, since a field lookup can raise and no vector may be
  // alive then.
  uint64_t total = static_cast<uint64_t>(IntField(L, 2, "total", 0));
  uint64_t finished = static_cast<uint64_t>(IntField(L, 2, "finished", 0));
  lua_getfield(L, 2, "text");
  if (lua_isnil(L, -1)) {
    morvarelay_add_event(event, 1, nullptr, 0, total, finished);
  } else {
    // lua_getfield has just pushed the text, so the top of the stack is its absolute index,
    // whatever further arguments the script passed.
    std::vector<int32_t> chars = CharsArg(L, lua_gettop(L));
    morvarelay_add_event(event, 1, chars.data(), chars.size(), total, finished);
  }
  lua_pop(L, 1);
  return 0;
}

// Returns a fresh copy with the oldest call at index 1. Scripts may change it freely without
// touching the record, and calls made later do not appear in it.
int Calls(lua_State *L) {
  const std::vector<morvarelay::Call> &calls = morvarelay::Calls();
  lua_createtable(L, static_cast<int>(calls.size()), 0);
  for (size_t i = 0; i < calls.size(); ++i) {
    PushCall(L, calls[i]);
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

// Returns two values, contexts first and results second; both are 0 when everything handed out
// since the last reset has been given back.
int Balance(lua_State *L) {
  lua_pushinteger(L, morvarelay_context_balance());
  lua_pushinteger(L, morvarelay_data_balance());
  return 2;
}

// The null pair ends the list for Lua. This must stay an array, because luaL_newlib takes the size
// of the new table from it.
const luaL_Reg kFunctions[] = {
    {"reset", Reset},   {"status", Status}, {"text", Text},   {"version", Version},
    {"offer", Offer},   {"noinfo", NoInformation}, {"listedcount", ListedCount}, {"failinfo", FailInformation}, {"event", Event}, {"calls", Calls},
    {"balance", Balance}, {nullptr, nullptr},
};

}  // namespace

// Lua's require looks up luaopen_ followed by the module name, so the symbol needs C linkage and
// must stay exported even if the build hides symbols by default.
extern "C" __attribute__((visibility("default"))) int luaopen_fakerelay(lua_State *L) {
  luaL_newlib(L, kFunctions);
  return 1;
}
