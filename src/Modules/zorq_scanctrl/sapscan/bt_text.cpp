/*
 * Converts, matches and searches text held as 8-bit (UTF-8) or UTF-16 bytes, and encodes and
 * decodes HTML references, base64, percent escapes and UTF-7. bt_decode_init builds the shared
 * tables and must run before the HTML, base64 decoding and UTF-7 functions. bt_get_value and
 * bt_put_value move single code points between bytes and numbers for several converters.
 * Converters with an out_len take the output room in it, leave the bytes written there and return
 * the input bytes consumed, so a caller resumes from that offset. bt_str_init prepares one
 * pattern; bt_gstrs_init sorts many into a set, which bt_html_decode uses to recognise references.
 */
#include "bt_text.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sapscan_alloc.h"

namespace {

inline uint8_t ascii_lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }
inline bool ascii_letter(uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// True for a UTF-8 continuation byte, 0x80 to 0xBF.
inline bool cont(uint8_t c) { return (c & 0xC0) == 0x80; }

// Takes a whole unit rather than a byte, so the UTF-16 value 0x0141 gives -1 and is not mistaken
// for the 'A' in its low byte.
inline int hex_digit(uint32_t u) {
  if (u >= '0' && u <= '9') return static_cast<int>(u - '0');
  if (u >= 'a' && u <= 'f') return static_cast<int>(u - 'a' + 10);
  if (u >= 'A' && u <= 'F') return static_cast<int>(u - 'A' + 10);
  return -1;
}

// The little-endian flag wins if both are set; with neither, the text counts as 8-bit.
inline unsigned enc_of_flags(unsigned flags) {
  if (flags & BT_F_UTF16LE) return BT_ENC_UTF16LE;
  if (flags & BT_F_UTF16BE) return BT_ENC_UTF16BE;
  return BT_ENC_8BIT;
}

// Writes one unit (an ASCII character or a 16-bit value) in the encoding.
inline void put_unit(uint8_t *out, uint32_t u, unsigned enc) {
  if (enc == BT_ENC_UTF16LE) {
    out[0] = static_cast<uint8_t>(u);
    out[1] = static_cast<uint8_t>(u >> 8);
  } else if (enc == BT_ENC_UTF16BE) {
    out[0] = static_cast<uint8_t>(u >> 8);
    out[1] = static_cast<uint8_t>(u);
  } else {
    out[0] = static_cast<uint8_t>(u);
  }
}

// Whether the class table holds the unit at p (UTF-16: only units whose
// other byte is zero belong to a class).
inline bool in_class(const uint16_t *table, uint16_t classes, const uint8_t *p, unsigned enc) {
  if (enc == BT_ENC_UTF16LE) return p[1] == 0 && (table[p[0]] & classes) != 0;
  if (enc == BT_ENC_UTF16BE) return p[0] == 0 && (table[p[1]] & classes) != 0;
  return (table[p[0]] & classes) != 0;
}

// Compares n bytes of a pattern with the input: words through the case
// mask (input OR mask), the tail bytes folded. Loads go through memcpy: the
// input may sit at any address.
inline bool masked_equal(const uint8_t *pattern, const uint8_t *mask, const uint8_t *in, size_t n) {
  if (!mask) return memcmp(pattern, in, n) == 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t a, m, p;
    memcpy(&a, in + i, 4);
    memcpy(&m, mask + i, 4);
    memcpy(&p, pattern + i, 4);
    // bt_str_init sets a mask byte to 0x20 where the pattern has a letter and to 0 elsewhere.
    // Input 'K' (0x4B) OR 0x20 gives 0x6B, the stored 'k', while a non-letter must be equal as it
    // stands.
    if ((a | m) != p) return false;
  }
  for (; i < n; ++i)
    if (ascii_lower(in[i]) != pattern[i]) return false;
  return true;
}

// Clamps in the same way as bt_put_value, so a size computed here agrees with what that function
// writes. bt_utf7_decode depends on this when it checks the room for a whole group.
size_t utf8_len(uint32_t cp) {
  if (cp >= 0x110000) cp = 0x10FFFF;
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return 4;
}

// A plain flag without locking, so bt_decode_init and bt_decode_fini must not overlap with each
// other or with running decoders.
bool tables_built = false;
// One table for each position in a base64 quad, with the symbol's six bits already moved into
// place. Symbol data stays within bits 0 to 23, which leaves the top bit free to mark a byte
// outside the alphabet.
uint32_t b64_shifted[4][256];

}  // namespace

