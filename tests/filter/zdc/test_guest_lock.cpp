// Guest mode's lock, in the installation's own directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "filter_test_util.h"

namespace {

const std::string kLock = std::string(ZDC_LOCK_DIR) + "/zdc.lck";

TEST(GuestLock, TakenWithoutFollowingLinks) {
  TempDir dir;
  write_file(dir / "rules.xml", "<fset/>\n");
  const std::string zdc = std::string("ZDC_PASSPHRASE_FILE=x ") + shell_quote(ZDC_BIN);
  unlink(kLock.c_str());

  RunResult r = run(dir.path, zdc + " -g -r -c rules.xml");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_exists(kLock));

  // A link planted in place of the lock is refused, and nothing compiles.
  unlink(kLock.c_str());
  ASSERT_EQ(symlink((dir / "target").c_str(), kLock.c_str()), 0);
  r = run(dir.path, zdc + " -g -r -c rules.xml -o linked.yjf");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("can't open guest lock"), std::string::npos) << r.err;
  EXPECT_FALSE(file_exists(dir / "target"));
  EXPECT_FALSE(file_exists(dir / "linked.yjf"));
  unlink(kLock.c_str());
}

}  // namespace
