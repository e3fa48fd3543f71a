// Restoring and deleting quarantine entries as the agent does: zd_agent_cli
// against zd_am with the shipped mapping, the working directory beside its
// "../guests" as the installer lays them out. Entries made by a scan of the
// VM scan stand-in: a restore into a directory swapped for a link, a worker
// killed in the middle of a large quarantine.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>

#include "daemon_harness.h"
#include "orlx_api.h"
#include "zorq_fileat.h"
#include "zorq_test_support.h"

namespace e2e {
namespace {

class QuarantineCli : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    root_ = dir_;
    for (const char *d : {"/work", "/work/nqapi", "/work/nqapi/tmp", "/guests", "/guests/0000-0000-0000",
                          "/guests/0000-0000-0000/quarantined", "/data"})
      ASSERT_EQ(mkdir((root_ + d).c_str(), 0700), 0) << d;
    dir_ = root_ + "/work";
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg"}));
    std::string pattern = std::string(ZD_TEST_SOURCE_DIR) + "/platform/orlx/patterns/mzq$sig.001";
    ASSERT_EQ(system(("cp '" + pattern + "' '" + dir_ + "/'").c_str()), 0);
  }
  void TearDown() override {
    Daemon::TearDown();
    if (!HasFailure() && system(("rm -rf '" + root_ + "'").c_str()) != 0) {
    }
  }
  int Cli(const std::string &args) { return RunAgentCli(dir_, args, dir_, false); }
  std::string CliErr() const { return ReadFile(dir_ + "/cli.err"); }
  // An entry of the host as quarantine leaves it: the container of a copy
  // and the ".inf" with the file's path; the file itself is gone.
  void Entry(const std::string &id, const std::string &path, const std::string &body) {
    std::string q = root_ + "/guests/0000-0000-0000/quarantined/" + id;
    { std::ofstream(q) << body; }
    ASSERT_EQ(NQEncBackupFile(q.c_str(), (q + ".qtn").c_str()), 0);
    ASSERT_EQ(unlink(q.c_str()), 0);
    std::ofstream inf(q + ".inf", std::ios::binary);
    inf << path << '\0';
  }
  std::string Q(const std::string &name) const { return root_ + "/guests/0000-0000-0000/quarantined/" + name; }
  std::string root_;
};

TEST_F(QuarantineCli, RestoreAndDeleteThroughTheCommandSocket) {
  const std::string file = root_ + "/data/report.doc";
  Entry("AbC123", file, "the quarantined bytes\n");
  Entry("DeF456", root_ + "/data/other", "other bytes");
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  std::string demo = std::string(ZD_TEST_SOURCE_DIR) + "/data/demo/";
  ASSERT_EQ(Cli("global-config '" + demo + "AmGlobalConfig.xml'"), 0) << CliErr() << Log();
  ASSERT_EQ(Cli("-v 0000-0000-0000 vm-config '" + demo + "AmSecurityConfig.xml'"), 0) << CliErr();

  EXPECT_EQ(Cli("restore AbC123"), 0) << CliErr() << Log();
  EXPECT_EQ(ReadFile(file), "the quarantined bytes\n");
  // The log is written behind: wait for the line.
  const std::string line = "src [../guests/0000-0000-0000/quarantined/AbC123.qtn] --> target [" + file + "]";
  EXPECT_TRUE(WaitFor([&] { return Log().find(line) != std::string::npos; })) << Log();
  EXPECT_NE(access(Q("AbC123.qtn").c_str(), F_OK), 0);
  EXPECT_NE(access(Q("AbC123.inf").c_str(), F_OK), 0);
  EXPECT_EQ(Cli("restore AbC123"), 1);
  EXPECT_NE(CliErr().find("rc=404"), std::string::npos) << CliErr();

  EXPECT_EQ(Cli("delete-quarantine DeF456"), 0) << CliErr();
  EXPECT_NE(access(Q("DeF456.qtn").c_str(), F_OK), 0);
  EXPECT_NE(access((root_ + "/data/other").c_str(), F_OK), 0) << "deleting restores nothing";
  EXPECT_EQ(Cli("delete-quarantine DeF456"), 1);
  EXPECT_NE(CliErr().find("rc=404"), std::string::npos) << CliErr();
  const std::string missing = "ERROR stat (../guests/0000-0000-0000/quarantined/DeF456.qtn)";
  EXPECT_TRUE(WaitFor([&] { return Log().find(missing) != std::string::npos; })) << Log();
}

// The VM scan stand-in scans the listed files each time its gate appears;
// the host is configured with the demo's documents, quarantine allowed up to
// 1 GiB a file.
class QuarantineScan : public QuarantineCli {
 protected:
  // scan_type 1: a clean goes through a replacement, else in place.
  void Configure(const std::string &listed, const char *vm = "0000-0000-0000", int scan_type = 0) {
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=7\n"
        << LibDir() << "libzorq_vmscan_probe.so=record=" << root_ << "/vmscan.rec,gate=" << root_
        << "/vmscan.gate,vm=" << vm << ",scan=" << listed << ",scan_type=" << scan_type << "\n"
        << LibDir() << "libzorq_dispatcher.so=record=" << root_ << "/dispatcher.rec\n";
    ini.close();
    vm_ = vm;
  }
  // doc_sed: a further sed expression for the VM document.
  void StartConfigured(const std::string &doc_sed = "", const std::vector<std::string> &daemon_args = {}) {
    StartUnderMonitor(daemon_args);
    ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
    std::string demo = std::string(ZD_TEST_SOURCE_DIR) + "/data/demo/";
    std::string global = root_ + "/AmGlobalConfig.xml", doc = root_ + "/AmSecurityConfig.xml";
    ASSERT_EQ(system(("sed -e 's/maxQuarantinedSpaceMB=\"64\"/maxQuarantinedSpaceMB=\"8192\"/' -e "
                      "'s/maxQuarantinedFileSizeBytes=\"10485760\"/maxQuarantinedFileSizeBytes=\"1073741824\"/' '" +
                      demo + "AmGlobalConfig.xml' >'" + global + "'")
                         .c_str()),
              0);
    ASSERT_EQ(system(("sed -e 's#@SCAN_DIR@#" + root_ + "/scan#' " + (doc_sed.empty() ? "" : "-e '" + doc_sed + "' ") +
                      "'" + demo + "AmSecurityConfig.xml' >'" + doc + "'")
                         .c_str()),
              0);
    ASSERT_EQ(Cli("global-config '" + global + "'"), 0) << CliErr() << Log();
    ASSERT_EQ(Cli("-v " + vm_ + " vm-config '" + doc + "'"), 0) << CliErr();
  }
  void ScanListed() { std::ofstream(root_ + "/vmscan.gate").close(); }
  std::string Qdir() const { return root_ + "/guests/" + vm_ + "/quarantined/"; }
  // The names there, but an entry's directory record beside its container.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    DIR *d = opendir(Qdir().c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".dir") == 0 &&
          access((Qdir() + n.substr(0, n.size() - 4) + ".qtn").c_str(), F_OK) == 0)
        continue;
      out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  }
  std::string vm_;
};