extern "C" {

// ---------------------------------------------------------------- tables

const bt_tag_t utf8_html_entity_tags[27] = {
    {"&amp", 4, 0},     {"&AMP", 4, 0},  {"&lt", 3, 1},      {"&LT", 3, 1},     {"&gt", 3, 2},
    {"&GT", 3, 2},      {"&quot", 5, 3}, {"&QUOT", 5, 3},    {"&apos", 5, 4},   {"&equals", 7, 5},
    {"&lpar", 5, 6},    {"&rpar", 5, 7}, {"&excl", 5, 8},    {"&quest", 6, 9},  {"&percnt", 7, 10},
    {"&Tab", 4, 11},    {"&NewLine", 8, 12}, {"&colon", 6, 13}, {"&sol", 4, 14}, {"&semi", 5, 15},
    {"&comma", 6, 16},  {"&plus", 5, 17}, {"&ast", 4, 18},   {"&midast", 7, 18}, {"&num", 4, 19},
    {"&#x", 3, 20},     {"&#", 2, 21},
};

// Indexed by tokens 0 to 19 of the tag table and parallel to bt_html_entity_refs, so the three
// must be changed together. Tokens 20 and 21 have no entry here: they mark hexadecimal and decimal
// references, whose value comes from their digits.
const uint8_t bt_html_entity_chars[20] = {'&', '<', '>', '"', '\'', '=', '(', ')', '!', '?',
                                          '%', '\t', '\n', ':', '/', ';', ',', '+', '*', '#'};

// The spelling bt_html_encode writes for the character at the same index. These end in ';', while
// the tags used for decoding leave it out because the decoder accepts a reference without it.
const char *const bt_html_entity_refs[20] = {
    "&amp;",   "&lt;",     "&gt;",      "&quot;",  "&apos;", "&equals;", "&lpar;",
    "&rpar;",  "&excl;",   "&quest;",   "&percnt;", "&Tab;", "&NewLine;", "&colon;",
    "&sol;",   "&semi;",   "&comma;",   "&plus;",  "&ast;",  "&num;",
};

// One set per encoding, picked with the encoding number as the index.
bt_gstrs_t bt_gstrs_html_entity[3];
// Holds an index into bt_html_entity_chars plus one, so that 0 can mean "no named reference"; '&'
// maps to 1.
uint8_t bt_html_entity_map[256];
// The symbol's value, 0 to 63, or -1 for a byte outside the alphabet, which includes '='. The
// UTF-7 decoder uses it too, to find where an encoded run ends.
int8_t bt_base64_values[256];
// One class bit per byte: 8 is always encoded by bt_utf7_encode, while 16 and 32 are encoded only
// if the caller's options ask for that class. '+' is handled before its class matters.
uint8_t bt_utf7_classes[256];

// Further calls do nothing until bt_decode_fini clears the flag, so calls are not counted: a
// single fini undoes any number of inits.
int bt_decode_init(void) {
  if (tables_built) return 0;
  // The order must follow the encoding numbers (8-bit, little-endian, big-endian), because
  // bt_html_decode indexes the sets with enc.
  static const unsigned set_flags[3] = {0, BT_F_UTF16LE, BT_F_UTF16BE};
  for (int e = 0; e < 3; ++e)
    bt_gstrs_init(&bt_gstrs_html_entity[e], utf8_html_entity_tags, 27, set_flags[e]);

  memset(bt_html_entity_map, 0, sizeof bt_html_entity_map);
  for (int t = 0; t < 20; ++t) bt_html_entity_map[bt_html_entity_chars[t]] = static_cast<uint8_t>(t + 1);

  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Filling with -1 works because each element is one byte wide.
  memset(bt_base64_values, -1, sizeof bt_base64_values);
  for (int v = 0; v < 64; ++v) bt_base64_values[static_cast<uint8_t>(alphabet[v])] = static_cast<int8_t>(v);
  // The shifts are 18, 12, 6 and 0. For "TWFu" the values 19, 22, 5 and 46 become 0x4C0000,
  // 0x16000, 0x140 and 0x2E, and OR-ing them gives 0x4D616E, the bytes of "Man".
  for (int c = 0; c < 256; ++c)
    for (int k = 0; k < 4; ++k)
      b64_shifted[k][c] = bt_base64_values[c] < 0 ? 0x80000000u : static_cast<uint32_t>(bt_base64_values[c]) << (18 - 6 * k);

  // Everything starts in class 8, and the steps below move letters, digits and the listed
  // punctuation out. Control characters, the space and bytes from 0x80 up therefore stay encoded.
  memset(bt_utf7_classes, 8, sizeof bt_utf7_classes);
  for (int c = 0; c < 256; ++c)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) bt_utf7_classes[c] = 16;
  for (const char *p = "'(),-./:?"; *p; ++p) bt_utf7_classes[static_cast<uint8_t>(*p)] = 16;
  for (const char *p = "!#$%&*;<=>[]^_{|}\"@`"; *p; ++p) bt_utf7_classes[static_cast<uint8_t>(*p)] = 32;

  tables_built = true;
  return 0;
}

// Only the string sets own memory. The other tables keep their contents, and clearing the flag
// lets a later bt_decode_init rebuild everything.
void bt_decode_fini(void) {
  for (int e = 0; e < 3; ++e) bt_gstrs_fini(&bt_gstrs_html_entity[e]);
  tables_built = false;
}

// ------------------------------------------------------------ code points

size_t bt_get_value(const uint8_t *in, size_t len, uint32_t *cp, unsigned enc) {
  // Any nonzero enc means UTF-16. The result is the number of bytes used, and 0 comes back only
  // when not even one unit is present, which callers take as the end of the input.
  if (enc) {
    if (len < 2) {
      *cp = 0;
      return 0;
    }
    uint32_t u = bt_unit_at(in, enc);
    // A surrogate pair is joined only if both halves are present: 0xD83D 0xDE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600. A lone half, or one cut off by the end of the input, is
    // returned as its own 16-bit value.
    if (u >= 0xD800 && u <= 0xDBFF && len >= 4) {
      uint32_t l = bt_unit_at(in + 2, enc);
      if (l >= 0xDC00 && l <= 0xDFFF) {
        *cp = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
        return 4;
      }
    }
    *cp = u;
    return 2;
  }
  if (len == 0) {
    *cp = 0;
    return 0;
  }
  uint8_t c = in[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII
  // characters.
  if (c >= 0xC2 && c <= 0xDF) {
    if (len >= 2 && cont(in[1])) {
      *cp = (static_cast<uint32_t>(c & 0x1F) << 6) | (in[1] & 0x3F);
      return 2;
    }
  } else if (c >= 0xE0 && c <= 0xEF) {
    // After 0xE0 the second byte must be at least 0xA0, otherwise the value would fit in two
    // bytes. A good sequence such as E2 82 AC gives 0x20AC.
    if (len >= 3 && cont(in[1]) && cont(in[2]) && (c != 0xE0 || in[1] >= 0xA0)) {
      *cp = (static_cast<uint32_t>(c & 0x0F) << 12) | (static_cast<uint32_t>(in[1] & 0x3F) << 6) | (in[2] & 0x3F);
      return 3;
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    // The limits on the second byte keep the value between 0x10000 and 0x10FFFF: lower ones after
    // 0xF0 are overlong, higher ones after 0xF4 lie beyond Unicode.
    if (len >= 4 && cont(in[1]) && cont(in[2]) && cont(in[3]) && (c != 0xF0 || in[1] > 0x8F) &&
        (c != 0xF4 || in[1] <= 0x8F)) {
      *cp = (static_cast<uint32_t>(c & 0x07) << 18) | (static_cast<uint32_t>(in[1] & 0x3F) << 12) |
            (static_cast<uint32_t>(in[2] & 0x3F) << 6) | (in[3] & 0x3F);
      return 4;
    }
  }
  *cp = 0xDC00 + c;
  // A malformed or truncated sequence uses up one byte and gets a value from 0xDC80 to 0xDCFF.
  // Loops therefore always move forward, and the low eight bits still hold the original byte.
  return 1;
}

// Writes the whole code point or nothing: 0 means that it did not fit, and out is then untouched.
// Values beyond Unicode are clamped to 0x10FFFF.
size_t bt_put_value(uint8_t *out, size_t room, uint32_t cp, unsigned enc) {
  if (cp >= 0x110000) cp = 0x10FFFF;
  if (enc) {
    if (cp <= 0xFFFF) {
      if (room < 2) return 0;
      put_unit(out, cp, enc);
      return 2;
    }
    if (room < 4) return 0;
    // 0xD7C0 is 0xD800 minus 0x40, which takes off the 0x10000 offset in the same addition. For
    // 0x1F600, cp >> 10 is 0x7D, giving 0xD83D, and the low ten bits give 0xDE00.
    put_unit(out, 0xD7C0 + (cp >> 10), enc);
    put_unit(out + 2, 0xDC00 | (cp & 0x3FF), enc);
    return 4;
  }
  size_t n = utf8_len(cp);
  if (room < n) return 0;
  switch (n) {
    case 1:
      out[0] = static_cast<uint8_t>(cp);
      break;
    case 2:
      out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
      out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      break;
    case 3:
      out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
      out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      break;
    default:
      out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
      out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      break;
  }
  return n;
}

// Each code point becomes exactly one output unit, cut to 16 or 8 bits. With 8-bit output 0x20AC
// turns into the byte 0xAC, while a malformed input byte 0xFF, read as 0xDCFF, comes out as 0xFF
// again.
size_t bt_convert(const uint8_t *in, size_t in_len, unsigned in_enc, uint8_t *out, size_t *out_len,
                  unsigned out_enc) {
  size_t room = *out_len, w = 0, i = 0;
  size_t step = out_enc ? 2 : 1;
  while (i < in_len && w + step <= room) {
    uint32_t cp;
    size_t used = bt_get_value(in + i, in_len - i, &cp, in_enc);
    if (used == 0) break;
    put_unit(out + w, out_enc ? (cp & 0xFFFF) : (cp & 0xFF), out_enc);
    w += step;
    i += used;
  }
  *out_len = w;
  return i;
}

// Guesses the encoding from where zero bytes fall in the first 128 bytes: 1 for little-endian, 2
// for big-endian, 0 for neither and -1 if more data is needed. ASCII text in UTF-16 has its zeros
// in the odd places when little-endian and in the even ones when big-endian.
int bt_sniff_utf16(const uint8_t *data, size_t len, int final) {
  size_t n = len < 128 ? len : 128;
  unsigned even = 0, odd = 0;
  size_t i = 0;
  for (; i + 1 < n; i += 2) {
    if (data[i] == 0) ++even;
    if (data[i + 1] == 0) ++odd;
    // Eight bytes without a single zero are enough to decide against UTF-16.
    if (i + 2 >= 8 && even == 0 && odd == 0) return 0;
    if (even > 3 && odd > 3) return 0;
  }
  if (i < n && data[i] == 0) ++even;
  // With a short buffer and more to come the answer is put off, unless zeros in both kinds of
  // place already rule UTF-16 out.
  if (len < 128 && !final) return (even < 4 || odd < 4) ? -1 : 0;
  size_t half = n / 2;
  // half is the number of two-byte units examined, so the test asks for a zero in the same byte of
  // more than half of them. Little-endian "ABCD" is 8 bytes with odd = 4 and half = 4; 8 > 4 holds
  // and the result is 1.
  if (2 * odd > half && even < 4) return 1;
  if (2 * even > half && odd < 4) return 2;
  return 0;
}

// ---------------------------------------------------------------- numbers

uint32_t bt_dec32(const char *data, size_t count, const char **end) {
  // Stops at the first non-digit or after count characters, so data needs no terminator. Without
  // digits the result is 0 and *end equals data, which is how a caller tells that from a real
  // zero. Larger numbers wrap modulo 2^32.
  uint32_t v = 0;
  size_t i = 0;
  for (; i < count && data[i] >= '0' && data[i] <= '9'; ++i) v = v * 10u + static_cast<uint32_t>(data[i] - '0');
  if (end) *end = data + i;
  return v;
}

uint64_t bt_dec64(const char *data, size_t count, const char **end) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < count && data[i] >= '0' && data[i] <= '9'; ++i) v = v * 10u + static_cast<uint64_t>(data[i] - '0');
  if (end) *end = data + i;
  return v;
}

