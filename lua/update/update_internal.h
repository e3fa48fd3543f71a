// Internals of the update Lua module: the pieces shared by its source files.
// Lua errors unwind with longjmp, so no function here keeps an object with a
// destructor across a Lua call; C memory that a raising call could strand is
// built under lua_pcall and freed by the caller.
#pragma once

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <stddef.h>
#include <stdint.h>

#include "morvarelay.h"

namespace zd_update {

// Strings (update.cpp).
// A byte string as a new wide string, each byte sign-extended; null for a
// null string or when memory runs out. The caller frees it.
wchar_t *AtoW(const char *s);
// Pushes a wide string as bytes: characters below 128 (as signed values) as
// their low byte, others as "?"; nil for null.
void pushstringWtoA(lua_State *L, const wchar_t *w);
// Overwrites a wide string before it is freed; the stores are not elided.
void WipeWide(wchar_t *w);
// Pushes the text of a status, as the relay gives it.
void PushStatusMessage(lua_State *L, int32_t status);
// Pushes true or nil, the status and its text; returns 3.
int PushStatus(lua_State *L, int32_t status);
// Argument arg as a path without a zero byte inside, else the argument error
// message. allow_empty false also refuses "".
const char *CheckPath(lua_State *L, int arg, const char *message, bool allow_empty);
// Raises the host's out-of-memory error.
int RaiseNoMemory(lua_State *L);

// Identities, string forms and versions (update_entity.cpp).
const char *StringToComponent(lua_State *L, int index, MORVARELAY_EntityItem *item);
const char *StringToProduct(lua_State *L, int index, MORVARELAY_Product *product);
void ComponentToString(lua_State *L, const MORVARELAY_EntityItem *item);
// Calls the host's string.format: may raise.
void ProductToString(lua_State *L, const MORVARELAY_EntityItem *item);
void EntityToString(lua_State *L, const MORVARELAY_EntityItem *item);
void EntityToLua(lua_State *L, const MORVARELAY_EntityItem *item, bool product);
void ComponentToLua(lua_State *L, const MORVARELAY_EntityItem *item);
void ProductToLua(lua_State *L, const MORVARELAY_EntityItem *item);
void ConvertVersionFormatXU2UI(lua_State *L, int32_t klass, int32_t type, const MORVA_Version *version);
void FormatVersion(lua_State *L, uint64_t major, uint64_t minor, uint64_t build, int strip, bool show_build,
                   int minor_type);
bool IsScanEngine(int32_t klass, int32_t type);
const char *EntityFriendlyName(const MORVARELAY_EntityItem *item);
void InformationToLua(lua_State *L, const MORVARELAY_Information *information);

// Products and sources (update_args.cpp). Each stores its array in *out as
// soon as it exists, so that a caller whose read raised can free it.
const char *LuaToProducts(lua_State *L, int index, MORVARELAY_Product **out, size_t *count);
const char *LuaToSources(lua_State *L, int index, MORVARELAY_Source **out, size_t *count);
void DestroyProducts(MORVARELAY_Product *products, size_t count);
void DestroySources(MORVARELAY_Source *sources, size_t count);

// Component filters and the filtered duplication (update_filter.cpp).
typedef bool (*ComponentFilter)(const MORVARELAY_EntityItem *component, const MORVARELAY_Product *extra,
                                size_t extra_count);
bool IsPatternComponent(const MORVARELAY_EntityItem *component, const MORVARELAY_Product *, size_t);
bool IsPatternExceptNqapi(const MORVARELAY_EntityItem *component, const MORVARELAY_Product *, size_t);
bool IsListedComponent(const MORVARELAY_EntityItem *component, const MORVARELAY_Product *extra, size_t extra_count);
int32_t DuplicateFiltered(ComponentFilter filter, MORVARELAY_Context context, const MORVARELAY_Product *products,
                          size_t product_count, const MORVARELAY_Source *sources, size_t source_count,
                          MORVARELAY_Information **information, const MORVARELAY_Product *extra,
                          size_t extra_count);

// Clean-up, options and events (update_cleanup.cpp).
enum CleanupMode {
  kCleanupFiltered = 2,
  kCleanup = 1,
  kNoCleanup = 0,
  kNoCleanupFiltered = -2,
};
int removexu(lua_State *L);
const char *ParseOptions(lua_State *L, MORVARELAY_Context context, int *mode);
int32_t OnRelayEvent(int32_t event, const MORVARELAY_EventData *data, void *user);

}  // namespace zd_update
