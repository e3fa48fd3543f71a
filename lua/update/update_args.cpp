// The products and sources arguments of the repository operations, built as
// the relay's records in malloc'd memory that the module frees.
#include <stdlib.h>
#include <string.h>

#include "update_internal.h"

namespace zd_update {

namespace {

// The most sources one call takes (README).
const size_t kMaxSources = 1024;

// A string field of the table on top as a wide string: null when missing.
// False when memory ran out.
bool WideField(lua_State *L, const char *name, wchar_t **out) {
  lua_getfield(L, -1, name);
  bool ok = true;
  if (lua_isstring(L, -1)) {
    *out = AtoW(lua_tostring(L, -1));
    ok = *out != nullptr;
  }
  lua_pop(L, 1);
  return ok;
}

// Fills the proxy of the source table on top. False when memory ran out.
bool ReadProxy(lua_State *L, MORVARELAY_Source *source, MORVARELAY_Proxy *proxy) {
  lua_getfield(L, -1, "proxy");
  bool ok = true;
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "host");
    bool has_host = lua_isstring(L, -1) != 0;
    lua_pop(L, 1);
    if (has_host) {
      // The source points at its proxy from the start: a failed read below
      // still frees what was filled.
      source->proxy = proxy;
      lua_getfield(L, -1, "type");
      proxy->kind = lua_isnumber(L, -1) && lua_tonumber(L, -1) != 0 ? 1 : 0;
      lua_pop(L, 1);
      lua_getfield(L, -1, "port");
      proxy->port = static_cast<uint16_t>(lua_tointeger(L, -1));
      lua_pop(L, 1);
      ok = WideField(L, "host", &proxy->host) && WideField(L, "user", &proxy->user) &&
           WideField(L, "password", &proxy->password);
    }
  }
  lua_pop(L, 1);
  return ok;
}

}  // namespace

const char *LuaToProducts(lua_State *L, int index, MORVARELAY_Product **out, size_t *count) {
  *out = nullptr;
  *count = 0;
  int t = lua_type(L, index);
  if (t == LUA_TSTRING || t == LUA_TNUMBER) {
    MORVARELAY_Product *p = static_cast<MORVARELAY_Product *>(calloc(1, sizeof(MORVARELAY_Product)));
    if (!p) return "can't allocate product";
    *out = p;
    *count = 1;
    if (const char *message = StringToProduct(L, index, p)) {
      DestroyProducts(p, 1);
      *out = nullptr;
      *count = 0;
      return message;
    }
    return nullptr;
  }
  if (t != LUA_TTABLE) return "expected products";
  size_t n = lua_rawlen(L, index);
  if (n == 0) return nullptr;
  if (n > SIZE_MAX / sizeof(MORVARELAY_Product)) return "can't allocate product";
  MORVARELAY_Product *products = static_cast<MORVARELAY_Product *>(calloc(n, sizeof(MORVARELAY_Product)));
  if (!products) return "can't allocate product";
  *out = products;
  *count = n;
  for (size_t i = 0; i < n; ++i) {
    lua_rawgeti(L, index, static_cast<int>(i + 1));
    const char *message = StringToProduct(L, -1, &products[i]);
    lua_pop(L, 1);
    if (message) {
      DestroyProducts(products, n);
      *out = nullptr;
      *count = 0;
      return message;
    }
  }
  return nullptr;
}

const char *LuaToSources(lua_State *L, int index, MORVARELAY_Source **out, size_t *count) {
  *out = nullptr;
  *count = 0;
  int t = lua_type(L, index);
  if (t == LUA_TNONE || t == LUA_TNIL) return nullptr;
  // One block: n sources, then n proxy records.
  const size_t record = sizeof(MORVARELAY_Source) + sizeof(MORVARELAY_Proxy);
  if (t == LUA_TSTRING || t == LUA_TNUMBER) {
    MORVARELAY_Source *s = static_cast<MORVARELAY_Source *>(calloc(1, record));
    if (!s) return "can't allocate source";
    *out = s;
    *count = 1;
    s->url = AtoW(lua_tostring(L, index));
    return s->url ? nullptr : "can't allocate source";
  }
  if (t != LUA_TTABLE) return "expected sources";

  lua_len(L, index);  // metamethods honoured
  int isnum = 0;
  lua_Number length = lua_tonumberx(L, -1, &isnum);
  lua_pop(L, 1);
  // NaN fails the first test as well.
  if (!isnum || !(length >= 0)) return "expected sources";
  // The length is the script's word (a __len may answer anything): it
  // never sizes more than the README's limit of sources.
  if (length > static_cast<lua_Number>(kMaxSources)) return "can't allocate source";
  const size_t n = static_cast<size_t>(length);
  if (n == 0) return nullptr;
  MORVARELAY_Source *sources = static_cast<MORVARELAY_Source *>(calloc(n, record));
  if (!sources) return "can't allocate source";
  MORVARELAY_Proxy *proxies = reinterpret_cast<MORVARELAY_Proxy *>(sources + n);
  *out = sources;
  *count = n;
  for (size_t i = 0; i < n; ++i) {
    lua_pushinteger(L, static_cast<lua_Integer>(i + 1));
    lua_gettable(L, index);
    bool ok = true;
    if (lua_istable(L, -1)) ok = WideField(L, "url", &sources[i].url) && ReadProxy(L, &sources[i], &proxies[i]);
    lua_pop(L, 1);
    if (!ok) return "can't allocate source";
  }
  return nullptr;
}

void DestroyProducts(MORVARELAY_Product *products, size_t) { free(products); }

void DestroySources(MORVARELAY_Source *sources, size_t count) {
  if (!sources) return;
  for (size_t i = 0; i < count; ++i) {
    free(sources[i].url);
    if (MORVARELAY_Proxy *proxy = sources[i].proxy) {
      free(proxy->host);
      free(proxy->user);
      WipeWide(proxy->password);
      free(proxy->password);
    }
  }
  free(sources);
}

}  // namespace zd_update
