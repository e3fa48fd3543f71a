// The one walk for "the file this path names": which links it follows on
// the way, judged by who could have put each at its name, and what it
// refuses, over a real tree of root's and of a user's.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "zorq_fileat.h"
#include "zorq_fileat_dir.h"
#include "zorq_fileat_target.h"
#include "zorq_fileat_testing.h"
#include "zorq_test_support.h"

namespace {

const uid_t kUser = 4321;
const uid_t kOther = 4322;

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
    Own("u", kUser);
    Own("u/d", kUser);
    Own("u/d/f", kUser);
  }
  void Own(const std::string &at, uid_t owner) { ASSERT_EQ(0, lchown((t_ / at).c_str(), owner, owner)) << at; }
  void Dir(const std::string &at, mode_t mode, uid_t owner) {
    ASSERT_EQ(0, mkdir((t_ / at).c_str(), 0700)) << at;
    ASSERT_EQ(0, chmod((t_ / at).c_str(), mode)) << at;
    Own(at, owner);
  }
  void Link(const std::string &text, const std::string &at, uid_t owner) {
    ASSERT_EQ(0, symlink(text.c_str(), (t_ / at).c_str())) << at;
    Own(at, owner);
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
  // The device and inode of the directory open_dir gives for rel, or the
  // walk's code.
  std::string DirOf(const std::string &rel) {
    int fd = -1;
    int rc = zorq_fileat_open_dir(t_ / rel, &fd);
    if (rc != 0) return std::to_string(rc);
    struct stat st;
    std::string id = fstat(fd, &st) == 0 ? Id(st) : "fstat failed";
    close(fd);
    return id;
  }
  std::string Id(const struct stat &st) { return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino); }
  std::string IdOf(const std::string &rel) {
    struct stat st;
    return stat((t_ / rel).c_str(), &st) == 0 ? Id(st) : "missing";
  }
  TempDir t_;
};

int OpenDescriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

const std::string kUntrusted = std::to_string(kZorqFileatUntrusted);

// A group the system gives a member other than root: the primary group of
// the first user of the system's list that is not root.
gid_t MemberGroup() {
  setpwent();
  gid_t g = 0;
  while (struct passwd *p = getpwent()) {
    if (p->pw_uid != 0 && p->pw_gid != 0) {
      g = p->pw_gid;
      break;
    }
  }
  endpwent();
  return g;
}

TEST_F(Fileat, FollowsALinkOnlyWhenNoOneButRootOrTheTargetsOwnerCouldHavePutItThere) {
  Link("r", "rl", 0);                                // root's link to root's directory
  Link(t_ / "r", "u/l", kUser);                      // the user's link to root's directory
  Link("d", "u/m", kUser);                           // the user's link to its own directory
  Link("../u/d", "r/up", 0);                         // root's, back along the walk
  Link("/../../.." + t_.path + "/u/d", "r/abs", 0);  // ".." above "/" stays at "/"
  Link(t_ / "rl", "u/z", kUser);                     // the user's, on through root's link to root's
  Link(t_ / "r/up", "u/y", kUser);                   // the user's, on through root's link to the user's
  Link(t_ / "r", "u/rootmade", 0);                   // root made it in the user's directory
  Link(t_ / "r", "rabs", 0);
  ASSERT_EQ(0, linkat(AT_FDCWD, (t_ / "rabs").c_str(), AT_FDCWD, (t_ / "u/hard").c_str(), 0));  // a second name
  Link("f", "u/d/lf", kUser);  // a link at the last name
  Link("/nowhere/at/all", "u/gone", kUser);
  // Root's world-writable sticky directory (as /tmp), a plain world-writable
  // one, and a user's directory its group may write.
  Dir("tmp", 01777, 0);
  Dir("ww", 0777, 0);
  Dir("gw", 0775, kUser);
  ASSERT_NE(0u, MemberGroup()) << "no user but root on this system";
  ASSERT_EQ(0, lchown((t_ / "gw").c_str(), kUser, MemberGroup()));
  Link(t_ / "r", "tmp/rootlink", 0);        // root's own link in /tmp
  Link(t_ / "u/d", "tmp/userlink", kUser);  // the user's to its own
  Link(t_ / "r", "tmp/userroot", kUser);    // the user's to root's
  Link(t_ / "r", "tmp/first", 0);
  ASSERT_EQ(0, linkat(AT_FDCWD, (t_ / "tmp/first").c_str(), AT_FDCWD, (t_ / "tmp/second").c_str(), 0));
  Link(t_ / "u/d", "ww/userlink", kUser);  // anyone could have renamed it there
  Link(t_ / "r", "ww/rootlink", 0);
  Link(t_ / "u/d", "gw/userlink", kUser);  // the group could have
  ASSERT_EQ(0, mkfifo((t_ / "u/d/fifo").c_str(), 0666));
  WriteFile(t_ / "u/file", "x");
  struct Row {
    const char *path;
    std::string want;
  } rows[] = {
      {"u/d/f", "user"},
      {"rl/f", "root"},
      {"u/l/f", kUntrusted},
      {"u/m/f", "user"},
      {"r/up/f", "user"},
      {"r/abs/f", "user"},
      {"u/z/f", kUntrusted},
      {"u/y/f", "user"},
      {"u/rootmade/f", kUntrusted},  // judged as the user's: the user may have moved it there
      {"u/hard/f", kUntrusted},      // root's link with a second name in the user's directory
      // Anyone may have put a link into a sticky directory under a name of its
      // own, a second name of root's or the user's link included.
      {"tmp/rootlink/f", kUntrusted},
      {"tmp/userlink/f", kUntrusted},
      {"tmp/userroot/f", kUntrusted},
      {"tmp/first/f", kUntrusted},  // anyone may add a second name in a sticky directory
      {"tmp/second/f", kUntrusted},
      {"ww/userlink/f", kUntrusted},
      {"ww/rootlink/f", kUntrusted},
      {"gw/userlink/f", kUntrusted},  // a member of the group could have
      {"u/d/lf", std::to_string(kZorqFileatLastIsLink)},
      {"u/gone/f", std::to_string(-ENOENT)},
      {"u/d/fifo", std::to_string(kZorqFileatNotRegular)},
      {"u/file/f", std::to_string(-ENOTDIR)},
      {"u/d/../d/f", std::to_string(kZorqFileatNotPlain)},
  };
  for (const Row &r : rows) EXPECT_EQ(r.want, Open(r.path)) << r.path;
}

