// The active-content driver with a scripted HTML step: the fork each
// request makes, the order forks are fed in, their backlog, deferred
// verdicts, the IE-mode look-back text and refused forks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sapscan.h"
#include "sapscan_test_util.h"
#include "sapscan_testing.h"

namespace {

// The scripted HTML step. In the root: "F<k>" asks for a fork of kind k
// (position kept, as the real scanner does, unless the kind's fork is
// already there: then the marker is passed; kinds 4 and 5 move past it
// first), "R" is verdict 1. In a fork: "V" is verdict 50 + kind; "W" holds
// the rest of its input unconsumed (a construct that waits for more).
uint64_t bit_of(int k) {
  switch (k) {
    case 2: return SCAN_F_FORK_SERVER;
    case 3: return SCAN_F_FORK_IEMODE;
    case 6: return SCAN_F_FORK_COMMENT;
    case 7: return SCAN_F_FORK_UTF7;
    case 8: return SCAN_F_FORK_PCDATA;
    case 9: return SCAN_F_FORK_IGNORED;
    case 10: return SCAN_F_FORK_QUOTE;
    default: return 0;
  }
}

long scripted_html(scan_ctx_t *ctx, const uint8_t *, const uint8_t *pos, size_t len, const uint8_t **io, unsigned) {
  const uint8_t *end = pos + len;
  for (const uint8_t *p = pos; p < end; ++p) {
    if (ctx->kind == 0 && ctx->depth == 0) {
      if (*p == 'R') {
        *io = p;
        return 1;
      }
      if (*p == 'F') {
        if (p + 1 >= end) {
          *io = p;
          return 0;
        }
        if (p[1] != 'X' && (p[1] < '2' || p[1] > '9')) continue;
        int k = p[1] == 'X' ? 10 : p[1] - '0';
        if (k == 4 || k == 5) {
          *io = p + 2;
          return -k;
        }
        if (ctx->flags & bit_of(k)) {
          *io = p + 2;
          return -1;
        }
        *io = p;
        return -k;
      }
    } else {
      if (*p == 'V') {
        *io = p;
        return 50 + ctx->kind;
      }
      if (*p == 'W') {
        *io = p;
        return 0;
      }
    }
  }
  *io = end;
  return 0;
}

long scripted_asp(scan_ctx_t *, const uint8_t *, const uint8_t *pos, size_t len, const uint8_t **io, unsigned) {
  const void *hit = memchr(pos, 'S', len);
  *io = pos + len;
  return hit ? 5 : 0;
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    sapscan_scan_init();
    sapscan_testing_set_markup(scripted_html, scripted_asp);
  }
  void TearDown() override {
    sapscan_testing_set_markup(nullptr, nullptr);
    sapscan_scan_fini();
    sapscan_debug_read_unit = 0x7FFFFFFF;
  }
  static long scan(const std::string &text) {
    return sapt::same_verdict_at_every_read_unit(
        text, [](NQIOPlugIn *io) { return sapscan_scan_text(io, "t", 0, 0); });
  }
};

scan_ctx_t *root_with(const std::string &text) {
  scan_ctx_t *root = scan_new_ctx(nullptr, 4096, 0);
  memcpy(root->tail, text.data(), text.size());
  root->tail += text.size();
  root->total = text.size();
  return root;
}