// Nine digits reach at most 999999999, which fits in 32 bits; from ten on the sum could wrap, so
// the 64-bit version takes over.
uint64_t bt_dec(const char *data, size_t count, const char **end) {
  return count < 10 ? bt_dec32(data, count, end) : bt_dec64(data, count, end);
}

// Digits beyond the eighth push the earliest ones out at the top, so the value keeps the last
// eight.
uint32_t bt_hex32(const char *data, size_t count, const char **end) {
  uint32_t v = 0;
  size_t i = 0;
  for (int d; i < count && (d = hex_digit(static_cast<uint8_t>(data[i]))) >= 0; ++i)
    v = (v << 4) | static_cast<uint32_t>(d);
  if (end) *end = data + i;
  return v;
}

uint64_t bt_hex64(const char *data, size_t count, const char **end) {
  uint64_t v = 0;
  size_t i = 0;
  for (int d; i < count && (d = hex_digit(static_cast<uint8_t>(data[i]))) >= 0; ++i)
    v = (v << 4) | static_cast<uint64_t>(d);
  if (end) *end = data + i;
  return v;
}

// Eight hexadecimal digits fill 32 bits exactly, so the wider version is needed from nine.
uint64_t bt_hex(const char *data, size_t count, const char **end) {
  return count < 9 ? bt_hex32(data, count, end) : bt_hex64(data, count, end);
}

// Continues from the number already in *value, so the caller must set it to 0 for a new number and
// can carry it over for one split between inputs. Returns the bytes consumed; at 0 the value is
// unchanged.
size_t bt_decode_number(const uint8_t *in, size_t len, uint32_t *value, unsigned enc, int hex) {
  len = bt_whole_units(len, enc);
  unsigned us = bt_unit_size(enc);
  uint32_t v = *value;
  size_t i = 0;
  for (; i < len; i += us) {
    uint32_t u = bt_unit_at(in + i, enc);
    int d = hex ? hex_digit(u) : ((u >= '0' && u <= '9') ? static_cast<int>(u - '0') : -1);
    if (d < 0) break;
    v = v * (hex ? 16u : 10u) + static_cast<uint32_t>(d);
  }
  *value = v;
  return i;
}

size_t bt_decode_hex(const uint8_t *in, size_t len, uint32_t *value, unsigned enc) {
  return bt_decode_number(in, len, value, enc, 1);
}

size_t bt_decode_dec(const uint8_t *in, size_t len, uint32_t *value, unsigned enc) {
  return bt_decode_number(in, len, value, enc, 0);
}

// ------------------------------------------------------ character classes

void bt_chars_init(bt_chars_t table) { memset(table, 0, sizeof(bt_chars_t)); }

// Classes are bits that add up, so a byte can be put in several classes by repeated calls. The
// table must have been cleared with bt_chars_init first.
void bt_chars_add(bt_chars_t table, const char *bytes, size_t count, uint16_t classes) {
  for (size_t i = 0; i < count; ++i) table[static_cast<uint8_t>(bytes[i])] |= classes;
}

