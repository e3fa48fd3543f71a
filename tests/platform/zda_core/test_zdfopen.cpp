// zdFopen opens only a regular, singly linked file and follows no link.
#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zda_core/crypto.h"

using ZdaCore::zdFopen;

TEST(ZdFopen, CreatesPrivateFilesAndWritesThroughNoLink) {
  TempDir dir;
  // With the mask at zero, the mode 0600 checked below can only come from zdFopen itself; plain
  // fopen would create 0666 here. The mask belongs to the whole process, so it is put back right
  // after the call.
  mode_t old = umask(0);
  FILE *f = zdFopen(dir.Path("new").c_str(), "w");
  umask(old);
  ASSERT_NE(f, nullptr);
  fputs("data", f);
  fclose(f);
  struct stat st;
  ASSERT_EQ(stat(dir.Path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // "w" truncates an existing regular file; "a" appends; "r" reads.
  WriteFile(dir.Path("old"), "long old content");
  f = zdFopen(dir.Path("old").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("n", f);
  fclose(f);
  EXPECT_EQ(ReadFile(dir.Path("old")), "n");
  f = zdFopen(dir.Path("old").c_str(), "a");
  ASSERT_NE(f, nullptr);
  fputs("m", f);
  fclose(f);
  f = zdFopen(dir.Path("old").c_str(), "r");
  ASSERT_NE(f, nullptr);
  // Eight zero bytes leave a terminator behind the two that are read, so the buffer can be
  // compared as a string.
  char b[8] = {0};
  EXPECT_EQ(fread(b, 1, sizeof b, f), 2u);
  fclose(f);
  EXPECT_STREQ(b, "nm");
}

TEST(ZdFopen, RefusesLinksFifosDirectoriesAndHardLinks) {
  TempDir dir;
  WriteFile(dir.Path("target"), "keep");
  ASSERT_EQ(symlink(dir.Path("target").c_str(), dir.Path("sym").c_str()), 0);
  // The target "none" is never created by the test; the lstat at the end checks that no mode
  // created it through the link.
  ASSERT_EQ(symlink(dir.Path("none").c_str(), dir.Path("dangling").c_str()), 0);
  // An ordinary blocking open for reading would wait here for a writer, so the refusal must also
  // come without waiting.
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.Path("dir").c_str(), 0700), 0);
  WriteFile(dir.Path("one"), "keep");
  // Afterwards both names have a link count of 2, so the file is refused under its first name as
  // well as its second.
  ASSERT_EQ(link(dir.Path("one").c_str(), dir.Path("two").c_str()), 0);
  for (const char *name : {"sym", "dangling", "fifo", "dir", "one", "two"})
    for (const char *mode : {"r", "w", "a", "r+"}) {
      SCOPED_TRACE(std::string(name) + " " + mode);
      // Cleared for each call, so a nonzero value afterwards was set during this one.
      errno = 0;
      FILE *f = zdFopen(dir.Path(name).c_str(), mode);
      EXPECT_EQ(f, nullptr);
      EXPECT_NE(errno, 0);
      if (f) fclose(f);
    }
  EXPECT_EQ(ReadFile(dir.Path("target")), "keep");
  EXPECT_EQ(ReadFile(dir.Path("one")), "keep");
  struct stat st;
  EXPECT_NE(lstat(dir.Path("none").c_str(), &st), 0);
  EXPECT_EQ(zdFopen(dir.Path("x").c_str(), "q"), nullptr);
  EXPECT_EQ(zdFopen(nullptr, "r"), nullptr);
}

// A link on the way that a user could have put there (its own, in its own
// directory) to root's directory: not followed, root's file untouched.
TEST(ZdFopen, ALinkOnTheWayAnotherUserCouldHavePutThereIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.Path("r").c_str(), 0700), 0);
  WriteFile(dir.Path("r/f"), "keep", 0600);
  ASSERT_EQ(mkdir(dir.Path("u").c_str(), 0755), 0);
  ASSERT_EQ(chown(dir.Path("u").c_str(), 4321, 4321), 0);
  ASSERT_EQ(symlink(dir.Path("r").c_str(), dir.Path("u/d").c_str()), 0);
  // lchown changes the link itself, where chown would follow it and give away the directory r. The
  // last name, f, is a regular file with one link, so only a check of the path's middle part can
  // refuse it.
  ASSERT_EQ(lchown(dir.Path("u/d").c_str(), 4321, 4321), 0);
  for (const char *mode : {"w", "a", "r"}) {
    errno = 0;
    FILE *f = zdFopen(dir.Path("u/d/f").c_str(), mode);
    EXPECT_EQ(f, nullptr) << mode;
    EXPECT_EQ(errno, ELOOP) << mode;
    if (f) fclose(f);
  }
  EXPECT_EQ(ReadFile(dir.Path("r/f")), "keep");
}
