// The real daemon loads the exception module from the shipped feature
// mapping.
#include <sys/stat.h>

#include <fstream>

#include "daemon_harness.h"

namespace e2e {
namespace {

class ExceptionDaemon : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg"}));
  }
};

TEST_F(ExceptionDaemon, LoadsRegistersAndStopsTheModule) {
  {
    std::ofstream out(dir_ + "/zd_am.ini");
    out << "main=debug_level=7\n" << LibDir() << "libzorq_exception.so=wildcard_exception_enable=1\n";
  }
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(dir_ + "/modules.dmp").find("MID=0x0024b000") != std::string::npos; }))
      << ReadFile(dir_ + "/modules.dmp");
  ASSERT_TRUE(WaitFor([&] { return Log().find("-> module 0x0024b000") != std::string::npos; })) << Log();
  StopUnderMonitor();
  std::string log = Log();
  EXPECT_NE(log.find("[ExceptConfig] wildcard_exception_enable=1"), std::string::npos);
  EXPECT_NE(log.find("[Except] ExceptionCore is inited"), std::string::npos);
  EXPECT_NE(log.find("[DISPATCHER] event 0x0011900d -> module 0x0024b000 (2, 0)"), std::string::npos);
  EXPECT_NE(log.find("[DISPATCHER] event 0x0011900e -> module 0x0024b000 (2, 0)"), std::string::npos);
  EXPECT_NE(log.find("[Except] WildcardCore has stopped"), std::string::npos);
  EXPECT_NE(log.find("Unload module " + LibDir() + "libzorq_exception.so successfully"), std::string::npos);
}

// The agent switches the global wildcard-exclusion policy off and on while
// a process of the ini file's patterns opens an EICAR file: excluded
// (status 15) exactly while the policy is on, from the global document on,
// whether SAP is on or not.
class PolicySwitch : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    root_ = dir_;
    for (const char *d : {"/work", "/scan", "/guests"}) ASSERT_EQ(mkdir((root_ + d).c_str(), 0700), 0) << d;
    dir_ = root_ + "/work";
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
    target_ = root_ + "/scan/eicar.com";
    std::ofstream(target_, std::ios::binary) << "X5O!P%@AP[4\\PZX54(P^)7CC)7}$"
                                             << "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    // Read from the installation's working directory whatever -d says; an
    // operator's own file is put back.
    patterns_ = Root() + "/var/opt/zd_agent/am/proc_exception_wildcard.ini";
    if (access(patterns_.c_str(), F_OK) == 0) {
      ASSERT_EQ(rename(patterns_.c_str(), (patterns_ + ".kept").c_str()), 0);
    }
    std::ofstream(patterns_) << root_ << "/bin/*\n";
    // No wildcard_exception_enable: the policy decides.
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=7\n"
        << LibDir() << "libzorq_vmscan_probe.so=record=" << root_ << "/vmscan.rec,gate=" << root_
        << "/vmscan.gate,scan=" << target_ << "|" << root_ << "/bin/tool\n";
    // A manual scan configuration that denies the test virus and leaves it.
    std::ofstream(root_ + "/vm.xml") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                     << "<AmSecurityConfig tenantId=\"1\">\n"
                                     << "  <AntiMalwareAssignments>\n"
                                     << "    <AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"1\"/>\n"
                                     << "  </AntiMalwareAssignments>\n"
                                     << "  <AntiMalwares>\n"
                                     << "    <AntiMalware id=\"1\" name=\"Manual\" scanAction=\"2\" "
                                        "scanCustomAction1=\"5\" scanCustomAction2=\"5\" "
                                        "scanCustomActionForVirus=\"5\"/>\n"
                                     << "  </AntiMalwares>\n"
                                     << "</AmSecurityConfig>\n";
  }
  void TearDown() override {
    Daemon::TearDown();
    unlink(patterns_.c_str());
    if (rename((patterns_ + ".kept").c_str(), patterns_.c_str()) != 0) {
    }
    if (!HasFailure() && system(("rm -rf '" + root_ + "'").c_str()) != 0) {
    }
  }
  int Cli(const std::string &args) { return RunAgentCli(dir_, args, root_, false); }
  // The demo's global document with SAP as asked and the policy.
  int Global(bool sap, bool policy) {
    std::string text = ReadFile(std::string(ZD_TEST_SOURCE_DIR) + "/data/demo/AmGlobalConfig.xml");
    const std::string root = "<AmGlobalConfig ", am = "<Feature id=\"1\" name=\"AM\" state=\"1\"/>";
    size_t r = text.find(root), f = text.find(am);
    if (r == std::string::npos || f == std::string::npos) return -1;
    text.insert(f + am.size(),
                std::string("\n    <Feature id=\"9\" name=\"SAP\" state=\"") + (sap ? "1" : "0") + "\"/>");
    text.insert(r + root.size(), std::string("enableWildcardExclusion=\"") + (policy ? "1" : "0") + "\" ");
    std::string doc = root_ + "/global.xml";
    std::ofstream(doc) << text;
    return Cli("global-config '" + doc + "'");
  }
  // One scan of the file as opened by the tool; its verdict line.
  std::string Pass() {
    const std::string rec = root_ + "/vmscan.rec";
    size_t before = Count(ReadFile(rec), "verdict ");
    std::ofstream(root_ + "/vmscan.gate").close();
    if (!WaitFor([&] { return Count(ReadFile(rec), "verdict ") > before; })) return "no verdict";
    std::string text = ReadFile(rec);
    size_t p = text.rfind("verdict ");
    return text.substr(p, text.find('\n', p) - p);
  }
  // The policy starts as first and is switched three times, a scan after
  // each step.
  void Road(bool sap, bool first) {
    StartUnderMonitor();
    ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
    const std::string excluded = "verdict " + target_ + " action=1 status=15";
    const std::string scanned = "verdict " + target_ + " action=3 status=2";
    ASSERT_EQ(Global(sap, first), 0) << Log();
    ASSERT_EQ(Cli("-v 0000-0000-0000 vm-config '" + root_ + "/vm.xml'"), 0) << Log();
    bool policy = first;
    for (int step = 0; step < 4; ++step) {
      if (step > 0) {
        policy = !policy;
        ASSERT_EQ(Global(sap, policy), 0) << Log();
      }
      EXPECT_EQ(Pass(), policy ? excluded : scanned) << "step " << step << ": policy " << (policy ? "on" : "off");
    }
    EXPECT_EQ(ReadFile(target_).size(), 68u) << "denied, never removed";
    StopUnderMonitor();
  }
  std::string root_, target_, patterns_;
};

TEST_F(PolicySwitch, WithSapFromOn) { Road(true, true); }
TEST_F(PolicySwitch, WithSapFromOff) { Road(true, false); }
TEST_F(PolicySwitch, WithoutSapFromOff) { Road(false, false); }

}  // namespace
}  // namespace e2e
