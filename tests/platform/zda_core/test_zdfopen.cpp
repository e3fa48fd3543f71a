// zdFopen opens only a regular, singly linked file and follows no link.
#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zda_core/crypto.h"

using ZdaCore::zdFopen;

TEST(ZdFopen, CreatesPrivateFilesAndWritesThroughNoLink) {
  zdtest::TempDir dir;
  mode_t old = umask(0);
  FILE *f = zdFopen(dir.file("new").c_str(), "w");
  umask(old);
  ASSERT_NE(f, nullptr);
  fputs("data", f);
  fclose(f);
  struct stat st;
  ASSERT_EQ(stat(dir.file("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // "w" truncates an existing regular file; "a" appends; "r" reads.
  zdtest::WriteFile(dir.file("old"), "long old content");
  f = zdFopen(dir.file("old").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("n", f);
  fclose(f);
  EXPECT_EQ(zdtest::ReadFile(dir.file("old")), "n");
  f = zdFopen(dir.file("old").c_str(), "a");
  ASSERT_NE(f, nullptr);
  fputs("m", f);
  fclose(f);
  f = zdFopen(dir.file("old").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char b[8] = {0};
  EXPECT_EQ(fread(b, 1, sizeof b, f), 2u);
  fclose(f);
  EXPECT_STREQ(b, "nm");
}

TEST(ZdFopen, RefusesLinksFifosDirectoriesAndHardLinks) {
  zdtest::TempDir dir;
  zdtest::WriteFile(dir.file("target"), "keep");
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("sym").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("none").c_str(), dir.file("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0700), 0);
  zdtest::WriteFile(dir.file("one"), "keep");
  ASSERT_EQ(link(dir.file("one").c_str(), dir.file("two").c_str()), 0);
  for (const char *name : {"sym", "dangling", "fifo", "dir", "one", "two"})
    for (const char *mode : {"r", "w", "a", "r+"}) {
      SCOPED_TRACE(std::string(name) + " " + mode);
      errno = 0;
      FILE *f = zdFopen(dir.file(name).c_str(), mode);
      EXPECT_EQ(f, nullptr);
      EXPECT_NE(errno, 0);
      if (f) fclose(f);
    }
  EXPECT_EQ(zdtest::ReadFile(dir.file("target")), "keep");
  EXPECT_EQ(zdtest::ReadFile(dir.file("one")), "keep");
  struct stat st;
  EXPECT_NE(lstat(dir.file("none").c_str(), &st), 0);
  EXPECT_EQ(zdFopen(dir.file("x").c_str(), "q"), nullptr);
  EXPECT_EQ(zdFopen(nullptr, "r"), nullptr);
}
