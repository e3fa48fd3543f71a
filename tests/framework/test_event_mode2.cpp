// Mode 2: the context of this binary is made with the mode-2 pools.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

#include "event_test_util.h"

namespace {

constexpr uint32_t kSink = 0x700200;
constexpr uint32_t kGate = 0x700201;  // the event that blocks its thread
std::mutex g_mutex;
// Used in both directions: the sink announces arrivals to the test, and the test announces the
// opened gate to the sink.
std::condition_variable g_cv;
bool g_open = false;
bool g_gate_entered = false;
std::map<uint32_t, int> g_got;  // flags of received events

int token;
void *sink_init(const char *) { return &token; }
void sink_destroy(void *) {}
int sink_start(void *) { return 0; }
int sink_stop(void *) { return 0; }
uint32_t sink_id() { return kSink; }
// Waiting at the gate gives up the mutex, so deliveries on other threads can still be recorded.
// The gate event itself is counted only after it is let through.
int sink_receive(void *, _zorq_event *ev, void **, size_t *) {
  std::unique_lock<std::mutex> l(g_mutex);
  if (ev->event_id == kGate) {
    g_gate_entered = true;
    g_cv.notify_all();
    g_cv.wait(l, [] { return g_open; });
  }
  ++g_got[ev->flags];
  g_cv.notify_all();
  return 0;
}
zorq_module_operations g_sink = {sink_init, sink_destroy, sink_start, sink_stop, sink_id,
                                 sink_receive, sink_id, nullptr, nullptr};

void Send(uint32_t flags, uint32_t id = 1) {
  zorq_send_no_payload(kSink, 0, id, flags, false);
}

}  // namespace

TEST(EventMode2, OnlyExactFlagsReachTheMultiThreadPools) {
  TempCwd cwd;  // the modules' dump file lands here
  // Must precede the first get_zorq_ctx(), because the context makes its pools for the mode set at
  // that time.
  zorq_thread_pool_mode = 2;
  _zorq_ctx *ctx = get_zorq_ctx();
  ASSERT_EQ(ctx->pool_sync, nullptr);
  ASSERT_NE(ctx->pool_sync_process, nullptr);
  EXPECT_EQ(g_thread_pool_get_max_threads(ctx->pool_async_common), 16);
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(kSink, &g_sink));
  ASSERT_TRUE(mm->InitAllModules());
  ASSERT_TRUE(mm->StartAllModules());

  // Occupy the single thread; what is routed there then waits in its queue.
  Send(ZORQ_EVENT_FLAG_SINGLE, kGate);
  // 0x6 and 0x18 combine several flags, so like 0x0 they go to the single thread; 0x10, 0x20 and
  // 0x8 below each match one pool exactly.
  for (uint32_t f : {0x0u, 0x6u, 0x18u}) Send(f);
  for (uint32_t f : {0x10u, 0x20u, 0x8u}) Send(f);
  {
    std::unique_lock<std::mutex> l(g_mutex);
    // Seeing the gate entered also proves that its event has left the queue, which the count of 3
    // below relies on.
    ASSERT_TRUE(g_cv.wait_for(l, std::chrono::minutes(1),
                              [] { return g_gate_entered && g_got.count(0x10) && g_got.count(0x20) && g_got.count(0x8); }));
    // Looks up with count(), since operator[] would insert the missing keys.
    EXPECT_EQ(g_got.count(0x0) + g_got.count(0x6) + g_got.count(0x18), 0u);
  }
  EXPECT_EQ(g_thread_pool_unprocessed(ctx->pool_single), 3u);
  {
    std::lock_guard<std::mutex> l(g_mutex);
    g_open = true;
  }
  g_cv.notify_all();
  // Once nothing is in flight no sink call is still writing, so the map is read without the lock.
  ASSERT_TRUE(WaitUntil([] { return Inflight() == 0; }));
  EXPECT_EQ(g_got[0x0] + g_got[0x6] + g_got[0x18], 3);
  // The gate event plus the three held behind it make 4.
  EXPECT_EQ(zorq_atomic_read_64(&ctx->stat_single.count), 4);
  EXPECT_EQ(zorq_atomic_read_64(&ctx->stat_sync_process.count), 1);
  EXPECT_EQ(zorq_atomic_read_64(&ctx->stat_sync_file.count), 1);
  EXPECT_EQ(zorq_atomic_read_64(&ctx->stat_async_common.count), 1);
  mm->CleanUpModuleInstanceMap();
}
