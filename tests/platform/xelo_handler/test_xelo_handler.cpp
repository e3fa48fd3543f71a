// The cloud handler stand-in: what it answers unscripted, how tests script
// it, and its call record for daemon runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "xelo_handler_testing.h"
#include "zorq_test_support.h"

namespace {

XELO_SERVER_CONFIG_EX ServerConfig(const char *url) {
  XELO_SERVER_CONFIG_EX c{};
  c.dwStructVer = 1;
  // Widens byte by byte, which suits ASCII addresses. The terminator comes from the zeroed struct.
  for (size_t i = 0; url[i]; ++i) c.cfg.wszServerPath[i] = static_cast<unsigned char>(url[i]);
  return c;
}

}  // namespace

TEST(XeloHandler, ErrorTextsComeInTwoSteps) {
  xelo_testing_reset();
  uint32_t ns = 0, nd = 0;
  // Without buffers the call fails but fills in the sizes needed. They count the terminating NUL,
  // so even an empty text would give 1.
  EXPECT_EQ(XeloErrorStr(0x20000100, 7, nullptr, &ns, nullptr, &nd), static_cast<int>(XELO_E_BUFFER_SIZE));
  ASSERT_GT(ns, 1u);
  ASSERT_GT(nd, 1u);
  std::string st(ns, 'x'), dt(nd, 'x');
  // One less than needed is refused. A separate variable keeps ns intact for the call that
  // succeeds.
  uint32_t small = ns - 1;
  EXPECT_EQ(XeloErrorStr(0x20000100, 7, &st[0], &small, &dt[0], &nd), static_cast<int>(XELO_E_BUFFER_SIZE));
  EXPECT_EQ(XeloErrorStr(0x20000100, 7, &st[0], &ns, &dt[0], &nd), 0);
  EXPECT_STREQ(st.c_str(), "XELO_ERROR_20000100");
  EXPECT_STREQ(dt.c_str(), "Detail error 7");
}

TEST(XeloHandler, UnscriptedServersAnswerAndScriptsApply) {
  xelo_testing_reset();
  XELO_SERVER_CONFIG_EX a = ServerConfig("https://a/"), b = ServerConfig("https://b/");
  XELO_SSL_OPTIONS ssl{};
  ASSERT_EQ(XeloLoadDefaultSSLOptionEx(2, &ssl), 0);
  EXPECT_EQ(ssl.bVerifyPeer, 1u);
  // Starts at 9 so that the 0 expected below must have been written by the call.
  uint32_t detail = 9;
  double elapsed = 0;
  EXPECT_EQ(XeloChkServerStatusEx(&a, &ssl, 3000, &detail, &elapsed), 0);
  EXPECT_EQ(detail, 0u);

  // A script belongs to one address: b now fails with its own detail and time, while a goes on
  // answering 0.
  xelo_testing_set_server("https://b/", 0x20000100, 42, 2.5);
  EXPECT_EQ(XeloChkServerStatusEx(&b, &ssl, 3000, &detail, &elapsed), 0x20000100);
  EXPECT_EQ(detail, 42u);
  EXPECT_EQ(elapsed, 2.5);
  EXPECT_EQ(XeloChkServerStatusEx(&a, &ssl, 3000, &detail, &elapsed), 0);

  uint32_t v = 0;
  xelo_testing_set_code("XeloGetBloomFilterPatternVersion", 5);  // once
  EXPECT_EQ(XeloGetBloomFilterPatternVersion(&v), 5);
  EXPECT_EQ(XeloGetBloomFilterPatternVersion(&v), 0);
  EXPECT_EQ(v, 1000u);
  // The third argument makes the code stick, where the one above was used up by a single call.
  xelo_testing_set_code("XeloCachePurge", 6, true);
  EXPECT_EQ(XeloCachePurge(), 6);
  EXPECT_EQ(XeloCachePurge(), 6);
  // A call scripted to fail is recorded but has no effect, so two calls leave the purge count at
  // 0.
  EXPECT_EQ(xelo_testing_get_applied().purges, 0);
  EXPECT_EQ(xelo_testing_count("XeloCachePurge() = 6"), 2);
}

