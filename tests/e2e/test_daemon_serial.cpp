#include "daemon_harness.h"

#include <algorithm>

namespace e2e {
namespace {

using Foreground = Daemon;
using Monitored = Daemon;

TEST_F(Foreground, StartsServesAndStopsInOrder) {
  WriteIni("", "on_ready=stop");
  EXPECT_EQ(Run({"-n"}), 0);
  std::string log = Log();
  EXPECT_NE(log.find("Reload all config done"), std::string::npos);
  EXPECT_NE(log.find("Change ZORQ state ready done"), std::string::npos);
  EXPECT_NE(log.find("event is received. exit application"), std::string::npos);
  EXPECT_EQ(ProbeRecord(),
            "init\nstart\nreceive 0x0013200e\nreceive 0x00119016\nready:stop\nnotify_stop\nstop\ndestroy\n");
  // The hooks are released before any module stops.
  size_t hooks = log.find("[DISPATCHER] hooks disabled");
  size_t stop = log.find("[MODULE] Stop module " + LibDir() + "libzorq_cmd_probe.so");
  ASSERT_NE(hooks, std::string::npos);
  ASSERT_NE(stop, std::string::npos);
  EXPECT_LT(hooks, stop);
  EXPECT_EQ(ReadFile(dir_ + "/hc.rec"), "InitHCEngine\nFiniHCEngine\n");
  EXPECT_NE(ReadFile(dir_ + "/modules.dmp"), "");
  EXPECT_NE(log.find("[OSSL] cleanup done"), std::string::npos);
}

// Scan control builds its first object from the configuration the command
// handler publishes: one purge reaches the real-time hook, and the host's
// configuration id comes back to a query.
TEST_F(Foreground, ScanControlTakesTheRepublishedConfiguration) {
  std::string pattern = Root() + "/var/opt/zd_agent/am/mzq$sig.001";
  ASSERT_EQ(system(("cp '" + pattern + "' '" + dir_ + "/'").c_str()), 0);
  {
    std::ofstream out(dir_ + "/zd_am.ini");
    out << "main=debug_level=7\n"
        << LibDir() << "libzorq_cmd_probe.so=record=" << dir_ << "/probe.rec,config_id=77,query=2,on_ready=stop\n"
        << LibDir() << "libzorq_rthook_probe.so=record=" << dir_ << "/hook.rec\n";
  }
  EXPECT_EQ(Run({"-n"}), 0);
  EXPECT_EQ(Count(ReadFile(dir_ + "/hook.rec"), "receive 0x00319000 0x00319003\n"), 1u) << ReadFile(dir_ + "/hook.rec");
  EXPECT_NE(ProbeRecord().find("\nquery 0000-0000-0000 2 77\nready:stop\n"), std::string::npos) << ProbeRecord();
  EXPECT_NE(Log().find("SCTRL_STATE_INIT send Purge cache event!"), std::string::npos);
}

// The watchdog's countdown and its last line reach the log before it ends
// the process; the other tests' "no last line" means the shutdown beat it.
TEST_F(Foreground, WatchdogEndsAHangingShutdownWithStatus1) {
  for (int t : {0, 2, 3}) {
    SCOPED_TRACE("exit timeout " + std::to_string(t));
    unlink((dir_ + "/zd_am.log").c_str());
    unlink((dir_ + "/probe.rec").c_str());
    WriteIni("zorq_exit_timeout=" + std::to_string(t), "on_ready=stop,stop_sleep=20");
    EXPECT_EQ(Run({"-n"}), 1);
    EXPECT_EQ(Count(ProbeRecord(), "\nstop\n"), 0u) << "ended before the module's stop returned";
    const std::string log = Log();
    size_t at = log.find("[MainExit] >> main_exit Countdown " + std::to_string(t) + " | ");
    ASSERT_NE(at, std::string::npos) << log;
    for (int n = t; n >= 1; --n) {
      at = log.find("[MainExit] Countdown " + std::to_string(n) + "/" + std::to_string(t) + " seconds ...", at);
      ASSERT_NE(at, std::string::npos) << n << "\n" << log;
    }
    EXPECT_EQ(Count(log, "[MainExit] Countdown "), static_cast<size_t>(t)) << log;
    EXPECT_NE(log.find("[MainExit] << main_exit | ", at), std::string::npos) << log;
  }
}

TEST_F(Foreground, StartUpFailures) {
  // Once modules are loaded, a failure stops and unloads them before the
  // process ends, with the log still running.
  const struct {
    std::vector<std::string> args;
    const char *env;
    const char *line;
    const char *probe;  // how the command-handler stand-in's calls end
  } cases[] = {
      {{"-n", "-F"}, nullptr, "FIPS mode requested but the FIPS provider is not available", ""},
      // Started: notified, stopped, destroyed (the state-ready event goes
      // asynchronously and may be handled after the notice).
      {{"-n"}, "ZD_HC_FAIL=init", "Init HC engine failed", "\nstop\ndestroy\n"},
      // A module above the stand-in fails to load: the ones loaded before it
      // are destroyed, never started.
      {{"-n"}, "ZD_ZDINV_FAIL=init:-5", "Init plugins failed, abort", "init\ndestroy\n"},
  };
  for (const auto &c : cases) {
    unlink((dir_ + "/zd_am.log").c_str());
    unlink((dir_ + "/probe.rec").c_str());
    env_.clear();
    if (c.env) {
      std::string kv = c.env;
      env_.push_back({kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1)});
    }
    EXPECT_EQ(Run(c.args), 1) << c.line;
    env_.clear();
    std::string log = Log();
    size_t failed = log.find(c.line);
    EXPECT_NE(failed, std::string::npos) << c.line;
    std::string probe = ProbeRecord();
    // The state-ready event is sent asynchronously, so its lines may fall
    // anywhere before the destroy: the calls' order is read without them.
    std::string calls = probe;
    for (const char *async : {"receive 0x00119016\n", "ready:none\n"}) {
      size_t at = calls.find(async);
      if (at != std::string::npos) calls.erase(at, strlen(async));
    }
    EXPECT_EQ(calls.substr(calls.size() - std::min(calls.size(), strlen(c.probe))), c.probe) << probe;
    EXPECT_EQ(probe.empty(), !*c.probe) << probe;
    if (probe.find("\nstart\n") != std::string::npos) {
      EXPECT_LT(probe.find("\nnotify_stop\n"), probe.rfind("\nstop\n")) << probe;
    }
    if (*c.probe) {
      size_t released = log.find("[MODULE] Release all modules done");
      EXPECT_NE(released, std::string::npos) << c.line;
      EXPECT_GT(released, failed) << c.line;
    }
  }
  // No mapping in the working directory: the modules cannot be named.
  unlink((dir_ + "/feature_set_mapping.cfg").c_str());
  unlink((dir_ + "/probe.rec").c_str());
  EXPECT_EQ(Run({"-n"}), 1);
  EXPECT_EQ(ProbeRecord(), "");
}

TEST_F(Foreground, ThreadPoolChangeLeavesReason3) {
  WriteIni("", "on_ready=restart");
  EXPECT_EQ(Run({"-n"}), 0);
  EXPECT_NE(Log().find("Change thread pool mode, exit application"), std::string::npos);
  EXPECT_EQ(StatesWord(144), 3);
  EXPECT_EQ(StatesWord(156), 1);
}

TEST_F(Monitored, TermStopsWorkerAndMonitor) {
  StartUnderMonitor();
  pid_t monitor = MonitorPid();
  ASSERT_EQ(kill(monitor, SIGTERM), 0);
  ASSERT_TRUE(WaitMonitorEnd()) << Log();
  std::string log = Log();
  EXPECT_NE(log.find("[DAEMON] Child process exited with status 0"), std::string::npos);
  EXPECT_LT(log.find("[DISPATCHER] hooks disabled"),
            log.find("[MODULE] Stop module " + LibDir() + "libzorq_cmd_probe.so"));
  EXPECT_EQ(Count(log, "do restart trashing control"), 1u) << "no second worker";
  EXPECT_NE(log.find("[DAEMON] signal:15 doing"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return access(PidFile().c_str(), F_OK) != 0; })) << "the monitor removes its pid file";
}