TEST_F(Driver, EachRequestMakesItsFork) {
  struct Case {
    char k;
    unsigned kind;
    scan_decode_fn_t decoder;
    bool runs_driver;
    bool clone;
    uint64_t fork_flags;
    int state;  // -1: as cloned
    uint64_t parent_bit;
  };
  const std::vector<Case> cases = {
      {'2', 2, pre_scan_copy, false, false, 0, 0, SCAN_F_FORK_SERVER},
      {'3', 3, pre_scan_strip_nul, true, true, SCAN_F_RIGHT, -1, SCAN_F_FORK_IEMODE},
      {'4', 4, pre_scan_strip_nul, true, false, SCAN_F_RIGHT | HTML_F_COND_HIDDEN, 8, SCAN_F_FORK_COND_HIDDEN},
      {'5', 5, pre_scan_strip_nul, true, false, SCAN_F_RIGHT | HTML_F_COND_REVEAL, 8, SCAN_F_FORK_COND_REVEAL},
      {'6', 6, pre_scan_strip_nul, true, false, SCAN_F_RIGHT, 8, SCAN_F_FORK_COMMENT},
      {'7', 7, pre_scan_utf7_decode, true, true, SCAN_F_UTF7, -1, SCAN_F_FORK_UTF7},
      {'8', 8, pre_scan_copy, true, true, 0, -1, SCAN_F_FORK_PCDATA},
      {'9', 9, pre_scan_strip_nul, true, false, SCAN_F_RIGHT | SCAN_F_IGNORED, 0, SCAN_F_FORK_IGNORED},
      {'X', 10, pre_scan_strip_nul, true, false, SCAN_F_RIGHT, 0, SCAN_F_FORK_QUOTE},
  };
  for (const Case &c : cases) {
    scan_ctx_t *root = root_with(std::string("ab F") + c.k + " cd");
    root->state = 5;  // a clone starts here
    root->elem_token = 33;
    root->flags |= 0x3;
    scan_buf(root, scan_bin_buf_for_active_content, 0);
    ASSERT_NE(nullptr, root->forks) << c.k;
    scan_fork_t *f = root->forks;
    EXPECT_EQ(c.kind, f->ctx->kind);
    EXPECT_EQ(c.decoder, f->decoder) << c.k;
    EXPECT_EQ(c.runs_driver, f->scanner == scan_bin_buf_for_active_content) << c.k;
    EXPECT_EQ(c.fork_flags, f->ctx->flags & c.fork_flags) << c.k;
    EXPECT_EQ(c.clone, (f->ctx->flags & 0x3) == 0x3) << c.k;
    EXPECT_EQ(c.state < 0 ? 5u : static_cast<uint32_t>(c.state), f->ctx->state) << c.k;
    EXPECT_EQ(c.parent_bit, root->flags & c.parent_bit) << c.k;
    if (c.kind == 9) {
      EXPECT_EQ(33, f->ctx->block_token);
      EXPECT_EQ(0, f->ctx->elem_token);
    }
    EXPECT_EQ(2, root->ctx_count);
    scan_free_ctx(root);
  }
}