TEST_F(Fileat, LinkToWhatItsMakersOwnWhenTheDirectoryIsAnothersToo) {
  // The user's link in another user's 0755 directory to the user's own
  // directory: the directory's owner could have put it there and owns
  // neither, so it is refused; in root's directory it is followed.
  Dir("o", 0755, kOther);
  Link(t_ / "u/d", "o/l", kUser);
  Dir("rd", 0755, 0);
  Link(t_ / "u/d", "rd/l", kUser);
  EXPECT_EQ(kUntrusted, Open("o/l/f"));
  EXPECT_EQ("user", Open("rd/l/f"));
}

TEST_F(Fileat, AWalkFollowsFortyLinksAndNoMore) {
  // c0 -> c1 -> ... -> cN -> u/d, all root's: N + 1 links to reach u/d.
  for (int n : {39, 40}) {
    const std::string p = "c" + std::to_string(n) + "_";
    for (int i = 0; i < n; ++i) Link(p + std::to_string(i + 1), p + std::to_string(i), 0);
    Link("u/d", p + std::to_string(n), 0);
    EXPECT_EQ(n + 1 <= 40 ? "user" : std::to_string(kZorqFileatTooManyLinks), Open(p + "0/f")) << n + 1 << " links";
  }
}

TEST_F(Fileat, ADeepPathOfDotDotsIsJudgedByItsNamesNotByWalkingItAgain) {
  // 300 levels of the user's own directories, then 40 links of "x/.." many
  // times over: far more names than a walk takes, refused at once.
  std::string deep = "u/d";
  for (int i = 0; i < 300; ++i) {
    deep += "/x";
    ASSERT_EQ(0, mkdir((t_ / deep).c_str(), 0755));
    Own(deep, kUser);
  }
  // Each link goes down and up again 818 times, then on to the next.
  std::string back;
  for (int i = 0; i < 818; ++i) back += "x/../";
  for (int i = 0; i < 40; ++i)
    Link(back + (i + 1 < 40 ? "l" + std::to_string(i + 1) : std::string("x")), deep + "/l" + std::to_string(i), kUser);
  ASSERT_EQ(0, mkdir((t_ / (deep + "/x")).c_str(), 0755));
  WriteFile(t_ / (deep + "/x/f"), "deep");
  const std::string path = deep + "/l0/f";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(std::to_string(kZorqFileatTooManyNames), Open(path));
  // Not a timing check: a walk that went back from "/" for each ".." would
  // take minutes here; this only says how long it took when it fails.
  SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  // Within the bound, ".." goes back along the held directories.
  std::string up = deep;
  for (int i = 0; i < 300; ++i) up += "/..";
  Link(up.substr(2), "u/back", kUser);                              // from u/ down 301 levels and up again to u/d
  EXPECT_EQ(std::to_string(kZorqFileatNotPlain), Open(up + "/f"));  // no ".." in a plain path
  EXPECT_EQ("user", Open("u/back/f"));
}

// Nothing of one walk is taken for the next: what a user (or root)
// exchanged between two walks is what the second one finds.
TEST_F(Fileat, WhatChangedBetweenTwoWalksIsWhatTheSecondFinds) {
  ASSERT_EQ(0, mkdir((t_ / "u/e").c_str(), 0755));
  WriteFile(t_ / "u/e/f", "other");
  Own("u/e", kUser);
  Own("u/e/f", kUser);
  Dir("rd", 0755, 0);
  Dir("rd/x", 0755, 0);
  WriteFile(t_ / "rd/x/f", "one");
  struct Row {
    const char *what;
    std::function<void()> change;
    std::string path, want;
  } rows[] = {
      {"the user's directories exchanged",
       [&] {
         ASSERT_EQ(0, renameat2(AT_FDCWD, (t_ / "u/d").c_str(), AT_FDCWD, (t_ / "u/e").c_str(), RENAME_EXCHANGE));
       },
       "u/d/f", "other"},
      {"back again",
       [&] {
         ASSERT_EQ(0, renameat2(AT_FDCWD, (t_ / "u/d").c_str(), AT_FDCWD, (t_ / "u/e").c_str(), RENAME_EXCHANGE));
       },
       "u/d/f", "user"},
      {"the directory for the user's link to root's",
       [&] {
         ASSERT_EQ(0, rename((t_ / "u/d").c_str(), (t_ / "u/d.old").c_str()));
         Link(t_ / "r", "u/d", kUser);
       },
       "u/d/f", kUntrusted},
      {"the link for the user's link to its own directory",
       [&] {
         ASSERT_EQ(0, unlink((t_ / "u/d").c_str()));
         Link("e", "u/d", kUser);
       },
       "u/d/f", "other"},
      {"the link for a file",
       [&] {
         ASSERT_EQ(0, unlink((t_ / "u/d").c_str()));
         WriteFile(t_ / "u/d", "x");
       },
       "u/d/f", std::to_string(-ENOTDIR)},
      {"the file for the directory again",
       [&] {
         ASSERT_EQ(0, unlink((t_ / "u/d").c_str()));
         ASSERT_EQ(0, rename((t_ / "u/d.old").c_str(), (t_ / "u/d").c_str()));
       },
       "u/d/f", "user"},
      {"the last name for a FIFO",
       [&] {
         ASSERT_EQ(0, rename((t_ / "u/d/f").c_str(), (t_ / "u/d/f.old").c_str()));
         ASSERT_EQ(0, mkfifo((t_ / "u/d/f").c_str(), 0666));
       },
       "u/d/f", std::to_string(kZorqFileatNotRegular)},
      {"the FIFO for a link",
       [&] {
         ASSERT_EQ(0, unlink((t_ / "u/d/f").c_str()));
         Link("f.old", "u/d/f", kUser);
       },
       "u/d/f", std::to_string(kZorqFileatLastIsLink)},
      {"the directory moved away", [&] { ASSERT_EQ(0, rename((t_ / "u/d").c_str(), (t_ / "u/gone").c_str())); },
       "u/d/f", std::to_string(-ENOENT)},
      {"root's directory renamed and another made at its name",
       [&] {
         ASSERT_EQ(0, rename((t_ / "rd/x").c_str(), (t_ / "rd/y").c_str()));
         ASSERT_EQ(0, mkdir((t_ / "rd/x").c_str(), 0755));
         WriteFile(t_ / "rd/x/f", "two");
       },
       "rd/x/f", "two"},
      {"root's directory removed and made again",
       [&] {
         ASSERT_EQ(0, unlink((t_ / "rd/x/f").c_str()));
         ASSERT_EQ(0, rmdir((t_ / "rd/x").c_str()));
         ASSERT_EQ(0, mkdir((t_ / "rd/x").c_str(), 0755));
         WriteFile(t_ / "rd/x/f", "three");
       },
       "rd/x/f", "three"},
  };
  EXPECT_EQ("user", Open("u/d/f"));
  EXPECT_EQ("one", Open("rd/x/f"));
  for (Row &r : rows) {
    r.change();
    EXPECT_EQ(r.want, Open(r.path)) << r.what;
    // The directory of the last name and the directory itself too.
    struct stat st;
    std::string now = lstat((t_ / r.path).c_str(), &st) == 0 ? Id(st) : "missing";
    if (r.want == "user" || r.want == "other" || r.want == "two" || r.want == "three") {
      EXPECT_EQ(0, zorq_fileat_lstat(t_ / r.path, &st)) << r.what;
      EXPECT_EQ(now, Id(st)) << r.what;
      const std::string dir = r.path.substr(0, r.path.rfind('/'));
      EXPECT_EQ(IdOf(dir), DirOf(dir)) << r.what;
    }
  }
}

