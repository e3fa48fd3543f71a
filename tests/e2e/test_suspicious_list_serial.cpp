// The agent's suspicious-object list through zd_agent_cli: a global
// configuration naming a harmless file by its SHA-1 makes scan control
// detect it and take the list's action once the host's configuration came;
// a configuration without the list removes the list files again.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon_harness.h"

namespace e2e {
namespace {

class SuspiciousList : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
    scan_ = dir_ + "/scan";
    ASSERT_EQ(mkdir(scan_.c_str(), 0700), 0);
    file_ = scan_ + "/harmless.txt";
    std::ofstream(file_) << "a harmless file\n";
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=7\n"
        << LibDir() << "libzorq_vmscan_probe.so=record=" << dir_ << "/vmscan.rec,gate=" << dir_
        << "/vmscan.gate,scan=" << file_ << "\n";
  }
  int Cli(const std::string &args) { return RunAgentCli(dir_, args, dir_, false); }
  static std::string Sh(const std::string &cmd) {
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof(buf), p)) out += buf;
    if (p) pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The demo's global configuration with `objects` as its suspicious objects.
  std::string GlobalWith(const std::string &name, const std::string &objects) {
    std::string doc = ReadFile(std::string(ZD_TEST_SOURCE_DIR) + "/data/demo/AmGlobalConfig.xml");
    size_t end = doc.find("</AmGlobalConfig>");
    EXPECT_NE(end, std::string::npos);
    doc.insert(end, objects);
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << doc;
    return path;
  }
  // One pass of the VM-scan stand-in over the harmless file; its verdict line.
  std::string ScanOnce() {
    std::string rec = dir_ + "/vmscan.rec";
    size_t before = Count(ReadFile(rec), "verdict ");
    std::ofstream(dir_ + "/vmscan.gate").close();
    EXPECT_TRUE(WaitFor([&] { return Count(ReadFile(rec), "verdict ") > before; })) << ReadFile(rec);
    std::string text = ReadFile(rec);
    size_t at = text.rfind("verdict ");
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
  }
  std::string scan_, file_;
};

TEST_F(SuspiciousList, ShaOneListGivesItsActionUntilTheListIsEmpty) {
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  std::string sha1 = Sh("sha1sum '" + file_ + "' | cut -c1-40");
  ASSERT_EQ(sha1.size(), 40u);
  // Agent action 2 is delete: not the configuration's quarantine.
  std::string listed = GlobalWith("listed.xml", "  <SuspiciousObjects>\n    <SuspiciousObject id=\"1\" name=\"so\" "
                                                "ruleName=\"harmless\" filterCRC=\"0\" sha1=\"" +
                                                    sha1 +
                                                    "\" detectedAction=\"2\" sourceType=\"1\" "
                                                    "expireTime=\"4102444800000\"/>\n  </SuspiciousObjects>\n");
  ASSERT_EQ(Cli("global-config '" + listed + "'"), 0) << ReadFile(dir_ + "/cli.err") << Log();
  EXPECT_EQ(access((dir_ + "/BriselListUDF.dat").c_str(), F_OK), 0);
  EXPECT_NE(access((dir_ + "/BriselListCDF.dat").c_str(), F_OK), 0) << "no object of source type 0";

  std::string doc = dir_ + "/AmSecurityConfig.xml";
  std::string demo = std::string(ZD_TEST_SOURCE_DIR) + "/data/demo/";
  ASSERT_EQ(system(("sed 's#@SCAN_DIR@#" + scan_ + "#' '" + demo + "AmSecurityConfig.xml' >'" + doc + "'").c_str()), 0);
  ASSERT_EQ(Cli("-v 0000-0000-0000 vm-config '" + doc + "'"), 0) << Log();

  std::string verdict = ScanOnce();
  EXPECT_NE(verdict.find(" status=2"), std::string::npos) << verdict << Log();
  EXPECT_NE(access(file_.c_str(), F_OK), 0) << "the list's action deletes the file";
  EXPECT_TRUE(WaitFor([&] { return Log().find("delete virus file:" + file_) != std::string::npos; })) << Log();

  // Without the list: both list files go, and the same bytes pass.
  std::string empty = GlobalWith("empty.xml", "");
  ASSERT_EQ(Cli("global-config '" + empty + "'"), 0) << Log();
  EXPECT_NE(access((dir_ + "/BriselListUDF.dat").c_str(), F_OK), 0);
  EXPECT_NE(access((dir_ + "/BriselListCDF.dat").c_str(), F_OK), 0);
  std::ofstream(file_) << "a harmless file\n";
  verdict = ScanOnce();
  EXPECT_NE(verdict.find(" status=1"), std::string::npos) << verdict << Log();
  EXPECT_EQ(access(file_.c_str(), F_OK), 0);

  StopUnderMonitor();
}

}  // namespace
}  // namespace e2e
