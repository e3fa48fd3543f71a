// A user's leases never stall the road that serves everyone: on the
// deferred real-time road of the daemon started for Linux (-P 1), files a
// user holds write leases on (ignoring the break notice) go back in the
// queue until their lease is broken, and the other files are scanned first;
// the leased ones are scanned once the break time has passed. The kernel
// hook stand-in publishes every file at once, as the kernel would, leased
// or not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

#include "lease_daemon.h"

namespace e2e {
namespace {

class LeaseDaemon : public LeasingUserDaemon {
 protected:
  void SetUp() override {
    SetUpUser("zdhostile");
    if (IsSkipped() || HasFatalFailure()) return;
    files_ = dir_ + "/files";
    ASSERT_EQ(mkdir(files_.c_str(), 0755), 0);
    for (int i = 0; i < 3; ++i) {
      leased_.push_back(files_ + "/leased" + std::to_string(i) + ".txt");
      std::ofstream(leased_.back()) << "the user's own " << i << "\n";
      ASSERT_EQ(chown(leased_.back().c_str(), user_.uid, user_.gid), 0);
    }
    for (int i = 0; i < 2; ++i) {
      others_.push_back(files_ + "/other" + std::to_string(i) + ".txt");
      std::ofstream(others_.back()) << "someone else's " << i << "\n";
    }
    record_ = dir_ + "/hook.rec";
    gate_ = dir_ + "/go";
    std::ofstream(dir_ + "/global.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<AmGlobalConfig threadPoolMode=\"1\" timeoutZdamCommandChannel=\"600\">\n"
        << "  <XeloSetting feldmarkEnabled=\"false\" feldmarkServers=\"cloud.invalid:443\"/>\n"
        << "  <Features><Feature id=\"1\" name=\"AM\" state=\"1\"/></Features>\n"
        << "</AmGlobalConfig>\n";
    std::ofstream(dir_ + "/host.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<AmSecurityConfig tenantId=\"1\">\n"
        << "  <Schedules><Schedule id=\"1\" name=\"Always\" items=\"" << std::string(168, '1') << "\"/></Schedules>\n"
        << "  <AntiMalwareAssignments>\n"
        << "    <AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"0\" "
           "antiMalwareRealTimeScheduleId=\"1\"/>\n"
        << "  </AntiMalwareAssignments>\n"
        << "  <AntiMalwares><AntiMalware id=\"1\" name=\"Real time\" scanAction=\"2\"/></AntiMalwares>\n"
        << "</AmSecurityConfig>\n";
    env_.push_back({"ZD_ORLX_RECORD", dir_ + "/orlx.rec"});
  }
  // The kernel hook publishes the user's files first, then the others',
  // with event; the deferred queue runs.
  void WriteHookIni(const std::string &event) {
    std::string opens;
    for (const std::string &f : leased_) opens += f + ";";
    for (const std::string &f : others_) opens += f + ";";
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=8\n"
        << LibDir() << "libzorq_kernelhook_probe.so=record=" << record_ << ",gate=" << gate_ << ",open=" << opens
        << ",event=" << event << ",nowait=1\n"
        << LibDir()
        << "libzorq_amscan.so=deferred_scan_enable=1,_deferred_scan_pause_interval=1000,"
           "_deferred_scan_rest_interval=1000\n";
  }
  // The files of this test in the order the engine scanned them.
  std::vector<std::string> ScanOrder() {
    std::istringstream in(ReadFile(dir_ + "/orlx.rec"));
    std::vector<std::string> order;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("NQScanResource(", 0) != 0) continue;
      for (const std::vector<std::string> *set : {&leased_, &others_})
        for (const std::string &f : *set)
          if (line.find(", " + f + ",") != std::string::npos) order.push_back(f);
    }
    return order;
  }
  size_t Scans(const std::string &f) {
    std::vector<std::string> o = ScanOrder();
    return static_cast<size_t>(std::count(o.begin(), o.end(), f));
  }
  int Cli(const std::string &args) { return RunAgentCli(dir_, args, dir_); }
  // The hook's verdict line of a file.
  std::string Verdict(const std::string &f) {
    std::istringstream in(ReadFile(record_));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("verdict " + f + " ", 0) == 0) return line;
    return "";
  }
  // The user holds its leases, the daemon runs with real time on, and the
  // hook publishes every file with event, each answered at once.
  void StartAndOpen(const std::string &event) {
    WriteHookIni(event);
    ASSERT_TRUE(HoldLeases()) << "the user could not lease its files";
    size_t before = Count(Log(), "Change ZORQ state ready done");
    ASSERT_EQ(Run({"-P", "1"}), 0);
    ASSERT_TRUE(WaitFor([&] { return Count(Log(), "Change ZORQ state ready done") > before; })) << Log();
    ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
    ASSERT_EQ(Cli("global-config '" + dir_ + "/global.xml'"), 0) << ReadFile(dir_ + "/cli.err");
    ASSERT_EQ(Cli("-v 0000-0000-0000 vm-config '" + dir_ + "/host.xml'"), 0) << ReadFile(dir_ + "/cli.err");
    ASSERT_TRUE(WaitFor([&] { return Log().find("[AMSCAN] AM Realtime Enabled.") != std::string::npos; })) << Log();
    std::ofstream(gate_) << "";
    ASSERT_TRUE(WaitFor([&] { return ReadFile(record_).find("verdict " + others_[1]) != std::string::npos; }))
        << ReadFile(record_) << Log();
  }
  // The other user's files are scanned before any leased one, which went
  // back in the queue and is scanned, once, when the break time has passed.
  void ExpectOthersFirstThenLeased() {
    ASSERT_TRUE(WaitFor([&] { return Scans(others_[0]) == 1 && Scans(others_[1]) == 1; }))
        << ReadFile(dir_ + "/orlx.rec") << Log();
    std::vector<std::string> order = ScanOrder();
    ASSERT_GE(order.size(), 2u);
    EXPECT_TRUE((order[0] == others_[0] && order[1] == others_[1])) << ReadFile(dir_ + "/orlx.rec");
    // The log thread writes its lines a little later than they are made.
    for (const std::string &f : leased_)
      EXPECT_TRUE(WaitFor([&] {
        return Log().find("[AMSCAN] " + f + " is leased, back in the queue until its lease is broken") !=
               std::string::npos;
      })) << Log();
    for (const std::string &f : leased_)
      EXPECT_TRUE(WaitFor([&] { return Scans(f) == 1; })) << f << "\n" << ReadFile(dir_ + "/orlx.rec") << Log();
    EXPECT_EQ(Log().find("still leased"), std::string::npos) << Log();
  }

