// The prevalence client against an in-process stand-in of its module.
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "event_test_util.h"
#include "vantorUtil.h"

namespace {

// Runs the prevalence client against a hand-built module and checks the raw request bytes and the
// reading of XML answers. Load registers g_ops and starts the module; the test that skips it
// expects false from every query. m_receive stores a copy of each request and returns g_answer, so
// a test sets the answer before it calls the client. TearDown waits for events in flight before
// the module instances go.
std::mutex g_mutex;
std::vector<std::vector<unsigned char>> g_requests;
std::string g_answer;  // empty: no result
int g_token;
void *m_init(const char *) { return &g_token; }
int m_start(void *) { return 0; }
uint32_t m_id() { return ZORQ_VANTOR_MODULE_ID; }
int m_receive(void *, _zorq_event *ev, void **out, size_t *size) {
  std::lock_guard<std::mutex> l(g_mutex);
  const auto *p = static_cast<const unsigned char *>(ev->data);
  // With null data the length is taken as 0, so an empty request is recorded and nothing is read.
  g_requests.push_back(std::vector<unsigned char>(p, p + (p ? ev->data_size : 0)));
  // The result is a heap copy whose size includes the NUL: "3.1.0042" is passed on as 9 bytes.
  if (!g_answer.empty()) {
    *out = strdup(g_answer.c_str());
    *size = g_answer.size() + 1;
  }
  return 0;
}
zorq_module_operations g_ops = {m_init, nullptr, m_start, m_start, nullptr, m_receive, m_id, nullptr, nullptr};

class Vantor : public ::testing::Test {
 protected:
  void Load() {
    ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(ZORQ_VANTOR_MODULE_ID, &g_ops));
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  }
  void SetUp() override {
    get_zorq_ctx();
    g_requests.clear();
    g_answer.clear();
  }
  void TearDown() override {
    WaitUntil([] { return Inflight() == 0; });
    ModuleMgr::GetInstance()->CleanUpModuleInstanceMap();
  }
  TempCwd cwd_;
};

TEST_F(Vantor, WithoutTheModuleEveryQueryIsFalse) {
  std::string v = "kept";
  VantorXMLResult r;
  EXPECT_FALSE(VantorUtil::GetInstance()->GetVersion(v));
  EXPECT_EQ(v, "kept");
  EXPECT_FALSE(VantorUtil::GetInstance()->GetFileRating(r, "id", nullptr, nullptr));
}

TEST_F(Vantor, VersionAndASha1OnlyRequest) {
  Load();
  g_answer = "3.1.0042";
  std::string v;
  EXPECT_TRUE(VantorUtil::GetInstance()->GetVersion(v));
  EXPECT_EQ(v, "3.1.0042");
  g_answer = "<Result><Rating>1A</Rating></Result>";
  unsigned char sha1[20];
  for (int i = 0; i < 20; ++i) sha1[i] = static_cast<unsigned char>(0xA0 + i);
  VantorXMLResult r;
  EXPECT_TRUE(VantorUtil::GetInstance()->GetFileRating(r, nullptr, sha1, nullptr));
  // The rating is read as hexadecimal, so "1A" is 26; the prevalence in the XML test is decimal.
  EXPECT_EQ(r.rating, 0x1Au);
  ASSERT_EQ(g_requests.size(), 2u);
  // The identifier takes bytes 0 to 47 and the SHA1 bytes 48 to 67. Parts passed as null stay
  // zero, which the full comparison covers.
  std::vector<unsigned char> want(84, 0);
  memcpy(want.data() + 48, sha1, 20);
  EXPECT_EQ(g_requests[1], want);
  // An identifier without NUL in its 48 bytes is copied within them.
  std::string long_id(60, 'i');
  VantorUtil::GetInstance()->GetFileRating(r, long_id.c_str(), nullptr, nullptr);
  ASSERT_EQ(g_requests.size(), 3u);
  EXPECT_EQ(std::string(g_requests[2].begin(), g_requests[2].begin() + 48), std::string(48, 'i'));
  // The 60-character identifier fills its field without a NUL and must not spill into the next
  // one.
  EXPECT_EQ(g_requests[2][48], 0);
}

TEST_F(Vantor, FeedbackNeedsAPlugInAndAPath) {
  Load();
  EXPECT_FALSE(VantorUtil::GetInstance()->SendVantorFeedbackRequest("/tmp/x", nullptr));
  // The refusal comes before anything is sent.
  EXPECT_TRUE(g_requests.empty());
  NQIOPlugIn io = {};
  EXPECT_TRUE(VantorUtil::GetInstance()->SendVantorFeedbackRequest("/tmp/x", &io));
  EXPECT_EQ(g_requests.size(), 1u);
}

TEST(VantorXml, Answers) {
  VantorXMLResult r;
  EXPECT_TRUE(
      r.ParseResult("<Result><Rating>1A</Rating><Prevalence>12</Prevalence><Signer/>"
                    "<Debut>x7</Debut><TTL></TTL></Result>"));
  EXPECT_EQ(r.rating, 0x1Au);
  EXPECT_EQ(r.prevalence, 12u);
  EXPECT_EQ(r.signer, "");
  EXPECT_EQ(r.debut, 0u);  // junk reads as strtoul does
  EXPECT_EQ(r.ttl, 0u);    // no text: 0
  EXPECT_EQ(r.maturity, 0u);
  EXPECT_EQ(r.filename, "");
  r.DumpResult();
  VantorXMLResult kept;
  kept.rating = 5;
  // Another root element or unreadable text gives false and leaves earlier values in place.
  EXPECT_FALSE(kept.ParseResult("<Results><Rating>1</Rating></Results>"));
  EXPECT_FALSE(kept.ParseResult("not xml"));
  EXPECT_EQ(kept.rating, 5u);
  // A repeated element overwrites the earlier one, so 3 wins over 2, and an unknown element is
  // skipped.
  EXPECT_TRUE(kept.ParseResult("<Result><Rating>2</Rating><Rating>3</Rating><Other>9</Other></Result>"));
  EXPECT_EQ(kept.rating, 3u);
}

}  // namespace
