// zd_agent_cli as a user runs it, against zd_am with the shipped mapping
// (the real command handler): every exit status, and the configuration
// documents of the demo stored and applied.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "daemon_harness.h"

namespace e2e {
namespace {

std::string CliPath() { return Root() + "/opt/zd_agent/zd_agent_cli"; }

void WriteFile(const std::string &path, const std::string &data) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

struct CliRun {
  int status;
  std::string out, err;
};

class AgentCli : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg"}));
  }
  CliRun Cli(const std::string &args) {
    std::string cmd = CliPath() + " " + args + " >'" + dir_ + "/cli.out' 2>'" + dir_ + "/cli.err'";
    int st = system(cmd.c_str());
    return CliRun{WIFEXITED(st) ? WEXITSTATUS(st) : -1, ReadFile(dir_ + "/cli.out"), ReadFile(dir_ + "/cli.err")};
  }
};

TEST_F(AgentCli, ExitStatusesAndReadiness) {
  // Usage errors come before any connection.
  for (const char *args : {"", "nosuch", "global-config", "ready extra", "raw", "raw x", "raw 1 /no/such/file",
                           "-v 012345678901234567890123456789012345678901234567 ready", "-q ready"})
    EXPECT_EQ(Cli(std::string("-w '") + dir_ + "' " + args).status, 2) << args;
  CliRun r = Cli("-w '" + dir_ + "' ready");
  EXPECT_EQ(r.status, 3) << r.err;  // no daemon yet
  EXPECT_NE(r.err.find("cannot connect"), std::string::npos);

  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  r = Cli("-w '" + dir_ + "' ready");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "<ZdvaStatus zdamModulesReady=\"true\"/>\n");
  EXPECT_EQ(r.err, "rc=0 length=37\n");
  r = Cli("-s '" + dir_ + "/am_cmd_socket' -x ready");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 10), "3c5a647661");  // "<Zdva" in hex
  r = Cli("-w '" + dir_ + "' raw 50");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "rc=-1 length=0\n");
  r = Cli("-w '" + dir_ + "' vm-config /dev/null");  // empty body: refused
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(Log().find("Create cmd_handler_main_thread to accept IPC commands"), std::string::npos);
  StopUnderMonitor();
  EXPECT_EQ(Log().find("still busy"), std::string::npos);
}

TEST_F(AgentCli, ThousandConnectionsEachAnsweredTwice) {
  struct rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < 2048) GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
  lim.rlim_cur = lim.rlim_max < 4096 ? lim.rlim_max : 4096;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);  // the daemon inherits it
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  std::string path = dir_ + "/am_cmd_socket";
  std::vector<int> fds;
  // Both requests go out at once: a connection waits at most its idle time
  // for the first byte of a request, and opening the later connections may
  // take longer than that on a slow (instrumented) build.
  for (int i = 0; i < 1000; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0) << i;
    struct timeval tv = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    fds.push_back(fd);
    unsigned char rq[2][68] = {};
    for (int round = 0; round < 2; ++round) {
      uint32_t seq = static_cast<uint32_t>(i * 2 + round);
      int32_t code = 10;
      memcpy(rq[round] + 4, &seq, 4);
      memcpy(rq[round] + 8, &code, 4);
    }
    ASSERT_EQ(send(fd, rq, sizeof(rq), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(rq))) << i;
  }
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < fds.size(); ++i) {
      unsigned char rsp[12];
      ASSERT_EQ(recv(fds[i], rsp, sizeof(rsp), MSG_WAITALL), 12) << i << " round " << round;
      uint32_t seq, length;
      int32_t rc;
      memcpy(&seq, rsp, 4);
      memcpy(&rc, rsp + 4, 4);
      memcpy(&length, rsp + 8, 4);
      EXPECT_EQ(seq, i * 2 + round);
      EXPECT_EQ(rc, 0);
      std::string body(length, '\0');
      ASSERT_EQ(recv(fds[i], &body[0], length, MSG_WAITALL), static_cast<ssize_t>(length));
    }
  }
  for (int fd : fds) close(fd);
  StopUnderMonitor();
}