TEST_F(Fileat, AnExchangeDuringTheWalksNeverBringsRootsFile) {
  // The user's directory and the user's link to root's, exchanged as fast
  // as the system allows while the path is opened: each open gives the
  // user's file or a refusal (the link's, or that it changed while read),
  // never root's.
  Link(t_ / "r", "u/l", kUser);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) renameat2(AT_FDCWD, (t_ / "u/d").c_str(), AT_FDCWD, (t_ / "u/l").c_str(), RENAME_EXCHANGE);
  });
  int user = 0, refused = 0, other = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string got = Open(i % 2 ? "u/d/f" : "u/l/f");
    if (got == "user")
      ++user;
    else if (got == kUntrusted || got == std::to_string(kZorqFileatChanged))
      ++refused;
    else
      ADD_FAILURE() << "got " << got << " (" << ++other << ")";
    if (other > 5) break;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(0, other);
  SCOPED_TRACE(std::to_string(user) + " opened, " + std::to_string(refused) + " refused");
}

TEST_F(Fileat, DotDotAboveNamesPassedTogetherGoesBackAlongTheWalk) {
  // Plain names in a row may be passed in one look; a ".." after them, in
  // the path or in a link's text, still reaches the directory it names.
  ASSERT_EQ(0, mkdir((t_ / "u/d/x").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t_ / "u/d/x/y").c_str(), 0755));
  Own("u/d/x", kUser);
  Own("u/d/x/y", kUser);
  Link("../..", "u/d/x/y/up", kUser);            // the user's, to its own
  Link("../../../../r", "u/d/x/y/root", kUser);  // the user's, to root's
  Link("x/y/../../f", "u/d/lf", kUser);
  struct Row {
    const char *path;
    std::string want;
  } rows[] = {
      {"u/d/x/y/../..", IdOf("u/d")},  {"u/d/x/y/../../..", IdOf("u")}, {"u/d/x/y/up", IdOf("u/d")},
      {"u/d/x/y/up/x", IdOf("u/d/x")}, {"u/d/x/y/root", kUntrusted},    {"u/d/x/y/../../../..", IdOf("")},
  };
  for (const Row &r : rows) EXPECT_EQ(r.want, DirOf(r.path)) << r.path;
  EXPECT_EQ(std::to_string(kZorqFileatLastIsLink), Open("u/d/lf"));
  int dir = -1;
  std::string leaf;
  ASSERT_EQ(0, zorq_fileat_open_parent(t_ / "u/d/x/y/up/f", &dir, &leaf));
  struct stat st;
  ASSERT_EQ(0, fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW));
  close(dir);
  EXPECT_EQ(IdOf("u/d/f"), Id(st));
}

TEST_F(Fileat, NoWalkLeavesADescriptorOpen) {
  Link(t_ / "r", "u/l", kUser);
  Link("d", "u/m", kUser);
  Link("../..", "u/d/up", kUser);
  ASSERT_EQ(0, mkfifo((t_ / "u/d/fifo").c_str(), 0666));
  const int before = OpenDescriptors();
  for (int i = 0; i < 50; ++i) {
    for (const char *p : {"u/d/f", "u/m/f", "u/l/f", "u/d/fifo", "u/d/none", "u/none/f", "u/d/f/x", "r/f"}) Open(p);
    for (const char *p : {"u/d", "u/m", "u/l", "u/d/up/u/d/..", "u/d/f", "u/none"}) DirOf(p);
    struct stat st;
    zorq_fileat_lstat(t_ / "u/m/f", &st);
    zorq_fileat_lstat(t_ / "u/l/f", &st);
  }
  EXPECT_EQ(before, OpenDescriptors());
}

