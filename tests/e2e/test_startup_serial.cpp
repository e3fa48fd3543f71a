// The start-up on the target's file systems and against what a user or a
// broken machine leaves in its way: preallocation refused, FIFOs where
// files are read, settings that would switch the product off, and the
// paths a user gives on the command line.
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "daemon_harness.h"
#include "zorq_test_support.h"

namespace e2e {
namespace {

using Startup = Daemon;

const std::string kStop = "on_ready=stop";

// Where the file system has no preallocation (ZFS), the file's bytes are
// written instead; a write that fails is still the clear error.
TEST_F(Startup, StatesFileWithoutPreallocation) {
  WriteIni("", kStop);
  const char *asan = getenv("ASAN_OPTIONS");
  const std::string asan_opts = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    const char *line;
  } cases[] = {
      {{{"ZD_FALLOCATE_ERRNO", "22"}}, 0, "Init shared memory successfully"},
      {{{"ZD_FALLOCATE_ERRNO", "22"}, {"ZD_PWRITE_ERRNO", "28"}}, 1, "failed: No space left on device(28)"},
  };
  for (const auto &c : cases) {
    for (bool daemon : {false, true}) {
      unlink(StatesFile().c_str());
      unlink((dir_ + "/zd_am.log").c_str());
      unlink((dir_ + "/probe.rec").c_str());
      env_ = c.env;
      env_.push_back({"LD_PRELOAD", ZD_ALLOC_SHIM});
      env_.push_back({"ASAN_OPTIONS", asan_opts});
      const std::string what = std::string(c.line) + (daemon ? " (monitor)" : " (-n)");
      // Under the monitor the launcher fails itself, or the worker stops
      // once ready and the monitor ends with it.
      EXPECT_EQ(Run(daemon ? std::vector<std::string>{} : std::vector<std::string>{"-n"}), c.status) << what << "\n"
                                                                                                     << Log();
      if (daemon && c.status == 0) {
        EXPECT_TRUE(WaitMonitorEnd()) << what << "\n" << Log();
      }
      env_.clear();
      EXPECT_NE(Log().find(c.line), std::string::npos) << what << "\n" << Log();
      EXPECT_EQ(ProbeRecord().find("ready:stop") != std::string::npos, c.status == 0) << what << ProbeRecord();
      if (c.status == 0) {
        struct stat st;
        ASSERT_EQ(stat(StatesFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 164) << what;
        EXPECT_GE(st.st_blocks, 1) << "written, not a hole: " << what;
      }
    }
  }
  unlink(StatesFile().c_str());
}

// A FIFO where the start-up reads the agent's version or the stored
// global configuration: refused with a line, the default used, the worker
// up within its usual time (Run gives -1 when it does not end).
TEST_F(Startup, FifosWhereFilesAreReadNeverHang) {
  // The version file lies in the staged tree: never left behind.
  const std::string version = Root() + "/var/opt/zd_agent/am/zd_agent.version";
  unlink(version.c_str());
  struct Remove {
    std::string path;
    ~Remove() { unlink(path.c_str()); }
  } remove_version{version};
  const struct {
    std::string fifo, line, where;
  } cases[] = {
      {version, "Refuse agent version file " + version + ": not a regular file", "log"},
      {dir_ + "/amgblcfg.xml", "Refuse ./amgblcfg.xml: not a regular file", "stderr"},
  };
  for (const auto &c : cases) {
    WriteIni("", kStop);
    unlink((dir_ + "/zd_am.log").c_str());
    unlink((dir_ + "/stderr.log").c_str());
    ASSERT_EQ(mkfifo(c.fifo.c_str(), 0600), 0) << c.fifo;
    EXPECT_EQ(Run({"-n"}), 0) << c.fifo;
    EXPECT_NE((c.where == "log" ? Log() : Stderr()).find(c.line), std::string::npos) << c.line << Log() << Stderr();
    EXPECT_NE(Log().find("zorq_thread_pool_mode=1"), std::string::npos) << "the default mode";
    EXPECT_NE(ProbeRecord().find("ready:stop"), std::string::npos);

    // Under the monitor, where nothing reads the worker's standard error.
    unlink((dir_ + "/probe.rec").c_str());
    WriteIni("", "");
    StartUnderMonitor();
    StopUnderMonitor();
    unlink(c.fifo.c_str());
  }
}

// The stored global configuration's thread-pool mode is a whole decimal
// number of int's range: anything else is no mode, and the default holds.
TEST_F(Startup, StoredThreadPoolModeIsAWholeDecimalNumber) {
  const struct {
    const char *value;
    int mode;
  } cases[] = {
      {"2", 2}, {"0x2", 1}, {"2abc", 1}, {"-1", 1}, {"99999999999", 1}, {"4294967298", 1},  // 2 when cut to 32 bits
  };
  WriteIni("", kStop);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    unlink((dir_ + "/zd_am.log").c_str());
    WriteFile(dir_ + "/amgblcfg.xml", std::string("<AmGlobalConfig threadPoolMode=\"") + c.value + "\"/>\n", 0600);
    EXPECT_EQ(Run({"-n"}), 0) << Stderr();
    EXPECT_NE(Log().find("zorq_thread_pool_mode=" + std::to_string(c.mode) + " | "), std::string::npos) << Log();
  }
}

// The agent's version file as a link in the root-only working directory:
// root's own link is followed, and a user's to that user's own file; a
// user's link to root's file is refused with a line. The command handler
// reads it the same way: a refused file asks the agent for a component
// update at every start, a followed one that holds the agent's version
// does not, and an older version is replaced through root's link, so the
// next start asks no more.
class VersionLink : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    if (HasFatalFailure()) return;
    const std::string why = TestUser::CannotMake();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(user_.Make("zdvl")) << user_.name();
  }
  void TearDown() override {
    unlink(version_.c_str());
    Daemon::TearDown();
    if (!user_.Remove()) ADD_FAILURE() << "userdel " << user_.name();
  }
  const std::string version_ = Root() + "/var/opt/zd_agent/am/zd_agent.version";
  TestUser user_;
};

