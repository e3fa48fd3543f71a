// What replaces a file lets nobody do more than the file it replaces did:
// a clean by replacement and an output over an existing file, in a
// directory whose default ACL would let a user in, judged by what the
// kernel lets that user do afterwards.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>

#include "fileat_access.h"
#include "zorq_file_attrs.h"
#include "zorq_file_attrs_testing.h"
#include "zorq_file_output.h"
#include "zorq_fileat.h"
#include "zorq_test_support.h"

namespace {

using fileat_test::GetXattr;
using fileat_test::MayOpenAs;
using fileat_test::SetXattr;
using fileat_test::UserAcl;

const char kAcl[] = "system.posix_acl_access";
const char kCaps[] = "security.capability";
const gid_t kNogroup = 65534;

struct stat Lstat(const std::string &path) {
  struct stat st;
  memset(&st, 0, sizeof st);
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return st;
}

// The three ways a file is put in place of another.
enum Way { kCleanFromDescriptor, kCleanByName, kOutput };
const char *WayName(Way w) {
  return w == kCleanFromDescriptor ? "clean, the scanned file's descriptor"
         : w == kCleanByName       ? "clean, the file found by its name"
                                   : "output over the file";
}

int PutInPlace(Way way, const std::string &dir, const std::string &leaf, const std::string &bytes,
               std::string *why = nullptr) {
  if (way == kOutput) return zorq_write_output(dir + "/" + leaf, bytes, 0600);
  auto fill = [bytes](int fd) { return write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) ? 0 : -97; };
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int f = openat(d, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  int rc = d < 0 || f < 0 || fstat(f, &st) != 0 ? -errno
           : way == kCleanByName                ? zorq_fileat_replace(d, leaf, &st, st, fill)
                                                : zorq_fileat_replace_from(d, leaf, &st, f, fill, why);
  if (f >= 0) close(f);
  if (d >= 0) close(d);
  return rc;
}

class Carry : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string cannot = TestUser::CannotMake();
    if (!cannot.empty()) GTEST_SKIP() << cannot;
    const std::string no_acls = fileat_test::NoAclsIn(t_.path);
    if (!no_acls.empty()) GTEST_SKIP() << no_acls;
    ASSERT_TRUE(user_.Make("zdreplc")) << user_.name();
    ASSERT_EQ(0, chmod(t_.path.c_str(), 0755));  // the user may pass
    // The directory lets the user pass, and its default ACL would give the
    // user read and write of every file made in it.
    dir_ = t_ / "d";
    ASSERT_EQ(0, mkdir(dir_.c_str(), 0755));
    ASSERT_TRUE(SetXattr(dir_, "system.posix_acl_default", UserAcl(user_.uid, 6, 4)));
  }
  // Nothing but the names given is in the directory.
  void OnlyNames(const std::set<std::string> &names) {
    std::set<std::string> there;
    if (DIR *d = opendir(dir_.c_str())) {
      while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) there.insert(e->d_name);
      closedir(d);
    }
    EXPECT_EQ(names, there);
  }
  TempDir t_;
  TestUser user_;
  std::string dir_;
};