TEST_F(Fileat, ALinkSwappedForADirectoryIsAChangeNotABadPath) {
  // What readlinkat answers for a name that is no longer a link is never
  // taken for the path's fault.
  EXPECT_STREQ("a link on the way changed while it was read", zorq_fileat_why(kZorqFileatChanged));
  for (int rc : {kZorqFileatNotPlain, kZorqFileatUntrusted, kZorqFileatTooManyLinks, kZorqFileatTooManyNames,
                 kZorqFileatChanged, kZorqFileatLastIsLink, kZorqFileatNotRegular, kZorqFileatNotSame,
                 kZorqFileatNulInName, kZorqFileatMountUntrusted}) {
    EXPECT_TRUE(zorq_fileat_refused(rc)) << rc;
    for (int e : {EAGAIN, EINVAL, ELOOP, EXDEV, EMLINK, ENXIO, ESTALE}) EXPECT_NE(-e, rc);
  }
  EXPECT_FALSE(zorq_fileat_refused(-EAGAIN));
  EXPECT_FALSE(zorq_fileat_refused(-EINVAL));
  // The user's directory u/x and the user's link u/l to its own u/d,
  // exchanged as fast as the system allows while u/x/f is opened: the
  // directory's file, the link's, or a change seen; never a bad path.
  ASSERT_EQ(0, mkdir((t_ / "u/x").c_str(), 0755));
  WriteFile(t_ / "u/x/f", "x");
  Own("u/x", kUser);
  Link("d", "u/l", kUser);
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load())
      if (renameat2(AT_FDCWD, (t_ / "u/x").c_str(), AT_FDCWD, (t_ / "u/l").c_str(), RENAME_EXCHANGE) == 0) ++swaps;
  });
  std::map<std::string, int> seen;
  for (int i = 0; i < 4000 || swaps.load() < 100; ++i) {
    const std::string got = Open("u/x/f");
    ++seen[got];
    if (got != "x" && got != "user" && got != std::to_string(kZorqFileatChanged)) break;
    if (i > 200000) break;
  }
  stop = true;
  swapper.join();
  for (const auto &kv : seen)
    EXPECT_TRUE(kv.first == "x" || kv.first == "user" || kv.first == std::to_string(kZorqFileatChanged))
        << kv.first << " " << kv.second << " times (" << zorq_fileat_why(atoi(kv.first.c_str())) << ")";
}

TEST_F(Fileat, ALeasedFileIsScannedOnceItsHolderLetsGo) {
  // The user's process holds a write lease on its file and gives it up
  // when the open breaks it.
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    if (setgid(kUser) != 0 || setuid(kUser) != 0) _exit(2);
    int fd = open((t_ / "u/d/f").c_str(), O_RDWR);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGIO);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    if (fd < 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) _exit(3);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(4);
    int sig = 0;
    sigwait(&set, &sig);
    fcntl(fd, F_SETLEASE, F_UNLCK);
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ssize_t n = read(ready[0], &c, 1);
  close(ready[0]);
  if (n != 1) {
    int status = 0;
    waitpid(child, &status, 0);
    GTEST_SKIP() << "no lease could be taken here (status " << status << ")";
  }
  EXPECT_EQ("user", Open("u/d/f"));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Fileat, ProcsLinksWithoutASizeAndDirectoriesTheCallerMaySearchButNotRead) {
  // /proc gives its links no size: /proc/self is root's link in root's /proc.
  int fd = -1;
  ASSERT_EQ(0, zorq_fileat_open_file("/proc/self/status", O_RDONLY, &fd));
  close(fd);
  // A user's walk through root's 0711 directory, which the user may only search.
  Dir("x", 0711, 0);
  Dir("x/d", 0755, 0);
  WriteFile(t_ / "x/d/f", "searched");
  ASSERT_EQ(0, chmod((t_ / "x/d/f").c_str(), 0644));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(kUser) != 0 || setuid(kUser) != 0) _exit(2);
    int f = -1;
    _exit(zorq_fileat_open_file(t_ / "x/d/f", O_RDONLY, &f) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Fileat, ALinkAtTheLastNameIsJudgedBeforeWhatItLeadsToIsOpened) {
  Link(t_ / "r/f", "u/lf", kUser);  // the user's link to root's file
  Link("d/f", "u/own", kUser);      // to its own
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, (t_ / "r/f").c_str(), IN_OPEN), 0);
  ZorqFileatHow how;
  how.last = O_RDONLY | O_NONBLOCK;
  int fd = -1;
  EXPECT_EQ(kZorqFileatUntrusted, zorq_fileat_walk(t_ / "u/lf", how, &fd, nullptr));
  char buf[256];
  EXPECT_LT(read(in, buf, sizeof buf), 0) << "root's file was opened for a refused link";
  close(in);
  ASSERT_EQ(0, zorq_fileat_walk(t_ / "u/own", how, &fd, nullptr));
  close(fd);
}

TEST_F(Fileat, RemovesOnlyTheScannedFileThroughRootsLink) {
  Link("u/d", "rl", 0);
  Link(t_ / "r", "u/l", kUser);
  struct stat user_f, root_f;
  ASSERT_EQ(0, stat((t_ / "u/d/f").c_str(), &user_f));
  ASSERT_EQ(0, stat((t_ / "r/f").c_str(), &root_f));
  int dir = -1;
  std::string leaf;
  EXPECT_EQ(kZorqFileatUntrusted, zorq_fileat_open_parent(t_ / "u/l/f", &dir, &leaf));
  EXPECT_EQ(-1, dir);
  ASSERT_EQ(0, zorq_fileat_open_parent(t_ / "rl/f", &dir, &leaf));
  EXPECT_EQ("f", leaf);
  EXPECT_EQ(kZorqFileatNotSame, zorq_fileat_unlink_same(dir, leaf, root_f));  // another file's device and inode
  EXPECT_EQ(0, zorq_fileat_unlink_same(dir, leaf, user_f));
  close(dir);
  EXPECT_FALSE(FileExists(t_ / "u/d/f"));
  EXPECT_EQ("root", ReadFile(t_ / "r/f"));
}

