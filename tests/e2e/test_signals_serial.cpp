// The worker's signals as an operator or a broken machine sends them: the
// stop and level signals reach the main thread only, none cuts the ordered
// shutdown short, and an abort from outside ends the worker as a crash.
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>

#include <algorithm>

#include "daemon_harness.h"

namespace e2e {
namespace {

using Signals = Daemon;

// The threads of a process, the main thread first.
std::vector<pid_t> Threads(pid_t pid) {
  std::vector<pid_t> tids;
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!d) return tids;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(atoi(e->d_name)));
  closedir(d);
  std::sort(tids.begin(), tids.end(), [pid](pid_t a, pid_t b) { return a == pid || (b != pid && a < b); });
  return tids;
}

// The threads other than the main one that take INT, TERM, USR1 or USR2,
// with their names; empty when every one blocks the four.
std::string ThreadsTakingStopSignals(pid_t pid) {
  const unsigned long long four =
      (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGUSR1 - 1)) | (1ull << (SIGUSR2 - 1));
  std::string open;
  for (pid_t tid : Threads(pid)) {
    if (tid == pid) continue;
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    const std::string status = ReadFile(task + "/status");
    const size_t at = status.find("SigBlk:");
    if (at == std::string::npos) continue;  // gone meanwhile
    const unsigned long long blocked = strtoull(status.c_str() + at + 7, nullptr, 16);
    if ((blocked & four) != four) open += std::to_string(tid) + ":" + ReadFile(task + "/comm");
  }
  return open;
}

TEST_F(Signals, OnlyTheMainThreadTakesStopAndLevelSignalsAlsoAfterAReload) {
  ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
  StartUnderMonitor();
  const pid_t worker = WorkerPid();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  EXPECT_GT(Threads(worker).size(), 2u);
  EXPECT_EQ(ThreadsTakingStopSignals(worker), "");

  // A new engine: scan control is stopped, loaded and started again from
  // the main loop, with threads of its own.
  const size_t reloads = Count(Log(), "libzorq_scanctrl.so(4706304)) done");
  ASSERT_EQ(RunAgentCli(dir_, "update-engine", dir_), 0) << ReadFile(dir_ + "/cli.err");
  ASSERT_TRUE(WaitFor([&] { return Count(Log(), "libzorq_scanctrl.so(4706304)) done") > reloads; })) << Log();
  ASSERT_EQ(RunAgentCli(dir_, "status", dir_), 0);
  EXPECT_EQ(ThreadsTakingStopSignals(worker), "");

  // The level signals still reach the main thread and take effect.
  ASSERT_EQ(kill(worker, SIGUSR2), 0);
  EXPECT_TRUE(WaitFor([&] { return Log().find("debug_level changed: 7->6") != std::string::npos; })) << Log();
  StopUnderMonitor();
}

// A burst of stop and level signals while a module's stop is slow, and
// USR1 straight to every thread but the main one (the exit watchdog among
// them): the shutdown runs to its end and the worker ends with 0.
TEST_F(Signals, NoSignalCutsTheShutdownShort) {
  WriteIni("zorq_exit_timeout=30", "on_ready=stop,stop_sleep=2");
  const pid_t pid = Spawn({"-n"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor([&] { return ProbeRecord().find("stop_sleep\n") != std::string::npos; })) << Log();
  ASSERT_TRUE(WaitFor([&] { return Log().find("Create main_exit thread successfully") != std::string::npos; }));
  for (int round = 0; round < 300 && Alive(pid); ++round) {
    for (int sig : {SIGTERM, SIGUSR1, SIGUSR2}) kill(pid, sig);
    for (pid_t tid : Threads(pid))
      if (tid != pid) syscall(SYS_tgkill, pid, tid, SIGUSR1);
    // Spread over the slow stop, so that the signals are not merged.
    usleep(2000);
  }
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120)) << Log();
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << Log();
  const std::string probe = ProbeRecord(), log = Log();
  EXPECT_NE(probe.find("\nstop_sleep\nstop\ndestroy\n"), std::string::npos) << probe;
  // The watchdog counted, and its last line, which it writes before it
  // ends the process, never came: the shutdown ended first.
  EXPECT_NE(log.find("[MainExit] >> main_exit Countdown 30"), std::string::npos) << log;
  EXPECT_EQ(log.find("[MainExit] << main_exit"), std::string::npos) << "the watchdog ended the worker";
  EXPECT_NE(log.find("[OSSL] cleanup done"), std::string::npos);
  EXPECT_NE(log.find("] | end | "), std::string::npos) << "the log drained to its last line";
}

// An abort sent from outside ends the worker by the signal, as abort()
// inside it does: the monitor restarts it as after a crash.
TEST_F(Signals, AbortFromOutsideEndsTheWorkerAsACrash) {
  StartUnderMonitor();
  ASSERT_EQ(kill(WorkerPid(), SIGABRT), 0);
  ASSERT_TRUE(WaitFor([&] { return Count(Log(), "Change ZORQ state ready done") >= 2; })) << Log();
  EXPECT_NE(Log().find("[DAEMON] Child process terminated by signal: 6"), std::string::npos) << Log();
  StopUnderMonitor();

  // Without a monitor the process ends by the signal too.
  unlink((dir_ + "/zd_am.log").c_str());
  const pid_t pid = Spawn({"-n"});
  ASSERT_TRUE(WaitFor([&] { return Log().find("Change ZORQ state ready done") != std::string::npos; })) << Log();
  ASSERT_EQ(kill(pid, SIGABRT), 0);
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
}

}  // namespace
}  // namespace e2e
