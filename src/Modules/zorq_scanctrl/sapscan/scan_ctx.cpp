/*
 * Runs input of any length through a scanner in pieces and keeps a tree of contexts for text
 * nested in other text. scan_file reads the plug-in into the root context and calls scan_buf,
 * which repeats the scanner and moves the unconsumed rest to the front. Decoded inner text enters
 * a child or fork through scan_next_buf, which decodes it, may sniff its encoding and calls
 * scan_buf in turn. Contexts of one tree share the counter in their root, and each owns its child,
 * forks and collected text. A positive result is a finding and ends the scan.
 */
#include "scan_ctx.h"

#include <string.h>

#include "bt_text.h"
#include "sapscan_alloc.h"
#include "sapscan_log.h"

extern "C" {

// Caps a single read in scan_file. A value of 1 delivers the input byte by byte and so exercises
// the carry-over in scan_buf; zero or less leaves the free buffer room as the only bound.
int sapscan_debug_read_unit = 0x7FFFFFFF;

}  // extern "C"

namespace {

// Forks of the fork logic (kinds 2 to 10) on the way from c up to the root.
unsigned fork_links(const scan_ctx_t *c) {
  unsigned n = 0;
  // The root has no parent, so it ends the walk without being counted.
  for (; c && c->parent; c = c->parent)
    if (c->kind >= SCAN_KIND_SERVER) ++n;
  return n;
}

}  // namespace