// Returns the byte offset of the first unit in any of the wanted classes. With no hit it returns
// the length in whole units, which for UTF-16 may be less than the len passed in.
size_t bt_chars_find(const bt_chars_t table, uint16_t classes, const uint8_t *text, size_t len, unsigned enc) {
  len = bt_whole_units(len, enc);
  unsigned us = bt_unit_size(enc);
  for (size_t i = 0; i < len; i += us)
    if (in_class(table, classes, text + i, enc)) return i;
  return len;
}

size_t bt_chars_skip(const bt_chars_t table, uint16_t classes, const uint8_t *text, size_t len, unsigned enc) {
  len = bt_whole_units(len, enc);
  unsigned us = bt_unit_size(enc);
  for (size_t i = 0; i < len; i += us)
    if (!in_class(table, classes, text + i, enc)) return i;
  return len;
}

// Measures from the end: a hit in the last unit returns the unit size, and len + 1, which no hit
// can give, means none was found. In 8-bit "a/bc" a search for '/' returns 3.
size_t bt_chars_rfind(const bt_chars_t table, uint16_t classes, const uint8_t *text, size_t len, unsigned enc) {
  len = bt_whole_units(len, enc);
  unsigned us = bt_unit_size(enc);
  for (size_t i = len; i >= us; i -= us)
    if (in_class(table, classes, text + i - us, enc)) return len - (i - us);
  return len + 1;
}

// Returns one more than the length of the trailing run of class members, so 1 means that the last
// unit is not a member. For 8-bit "ab" followed by two spaces, with the space as the class, the
// result is 3.
size_t bt_chars_rskip(const bt_chars_t table, uint16_t classes, const uint8_t *text, size_t len, unsigned enc) {
  len = bt_whole_units(len, enc);
  unsigned us = bt_unit_size(enc);
  size_t run = 0;
  for (size_t i = len; i >= us && in_class(table, classes, text + i - us, enc); i -= us) run += us;
  return run + 1;
}

// --------------------------------------------------------- single strings

int bt_str_init(bt_str_t *m, const char *text, size_t len, unsigned flags) {
  // Clearing first means that a failed build leaves a matcher which bt_str_match rejects and
  // bt_str_fini can take. The result is -22 for unusable text and -12 when memory runs out.
  memset(m, 0, sizeof *m);
  unsigned enc = enc_of_flags(flags);
  if (!text || len == 0) return -22;
  uint8_t *pattern;
  size_t plen;
  if (enc == BT_ENC_8BIT) {
    // The length is stored in one byte.
    if (len > 255) return -22;
    pattern = static_cast<uint8_t *>(sap_malloc(len));
    if (!pattern) return -12;
    memcpy(pattern, text, len);
    plen = len;
  } else {
    // Twice the text length is enough: every code point takes at least one input byte and gives
    // one two-byte unit. The 255-byte limit then applies to the converted form, which leaves 127
    // units.
    pattern = static_cast<uint8_t *>(sap_malloc(2 * len));
    if (!pattern) return -12;
    plen = 2 * len;
    size_t used = bt_convert(reinterpret_cast<const uint8_t *>(text), len, BT_ENC_8BIT, pattern, &plen, enc);
    if (used != len || plen > 255 || plen == 0) {
      sap_free(pattern);
      return -22;
    }
  }
  // Folding is prepared once here: letters are stored in lower case with 0x20 in the mask, so a
  // comparison needs only an OR on the input. Without this flag the mask stays null and
  // masked_equal uses memcmp.
  if (flags & BT_F_NOCASE) {
    uint8_t *mask = static_cast<uint8_t *>(sap_calloc(plen, 1));
    if (!mask) {
      sap_free(pattern);
      return -12;
    }
    unsigned us = bt_unit_size(enc);
    size_t whole = bt_whole_units(plen, enc);
    for (size_t i = 0; i < whole; i += us) {
      size_t at = (enc == BT_ENC_UTF16BE) ? i + 1 : i;
      size_t other = (enc == BT_ENC_UTF16LE) ? i + 1 : i;
      // A UTF-16 unit whose other byte is not zero is no ASCII character, so its low byte must not
      // be folded even if it looks like a letter.
      if (enc != BT_ENC_8BIT && pattern[other] != 0) continue;
      if (ascii_letter(pattern[at])) {
        mask[at] = 0x20;
        pattern[at] = ascii_lower(pattern[at]);
      }
    }
    m->mask = mask;
  }
  m->pattern = pattern;
  m->len = static_cast<uint8_t>(plen);
  return 0;
}

void bt_str_fini(bt_str_t *m) {
  if (!m) return;
  sap_free(m->mask);
  sap_free(m->pattern);
  memset(m, 0, sizeof *m);
}

// Returns 0 with *matched set for a match and 1 for a mismatch. A return of 0 with *matched clear
// means that the input is shorter than the pattern; its bytes are not compared in that case.
int bt_str_match(const bt_str_t *m, const uint8_t *in, size_t len, int *matched) {
  *matched = 0;
  if (!m->pattern || m->len == 0) return 1;  // a matcher that failed to build matches nothing
  if (len < m->len) return 0;
  if (!masked_equal(m->pattern, m->mask, in, m->len)) return 1;
  *matched = 1;
  return 0;
}

// Returns the offset of the first candidate, or the whole-unit length if there is none. A
// candidate too close to the end to be checked is also returned, with *matched left at 0, so the
// caller can keep the text from there and search again once more has arrived.
size_t bt_str_search(const bt_str_t *m, const uint8_t *text, size_t len, unsigned enc, int *matched) {
  *matched = 0;
  len = bt_whole_units(len, enc);
  if (!m->pattern || m->len == 0 || (enc && m->len < 2)) return len;
  uint8_t c, other = 0;
  if (enc == BT_ENC_UTF16LE) {
    c = m->pattern[0];
    other = m->pattern[1];
  } else if (enc == BT_ENC_UTF16BE) {
    other = m->pattern[0];
    c = m->pattern[1];
  } else {
    c = m->pattern[0];
  }
  size_t i = 0;
  while (i < len) {
    const void *hit = memchr(text + i, c, len - i);
    if (!hit) break;
    size_t o = static_cast<size_t>(static_cast<const uint8_t *>(hit) - text);
    size_t unit = o;
    // memchr looks at single bytes, so a hit may be the wrong half of a unit. The character's low
    // byte must sit at an even offset in little-endian and an odd one in big-endian, with the
    // pattern's other byte beside it.
    if (enc == BT_ENC_UTF16LE) {
      if ((o & 1) || text[o + 1] != other) {
        i = o + 1;
        continue;
      }
    } else if (enc == BT_ENC_UTF16BE) {
      if (!(o & 1) || text[o - 1] != other) {
        i = o + 1;
        continue;
      }
      unit = o - 1;
    }
    int mt;
    if (bt_str_match(m, text + unit, len - unit, &mt) == 0) {
      *matched = mt;
      return unit;
    }
    i = unit + bt_unit_size(enc);
  }
  return len;
}

