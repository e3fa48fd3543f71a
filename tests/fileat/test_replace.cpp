// Acting on a file by a name of a held directory: who could have given a
// file of several names the one acted on, and a new file put in the place
// of the scanned one without ever writing into it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <string>

#include "zorq_file_output.h"
#include "zorq_fileat.h"
#include "zorq_test_support.h"

namespace {

const uid_t kUser = 4321;
const uid_t kOther = 4322;

int OpenDir(const std::string &path) { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

struct stat Lstat(const std::string &path) {
  struct stat st;
  memset(&st, 0, sizeof st);
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return st;
}

// One row per kind of directory a second name may stand in, both outcomes.
TEST(FileatNames, ASecondNameCountsOnlyWhereNobodyButRootOrTheOwnerCouldHaveMadeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files and directories to other users";
  TempDir t;
  struct Row {
    const char *name;
    mode_t dir_mode;
    uid_t dir_owner, file_owner;
    bool second_name;
    int rc;
  } rows[] = {
      {"one name, in another user's directory", 0755, kUser, 0, false, 0},
      {"one name, in a directory anyone may write", 01777, 0, kUser, false, 0},
      {"root's directory, root's file", 0755, 0, 0, true, 0},
      {"root's directory, a user's file", 0755, 0, kUser, true, 0},
      {"the user's directory, the user's file", 0700, kUser, kUser, true, 0},
      {"the user's directory, root's file", 0755, kUser, 0, true, kZorqFileatManyNames},
      {"a user's directory, another user's file", 0755, kOther, kUser, true, kZorqFileatManyNames},
      {"root's sticky directory anyone may write, root's file", 01777, 0, 0, true, kZorqFileatManyNames},
      {"root's directory its group may write, root's file", 0775, 0, 0, true, kZorqFileatManyNames},
      {"the owner's directory others may write, its own file", 0757, kUser, kUser, true, kZorqFileatManyNames},
  };
  int n = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string dir = t / ("d" + std::to_string(n)), other = t / ("o" + std::to_string(n++));
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    ASSERT_EQ(0, mkdir(other.c_str(), 0700));
    WriteFile(dir + "/f", "bytes");
    if (r.second_name) {
      ASSERT_EQ(0, link((dir + "/f").c_str(), (other + "/f").c_str()));
    }
    ASSERT_EQ(0, chown((dir + "/f").c_str(), r.file_owner, r.file_owner));
    ASSERT_EQ(0, chown(dir.c_str(), r.dir_owner, r.dir_owner));
    ASSERT_EQ(0, chmod(dir.c_str(), r.dir_mode));
    int d = OpenDir(dir);
    ASSERT_GE(d, 0);
    EXPECT_EQ(r.rc, zorq_fileat_named_by_owner(d, Lstat(dir + "/f")));
    close(d);
  }
}

class FileatReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(t_ / "f", "INFECTED", 0640);
    ASSERT_EQ(0, link((t_ / "f").c_str(), (t_ / "second").c_str()));
    dir_ = OpenDir(t_.path);
    ASSERT_GE(dir_, 0);
    st_ = Lstat(t_ / "f");
  }
  void TearDown() override {
    if (dir_ >= 0) close(dir_);
    dir_ = -1;
  }
  static std::function<int(int)> Writes(const std::string &text) {
    return
        [text](int fd) { return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : -97; };
  }
  // Nothing but the names given is in the directory.
  void OnlyNames(const std::string &names) {
    EXPECT_EQ(0, system(("test \"$(ls -A " + t_.path + " | LC_ALL=C sort | tr '\\n' ' ')\" = '" + names + "'").c_str()))
        << names;
  }
  TempDir t_;
  int dir_ = -1;
  struct stat st_;
};