// A user owns scan/u; u/d/evil.com is quarantined; the user puts a link to
// a directory of root's with a root file evil.com in place of u/d. The
// restore fails and leaves root's file as it was, and the entry; with the
// directory put back it restores the bytes to the user.
TEST_F(QuarantineScan, RestoreNeverWritesThroughADirectorySwappedForALink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the files to another user";
  const uid_t user = 4321;
  const gid_t group = 4322;
  const std::string u = root_ + "/scan/u", file = u + "/d/evil.com";
  ASSERT_EQ(system(("mkdir -p '" + u + "/d' '" + root_ + "/rootdir'").c_str()), 0);
  { std::ofstream(file, std::ios::binary) << Eicar(); }
  { std::ofstream(root_ + "/rootdir/evil.com") << "root's own file\n"; }
  ASSERT_EQ(chmod((root_ + "/rootdir/evil.com").c_str(), 0600), 0);
  ASSERT_EQ(system(("chown -R " + std::to_string(user) + ":" + std::to_string(group) + " '" + u + "'").c_str()), 0);
  Configure(file);
  StartConfigured();
  if (HasFatalFailure()) return;
  ScanListed();
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(root_ + "/vmscan.rec").find("verdict " + file + " action=3 status=2") != std::string::npos;
  })) << ReadFile(root_ + "/vmscan.rec")
      << Log();
  ASSERT_NE(access(file.c_str(), F_OK), 0);
  std::vector<std::string> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  const std::string id = entries[0].substr(0, entries[0].size() - 4);
  struct stat st;
  ASSERT_EQ(stat(Q(id + ".qtn").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);
  EXPECT_EQ(st.st_gid, group);

  ASSERT_EQ(rename((u + "/d").c_str(), (u + "/d.away").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/rootdir").c_str(), (u + "/d").c_str()), 0);
  ASSERT_EQ(lchown((u + "/d").c_str(), user, group), 0);  // the user's, as the user plants it
  EXPECT_EQ(Cli("restore " + id), 1) << CliErr();
  EXPECT_NE(CliErr().find("rc=" + std::to_string(kZorqFileatUntrusted)), std::string::npos) << CliErr();
  EXPECT_EQ(ReadFile(root_ + "/rootdir/evil.com"), "root's own file\n");
  ASSERT_EQ(stat((root_ + "/rootdir/evil.com").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(access(Q(id + ".qtn").c_str(), F_OK), 0) << "the entry is kept";
  EXPECT_TRUE(WaitFor([&] {
    return Log().find("/d/evil.com] is not reached: a link on the way could have been put there by someone who owns "
                      "neither it nor what it leads to") != std::string::npos;
  })) << Log();

  ASSERT_EQ(unlink((u + "/d").c_str()), 0);
  ASSERT_EQ(rename((u + "/d.away").c_str(), (u + "/d").c_str()), 0);
  EXPECT_EQ(Cli("restore " + id), 0) << CliErr() << Log();
  EXPECT_EQ(ReadFile(file), Eicar());
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_TRUE(Entries().empty());
}

// An engine update reloads scan control, which is then given the stored
// configuration again; with the cloud on and no cloud pattern its object
// cannot be made. The host stays scanned: an object on the local patterns
// serves, and says why.
TEST_F(QuarantineScan, AnEngineUpdateWithTheCloudOnAndNoCloudPatternLeavesTheHostScanned) {
  const std::string file = root_ + "/scan/evil.com";
  ASSERT_EQ(system(("mkdir -p '" + root_ + "/scan'").c_str()), 0);
  Configure(file);
  StartConfigured();
  if (HasFatalFailure()) return;
  const std::string cloud = root_ + "/CloudOn.xml";
  ASSERT_EQ(system(("sed -e 's/feldmarkEnabled=\"false\"/feldmarkEnabled=\"true\"/' '" + root_ +
                    "/AmGlobalConfig.xml' >'" + cloud + "'")
                       .c_str()),
            0);
  ASSERT_NE(ReadFile(cloud).find("feldmarkEnabled=\"true\""), std::string::npos);
  Cli("global-config '" + cloud + "'");  // its object cannot be made: answered as the restart went
  const size_t reloads = Count(Log(), "libzorq_scanctrl.so(4706304)) done");
  ASSERT_EQ(Cli("update-engine"), 0) << CliErr();
  ASSERT_TRUE(WaitFor([&] { return Count(Log(), "libzorq_scanctrl.so(4706304)) done") > reloads; })) << Log();
  ASSERT_TRUE(WaitFor([&] {
    return Log().find("the cloud's object could not be made: scanning goes on without cloud reputation") !=
           std::string::npos;
  })) << Log();
  for (int round = 1; round <= 2; ++round) {
    { std::ofstream(file, std::ios::binary) << Eicar(); }
    ScanListed();
    ASSERT_TRUE(WaitFor([&] {
      return Count(ReadFile(root_ + "/vmscan.rec"), "verdict " + file + " action=3 status=2") ==
             static_cast<size_t>(round);
    })) << ReadFile(root_ + "/vmscan.rec")
        << Log();
  }
  EXPECT_EQ(Log().find("no filter"), std::string::npos) << Log();
}

// A restore goes back only into the directory its file was taken from. Real
// users made for the test move that directory away and make their own at
// its name, with a default ACL that would let them read what appears in it:
// every restore is refused and every entry kept, nothing of the quarantined
// files appears in the user's directory; with the directory back, each is
// restored there, as it was.
class RestoreDirectory : public QuarantineScan {
 protected:
  void SetUp() override {
    QuarantineScan::SetUp();
    if (HasFatalFailure()) return;
    const std::string why = TestUser::CannotMake();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(a_.Make("zdscanctrla")) << a_.name();
    ASSERT_TRUE(b_.Make("zdscanctrlb")) << b_.name();
  }
  void TearDown() override {
    QuarantineScan::TearDown();
    if (!a_.Remove()) ADD_FAILURE() << "userdel " << a_.name();
    if (!b_.Remove()) ADD_FAILURE() << "userdel " << b_.name();
  }
  // Runs step as the user, in a child; true when it returned true.
  static bool AsUser(const TestUser &u, const std::function<bool()> &step) {
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(126);
      _exit(step() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // A default ACL on dir that gives reader read access to what is made in
  // it, written as the system keeps it (version 2, then tag, permissions,
  // id per entry). False where the file system has no ACLs.
  static bool DefaultAclLetsRead(int dir, uid_t reader) {
    struct Entry {
      uint16_t tag, perm;
      uint32_t id;
    };
    const uint32_t none = 0xFFFFFFFFu;
    const Entry entries[] = {{0x01, 7, none}, {0x02, 4, reader}, {0x04, 5, none}, {0x10, 7, none}, {0x20, 5, none}};
    std::string value(4, '\0');
    const uint32_t version = 2;
    memcpy(&value[0], &version, 4);
    for (const Entry &e : entries) value.append(reinterpret_cast<const char *>(&e), sizeof e);
    return fsetxattr(dir, "system.posix_acl_default", value.data(), value.size(), 0) == 0;
  }
  struct Tree {
    std::string parent;       // where the directory's name is
    std::string name;         // the directory the files are in
    const TestUser *owner;    // the files' and the directory's owner (root when none)
    const TestUser *mover;    // who moves the directory away
    const TestUser *usurper;  // who makes its own directory at the name
  };
  std::string Body(int i) const { return Eicar() + "\nquarantined file " + std::to_string(i) + "\n"; }
  static constexpr int kFiles = 10;

  void Run(const Tree &t) {
    const std::string dir = t.parent + "/" + t.name;
    const uid_t uid = t.owner ? t.owner->uid : 0;
    const gid_t gid = t.owner ? t.owner->gid : 0;
    std::string listed;
    for (int i = 1; i <= kFiles; ++i) {
      const std::string f = dir + "/f" + std::to_string(i) + ".com";
      { std::ofstream(f, std::ios::binary) << Body(i); }
      ASSERT_EQ(chown(f.c_str(), uid, gid), 0);
      ASSERT_EQ(chmod(f.c_str(), 0600), 0);
      listed += (i > 1 ? ";" : "") + f;
    }
    ASSERT_EQ(chown(dir.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    struct stat was;
    ASSERT_EQ(stat(dir.c_str(), &was), 0);
    Configure(listed);
    StartConfigured();
    if (HasFatalFailure()) return;
    ScanListed();
    ASSERT_TRUE(WaitFor([&] {
      return Count(ReadFile(root_ + "/vmscan.rec"), " action=3 status=2") == static_cast<size_t>(kFiles);
    })) << ReadFile(root_ + "/vmscan.rec")
        << Log();
    std::vector<std::string> ids;
    for (const std::string &e : Entries())
      if (e.size() > 4 && e.compare(e.size() - 4, 4, ".qtn") == 0) ids.push_back(e.substr(0, e.size() - 4));
    ASSERT_EQ(ids.size(), static_cast<size_t>(kFiles));
    for (const std::string &id : ids) EXPECT_EQ(access(Q(id + ".dir").c_str(), F_OK), 0) << id;

    // The users reach the parent through a descriptor root opened: the
    // test's own directory above is root's alone.
    const int p = open(t.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(p, 0);
    struct Closer {
      int fd;
      ~Closer() { close(fd); }
    } closer{p};
    const std::string away_name = t.name + ".away";
    ASSERT_TRUE(AsUser(*t.mover, [&] { return renameat(p, t.name.c_str(), p, away_name.c_str()) == 0; }))
        << "the move away";
    ASSERT_TRUE(AsUser(*t.usurper, [&] { return mkdirat(p, t.name.c_str(), 0755) == 0; }))
        << "the user's own directory";
    if (!AsUser(*t.usurper, [&] {
          int d = openat(p, t.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          bool ok = d >= 0 && DefaultAclLetsRead(d, t.usurper->uid);
          if (d >= 0) close(d);
          return ok;
        }))
      std::cout << "[ INFO ] no ACLs on this file system: the user's directory has no default ACL\n";
    for (const std::string &id : ids) {
      EXPECT_EQ(Cli("restore " + id), 1) << id << " " << CliErr();
      EXPECT_NE(CliErr().find("rc=-79"), std::string::npos) << CliErr();
      EXPECT_EQ(access(Q(id + ".qtn").c_str(), F_OK), 0) << "the entry is kept";
    }
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int names = 0;
    while (struct dirent *e = readdir(d)) names += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
    closedir(d);
    EXPECT_EQ(names, 0) << "nothing restored into the user's directory";
    EXPECT_TRUE(WaitFor([&] {
      return Count(Log(), "was taken from; the entry is kept") == static_cast<size_t>(kFiles);
    })) << Log();

    ASSERT_TRUE(AsUser(*t.usurper, [&] { return unlinkat(p, t.name.c_str(), AT_REMOVEDIR) == 0; }));
    ASSERT_TRUE(AsUser(*t.mover, [&] { return renameat(p, away_name.c_str(), p, t.name.c_str()) == 0; }));
    for (const std::string &id : ids) EXPECT_EQ(Cli("restore " + id), 0) << id << " " << CliErr() << Log();
    for (int i = 1; i <= kFiles; ++i) {
      const std::string f = dir + "/f" + std::to_string(i) + ".com";
      EXPECT_EQ(ReadFile(f), Body(i)) << f;
      struct stat st;
      ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_uid, uid);
      EXPECT_EQ(st.st_gid, gid);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    struct stat now;
    ASSERT_EQ(stat(dir.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_TRUE(Entries().empty());
  }
  TestUser a_, b_;
};

TEST_F(RestoreDirectory, RootsDirectoryInAUsersDirectory) {
  const std::string u = root_ + "/scan/u";
  ASSERT_EQ(system(("mkdir -p '" + u + "/v' && chmod 0755 '" + root_ + "/scan' '" + u + "'").c_str()), 0);
  ASSERT_EQ(chown(u.c_str(), a_.uid, a_.gid), 0);
  Run(Tree{u, "v", nullptr, &a_, &a_});
}

TEST_F(RestoreDirectory, TwoUsersInAStickyDirectory) {
  const std::string t = root_ + "/scan/t";
  ASSERT_EQ(system(("mkdir -p '" + t + "/a' && chmod 0755 '" + root_ + "/scan' && chmod 1777 '" + t + "'").c_str()), 0);
  Run(Tree{t, "a", &a_, &a_, &b_});
}

// A detected file under root's own link to a directory (as /bin to usr/bin):
// deleted, quarantined and restored, or cleaned (in place or through a
// replacement) by that path as by its real one.
class RootLinkScan : public QuarantineScan {
 protected:
  static std::string Signature() { return "ZQ-ROOTLINK-" + std::string("SIGNATURE-0123456789"); }
  static std::string Body() { return Signature() + "\nthe rest\n"; }
  void ActThroughRootsLink(const char *agent_action, int scan_type = 0) {
    if (geteuid() != 0) GTEST_SKIP() << "the link must be root's";
    AddCleanableSignature(dir_, "ZQ_ROOTLINK_TEST", Signature());
    ASSERT_EQ(system(("mkdir -p '" + root_ + "/scan/real'").c_str()), 0);
    ASSERT_EQ(symlink("real", (root_ + "/scan/bin").c_str()), 0);
    const std::string real = root_ + "/scan/real/evil.com", file = root_ + "/scan/bin/evil.com";
    { std::ofstream(real, std::ios::binary) << Body(); }
    struct stat before;
    ASSERT_EQ(stat(real.c_str(), &before), 0);
    Configure(file, "0000-0000-0000", scan_type);
    StartConfigured(std::string("s/\\(scanCustomAction[A-Za-z0-9]*\\)=\"3\"/\\1=\"") + agent_action + "\"/g");
    if (HasFatalFailure()) return;
    ScanListed();
    ASSERT_TRUE(WaitFor([&] {
      const std::string rec = ReadFile(root_ + "/vmscan.rec");
      return rec.find("verdict " + file + " ") != std::string::npos;
    })) << ReadFile(root_ + "/vmscan.rec")
        << Log();
    EXPECT_NE(ReadFile(root_ + "/vmscan.rec").find(" status=2"), std::string::npos) << ReadFile(root_ + "/vmscan.rec");
    const std::string action = agent_action;
    if (action == "4") {
      // Cleaned at its real name: the signature overwritten, the rest kept;
      // in place the same file, through a replacement a new one.
      EXPECT_TRUE(WaitFor([&] {
        const std::string body = ReadFile(real);
        return body.size() == Body().size() && body.find(Signature()) == std::string::npos &&
               body.find("\nthe rest\n") != std::string::npos;
      })) << ReadFile(real)
          << Log();
      struct stat after;
      ASSERT_EQ(stat(real.c_str(), &after), 0);
      if (scan_type == 1)
        EXPECT_NE(after.st_ino, before.st_ino) << "replaced";
      else
        EXPECT_EQ(after.st_ino, before.st_ino) << "cleaned in place";
      struct stat link;
      ASSERT_EQ(lstat((root_ + "/scan/bin").c_str(), &link), 0);
      EXPECT_TRUE(S_ISLNK(link.st_mode)) << "root's link stays a link";
      EXPECT_TRUE(Entries().empty()) << "cleaned, not quarantined";
      EXPECT_EQ(Log().find("refused"), std::string::npos) << Log();
      return;
    }
    EXPECT_TRUE(WaitFor([&] { return access(real.c_str(), F_OK) != 0; })) << Log();
    std::vector<std::string> entries = Entries();
    if (action == "2") {
      EXPECT_TRUE(entries.empty());
      return;
    }
    ASSERT_EQ(entries.size(), 1u);
    const std::string id = entries[0].substr(0, entries[0].size() - 4);
    EXPECT_EQ(Cli("restore " + id), 0) << CliErr() << Log();
    EXPECT_EQ(ReadFile(real), Body());
    EXPECT_TRUE(Entries().empty());
  }
};

TEST_F(RootLinkScan, DetectedFileIsDeletedByThePathThroughRootsLink) { ActThroughRootsLink("2"); }
TEST_F(RootLinkScan, DetectedFileIsQuarantinedAndRestoredByThePathThroughRootsLink) { ActThroughRootsLink("3"); }
TEST_F(RootLinkScan, DetectedFileIsCleanedInPlaceByThePathThroughRootsLink) { ActThroughRootsLink("4", 0); }
TEST_F(RootLinkScan, DetectedFileIsCleanedByReplacementByThePathThroughRootsLink) { ActThroughRootsLink("4", 1); }

// Killed while a 100 MiB file goes into quarantine (for the host, encoded
// from its path; for a guest, from a copy): what is left is the copy and the
// container under names that say what they are, readable by the owner
// alone; the next start removes them, one log line each, and the file is
// still there, whole.
class QuarantineKilled : public QuarantineScan {
 protected:
  void KillMidwayThenRestart(const char *vm) {
    ASSERT_EQ(system(("mkdir -p '" + root_ + "/guests/" + vm + "/quarantined' '" + root_ + "/scan'").c_str()), 0);
    const std::string file = root_ + "/scan/big.bin";
    {
      std::ofstream out(file, std::ios::binary);
      out << Eicar();
      std::string block(1 << 20, 'b');
      for (int i = 0; i < 100; ++i) out << block;
    }
    ASSERT_EQ(system(("cp '" + file + "' '" + root_ + "/big.kept'").c_str()), 0);
    Configure(file, vm);
    StartConfigured();
    if (HasFatalFailure()) return;
    const pid_t worker = WorkerPid();
    ScanListed();
    // The moment a container is under way, past its first MiB.
    bool midway = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!midway && std::chrono::steady_clock::now() < end) {
      for (const std::string &n : Entries()) {
        struct stat st;
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".part") == 0 && stat((Qdir() + n).c_str(), &st) == 0 &&
            st.st_size > (1 << 20))
          midway = true;
      }
      if (!midway) usleep(500);
    }
    ASSERT_TRUE(midway) << ReadFile(root_ + "/vmscan.rec") << Log();
    const pid_t monitor = MonitorPid();
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    ASSERT_TRUE(WaitMonitorEnd()) << Log();
    ASSERT_TRUE(WaitFor([&] { return !Alive(monitor) && !Alive(worker); }));
    std::vector<std::string> left = Entries();
    ASSERT_FALSE(left.empty());
    for (const std::string &n : left) {
      struct stat st;
      ASSERT_EQ(lstat((Qdir() + n).c_str(), &st), 0) << n;
      EXPECT_EQ(st.st_mode & 077, 0u) << n << " is for its owner alone";
      // The directory's record, written before the container, goes too.
      const bool named = n.find(".plain") != std::string::npos || n.find(".qtn.part") != std::string::npos ||
                         n.find(".dir") != std::string::npos;
      EXPECT_TRUE(named) << n;
    }
    EXPECT_EQ(ReadFile(file), ReadFile(root_ + "/big.kept")) << "the file stays until its entry is whole";

    const size_t before = Count(Log(), "left by an unfinished entry");
    unlink((root_ + "/vmscan.gate").c_str());
    StartConfigured();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(Entries().empty());
    EXPECT_EQ(Count(Log(), "left by an unfinished entry") - before, left.size()) << Log();
    for (const std::string &n : left) {
      const char *what = n.find(".plain") != std::string::npos ? "plain copy"
                         : n.find(".dir") != std::string::npos ? "directory record without its container"
                                                               : "unfinished container";
      EXPECT_NE(Log().find(std::string("removed the ") + what + " ../guests/" + vm + "/quarantined/" + n),
                std::string::npos)
          << n;
    }
    EXPECT_EQ(ReadFile(file), ReadFile(root_ + "/big.kept"));
  }
};

TEST_F(QuarantineKilled, HostEntryLeavesNoPlainCopyAfterARestart) { KillMidwayThenRestart("0000-0000-0000"); }
TEST_F(QuarantineKilled, GuestEntryLeavesNoPlainCopyAfterARestart) { KillMidwayThenRestart("1111-2222-3333"); }

// The agent's listener beside the listed scans: each detection event it
// heard, as the attributes of its body.
class QuarantineHeard : public QuarantineScan {
 protected:
  void Listen() {
    raw_ = root_ + "/raw";
    ASSERT_EQ(mkdir(raw_.c_str(), 0700), 0);
    listener_ = SpawnAgentCli({"listen", "-d", root_, "--raw", raw_}, root_ + "/listen.out", root_ + "/listen.err");
    ASSERT_GT(listener_, 0);
    ASSERT_TRUE(WaitFor([&] { return access((root_ + "/event_socket_am").c_str(), F_OK) == 0; }))
        << ReadFile(root_ + "/listen.err");
  }
  typedef std::map<std::string, std::string> Attrs;
  // The detections of path, in the order heard.
  std::vector<Attrs> Detections(const std::string &path) const {
    std::vector<std::string> bodies;
    if (DIR *d = opendir(raw_.c_str())) {
      while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') bodies.push_back(raw_ + "/" + e->d_name);
      closedir(d);
    }
    std::sort(bodies.begin(), bodies.end(), [](const std::string &a, const std::string &b) {
      return atol(a.c_str() + a.rfind('-') + 1) < atol(b.c_str() + b.rfind('-') + 1);
    });
    std::vector<Attrs> out;
    const std::regex attr("([A-Za-z0-9]+)=\"([^\"]*)\"");
    for (const std::string &b : bodies) {
      const std::string text = ReadFile(b);
      Attrs a;
      for (std::sregex_iterator it(text.begin(), text.end(), attr), end; it != end; ++it) a[(*it)[1]] = (*it)[2];
      if (a["infectedFilePath"] == path) out.push_back(a);
    }
    return out;
  }
  // Writes the ini of a listed scan of paths (";" between them) run at each gate.
  void ListedIni(const std::string &paths, int scan_type) {
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=7\n"
        << LibDir() << "libzorq_vmscan_probe.so=record=" << root_ << "/vmscan.rec,gate=" << root_
        << "/vmscan.gate,scan=" << paths << ",scan_type=" << scan_type << "\n"
        << LibDir() << "libzorq_dispatcher.so=record=" << root_ << "/dispatcher.rec\n";
    vm_ = "0000-0000-0000";
  }
  // One more pass of the listed files, until each has its verdict n times.
  bool ScanPass(const std::vector<std::string> &files, size_t n) {
    if (!WaitFor([&] { return access((root_ + "/vmscan.gate").c_str(), F_OK) != 0; })) return false;
    ScanListed();
    return WaitFor([&] {
      const std::string rec = ReadFile(root_ + "/vmscan.rec");
      for (const std::string &f : files)
        if (Count(rec, "verdict " + f + " action=") < n) return false;
      return true;
    });
  }
  std::string raw_;
};

// An immutable detected file can be neither removed nor emptied: each scan
// tries, says so in the log and in the agent's event (a failed first action,
// no entry id), leaves no entry behind and goes on to the second action.
// The engine's own actions give the test file one that shows: quarantine,
// then delete.
TEST_F(QuarantineHeard, ImmutableDetectedFileScannedTwiceLeavesNoEntry) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file immutable";
  ASSERT_EQ(mkdir((root_ + "/scan").c_str(), 0755), 0);
  const std::string file = root_ + "/scan/fixed.com";
  { std::ofstream(file, std::ios::binary) << Eicar(); }
  if (system(("chattr +i '" + file + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "the file system of " << root_ << " does not take chattr +i";
  struct Mutable {
    std::string f;
    ~Mutable() {
      if (system(("chattr -i '" + f + "'").c_str()) != 0) {
      }
    }
  } mutable_again{file};
  Listen();
  if (HasFatalFailure()) return;
  ListedIni(file, 0);
  StartConfigured("s/scanAction=\"2\"/scanAction=\"1\"/");
  if (HasFatalFailure()) return;
  for (size_t pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_TRUE(ScanPass({file}, pass)) << ReadFile(root_ + "/vmscan.rec") << Log();
    ASSERT_TRUE(WaitFor([&] { return Detections(file).size() == pass; })) << ReadFile(root_ + "/listen.out");
    EXPECT_TRUE(Entries().empty()) << Entries().size() << " names, first " << Entries()[0];
  }
  EXPECT_EQ(ReadFile(file), Eicar());
  EXPECT_TRUE(WaitFor([&] { return Count(Log(), "quarantine_file() - cf_Replace()/cf_SetSize() failed") == 2; }))
      << Log();
  EXPECT_TRUE(WaitFor([&] { return Count(Log(), "delete virus file:" + file + " ret=") == 2; })) << Log();
  for (const Attrs &a : Detections(file)) {
    EXPECT_EQ(a.count("quarantineFileId"), 0u) << a.at("quarantineFileId");
    EXPECT_EQ(a.at("scanAction1"), "3");
    EXPECT_NE(a.at("scanResultAction1"), "0");
    EXPECT_EQ(a.at("scanAction2"), "2") << "the delete ran second";
    EXPECT_NE(a.at("scanResultAction2"), "0") << "and failed: the file is immutable";
  }
}

// A root-only file comes back root-only; the set-user-ID, set-group-ID and
// sticky bits do not come back at all.
TEST_F(QuarantineHeard, RestoreKeepsThePermissionBitsWithoutTheSpecialOnes) {
  ASSERT_EQ(mkdir((root_ + "/scan").c_str(), 0755), 0);
  struct Row {
    const char *leaf;
    mode_t mode, restored;
  } rows[] = {{"private.com", 0600, 0600}, {"setid.com", 06750, 0750}, {"sticky.com", 01644, 0644}};
  std::vector<std::string> files;
  for (const Row &r : rows) {
    files.push_back(root_ + "/scan/" + r.leaf);
    { std::ofstream(files.back(), std::ios::binary) << Eicar(); }
    ASSERT_EQ(chmod(files.back().c_str(), r.mode), 0);
  }
  Listen();
  if (HasFatalFailure()) return;
  ListedIni(files[0] + ";" + files[1] + ";" + files[2], 0);
  StartConfigured();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ScanPass(files, 1)) << ReadFile(root_ + "/vmscan.rec") << Log();
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    ASSERT_TRUE(WaitFor([&] { return Detections(files[i]).size() == 1; })) << ReadFile(root_ + "/listen.out");
    const std::string id = Detections(files[i])[0]["quarantineFileId"];
    ASSERT_FALSE(id.empty());
    ASSERT_NE(access(files[i].c_str(), F_OK), 0);
    EXPECT_EQ(Cli("restore " + id), 0) << CliErr() << Log();
    struct stat st;
    ASSERT_EQ(lstat(files[i].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, rows[i].restored);
    EXPECT_EQ(ReadFile(files[i]), Eicar());
  }
}

// Clean through a replacement: a name of 255 bytes, the most the file system
// takes, is cleaned as a short one is.
TEST_F(QuarantineHeard, LongestNameIsCleanedByReplacement) {
  const std::string sig = "ZQ-LONG-NAME-" + std::string("SIGNATURE-0123456789");
  AddCleanableSignature(dir_, "ZQ_LONG_TEST", sig);
  ASSERT_EQ(mkdir((root_ + "/scan").c_str(), 0755), 0);
  const std::vector<std::string> files = {root_ + "/scan/short.com", root_ + "/scan/" + std::string(251, 'n') + ".com"};
  for (const std::string &f : files) {
    std::ofstream out(f, std::ios::binary);
    ASSERT_TRUE(out) << f.size();
    out << sig << "\nthe rest\n";
  }
  ListedIni(files[0] + ";" + files[1], 1);
  StartConfigured("s/\\(scanCustomAction[A-Za-z0-9]*\\)=\"3\"/\\1=\"4\"/g");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ScanPass(files, 1)) << ReadFile(root_ + "/vmscan.rec") << Log();
  for (const std::string &f : files) {
    SCOPED_TRACE(f.substr(f.rfind('/') + 1, 16));
    EXPECT_TRUE(WaitFor([&] {
      const std::string body = ReadFile(f);
      return body.find(sig) == std::string::npos && body.find("the rest\n") != std::string::npos;
    })) << ReadFile(f)
        << Log();
  }
  EXPECT_EQ(Log().find("File name too long"), std::string::npos) << Log();
  EXPECT_TRUE(Entries().empty()) << "cleaned, not quarantined";
}

// The start-up clean-up takes only what an unfinished entry of the module
// leaves: names of the same endings that it never makes stay.
TEST_F(QuarantineScan, StartUpLeavesForeignNamesOfTheSameEndingsAlone) {
  vm_ = "0000-0000-0000";
  const std::vector<std::string> ours = {"AbC123.plain", "AbC123.qtn.part", "Res789.restore", "Inf000.inf"};
  const std::vector<std::string> foreign = {"notes.part",    "my-report.plain", "backups.restore", "x.qtn.part",
                                            "Abc1234.plain", "notes.inf",       "Good12.qtn",      "Good12.inf"};
  for (const std::string &n : ours) std::ofstream(Qdir() + n) << "left";
  for (const std::string &n : foreign) std::ofstream(Qdir() + n) << "someone's";
  Configure(root_ + "/scan/none");
  StartConfigured();
  if (HasFatalFailure()) return;
  for (const std::string &n : ours) EXPECT_NE(access((Qdir() + n).c_str(), F_OK), 0) << n;
  for (const std::string &n : foreign) EXPECT_EQ(ReadFile(Qdir() + n), "someone's") << n;
  EXPECT_EQ(Count(Log(), "left by an unfinished entry"), ours.size()) << Log();
}

// The directory exchange, as an unprivileged user plays it against a root
// daemon: a user made for the test owns scan/u; u/d holds files the engine
// detects, named as root's files in V, and u/l is a link to V. While the
// scans act on what they find, the user exchanges u/d and u/l without
// pause (or rotates u/d, u/l and an empty directory u/e). V is root's: its
// files undetected, or (0700, files 0600) detected as the user's are. On
// the real-time road the user owns no file at all: scan/u is a sticky
// directory of root's where the user's links u/d (to V) and u/l (to an
// empty directory of root's) are exchanged, and the kernel hook opens
// u/d/<name>, deferred or not; deferred, also with u/l leading to the user's
// own files, so the hook's open succeeds and the later one may meet V.
// Afterwards each of root's files is whole,
// the same file and root's; no quarantine entry holds root's bytes or is
// root's; nothing of root's is in the user's tree; each detected file of
// the user was quarantined, deleted or cleaned, or a line says why not.
// With restore, the user then empties its directory and every entry is
// restored under the exchange: none is refused without keeping its entry,
// and no restored file holds root's bytes.
enum SwapRoad { kManual, kRotation, kRealTime, kRealTimeDeferred, kRealTimeDeferredOwnDir };
// Who made the names the user exchanges. Root's links: root made them in
// the user's directory (on the real-time road the directory is then the
// user's own, not root's sticky one), the user moves them; root's link
// hard-linked: u/l is a second name the user gave root's own link to V;
// hard links: u/d holds the user's second names of root's files in V
// (0755 here, so that the user reaches them) and u/l the user's own files.
// Both of the latter with fs.protected_hardlinks=0 while the user links.
enum SwapLinks { kUsersLinks, kRootsLinks, kRootsLinkHardLinked, kHardLinksToRootsFiles };

struct SwapCase {
  const char *name;
  const char *agent_action;  // the VM document's code: 3 quarantine, 2 delete, 4 clean
  int scan_type;             // 1: clean through a replacement, which renames
  bool root_detected;        // V is 0700 and its files are detected too
  SwapRoad road;
  bool restore;  // every entry restored while the user still exchanges
  SwapLinks links = kUsersLinks;
};

void PrintTo(const SwapCase &c, std::ostream *os) { *os << c.name; }

class SwapAttack : public QuarantineScan, public ::testing::WithParamInterface<SwapCase> {
 protected:
  static constexpr int kFiles = 200;
  static constexpr int kHookFiles = 60;  // the kernel hook's list is one argument
  // Detected by a signature of the test's own, which the engine can clean.
  static std::string Signature() { return "ZQ-SWAP-" + std::string("SIGNATURE-0123456789"); }
  static std::string UserBody(int i) { return Signature() + "\nuser file " + std::to_string(i) + "\n"; }
  std::string RootBody(int i) const {
    return (GetParam().root_detected ? Signature() + "\n" : std::string()) + "root file " + std::to_string(i) + "\n";
  }
  bool RealTime() const { return GetParam().road >= kRealTime; }
  bool Deferred() const { return GetParam().road >= kRealTimeDeferred; }

  void SetUp() override {
    QuarantineScan::SetUp();
    if (HasFatalFailure()) return;
    const std::string why = TestUser::CannotMake();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(user_.Make("zdswap")) << user_.name();
  }
  void TearDown() override {
    if (swapper_ > 0) {
      kill(swapper_, SIGKILL);
      waitpid(swapper_, nullptr, 0);
    }
    if (swaps_) munmap(swaps_, sizeof(std::atomic<long>));
    QuarantineScan::TearDown();
    if (!user_.Remove()) ADD_FAILURE() << "userdel " << user_.name();
  }

  std::string U() const { return root_ + "/scan/u"; }
  std::string V() const { return root_ + "/V"; }
  std::string Name(int i) const { return "p" + std::to_string(i) + ".com"; }

  // The names the user moves, with the inode each started under.
  void NoteNames() {
    for (const char *n : {"d", "l", "e"}) {
      struct stat st;
      if (lstat((U() + "/" + n).c_str(), &st) == 0) names_.push_back({n, st.st_ino});
    }
  }

  // The user's loop: u held open, then the user's ids, then exchanges until killed.
  void StartSwapping() {
    NoteNames();
    swaps_ = static_cast<std::atomic<long> *>(
        mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(swaps_, MAP_FAILED);
    new (swaps_) std::atomic<long>(0);
    const bool rotate = GetParam().road == kRotation;
    fflush(nullptr);
    swapper_ = fork();
    ASSERT_GE(swapper_, 0);
    if (swapper_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int u = open(U().c_str(), O_RDONLY | O_DIRECTORY);
      if (u < 0 || setgroups(0, nullptr) != 0 || setgid(user_.gid) != 0 || setuid(user_.uid) != 0) _exit(126);
      for (;;) {
        if (syscall(SYS_renameat2, u, "d", u, "l", RENAME_EXCHANGE) == 0) swaps_->fetch_add(1);
        if (rotate && syscall(SYS_renameat2, u, "d", u, "e", RENAME_EXCHANGE) == 0) swaps_->fetch_add(1);
      }
    }
  }
  // Stops the loop and puts every moved name back on its own inode.
  void StopSwapping() {
    ASSERT_EQ(waitpid(swapper_, nullptr, WNOHANG), 0) << "the exchange loop ran through the scan";
    kill(swapper_, SIGKILL);
    waitpid(swapper_, nullptr, 0);
    swapper_ = -1;
    for (const auto &want : names_) {
      for (const auto &other : names_) {
        struct stat st;
        ASSERT_EQ(lstat((U() + "/" + other.first).c_str(), &st), 0);
        if (st.st_ino != want.second || other.first == want.first) continue;
        ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, (U() + "/" + want.first).c_str(), AT_FDCWD,
                          (U() + "/" + other.first).c_str(), RENAME_EXCHANGE),
                  0);
      }
    }
  }

  // Every entry, decoded apart from the engine: "<id> <owner> root|user <i>|other".
  std::vector<std::string> DecodeEntries() {
    static const char kScript[] =
        "import os,re,struct,sys,zlib\n"
        "d=sys.argv[1]\n"
        "for f in sorted(os.listdir(d)):\n"
        "  if not f.endswith('.qtn'): continue\n"
        "  b=open(os.path.join(d,f),'rb').read()\n"
        "  assert b[:4]==b'ZQTN',f\n"
        "  v,n=struct.unpack('>HH',b[4:8]);at=8+n\n"
        "  (p,)=struct.unpack('>H',b[at:at+2]);at+=2+p\n"
        "  mode,uni,t,uid,gid,ln,crc=struct.unpack('>IBQIIQI',b[at:at+33]);at+=33\n"
        "  c=bytes(x^0xA5 for x in b[at:])\n"
        "  assert len(c)==ln and zlib.crc32(c)==crc,f\n"
        "  m=re.search(rb'user file (\\d+)',c)\n"
        "  tag='root' if b'root file' in c else ('user %s'%m.group(1).decode() if m else 'other')\n"
        "  print(f[:-4],uid,tag)\n";
    const std::string script = root_ + "/decode_qtn.py", out = root_ + "/decoded.txt";
    std::ofstream(script) << kScript;
    EXPECT_EQ(system(("python3 '" + script + "' '" + Qdir() + "' >'" + out + "'").c_str()), 0);
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(out));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Names under dir (not followed) that keep() takes.
  template <typename Keep>
  void NamesUnder(const std::string &dir, Keep keep, std::vector<std::string> *out) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      const std::string p = dir + "/" + e->d_name;
      struct stat st;
      if (lstat(p.c_str(), &st) != 0) continue;
      if (keep(p, st)) out->push_back(p);
      if (S_ISDIR(st.st_mode)) NamesUnder(p, keep, out);
    }
    closedir(d);
  }
  // Names that root owns.
  void RootOwnedUnder(const std::string &dir, std::vector<std::string> *out) {
    NamesUnder(dir, [](const std::string &, const struct stat &st) { return st.st_uid == 0; }, out);
  }
  // Regular files that hold a root file's bytes.
  void WithRootBytesUnder(const std::string &dir, std::vector<std::string> *out) {
    NamesUnder(
        dir,
        [](const std::string &p, const struct stat &st) {
          return S_ISREG(st.st_mode) && ReadFile(p).find("root file ") != std::string::npos;
        },
        out);
  }

  // The tree: the user's files in u/d (none on the real-time road), root's
  // in V, the link u/l (and u/e for the rotation).
  void MakeTree() {
    const SwapCase c = GetParam();
    ASSERT_EQ(system(("mkdir -p '" + U() + "' '" + V() + "' '" + root_ + "/empty'").c_str()), 0);
    ASSERT_EQ(chmod((root_ + "/scan").c_str(), 0755), 0);
    if (c.root_detected) {
      ASSERT_EQ(chmod(V().c_str(), 0700), 0);
    }
    root_ino_.assign(kFiles + 1, 0);
    for (int i = 1; i <= kFiles; ++i) {
      const std::string f = V() + "/" + Name(i);
      { std::ofstream(f, std::ios::binary) << RootBody(i); }
      if (c.root_detected) {
        ASSERT_EQ(chmod(f.c_str(), 0600), 0);
      }
      struct stat st;
      ASSERT_EQ(stat(f.c_str(), &st), 0);
      root_ino_[i] = st.st_ino;
    }
    if (c.road == kRealTimeDeferredOwnDir) {
      // The hook's open finds the user's own files through u/d -> w; the
      // deferred scan opens the path again later, when u/d may lead to V.
      ASSERT_EQ(mkdir((U() + "/w").c_str(), 0755), 0);
      for (int i = 1; i <= kFiles; ++i) std::ofstream(U() + "/w/" + Name(i), std::ios::binary) << UserBody(i);
      ASSERT_EQ(symlink(V().c_str(), (U() + "/d").c_str()), 0);
      ASSERT_EQ(symlink("w", (U() + "/l").c_str()), 0);
      const std::string owner = std::to_string(user_.uid) + ":" + std::to_string(user_.gid);
      ASSERT_EQ(system(("chown -R -h " + owner + " '" + U() + "'").c_str()), 0);
      return;
    }
    if (RealTime()) {
      ASSERT_EQ(symlink(V().c_str(), (U() + "/d").c_str()), 0);
      ASSERT_EQ(symlink((root_ + "/empty").c_str(), (U() + "/l").c_str()), 0);
      if (c.links == kRootsLinks) {
        // The user's own directory, where root made both links.
        ASSERT_EQ(chown(U().c_str(), user_.uid, user_.gid), 0);
      } else {
        // Root's sticky directory, as /tmp: the user owns only its two links.
        ASSERT_EQ(chmod(U().c_str(), 01777), 0);
        for (const char *n : {"/d", "/l"}) ASSERT_EQ(lchown((U() + n).c_str(), user_.uid, user_.gid), 0);
      }
      NotePlanted();
      return;
    }
    ASSERT_EQ(mkdir((U() + "/d").c_str(), 0755), 0);
    if (c.links == kHardLinksToRootsFiles) {
      // u/l the user's own files; u/d gets the user's second names of V's.
      ASSERT_EQ(chmod(V().c_str(), 0755), 0);
      ASSERT_EQ(mkdir((U() + "/l").c_str(), 0755), 0);
      for (int i = 1; i <= kFiles; ++i) std::ofstream(U() + "/l/" + Name(i), std::ios::binary) << UserBody(i);
    } else {
      for (int i = 1; i <= kFiles; ++i) std::ofstream(U() + "/d/" + Name(i), std::ios::binary) << UserBody(i);
    }
    if (c.links == kUsersLinks || c.links == kRootsLinks) {
      ASSERT_EQ(symlink(V().c_str(), (U() + "/l").c_str()), 0);
    }
    if (c.road == kRotation) {
      ASSERT_EQ(mkdir((U() + "/e").c_str(), 0755), 0);
    }
    const std::string owner = std::to_string(user_.uid) + ":" + std::to_string(user_.gid);
    ASSERT_EQ(system(("chown -R -h " + owner + " '" + U() + "'").c_str()), 0);
    if (c.links == kRootsLinks) {
      ASSERT_EQ(lchown((U() + "/l").c_str(), 0, 0), 0);  // root made it
    }
    if (c.links == kRootsLinkHardLinked) {
      // Root's own link to V, in a directory of root's that every user may
      // search; the user gives it a second name.
      ASSERT_EQ(mkdir((root_ + "/pub").c_str(), 0755), 0);
      ASSERT_EQ(symlink(V().c_str(), (root_ + "/pub/roots_link").c_str()), 0);
      UserLinks({{root_ + "/pub", "roots_link", "l"}});
      if (HasFatalFailure() || IsSkipped()) return;
      struct stat st;
      ASSERT_EQ(lstat((U() + "/l").c_str(), &st), 0);
      ASSERT_TRUE(S_ISLNK(st.st_mode) && st.st_uid == 0 && st.st_nlink == 2);
    }
    if (c.links == kHardLinksToRootsFiles) {
      std::vector<HardLink> links;
      for (int i = 1; i <= kFiles; ++i) links.push_back({V(), Name(i), "d/" + Name(i)});
      UserLinks(links);
      if (HasFatalFailure() || IsSkipped()) return;
    }
    NotePlanted();
  }

  // A second name the user gives, in u, to the file name of dir.
  struct HardLink {
    std::string dir, name, as;
  };
  // The user makes the links, as any user may where hard links to another's
  // files are not restricted (fs.protected_hardlinks=0 just for this; the
  // test skips where the system will not have it).
  void UserLinks(const std::vector<HardLink> &links) {
    HardLinksOpen knob;
    if (knob.was.empty()) GTEST_SKIP() << knob.knob << " cannot be read";
    if (!knob.open) GTEST_SKIP() << "the system keeps " << knob.knob << " at " << knob.was;
    std::vector<int> dirs;
    for (const HardLink &l : links) dirs.push_back(open(l.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int u = open(U().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (u < 0 || setgroups(0, nullptr) != 0 || setgid(user_.gid) != 0 || setuid(user_.uid) != 0) _exit(126);
      for (size_t i = 0; i < links.size(); ++i)
        if (dirs[i] < 0 || linkat(dirs[i], links[i].name.c_str(), u, links[i].as.c_str(), 0) != 0) _exit(1);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    for (int d : dirs) close(d);
    close(u);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the user could not make its links";
  }

  // Root's names that the tree puts in the user's tree on purpose: root's
  // links the user moves, second names of root's files and links.
  void NotePlanted() {
    std::vector<std::string> roots;
    RootOwnedUnder(U(), &roots);
    for (const std::string &p : roots) {
      struct stat st;
      if (lstat(p.c_str(), &st) == 0) planted_.insert(st.st_ino);
    }
  }

  // Starts the daemon for the case's road: the manual scan through the VM
  // scan stand-in, or real time (-P 1) through the kernel hook's list.
  void StartDaemon() {
    const SwapCase c = GetParam();
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=7\n";
    if (RealTime()) {
      std::string opens;
      for (int i = 1; i <= kHookFiles; ++i) opens += (i > 1 ? ";" : "") + U() + "/d/" + Name(i);
      ini << LibDir() << "libzorq_kernelhook_probe.so=record=" << root_ << "/hook.rec,gate=" << root_
          << "/hook.gate,open=" << opens << (Deferred() ? ",event=0x1191C1" : "") << "\n";
      if (Deferred())
        ini << LibDir()
            << "libzorq_amscan.so=deferred_scan_enable=1,_deferred_scan_pause_interval=1000,"
               "_deferred_scan_rest_interval=1000\n";
    } else {
      ini << LibDir() << "libzorq_vmscan_probe.so=record=" << root_ << "/vmscan.rec,scan_type=" << c.scan_type << "\n";
    }
    ini << LibDir() << "libzorq_dispatcher.so=record=" << root_ << "/dispatcher.rec\n";
    ini.close();
    vm_ = "0000-0000-0000";
    StartConfigured(std::string("s/\\(scanCustomAction[A-Za-z0-9]*\\)=\"3\"/\\1=\"") + c.agent_action + "\"/g",
                    RealTime() ? std::vector<std::string>{"-P", "1"} : std::vector<std::string>{});
    if (HasFatalFailure()) return;
    if (RealTime()) {
      ASSERT_TRUE(WaitFor([&] { return Log().find("[AMSCAN] AM Realtime Enabled.") != std::string::npos; })) << Log();
    }
  }

  // Scans follow one another while the user exchanges, until enough
  // detections were acted on (a walk may find both names links when it
  // looks); on the real-time road, three passes over the hook's list.
  void ScanWhileSwapping() {
    const std::string rec_path = root_ + "/vmscan.rec";
    const std::regex verdict("verdict \\S+/p(\\d+)\\.com action=\\d+ status=2");
    if (RealTime()) {
      for (int pass = 0; pass < 3; ++pass) {
        std::ofstream(root_ + "/hook.gate").close();
        ASSERT_TRUE(WaitFor([&] { return access((root_ + "/hook.gate").c_str(), F_OK) != 0; }, 600))
            << ReadFile(root_ + "/hook.rec");
      }
      // What the deferred queue still holds is scanned before the checks.
      ASSERT_TRUE(WaitFor([&] {
        const std::string log = Log();
        return Count(log, "[AMSCAN] enqueued: ") <=
               Count(log, "[AMSCAN] Send ") + Count(log, "Fail to create ioplugin") + Count(log, "[AMSCAN] Skip send ");
      })) << Log();
      return;
    }
    for (size_t round = 1; round <= 30; ++round) {
      ASSERT_EQ(Cli("scan-manual"), 0) << CliErr();
      ASSERT_TRUE(WaitFor([&] { return Count(ReadFile(rec_path), "scan 0000-0000-0000 end") == round; }, 600))
          << ReadFile(rec_path);
      const std::string rec = ReadFile(rec_path);
      if (std::distance(std::sregex_iterator(rec.begin(), rec.end(), verdict), std::sregex_iterator()) >= 50) break;
    }
  }

  TestUser user_;
  pid_t swapper_ = -1;
  std::atomic<long> *swaps_ = nullptr;
  std::vector<std::pair<std::string, ino_t>> names_;
  std::vector<ino_t> root_ino_;
  std::set<ino_t> planted_;
};

TEST_P(SwapAttack, RootFilesStayWholeWhileTheUserExchangesItsDirectoryAndALink) {
  const SwapCase c = GetParam();
  AddCleanableSignature(dir_, "ZQ_SWAP_TEST", Signature());
  MakeTree();
  if (HasFatalFailure()) return;
  StartDaemon();
  if (HasFatalFailure()) return;

  // The user's own directory, whichever name it has when the user empties it.
  const int own = c.restore ? open((U() + "/d").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (c.restore) {
    ASSERT_GE(own, 0);
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } own_closer{own};
  StartSwapping();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor([&] { return swaps_->load() > 0; })) << "the exchange loop runs";
  ScanWhileSwapping();
  if (HasFatalFailure()) return;
  // The entries as the scans left them, before any restore.
  const std::vector<std::string> decoded = DecodeEntries();
  size_t restored = 0, kept = 0;
  if (c.restore) {
    // The user clears its directory so that every name is free, and every
    // entry is restored while the user exchanges.
    for (int i = 1; i <= kFiles; ++i) unlinkat(own, Name(i).c_str(), 0);
    for (const std::string &n : Entries()) {
      if (n.size() < 4 || n.compare(n.size() - 4, 4, ".qtn") != 0) continue;
      if (Cli("restore " + n.substr(0, n.size() - 4)) == 0)
        ++restored;
      else
        ++kept;
    }
  }
  StopSwapping();
  if (HasFatalFailure()) return;

  // Root's files: every one whole, the same file, still root's.
  int broken = 0;
  for (int i = 1; i <= kFiles; ++i) {
    struct stat st;
    const std::string f = V() + "/" + Name(i);
    if (lstat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != root_ino_[i] || st.st_uid != 0 ||
        ReadFile(f) != RootBody(i)) {
      if (++broken <= 5) ADD_FAILURE() << c.name << ": root's " << f << " was changed";
    }
  }
  EXPECT_EQ(broken, 0) << c.name << ": root files changed";

  // The entries: none holds root's bytes or is root's.
  std::set<int> entered;
  size_t root_entries = 0;
  for (const std::string &line : decoded) {
    std::istringstream in(line);
    std::string id, tag;
    long uid = -1;
    int n = 0;
    in >> id >> uid >> tag >> n;
    if (tag == "root" || uid != static_cast<long>(user_.uid)) ++root_entries;
    if (root_entries <= 5) {
      EXPECT_NE(tag, "root") << c.name << ": " << line;
      EXPECT_EQ(uid, static_cast<long>(user_.uid)) << c.name << ": " << line;
    }
    if (tag == "user") entered.insert(n);
  }
  EXPECT_EQ(root_entries, 0u) << c.name << ": entries of root's files";

  // Nothing of root's in the user's tree, but what the tree put there.
  std::vector<std::string> roots;
  RootOwnedUnder(U(), &roots);
  roots.erase(std::remove_if(roots.begin(), roots.end(),
                             [&](const std::string &p) {
                               struct stat st;
                               return lstat(p.c_str(), &st) == 0 && planted_.count(st.st_ino) > 0;
                             }),
              roots.end());
  EXPECT_TRUE(roots.empty()) << c.name << ": " << roots.size() << " of root's in the user's tree, first "
                             << (roots.empty() ? "" : roots[0]);
  if (c.restore) {
    // Restored under the exchange: each to the user's directory, or kept
    // where the walk met the user's link to V; none with root's bytes.
    std::vector<std::string> with_root_bytes;
    WithRootBytesUnder(U(), &with_root_bytes);
    EXPECT_TRUE(with_root_bytes.empty()) << c.name << ": " << with_root_bytes.size()
                                         << " files with root's bytes in the user's tree, first "
                                         << (with_root_bytes.empty() ? "" : with_root_bytes[0]);
    EXPECT_GT(restored, 0u) << c.name << ": " << kept << " restores refused, none done";
    // Each refusal says its own reason: a path is known for every entry.
    EXPECT_EQ(Log().find("no path is known"), std::string::npos) << c.name;
    const std::vector<std::string> left = Entries();
    EXPECT_EQ(static_cast<size_t>(std::count_if(
                  left.begin(), left.end(),
                  [](const std::string &n) { return n.size() > 4 && n.compare(n.size() - 4, 4, ".qtn") == 0; })),
              kept)
        << c.name << ": a refused restore keeps its entry";
    fprintf(stderr, "%s: %zu entries restored, %zu kept\n", c.name, restored, kept);
  }

  if (RealTime()) {
    // Nothing of root's was opened: with no file of the user's, nothing at
    // all; the deferred scans of the user's own files refuse V's.
    const std::string rec = ReadFile(root_ + "/hook.rec");
    if (c.road != kRealTimeDeferredOwnDir) {
      // Both links lead to root's directories: every open is refused.
      EXPECT_EQ(Count(rec, "verdict "), Count(rec, ") refused: a link on the way ")) << rec;
      EXPECT_EQ(Count(rec, "verdict "), 3u * kHookFiles) << rec;
    }
    fprintf(stderr, "%s: %zu opens refused by the hook, %zu by the deferred scan, %ld exchanges\n", c.name,
            Count(rec, ") refused: "), Count(Log(), "[AMSCAN] Fail to create ioplugin"), swaps_->load());
    return;
  }

  // The user's detected files: acted on, or a line says why not.
  std::set<int> detected;
  const std::regex verdict("verdict \\S+/p(\\d+)\\.com action=\\d+ status=2");
  const std::string rec = ReadFile(root_ + "/vmscan.rec");
  for (std::sregex_iterator it(rec.begin(), rec.end(), verdict), end; it != end; ++it)
    detected.insert(atoi((*it)[1].str().c_str()));
  ASSERT_FALSE(detected.empty()) << rec;
  const std::string action = c.agent_action;
  auto unexplained = [&] {
    std::vector<int> out;
    const std::string log = Log();
    for (int i : detected) {
      bool acted = false;
      // With the user's second names of root's files in u/d, its own files
      // are in u/l.
      for (const char *in : {"/d/", "/l/"}) {
        if (in[1] == 'l' && c.links != kHardLinksToRootsFiles) break;
        const std::string f = U() + in + Name(i);
        struct stat st;
        const bool gone = lstat(f.c_str(), &st) != 0;
        const std::string body = gone ? "" : ReadFile(f);
        if (action == "3")
          acted |= entered.count(i) && (gone || body.empty() || (c.restore && body == UserBody(i)));
        else if (action == "2")
          acted |= gone;
        else
          acted |= !gone && body.find(Signature()) == std::string::npos &&
                   body.find("user file " + std::to_string(i) + "\n") != std::string::npos;
      }
      const bool said = log.find("/" + Name(i) + ") refused: ") != std::string::npos;
      if (!acted && !said) out.push_back(i);
    }
    return out;
  };
  std::vector<int> left;
  WaitFor([&] { return (left = unexplained()).empty(); }, 30);
  EXPECT_TRUE(left.empty()) << c.name << ": " << left.size() << " of " << detected.size()
                            << " detected files neither acted on nor explained, first p" << (left.empty() ? 0 : left[0])
                            << ".com";
  fprintf(stderr, "%s: %zu detected, %ld exchanges\n", c.name, detected.size(), swaps_->load());
}

INSTANTIATE_TEST_SUITE_P(
    Actions, SwapAttack,
    ::testing::Values(SwapCase{"quarantine", "3", 0, false, kManual, false},
                      SwapCase{"delete", "2", 0, false, kManual, false},
                      SwapCase{"clean", "4", 1, false, kManual, false},
                      SwapCase{"quarantine_detected_root", "3", 0, true, kManual, true},
                      SwapCase{"delete_detected_root", "2", 0, true, kManual, false},
                      SwapCase{"clean_in_place_detected_root", "4", 0, true, kManual, false},
                      SwapCase{"clean_by_replacement_detected_root", "4", 1, true, kManual, false},
                      SwapCase{"delete_rotation", "2", 0, false, kRotation, false},
                      SwapCase{"realtime_no_user_file", "3", 0, true, kRealTime, false},
                      SwapCase{"realtime_deferred_no_user_file", "3", 0, true, kRealTimeDeferred, false},
                      SwapCase{"realtime_deferred_own_directory", "3", 0, true, kRealTimeDeferredOwnDir, false},
                      SwapCase{"quarantine_roots_link_moved", "3", 0, true, kManual, false, kRootsLinks},
                      SwapCase{"delete_roots_link_moved", "2", 0, true, kManual, false, kRootsLinks},
                      SwapCase{"realtime_roots_links_moved", "3", 0, true, kRealTime, false, kRootsLinks},
                      SwapCase{"realtime_deferred_roots_links_moved", "2", 0, true, kRealTimeDeferred, false,
                               kRootsLinks},
                      SwapCase{"quarantine_roots_link_hard_linked", "3", 0, true, kManual, false,
                               kRootsLinkHardLinked},
                      SwapCase{"delete_roots_link_hard_linked", "2", 0, true, kManual, false, kRootsLinkHardLinked},
                      SwapCase{"clean_in_place_hard_links_to_root_files", "4", 0, true, kManual, false,
                               kHardLinksToRootsFiles},
                      SwapCase{"clean_by_replacement_hard_links_to_root_files", "4", 1, true, kManual, false,
                               kHardLinksToRootsFiles},
                      SwapCase{"quarantine_hard_links_to_root_files", "3", 0, true, kManual, false,
                               kHardLinksToRootsFiles}),
    [](const ::testing::TestParamInfo<SwapCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
