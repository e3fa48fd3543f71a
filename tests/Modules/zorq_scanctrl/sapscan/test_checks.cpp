// Data-type re-classification, the script and SWIFT text checks and the PDF
// and GIF polyglot checks, each as a table through the read-unit runner.
#include <gtest/gtest.h>

#include <string>

#include "sapscan.h"
#include "sapscan_test_util.h"

namespace {

using sapt::enc;

// Checks the recognisers that work on short texts, from script and SWIFT patterns to the choice of
// a new data type. Most tables go through a runner that repeats a case at different read units and
// expects one verdict, so a pattern cut by a buffer border must still be found. The script and
// SWIFT tables repeat that in three encodings, with text and scan given the same encoding number.
// Tag matching, NUL stripping and the file-fault cases call their functions directly. The fixture
// starts and ends the scanner around each test and puts the global read unit back to its largest
// value.
class Checks : public ::testing::Test {
 protected:
  void SetUp() override { sapscan_scan_init(); }
  void TearDown() override {
    sapscan_scan_fini();
    sapscan_debug_read_unit = 0x7FFFFFFF;
  }
};

const std::string SOH = "\x01", ETX = "\x03";

TEST_F(Checks, ScriptText) {
  struct Case {
    std::string text;
    long bits;
  };
  // One sign is not enough: "var a = 1;" and "dim" alone give 0, but var with a function and its
  // brace gives 0x40, and Dim with an End line gives 0x80. Case counts for the first kind only,
  // and words must be whole, so "myvar" and "functional" do not match.
  const std::vector<Case> cases = {
      {"var a = 1;\nx = 2;\nfunction f(x) {\n return x;\n}\n", 0x40},
      {"function f(x, y) { return 1; }\nvar a = 2;\n", 0x40},
      {"var a = 1;", 0},
      {"Var a = 1; function f() {}", 0},
      {"myvar a = 1; function f() {}", 0},
      {"var b; x = function(a, b) { };", 0x40},
      {"var b; functional(a) { }", 0},
      {"Dim x\nx = 1\nEnd Sub\n", 0x80},
      {"Dim x\nFunction Foo(a)\nEnd Function\n", 0x80},
      {"End If\n dim y\n", 0x80},
      {"dim", 0},
      {"plain words, nothing else", 0},
  };
  for (unsigned e : {0u, 1u, 2u})
    for (const Case &c : cases)
      EXPECT_EQ(c.bits, sapt::same_verdict_at_every_read_unit(enc(c.text, e), [e](NQIOPlugIn *io) {
                  return scan_file(io, nullptr, 4096, e, check_script_text);
                })) << c.text << " enc " << e;
}

TEST_F(Checks, SwiftText) {
  struct Case {
    std::string text;
    long bits;
  };
  const std::string b1 = "{1:F01BANKBEBBAXXX0000000000}", b2 = "{2:I103BANKDEFFXXXXN}", b3 = "{3:{108:MT103}}";
  const std::string b4 = "{4:\r\n:20:REF\r\n:23B:CRED\r\n-}", b5 = "{5:{CHK:123}}";
  // Blocks 1, 2 and 4 must follow in this order between the bytes 1 and 3, with 3 and 5 optional.
  // Blanks may come before the start byte, other text may not, and a missing end byte gives 0.
  const std::vector<Case> cases = {
      {SOH + b1 + b2 + b4 + ETX, 0x200},
      {SOH + b1 + b2 + b3 + b4 + ETX, 0x200},
      {SOH + b1 + b2 + b4 + b5 + ETX, 0x200},
      {"  " + SOH + b1 + b2 + b4 + ETX, 0x200},
      {SOH + b2 + b1 + b4 + ETX, 0},
      {SOH + b1 + b2 + "{4:x-}" + ETX, 0},  // block 4 needs a line break
      {"x" + SOH + b1 + b2 + b4 + ETX, 0},
      {SOH + b1 + b2 + b4, 0},
  };
  for (unsigned e : {0u, 1u, 2u})
    for (const Case &c : cases)
      EXPECT_EQ(c.bits, sapt::same_verdict_at_every_read_unit(enc(c.text, e), [e](NQIOPlugIn *io) {
                  return scan_file(io, nullptr, 4096, e, check_swift_text);
                })) << c.text << " enc " << e;
}

TEST_F(Checks, PdfScripts) {
  struct Case {
    std::string text;
    long verdict;
  };
  // A name is compared after its # escapes are resolved, so /#4a#53 equals /JS, and it must end
  // there, so /JSON does not match. A bad value such as <zz> does not stop the search, and input
  // that ends before a value has begun gives 0.
  const std::vector<Case> cases = {
      {"1 0 obj << /JS (app.alert(1)) >>", 1},
      {"<< /JS 12 0 R >>", 1},
      {"<< /JS <6170> >>", 1},
      {"<< /#4a#53 (x) >>", 1},
      {"<< /J#53\n(x) >>", 1},
      {"<< /JS /SCRIPT >>", 1},
      {"<< /JSON (x) /Type /Page >>", 0},
      {"<< /JS /Other >> << /JS (x) >>", 1},  // a harmless name does not hide a later script
      {"<< /JS <zz> /JS(y)", 1},
      {"<< /JS", 0},
      {"<< /JS <", 0},
      {"/Type /Catalog /Pages 2 0 R", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.verdict, sapt::same_verdict_at_every_read_unit(c.text, [](NQIOPlugIn *io) {
                return sapscan_scan_pdf(io, "p", 0, 0);
              })) << c.text;
}

TEST_F(Checks, GifPolyglots) {
  struct Case {
    std::string text;
    long verdict;
  };
  const std::string gif = std::string("GIF89a\x01\0\x01\0\x80\0\0", 13);
  // All four bytes PK\x03\x04 are needed. In "PPPK" the byte that breaks a match may itself start
  // the next one, so a search that skipped it would miss the signature.
  const std::vector<Case> cases = {
      {gif + "junk PK\x03\x04 rest", 1},
      {gif + "PK and PK\x03", 0},
      {gif + "PPPK\x03\x04", 1},
      {gif + "PK", 0},
      {gif, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.verdict, sapt::same_verdict_at_every_read_unit(c.text, [](NQIOPlugIn *io) {
                return sapscan_scan_gifar(io, "g", 0, 0);
              })) << c.text.size();
}

TEST_F(Checks, Reclassification) {
  struct Case {
    std::string text;
    const char *ext;
    int type, subtype;  // reported by the engine
    int want_type, want_subtype;
  };
  const std::string wide_html = std::string("\xFF\xFE", 2) + enc("<html><body>hi</body></html>", 1);
  // Extension and content are weighed case by case: "js" overrides a text with a control byte,
  // "txt" does not override a CAR header, and the same MZ bytes change type as "exe" but stay 5/-1
  // as "com". Separators need a second line to count as a table: "a;b;c" alone becomes 28/-1
  // unless the extension is "csv".
  const std::vector<Case> cases = {
      {"CAR 2.01 archive", nullptr, 7, -1, -1, 4},
      {std::string("CAR\0" "2.00", 8), "txt", 18, -1, -1, 4},
      {std::string("P\x02\0kep", 6), nullptr, 18, -1, -1, 7},
      {"iTut sim", nullptr, -2, -1, -1, 8},
      {wide_html, nullptr, 18, -1, 28, 1},
      {"<?xml version=\"1.0\"?>\n<svg xmlns=\"x\"></svg>\n", nullptr, 18, -1, -1, 12},
      {"<?xml version=\"1.0\"?>\n<doc/>\n", nullptr, 18, -1, -1, 10},
      {"<html><head></head></html>", nullptr, 18, -1, 28, 1},
      {"  <xsl:stylesheet version=\"1.0\">", nullptr, 18, -1, -1, 13},
      {"<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\">", nullptr, 28, -1, -1, 15},
      {"<HTA:APPLICATION id=\"x\"/>", nullptr, 18, -1, -1, 17},
      {"a;b;c\nd;e;f\ng;h;i\n", nullptr, 18, -1, -1, 16},
      {"a;b;c\n", nullptr, 18, -1, 28, -1},
      {"a;b;c\n", "csv", 18, -1, -1, 16},
      {"a,\"b,c\",d\ne,f,g\n", nullptr, 18, -1, -1, 16},
      {"<root a=\"1\">\n<x/>\n</root>  \n", nullptr, 18, -1, -1, 10},
      {"<root>\n<x/>\n</other>\n", nullptr, 18, -1, 28, -1},
      {"bell \x07 here", nullptr, 18, -1, -1, 11},
      {"bell \x07 here", "js", 18, -1, -1, 1},
      {"<html>", "JS", 28, 1, -1, 1},
      {"hello world\n", "sap", 18, -1, -1, 9},
      {"hello world\n", "SAPC", 18, -1, -1, 9},
      {"hello\n", "alf", 28, -1, -1, 5},
      {"hello\n", "es", 18, -1, -1, 2},
      {"var a = 1;\nfunction f(x) {\n}\n", nullptr, 18, -1, -1, 1},
      {"Dim x\nEnd Sub\n", nullptr, 18, -1, -1, 14},
      {SOH + "{1:F01X}{2:I1}{4:\r\n:20:R\r\n-}" + ETX, "txt", -2, -1, 28, -1},
      {std::string("MZ\x90\x00\x03", 5), "exe", 5, -1, -1, 11},
      {std::string("MZ\x90\x00\x03", 5), "com", 5, -1, 5, -1},
      {"PK\x03\x04", "XAP", 4003, -1, 4003, 3},
      {"binary", nullptr, 6005, -1, 6005, -1},
      {"", nullptr, 18, -1, -1, 11},
  };
  for (const Case &c : cases) {
    auto run = [&c](NQIOPlugIn *io) -> long {
      // Copied anew on each call, because the check overwrites both values and the runner calls
      // this more than once per case.
      int t = c.type, st = c.subtype;
      EXPECT_EQ(0, sapscan_check_dtype(io, c.ext, &t, &st));
      // Packs the pair into the single number the runner compares: 28/1 gives 28001 and -1/4 gives
      // -996. The wanted subtypes lie between -1 and 17, so different pairs cannot meet.
      return t * 1000 + st;
    };
    long got = sapt::same_verdict_at_every_read_unit(c.text, run, SIZE_MAX, false);
    EXPECT_EQ(c.want_type * 1000 + c.want_subtype, got) << c.text.substr(0, 30) << " ext " << (c.ext ? c.ext : "-");
  }
}

TEST_F(Checks, ReclassificationSurvivesFileAccessFaults) {
  const std::string text = "<root a=\"1\">\n</root>\n";
  {
    MemIO m(text);
    m.seek_rc = -1;
    int t = 18, st = -1;
    sapscan_check_dtype(m.plugin(), "sap", &t, &st);
    EXPECT_EQ(-1, t);  // only the extension rules ran
    EXPECT_EQ(9, st);
  }
  {
    MemIO m(text);
    m.size_reported = 0x7FFFFFFF;  // a size that disagrees with the data
    int t = 18, st = -1;
    sapscan_check_dtype(m.plugin(), nullptr, &t, &st);
    EXPECT_EQ(28, t);  // the root-tag test read only what it got: no closing tag there
  }
  {
    MemIO m(text);
    // With no size to be had, the result is the one an empty file gets in the table above.
    m.size_rc = -1;
    int t = 18, st = -1;
    sapscan_check_dtype(m.plugin(), nullptr, &t, &st);
    EXPECT_EQ(-1, t);
    EXPECT_EQ(11, st);
  }
  // An extension of 5000 characters fits no rule, so the content decides and the root tag gives
  // -1/10.
  const std::string long_ext(5000, 'j');
  MemIO m(text);
  int t = 18, st = -1;
  sapscan_check_dtype(m.plugin(), long_ext.c_str(), &t, &st);
  EXPECT_EQ(-1, t);
  EXPECT_EQ(10, st);
}

TEST_F(Checks, MatchTags) {
  struct Case {
    std::string text;
    int all_tags;
    int token;
  };
  // Token 0 means no match. With all_tags 0 "<script>" counts as a general tag, 2; with 1 it has
  // its own token, 6, and "<a>" is no longer accepted. A name needs an end, so "<svg" at the end
  // of the text gives 0.
  const std::vector<Case> cases = {
      {"<html>", 0, 2}, {"<html ", 1, 2}, {"<htmlx>", 0, 0}, {"<a:b>", 0, 0}, {"<a>", 0, 2}, {"<a>", 1, 0},
      {"<script>", 1, 6}, {"<script>", 0, 2}, {"<svg", 1, 0}, {"<SVG ", 0, 16}, {"<?xml ", 1, 8},
  };
  for (unsigned e : {0u, 1u, 2u})
    for (const Case &c : cases) {
      const std::string s = enc(c.text, e);
      EXPECT_EQ(c.token, match_tags(c.all_tags, sapt::u8(s), sapt::u8(s), sapt::u8(s) + s.size(), e)) << c.text;
    }
  EXPECT_EQ(1, scan_char_equals(sapt::u8(enc("<", 2)), '<', 2));
  // The two bytes of one encoding must not pass for the same character in the other.
  EXPECT_EQ(0, scan_char_equals(sapt::u8(enc("<", 1)), '<', 2));
}

TEST_F(Checks, StripNul) {
  scan_ctx_t *c = scan_new_ctx(nullptr, 128, 0);
  size_t out = 0;
  // All 8 bytes are consumed and 7 written, the NUL being dropped.
  EXPECT_EQ(8u, pre_scan_strip_nul(c, sapt::u8(std::string("<scr\0ipt", 8)), 8, &out, 0, 0));
  EXPECT_EQ(7u, out);
  const std::string le = std::string("a\0\0\0b\x01\0", 7);  // the odd last byte waits
  // In 16-bit text only a whole zero unit is dropped: of the units a, 0 and 0x0162 two remain,
  // which makes 4 bytes, and the zero half of "a" is kept.
  EXPECT_EQ(6u, pre_scan_strip_nul(c, sapt::u8(le), le.size(), &out, 1, 0));
  EXPECT_EQ(4u, out);
  // The second call wrote behind the first, so the buffer holds 7 + 4 = 11 bytes.
  EXPECT_EQ(std::string("<script" "a\0b\x01", 11), std::string(reinterpret_cast<char *>(c->data_start), 11));
  scan_free_ctx(c);
}

}  // namespace
