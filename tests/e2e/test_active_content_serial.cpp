// The active-content road as a user of the agent sees it: the VM scan
// stand-in sends its requests with option 0x4 (look for active content), a
// manual scan started with zd_agent_cli walks a directory of HTML pages,
// the pages with a script (one of them UTF-16LE) get status 12 and the
// listening agent hears them counted at the scan's end.
// The daemon's working directory is a directory of its own below the
// test's, so its event sockets (one level up) are this test's alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "daemon_harness.h"

namespace e2e {
namespace {

class ActiveContent : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    top_ = dir_;
    std::string work = top_ + "/am";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((top_ + "/guests").c_str(), 0700), 0);  // where the VM's document is stored
    ASSERT_EQ(mkdir((top_ + "/scan").c_str(), 0700), 0);
    dir_ = work;
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
    record_ = top_ + "/vmscan.rec";
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=7\n" << LibDir() << "libzorq_vmscan_probe.so=record=" << record_ << ",option=0x4\n";
  }
  void TearDown() override {
    Daemon::TearDown();
    if (!HasFailure() && system(("rm -rf '" + top_ + "'").c_str()) != 0) {
    }
  }
  int Cli(const std::string &args) { return RunAgentCli(dir_, args, top_); }
  // `zd_agent_cli -w <workdir> listen`: the sockets in the parent of the
  // working directory.
  void Listen() {
    listener_ = SpawnAgentCli({"-w", dir_, "listen"}, top_ + "/agent.out", top_ + "/agent.err");
    ASSERT_GT(listener_, 0);
    ASSERT_TRUE(WaitFor([&] { return access((top_ + "/event_socket_am").c_str(), F_OK) == 0; }));
  }
  std::string Heard() const { return ReadFile(top_ + "/agent.out"); }

  std::string top_, record_;
};

// Text as UTF-16LE behind its byte-order mark.
std::string Utf16le(const std::string &text) {
  std::string out = "\xFF\xFE";
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST_F(ActiveContent, AManualScanWithOption4ReportsTheScriptPage) {
  const std::string scan = top_ + "/scan";
  std::ofstream(scan + "/clean.html") << "<!DOCTYPE html><html><body><p>Hello</p></body></html>\n";
  std::ofstream(scan + "/script.html") << "<!DOCTYPE html><html><body><script>alert(1)</script></body></html>\n";
  std::ofstream(scan + "/wide.html", std::ios::binary)
      << Utf16le("<html><body><p>x</p><script>alert(2)</script></body></html>\n");
  std::string demo = std::string(ZD_TEST_SOURCE_DIR) + "/data/demo/";
  std::string doc = top_ + "/AmSecurityConfig.xml";
  ASSERT_EQ(system(("sed 's#@SCAN_DIR@#" + scan + "#' '" + demo + "AmSecurityConfig.xml' >'" + doc + "'").c_str()), 0);

  Listen();
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  ASSERT_EQ(Cli("global-config '" + demo + "AmGlobalConfig.xml'"), 0) << Log();
  ASSERT_EQ(Cli("-v 0000-0000-0000 vm-config '" + doc + "'"), 0) << Log();
  ASSERT_EQ(Cli("-v 0000-0000-0000 scan-manual"), 0) << ReadFile(top_ + "/cli.err");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(record_).find("scan 0000-0000-0000 end") != std::string::npos; }))
      << ReadFile(record_) << Log();

  // The scan statuses: 12 is active content found, 1 clean.
  std::string rec = ReadFile(record_);
  EXPECT_NE(rec.find("verdict " + scan + "/clean.html action=1 status=1\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("verdict " + scan + "/script.html action=1 status=12\n"), std::string::npos) << rec << Log();
  EXPECT_NE(rec.find("verdict " + scan + "/wide.html action=1 status=12\n"), std::string::npos) << rec << Log();

  EXPECT_NE(rec.find("scan 0000-0000-0000 end reason=0 files=3 detections=2"), std::string::npos) << rec;
  // The log is written behind the verdicts: wait for all three lines.
  const auto found = [&] { return Count(Log(), "am_engine_scanfile_local(): found active content in HTML = 1"); };
  const auto clean = [&] { return Count(Log(), "am_engine_scanfile_local(): no active content in HTML"); };
  ASSERT_TRUE(WaitFor([&] { return found() >= 2u && clean() >= 1u; })) << Log();
  EXPECT_EQ(found(), 2u) << Log();
  EXPECT_EQ(clean(), 1u) << Log();

  // What the agent heard: the scan's end counts the two pages as detections
  // (files, then detections third: 3 files, 2 found).
  ASSERT_TRUE(WaitFor([&] { return Heard().find("notice=9002|") != std::string::npos; })) << Heard() << Log();
  EXPECT_NE(Heard().find("notice=9002|1|3|0|2|"), std::string::npos) << Heard();

  StopUnderMonitor();
}

}  // namespace
}  // namespace e2e
