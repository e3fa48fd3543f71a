// An agent that is up but takes nothing, or was away long enough for the
// event queue to fill, against the installed daemon: the command socket
// answers and the stop ends on time whatever the agent's listener does, the
// scan's end reaches an agent that comes back, and a configuration sent
// while the daemon stops is applied at its next start.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <errno.h>

#include <fstream>

#include "daemon_harness.h"

namespace e2e {
namespace {

class StalledAgent : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    top_ = dir_;
    for (const char *d : {"/am", "/guests", "/guests/0000-0000-0000", "/guests/0000-0000-0000/quarantined", "/scan"})
      ASSERT_EQ(mkdir((top_ + d).c_str(), 0700), 0) << d;
    std::string work = top_ + "/am";
    ASSERT_EQ(rename((top_ + "/feature_set_mapping.cfg").c_str(), (work + "/feature_set_mapping.cfg").c_str()), 0);
    dir_ = work;
    scan_ = top_ + "/scan";
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=8\n" << LibDir() << "libzorq_vmscan_probe.so=record=" << top_ << "/vmscan.rec\n";
  }
  void TearDown() override {
    Daemon::TearDown();
    if (!HasFailure() && system(("rm -rf '" + top_ + "'").c_str()) != 0) {
    }
  }

  int Cli(const std::string &args) { return RunAgentCli(dir_, args, top_); }
  // Answered at all: the client gives up long after the daemon's 2 s, and
  // long before a listener held by the agent would answer.
  int BoundedCli(const std::string &args) {
    std::string cmd = "timeout 30 " + Root() + "/opt/zd_agent/zd_agent_cli -w '" + dir_ + "' " + args + " >>'" + top_ +
                      "/cli.out' 2>>'" + top_ + "/cli.err'";
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // n files holding the test string, in a directory whose path is about
  // path_len bytes long (the detections' size follows it).
  void MakeDetected(int n, size_t path_len) {
    std::string dir = scan_;
    while (dir.size() + 205 < path_len) {
      dir += "/" + std::string(200, 'd');
      ASSERT_TRUE(mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) << dir;
    }
    const std::string eicar = EicarText();
    for (int i = 0; i < n; ++i) std::ofstream(dir + "/e" + std::to_string(i) + ".com", std::ios::binary) << eicar;
  }

  void StartAndConfigure() {
    std::string doc = top_ + "/AmSecurityConfig.xml";
    ASSERT_TRUE(WriteDemoVmDocument(scan_, doc));
    StartUnderMonitor();
    ConfigureAsDemo(doc, top_);
  }

  // A manual scan of n detected files while no agent listens: every event
  // waits in the queue (or is dropped when it is full).
  void ScanWhileTheAgentIsAway(int n) {
    ASSERT_EQ(Cli("-v 0000-0000-0000 scan-manual"), 0) << ReadFile(top_ + "/cli.err");
    std::string end = " end reason=0 files=" + std::to_string(n) + " detections=" + std::to_string(n);
    AppendedCount ends(top_ + "/vmscan.rec", end);
    ASSERT_TRUE(WaitFor([&] { return ends() > 0; }, 300)) << ReadFile(top_ + "/vmscan.rec");
    // The scan's end notice has come to the command handler, behind every
    // detection of the scan.
    ASSERT_TRUE(
        WaitFor([&] { return Log().find("zdam_agentEvent (0000-0000-0000, 9002|1|") != std::string::npos; }, 300));
  }

  void Listen(const std::vector<std::string> &mode) {
    std::vector<std::string> args = {"-w", dir_, "listen"};
    args.insert(args.end(), mode.begin(), mode.end());
    listener_ = SpawnAgentCli(args, top_ + "/agent.out", top_ + "/agent.err");
    ASSERT_GT(listener_, 0);
    ASSERT_TRUE(WaitFor([&] { return access((top_ + "/event_socket_ac").c_str(), F_OK) == 0; }));
  }
  std::string Lines() const { return ReadFile(top_ + "/agent.out"); }

  // TERM to the monitor: the worker ends by itself, with status 0 and the
  // command handler's stop line, before the exit watchdog's countdown ends.
  void StopEndsOnTime() {
    StopUnderMonitor();
    std::string log = Log();
    EXPECT_NE(log.find("[DAEMON] Child process exited with status 0"), std::string::npos) << log;
    EXPECT_NE(log.find("[MODULE] Stop module " + LibDir() + "libzorq_cmd_handler.so successfully"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[MODULE] Unload module " + LibDir() + "libzorq_dispatcher.so successfully"), std::string::npos)
        << log;
    // The watchdog counted, and its last line, which it writes before it
    // ends the process, never came: the shutdown ended first.
    EXPECT_NE(log.find("[MainExit] >> main_exit Countdown"), std::string::npos) << log;
    EXPECT_EQ(log.find("[MainExit] << main_exit"), std::string::npos) << "the watchdog ended the worker\n" << log;
  }

  std::string top_, scan_;
};

struct StallCase {
  const char *mode;  // the listener's
  int files;
  size_t path_len;
  bool fills;  // the events reach the queue's 4 MiB
  const char *what;
};

// Test names stay the same from one listing to the next.
void PrintTo(const StallCase &c, std::ostream *os) { *os << c.what; }

class StalledListener : public StalledAgent, public ::testing::WithParamInterface<StallCase> {};

// 602 events for a listener that never accepts; about 4 MiB for one that
// accepts and never reads.
TEST_P(StalledListener, CommandSocketAnswersAndTheStopEndsOnTime) {
  const StallCase &c = GetParam();
  MakeDetected(c.files, c.path_len);
  StartAndConfigure();
  ScanWhileTheAgentIsAway(c.files);
  if (c.fills) {
    EXPECT_NE(Log().find("[AMEVENTIPC] event queue of am full ("), std::string::npos) << Log();
  }
  Listen({c.mode});
  // The queue's thread is busy with the listener meanwhile.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(BoundedCli("ready"), 0) << ReadFile(top_ + "/cli.err") << Log();
  EXPECT_TRUE(WaitFor([&] { return Log().find("[AMEVENTIPC] 2 connect to amsocket") != std::string::npos; }));
  StopEndsOnTime();
  // Every event is accounted for. A listener that never accepts still takes
  // a connection's worth of events into each backlog entry, so the queue may
  // drain during scan control's stop wait, before the command handler stops.
  const std::string log = Log();
  if (c.fills)
    EXPECT_NE(log.find(" events never sent ("), std::string::npos) << log;
  else
    EXPECT_TRUE(log.find(" events never sent (") != std::string::npos ||
                log.find(" queued events written to the agent's socket") != std::string::npos)
        << log;
}

INSTANTIATE_TEST_SUITE_P(Listeners, StalledListener,
                         ::testing::Values(StallCase{"--never-accept", 600, 40, false, "NeverAccepting600"},
                                           StallCase{"--never-read", 1000, 3900, true, "NeverReading4MiB"}),
                         [](const ::testing::TestParamInfo<StallCase> &i) { return std::string(i.param.what); });

// A TERM right after the end of a scan of 6,000 long-path detections, with a
// listener that reads nothing: most results still wait in the single-thread
// pool, each freed by scan control's code, when the stop unloads scan
// control. Ten rounds under the monitor, every other one with an engine
// update while the results are queued: the reload waits for them a while
// and, as they are not released, keeps scan control running rather than
// destroy it under them. Each round ends with status 0 and the whole
// shutdown in the log.
TEST_F(StalledAgent, StopRightAfterAScanReleasesTheQueuedResultsFirst) {
  const int kFiles = 6000;
  // Room in one log file for a round; each round starts a log of its own.
  std::ofstream(dir_ + "/zd_am.ini", std::ios::app) << "main=debug_level=7,zorq_log_file_MB=100\n";
  MakeDetected(kFiles, 3700);
  StartAndConfigure();
  Listen({"--never-read"});
  const std::string end = " end reason=0 files=" + std::to_string(kFiles) + " detections=" + std::to_string(kFiles);
  AppendedCount ends_in_record(top_ + "/vmscan.rec", end);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      // The last round's detections were quarantined.
      ASSERT_EQ(system(("rm -f '" + top_ + "/guests/0000-0000-0000/quarantined/'*").c_str()), 0);
      MakeDetected(kFiles, 3700);
      ASSERT_EQ(unlink((dir_ + "/zd_am.log").c_str()), 0);
      StartUnderMonitor();
    }
    const size_t ends = ends_in_record();
    ASSERT_EQ(Cli("-v 0000-0000-0000 scan-manual"), 0) << ReadFile(top_ + "/cli.err");
    ASSERT_TRUE(WaitFor([&] { return ends_in_record() > ends; }, 300));
    if (round % 2 == 1) {
      // Should the listener's pace let them all go within the wait, the
      // reload goes through instead.
      ASSERT_EQ(Cli("update-engine"), 0) << ReadFile(top_ + "/cli.err");
      AppendedCount done(dir_ + "/zd_am.log", "libzorq_scanctrl.so(4706304)) done"),
          put_off(dir_ + "/zd_am.log",
                  "libzorq_scanctrl.so put off: events in flight not released, the running instance is kept");
      ASSERT_TRUE(WaitFor([&] { return done() > 0 || put_off() > 0; })) << Log().substr(0, 1 << 16);
    }
    StopUnderMonitor();
    const std::string log = Log();
    EXPECT_NE(log.find("[DAEMON] Child process exited with status 0"), std::string::npos) << log.substr(0, 1 << 16);
    for (const char *line :
         {"[MODULE] Release all modules done", "Deinit ZORQ states successfully", "[OSSL] cleanup done", "| end |"})
      EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("[MainExit] << main_exit"), std::string::npos);
    if (HasFailure()) break;
  }
}