// A privileged peer holds 5,000 connections open and sends nothing: the
// worker serves at most its cap of threads at a time, takes the thread of
// an idle one back for a connection that waits, and so answers the agent's
// `ready` while they are all still held.
TEST_F(AgentCli, HeldOpenConnectionsNeitherUseUpThreadsNorKeepReadyOut) {
  const size_t kHeld = 5000;
  struct rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < kHeld + 200) GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
  lim.rlim_cur = lim.rlim_max < 8192 ? lim.rlim_max : 8192;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  const std::string status = "/proc/" + std::to_string(WorkerPid()) + "/status";
  auto threads = [&] {
    std::string s = ReadFile(status);
    size_t p = s.find("Threads:");
    return p == std::string::npos ? -1 : atoi(s.c_str() + p + 8);
  };
  const int idle_threads = threads();
  ASSERT_GT(idle_threads, 0);

  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s", (dir_ + "/am_cmd_socket").c_str());
  std::vector<int> fds;
  std::atomic<size_t> held{0};
  std::atomic<int> most{idle_threads}, error{0};
  std::atomic<bool> quit{false};
  // Non-blocking: a full backlog says EAGAIN, and the peer tries again.
  std::thread peer([&] {
    while (fds.size() < kHeld && !quit) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      while (!quit && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        if (errno != EAGAIN) {
          error = errno;
          quit = true;
        }
        usleep(1000);
      }
      fds.push_back(fd);
      held = fds.size();
      if (fds.size() % 20 == 0) most = std::max(most.load(), threads());
    }
  });
  // Well past the cap and the backlog: every thread serves a peer's
  // connection when the agent asks.
  EXPECT_TRUE(WaitFor([&] { return held >= 300 || quit; }, 120));
  // Bounded: a starved client would wait in its connect for ever.
  std::string cmd =
      "timeout 120 " + CliPath() + " -w '" + dir_ + "' ready >'" + dir_ + "/cli.out' 2>'" + dir_ + "/cli.err'";
  int st = system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << ReadFile(dir_ + "/cli.err") << Log();
  EXPECT_EQ(ReadFile(dir_ + "/cli.out"), "<ZdvaStatus zdamModulesReady=\"true\"/>\n");
  EXPECT_TRUE(WaitFor([&] { return held == kHeld || quit; }, 300));
  quit = true;
  peer.join();
  EXPECT_EQ(error.load(), 0) << strerror(error.load());
  EXPECT_EQ(held.load(), kHeld);
  EXPECT_LE(most.load(), idle_threads + 64 + 8);
  for (int fd : fds) close(fd);
  EXPECT_EQ(Log().find("could not start a thread"), std::string::npos) << Log();
  EXPECT_NE(Log().find(" idle connections closed for them"), std::string::npos);
  EXPECT_EQ(Cli("-w '" + dir_ + "' ready").status, 0);
  StopUnderMonitor();
}

TEST_F(AgentCli, ShutdownEndsWorkerAndMonitor) {
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  // A second connection left open must not hold the stop up.
  int open_fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s", (dir_ + "/am_cmd_socket").c_str());
  ASSERT_EQ(connect(open_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  size_t forks = Count(Log(), "[DAEMON] fork child process ");
  CliRun r = Cli("-w '" + dir_ + "' shutdown");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "rc=0 length=0\n");
  ASSERT_TRUE(WaitMonitorEnd()) << Log();
  close(open_fd);
  EXPECT_EQ(Count(Log(), "[DAEMON] fork child process "), forks);
  EXPECT_NE(Log().find("[CmdHandler] Stop IPC channel, ZORQ is going to shutdown"), std::string::npos);
  EXPECT_EQ(Log().find("signal:11"), std::string::npos);
}

TEST_F(AgentCli, NoResponse) {
  // A socket that takes the request and closes.
  std::string path = dir_ + "/mute";
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(s, 1), 0);
  std::thread t([s] {
    int c = accept(s, nullptr, nullptr);
    char buf[68];
    if (recv(c, buf, sizeof(buf), MSG_WAITALL) < 0) {
    }
    close(c);
  });
  CliRun r = Cli("-s '" + path + "' ready");
  t.join();
  close(s);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("no response"), std::string::npos);
}

TEST_F(AgentCli, DemoDocumentsStoredAndApplied) {
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  std::string demo = std::string(ZD_TEST_SOURCE_DIR) + "/data/demo/";
  CliRun r = Cli("-w '" + dir_ + "' global-config '" + demo + "AmGlobalConfig.xml'");
  EXPECT_EQ(r.status, 0) << r.err << Log();
  std::string stored = ReadFile(dir_ + "/amgblcfg.xml");
  EXPECT_NE(stored.find("databaseKey=\"$crypto$"), std::string::npos) << stored;
  EXPECT_NE(stored.find("password=\"$crypto$"), std::string::npos);
  EXPECT_EQ(stored.find("demo-proxy-password"), std::string::npos);
  EXPECT_EQ(stored.find("demo-database-key"), std::string::npos);
  r = Cli("-w '" + dir_ + "' -v 0000-0000-0000 vm-config '" + demo + "AmSecurityConfig.xml'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "rc=0 length=0\n");
  EXPECT_EQ(Cli("-w '" + dir_ + "' -v ../x vm-config '" + demo + "AmSecurityConfig.xml'").status, 1);
  // The stored global configuration comes back at the next start.
  StopUnderMonitor();
  size_t before = Count(Log(), "cmd_handler - am_set_global_config()");
  StartUnderMonitor();
  EXPECT_TRUE(WaitFor([&] { return Count(Log(), "cmd_handler - am_set_global_config()") > before; })) << Log();
  EXPECT_EQ(Count(Log(), "[AMCMDIPC] could not decrypt"), 0u);
  StopUnderMonitor();
}

// A readable document that the conversion refuses never replaces the
// stored one: after a restart the good configuration is still applied.
TEST_F(AgentCli, RefusedConfigurationKeepsTheGoodOneAcrossARestart) {
  WriteIni("debug_level=8", "");  // scan control's dump of what it applied
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  const std::string good = std::string(ZD_TEST_SOURCE_DIR) + "/data/demo/AmGlobalConfig.xml";
  const std::string kApplied = "[SCAN] max_quarantined_space_mb = 64";
  CliRun r = Cli("-w '" + dir_ + "' global-config '" + good + "'");
  ASSERT_EQ(r.status, 0) << r.err << Log();
  ASSERT_TRUE(WaitFor([&] { return Log().find(kApplied) != std::string::npos; })) << Log();
  const std::string stored = ReadFile(dir_ + "/amgblcfg.xml");
  ASSERT_NE(stored.find("maxQuarantinedSpaceMB=\"64\""), std::string::npos) << stored;

  WriteFile(dir_ + "/empty.xml", "<AmGlobalConfig/>");
  r = Cli("-w '" + dir_ + "' global-config '" + dir_ + "/empty.xml'");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "rc=-1 length=0\n");
  EXPECT_TRUE(WaitFor([&] { return Log().find("amgblcfg.xml kept as it was") != std::string::npos; })) << Log();
  EXPECT_EQ(ReadFile(dir_ + "/amgblcfg.xml"), stored);

  StopUnderMonitor();
  const std::string before = Log();
  StartUnderMonitor();
  EXPECT_TRUE(WaitFor([&] { return Count(Log(), kApplied) > Count(before, kApplied); })) << Log();
  const std::string after = Log().substr(before.size());
  EXPECT_EQ(after.find("invalid global_config"), std::string::npos) << after;
  EXPECT_EQ(after.find("[AMCMDIPC] could not load global config"), std::string::npos) << after;
  EXPECT_EQ(ReadFile(dir_ + "/amgblcfg.xml"), stored);
  StopUnderMonitor();
}

