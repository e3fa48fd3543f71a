// The active-content driver: the HTML step over a context's new input, the
// same bytes fed to every right context (fork) of it, and the fork the HTML
// step asked for.
#include <string.h>

#include "sapscan.h"
#include "sapscan_log.h"

namespace {

// Runs the HTML step over a context's new input, then feeds what that step consumed to the
// context's forks, which read the same bytes under other assumptions. A return of -2 to -10 from
// the HTML step asks for a fork of that kind, and the kind's table row says how to set it up.
// While a fork lives, its bit stays set in the parent's flags. Forks are ended by a done flag, and
// the feeding loop unlinks and frees them. Input a fork leaves unused is read again from the
// look-back on the next call.
struct ForkKind {
  const char *log;
  scan_decode_fn_t decoder;
  bool driver;  // the fork runs the driver (else the server-script scanner)
  unsigned clone;
  uint64_t fork_flags;
  int state;  // -1: keep
  uint64_t parent_bit;
};

// Indexed by context kind. Rows 0 and 1 stay empty because results 0 and -1 return before the
// table is read.
const ForkKind kKinds[11] = {
    {nullptr, nullptr, false, 0, 0, -1, 0},
    {nullptr, nullptr, false, 0, 0, -1, 0},
    {"server script stream", pre_scan_copy, false, 0, 0, -1, SCAN_F_FORK_SERVER},
    {"IE mode stream", pre_scan_strip_nul, true, SCAN_NEW_CLONE, SCAN_F_RIGHT, -1, SCAN_F_FORK_IEMODE},
    {"cond hidden stream", pre_scan_strip_nul, true, 0, SCAN_F_RIGHT | HTML_F_COND_HIDDEN, 8,
     SCAN_F_FORK_COND_HIDDEN},
    {"cond reveal stream", pre_scan_strip_nul, true, 0, SCAN_F_RIGHT | HTML_F_COND_REVEAL, 8,
     SCAN_F_FORK_COND_REVEAL},
    {"open ml comment stream", pre_scan_strip_nul, true, 0, SCAN_F_RIGHT, 8, SCAN_F_FORK_COMMENT},
    {"utf7 stream", pre_scan_utf7_decode, true, SCAN_NEW_CLONE, SCAN_F_UTF7, -1, SCAN_F_FORK_UTF7},
    {"pcdata comment stream", pre_scan_copy, true, SCAN_NEW_CLONE, 0, -1, SCAN_F_FORK_PCDATA},
    {"ignored block", pre_scan_strip_nul, true, 0, SCAN_F_RIGHT | SCAN_F_IGNORED, 0, SCAN_F_FORK_IGNORED},
    {"open quote", pre_scan_strip_nul, true, 0, SCAN_F_RIGHT, 0, SCAN_F_FORK_QUOTE},
};

// The scanner of the server-script fork, through the library's seam.
long server_step(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *pos, size_t len, const uint8_t **io,
                 unsigned enc) {
  if (sapscan_markup.asp) return sapscan_markup.asp(ctx, base, pos, len, io, enc);
  *io = pos + len;
  return 0;
}

uint64_t fork_bit(unsigned kind) { return kind < 11 ? kKinds[kind].parent_bit : 0; }

void destroy_fork(scan_ctx_t *ctx, scan_fork_t *f, long result) {
  scan_ctx_t *fc = f->ctx;
  SAP_LOG(5, "[%d:%d]:Destroy ctx(%d,%d) = %d @%jd/%jd\n", ctx->kind, ctx->depth, fc->kind, fc->depth,
          static_cast<int>(result), static_cast<intmax_t>(scan_abs(ctx, ctx->tail)), static_cast<intmax_t>(ctx->total));
  // Clearing the bit shows the parent that no fork of this kind is active, so the kind can be
  // forked again.
  ctx->flags &= ~fork_bit(fc->kind);
  if (f->prev)
    f->prev->next = f->next;
  else
    ctx->forks = f->next;
  if (f->next) f->next->prev = f->prev;
  scan_free_fork(f);
}

// Copies into a new IE-mode fork the part of the construct before e that
// it must read again without NUL characters, and adjusts its cloned state.
void copy_iemode_lookback(scan_ctx_t *ctx, scan_ctx_t *fc, const uint8_t *e, unsigned enc) {
  const unsigned us = bt_unit_size(enc);
  // Counts whole units back from e, not forward from the mark: with two-byte units and 7 bytes
  // since the mark, the search covers the last 6.
  const uint8_t *from = e - bt_whole_units(static_cast<size_t>(e - ctx->mark), enc);
  const size_t avail = static_cast<size_t>(e - from);
  const size_t room = static_cast<size_t>(fc->end - fc->tail);
  size_t n = 0;
  bool found = true;
  switch (ctx->state) {
    case 1:
    case 9: {
      // The result is a distance back from e, and one above avail means no match. Here the matched
      // unit is copied too, while states 3 and 6 subtract one unit to start just behind it.
      size_t r = bt_chars_rfind(bt_chars_html_chars, 0x100, from, avail, enc);
      found = r <= avail;
      n = r;
      if (found && ctx->state == 1) {
        // The copy starts at the construct's first unit, so the fork goes back to state 0 and
        // drops what the clone had gathered about the element.
        fc->state = 0;
        fc->elem_token = 0;
        fc->flags &= ~(0x1ull | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x2000 | 0x4000 | 0x8000 |
                       0x10000 | 0x400000 | HTML_F_COLLECT_HREF);
      }
      break;
    }
    case 3: {
      size_t r = bt_chars_rfind(bt_chars_html_chars, 0x02 | 0x04 | 0x08 | 0x20, from, avail, enc);
      found = r <= avail;
      n = found ? r - us : 0;
      if (found) {
        fc->state = 2;
        fc->flags &= ~(0x1ull | 0x2 | 0x10 | 0x20 | 0x100 | 0x4000 | 0x8000 | 0x400000 | HTML_F_COLLECT_HREF);
      }
      break;
    }
    case 6: {
      uint16_t cls = (ctx->flags & HTML_F_SQUOTE) ? 0x04 : (ctx->flags & HTML_F_DQUOTE) ? 0x08 : (0x10 | 0x02);
      size_t r = bt_chars_rfind(bt_chars_html_chars, cls, from, avail, enc);
      found = r <= avail;
      n = found ? r - us : 0;
      break;
    }
    case 7:
      n = 3u * us;
      found = n <= avail;
      break;
    default:
      return;
  }
  if (!found || n > avail || n > room) return;
  memcpy(fc->tail, e - n, n);
  // Tail and total must grow together, or scan_abs would give shifted offsets for this fork.
  fc->tail += n;
  fc->total += n;
}

}  // namespace