// ------------------------------------------------------------ string sets

static int bt_gstrs_compare(const void *a, const void *b) {
  const bt_str_t *x = static_cast<const bt_str_t *>(a);
  const bt_str_t *y = static_cast<const bt_str_t *>(b);
  size_t n = x->len < y->len ? x->len : y->len;
  int c = memcmp(x->pattern, y->pattern, n);
  if (c) return c;
  // When one pattern is the beginning of the other, the shorter sorts first. bt_gstrs_match relies
  // on this to end up with the longest match.
  return static_cast<int>(x->len) - static_cast<int>(y->len);
}

// The limit on count exists because index stores positions plus one in a byte. Bad arguments
// return -22 before the set is touched; later failures release everything and leave it zeroed.
int bt_gstrs_init(bt_gstrs_t *set, const bt_tag_t *tags, size_t count, unsigned flags) {
  if (!tags || count == 0 || count > 254) return -22;
  memset(set, 0, sizeof *set);
  set->flags = flags;
  bt_str_t *e = static_cast<bt_str_t *>(sap_calloc(count, sizeof(bt_str_t)));
  if (!e) return -1;
  uint32_t maxl = 0, minl = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) {
    if (bt_str_init(&e[i], tags[i].text, tags[i].len, flags) != 0) {
      for (size_t j = 0; j < i; ++j) bt_str_fini(&e[j]);
      sap_free(e);
      memset(set, 0, sizeof *set);
      return -1;
    }
    // The token is stored in the entry itself, so it moves along when the array is sorted.
    e[i].token = static_cast<uint16_t>(tags[i].token);
    if (e[i].len > maxl) maxl = e[i].len;
    if (e[i].len < minl) minl = e[i].len;
  }
  qsort(e, count, sizeof(bt_str_t), bt_gstrs_compare);

  // Finds the bytes that all patterns start with, up to 32, so a match can reject most input with
  // one comparison. Comparing each entry with the first is enough, since what all share with it
  // they share with each other.
  uint32_t plen = 32;
  for (size_t i = 0; i < count; ++i) {
    uint32_t shared = 0;
    uint32_t n = e[i].len < e[0].len ? e[i].len : e[0].len;
    while (shared < n && e[i].pattern[shared] == e[0].pattern[shared]) ++shared;
    // The prefix stays shorter than every pattern, so each has a byte at position plen to select
    // its group. For the 8-bit entity set "&#" limits it to the single byte '&'.
    if (shared > static_cast<uint32_t>(e[i].len) - 1) shared = e[i].len - 1u;
    if (shared > static_cast<uint32_t>(e[0].len) - 1) shared = e[0].len - 1u;
    if (shared < plen) plen = shared;
    if (e[i].pattern[0] != e[0].pattern[0]) plen = 0;
  }
  for (size_t i = 0; i < count && plen; ++i)
    if (e[i].pattern[0] != e[0].pattern[0]) plen = 0;
  set->prefix_len = plen;
  memcpy(set->prefix, e[0].pattern, plen);
  if (e[0].mask) memcpy(set->prefix_mask, e[0].mask, plen);

  for (size_t i = 0; i < count; ++i) {
    // Sorting has put entries with the same byte after the prefix next to each other. index holds
    // the position of the group's first entry plus one, and that entry's last holds the group's
    // end. With "&#" and "&#x" at 0 and 1, index['#'] is 1 and the first entry's last is 1.
    uint8_t k = e[i].pattern[plen];
    if (set->index[k] == 0) {
      set->index[k] = static_cast<uint8_t>(i + 1);
      e[i].last = static_cast<uint8_t>(i);
    } else {
      e[set->index[k] - 1].last++;
    }
  }
  // Patterns are stored in lower case, so an upper-case input byte has to lead to the same group.
  if (flags & BT_F_NOCASE)
    for (int c = 'a'; c <= 'z'; ++c) set->index[c - 32] = set->index[c];

  set->max_len = maxl;
  set->min_len = minl;
  set->count = static_cast<uint32_t>(count);
  set->entries = e;
  return 0;
}

void bt_gstrs_fini(bt_gstrs_t *set) {
  if (!set) return;
  if (set->entries)
    for (uint32_t i = 0; i < set->count; ++i) bt_str_fini(&set->entries[i]);
  sap_free(set->entries);
  memset(set, 0, sizeof *set);
}

// Returns 1 for no match and 0 for a match or an undecided input. *out is written only in some
// cases, so the caller should set it to null first and treat 0 with a null *out as "no entry known
// yet".
int bt_gstrs_match(const bt_gstrs_t *set, const uint8_t *in, size_t len, int final, const bt_str_t **out) {
  if (set->count == 0 || !set->entries) return 1;  // a zeroed set matches nothing
  len = bt_whole_units(len, enc_of_flags(set->flags));
  // min_len is greater than the prefix length, so this check also keeps the read of in[plen]
  // inside the input.
  if (len < set->min_len) return 0;
  uint32_t plen = set->prefix_len;
  if (plen && !masked_equal(set->prefix, (set->flags & BT_F_NOCASE) ? set->prefix_mask : nullptr, in, plen))
    return 1;
  uint8_t first = set->index[in[plen]];
  if (first == 0) return 1;
  const bt_str_t *e = set->entries;
  int result = 1;
  // The loop goes on after a match because a longer entry may follow: "&#x41" first matches "&#"
  // and then "&#x", which replaces it. BT_F_FIRST settles for the first one.
  for (uint32_t i = first - 1u; i <= e[first - 1].last; ++i) {
    const bt_str_t *x = &e[i];
    if (x->len <= len) {
      if (masked_equal(x->pattern, x->mask, in, x->len)) {
        *out = x;
        result = 0;
        if (set->flags & BT_F_FIRST) return 0;
      }
    } else if (set->flags & BT_F_NOPARTIAL) {
      result = 0;
    } else if (masked_equal(x->pattern, x->mask, in, len)) {
      result = 0;
      // The input ends inside a longer entry. Unless this is the last input, a shorter match found
      // before is withdrawn, because the next bytes could complete the longer one.
      if (!final) *out = nullptr;
    }
  }
  return result;
}

// ---------------------------------------------------- character references