TEST_F(Monitored, CrashedWorkerIsRestartedAfterCleanUp) {
  StartUnderMonitor();
  ASSERT_EQ(kill(WorkerPid(), SIGSEGV), 0);
  ASSERT_TRUE(WaitFor([&] { return Count(Log(), "Change ZORQ state ready done") >= 2; })) << Log();
  std::string log = Log();
  // The fatal handler ends the worker through abort.
  EXPECT_NE(log.find("[DAEMON] Child process terminated by signal: 6"), std::string::npos);
  EXPECT_NE(log.find("[DAEMON] Delaying 1000ms before restart 1"), std::string::npos);
  std::string cleanup = CleanupRecord();
  EXPECT_EQ(Count(cleanup, "ZORQ_CORE_MAX=3 ZORQ_BT_MAX=10 ZORQ_GDB_BT_MAX=10\n"), 2u) << cleanup;

  // A second crash within the minute waits twice as long.
  ASSERT_EQ(kill(WorkerPid(), SIGSEGV), 0);
  ASSERT_TRUE(WaitFor([&] { return Count(Log(), "Change ZORQ state ready done") >= 3; })) << Log();
  EXPECT_NE(Log().find("[DAEMON] Delaying 2000ms before restart 2"), std::string::npos);

  ASSERT_EQ(kill(MonitorPid(), SIGTERM), 0);
  EXPECT_TRUE(WaitMonitorEnd());
}