// What an agent reads from a running daemon: the status, the metrics
// report of the worker itself, and the on-demand scan's report when the
// real-time scan module gives no answer.
TEST_F(AgentCli, StatusMetricsAndSyncScan) {
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  const std::string w = "-w '" + dir_ + "' ";
  CliRun r = Cli(w + "status");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("<AmStatus "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("moduleStatus"), std::string::npos);

  r = Cli(w + "metrics");
  ASSERT_EQ(r.status, 0) << r.err;
  WriteFile(dir_ + "/metrics.xml", r.out);
  auto sh = [](const std::string &cmd) {
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof(buf), p)) out += buf;
    if (p) pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  auto x = [&](const std::string &attr) {
    return sh("xmllint --xpath 'string(/MetricsEvent/Platform/ProcessStatus/@" + attr + ")' '" + dir_ +
              "/metrics.xml'");
  };
  pid_t worker = WorkerPid();
  EXPECT_EQ(x("pid"), std::to_string(worker));
  EXPECT_EQ(x("ppid"), std::to_string(MonitorPid()));
  long long vsz = atoll(sh("awk '/^VmSize:/ {print $2}' /proc/" + std::to_string(worker) + "/status").c_str());
  long long rss = atoll(sh("awk '/^VmRSS:/ {print $2}' /proc/" + std::to_string(worker) + "/status").c_str());
  long long got_vsz = atoll(x("virtualMemSizeInKb").c_str()), got_rss = atoll(x("physicalMemSizeInKb").c_str());
  if (vsz < 0x7fffffffLL) {  // an address-sanitised worker is beyond the report's 32 bits
    EXPECT_NEAR(static_cast<double>(got_vsz), static_cast<double>(vsz), 65536.0);
    EXPECT_NEAR(static_cast<double>(got_rss), static_cast<double>(rss), 16384.0);
  }
  EXPECT_GT(got_rss, 0);

  std::string req = "{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":3,\"fileLists\":[\"/etc/hostname\"]}";
  WriteFile(dir_ + "/req.json", req);
  r = Cli(w + "scan-sync '" + dir_ + "/req.json'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.find("{\"errorCode\":255,") == 0 || r.out.find("{\"errorCode\":251,") == 0) << r.out;
  WriteFile(dir_ + "/bad.json", "\xC3(");
  r = Cli(w + "scan-sync '" + dir_ + "/bad.json'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("{\"errorCode\":254,"), 0u) << r.out;
  // No SAP module answers its statistics; code 40 without a body.
  EXPECT_EQ(Cli(w + "sap-status").status, 1);
  EXPECT_EQ(Cli(w + "raw 40 /dev/null").status, 1);
  EXPECT_TRUE(WaitFor([&] { return Log().find("Empty request") != std::string::npos; }));  // the log is written behind
  // A new engine: the main loop reloads scan control after the answer.
  size_t reloads = Count(Log(), "libzorq_scanctrl.so(4706304)) done");
  EXPECT_EQ(Cli(w + "update-engine").status, 0);
  EXPECT_TRUE(WaitFor([&] { return Count(Log(), "libzorq_scanctrl.so(4706304)) done") > reloads; })) << Log();
  EXPECT_NE(Log().find("[MODULE] Reload module("), std::string::npos);
  StopUnderMonitor();
}

}  // namespace
}  // namespace e2e