  std::string files_, record_, gate_;
  std::vector<std::string> others_;
};

// The deferred road: every open is answered "unknown" at once.
TEST_F(LeaseDaemon, LeasedFilesWaitInTheQueueWhileOthersAreScanned) {
  StartAndOpen("0x1191C1");
  for (const std::vector<std::string> *set : {&leased_, &others_})
    for (const std::string &f : *set)
      EXPECT_NE(ReadFile(record_).find("verdict " + f + " event=0x1191c1 action=2 "), std::string::npos)
          << ReadFile(record_);
  ExpectOthersFirstThenLeased();
  StopUnderMonitor();
}

// The synchronous road, whose publisher waits for the verdict: the leased
// files are answered "unknown" at once and queued, the others scanned then
// and there.
TEST_F(LeaseDaemon, SynchronousOpensOfLeasedFilesAreAnsweredAtOnceAndQueued) {
  StartAndOpen("0x1191C0");
  for (const std::string &f : leased_) EXPECT_NE(Verdict(f).find(" action=2 "), std::string::npos) << Verdict(f);
  for (const std::string &f : others_)
    EXPECT_NE(Verdict(f).find(" action=1 status=1"), std::string::npos) << Verdict(f);
  ExpectOthersFirstThenLeased();
  StopUnderMonitor();
}

}  // namespace
}  // namespace e2e
