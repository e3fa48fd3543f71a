// The safe writer, as the log, the states file and modules.dmp open their
// files: only root's (or the caller's) regular file of one name that
// nobody else may write is written; anything else at the name keeps its
// bytes, and the refusal says why.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "fileat_access.h"
#include "zorq_file.h"
#include "zorq_test_support.h"

namespace {

// The expected refusal text "a file of user 4321" spells this number out, so both must change
// together.
const uid_t kUser = 4321;

// Each way of opening meets each kind of file under a fresh name. A row with a reason must be
// refused with exactly that text and keep its inode; a row without one must open, and four bytes
// written through the descriptor show what became of the old content.
TEST(SafeWriter, WritesOnlyAFileThatNobodyButRootOrTheCallerMayWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  TempDir t;
  const bool acls = fileat_test::NoAclsIn(t.path).empty();
  struct Row {
    const char *name;
    std::function<void(const std::string &)> make;  // nothing: a missing name
    const char *why;                                // "" when written
  } rows[] = {
      {"missing", nullptr, ""},
      {"root's 0600 file", [](const std::string &p) { WriteFile(p, "old\n", 0600); }, ""},
      {"root's 0644 file", [](const std::string &p) { WriteFile(p, "old\n", 0644); }, ""},
      {"another user's file",
       [](const std::string &p) {
         WriteFile(p, "old\n", 0600);
         ASSERT_EQ(0, chown(p.c_str(), kUser, kUser));
       },
       "a file of user 4321"},
      {"root's file its group may write", [](const std::string &p) { WriteFile(p, "old\n", 0620); },
       "writable by group or others (mode 0620)"},
      {"root's file anyone may write", [](const std::string &p) { WriteFile(p, "old\n", 0602); },
       "writable by group or others (mode 0602)"},
      {"root's file an ACL lets a user write",
       [](const std::string &p) {
         WriteFile(p, "old\n", 0600);
         // On a file with an ACL the mode's group bits show the ACL mask, so this 0600 file is
         // reported as 0660.
         ASSERT_TRUE(fileat_test::SetXattr(p, "system.posix_acl_access", fileat_test::UserAcl(kUser, 6, 0)));
       },
       "writable by group or others (mode 0660)"},
      {"a second name of root's file",
       [&t](const std::string &p) {
         WriteFile(t / "first", "old\n", 0600);
         ASSERT_EQ(0, link((t / "first").c_str(), p.c_str()));
       },
       "more than one link"},
      {"root's FIFO", [](const std::string &p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }, "not a regular file"},
      {"a second name of root's FIFO",
       [&t](const std::string &p) {
         // A FIFO with two names breaks two rules; the expected reason is its type, not its link
         // count.
         ASSERT_EQ(0, mkfifo((t / "fifo").c_str(), 0600));
         ASSERT_EQ(0, link((t / "fifo").c_str(), p.c_str()));
       },
       "not a regular file"},
  };
  // Each way the daemon opens such a file: a log appended to, the states
  // file mapped, modules.dmp rewritten.
  struct Way {
    const char *name;
    std::function<int(const std::string &, std::string *)> open;
    // Appending keeps "old\n". Read and write starts at offset 0, where the four new bytes exactly
    // cover the four old ones; a shorter text would leave a tail there, but not after the
    // truncating "w".
    const char *written;  // the file's bytes after "new\n" went in over "old\n"
  } ways[] = {
      {"append",
       [](const std::string &p, std::string *why) { return zorq_open_for_write(p.c_str(), O_WRONLY | O_APPEND, why); },
       "old\nnew\n"},
      {"read and write",
       [](const std::string &p, std::string *why) { return zorq_open_for_write(p.c_str(), O_RDWR, why); }, "new\n"},
      {"a stream rewritten",
       [](const std::string &p, std::string *why) {
         FILE *f = zorq_fopen_for_write(p.c_str(), "w", why);
         // The duplicate outlives fclose, so the caller gets a plain descriptor as from the other
         // ways; a refused open gives -1.
         int fd = f ? dup(fileno(f)) : -1;
         if (f) fclose(f);
         return fd;
       },
       "new\n"},
  };
  int n = 0;
  for (const Way &w : ways) {
    for (const Row &r : rows) {
      // The row is picked by its name, so a renamed ACL row must keep "ACL" in it.
      if (!acls && strstr(r.name, "ACL")) continue;
      SCOPED_TRACE(std::string(w.name) + ": " + r.name);
      const std::string path = t / ("f" + std::to_string(n++));
      // These fixed names survive from the previous way: mkfifo would fail on the old one, and
      // "first" would still be linked to an earlier path.
      unlink((t / "first").c_str());
      unlink((t / "fifo").c_str());
      if (r.make) r.make(path);
      struct stat before;
      // Only the missing row leaves this false and before unfilled; it expects success, so the
      // inode comparison below never reads it.
      const bool existed = lstat(path.c_str(), &before) == 0;
      std::string why;
      int fd = w.open(path, &why);
      if (*r.why) {
        EXPECT_LT(fd, 0);
        EXPECT_EQ(r.why, why);
        if (fd >= 0) close(fd);
        struct stat now;
        ASSERT_EQ(0, lstat(path.c_str(), &now));
        EXPECT_EQ(before.st_ino, now.st_ino);
        // Reading a FIFO with no writer would block, so only regular files have their bytes
        // compared.
        if (S_ISREG(now.st_mode)) {
          EXPECT_EQ("old\n", ReadFile(path));
        }
        continue;
      }
      ASSERT_GE(fd, 0) << why;
      ASSERT_EQ(4, write(fd, "new\n", 4));
      close(fd);
      EXPECT_EQ(existed ? w.written : "new\n", ReadFile(path));
      struct stat now;
      ASSERT_EQ(0, lstat(path.c_str(), &now));
      if (!existed) {
        EXPECT_EQ(0600u, now.st_mode & 07777);
      }
    }
  }
}

}  // namespace
