// Component identities: the identity string parser, the three string forms,
// the Lua table of an identity, the version display and the friendly names.
#include <stdio.h>
#include <string.h>

#include "update_internal.h"

namespace zd_update {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits accumulate without a bound; unsigned, so that long runs wrap
// instead of overflowing.
uint32_t Digits32(const char **p, const char *end) {
  // Stops at the first character that is not a digit and leaves *p there. With no digit at all it
  // returns 0 and moves nothing, so "ct4" parses as class 0.
  uint32_t v = 0;
  for (; *p < end && IsDigit(**p); ++*p) v = v * 10u + static_cast<uint32_t>(**p - '0');
  return v;
}

uint64_t Digits64(const char **p, const char *end) {
  uint64_t v = 0;
  for (; *p < end && IsDigit(**p); ++*p) v = v * 10u + static_cast<uint64_t>(**p - '0');
  return v;
}

// Differs from -1, which the parser gives to a field the string leaves out: a missing field is
// still a valid one.
const int32_t kInvalidField = -10;

// One field holding the marker is enough to reject the identity. Class and type are not looked at.
bool IsValid(const MORVARELAY_EntityItem *e) {
  return e->language != kInvalidField && e->platform != kInvalidField && e->region != kInvalidField &&
         e->oem != kInvalidField;
}

// The low 32 bits, as the string forms print them with "%d".
int Signed32(uint64_t v) { return static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(v))); }

const size_t kTextSize = 64;

// Removes at most strip trailing zeros, and no other digit: "2000" with strip 3 becomes "2", and
// "1230" with strip 3 becomes "123".
void StripZeros(char *text, int strip) {
  size_t n = strlen(text);
  for (; strip > 0 && n > 0 && text[n - 1] == '0'; --strip) text[--n] = 0;
}

// Pads on the left to four digits, the inverse of the fraction weights in StringToComponent: 5
// gives "0005", 2000 with strip 3 gives "2". Zero returns early, since padding and stripping would
// otherwise give "0000" for strip 0 and "000" for strip 1. out must hold kTextSize bytes.
void FormatMinorVersion(uint64_t minor, int strip, char *out) {
  if (minor == 0) {
    snprintf(out, kTextSize, "0");
    return;
  }
  snprintf(out, kTextSize, "%04llu", static_cast<unsigned long long>(minor));
  StripZeros(out, strip);
}

// Fills up to four digits on the right instead, so the number reads as leading digits: 5 becomes
// "5000" and, with strip 1, "500". Zero has no special case here and becomes "0000" before
// stripping.
void FormatMinorVersion2(uint64_t minor, int strip, char *out) {
  const char *zeros = minor < 10 ? "000" : minor < 100 ? "00" : minor < 1000 ? "0" : "";
  snprintf(out, kTextSize, "%llu%s", static_cast<unsigned long long>(minor), zeros);
  StripZeros(out, strip);
}

// out must hold 2 * kTextSize bytes. Major and build are cut to their low 32 bits, while the minor
// keeps all 64.
void FormatVersionText(uint64_t major, uint64_t minor, uint64_t build, int strip, bool show_build, int minor_type,
                       char *out) {
  char minor_text[kTextSize];
  if (minor_type == 1)
    FormatMinorVersion2(minor, strip, minor_text);
  else
    FormatMinorVersion(minor, strip, minor_text);
  // A build other than 0 is printed whatever show_build says; the flag matters for build 0, which
  // is otherwise dropped together with its dot.
  if (build != 0 || show_build)
    snprintf(out, 2 * kTextSize, "%u.%s.%u", static_cast<unsigned>(static_cast<uint32_t>(major)), minor_text,
             static_cast<unsigned>(static_cast<uint32_t>(build)));
  else
    snprintf(out, 2 * kTextSize, "%u.%s", static_cast<unsigned>(static_cast<uint32_t>(major)), minor_text);
}

