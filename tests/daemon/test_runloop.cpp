#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "zorq_test_support.h"
#include "zd_am_main.h"
#include "zd_am_testing.h"
#include "zd_am_wxlog.h"
#include "zorq_event.h"
#include "zorq_log.h"
#include "zorq_module.h"
#include "zorq_module_testing.h"
#include "zorq_states.h"

namespace {

TEST(Format, Printf) {
  EXPECT_EQ(zorq_format("%d-%s", 7, "x"), "7-x");
  std::string long_text(300, 'a');
  EXPECT_EQ(zorq_format("%s", long_text.c_str()), long_text);
  EXPECT_EQ(zorq_format("%s", ""), "");
}

TEST(DebugLevelSignals, LevelIsUnboundedMaskIsNot) {
  zd_am_settings_reset();
  zd_am_debug_level = 8;
  zd_am_change_debug_level(+1);
  EXPECT_EQ(zd_am_debug_level, 9);
  EXPECT_EQ(zorq_log_mask, 255);
  zd_am_debug_level = 0;
  zd_am_change_debug_level(-1);
  EXPECT_EQ(zd_am_debug_level, -1);
  EXPECT_EQ(zorq_log_mask, 0);
  zd_am_settings_reset();
}

// An in-process module under the id the engine update reloads.
int g_starts = 0;
void *mod_init(const char *) { return &g_starts; }
void mod_destroy(void *) {}
int mod_start(void *) {
  ++g_starts;
  return 0;
}
int mod_stop(void *) { return 0; }
uint32_t mod_id() { return 0x47D000; }
int mod_receive(void *, _zorq_event *, void **, size_t *) { return 0; }
void mod_crash() {}
void mod_notify_stop(void *) {}
zorq_module_operations g_ops = {mod_init, mod_destroy, mod_start, mod_stop, mod_id,
                                mod_receive, mod_id, mod_crash, mod_notify_stop};

void send_main(uint32_t id, const void *payload, size_t size) {
  void *copy = nullptr;
  if (payload) {
    copy = malloc(size);
    memcpy(copy, payload, size);
  }
  ASSERT_EQ(zorq_send_owned_payload(ZORQ_MODULE_ID_MAIN, 0, id, 0, copy, size, free, false), 0);
}

TEST(MainLoop, DaemonEvents) {
  TempCwd cwd;  // the modules' dump file lands here
  const std::string dir = cwd.path;
  ZORQStates *st = ZORQStates::GetInstance();
  st->SetFilePath(dir + "/states.shm");
  st->SetProcessType(ZORQStates::PROCESS_TYPE_MONITOR);
  ASSERT_TRUE(st->InitStates());  // a zeroed file

  _zorq_ctx *ctx = init_zorq_ctx();
  ASSERT_NE(ctx, nullptr);
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(0x47D000, &g_ops));
  ASSERT_TRUE(mm->InitAllModules());
  ASSERT_TRUE(mm->StartAllModules());
  ASSERT_EQ(g_starts, 1);

  LogCapture log;
  zd_am_settings_reset();
  zorq_log_mask = 0xff;
  zorq_is_daemon = 0;

  // Asynchronous events with flags 0 run in a pool of many threads, so they
  // reach the main queue in any order: each is sent once the one before it
  // has been queued.
  int queued = 0;
  auto send_in_order = [&](uint32_t event_id, const void *payload, size_t size) {
    send_main(event_id, payload, size);
    ++queued;
    EXPECT_TRUE(WaitUntil([&] { return g_async_queue_length(ctx->main_queue) == queued; }));
  };
  // A payload too short to hold an id is not read; a whole one reloads.
  const uint16_t half = 0x47D0;
  send_in_order(ZORQ_EVENT_MAIN_RELOAD_MODULE, &half, sizeof half);
  const uint32_t id = 0x47D000;
  send_in_order(ZORQ_EVENT_MAIN_RELOAD_MODULE, &id, sizeof id);
  send_in_order(0x100404, nullptr, 0);  // not the daemon's: ignored
  send_in_order(ZORQ_EVENT_MAIN_THREAD_POOL_MODE_CHANGE, nullptr, 0);
  EXPECT_EQ(main_runloop(ctx), 0);
  EXPECT_EQ(zd_am_running, 0);
  EXPECT_TRUE(log.Has("payload of 2 bytes holds no module id"));
  EXPECT_TRUE(log.Has("(4706304)) done")) << log.Text();
  EXPECT_EQ(g_starts, 2);
  EXPECT_TRUE(log.Has("Change thread pool mode, exit application"));
  EXPECT_EQ(st->GetStateFile()->restart_reason, 3u);
  EXPECT_EQ(st->GetStateFile()->restart_count[2], 1u);
  EXPECT_TRUE(log.Has("wxLogging has been initialized entering main loop | ")) << "through the wx target at level 2";

  // 0x100401 ends the loop at once.
  zd_am_running = 1;
  send_main(ZORQ_EVENT_MAIN_EXIT, nullptr, 0);
  EXPECT_EQ(main_runloop(ctx), 0);
  EXPECT_TRUE(log.Has("event is received. exit application"));

  // A TERM: the stop begins at once, and a reload queued before its stop
  // event is dropped with a line rather than waited for inside the stop.
  zd_am_running = 1;
  zd_am_stop_reset();
  queued = 0;
  send_in_order(ZORQ_EVENT_MAIN_RELOAD_MODULE, &id, sizeof id);
  shutdown_process();
  EXPECT_GT(zd_am_stop_begun_ns(), 0);
  EXPECT_TRUE(mm->Stopping());
  EXPECT_EQ(main_runloop(ctx), 0);
  EXPECT_TRUE(log.Has("[MAIN] Reload of module 0x0047d000 dropped: the stop has begun")) << log.Text();
  EXPECT_EQ(g_starts, 2);

  // The pool threads finish their handling steps after the queue hand-off.
  auto idle = [ctx] {
    pthread_mutex_lock(&ctx->ctx_mutex);
    int n = ctx->inflight;
    pthread_mutex_unlock(&ctx->ctx_mutex);
    return n == 0;
  };
  for (int i = 0; i < 5000 && !idle(); ++i) usleep(1000);
  mm->StopAllModules();
  mm->ReleaseAllModules();
  st->DeinitStates();
  delete wxLog::SetActiveTarget(nullptr);
  zd_am_settings_reset();
}

}  // namespace