TEST_F(Monitored, KilledWorkerIsNotRestarted) {
  StartUnderMonitor();
  ASSERT_EQ(kill(WorkerPid(), SIGKILL), 0);
  ASSERT_TRUE(WaitMonitorEnd()) << Log();
  EXPECT_NE(Log().find("[DAEMON] Child process terminated by force kill"), std::string::npos);
  EXPECT_EQ(Count(Log(), "do restart trashing control"), 1u);
  EXPECT_TRUE(WaitFor([&] { return access(PidFile().c_str(), F_OK) != 0; }));
}

TEST_F(Monitored, ThreadPoolChangeRestartsWorkerOnce) {
  WriteIni("", "on_ready=restart,once=" + dir_ + "/restarted");
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return Count(Log(), "Change ZORQ state ready done") >= 2; })) << Log();
  std::string log = Log();
  EXPECT_NE(log.find("[DAEMON] Restart child process due to Change Thread Pool detected"), std::string::npos);
  EXPECT_EQ(StatesWord(156), 1) << "counter of reason 3";
  EXPECT_EQ(StatesWord(144), 0) << "the monitor clears the reason it acted on";

  // The restarted worker ends normally: without a reason, no new worker.
  ASSERT_EQ(kill(WorkerPid(), SIGTERM), 0);
  ASSERT_TRUE(WaitMonitorEnd()) << Log();
  EXPECT_EQ(Count(Log(), "do restart trashing control"), 2u);
}

TEST_F(Monitored, ReasonOfACrashedWorkerRestartsNoLaterOne) {
  // The first worker leaves reason 3 and then dies by a signal: restarted
  // for the signal, and the reason is gone with it.
  // The first worker may die before its main thread says it is ready.
  WriteIni("", "on_ready=reason_crash,once=" + dir_ + "/crashed");
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(WaitFor([&] {
    std::string log = Log();
    size_t crash = log.find("[DAEMON] Child process terminated by signal: 6");
    return crash != std::string::npos && log.find("Change ZORQ state ready done", crash) != std::string::npos;
  })) << Log();
  EXPECT_EQ(StatesWord(144), 0);
  ASSERT_EQ(kill(WorkerPid(), SIGTERM), 0);
  ASSERT_TRUE(WaitMonitorEnd()) << Log();
  EXPECT_EQ(Log().find("Restart child process due to"), std::string::npos);
  EXPECT_EQ(Count(Log(), "do restart trashing control"), 2u);
}

