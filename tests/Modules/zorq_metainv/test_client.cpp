// The metadata inventory module as the metadata client reaches it: through
// the event bus, from the client's own records.
#include <string.h>

#include "MetaInvUtil.h"
#include "metainv_fixture.h"
#include "processChain.h"
#include "zdinveng_testing.h"
#include "zorq_event.h"
#include "zorq_module.h"
#include "zorq_module_testing.h"

namespace {

// Reaches the module through the client's helper class, so requests and answers pass over the
// event bus and through the client's records. The fixture registers the operations table first,
// then initialises and starts all modules, since the queries need a running module to answer them.
// Teardown unloads the modules and clears the global FIPS switch, which a test that fails early
// could otherwise leave set.
class MetaInvClient : public ::testing::Test {
 protected:
  void SetUp() override {
    get_zorq_ctx();
    zdinv_testing::Reset();
    ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(ZORQ_MODULE_ID_METAINV, Ops()));
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  }
  void TearDown() override {
    ModuleMgr::GetInstance()->CleanUpModuleInstanceMap();
    zorq_fips_mode_on = 0;
  }
  // Returns 0 even when the size limit skips the file, so only the digest getters show whether a
  // value came back. The zeroed user data offers no plug-in or engine handle.
  uint32_t Query(MetaInvUtil &q, const std::string &path, uint64_t size, uint32_t wanted) {
    MetaUtilQueryOption_t o{};
    o.wanted = wanted;
    o.object_kind = 3;
    o.path = const_cast<char *>(path.c_str());
    o.file_size = size;
    MetaUtilUserData_t ud{};
    q.SetQueryOption(o);
    q.SetPrivateUserData(ud);
    return q.QueryMeta();
  }
  TempCwd cwd_;
};

TEST_F(MetaInvClient, DigestsThroughTheClientEqualTheOutsideTools) {
  std::string path = FileOfSize(cwd_, "f", 70001);
  MetaInvUtil q;
  ASSERT_EQ(Query(q, path, 70001, MetaInvUtil::AMHashFlagToMetaInvHashFlag(7)), 0u);
  char md5[33], sha1[41], sha256[65], psha1[41];
  ASSERT_EQ(q.GetFileMD5String(md5, 33), 0u);
  ASSERT_EQ(q.GetFileSHA1String(sha1, 41), 0u);
  ASSERT_EQ(q.GetFileSHA256String(sha256, 65), 0u);
  ASSERT_EQ(q.GetFilePathSHA1String(psha1, 41), 0u);
  EXPECT_EQ(md5, ToolDigest("md5sum", path));
  EXPECT_EQ(sha1, ToolDigest("sha1sum", path));
  EXPECT_EQ(sha256, ToolDigest("sha256sum", path));
  EXPECT_EQ(psha1, ToolDigestOfText("sha1sum", path));
}

TEST_F(MetaInvClient, OverTheDefaultLimitNothingIsAnsweredAndFipsHasNoMd5) {
  std::string path = FileOfSize(cwd_, "g", 10);
  MetaInvUtil big;
  // The declared size decides, not the file's 10 bytes: 134217729 is one byte over 128 MiB.
  EXPECT_EQ(Query(big, path, 134217729, 0x2), 0u);
  char sha1[41];
  EXPECT_EQ(big.GetFileSHA1String(sha1, 41), 1u);
  zorq_fips_mode_on = 1;
  MetaInvUtil q;
  ASSERT_EQ(Query(q, path, 10, 0x2E), 0u);
  // Back to 0 before the getters run, so the missing MD5 must stem from the query.
  zorq_fips_mode_on = 0;
  char md5[33];
  EXPECT_EQ(q.GetFileMD5String(md5, 33), 1u);
  EXPECT_EQ(q.GetFileSHA1String(sha1, 41), 0u);
}

TEST_F(MetaInvClient, ProcessQueriesAreUnansweredSoTheChainIsEmpty) {
  MetaInvUtil q;
  bool enabled = false;
  EXPECT_EQ(q.IsProcessInfoTableEnable(enabled), 4u);
  EXPECT_TRUE(enabled);
  cJSON *c = GetProcessChain(static_cast<int>(getpid()), 0, 0);
  ASSERT_NE(c, nullptr);
  char *text = cJSON_PrintUnformatted(c);
  EXPECT_STREQ(text, "{\"process_chain_info\":[]}");
  free(text);
  cJSON_Delete(c);
}

}  // namespace