// 1,100 detections for an agent that is away: the queue keeps the scan's
// start and end, and the agent hears them when it comes back. The drops
// are summed up once they stop, long before any stop; a detection that
// only waits in the queue is no failure.
TEST_F(StalledAgent, AgentBackAfterAFullQueueHearsTheScanEnd) {
  MakeDetected(1100, 40);
  StartAndConfigure();
  ScanWhileTheAgentIsAway(1100);
  EXPECT_TRUE(WaitFor([&] { return Log().find("[AMEVENTIPC] event queue of am full (") != std::string::npos; }))
      << Log();
  // 77 detections found no room, and the oldest one made room for the end.
  EXPECT_TRUE(WaitFor([&] { return Log().find(" events dropped in a burst (78 dropped, ") != std::string::npos; }))
      << Log();
  size_t failed = 0;
  std::istringstream lines(Log());
  for (std::string line; std::getline(lines, line);)
    if (line.find("zdam_amEvent(0000-0000-0000,'EICAR_TEST_FILE',") != std::string::npos &&
        line.find(") failed: -1") != std::string::npos)
      ++failed;
  EXPECT_EQ(failed, 77u);
  Listen({});
  ASSERT_TRUE(WaitFor([&] { return Lines().find("notice=9002|1|1100|") != std::string::npos; })) << Lines() << Log();
  std::string l = Lines();
  EXPECT_NE(l.find("notice=9001|1|0"), std::string::npos) << l;
  EXPECT_LT(l.find("notice=9001|1|0"), l.find("notice=9002|1|1100|"));
  EXPECT_EQ(Count(l, " type=1 "), 2u) << l;
  // The queue's bound in events: the detections that took no room, and
  // the oldest one that made room for the end, were dropped.
  EXPECT_EQ(Count(l, " malwareName=EICAR_TEST_FILE "), 1022u);
  StopUnderMonitor();
}