// A TERM while the monitor waits to restart a crashing worker ends the
// wait at once: a service manager's stop does not sit out 8 or 64 seconds.
// The monitor ends as after any TERM (status 0, its last line, no pid file)
// and starts no worker.
TEST_F(Monitored, TermDuringARestartDelayEndsTheMonitorAtOnce) {
  // The monitor becomes this process's child, so that its status is seen.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unreaper {
    ~Unreaper() {
      prctl(PR_SET_CHILD_SUBREAPER, 0);
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
  } unreaper;
  WriteIni("", "on_ready=crash");
  const struct { int ms, restart; } cases[] = {{8000, 4}, {64000, 7}};
  for (const auto &c : cases) {
    const std::string delaying =
        "[DAEMON] Delaying " + std::to_string(c.ms) + "ms before restart " + std::to_string(c.restart);
    SCOPED_TRACE(delaying);
    unlink((dir_ + "/zd_am.log").c_str());
    ASSERT_EQ(Run({}), 0);
    ASSERT_TRUE(WaitFor([&] { return Log().find(delaying) != std::string::npos; }, 300)) << Log();
    const pid_t monitor = MonitorPid();
    ASSERT_GT(monitor, 0);
    const size_t forks = Count(Log(), "[DAEMON] fork child is doing");
    ASSERT_EQ(kill(monitor, SIGTERM), 0);
    int status = -1;
    // Ended well before the delay would have run out.
    const bool ended = WaitFor([&] { return waitpid(monitor, &status, WNOHANG) == monitor; }, c.ms / 2000);
    EXPECT_TRUE(ended) << "the monitor sat out the delay";
    if (!ended) {
      ASSERT_EQ(waitpid(monitor, &status, 0), monitor);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string log = Log();
    const size_t delayed = log.find(delaying);
    EXPECT_NE(log.find("[DAEMON] signal:15 doing", delayed), std::string::npos) << log;
    EXPECT_NE(log.find("Monitor process " + std::to_string(monitor) + "(", delayed), std::string::npos) << log;
    EXPECT_EQ(Count(log, "[DAEMON] fork child is doing"), forks) << "a worker started after the stop";
    EXPECT_NE(access(PidFile().c_str(), F_OK), 0) << "the monitor removes its pid file";
  }
}

TEST_F(Monitored, WorkerLeavesWhenMonitorDies) {
  StartUnderMonitor();
  pid_t worker = WorkerPid();
  pid_t monitor = MonitorPid();
  ASSERT_EQ(kill(monitor, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return Log().find("break mainloop") != std::string::npos; })) << Log();
  EXPECT_TRUE(WaitFor([&] { return !Alive(worker); }));
  // The worker removes the pid file the killed monitor left behind.
  EXPECT_TRUE(WaitFor([&] { return access(PidFile().c_str(), F_OK) != 0; })) << Log();
  EXPECT_NE(Log().find("monitor is gone, delete pid file."), std::string::npos) << Log();

  // A pid file that names another process is not the worker's to remove.
  StartUnderMonitor();
  worker = WorkerPid();
  monitor = MonitorPid();
  ASSERT_GT(monitor, 0);
  FILE *f = fopen(PidFile().c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "%d\n", (int)getpid());
  fclose(f);
  ASSERT_EQ(kill(monitor, SIGKILL), 0);
  EXPECT_TRUE(WaitFor([&] { return !Alive(worker); }));
  EXPECT_EQ(MonitorPid(), getpid());
  unlink(PidFile().c_str());
}

TEST_F(Monitored, SecondInstanceRefusesToStart) {
  StartUnderMonitor();
  pid_t monitor = MonitorPid();
  EXPECT_EQ(Run({}), 1);
  // Named by the pid file, before the line that it ends.
  const std::string log = Log(), running = "Error: " + PidFile() + " (" + std::to_string(monitor) + ") is running.";
  EXPECT_NE(log.find(running), std::string::npos) << log;
  EXPECT_LT(log.find(running), log.rfind("another zd_am process is already running, exiting")) << log;
  EXPECT_NE(Stderr().find("another zd_am process is already running, exiting"), std::string::npos) << Stderr();
  EXPECT_EQ(MonitorPid(), monitor);
  EXPECT_TRUE(Alive(monitor));
}

TEST_F(Monitored, StalePidFileIsReplaced) {
  // Live processes that are not the daemon: this test, and one whose
  // command line only begins with the daemon's path.
  pid_t lookalike = fork();
  if (lookalike == 0) {
    std::string name = Binary() + "_other";
    execl("/bin/sleep", name.c_str(), "60", (char *)nullptr);
    _exit(127);
  }
  ASSERT_GT(lookalike, 0);
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile("/proc/" + std::to_string(lookalike) + "/cmdline").find("_other") != std::string::npos; }));
  for (pid_t stale : {getpid(), lookalike}) {
    FILE *f = fopen(PidFile().c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%d\n", (int)stale);
    fclose(f);
    unlink((dir_ + "/zd_am.log").c_str());
    StartUnderMonitor();
    EXPECT_NE(MonitorPid(), stale);
    EXPECT_NE(Log().find("is not running, and delete the file."), std::string::npos);
    StopUnderMonitor();
    ASSERT_TRUE(WaitFor([&] { return access(PidFile().c_str(), F_OK) != 0; }));
  }
  kill(lookalike, SIGKILL);
  waitpid(lookalike, nullptr, 0);
}

}  // namespace
}  // namespace e2e
