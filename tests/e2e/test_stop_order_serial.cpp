// The worker's stop against the installed daemon with the real command
// handler, while agents keep asking and while reloads are queued: every
// round ends in order, by itself, with status 0 and the whole shutdown in
// the log (the modules released, the scan caches flushed, the states file
// closed), never by the exit watchdog.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "daemon_harness.h"

namespace e2e {
namespace {

// One request on a connection of its own making, written from the wire's
// layout (68-byte request, 12-byte reply header) apart from the daemon's
// code. False when the connection broke.
class Asker {
 public:
  explicit Asker(std::string socket) : socket_(std::move(socket)) {}
  ~Asker() { Close(); }
  bool Ask(int32_t code, const std::string &body) {
    if (fd_ < 0 && !Connect()) return false;
    unsigned char rq[68] = {};
    const uint32_t version = 1, seq = ++seq_, len = static_cast<uint32_t>(body.size()), global = 0x80000000u;
    memcpy(rq, &version, 4);
    memcpy(rq + 4, &seq, 4);
    memcpy(rq + 8, &code, 4);
    memcpy(rq + 12, "0000-0000-0000", 14);
    memcpy(rq + 60, &len, 4);
    memcpy(rq + 64, &global, 4);
    std::string out(reinterpret_cast<char *>(rq), sizeof rq);
    out += body;
    unsigned char rsp[12];
    uint32_t length = 0;
    bool ok = Send(out) && Recv(rsp, sizeof rsp);
    if (ok) {
      memcpy(&length, rsp + 8, 4);
      std::string reply(length, '\0');
      ok = length <= (1u << 20) && Recv(&reply[0], length);
    }
    if (!ok) Close();
    return ok;
  }

 private:
  bool Connect() {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_.c_str());
    struct timeval tv = {20, 0};  // a hang guard only
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0) return true;
    Close();
    return false;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool Send(const std::string &s) {
    for (size_t at = 0; at < s.size();) {
      ssize_t k = send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (k <= 0) return false;
      at += static_cast<size_t>(k);
    }
    return true;
  }
  bool Recv(void *p, size_t n) {
    for (size_t at = 0; at < n;) {
      ssize_t k = recv(fd_, static_cast<char *>(p) + at, n - at, 0);
      if (k <= 0) return false;
      at += static_cast<size_t>(k);
    }
    return true;
  }
  std::string socket_;
  int fd_ = -1;
  uint32_t seq_ = 0;
};

// The end of the log, where a stop that went wrong shows.
std::string Tail(const std::string &log) { return log.size() > 8192 ? log.substr(log.size() - 8192) : log; }

// The lines of a whole, ordered shutdown, in this order.
const char *const kShutdownLines[] = {"[MODULE] Stop all modules done",
                                      "[MODULE] Release all modules done",
                                      "[MAIN] Scan caches flushed",
                                      "Deinit ZORQ states successfully",
                                      "[OSSL] cleanup done",
                                      "| end |"};

void ExpectOrderedShutdown(const std::string &log) {
  size_t at = log.find("shutdown process");
  ASSERT_NE(at, std::string::npos) << log;
  for (const char *line : kShutdownLines) {
    size_t next = log.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << "\n" << Tail(log);
    at = next;
  }
  EXPECT_EQ(log.find("[MainExit] << main_exit"), std::string::npos) << "the watchdog ended the worker\n" << Tail(log);
  EXPECT_EQ(log.find("still busy at stop"), std::string::npos) << Tail(log);
}

struct AskCase {
  const char *what;
  int32_t code;
  const char *body_file;  // under the test's directory, or none
};
void PrintTo(const AskCase &c, std::ostream *os) { *os << c.what; }

class StopWhileAsked : public Daemon, public ::testing::WithParamInterface<AskCase> {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
    // Room for a round's asking in one log file.
    WriteIni("zorq_log_file_MB=100", "");
    std::ofstream(dir_ + "/ods.json") << "{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":3,\"fileLists\":[\"/etc/"
                                         "hostname\"]}";
    ASSERT_EQ(system(("cp '" + DemoDir() + "AmGlobalConfig.xml' '" + dir_ + "/global.xml'").c_str()), 0);
  }
};

// Eight agents ask without pause on connections of their own, and the
// worker gets TERM; twenty rounds, each a fresh worker.
TEST_P(StopWhileAsked, EveryRoundEndsInOrderWithStatusZero) {
  const AskCase &c = GetParam();
  const std::string body = c.body_file ? ReadFile(dir_ + "/" + c.body_file) : std::string();
  const std::string socket = dir_ + "/am_cmd_socket";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(system(("rm -f '" + dir_ + "'/zd_am*.log").c_str()), 0);
    // Each ask during the stop logs its refusal: tens of thousands of lines
    // in a second, more than the default log queue holds when the log
    // thread runs slow (a sanitizer build on a loaded machine), and a full
    // queue drops lines, the shutdown's among them. The queue is made
    // large enough that every line this test reads is written.
    const pid_t pid = Spawn({"-n", "-q", "1000000"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return Log().find("Change ZORQ state ready done") != std::string::npos; })) << Log();
    ASSERT_TRUE(WaitFor([&] { return access(socket.c_str(), F_OK) == 0; })) << Log();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> agents;
    for (int i = 0; i < 8; ++i)
      agents.emplace_back([&] {
        Asker a(socket);
        while (!done.load())
          if (a.Ask(c.code, body)) ++answered;
      });
    // Every agent is asking when the TERM comes.
    bool asking = WaitFor([&] { return answered.load() >= 16; });
    kill(pid, SIGTERM);
    int status = 0;
    bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60);
    done = true;
    for (auto &t : agents) t.join();
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(asking) << Tail(Log());
    ASSERT_TRUE(ended) << Tail(Log());
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0) << Tail(Log());
    ASSERT_NO_FATAL_FAILURE(ExpectOrderedShutdown(Log()));
  }
}

