// A daemon fixture with a user made for the test whose files it leases,
// and a short lease break time, put back afterwards.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "daemon_harness.h"
#include "zorq_test_support.h"

namespace e2e {

class LeasingUserDaemon : public Daemon {
 protected:
  static constexpr const char *kBreakTime = "/proc/sys/fs/lease-break-time";

  // Makes the user and the working directory it may reach; skips where no
  // user can be made or the break time cannot be set.
  void SetUpUser(const char *name) {
    Daemon::SetUp();
    if (HasFatalFailure()) return;
    const std::string why = TestUser::CannotMake();
    if (!why.empty()) GTEST_SKIP() << why;
    // A short break keeps the test short; the order it checks holds for any.
    break_time_ = ReadFile(kBreakTime);
    if (break_time_.empty()) GTEST_SKIP() << "no lease break time to set";
    std::ofstream(kBreakTime) << "3\n";
    ASSERT_EQ(ReadFile(kBreakTime), "3\n");
    ASSERT_TRUE(user_.Make(name)) << user_.name();
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
    // The user reaches its files; only root writes on the way.
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  }
  void TearDown() override {
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
    if (!break_time_.empty()) std::ofstream(kBreakTime) << break_time_;
    Daemon::TearDown();
    if (!user_.Remove()) ADD_FAILURE() << "userdel " << user_.name();
  }
  // The user takes a write lease on each of its files and keeps them,
  // ignoring the break notice; true once all are held.
  bool HoldLeases() { return HoldLeasesAs(user_.uid, user_.gid, leased_, &holder_); }

  TestUser user_;
  std::string break_time_;
  std::vector<std::string> leased_;
  pid_t holder_ = -1;
};

}  // namespace e2e