extern "C" {

void scan_mark_fork_done(scan_ctx_t *ctx, unsigned kind) {
  for (scan_fork_t *f = ctx->forks; f; f = f->next)
    if (f->ctx->kind == kind) {
      // Only flags the fork. The driver's loop frees it before giving it more input.
      f->ctx->flags |= SCAN_F_DONE;
      return;
    }
}

long scan_bin_buf_for_active_content(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *cur, size_t len,
                                     const uint8_t **io_pos, unsigned enc) {
  long r;
  const uint8_t *e = cur;
  if (sapscan_markup.html) {
    r = sapscan_markup.html(ctx, base, cur, len, &e, enc);
  } else {
    e = cur + len;
    r = 0;
  }
  *io_pos = e;
  if (r > 0) return r;

  // Forks get whole units only: 5 bytes consumed in a two-byte encoding give them 4.
  const uint8_t *e_units = cur + bt_whole_units(static_cast<size_t>(e - cur), enc);
  for (scan_fork_t *f = ctx->forks, *next; f; f = next) {
    // Taken before the body runs, since destroy_fork frees f.
    next = f->next;
    scan_ctx_t *fc = f->ctx;
    if (fc->flags & SCAN_F_DONE) {
      destroy_fork(ctx, f, 0);
      continue;
    }
    // The end of input is passed on only once the HTML step has consumed everything. Otherwise the
    // fork would take a partial stretch for the last one.
    if ((ctx->flags & SCAN_F_EOF) && e == cur + len) fc->flags |= SCAN_F_EOF;
    // Steps back over what the fork left unused last time. If it used 7 of 10 bytes, the backlog
    // is 3 and this call starts 3 bytes before cur, which works only while those bytes still lie
    // at or after base.
    const uint8_t *start = cur - f->backlog;
    if (f->backlog && (!base || start < base)) {
      SAP_LOG(5, "[%d:%d]: scan_righ ctx(%d,%d): can't backward(%d) @%jd/%jd\n", ctx->kind, ctx->depth, fc->kind,
              fc->depth, static_cast<int>(f->backlog), static_cast<intmax_t>(scan_abs(ctx, cur)),
              static_cast<intmax_t>(ctx->total));
      fc->flags |= SCAN_F_DONE;
      continue;
    }
    size_t count = static_cast<size_t>(e_units - start);
    long found = 0;
    size_t used = scan_next_buf(fc, f->decoder, f->scanner, start, count, enc, static_cast<int>(enc), 0, &found);
    f->backlog = static_cast<uint32_t>(used < count ? count - used : 0);
    if (found > 0) {
      // A find in an open comment or open quote fork is not final, as the parent may still see the
      // construct close. The first verdict is parked in the parent and the fork ends, while a find
      // in another kind of fork is returned at once.
      if (fc->kind == SCAN_KIND_COMMENT) {
        fc->flags |= SCAN_F_DONE;
        if (!ctx->comment_verdict) ctx->comment_verdict = static_cast<int32_t>(found);
      } else if (fc->kind == SCAN_KIND_QUOTE) {
        fc->flags |= SCAN_F_DONE;
        if (!ctx->quote_verdict) ctx->quote_verdict = static_cast<int32_t>(found);
      } else {
        return found;
      }
    }
    if (fc->flags & SCAN_F_DONE) destroy_fork(ctx, f, found);
  }

  if (r > -2 || r < -10) return r;
  const unsigned kind = static_cast<unsigned>(-r);
  const ForkKind &k = kKinds[kind];
  // A fork's own forks leave the last slots of the tree to the root.
  const bool reserved = ctx != ctx->root && ctx->root->ctx_count >= SCAN_MAX_CTX - SCAN_ROOT_RESERVE;
  scan_fork_t *f =
      reserved ? nullptr
               : scan_fork_new(ctx, k.clone, k.decoder, k.driver ? scan_bin_buf_for_active_content : server_step);
  if (!f) {
    // The tree is full or memory is short: go on without this reading of
    // the markup, as if the fork were already there.
    if (!(ctx->flags & SCAN_F_FORK_REFUSED)) {
      SAP_LOG(3, "[%d:%d]:Fork %s refused @%jd/%jd\n", ctx->kind, ctx->depth, k.log,
              static_cast<intmax_t>(scan_abs(ctx, e)), static_cast<intmax_t>(ctx->total));
      ctx->flags |= SCAN_F_FORK_REFUSED;
    }
    // With the bit set, -1 makes the caller go on from e as it would after a successful fork.
    ctx->flags |= k.parent_bit;
    return -1;
  }
  scan_ctx_t *fc = f->ctx;
  fc->kind = static_cast<uint8_t>(kind);
  fc->flags |= k.fork_flags;
  if (k.state >= 0) fc->state = static_cast<uint32_t>(k.state);
  if (kind == SCAN_KIND_IGNORED) {
    fc->elem_token = 0;
    fc->block_token = ctx->elem_token;
  }
  // The feeding loop has already run, so the fork's first regular input starts at e on the next
  // call. Anything it needs from before e must be copied now.
  if (kind == SCAN_KIND_IEMODE) copy_iemode_lookback(ctx, fc, e, enc);
  ctx->flags |= k.parent_bit;
  f->next = ctx->forks;
  if (ctx->forks) ctx->forks->prev = f;
  ctx->forks = f;
  SAP_LOG(5, "[%d:%d]:Forked %s - ctx(%d,%d) @%jd/%jd\n", ctx->kind, ctx->depth, k.log, fc->kind, fc->depth,
          static_cast<intmax_t>(scan_abs(ctx, e)), static_cast<intmax_t>(ctx->total));
  return r;
}

size_t pre_scan_strip_nul(scan_ctx_t *ctx, const uint8_t *in, size_t len, size_t *out_len, unsigned enc, unsigned) {
  const unsigned us = bt_unit_size(enc);
  const size_t n = bt_whole_units(len, enc);
  size_t room = static_cast<size_t>(ctx->end - ctx->tail);
  size_t i = 0, w = 0;
  uint8_t *out = ctx->tail;
  for (; i < n; i += us) {
    // NUL units are dropped before the room check, so they are consumed even when the output is
    // full. The input a, NUL, b in a one-byte encoding returns 3 and sets *out_len to 2.
    if (bt_unit_at(in + i, enc) == 0) continue;
    if (w + us > room) break;
    memcpy(out + w, in + i, us);
    w += us;
  }
  ctx->tail += w;
  *out_len = w;
  return i;
}

}  // extern "C"
