// Script and SWIFT text checks: scanners that report result bits (0x40
// JavaScript, 0x80 VBScript, 0x200 SWIFT) for the re-classification.
#include "sapscan.h"
#include "sapscan_log.h"

namespace {

// Two independent scanners that recognise text by a few telling constructs, each written as a
// state machine that can stop at a read boundary. A call takes one step from ctx->state, stores
// how far it got in *io, and returns -1 to be called again, 0 for more input or the result bit.
// What has been seen so far is kept in ctx->flags. Script text needs two marks of one language, in
// either order: a variable and a function body for JavaScript, or a declaration and an end or
// function line for VBScript. SWIFT text needs its blocks in a fixed order between a 0x01 and a
// 0x03 byte.
enum : uint64_t { JS_VAR = 0x1, JS_BODY = 0x2, VBS_DIM = 0x4, VBS_END = 0x8 };

bool blank(uint32_t u) { return u == ' ' || u == '\t' || u == '\n' || u == '\v' || u == '\f' || u == '\r'; }
bool alnum(uint32_t u) { return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9'); }

struct Cursor {
  scan_ctx_t *ctx;
  const uint8_t *base, *end;
  unsigned enc, us;
  const uint8_t **io;
  // Stores the position and passes the result through, so that each exit of a scanner sets both in
  // one expression.
  long set(const uint8_t *p, long r) {
    *io = p;
    return r;
  }
  bool has(const uint8_t *p, size_t units = 1) const { return p + units * us <= end; }
  uint32_t at(const uint8_t *p) const { return bt_unit_at(p, enc); }
  // Offset of the first unit of the classes, or the end.
  const uint8_t *find(const uint8_t *p, uint16_t classes, const uint16_t *table) const {
    return p + bt_chars_find(table, classes, p, static_cast<size_t>(end - p), enc);
  }
  const uint8_t *skip(const uint8_t *p, uint16_t classes, const uint16_t *table) const {
    return p + bt_chars_skip(table, classes, p, static_cast<size_t>(end - p), enc);
  }
};

// A keyword at p: 1 word start followed by a blank, 2 word start followed by
// something else, 3 inside a word, 0 mismatch, -1 more input needed.
int keyword(const Cursor &c, const uint8_t *p, const bt_str_t *kw) {
  int matched = 0;
  if (bt_str_match(kw, p, static_cast<size_t>(c.end - p), &matched) == 1) return 0;
  // The input ends inside a possible match, so the answer must wait for the next read.
  if (!matched) return -1;
  const uint8_t *after = p + kw->len;
  if (!c.has(after)) return -1;
  // With nothing before p in the buffer, p counts as a word start. In "myvar x" the v follows a
  // letter and gives 3, "var x" gives 1 and "var;" gives 2.
  bool start = p - c.us < c.base || !alnum(c.at(p - c.us));
  if (!start) return 3;
  return blank(c.at(after)) ? 1 : 2;
}

}  // namespace

extern "C" {

long check_script_text(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *pos, size_t len, const uint8_t **io,
                       unsigned enc) {
  Cursor c{ctx, base, pos + bt_whole_units(len, enc), enc, bt_unit_size(enc), io};
  const uint16_t *js = bt_chars_js_chars;
  const unsigned us = c.us;
  switch (ctx->state) {
    case 0: {
      const uint8_t *p = c.find(pos, 0x01, js);
      if (p >= c.end) return c.set(c.end, 0);
      uint32_t ch = c.at(p);
      const bt_str_t *kw = nullptr;
      uint64_t flag = 0;
      if (ch == 'd' || ch == 'D') kw = &bt_str_vbs_dim[enc], flag = VBS_DIM;
      if (ch == 'e' || ch == 'E') kw = &bt_str_vbs_end[enc], flag = VBS_END;
      if (ch == 'f' || ch == 'F') kw = &bt_str_js_function[enc], flag = JS_BODY;
      if (ch == 'v') kw = &bt_str_js_var[enc], flag = JS_VAR;
      // A mark that is already set adds nothing, so its keyword is passed over one unit at a time.
      if (!kw || (ctx->flags & flag)) return c.set(p + us, -1);
      int k = keyword(c, p, kw);
      // The position stays on the keyword's first letter, so a keyword cut by a read boundary is
      // matched again from its start.
      if (k < 0) return c.set(p, 0);
      if (k == 0) return c.set(p + us, -1);
      if (flag == JS_BODY) {
        if (k == 3) {
          SAP_LOG(5, "[%d:%d]:Checking function(): prev_pbrk=0x%02X\n", ctx->kind, ctx->depth, c.at(p - us));
          return c.set(p + us, -1);
        }
        // The keyword has eight letters, and keyword() has already made sure that the unit behind
        // them is in the buffer.
        const uint8_t *ninth = p + 8 * us;
        uint32_t n = c.at(ninth);
        SAP_LOG(5, "[%d:%d]:Checking function(): next_pbrk=0x%02X\n", ctx->kind, ctx->depth, n);
        if (n == '(') {
          ctx->state = 4;
        } else if (blank(n)) {
          ctx->state = 1;
        }
        return c.set(ninth + us, -1);
      }
      if (k == 3) return c.set(p + us, -1);
      if (k == 2) return c.set(p + 4 * us, -1);
      // A keyword at a word start followed by a blank.
      const uint8_t *next = p + 4 * us;
      // The word alone proves nothing. State 6 sets the mark only if one of the expected words
      // follows.
      if (flag == VBS_END) {
        ctx->state = 6;
        return c.set(next, -1);
      }
      ctx->flags |= flag;
      if (flag == VBS_DIM) return c.set(next, (ctx->flags & VBS_END) ? 0x80 : -1);
      return c.set(next, (ctx->flags & JS_BODY) ? 0x40 : -1);
    }
    // States 1 to 5 follow a function header. "function foo (a, b) {" goes through 1 (before the
    // name), 2 (name), 3 (gap), 4 (parameters) and 5 (behind the closing parenthesis).
    case 1: {
      const uint8_t *p = c.skip(pos, 0x04 | 0x08, js);
      if (p >= c.end) return c.set(c.end, 0);
      uint32_t ch = c.at(p);
      if (ch == '(') {
        ctx->state = 4;
        return c.set(p + us, -1);
      }
      // The table has 256 entries, so wider units must be kept out of the index. The position
      // stays on the name's first unit for state 2 to read.
      if (ch < 256 && (js[ch] & 0x02)) {
        ctx->state = 2;
        return c.set(p, -1);
      }
      ctx->state = 0;
      return c.set(p + us, -1);
    }
    case 2: {
      const uint8_t *p = c.skip(pos, 0x02, js);
      if (p >= c.end) return c.set(c.end, 0);
      uint32_t ch = c.at(p);
      if (blank(ch)) {
        ctx->state = 3;
        return c.set(p, -1);
      }
      ctx->state = ch == '(' ? 4 : 0;
      return c.set(ch == '(' ? p + us : p, -1);
    }
    case 3: {
      const uint8_t *p = c.skip(pos, 0x04 | 0x08, js);
      if (p >= c.end) return c.set(c.end, 0);
      ctx->state = c.at(p) == '(' ? 4 : 0;
      return c.set(ctx->state == 4 ? p + us : p, -1);
    }
    case 4: {
      const uint8_t *p = c.skip(pos, 0x02 | 0x04 | 0x08, js);
      if (p >= c.end) return c.set(c.end, 0);
      uint32_t ch = c.at(p);
      // A comma keeps state 4, so "(a, b)" takes two steps: one up to the comma, one up to the
      // parenthesis.
      if (ch == ')') ctx->state = 5;
      else if (ch != ',') ctx->state = 0;
      return c.set(p + us, -1);
    }
    case 5: {
      const uint8_t *p = c.skip(pos, 0x04, js);
      if (p >= c.end) return c.set(c.end, 0);
      uint32_t ch = c.at(p);
      if (ch == '\n' || ch == '\r') {
        // A header that ends with its line is the VBScript form and counts as that language's
        // second mark. The state stays 5, so a brace on a following line can still set the
        // JavaScript mark.
        ctx->flags |= VBS_END;
        return c.set(p + us, (ctx->flags & VBS_DIM) ? 0x80 : -1);
      }
      ctx->state = 0;
      if (ch == '{') {
        ctx->flags |= JS_BODY;
        return c.set(p + us, (ctx->flags & JS_VAR) ? 0x40 : -1);
      }
      return c.set(p + us, -1);
    }
    case 6: {
      const uint8_t *p = c.skip(pos, 0x04, js);
      if (p >= c.end) return c.set(c.end, 0);
      const bt_str_t *e = nullptr;
      int r = bt_gstrs_match(&bt_gstrs_vbs_tags[enc], p, static_cast<size_t>(c.end - p),
                             (ctx->flags & SCAN_F_EOF) != 0, &e);
      SAP_LOG(5, "[%d:%d]:bt_gstrs_match(bt_gstrs_vbs_tags[%d],%x) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, enc,
              c.at(p), r, e ? e->token : 0, static_cast<intmax_t>(scan_abs(ctx, p)),
              static_cast<intmax_t>(ctx->total));
      if (r == 1) {
        ctx->state = 0;
        return c.set(p, -1);
      }
      // No match yet, but the input may end inside one of the words, so wait without moving.
      if (!e) return c.set(p, 0);
      const uint8_t *after = p + e->len;
      if (!c.has(after)) return c.set(p, 0);
      ctx->state = 0;
      if (blank(c.at(after))) {
        ctx->flags |= VBS_END;
        return c.set(after, (ctx->flags & VBS_DIM) ? 0x80 : -1);
      }
      return c.set(after, -1);
    }
    default:
      return c.set(c.end, 0);
  }
}

long check_swift_text(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *pos, size_t len, const uint8_t **io,
                      unsigned enc) {
  Cursor c{ctx, base, pos + bt_whole_units(len, enc), enc, bt_unit_size(enc), io};
  const uint16_t *sw = bt_chars_swift_chars;
  const unsigned us = c.us;
  // Bits 0x1 to 0x10 record the blocks seen, for tokens 50 to 54 in that order.
  const uint64_t blocks = ctx->flags & 0x1F;
  switch (ctx->state) {
    case 0: {
      const uint8_t *p = c.skip(pos, 0x01, sw);
      if (p >= c.end) return c.set(c.end, 0);
      if (c.at(p) == 0x01) {
        ctx->state = 1;
        return c.set(p + us, -1);
      }
      // The start-of-header byte must come first: anything else ends the
      // check, whatever the read sizes.
      ctx->state = 5;
      return c.set(c.end, 0);
    }
    case 1: {
      const bt_str_t *e = nullptr;
      int r = bt_gstrs_match(&bt_gstrs_swift_tags[enc], pos, static_cast<size_t>(c.end - pos),
                             (ctx->flags & SCAN_F_EOF) != 0, &e);
      SAP_LOG(5, "[%d:%d]:bt_gstrs_match(bt_gstrs_swift_tags[%d],%x) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, enc,
              c.has(pos) ? c.at(pos) : 0, r, e ? e->token : 0, static_cast<intmax_t>(scan_abs(ctx, pos)),
              static_cast<intmax_t>(ctx->total));
      if (r != 0 || !e) return c.set(pos, 0);
      const uint8_t *after = pos + e->len;
      switch (e->token) {
        case 50:
          if (blocks) return c.set(pos, 0);
          ctx->flags |= 0x1;
          break;
        case 51:
          if (blocks != 0x1) return c.set(pos, 0);
          ctx->flags |= 0x2;
          break;
        case 52:
          if (blocks != 0x3) return c.set(pos, 0);
          ctx->flags |= 0x4;
          break;
        case 53: {
          // Needs tokens 50 and 51, while 52 is optional. Token 54 in turn needs this one: after
          // 50, 51, 52 and 53 the bits are 0xF, and 0xF & 0xB is 0xB.
          if ((blocks & 0x3) != 0x3 || (blocks & 0x18)) return c.set(pos, 0);
          const uint8_t *q = after;
          if (c.has(q) && c.at(q) == '\r') q += us;
          // The block's text must start on a new line. The flag is set only after the line break
          // has been seen, so a retry after a short read is not refused as a repeated block.
          if (!c.has(q) || c.at(q) != '\n') return c.set(pos, 0);
          ctx->flags |= 0x8;
          ctx->state = 2;
          return c.set(q + us, -1);
        }
        case 54:
          if ((blocks & 0xB) != 0xB || (blocks & 0x10)) return c.set(pos, 0);
          ctx->flags |= 0x10;
          break;
        default:
          return c.set(pos, 0);
      }
      ctx->state = 3;
      return c.set(after, -1);
    }
    case 2:
    case 3: {
      // The count of open nested braces is kept in the context, so that a
      // read boundary inside a nested block does not end the block early.
      const uint16_t stops = ctx->state == 3 ? 0x04 | 0x02 : 0x04;
      for (const uint8_t *p = c.find(pos, stops, sw); p < c.end; p = c.find(p + us, stops, sw)) {
        uint32_t ch = c.at(p);
        if (ch == '\n') return c.set(p + us, 0);
        if (ch == '{') {
          // In "a{b}c}" the inner brace raises the count to 1, the next one brings it back to 0,
          // and only the last one ends the block.
          ++ctx->state_value;
          continue;
        }
        if (ctx->state_value) {
          --ctx->state_value;
          continue;
        }
        // Until token 53 or 54 has been seen, another block must follow, so the scanner goes
        // straight back to reading a tag.
        if ((ctx->flags & 0x18) == 0) {
          ctx->state = 1;
          return c.set(p + us, -1);
        }
        // The unit behind the brace decides what comes next. If it is not there yet, the brace is
        // read again later, which does no harm as the nesting count is 0 here.
        if (!c.has(p + us)) return c.set(p, 0);
        ctx->state = c.at(p + us) == '{' ? 1 : 4;
        return c.set(p + us, -1);
      }
      return c.set(c.end, 0);
    }
    case 4:
      if (!c.has(pos)) return c.set(pos, 0);
      // The result rests on this single unit: 0x03 directly behind the last block's closing brace.
      return c.set(pos + us, c.at(pos) == 0x03 ? 0x200 : 0);
    default:
      return c.set(c.end, 0);
  }
}
}
