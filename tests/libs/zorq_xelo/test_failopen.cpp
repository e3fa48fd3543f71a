// The fail-open switch: query failures from the handler's events put the
// handler into local scanning, a good server check brings it back, and the
// health-check engine hears of both.
#include "xelo_fixture.h"
#include "zorq_healthcheck.h"

using namespace xelo_test;

namespace {

// Feeds query failures to the client as handler events and watches zorq_xelo_failopen, the
// handler's scan mode and the health-check state move together. Three failures inside one window
// switch to local scanning, and a good server check switches back and clears the window. Time
// comes from the fixture's clock, so a test decides how far apart its failures are. The last test
// calls the download progress callback directly, without a client.
std::atomic<int> g_purges{0};
// The callback gets no argument to count through, so the counter is global and a test has to zero
// it first.
int count_purge() {
  ++g_purges;
  return 0;
}

// The clock also moves after the last event: three failures fall at 0, 10 and 20 s and leave it at
// 30 s. With apart_s 0 they share one moment.
void NetworkErrors(int n, int64_t apart_s = 10) {
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(xelo_testing_fire_event(XELO_QUERY_ERR_NETWORK_ERROR));
    advance(apart_s);
  }
}

}  // namespace

TEST_F(Client, ThreeFailuresInAMinuteSwitchOnce) {
  LogCapture log;
  NetworkErrors(3);
  EXPECT_EQ(zorq_xelo_failopen.active, 1);
  EXPECT_EQ(xelo_testing_get_applied().scan_mode, XELO_LOCAL_SCAN);
  EXPECT_TRUE(HCEngine::GetServiceFailOpenState(2));
  NetworkErrors(5);
  EXPECT_EQ(log.Count("Switch to fail-open mode ok, set XELO scan mode to LOCAL_SCAN"), 1u);
  EXPECT_EQ(xelo_testing_count("XeloSetScanMode(1)"), 1);

  Config c;
  c.Servers({"https://l/"});
  // Start() waits for the first pass, so the recovery can be checked right away.
  Start(c);  // a good check
  EXPECT_TRUE(log.HasMessage("Recover from fail-open mode ok, set XELO scan mode to CLOUD_SCAN"));
  EXPECT_EQ(zorq_xelo_failopen.active, 0);
  EXPECT_EQ(zorq_xelo_failopen.count, 0);
  EXPECT_EQ(zorq_xelo_failopen.window_start, 0u);
  EXPECT_EQ(xelo_testing_get_applied().scan_mode, XELO_CLOUD_SCAN);
  EXPECT_FALSE(HCEngine::GetServiceFailOpenState(2));
}

TEST_F(Client, AnExpiredWindowStartsAgain) {
  NetworkErrors(2);  // at 0 and 10 s
  advance(51);       // 61 s after the first
  // The clock stood at 20 s before the advance, so this failure comes at 71 s, outside the first
  // window. The count restarts at 1 instead of reaching 3.
  NetworkErrors(1);
  EXPECT_EQ(zorq_xelo_failopen.count, 1);
  EXPECT_EQ(zorq_xelo_failopen.active, 0);
  NetworkErrors(2, 0);
  EXPECT_EQ(zorq_xelo_failopen.active, 1);
}

TEST_F(Client, ARefusedScanModeKeepsTheState) {
  LogCapture log;
  xelo_testing_set_code("XeloSetScanMode", 0x20000009);
  // The third failure asks for the switch and is refused; the health-check state must stay as it
  // was too.
  NetworkErrors(3, 0);
  EXPECT_TRUE(log.HasMessage("Switch to fail-open mode failed: rc=536870921"));
  EXPECT_EQ(zorq_xelo_failopen.active, 0);
  EXPECT_FALSE(HCEngine::GetServiceFailOpenState(2));
  NetworkErrors(1, 0);  // the next failure tries again
  EXPECT_EQ(zorq_xelo_failopen.active, 1);

  xelo_testing_set_code("XeloSetScanMode", 0x20000009);
  // Reports a good check directly, without a thread. A refused recovery stays in fail-open mode
  // until the next good check.
  zorq_xelo_failopen_update_status(&zorq_xelo_failopen, 1);
  EXPECT_TRUE(log.HasMessage("Recover from fail-open mode failed: rc=536870921"));
  EXPECT_EQ(zorq_xelo_failopen.active, 1);
  EXPECT_TRUE(HCEngine::GetServiceFailOpenState(2));
  zorq_xelo_failopen_update_status(&zorq_xelo_failopen, 1);
  EXPECT_EQ(zorq_xelo_failopen.active, 0);
}

