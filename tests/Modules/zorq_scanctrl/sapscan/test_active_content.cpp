// The active-content check of scan control, through fakes of the engine's
// data-type query, the metadata query and the detection-record call, with a
// scripted HTML step: which inspection each type gets, and what is recorded.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sapscan.h"
#include "sapscan_test_util.h"
#include "sapscan_testing.h"
#include "zorq_scan.h"

namespace {

// Runs scan control's check from the reported type to the recorded finding, with no real engine
// behind it. The fixture puts fakes into the table of engine calls and a scripted step in place of
// the HTML scanner, and all of them share one Fakes object through a global pointer, which SetUp
// must set before any call. A test calls check(), which sets the type to report, classifies
// in-memory bytes and then inspects them, both through the same result. The test then looks at the
// records, the encodings tried and how far the file was read.
struct Fakes {
  int rc = 0;
  int16_t type = -2, subtype = -2;
  int query_rc = 0, query_type = 0, query_subtype = 0, query_option = -1;
  std::vector<std::string> records;
  std::vector<unsigned> html_encodings;  // encodings of the HTML step's scans, in order
  const char *extension = nullptr;
};
Fakes *fakes;

int fake_data_type(void *, NQIOPlugIn *, int kind, int a, int b, int16_t pair[2]) {
  EXPECT_EQ(144, kind);
  EXPECT_EQ(0, a + b);
  pair[0] = fakes->type;
  pair[1] = fakes->subtype;
  // The pair is filled even when rc reports a failure, so a caller that used it after an error
  // would be caught: with rc -5 and type 18 the result must still hold -2.
  return fakes->rc;
}
int fake_query(void *, NQIOPlugIn *, zorq_scan_result *, const char *, int option, int *t, int *st) {
  fakes->query_option = option;
  *t = fakes->query_type;
  *st = fakes->query_subtype;
  return fakes->query_rc;
}
int fake_add(zorq_scan_result *, const char *archive, const char *name, int status, int type) {
  EXPECT_EQ(nullptr, archive);
  EXPECT_EQ(12, status);
  EXPECT_EQ(8, type);
  fakes->records.push_back(name);
  return 0;
}
const char *fake_ext(const zorq_scan_result *) { return fakes->extension; }

// "<s>" is a script (1), "<x>" an external style sheet (11), in any encoding.
long scripted_html(scan_ctx_t *ctx, const uint8_t *, const uint8_t *pos, size_t len, const uint8_t **io, unsigned e) {
  // Only the root context in its first state adds an entry. Later buffers of the same scan find
  // state 1, while a second scan brings a new context and adds its own, which is how {0, 1} comes
  // about.
  if (ctx->depth == 0 && ctx->state == 0) {
    fakes->html_encodings.push_back(e);
    ctx->state = 1;  // one entry per scan
  }
  // The markers are built in the scan's own encoding. In UTF-16LE text "<s>" is stored as '<' 0
  // 's' 0 '>' 0, so an 8-bit scan misses it and a scan in encoding 1 finds it.
  const std::string s = sapt::enc("<s>", e), x = sapt::enc("<x>", e);
  *io = pos + len;
  if (memmem(pos, len, s.data(), s.size())) return 1;
  if (memmem(pos, len, x.data(), x.size())) return 11;
  return 0;
}

class ActiveContent : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes = &f_;
    // The 0 leaves the engine's data-type query in use; DataTypeQueries sets filetype_cache_enable
    // to switch to the metadata query.
    sapscan_engine_calls = {fake_data_type, fake_query, fake_add, 0, fake_ext};
    am_engine_sap_init();
    sapscan_testing_set_markup(scripted_html, nullptr);
    r_ = zorq_scan_result{};
    r_.path = const_cast<char *>("/data/file");
  }
  void TearDown() override {
    sapscan_testing_set_markup(nullptr, nullptr);
    // The call table is emptied only after this, so shutdown still has the fakes in place.
    am_engine_sap_fini();
    sapscan_engine_calls = {nullptr, nullptr, nullptr, 0, nullptr};
  }
  // Classifies and inspects as scan control does.
  void check(const std::string &bytes, int type, int subtype, unsigned options = 0) {
    f_.type = static_cast<int16_t>(type);
    f_.subtype = static_cast<int16_t>(subtype);
    r_.scan_flags = options;
    MemIO m(bytes);
    EXPECT_EQ(0, am_engine_check_mime_type(nullptr, m.plugin(), &r_));
    EXPECT_EQ(0, am_engine_scan_active_content(m.plugin(), &r_));
    // The in-memory file ends with this call, so its counters are copied out. They cover
    // classification and inspection together.
    reads_ = m.reads();
    highest_ = m.highest_read;
  }
  Fakes f_;
  zorq_scan_result r_;
  size_t reads_ = 0;
  uint64_t highest_ = 0;
};

