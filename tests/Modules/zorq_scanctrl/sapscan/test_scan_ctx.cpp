// Scan contexts and stream reading through the engine's file-access object,
// with a small scanner that uses the look-back and a base64 decoder child.
#include <gtest/gtest.h>

#include <string>

#include "bt_text.h"
#include "sapscan_test_util.h"
#include "sapscan_testing.h"
#include "scan_ctx.h"

namespace {

// "BAD" at a word start is verdict 7: the byte before it may lie in the
// look-back. Text between '{' and '}' is base64, decoded into a child that
// looks for the same word (verdict 8).
long word_scan(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *pos, size_t len, const uint8_t **io, bool braces,
               long verdict) {
  // The return value steers the caller: a positive one is a verdict, 0 waits for more input, and
  // -1 asks for another call on the rest. *io says where that next call starts, and bytes between
  // base and pos were consumed earlier but can still be looked at.
  const uint8_t *end = pos + len;
  for (const uint8_t *p = pos; p < end; ++p) {
    if (braces && *p == '{') {
      // An older child is released before its pointer is overwritten. State 1 sends the next call
      // to the base64 branch of test_scanner, and starting behind the brace keeps the brace out of
      // the decoder's input.
      scan_free_ctx(ctx->child);
      ctx->child = scan_new_ctx(ctx, SCAN_CHILD_SIZE, 0);
      ctx->state = 1;
      *io = p + 1;
      return -1;
    }
    if (*p != 'B') continue;
    // A 'B' with fewer than two bytes after it can't be judged yet. Leaving *io on it keeps it in
    // the buffer, so "x B" followed by "AD" is still found; if nothing follows, the result stays
    // 0.
    if (end - p < 3) {
      *io = p;
      return 0;
    }
    // Setting bit 0x20 folds capitals to small letters, so one range test covers both: 'X' (58)
    // becomes 'x' (78). At base there is no byte before, which counts as a word start, and p[-1]
    // is not read.
    bool word_start = p == base || !((p[-1] | 0x20) >= 'a' && (p[-1] | 0x20) <= 'z');
    if (memcmp(p, "BAD", 3) == 0 && word_start) {
      *io = p;
      return verdict;
    }
  }
  *io = end;
  return 0;
}

long child_scanner(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *pos, size_t len, const uint8_t **io,
                   unsigned) {
  // Braces are switched off, so a '{' in decoded text doesn't open a further child. The different
  // verdict tells a word found in base64 from one found in plain text.
  return word_scan(ctx, base, pos, len, io, false, 8);
}

long test_scanner(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *pos, size_t len, const uint8_t **io,
                  unsigned) {
  if (ctx->state == 0) return word_scan(ctx, base, pos, len, io, true, 7);
  // Only the bytes before the closing brace belong to the value. Without a brace the whole piece
  // does, and the value goes on in the next read.
  const uint8_t *close = static_cast<const uint8_t *>(memchr(pos, '}', len));
  size_t n = close ? static_cast<size_t>(close - pos) : len;
  long found = 0;
  // The child has to know that this is its last input before the call below, because its scan runs
  // inside that call and reports through found.
  if (close && ctx->child) ctx->child->flags |= SCAN_F_EOF;
  size_t used = scan_next_buf(ctx->child, pre_scan_base64_decode, child_scanner, pos, n, 0, 0, close ? 1 : 0, &found);
  if (found > 0) return found;
  // The next call starts after what the decoder used, so an incomplete base64 group is offered
  // again together with new data. Without a child nothing is used, and skipping all n bytes keeps
  // the scan moving.
  if (!close) {
    *io = pos + (ctx->child ? used : n);
    return 0;
  }
  // The pointer is cleared because the next '{' frees whatever it finds there. Back in state 0,
  // the -1 has the text after the brace scanned as plain text.
  scan_free_ctx(ctx->child);
  ctx->child = nullptr;
  ctx->state = 0;
  *io = close + 1;
  return -1;
}

// A limit of 0 means reading on until the input ends.
long scan(NQIOPlugIn *io, uint64_t limit = 0) { return scan_file(io, "mem", limit, 0, test_scanner); }

class ScanCtx : public ::testing::Test {
 protected:
  // The decoders' setup has to come before any scan that decodes, and TearDown undoes it after
  // each test.
  void SetUp() override { bt_decode_init(); }
  void TearDown() override {
    sapscan_debug_read_unit = 0x7FFFFFFF;
    bt_decode_fini();
  }
};

TEST_F(ScanCtx, VerdictsAreTheSameAtEveryReadUnit) {
  struct Case {
    std::string text;
    long verdict;
  };
  // 5000 bytes are more than the 4032 of one full read, so the word after the padding arrives in a
  // later read even at the largest unit.
  std::string pad(5000, '.');
  // The 3000 letters 'A' are 750 whole base64 groups and decode to 2250 zero bytes, so the groups
  // of the word behind them stay aligned. "{IEJB" decodes only to " BA" and has no verdict.
  const std::vector<Case> cases = {
      {"x BAD", 7},
      {"xBAD", 0},  // the byte before lies in the look-back at small read units
      {pad + " BAD", 7},
      {pad + "aBAD" + pad, 0},
      {"{IEJBRA==}", 8},         // " BAD" in base64
      {"{eEJBRA==}", 0},         // "xBAD"
      {pad + "{" + std::string(3000, 'A') + "IEJBRA==}", 8},  // a long value grows the child
      {"{IEJB", 0},
      {"BA", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.verdict, sapt::same_verdict_at_every_read_unit(c.text, [](NQIOPlugIn *io) { return scan(io); }))
        << c.text.substr(0, 40);
}

TEST_F(ScanCtx, RootBufferAndReads) {
  struct Case {
    size_t file_size;
    uint64_t limit;
    std::vector<uint32_t> asked, got;  // the reads until the end of input
  };
  // A limit below 4032 shortens the request itself. A larger one is only compared with the total
  // between reads: with 4100, the 4032 bytes of the first read are too few, so a second full
  // request follows and brings the total to 5000.
  const std::vector<Case> cases = {
      {100, 0, {4032, 4032}, {100, 0}},
      {5000, 0, {4032, 4032, 4032}, {4032, 968, 0}},
      {100, 100, {100}, {100}},
      {5000, 1024, {1024}, {1024}},
      {5000, 4032, {4032}, {4032}},
      {5000, 4100, {4032, 4032}, {4032, 968}},
  };
  for (const Case &c : cases) {
    MemIO m(std::string(c.file_size, '.'));
    EXPECT_EQ(0, scan(m.plugin(), c.limit));
    std::vector<uint32_t> asked, got;
    for (const MemIO::Call &k : m.calls)
      if (k.op == 'r') {
        asked.push_back(static_cast<uint32_t>(k.arg));
        got.push_back(k.result);
      }
    EXPECT_EQ(c.asked, asked) << c.file_size << " limit " << c.limit;
    EXPECT_EQ(c.got, got) << c.file_size << " limit " << c.limit;
  }
  // A small file of 100 bytes with a 100-byte limit gets a buffer of 164.
  MemIO m(std::string(100, '.'));
  // The debug unit caps each request, so the first read asks for 30 bytes instead of 4032.
  sapscan_debug_read_unit = 30;
  EXPECT_EQ(0, scan(m.plugin()));
  EXPECT_EQ(30, m.calls[1].arg);
}

long stall_scanner(scan_ctx_t *, const uint8_t *, const uint8_t *pos, size_t, const uint8_t **io, unsigned) {
  *io = pos;  // never consumes
  return 0;
}

long stuck_scanner(scan_ctx_t *ctx, const uint8_t *, const uint8_t *pos, size_t len, const uint8_t **io, unsigned) {
  if (ctx->flags & SCAN_F_EOF) {  // at the end the whole text is there: look for the word
    return memmem(pos, len, "BAD", 3) ? 3 : 0;
  }
  *io = pos;
  return -1;  // no progress: stuck
}

TEST_F(ScanCtx, AStalledScannerEndsInTheEndOfInputStep) {
  MemIO m(std::string(10000, 'x'));
  // Nothing is ever consumed, so the first read fills the buffer for good. The remaining 5968
  // bytes are never asked for, and the scan still ends with 0 instead of looping.
  EXPECT_EQ(0, scan_file(m.plugin(), "stall", 0, 0, stall_scanner));
  EXPECT_EQ(4032u, m.highest_read);  // the full buffer had no room for another read
}

TEST_F(ScanCtx, AStuckScannerIsMarkedOnceAndKeepsItsBuffer) {
  sapt::LogCapture log;
  MemIO m("abc BAD");
  // Seven bytes in units of four arrive as "abc " and "BAD", which gives the two log lines
  // expected below.
  sapscan_debug_read_unit = 4;
  EXPECT_EQ(3, scan_file(m.plugin(), "stuck", 0, 0, stuck_scanner));
  // Stuck on each read, the buffer kept whole: the end step sees "abc BAD".
  EXPECT_EQ(2u, log.count("scan html content failed (get stuck): state=0"));
  scan_ctx_t *c = scan_new_ctx(nullptr, 128, 0);
  // New data is written at the tail, and the tail is then moved past it. The bytes between
  // data_start and tail are the ones still to be scanned.
  memcpy(c->tail, "xyz", 3);
  c->tail += 3;
  EXPECT_EQ(-1, scan_buf(c, stuck_scanner, 0));
  EXPECT_TRUE(c->flags & SCAN_F_DONE);
  EXPECT_EQ(3, c->tail - c->data_start);
  scan_free_ctx(c);
}

TEST_F(ScanCtx, LookBackKeepsAtMost64BytesBeforeThePosition) {
  // The scanner consumes the 100 letters and stops at '0'. Of those letters only the last 64 stay
  // in front of data_start, and the ten digits remain unscanned.
  scan_ctx_t *c = scan_new_ctx(nullptr, 4096, 0);
  std::string text(100, 'a');
  text += "0123456789";
  memcpy(c->tail, text.data(), text.size());
  c->tail += text.size();
  auto consume_to_digit = [](scan_ctx_t *, const uint8_t *, const uint8_t *pos, size_t len, const uint8_t **io,
                             unsigned) -> long {
    *io = static_cast<const uint8_t *>(memchr(pos, '0', len));
    return 0;
  };
  EXPECT_EQ(0, scan_buf(c, consume_to_digit, 0));
  EXPECT_EQ(64, c->data_start - c->mark);
  EXPECT_EQ(std::string(64, 'a'), std::string(reinterpret_cast<char *>(c->mark), 64));
  EXPECT_EQ("0123456789", std::string(reinterpret_cast<char *>(c->data_start), c->tail - c->data_start));
  scan_free_ctx(c);
}

// The root counts the contexts of its whole tree, itself included, so 63 descendants reach the
// limit at any depth. New contexts and forks are then both refused with a null pointer.
TEST_F(ScanCtx, SixtyFourContextsPerTree) {
  scan_ctx_t *root = scan_new_ctx(nullptr, 128, 0);
  std::vector<scan_ctx_t *> kids;
  scan_ctx_t *parent = root;
  for (int i = 0; i < 63; ++i) {
    scan_ctx_t *k = scan_new_ctx(parent, 128, 0);
    ASSERT_NE(nullptr, k) << i;
    kids.push_back(k);
    // Moving down after every second context builds a tree with both siblings and depth, so the
    // count is tested across levels.
    if (i % 2) parent = k;
  }
  EXPECT_EQ(64, root->ctx_count);
  EXPECT_EQ(nullptr, scan_new_ctx(root, 128, 0));
  EXPECT_EQ(nullptr, scan_fork_new(root, 0, pre_scan_copy, test_scanner));
  // The last context made has no descendants, so it can be freed by itself, and its slot can be
  // used again at once.
  scan_free_ctx(kids.back());
  kids.pop_back();
  scan_ctx_t *again = scan_new_ctx(root, 128, 0);
  EXPECT_NE(nullptr, again);
  kids.push_back(again);
  // Later contexts hang below earlier ones, so going backwards frees each child before its parent.
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) scan_free_ctx(*it);
  EXPECT_EQ(1, root->ctx_count);
  EXPECT_EQ(nullptr, scan_new_ctx(nullptr, 64, 0));  // no room beyond the look-back
  scan_free_ctx(root);
}

TEST_F(ScanCtx, ClonesCopyStateAndTheDecoderChildsState) {
  scan_ctx_t *root = scan_new_ctx(nullptr, 128, 0);
  root->flags = SCAN_F_RIGHT | SCAN_F_IGNORED | SCAN_F_EOF | 0x5;
  root->state = 6;
  root->state_value = 42;
  root->elem_token = 1;
  root->block_token = 33;
  root->child = scan_new_ctx(root, 128, 0);
  root->child->state = 3;
  root->child->flags = 0x80;
  // A plain new context takes over the two inherited flags and the block token but starts in state
  // 0. The end-of-input flag and the low bits 0x5 stay behind; only a clone copies them.
  scan_ctx_t *plain = scan_new_ctx(root, 128, 0);
  EXPECT_EQ(SCAN_F_RIGHT | SCAN_F_IGNORED, plain->flags);
  EXPECT_EQ(0u, plain->state);
  EXPECT_EQ(33, plain->block_token);
  EXPECT_EQ(-1, plain->sniffed_encoding);
  EXPECT_EQ(1, plain->depth);
  scan_ctx_t *clone = scan_new_ctx(root, 128, SCAN_NEW_CLONE);
  EXPECT_EQ(root->flags, clone->flags);
  EXPECT_EQ(6u, clone->state);
  EXPECT_EQ(42u, clone->state_value);
  ASSERT_NE(nullptr, clone->child);
  EXPECT_EQ(3u, clone->child->state);
  EXPECT_EQ(0x80u, clone->child->flags);
  // The five are the root, its child, the plain context, the clone and the clone's own child.
  // Freeing the clone releases its child too, so two remain in the end.
  EXPECT_EQ(5, root->ctx_count);
  scan_free_ctx(clone);
  scan_free_ctx(plain);
  EXPECT_EQ(2, root->ctx_count);
  // Allocation failures at every step leave nothing behind.
  for (long n = 0; n < 4; ++n) {
    sapscan_testing_fail_alloc_after(n);
    scan_ctx_t *c = scan_new_ctx(root, 128, SCAN_NEW_CLONE);
    EXPECT_EQ(nullptr, c) << n;
    EXPECT_EQ(2, root->ctx_count);
  }
  sapscan_testing_fail_alloc_after(-1);
  scan_free_ctx(root);
  scan_free_ctx(nullptr);
}

long deferred_scanner(scan_ctx_t *ctx, const uint8_t *, const uint8_t *pos, size_t len, const uint8_t **io,
                      unsigned) {
  // The fork is made on the first call only; later calls find it in the context and leave it
  // alone.
  if (!ctx->forks) {
    scan_fork_t *f = scan_fork_new(ctx, 0, pre_scan_copy, test_scanner);
    f->ctx->comment_verdict = 9;  // as the comment fork leaves it
    ctx->forks = f;
  }
  const uint8_t *hit = static_cast<const uint8_t *>(memmem(pos, len, "BAD", 3));
  *io = pos + len;
  return hit ? 7 : 0;
}

TEST_F(ScanCtx, AForksDeferredVerdictOnlyAtTheEndOfInput) {
  sapt::LogCapture log;
  MemIO none("just text");
  // Without the word, the fork's 9 becomes the result once the input has ended. With the word, the
  // direct verdict 7 wins although the fork already holds its 9.
  EXPECT_EQ(9, scan_file(none.plugin(), "d", 0, 0, deferred_scanner));
  EXPECT_EQ(1u, log.count("scan_eval_ctx(): matched[0]=9 of ctx(0,1)"));
  MemIO found("text BAD");
  EXPECT_EQ(7, scan_file(found.plugin(), "d", 0, 0, deferred_scanner));
}

TEST_F(ScanCtx, FileAccessFaultsEndReadingButBufferedDataIsScanned) {
  sapt::LogCapture log;
  {
    MemIO m(" BAD");
    // The text would give 7 if it were read, so the 0 shows that a failed seek ends the scan
    // before the first read. Landing at another position, as in the next block, has the same
    // effect.
    m.seek_rc = -3;
    EXPECT_EQ(0, scan(m.plugin()));
    EXPECT_EQ(0u, m.reads());
    EXPECT_EQ(1u, log.count("nqioplugin->cf_Seek() = -3 failed"));
  }
  {
    MemIO m(" BAD");
    m.seek_lands = 2;
    EXPECT_EQ(0, scan(m.plugin()));
    EXPECT_EQ(0u, m.reads());
  }
  {
    MemIO m(" BAD and more");
    // The word ends at offset 4, before the error at 6, so it is found although the first read is
    // cut after " BA". In m2 it starts at offset 7, behind the error, and is never seen.
    m.read_error_at = 6;
    m.read_caps = {3};
    EXPECT_EQ(7, scan(m.plugin()));  // found in what came before the error
    MemIO m2("123456 BAD");
    m2.read_error_at = 6;
    EXPECT_EQ(0, scan(m2.plugin()));
    EXPECT_GE(log.count("nqioplugin->cf_Read(4032) = -5 failed: 0"), 1u);
  }
  {
    // A read that claims more than it was asked for is not trusted.
    MemIO m(" BAD");
    m.overclaim = 5000;
    EXPECT_EQ(0, scan(m.plugin()));
    EXPECT_EQ(1u, m.reads());
  }
  {
    MemIO m(" BAD");
    // A file object without a read function counts as empty input instead of being called through
    // the null pointer.
    m.io.read = nullptr;
    EXPECT_EQ(0, scan(m.plugin()));
  }
}

TEST_F(ScanCtx, NextBufGrowsDropsAndRespectsDone) {
  sapt::LogCapture log;
  scan_ctx_t *root = scan_new_ctx(nullptr, 128, 0);
  scan_ctx_t *c = root->child = scan_new_ctx(root, 128, 0);
  const std::string big(1000, 'z');
  long found = 0;
  // Of the 128 bytes, 64 are kept for the look-back, so 1000 bytes of input need 936 more. The
  // return value is the input used, and total counts what was taken in.
  EXPECT_EQ(big.size(), scan_next_buf(c, pre_scan_copy, child_scanner, sapt::u8(big), big.size(), 0, 0, 0, &found));
  EXPECT_EQ(1000u, c->total);
  EXPECT_EQ(1u, log.count("scan_increase_buf(936) done"));
  // Growth that fails drops the input and says so.
  sapscan_testing_fail_alloc_after(0);
  const std::string bigger(9000, 'z');
  // The whole length is returned although nothing was stored, so the caller moves on instead of
  // offering the same bytes again. The unchanged total shows the loss: 9000 bytes against room for
  // 1000 would have needed 8000 more.
  EXPECT_EQ(bigger.size(), scan_next_buf(c, pre_scan_copy, child_scanner, sapt::u8(bigger), bigger.size(), 0, 0, 0,
                                         &found));
  sapscan_testing_fail_alloc_after(-1);
  EXPECT_EQ(1000u, c->total);
  EXPECT_EQ(1u, log.count("scan_increase_buf(8000) failed: -12"));
  // A finished context without forks keeps nothing more.
  c->flags |= SCAN_F_DONE;
  // The word is in this input, yet found stays 0, because a finished context reports the bytes as
  // used without scanning them.
  EXPECT_EQ(5u, scan_next_buf(c, pre_scan_copy, child_scanner, sapt::u8(" BAD "), 5, 0, 0, 0, &found));
  EXPECT_EQ(1000u, c->total);
  EXPECT_EQ(0, found);
  // It says so once, at debug level; another finished context says it too.
  EXPECT_EQ(9u, scan_next_buf(c, pre_scan_copy, child_scanner, sapt::u8("more BAD "), 9, 0, 0, 0, &found));
  EXPECT_EQ(1u, log.count("7:[0:1]:scan_next_buf(5) dropped: context done"));
  EXPECT_EQ(1u, log.count("dropped: context done"));
  scan_ctx_t *other = scan_new_ctx(c, 128, 0);
  other->flags |= SCAN_F_DONE;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(3u, scan_next_buf(other, pre_scan_copy, child_scanner, sapt::u8("abc"), 3, 0, 0, 0, &found));
  EXPECT_EQ(1u, log.count("7:[0:2]:scan_next_buf(3) dropped: context done"));
  EXPECT_EQ(2u, log.count("dropped: context done"));
  scan_free_ctx(other);
  // A null context uses nothing and is logged, so a scanner whose child could not be made may
  // still call this.
  EXPECT_EQ(0u, scan_next_buf(nullptr, pre_scan_copy, child_scanner, sapt::u8("x"), 1, 0, 0, 0, &found));
  EXPECT_EQ(1u, log.count("[NULL]:invalid context"));
  scan_free_ctx(root);
}

TEST_F(ScanCtx, NextBufCollectsIntoTheParentUpTo4095Bytes) {
  scan_ctx_t *root = scan_new_ctx(nullptr, 128, 0);
  scan_ctx_t *c = root->child = scan_new_ctx(root, 128, 0);
  c->flags |= SCAN_F_COLLECT;
  long found = 0;
  const std::string part(4000, 'h');
  scan_next_buf(c, pre_scan_copy, stall_scanner, sapt::u8(part), part.size(), 0, 0, 0, &found);
  scan_next_buf(c, pre_scan_copy, stall_scanner, sapt::u8("0123456789"), 10, 0, 0, 0, &found);
  ASSERT_EQ(4010u, root->collected_len);
  // A piece that doesn't fit is left out whole, not cut: 4010 and 100 would make 4110. The flag
  // sits on the child, but the text gathers in its parent.
  scan_next_buf(c, pre_scan_copy, stall_scanner, sapt::u8(part), 100, 0, 0, 0, &found);  // would pass 4095
  EXPECT_EQ(4010u, root->collected_len);
  // Building the string from a bare pointer works only because the collected text is kept
  // zero-terminated.
  EXPECT_EQ("0123456789", std::string(root->collected + 4000));
  scan_free_ctx(root);
}

TEST_F(ScanCtx, SniffedUtf16GetsAForkOfItsOwn) {
  sapt::LogCapture log;
  scan_ctx_t *root = scan_new_ctx(nullptr, 128, 0);
  scan_ctx_t *c = root->child = scan_new_ctx(root, 128, 0);
  auto u16_scanner = [](scan_ctx_t *, const uint8_t *, const uint8_t *pos, size_t len, const uint8_t **io,
                        unsigned e) -> long {
    const std::string word = sapt::enc(" BAD", e);
    // The word takes 8 bytes in UTF-16, so up to 7 bytes at the end are left unconsumed and a word
    // split between two calls is still found. Adding e to 40 makes the verdict show which encoding
    // the scanner was given.
    const void *hit = memmem(pos, len, word.data(), word.size());
    *io = pos + len - (len < word.size() ? len : word.size() - 1);
    return hit ? 40 + static_cast<long>(e) : 0;
  };
  const std::string text = sapt::enc("see the BAD word here, and more text after it, enough of it to tell the byte order", 1);
  long found = 0;
  // The -1 says that the encoding is not known. The six bytes held back here are not sent again;
  // the second call continues at offset 6.
  scan_next_buf(c, pre_scan_copy, u16_scanner, sapt::u8(text), 6, 0, -1, 0, &found);
  EXPECT_EQ(-1, c->sniffed_encoding);  // too little to decide: the data waits
  EXPECT_EQ(0, found);
  scan_next_buf(c, pre_scan_copy, u16_scanner, sapt::u8(text) + 6, text.size() - 6, 0, -1, 0, &found);
  EXPECT_EQ(1, c->sniffed_encoding);
  EXPECT_EQ(41, found);
  EXPECT_EQ(1u, log.count("Forked sniffed encoding stream - ctx(1,2)"));
  scan_free_ctx(root);
}

TEST_F(ScanCtx, DecodersAppendAtTheTail) {
  scan_ctx_t *c = scan_new_ctx(nullptr, 70, 0);  // six bytes of room
  size_t out = 0;
  // Only six of the eight bytes fit, so six are reported as used and the caller still holds "gh".
  EXPECT_EQ(6u, pre_scan_copy(c, sapt::u8("abcdefgh"), 8, &out, 0, 0));
  EXPECT_EQ(6u, out);
  scan_free_ctx(c);
  c = scan_new_ctx(nullptr, 128, 0);
  EXPECT_EQ(4u, pre_scan_url_decode(c, sapt::u8("%41b"), 4, &out, 0, 0));
  EXPECT_EQ(4u, pre_scan_base64_decode(c, sapt::u8("QUJD"), 4, &out, 0, 0));
  // The UTF-7 run survives between calls in the context's flag.
  EXPECT_EQ(1u, pre_scan_utf7_decode(c, sapt::u8("+AG"), 3, &out, 0, 0));
  // Only the '+' was used: "AG" carries 12 bits, too few for a 16-bit unit, so it is offered again
  // with the next letter. "AGE" has 18 bits, of which the first 16 are 0061, the letter 'a', and
  // '-' ends the run.
  EXPECT_TRUE(c->flags & SCAN_F_UTF7_SHIFT);
  EXPECT_EQ(4u, pre_scan_utf7_decode(c, sapt::u8("AGE-"), 4, &out, 0, 1));
  EXPECT_FALSE(c->flags & SCAN_F_UTF7_SHIFT);
  EXPECT_EQ("AbABCa", std::string(reinterpret_cast<char *>(c->data_start), c->tail - c->data_start));
  EXPECT_TRUE(scan_is_letter(sapt::u8(sapt::enc("q", 2)), 2));
  // Both bytes have to agree: 71 alone is 'q', but 71 and 01 together form another character.
  EXPECT_FALSE(scan_is_letter(sapt::u8("q\x01"), 1));
  scan_free_ctx(c);
}

}  // namespace