TEST_F(Fileat, DirectoriesOfAScanRootAreReachedThroughRootsLinksAndDots) {
  Link("u/d", "rl", 0);
  Link(t_ / "r", "u/l", kUser);
  struct Row {
    std::string path;
    int want;
  } rows[] = {
      {t_ / "rl", 0},
      {t_ / "rl/", 0},
      {t_ / "u/./d/../d", 0},
      {t_ / "r/../u/d//", 0},
      {t_ / "u/l", kZorqFileatUntrusted},
      {t_ / "u/d/f", -ENOTDIR},
      {"/", 0},
  };
  for (const Row &r : rows) {
    int fd = -1;
    EXPECT_EQ(r.want, zorq_fileat_open_dir(r.path, &fd)) << r.path;
    if (fd >= 0) close(fd);
  }
}

// An output replaces what stands at its name only when that is root's or
// the caller's regular file of one name; the new bytes arrive whole.
TEST_F(Fileat, AnOutputIsANewFileRenamedIntoPlaceNeverWrittenIntoAnothersFile) {
  Dir("tmp", 01777, 0);
  WriteFile(t_ / "tmp/users", "users");
  Own("tmp/users", kUser);
  ASSERT_EQ(0, link((t_ / "r/f").c_str(), (t_ / "tmp/second").c_str()));
  ASSERT_EQ(0, mkfifo((t_ / "tmp/fifo").c_str(), 0600));
  Link(t_ / "r/f", "tmp/link", 0);
  WriteFile(t_ / "tmp/mine", "old");
  struct Row {
    const char *name;
    int want;
  } rows[] = {
      {"tmp/new", 0},
      {"tmp/mine", 0},
      {"tmp/users", kZorqFileatOthersFile},
      {"tmp/second", kZorqFileatManyNames},
      {"tmp/fifo", kZorqFileatNotRegular},
      {"tmp/link", kZorqFileatLastIsLink},
  };
  for (const Row &r : rows) {
    ZorqFileatOutput out;
    int rc = out.open(t_ / r.name, ZorqFileatHow(), 0640);
    EXPECT_EQ(r.want, rc) << r.name;
    if (rc != 0) continue;
    ASSERT_EQ(3, write(out.fd(), "new", 3));
    EXPECT_EQ(0, out.commit()) << r.name;
    EXPECT_EQ("new", ReadFile(t_ / r.name));
    struct stat st;
    ASSERT_EQ(0, lstat((t_ / r.name).c_str(), &st));
    // A new name takes the output's mode; root's file keeps its own.
    EXPECT_EQ(std::string(r.name) == "tmp/mine" ? 0644u : 0640u, st.st_mode & 07777) << r.name;
  }
  EXPECT_EQ("users", ReadFile(t_ / "tmp/users"));
  EXPECT_EQ("root", ReadFile(t_ / "r/f"));
  // Nothing of a refused or abandoned output is left behind.
  {
    ZorqFileatOutput out;
    ASSERT_EQ(0, out.open(t_ / "tmp/gone", ZorqFileatHow()));
  }
  EXPECT_FALSE(FileExists(t_ / "tmp/gone"));
  // A file that came at the name meanwhile is never replaced.
  ZorqFileatOutput out;
  ASSERT_EQ(0, out.open(t_ / "tmp/late", ZorqFileatHow()));
  WriteFile(t_ / "tmp/late", "user's");
  Own("tmp/late", kUser);
  EXPECT_EQ(kZorqFileatOthersFile, out.commit());
  EXPECT_EQ("user's", ReadFile(t_ / "tmp/late"));
}

// A POSIX ACL as the system stores it: entries of (tag, permission, id).
std::string AclBytes(std::initializer_list<std::array<uint32_t, 3>> entries) {
  std::string b;
  auto le = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  le(2, 4);
  for (const auto &e : entries) {
    le(e[0], 2);
    le(e[1], 2);
    le(e[2], 4);
  }
  return b;
}
constexpr uint32_t kUserObj = 1, kAclUser = 2, kGroupObj = 4, kAclGroup = 8, kMask = 0x10, kOtherObj = 0x20,
                   kNoId = 0xffffffffu;

