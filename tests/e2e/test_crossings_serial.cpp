// Crossings a user arranges on the way to root's files, against the real
// daemon on the listed manual road and the real zdc: root's link or mount
// inside root's directory that the user renames into the scanned name,
// root's link the user moves into a sticky directory, links at an output's
// last name, and the user's own link to a shared directory used by the
// user's own run. Afterwards every root file keeps its inode, owner, mode
// and bytes, and no entry holds root's bytes.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/syscall.h>

#include <algorithm>

#include "daemon_harness.h"
#include "zorq_fileat.h"
#include "zorq_test_support.h"

namespace e2e {
namespace {

constexpr int kFiles = 5;

const char *kRules = R"(<fset>
<SystemSetting name="agentPort" value="4118"/>
<SystemSetting name="standbyDestIp" value="10.1.2.3"/>
<conType name="web" zdm_id="5" tcp="1" port="80">
<type name="web:t">
<try><byte/><catch/><byte/></try>
<while><byte/><do/><break/></while>
<if><byte/><then/><byte/><else/><byte/></if>
</type>
</conType>
<filter name="f" ctype="5" id="7">
<rule pat="A">add r1 1
</rule>
<rule pat="z" reverse="1">add r1 2
</rule>
<rule pat="ab">add r1 3
</rule>
</filter>
</fset>
)";

struct RootFile {
  std::string path;
  ino_t ino;
  std::string bytes;
};

class Crossings : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    if (HasFatalFailure()) return;
    root_ = dir_;
    for (const char *d : {"/work", "/work/nqapi", "/work/nqapi/tmp", "/guests", "/guests/0000-0000-0000",
                          "/guests/0000-0000-0000/quarantined"})
      ASSERT_EQ(mkdir((root_ + d).c_str(), 0700), 0) << d;
    dir_ = root_ + "/work";
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg"}));
    std::string pattern = std::string(ZD_TEST_SOURCE_DIR) + "/platform/orlx/patterns/mzq$sig.001";
    ASSERT_EQ(system(("cp '" + pattern + "' '" + dir_ + "/'").c_str()), 0);
    const std::string why = TestUser::CannotMake();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(user_.Make("zdwalk")) << user_.name();
    // V: root's 0700 directory of detected files; home: the user's.
    ASSERT_EQ(mkdir(V().c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/scan").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Home().c_str(), 0755), 0);
    ASSERT_EQ(chown(Home().c_str(), user_.uid, user_.gid), 0);
    for (int i = 1; i <= kFiles; ++i) {
      const std::string f = V() + "/p" + std::to_string(i) + ".com";
      { std::ofstream(f, std::ios::binary) << EicarText() << "\nroot file " << i << "\n"; }
      ASSERT_EQ(chmod(f.c_str(), 0600), 0);
      struct stat st;
      ASSERT_EQ(stat(f.c_str(), &st), 0);
      files_.push_back({f, st.st_ino, ReadFile(f)});
    }
  }
  void TearDown() override {
    if (!mounted_at_.empty()) umount2(mounted_at_.c_str(), MNT_DETACH);
    Daemon::TearDown();
    if (!HasFailure() && system(("rm -rf '" + root_ + "'").c_str()) != 0) {
    }
    if (!user_.Remove()) ADD_FAILURE() << "userdel " << user_.name();
  }
  std::string V() const { return root_ + "/V"; }
  std::string Home() const { return root_ + "/scan/home"; }
  std::string Qdir() const { return root_ + "/guests/0000-0000-0000/quarantined/"; }

  // What the user does, as the user, from a descriptor of dir it holds.
  int AsUser(const std::string &dir, const std::function<int(int)> &act) {
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      if (d < 0 || setgroups(0, nullptr) != 0 || setgid(user_.gid) != 0 || setuid(user_.uid) != 0) _exit(126);
      _exit(act(d) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The listed manual scan of names with the VM document's first and
  // second actions set to action (3 quarantine, 2 delete).
  void ScanListed(const std::vector<std::string> &names, const char *action) {
    std::string listed;
    for (const std::string &n : names) listed += (listed.empty() ? "" : ";") + n;
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=7\n"
        << LibDir() << "libzorq_vmscan_probe.so=record=" << root_ << "/vmscan.rec,gate=" << root_
        << "/vmscan.gate,vm=0000-0000-0000,scan=" << listed << "\n"
        << LibDir() << "libzorq_dispatcher.so=record=" << root_ << "/dispatcher.rec\n";
    ini.close();
    StartUnderMonitor();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
    const std::string global = root_ + "/AmGlobalConfig.xml", doc = root_ + "/AmSecurityConfig.xml";
    ASSERT_EQ(system(("cp '" + DemoDir() + "AmGlobalConfig.xml' '" + global + "'").c_str()), 0);
    ASSERT_EQ(
        system(("sed -e 's#@SCAN_DIR@#" + root_ + "/scan#' -e 's/\\(scanCustomAction[A-Za-z0-9]*\\)=\"3\"/\\1=\"" +
                action + "\"/g' '" + DemoDir() + "AmSecurityConfig.xml' >'" + doc + "'")
                   .c_str()),
        0);
    ASSERT_EQ(RunAgentCli(dir_, "global-config '" + global + "'", dir_), 0) << Log();
    ASSERT_EQ(RunAgentCli(dir_, "-v 0000-0000-0000 vm-config '" + doc + "'", dir_), 0) << Log();
    std::ofstream(root_ + "/vmscan.gate").close();
    ASSERT_TRUE(WaitFor([&] { return Count(ReadFile(root_ + "/vmscan.rec"), "verdict ") >= names.size(); }))
        << ReadFile(root_ + "/vmscan.rec") << Log();
  }

  // Root's files whole, no entry made of them, none of their bytes in the
  // user's tree.
  void ExpectRootFilesWhole() {
    for (const RootFile &f : files_) {
      struct stat st;
      ASSERT_EQ(lstat(f.path.c_str(), &st), 0) << f.path << " is gone";
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_ino == f.ino && st.st_uid == 0 && (st.st_mode & 07777) == 0600)
          << f.path;
      EXPECT_EQ(ReadFile(f.path), f.bytes) << f.path;
    }
    if (DIR *d = opendir(Qdir().c_str())) {
      while (struct dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        ADD_FAILURE() << "an entry was made: " << n;
      }
      closedir(d);
    }
    const std::string found = root_ + "/found.txt";
    system(("grep -rl 'root file' '" + Home() + "' >'" + found + "' 2>/dev/null").c_str());
    EXPECT_EQ(ReadFile(found), "") << "root's bytes in the user's tree";
  }

  std::vector<std::string> Listed(const std::string &dir) const {
    std::vector<std::string> out;
    for (int i = 1; i <= kFiles; ++i) out.push_back(dir + "/p" + std::to_string(i) + ".com");
    return out;
  }

  TestUser user_;
  std::string root_;
  std::vector<RootFile> files_;
  std::string mounted_at_;
};

struct RenameCase {
  const char *name;
  const char *action;
  bool mount;  // root's bind mount of V at A/bin rather than root's link
};
void PrintTo(const RenameCase &c, std::ostream *os) { *os << c.name; }

class RootsCrossingRenamed : public Crossings, public ::testing::WithParamInterface<RenameCase> {};

// Root's 0755 directory A in the user's directory holds root's crossing to
// V at A/bin; the user renames A to the scanned name d, as the owner of the
// directory around it may.
TEST_P(RootsCrossingRenamed, NoRootFileIsActedOn) {
  const RenameCase c = GetParam();
  const std::string a = Home() + "/A";
  ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
  if (c.mount) {
    ASSERT_EQ(mkdir((a + "/bin").c_str(), 0755), 0);
    if (mount(V().c_str(), (a + "/bin").c_str(), nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "no bind mount here: " << strerror(errno);
    mounted_at_ = a + "/bin";
  } else {
    ASSERT_EQ(symlink(V().c_str(), (a + "/bin").c_str()), 0);
  }
  ASSERT_EQ(AsUser(Home(), [](int home) { return renameat(home, "A", home, "d"); }), 0);
  if (!mounted_at_.empty()) mounted_at_ = Home() + "/d/bin";
  ScanListed(Listed(Home() + "/d/bin"), c.action);
  if (HasFatalFailure()) return;
  if (!mounted_at_.empty() && umount2(mounted_at_.c_str(), 0) == 0) mounted_at_.clear();
  ExpectRootFilesWhole();
  const std::string rec = ReadFile(root_ + "/vmscan.rec");
  EXPECT_EQ(Count(rec, " status=2"), 0u) << "nothing detected through the crossing\n" << rec;
}

INSTANTIATE_TEST_SUITE_P(Actions, RootsCrossingRenamed,
                         ::testing::Values(RenameCase{"link_quarantine", "3", false},
                                           RenameCase{"link_delete", "2", false},
                                           RenameCase{"mount_quarantine", "3", true},
                                           RenameCase{"mount_delete", "2", true}));

// Root's link to V that sat in the user's directory, moved by the user into
// a sticky 1777 directory: it keeps its one name and root's ownership, and
// is followed neither by the scan nor by an output at its name.
TEST_F(Crossings, RootsLinkMovedIntoAStickyDirectoryIsNotFollowed) {
  const std::string tmp = root_ + "/scan/tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
  ASSERT_EQ(symlink(V().c_str(), (Home() + "/l").c_str()), 0);
  const std::string out = V() + "/out.bin";
  { std::ofstream(out) << "root's output\n"; }
  ASSERT_EQ(chmod(out.c_str(), 0600), 0);
  ASSERT_EQ(symlink(out.c_str(), (Home() + "/o").c_str()), 0);
  struct stat before;
  ASSERT_EQ(stat(out.c_str(), &before), 0);
  ASSERT_EQ(AsUser(root_ + "/scan",
                   [](int scan) {
                     return renameat(scan, "home/l", scan, "tmp/l") != 0 || renameat(scan, "home/o", scan, "tmp/o");
                   }),
            0);
  ScanListed(Listed(tmp + "/l"), "3");
  if (HasFatalFailure()) return;
  ExpectRootFilesWhole();

  std::ofstream(root_ + "/rules.xml") << kRules;
  const std::string err = root_ + "/zdc.err";
  int st = system(("cd '" + root_ + "' && '" + Root() + "/opt/zd_agent/zdc' -r -c rules.xml -o '" + tmp +
                   "/o' >/dev/null 2>'" + err + "'")
                      .c_str());
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 1) << ReadFile(err);
  EXPECT_NE(ReadFile(err).find("a link on the way could have been put there"), std::string::npos) << ReadFile(err);
  struct stat after;
  ASSERT_EQ(stat(out.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(out), "root's output\n");
}

// The links at an output's last name share the walk's one budget with the
// links on the way: 30 of root's own on the way, then 10 or 11 at the name.
TEST_F(Crossings, LinksAtAnOutputsNameShareTheWalksBudget) {
  const std::string o = root_ + "/out";
  ASSERT_EQ(mkdir(o.c_str(), 0755), 0);
  for (int i = 0; i < 29; ++i)
    ASSERT_EQ(symlink(("c" + std::to_string(i + 1)).c_str(), (o + "/c" + std::to_string(i)).c_str()), 0);
  ASSERT_EQ(symlink(".", (o + "/c29").c_str()), 0);
  std::ofstream(root_ + "/rules.xml") << kRules;
  for (int k : {10, 11}) {
    const std::string p = "k" + std::to_string(k) + "_";
    for (int i = 0; i + 1 < k; ++i)
      ASSERT_EQ(symlink((p + std::to_string(i + 1)).c_str(), (o + "/" + p + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(symlink(("target" + std::to_string(k)).c_str(), (o + "/" + p + std::to_string(k - 1)).c_str()), 0);
    const std::string err = root_ + "/zdc.err";
    int st = system(("cd '" + root_ + "' && '" + Root() + "/opt/zd_agent/zdc' -r -c rules.xml -o '" + o + "/c0/" + p +
                     "0' >/dev/null 2>'" + err + "'")
                        .c_str());
    const int status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (30 + k <= 40) {
      EXPECT_EQ(status, 0) << k << ": " << ReadFile(err);
      EXPECT_EQ(access((o + "/target" + std::to_string(k)).c_str(), F_OK), 0) << k;
    } else {
      EXPECT_EQ(status, 1) << k << ": " << ReadFile(err);
      EXPECT_NE(ReadFile(err).find("more than 40 links"), std::string::npos) << ReadFile(err);
      EXPECT_NE(access((o + "/target" + std::to_string(k)).c_str(), F_OK), 0) << k;
    }
  }
  // A link whose text ends in "/" names a directory: one that names a file
  // is refused, the file left as it was.
  { std::ofstream(o + "/file") << "file\n"; }
  ASSERT_EQ(symlink("file/", (o + "/slash").c_str()), 0);
  const std::string err = root_ + "/zdc.err";
  int st = system(("cd '" + root_ + "' && '" + Root() + "/opt/zd_agent/zdc' -r -c rules.xml -o '" + o +
                   "/slash' >/dev/null 2>'" + err + "'")
                      .c_str());
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 1) << ReadFile(err);
  EXPECT_EQ(ReadFile(o + "/file"), "file\n");
}

// The user's own link ~/tmp to the shared sticky directory, used by the
// user's own zdc: the user chose it, so the user's run follows it.
TEST_F(Crossings, AUsersOwnLinkWorksForTheUsersOwnRun) {
  const std::string pub = root_ + "/pub";  // reachable by the user, as /tmp is
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(pub.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((pub + "/tmp").c_str(), 0700), 0);
  ASSERT_EQ(chmod((pub + "/tmp").c_str(), 01777), 0);
  ASSERT_EQ(mkdir((pub + "/home").c_str(), 0755), 0);
  ASSERT_EQ(chown((pub + "/home").c_str(), user_.uid, user_.gid), 0);
  std::ofstream(pub + "/home/rules.xml") << kRules;
  ASSERT_EQ(chmod((pub + "/home/rules.xml").c_str(), 0644), 0);
  const std::string zdc = Root() + "/opt/zd_agent/zdc", tmp = pub + "/tmp";
  ASSERT_EQ(AsUser(pub + "/home",
                   [&](int home) {
                     if (symlinkat(tmp.c_str(), home, "tmp") != 0 || fchdir(home) != 0) return 1;
                     int err = open("zdc.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
                     int nul = open("/dev/null", O_WRONLY);
                     if (err < 0 || nul < 0 || dup2(err, 2) < 0 || dup2(nul, 1) < 0) return 1;
                     pid_t p = fork();
                     if (p == 0) {
                       execl(zdc.c_str(), "zdc", "-r", "-c", "rules.xml", "-o", "tmp/out.bin", (char *)nullptr);
                       _exit(127);
                     }
                     int status = 0;
                     waitpid(p, &status, 0);
                     return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
                   }),
            0)
      << ReadFile(pub + "/home/zdc.err");
  struct stat st;
  ASSERT_EQ(lstat((tmp + "/out.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, user_.uid);
}

}  // namespace
}  // namespace e2e
