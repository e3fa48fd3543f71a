// The one walk for "the file this path names": which links it follows on
// the way, and what it refuses, over a real tree of root's and of a user's.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "zorq_fileat.h"
#include "zorq_test_support.h"

namespace {

const uid_t kUser = 4321;

// r: root's 0700 directory with root's f; u: the user's, with u/d/f.
class Fileat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give links and directories to another user";
    ASSERT_EQ(0, chmod(t_.path.c_str(), 0755));
    ASSERT_EQ(0, mkdir((t_ / "r").c_str(), 0700));
    ASSERT_EQ(0, mkdir((t_ / "u").c_str(), 0755));
    ASSERT_EQ(0, mkdir((t_ / "u/d").c_str(), 0755));
    WriteFile(t_ / "r/f", "root");
    WriteFile(t_ / "u/d/f", "user");
    ASSERT_EQ(0, chown((t_ / "u").c_str(), kUser, kUser));
    ASSERT_EQ(0, chown((t_ / "u/d").c_str(), kUser, kUser));
    ASSERT_EQ(0, chown((t_ / "u/d/f").c_str(), kUser, kUser));
  }
  void Link(const std::string &text, const std::string &at, uid_t owner) {
    ASSERT_EQ(0, symlink(text.c_str(), (t_ / at).c_str())) << at;
    ASSERT_EQ(0, lchown((t_ / at).c_str(), owner, owner)) << at;
  }
  // The bytes of the file the path names, or the walk's code.
  std::string Open(const std::string &rel) {
    int fd = -1;
    int rc = zorq_fileat_open_file(t_ / rel, O_RDONLY, &fd);
    if (rc != 0) return std::to_string(rc);
    char buf[16] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return n < 0 ? "read failed" : std::string(buf, static_cast<size_t>(n));
  }
  TempDir t_;
};

TEST_F(Fileat, FollowsRootsLinksAndAUsersLinkToItsOwnDirectoryOnly) {
  Link("r", "rl", 0);                             // root's link to root's directory
  Link(t_ / "r", "u/l", kUser);                   // the user's link to root's directory
  Link("d", "u/m", kUser);                        // the user's link to its own directory
  Link("../u/d", "r/up", 0);                      // root's, back along the walk
  Link("/../../.." + t_.path + "/u/d", "r/abs", 0);  // ".." above "/" stays at "/"
  Link(t_ / "rl", "u/z", kUser);                  // the user's, on through root's link to root's
  Link(t_ / "r/up", "u/y", kUser);                // the user's, on through root's link to the user's
  Link("f", "u/d/lf", kUser);                     // a link at the last name
  Link("/nowhere/at/all", "u/gone", kUser);
  ASSERT_EQ(0, mkfifo((t_ / "u/d/fifo").c_str(), 0666));
  WriteFile(t_ / "u/file", "x");
  struct Row {
    const char *path;
    std::string want;
  } rows[] = {
      {"u/d/f", "user"},
      {"rl/f", "root"},
      {"u/l/f", std::to_string(-EXDEV)},
      {"u/m/f", "user"},
      {"r/up/f", "user"},
      {"r/abs/f", "user"},
      {"u/z/f", std::to_string(-EXDEV)},
      {"u/y/f", "user"},
      {"u/d/lf", std::to_string(-ELOOP)},
      {"u/gone/f", std::to_string(-ENOENT)},
      {"u/d/fifo", std::to_string(-ENXIO)},
      {"u/file/f", std::to_string(-ENOTDIR)},
      {"u/d/../d/f", std::to_string(-EINVAL)},
  };
  for (const Row &r : rows) EXPECT_EQ(r.want, Open(r.path)) << r.path;
}

TEST_F(Fileat, AWalkFollowsFortyLinksAndNoMore) {
  // c0 -> c1 -> ... -> cN -> u/d, all root's: N + 1 links to reach u/d.
  for (int n : {39, 40}) {
    const std::string p = "c" + std::to_string(n) + "_";
    for (int i = 0; i < n; ++i) Link(p + std::to_string(i + 1), p + std::to_string(i), 0);
    Link("u/d", p + std::to_string(n), 0);
    EXPECT_EQ(n + 1 <= kZorqFileatMostLinks ? "user" : std::to_string(-EMLINK), Open(p + "0/f")) << n + 1 << " links";
  }
}

TEST_F(Fileat, RemovesOnlyTheScannedFileThroughRootsLink) {
  Link("u/d", "rl", 0);
  Link(t_ / "r", "u/l", kUser);
  struct stat user_f, root_f;
  ASSERT_EQ(0, stat((t_ / "u/d/f").c_str(), &user_f));
  ASSERT_EQ(0, stat((t_ / "r/f").c_str(), &root_f));
  int dir = -1;
  std::string leaf;
  EXPECT_EQ(-EXDEV, zorq_fileat_open_parent(t_ / "u/l/f", &dir, &leaf));
  EXPECT_EQ(-1, dir);
  ASSERT_EQ(0, zorq_fileat_open_parent(t_ / "rl/f", &dir, &leaf));
  EXPECT_EQ("f", leaf);
  EXPECT_EQ(-ESTALE, zorq_fileat_unlink_same(dir, leaf, root_f));  // another file's device and inode
  EXPECT_EQ(0, zorq_fileat_unlink_same(dir, leaf, user_f));
  close(dir);
  EXPECT_FALSE(FileExists(t_ / "u/d/f"));
  EXPECT_EQ("root", ReadFile(t_ / "r/f"));
}

}  // namespace