TEST_F(VersionLink, RootsLinkIsFollowedAUsersToAnotherOwnersFileIsNot) {
  ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
  const std::string global = "global-config '" + DemoDir() + "AmGlobalConfig.xml'";
  // A stored global configuration, reloaded by every later start, so that
  // only the version file decides the update.
  unlink(version_.c_str());
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  ASSERT_EQ(RunAgentCli(dir_, global, dir_), 0) << Log();
  StopUnderMonitor();
  const std::string recorded = ReadFile(version_);
  ASSERT_EQ(recorded, std::string("20.0.0.1000", 12)) << "the demo's agent version, as the handler records it";
  unlink(version_.c_str());

  const std::string target = dir_ + "/agent.version", older("19.0.0.1", 9);
  const struct {
    const char *what;
    bool user_link, user_target, older, followed;
  } cases[] = {
      {"root's link to root's file", false, false, false, true},
      {"a user's link to root's file", true, false, false, false},
      {"a user's link to the user's file", true, true, false, true},
      // Asks once, records the new version through the link, then no more.
      {"root's link to root's file of an older version", false, false, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(target, c.older ? older : recorded, 0644);
    ASSERT_EQ(chown(target.c_str(), c.user_target ? user_.uid : 0, c.user_target ? user_.gid : 0), 0);
    unlink(version_.c_str());
    ASSERT_EQ(symlink(target.c_str(), version_.c_str()), 0);
    ASSERT_EQ(lchown(version_.c_str(), c.user_link ? user_.uid : 0, c.user_link ? user_.gid : 0), 0);
    for (int start = 0; start < (c.older ? 2 : 1); ++start) {
      unlink((dir_ + "/zd_am.log").c_str());
      unlink((dir_ + "/cli.out").c_str());
      StartUnderMonitor();
      ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
      ASSERT_EQ(RunAgentCli(dir_, global, dir_), 0) << Log();
      StopUnderMonitor();
      const bool asks = !c.followed || (c.older && start == 0);
      EXPECT_EQ(ReadFile(dir_ + "/cli.out").find("UpdateComponent") != std::string::npos, asks)
          << "start " << start << ": " << ReadFile(dir_ + "/cli.out");
      EXPECT_EQ(Log().find("Refuse agent version file " + version_ + ": ") == std::string::npos, c.followed) << Log();
      EXPECT_EQ(ReadFile(target), recorded);
      struct stat lst;
      ASSERT_EQ(lstat(version_.c_str(), &lst), 0);
      EXPECT_TRUE(S_ISLNK(lst.st_mode)) << "the link stays";
    }
  }
}

// The same with every shipped module: the command handler's reload of the
// stored document at start-up reads no FIFO either, and answers the agent.
TEST_F(Startup, FifoAsTheStoredDocumentNeverHangsTheCommandHandler) {
  ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
  ASSERT_EQ(mkfifo((dir_ + "/amgblcfg.xml").c_str(), 0600), 0);
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  EXPECT_EQ(RunAgentCli(dir_, "ready", dir_), 0) << Log();
  EXPECT_NE(Log().find("[AMCMDIPC] Refuse amgblcfg.xml: not a regular file"), std::string::npos) << Log();
  StopUnderMonitor();
  unlink((dir_ + "/amgblcfg.xml").c_str());
}

// Settings that would leave the daemon running without doing its work, or
// without a log, are refused with a line: the log named by -g, and without
// -g the one of the working directory.
TEST_F(Startup, LogThatCannotBeOpenedFailsTheStart) {
  WriteIni("", kStop);
  WriteFile(dir_ + "/victim.log", "keep\n");
  const std::string log = dir_ + "/zd_am.log";
  const struct {
    const char *what;
    std::function<void()> plant;
    const char *why;
  } cases[] = {
      {"link", [&] { ASSERT_EQ(symlink("victim.log", log.c_str()), 0); }, "symbolic link"},
      {"fifo", [&] { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); }, "not a regular file"},
      {"directory", [&] { ASSERT_EQ(mkdir(log.c_str(), 0700), 0); }, "not a regular file"},
  };
  for (const auto &c : cases) {
    for (bool daemon : {false, true}) {
      for (bool log_dir : {true, false}) {
        const std::string what = std::string(c.what) + (daemon ? "" : ", -n") + (log_dir ? ", -g" : "");
        log_dir_ = log_dir;
        unlink((dir_ + "/stderr.log").c_str());
        unlink((dir_ + "/probe.rec").c_str());
        c.plant();
        EXPECT_EQ(Run(daemon ? std::vector<std::string>{} : std::vector<std::string>{"-n"}), 1) << what;
        EXPECT_NE(Stderr().find("log file " + log + ": " + c.why + ", exit."), std::string::npos) << what << "\n"
                                                                                                  << Stderr();
        EXPECT_EQ(ProbeRecord(), "") << what;
        EXPECT_EQ(ReadFile(dir_ + "/victim.log"), "keep\n");
        EXPECT_FALSE(WaitFor([&] { return MonitorPid() > 0; }, 0)) << "no monitor: " << what;
        if (unlink(log.c_str()) != 0) rmdir(log.c_str());
      }
    }
  }
  log_dir_ = true;
}

