// The directories and files the daemon writes as root, judged at its
// start-up: a working or log directory that anyone but root (the daemon's
// user) may write is refused with a line, and so is a states file or a
// module list that is another user's or that others may write; nothing is
// written into them. The staged tree, root's and writable by root alone,
// is taken as it always was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "daemon_harness.h"
#include "zorq_test_support.h"

namespace e2e {
namespace {

class StartupDirs : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    if (HasFatalFailure()) return;
    const std::string why = TestUser::CannotMake();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(user_.Make("zdhostile")) << user_.name();
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
  }
  void TearDown() override {
    // The states file has a fixed path: a user's left there would refuse
    // the next test's start.
    unlink(StatesFile().c_str());
    if (!dir_.empty()) chmod(dir_.c_str(), 0700);
    Daemon::TearDown();
    if (!user_.Remove()) ADD_FAILURE() << "userdel " << user_.name();
  }
  std::string Owner() const {
    return "not owned by root or the daemon's user (owner " + std::to_string(user_.uid) + ")";
  }
  TestUser user_;
};

TEST_F(StartupDirs, DirectoriesOthersMayWriteAreRefusedWithALine) {
  struct Row {
    const char *what;
    bool log_dir;  // the log directory of its own (-g), else the working directory
    mode_t mode;
    bool users;
    std::string why;
  } rows[] = {
      {"working directory everyone may write", false, 0777, false, "writable by group or others (mode 0777)"},
      {"sticky working directory", false, 01777, false, "writable by group or others (mode 1777)"},
      {"group-writable working directory", false, 0770, false, "writable by group or others (mode 0770)"},
      {"a user's working directory", false, 0700, true, Owner()},
      {"sticky log directory", true, 01777, false, "writable by group or others (mode 1777)"},
      {"a user's log directory", true, 0755, true, Owner()},
  };
  const std::string logs = dir_ + "/logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    const std::string target = r.log_dir ? logs : dir_;
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir_.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(logs.c_str(), 0700), 0);
    ASSERT_EQ(chown(logs.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(target.c_str(), r.mode), 0);
    if (r.users) {
      ASSERT_EQ(chown(target.c_str(), user_.uid, user_.gid), 0);
    }
    log_dir_ = !r.log_dir;
    truncate((dir_ + "/stderr.log").c_str(), 0);
    unlink((dir_ + "/zd_am.log").c_str());
    std::vector<std::string> extra = {"-n"};
    if (r.log_dir) extra = {"-g", logs, "-n"};
    EXPECT_EQ(Run(extra), 1);
    const std::string kind = r.log_dir ? "log directory " : "working directory ";
    EXPECT_NE(Stderr().find(kind + target + ": " + r.why + ", exit.\n"), std::string::npos) << Stderr();
    // Refused before anything was written there.
    EXPECT_NE(access((target + "/zd_am.log").c_str(), F_OK), 0);
    EXPECT_NE(access(StatesFile().c_str(), F_OK), 0);
  }
  // Root's directories that only root may write are taken.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chown(dir_.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(logs.c_str(), 0750), 0);
  ASSERT_EQ(chown(logs.c_str(), 0, 0), 0);
  log_dir_ = false;
  size_t before = Count(ReadFile(logs + "/zd_am.log"), "Change ZORQ state ready done");
  ASSERT_EQ(Run({"-g", logs}), 0);
  ASSERT_TRUE(WaitFor([&] { return Count(ReadFile(logs + "/zd_am.log"), "Change ZORQ state ready done") > before; }))
      << Stderr();
  const pid_t m = MonitorPid();
  ASSERT_GT(m, 0);
  ASSERT_EQ(kill(m, SIGTERM), 0);
  EXPECT_TRUE(WaitFor([&] { return !Alive(m); }));
}

TEST_F(StartupDirs, StatesFileOfAnotherUserOrThatOthersMayWriteIsRefused) {
  struct Row {
    const char *what;
    bool users;
    mode_t mode;
    std::string why;
  } rows[] = {
      {"a user's states file", true, 0600, "a file of user " + std::to_string(user_.uid)},
      {"root's states file everyone may write", false, 0666, "writable by group or others (mode 0666)"},
  };
  const std::string bytes(164, 'u');
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    unlink(StatesFile().c_str());
    { std::ofstream(StatesFile()) << bytes; }
    ASSERT_EQ(chmod(StatesFile().c_str(), r.mode), 0);
    if (r.users) {
      ASSERT_EQ(chown(StatesFile().c_str(), user_.uid, user_.gid), 0);
    }
    unlink((dir_ + "/zd_am.log").c_str());
    EXPECT_EQ(Run({"-n"}), 1);
    EXPECT_NE(Log().find("Open " + StatesFile() + " failed: " + r.why + "(13)"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("Init shared memory successfully"), std::string::npos) << Log();
    struct stat st;
    ASSERT_EQ(stat(StatesFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, r.users ? user_.uid : 0u);
    EXPECT_EQ(st.st_mode & 07777, r.mode);
    EXPECT_EQ(ReadFile(StatesFile()), bytes);
  }
}

TEST_F(StartupDirs, ModuleListOfAnotherUserIsLeftAsItIs) {
  const std::string dump = dir_ + "/modules.dmp";
  { std::ofstream(dump) << "the user's own\n"; }
  ASSERT_EQ(chmod(dump.c_str(), 0644), 0);
  ASSERT_EQ(chown(dump.c_str(), user_.uid, user_.gid), 0);
  StartUnderMonitor();
  EXPECT_TRUE(WaitFor([&] {
    return Log().find("[MODULE] Refuse modules.dmp: a file of user " + std::to_string(user_.uid)) != std::string::npos;
  })) << Log();
  StopUnderMonitor();
  EXPECT_EQ(ReadFile(dump), "the user's own\n");
  struct stat st;
  ASSERT_EQ(stat(dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_.uid);
  // Root's own list is written as before.
  ASSERT_EQ(unlink(dump.c_str()), 0);
  StartUnderMonitor();
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dump).find("[STARTED] MID=0x") != std::string::npos; })) << Log();
  StopUnderMonitor();
}

}  // namespace
}  // namespace e2e