INSTANTIATE_TEST_SUITE_P(Agents, StopWhileAsked,
                         ::testing::Values(AskCase{"Ready", 10, nullptr}, AskCase{"OnDemandScan", 5, "ods.json"},
                                           AskCase{"GlobalConfig", 1, "global.xml"}),
                         [](const ::testing::TestParamInfo<AskCase> &i) { return std::string(i.param.what); });

// Detections wait for a listener that never reads, most of them still in
// the single-thread pool, so no reload finds the events in flight released; twenty engine
// updates are queued behind each other, then TERM. The reloads queued
// before the stop are dropped, each with its line, and the stop ends by
// itself within the exit watchdog's limit counted from the TERM.
class StopAfterQueuedReloads : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    top_ = dir_;
    for (const char *d : {"/am", "/guests", "/guests/0000-0000-0000", "/guests/0000-0000-0000/quarantined", "/scan"})
      ASSERT_EQ(mkdir((top_ + d).c_str(), 0700), 0) << d;
    ASSERT_EQ(rename((top_ + "/feature_set_mapping.cfg").c_str(), (top_ + "/am/feature_set_mapping.cfg").c_str()), 0);
    dir_ = top_ + "/am";
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
    std::ofstream(dir_ + "/zd_am.ini") << "main=debug_level=7\n"
                                       << LibDir() << "libzorq_vmscan_probe.so=record=" << top_ << "/vmscan.rec\n";
  }
  void TearDown() override {
    Daemon::TearDown();
    if (!HasFailure() && system(("rm -rf '" + top_ + "'").c_str()) != 0) {
    }
  }
  int Cli(const std::string &args) { return RunAgentCli(dir_, args, top_); }
  std::string top_;
};

TEST_F(StopAfterQueuedReloads, TheStopDropsThemAndEndsByItself) {
  const int kFiles = 6000, kReloads = 20;
  // Long paths: the detections reach the event queue's bound.
  std::string scan = top_ + "/scan";
  while (scan.size() + 205 < 3700) {
    scan += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(scan.c_str(), 0700), 0);
  }
  for (int i = 0; i < kFiles; ++i) std::ofstream(scan + "/e" + std::to_string(i) + ".com") << EicarText();
  const std::string doc = top_ + "/AmSecurityConfig.xml";
  ASSERT_TRUE(WriteDemoVmDocument(top_ + "/scan", doc));
  StartUnderMonitor();
  ConfigureAsDemo(doc, top_);
  listener_ = SpawnAgentCli({"-w", dir_, "listen", "--never-read"}, top_ + "/agent.out", top_ + "/agent.err");
  ASSERT_GT(listener_, 0);
  ASSERT_TRUE(WaitFor([&] { return access((top_ + "/event_socket_ac").c_str(), F_OK) == 0; }));
  ASSERT_EQ(Cli("-v 0000-0000-0000 scan-manual"), 0) << ReadFile(top_ + "/cli.err");
  const std::string end = " end reason=0 files=" + std::to_string(kFiles);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(top_ + "/vmscan.rec").find(end) != std::string::npos; }, 300));

  // Each is answered at once and queued for the main loop; the TERM comes
  // while they wait there (one of them, perhaps, waiting for the events).
  for (int i = 0; i < kReloads; ++i) ASSERT_EQ(Cli("update-engine"), 0) << ReadFile(top_ + "/cli.err");
  StopUnderMonitor();

  const std::string log = Log();
  EXPECT_NE(log.find("[DAEMON] Child process exited with status 0"), std::string::npos) << Tail(log);
  ASSERT_NO_FATAL_FAILURE(ExpectOrderedShutdown(log));
  // Each reload is accounted for: done or put off before the stop, ended by
  // it while in progress, or dropped unread.
  const size_t stop = log.find("[MODULE] The stop has begun");
  ASSERT_NE(stop, std::string::npos) << Tail(log);
  const std::string before = log.substr(0, stop), after = log.substr(stop);
  const std::string lib = LibDir() + "libzorq_scanctrl.so";
  const size_t done = Count(before, lib + "(4706304)) done"),
               put_off = Count(before, lib + " put off: events in flight not released"),
               ended =
                   Count(after, lib + " refused: the modules are stopping") + Count(after, lib + " ended by the stop"),
               dropped = Count(after, "[MAIN] Reload of module 0x0047d000 dropped: the stop has begun");
  EXPECT_EQ(done + put_off + ended + dropped, static_cast<size_t>(kReloads)) << Tail(log);
  EXPECT_LE(ended, 1u) << Tail(log);
  EXPECT_GT(dropped, 0u) << "none was left queued at the TERM\n" << Tail(log);
  EXPECT_EQ(Count(after, "put off"), 0u) << "a reload waited inside the stop\n" << Tail(log);
  EXPECT_EQ(Count(after, ")) done"), 0u) << "a reload ran inside the stop\n" << Tail(log);
}

}  // namespace
}  // namespace e2e
