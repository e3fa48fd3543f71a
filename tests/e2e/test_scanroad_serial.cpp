// The scan road in the daemon: the VM scan stand-in hands scan control a
// file holding the test string and a clean one, as a VM scan does, after
// the configuration came in through zd_agent_cli.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "daemon_harness.h"

namespace e2e {
namespace {

class ScanRoadDaemon : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
    scan_ = dir_ + "/scan";
    ASSERT_EQ(mkdir(scan_.c_str(), 0700), 0);
    std::ofstream(scan_ + "/clean.txt") << "nothing to see\n";
    std::ofstream(scan_ + "/test.com") << "X5O!P%@AP[4\\PZX54(P^)7CC)7}$"
                                       << "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    record_ = dir_ + "/vmscan.rec";
    gate_ = dir_ + "/go";
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=7\n"
        << LibDir() << "libzorq_vmscan_probe.so=record=" << record_ << ",gate=" << gate_ << ",scan=" << scan_
        << "/test.com;" << scan_ << "/clean.txt\n";
  }
  int Cli(const std::string &args) { return RunAgentCli(dir_, args, dir_); }
  std::string scan_, record_, gate_;
};

TEST_F(ScanRoadDaemon, TestFileIsDetectedAndReportedCleanFileAllowed) {
  std::string demo = std::string(ZD_TEST_SOURCE_DIR) + "/data/demo/";
  std::string doc = dir_ + "/AmSecurityConfig.xml";
  ASSERT_EQ(system(("sed 's#@SCAN_DIR@#" + scan_ + "#' '" + demo + "AmSecurityConfig.xml' >'" + doc + "'").c_str()),
            0);
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  ASSERT_EQ(Cli("global-config '" + demo + "AmGlobalConfig.xml'"), 0) << Log();
  ASSERT_EQ(Cli("-v 0000-0000-0000 vm-config '" + doc + "'"), 0) << Log();
  std::ofstream(gate_) << "";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(record_).find(scan_ + "/clean.txt") != std::string::npos; }))
      << ReadFile(record_) << Log();
  std::string rec = ReadFile(record_);
  // The demo configuration quarantines the test virus type: access to the
  // file is denied, and it is reported.
  EXPECT_NE(rec.find("verdict " + scan_ + "/test.com action=3 status=2"), std::string::npos) << rec;
  EXPECT_NE(rec.find("verdict " + scan_ + "/clean.txt action=1 status=1"), std::string::npos) << rec;
  // The log is written behind the verdicts.
  EXPECT_TRUE(WaitFor([&] {
    return Log().find("Final detection event (GLOBAL): virus(EICAR_TEST_FILE/EICAR_TEST_FILE) malware(Test_Virus/3)") !=
           std::string::npos;
  })) << Log();
  // The scan-result event reached the command handler once: only the
  // detection is reported.
  EXPECT_TRUE(WaitFor([&] { return Count(Log(), "() - scan vm result") == 1; }, 10)) << Log();
  // The document carries a valid hash limit: no warning per scanned file.
  EXPECT_EQ(Log().find("[HashValues] Invalid am config maxHashFileSizeMB"), std::string::npos) << Log();

  StopUnderMonitor();
}

}  // namespace
}  // namespace e2e
