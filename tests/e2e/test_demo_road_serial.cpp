// The detection road as a user of the agent sees it, against zd_am with the
// shipped mapping on platform 1: the agent listens on the event sockets and
// configures the host; a manual scan quarantines the EICAR test file and
// reports it; the agent restores it; real time allows a clean file (the
// second time from its cache) and denies the EICAR file, whose entry the
// agent deletes; an EICAR file opened by a program matching the process
// exception patterns stays unscanned.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "daemon_harness.h"

namespace e2e {
namespace {

const char kHost[] = "0000-0000-0000";

class DemoRoad : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    root_ = dir_;
    for (const char *d : {"/work", "/work/nqapi", "/work/nqapi/tmp", "/guests", "/guests/0000-0000-0000",
                          "/guests/0000-0000-0000/quarantined", "/scan", "/kept"})
      ASSERT_EQ(mkdir((root_ + d).c_str(), 0700), 0) << d;
    dir_ = root_ + "/work";
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
    scan_ = root_ + "/scan";
    // Joined here so that no file of the source tree holds the string.
    eicar_ = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    std::ofstream(scan_ + "/clean.txt") << "a clean file\n";
    std::ofstream(scan_ + "/eicar.com", std::ios::binary) << eicar_;
    // The exception module reads its pattern file from the installation's
    // working directory whatever -d says; an operator's own file is put back.
    patterns_ = Root() + "/var/opt/zd_agent/am/proc_exception_wildcard.ini";
    if (access(patterns_.c_str(), F_OK) == 0) {
      ASSERT_EQ(rename(patterns_.c_str(), (patterns_ + ".kept").c_str()), 0);
    }
    std::ofstream(patterns_) << root_ << "/bin/*\n";
    tool_ = root_ + "/bin/tool";
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=8\n"
        << LibDir() << "libzorq_vmscan_probe.so=record=" << root_ << "/vmscan.rec,gate=" << root_
        << "/vmscan.gate,scan=" << scan_ << "/tool/eicar.com|" << tool_ << "\n"
        << LibDir() << "libzorq_exception.so=wildcard_exception_enable=1\n"
        << LibDir() << "libzorq_dispatcher.so=record=" << root_ << "/dispatcher.rec\n"
        << LibDir() << "libzorq_kernelhook_probe.so=record=" << root_ << "/hook.rec,gate=" << root_
        << "/hook.gate,open=" << scan_ << "/clean.txt;" << scan_ << "/clean.txt;" << scan_ << "/eicar.com\n";
  }
  void TearDown() override {
    Daemon::TearDown();
    unlink(patterns_.c_str());
    if (rename((patterns_ + ".kept").c_str(), patterns_.c_str()) != 0) {
    }
    if (!HasFailure() && system(("rm -rf '" + root_ + "'").c_str()) != 0) {
    }
  }
  // The agent's listener, bound in the parent of the working directory.
  void Listen() {
    listener_ = SpawnAgentCli({"listen", "-d", root_}, root_ + "/listen.out", root_ + "/listen.err");
    ASSERT_GT(listener_, 0);
    ASSERT_TRUE(WaitFor([&] { return access((root_ + "/event_socket_am").c_str(), F_OK) == 0; }))
        << ReadFile(root_ + "/listen.err");
  }
  int Cli(const std::string &args) { return RunAgentCli(dir_, args, root_, false); }
  std::string Heard() const { return ReadFile(root_ + "/listen.out"); }
  // The detections the agent heard, in order: {path, scanAction1, quarantine id}.
  struct Detection {
    std::string path, action1, id;
  };
  std::vector<Detection> Detections() const {
    std::vector<Detection> out;
    std::string text = Heard();
    std::regex re(" type=2 .*malwareName=EICAR_TEST_FILE infectedFilePath=(\\S+) scanAction1=(\\S+) .*"
                  "quarantineFileId=(\\S+)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, re)) out.push_back({m[1], m[2], m[3]});
    }
    return out;
  }
  std::string Q(const std::string &name) const { return root_ + "/guests/0000-0000-0000/quarantined/" + name; }

  std::string root_, scan_, eicar_, patterns_, tool_;
};

