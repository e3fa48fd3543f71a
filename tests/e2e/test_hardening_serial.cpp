// The daemon, run as root would run it, against what a local attacker or a
// broken machine puts in its way: planted links, settings someone else
// could have written, special files, a full file system, a second instance,
// and the start-up mistakes that used to fail without a word.
#include <sys/stat.h>

#include "daemon_harness.h"
#include "zorq_test_support.h"

namespace e2e {
namespace {

using Hardened = Daemon;

const std::string kStop = "on_ready=stop";

TEST_F(Hardened, PlantedLinksAreNeverWrittenThrough) {
  // A link in place of the log fails the start (test_startup_serial).
  WriteIni("", kStop);
  WriteFile(dir_ + "/victim.dmp", "keep the dump victim\n");
  ASSERT_EQ(symlink("victim.dmp", (dir_ + "/modules.dmp").c_str()), 0);
  EXPECT_EQ(Run({"-n"}), 0) << Stderr();
  EXPECT_EQ(ReadFile(dir_ + "/victim.dmp"), "keep the dump victim\n");
  EXPECT_NE(ProbeRecord().find("ready:stop"), std::string::npos) << "the daemon itself ran";

  // A hard link in place of the states file would have the daemon zero
  // another file of root's.
  unlink((dir_ + "/zd_am.log").c_str());
  std::string victim(200, 'A');
  WriteFile(dir_ + "/victim.states", victim);
  unlink(StatesFile().c_str());
  ASSERT_EQ(link((dir_ + "/victim.states").c_str(), StatesFile().c_str()), 0);
  EXPECT_EQ(Run({"-n"}), 1);
  EXPECT_NE(Log().find("Open " + StatesFile() + " failed: more than one link"), std::string::npos) << Log();
  EXPECT_EQ(Run({}), 1) << "the launcher reports it";
  EXPECT_NE(Stderr().find("states file " + StatesFile() + " cannot be used"), std::string::npos) << Stderr();
  EXPECT_EQ(ReadFile(dir_ + "/victim.states"), victim);
  unlink(StatesFile().c_str());
}

TEST_F(Hardened, SettingsOthersCouldHaveWrittenAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  const std::string ini = dir_ + "/zd_am.ini", mapping = dir_ + "/feature_set_mapping.cfg";
  const struct {
    const std::string *file;
    uid_t owner;
    mode_t mode;
    std::string line;
  } cases[] = {
      {&ini, 65534, 0644, "Refuse ini file " + ini + ": not owned by root or the daemon's user (owner 65534)"},
      {&ini, 0, 0666, "Refuse ini file " + ini + ": writable by group or others (mode 0666)"},
      {&mapping, 65534, 0644,
       "Refuse feature mapping file feature_set_mapping.cfg: not owned by root or the daemon's user (owner 65534)"},
      {&mapping, 0, 0664,
       "Refuse feature mapping file feature_set_mapping.cfg: writable by group or others (mode 0664)"},
  };
  for (const auto &c : cases) {
    WriteIni("", kStop);
    unlink((dir_ + "/zd_am.log").c_str());
    unlink((dir_ + "/stderr.log").c_str());
    ASSERT_EQ(chown(c.file->c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(c.file->c_str(), c.mode), 0);
    EXPECT_EQ(Run({"-n"}), 1) << c.line;
    EXPECT_NE((Stderr() + Log()).find(c.line), std::string::npos) << c.line << "\n" << Stderr() << Log();
    EXPECT_EQ(ProbeRecord().find("init"), std::string::npos) << "no module was loaded: " << c.line;
    ASSERT_EQ(chown(c.file->c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(c.file->c_str(), 0644), 0);
  }
}

// Each would block the start-up for ever or spin on it; now each is refused
// at once (Run gives -1 when the daemon does not end).
TEST_F(Hardened, SpecialFilesAsSettingsNeverHang) {
  WriteIni("", kStop);
  ASSERT_EQ(mkfifo((dir_ + "/fifo.ini").c_str(), 0600), 0);
  ASSERT_EQ(symlink("zd_am.ini", (dir_ + "/link.ini").c_str()), 0);
  const struct {
    std::string ini, why;
  } cases[] = {
      {dir_ + "/fifo.ini", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir_ + "/link.ini", "symbolic link"},
  };
  for (const auto &c : cases) {
    unlink((dir_ + "/stderr.log").c_str());
    EXPECT_EQ(Run({"-n", "-f", c.ini}), 1) << c.ini;
    EXPECT_NE(Stderr().find("Refuse ini file " + c.ini + ": " + c.why), std::string::npos) << Stderr();
  }
}

TEST_F(Hardened, FullFileSystemFailsTheStartWithALine) {
  WriteIni("", kStop);
  unlink(StatesFile().c_str());
  const char *asan = getenv("ASAN_OPTIONS");
  env_ = {{"LD_PRELOAD", ZD_ALLOC_SHIM}, {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
  for (bool daemon : {true, false}) {
    unlink((dir_ + "/zd_am.log").c_str());
    int rc = Run(daemon ? std::vector<std::string>{} : std::vector<std::string>{"-n"});
    EXPECT_EQ(rc, 1) << "not a SIGBUS (134), not 0 from the launcher";
    EXPECT_NE(Log().find("Allocate " + StatesFile() + " failed: No space left on device(28)"), std::string::npos)
        << Log();
  }
  EXPECT_NE(Stderr().find("states file " + StatesFile() + " cannot be used"), std::string::npos) << Stderr();
  EXPECT_EQ(ProbeRecord(), "");
  env_.clear();
  unlink(StatesFile().c_str());
}

TEST_F(Hardened, OneInstanceWhileAnyProcessOfItLives) {
  // The first daemon never acts on its ready event (the once file exists).
  WriteIni("", "on_ready=stop,once=" + dir_ + "/once");
  WriteFile(dir_ + "/once", "");
  StartUnderMonitor();
  pid_t worker = WorkerPid();
  ASSERT_EQ(kill(MonitorPid(), SIGKILL), 0);
  unlink((dir_ + "/once").c_str());

  // The orphaned worker still holds the instance: neither a new daemon nor
  // -n may run beside it.
  EXPECT_EQ(Run({"-n"}), 1);
  EXPECT_NE(Stderr().find("another zd_am process is already running, exiting"), std::string::npos) << Stderr();
  EXPECT_EQ(Run({}), 1);
  EXPECT_NE(Log().find("another zd_am process is already running, exiting"), std::string::npos) << Log();
  EXPECT_EQ(ProbeRecord().find("ready:stop"), std::string::npos) << "a second daemon came up";
  ASSERT_TRUE(Alive(worker)) << "the worker left before the second starts were tried";

  // Once it is gone, the stale pid file is no obstacle.
  ASSERT_TRUE(WaitFor([&] { return !Alive(worker); }, 30));
  EXPECT_EQ(Run({"-n"}), 0) << Stderr();
  EXPECT_NE(ProbeRecord().find("ready:stop"), std::string::npos);
}

TEST_F(Hardened, StartUpMistakesFailBeforeTheFirstFork) {
  WriteIni("", kStop);
  EXPECT_EQ(Run({"-g", dir_ + "/missing"}), 1);
  EXPECT_NE(Stderr().find("log directory " + dir_ + "/missing: No such file or directory, exit."), std::string::npos)
      << Stderr();

  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), PidFile().c_str()), 0);
  EXPECT_EQ(Run({}), 1);
  unlink(PidFile().c_str());
  EXPECT_NE(Stderr().find("pid file " + PidFile() + " is a symbolic link, exit."), std::string::npos) << Stderr();
}

TEST_F(Hardened, RelativeWorkingDirectoryAndOneCopyOfTheLaunchersLines) {
  size_t slash = dir_.rfind('/');
  cwd_ = dir_.substr(0, slash);  // the daemon starts beside its directory
  ASSERT_EQ(Run({"-d", dir_.substr(slash + 1)}), 0) << Stderr();
  ASSERT_TRUE(WaitFor([&] { return Count(Log(), "Change ZORQ state ready done") >= 1; })) << Log();
  EXPECT_EQ(Log().find("daemon error. exit"), std::string::npos);
  EXPECT_NE(Log().find("using parameter dir = " + dir_), std::string::npos) << "resolved once, absolute";
  // What the launcher wrote before its forks appears once, redirected or not.
  EXPECT_EQ(Count(Stdout() + Stderr(), "[ZORQPrefix] Mode"), 1u) << Stdout() << Stderr();
  StopUnderMonitor();
}

}  // namespace
}  // namespace e2e
