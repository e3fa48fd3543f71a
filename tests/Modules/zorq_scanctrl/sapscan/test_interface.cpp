// The scanner interface: encoding guess, entry points, matchers across
// init and fini, and short decoded text that is sniffed at the end.
#include <gtest/gtest.h>

#include <string>

#include "sapscan.h"
#include "sapscan_test_util.h"

namespace {

// Calls the scanner's entry points directly on in-memory input and compares their return values
// and outputs. The matchers are shared state built by sapscan_scan_init and emptied by
// sapscan_scan_fini, so the fixture brackets each test with the two. The last test drives
// scan_next_buf with its own small scanner instead of the markup one.
class Interface : public ::testing::Test {
 protected:
  void SetUp() override { sapscan_scan_init(); }
  void TearDown() override { sapscan_scan_fini(); }
};

TEST_F(Interface, EncodingGuess) {
  struct Case {
    std::string data;
    int seek_rc;
    int result, out;
  };
  std::string wide;
  // The explicit length 2 keeps the NUL, giving 200 bytes of UTF-16LE without a byte-order mark.
  for (int i = 0; i < 100; ++i) wide += std::string("a\0", 2);
  // A UTF-16 byte-order mark sets both the result and out; for the unmarked wide text only out
  // becomes 1.
  const std::vector<Case> cases = {
      {"\xFF\xFEh\0i\0", 0, 1, 1},
      {"\xFE\xFF\0h\0i", 0, 2, 2},
      {"\xEF\xBB\xBFhello", 0, 0, 0},
      {wide, 0, 0, 1},
      {"plain text, long enough", 0, 0, 0},
      {"", 0, 0, 0},
      {"\xFF\xFEh\0", -1, 0, 0},
      {"x", 0, 0, 0},
  };
  for (const Case &c : cases) {
    MemIO m(c.data);
    m.seek_rc = c.seek_rc;
    int out = -9;
    EXPECT_EQ(c.result, sapscan_get_encoding(m.plugin(), &out)) << c.data.size();
    EXPECT_EQ(c.out, out) << c.data.size();
  }
  MemIO m("\xFF\xFE");
  // A seek that lands at 5 counts as failed, so the mark is ignored.
  m.seek_lands = 5;
  int out = -9;
  EXPECT_EQ(0, sapscan_get_encoding(m.plugin(), &out));
  EXPECT_EQ(0, out);
}

TEST_F(Interface, GifJarCheckReadsOnlyTheSignature) {
  struct Case {
    std::string data;
    long verdict;
  };
  const std::vector<Case> cases = {
      {"GIF89a" + std::string(5000, 'x'), 1}, {"GIF87a", 1}, {"PK\x03\x04" + std::string(100, 'x'), 0},
      {"GIF8", 0}, {"", 0}, {"xGIF89a", 0},
  };
  for (const Case &c : cases) {
    MemIO m(c.data);
    EXPECT_EQ(c.verdict, sapscan_scan_gifar_jar(m.plugin(), "j", 0)) << c.data.substr(0, 8);
    // Holds for the 5006-byte input too: the verdict rests on the first six bytes.
    EXPECT_LE(m.highest_read, 6u);
  }
}

TEST_F(Interface, MatchersWorkAfterFiniAndInitAgain) {
  for (int round = 0; round < 2; ++round) {
    const bt_str_t *e = nullptr;
    // Eight characters in UTF-16LE make the 16 bytes passed.
    EXPECT_EQ(0, bt_gstrs_match(&bt_gstrs_html_script_tags[1], sapt::u8(sapt::enc("<SCRIPT ", 1)), 16, 0, &e));
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(1, e->token);
    int matched = 0;
    bt_str_match(&bt_str_pkzip, sapt::u8("PK\x03\x04"), 4, &matched);
    EXPECT_EQ(1, matched);
    EXPECT_EQ(0x100, bt_chars_html_chars['<']);
    uint8_t out[4];
    size_t n = sizeof out;
    bt_html_decode(sapt::u8("&lt;"), 4, out, &n, 0, BT_HTML_FINAL);
    EXPECT_EQ(1u, n);
    sapscan_scan_fini();
    EXPECT_EQ(0u, bt_gstrs_html_script_tags[1].count);
    // Leaves the matchers built for the next round and for TearDown's fini.
    sapscan_scan_init();
  }
}

// Reports all input as consumed and returns 3 if "BAD" occurs, in the given encoding, within this
// one buffer.
long word_scanner(scan_ctx_t *, const uint8_t *, const uint8_t *pos, size_t len, const uint8_t **io, unsigned enc) {
  const std::string w = sapt::enc("BAD", enc);
  const void *hit = memmem(pos, len, w.data(), w.size());
  *io = pos + len;
  return hit ? 3 : 0;
}

TEST_F(Interface, ShortDecodedTextIsSniffedAtTheEnd) {
  struct Case {
    std::string text;
    bool eof_with_text;  // the end flag comes with the text, else with an empty call
  };
  // "B\0A\0D\0" matches only if the scanner is called with encoding 1, so a result of 3 also
  // proves the guess.
  const std::vector<Case> cases = {
      {"a BAD!", true},
      {"a BAD!", false},
      {"ab" + std::string(1, '\0') + std::string(30, 'x') + " BAD " + std::string(22, 'y'), false},  // 60 bytes
      {std::string("B\0A\0D\0", 6), false},  // UTF-16LE after all
  };
  for (const Case &c : cases) {
    scan_ctx_t *root = scan_new_ctx(nullptr, 128, 0);
    scan_ctx_t *child = root->child = scan_new_ctx(root, 128, 0);
    long found = 0;
    if (c.eof_with_text) child->flags |= SCAN_F_EOF;
    scan_next_buf(child, pre_scan_copy, word_scanner, sapt::u8(c.text), c.text.size(), 0, -1, 0, &found);
    if (!c.eof_with_text) {
      // Nothing is scanned yet: the text is too short to tell its encoding and is held back.
      EXPECT_EQ(0, found) << c.text.size();
      child->flags |= SCAN_F_EOF;
      // This call brings no bytes, so a hit can only come from text kept by the first call.
      scan_next_buf(child, pre_scan_copy, word_scanner, nullptr, 0, 0, -1, 1, &found);
    }
    EXPECT_EQ(3, found) << c.text.size();
    scan_free_ctx(root);
  }
}

}  // namespace