// The scanned file keeps its bytes under every other name: a new file of
// its owner, group and permission bits (not the special ones) takes the
// scanned name.
TEST_F(FileatReplace, ANewFileTakesTheNameAndTheScannedFileIsNeverWritten) {
  ASSERT_EQ(0, chmod((t_ / "f").c_str(), 06751));
  st_ = Lstat(t_ / "f");
  ASSERT_EQ(0, zorq_fileat_replace(dir_, "f", &st_, st_, Writes("CLEANED")));
  EXPECT_EQ("CLEANED", ReadFile(t_ / "f"));
  EXPECT_EQ("INFECTED", ReadFile(t_ / "second"));
  struct stat now = Lstat(t_ / "f");
  EXPECT_NE(st_.st_ino, now.st_ino);
  EXPECT_EQ(0751u, now.st_mode & 07777);
  EXPECT_EQ(st_.st_uid, now.st_uid);
  EXPECT_EQ(st_.st_gid, now.st_gid);
  EXPECT_EQ(1u, Lstat(t_ / "second").st_nlink);
  OnlyNames("f second ");
}

TEST_F(FileatReplace, WhatFailsLeavesTheNameAsItWasAndNoNewFile) {
  struct Row {
    const char *name;
    std::function<void()> before;
    bool free_name;  // same nullptr: the name must be free
    std::function<int(int)> fill;
    int rc;
    const char *f;
  } rows[] = {
      {"the fill fails", [] {}, false, [](int) { return -96; }, -96, "INFECTED"},
      {"the name is another file by now",
       [this] {
         ASSERT_EQ(0, unlink((t_ / "f").c_str()));
         WriteFile(t_ / "f", "another file");
       },
       false, Writes("CLEANED"), kZorqFileatNotSame, "another file"},
      {"a link at the name by now",
       [this] {
         ASSERT_EQ(0, unlink((t_ / "f").c_str()));
         ASSERT_EQ(0, symlink("second", (t_ / "f").c_str()));
       },
       false, Writes("CLEANED"), kZorqFileatNotSame, "INFECTED"},
      {"a free name that is taken", [] {}, true, Writes("CLEANED"), -EEXIST, "INFECTED"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    unlink((t_ / "f").c_str());
    unlink((t_ / "second").c_str());
    SetUp();
    r.before();
    EXPECT_EQ(r.rc, zorq_fileat_replace(dir_, "f", r.free_name ? nullptr : &st_, st_, r.fill));
    EXPECT_EQ(r.f, ReadFile(t_ / "f"));
    EXPECT_EQ("INFECTED", ReadFile(t_ / "second"));
    OnlyNames("f second ");
  }
}

// A free name, and one of the longest length a name may have.
TEST_F(FileatReplace, AFreeNameIsLinkedAndANameOfAnyLengthIsReplaced) {
  ASSERT_EQ(0, zorq_fileat_replace(dir_, "new", nullptr, st_, Writes("NEW")));
  EXPECT_EQ("NEW", ReadFile(t_ / "new"));
  EXPECT_EQ(1u, Lstat(t_ / "new").st_nlink);
  const std::string longest(255, 'n');
  WriteFile(t_ / longest, "OLD");
  struct stat st = Lstat(t_ / longest);
  ASSERT_EQ(0, zorq_fileat_replace(dir_, longest, &st, st, Writes("NEWER")));
  EXPECT_EQ("NEWER", ReadFile(t_ / longest));
  OnlyNames("f new " + longest + " second ");
}

}  // namespace

namespace {

// Whoever may write the directory may swap the output's new file for one
// of their own before the commit: only the file written takes the name.
TEST(FileatOutput, ANewFileSwappedBeforeTheCommitNeverTakesTheName) {
  TempDir t;
  WriteFile(t / "out", "old");
  ZorqFileatOutput out;
  ASSERT_EQ(0, out.open(t / "out", zorq_fileat_as_spelled(), 0600));
  ASSERT_EQ(3, write(out.fd(), "new", 3));
  std::string temp;
  DIR *d = opendir(t.path.c_str());
  ASSERT_NE(nullptr, d);
  while (const struct dirent *e = readdir(d))
    if (strncmp(e->d_name, ".out.", 5) == 0) temp = e->d_name;
  closedir(d);
  ASSERT_FALSE(temp.empty());
  ASSERT_EQ(0, rename((t / temp).c_str(), (t / "moved").c_str()));
  WriteFile(t / temp, "theirs");
  EXPECT_EQ(kZorqFileatNotSame, out.commit());
  EXPECT_EQ("old", ReadFile(t / "out"));
  EXPECT_EQ("theirs", ReadFile(t / temp));
}

}  // namespace