TEST(XeloHandler, DefaultsOfTheGlobalRecord) {
  xelo_testing_reset();
  XELO_GLOBAL_CONFIG_EX ex{};
  // Version 8 fills the larger record through a pointer to its base, and the size it writes covers
  // the whole of ex. Version 7 below gives a smaller size.
  ASSERT_EQ(XeloLoadDefaultGlobalConfigEx(8, 0, &ex.base), 0);
  EXPECT_EQ(ex.base.dwStructSize, sizeof ex);
  EXPECT_EQ(ex.base.dwStructVer, 8u);
  XELO_GLOBAL_CONFIG base{};
  ASSERT_EQ(XeloLoadDefaultGlobalConfigEx(7, 0, &base), 0);
  EXPECT_EQ(base.dwStructSize, 12316u);
  EXPECT_EQ(XeloHandlerInitializeEx(&ex.base), 0);
  EXPECT_TRUE(xelo_testing_get_applied().initialized);
  EXPECT_EQ(xelo_testing_get_applied().scheduled_thread, 1);
}

namespace {
// Written on the handler's thread and read by the test after xelo_testing_fire_event has returned
// true.
std::thread::id g_event_thread;
XELO_EVENT g_event;
void on_event(const XELO_EVENT *e, void *) {
  g_event_thread = std::this_thread::get_id();
  g_event = *e;
}
int g_progress = 0;
// Returns 0 to go on twice, then -1 on the third call to cancel.
int cancel_after_three(double, double, void *) { return ++g_progress >= 3 ? -1 : 0; }
}  // namespace

TEST(XeloHandler, EventsComeFromItsOwnThread) {
  xelo_testing_reset();
  ASSERT_EQ(RegisterXeloHandlerEventCallback(on_event, nullptr), 0);
  ASSERT_TRUE(xelo_testing_fire_event(2, 0x194, 3));
  EXPECT_NE(g_event_thread, std::this_thread::get_id());
  EXPECT_EQ(g_event.evtType, 2u);
  EXPECT_EQ(g_event.dwParam, 0x194u);
  EXPECT_EQ(g_event.iVersion, 3);
  // Registering null removes the callback, after which firing an event reports false.
  ASSERT_EQ(RegisterXeloHandlerEventCallback(nullptr, nullptr), 0);
  EXPECT_FALSE(xelo_testing_fire_event(1));
}

TEST(XeloHandler, UpdatesFollowTheirScript) {
  xelo_testing_reset();
  XELO_SERVER_CONFIG_EX a = ServerConfig("https://a/");
  XELO_SSL_OPTIONS ssl{};
  XeloLoadDefaultSSLOptionEx(2, &ssl);
  uint32_t detail = 0;
  // Codes are used up in order, one for each update; once they run out, updates succeed.
  xelo_testing_set_update_codes({0x2000000F, 0x20000001});
  EXPECT_EQ(XeloTryUpdateVeltraComponentsEx(1001, &a, &ssl, 60000, nullptr, nullptr, &detail), 0x2000000F);
  EXPECT_EQ(XeloTryUpdateVeltraComponentsEx(1001, &a, &ssl, 60000, nullptr, nullptr, &detail), 0x20000001);
  EXPECT_EQ(XeloTryUpdateVeltraComponentsEx(1001, &a, &ssl, 60000, nullptr, nullptr, &detail), 0);
  uint32_t v = 0;
  XeloGetBloomFilterPatternVersion(&v);
  EXPECT_EQ(v, 1001u);  // a done update is the new local pattern

  // A blocked update keeps calling the progress callback until that cancels, so this call must be
  // given one.
  xelo_testing_set_update_blocks(true);
  EXPECT_EQ(XeloTryUpdateVeltraComponentsEx(1002, &a, &ssl, 60000, cancel_after_three, nullptr, &detail),
            static_cast<int>(XELO_E_UPDATE_CANCELLED));
  EXPECT_EQ(g_progress, 3);
  EXPECT_EQ(xelo_testing_progress_calls(), 3);
}

TEST(XeloHandler, RecordsCallsToAFileWhenAsked) {
  xelo_testing_reset();
  TempDir d;
  // The variable is looked at on each call, not once at the start: the third call, made after
  // unsetenv, leaves no line. Failed calls are recorded too, with the code in decimal, so
  // 0x20000001 appears as 536870913.
  setenv("ZD_XELO_RECORD", (d / "calls").c_str(), 1);
  EXPECT_EQ(XeloSetScanMode(1), 0);
  EXPECT_EQ(XeloSetScanMode(2), 0x20000001);
  unsetenv("ZD_XELO_RECORD");
  EXPECT_EQ(XeloSetScanMode(0), 0);
  EXPECT_EQ(ReadFile(d / "calls"), "XeloSetScanMode(1) = 0\nXeloSetScanMode(2) = 536870913\n");
}