TEST_F(ActiveContent, EachTypeGetsItsInspection) {
  const std::string gif = "GIF89a....";
  struct Case {
    std::string bytes;
    int type, subtype;
    const char *record;  // null: nothing recorded
  };
  // Types 4049 and 6005 meet from two sides: a GIF signature at the start gives GIFAR under 4049,
  // a later PK\x03\x04 gives it under 6005. In the long MZ row the script starts at byte 2 + 1030
  // = 1032, behind the limit of 1024.
  const std::vector<Case> cases = {
      {"<p><s>", 18, -1, "KV_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
      {"<p><s>", 28, 1, "KV_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
      {"<x>", -1, 13, "KV_ACTIVE_CONTENT_EXTERNAL_XSL"},
      {"<p>", -1, 10, nullptr},
      {"\xFF\xD8\xFF <s>", 4002, -1, "KV_ACTIVE_CONTENT_SCRIPT_JPEG"},
      {"GIF89a rest", 4049, -1, "KV_ACTIVE_CONTENT_GIFAR"},
      {"PK\x03\x04 <s>", 4049, -1, "KV_ACTIVE_CONTENT_SCRIPT_GIF"},
      {gif + "PK\x03\x04", 6005, -1, "KV_ACTIVE_CONTENT_GIFAR"},
      {gif + "<s>", 6005, -1, "KV_ACTIVE_CONTENT_SCRIPT_GIF"},
      {"%PDF-1.4 << /JS (x) >>", 6015, -1, "KV_ACTIVE_CONTENT_SCRIPT_PDF"},
      {"%PDF-1.4 << /S /URI >>", 6015, -1, nullptr},
      {"MZ <s>", 7, -1, "KV_ACTIVE_CONTENT_SCRIPT"},
      {"MZ" + std::string(1030, '.') + "<s>", 7, -1, nullptr},  // past byte 1024
      {"<s>", -1, 4, "KV_ACTIVE_CONTENT_SCRIPT"},
  };
  for (const Case &c : cases) {
    // check() resets neither the records nor the status, so without this a row that expects
    // nothing would see the finding of the row before.
    f_.records.clear();
    r_.scan_status = 0;
    check(c.bytes, c.type, c.subtype);
    if (c.record) {
      ASSERT_EQ(1u, f_.records.size()) << c.bytes;
      EXPECT_EQ(c.record, f_.records[0]);
      EXPECT_EQ(12, r_.scan_status);
    } else {
      EXPECT_TRUE(f_.records.empty()) << c.bytes;
      EXPECT_EQ(0, r_.scan_status);
    }
  }
}

TEST_F(ActiveContent, JavaScriptFilesAreReportedUnread) {
  check("var a;", -1, 1);
  ASSERT_EQ(1u, f_.records.size());
  EXPECT_EQ("KV_ACTIVE_CONTENT_JAVASCRIPT_FILE", f_.records[0]);
  EXPECT_EQ(0u, reads_);
}

TEST_F(ActiveContent, TextEncodingsScannedOnceOrTwice) {
  std::string wide;
  for (char c : std::string("<html><body>text text text text text text text text text text</body><s></html>"))
    wide += std::string(1, c) + std::string(1, '\0');
  check(wide, 28, 1);  // no byte-order mark: 8-bit first, then UTF-16LE
  EXPECT_EQ((std::vector<unsigned>{0, 1}), f_.html_encodings);
  EXPECT_EQ(1u, f_.records.size());
  f_.html_encodings.clear();
  f_.records.clear();
  check("\xFF\xFE" + wide, 28, 1);  // declared: once
  EXPECT_EQ((std::vector<unsigned>{1}), f_.html_encodings);
  EXPECT_EQ(1u, f_.records.size());
  f_.html_encodings.clear();
  check("<p>plain</p>", 18, -1);  // found nothing, guessed 8-bit: once
  EXPECT_EQ((std::vector<unsigned>{0}), f_.html_encodings);
}

TEST_F(ActiveContent, DataTypeQueries) {
  sapt::LogCapture log;
  // A failing engine query leaves -2/-2: the "any other" row, limit 1024.
  f_.rc = -5;
  check("MZ" + std::string(2000, '.'), 18, -1);
  EXPECT_EQ(-2, r_.true_type);
  EXPECT_EQ(-2, r_.sub_true_type);
  EXPECT_EQ(1u, log.count("NQResourceDataType() failed: -5"));
  // The file has 2002 bytes, so a scan without the limit would read past 1024.
  EXPECT_LE(highest_, 1024u);
  f_.rc = 0;
  // The metadata query in place of the engine's, asked with option 1.
  sapscan_engine_calls.filetype_cache_enable = 1;
  f_.query_type = 6015;
  f_.query_subtype = -1;
  // The engine's fake would report 0/0 here, so the 6015 below can only come from the metadata
  // query.
  check("<< /JS (x) >>", 0, 0);
  EXPECT_EQ(1, f_.query_option);
  EXPECT_EQ(6015, r_.true_type);
  EXPECT_EQ("KV_ACTIVE_CONTENT_SCRIPT_PDF", f_.records.back());
  f_.query_rc = 4;  // failing: -2/-2
  check("x", 0, 0);
  EXPECT_EQ(-2, r_.true_type);
  sapscan_engine_calls.filetype_cache_enable = 0;
  // Re-classification only under option 0x80.
  check("a;b\nc;d\n", 18, -1);
  EXPECT_EQ(18, r_.true_type);
  check("a;b\nc;d\n", 18, -1, 0x80);
  EXPECT_EQ(-1, r_.true_type);
  EXPECT_EQ(16, r_.sub_true_type);
  f_.extension = "JS";
  // The extension outweighs the markup, and its upper case does not matter: type 28 becomes -1/1.
  check("<p>", 28, -1, 0x80);
  EXPECT_EQ(-1, r_.true_type);
  EXPECT_EQ(1, r_.sub_true_type);
  f_.extension = nullptr;
}

TEST_F(ActiveContent, PolyglotsAndCsvUnderReclassification) {
  // The length is given because the header contains NUL bytes: 6 signature bytes and 7 more make
  // 13.
  const std::string gifar = std::string("GIF89a\x01\0\x01\0\x80\0\0", 13) + "...PK\x03\x04 zip";
  f_.records.clear();
  check(gifar, 6005, -1, 0x80);
  EXPECT_EQ((std::vector<std::string>{"KV_ACTIVE_CONTENT_GIFAR"}), f_.records);
  check("%PDF-1.4\n1 0 obj << /JS (x) >>\n", 6015, -1, 0x80);
  EXPECT_EQ("KV_ACTIVE_CONTENT_SCRIPT_PDF", f_.records.back());
  check("name,count\nx,1\ny,2\n", 18, -1, 0x80);
  EXPECT_EQ(-1, r_.true_type);
  EXPECT_EQ(16, r_.sub_true_type);
}

}  // namespace
