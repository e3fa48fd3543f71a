// Scan contexts: a buffer with a 64-byte look-back, the scanner's state and
// flag word, and a tree of decoder children and forks. scan_file streams a
// file through the engine's file-access object into a root context and runs
// a scanner over it until it finds something or the input ends.
//
// Ownership: a context owns its buffer, its child, its forks and its
// collected text; freeing a context frees all of them. A tree belongs to the
// one thread that runs scan_file.
#ifndef SAPSCAN_SCAN_CTX_H
#define SAPSCAN_SCAN_CTX_H

#include <stddef.h>
#include <stdint.h>

#include "nqio_plugin.h"

extern "C" {

// Flag bits of the framework and the fork logic (bits 0..33 and 38 belong
// to the scanners).
#define SCAN_F_UTF7_SHIFT 0x0000000400000000ull
#define SCAN_F_RIGHT 0x0000000800000000ull
#define SCAN_F_UTF7 0x0000001000000000ull
#define SCAN_F_IGNORED 0x0000002000000000ull
#define SCAN_F_FORK_SERVER 0x0000010000000000ull
#define SCAN_F_FORK_IEMODE 0x0000020000000000ull
#define SCAN_F_FORK_COMMENT 0x0000040000000000ull
#define SCAN_F_FORK_UTF7 0x0000080000000000ull
#define SCAN_F_FORK_PCDATA 0x0000100000000000ull
#define SCAN_F_FORK_IGNORED 0x0000200000000000ull
#define SCAN_F_FORK_QUOTE 0x0000400000000000ull
// Kinds 4 and 5 get a fork-active bit too, so that unclosed conditional
// blocks cannot pile up one fork each.
#define SCAN_F_FORK_COND_HIDDEN 0x0020000000000000ull
#define SCAN_F_FORK_COND_REVEAL 0x0040000000000000ull
#define SCAN_F_DONE 0x0100000000000000ull
#define SCAN_F_EOF 0x0200000000000000ull
#define SCAN_F_COLLECT 0x0800000000000000ull
#define SCAN_F_XSLT_FOUND 0x1000000000000000ull
// Set once a finished context has logged that it drops its input.
#define SCAN_F_DROP_LOGGED 0x4000000000000000ull

// Kinds of context.
enum {
  SCAN_KIND_MAIN = 0,
  SCAN_KIND_SNIFFED = 1,
  SCAN_KIND_SERVER = 2,
  SCAN_KIND_IEMODE = 3,
  SCAN_KIND_COND_HIDDEN = 4,
  SCAN_KIND_COND_REVEAL = 5,
  SCAN_KIND_COMMENT = 6,
  SCAN_KIND_UTF7 = 7,
  SCAN_KIND_PCDATA = 8,
  SCAN_KIND_IGNORED = 9,
  SCAN_KIND_QUOTE = 10,
};

constexpr uint32_t SCAN_LOOKBACK = 64;
constexpr uint32_t SCAN_MAX_CTX = 64;       // live contexts of one tree, the root included
// The last slots of a tree are kept for the root's own readings: the root,
// its decoder children, its forks and their children. Forks of forks (and
// what hangs below them) stop at SCAN_MAX_CTX - SCAN_ROOT_RESERVE, so that
// a file full of nested ambiguities cannot crowd out what the root finds.
constexpr uint32_t SCAN_ROOT_RESERVE = 24;
constexpr uint32_t SCAN_ROOT_SIZE = 4096;   // 4032 bytes of data behind the look-back
constexpr uint32_t SCAN_CHILD_SIZE = 128;
constexpr uint32_t SCAN_COLLECT_MAX = 4095;

#define SCAN_NEW_CLONE 0x1u

typedef struct scan_ctx scan_ctx_t;
typedef struct scan_fork scan_fork_t;

// Scanner: > 0 found (the verdict), 0 more input needed, < 0 call again
// (-2..-10: a fork request of that kind). It moves *pos past what it consumed.
typedef long (*scan_fn_t)(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *pos, size_t len,
                          const uint8_t **io_pos, unsigned enc);
// Decoder: writes at ctx->tail (room end - tail), advances tail, sets
// *out_len; returns the input consumed.
typedef size_t (*scan_decode_fn_t)(scan_ctx_t *ctx, const uint8_t *in, size_t len, size_t *out_len, unsigned enc,
                                   unsigned flags);

struct scan_ctx {
  uint64_t flags;
  uint32_t state;
  uint32_t state_value;
  int32_t elem_token;
  int32_t block_token;
  int32_t comment_verdict;
  int32_t quote_verdict;
  int32_t sniffed_encoding;
  uint8_t depth;
  uint8_t kind;
  uint16_t ctx_count;
  uint64_t total;
  uint32_t size;
  uint8_t *buf;
  uint8_t *lookback;
  uint8_t *data_start;
  uint8_t *end;
  uint8_t *mark;
  uint8_t *tail;
  scan_ctx_t *root;
  scan_ctx_t *parent;
  scan_ctx_t *child;
  scan_fork_t *forks;
  char *collected;
  uint32_t collected_len;
  const char *name;
};

struct scan_fork {
  scan_ctx_t *ctx;
  scan_decode_fn_t decoder;
  scan_fn_t scanner;
  scan_fork_t *prev;
  scan_fork_t *next;
  uint32_t backlog;
};

// Read unit of the streams (the scan control argument `debug_read_unit`):
// a positive value smaller than the free room caps each read.
extern int sapscan_debug_read_unit;

scan_ctx_t *scan_new_ctx(scan_ctx_t *parent, uint32_t size, unsigned clone);
void scan_free_ctx(scan_ctx_t *ctx);
scan_fork_t *scan_fork_new(scan_ctx_t *ctx, unsigned clone, scan_decode_fn_t decoder, scan_fn_t scanner);
void scan_free_fork(scan_fork_t *fork);
int scan_increase_buf(scan_ctx_t *ctx, uint32_t extra);
long scan_buf(scan_ctx_t *ctx, scan_fn_t scanner, unsigned enc);
size_t scan_next_buf(scan_ctx_t *ctx, scan_decode_fn_t decoder, scan_fn_t scanner, const uint8_t *in, size_t len,
                     unsigned in_enc, int scan_enc, unsigned dflags, long *found);
long scan_file(NQIOPlugIn *io, const char *name, uint64_t limit, unsigned enc, scan_fn_t scanner);
long scan_eval_ctx(scan_ctx_t *root);

// Decoders.
size_t pre_scan_copy(scan_ctx_t *ctx, const uint8_t *in, size_t len, size_t *out_len, unsigned enc, unsigned flags);
size_t pre_scan_url_decode(scan_ctx_t *ctx, const uint8_t *in, size_t len, size_t *out_len, unsigned enc,
                           unsigned flags);
size_t pre_scan_base64_decode(scan_ctx_t *ctx, const uint8_t *in, size_t len, size_t *out_len, unsigned enc,
                              unsigned flags);
size_t pre_scan_utf7_decode(scan_ctx_t *ctx, const uint8_t *in, size_t len, size_t *out_len, unsigned enc,
                            unsigned flags);

int scan_is_letter(const uint8_t *pos, unsigned enc);

// Absolute offset of a position of the context's buffer.
static inline int64_t scan_abs(const scan_ctx_t *ctx, const uint8_t *p) {
  return static_cast<int64_t>(ctx->total) + (p - ctx->tail);
}
}

#endif
