// URI values: "javascript:" and "vbscript:" are findings, "http(s)://" only
// in an "<?xml-stylesheet" attribute, and a "data:" URI has its content
// decoded and scanned as HTML in the charset its header names.
#include "markup.h"

namespace {

struct Uri {
  scan_ctx_t *ctx;
  const uint8_t *end;
  unsigned enc, us;
  const uint8_t **io;
  long at(const uint8_t *p, long r) {
    *io = p;
    return r;
  }
  uint32_t u(const uint8_t *p) const { return bt_unit_at(p, enc); }
  const uint8_t *skip(const uint8_t *p, uint16_t classes) const {
    return p + bt_chars_skip(bt_chars_uri_chars, classes, p, static_cast<size_t>(end - p), enc);
  }
  int str(const uint8_t *p, const bt_str_t *s) const {
    int m = 0;
    int r = bt_str_match(s, p, static_cast<size_t>(end - p), &m);
    return m ? 1 : (r == 1 ? 0 : -1);
  }
};

}  // namespace

extern "C" long scan_uri_buf_for_active_content(scan_ctx_t *ctx, const uint8_t *, const uint8_t *pos, size_t len,
                                                 const uint8_t **io, unsigned enc) {
  Uri a{ctx, pos + bt_whole_units(len, enc), enc, bt_unit_size(enc), io};
  const unsigned us = a.us;
  switch (ctx->state) {
    case 0: {
      const uint8_t *p = a.skip(pos, 0x10);
      if (p >= a.end) return a.at(a.end, 0);
      const bt_str_t *e = nullptr;
      int r = bt_gstrs_match(&bt_gstrs_uri_scheme_tags[enc], p, static_cast<size_t>(a.end - p),
                             (ctx->flags & SCAN_F_EOF) ? 1 : 0, &e);
      if (r == 0 && !e) return a.at(p, 0);
      // A value that does not begin with a scheme of interest is passed
      // over whole: the rest of it, however it is read, is not tested again.
      if (r == 1 || !e) {
        ctx->state = 8;
        return a.at(a.end, -1);
      }
      switch (e->token) {
        case 19:
          ctx->state = 1;
          return a.at(p + e->len, -1);
        case 20:
          if (ctx->flags & URI_F_STYLESHEET) return a.at(p, 20);
          ctx->state = 8;
          return a.at(a.end, -1);
        default:
          return a.at(p, e->token);
      }
    }
    case 1: {
      const uint8_t *p = a.skip(pos, 0x04);
      if (p >= a.end) return a.at(a.end, 0);
      ctx->state = 2;
      return a.at(p, -1);
    }
    case 2: {
      const uint8_t *p = markup::find_any(pos, a.end, enc, ",;", 2);
      if (p >= a.end) return a.at(a.end, 0);
      ctx->state = a.u(p) == ',' ? 6 : 3;
      return a.at(p + us, -1);
    }
    case 3: {
      const uint8_t *p = a.skip(pos, 0x04);
      if (p >= a.end) return a.at(a.end, 0);
      uint32_t c = a.u(p);
      if (c == ',') {
        ctx->state = 6;
        return a.at(p + us, -1);
      }
      if (c == ';') return a.at(p + us, -1);
      if (c == 'b' || c == 'B' || c == 'c' || c == 'C') {
        bool b64 = c == 'b' || c == 'B';
        int m = a.str(p, b64 ? &bt_str_uri_base64[enc] : &bt_str_uri_charset[enc]);
        if (m < 0) return a.at(p, 0);
        if (m && b64) {
          ctx->flags |= URI_F_BASE64;
          ctx->state = 2;
          return a.at(p + 6 * us, -1);
        }
        if (m) {
          ctx->state = 4;
          return a.at(p + 7 * us, -1);
        }
      }
      ctx->state = 2;
      return a.at(p + us, -1);
    }
    case 4: {
      const uint8_t *p = a.skip(pos, 0x04);
      if (p >= a.end) return a.at(a.end, 0);
      uint32_t c = a.u(p);
      ctx->state = c == '=' ? 5 : (c == ',' ? 6 : 3);
      return a.at(p + us, -1);
    }
    case 5: {
      const uint8_t *p = a.skip(pos, 0x04);
      if (p >= a.end) return a.at(a.end, 0);
      uint32_t c = a.u(p);
      if (c == ',' || c == ';') {
        ctx->state = c == ',' ? 6 : 3;
        return a.at(p + us, -1);
      }
      const bt_str_t *e = nullptr;
      int r = bt_gstrs_match(&bt_gstrs_uri_charset_tags[enc], p, static_cast<size_t>(a.end - p),
                             (ctx->flags & SCAN_F_EOF) ? 1 : 0, &e);
      if (r == 0 && !e) return a.at(p, 0);
      ctx->state = 3;
      if (r == 0 && e) {
        if (e->token == 24) ctx->flags |= URI_F_UTF16LE;
        if (e->token == 25) ctx->flags |= URI_F_UTF16BE;
        return a.at(p + e->len, -1);
      }
      return a.at(p + us, -1);
    }
    case 6: {
      const uint8_t *p = a.skip(pos, 0x04);
      if (p >= a.end) return a.at(a.end, 0);
      scan_ctx_t *c = markup::fresh_child(ctx);
      // The content is read without the driver: it takes the forked paths.
      if (c) c->flags |= SCAN_F_ALL_FORKS;
      ctx->state = 7;
      return a.at(p, -1);
    }
    case 7: {
      int content = (ctx->flags & URI_F_UTF16LE) ? 1 : (ctx->flags & URI_F_UTF16BE) ? 2 : -1;
      scan_ctx_t *c = ctx->child;
      if (!c) return a.at(a.end, 0);  // no child: the content is not scanned
      if (ctx->flags & SCAN_F_EOF) c->flags |= SCAN_F_EOF;
      long verdict = 0;
      const bool eof = (ctx->flags & SCAN_F_EOF) != 0;
      // A unit kept from the last call has been fed already.
      const uint8_t *from = pos;
      if ((ctx->flags & URI_F_FED_KEPT) && a.end - pos >= static_cast<ptrdiff_t>(us)) from += us;
      ctx->flags &= ~URI_F_FED_KEPT;
      const size_t n = static_cast<size_t>(a.end - from);
      size_t used = scan_next_buf(c, (ctx->flags & URI_F_BASE64) ? pre_scan_base64_decode : pre_scan_url_decode,
                                  scan_html_buf_for_active_content, from, n, enc, content, eof ? 1 : 0, &verdict);
      const uint8_t *next = from + used;
      // Content still too short to tell its encoding: the last unit stays
      // in this buffer (fed already), so that the call that ends the value
      // still has input and passes the end on. The content is then decided
      // and scanned however the value was read.
      if (verdict <= 0 && !eof && content == -1 && c->sniffed_encoding == -1 && next == a.end &&
          next - pos >= static_cast<ptrdiff_t>(us)) {
        ctx->flags |= URI_F_FED_KEPT;
        next -= us;
      }
      return a.at(next, verdict > 0 ? verdict : 0);
    }
    default:
      return a.at(a.end, 0);
  }
}