size_t bt_html_decode(const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len, unsigned enc,
                      unsigned options) {
  // A reference is consumed as a whole or not at all, so when input or room runs out inside one,
  // the returned offset points at its '&'. In "a&lt;b" the run "a" is copied, "&lt" gives '<', the
  // ';' is skipped and "b" follows.
  const size_t n = bt_whole_units(in_len, enc);
  const unsigned us = bt_unit_size(enc);
  const size_t room = *out_len;
  const int final = (options & BT_HTML_FINAL) != 0;
  const bool drop = (options & BT_HTML_DROP_CONTROLS) != 0;
  size_t i = 0, w = 0;
  while (i < n) {
    // The 8-bit form copies everything up to the next '&' in one go. Dropping controls needs a
    // look at each unit, so it takes the slower way below.
    if (enc == BT_ENC_8BIT && !drop) {
      const void *amp = memchr(in + i, '&', n - i);
      size_t run = amp ? static_cast<size_t>(static_cast<const uint8_t *>(amp) - (in + i)) : n - i;
      if (run) {
        size_t k = run < room - w ? run : room - w;
        memcpy(out + w, in + i, k);
        w += k;
        i += k;
        if (k < run) break;
        continue;
      }
    }
    uint32_t u = bt_unit_at(in + i, enc);
    if (u != '&') {
      if (drop && (u == '\t' || u == '\n' || u == '\r')) {
        i += us;
        continue;
      }
      if (w + us > room) break;
      memcpy(out + w, in + i, us);
      w += us;
      i += us;
      continue;
    }
    const bt_str_t *entry = nullptr;
    int r = bt_gstrs_match(&bt_gstrs_html_entity[enc], in + i, n - i, final, &entry);
    uint32_t cp;
    size_t used;
    if (r == 0 && entry) {
      size_t j = i + entry->len;
      // The tag covers only the "&#x" or "&#"; token 20 selects hexadecimal digits and 21 decimal
      // ones.
      if (entry->token >= 20) {
        uint32_t v = 0;
        j += bt_decode_number(in + j, n - j, &v, enc, entry->token == 20);
        cp = v;
      } else {
        cp = bt_html_entity_chars[entry->token];
      }
      // Nothing has been consumed yet, so the caller passes the reference in again from its '&'
      // along with the next input.
      if (j >= n && !final) break;  // digits or a ';' may follow
      if (j < n && bt_unit_at(in + j, enc) == ';') j += us;
      used = j - i;
    } else if (r == 1 || final) {
      // An '&' that starts no known reference stands for itself. Only this one unit is used, and
      // the text after it is read as usual.
      cp = '&';
      used = us;
    } else {
      break;
    }
    // The filter also applies to decoded values, so "&Tab;" is dropped just like a raw tab.
    if (drop && (cp == '\t' || cp == '\n' || cp == '\r')) {
      i += used;
      continue;
    }
    size_t k = bt_put_value(out + w, room - w, cp, enc);
    if (k == 0) break;
    w += k;
    i += used;
  }
  *out_len = w;
  return i;
}

// Matches as if the input were complete, so a tag that could still grow is reported as it stands.
// Returns the token, 20 or 21 for numeric references, or -1.
int bt_html_decode_get_type(const uint8_t *in, size_t len, unsigned enc) {
  len = bt_whole_units(len, enc);
  if (len < bt_unit_size(enc) || bt_unit_at(in, enc) != '&') return -1;
  const bt_str_t *entry = nullptr;
  if (bt_gstrs_match(&bt_gstrs_html_entity[enc], in, len, 1, &entry) == 0 && entry) return entry->token;
  return -1;
}

// Characters with a named reference are always replaced. With one of the numeric options every
// other character becomes a number as well, so 'A' turns into "&#x41;" or "&#65;"; without them it
// is copied with its original bytes.
size_t bt_html_encode(const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len, unsigned enc,
                      unsigned options) {
  const size_t n = bt_whole_units(in_len, enc);
  const size_t room = *out_len;
  const unsigned us = bt_unit_size(enc);
  size_t i = 0, w = 0;
  while (i < n) {
    uint32_t cp;
    size_t used = bt_get_value(in + i, n - i, &cp, enc);
    if (used == 0) break;
    char text[24];
    size_t tl = 0;
    size_t need;
    if (cp <= 0xFF && bt_html_entity_map[cp]) {
      const char *ref = bt_html_entity_refs[bt_html_entity_map[cp] - 1];
      tl = strlen(ref);
      memcpy(text, ref, tl);
      need = tl * us;
    } else if (options & BT_HTML_ENC_HEX) {
      tl = static_cast<size_t>(snprintf(text, sizeof text, "&#x%x;", cp));
      need = tl * us;
    } else if (options & BT_HTML_ENC_DEC) {
      tl = static_cast<size_t>(snprintf(text, sizeof text, "&#%u;", cp));
      need = tl * us + (enc == BT_ENC_8BIT ? 1 : 0);
    } else {
      if (w + used > room) break;
      memcpy(out + w, in + i, used);
      w += used;
      i += used;
      continue;
    }
    // Checked before anything is written, so the output never ends in the middle of a reference.
    if (w + need > room) break;
    for (size_t k = 0; k < tl; ++k) put_unit(out + w + k * us, static_cast<uint8_t>(text[k]), enc);
    w += tl * us;
    i += used;
  }
  *out_len = w;
  return i;
}

// ----------------------------------------------------------------- base64

namespace {
inline bool b64_space(uint32_t u) { return u == ' ' || u == '\t' || u == '\n' || u == '\v' || u == '\f' || u == '\r'; }
}  // namespace

