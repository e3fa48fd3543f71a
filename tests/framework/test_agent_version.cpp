#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zorq_agent_version.h"
#include "zorq_file.h"
#include "zorq_log.h"
#include "zorq_test_support.h"

namespace {

class AgentVersionTest : public ::testing::Test {
 protected:
  std::string Write(const char *content) {
    std::string p = dir_ + "/zd_agent.version";
    FILE *f = fopen(p.c_str(), "w");
    fputs(content, f);
    fclose(f);
    return p;
  }
  static void Expect(const char *full, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    std::string s;
    uint32_t n[4];
    AgentVersion *v = AgentVersion::GetInstance();
    ASSERT_TRUE(v->GetAgentFullVersionString(s));
    ASSERT_TRUE(v->GetAgentVersionIntegers(n[0], n[1], n[2], n[3]));
    EXPECT_EQ(s, full);
    EXPECT_EQ(n[0], a);
    EXPECT_EQ(n[1], b);
    EXPECT_EQ(n[2], c);
    EXPECT_EQ(n[3], d);
  }
  bool Logged(const std::string &part) { return log_.Has(part); }

  TempDir tmp_;
  const std::string dir_ = tmp_.path;
  LogCapture log_;
};

TEST_F(AgentVersionTest, ParseTable) {
  struct {
    const char *text;
    bool ok;
    uint32_t n[4];
  } cases[] = {
      {"20.0.1.3456", true, {20, 0, 1, 3456}},
      {"1.2.3.4-beta", true, {1, 2, 3, 4}},
      {"1.2.3", false, {0, 0, 0, 0}},
      {"abc", false, {0, 0, 0, 0}},
      {"", false, {0, 0, 0, 0}},
  };
  for (auto &c : cases) {
    uint32_t n[4] = {9, 9, 9, 9};
    EXPECT_EQ(AgentVersion::TearDownVersionString(c.text, n[0], n[1], n[2], n[3]), c.ok) << c.text;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(n[i], c.n[i]) << c.text;
  }
  uint32_t a, b, c, d;
  EXPECT_FALSE(AgentVersion::TearDownVersionString(nullptr, a, b, c, d));
  EXPECT_TRUE(Logged("Invalid agent version string format: empty string"));
  EXPECT_TRUE(Logged("Inavlid agent version string format: abc"));
}

TEST_F(AgentVersionTest, FileLoadsFirstWordAndBadFilesKeepDefault) {
  Expect("0.0.0.0", 0, 0, 0, 0);
  EXPECT_FALSE(AgentVersion::GetInstance()->ReadAgentVersionFromFile(dir_ + "/missing"));
  EXPECT_FALSE(AgentVersion::GetInstance()->ReadAgentVersionFromFile(Write("abc\n")));
  EXPECT_FALSE(AgentVersion::GetInstance()->ReadAgentVersionFromFile(Write("  \n")));
  Expect("0.0.0.0", 0, 0, 0, 0);

  EXPECT_TRUE(AgentVersion::GetInstance()->ReadAgentVersionFromFile(Write("  20.0.1.3456 build\n")));
  Expect("20.0.1.3456", 20, 0, 1, 3456);
}

// The version file lies in root's working directory, where root's links
// belong to the installation: a link there or on the way is followed when
// root owns it or its owner also owns what it leads to.
TEST_F(AgentVersionTest, LinksAreFollowedUnderRootsRuleOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give links to another user";
  const uid_t user = 4321;
  const std::string d = dir_;
  ASSERT_EQ(mkdir((d + "/real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d + "/mine").c_str(), 0755), 0);
  ASSERT_EQ(chown((d + "/mine").c_str(), user, user), 0);
  WriteFile(d + "/real/v", "30.1.2.3\n");
  WriteFile(d + "/mine/v", "30.1.2.4\n");
  ASSERT_EQ(chown((d + "/mine/v").c_str(), user, user), 0);
  ASSERT_EQ(mkfifo((d + "/real/fifo").c_str(), 0600), 0);
  auto link = [&](const std::string &target, const std::string &name, uid_t owner) {
    ASSERT_EQ(symlink(target.c_str(), (d + "/" + name).c_str()), 0) << name;
    ASSERT_EQ(lchown((d + "/" + name).c_str(), owner, owner), 0) << name;
  };
  link(d + "/real/v", "root_link", 0);
  link("root_link", "root_chain", 0);
  link("mine/../real/v", "relative", 0);
  link(d + "/real/v", "user_link", user);
  link(d + "/mine/v", "user_own", user);
  link("user_link", "root_to_user_link", 0);
  link(d + "/real", "user_dir", user);
  link("loop_b", "loop_a", 0);
  link("loop_a", "loop_b", 0);
  link(d + "/real/fifo", "to_fifo", 0);
  const struct {
    const char *path;
    const char *text;  // none: refused
    const char *why;
  } cases[] = {
      {"root_link", "30.1.2.3\n", ""},
      {"root_chain", "30.1.2.3\n", ""},
      {"relative", "30.1.2.3\n", ""},
      {"user_own", "30.1.2.4\n", ""},
      {"user_link", nullptr, "symbolic link of user 4321 to what another owns"},
      {"root_to_user_link", nullptr, "symbolic link of user 4321 to what another owns"},
      {"user_dir/v", nullptr, "symbolic link of user 4321 to what another owns"},
      {"loop_a", nullptr, "more than 40 symbolic links"},
      {"to_fifo", nullptr, "not a regular file"},
  };
  for (const auto &c : cases) {
    std::string text, why;
    const bool read = zorq_read_file_root_links((d + "/" + c.path).c_str(), 4096, text, &why);
    EXPECT_EQ(read, c.text != nullptr) << c.path << ": " << why;
    EXPECT_EQ(c.text ? text : why, c.text ? c.text : c.why) << c.path;
  }
  // The reader of the start-up names what it refused.
  EXPECT_FALSE(AgentVersion::GetInstance()->ReadAgentVersionFromFile(d + "/user_link"));
  EXPECT_TRUE(Logged("Refuse agent version file " + d + "/user_link: symbolic link of user 4321"));
  EXPECT_TRUE(AgentVersion::GetInstance()->ReadAgentVersionFromFile(d + "/root_chain"));
  Expect("30.1.2.3", 30, 1, 2, 3);

  // The command handler rewrites it: through root's link to root's file,
  // never into a user's file, whoever's link leads there.
  const struct {
    const char *path, *file;  // file: what is written; none: refused
    std::string why;
  } writes[] = {
      {"root_chain", "real/v", ""},
      {"new_name", "new_name", ""},  // no link: made
      {"user_link", nullptr, "symbolic link of user 4321 to what another owns"},
      {"user_own", nullptr, "a file of user 4321"},
      {"to_fifo", nullptr, strerror(ENXIO)},  // no reader: never waited on
  };
  for (const auto &w : writes) {
    std::string why;
    FILE *f = zorq_fopen_for_write_root_links((d + "/" + w.path).c_str(), "w", &why);
    EXPECT_EQ(f != nullptr, w.file != nullptr) << w.path << ": " << why;
    if (!f) {
      EXPECT_EQ(why, w.why) << w.path;
      continue;
    }
    fputs("40.0.0.1\n", f);
    fclose(f);
    EXPECT_EQ(ReadFile(d + "/" + w.file), "40.0.0.1\n") << w.path;
  }
  EXPECT_EQ(ReadFile(d + "/mine/v"), "30.1.2.4\n");
  struct stat lst;
  ASSERT_EQ(lstat((d + "/root_chain").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode)) << "the link stays";
}

// A name that is no link is still reached by the same walk: a user's link
// on the way to root's directory never lets root make a file there, and a
// relative path is walked from the current directory under the same rule.
TEST_F(AgentVersionTest, PlainAndRelativeNamesTakeTheSameWalk) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give links to another user";
  const uid_t user = 4321;
  const std::string d = dir_;
  ASSERT_EQ(mkdir((d + "/real").c_str(), 0755), 0);
  WriteFile(d + "/real/v", "30.1.2.3\n");
  ASSERT_EQ(symlink((d + "/real").c_str(), (d + "/user_dir").c_str()), 0);
  ASSERT_EQ(lchown((d + "/user_dir").c_str(), user, user), 0);
  ASSERT_EQ(symlink("real/v", (d + "/root_link").c_str()), 0);

  std::string why;
  EXPECT_EQ(zorq_fopen_for_write_root_links((d + "/user_dir/new").c_str(), "w", &why), nullptr);
  EXPECT_EQ(why, "symbolic link of user 4321 to what another owns");
  struct stat st;
  EXPECT_NE(lstat((d + "/real/new").c_str(), &st), 0) << "nothing made behind the user's link";

  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir((d + "/real").c_str()), 0);
  const struct {
    const char *path;
    bool read;
  } rel[] = {{"v", true}, {"../root_link", true}, {"./../user_dir/v", false}};
  for (const auto &r : rel) {
    std::string text;
    EXPECT_EQ(zorq_read_file_root_links(r.path, 4096, text, &why), r.read) << r.path << ": " << why;
    if (r.read) {
      EXPECT_EQ(text, "30.1.2.3\n") << r.path;
    }
  }
  ASSERT_EQ(chdir(here), 0);
}

TEST_F(AgentVersionTest, InvalidSetChangesNothing) {
  ASSERT_TRUE(AgentVersion::GetInstance()->SetAgentVersion("5.6.7.8"));
  EXPECT_FALSE(AgentVersion::GetInstance()->SetAgentVersion("1.2.3"));
  EXPECT_FALSE(AgentVersion::GetInstance()->SetAgentVersion(nullptr));
  Expect("5.6.7.8", 5, 6, 7, 8);
}

// Text and numbers always belong to the same version.
TEST_F(AgentVersionTest, ReadersSeeTextAndNumbersTogether) {
  AgentVersion *v = AgentVersion::GetInstance();
  // The instance is the process's: start from a version of this test's own.
  ASSERT_TRUE(v->SetAgentVersion("2.2.2.2"));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) v->SetAgentVersion(i % 2 ? "1.1.1.1" : "2.2.2.2");
    stop = true;
  });
  int mismatches = 0;
  while (!stop) {
    std::string s;
    uint32_t a, b, c, d;
    v->GetAgentFullVersionString(s);
    v->GetAgentVersionIntegers(a, b, c, d);
    // Separate calls may straddle a change; each one alone must be whole.
    if (a != b || b != c || c != d) ++mismatches;
    if (s != "1.1.1.1" && s != "2.2.2.2" && s != "0.0.0.0") ++mismatches;
  }
  writer.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
