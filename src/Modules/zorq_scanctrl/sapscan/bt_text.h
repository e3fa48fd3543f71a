// Text toolkit of content inspection: code points, numbers, character
// classes, a single-string and a string-set matcher, and decoders for
// character references, base64, percent escapes and UTF-7, in three
// encodings (0 8-bit or UTF-8, 1 UTF-16LE, 2 UTF-16BE). Lengths are bytes.
// Stateless apart from the tables bt_decode_init builds once; everything is
// read-only while scans run, so any number of threads may call it.
#ifndef SAPSCAN_BT_TEXT_H
#define SAPSCAN_BT_TEXT_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

enum { BT_ENC_8BIT = 0, BT_ENC_UTF16LE = 1, BT_ENC_UTF16BE = 2 };

// Matcher flags.
#define BT_F_FIRST 0x02u
#define BT_F_NOPARTIAL 0x04u
#define BT_F_NOCASE 0x08u
#define BT_F_UTF16LE 0x10u
#define BT_F_UTF16BE 0x20u

// Decoder options.
#define BT_HTML_FINAL 0x1u
#define BT_HTML_DROP_CONTROLS 0x2u
#define BT_HTML_ENC_HEX 0x4u
#define BT_HTML_ENC_DEC 0x8u
#define BT_B64_FINAL 0x1u
#define BT_B64_PERCENT_ENDS 0x2u
#define BT_B64_SPACE_ENDS 0x4u
#define BT_UTF7_FINAL 0x1u
#define BT_UTF7_SHIFT 0x2u
#define BT_UTF7_ENC_OPTIONAL 0x20u

typedef uint16_t bt_chars_t[256];

typedef struct bt_tag_t {
  const char *text;
  uint8_t len;
  int16_t token;
} bt_tag_t;

typedef struct bt_str_t {
  uint8_t *mask;     // case mask, or null when case-sensitive (owned)
  uint8_t *pattern;  // in the matcher's encoding, letters lower-cased under NOCASE (owned)
  uint8_t len;
  uint8_t last;  // in a string set: index of the last entry of this entry's chain
  uint16_t token;
} bt_str_t;

typedef struct bt_gstrs_t {
  uint32_t flags;
  uint8_t index[256];
  uint8_t prefix[32];
  uint8_t prefix_mask[32];
  uint32_t prefix_len;
  uint32_t max_len;
  uint32_t min_len;
  uint32_t count;
  bt_str_t *entries;  // sorted (owned)
} bt_gstrs_t;

// Code points and conversion.
size_t bt_get_value(const uint8_t *in, size_t len, uint32_t *cp, unsigned enc);
size_t bt_put_value(uint8_t *out, size_t room, uint32_t cp, unsigned enc);
size_t bt_convert(const uint8_t *in, size_t in_len, unsigned in_enc, uint8_t *out, size_t *out_len,
                  unsigned out_enc);
int bt_sniff_utf16(const uint8_t *data, size_t len, int final);

// Numbers (8-bit text).
uint32_t bt_dec32(const char *data, size_t count, const char **end);
uint64_t bt_dec64(const char *data, size_t count, const char **end);
uint64_t bt_dec(const char *data, size_t count, const char **end);
uint32_t bt_hex32(const char *data, size_t count, const char **end);
uint64_t bt_hex64(const char *data, size_t count, const char **end);
uint64_t bt_hex(const char *data, size_t count, const char **end);
size_t bt_decode_number(const uint8_t *in, size_t len, uint32_t *value, unsigned enc, int hex);
size_t bt_decode_hex(const uint8_t *in, size_t len, uint32_t *value, unsigned enc);
size_t bt_decode_dec(const uint8_t *in, size_t len, uint32_t *value, unsigned enc);

// Character classes.
void bt_chars_init(bt_chars_t table);
void bt_chars_add(bt_chars_t table, const char *bytes, size_t count, uint16_t classes);
size_t bt_chars_find(const bt_chars_t table, uint16_t classes, const uint8_t *text, size_t len, unsigned enc);
size_t bt_chars_skip(const bt_chars_t table, uint16_t classes, const uint8_t *text, size_t len, unsigned enc);
size_t bt_chars_rfind(const bt_chars_t table, uint16_t classes, const uint8_t *text, size_t len, unsigned enc);
size_t bt_chars_rskip(const bt_chars_t table, uint16_t classes, const uint8_t *text, size_t len, unsigned enc);

// Single strings.
int bt_str_init(bt_str_t *m, const char *text, size_t len, unsigned flags);
void bt_str_fini(bt_str_t *m);
int bt_str_match(const bt_str_t *m, const uint8_t *in, size_t len, int *matched);
size_t bt_str_search(const bt_str_t *m, const uint8_t *text, size_t len, unsigned enc, int *matched);

// String sets.
int bt_gstrs_init(bt_gstrs_t *set, const bt_tag_t *tags, size_t count, unsigned flags);
void bt_gstrs_fini(bt_gstrs_t *set);
int bt_gstrs_match(const bt_gstrs_t *set, const uint8_t *in, size_t len, int final, const bt_str_t **out);

// Decoders and encoders: *out_len is the room on entry and the bytes written
// on return; the result is the input consumed. Unconsumed input is offered
// again, with more behind it, on the next call.
int bt_decode_init(void);
void bt_decode_fini(void);
size_t bt_html_decode(const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len, unsigned enc,
                      unsigned options);
int bt_html_decode_get_type(const uint8_t *in, size_t len, unsigned enc);
size_t bt_html_encode(const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len, unsigned enc,
                      unsigned options);
size_t bt_base64_decode(const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len, unsigned enc,
                        unsigned options);
size_t bt_base64_encode(const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len, int wide);
size_t bt_url_decode(const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len, unsigned enc);
size_t bt_utf7_decode(const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len, unsigned enc,
                      uint32_t *state);
size_t bt_utf7_encode(const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len, unsigned enc,
                      unsigned options);

// Tables of bt_decode_init.
extern const bt_tag_t utf8_html_entity_tags[27];
extern const uint8_t bt_html_entity_chars[20];
extern const char *const bt_html_entity_refs[20];
extern bt_gstrs_t bt_gstrs_html_entity[3];
extern uint8_t bt_html_entity_map[256];
extern int8_t bt_base64_values[256];
extern uint8_t bt_utf7_classes[256];
}

// Small inline helpers shared by the scanners.
static inline unsigned bt_unit_size(unsigned enc) { return enc ? 2u : 1u; }
static inline size_t bt_whole_units(size_t len, unsigned enc) { return enc ? (len & ~(size_t)1) : len; }
// The unit at p (the caller guarantees a whole unit is there).
static inline uint32_t bt_unit_at(const uint8_t *p, unsigned enc) {
  if (enc == BT_ENC_UTF16LE) return (uint32_t)p[0] | ((uint32_t)p[1] << 8);
  if (enc == BT_ENC_UTF16BE) return ((uint32_t)p[0] << 8) | (uint32_t)p[1];
  return p[0];
}

#endif
