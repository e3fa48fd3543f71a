// Text toolkit: code points, numbers, classes, matchers and decoders, each
// family as one table, in the three encodings where it applies.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bt_text.h"
#include "sapscan_testing.h"
#include "sapscan_test_util.h"

using sapt::enc;
using sapt::u8;

namespace {

// Checks the bt_ text functions against tables of inputs and exact results, mostly repeated for
// encoding 0 (8-bit), 1 (UTF-16LE) and 2 (UTF-16BE) by widening one ASCII text with enc. The
// classes and matchers are also run at four misalignments through Shifted. Most decoder cases that
// decode to the end go on to expect_split_invariant, which cuts the same input in two and wants
// the same output. The decode tables are shared by the whole suite: they are built before the
// first test and freed after the last, so a test that frees them has to build them again. Tests
// that make allocations fail must switch that off before they end.
class Toolkit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bt_decode_init(); }
  static void TearDownTestSuite() { bt_decode_fini(); }
};

// The two arrays run in parallel: one index gives the encoding number for functions that read text
// and the flag for building a matcher in the same encoding. Reordering one alone would match text
// of one encoding against a pattern stored in another.
const unsigned kEncodings[] = {0, 1, 2};
const unsigned kEncFlags[] = {0, BT_F_UTF16LE, BT_F_UTF16BE};

// Places bytes at a chosen misalignment so that word loads are unaligned.
struct Shifted {
  std::vector<uint8_t> storage;
  const uint8_t *p;
  // The eight spare bytes leave room for the offsets 0 to 3 used below. p points into this
  // object's own storage, so a copied Shifted would still point at the buffer of the one it was
  // copied from; keep it a local.
  Shifted(const std::string &s, size_t offset) : storage(s.size() + 8) {
    memcpy(storage.data() + offset, s.data(), s.size());
    p = storage.data() + offset;
  }
};

TEST_F(Toolkit, GetValueDecodesUtf8AndMarksEveryBadByte) {
  struct Case {
    std::string in;
    std::vector<std::pair<uint32_t, size_t>> out;
  };
  // A byte that cannot be decoded becomes 0xDC00 plus its value and takes one byte: C0 80 gives
  // 0xDCC0, then 0xDC80. ED A0 80 is the exception to strict UTF-8, as a surrogate written in
  // three bytes is accepted whole as 0xD800.
  const std::vector<Case> cases = {
      {"A", {{'A', 1}}},
      {"\xC3\xA9", {{0xE9, 2}}},
      {"\xC0\x80", {{0xDCC0, 1}, {0xDC80, 1}}},
      {"\xE0\x80\x80", {{0xDCE0, 1}, {0xDC80, 1}, {0xDC80, 1}}},
      {"\xED\xA0\x80", {{0xD800, 3}}},
      {"\xE2\x82", {{0xDCE2, 1}, {0xDC82, 1}}},  // cut after its second byte
      {"\xF0\x9F\x98\x80", {{0x1F600, 4}}},
      {"\xF0\x8F\xBF\xBF", {{0xDCF0, 1}, {0xDC8F, 1}, {0xDCBF, 1}, {0xDCBF, 1}}},
      {"\xF4\x90\x80\x80", {{0xDCF4, 1}, {0xDC90, 1}, {0xDC80, 1}, {0xDC80, 1}}},
      {"\xF5", {{0xDCF5, 1}}},
      {"\xC2", {{0xDCC2, 1}}},
  };
  for (const Case &c : cases) {
    // Each call starts where the last one stopped, so the returned lengths have to add up to the
    // whole input. For E2 82 the second call sees only 82 and must mark it by itself.
    size_t i = 0;
    for (const auto &want : c.out) {
      uint32_t cp = 1;
      size_t n = bt_get_value(u8(c.in) + i, c.in.size() - i, &cp, 0);
      EXPECT_EQ(want.first, cp) << c.in;
      EXPECT_EQ(want.second, n) << c.in;
      i += n;
    }
    EXPECT_EQ(c.in.size(), i);
  }
  // The 7 shows that an empty input does write the value: it becomes 0 while the returned length
  // is 0. A caller tells this from a real NUL by the length.
  uint32_t cp = 7;
  EXPECT_EQ(0u, bt_get_value(u8(""), 0, &cp, 0));
  EXPECT_EQ(0u, cp);
}