// Pattern numbers of class 3 (minor and build 0): the layouts by type.
enum PatternLayout { kPlain, kLayout5_2, kLayout3, kLayout2, kLayout5, kLayout7_2, kLayout1_4 };

// A type without a case of its own gets kPlain, so its pattern number is printed without dots.
PatternLayout LayoutOf(int32_t type) {
  switch (static_cast<uint32_t>(type)) {
    case 4:
    case 0x20000020:
    case 0x20000040:
    case 0x20000400:
    case 0x40800000:
    case 0x41000000:
    case 0x48020000:
    case 0x48040024:
    case 0x48040025:
    case 0x48040066:
    case 0x48040193:
      return kLayout5_2;
    case 0x4000000:
    case 0x4000001:
      return kLayout3;
    case 0x40000010:
      return kLayout2;
    case 0x48000100:
      return kLayout5;
    case 0x48040181:
      return kLayout7_2;
    case 0x48040233:
      return kLayout1_4;
    default:
      return kPlain;
  }
}

// The leading group takes what is left after the fixed digits and may be any length. 1234567
// becomes "12.345.67" in kLayout5_2, "1234.567" in kLayout3, "12345.67" in kLayout2, "12.34567" in
// kLayout5 and "12.3.4567" in kLayout1_4. The fixed groups keep their zeros: 42 in kLayout5_2 is
// "0.000.42".
void FormatPatternNumber(uint32_t n, int32_t type, char *out, size_t size) {
  // d(k): the k-th decimal digit of n from the right.
  auto d = [n](int k) {
    uint32_t v = n;
    for (int i = 1; i < k; ++i) v /= 10;
    return static_cast<unsigned>(v % 10);
  };
  switch (LayoutOf(type)) {
    case kLayout5_2:
      snprintf(out, size, "%u.%u%u%u.%u%u", n / 100000, d(5), d(4), d(3), d(2), d(1));
      break;
    case kLayout3:
      snprintf(out, size, "%u.%u%u%u", n / 1000, d(3), d(2), d(1));
      break;
    case kLayout2:
      snprintf(out, size, "%u.%u%u", n / 100, d(2), d(1));
      break;
    case kLayout5:
      snprintf(out, size, "%u.%u%u%u%u%u", n / 100000, d(5), d(4), d(3), d(2), d(1));
      break;
    case kLayout7_2:
      snprintf(out, size, "%u.%u%u%u%u%u.%u%u", n / 10000000, d(7), d(6), d(5), d(4), d(3), d(2), d(1));
      break;
    case kLayout1_4:
      snprintf(out, size, "%u.%u.%u%u%u%u", n / 100000, d(5), d(4), d(3), d(2), d(1));
      break;
    default:
      snprintf(out, size, "%u", n);
      break;
  }
}

// Expects the table on top of the stack. The push moves it to -2, and lua_setfield pops the value,
// so the table is on top again afterwards.
void SetInteger(lua_State *L, const char *name, lua_Integer v) {
  lua_pushinteger(L, v);
  lua_setfield(L, -2, name);
}

// EntityFriendlyName returns the first row that matches, so the rows for one language must stand
// before the catch-all row of the same type; behind it they could not be reached.
struct FriendlyName {
  int32_t klass;
  int32_t type;
  bool any_language;
  int32_t language;  // when not any: this language; the row after it, any other
  const char *name;
};

