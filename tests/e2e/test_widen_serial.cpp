// What the real programs put in place of a file, and the files they
// append to, against a user made for the test: a clean by replacement in a
// directory whose default ACL lets the user in, the top-N dump and zdc's
// output over an existing file, root's FIFO with a second name as zdc's
// output, and a log file of the user's. Afterwards the kernel, asked as
// the user, lets the user do no more than before.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <set>

#include "daemon_harness.h"
#include "zorq_test_support.h"

namespace e2e {
namespace {

const char kAcl[] = "system.posix_acl_access";
const char kDefaultAcl[] = "system.posix_acl_default";
const gid_t kNogroup = 65534;

// An access or default ACL in the kernel's own form: version 2, then
// (tag, permission bits, id) little-endian, by tag: owner rw, the named
// user user_perm, the owning group group_perm, the mask, other nothing.
std::string UserAcl(uid_t uid, unsigned user_perm, unsigned group_perm) {
  std::string out;
  auto put = [&out](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const uint32_t none = 0xffffffffu;
  put(2, 4);
  const struct {
    unsigned tag, perm;
    uint32_t id;
  } entries[] = {{0x01, 6, none},
                 {0x02, user_perm, uid},
                 {0x04, group_perm, none},
                 {0x10, user_perm | group_perm, none},
                 {0x20, 0, none}};
  for (const auto &e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

bool SetXattr(const std::string &path, const char *name, const std::string &v) {
  return setxattr(path.c_str(), name, v.data(), v.size(), 0) == 0;
}
std::string GetXattr(const std::string &path, const char *name) {
  char buf[4096];
  ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? "<absent>" : std::string(buf, static_cast<size_t>(n));
}

// Whether the user may open path so, as the kernel answers the user.
bool MayOpenAs(const TestUser &u, const std::string &path, int flags) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(2);
    int fd = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY);
    _exit(fd >= 0 ? 0 : 1);
  }
  int st = 0;
  return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Why ACLs and user attributes cannot be tried in dir, or "".
std::string NoAclsIn(const std::string &dir) {
  const std::string probe = dir + "/.acl_probe";
  WriteFile(probe, "");
  std::string why;
  if (!SetXattr(probe, "user.zd_probe", "1")) why = "no user attributes on the file system of " + dir;
  if (why.empty() && !SetXattr(probe, kAcl, UserAcl(0, 4, 4))) why = "no ACLs on the file system of " + dir;
  unlink(probe.c_str());
  return why;
}

struct Kept {
  ino_t ino = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  std::string acl, tag;
};
Kept Look(const std::string &path) {
  Kept k;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return k;
  k.ino = st.st_ino;
  k.uid = st.st_uid;
  k.gid = st.st_gid;
  k.mode = st.st_mode & 07777;
  k.acl = GetXattr(path, kAcl);
  k.tag = GetXattr(path, "user.zd_tag");
  return k;
}

class Widen : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    const std::string cannot = TestUser::CannotMake();
    if (!cannot.empty()) GTEST_SKIP() << cannot;
    ASSERT_TRUE(user_.Make("zdreplw")) << user_.name();
    // The user may pass down to the files of the test.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    root_ = dir_;
  }
  void TearDown() override {
    Daemon::TearDown();
    if (!root_.empty() && root_ != dir_ && !HasFailure() && system(("rm -rf '" + root_ + "'").c_str()) != 0) {
    }
  }
  TestUser user_;
  std::string root_;  // the test's directory, when the daemon works in one below it
};

// The engine cleans two files by replacement in a directory whose default
// ACL would give the user read and write of each new file, where the user
// has made every name the replacement used to take: root's 0640 file stays
// closed to the user, the user's own file keeps its ACL, attribute, group
// and mode.
TEST_F(Widen, CleanByReplacementCarriesTheCleanedFilesAttributesOnly) {
  const std::string no_acls = NoAclsIn(dir_);
  if (!no_acls.empty()) GTEST_SKIP() << no_acls;
  const std::string root = dir_, work = root + "/work", scan = root + "/scan";
  for (const std::string &d : {work, work + "/nqapi", work + "/nqapi/tmp", root + "/guests",
                               root + "/guests/0000-0000-0000", root + "/guests/0000-0000-0000/quarantined"})
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
  ASSERT_EQ(mkdir(scan.c_str(), 0755), 0);
  ASSERT_TRUE(SetXattr(scan, kDefaultAcl, UserAcl(user_.uid, 6, 4)));
  dir_ = work;
  ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg"}));
  ASSERT_EQ(
      system(
          ("cp '" + std::string(ZD_TEST_SOURCE_DIR) + "/platform/orlx/patterns/mzq$sig.001' '" + work + "/'").c_str()),
      0);
  // A signature of the test's own, which the engine can clean.
  const std::string sig = "ZQ-WIDEN-SIGNATURE-0123456789";
  AddCleanableSignature(work, "ZQ_WIDEN_TEST", sig);

  const std::string roots = scan + "/root.com", users = scan + "/users.com";
  for (const std::string &f : {roots, users}) {
    WriteFile(f, sig + "\nthe rest\n", 0640);
    removexattr(f.c_str(), kAcl);  // as made before the default ACL was
  }
  ASSERT_EQ(chown(users.c_str(), user_.uid, kNogroup), 0);
  ASSERT_TRUE(SetXattr(users, kAcl, UserAcl(user_.uid + 1, 4, 0)));
  ASSERT_TRUE(SetXattr(users, "user.zd_tag", "kept"));
  const Kept root_before = Look(roots), user_before = Look(users);
  ASSERT_FALSE(MayOpenAs(user_, roots, O_RDONLY));

  std::ofstream(work + "/zd_am.ini") << "main=debug_level=7\n"
                                     << LibDir() << "libzorq_vmscan_probe.so=record=" << root
                                     << "/vmscan.rec,gate=" << root << "/vmscan.gate,scan=" << roots << ";" << users
                                     << ",scan_type=1\n"
                                     << LibDir() << "libzorq_dispatcher.so=record=" << root << "/dispatcher.rec\n";
  StartUnderMonitor();
  // Every name the replacement used to take, for this worker, the user's.
  std::set<std::string> planted;
  char name[64];
  for (unsigned seq = 0; seq < 64; ++seq) {
    snprintf(name, sizeof name, ".zorq_new.%08x.%08x", static_cast<unsigned>(WorkerPid()), seq);
    WriteFile(scan + "/" + name, "user's");
    ASSERT_EQ(chown((scan + "/" + name).c_str(), user_.uid, user_.gid), 0);
    planted.insert(name);
  }
  ASSERT_TRUE(WaitFor([&] { return access((work + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  const std::string global = root + "/AmGlobalConfig.xml", doc = root + "/AmSecurityConfig.xml";
  ASSERT_EQ(system(("cp '" + DemoDir() + "AmGlobalConfig.xml' '" + global + "'").c_str()), 0);
  ASSERT_EQ(
      system(("sed -e 's#@SCAN_DIR@#" + scan + "#' -e 's/\\(scanCustomAction[A-Za-z0-9]*\\)=\"3\"/\\1=\"4\"/g' '" +
              DemoDir() + "AmSecurityConfig.xml' >'" + doc + "'")
                 .c_str()),
      0);
  ASSERT_EQ(RunAgentCli(work, "global-config '" + global + "'", work), 0) << Log();
  ASSERT_EQ(RunAgentCli(work, "-v 0000-0000-0000 vm-config '" + doc + "'", work), 0) << Log();
  std::ofstream(root + "/vmscan.gate").close();
  for (const std::string &f : {roots, users}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(WaitFor([&] {
      const std::string body = ReadFile(f);
      return body.find(sig) == std::string::npos && body.find("the rest\n") != std::string::npos;
    })) << ReadFile(f)
        << Log();
  }
  const Kept root_after = Look(roots), user_after = Look(users);
  EXPECT_NE(root_after.ino, root_before.ino) << "cleaned by a new file";
  EXPECT_EQ(root_after.uid, 0u);
  EXPECT_EQ(root_after.gid, 0u);
  EXPECT_EQ(root_after.mode, 0640u);
  EXPECT_EQ(root_after.acl, "<absent>") << "the directory's default ACL came with the new file";
  EXPECT_FALSE(MayOpenAs(user_, roots, O_RDONLY)) << "root's file became readable to the user";
  EXPECT_NE(user_after.ino, user_before.ino);
  EXPECT_EQ(user_after.uid, user_.uid);
  EXPECT_EQ(user_after.gid, kNogroup);
  EXPECT_EQ(user_after.mode, 0640u);
  EXPECT_EQ(user_after.acl, user_before.acl);
  EXPECT_EQ(user_after.tag, "kept");
  EXPECT_EQ(Log().find("another file took its name"), std::string::npos) << Log();
  // Only the two files and what the user made are in the directory.
  std::set<std::string> there;
  if (DIR *d = opendir(scan.c_str())) {
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) there.insert(e->d_name);
    closedir(d);
  }
  planted.insert({"root.com", "users.com"});
  EXPECT_EQ(there, planted);
  StopUnderMonitor();
}

// The agent's top-N dump over root's earlier dump of mode 0644 and group
// nogroup: the new file keeps both; it is a new file (a new inode).
TEST_F(Widen, TopNDumpOverAnExistingFileKeepsItsModeAndGroup) {
  ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
  std::ofstream(dir_ + "/zd_am.ini") << "main=debug_level=7\n"
                                     << LibDir() << "libzorq_vmscan_probe.so=record=" << dir_ << "/vmscan.rec\n";
  const std::string dump = "/tmp/zd_widen_topn_" + std::to_string(getpid());
  struct Clean {
    std::string p;
    ~Clean() { unlink(p.c_str()); }
  } clean{dump};
  WriteFile(dump, "root's earlier dump\n", 0644);
  ASSERT_EQ(chown(dump.c_str(), 0, kNogroup), 0);
  const Kept before = Look(dump);
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  ASSERT_EQ(RunAgentCli(dir_, "global-config '" + DemoDir() + "AmGlobalConfig.xml'", dir_), 0) << Log();
  WriteFile(dir_ + "/topn.body", dump);
  ASSERT_EQ(RunAgentCli(dir_, "raw 36 '" + dir_ + "/topn.body'", dir_), 0) << ReadFile(dir_ + "/cli.err");
  ASSERT_TRUE(WaitFor([&] { return Look(dump).ino != before.ino; }, 30)) << Log();
  const Kept after = Look(dump);
  EXPECT_EQ(after.uid, 0u);
  EXPECT_EQ(after.gid, kNogroup);
  EXPECT_EQ(after.mode, 0644u);
  EXPECT_EQ(ReadFile(dump).find("root's earlier dump"), std::string::npos);
  StopUnderMonitor();
}

// The log file or the states file is the user's own regular file: the
// daemon writes nothing into it, says why, and does not start.
TEST_F(Widen, ALogOrStatesFileOfAnotherUserIsNeverWritten) {
  const struct {
    std::string path, line;
  } rows[] = {
      {dir_ + "/zd_am.log", "log file " + dir_ + "/zd_am.log: a file of user " + std::to_string(user_.uid) + ", exit."},
      {StatesFile(), "states file " + StatesFile() + " cannot be used"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.path);
    const std::string bytes(4096, 'u');
    WriteFile(r.path, bytes, 0600);
    ASSERT_EQ(chown(r.path.c_str(), user_.uid, user_.gid), 0);
    EXPECT_NE(Run({}), 0) << Stderr();
    EXPECT_NE(Stderr().find(r.line), std::string::npos) << Stderr();
    EXPECT_EQ(ReadFile(r.path), bytes);
    unlink(r.path.c_str());
  }
}

// zdc, as root, run as a user runs it: -o over root's 0644 file of group
// nogroup keeps both; -o at a second name of root's FIFO, as a user may
// link it in a directory anyone may write, writes nothing into the FIFO.
class ZdcWiden : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to a group";
    ASSERT_EQ(access(Zdc().c_str(), X_OK), 0) << "install the build first (make build)";
    WriteFile(t_ / "rules.xml",
              "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n<conType name=\"web\" zdm_id=\"5\" "
              "tcp=\"1\" port=\"80\"/>\n"
              "<filter name=\"f\" ctype=\"5\" id=\"7\">\n<rule pat=\"A\">add r1 1\n</rule>\n</filter>\n</fset>\n");
  }
  static std::string Zdc() { return Root() + "/opt/zd_agent/zdc"; }
  // The status of zdc with args in the test's directory; its standard error
  // in *err.
  int Run(const std::string &args, std::string *err) {
    const std::string cmd = "cd '" + t_.path + "' && timeout 30 '" + Zdc() + "' " + args + " >/dev/null 2>zdc.err";
    int st = system(cmd.c_str());
    *err = ReadFile(t_ / "zdc.err");
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  TempDir t_;
};

TEST_F(ZdcWiden, OutputOverAnExistingFileKeepsItsModeAndGroup) {
  const std::string out = t_ / "rules.yjf";
  WriteFile(out, "root's earlier image", 0644);
  ASSERT_EQ(chown(out.c_str(), 0, kNogroup), 0);
  const Kept before = Look(out);
  std::string err;
  ASSERT_EQ(Run("-r -c rules.xml -o rules.yjf", &err), 0) << err;
  const Kept after = Look(out);
  EXPECT_NE(after.ino, before.ino);
  EXPECT_EQ(after.gid, kNogroup);
  EXPECT_EQ(after.mode, 0644u);
  EXPECT_NE(ReadFile(out), "root's earlier image");
}

TEST_F(ZdcWiden, ASecondNameOfRootsFifoIsNeverWritten) {
  ASSERT_EQ(mkdir((t_ / "private").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((t_ / "shared").c_str(), 01777), 0);
  const std::string fifo = t_ / "private/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(link(fifo.c_str(), (t_ / "shared/rules.yjf").c_str()), 0);
  // Root's reader is there: a write would go through at once.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string err;
  EXPECT_EQ(Run("-r -c rules.xml -o shared/rules.yjf", &err), 1);
  EXPECT_NE(err.find("not writing into shared/rules.yjf: the file has more than one name"), std::string::npos) << err;
  char buf[64];
  EXPECT_LE(read(reader, buf, sizeof buf), 0) << "root's reader received bytes";
  close(reader);
}

}  // namespace
}  // namespace e2e