TEST_F(Toolkit, GetValueReadsUtf16InItsByteOrder) {
  struct Case {
    std::string le;
    uint32_t cp;
    size_t used;
  };
  // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600 and uses four bytes. A
  // surrogate without its partner is returned as its own value and uses two, so decoding moves on
  // in either case.
  const std::vector<Case> cases = {
      {std::string("A\0", 2), 'A', 2},
      {std::string("\x3D\xD8\x00\xDE", 4), 0x1F600, 4},  // pair
      {std::string("\x3D\xD8" "A\0", 4), 0xD83D, 2},     // lone high surrogate
      {std::string("\x00\xDE", 2), 0xDE00, 2},           // lone low surrogate
      {std::string("\x3D\xD8", 2), 0xD83D, 2},           // pair cut
  };
  for (const Case &c : cases) {
    std::string be = c.le;
    // Swapping the two bytes of each unit turns the little-endian text into the same text in
    // big-endian, so one table serves both orders.
    for (size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
    uint32_t cp;
    EXPECT_EQ(c.used, bt_get_value(u8(c.le), c.le.size(), &cp, 1));
    EXPECT_EQ(c.cp, cp);
    EXPECT_EQ(c.used, bt_get_value(u8(be), be.size(), &cp, 2));
    EXPECT_EQ(c.cp, cp);
  }
  uint32_t cp = 9;
  EXPECT_EQ(0u, bt_get_value(u8("A"), 1, &cp, 1));  // odd length holds no unit
  EXPECT_EQ(0u, cp);
}

TEST_F(Toolkit, PutValueWritesWholeSequencesOrNothing) {
  struct Case {
    uint32_t cp;
    std::string utf8;
    std::string le;
  };
  // In 8-bit output a lone surrogate such as 0xDC80 is written as three bytes, and in UTF-16 as
  // one bare unit. A value above the Unicode range is lowered to the top: 0x110000 is written as
  // U+10FFFF, which is F4 8F BF BF or the pair DBFF DFFF.
  const std::vector<Case> cases = {
      {'A', "A", std::string("A\0", 2)},
      {0xE9, "\xC3\xA9", std::string("\xE9\0", 2)},
      {0xDC80, "\xED\xB2\x80", std::string("\x80\xDC", 2)},
      {0x1F600, "\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE", 4)},
      {0x110000, "\xF4\x8F\xBF\xBF", std::string("\xFF\xDB\xFF\xDF", 4)},
  };
  for (const Case &c : cases) {
    uint8_t out[8];
    EXPECT_EQ(c.utf8.size(), bt_put_value(out, sizeof out, c.cp, 0));
    EXPECT_EQ(c.utf8, std::string(reinterpret_cast<char *>(out), c.utf8.size()));
    EXPECT_EQ(c.le.size(), bt_put_value(out, sizeof out, c.cp, 1));
    EXPECT_EQ(c.le, std::string(reinterpret_cast<char *>(out), c.le.size()));
    std::string be = c.le;
    for (size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
    EXPECT_EQ(be.size(), bt_put_value(out, sizeof out, c.cp, 2));
    EXPECT_EQ(be, std::string(reinterpret_cast<char *>(out), be.size()));
    // The room offered is one byte less than the sequence needs, down to no room at all for 'A' in
    // 8-bit. The 0x55 still standing in the first byte proves that no part of a sequence was
    // begun.
    memset(out, 0x55, sizeof out);
    EXPECT_EQ(0u, bt_put_value(out, c.utf8.size() - 1, c.cp, 0));
    EXPECT_EQ(0u, bt_put_value(out, c.le.size() - 1, c.cp, 1));
    EXPECT_EQ(0x55, out[0]);
  }
}

TEST_F(Toolkit, ConvertKeepsLowBitsAndStopsAtEitherEnd) {
  const std::string in = "a\xC3\xA9" "b";
  uint8_t out[16];
  // n carries the room in bytes into the call and the bytes written out of it, so it is set again
  // before each call. The four input bytes 61 C3 A9 62 become three units, six bytes.
  size_t n = sizeof out;
  EXPECT_EQ(in.size(), bt_convert(u8(in), in.size(), 0, out, &n, 1));
  EXPECT_EQ(std::string("a\0\xE9\0b\0", 6), std::string(reinterpret_cast<char *>(out), n));
  // Three bytes hold one UTF-16 unit and a half. Conversion stops after 'a' with one byte read and
  // two written; the odd byte of room stays unused.
  n = 3;  // room for one unit
  EXPECT_EQ(1u, bt_convert(u8(in), in.size(), 0, out, &n, 2));
  EXPECT_EQ(2u, n);
  // Going to 8-bit keeps the low byte of each code point. The pair is read as 0x1F600, so its four
  // bytes leave the single byte 00, and "c" follows: six bytes in, two out.
  const std::string le = std::string("\x3D\xD8\x00\xDE" "c\0", 6);
  n = sizeof out;
  EXPECT_EQ(6u, bt_convert(u8(le), le.size(), 1, out, &n, 0));
  EXPECT_EQ(std::string("\x00" "c", 2), std::string(reinterpret_cast<char *>(out), n));
}

TEST_F(Toolkit, SniffUtf16) {
  struct Case {
    std::string data;
    int final;
    int want;
  };
  std::string le200, be200;
  for (int i = 0; i < 100; ++i) {
    le200 += std::string("x\0", 2);
    be200 += std::string("\0x", 2);
  }
  // The answers are -1 for undecided, 0 for not UTF-16, 1 for little-endian and 2 for big-endian.
  // Ten bytes of "a\0b\0..." are undecided while more may come and are 1 once final is set, while
  // 200 bytes are enough without it. With final set, -1 does not occur in these cases, even for
  // empty input.
  const std::vector<Case> cases = {
      {std::string("a\0b\0c\0d\0e\0", 10), 0, -1},
      {std::string("a\0b\0c\0d\0e\0", 10), 1, 1},
      {std::string("\0a\0b\0c\0d\0e", 10), 1, 2},
      {"abcdefgh", 0, 0},   // 8 bytes without a zero byte
      {"abcdefg", 0, -1},   // too few to tell
      {"a", 1, 0},
      {"", 1, 0},
      {std::string("\0\0\0\0\0\0\0\0", 8), 0, 0},  // zeros on both sides
      {le200, 0, 1},
      {be200, 0, 2},
      {std::string("a\0b\0c\0d\0e\0f\0g\0h", 15) + std::string(1, '\0'), 1, 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.want, bt_sniff_utf16(u8(c.data), c.data.size(), c.final)) << c.data.size() << " final " << c.final;
}

TEST_F(Toolkit, NumbersStopAtTheFirstNonDigitAndFoldUnsigned) {
  const char *end = nullptr;
  EXPECT_EQ(1234u, bt_dec("1234x", 5, &end));
  EXPECT_EQ('x', *end);
  // The value is above 4294967295, so this shows that bt_dec accumulates in more than 32 bits. A
  // null end pointer is accepted when the caller does not need the stop position.
  EXPECT_EQ(12345678901ull, bt_dec("12345678901", 11, nullptr));
  EXPECT_EQ(0xBEEFu, bt_hex("beEF;", 5, &end));
  EXPECT_EQ(';', *end);
  EXPECT_EQ(0x123456789ull, bt_hex("123456789", 9, nullptr));
  EXPECT_EQ(0u, bt_dec("x1", 2, &end));
  // With length 0 the digits must not be read, although they are there.
  EXPECT_EQ(0u, bt_dec32("99", 0, nullptr));

  for (unsigned e : kEncodings) {
    // Leading zeros do not count towards overflow: 20 of them and "106" give 106. The result is
    // the length read in bytes, 23 units without the ';', which makes 46 in UTF-16.
    const std::string digits = enc("00000000000000000000106;", e);
    // bt_decode_dec and bt_decode_hex add to the value they find here, so it must be set to 0
    // before a new number. With 5 in it, the digit 7 gives 5 * 10 + 7 = 57, which is how a number
    // split over two calls can be continued.
    uint32_t v = 0;
    EXPECT_EQ(23u * bt_unit_size(e), bt_decode_dec(u8(digits), digits.size(), &v, e));
    EXPECT_EQ(106u, v);
    const std::string hex = enc("fFfFfFfFfF", e);  // 40 bits: folds modulo 2^32
    v = 0;
    EXPECT_EQ(hex.size(), bt_decode_hex(u8(hex), hex.size(), &v, e));
    EXPECT_EQ(0xFFFFFFFFu, v);
    v = 5;  // starts from the value passed in
    const std::string one = enc("7", e);
    bt_decode_dec(u8(one), one.size(), &v, e);
    EXPECT_EQ(57u, v);
  }
  // A digit byte beside a non-zero byte is no digit in UTF-16.
  uint32_t v = 0;
  // The bytes 31 01 form the single unit 0x0131 in little-endian. A test of the low byte alone
  // would take it for the digit '1'.
  EXPECT_EQ(0u, bt_decode_dec(u8("1\x01"), 2, &v, 1));
  EXPECT_EQ(2u, bt_decode_dec(u8("1\0" "2"), 3, &v, 1));  // odd last byte left out
}

TEST_F(Toolkit, CharacterClassesInEveryEncoding) {
  bt_chars_t t;
  bt_chars_init(t);
  // Each class is one bit in the table: 0x1 for blanks, 0x2 for '<'. The search functions take the
  // bits to look for, so one table serves several questions.
  bt_chars_add(t, " \t", 2, 0x1);
  bt_chars_add(t, "<", 1, 0x2);
  struct Case {
    std::string text;
    size_t find_lt, skip_blank, rfind_lt, rskip_blank;  // in units; rfind/rskip as the functions count
  };
  const std::vector<Case> cases = {
      {"  a<b  ", 3, 2, 4, 3},
      {"abc", 3, 0, 4, 1},  // none: find gives the length, rfind len + 1
      {"<", 0, 0, 1, 1},
      {"", 0, 0, 1, 1},
  };
  for (unsigned e : kEncodings) {
    const size_t us = bt_unit_size(e);
    for (const Case &c : cases) {
      const std::string s = enc(c.text, e);
      // Four offsets cover each position within a 32-bit word, including odd addresses for UTF-16
      // text.
      for (size_t off = 0; off < 4; ++off) {
        Shifted sh(s, off);
        EXPECT_EQ(c.find_lt * us, bt_chars_find(t, 0x2, sh.p, s.size(), e)) << c.text << " enc " << e;
        EXPECT_EQ(c.skip_blank * us, bt_chars_skip(t, 0x1, sh.p, s.size(), e)) << c.text;
        size_t rf = bt_chars_rfind(t, 0x2, sh.p, s.size(), e);
        // A hit scales with the unit size but a miss does not: rfind reports a miss as the byte
        // length plus one. For "abc" in UTF-16 that is 6 + 1 = 7, where scaling the table's 4
        // would give 8.
        if (c.rfind_lt == c.text.size() + 1)
          EXPECT_EQ(s.size() + 1, rf) << c.text;
        else
          EXPECT_EQ(c.rfind_lt * us, rf) << c.text;
        // rskip gives one plus the bytes of trailing blanks. The two blanks that end the first
        // text make 1 + 2 = 3 in 8-bit and 1 + 2 * 2 = 5 in UTF-16.
        EXPECT_EQ(1 + (c.rskip_blank - 1) * us, bt_chars_rskip(t, 0x1, sh.p, s.size(), e)) << c.text;
      }
    }
  }
  // A unit whose other byte is not zero belongs to no class; an odd last
  // byte is not looked at.
  EXPECT_EQ(4u, bt_chars_find(t, 0x2, u8(std::string("<\x01" "a\0", 4)), 4, 1));
  // The three bytes are cut down to the even length 2 before the search, so a miss is reported as
  // 2 and not 3, although the last byte is a '<'.
  EXPECT_EQ(2u, bt_chars_find(t, 0x2, u8(std::string("a\0<", 3)), 3, 1));
  EXPECT_EQ(2u, bt_chars_find(t, 0x2, u8(std::string("\x01<", 2)), 2, 2));
}

TEST_F(Toolkit, SingleStringBuildFailures) {
  bt_str_t m;
  // The limit is on the stored bytes, not the characters. 256 letters fail in 8-bit and 128 fail
  // in UTF-16, both 256 bytes, while 127 wide letters take 254 bytes and are accepted. An empty
  // pattern is refused with the same -22.
  const std::string long8(256, 'a'), long16(128, 'a');
  EXPECT_EQ(-22, bt_str_init(&m, long8.data(), long8.size(), 0));
  EXPECT_EQ(nullptr, m.pattern);
  EXPECT_EQ(0, bt_str_init(&m, long16.data(), 127, BT_F_UTF16LE));
  bt_str_fini(&m);
  EXPECT_EQ(-22, bt_str_init(&m, long16.data(), long16.size(), BT_F_UTF16BE));
  EXPECT_EQ(-22, bt_str_init(&m, "", 0, 0));
  // With BT_F_NOCASE a matcher needs memory for both the pattern and the mask. n = 0 fails the
  // first allocation and n = 1 the second, where the first block must be given back. Both pointers
  // are null afterwards, so a later fini has nothing to free twice.
  for (long n = 0; n < 2; ++n) {
    sapscan_testing_fail_alloc_after(n);
    EXPECT_EQ(-12, bt_str_init(&m, "abc", 3, BT_F_NOCASE | BT_F_UTF16LE));
    EXPECT_EQ(nullptr, m.pattern);
    EXPECT_EQ(nullptr, m.mask);
  }
  // -1 turns the failing allocations off again. The setting outlives the loop, so without this the
  // matchers built in later tests would fail too.
  sapscan_testing_fail_alloc_after(-1);
  bt_str_fini(&m);  // a second free of a zeroed matcher is harmless
  bt_str_fini(nullptr);
  int matched = 1;
  EXPECT_EQ(1, bt_str_match(&m, u8("abc"), 3, &matched));  // a zeroed matcher matches nothing
  EXPECT_EQ(0, matched);
  EXPECT_EQ(3u, bt_str_search(&m, u8("abc"), 3, 0, &matched));
}

TEST_F(Toolkit, SingleStringMatchAndSearchAtEveryAlignment) {
  struct Case {
    std::string pattern, text;
    int ret, matched;    // of bt_str_match at the start
    size_t at;           // bt_str_search, in units
    int search_matched;
  };
  // A result of 0 from bt_str_match means that nothing has contradicted the pattern yet, and
  // matched tells a full match from input that ends too early: "<![endi" gives 0 and 0. The search
  // returns an offset: with matched 0 it is either the start of a cut match, as 8 in the fifth
  // case, or the text length when there is none, as 10 in the third.
  const std::vector<Case> cases = {
      {"<![endif]>", "<![ENDIF]>x", 0, 1, 0, 1},
      {"<![endif]>", "<![endi", 0, 0, 0, 0},  // too short: more input needed
      {"<![endif]>", "<![endif)>", 1, 0, 10, 0},
      {"<![endif]>", "ab <![EnDiF]> <![endif]>", 1, 0, 3, 1},
      {"<![endif]>", "xx <!-- <![en", 1, 0, 8, 0},  // a "<" that does not begin it is passed, the cut one stops
      {"--%>", "a-b--%>", 1, 0, 3, 1},
  };
  for (size_t fi = 0; fi < 3; ++fi) {
    const unsigned e = kEncodings[fi];
    for (const Case &c : cases) {
      bt_str_t m;
      // The pattern is stored in the encoding given by the flag, so the matcher is built anew for
      // each encoding and must be used only with text of that one.
      ASSERT_EQ(0, bt_str_init(&m, c.pattern.data(), c.pattern.size(), BT_F_NOCASE | kEncFlags[fi]));
      const std::string t = enc(c.text, e);
      for (size_t off = 0; off < 4; ++off) {
        Shifted sh(t, off);
        int matched = -1;
        EXPECT_EQ(c.ret, bt_str_match(&m, sh.p, t.size(), &matched)) << c.text << " enc " << e;
        EXPECT_EQ(c.matched, matched) << c.text;
        EXPECT_EQ(c.at * bt_unit_size(e), bt_str_search(&m, sh.p, t.size(), e, &matched)) << c.text << " enc " << e;
        EXPECT_EQ(c.search_matched, matched) << c.text;
      }
      bt_str_fini(&m);
    }
  }
  // Case-sensitive: exact bytes only. The first unit is found exactly.
  bt_str_t m;
  ASSERT_EQ(0, bt_str_init(&m, "PK\x03\x04", 4, 0));
  int matched;
  EXPECT_EQ(1, bt_str_match(&m, u8("pk\x03\x04"), 4, &matched));
  EXPECT_EQ(2u, bt_str_search(&m, u8("xxPK\x03\x04"), 6, 0, &matched));
  EXPECT_EQ(1, matched);
  bt_str_fini(&m);
  // bt_str_match ignores case under BT_F_NOCASE, but bt_str_search looks for the first unit as it
  // is written, so "abc" is not found in "ABC". The patterns in the table start with '<' and '-',
  // which have no case; a pattern for searching should do the same.
  ASSERT_EQ(0, bt_str_init(&m, "abc", 3, BT_F_NOCASE));
  EXPECT_EQ(3u, bt_str_search(&m, u8("ABC"), 3, 0, &matched));
  EXPECT_EQ(0, matched);
  bt_str_fini(&m);
}

TEST_F(Toolkit, StringSetsPreferTheLongestAndWaitForMore) {
  // An entry is its text, its length and the token reported for it. The texts overlap on purpose:
  // "<!--" begins "<!--!>", and "<s" begins the other three script entries.
  const bt_tag_t comments[] = {{"<!--", 4, 12}, {"<!--!>", 6, 13}, {"<!---!>", 7, 14}};
  const bt_tag_t scripts[] = {{"<script", 7, 1}, {"<style", 6, 30}, {"<svg", 4, 16}, {"<s", 2, 99}};
  struct Case {
    const bt_tag_t *tags;
    size_t count;
    std::string in;
    int final;
    int ret;
    int token;  // 0: out entry is null
  };
  // A result of 0 with a null entry means wait: "<!--!" already holds "<!--" but may still become
  // "<!--!>". With final set no more can come and the longest complete entry wins, token 12.
  // "<!--!>x" needs no final, because its fifth unit has ruled out "<!---!>". A result of 1 means
  // that no entry can match, whatever follows.
  const std::vector<Case> cases = {
      {comments, 3, "<!--!>x", 0, 0, 13},
      {comments, 3, "<!--!", 0, 0, 0},
      {comments, 3, "<!--!", 1, 0, 12},
      {comments, 3, "<!---!>", 0, 0, 14},
      {comments, 3, "<!-x", 0, 1, 0},
      {comments, 3, "<!-", 0, 0, 0},  // shorter than every entry
      {comments, 3, "x!--", 0, 1, 0},
      {scripts, 4, "<SCRIPT>", 0, 0, 1},
      {scripts, 4, "<ScRiPt ", 0, 0, 1},
      {scripts, 4, "<Style", 1, 0, 30},
      {scripts, 4, "<sv", 0, 0, 0},
      {scripts, 4, "<sv", 1, 0, 99},
      {scripts, 4, "<sx", 1, 0, 99},
      {scripts, 4, "<a", 1, 1, 0},
  };
  for (size_t fi = 0; fi < 3; ++fi) {
    const unsigned e = kEncodings[fi];
    for (const Case &c : cases) {
      bt_gstrs_t set;
      ASSERT_EQ(0, bt_gstrs_init(&set, c.tags, c.count, BT_F_NOCASE | kEncFlags[fi]));
      const std::string t = enc(c.in, e);
      for (size_t off = 0; off < 4; ++off) {
        Shifted sh(t, off);
        // Set to null for each call, so that the token read below can only come from this call and
        // not from the previous alignment.
        const bt_str_t *out = nullptr;
        EXPECT_EQ(c.ret, bt_gstrs_match(&set, sh.p, t.size(), c.final, &out)) << c.in << " enc " << e;
        EXPECT_EQ(c.token, out ? out->token : 0) << c.in << " enc " << e << " final " << c.final;
      }
      bt_gstrs_fini(&set);
    }
  }
}

TEST_F(Toolkit, StringSetFlagsAndFailures) {
  const bt_tag_t tags[] = {{"ab", 2, 1}, {"abcd", 4, 2}};
  bt_gstrs_t set;
  const bt_str_t *out = nullptr;
  // Without BT_F_FIRST the longer "abcd" would win on this input.
  ASSERT_EQ(0, bt_gstrs_init(&set, tags, 2, BT_F_FIRST));
  EXPECT_EQ(0, bt_gstrs_match(&set, u8("abcd"), 4, 0, &out));
  EXPECT_EQ(1, out->token);  // the first full match ends the search
  bt_gstrs_fini(&set);
  ASSERT_EQ(0, bt_gstrs_init(&set, tags, 2, BT_F_NOPARTIAL));
  out = nullptr;
  EXPECT_EQ(0, bt_gstrs_match(&set, u8("abx"), 3, 0, &out));  // a longer entry is undecided, unread
  EXPECT_EQ(1, out->token);
  bt_gstrs_fini(&set);
  ASSERT_EQ(0, bt_gstrs_init(&set, tags, 2, 0));
  out = nullptr;
  EXPECT_EQ(1, bt_gstrs_match(&set, u8("ABcd"), 4, 1, &out));  // case-sensitive
  EXPECT_EQ(nullptr, out);
  bt_gstrs_fini(&set);

  EXPECT_EQ(-22, bt_gstrs_init(&set, tags, 0, 0));
  // The second entry is refused after the first has been built, so init has to undo the first. The
  // set ends up with count 0 and no entries, which means that the caller need not call fini after
  // a failed init.
  const bt_tag_t bad[] = {{"ok", 2, 1}, {"", 0, 2}};
  EXPECT_EQ(-1, bt_gstrs_init(&set, bad, 2, 0));
  EXPECT_EQ(0u, set.count);
  EXPECT_EQ(nullptr, set.entries);
  // Fails the first, second and third allocation in turn, so init is stopped at several depths.
  // Whichever fails, the result is -1 and no half-built array is left in the set.
  for (long n = 0; n < 3; ++n) {
    sapscan_testing_fail_alloc_after(n);
    EXPECT_EQ(-1, bt_gstrs_init(&set, tags, 2, BT_F_NOCASE));
    EXPECT_EQ(nullptr, set.entries);
  }
  sapscan_testing_fail_alloc_after(-1);
  bt_gstrs_t zero{};
  out = nullptr;
  EXPECT_EQ(1, bt_gstrs_match(&zero, u8("ab"), 2, 1, &out));
  bt_gstrs_fini(&zero);
  bt_gstrs_fini(nullptr);
}

// ---------------------------------------------------------------- decoders

// One decoder call: input, room in/out, final.
using Decode = std::function<size_t(const uint8_t *, size_t, uint8_t *, size_t *, bool)>;

// Feeds the input split at every offset, the unconsumed bytes of the first
// call offered again with the rest: the output must not change.
void expect_split_invariant(const Decode &make_first, const Decode &make_second, const std::string &in,
                            const std::string &whole, const std::string &what) {
  // k runs from 0 to the full length, so the first piece may be empty or hold everything. In
  // UTF-16 the odd values cut a unit in half, and the decoder must leave that half byte
  // unconsumed. For "a&lt;" cut after "a&l", the first call gives "a" and consumes 1; the second
  // gets "&lt;" and adds "<".
  for (size_t k = 0; k <= in.size(); ++k) {
    std::vector<uint8_t> out(in.size() * 4 + 16);
    size_t n1 = out.size();
    size_t c1 = make_first(u8(in), k, out.data(), &n1, false);
    // A decoder that claims more than it was given would skip input in the second call, or make
    // substr throw.
    ASSERT_LE(c1, k);
    std::string rest = in.substr(c1);
    // The second call writes right behind the first, so its room is what the first call left over.
    size_t n2 = out.size() - n1;
    make_second(u8(rest), rest.size(), out.data() + n1, &n2, true);
    EXPECT_EQ(whole, std::string(reinterpret_cast<char *>(out.data()), n1 + n2)) << what << " split at " << k;
  }
}

TEST_F(Toolkit, HtmlDecode) {
  struct Case {
    std::string in;
    unsigned options;
    std::string out;  // ASCII: the same text in every encoding
    size_t consumed;  // units; SIZE_MAX: all
  };
  // Without BT_HTML_FINAL a reference at the end is held back, since more input could change it:
  // the second case consumes 17 units, up to and including the 'c', and leaves "&amp". Names are
  // accepted in the listed spellings only, so "&Amp;" stays text. A numeric reference may end
  // without ';', as "&#66c" shows, and "&#;" has the value 0.
  const std::vector<Case> cases = {
      {"a&lt;b&#x41;&#66c&amp", BT_HTML_FINAL, "a<bABc&", SIZE_MAX},
      {"a&lt;b&#x41;&#66c&amp", 0, "a<bABc", 17},
      {"&Amp;", BT_HTML_FINAL, "&Amp;", SIZE_MAX},
      {"&#;", BT_HTML_FINAL, std::string("\0", 1), SIZE_MAX},
      {"&AMP;&QUOT&apos;&equals&num;&midast;", BT_HTML_FINAL, "&\"'=#*", SIZE_MAX},
      {"x&#000000000000000000106;y", BT_HTML_FINAL, "xjy", SIZE_MAX},
      {"ja&Tab;va&#9;s\tc&NewLine;r", BT_HTML_FINAL | BT_HTML_DROP_CONTROLS, "javascr", SIZE_MAX},
      {"ja&Tab;v", BT_HTML_FINAL, "ja\tv", SIZE_MAX},
      {"&", BT_HTML_FINAL, "&", SIZE_MAX},
      {"&", 0, "", 0},
      {"a&#", 0, "a", 1},
      {"&zz;", 0, "&zz;", SIZE_MAX},  // nothing can match: the '&' is text
  };
  for (unsigned e : kEncodings) {
    for (const Case &c : cases) {
      const std::string in = enc(c.in, e);
      std::vector<uint8_t> out(64);
      size_t n = out.size();
      size_t used = bt_html_decode(u8(in), in.size(), out.data(), &n, e, c.options);
      EXPECT_EQ(enc(c.out, e), std::string(reinterpret_cast<char *>(out.data()), n)) << c.in << " enc " << e;
      EXPECT_EQ(c.consumed == SIZE_MAX ? in.size() : c.consumed * bt_unit_size(e), used) << c.in << " enc " << e;
      // Only cases with the final flag can be split, as the second call of the helper is a final
      // one. The flag is taken out of the options and set by the helper's argument, so the first
      // piece is not decoded as if it were the end.
      if (c.options & BT_HTML_FINAL) {
        const unsigned drop = c.options & BT_HTML_DROP_CONTROLS;
        auto d = [e, drop](const uint8_t *i, size_t l, uint8_t *o, size_t *ol, bool final) {
          return bt_html_decode(i, l, o, ol, e, drop | (final ? BT_HTML_FINAL : 0));
        };
        expect_split_invariant(d, d, in, enc(c.out, e), c.in);
      }
    }
  }
  // A reference above U+FFFF in 8-bit output is UTF-8; no room writes nothing.
  uint8_t out[8];
  size_t n = sizeof out;
  bt_html_decode(u8("&#x1F600;"), 9, out, &n, 0, BT_HTML_FINAL);
  EXPECT_EQ("\xF0\x9F\x98\x80", std::string(reinterpret_cast<char *>(out), n));
  // The character needs four bytes in UTF-8. With room for three, nothing is written and the
  // reference is not consumed, so the caller can offer it again with more room.
  n = 3;
  EXPECT_EQ(0u, bt_html_decode(u8("&#x1F600;"), 9, out, &n, 0, BT_HTML_FINAL));
  EXPECT_EQ(0u, n);
  // The type is that of a reference at the very start: 20 for a hexadecimal one, 21 for a decimal
  // one, -1 for none. "x&lt" gives -1 because the '&' is not the first unit.
  EXPECT_EQ(20, bt_html_decode_get_type(u8("&#x41;"), 6, 0));
  EXPECT_EQ(21, bt_html_decode_get_type(u8(enc("&#1", 2)), 6, 2));
  EXPECT_EQ(-1, bt_html_decode_get_type(u8("&zz"), 3, 0));
  EXPECT_EQ(-1, bt_html_decode_get_type(u8("x&lt"), 4, 0));
}

TEST_F(Toolkit, HtmlEncode) {
  struct Case {
    std::string in;
    unsigned options;
    std::string out;
  };
  // Without options only the characters that have a name are replaced, and tab and colon are among
  // them. The numeric options replace plain letters too. The input is read by code point, so C3 A9
  // becomes the one reference "&#xe9;" and not two.
  const std::vector<Case> cases = {
      {"a<b>&\"", 0, "a&lt;b&gt;&amp;&quot;"},
      {"a\t:", 0, "a&Tab;&colon;"},
      {"ab", BT_HTML_ENC_HEX, "&#x61;&#x62;"},
      {"a", BT_HTML_ENC_DEC, "&#97;"},
      {"\xC3\xA9", 0, "\xC3\xA9"},
      {"\xC3\xA9", BT_HTML_ENC_HEX, "&#xe9;"},
  };
  for (const Case &c : cases) {
    uint8_t out[64];
    size_t n = sizeof out;
    EXPECT_EQ(c.in.size(), bt_html_encode(u8(c.in), c.in.size(), out, &n, 0, c.options));
    EXPECT_EQ(c.out, std::string(reinterpret_cast<char *>(out), n)) << c.in;
  }
  const std::string le = enc("<", 1);
  uint8_t out[16];
  size_t n = sizeof out;
  bt_html_encode(u8(le), le.size(), out, &n, 1, 0);
  EXPECT_EQ(enc("&lt;", 1), std::string(reinterpret_cast<char *>(out), n));
  n = 5;  // "&#97;" needs one byte more than its length in 8-bit output
  EXPECT_EQ(0u, bt_html_encode(u8("a"), 1, out, &n, 0, BT_HTML_ENC_DEC));
  n = 6;
  EXPECT_EQ(1u, bt_html_encode(u8("a"), 1, out, &n, 0, BT_HTML_ENC_DEC));
  // 'a' takes one byte, which leaves two for "&lt;", and that needs four. The count returned tells
  // the caller to go on from the '<'.
  n = 3;
  EXPECT_EQ(1u, bt_html_encode(u8("a<"), 2, out, &n, 0, 0));  // stops before what does not fit
  EXPECT_EQ(1u, n);
}

TEST_F(Toolkit, Base64Decode) {
  struct Case {
    std::string in;
    unsigned options;
    std::string out;
    size_t consumed;  // units; SIZE_MAX: all
  };
  // Output is made from whole groups of four symbols. "QUJDR" without final gives "ABC" and
  // consumes 4, so the 'R' waits; with final it is consumed and dropped, as six bits make no byte.
  // Blanks and line breaks are passed over, and "%44" counts as the symbol 'D'. When the text ends
  // early, the rest of the input is still reported as consumed, so the caller does not offer it
  // again.
  const std::vector<Case> cases = {
      {"QUJD RA==", BT_B64_FINAL, "ABCD", SIZE_MAX},
      {"QUJ%44", BT_B64_FINAL, "ABC", SIZE_MAX},
      {"QUJDR", 0, "ABC", 4},
      {"QUJDR", BT_B64_FINAL, "ABC", SIZE_MAX},
      {"QUJD\r\nRA==\r\nQQ==", BT_B64_FINAL, "ABCDA", SIZE_MAX},
      {"QUJD RA==", BT_B64_FINAL | BT_B64_SPACE_ENDS, "ABC", SIZE_MAX},
      {"QUJ%44", BT_B64_FINAL | BT_B64_PERCENT_ENDS, "", SIZE_MAX},
      {"QUJ%4", 0, "", 0},          // a '%' with one unit behind it waits
      {"QUJ%zzQUJD", 0, "", SIZE_MAX},  // a '%' without digits ends the text
      {"QUJD!QUJD", 0, "ABC", SIZE_MAX},
      {"QU=A", 0, "", SIZE_MAX},    // data after '=' ends the text
      {"Q===", 0, "", SIZE_MAX},    // '=' as second symbol ends the text
      {"QUI=QUJD", BT_B64_FINAL, "ABABC", SIZE_MAX},  // a padded quad does not end decoding
      {"", BT_B64_FINAL, "", 0},
  };
  for (unsigned e : kEncodings) {
    for (const Case &c : cases) {
      const std::string in = enc(c.in, e);
      uint8_t out[64];
      size_t n = sizeof out;
      size_t used = bt_base64_decode(u8(in), in.size(), out, &n, e, c.options);
      EXPECT_EQ(c.out, std::string(reinterpret_cast<char *>(out), n)) << c.in << " enc " << e;
      EXPECT_EQ(c.consumed == SIZE_MAX ? in.size() : c.consumed * bt_unit_size(e), used) << c.in << " enc " << e;
      // Text that ends early ends it per call, so only the rest is split.
      if ((c.options & BT_B64_FINAL) && !(c.options & (BT_B64_SPACE_ENDS | BT_B64_PERCENT_ENDS))) {
        const unsigned o = c.options & ~BT_B64_FINAL;
        auto d = [e, o](const uint8_t *i, size_t l, uint8_t *ob, size_t *ol, bool final) {
          return bt_base64_decode(i, l, ob, ol, e, o | (final ? BT_B64_FINAL : 0));
        };
        expect_split_invariant(d, d, in, c.out, c.in);
      }
    }
  }
  // Less room than a quad gives leaves the quad unconsumed.
  uint8_t out[4];
  size_t n = 2;
  EXPECT_EQ(0u, bt_base64_decode(u8("QUJD"), 4, out, &n, 0, BT_B64_FINAL));
  EXPECT_EQ(0u, n);
  // The padded group "QUI=" gives only two bytes, so the same room is enough for it.
  n = 2;
  EXPECT_EQ(4u, bt_base64_decode(u8("QUI="), 4, out, &n, 0, BT_B64_FINAL));
  EXPECT_EQ(2u, n);
}

TEST_F(Toolkit, Base64EncodeRoundTrips) {
  const std::string data = std::string("\x00\xFF\x10 hello, world", 16);
  // Lengths 0 to 16 go through each remainder modulo 3 and so through each kind of padding. Every
  // started group of three bytes makes four symbols: 16 bytes give (16 + 2) / 3 * 4 = 24.
  for (size_t len = 0; len <= data.size(); ++len) {
    uint8_t text[64], back[64];
    size_t n = sizeof text;
    EXPECT_EQ(len, bt_base64_encode(u8(data), len, text, &n, 0));
    EXPECT_EQ((len + 2) / 3 * 4, n);
    size_t m = sizeof back;
    bt_base64_decode(text, n, back, &m, 0, BT_B64_FINAL);
    EXPECT_EQ(data.substr(0, len), std::string(reinterpret_cast<char *>(back), m));
  }
  uint8_t text[16];
  size_t n = sizeof text;
  bt_base64_encode(u8("AB"), 2, text, &n, 1);
  EXPECT_EQ(enc("QUI=", 1), std::string(reinterpret_cast<char *>(text), n));
  n = 7;  // one group needs 8 bytes wide
  EXPECT_EQ(0u, bt_base64_encode(u8("AB"), 2, text, &n, 1));
}

TEST_F(Toolkit, UrlDecode) {
  struct Case {
    std::string in;
    std::string out;
    size_t consumed;  // units
  };
  // A '%' counts as text once the units behind it cannot be two hex digits: in "%%41" the first
  // '%' is copied and "%41" becomes 'A'. A cut escape at the end is held back, so "%3Cx%zz%4"
  // consumes 7 of 9 units. An undecodable byte such as FF is written as the UTF-8 form of its mark
  // 0xDCFF, ED B3 BF.
  const std::vector<Case> cases = {
      {"%3Cx%zz%4", "<x%zz", 7},
      {"a%2fb%2F", "a/b/", 8},
      {"%", "", 0},
      {"100%", "100", 3},
      {"%%41", "%A", 4},
      {"\xFF" "a", "\xED\xB3\xBF" "a", 2},
  };
  for (unsigned e : kEncodings) {
    for (const Case &c : cases) {
      // The last case is about a byte that is not valid UTF-8, which only the 8-bit encoding can
      // have.
      if (e && static_cast<unsigned char>(c.in[0]) >= 0x80) continue;
      const std::string in = enc(c.in, e);
      uint8_t out[64];
      size_t n = sizeof out;
      EXPECT_EQ(c.consumed * bt_unit_size(e), bt_url_decode(u8(in), in.size(), out, &n, e)) << c.in;
      EXPECT_EQ(c.out, std::string(reinterpret_cast<char *>(out), n)) << c.in << " enc " << e;
      // bt_url_decode has no final flag, so the helper's argument is dropped. A cut escape is held
      // back in the second call as well, and the output stays the same as for the whole input.
      auto d = [e](const uint8_t *i, size_t l, uint8_t *o, size_t *ol, bool) { return bt_url_decode(i, l, o, ol, e); };
      expect_split_invariant(d, d, in, c.out, c.in);
    }
  }
  // UTF-16 text comes out as UTF-8.
  const std::string le = std::string("\xE9\0%\0" "4\0" "1\0", 8);
  uint8_t out[8];
  size_t n = sizeof out;
  bt_url_decode(u8(le), le.size(), out, &n, 1);
  EXPECT_EQ("\xC3\xA9" "A", std::string(reinterpret_cast<char *>(out), n));
}

TEST_F(Toolkit, Utf7Decode) {
  struct Case {
    std::string in;
    bool final;
    std::string out;
    size_t consumed;  // units; SIZE_MAX: all
    bool shift_after;
  };
  // Inside a run each symbol holds six bits of UTF-16. In "+AGEAYgBjAG" the first eight symbols
  // give 48 bits, which is "abc"; with the '+' that makes 9 units, and "AG" waits. The '-' that
  // closes a run is swallowed, while another character ends it and is kept. If the input stops
  // inside a run, the shift bit stays set, even with final.
  const std::vector<Case> cases = {
      {"+AGEAYgBjAGQ-x", true, "abcdx", SIZE_MAX, false},
      {"+-", true, "+", SIZE_MAX, false},
      {"a+", false, "a", 1, false},
      {"a+", true, "a+", SIZE_MAX, false},
      {"+AGEAYgBjAG", false, "abc", 9, true},  // the cut group waits
      {"+AGEAYgBjAGQ", true, "abcd", SIZE_MAX, true},
      {"+AGE.b", true, "a.b", SIZE_MAX, false},  // another character ends the run and stays
      {"+!", true, "!", SIZE_MAX, false},
  };
  for (unsigned e : kEncodings) {
    for (const Case &c : cases) {
      const std::string in = enc(c.in, e);
      uint8_t out[64];
      size_t n = sizeof out;
      // The state goes both ways: the caller puts in the final bit, and the decoder leaves the
      // shift bit in it for the next call.
      uint32_t state = c.final ? BT_UTF7_FINAL : 0;
      size_t used = bt_utf7_decode(u8(in), in.size(), out, &n, e, &state);
      EXPECT_EQ(enc(c.out, e), std::string(reinterpret_cast<char *>(out), n)) << c.in << " enc " << e;
      EXPECT_EQ(c.consumed == SIZE_MAX ? in.size() : c.consumed * bt_unit_size(e), used) << c.in;
      EXPECT_EQ(c.shift_after, (state & BT_UTF7_SHIFT) != 0) << c.in;
      if (c.final) {
        uint32_t st = 0;
        auto d = [e, &st](const uint8_t *i, size_t l, uint8_t *o, size_t *ol, bool final) {
          // Only the shift bit is carried over from the previous call. Without it the second piece
          // of a run would be read as plain text.
          st = (st & BT_UTF7_SHIFT) | (final ? BT_UTF7_FINAL : 0);
          return bt_utf7_decode(i, l, o, ol, e, &st);
        };
        auto first = [&st, d](const uint8_t *i, size_t l, uint8_t *o, size_t *ol, bool final) {
          // Each split starts a new text. "+AGEAYgBjAGQ" ends with the shift bit set, and without
          // this reset the next split would begin inside a run.
          st = 0;
          return d(i, l, o, ol, final);
        };
        expect_split_invariant(first, d, in, enc(c.out, e), c.in);
      }
    }
  }
  // A value that does not fit leaves its group unconsumed.
  uint8_t out[4];
  // U+00E9 takes two bytes in UTF-8 and there is room for one. Only the '+' is consumed, and the
  // group "AOk" is left for another call.
  size_t n = 1;
  uint32_t state = BT_UTF7_FINAL;
  EXPECT_EQ(1u, bt_utf7_decode(u8("+AOk-"), 5, out, &n, 0, &state));
  EXPECT_EQ(0u, n);
}

TEST_F(Toolkit, Utf7EncodeRunsAndDirectCharacters) {
  struct Case {
    std::string in;
    unsigned options;
    std::string out;
  };
  // The '+' itself is written as "+-". Neighbouring characters share one run: four times U+263A is
  // 64 bits, which takes 11 symbols between '+' and '-'. With BT_UTF7_ENC_OPTIONAL the '<' and '>'
  // are encoded too, while the letter stays direct.
  const std::vector<Case> cases = {
      {"Hi", 0, "Hi"},
      {"a+b", 0, "a+-b"},
      {"\xC3\xA9", 0, "+AOk-"},
      {"<a>", 0, "<a>"},
      {"<a>", BT_UTF7_ENC_OPTIONAL, "+ADw-a+AD4-"},
      {"\xE2\x98\xBA\xE2\x98\xBA\xE2\x98\xBA\xE2\x98\xBA", 0, "+JjomOiY6Jjo-"},
  };
  for (const Case &c : cases) {
    uint8_t out[64];
    size_t n = sizeof out;
    EXPECT_EQ(c.in.size(), bt_utf7_encode(u8(c.in), c.in.size(), out, &n, 0, c.options));
    const std::string got(reinterpret_cast<char *>(out), n);
    EXPECT_EQ(c.out, got) << c.in;
    // And back.
    uint8_t back[64];
    size_t m = sizeof back;
    uint32_t state = BT_UTF7_FINAL;
    bt_utf7_decode(out, n, back, &m, 0, &state);
    EXPECT_EQ(c.in, std::string(reinterpret_cast<char *>(back), m)) << c.in;
  }
  // A run cut by a full output is still closed.
  uint8_t out[12];
  size_t n = sizeof out;
  const std::string s = "\xE2\x98\xBA\xE2\x98\xBA\xE2\x98\xBA\xE2\x98\xBA";
  size_t used = bt_utf7_encode(u8(s), s.size(), out, &n, 0, 0);
  EXPECT_EQ(9u, used);
  ASSERT_EQ(10u, n);
  EXPECT_EQ('-', out[n - 1]);
}

TEST_F(Toolkit, InitTwiceAndAgainAfterFini) {
  // The suite has already built the tables, and a second init reports success. The single fini
  // that follows empties them, so the calls are not counted in pairs.
  EXPECT_EQ(0, bt_decode_init());  // already built
  bt_decode_fini();
  EXPECT_EQ(0u, bt_gstrs_html_entity[0].count);
  // Building again also leaves the tables in place for tests that run after this one and for the
  // suite's own teardown.
  EXPECT_EQ(0, bt_decode_init());
  uint8_t out[8];
  size_t n = sizeof out;
  bt_html_decode(u8("&lt;"), 4, out, &n, 0, BT_HTML_FINAL);
  EXPECT_EQ("<", std::string(reinterpret_cast<char *>(out), n));
}

}  // namespace
