// Restoring and deleting quarantine entries as the agent does: zd_agent_cli
// against zd_am with the shipped mapping, the working directory beside its
// "../guests" as the installer lays them out. Entries made by a scan of the
// VM scan stand-in: a restore into a directory swapped for a link, a worker
// killed in the middle of a large quarantine.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "daemon_harness.h"
#include "orlx_api.h"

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
  void Configure(const std::string &listed, const char *vm = "0000-0000-0000") {
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=7\n"
        << LibDir() << "libzorq_vmscan_probe.so=record=" << root_ << "/vmscan.rec,gate=" << root_
        << "/vmscan.gate,vm=" << vm << ",scan=" << listed << "\n"
        << LibDir() << "libzorq_dispatcher.so=record=" << root_ << "/dispatcher.rec\n";
    ini.close();
    vm_ = vm;
  }
  void StartConfigured() {
    StartUnderMonitor();
    ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
    std::string demo = std::string(ZD_TEST_SOURCE_DIR) + "/data/demo/";
    std::string global = root_ + "/AmGlobalConfig.xml", doc = root_ + "/AmSecurityConfig.xml";
    ASSERT_EQ(system(("sed -e 's/maxQuarantinedSpaceMB=\"64\"/maxQuarantinedSpaceMB=\"8192\"/' -e "
                      "'s/maxQuarantinedFileSizeBytes=\"10485760\"/maxQuarantinedFileSizeBytes=\"1073741824\"/' '" +
                      demo + "AmGlobalConfig.xml' >'" + global + "'")
                         .c_str()),
              0);
    ASSERT_EQ(
        system(("sed 's#@SCAN_DIR@#" + root_ + "/scan#' '" + demo + "AmSecurityConfig.xml' >'" + doc + "'").c_str()),
        0);
    ASSERT_EQ(Cli("global-config '" + global + "'"), 0) << CliErr() << Log();
    ASSERT_EQ(Cli("-v " + vm_ + " vm-config '" + doc + "'"), 0) << CliErr();
  }
  void ScanListed() { std::ofstream(root_ + "/vmscan.gate").close(); }
  std::string Qdir() const { return root_ + "/guests/" + vm_ + "/quarantined/"; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    DIR *d = opendir(Qdir().c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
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
  EXPECT_EQ(Cli("restore " + id), 1) << CliErr();
  EXPECT_NE(CliErr().find("rc=" + std::to_string(-ENOTDIR)), std::string::npos) << CliErr();
  EXPECT_EQ(ReadFile(root_ + "/rootdir/evil.com"), "root's own file\n");
  ASSERT_EQ(stat((root_ + "/rootdir/evil.com").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(access(Q(id + ".qtn").c_str(), F_OK), 0) << "the entry is kept";
  EXPECT_TRUE(WaitFor([&] { return Log().find("is not reached without a link") != std::string::npos; })) << Log();

  ASSERT_EQ(unlink((u + "/d").c_str()), 0);
  ASSERT_EQ(rename((u + "/d.away").c_str(), (u + "/d").c_str()), 0);
  EXPECT_EQ(Cli("restore " + id), 0) << CliErr() << Log();
  EXPECT_EQ(ReadFile(file), Eicar());
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_TRUE(Entries().empty());
}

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
      const bool named = n.find(".plain") != std::string::npos || n.find(".qtn.part") != std::string::npos;
      EXPECT_TRUE(named) << n;
    }
    EXPECT_EQ(ReadFile(file), ReadFile(root_ + "/big.kept")) << "the file stays until its entry is whole";

    const size_t before = Count(Log(), "left by an unfinished entry");
    unlink((root_ + "/vmscan.gate").c_str());
    StartConfigured();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(Entries().empty());
    EXPECT_EQ(Count(Log(), "left by an unfinished entry") - before, left.size()) << Log();
    for (const std::string &n : left)
      EXPECT_NE(Log().find("removed the " +
                           std::string(n.find(".plain") != std::string::npos ? "plain copy" : "unfinished container") +
                           " ../guests/" + vm + "/quarantined/" + n),
                std::string::npos)
          << n;
    EXPECT_EQ(ReadFile(file), ReadFile(root_ + "/big.kept"));
  }
};

TEST_F(QuarantineKilled, HostEntryLeavesNoPlainCopyAfterARestart) { KillMidwayThenRestart("0000-0000-0000"); }
TEST_F(QuarantineKilled, GuestEntryLeavesNoPlainCopyAfterARestart) { KillMidwayThenRestart("1111-2222-3333"); }

}  // namespace
}  // namespace e2e
