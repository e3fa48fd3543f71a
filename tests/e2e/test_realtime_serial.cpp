// On-access scanning in the daemon started for Linux (-P 1): the kernel-hook
// stand-in opens files through the dispatcher, the real-time scan module asks
// the real scan control, which scans with the engine stand-in. The agent's
// documents turn the AM feature on and assign a real-time configuration for
// every hour of the week that denies what it finds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "daemon_harness.h"

namespace e2e {
namespace {

class RealTimeDaemon : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
    files_ = dir_ + "/files";
    ASSERT_EQ(mkdir(files_.c_str(), 0700), 0);
    clean_ = files_ + "/clean.txt";
    eicar_ = files_ + "/test.com";
    std::ofstream(clean_) << "nothing to see\n";
    // Joined here so that no source file holds the whole test string.
    std::ofstream(eicar_) << "X5O!P%@AP[4\\PZX54(P^)7CC)7}$"
                          << "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    record_ = dir_ + "/hook.rec";
    gate_ = dir_ + "/go";
    std::ofstream(dir_ + "/global.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<AmGlobalConfig threadPoolMode=\"1\" timeoutZdamCommandChannel=\"600\">\n"
        << "  <XeloSetting feldmarkEnabled=\"false\" feldmarkServers=\"cloud.invalid:443\"/>\n"
        << "  <Features><Feature id=\"1\" name=\"AM\" state=\"1\"/></Features>\n"
        << "</AmGlobalConfig>\n";
    // Agent action 5 is deny access, for the virus types and as the first
    // custom action.
    std::ofstream(dir_ + "/host.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<AmSecurityConfig tenantId=\"1\">\n"
        << "  <Schedules><Schedule id=\"1\" name=\"Always\" items=\"" << std::string(168, '1') << "\"/></Schedules>\n"
        << "  <AntiMalwareAssignments>\n"
        << "    <AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"0\" "
           "antiMalwareRealTimeScheduleId=\"1\"/>\n"
        << "  </AntiMalwareAssignments>\n"
        << "  <AntiMalwares>\n"
        << "    <AntiMalware id=\"1\" name=\"Real time\" scanAction=\"2\" scanCustomAction1=\"5\"\n"
        << "        scanCustomActionForVirus=\"5\" scanCustomActionForTrojan=\"5\"/>\n"
        << "  </AntiMalwares>\n"
        << "</AmSecurityConfig>\n";
    env_.push_back({"ZD_ORLX_RECORD", dir_ + "/orlx.rec"});
  }
  // The kernel hook's opens and extra arguments of both modules.
  void WriteHookIni(const std::string &opens, const std::string &hook_args, const std::string &amscan_args) {
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=8\n"
        << LibDir() << "libzorq_kernelhook_probe.so=record=" << record_ << ",gate=" << gate_ << ",open=" << opens
        << hook_args << "\n";
    if (!amscan_args.empty()) ini << LibDir() << "libzorq_amscan.so=" << amscan_args << "\n";
  }
  // Starts for Linux and sends both documents; real time is on after.
  void StartConfigured() {
    size_t before = Count(Log(), "Change ZORQ state ready done");
    ASSERT_EQ(Run({"-P", "1"}), 0);
    ASSERT_TRUE(WaitFor([&] { return Count(Log(), "Change ZORQ state ready done") > before; })) << Log();
    ASSERT_TRUE(WaitFor([&] { return MonitorPid() > 0; }));
    ASSERT_GT(WorkerPid(), 0);
    ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
    ASSERT_EQ(Cli("global-config '" + dir_ + "/global.xml'"), 0) << ReadFile(dir_ + "/cli.err") << Log();
    ASSERT_TRUE(WaitFor([&] { return Log().find("HandleGlobalConfig, AM feature = 1") != std::string::npos; }))
        << Log();
    ASSERT_EQ(Cli("-v 0000-0000-0000 vm-config '" + dir_ + "/host.xml'"), 0) << ReadFile(dir_ + "/cli.err") << Log();
    ASSERT_TRUE(WaitFor([&] { return Log().find("[AMSCAN] AM Realtime Enabled.") != std::string::npos; })) << Log();
  }
  int Cli(const std::string &args) { return RunAgentCli(dir_, args, dir_); }
  // The engine's scans of one file, from its call log.
  size_t Scans(const std::string &path) {
    std::istringstream in(ReadFile(dir_ + "/orlx.rec"));
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("NQScanResource(", 0) == 0 && line.find(", " + path + ",") != std::string::npos) ++n;
    return n;
  }
  // The hook opens the clean file with the deferred event: answered at once
  // (action 2), scanned once afterwards.
  void OpenDeferredThenScanned() {
    std::ofstream(gate_) << "";
    ASSERT_TRUE(WaitFor([&] { return ReadFile(record_).find("verdict " + clean_) != std::string::npos; }))
        << ReadFile(record_) << Log();
    EXPECT_NE(ReadFile(record_).find("verdict " + clean_ + " event=0x1191c1 action=2 "), std::string::npos)
        << ReadFile(record_);
    EXPECT_TRUE(WaitFor([&] { return Scans(clean_) == 1; })) << ReadFile(dir_ + "/orlx.rec") << Log();
  }
  std::string files_, clean_, eicar_, record_, gate_;
};

TEST_F(RealTimeDaemon, CleanFileAllowedThenCachedTestFileDenied) {
  WriteHookIni(clean_ + ";" + clean_ + ";" + eicar_, "", "");
  StartConfigured();
  std::ofstream(gate_) << "";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(record_).find("verdict " + eicar_) != std::string::npos; }))
      << ReadFile(record_) << Log();
  std::string rec = ReadFile(record_);
  // Scanned clean (status 1), then allowed from the cache, which gives no
  // scan status; the test file is denied as a detection (status 2).
  EXPECT_NE(rec.find("verdict " + clean_ +
                     " event=0x11908c action=1 status=1\n"
                     "verdict " +
                     clean_ +
                     " event=0x11908c action=1 status=0\n"
                     "verdict " +
                     eicar_ + " event=0x11908c action=3 status=2\n"),
            std::string::npos)
      << rec;
  // The log is written behind the verdicts: its lines come in order, so
  // once the detection's line is there the cache's lines are too.
  ASSERT_TRUE(WaitFor([&] {
    return Log().find("Final detection event (GLOBAL): virus(EICAR_TEST_FILE/EICAR_TEST_FILE)") != std::string::npos;
  })) << Log();
  std::string log = Log();
  // The second open is answered from the verdict cache: the engine saw the
  // clean file once.
  EXPECT_EQ(Count(log, "[AMSCAN] Hit AMRT cache, skip scanning, target=" + clean_), 1u) << log;
  EXPECT_EQ(Scans(clean_), 1u) << ReadFile(dir_ + "/orlx.rec");
  EXPECT_EQ(Scans(eicar_), 1u) << ReadFile(dir_ + "/orlx.rec");
  // A denied file is never cached: the deny stays in force.
  EXPECT_EQ(log.find("[AMSCAN] Add AMRT cache, target=" + eicar_), std::string::npos) << log;
  // The detection reached the command handler.
  EXPECT_TRUE(WaitFor([&] { return Count(Log(), "() - scan vm result") == 1; }, 10)) << Log();
  StopUnderMonitor();
}