// In table order; a language row is followed by the catch-all of its type.
const FriendlyName kFriendlyNames[] = {
    {3, 4, false, 1, "nqapi_english"},
    {3, 4, false, 2, "nqapi_china"},
    {3, 4, false, 4, "nqapi_japan"},
    {3, 4, true, 0, "nqapi_unknown"},
    {3, 0x800, true, 0, "mendor"},
    {3, 0x20000001, true, 0, "vlk"},
    {3, 0x20000020, true, 0, "quellnet_white"},
    {3, 0x20000040, true, 0, "quellnet_black"},
    {3, 0x20000400, true, 0, "nqapi_spyware"},
    {3, 0x40000010, true, 0, "pwapi_da6"},
    {3, 0x40800000, true, 0, "molvane_white_list"},
    {3, 0x48008000, false, 1, "xelo_english"},
    {3, 0x48008000, false, 2, "xelo_china"},
    {3, 0x48008000, false, 4, "xelo_japan"},
    {3, 0x48008000, true, 0, "xelo_unknown"},
    {3, 0x48040066, true, 0, "tamblor"},
    {22, 2213, true, 0, "zdru"},
};

}  // namespace

// Returns null on success, else a constant message. The string is "c<n>t<n>", an optional "v" with
// up to four dotted numbers, then up to four fields marked l, p, r or o. *item is written at the
// very end, so a failed parse leaves it as it was.
const char *StringToComponent(lua_State *L, int index, MORVARELAY_EntityItem *item) {
  int t = lua_type(L, index);
  // A number passes this check and is converted to a string in place by lua_tolstring, but it then
  // fails as "invalid product class" because it cannot start with 'c'.
  if (t != LUA_TSTRING && t != LUA_TNUMBER) return "expected product id string";
  size_t len = 0;
  const char *p = lua_tolstring(L, index, &len);
  const char *end = p + len;

  MORVARELAY_EntityItem e = {};
  // Fields that the string leaves out stay -1, and a version that it leaves out stays 0 in all
  // parts.
  e.language = e.platform = e.region = e.oem = -1;
  if (p == end || *p != 'c') return "invalid product class";
  ++p;
  e.klass = static_cast<int32_t>(Digits32(&p, end));
  if (p == end || *p != 't') return "invalid product type";
  ++p;
  e.type = static_cast<int32_t>(Digits32(&p, end));
  // Each further part is read only if its dot follows: "v9.2.1004" gives major 9, minor 2000,
  // build 1004 and revision 0. An empty part counts as 0, so "v9..5" has minor 0 and build 5.
  if (p < end && *p == 'v') {
    ++p;
    e.version.major = Digits64(&p, end);
    if (p < end && *p == '.') {
      ++p;
      // A four-digit fraction: "2" is 2000, "0005" is 5; a fifth digit is
      // read and ignored, a sixth is too many.
      static const uint64_t kWeights[4] = {1000, 100, 10, 1};
      for (int k = 0; p < end && IsDigit(*p); ++k, ++p) {
        if (k == 5) return "minor version too large";
        if (k < 4) e.version.minor += static_cast<uint64_t>(*p - '0') * kWeights[k];
      }
      if (p < end && *p == '.') {
        ++p;
        e.version.build = Digits64(&p, end);
        if (p < end && *p == '.') {
          ++p;
          e.version.revision = Digits64(&p, end);
        }
      }
    }
  }
  // The fields may come in any order, and a repeated one overwrites the earlier value but still
  // counts towards the four: "l1l2" ends with language 2 and two fields used. Stray characters
  // after a number also arrive here and end as "invalid field".
  for (int fields = 0; p < end; ++fields) {
    int32_t *field;
    switch (*p) {
      case 'l': field = &e.language; break;
      case 'p': field = &e.platform; break;
      case 'r': field = &e.region; break;
      case 'o': field = &e.oem; break;
      default: return "invalid field";
    }
    // Tested after the letter, so a fifth field with an unknown letter reports "invalid field"
    // instead.
    if (fields == 4) return "too many fields";
    ++p;
    bool negative = p < end && *p == '-';
    if (negative) ++p;
    // The sign is applied by unsigned subtraction, which wraps instead of overflowing. "l-10"
    // therefore stores -10, the value IsValid refuses.
    uint32_t v = Digits32(&p, end);
    *field = static_cast<int32_t>(negative ? 0u - v : v);
  }
  *item = e;
  return nullptr;
}