// The worker's resident size in KiB (Linux), or -1.
long VmRssKiB(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t p = status.find("VmRSS:");
  return p == std::string::npos ? -1 : strtol(status.c_str() + p + 6, nullptr, 10);
}

// Twenty scans of 3,000 detections with paths of about 3,900 bytes to a
// listener that accepts and never reads (each scan quarantines its files, so
// they are made again before the next): the worker's resident size after the
// last stays within the README's 100 MiB (near 50 MiB; it was 200 MiB when the
// engine stand-in's call log kept every path whole in slots it no longer used).
TEST_F(StalledAgent, TwentyScansToANeverReadingListenerStayBounded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory is no measure of the worker's";
#endif
  const int kFiles = 3000, kScans = 20;
  const long kBoundKiB = 100 * 1024;
  {
    std::ofstream ini(dir_ + "/zd_am.ini");  // no debug log of 4 KiB paths: the lines waited on are critical
    ini << LibDir() << "libzorq_vmscan_probe.so=record=" << top_ << "/vmscan.rec\n";
  }
  MakeDetected(kFiles, 3900);
  std::string deepest = scan_;
  while (deepest.size() + 205 < 3900) deepest += "/" + std::string(200, 'd');
  StartAndConfigure();
  Listen({"--never-read"});
  const pid_t worker = WorkerPid();
  ASSERT_GT(worker, 0);
  const std::string end = " end reason=0 files=" + std::to_string(kFiles) + " detections=" + std::to_string(kFiles);
  const std::string eicar = EicarText();
  long rss = -1;
  AppendedCount ends_in_record(top_ + "/vmscan.rec", end);
  for (int i = 1; i <= kScans; ++i) {
    if (i > 1)
      for (int f = 0; f < kFiles; ++f)
        std::ofstream(deepest + "/e" + std::to_string(f) + ".com", std::ios::binary) << eicar;
    ASSERT_EQ(Cli("-v 0000-0000-0000 scan-manual"), 0) << ReadFile(top_ + "/cli.err");
    ASSERT_TRUE(WaitFor([&] { return ends_in_record() == static_cast<size_t>(i); }, 900));
    rss = VmRssKiB(worker);
    printf("scan %d: worker VmRSS %ld KiB\n", i, rss);
  }
  EXPECT_GT(rss, 0);
  EXPECT_LE(rss, kBoundKiB);
  StopUnderMonitor();
}