// Runs body in a child process (as uid when given) and gives its exit
// status, or -1.
int InChild(const std::function<int()> &body, uid_t uid = 0) {
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(120);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each kind of controller, both ways: root's link to root's 0700 r at l of
// a directory, followed only when no one but root could have put it there
// (or chosen the directory it stands in).
TEST_F(Fileat, EachKindOfControllerDecidesACrossing) {
  const gid_t members = MemberGroup();
  ASSERT_NE(0u, members) << "no user but root on this system";
  Dir("w0", 0755, 0);
  Dir("w1", 0775, 0);
  ASSERT_EQ(0, lchown((t_ / "w1").c_str(), 0, members));
  Dir("w2", 0775, 0);  // its group is root's own, of no other member here
  Dir("st", 01777, 0);
  Dir("st/rd", 0755, 0);      // root's directory in a sticky one: only root could have put it there
  Dir("st/ud", 0755, kUser);  // the user's: the user chose what it holds
  Dir("u/rd", 0755, 0);       // root's directory in the user's: the user chose which stands there
  for (const char *d : {"w0", "w1", "w2", "st/rd", "st/ud", "u/rd"}) Link(t_ / "r", std::string(d) + "/l", 0);
  struct Row {
    const char *path;
    std::string want;
  } rows[] = {
      {"w0/l/f", "root"},        {"w1/l/f", kUntrusted},   {"w2/l/f", "root"}, {"st/rd/l/f", "root"},
      {"st/ud/l/f", kUntrusted}, {"u/rd/l/f", kUntrusted},  // the user renames root's directory into its own name:
                                                            // judged as the user's
  };
  for (const Row &r : rows) EXPECT_EQ(r.want, Open(r.path)) << r.path;

  // ACL grants: an entry that lets a user or a member of a group write
  // the directory (through the mask) makes them controllers.
  struct AclRow {
    const char *dir;
    std::string acl;
    std::string want;
  } acls[] = {
      {"a0",
       AclBytes({{kUserObj, 7, kNoId},
                 {kAclUser, 5, kUser},
                 {kGroupObj, 5, kNoId},
                 {kMask, 5, kNoId},
                 {kOtherObj, 5, kNoId}}),
       "root"},
      {"a1",
       AclBytes({{kUserObj, 7, kNoId},
                 {kAclUser, 7, kUser},
                 {kGroupObj, 5, kNoId},
                 {kMask, 7, kNoId},
                 {kOtherObj, 5, kNoId}}),
       kUntrusted},
      {"a2",
       AclBytes({{kUserObj, 7, kNoId},
                 {kAclUser, 7, kUser},
                 {kGroupObj, 5, kNoId},
                 {kMask, 5, kNoId},
                 {kOtherObj, 5, kNoId}}),
       "root"},  // masked
      {"a3",
       AclBytes({{kUserObj, 7, kNoId},
                 {kGroupObj, 5, kNoId},
                 {kAclGroup, 7, members},
                 {kMask, 7, kNoId},
                 {kOtherObj, 5, kNoId}}),
       kUntrusted},
  };
  for (const AclRow &a : acls) {
    Dir(a.dir, 0755, 0);
    if (setxattr((t_ / a.dir).c_str(), "system.posix_acl_access", a.acl.data(), a.acl.size(), 0) != 0) {
      if (errno == ENOTSUP || errno == EOPNOTSUPP) {
        printf("skipped the ACL rows: the file system here has no ACLs\n");
        break;
      }
      FAIL() << "setxattr " << a.dir << ": " << strerror(errno);
    }
    Link(t_ / "r", std::string(a.dir) + "/l", 0);
    EXPECT_EQ(a.want, Open(std::string(a.dir) + "/l/f")) << a.dir;
  }

  // The caller: the user's own link in its own directory to root's
  // directory that the user may read is the user's to follow, not root's.
  Dir("pub", 0755, 0);
  WriteFile(t_ / "pub/f", "public");
  ASSERT_EQ(0, chmod((t_ / "pub/f").c_str(), 0644));
  Link(t_ / "pub", "u/pub", kUser);
  EXPECT_EQ(kUntrusted, Open("u/pub/f"));
  const std::string path = t_ / "u/pub/f";
  EXPECT_EQ(0, InChild(
                   [&] {
                     int fd = -1;
                     int rc = zorq_fileat_open_file(path, O_RDONLY, &fd);
                     if (rc == 0) close(fd);
                     return rc == 0 ? 0 : 1;
                   },
                   kUser));
  // Another user is not the caller: the user's link stays the user's choice.
  EXPECT_EQ(1, InChild(
                   [&] {
                     int fd = -1;
                     return zorq_fileat_open_file(path, O_RDONLY, &fd) == kZorqFileatUntrusted ? 1 : 0;
                   },
                   kOther));
}

TEST_F(Fileat, AMountPointIsACrossingJudgedAsALink) {
  // In a mount name space of its own: a file system mounted at bin of
  // root's directory, once in root's directory and once in the user's;
  // then root's directory vault bound at bin in the user's, of the same
  // device, so that only the user's directory's listing shows it.
  Dir("m", 0755, 0);
  Dir("m/bin", 0755, 0);
  Dir("u/m", 0755, 0);
  Dir("u/m/bin", 0755, 0);
  Dir("vault", 0700, 0);
  WriteFile(t_ / "vault/f", "root's");
  Dir("u/b", 0755, kUser);
  Dir("u/b/bin", 0755, kUser);
  const std::string root_side = t_ / "m/bin", user_side = t_ / "u/m/bin", vault = t_ / "vault",
                    user_bind = t_ / "u/b/bin";
  const int rc = InChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 100;
    for (const std::string &at : {root_side, user_side}) {
      if (mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0700") != 0) return 100;
      int fd = open((at + "/f").c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd < 0 || write(fd, "mnt", 3) != 3) return 101;
      close(fd);
    }
    if (mount(vault.c_str(), user_bind.c_str(), nullptr, MS_BIND, nullptr) != 0) return 100;
    int bad = 0;
    int fd = -1;
    if (zorq_fileat_open_file(root_side + "/f", O_RDONLY, &fd) != 0) bad |= 1;
    if (fd >= 0) close(fd);
    fd = -1;
    if (zorq_fileat_open_file(user_side + "/f", O_RDONLY, &fd) != kZorqFileatMountUntrusted) bad |= 2;
    if (fd >= 0) close(fd);
    if (zorq_fileat_open_dir(user_side, &fd) != kZorqFileatMountUntrusted) bad |= 4;  // at the last name too
    if (zorq_fileat_open_dir(root_side, &fd) != 0) bad |= 8;
    if (fd >= 0) close(fd);
    fd = -1;
    if (zorq_fileat_open_file(user_bind + "/f", O_RDONLY, &fd) != kZorqFileatMountUntrusted) bad |= 16;
    if (fd >= 0) close(fd);
    fd = -1;
    if (zorq_fileat_open_dir(user_bind, &fd) != kZorqFileatMountUntrusted) bad |= 32;
    if (fd >= 0) close(fd);
    fd = -1;
    if (zorq_fileat_open_file(vault + "/f", O_RDONLY, &fd) != 0) bad |= 64;  // root's own way to it
    if (fd >= 0) close(fd);
    // A walk of a listing is told which names are mount points, with the
    // listing's inode numbers or without them.
    const struct {
      std::string dir, name;
      bool mounted;
    } listed[] = {{t_ / "m", "bin", true}, {t_ / "u/b", "bin", true}, {t_ / "u", "b", false}};
    for (const auto &l : listed) {
      std::vector<std::string> names;
      std::vector<ino_t> inos;
      struct stat st, dir_st;
      fd = open(l.dir.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || fstat(fd, &dir_st) != 0 || zorq_fileat_list(fd, &names, &inos) != 0 ||
          fstatat(fd, l.name.c_str(), &st, 0) != 0)
        return 101;
      const size_t at = static_cast<size_t>(std::find(names.begin(), names.end(), l.name) - names.begin());
      if (at == names.size() || names.size() != inos.size()) return 101;
      for (ino_t ino : {inos[at], ino_t{0}})
        if (zorq_fileat_mounted_at(fd, dir_st, l.name, st, ino) != l.mounted) bad |= l.mounted ? 128 : 256;
      close(fd);
    }
    return bad;
  });
  if (rc == 100) GTEST_SKIP() << "no mount could be made here";
  EXPECT_EQ(0, rc) << "bits: 1 root's mount, 2 the user's, 4 the user's at the last name, 8 root's at the last name, "
                      "16 root's directory bound in the user's, 32 the same at the last name, 64 root's own way, "
                      "128 a mount point of a listing not told, 256 a plain directory told a mount point";
}