// The component list is emptied before parsing, so product holds no stray pointer even when the
// identity is refused.
const char *StringToProduct(lua_State *L, int index, MORVARELAY_Product *product) {
  product->components = nullptr;
  product->component_count = 0;
  return StringToComponent(L, index, &product->identity);
}

// The version is left out. StringToComponent can read the result back, with every version part 0.
void ComponentToString(lua_State *L, const MORVARELAY_EntityItem *e) {
  char text[160];
  snprintf(text, sizeof text, "c%dt%dl%dp%dr%do%d", e->klass, e->type, e->language, e->platform, e->region, e->oem);
  lua_pushstring(L, text);
}

void ProductToString(lua_State *L, const MORVARELAY_EntityItem *e) {
  char pattern[160];
  // The doubled percent sign leaves a plain "%s" in pattern, the one place that string.format
  // fills with the version below.
  snprintf(pattern, sizeof pattern, "c%dt%dv%%sl%dp%dr%do%d", e->klass, e->type, e->language, e->platform,
           e->region, e->oem);
  char version[2 * kTextSize];
  // Strips up to three zeros but shows the build even when it is 0: major 9, minor 2000, build 0
  // gives "9.2.0".
  FormatVersionText(e->version.major, e->version.minor, e->version.build, 3, true, 0, version);
  // Looked up at each call, so a script that replaces string.format changes this result, and one
  // that removes it gets the error below.
  lua_getglobal(L, "string");
  if (lua_istable(L, -1)) lua_getfield(L, -1, "format");
  if (!lua_isfunction(L, -1)) luaL_error(L, "update needs the string library (string.format)");
  // Takes the string table out from under the function, so that the call leaves just the finished
  // name on the stack.
  lua_remove(L, -2);
  lua_pushstring(L, pattern);
  lua_pushstring(L, version);
  lua_call(L, 2, 1);
}

// Strips no zeros, so minor 2000 stays "2000" and 5 is "0005"; StringToComponent reads minors up
// to 9999 back unchanged. The revision is not written.
void EntityToString(lua_State *L, const MORVARELAY_EntityItem *e) {
  char minor[kTextSize];
  FormatMinorVersion(e->version.minor, 0, minor);
  char text[224];
  snprintf(text, sizeof text, "c%dt%dv%d.%s.%dl%dp%dr%do%d", e->klass, e->type, Signed32(e->version.major), minor,
           Signed32(e->version.build), e->language, e->platform, e->region, e->oem);
  lua_pushstring(L, text);
}

// Pushes exactly one value in either case, a table or nil. InformationToLua relies on this when it
// stores the value under the next index.
void EntityToLua(lua_State *L, const MORVARELAY_EntityItem *e, bool product) {
  if (!IsValid(e)) {
    lua_pushnil(L);
    return;
  }
  // Ten named fields at most: nine are set for each valid identity, and "friendly" when the name
  // table knows it.
  lua_createtable(L, 0, 10);
  SetInteger(L, "klass", e->klass);
  SetInteger(L, "type", e->type);
  SetInteger(L, "language", e->language);
  SetInteger(L, "platform", e->platform);
  SetInteger(L, "region", e->region);
  SetInteger(L, "oem", e->oem);
  ConvertVersionFormatXU2UI(L, e->klass, e->type, &e->version);
  lua_setfield(L, -2, "version");
  if (product)
    ProductToString(L, e);
  else
    ComponentToString(L, e);
  lua_setfield(L, -2, "name");
  EntityToString(L, e);
  lua_setfield(L, -2, "extract");
  if (const char *friendly = EntityFriendlyName(e)) {
    lua_pushstring(L, friendly);
    lua_setfield(L, -2, "friendly");
  }
}

void ComponentToLua(lua_State *L, const MORVARELAY_EntityItem *item) { EntityToLua(L, item, false); }

void ProductToLua(lua_State *L, const MORVARELAY_EntityItem *item) { EntityToLua(L, item, true); }