// Input is consumed in groups of four symbols, and i moves only after a group's bytes have been
// written. A group split between two inputs is therefore read again from its start, including any
// spaces inside it.
size_t bt_base64_decode(const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len, unsigned enc,
                        unsigned options) {
  const size_t n = bt_whole_units(in_len, enc);
  const unsigned us = bt_unit_size(enc);
  const size_t room = *out_len;
  size_t i = 0, w = 0;
  for (;;) {
    if (enc == BT_ENC_8BIT) {
      // Unbroken quads of data symbols, through the pre-shifted tables (a
      // symbol outside the alphabet sets the top bit).
      while (i + 4 <= n && w + 3 <= room) {
        // A single test of the top bit covers all four symbols. Spaces, '=' and '%' also set it
        // and hand the group to the slower loop below.
        uint32_t v = b64_shifted[0][in[i]] | b64_shifted[1][in[i + 1]] | b64_shifted[2][in[i + 2]] |
                     b64_shifted[3][in[i + 3]];
        if (v & 0x80000000u) break;
        out[w] = static_cast<uint8_t>(v >> 16);
        out[w + 1] = static_cast<uint8_t>(v >> 8);
        out[w + 2] = static_cast<uint8_t>(v);
        w += 3;
        i += 4;
      }
    }
    if (i >= n || w >= room) break;
    size_t j = i;
    int vals[4];
    int k = 0, pads = 0;
    bool ended = false, cut = false;
    while (k < 4) {
      if (j >= n) {
        cut = true;
        break;
      }
      uint32_t u = bt_unit_at(in + j, enc);
      size_t adv = us;
      // Spaces are tested before percent escapes are resolved, so a literal space is skipped while
      // "%20" ends the data.
      if (b64_space(u)) {
        if (options & BT_B64_SPACE_ENDS) {
          ended = true;
          break;
        }
        j += us;
        continue;
      }
      if (u == '%') {
        if (options & BT_B64_PERCENT_ENDS) {
          ended = true;
          break;
        }
        // The escape may continue in the next input, so this counts as a cut rather than an end.
        if (n - j < 3u * us) {
          cut = true;
          break;
        }
        int h1 = hex_digit(bt_unit_at(in + j + us, enc)), h2 = hex_digit(bt_unit_at(in + j + 2 * us, enc));
        if (h1 < 0 || h2 < 0) {
          ended = true;
          break;
        }
        u = static_cast<uint32_t>(h1 * 16 + h2);
        adv = 3u * us;
      }
      if (u == '=') {
        // Padding can stand only in the third or fourth place, since one byte already takes two
        // symbols. After it, only further padding is accepted in the group.
        if (k < 2) {
          ended = true;
          break;
        }
        ++pads;
        vals[k++] = 0;
        j += adv;
        continue;
      }
      int v = u < 256 ? bt_base64_values[u] : -1;
      if (v < 0 || pads) {
        ended = true;
        break;
      }
      vals[k++] = v;
      j += adv;
    }
    if (ended) {
      // An end mark counts as consuming all the remaining input, and symbols of an unfinished
      // group before it give no output.
      i = n;
      break;
    }
    if (cut) {
      // Without BT_B64_FINAL the unfinished group stays unconsumed for the next call; with it the
      // leftover symbols are discarded.
      if (options & BT_B64_FINAL) i = n;
      break;
    }
    // Each '=' takes one byte off: "TWE=" has pads = 1 and gives the two bytes "Ma". The loop then
    // goes on, so another group may follow a padded one.
    size_t bytes = static_cast<size_t>(3 - pads);
    if (w + bytes > room) break;
    uint32_t v = (static_cast<uint32_t>(vals[0]) << 18) | (static_cast<uint32_t>(vals[1]) << 12) |
                 (static_cast<uint32_t>(vals[2]) << 6) | static_cast<uint32_t>(vals[3]);
    out[w] = static_cast<uint8_t>(v >> 16);
    if (bytes > 1) out[w + 1] = static_cast<uint8_t>(v >> 8);
    if (bytes > 2) out[w + 2] = static_cast<uint8_t>(v);
    w += bytes;
    i = j;
  }
  *out_len = w;
  return i;
}

// A final group of one or two bytes is padded at once, so a caller who feeds data in pieces must
// make every piece but the last a multiple of three. "Ma" gives "TWE=". A wide of 2 selects
// big-endian output, other nonzero values little-endian.
size_t bt_base64_encode(const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len, int wide) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const unsigned enc = wide ? (wide == 2 ? BT_ENC_UTF16BE : BT_ENC_UTF16LE) : BT_ENC_8BIT;
  const unsigned us = bt_unit_size(enc);
  const size_t room = *out_len;
  size_t i = 0, w = 0;
  while (i < in_len && w + 4u * us <= room) {
    size_t take = in_len - i < 3 ? in_len - i : 3;
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    if (take > 1) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (take > 2) v |= in[i + 2];
    char q[4] = {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], take > 1 ? alphabet[(v >> 6) & 63] : '=',
                 take > 2 ? alphabet[v & 63] : '='};
    for (int k = 0; k < 4; ++k) put_unit(out + w + static_cast<size_t>(k) * us, static_cast<uint8_t>(q[k]), enc);
    w += 4u * us;
    i += take;
  }
  *out_len = w;
  return i;
}

// -------------------------------------------------------- percent escapes

size_t bt_url_decode(const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len, unsigned enc) {
  // The output is bytes in 8-bit form even for UTF-16 input. An escape gives its raw byte, and
  // other characters are written as UTF-8; '+' is left as it is.
  const size_t n = bt_whole_units(in_len, enc);
  const unsigned us = bt_unit_size(enc);
  const size_t room = *out_len;
  size_t i = 0, w = 0;
  while (i < n) {
    if (enc == BT_ENC_8BIT) {
      size_t j = i;
      while (j < n && w < room && in[j] < 0x80 && in[j] != '%') out[w++] = in[j++];
      i = j;
      if (i >= n || w >= room) break;
    }
    uint32_t u = bt_unit_at(in + i, enc);
    if (u == '%') {
      // An escape cut off by the end stays unconsumed. There is no option for the last input here,
      // so a caller must deal with such a remainder itself.
      if (n - i < 3u * us) break;
      int h1 = hex_digit(bt_unit_at(in + i + us, enc)), h2 = hex_digit(bt_unit_at(in + i + 2 * us, enc));
      if (w >= room) break;
      if (h1 >= 0 && h2 >= 0) {
        out[w++] = static_cast<uint8_t>(h1 * 16 + h2);
        i += 3u * us;
      } else {
        // Only the '%' is passed through, and the characters after it are read afresh, so "%%41"
        // becomes "%A".
        out[w++] = '%';
        i += us;
      }
      continue;
    }
    uint32_t cp;
    size_t used = bt_get_value(in + i, n - i, &cp, enc);
    if (used == 0) break;
    // The output can be longer than the input: a stray byte 0xFF is read as 0xDCFF and written as
    // the three bytes ED B3 BF.
    size_t k = bt_put_value(out + w, room - w, cp, BT_ENC_8BIT);
    if (k == 0) break;
    w += k;
    i += used;
  }
  *out_len = w;
  return i;
}

// ------------------------------------------------------------------ UTF-7