// A name of a listing opened with no look before: the open itself refuses
// what is mounted there and a link, and the listing tells which names are
// regular files (a file mounted on one is listed as the file it covers).
TEST_F(Fileat, AListedNameIsOpenedWithoutCrossingWhatIsMountedThere) {
  Dir("l", 0755, 0);
  Dir("l/sub", 0755, 0);
  WriteFile(t_ / "l/file", "plain");
  WriteFile(t_ / "l/covered", "covered");
  WriteFile(t_ / "vault", "root's");
  ASSERT_EQ(0, symlink("file", (t_ / "l/link").c_str()));
  ASSERT_EQ(0, mkfifo((t_ / "l/fifo").c_str(), 0600));
  const std::string dir = t_ / "l", vault = t_ / "vault";
  const int rc = InChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(vault.c_str(), (dir + "/covered").c_str(), nullptr, MS_BIND, nullptr) != 0)
      return 100;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    std::vector<std::string> names;
    std::vector<ino_t> inos;
    std::vector<char> regular;
    if (fd < 0 || zorq_fileat_list(fd, &names, &inos, &regular) != 0 || regular.size() != names.size()) return 101;
    const struct {
      const char *name;
      int rc;  // 1: a descriptor
      bool regular;
    } rows[] = {{"file", 1, true},    {"covered", -EXDEV, true}, {"link", -ELOOP, false}, {"fifo", 1, false},
                {"sub", 1, false},    {"sub/x", -EINVAL, false}, {"..", -EINVAL, false},  {".", -EINVAL, false},
                {"", -EINVAL, false}, {"...", -ENOENT, false},   {".x", -ENOENT, false}};
    // A build without such an open answers so for every name.
    const int first = zorq_fileat_openat_nowait_unmounted(fd, "file", O_RDONLY);
    if (first >= 0) close(first);
    const bool here = first != -ENOSYS;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
      int got = zorq_fileat_openat_nowait_unmounted(fd, rows[i].name, O_RDONLY);
      if (got >= 0) close(got);
      if ((got >= 0 ? 1 : got) != (here ? rows[i].rc : -ENOSYS)) return 10 + static_cast<int>(i);
      const size_t at = static_cast<size_t>(std::find(names.begin(), names.end(), rows[i].name) - names.begin());
      if (at < names.size() && (regular[at] != 0) != rows[i].regular) return 20 + static_cast<int>(i);
    }
    zorq_fileat_force_portable(true);
    const int portable = zorq_fileat_openat_nowait_unmounted(fd, "file", O_RDONLY);
    zorq_fileat_force_portable(false);
    close(fd);
    return portable == -ENOSYS ? 0 : 30;
  });
  if (rc == 100) GTEST_SKIP() << "no mount could be made here";
  EXPECT_EQ(0, rc) << "10+i: the open of row i, 20+i: its listed kind, 30: the portable build's answer";
}

TEST_F(Fileat, AnAclTheWalkCannotReadCountsAsAnyonesWrite) {
  // Where the system reports an ACL that is not the mode bits' own but the
  // walk does not read its entries, as the target's call can: a stand-in.
  Dir("p", 0755, 0);
  Link(t_ / "r", "p/l", 0);
  struct stat p;
  ASSERT_EQ(0, stat((t_ / "p").c_str(), &p));
  static ino_t s_ino;
  s_ino = p.st_ino;
  auto unknown = [](int, const struct stat &st, ZorqFileatAclWriters *w) {
    if (st.st_ino == s_ino) w->unknown = true;
    return 0;
  };
  auto named = [](int, const struct stat &st, ZorqFileatAclWriters *w) {
    if (st.st_ino == s_ino) w->users.push_back(kUser);
    return 0;
  };
  auto failing = [](int, const struct stat &st, ZorqFileatAclWriters *) { return st.st_ino == s_ino ? -EIO : 0; };
  // Given each directory's own descriptor, "/" too, or the walk refuses.
  auto trivial = [](int fd, const struct stat &st, ZorqFileatAclWriters *) {
    struct stat own;
    return fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino ? 0 : -EBADF;
  };
  struct Row {
    const char *what;
    ZorqFileatAclProbe probe;
    std::string want;
  } rows[] = {
      {"not trivial, not read", unknown, kUntrusted},
      {"read: the user may add entries", named, kUntrusted},
      {"cannot be told", failing, kUntrusted},
      {"trivial", trivial, "root"},
  };
  for (const Row &r : rows) {
    ZorqFileatAclProbe before = zorq_fileat_set_acl_probe(r.probe);
    EXPECT_EQ(r.want, Open("p/l/f")) << r.what;
    zorq_fileat_set_acl_probe(before);
  }
  EXPECT_EQ("root", Open("p/l/f"));
}