// A relative -f names a file of the directory the user started in.
TEST_F(Startup, RelativeIniFileIsTheStartingDirectorys) {
  const std::string from = dir_ + "/from";
  ASSERT_EQ(mkdir(from.c_str(), 0700), 0);
  {
    std::ofstream out(from + "/mine.ini");
    out << "main=debug_level=7\n"
        << LibDir() << "libzorq_cmd_probe.so=record=" << dir_ << "/probe.rec," << kStop << "\n";
  }
  // The working directory's own file of that name must not be read.
  WriteFile(dir_ + "/mine.ini", "main=zorq_exit_timeout=0\n");
  cwd_ = from;
  EXPECT_EQ(Run({"-n", "-f", "mine.ini"}), 0) << Stderr();
  EXPECT_NE(ProbeRecord().find("ready:stop"), std::string::npos) << "the module's line came from it";
  EXPECT_EQ(Stderr().find("fopen("), std::string::npos) << Stderr();
}

// Mode 2 starts every thread of its pools at once: a size of 100000 is
// taken as 256 with a warning, and a host that refuses threads meanwhile
// leaves a pool short, with a line, but neither fails nor aborts the start.
TEST_F(Startup, PoolSizesAreBoundedAndARefusedThreadDoesNotAbort) {
  WriteIni("zorq_thread_pool_mode=2,zorq_async_common_tp_cnt=100000", kStop);
  const char *asan = getenv("ASAN_OPTIONS");
  const std::string asan_opts = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "threads refused" : "threads granted");
    unlink((dir_ + "/zd_am.log").c_str());
    unlink((dir_ + "/stderr.log").c_str());
    unlink((dir_ + "/probe.rec").c_str());
    // The creations from the 40th on fall in the async-common pool (the
    // log thread and the two pools of 8 come first).
    if (refused)
      env_ = {{"LD_PRELOAD", ZD_THREAD_SHIM},
              {"ASAN_OPTIONS", asan_opts},
              {"ZD_THREADS_FAIL_FROM", "40"},
              {"ZD_THREADS_FAIL_COUNT", "5"}};
    EXPECT_EQ(Run({"-n"}), 0) << Log();
    env_.clear();
    EXPECT_NE(Stderr().find("zorq_async_common_tp_cnt set too high, has been reset to the maximum thread count 256"),
              std::string::npos)
        << Stderr();
    EXPECT_NE(Log().find("zorq_sync_process_tp_cnt=8, zorq_sync_file_tp_cnt=8, zorq_async_common_tp_cnt=256"),
              std::string::npos)
        << Log();
    EXPECT_EQ(Log().find("Create thread pool of 256 threads failed: ") != std::string::npos, refused) << Log();
    EXPECT_NE(ProbeRecord().find("ready:stop"), std::string::npos) << ProbeRecord();
  }
}

