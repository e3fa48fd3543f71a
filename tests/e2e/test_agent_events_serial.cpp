// The agent's road as a user sees it: `zd_agent_cli listen` beside the
// installed daemon, a manual scan started with zd_agent_cli, and the VM
// scan stand-in's start and end reaching the listener as agent notices.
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

class AgentRoad : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    top_ = dir_;
    std::string work = top_ + "/am";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((top_ + "/guests").c_str(), 0700), 0);  // where the VM's document is stored
    ASSERT_EQ(rename((top_ + "/feature_set_mapping.cfg").c_str(), (work + "/feature_set_mapping.cfg").c_str()), 0);
    dir_ = work;
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=7\n" << LibDir() << "libzorq_vmscan_probe.so=record=" << dir_ << "/vmscan.rec\n";
  }
  void TearDown() override {
    Daemon::TearDown();
    if (!HasFailure()) {
      unlink((top_ + "/agent.out").c_str());
      unlink((top_ + "/agent.err").c_str());
      rmdir(top_.c_str());
    }
  }
  int Cli(const std::string &args) { return RunAgentCli(dir_, args, dir_); }
  // `zd_agent_cli -w <workdir> listen`: the sockets in the parent of the
  // working directory, by default.
  void Listen() {
    listener_ = SpawnAgentCli({"-w", dir_, "listen"}, top_ + "/agent.out", top_ + "/agent.err");
    ASSERT_GT(listener_, 0);
    ASSERT_TRUE(WaitFor([&] { return access((top_ + "/event_socket_ac").c_str(), F_OK) == 0; }));
  }
  std::string Lines() const { return ReadFile(top_ + "/agent.out"); }

  std::string top_;
};

TEST_F(AgentRoad, ManualScanNoticesReachTheListeningAgent) {
  std::string scan = top_ + "/scan";
  ASSERT_EQ(mkdir(scan.c_str(), 0700), 0);
  std::ofstream(scan + "/clean.txt") << "nothing to see\n";
  std::string demo = std::string(ZD_TEST_SOURCE_DIR) + "/data/demo/";
  std::string doc = dir_ + "/AmSecurityConfig.xml";
  ASSERT_EQ(system(("sed 's#@SCAN_DIR@#" + scan + "#' '" + demo + "AmSecurityConfig.xml' >'" + doc + "'").c_str()), 0);

  Listen();
  struct stat st;
  ASSERT_EQ(stat((top_ + "/event_socket_am").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  ASSERT_EQ(Cli("global-config '" + demo + "AmGlobalConfig.xml'"), 0) << Log();
  ASSERT_EQ(Cli("-v 0000-0000-0000 vm-config '" + doc + "'"), 0) << Log();
  ASSERT_EQ(Cli("-v 0000-0000-0000 scan-manual"), 0) << ReadFile(dir_ + "/cli.err");
  ASSERT_TRUE(WaitFor([&] { return Lines().find("notice=9002|") != std::string::npos; })) << Lines() << Log();
  std::string l = Lines();
  size_t start = l.find(" type=1 vm=0000-0000-0000 len=8 notice=9001|1|0\n");
  EXPECT_NE(start, std::string::npos) << l;
  EXPECT_NE(l.find("notice=9002|1|1|"), std::string::npos) << l;  // one file scanned
  EXPECT_LT(start, l.find("notice=9002|"));
  EXPECT_EQ(l.substr(0, 3), "am ");
  // The log is written behind the events.
  EXPECT_TRUE(WaitFor([&] { return Log().find("[AMEVENTIPC] 2 connect to amsocket fd=") != std::string::npos; }));

  StopUnderMonitor();
}

}  // namespace
}  // namespace e2e