// Each kind of file replaced, each way: the new bytes under the old
// owner, group, permission bits (the plain ones), ACL and user attributes,
// and the user may do no more than before.
TEST_F(Carry, WhatReplacesAFileCarriesItsAttributesAndNothingOfTheDirectory) {
  const uid_t other = user_.uid + 1;  // a named entry of nobody in the test
  struct Row {
    const char *name;
    bool users_file;
    mode_t mode, kept;
    gid_t gid;
    std::string acl;  // "" for none
    bool attrs, caps;
    bool user_reads, user_writes;  // as the user may before and after
  } rows[] = {
      {"root's 0640 file, no ACL", false, 0640, 0640, 0, "", false, false, false, false},
      {"root's 0644 file of nogroup", false, 0644, 0644, kNogroup, "", false, false, true, false},
      {"root's file with an ACL of its own and user attributes", false, 0640, 0640, kNogroup, UserAcl(other, 4, 0),
       true, false, false, false},
      {"root's set-id file with capabilities", false, 06755, 0755, 0, "", false, true, true, false},
      {"the user's file with an ACL, attributes, a group", true, 0640, 0640, kNogroup, UserAcl(other, 4, 0), true,
       false, true, true},
  };
  for (Way way : {kCleanFromDescriptor, kCleanByName, kOutput}) {
    for (const Row &r : rows) {
      if (way == kOutput && r.users_file) continue;  // an output never replaces another user's file
      SCOPED_TRACE(std::string(WayName(way)) + ": " + r.name);
      const std::string path = dir_ + "/f";
      unlink(path.c_str());
      WriteFile(path, "INFECTED", 0600);
      const uid_t owner = r.users_file ? user_.uid : 0;
      ASSERT_EQ(0, chown(path.c_str(), owner, r.gid));
      ASSERT_EQ(0, chmod(path.c_str(), r.mode));
      // The file made here took the directory's default ACL: gone, or the
      // row's own in its place, as for a file made before the ACL was.
      removexattr(path.c_str(), kAcl);
      if (!r.acl.empty()) {
        ASSERT_TRUE(SetXattr(path, kAcl, r.acl));
      }
      if (r.attrs) {
        ASSERT_TRUE(SetXattr(path, "user.zd_tag", "kept"));
        ASSERT_TRUE(SetXattr(path, "user.zd_empty", ""));
      }
      if (r.caps) {
        // Version 2: effective, CAP_NET_RAW permitted.
        const std::string v2("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
        ASSERT_TRUE(SetXattr(path, kCaps, v2));
        ASSERT_EQ(0, chmod(path.c_str(), r.mode));  // setting capabilities keeps the mode; said again anyway
      }
      const struct stat before = Lstat(path);
      const std::string acl_before = GetXattr(path, kAcl);
      ASSERT_EQ(r.user_reads, MayOpenAs(user_.uid, user_.gid, path, O_RDONLY)) << "before";

      std::string why;
      ASSERT_EQ(0, PutInPlace(way, dir_, "f", "CLEANED", &why)) << why;

      const struct stat after = Lstat(path);
      EXPECT_EQ("CLEANED", ReadFile(path));
      EXPECT_NE(before.st_ino, after.st_ino);
      EXPECT_EQ(owner, after.st_uid);
      EXPECT_EQ(r.gid, after.st_gid);
      EXPECT_EQ(r.kept, after.st_mode & 07777);
      EXPECT_EQ(acl_before, GetXattr(path, kAcl));
      EXPECT_EQ(r.attrs ? "kept" : "<absent>", GetXattr(path, "user.zd_tag"));
      EXPECT_EQ(r.attrs ? "" : "<absent>", GetXattr(path, "user.zd_empty"));
      EXPECT_EQ("<absent>", GetXattr(path, kCaps));
      EXPECT_EQ(r.user_reads, MayOpenAs(user_.uid, user_.gid, path, O_RDONLY));
      EXPECT_EQ(r.user_writes, MayOpenAs(user_.uid, user_.gid, path, O_WRONLY));
      OnlyNames({"f"});
    }
  }
}

// A brand-new output keeps the mode it is made with: the directory's
// default ACL gives the user nothing the mode does not.
TEST_F(Carry, ANewOutputGivesTheUserNothingTheModeDoesNot) {
  const std::string path = dir_ + "/new";
  ASSERT_EQ(0, zorq_write_output(path, "NEW", 0600));
  EXPECT_EQ(0600u, Lstat(path).st_mode & 07777);
  EXPECT_FALSE(MayOpenAs(user_.uid, user_.gid, path, O_RDONLY));
}

// The user runs the replacement over root's file in the user's own
// directory: the new file cannot be root's, so none is put in place, and
// why is said.
TEST_F(Carry, WhereTheOwnerCannotBeCarriedNothingIsPutInPlace) {
  ASSERT_EQ(0, chown(dir_.c_str(), user_.uid, user_.gid));
  const std::string path = dir_ + "/f";
  WriteFile(path, "ROOT'S", 0644);
  const struct stat before = Lstat(path);
  for (Way way : {kCleanFromDescriptor, kCleanByName, kOutput}) {
    SCOPED_TRACE(WayName(way));
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    pid_t pid = fork();
    if (pid == 0) {
      close(pipefd[0]);
      if (setgroups(0, nullptr) != 0 || setgid(user_.gid) != 0 || setuid(user_.uid) != 0) _exit(2);
      std::string why;
      int rc = PutInPlace(way, dir_, "f", "USER'S", &why);
      std::string msg = std::to_string(rc) + " " + why;
      (void)!write(pipefd[1], msg.data(), msg.size());
      _exit(0);
    }
    close(pipefd[1]);
    char buf[512];
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    close(pipefd[0]);
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    const std::string msg = n > 0 ? std::string(buf, size_t(n)) : "";
    EXPECT_EQ(0, msg.rfind(std::to_string(-EPERM) + " ", 0)) << msg;
    if (way == kCleanFromDescriptor) {
      EXPECT_NE(std::string::npos, msg.find("cannot take the owner and group")) << msg;
    }
    const struct stat now = Lstat(path);
    EXPECT_EQ(before.st_ino, now.st_ino);
    EXPECT_EQ("ROOT'S", ReadFile(path));
    OnlyNames({"f"});
  }
}

// The user makes first every name the replacement used to take, and
// thousands of others of the same look: every replacement still finds a
// name of its own.
TEST_F(Carry, NamesMadeFirstByTheUserNeverStopAReplacement) {
  ASSERT_EQ(0, chmod(dir_.c_str(), 01777));
  std::set<std::string> names = {"f"};
  auto plant = [&](const std::string &name) {
    WriteFile(dir_ + "/" + name, "user's");
    ASSERT_EQ(0, chown((dir_ + "/" + name).c_str(), user_.uid, user_.gid));
    names.insert(name);
  };
  char buf[64];
  for (unsigned seq = 0; seq < 64; ++seq) {
    snprintf(buf, sizeof buf, ".zorq_new.%08x.%08x", static_cast<unsigned>(getpid()), seq);
    plant(buf);
    snprintf(buf, sizeof buf, ".zorq_new.%016x", seq);
    plant(buf);
    snprintf(buf, sizeof buf, ".f.%016x", seq);
    plant(buf);
  }
  WriteFile(dir_ + "/f", "INFECTED", 0600);
  for (int i = 0; i < 50; ++i) {
    for (Way way : {kCleanFromDescriptor, kOutput}) {
      std::string why;
      ASSERT_EQ(0, PutInPlace(way, dir_, "f", "CLEANED " + std::to_string(i), &why)) << i << " " << why;
    }
  }
  OnlyNames(names);
  for (const std::string &n : names) {
    if (n != "f") {
      EXPECT_EQ("user's", ReadFile(dir_ + "/" + n)) << n;
    }
  }
}

// The names come from the random source; one already taken is tried again
// under another, and a source that only repeats a taken name ends, making
// nothing.
std::atomic<int> g_repeats{0};
bool RepeatThenVary(unsigned char *buf, size_t n) {
  const int call = g_repeats++;
  for (size_t i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(call < 3 ? 0xab : call + i);
  return true;
}
bool OnlyRepeat(unsigned char *buf, size_t n) {
  memset(buf, 0xab, n);
  return true;
}
bool Broken(unsigned char *, size_t) { return false; }

TEST(FileatNewName, ATakenNameIsTriedAgainUnderAnotherBoundedTimes) {
  TempDir t;
  int d = open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  WriteFile(t / ".p.abababababababab", "taken");
  std::string name;
  struct Row {
    const char *name;
    bool (*source)(unsigned char *, size_t);
    bool made;
    int rc;
  } rows[] = {
      {"repeats three times, then a free name", RepeatThenVary, true, 0},
      {"only the taken name", OnlyRepeat, false, -EEXIST},
      {"no random bytes to be had", Broken, false, -EIO},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    g_repeats = 0;
    zorq_file_set_random_for_testing(r.source);
    name.clear();
    int fd = zorq_file_new_name(d, ".p.", O_WRONLY | O_CLOEXEC, 0600, &name);
    zorq_file_set_random_for_testing(nullptr);
    EXPECT_EQ(r.made, fd >= 0) << fd;
    if (fd < 0) {
      EXPECT_EQ(r.rc, fd);
      continue;
    }
    close(fd);
    EXPECT_EQ(19u, name.size()) << name;
    EXPECT_NE(".p.abababababababab", name);
    EXPECT_EQ("", ReadFile(t / name));
  }
  EXPECT_EQ("taken", ReadFile(t / ".p.abababababababab"));
  close(d);
}

}  // namespace
