// Server-side script: an ASP-style block opened by "<%" and closed by '%'
// and '>', and any "<?php", read beside the HTML scan in the server-script
// fork.
#include "markup.h"

namespace {

// Runs a resumable state machine over input that may break off anywhere. Each call of
// scan_asp_buf_for_active_content takes one step from the state kept in ctx, stores in *io where
// to go on, and returns -1 to be called again, 0 when it needs more input, 5 at a block's end or 6
// at a PHP opening. State 0 is outside script, 1 in script, 2 to 4 in the kinds of comment and 5
// in a string. Asp holds the end of the input and the encoding, so the steps can work in units of
// any width.
struct Asp {
  scan_ctx_t *ctx;
  const uint8_t *end;
  unsigned enc, us;
  const uint8_t **io;
  // Every exit of the scan goes through here, so the resume position is set whatever the result.
  long at(const uint8_t *p, long r) {
    *io = p;
    return r;
  }
  bool has(const uint8_t *p, size_t units = 1) const { return p + units * us <= end; }
  uint32_t u(const uint8_t *p) const { return bt_unit_at(p, enc); }
  const uint8_t *find(const uint8_t *p, uint16_t classes) const {
    return p + bt_chars_find(bt_chars_asp_chars, classes, p, static_cast<size_t>(end - p), enc);
  }
  int eof() const { return (ctx->flags & SCAN_F_EOF) ? 1 : 0; }
  // Matches the tag set at p: the token, 0 no match, -1 undecided.
  int tag(const uint8_t *p, size_t *len) const {
    const bt_str_t *e = nullptr;
    int r = bt_gstrs_match(&bt_gstrs_asp_tags[enc], p, static_cast<size_t>(end - p), eof(), &e);
    // Only 1 is a sure mismatch; without an entry the text may still become a tag, so the caller
    // waits.
    if (r == 1) return 0;
    if (!e) return -1;
    *len = e->len;
    return e->token;
  }
  // A single string at p: 1 match, 0 mismatch, -1 more input needed.
  int str(const uint8_t *p, const bt_str_t *s) const {
    int m = 0;
    int r = bt_str_match(s, p, static_cast<size_t>(end - p), &m);
    return m ? 1 : (r == 1 ? 0 : -1);
  }
};

}  // namespace

extern "C" long scan_asp_buf_for_active_content(scan_ctx_t *ctx, const uint8_t *, const uint8_t *pos, size_t len,
                                                 const uint8_t **io, unsigned enc) {
  // The end is cut to whole units, so no character is read in half.
  Asp a{ctx, pos + bt_whole_units(len, enc), enc, bt_unit_size(enc), io};
  const unsigned us = a.us;
  switch (ctx->state) {
    case 0: {
      const uint8_t *p = markup::find_any(pos, a.end, enc, "<", 1);
      if (p >= a.end) return a.at(a.end, 0);
      size_t n = 0;
      int t = a.tag(p, &n);
      // Stays on the '<', so the next call sees the tag from its start.
      if (t < 0) return a.at(p, 0);
      if (t == 6) return a.at(p, 6);
      if (t == 37) {
        ctx->state = 4;
        return a.at(p + n, -1);
      }
      if (t == 5) {
        ctx->state = 1;
        return a.at(p + n, -1);
      }
      return a.at(p + us, -1);
    }
    case 1: {
      const uint8_t *p = a.find(pos, 0x001 | 0x002 | 0x020 | 0x040 | 0x080 | 0x100);
      if (p >= a.end) return a.at(a.end, 0);
      uint32_t c = a.u(p);
      if (c == '"') {
        ctx->state = 5;
        return a.at(p + us, -1);
      }
      if (c == '%') {
        // A '%' as the last unit waits for its successor. "%>" ends the block, while in "a % b"
        // only the '%' is passed.
        if (!a.has(p, 2)) return a.at(p, 0);
        if (a.u(p + us) == '>') return a.at(p, 5);
        return a.at(p + us, -1);
      }
      if (c == '/') {
        if (!a.has(p, 2)) return a.at(p, 0);
        uint32_t d = a.u(p + us);
        if (d == '/') ctx->state = 2;
        if (d == '*') ctx->state = 3;
        // An opened comment takes two units, a lone slash one, so "/x" goes on at the 'x'.
        return a.at(p + ((d == '/' || d == '*') ? 2 : 1) * us, -1);
      }
      // An apostrophe starts a line comment, as in VBScript.
      if (c == '\'') {
        ctx->state = 2;
        return a.at(p + us, -1);
      }
      // Token 5 has no case here, since a block is already open; only the '<' is passed.
      if (c == '<') {
        size_t n = 0;
        int t = a.tag(p, &n);
        if (t < 0) return a.at(p, 0);
        if (t == 6) return a.at(p, 6);
        if (t == 37) {
          ctx->state = 4;
          return a.at(p + n, -1);
        }
        return a.at(p + us, -1);
      }
      if (c == 'r' || c == 'R') {
        int m = a.str(p, &bt_str_asp_rem[enc]);
        if (m < 0) return a.at(p, 0);
        if (m) ctx->state = 2;
        return a.at(p + (m ? 3 : 1) * us, -1);
      }
      // Passes the escaped unit too, so \" opens no string.
      if (c == '\\') {
        if (!a.has(p, 2)) return a.at(p, 0);
        return a.at(p + 2 * us, -1);
      }
      ctx->state = 0;  // a control or high character: not a script
      return a.at(p + us, -1);
    }
    case 2:
    case 3:
    case 4: {
      // The three comment states share one search and differ in a single class bit.
      const uint16_t stops = ctx->state == 2 ? 0x004 | 0x100 : ctx->state == 3 ? 0x008 | 0x100 : 0x010 | 0x100;
      const uint8_t *p = a.find(pos, stops);
      if (p >= a.end) return a.at(a.end, 0);
      uint32_t c = a.u(p);
      if (c == '\\') {
        if (!a.has(p, 2)) return a.at(p, 0);
        return a.at(p + 2 * us, -1);
      }
      if (ctx->state == 2) {
        ctx->state = 1;
        return a.at(p + us, -1);
      }
      if (ctx->state == 3) {
        if (!a.has(p, 2)) return a.at(p, 0);
        if (a.u(p + us) == '/') {
          ctx->state = 1;
          return a.at(p + 2 * us, -1);
        }
        return a.at(p + us, -1);
      }
      int m = a.str(p, &bt_str_asp_comment_end[enc]);
      if (m < 0) return a.at(p, 0);
      if (m) {
        ctx->state = 1;
        return a.at(p + 4 * us, -1);
      }
      return a.at(p + us, -1);
    }
    case 5: {
      const uint8_t *p = a.find(pos, 0x020 | 0x040 | 0x100);
      if (p >= a.end) return a.at(a.end, 0);
      uint32_t c = a.u(p);
      if (c == '\\') {
        if (!a.has(p, 2)) return a.at(p, 0);
        return a.at(p + 2 * us, -1);
      }
      // A PHP opening counts even inside a string.
      if (c == '<') {
        int m = a.str(p, &bt_str_asp_php[enc]);
        if (m < 0) return a.at(p, 0);
        if (m) return a.at(p, 6);
        return a.at(p + us, -1);
      }
      // Any other stop ends the string, and script goes on.
      ctx->state = 1;
      return a.at(p + us, -1);
    }
    default:
      // An unknown state uses up the input and reports nothing.
      return a.at(a.end, 0);
  }
}
