// The markup scanners and their decoders (internal to content inspection).
#ifndef SAPSCAN_MARKUP_H
#define SAPSCAN_MARKUP_H

#include "sapscan.h"

extern "C" {

// URI scanner flag bits.
#define URI_F_BASE64 0x1ull
#define URI_F_UTF16LE 0x4ull
#define URI_F_UTF16BE 0x8ull
// The unit kept at the start of the buffer has been fed to the content.
#define URI_F_FED_KEPT 0x10ull
#define URI_F_STYLESHEET 0x800000000000ull
// CSS scanner flag bits.
#define CSS_F_URL_DQUOTE 0x1ull
#define CSS_F_URL_SQUOTE 0x2ull
#define CSS_F_SLASH_PENDING 0x1000000000000ull
#define CSS_F_STAR_PENDING 0x2000000000000ull
#define CSS_F_IN_COMMENT 0x4000000000000ull
#define CSS_F_IN_DQUOTE 0x8000000000000ull
#define CSS_F_IN_SQUOTE 0x10000000000000ull
// Attribute-value and meta-content scanner flag bits.
#define XSL_F_SRCDOC 0x200ull
#define XSL_F_URI 0x400ull
#define META_F_SQUOTE 0x1ull
#define META_F_DQUOTE 0x2ull
#define META_F_URL 0x4ull
#define META_F_CHARSET 0x8ull

// The groups cleared at the end of a tag and of an attribute (the backquote
// bit included: nothing else clears it).
#define HTML_TAG_MASK 0x400061E1FFull
#define HTML_ATTR_MASK 0x400060C133ull
// Every fork-active bit: children that run the HTML scanner without the
// driver take its already-forked paths.
#define SCAN_F_ALL_FORKS (0x00007F0000000000ull | SCAN_F_FORK_COND_HIDDEN | SCAN_F_FORK_COND_REVEAL)

long scan_html_buf_for_active_content(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *pos, size_t len,
                                      const uint8_t **io_pos, unsigned enc);
long scan_asp_buf_for_active_content(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *pos, size_t len,
                                     const uint8_t **io_pos, unsigned enc);
long scan_uri_buf_for_active_content(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *pos, size_t len,
                                     const uint8_t **io_pos, unsigned enc);
long scan_css_buf_for_active_content(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *pos, size_t len,
                                     const uint8_t **io_pos, unsigned enc);
long scan_attr_value_buf_for_active_content(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *pos, size_t len,
                                            const uint8_t **io_pos, unsigned enc);
long scan_meta_content_buf_for_active_content(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *pos, size_t len,
                                              const uint8_t **io_pos, unsigned enc);
size_t pre_scan_html_decode(scan_ctx_t *ctx, const uint8_t *in, size_t len, size_t *out_len, unsigned enc,
                            unsigned flags);
size_t strip_invalid_encoding(scan_ctx_t *ctx, const uint8_t *in, size_t len, unsigned enc, int hexadecimal,
                              int drop_controls);
size_t pre_scan_css(scan_ctx_t *ctx, const uint8_t *in, size_t len, size_t *out_len, unsigned enc, unsigned flags);
}

// Shared helpers of the markup scanners: a character is one byte, or one
// 16-bit unit in the encoding's byte order.
namespace markup {
inline bool is_blank(uint32_t u) { return u == ' ' || u == '\t' || u == '\r' || u == '\n' || u == '\f'; }
inline bool is_letter(uint32_t u) { return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z'); }
inline bool is_alnum(uint32_t u) { return is_letter(u) || (u >= '0' && u <= '9'); }
// First unit at or after p that is one of the characters, or end.
inline const uint8_t *find_any(const uint8_t *p, const uint8_t *end, unsigned enc, const char *chars, size_t n) {
  const unsigned us = bt_unit_size(enc);
  for (; p + us <= end; p += us) {
    uint32_t u = bt_unit_at(p, enc);
    for (size_t k = 0; k < n; ++k)
      if (u == static_cast<uint8_t>(chars[k])) return p;
  }
  return end;
}
inline scan_ctx_t *fresh_child(scan_ctx_t *ctx) {
  scan_free_ctx(ctx->child);
  ctx->child = scan_new_ctx(ctx, SCAN_CHILD_SIZE, 0);
  return ctx->child;
}
inline void free_child(scan_ctx_t *ctx) {
  scan_free_ctx(ctx->child);
  ctx->child = nullptr;
}
}  // namespace markup

#endif
