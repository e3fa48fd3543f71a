// Crossings a user arranges on the way to root's files, against the real
// daemon on the VM scan stand-in and the real zdc: root's link or mount
// inside root's directory that the user renames into the scanned name,
// root's link the user gives a second name in its own or a sticky
// directory, root's link the user moves into a sticky directory, the
// manual scan of the user's directory while the user exchanges its own
// directory with root's, links at an output's last name, and the user's
// own link to a shared directory used by the user's own run. Afterwards
// every root file keeps its inode, owner, mode and bytes, and no entry
// holds root's bytes.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>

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
    AddCleanableSignature(dir_, "ZQ_CROSS_TEST", Signature());
    const std::string why = TestUser::CannotMake();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(user_.Make("zdwalk")) << user_.name();
    // V: root's 0700 directory of detected files, which the engine can
    // clean; home: the user's.
    ASSERT_EQ(mkdir(V().c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/scan").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Home().c_str(), 0755), 0);
    ASSERT_EQ(chown(Home().c_str(), user_.uid, user_.gid), 0);
    for (int i = 1; i <= kFiles; ++i) {
      const std::string f = V() + "/p" + std::to_string(i) + ".com";
      { std::ofstream(f, std::ios::binary) << Signature() << "\nroot file " << i << "\n"; }
      ASSERT_EQ(chmod(f.c_str(), 0600), 0);
      struct stat st;
      ASSERT_EQ(stat(f.c_str(), &st), 0);
      files_.push_back({f, st.st_ino, ReadFile(f)});
    }
  }
  void TearDown() override {
    if (swapper_ > 0) {
      kill(swapper_, SIGKILL);
      waitpid(swapper_, nullptr, 0);
    }
    // Root's bind mount, under whichever name the user left its directory.
    if (!mounted_at_.empty())
      for (const std::string &m : {mounted_at_, Home() + "/A/bin", Home() + "/d/bin"}) umount2(m.c_str(), MNT_DETACH);
    Daemon::TearDown();
    if (!HasFailure() && system(("rm -rf '" + root_ + "'").c_str()) != 0) {
    }
    if (!user_.Remove()) ADD_FAILURE() << "userdel " << user_.name();
  }
  static std::string Signature() { return "ZQ-CROSS-" + std::string("SIGNATURE-0123456789"); }
  std::string V() const { return root_ + "/V"; }

  // Root's 0755 directory a holding root's crossing to V at a/bin: a link,
  // or a bind mount (the test skips where there is none).
  void PutRootsCrossing(const std::string &a, bool mount_it) {
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    if (!mount_it) {
      ASSERT_EQ(symlink(V().c_str(), (a + "/bin").c_str()), 0);
      return;
    }
    ASSERT_EQ(mkdir((a + "/bin").c_str(), 0755), 0);
    if (mount(V().c_str(), (a + "/bin").c_str(), nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "no bind mount here: " << strerror(errno);
    mounted_at_ = a + "/bin";
  }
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

  // The daemon on the VM scan stand-in, configured with the demo's
  // documents: scan the VM's scan directory, the first and second actions
  // action (3 quarantine, 2 delete, 4 clean; scan_type 1 cleans through a
  // replacement); listed: the files the stand-in scans when its gate appears.
  void Start(const std::string &scan, const char *action, int scan_type, const std::vector<std::string> &listed) {
    std::string names;
    for (const std::string &n : listed) names += (names.empty() ? "" : ";") + n;
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=7\n"
        << LibDir() << "libzorq_vmscan_probe.so=record=" << root_ << "/vmscan.rec,scan_type=" << scan_type;
    if (!listed.empty()) ini << ",gate=" << root_ << "/vmscan.gate,vm=0000-0000-0000,scan=" << names;
    ini << "\n" << LibDir() << "libzorq_dispatcher.so=record=" << root_ << "/dispatcher.rec\n";
    ini.close();
    StartUnderMonitor();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
    const std::string global = root_ + "/AmGlobalConfig.xml", doc = root_ + "/AmSecurityConfig.xml";
    ASSERT_EQ(system(("cp '" + DemoDir() + "AmGlobalConfig.xml' '" + global + "'").c_str()), 0);
    ASSERT_EQ(system(("sed -e 's#@SCAN_DIR@#" + scan + "#' -e 's/\\(scanCustomAction[A-Za-z0-9]*\\)=\"3\"/\\1=\"" +
                      action + "\"/g' '" + DemoDir() + "AmSecurityConfig.xml' >'" + doc + "'")
                         .c_str()),
              0);
    ASSERT_EQ(RunAgentCli(dir_, "global-config '" + global + "'", dir_), 0) << Log();
    ASSERT_EQ(RunAgentCli(dir_, "-v 0000-0000-0000 vm-config '" + doc + "'", dir_), 0) << Log();
  }

  // The listed manual scan of names.
  void ScanListed(const std::vector<std::string> &names, const char *action, int scan_type = 0) {
    Start(root_ + "/scan", action, scan_type, names);
    if (HasFatalFailure()) return;
    std::ofstream(root_ + "/vmscan.gate").close();
    ASSERT_TRUE(WaitFor([&] { return Count(ReadFile(root_ + "/vmscan.rec"), "verdict ") >= names.size(); }))
        << ReadFile(root_ + "/vmscan.rec") << Log();
  }

  // Root's files whole, no entry made of them, none of their bytes in the
  // scanned tree.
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
    system(("grep -rl 'root file' '" + root_ + "/scan' >'" + found + "' 2>/dev/null").c_str());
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
  pid_t swapper_ = -1;  // the user's exchange loop, while it runs
};

// How root's crossing to V comes to be on the scanned way.
enum Placed {
  kRenamedLink,       // root's link A/bin in root's directory A, which the user renames to d
  kRenamedMount,      // root's bind mount of V at A/bin, the same
  kHardLinkedHome,    // root's link, given a second name l in the user's directory
  kHardLinkedSticky,  // the same in a sticky 1777 directory
};

struct CrossingCase {
  const char *name;
  Placed placed;
  const char *action;  // 3 quarantine, 2 delete, 4 clean
  int scan_type = 0;   // 1: a clean goes through a replacement
};
void PrintTo(const CrossingCase &c, std::ostream *os) { *os << c.name; }

class RootsCrossing : public Crossings, public ::testing::WithParamInterface<CrossingCase> {};

// Root's 0755 directory A in the user's directory holds root's crossing to
// V at A/bin; the user renames A to the scanned name d, as the owner of the
// directory around it may. Or root's own link to V, in a directory of
// root's that every user may search, gets a second name from the user
// (which fs.protected_hardlinks=0 allows): the link is root's, but the user
// chose where it stands.
TEST_P(RootsCrossing, NoRootFileIsActedOn) {
  const CrossingCase c = GetParam();
  std::string way;  // the scanned directory, through the crossing
  if (c.placed == kRenamedLink || c.placed == kRenamedMount) {
    PutRootsCrossing(Home() + "/A", c.placed == kRenamedMount);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(AsUser(Home(), [](int home) { return renameat(home, "A", home, "d"); }), 0);
    if (!mounted_at_.empty()) mounted_at_ = Home() + "/d/bin";
    way = Home() + "/d/bin";
  } else {
    const std::string pub = root_ + "/pub", in = c.placed == kHardLinkedHome ? Home() : root_ + "/scan/tmp";
    ASSERT_EQ(mkdir(pub.c_str(), 0755), 0);
    ASSERT_EQ(symlink(V().c_str(), (pub + "/roots_link").c_str()), 0);
    if (c.placed == kHardLinkedSticky) {
      ASSERT_EQ(mkdir(in.c_str(), 0700), 0);
      ASSERT_EQ(chmod(in.c_str(), 01777), 0);
    }
    const int from = open(pub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(from, 0);
    {
      HardLinksOpen knob;
      if (!knob.open) {
        close(from);
        GTEST_SKIP() << "the system keeps " << knob.knob << " at " << knob.was;
      }
      const int linked = AsUser(in, [from](int dir) { return linkat(from, "roots_link", dir, "l", 0); });
      close(from);
      ASSERT_EQ(linked, 0) << "the user could not link root's link";
    }
    struct stat st;
    ASSERT_EQ(lstat((in + "/l").c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode) && st.st_uid == 0 && st.st_nlink == 2);
    way = in + "/l";
  }
  ScanListed(Listed(way), c.action, c.scan_type);
  if (HasFatalFailure()) return;
  if (!mounted_at_.empty() && umount2(mounted_at_.c_str(), 0) == 0) mounted_at_.clear();
  ExpectRootFilesWhole();
  const std::string rec = ReadFile(root_ + "/vmscan.rec");
  EXPECT_EQ(Count(rec, " status=2"), 0u) << "nothing detected through the crossing\n" << rec;
  EXPECT_EQ(Count(rec, ") refused: "), static_cast<size_t>(kFiles)) << rec;
}

INSTANTIATE_TEST_SUITE_P(Actions, RootsCrossing,
                         ::testing::Values(CrossingCase{"renamed_link_quarantine", kRenamedLink, "3"},
                                           CrossingCase{"renamed_link_delete", kRenamedLink, "2"},
                                           CrossingCase{"renamed_link_clean_in_place", kRenamedLink, "4", 0},
                                           CrossingCase{"renamed_link_clean_by_replacement", kRenamedLink, "4", 1},
                                           CrossingCase{"renamed_mount_quarantine", kRenamedMount, "3"},
                                           CrossingCase{"renamed_mount_delete", kRenamedMount, "2"},
                                           CrossingCase{"hard_linked_at_home_quarantine", kHardLinkedHome, "3"},
                                           CrossingCase{"hard_linked_at_home_delete", kHardLinkedHome, "2"},
                                           CrossingCase{"hard_linked_in_sticky_quarantine", kHardLinkedSticky, "3"},
                                           CrossingCase{"hard_linked_in_sticky_delete", kHardLinkedSticky, "2"}),
                         [](const ::testing::TestParamInfo<CrossingCase> &i) { return std::string(i.param.name); });

// The manual scan of the user's directory, not a list, while the user
// exchanges its own plain directory d of harmless files with root's 0755
// directory A, which holds root's crossing to V at A/bin, for the whole
// scan. The walk takes no crossing below the scanned directory that the
// user could have chosen the way to, under either name: nothing of V is
// scanned, the scans end, and the daemon stops as after any TERM.
struct ExchangeCase {
  const char *name;
  bool mount;  // root's bind mount of V at A/bin rather than root's link
  const char *action;
};
void PrintTo(const ExchangeCase &c, std::ostream *os) { *os << c.name; }

class ExchangedDuringManualScan : public Crossings, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangedDuringManualScan, NothingOfRootsIsScanned) {
  const ExchangeCase c = GetParam();
  constexpr int kScans = 5;
  const std::string a = Home() + "/A", d = Home() + "/d";
  PutRootsCrossing(a, c.mount);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  for (int i = 1; i <= kFiles; ++i) {
    const std::string f = d + "/p" + std::to_string(i) + ".com";
    std::ofstream(f) << "user file " << i << "\n";
    ASSERT_EQ(chown(f.c_str(), user_.uid, user_.gid), 0);
  }
  ASSERT_EQ(chown(d.c_str(), user_.uid, user_.gid), 0);
  Start(Home(), c.action, 0, {});
  if (HasFatalFailure()) return;

  auto *swaps = static_cast<std::atomic<long> *>(
      mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(swaps, MAP_FAILED);
  new (swaps) std::atomic<long>(0);
  fflush(nullptr);
  swapper_ = fork();
  ASSERT_GE(swapper_, 0);
  if (swapper_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int home = open(Home().c_str(), O_RDONLY | O_DIRECTORY);
    if (home < 0 || setgroups(0, nullptr) != 0 || setgid(user_.gid) != 0 || setuid(user_.uid) != 0) _exit(126);
    for (;;)
      if (syscall(SYS_renameat2, home, "d", home, "A", RENAME_EXCHANGE) == 0) swaps->fetch_add(1);
  }
  EXPECT_TRUE(WaitFor([&] { return swaps->load() > 0; })) << "the exchange loop runs";
  const std::string rec_path = root_ + "/vmscan.rec";
  auto scan = [&](int round) {
    ASSERT_EQ(RunAgentCli(dir_, "-v 0000-0000-0000 scan-manual", dir_), 0) << ReadFile(dir_ + "/cli.err");
    ASSERT_TRUE(WaitFor([&] { return Count(ReadFile(rec_path), "scan 0000-0000-0000 end ") == size_t(round); }))
        << "the scan did not end\n"
        << ReadFile(rec_path) << Log();
  };
  for (int round = 1; round <= kScans; ++round) {
    scan(round);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(waitpid(swapper_, nullptr, WNOHANG), 0) << "the exchange loop ran through the scans";
  kill(swapper_, SIGKILL);
  waitpid(swapper_, nullptr, 0);
  swapper_ = -1;
  const long exchanges = swaps->load();
  munmap(swaps, sizeof(std::atomic<long>));
  // Root's directory under its own name again, and one scan more: the
  // user's files are scanned, nothing else.
  struct stat st;
  ASSERT_EQ(lstat(a.c_str(), &st), 0);
  if (st.st_uid != 0) {
    ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, d.c_str(), RENAME_EXCHANGE), 0);
  }
  scan(kScans + 1);
  if (HasFatalFailure()) return;
  const std::string rec = ReadFile(rec_path);
  const size_t last = rec.rfind("scan 0000-0000-0000 end ");
  EXPECT_EQ(rec.substr(last, rec.find('\n', last) - last),
            "scan 0000-0000-0000 end reason=0 files=" + std::to_string(kFiles) + " detections=0 not_scanned=0")
      << rec;
  if (!mounted_at_.empty() && umount2(mounted_at_.c_str(), 0) == 0) mounted_at_.clear();

  ExpectRootFilesWhole();
  EXPECT_EQ(Count(rec, " status=2"), 0u) << "nothing of V detected\n" << rec;
  EXPECT_EQ(Count(rec, " detections=0 "), static_cast<size_t>(kScans + 1)) << rec;
  StopUnderMonitor();
  EXPECT_NE(Log().find("[DAEMON] Child process exited with status 0"), std::string::npos) << Log();
  fprintf(stderr, "%s: %ld exchanges\n", c.name, exchanges);
}

INSTANTIATE_TEST_SUITE_P(Actions, ExchangedDuringManualScan,
                         ::testing::Values(ExchangeCase{"link_quarantine", false, "3"},
                                           ExchangeCase{"link_delete", false, "2"},
                                           ExchangeCase{"mount_quarantine", true, "3"},
                                           ExchangeCase{"mount_delete", true, "2"}),
                         [](const ::testing::TestParamInfo<ExchangeCase> &i) { return std::string(i.param.name); });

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
