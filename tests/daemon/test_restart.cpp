#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "zd_am_main.h"

namespace {

int exited(int code) { return W_EXITCODE(code, 0); }
int signaled(int sig, bool core = false) { return W_EXITCODE(0, sig) | (core ? WCOREFLAG : 0); }

TEST(RestartDecision, ByHowTheWorkerEnded) {
  const struct {
    int status, reason;
    zd_am_restart_action want;
  } cases[] = {
      {exited(0), 0, ZD_AM_END},          {exited(1), 0, ZD_AM_END},
      {exited(0), 3, ZD_AM_RESTART},      {exited(1), 1, ZD_AM_RESTART},
      {exited(0), 4, ZD_AM_RESTART},      {exited(0), 5, ZD_AM_END},
      {signaled(SIGKILL), 0, ZD_AM_END_KILLED}, {signaled(SIGKILL), 3, ZD_AM_END_KILLED},
      {signaled(SIGSEGV), 0, ZD_AM_RESTART}, {signaled(SIGABRT, true), 0, ZD_AM_RESTART},
      {signaled(SIGTERM), 0, ZD_AM_RESTART},
  };
  for (const auto &c : cases)
    EXPECT_EQ(zd_am_restart_decision(c.status, c.reason), c.want) << "status " << c.status << " reason " << c.reason;
}

// The monitor's steps on an injected clock: throttle, then record the start.
struct Monitor {
  zd_am_start_ring ring = {{0, 0, 0, 0, 0, 0, 0, 0}, 0};
  // The delay before a start at now, or -1 when the monitor ends instead.
  long Start(int64_t now) {
    long delay = 0;
    if (zd_am_throttle(&ring, now, &delay) > 7) return -1;
    zd_am_record_start(&ring, now);
    return delay;
  }
};

TEST(Throttle, CrashesInAMinute) {
  Monitor m;
  EXPECT_EQ(m.Start(1700000000), 0);
  EXPECT_EQ(m.Start(1700000020), 1000);
  EXPECT_EQ(m.Start(1700000040), 2000);
}

TEST(Throttle, DoublesUpToEightStartsThenEnds) {
  Monitor m;
  const long want[] = {0, 1000, 2000, 4000, 8000, 16000, 32000, 64000};
  int64_t now = 1700000000;
  for (long w : want) {
    EXPECT_EQ(m.Start(now), w);
    now += 10;
  }
  long delay = 0;
  EXPECT_EQ(zd_am_throttle(&m.ring, now, &delay), 8);
  EXPECT_EQ(m.Start(now), -1);
}

TEST(Throttle, OnlyTheLast512SecondsCount) {
  // Epoch seconds, as the monitor reads them: the ring's initial zeros lie
  // far outside the window.
  const int64_t t0 = 1700000000;
  Monitor m;
  EXPECT_EQ(m.Start(t0), 0);
  EXPECT_EQ(m.Start(t0 + 100), 1000);
  // t0 + 512 - 512 = t0: the first start is no longer inside the window.
  EXPECT_EQ(m.Start(t0 + 512), 1000);
  EXPECT_EQ(m.Start(t0 + 5000), 0);
  // The ring keeps eight: a ninth start overwrites the oldest.
  Monitor r;
  for (int i = 0; i < 8; ++i) r.Start(t0 + i);
  EXPECT_EQ(r.ring.next, 0);
  zd_am_record_start(&r.ring, t0 + 10000);
  EXPECT_EQ(r.ring.start[0], t0 + 10000);
  long delay = 0;
  EXPECT_EQ(zd_am_throttle(&r.ring, t0 + 10000, &delay), 1);
}

}  // namespace