// One connection: the shutdown command, then a global configuration, as an
// agent may send them. The second finds the gate refusing: stored, not
// applied; the next start applies it.
TEST_F(StalledAgent, ConfigurationSentDuringAStopIsAppliedAtTheNextStart) {
  StartAndConfigure();
  std::string doc = ReadFile(std::string(ZD_TEST_SOURCE_DIR) + "/data/demo/AmGlobalConfig.xml");
  size_t at = doc.find("timeoutEpsecScanRequest=\"570\"");
  ASSERT_NE(at, std::string::npos);
  doc.replace(at, 30, "timeoutEpsecScanRequest=\"123\"");

  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  std::string path = dir_ + "/am_cmd_socket";
  ASSERT_LT(path.size(), sizeof(a.sun_path));
  memcpy(a.sun_path, path.c_str(), path.size());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  // The request header from the wire table: '=IIi48sII', host order.
  auto header = [](uint32_t seq, int32_t code, uint32_t len) {
    std::string h(68, '\0');
    uint32_t version = 1;
    memcpy(&h[0], &version, 4);
    memcpy(&h[4], &seq, 4);
    memcpy(&h[8], &code, 4);
    memcpy(&h[12], "0000-0000-0000", 14);
    memcpy(&h[60], &len, 4);
    return h;
  };
  std::string both = header(1, 33, 0) + header(2, 1, static_cast<uint32_t>(doc.size())) + doc;
  ASSERT_EQ(send(fd, both.data(), both.size(), MSG_NOSIGNAL), static_cast<ssize_t>(both.size()));
  struct timeval tv = {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  for (int32_t want : {0, -1}) {
    char rsp[12];
    size_t got = 0;
    while (got < sizeof(rsp)) {
      ssize_t k = recv(fd, rsp + got, sizeof(rsp) - got, 0);
      ASSERT_GT(k, 0) << "response " << want << Log();
      got += static_cast<size_t>(k);
    }
    int32_t rc;
    memcpy(&rc, rsp + 4, 4);
    EXPECT_EQ(rc, want);
  }
  close(fd);
  ASSERT_TRUE(WaitMonitorEnd()) << Log();
  EXPECT_NE(Log().find("cmd_handler - global configuration stored for the next start, not applied"), std::string::npos)
      << Log();
  EXPECT_NE(ReadFile(dir_ + "/amgblcfg.xml").find("timeoutEpsecScanRequest=\"123\""), std::string::npos);

  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  std::ofstream(top_ + "/request.txt") << "{}";
  ASSERT_EQ(Cli("recommendation-scan '" + top_ + "/request.txt'"), 0) << Log();
  EXPECT_TRUE(WaitFor([&] { return Log().find("EPSEC scan request timeout is : 123 seconds") != std::string::npos; }))
      << Log();
  StopUnderMonitor();
}

// Notifications under ever new VM ids: the store stops taking them at its
// bound, with a line, and the daemon goes on.
TEST_F(StalledAgent, NotificationsAreBoundedWhateverTheVmIds) {
  StartAndConfigure();
  std::string text = top_ + "/notice.bin";
  std::ofstream(text, std::ios::binary) << std::string(1 << 20, 'n');
  int taken = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    int st = Cli("-v vm-" + std::to_string(i) + " raw 19 '" + text + "'");
    ASSERT_TRUE(st == 0 || st == 1) << st;
    (st == 0 ? taken : refused)++;
  }
  EXPECT_EQ(taken, 16);
  EXPECT_EQ(refused, 284);
  EXPECT_TRUE(WaitFor([&] {
    return Log().find("vm[vm-299] notification of 1048576 bytes refused: the store holds 16 texts") !=
           std::string::npos;
  })) << Log();
  EXPECT_EQ(Cli("ready"), 0);
  StopUnderMonitor();
}

}  // namespace
}  // namespace e2e
