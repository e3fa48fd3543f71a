// Guest mode's lock, in the installation's own directory: here a root of
// the test's own, laid out afresh for each test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "filter_test_util.h"

namespace {

const std::string kLockDir = std::string(ZDC_LOCK_ROOT) + "/var/opt/zd_agent";
const std::string kLock = kLockDir + "/zdc.lck";

class GuestLock : public ::testing::Test {
 protected:
  void SetUp() override {
    // Everything below ZDC_LOCK_ROOT is deleted before and after each test, so that directory must
    // hold nothing else, and tests of this fixture cannot run at the same time.
    ASSERT_EQ(system(("rm -rf '" + std::string(ZDC_LOCK_ROOT) + "' && mkdir -p '" + kLockDir + "'").c_str()), 0);
    // The mode mkdir gives depends on the umask, so it is fixed here.
    ASSERT_EQ(chmod(kLockDir.c_str(), 0755), 0);
  }
  void TearDown() override {
    // A failed cleanup is tolerated, since the next SetUp clears the tree again.
    if (system(("rm -rf '" + std::string(ZDC_LOCK_ROOT) + "'").c_str()) != 0) {
    }
  }
};

TEST_F(GuestLock, TakenWithoutFollowingLinks) {
  TempDir dir;
  write_file(dir / "rules.xml", "<fset/>\n");
  const std::string zdc = std::string("ZDC_PASSPHRASE_FILE=x ") + shell_quote(ZDC_LOCK_BIN);
  unlink(kLock.c_str());

  RunResult r = run(dir.path, zdc + " -g -r -c rules.xml");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_exists(kLock));

  // A link planted in place of the lock is refused, and nothing compiles.
  unlink(kLock.c_str());
  // The target does not exist, so following the link to create the lock would make it appear,
  // which the check below would catch.
  ASSERT_EQ(symlink((dir / "target").c_str(), kLock.c_str()), 0);
  // A separate output name, because the first run has already written its own output into this
  // directory.
  r = run(dir.path, zdc + " -g -r -c rules.xml -o linked.yjf");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("can't open guest lock"), std::string::npos) << r.err;
  EXPECT_FALSE(file_exists(dir / "target"));
  EXPECT_FALSE(file_exists(dir / "linked.yjf"));
  unlink(kLock.c_str());
}

// Guest mode drops a packet filter with a rule context.
TEST_F(GuestLock, GuestModeDropsFiltersWithAContext) {
  TempDir dir;
  write_file(dir / "rules.xml",
             "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
             "<context name=\"c\" id=\"1\">add r1 1\n</context>\n"
             "<PacketEngine>\n<PacketFilter id=\"1\" context=\"c\"><DestInfo ports=\"80\"/></PacketFilter>\n"
             "<PacketFilter id=\"2\"/>\n</PacketEngine>\n</fset>\n");
  const std::string zdc = std::string("ZDC_PASSPHRASE_FILE=x ") + shell_quote(ZDC_LOCK_BIN);
  for (const char *mode : {"", "-g"}) {
    RunResult r = run(dir.path, zdc + " " + mode + " -r -c rules.xml");
    ASSERT_EQ(r.status, 0) << r.err;
    Decoded d;
    decode_file(dir / "rules.yjf", &d);
    ASSERT_TRUE(d.root) << d.err;
    int user = 0, with_context = 0;
    const cJSON *f = d.at("pkt.pfilters");
    for (int i = 0; i < cJSON_GetArraySize(f); i++) {
      std::string at = "pkt.pfilters." + std::to_string(i) + ".";
      // Entries with this flag stay out of both counts, which leaves the two filters of the XML: 2
      // and 1 with a context without -g, 1 and 0 with it.
      if (d.num(at + "flags") & 0x8) continue;
      user++;
      // num gives -1 for an absent member, which counts as a context here; only a stored 0 means
      // none.
      if (d.num(at + "context")) with_context++;
    }
    EXPECT_EQ(user, *mode ? 1 : 2) << mode;
    EXPECT_EQ(with_context, *mode ? 0 : 1) << mode;
  }
  unlink(kLock.c_str());
}

}  // namespace