TEST_F(Driver, ForksAreFedNewestFirstAndAFindingEndsTheScan) {
  scan_ctx_t *root = root_with("F4F5F8 tail");
  scan_buf(root, scan_bin_buf_for_active_content, 0);
  ASSERT_NE(nullptr, root->forks);
  EXPECT_EQ(8, root->forks->ctx->kind);
  EXPECT_EQ(5, root->forks->next->ctx->kind);
  EXPECT_EQ(4, root->forks->next->next->ctx->kind);
  scan_free_ctx(root);
  struct Case {
    std::string text;
    long verdict;
  };
  const std::vector<Case> cases = {
      {"F4 xx V", 54}, {"F5F8 V", 58}, {"F2 S", 5}, {"F3 V", 53}, {"F9 V", 59}, {"F7 V", 57}, {"x R", 1}, {"xx", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(c.verdict, scan(c.text)) << c.text;
}

TEST_F(Driver, CommentAndQuoteForksHoldTheirVerdictToTheEnd) {
  struct Case {
    std::string text;
    long verdict;
  };
  const std::vector<Case> cases = {
      {"F6 V then text", 56},
      {"FX V then text", 60},
      {"F6 V then R", 1},  // a later finding of the root wins
      {"F6 text", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(c.verdict, scan(c.text)) << c.text;
  // The first verdict is kept; the fork is gone and its bit cleared.
  scan_ctx_t *root = root_with("F6 V more");
  EXPECT_EQ(0, scan_buf(root, scan_bin_buf_for_active_content, 0));
  EXPECT_EQ(56, root->comment_verdict);
  memcpy(root->tail, "x", 1);
  root->tail += 1;
  scan_buf(root, scan_bin_buf_for_active_content, 0);
  EXPECT_EQ(nullptr, root->forks);
  EXPECT_FALSE(root->flags & SCAN_F_FORK_COMMENT);
  scan_free_ctx(root);
}

TEST_F(Driver, BacklogIsOfferedAgainAndLostBytesEndTheFork) {
  // The UTF-7 fork's decoder holds a cut group back: the driver offers it
  // again from the parent's look-back with the bytes behind it ("+AFY-" is
  // "V" in UTF-7), at every read unit.
  EXPECT_EQ(57, scan("F7 +AFY- tail"));
  EXPECT_EQ(57, scan("F7 " + std::string(100, 'x') + "+AFY- tail"));

  // Bytes that are no longer there end the fork.
  sapt::LogCapture log;
  scan_ctx_t *root = root_with("F4 abc");
  scan_buf(root, scan_bin_buf_for_active_content, 0);
  ASSERT_NE(nullptr, root->forks);
  root->forks->backlog = 100;
  const uint8_t *end = nullptr;
  memcpy(root->tail, "more", 4);
  root->tail += 4;
  EXPECT_EQ(0, scan_bin_buf_for_active_content(root, root->tail - 10, root->tail - 4, 4, &end, 0));
  EXPECT_EQ(1u, log.count("scan_righ ctx(4,1): can't backward(100)"));
  EXPECT_TRUE(root->forks->ctx->flags & SCAN_F_DONE);
  EXPECT_EQ(0, scan_bin_buf_for_active_content(root, root->mark, root->tail, 0, &end, 0));
  EXPECT_EQ(nullptr, root->forks);  // destroyed at the next step
  scan_free_ctx(root);
}

TEST_F(Driver, IeModeForkCopiesTheConstructBeforeThePosition) {
  struct Case {
    uint32_t state;
    uint64_t flags;
    std::string before;  // bytes before the request's position
    std::string copied;
    uint32_t fork_state;
  };
  const std::vector<Case> cases = {
      {1, HTML_F_META, "x <p><scr", "<scr", 0},
      {9, HTML_F_RAW_TEXT, "<title>ab</tit", "</tit", 9},
      {3, HTML_F_ATTR_URI, "<a b='1' onc", "onc", 2},
      {6, HTML_F_DQUOTE, "<a href=\"java", "java", 6},
      {6, 0, "<a href=java", "java", 6},
      {7, 0, "<!-- abc-", "bc-", 7},
      {2, 0, "<a ", "", 2},
      {1, 0, "no tag here", "", 1},
  };
  for (const Case &c : cases) {
    scan_ctx_t *root = root_with(c.before + std::string(1, '\0') + "ipt>");
    root->state = c.state;
    root->flags = c.flags;
    // A step that asks for the IE-mode fork at the NUL.
    auto at_nul = [](scan_ctx_t *ctx, const uint8_t *, const uint8_t *pos, size_t len, const uint8_t **io,
                     unsigned) -> long {
      const uint8_t *nul = static_cast<const uint8_t *>(memchr(pos, 0, len));
      if (!nul || (ctx->flags & SCAN_F_FORK_IEMODE)) {
        *io = pos + len;
        return 0;
      }
      *io = nul;
      return -3;
    };
    sapscan_testing_set_markup(at_nul, nullptr);
    scan_buf(root, scan_bin_buf_for_active_content, 0);
    ASSERT_NE(nullptr, root->forks);
    scan_ctx_t *f = root->forks->ctx;
    // The fork read the copied text, then "ipt>" without the NUL.
    EXPECT_EQ(c.copied + "ipt>", std::string(reinterpret_cast<char *>(f->mark), f->tail - f->mark)) << c.before;
    EXPECT_EQ(c.fork_state, f->state) << c.before;
    if (c.state == 1) {
      EXPECT_FALSE(f->flags & HTML_F_META);
      EXPECT_EQ(0, f->elem_token);
    }
    scan_free_ctx(root);
  }
  sapscan_testing_set_markup(scripted_html, scripted_asp);
}

TEST_F(Driver, RefusedForksLetTheRootGoOn) {
  sapt::LogCapture log;
  // 63 forks fill the tree; the comment and quote requests after them are
  // refused, the root goes on as if forked and still finds the later "R".
  std::string text;
  for (int i = 0; i < 63; ++i) text += "F4";
  for (int i = 0; i < 70; ++i) text += i % 2 ? "F6 " : "FX ";
  text += " R";
  MemIO m(text);
  EXPECT_EQ(1, sapscan_scan_text(m.plugin(), "t", 0, 0));
  EXPECT_EQ(1u, log.count("Fork open quote refused"));
  EXPECT_EQ(1u, log.count("refused"));  // logged once per context
  EXPECT_EQ(0u, log.count("get stuck"));
  // Memory short: the same.
  scan_ctx_t *root = root_with("F6 R");
  sapscan_testing_fail_alloc_after(0);
  long r = scan_buf(root, scan_bin_buf_for_active_content, 0);
  sapscan_testing_fail_alloc_after(-1);
  EXPECT_EQ(1, r);
  EXPECT_TRUE(root->flags & SCAN_F_FORK_COMMENT);
  scan_free_ctx(root);
}

// Every context forks a cond-hidden stream at each "H"; the root opens an
// IE-mode fork at "F3" and a comment fork at "F6", whose "V" is held back.
long nesting_html(scan_ctx_t *ctx, const uint8_t *, const uint8_t *pos, size_t len, const uint8_t **io, unsigned) {
  const uint8_t *end = pos + len;
  for (const uint8_t *p = pos; p < end; ++p) {
    if (ctx->depth == 0 && *p == 'F') {
      if (p + 1 >= end) {
        *io = p;
        return 0;
      }
      const int k = p[1] - '0';
      if (ctx->flags & bit_of(k)) {
        *io = p + 2;
        return -1;
      }
      *io = p;
      return -k;
    }
    if (ctx->depth > 0 && *p == 'H') {
      *io = p + 1;
      return -4;
    }
    if (ctx->kind == SCAN_KIND_COMMENT && *p == 'V') {
      *io = p;
      return 56;
    }
  }
  *io = end;
  return 0;
}

TEST_F(Driver, ForksOfForksLeaveTheRootItsReserve) {
  sapt::LogCapture log;
  sapscan_testing_set_markup(nesting_html, scripted_asp);
  // The forks of the IE-mode fork fork in turn at every "H": they stop short
  // of the limit, and the root's own comment fork is still made.
  EXPECT_EQ(56, sapscan_scan_text(MemIO("F3" + std::string(60, 'H') + " F6 V").plugin(), "t", 0, 0));
  EXPECT_GT(log.count("Fork cond hidden stream refused"), 0u);
  EXPECT_EQ(0u, log.count("Fork open ml comment stream refused"));

  // The same limits through scan_new_ctx: below a fork of a fork up to 40
  // contexts, for the root's own readings up to 64.
  scan_ctx_t *root = scan_new_ctx(nullptr, 4096, 0);
  scan_ctx_t *d1 = scan_new_ctx(root, 128, 0);
  d1->kind = SCAN_KIND_IEMODE;
  scan_ctx_t *d2 = scan_new_ctx(d1, 128, 0);
  d2->kind = SCAN_KIND_COND_HIDDEN;
  std::vector<scan_ctx_t *> made;
  while (scan_ctx_t *c = scan_new_ctx(d2, 128, 0)) made.push_back(c);
  EXPECT_EQ(SCAN_MAX_CTX - SCAN_ROOT_RESERVE, root->ctx_count);
  while (scan_ctx_t *c = scan_new_ctx(d1, 128, 0)) made.push_back(c);
  EXPECT_EQ(SCAN_MAX_CTX, root->ctx_count);
  EXPECT_EQ(nullptr, scan_new_ctx(root, 128, 0));
  for (scan_ctx_t *c : made) scan_free_ctx(c);
  scan_free_ctx(d2);
  scan_free_ctx(d1);
  EXPECT_EQ(1, root->ctx_count);
  scan_free_ctx(root);
}

TEST_F(Driver, EmptyEntriesConsumeAndFindNothing) {
  sapscan_testing_set_markup(nullptr, nullptr);
  MemIO m("<script>alert(1)</script>");
  EXPECT_EQ(0, sapscan_scan_text(m.plugin(), "t", 0, 0));
  scan_ctx_t *root = root_with("x");
  scan_mark_fork_done(root, SCAN_KIND_COMMENT);  // none there: nothing happens
  scan_free_ctx(root);
}

}  // namespace