// A class 3 version with nothing but a major is a pattern number and gets the dotted layout of its
// type. The other cases hide a build of 0 and differ in how they write the minor.
void ConvertVersionFormatXU2UI(lua_State *L, int32_t klass, int32_t type, const MORVA_Version *v) {
  if (klass == 3 && v->minor == 0 && v->build == 0) {
    char text[kTextSize];
    FormatPatternNumber(static_cast<uint32_t>(v->major), type, text, sizeof text);
    lua_pushstring(L, text);
  } else if (IsScanEngine(klass, type)) {
    // Minor 50 is filled to "5000" here and shown as "500"; the two cases below pad it to "0050"
    // and show "005".
    FormatVersion(L, v->major, v->minor, v->build, 1, false, 1);
  } else if (klass == 22 && type == 2213) {
    FormatVersion(L, v->major, v->minor, v->build, 1, false, 0);
  } else {
    // Strips up to three zeros where the case above strips one: minor 2000 is shown as "2" here
    // and as "200" there.
    FormatVersion(L, v->major, v->minor, v->build, 3, false, 0);
  }
}

void FormatVersion(lua_State *L, uint64_t major, uint64_t minor, uint64_t build, int strip, bool show_build,
                   int minor_type) {
  char text[2 * kTextSize];
  FormatVersionText(major, minor, build, strip, show_build, minor_type, text);
  lua_pushstring(L, text);
}

bool IsScanEngine(int32_t klass, int32_t type) {
  if (klass != 2) return false;
  uint32_t t = static_cast<uint32_t>(type);
  return t == 0x48000132 || t == 0x48000202 || t == 0x48000203 || (t >= 0x48000225 && t <= 0x48000228);
}

// The result points into the constant table, so nobody frees it; null means no name. Class 3, type
// 4 is "nqapi_china" for language 2 and "nqapi_unknown" for language 7.
const char *EntityFriendlyName(const MORVARELAY_EntityItem *e) {
  for (const FriendlyName &f : kFriendlyNames)
    if (f.klass == e->klass && f.type == e->type && (f.any_language || f.language == e->language)) return f.name;
  return nullptr;
}

// Leaves one flat table on the stack: each product is followed by its own components. A product
// with two components takes indices 1 to 3, and the next product starts at 4. Valid elements with
// a friendly name can also be reached under that name. information must not be null.
void InformationToLua(lua_State *L, const MORVARELAY_Information *information) {
  const MORVARELAY_Product *entries = information->products;
  const uint64_t count = entries ? information->product_count : 0;
  uint64_t total = count;
  for (uint64_t i = 0; i < count; ++i)
    if (entries[i].components) total += entries[i].component_count;
  // Room for every element up front, within what a table can index.
  lua_createtable(L, total < (1u << 24) ? static_cast<int>(total) : 0, 0);
  // An absolute index, because store runs with the new element on top of the table.
  const int table = lua_gettop(L);
  int index = 0;
  // Takes the element from the top of the stack. The friendly name gets a pushed copy, since
  // lua_setfield pops its value and lua_rawseti still needs the original. If two elements share a
  // friendly name, the later one keeps it.
  auto store = [L, table, &index](const MORVARELAY_EntityItem *item) {
    ++index;
    // Invalid identities push nil and leave a gap at their index.
    if (IsValid(item))
      if (const char *friendly = EntityFriendlyName(item)) {
        lua_pushvalue(L, -1);
        lua_setfield(L, table, friendly);
      }
    lua_rawseti(L, table, index);
  };
  for (uint64_t i = 0; i < count; ++i) {
    ProductToLua(L, &entries[i].identity);
    store(&entries[i].identity);
    const uint64_t n = entries[i].components ? entries[i].component_count : 0;
    for (uint64_t j = 0; j < n; ++j) {
      ComponentToLua(L, &entries[i].components[j]);
      store(&entries[i].components[j]);
    }
  }
}

}  // namespace zd_update
