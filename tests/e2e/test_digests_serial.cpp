// The file digests of a detection, end to end: the VM scan stand-in hands
// scan control the test file, scan control has the metadata inventory
// module hash it, and the command-handler stand-in records the digests the
// scan result brought. They must equal what md5sum, sha1sum and sha256sum
// say of the file.
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>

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
    std::string work = Root() + "/var/opt/zd_agent/am/";
    ASSERT_EQ(system(("cp '" + work + "engines.xml' '" + work + "mzq$sig.001' '" + dir_ + "/'").c_str()), 0);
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

  pid_t m = MonitorPid();
  ASSERT_GT(m, 0);
  kill(m, SIGTERM);
  ASSERT_TRUE(WaitMonitorEnd()) << Log();
}

}  // namespace
}  // namespace e2e