TEST_F(DemoRoad, ScanQuarantineRestoreThenRealTime) {
  Listen();
  // Platform 1 (Linux), where the real-time file events are registered.
  ASSERT_EQ(Run({"-P", "1"}), 0);
  ASSERT_TRUE(WaitFor([&] { return Log().find("Change ZORQ state ready done") != std::string::npos; })) << Log();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  std::string demo = std::string(ZD_TEST_SOURCE_DIR) + "/data/demo/";
  ASSERT_EQ(Cli("global-config '" + demo + "AmGlobalConfig.xml'"), 0) << Log();
  std::string doc = root_ + "/AmSecurityConfig.xml";
  ASSERT_EQ(system(("sed 's#@SCAN_DIR@#" + scan_ + "#' '" + demo + "AmSecurityConfig.xml' >'" + doc + "'").c_str()), 0);
  ASSERT_EQ(Cli(std::string("-v ") + kHost + " vm-config '" + doc + "'"), 0) << Log();

  // The manual scan: the clean file passes, the EICAR file is quarantined.
  ASSERT_EQ(Cli("scan-manual"), 0) << ReadFile(root_ + "/cli.err");
  const std::string rec_path = root_ + "/vmscan.rec";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(rec_path).find("scan 0000-0000-0000 end") != std::string::npos; }))
      << ReadFile(rec_path) << Log();
  std::string rec = ReadFile(rec_path);
  EXPECT_NE(rec.find("verdict " + scan_ + "/clean.txt action=1 status=1\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("verdict " + scan_ + "/eicar.com action=3 status=2\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("scan 0000-0000-0000 end reason=0 files=2 detections=1"), std::string::npos) << rec;

  // What the agent heard: the scan began, the detection, the scan ended.
  ASSERT_TRUE(WaitFor([&] { return Detections().size() == 1 && Heard().find("notice=9002|") != std::string::npos; }))
      << Heard() << Log();
  std::string heard = Heard();
  size_t begun = heard.find("notice=9001|"), found = heard.find(" type=2 "), ended = heard.find("notice=9002|");
  ASSERT_NE(begun, std::string::npos) << heard;
  EXPECT_LT(begun, found) << heard;
  EXPECT_LT(found, ended) << heard;
  Detection d = Detections()[0];
  EXPECT_EQ(d.path, scan_ + "/eicar.com");
  EXPECT_EQ(d.action1, "3");  // quarantined, in the agent's codes
  ASSERT_FALSE(d.id.empty());

  EXPECT_NE(access((scan_ + "/eicar.com").c_str(), F_OK), 0) << "quarantine takes the file away";
  std::string qtn = ReadFile(Q(d.id + ".qtn"));
  ASSERT_FALSE(qtn.empty()) << Q(d.id + ".qtn");
  EXPECT_EQ(qtn.find(eicar_), std::string::npos) << "the entry holds the file encoded";

  // The agent restores it: the same bytes at the same path.
  ASSERT_EQ(Cli("restore " + d.id), 0) << ReadFile(root_ + "/cli.err") << Log();
  EXPECT_EQ(ReadFile(scan_ + "/eicar.com"), eicar_);
  EXPECT_NE(access(Q(d.id + ".qtn").c_str(), F_OK), 0);

  // Real time: clean, clean again from the cache, EICAR denied.
  std::ofstream(root_ + "/hook.gate").close();
  const std::string hook = root_ + "/hook.rec";
  ASSERT_TRUE(WaitFor([&] { return Count(ReadFile(hook), "verdict ") == 3; })) << ReadFile(hook) << Log();
  std::string verdicts = ReadFile(hook);
  EXPECT_EQ(Count(verdicts, "verdict " + scan_ + "/clean.txt event=0x11908c action=1 "), 2u) << verdicts;
  EXPECT_NE(verdicts.find("verdict " + scan_ + "/eicar.com event=0x11908c action=3 "), std::string::npos) << verdicts;
  EXPECT_TRUE(WaitFor([&] { return Log().find("Hit AMRT cache, skip scanning, target=" + scan_ + "/clean.txt") !=
                                   std::string::npos; }))
      << Log();
  ASSERT_TRUE(WaitFor([&] { return Detections().size() == 2; })) << Heard();
  Detection rt = Detections()[1];
  EXPECT_EQ(rt.path, scan_ + "/eicar.com");
  ASSERT_FALSE(rt.id.empty());
  EXPECT_NE(rt.id, d.id);
  EXPECT_EQ(Cli("delete-quarantine " + rt.id), 0) << ReadFile(root_ + "/cli.err");
  EXPECT_NE(access(Q(rt.id + ".qtn").c_str(), F_OK), 0);

  // Opened by a program of the exception patterns: not scanned, kept, and
  // the dispatcher told of the process once.
  ASSERT_EQ(mkdir((scan_ + "/tool").c_str(), 0700), 0);
  std::ofstream(scan_ + "/tool/eicar.com", std::ios::binary) << eicar_;
  std::ofstream(root_ + "/vmscan.gate").close();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(rec_path).find("verdict " + scan_ + "/tool/") != std::string::npos; }))
      << ReadFile(rec_path);
  EXPECT_NE(ReadFile(rec_path).find("verdict " + scan_ + "/tool/eicar.com action=1 status=15\n"), std::string::npos)
      << ReadFile(rec_path);
  EXPECT_EQ(ReadFile(scan_ + "/tool/eicar.com"), eicar_);
  EXPECT_TRUE(WaitFor([&] { return !ReadFile(root_ + "/dispatcher.rec").empty(); }));
  EXPECT_EQ(ReadFile(root_ + "/dispatcher.rec"), "exclusion 0 " + tool_ + "\n");
  EXPECT_EQ(Detections().size(), 2u) << Heard();

  EXPECT_EQ(Cli("status"), 0);
  EXPECT_NE(ReadFile(root_ + "/cli.out").find("<AmStatus "), std::string::npos);
  ASSERT_EQ(Cli("metrics"), 0);
  EXPECT_EQ(system(("xmllint --noout '" + root_ + "/cli.out'").c_str()), 0);

  StopUnderMonitor();
}

}  // namespace
}  // namespace e2e