// A deferrable event is answered "unknown" at once; the module's worker has
// scan control scan the file afterwards.
TEST_F(RealTimeDaemon, DeferredEventAnsweredUnknownAndScannedLater) {
  WriteHookIni(clean_, ",event=0x1191C1",
               "deferred_scan_enable=1,_deferred_scan_pause_interval=1000,_deferred_scan_rest_interval=1000");
  StartConfigured();
  OpenDeferredThenScanned();
  StopUnderMonitor();
}

// The module's numbers as the daemon's ini file gives them, read as unsigned
// decimals: "2x" is 2 and "-1" the largest value. Intervals that large wait
// until something comes or the stop: the event is still taken and scanned,
// and the stop ends the waits.
TEST_F(RealTimeDaemon, ModuleNumbersReadAsUnsignedDecimalsAndHugeIntervalsWait) {
  WriteHookIni(clean_, ",event=0x1191C1",
               "deferred_scan_enable=1,deferred_scan_workers=2x,_deferred_scan_pause_interval=-1,"
               "_deferred_scan_rest_interval=9223372036854775");
  StartConfigured();
  std::string log = Log();
  EXPECT_NE(log.find("| deferred_scan_workers=2 |"), std::string::npos) << log;
  EXPECT_NE(log.find("| _deferred_scan_pause_interval=18446744073709551615 |"), std::string::npos) << log;
  EXPECT_NE(log.find("| _deferred_scan_rest_interval=9223372036854775 |"), std::string::npos) << log;
  OpenDeferredThenScanned();
  StopUnderMonitor();
  // Unloaded in the shutdown's own course, not cut short by its watchdog.
  std::istringstream lines(Log());
  bool unloaded = false;
  for (std::string line; std::getline(lines, line);)
    unloaded |= line.find("[MODULE] Unload module ") != std::string::npos &&
                line.find("libzorq_amscan.so successfully") != std::string::npos;
  EXPECT_TRUE(unloaded) << Log();
}

}  // namespace
}  // namespace e2e