// A negative event limit would drop every droppable event: no detection
// would reach the agent. It is taken as the default, with a warning.
class MaxEventDaemon : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
    scan_ = dir_ + "/scan";
    ASSERT_EQ(mkdir(scan_.c_str(), 0700), 0);
    std::ofstream(scan_ + "/test.com") << EicarText();
    record_ = dir_ + "/vmscan.rec";
    gate_ = dir_ + "/go";
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=7,zorq_max_event=-1\n"
        << LibDir() << "libzorq_vmscan_probe.so=record=" << record_ << ",gate=" << gate_ << ",scan=" << scan_
        << "/test.com\n";
  }
  std::string scan_, record_, gate_;
};

TEST_F(MaxEventDaemon, NegativeLimitIsTheDefaultAndDetectionsArrive) {
  const std::string doc = dir_ + "/AmSecurityConfig.xml";
  ASSERT_TRUE(WriteDemoVmDocument(scan_, doc));
  StartUnderMonitor();
  EXPECT_NE(Stderr().find("zorq_max_event set out of bounds (-1), has been reset to the default 5000"),
            std::string::npos)
      << Stderr();
  ConfigureAsDemo(doc, dir_);
  std::ofstream(gate_) << "";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(record_).find("verdict " + scan_ + "/test.com") != std::string::npos; }))
      << ReadFile(record_) << Log();
  // The scan result reached the command handler.
  EXPECT_TRUE(WaitFor([&] { return Count(Log(), "() - scan vm result") == 1; })) << Log();
  StopUnderMonitor();
}

}  // namespace
}  // namespace e2e
