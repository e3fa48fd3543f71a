// The VM scan stand-in in the daemon with the shipped mapping: a manual
// scan started with zd_agent_cli walks the directory of the host's
// configuration, which scan control hands out as the VM's filter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "daemon_harness.h"

namespace e2e {
namespace {

class VmScanDaemon : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    // The engine's pattern and version files, as the staged working directory has them.
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
    record_ = dir_ + "/vmscan.rec";
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=7\n" << LibDir() << "libzorq_vmscan_probe.so=record=" << record_ << "\n";
  }
  int Cli(const std::string &args) { return RunAgentCli(dir_, args, dir_); }
  std::string record_;
};

TEST_F(VmScanDaemon, AManualScanWalksTheConfiguredDirectory) {
  std::string scan = dir_ + "/scan";
  ASSERT_EQ(mkdir(scan.c_str(), 0700), 0);
  {
    std::ofstream(scan + "/clean.txt") << "nothing to see\n";
    std::ofstream(scan + "/test.com") << "X5O!P%@AP[4\\PZX54(P^)7CC)7}$"
                                      << "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  }
  std::string demo = std::string(ZD_TEST_SOURCE_DIR) + "/data/demo/";
  // A manual scan of the directory that quarantines the virus types (agent
  // code 3), else denies (5).
  std::string doc = dir_ + "/AmSecurityConfig.xml";
  std::ofstream(doc) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     << "<AmSecurityConfig tenantId=\"1\">\n"
                     << "  <AntiMalwareAssignments>\n"
                     << "    <AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"1\"/>\n"
                     << "  </AntiMalwareAssignments>\n"
                     << "  <AntiMalwares>\n"
                     << "    <AntiMalware id=\"1\" name=\"Manual\" scanDirList=\"1\" scanAction=\"2\" "
                        "scanCustomAction1=\"3\" scanCustomAction2=\"5\"\n"
                     << "        scanCustomActionForVirus=\"3\" scanCustomActionForTrojan=\"3\"/>\n"
                     << "  </AntiMalwares>\n"
                     << "  <ScanDirectoryLists>\n"
                     << "    <ScanDirectoryList id=\"1\" name=\"Scanned\" items=\"" << scan << "\"/>\n"
                     << "  </ScanDirectoryLists>\n"
                     << "</AmSecurityConfig>\n";

  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  ASSERT_EQ(Cli("global-config '" + demo + "AmGlobalConfig.xml'"), 0) << Log();
  ASSERT_EQ(Cli("-v 0000-0000-0000 vm-config '" + doc + "'"), 0) << Log();
  ASSERT_EQ(Cli("-v 0000-0000-0000 scan-manual"), 0) << ReadFile(dir_ + "/cli.err");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(record_).find("scan 0000-0000-0000 end") != std::string::npos; }))
      << ReadFile(record_) << Log();
  std::string rec = ReadFile(record_);
  EXPECT_NE(rec.find("scan 0000-0000-0000 end reason=0 files=2 detections=1"), std::string::npos) << rec;
  EXPECT_NE(rec.find("verdict " + scan + "/clean.txt action=1 status=1\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("verdict " + scan + "/test.com action=3 status=2\n"), std::string::npos) << rec;

  // The start record as the command handler wrote it, read from its table.
  std::string decoded = dir_ + "/decoded.txt";
  ASSERT_EQ(system(("python3 " ZD_RECORD_DECODER " '" + record_ + "' >'" + decoded + "'").c_str()), 0);
  EXPECT_EQ(ReadFile(decoded), "scan-start vm=0000-0000-0000 profile=2 scan_type=2\n");

  StopUnderMonitor();
}

// The host's scan directory as the agent may spell it: through root's link
// (as /bin is), or with a trailing "/", it is walked and its files named
// by that spelling; with "." or "..", which scan control would not match
// its files against, it is refused with a line naming it, never scanned as
// nothing; through a link someone else could have put there, refused
// likewise. The walk itself still enters no link it lists.
TEST_F(VmScanDaemon, ScanDirectoriesSpelledThroughLinksAndDots) {
  const std::string scan = dir_ + "/scan";
  ASSERT_EQ(mkdir(scan.c_str(), 0700), 0);
  std::ofstream(scan + "/clean.txt") << "nothing to see\n";
  std::ofstream(scan + "/test.com") << EicarText();
  // A link the walk lists: never entered.
  ASSERT_EQ(mkdir((dir_ + "/outside").c_str(), 0700), 0);
  std::ofstream(dir_ + "/outside/other.com") << EicarText();
  ASSERT_EQ(symlink("../outside", (scan + "/out").c_str()), 0);
  ASSERT_EQ(symlink("scan", (dir_ + "/alias").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
  if (geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  // Another user's directory with its link to root's: not followed.
  const uid_t user = 4321;
  ASSERT_EQ(mkdir((dir_ + "/u").c_str(), 0755), 0);
  ASSERT_EQ(chown((dir_ + "/u").c_str(), user, user), 0);
  ASSERT_EQ(symlink(scan.c_str(), (dir_ + "/u/scan").c_str()), 0);
  ASSERT_EQ(lchown((dir_ + "/u/scan").c_str(), user, user), 0);

  auto doc = [&](const std::string &items) {
    std::string path = dir_ + "/vm.xml";
    WriteDenyingScanDocument(items, path);
    return path;
  };
  const struct {
    std::string items, named, why;  // named: the directory the verdicts name, or refused with why
  } rows[] = {
      {dir_ + "/alias", dir_ + "/alias", ""},
      {scan + "/", scan, ""},
      {scan + "/.", "", "a name \".\" or \"..\" in it"},
      {dir_ + "/sub/../scan", "", "a name \".\" or \"..\" in it"},
      {dir_ + "/alias/./", "", "a name \".\" or \"..\" in it"},
      {dir_ + "/u/scan", "", "a link on the way could have been put there by someone who owns neither it"},
  };
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  ASSERT_EQ(Cli("global-config '" + DemoDir() + "AmGlobalConfig.xml'"), 0) << Log();
  size_t ends = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.items);
    const size_t from = ReadFile(record_).size();
    ASSERT_EQ(Cli("-v 0000-0000-0000 vm-config '" + doc(row.items) + "'"), 0) << Log();
    ASSERT_EQ(Cli("-v 0000-0000-0000 scan-manual"), 0) << ReadFile(dir_ + "/cli.err");
    ++ends;
    ASSERT_TRUE(WaitFor([&] { return Count(ReadFile(record_), "scan 0000-0000-0000 end") == ends; }))
        << ReadFile(record_) << Log();
    const std::string rec = ReadFile(record_).substr(from);
    const char *end = row.named.empty() ? " files=0 detections=0" : " files=2 detections=1";
    EXPECT_NE(rec.find("scan 0000-0000-0000 end reason=0" + std::string(end)), std::string::npos) << rec;
    EXPECT_EQ(rec.find("other.com"), std::string::npos) << "a listed link was entered\n" << rec;
    if (!row.named.empty()) {
      EXPECT_NE(rec.find("verdict " + row.named + "/test.com action="), std::string::npos) << rec;
      EXPECT_NE(rec.find("verdict " + row.named + "/clean.txt action=1 status=1\n"), std::string::npos) << rec;
      EXPECT_EQ(rec.find("failed"), std::string::npos) << rec;
    } else {
      EXPECT_NE(rec.find("scan 0000-0000-0000 root " + row.items + " refused: " + row.why), std::string::npos) << rec;
    }
  }
  StopUnderMonitor();
}

// A VM document with every switch it holds off: an archive holding the test
// virus is not opened, so nothing is detected; with archives on, the member
// is found. The engine's record shows each switch set to its bit's value.
TEST_F(VmScanDaemon, ArchiveSwitchOfTheVmDocumentReachesTheEngine) {
  std::string scan = dir_ + "/scan";
  ASSERT_EQ(mkdir(scan.c_str(), 0700), 0);
  // The engine's archive: "ZQAR", version 1, one member {name, flags, length, data}.
  const std::string eicar = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  std::string zqar("ZQAR\x00\x01\x00\x05x.com\x00\x00\x00\x00", 17);
  zqar += static_cast<char>(eicar.size());
  zqar += eicar;
  std::ofstream(scan + "/pack.zqa", std::ios::binary) << zqar;
  auto doc = [&](bool compressed) {
    std::string path = dir_ + (compressed ? "/on.xml" : "/off.xml");
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        << "<AmSecurityConfig tenantId=\"1\">\n"
                        << "  <AntiMalwareAssignments>\n"
                        << "    <AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"1\"/>\n"
                        << "  </AntiMalwareAssignments>\n"
                        << "  <AntiMalwares>\n"
                        << "    <AntiMalware id=\"1\" name=\"Manual\" scanDirList=\"1\" filesToScan=\"1\" "
                        << "scanCompressed=\"" << (compressed ? 1 : 0) << "\" scanAction=\"2\" "
                        << "scanCustomAction1=\"5\" scanCustomAction2=\"5\" scanCustomActionForVirus=\"5\"/>\n"
                        << "  </AntiMalwares>\n"
                        << "  <ScanDirectoryLists>\n"
                        << "    <ScanDirectoryList id=\"1\" name=\"Scanned\" items=\"" << scan << "\"/>\n"
                        << "  </ScanDirectoryLists>\n"
                        << "</AmSecurityConfig>\n";
    return path;
  };
  const std::string engine_rec = dir_ + "/engine.rec";
  env_.push_back({"ZD_ORLX_RECORD", engine_rec});
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  std::string demo = std::string(ZD_TEST_SOURCE_DIR) + "/data/demo/";
  ASSERT_EQ(Cli("global-config '" + demo + "AmGlobalConfig.xml'"), 0) << Log();
  const struct {
    bool compressed;
    const char *verdict;
    const char *end;
  } rows[] = {{false, " action=1 status=1\n", " files=1 detections=0"},
              {true, " action=3 status=2\n", " files=1 detections=1"}};
  size_t ends = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.compressed ? "archives on" : "archives off");
    ASSERT_EQ(Cli("-v 0000-0000-0000 vm-config '" + doc(row.compressed) + "'"), 0) << Log();
    ASSERT_EQ(Cli("-v 0000-0000-0000 scan-manual"), 0) << ReadFile(dir_ + "/cli.err");
    ++ends;
    ASSERT_TRUE(WaitFor([&] { return Count(ReadFile(record_), "scan 0000-0000-0000 end") == ends; }))
        << ReadFile(record_) << Log();
    std::string rec = ReadFile(record_);
    size_t last = rec.rfind("verdict " + scan + "/pack.zqa");
    ASSERT_NE(last, std::string::npos) << rec;
    EXPECT_EQ(rec.compare(last, rec.find('\n', last) + 1 - last, "verdict " + scan + "/pack.zqa" + row.verdict), 0)
        << rec;
    EXPECT_NE(rec.find(row.end, rec.rfind("scan 0000-0000-0000 end")), std::string::npos) << rec;
  }
  // filesToScan="1" clears bits 0 and 17 and scanCompressed="0" bit 8: the
  // engine gets each of them as 0, not its default.
  std::string calls = ReadFile(engine_rec);
  for (const char *off : {"NQSetActiveScanFlag(", "NQSetExtractArchiveFlag(", "NQSetSmartDecompressFlag("}) {
    bool seen = false;
    for (size_t p = calls.find(off); p != std::string::npos && !seen; p = calls.find(off, p + 1)) {
      std::string line = calls.substr(p, calls.find('\n', p) - p);
      seen = line.find(", 0) = 0") != std::string::npos;
    }
    EXPECT_TRUE(seen) << off;
  }
  StopUnderMonitor();
}

}  // namespace
}  // namespace e2e