extern "C" {

// Makes a root when parent is null, otherwise a context below parent. Null means that size leaves
// no room behind the look-back area, that the tree is full, or that memory ran out. SCAN_NEW_CLONE
// also copies the parser state and one level of child, but no buffered bytes or forks. The new
// context points at its parent; linking it into the parent is left to the caller.
scan_ctx_t *scan_new_ctx(scan_ctx_t *parent, uint32_t size, unsigned clone) {
  if (size <= SCAN_LOOKBACK) return nullptr;
  if (parent && parent->root->ctx_count >= SCAN_MAX_CTX) return nullptr;
  // What hangs below a fork of a fork leaves the reserve to the root.
  if (parent && parent->root->ctx_count >= SCAN_MAX_CTX - SCAN_ROOT_RESERVE && fork_links(parent) >= 2)
    return nullptr;
  scan_ctx_t *ctx = static_cast<scan_ctx_t *>(sap_calloc(1, sizeof(scan_ctx_t)));
  if (!ctx) return nullptr;
  uint8_t *buf = static_cast<uint8_t *>(sap_malloc(size));
  if (!buf) {
    sap_free(ctx);
    return nullptr;
  }
  if (parent) {
    ctx->depth = static_cast<uint8_t>(parent->depth + 1);
    ctx->parent = parent;
    ctx->block_token = parent->block_token;
    // Only these two flags pass down by default; a clone replaces them with the parent's full set
    // further below.
    ctx->flags = parent->flags & (SCAN_F_RIGHT | SCAN_F_IGNORED);
    ctx->root = parent->root;
  } else {
    ctx->root = ctx;
  }
  // -1 stands for undecided and makes scan_next_buf sniff when its caller asks for that.
  ctx->sniffed_encoding = -1;
  ctx->buf = ctx->lookback = buf;
  // The first SCAN_LOOKBACK bytes are reserved for input already consumed. Unconsumed data lies
  // from data_start to tail, free room from tail to end. mark is where valid look-back begins and
  // equals data_start while there is none.
  ctx->data_start = ctx->mark = ctx->tail = buf + SCAN_LOOKBACK;
  ctx->end = buf + size;
  ctx->size = size;
  // Counted only once both allocations have succeeded, so the early returns above have nothing to
  // undo.
  ctx->root->ctx_count++;
  if (parent && (clone & SCAN_NEW_CLONE)) {
    ctx->flags = parent->flags;
    ctx->state = parent->state;
    ctx->state_value = parent->state_value;
    ctx->elem_token = parent->elem_token;
    ctx->block_token = parent->block_token;
    if (scan_ctx_t *pc = parent->child) {
      // Passing 0 for clone ends the copying here, so a grandchild is not duplicated. If this
      // fails, the new context is released again and its count with it.
      scan_ctx_t *c = scan_new_ctx(ctx, SCAN_CHILD_SIZE, 0);
      if (!c) {
        scan_free_ctx(ctx);
        return nullptr;
      }
      c->flags = pc->flags;
      c->state = pc->state;
      c->state_value = pc->state_value;
      c->elem_token = pc->elem_token;
      c->block_token = pc->block_token;
      ctx->child = c;
    }
  }
  return ctx;
}

// Releases everything below ctx before ctx itself, because each descendant lowers the counter in
// the root, which must still exist then. A pointer that a parent holds to ctx is not cleared; that
// is up to the caller.
void scan_free_ctx(scan_ctx_t *ctx) {
  if (!ctx) return;
  scan_free_ctx(ctx->child);
  ctx->child = nullptr;
  for (scan_fork_t *f = ctx->forks; f;) {
    scan_fork_t *next = f->next;
    scan_free_fork(f);
    f = next;
  }
  ctx->forks = nullptr;
  sap_free(ctx->buf);
  sap_free(ctx->collected);
  if (ctx->root != ctx) ctx->root->ctx_count--;
  sap_free(ctx);
}

// The fork owns its new context. Its kind is still 0 and it is not in ctx->forks yet; the caller
// sets both, as scan_next_buf does for a sniffed stream.
scan_fork_t *scan_fork_new(scan_ctx_t *ctx, unsigned clone, scan_decode_fn_t decoder, scan_fn_t scanner) {
  scan_fork_t *f = static_cast<scan_fork_t *>(sap_calloc(1, sizeof(scan_fork_t)));
  if (!f) return nullptr;
  f->ctx = scan_new_ctx(ctx, SCAN_CHILD_SIZE, clone);
  if (!f->ctx) {
    sap_free(f);
    return nullptr;
  }
  f->decoder = decoder;
  f->scanner = scanner;
  return f;
}

void scan_free_fork(scan_fork_t *fork) {
  if (!fork) return;
  scan_free_ctx(fork->ctx);
  sap_free(fork);
}

// The block may move, so positions are saved as offsets and rebuilt; pointers a caller took into
// the buffer earlier are stale after success. On -12 the context is unchanged.
int scan_increase_buf(scan_ctx_t *ctx, uint32_t extra) {
  // Added in 64 bits so that an overflow shows: 0xFFFFFFF0 plus 0x20 gives 0x100000010 and is
  // refused instead of wrapping to 0x10.
  uint64_t want = static_cast<uint64_t>(ctx->size) + extra;
  if (want > 0xFFFFFFFFu) return -12;
  size_t mark_off = static_cast<size_t>(ctx->mark - ctx->buf);
  size_t tail_off = static_cast<size_t>(ctx->tail - ctx->buf);
  uint8_t *nb = static_cast<uint8_t *>(sap_realloc(ctx->buf, static_cast<size_t>(want)));
  if (!nb) return -12;
  ctx->buf = ctx->lookback = nb;
  ctx->data_start = nb + SCAN_LOOKBACK;
  ctx->mark = nb + mark_off;
  ctx->tail = nb + tail_off;
  ctx->size = static_cast<uint32_t>(want);
  ctx->end = nb + ctx->size;
  return 0;
}

// Calls the scanner until it reports a finding, returns 0 to wait for more input, or has consumed
// the buffer. A negative result with bytes left means to go on from the new position, for instance
// in another state. After a finding the buffer is left as it is.
long scan_buf(scan_ctx_t *ctx, scan_fn_t scanner, unsigned enc) {
  if (ctx->data_start >= ctx->tail) return 0;
  const uint8_t *pos = ctx->data_start;
  const uint8_t *prev_pos = pos;
  uint32_t prev_state = ctx->state;
  uint64_t prev_flags = ctx->flags;
  long r;
  for (;;) {
    if (sapscan_log_on(5))
      SAP_LOG(5, "[%d:%d]:active_content_text_buf(%ld,%ld) doing: state=%d,mask=%jx @%jd/%jd\n", ctx->kind,
              ctx->depth, static_cast<long>(pos - ctx->data_start), static_cast<long>(ctx->tail - ctx->data_start),
              ctx->state, static_cast<uintmax_t>(ctx->flags), static_cast<intmax_t>(scan_abs(ctx, pos)),
              static_cast<intmax_t>(ctx->total));
    const uint8_t *p = pos;
    r = scanner(ctx, ctx->mark, p, static_cast<size_t>(ctx->tail - p), &p, enc);
    // Holds the reported position between the old one and tail, so that the sizes computed from it
    // cannot wrap.
    if (p > ctx->tail) p = ctx->tail;
    if (p < pos) p = pos;
    pos = p;
    if (sapscan_log_on(5))
      SAP_LOG(5, "[%d:%d]:active_content_text_buf(%ld,%ld) done: rc=%d,state=%d,mask=%jx @%jd/%jd\n", ctx->kind,
              ctx->depth, static_cast<long>(pos - ctx->data_start), static_cast<long>(ctx->tail - ctx->data_start),
              static_cast<int>(r), ctx->state, static_cast<uintmax_t>(ctx->flags),
              static_cast<intmax_t>(scan_abs(ctx, pos)), static_cast<intmax_t>(ctx->total));
    if (r > 0) return r;
    if (r == 0 || pos >= ctx->tail) break;
    // A moved position, a new state or changed flags count as progress. With none of them the next
    // call would repeat this one endlessly.
    if (pos == prev_pos && ctx->state == prev_state && ctx->flags == prev_flags) {
      SAP_LOG(3, "[%d:%d]:scan html content failed (get stuck): state=%d,mask=%jx @%jd/%jd\n", ctx->kind,
              ctx->depth, ctx->state, static_cast<uintmax_t>(ctx->flags), static_cast<intmax_t>(scan_abs(ctx, pos)),
              static_cast<intmax_t>(ctx->total));
      // From here on scan_next_buf drops further input for this context unless it has forks.
      ctx->flags |= SCAN_F_DONE;
      return r;
    }
    prev_pos = pos;
    prev_state = ctx->state;
    prev_flags = ctx->flags;
  }
  // Keep up to 64 bytes of look-back before the position, then the
  // unconsumed bytes from data_start on.
  size_t n = static_cast<size_t>(pos - ctx->mark);
  // With 100 bytes behind the position 64 are kept, with 10 just those 10. They are moved before
  // the rest, because moving the rest first could overwrite them.
  size_t k = n < SCAN_LOOKBACK ? n : SCAN_LOOKBACK;
  memmove(ctx->data_start - k, pos - k, k);
  ctx->mark = ctx->data_start - k;
  size_t rest = static_cast<size_t>(ctx->tail - pos);
  memmove(ctx->data_start, pos, rest);
  ctx->tail = ctx->data_start + rest;
  return r;
}

// Settles verdicts that were noted during the scan but not reported. The first positive one wins:
// the root before its direct forks, and in each context the comment verdict before the quote
// verdict.
long scan_eval_ctx(scan_ctx_t *root) {
  auto pick = [](scan_ctx_t *c, long *out) {
    if (c->comment_verdict > 0) {
      SAP_LOG(5, "scan_eval_ctx(): matched[%d]=%d of ctx(%d,%d)\n", 0, c->comment_verdict, c->kind, c->depth);
      *out = c->comment_verdict;
      return true;
    }
    if (c->quote_verdict > 0) {
      SAP_LOG(5, "scan_eval_ctx(): matched[%d]=%d of ctx(%d,%d)\n", 1, c->quote_verdict, c->kind, c->depth);
      *out = c->quote_verdict;
      return true;
    }
    return false;
  };
  long v = 0;
  if (pick(root, &v)) return v;
  for (scan_fork_t *f = root->forks; f; f = f->next)
    if (pick(f->ctx, &v)) return v;
  return 0;
}

long scan_file(NQIOPlugIn *io, const char *name, uint64_t limit, unsigned enc, scan_fn_t scanner) {
  // A small limit also shrinks the buffer, so the first read cannot go past it. A larger limit is
  // tested only between reads.
  uint32_t size = (limit > 0 && limit < SCAN_ROOT_SIZE - SCAN_LOOKBACK) ? static_cast<uint32_t>(limit) + SCAN_LOOKBACK
                                                                        : SCAN_ROOT_SIZE;
  scan_ctx_t *root = scan_new_ctx(nullptr, size, 0);
  if (!root) {
    SAP_LOG(3, "scan_new_ctx() failed\n");
    return -12;
  }
  root->name = name;
  long r = 0;
  uint32_t where = 1;
  int rc = (io && io->seek) ? io->seek(io->handle, 0, &where, 0) : -1;
  if (rc != 0 || where != 0) {
    SAP_LOG(3, "nqioplugin->cf_Seek() = %d failed: %d\n", rc, static_cast<int>(where));
  } else {
    while (r <= 0 && (limit == 0 || root->total < limit)) {
      size_t room = static_cast<size_t>(root->end - root->tail);
      if (sapscan_debug_read_unit > 0 && static_cast<size_t>(sapscan_debug_read_unit) < room)
        room = static_cast<size_t>(sapscan_debug_read_unit);
      uint32_t got = 0;
      // No room means the scanner left a full buffer unconsumed; rc then becomes -1 and reading
      // ends.
      rc = (room && io->read) ? io->read(io->handle, root->tail, static_cast<uint32_t>(room), &got) : -1;
      // A plug-in that claims more than it was asked for is not trusted.
      if (rc != 0 || got == 0 || got > room) {
        SAP_LOG(7, "nqioplugin->cf_Read(%ld) = %d failed: %d\n", static_cast<long>(room), rc, static_cast<int>(got));
        break;
      }
      root->tail += got;
      root->total += got;
      r = scan_buf(root, scanner, enc);
    }
  }
  if (r > 0) {
    SAP_LOG(5, "scna_file() EOF: found = %d\n", static_cast<int>(r));
    scan_free_ctx(root);
    return r;
  }
  // Tells the scanner that nothing follows, so the second pass can decide what it had held back
  // for more input.
  root->flags |= SCAN_F_EOF;
  r = scan_buf(root, scanner, enc);
  SAP_LOG(5, "scna_file() EOF: scan_buf() = %d\n", static_cast<int>(r));
  if (r <= 0) {
    long v = scan_eval_ctx(root);
    SAP_LOG(5, "scna_file() EOF: scan_eval_ctx() = %d\n", static_cast<int>(v));
    if (v > 0) r = v;
  }
  scan_free_ctx(root);
  return r;
}

// in_enc is the encoding of the input, scan_enc that of the decoded text, or -1 to sniff it. The
// result is the number of input bytes used. It is len after a finding or when input is dropped, so
// that a caller's loop moves on. found must be initialised by the caller, since it is read even if
// no scan took place.
size_t scan_next_buf(scan_ctx_t *ctx, scan_decode_fn_t decoder, scan_fn_t scanner, const uint8_t *in, size_t len,
                     unsigned in_enc, int scan_enc, unsigned dflags, long *found) {
  if (!ctx) {
    SAP_LOG(3, "[NULL]:invalid context\n");
    return 0;
  }
  // Keeps whole UTF-16 units: of 7 bytes 6 are taken, and the return value leaves the odd one to
  // the caller.
  if (in_enc) len &= ~static_cast<size_t>(1);
  // A finished context without a live fork takes no more input: a stuck
  // child must not grow to the size of a long value. Said once, so that
  // what it no longer reads is not dropped unseen.
  if ((ctx->flags & SCAN_F_DONE) && !ctx->forks) {
    if (len && !(ctx->flags & SCAN_F_DROP_LOGGED)) {
      ctx->flags |= SCAN_F_DROP_LOGGED;
      SAP_LOG(7, "[%d:%d]:scan_next_buf(%ld) dropped: context done, state=%d @%jd/%jd\n", ctx->kind, ctx->depth,
              static_cast<long>(len), ctx->state, static_cast<intmax_t>(scan_abs(ctx, ctx->tail)),
              static_cast<intmax_t>(ctx->total));
    }
    return len;
  }
  size_t room = static_cast<size_t>(ctx->end - ctx->tail);
  if (room < len) {
    size_t extra = len - room;
    int rc = extra > 0x7FFFFFFF ? -12 : scan_increase_buf(ctx, static_cast<uint32_t>(extra));
    if (rc != 0) {
      SAP_LOG(3, "[%d:%d]:scan_increase_buf(%d) failed: %d\n", ctx->kind, ctx->depth, static_cast<int>(extra), rc);
      return len;
    }
    SAP_LOG(5, "[%d:%d]:scan_increase_buf(%d) done: %ld/%d\n", ctx->kind, ctx->depth, static_cast<int>(extra),
            static_cast<long>(ctx->end - ctx->tail), static_cast<int>(ctx->size));
  }
  // Must be read after the buffer has grown, which may have moved it. It marks where this call's
  // output begins.
  uint8_t *old_tail = ctx->tail;
  size_t out = 0;
  size_t used = decoder(ctx, in, len, &out, in_enc, dflags);
  // At the end of the input what is still buffered is decided now, even by
  // a call that adds no output: an undecided keyword, short decoded text
  // whose encoding was still being sniffed.
  const bool at_end = (ctx->flags & SCAN_F_EOF) && ctx->tail > ctx->data_start;
  if (out == 0 && !at_end) return *found > 0 ? len : used;
  ctx->total += out;
  if (out && (ctx->flags & SCAN_F_COLLECT) && ctx->parent) {
    scan_ctx_t *p = ctx->parent;
    // The collected text stays zero-terminated, hence the extra byte. Output that would exceed the
    // maximum, or for which no memory is found, is left out as a whole, while the earlier text is
    // kept and the scan goes on.
    if (p->collected_len + out <= SCAN_COLLECT_MAX) {
      char *nc = static_cast<char *>(sap_realloc(p->collected, p->collected_len + out + 1));
      if (nc) {
        memcpy(nc + p->collected_len, old_tail, out);
        p->collected = nc;
        p->collected_len += static_cast<uint32_t>(out);
        nc[p->collected_len] = 0;
      }
    }
  }
  if (scan_enc == -1 && ctx->sniffed_encoding == -1) {
    // Looks at everything buffered, because earlier calls returned without scanning while the
    // answer was still -1. At the end of the input a decision is requested.
    int s = bt_sniff_utf16(ctx->data_start, static_cast<size_t>(ctx->tail - ctx->data_start),
                           (ctx->flags & SCAN_F_EOF) ? 1 : 0);
    ctx->sniffed_encoding = s;
    if (s == -1) return used;
    if (s > 0) {
      // Text that looks like UTF-16 is read both ways: a fork scans it in the sniffed encoding and
      // this context goes on as 8-bit.
      scan_fork_t *f = scan_fork_new(ctx, 0, pre_scan_copy, scanner);
      if (f) {
        f->ctx->kind = SCAN_KIND_SNIFFED;
        SAP_LOG(5, "[%d:%d]:Forked sniffed encoding stream - ctx(%d,%d) @%jd/%jd\n", ctx->kind, ctx->depth,
                f->ctx->kind, f->ctx->depth, static_cast<intmax_t>(scan_abs(ctx, ctx->tail)),
                static_cast<intmax_t>(ctx->total));
        // Linked before its first scan, so that ctx already owns the fork whatever that scan
        // returns.
        f->next = ctx->forks;
        if (ctx->forks) ctx->forks->prev = f;
        ctx->forks = f;
        if (ctx->flags & SCAN_F_EOF) f->ctx->flags |= SCAN_F_EOF;
        // The first feed is the whole buffer, including bytes that were waiting for the sniffer.
        // Later calls pass on just the new output from old_tail.
        scan_next_buf(f->ctx, pre_scan_copy, scanner, ctx->data_start,
                      static_cast<size_t>(ctx->tail - ctx->data_start), static_cast<unsigned>(s), s, 0, found);
        if (*found > 0) return len;
      }
    }
    *found = scan_buf(ctx, scanner, 0);
  } else {
    if (ctx->sniffed_encoding > 0) {
      for (scan_fork_t *f = ctx->forks; f; f = f->next) {
        if (f->ctx->kind != SCAN_KIND_SNIFFED) continue;
        if (ctx->flags & SCAN_F_EOF) f->ctx->flags |= SCAN_F_EOF;
        // At the end of the input this also runs with out at 0, which lets the fork decide the
        // bytes it still holds.
        scan_next_buf(f->ctx, pre_scan_copy, scanner, old_tail, out, static_cast<unsigned>(ctx->sniffed_encoding),
                      ctx->sniffed_encoding, 0, found);
        if (*found > 0) return len;
        break;
      }
    }
    *found = scan_buf(ctx, scanner, scan_enc == -1 ? 0u : static_cast<unsigned>(scan_enc));
  }
  return *found > 0 ? len : used;
}

// Shows the contract of the decoders: write at tail without passing end, advance tail, store the
// bytes written in out_len and return the input bytes used.
size_t pre_scan_copy(scan_ctx_t *ctx, const uint8_t *in, size_t len, size_t *out_len, unsigned, unsigned) {
  size_t room = static_cast<size_t>(ctx->end - ctx->tail);
  size_t k = len < room ? len : room;
  if (k) memcpy(ctx->tail, in, k);
  ctx->tail += k;
  *out_len = k;
  return k;
}

size_t pre_scan_url_decode(scan_ctx_t *ctx, const uint8_t *in, size_t len, size_t *out_len, unsigned enc,
                           unsigned) {
  size_t room = static_cast<size_t>(ctx->end - ctx->tail);
  // room goes in as the free space and comes back as the number of bytes written.
  size_t used = bt_url_decode(in, len, ctx->tail, &room, enc);
  ctx->tail += room;
  *out_len = room;
  return used;
}

// No decoder state is kept in the context between calls, so input reported as unused has to be
// offered again by the caller.
size_t pre_scan_base64_decode(scan_ctx_t *ctx, const uint8_t *in, size_t len, size_t *out_len, unsigned enc,
                              unsigned flags) {
  size_t room = static_cast<size_t>(ctx->end - ctx->tail);
  size_t used = bt_base64_decode(in, len, ctx->tail, &room, enc, flags);
  ctx->tail += room;
  *out_len = room;
  return used;
}

size_t pre_scan_utf7_decode(scan_ctx_t *ctx, const uint8_t *in, size_t len, size_t *out_len, unsigned enc,
                            unsigned flags) {
  // A shifted run may be split between two inputs, so its state is carried from call to call in
  // SCAN_F_UTF7_SHIFT. The final bit comes from the caller's flags.
  uint32_t state = (flags & BT_UTF7_FINAL) | ((ctx->flags & SCAN_F_UTF7_SHIFT) ? BT_UTF7_SHIFT : 0u);
  size_t room = static_cast<size_t>(ctx->end - ctx->tail);
  size_t used = bt_utf7_decode(in, len, ctx->tail, &room, enc, &state);
  if (state & BT_UTF7_SHIFT)
    ctx->flags |= SCAN_F_UTF7_SHIFT;
  else
    ctx->flags &= ~SCAN_F_UTF7_SHIFT;
  ctx->tail += room;
  *out_len = room;
  return used;
}

// Accepts ASCII letters only. No end is passed in, so the caller must have a whole unit at pos,
// which is two bytes in UTF-16.
int scan_is_letter(const uint8_t *pos, unsigned enc) {
  uint32_t u = bt_unit_at(pos, enc);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
}

}  // extern "C"
