// The file digests of a detection, end to end: the VM scan stand-in hands
// scan control the test file, scan control has the metadata inventory
// module hash it, and the digests the scan result brought reach the
// command-handler stand-in's record, or, through the command handler, the
// listening agent. They must equal what md5sum, sha1sum and sha256sum say
// of the file.
#include <ctype.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "daemon_harness.h"

namespace e2e {
namespace {

std::string Upper(std::string s) {
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// The first word a command prints.
std::string FirstWord(const std::string &cmd) {
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[256] = {};
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  pclose(p);
  return out.substr(0, out.find_first_of(" \n"));
}

class DigestDaemon : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    // The shipped modules of the scan road, with the command-handler
    // stand-in in place of the command handler.
    std::ofstream(dir_ + "/mapping.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FeatureSetMapping><Product platform=\"0\"><Feature "
           "name=\"CORE\">\n"
        << "<Module name=\"libzorq_dispatcher.so\" args=\"\" id=\"0x119000\"/>\n"
        << "<Module name=\"libzorq_cmd_probe.so\" args=\"\" id=\"0x132000\"/>\n"
        << "<Module name=\"libzorq_vmscan_probe.so\" args=\"\" id=\"0x232000\"/>\n"
        << "<Module name=\"libzorq_rthook_probe.so\" args=\"\" id=\"0x319000\"/>\n"
        << "<Module name=\"libzorq_vantor_probe.so\" args=\"version=1.0.1001\" id=\"0x44b000\"/>\n"
        << "<Module name=\"libzorq_metainv.so\" args=\"\" id=\"0x419000\"/>\n"
        << "<Module name=\"libzorq_scanctrl.so\" args=\"\" id=\"0x47d000\"/>\n"
        << "</Feature><Feature name=\"TEST\"></Feature></Product></FeatureSetMapping>\n";
    ASSERT_EQ(system(("'" ZD_CIPHER "' enc '" + dir_ + "/mapping.xml' '" + dir_ + "/feature_set_mapping.cfg' 2>/dev/null")
                         .c_str()),
              0);
    ASSERT_TRUE(CopyShipped({"engines.xml", "mzq$sig.001"}));
    eicar_ = dir_ + "/test.com";
    // Joined here so that no source file holds the whole test string.
    std::ofstream(eicar_) << "X5O!P%@AP[4\\PZX54(P^)7CC)7}$"
                          << "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    gate_ = dir_ + "/go";
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=7\n"
        << LibDir() << "libzorq_cmd_probe.so=record=" << dir_ << "/probe.rec,md5=1\n"
        << LibDir() << "libzorq_vmscan_probe.so=record=" << dir_ << "/vmscan.rec,gate=" << gate_ << ",scan=" << eicar_
        << "\n";
  }
  std::string eicar_, gate_;
};

TEST_F(DigestDaemon, DetectionCarriesTheFileDigests) {
  // Taken before the scan: a quarantine may move the file away.
  std::string md5 = Upper(FirstWord("md5sum '" + eicar_ + "'"));
  std::string sha1 = Upper(FirstWord("sha1sum '" + eicar_ + "'"));
  std::string sha256 = Upper(FirstWord("sha256sum '" + eicar_ + "'"));
  ASSERT_EQ(md5.size(), 32u);
  ASSERT_EQ(sha1.size(), 40u);
  ASSERT_EQ(sha256.size(), 64u);

  StartUnderMonitor();
  std::ofstream(gate_) << "";
  ASSERT_TRUE(WaitFor([&] { return ProbeRecord().find("scan_result ") != std::string::npos; }))
      << ReadFile(dir_ + "/vmscan.rec") << ProbeRecord() << Log();
  std::string rec = ProbeRecord();
  std::string line = rec.substr(rec.find("scan_result "));
  line = line.substr(0, line.find('\n'));
  EXPECT_NE(line.find(" path=" + eicar_ + " "), std::string::npos) << line;
  EXPECT_NE(line.find("detections=[EICAR_TEST_FILE:"), std::string::npos) << line;
  EXPECT_NE(line.find(" file_md5=" + md5 + " file_sha1=" + sha1 + " file_sha256=" + sha256), std::string::npos)
      << line;

  StopUnderMonitor();
}

// The shipped modules, the agent's documents through zd_agent_cli and
// `zd_agent_cli listen --raw`: the detection event's body names the digests.
// The working directory is one below the test's, so the event sockets (one
// level up) are this test's alone.
class DigestAgentRoad : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    top_ = dir_;
    dir_ = top_ + "/am";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((top_ + "/guests").c_str(), 0700), 0);  // where the VM's document is stored
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
    eicar_ = top_ + "/test.com";
    std::ofstream(eicar_) << "X5O!P%@AP[4\\PZX54(P^)7CC)7}$"
                          << "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    gate_ = top_ + "/go";
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=7\n"
        << LibDir() << "libzorq_vmscan_probe.so=record=" << top_ << "/vmscan.rec,gate=" << gate_ << ",scan=" << eicar_
        << "\n";
    std::ofstream(top_ + "/host.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<AmSecurityConfig tenantId=\"1\">\n"
        << "  <AntiMalwareAssignments><AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"1\"/>"
           "</AntiMalwareAssignments>\n"
        << "  <AntiMalwares><AntiMalware id=\"1\" name=\"Manual\" scanAction=\"2\" scanCustomAction1=\"5\""
           " scanCustomActionForVirus=\"5\"/></AntiMalwares>\n"
        << "  <FileHashSetting fileHashCalculationEnabled=\"true\" fileHashTypeMD5Enabled=\"true\""
           " fileHashTypeSHA1Enabled=\"true\" fileHashTypeSHA256Enabled=\"true\"/>\n"
        << "</AmSecurityConfig>\n";
    raw_ = top_ + "/raw";
    ASSERT_EQ(mkdir(raw_.c_str(), 0700), 0);
  }
  void TearDown() override {
    std::string top = top_;
    Daemon::TearDown();
    if (!HasFailure() && system(("rm -rf '" + top + "'").c_str()) != 0) {
    }
  }
  int Cli(const std::string &args) { return RunAgentCli(dir_, args, top_); }
  void Listen() {
    listener_ = SpawnAgentCli({"-w", dir_, "listen", "--raw", raw_}, top_ + "/agent.out", top_ + "/agent.err");
    ASSERT_GT(listener_, 0);
    ASSERT_TRUE(WaitFor([&] { return access((top_ + "/event_socket_ac").c_str(), F_OK) == 0; }));
  }
  // The saved bodies that hold what, joined.
  std::string BodiesWith(const std::string &what) {
    std::string out;
    FILE *p = popen(("grep -l -F -e '" + what + "' '" + raw_ + "'/*.body 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[1024];
    while (fgets(buf, sizeof buf, p)) {
      std::string f(buf);
      if (!f.empty() && f.back() == '\n') f.pop_back();
      out += ReadFile(f);
    }
    pclose(p);
    return out;
  }
  std::string top_, eicar_, gate_, raw_;
};

TEST_F(DigestAgentRoad, DetectionEventCarriesTheFileDigests) {
  std::string md5 = Upper(FirstWord("md5sum '" + eicar_ + "'"));
  std::string sha1 = Upper(FirstWord("sha1sum '" + eicar_ + "'"));
  std::string sha256 = Upper(FirstWord("sha256sum '" + eicar_ + "'"));
  ASSERT_EQ(sha1.size(), 40u);

  Listen();
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  std::string demo = std::string(ZD_TEST_SOURCE_DIR) + "/data/demo/";
  ASSERT_EQ(Cli("global-config '" + demo + "AmGlobalConfig.xml'"), 0) << Log();
  ASSERT_EQ(Cli("-v 0000-0000-0000 vm-config '" + top_ + "/host.xml'"), 0) << Log();
  std::ofstream(gate_) << "";
  ASSERT_TRUE(WaitFor([&] { return !BodiesWith("EICAR_TEST_FILE").empty(); }))
      << ReadFile(top_ + "/agent.out") << ReadFile(top_ + "/vmscan.rec") << Log();
  std::string body = BodiesWith("EICAR_TEST_FILE");
  EXPECT_NE(body.find("fileSHA1=\"" + sha1 + "\""), std::string::npos) << body;
  EXPECT_NE(body.find("fileSHA256=\"" + sha256 + "\""), std::string::npos) << body;
  EXPECT_NE(body.find("fileMD5=\"" + md5 + "\""), std::string::npos) << body;

  StopUnderMonitor();
}

}  // namespace
}  // namespace e2e