TEST_F(Fileat, AWalkHoldsBoundedDescriptorsAtAnyDepth) {
  // 1500 levels of root's directories (3 KB of path), a file at the bottom
  // and at level 500, and at the bottom root's link 1000 levels up: walked
  // with room for a hundred descriptors in all.
  int at = open(t_.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(at, 0);
  std::string deep = t_.path;
  for (int i = 0; i < 1500; ++i) {
    ASSERT_EQ(0, mkdirat(at, "x", 0755)) << i;
    int next = openat(at, "x", O_RDONLY | O_DIRECTORY);
    close(at);
    ASSERT_GE(next, 0);
    at = next;
    deep += "/x";
    if (i == 499) {
      int f = openat(at, "g", O_WRONLY | O_CREAT, 0644);
      ASSERT_EQ(1, write(f, "g", 1));
      close(f);
    }
  }
  int f = openat(at, "f", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(4, write(f, "deep", 4));
  close(f);
  std::string up;
  for (int i = 0; i < 1000; ++i) up += "../";
  ASSERT_EQ(0, symlinkat(up.c_str(), at, "l"));
  close(at);
  EXPECT_GE(64, zorq_fileat_held_most());
  const int rc = InChild([&] {
    struct rlimit lim = {100, 100};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 100;
    int bad = 0;
    auto read_all = [](const std::string &path, std::string *out) {
      int fd = -1;
      int rc = zorq_fileat_open_file(path, O_RDONLY, &fd);
      if (rc != 0) return rc;
      char buf[8] = {};
      ssize_t n = read(fd, buf, sizeof buf);
      close(fd);
      out->assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
      return 0;
    };
    std::string got;
    if (read_all(deep + "/f", &got) != 0 || got != "deep") bad |= 1;
    if (read_all(deep + "/l/g", &got) != 0 || got != "g") bad |= 2;  // ".." back over directories let go
    int fd = -1;
    if (zorq_fileat_open_dir(deep + "/l", &fd) != 0) bad |= 4;
    if (fd >= 0) close(fd);
    struct stat st;
    if (zorq_fileat_lstat(deep + "/l", &st) != 0 || !S_ISLNK(st.st_mode)) bad |= 8;
    return bad;
  });
  EXPECT_EQ(0, rc) << "bits: 1 the bottom file, 2 up through the link, 4 the link's directory, 8 the link itself";
  // The fixture's removal cannot take a path this deep by name.
  ASSERT_EQ(
      0,
      system(
          ("cd '" + t_.path + "' && for i in 1 2 3 4 5; do mv x/x y && rm -rf x && mv y x; done; rm -rf x").c_str()));
}

TEST_F(Fileat, LinksAtTheLastNameShareTheWalksBudget) {
  // root's links: c0 -> c1 -> ... -> c29 -> rd on the way, then o0 -> ...
  // -> o<k> -> the file at the last name: 30 + k + 1 links in one walk.
  Dir("rd", 0755, 0);
  WriteFile(t_ / "rd/file", "x");
  for (int i = 0; i < 29; ++i) Link("c" + std::to_string(i + 1), "c" + std::to_string(i), 0);
  Link("rd", "c29", 0);
  for (int k : {9, 10}) {
    const std::string o = "rd/o" + std::to_string(k) + "_";
    for (int i = 0; i < k; ++i) Link("o" + std::to_string(k) + "_" + std::to_string(i + 1), o + std::to_string(i), 0);
    Link("file", o + std::to_string(k), 0);
    ZorqFileatTarget t;
    int rc = zorq_fileat_target(t_ / ("c0/o" + std::to_string(k) + "_0"), ZorqFileatHow(), &t);
    EXPECT_EQ(30 + k + 1 <= 40 ? 0 : kZorqFileatTooManyLinks, rc) << 30 + k + 1 << " links";
    if (rc == 0) {
      EXPECT_TRUE(t.exists);
      EXPECT_EQ("file", t.leaf);
    }
  }
}

TEST_F(Fileat, ANameHoldingANulByteAndALinkTextEndingInASlashAreRefused) {
  const std::string nul = t_ / std::string("u/d\0/f", 6);
  int fd = -1;
  std::string leaf;
  struct stat st;
  ZorqFileatTarget t;
  ZorqFileatOutput out;
  EXPECT_EQ(kZorqFileatNulInName, zorq_fileat_open_file(nul, O_RDONLY, &fd));
  EXPECT_EQ(kZorqFileatNulInName, zorq_fileat_open_parent(nul, &fd, &leaf));
  EXPECT_EQ(kZorqFileatNulInName, zorq_fileat_lstat(nul, &st));
  EXPECT_EQ(kZorqFileatNulInName, zorq_fileat_open_dir(t_ / std::string("u/d\0x", 5), &fd));
  EXPECT_EQ(kZorqFileatNulInName, zorq_fileat_target(nul, ZorqFileatHow(), &t));
  EXPECT_EQ(kZorqFileatNulInName, out.open(nul, ZorqFileatHow()));
  ASSERT_EQ(0, stat((t_ / "u/d/f").c_str(), &st));
  int dir = open((t_ / "u/d").c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(kZorqFileatNulInName, zorq_fileat_same(dir, std::string("f\0x", 3), st));
  close(dir);

  Link("f/", "u/d/slash", kUser);  // a file named as a directory
  Link("../d/", "u/d/dir", kUser);
  EXPECT_EQ(-ENOTDIR, zorq_fileat_target(t_ / "u/d/slash", ZorqFileatHow(), &t));
  ZorqFileatHow how;
  how.last = O_RDONLY | O_NONBLOCK;
  EXPECT_EQ(-ENOTDIR, zorq_fileat_walk(t_ / "u/d/slash", how, &fd, nullptr));
  ASSERT_EQ(0, zorq_fileat_target(t_ / "u/d/dir", ZorqFileatHow(), &t));
  EXPECT_TRUE(t.exists && S_ISDIR(t.st.st_mode));
}

}  // namespace