size_t bt_utf7_decode(const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len, unsigned enc,
                      uint32_t *state) {
  // BT_UTF7_SHIFT in *state carries over whether the input stopped inside an encoded run. The
  // caller must pass the same state to the next call, because the '+' that opened the run has
  // already been consumed.
  const size_t n = bt_whole_units(in_len, enc);
  const unsigned us = bt_unit_size(enc);
  const size_t room = *out_len;
  const bool final = (*state & BT_UTF7_FINAL) != 0;
  bool shift = (*state & BT_UTF7_SHIFT) != 0;
  size_t i = 0, w = 0;
  while (i < n) {
    if (!shift) {
      uint32_t u = bt_unit_at(in + i, enc);
      if (u == '+') {
        // What a '+' means depends on the unit after it, so at the end it waits for more input. In
        // the last input it is taken literally.
        if (i + us >= n) {
          if (final && w + us <= room) {
            put_unit(out + w, '+', enc);
            w += us;
            i += us;
          }
          break;
        }
        if (bt_unit_at(in + i + us, enc) == '-') {
          if (w + us > room) break;
          put_unit(out + w, '+', enc);
          w += us;
          i += 2u * us;
          continue;
        }
        shift = true;
        i += us;
        continue;
      }
      if (w + us > room) break;
      memcpy(out + w, in + i, us);
      w += us;
      i += us;
      continue;
    }
    // Inside a run: a group of up to 8 symbols gives up to 3 values.
    size_t j = i;
    uint32_t sym[8];
    int k = 0;
    while (k < 8 && j < n) {
      uint32_t u = bt_unit_at(in + j, enc);
      int b = u < 256 ? bt_base64_values[u] : -1;
      if (b < 0) break;
      sym[k++] = static_cast<uint32_t>(b);
      j += us;
    }
    const bool ends = k < 8 && j < n;
    // The shift flag stays set and i remains at the group's start, so its symbols are collected
    // again next time.
    if (k < 8 && j >= n && !final) break;  // the group may go on in the next input
    uint32_t vals[3];
    int nv = 0;
    if (k >= 3) {
      uint64_t bits = 0;
      for (int s = 0; s < k; ++s) bits = (bits << 6) | sym[s];
      int total = 6 * k;
      // Eight symbols hold 48 bits, or three values; six or seven hold two and three to five hold
      // one. Bits left over at the end are ignored: "+AGE-" gives 0, 6 and 4, or 0x184 in 18 bits,
      // and dropping two leaves 0x61, 'a'.
      nv = k == 8 ? 3 : (k >= 6 ? 2 : 1);
      for (int v = 0; v < nv; ++v) vals[v] = static_cast<uint32_t>((bits >> (total - 16 * (v + 1))) & 0xFFFF);
    } else if (k > 0) {
      vals[0] = (sym[0] << 10) | (k > 1 ? sym[1] << 4 : 0);
      nv = 1;
    }
    // Room is checked for the whole group first, since a half-written group could not be resumed.
    size_t need = 0;
    for (int v = 0; v < nv; ++v) need += enc ? 2 : utf8_len(vals[v]);
    if (w + need > room) break;
    for (int v = 0; v < nv; ++v) w += bt_put_value(out + w, room - w, vals[v], enc);
    i = j;
    if (ends) {
      shift = false;
      // A '-' only closes the run and is swallowed; any other character that ends it is kept and
      // handled as plain text.
      if (bt_unit_at(in + i, enc) == '-') i += us;
    }
  }
  *state = (*state & ~static_cast<uint32_t>(BT_UTF7_SHIFT)) | (shift ? BT_UTF7_SHIFT : 0u);
  *out_len = w;
  return i;
}

// Each run is closed before returning, so calls need no shared state. Characters that need no
// encoding are copied with their original bytes, and '+' becomes "+-".
size_t bt_utf7_encode(const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len, unsigned enc,
                      unsigned options) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t n = bt_whole_units(in_len, enc);
  const unsigned us = bt_unit_size(enc);
  const size_t room = *out_len;
  // Class 8 is always encoded; the caller's option can only add to it.
  const unsigned wanted = (options & BT_UTF7_ENC_OPTIONAL) | 8u;
  auto encodable = [&](uint32_t cp) { return cp > 0xFF || (bt_utf7_classes[cp] & wanted) != 0; };
  size_t i = 0, w = 0;
  bool open = false;
  while (i < n) {
    uint32_t cp;
    size_t used = bt_get_value(in + i, n - i, &cp, enc);
    if (used == 0) break;
    // The longest step is '+', eight symbols and '-', ten characters in all.
    uint8_t step[16];  // characters of this step, before encoding
    size_t sl = 0, consumed = used;
    if (cp == '+' || !encodable(cp)) {
      if (cp == '+') {
        step[sl++] = '+';
        step[sl++] = '-';
      }
      size_t need = sl * us + (cp == '+' ? 0 : used);
      if (w + need > room) break;
      for (size_t k = 0; k < sl; ++k) put_unit(out + w + k * us, step[k], enc);
      w += sl * us;
      if (cp != '+') {
        memcpy(out + w, in + i, used);
        w += used;
      }
      i += used;
      continue;
    }
    // Up to three 16-bit values of consecutive encoded code points.
    uint32_t vals[3];
    int nv = 0;
    size_t j = i;
    while (j < n && nv < 3) {
      uint32_t c;
      size_t u = bt_get_value(in + j, n - j, &c, enc);
      if (u == 0 || c == '+' || !encodable(c)) break;
      if (c >= 0x110000) c = 0x10FFFF;
      if (c > 0xFFFF) {
        // A surrogate pair is not split between groups, so with two values already collected it
        // waits for the next one.
        if (nv > 1) break;
        vals[nv++] = 0xD7C0 + (c >> 10);
        vals[nv++] = 0xDC00 | (c & 0x3FF);
      } else {
        vals[nv++] = c;
      }
      j += u;
    }
    consumed = j - i;
    if (!open) step[sl++] = '+';
    uint64_t bits = 0;
    for (int v = 0; v < nv; ++v) bits = (bits << 16) | vals[v];
    // One, two or three values need 3, 6 or 8 symbols, and the shift below fills the unused low
    // bits with zeros. For 0x20AC, shifting by 2 gives 0x82B0, whose six-bit parts 8, 10 and 48
    // are "IKw", written as "+IKw-".
    int nbits = 16 * nv, chars = nv == 1 ? 3 : (nv == 2 ? 6 : 8);
    bits <<= (6 * chars - nbits);
    for (int c = chars - 1; c >= 0; --c) step[sl + static_cast<size_t>(chars - 1 - c)] = static_cast<uint8_t>(alphabet[(bits >> (6 * c)) & 63]);
    sl += static_cast<size_t>(chars);
    // The run stays open only for a further group of encoded characters.
    bool more = false;
    if (j < n) {
      uint32_t c;
      if (bt_get_value(in + j, n - j, &c, enc) && c != '+' && encodable(c)) more = true;
    }
    if (!more) step[sl++] = '-';
    // An open run keeps room for its closing '-' should the next group not fit.
    if (w + (sl + (more ? 1 : 0)) * us > room) break;
    for (size_t k = 0; k < sl; ++k) put_unit(out + w + k * us, step[k], enc);
    w += sl * us;
    i += consumed;
    open = more;
  }
  // Reached with open set when the next group did not fit. The room kept back for it above makes
  // this write fit, and the next call starts a new run with its own '+'.
  if (open) {
    put_unit(out + w, '-', enc);
    w += us;
  }
  *out_len = w;
  return i;
}

}  // extern "C"