TEST_F(Client, WhichEventsCount) {
  struct Case {
    uint32_t type, param;
    int counted;
    const char *line;
  } cases[] = {
      {XELO_QUERY_ERR_NETWORK_TIMEOUT, 0, 1, "ERROR XeloEventCallBack() XELO_QUERY_ERR_NETWORK_TIMEOUT"},
      {XELO_QUERY_ERR_SERVER_ERROR, 0x194, 1, "ERROR XeloEventCallBack() XELO_QUERY_ERR_SERVER_ERROR"},
      {XELO_QUERY_ERR_SERVER_ERROR, 500, 0, "XeloEventCallBack() XELO_QUERY_ERR_SERVER_ERROR 500"},
      {XELO_QUERY_ERR_NETWORK_ERROR, 0, 1, "ERROR XeloEventCallBack() XELO_QUERY_ERR_NETWORK_ERROR"},
      {XELO_NEW_BLOOM_PATTERN_DOWNLOADED, 0, 0, "XeloEventCallBack() XELO_NEW_BLOOM_PATTERN_DOWNLOADED"},
      {9, 0, 0, "XeloEventCallBack() unknown event 9"},
  };
  for (const Case &k : cases) {
    LogCapture log;
    // The count carries over between cases, so each is judged by its difference; the third counted
    // event also reaches the switch.
    int before = zorq_xelo_failopen.count;
    ASSERT_TRUE(xelo_testing_fire_event(k.type, k.param));
    EXPECT_EQ(zorq_xelo_failopen.count - before, k.counted) << k.line;
    EXPECT_TRUE(log.HasMessage(k.line)) << k.line;
  }
  LogCapture log;
  XeloEventCallBack(nullptr, ctx_);
  EXPECT_TRUE(log.HasMessage("XeloEventCallBack() NULL event"));
  zorq_xelo_failopen_update_status(nullptr, 0);
  EXPECT_TRUE(log.HasMessage("zorq_xelo_failopen_update_status(): invalid parameter"));
}

TEST_F(Client, ANewPatternPurgesTheCache) {
  zorq_xelo_fini(ctx_);
  // The callback enters through the init options, so the fixture's client has to be built again.
  option_.purge_cache = count_purge;
  ctx_ = static_cast<zorq_xelo_ctx *>(zorq_xelo_init(&option_));
  ASSERT_NE(ctx_, nullptr);
  g_purges = 0;
  ASSERT_TRUE(xelo_testing_fire_event(XELO_NEW_BLOOM_PATTERN_DOWNLOADED));
  EXPECT_EQ(g_purges, 1);
}

TEST(ClientProgress, DownloadLinesEveryMegabyteAndAtTheEnd) {
  LogCapture log(0xff);
  const double total = 3 * 1048576.0;
  // Quarter megabyte steps make 13 calls but only four lines. These values are exact in a double,
  // so the last call hits the total.
  for (double done = 0; done <= total; done += 262144) EXPECT_EQ(zorq_xelo_callback(total, done), 0);
  EXPECT_TRUE(log.HasMessage("Download CRCZ 1048576/3145728"));
  EXPECT_TRUE(log.HasMessage("Download CRCZ 2097152/3145728"));
  EXPECT_TRUE(log.HasMessage("Download CRCZ 3145728/3145728 done"));
  EXPECT_EQ(log.Count("Download CRCZ"), 4u);
  EXPECT_EQ(zorq_xelo_callback(0, 0), 0);
}
