// Decoders in front of the markup scanners: character references (with
// numeric references of any length, as browsers read them) and CSS
// comments.
#include <string.h>

#include "markup.h"
#include "sapscan_log.h"

extern "C" {

// Finishes a numeric reference whose "&#" or "&#x" the caller has already passed. The value
// gathers in ctx->state_value, so its digits may be split over several inputs; the two NCR flags
// stay set until a non-digit ends it. For "106;" the digits give 106, the ';' is taken too, and
// 'j' is written at ctx->tail.
size_t strip_invalid_encoding(scan_ctx_t *ctx, const uint8_t *in, size_t len, unsigned enc, int hexadecimal,
                              int drop_controls) {
  const unsigned us = bt_unit_size(enc);
  const size_t n = bt_whole_units(len, enc);
  uint32_t v = ctx->state_value;
  size_t k = bt_decode_number(in, n, &v, enc, hexadecimal);
  ctx->state_value = v;
  if (k >= n) return n;  // the digits go on in the next input
  // The ';' is optional: any other unit also ends the number, but is left for normal decoding.
  // Taking a ';' that is the last unit makes the result equal n as well, so the caller must look
  // at the flags, not the result, to see whether the reference is still open.
  if (bt_unit_at(in + k, enc) == ';') k += us;
  if (!(drop_controls && (v == '\t' || v == '\r' || v == '\n'))) {
    size_t w = bt_put_value(ctx->tail, static_cast<size_t>(ctx->end - ctx->tail), v, enc);
    ctx->tail += w;
  }
  // Both must be reset together, because a value left over would be added to the digits of the
  // next reference.
  ctx->state_value = 0;
  ctx->flags &= ~(HTML_F_NCR_HEX | HTML_F_NCR_DEC);
  return k;
}

// Decodes input to ctx->tail and returns the bytes consumed, which can be fewer than len; the
// caller has to offer the rest again. Bit 0x1 of flags marks the last input, bit 0x2 drops tabs,
// CRs and LFs that come from numeric references. Each turn of the loop first completes an open
// reference, then decodes ordinary text up to the next long one.
size_t pre_scan_html_decode(scan_ctx_t *ctx, const uint8_t *in, size_t len, size_t *out_len, unsigned enc,
                            unsigned flags) {
  const unsigned us = bt_unit_size(enc);
  const size_t n = bt_whole_units(len, enc);
  uint8_t *const start = ctx->tail;
  size_t used = 0;
  for (;;) {
    if (ctx->flags & (HTML_F_NCR_HEX | HTML_F_NCR_DEC)) {
      // A UTF-8 sequence or a UTF-16 surrogate pair can take four bytes. Stopping here keeps the
      // flags and the partial value, so a later call with more room resumes the same reference.
      if (ctx->end - ctx->tail < 4) break;
      used += strip_invalid_encoding(ctx, in + used, n - used, enc, (ctx->flags & HTML_F_NCR_HEX) != 0,
                                     (flags & 0x2) != 0);
      if (used >= n) {
        // The last input of the value ends the reference.
        if ((flags & 0x1) && (ctx->flags & (HTML_F_NCR_HEX | HTML_F_NCR_DEC))) {
          uint32_t v = ctx->state_value;
          if (!((flags & 0x2) && (v == '\t' || v == '\r' || v == '\n')))
            ctx->tail += bt_put_value(ctx->tail, static_cast<size_t>(ctx->end - ctx->tail), v, enc);
          ctx->state_value = 0;
          ctx->flags &= ~(HTML_F_NCR_HEX | HTML_F_NCR_DEC);
        }
        break;
      }
      // A finished reference: decoding goes on in this same call.
    }
    size_t room = static_cast<size_t>(ctx->end - ctx->tail);
    // Passed in as the room available and read back as the number of bytes written.
    size_t wrote = room;
    used += bt_html_decode(in + used, n - used, ctx->tail, &wrote, enc, flags & 0x3);
    ctx->tail += wrote;
    // A tail of 13 bytes or fewer is not opened as a long reference here; it stays unconsumed and
    // shows up in the result.
    if (n - used <= 13 || ctx->end - ctx->tail < 4) break;
    int kind = bt_html_decode_get_type(in + used, n - used, enc);
    if (kind == 20) {
      ctx->flags |= HTML_F_NCR_HEX;
      // Skips "&#x", three units, thus 3 bytes in 8-bit text and 6 in UTF-16; the decimal case
      // skips the two units of "&#". The flag then sends the next turn to the digits.
      used += 3u * us;
    } else if (kind == 21) {
      ctx->flags |= HTML_F_NCR_DEC;
      used += 2u * us;
    } else {
      break;
    }
  }
  *out_len = static_cast<size_t>(ctx->tail - start);
  if (sapscan_log_on(5))
    SAP_LOG(5, "[%d:%d]:bt_html_decode(%d,%x) done: in[%d/%d],out[%d]{%.*s}\n", ctx->kind, ctx->depth, enc, flags,
            static_cast<int>(used), static_cast<int>(n), static_cast<int>(*out_len), static_cast<int>(*out_len),
            reinterpret_cast<const char *>(start));
  return used;
}

size_t pre_scan_css(scan_ctx_t *ctx, const uint8_t *in, size_t len, size_t *out_len, unsigned enc, unsigned flags) {
  const unsigned us = bt_unit_size(enc);
  // Room for re-inserting a held '/'.
  if ((ctx->flags & CSS_F_SLASH_PENDING) && static_cast<size_t>(ctx->end - ctx->tail) < 2u * us) {
    int rc = scan_increase_buf(ctx, us);
    if (rc != 0) {
      SAP_LOG(3, "scan_increase_buf(%d) failed\n", static_cast<int>(us));
      ctx->flags &= ~CSS_F_SLASH_PENDING;
    }
  }
  const bool reserve = (ctx->flags & CSS_F_SLASH_PENDING) != 0;
  uint8_t *const start = ctx->tail;
  uint8_t *const saved_end = ctx->end;
  // Hides one unit from the decoder so that a held '/' can be put back in front of its output
  // without overrunning the buffer.
  if (reserve) ctx->end -= us;
  size_t produced = 0;
  size_t used = pre_scan_html_decode(ctx, in, len, &produced, enc, flags & 0x3);
  ctx->end = saved_end;
  // Filter the decoded text in place.
  uint8_t *r = start, *w = start, *end = start + produced;
  auto unit = [enc](const uint8_t *p) { return bt_unit_at(p, enc); };
  // A held '/' or '*' is decided by the next decoded character, when there
  // is one.
  if ((ctx->flags & CSS_F_SLASH_PENDING) && produced) {
    ctx->flags &= ~CSS_F_SLASH_PENDING;
    if (r < end && unit(r) == '*') {
      ctx->flags |= CSS_F_IN_COMMENT;
      r += us;
    } else {
      // The '/' was no comment start, so the text moves up one unit and the '/' goes in front. Its
      // code belongs in the second byte for big-endian UTF-16 and in the first otherwise. Reading
      // starts behind it, so it is not examined twice.
      memmove(start + us, start, produced);  // into the reserved room
      memset(start, 0, us);
      start[enc == BT_ENC_UTF16BE ? 1 : 0] = '/';
      r = w = start + us;
      end += us;
    }
  }
  // A held '*' and a '/' close the comment; anything else is comment text
  // read as usual (another '*' may be the closing one).
  if ((ctx->flags & CSS_F_STAR_PENDING) && r < end) {
    ctx->flags &= ~CSS_F_STAR_PENDING;
    if (unit(r) == '/') {
      ctx->flags &= ~CSS_F_IN_COMMENT;
      r += us;
    }
  }
  while (r < end) {
    uint32_t u = unit(r);
    if (ctx->flags & CSS_F_IN_COMMENT) {
      if (u != '*') {
        r += us;
        continue;
      }
      // The closing '/' may be the first character of the next input, so the decision is put off.
      if (r + us >= end) {
        ctx->flags |= CSS_F_STAR_PENDING;
        r += us;
        continue;
      }
      if (unit(r + us) == '/') {
        ctx->flags &= ~CSS_F_IN_COMMENT;
        r += 2 * us;
      } else {
        r += us;
      }
      continue;
    }
    if (ctx->flags & CSS_F_IN_DQUOTE) {
      if (u == '"') ctx->flags &= ~CSS_F_IN_DQUOTE;
    } else if (ctx->flags & CSS_F_IN_SQUOTE) {
      if (u == '\'') ctx->flags &= ~CSS_F_IN_SQUOTE;
    } else if (u == '"') {
      ctx->flags |= CSS_F_IN_DQUOTE;
    } else if (u == '\'') {
      ctx->flags |= CSS_F_IN_SQUOTE;
    } else if (u == '/') {
      if (r + us >= end) {
        // On the last input nothing can follow, so the '/' is copied like any other character.
        if (!(flags & 0x1)) {
          ctx->flags |= CSS_F_SLASH_PENDING;
          r += us;
          continue;
        }
      } else if (unit(r + us) == '*') {
        ctx->flags |= CSS_F_IN_COMMENT;
        r += 2 * us;
        continue;
      }
    }
    if (w != r) memmove(w, r, us);
    w += us;
    r += us;
  }
  // Pulls the tail back over the removed text, so that later output follows the filtered text
  // directly.
  ctx->tail = w;
  *out_len = static_cast<size_t>(w - start);
  if (sapscan_log_on(5))
    SAP_LOG(5, "[%d:%d][%d]:pre_scan_css(%d,%x) = in[%d/%d],out[%d]{%.*s}\n", ctx->kind, ctx->depth, 0, enc, flags,
            static_cast<int>(used), static_cast<int>(len), static_cast<int>(*out_len), static_cast<int>(*out_len),
            reinterpret_cast<const char *>(start));
  return used;
}
}
