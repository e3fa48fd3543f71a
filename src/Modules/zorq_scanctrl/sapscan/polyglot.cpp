// PDF and GIF polyglot checks: JavaScript behind a PDF "/JS" name, a ZIP
// archive inside a GIF, a JAR that begins with a GIF signature.
#include <string.h>

#include "sapscan.h"
#include "sapscan_log.h"

namespace {

// Returns end when nothing is found, whereas memchr returns null; that is why the callers test for
// both. A trailing half unit is never read.
const uint8_t *find_unit(const uint8_t *p, const uint8_t *end, uint32_t ch, unsigned enc) {
  const unsigned us = bt_unit_size(enc);
  for (; p + us <= end; p += us)
    if (bt_unit_at(p, enc) == ch) return p;
  return end;
}

// The bound keeps 16-bit units from indexing past the table. Bit 0x01 is the same class that state
// 1 of the PDF scan skips.
bool pdf_space(uint32_t u) { return u < 256 && (bt_chars_pdf_chars[u] & 0x01); }
bool hex_digit(uint32_t u) { return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F'); }

}  // namespace

extern "C" {

// Runs in three steps kept in ctx->state: 0 finds the name, 1 skips the space after it, 2 judges
// the value. It returns 1 for a script, -1 when scanning should go on at *io, and 0 when this
// input gives no decision, with *io marking the first byte still needed. For "/JS (a" state 0
// stops at the space, state 1 at the '(', and state 2 returns 1.
long scan_pdf_buf_for_active_content(scan_ctx_t *ctx, const uint8_t *, const uint8_t *pos, size_t len,
                                     const uint8_t **io, unsigned enc) {
  const unsigned us = bt_unit_size(enc);
  const uint8_t *end = pos + bt_whole_units(len, enc);
  switch (ctx->state) {
    case 0:
      // Names that cannot be "/JS" are passed within this call.
      for (;;) {
      const uint8_t *p = enc ? find_unit(pos, end, '/', enc)
                             : static_cast<const uint8_t *>(memchr(pos, '/', static_cast<size_t>(end - pos)));
      if (!p || p >= end) {
        if (sapscan_log_on(5))
          SAP_LOG(5, "[%d:%d]:bt_char_find('/',%d) = not found @%jd/%jd\n", ctx->kind, ctx->depth, enc,
                  static_cast<intmax_t>(scan_abs(ctx, end)), static_cast<intmax_t>(ctx->total));
        *io = end;
        return 0;
      }
      // Only "/J" or "/#" can begin one of the names.
      if (enc == BT_ENC_8BIT && p + 1 < end && p[1] != 'J' && p[1] != '#') {
        pos = p + 1;
        continue;
      }
      if (sapscan_log_on(5))
        SAP_LOG(5, "[%d:%d]:bt_char_find('/',%d) = found @%jd/%jd\n", ctx->kind, ctx->depth, enc,
                static_cast<intmax_t>(scan_abs(ctx, p)), static_cast<intmax_t>(ctx->total));
      const bt_str_t *e = nullptr;
      int r = bt_gstrs_match(&bt_gstrs_pdf_js, p, static_cast<size_t>(end - p), 1, &e);
      if (sapscan_log_on(5))
        SAP_LOG(5, "[%d:%d]:bt_str_match(bt_gstrs_pdf_js[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, enc, r,
                e ? e->token : 0, static_cast<intmax_t>(scan_abs(ctx, p)), static_cast<intmax_t>(ctx->total));
      if (r == 0 && e) {
        const uint8_t *after = p + e->len;
        // The name is complete but what follows it is not here yet. Keeping *io at the '/' makes
        // the next call match the whole name again with more input.
        if (after + us > end) {
          *io = p;
          return 0;
        }
        uint32_t ch = bt_unit_at(after, enc);
        // Requiring a space, '(' or '<' keeps longer names from counting: for "/JSX" the state
        // stays 0 and the search resumes at the 'J'.
        if (pdf_space(ch) || ch == '(' || ch == '<') {
          ctx->state = 1;
          *io = after;
        } else {
          *io = p + us;
        }
        return -1;
      }
      // A result of 1 rules the names out at this '/', so the search moves on. Any other result
      // reaching the lines below means the input may end inside a name, and the bytes from the '/'
      // are kept.
      if (r == 1) {
        pos = p + us;
        continue;
      }
      *io = p;
      return 0;
      }
    case 1: {
      // The skip may be zero long, as in "/JS(", where the '(' is handed straight to state 2. If
      // only space is left, the state stays 1 and skipping continues in the next input.
      const uint8_t *p = pos + bt_chars_skip(bt_chars_pdf_chars, 0x01, pos, static_cast<size_t>(end - pos), enc);
      if (p >= end) {
        SAP_LOG(5, "[%d:%d]:bt_chars_skip(0x%x,%d) = not found @%jd/%jd\n", ctx->kind, ctx->depth, 0x01, enc,
                static_cast<intmax_t>(scan_abs(ctx, end)), static_cast<intmax_t>(ctx->total));
        *io = end;
        return 0;
      }
      ctx->state = 2;
      *io = p;
      return -1;
    }
    case 2: {
      *io = pos;
      // *io already points at pos, so this return and the other 0 returns of this state keep the
      // value's first character for another try.
      if (pos + us > end) return 0;
      uint32_t ch = bt_unit_at(pos, enc);
      SAP_LOG(5, "[%d:%d]:bt_get_char(%d) = %x @%jd/%jd\n", ctx->kind, ctx->depth, enc, ch,
              static_cast<intmax_t>(scan_abs(ctx, pos)), static_cast<intmax_t>(ctx->total));
      // A digit begins an indirect reference such as "12 0 R", and '(' a literal string.
      if ((ch >= '0' && ch <= '9') || ch == '(') return 1;
      if (ch == '<') {
        if (pos + 2 * us > end) return 0;
        // Separates a hexadecimal string such as "<6170>" from a dictionary, whose second
        // character is another '<'.
        if (hex_digit(bt_unit_at(pos + us, enc))) return 1;
      } else if (ch == '/') {
        int matched = 0;
        int r = bt_str_match(&bt_str_pdf_script, pos, static_cast<size_t>(end - pos), &matched);
        SAP_LOG(5, "[%d:%d]:bt_str_match(bt_str_pdf_script[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, enc, r,
                matched, static_cast<intmax_t>(scan_abs(ctx, pos)), static_cast<intmax_t>(ctx->total));
        if (matched) return 1;
        // No match yet, but not ruled out either: the name may be cut off by the end of the input.
        if (r == 0) return 0;
      }
      // Not a script: look for the next name one character on (staying
      // here would stall the check for the rest of the file).
      ctx->state = 0;
      *io = pos + us;
      return -1;
    }
    default:
      *io = end;
      return 0;
  }
}

// Searches for the ZIP header anywhere in the input and keeps no state of its own; a header split
// over two inputs is handled by leaving *io at its 'P'. It returns 1 with *io at the header, or 0
// when there is none so far.
long scan_gifar(scan_ctx_t *ctx, const uint8_t *, const uint8_t *pos, size_t len, const uint8_t **io, unsigned enc) {
  const unsigned us = bt_unit_size(enc);
  const uint8_t *end = pos + bt_whole_units(len, enc);
  // A 'P' that begins no ZIP header is passed within this call.
  for (;;) {
  const uint8_t *p = enc ? find_unit(pos, end, 'P', enc)
                         : static_cast<const uint8_t *>(memchr(pos, 'P', static_cast<size_t>(end - pos)));
  if (!p || p >= end) {
    if (sapscan_log_on(5))
      SAP_LOG(5, "[%d:%d]:bt_char_find('P',%d) = not found @%jd/%jd\n", ctx->kind, ctx->depth, enc,
              static_cast<intmax_t>(scan_abs(ctx, end)), static_cast<intmax_t>(ctx->total));
    *io = end;
    return 0;
  }
  // Only "PK" can begin the header.
  if (enc == BT_ENC_8BIT && p + 1 < end && p[1] != 'K') {
    // Only the 'P' itself is passed, so in "PPK" the second 'P' still gets its own test.
    pos = p + 1;
    continue;
  }
  if (sapscan_log_on(5))
    SAP_LOG(5, "[%d:%d]:bt_char_find('P',%d) = found @%jd/%jd\n", ctx->kind, ctx->depth, enc,
            static_cast<intmax_t>(scan_abs(ctx, p)), static_cast<intmax_t>(ctx->total));
  int matched = 0;
  int r = bt_str_match(&bt_str_pkzip, p, static_cast<size_t>(end - p), &matched);
  if (sapscan_log_on(5))
    SAP_LOG(5, "[%d:%d]:bt_str_match(bt_str_pkzip[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, enc, r, matched,
            static_cast<intmax_t>(scan_abs(ctx, p)), static_cast<intmax_t>(ctx->total));
  if (matched) {
    *io = p;
    return 1;
  }
  // Ruled out at this 'P', so the search goes on one unit later. Without a match or a rejection
  // the header may be incomplete, and *io stays on the 'P'.
  if (r == 1) {
    pos = p + us;
    continue;
  }
  *io = p;
  return 0;
  }
}

// Tests for a signature at pos only and does not search ahead itself; a mismatch returns -1 with
// *io one unit on, leaving the next position to another call. On a match *io stays at the
// signature.
long scan_gifar_jar(scan_ctx_t *ctx, const uint8_t *, const uint8_t *pos, size_t len, const uint8_t **io,
                    unsigned enc) {
  int m87 = 0, m89 = 0;
  int r87 = bt_str_match(&bt_str_gif_87, pos, len, &m87);
  SAP_LOG(5, "[%d:%d]:bt_str_match(bt_str_gif_87[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, enc, r87, m87,
          static_cast<intmax_t>(scan_abs(ctx, pos)), static_cast<intmax_t>(ctx->total));
  int r89 = bt_str_match(&bt_str_gif_89, pos, len, &m89);
  SAP_LOG(5, "[%d:%d]:bt_str_match(bt_str_gif_89[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, enc, r89, m89,
          static_cast<intmax_t>(scan_abs(ctx, pos)), static_cast<intmax_t>(ctx->total));
  *io = pos;
  if (m87 || m89) return 1;
  // Both signatures must be ruled out before moving on. With "GIF8" both are still possible, and
  // with "GIF89" one is, so the result is 0 and *io keeps the start until more input arrives.
  if (r87 == 1 && r89 == 1) {
    *io = pos + bt_unit_size(enc);
    return -1;
  }
  return 0;
}
}
