// The check thread on a stepping clock: when servers are probed, the loss
// of the current server and the switch, the connection notices to the
// command handler, a thread that ended by itself, and pattern updates.
#include <chrono>
#include <mutex>
#include <thread>

#include "xelo_fixture.h"
#include "zorq_event.h"
#include "zorq_module.h"
#include "zorq_module_testing.h"
#include "zorq_scan.h"

using namespace xelo_test;

namespace {

// An in-process command handler: records each connection notice and, as the
// real one does, releases the event once more.
struct Notice {
  int connected;
  std::string url;
  std::string message;
  bool has_message;
};
std::mutex g_notices_mutex;
std::vector<Notice> g_notices;

// Returns a copy made under the lock, because notices may still be arriving while a test polls
// with WaitUntil.
std::vector<Notice> Notices() {
  std::lock_guard<std::mutex> l(g_notices_mutex);
  return g_notices;
}

int cmd_token;
void *cmd_init(const char *) { return &cmd_token; }
void cmd_destroy(void *) {}
int cmd_start(void *) { return 0; }
int cmd_stop(void *) { return 0; }
uint32_t cmd_id() { return 0x132000; }
int cmd_receive(void *, _zorq_event *ev, void **, size_t *) {
  // The size check has to come before the cast below, which reads the data as a connection notice.
  if (ev->event_id != 0x13200C || ev->src_id != 0x47D000 || ev->data_size != sizeof(zorq_xelo_connection)) return -1;
  const zorq_xelo_connection *c = static_cast<const zorq_xelo_connection *>(ev->data);
  {
    std::lock_guard<std::mutex> l(g_notices_mutex);
    // Texts are copied because the event is released right after. The last field keeps a null
    // message apart from an empty one.
    g_notices.push_back({c->connected, c->url ? c->url : "", c->message ? c->message : "", c->message != nullptr});
  }
  zorq_event_release(ev);  // the sender's reference
  return 0;
}
zorq_module_operations g_cmd = {cmd_init, cmd_destroy, cmd_start, cmd_stop, cmd_id, cmd_receive, cmd_id,
                                nullptr,  nullptr};

class WithCommandHandler : public Client {
 protected:
  void SetUp() override {
    get_zorq_ctx();
    {
      std::lock_guard<std::mutex> l(g_notices_mutex);
      g_notices.clear();
    }
    ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(0x132000, &g_cmd));
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
    // Runs last, so the handler is already started when the client comes up.
    Client::SetUp();
  }
  void TearDown() override {
    // The reverse of SetUp: the client goes first so that it sends no more, then events in flight
    // drain, and only then is the handler removed. Otherwise a late notice could reach a module
    // that is gone.
    Client::TearDown();
    WaitUntil([] {
      _zorq_ctx *ctx = get_zorq_ctx();
      pthread_mutex_lock(&ctx->ctx_mutex);
      int32_t n = ctx->inflight;
      pthread_mutex_unlock(&ctx->ctx_mutex);
      return n == 0;
    });
    ModuleMgr::GetInstance()->CleanUpModuleInstanceMap();
  }
  TempCwd cwd_;
};

class WithUpdates : public Client {
 protected:
  // Set in the constructor because the test framework runs it before SetUp, so the value is in
  // place by then.
  WithUpdates() { try_update_ = 1; }
};

}  // namespace

TEST_F(Client, HealthyEvery300sFailingEvery60s) {
  xelo_testing_set_server("https://bad/", 0x20000100, 7);
  Config c;
  c.Servers({"https://good/", "https://bad/"});
  Start(c);  // never checked: both at the first pass
  EXPECT_EQ(Checks("https://good/"), 1);
  EXPECT_EQ(Checks("https://bad/"), 1);
  LogCapture log;
  // Each pass moves the clock by 60 s. The failing server is due every time, 1 + 4 = 5 checks,
  // while the healthy one still waits for its 300 s.
  Pass(4);  // 240 s
  EXPECT_EQ(Checks("https://good/"), 1);
  EXPECT_EQ(Checks("https://bad/"), 5);
  EXPECT_TRUE(log.HasMessage("Xelo [https://bad/] error(4)/retry(3)"));
  Pass();  // 300 s
  EXPECT_EQ(Checks("https://good/"), 2);
  EXPECT_EQ(Checks("https://bad/"), 6);
  EXPECT_EQ(ctx_->current, ctx_->server_list->data);  // the failing one was never current

  // The first pass reaches 30 s and probes nothing; the second reaches 60 s and brings the seventh
  // check.
  step_s() = 30;  // a failing server waits its 60 s
  Pass();
  EXPECT_EQ(Checks("https://bad/"), 6);
  Pass();
  EXPECT_EQ(Checks("https://bad/"), 7);
}

TEST_F(Client, QueryErrorsForceACheck) {
  Config c;
  c.Servers({"https://good/"});
  Start(c);
  // With steps of one second no interval runs out, so the second check can only come from the
  // reported errors.
  step_s() = 1;
  Pass();
  EXPECT_EQ(Checks("https://good/"), 1);
  LogCapture log;
  zorq_xelo_freeback_query_fail(ctx_, 1);
  zorq_xelo_freeback_query_fail(ctx_, 1);
  Pass();
  EXPECT_EQ(Checks("https://good/"), 2);
  EXPECT_TRUE(log.HasMessage("Xelo Query error times = 2"));
  // The check uses up the count, so the same errors do not force another one.
  EXPECT_EQ(ctx_->query_errors, 0);
}

TEST_F(WithCommandHandler, SixFailuresSwitchOnceAndReconnect) {
  xelo_testing_set_server("https://first/", 0x20000100, 7);
  Config c;
  c.Servers({"https://first/", "https://second/"});
  Start(c);
  LogCapture log;
  // The check made at the start counts too: 1 + 4 = 5 failures, one short of the loss.
  Pass(4);  // five failed checks
  EXPECT_TRUE(Notices().empty());
  EXPECT_EQ(ctx_->current, g_list_nth_data(ctx_->server_list, 0));
  Pass();  // the sixth; the second server is due at the same pass
  // Notices are delivered asynchronously, so the test waits for both before it looks at their
  // order: first the loss, then the new connection.
  ASSERT_TRUE(WaitUntil([] { return Notices().size() == 2; }));
  std::vector<Notice> n = Notices();
  EXPECT_EQ(n[0].connected, 0);
  EXPECT_EQ(n[0].url, "https://first/");
  EXPECT_EQ(n[0].message, "XELO_ERROR_20000100, 7[0x7](Detail error 7)");
  EXPECT_TRUE(log.HasMessage("(1) [https://first/] ERROR current server disconnected."));
  EXPECT_TRUE(log.HasMessage("send disconnect event: XELO_ERROR_20000100, 7[0x7](Detail error 7)"));
  EXPECT_EQ(n[1].connected, 1);
  EXPECT_EQ(n[1].url, "https://second/");
  EXPECT_FALSE(n[1].has_message);
  EXPECT_EQ(ctx_->current, g_list_nth_data(ctx_->server_list, 1));
  EXPECT_EQ(xelo_testing_get_applied().server_path, "https://second/");

  // Twelve more failures would be enough for two further losses if the old server were still
  // counted as current.
  Pass(12);  // the old server goes on failing: it is not current any more
  EXPECT_EQ(Notices().size(), 2u);
  EXPECT_EQ(ctx_->current, g_list_nth_data(ctx_->server_list, 1));
}

TEST_F(Client, NoOtherServerKeepsTheCurrentOne) {
  xelo_testing_set_server("https://only/", 0x20000100, 1);
  Config c;
  c.Servers({"https://only/"});
  Start(c);
  LogCapture log;
  // Together with the check at the start this makes six failures.
  Pass(5);
  EXPECT_TRUE(log.HasMessage("global_server_enable=0, can not set Xelo server to global server"));
  EXPECT_TRUE(log.HasMessage("No other Xelo server"));
  // Nobody takes the notice: it is released here, not leaked.
  EXPECT_TRUE(WaitUntil([&] { return log.Has("Command handler not started, Xelo disconnected event dropped"); }));
  EXPECT_EQ(ctx_->current, ctx_->server_list->data);
  // The count starts again at 0 although the server is kept; without that, the report would come
  // back on the very next failure.
  EXPECT_EQ(static_cast<zorq_xelo_server *>(ctx_->server_list->data)->retries, 0);
  log.Clear();
  Pass(4);
  EXPECT_FALSE(log.Has("No other Xelo server"));
  Pass();  // five more failures after the reset
  EXPECT_TRUE(log.HasMessage("No other Xelo server"));
}

TEST_F(WithCommandHandler, ALostGlobalServerIsKeptAndAppliedAgain) {
  xelo_testing_set_server("https://g/", 0x20000100, 1);
  Config c;
  c.Servers({"https://l/"}).Text(&zorq_global_config::xelo_global_server, "https://g/");
  c->global_server_enable = 1;
  Start(c);
  // Read after the start, so that only the renewed setting adds to it.
  int applied = xelo_testing_get_applied().server_configs;
  Pass(5);
  ASSERT_TRUE(WaitUntil([] { return Notices().size() == 1; }));
  EXPECT_EQ(ctx_->current, ctx_->server_list->data);
  // The same server is applied once more and no other is chosen: the local one in the
  // configuration does not take over.
  EXPECT_EQ(xelo_testing_get_applied().server_configs, applied + 1);
  // The server answers well from here on. It is due after 60 s because its last check failed, and
  // that check brings the connected notice.
  xelo_testing_set_server("https://g/", 0);
  Pass();
  ASSERT_TRUE(WaitUntil([] { return Notices().size() == 2; }));
  EXPECT_EQ(Notices()[1].connected, 1);
}

TEST_F(Client, ProbesVerifyPeersOfLocalServers) {
  // The probe's flag is the inverse of the setting: disable 0 gives verify_peer=1, and disable 1
  // gives verify_peer=0.
  struct Case {
    int disable;
    const char *call;
  } cases[] = {{0, "XeloChkServerStatusEx(https://l/, verify_peer=1, 3000) = 0"},
               {1, "XeloChkServerStatusEx(https://l/, verify_peer=0, 3000) = 0"}};
  for (const Case &k : cases) {
    LogCapture log;
    Config c;
    c.Servers({"https://l/"});
    c->disable_verify_peer = k.disable;
    Start(c);
    EXPECT_EQ(xelo_testing_count(k.call), 1) << k.disable;
    EXPECT_TRUE(log.HasMessage(std::string("start to check local QRS [https://l/] verifypeer:") +
                               (k.disable ? "0" : "1")));
    // Stops the thread so that the next case starts a new one with its own setting.
    zorq_xelo_stop(ctx_);
  }
}

TEST_F(Client, AThreadThatEndedByItselfIsReplaced) {
  LogCapture log;
  xelo_testing_set_code("XeloErrorStr", 0x20000001);  // once
  Config c;
  c.Servers({"https://l/"});
  Start(c);
  // The flag is written by the check thread, hence the atomic read.
  ASSERT_TRUE(WaitUntil([&] { return __atomic_load_n(&ctx_->m_thread_ended, __ATOMIC_ACQUIRE) == 1; }));
  EXPECT_TRUE(log.HasMessage("ERROR XeloErrorStr() (1)[https://l/]"));
  // A thread that ended by itself leaves its handle behind; the next start has to join it before
  // it makes a new one.
  EXPECT_NE(ctx_->m_thread, nullptr);

  // Taken before the start, so the new thread's first pass cannot be missed.
  unsigned before = zorq_xelo_testing_passes();
  EXPECT_EQ(zorq_xelo_start(ctx_), 0);
  EXPECT_TRUE(log.Has("has ended, join it"));
  EXPECT_TRUE(WaitUntil([&] { return zorq_xelo_testing_passes() > before; }));
  EXPECT_EQ(ctx_->m_thread_ended, 0);
  step_s() = 300;  // the server was good: due again after 300 s
  Pass();
  // One check from each thread: the pass right after the restart probed nothing, because the last
  // good check was still recent.
  EXPECT_EQ(Checks("https://l/"), 2);
  EXPECT_TRUE(log.HasMessage("(1)[https://l/] Server status OK"));
}

TEST_F(Client, AStartWhileRunningKeepsTheThread) {
  Config c;
  c.Servers({"https://l/"});
  Start(c);
  // Kept for comparison: a second start must leave the running thread in place, not stop and
  // replace it.
  GThread *t = ctx_->m_thread;
  LogCapture log;
  EXPECT_EQ(zorq_xelo_start(ctx_), 0);
  EXPECT_EQ(ctx_->m_thread, t);
  EXPECT_TRUE(log.Has("Skip stop check server thread"));
  EXPECT_EQ(zorq_xelo_stop(ctx_), 0);
  EXPECT_EQ(ctx_->m_thread, nullptr);
  EXPECT_EQ(ctx_->m_running, 0);
}

TEST_F(Client, WithoutTryUpdateNoPatternIsAsked) {
  // The versions differ, so it is the missing try_update_ that prevents the request, not an
  // up-to-date pattern.
  xelo_testing_set_versions(1000, 1001);
  LogCapture log;
  Config c;
  c.Servers({"https://l/"});
  Start(c);
  EXPECT_TRUE(log.HasMessage("Query pattern from server https://l/ local:1000"));
  EXPECT_EQ(xelo_testing_count("XeloQueryRemoteServerPtnInfoEx"), 0);
}

TEST_F(WithUpdates, EqualVersionsTryNothing) {
  LogCapture log;
  Config c;
  c.Servers({"https://l/"});
  Start(c);
  // The server is still asked for its version; only the update itself is left out when both are
  // equal.
  EXPECT_EQ(xelo_testing_count("XeloQueryRemoteServerPtnInfoEx(https://l/, verify_peer=1, 60000)"), 1);
  EXPECT_TRUE(log.HasMessage("Server PtnInfo-> Version: 1000(1000) Size: 4194304  "));
  EXPECT_EQ(xelo_testing_count("XeloTryUpdateVeltraComponentsEx"), 0);
}

TEST_F(WithUpdates, TriesUntilAnAnswerOrFive) {
  // 0 and 0x2000000F end the attempts at once, while other codes are tried again up to five times.
  // Attempts are logged from 0: two failures before a success make three tries, the second logged
  // as (1), and of the seven scripted failures five are used, the last logged as (4).
  struct Case {
    std::vector<int> codes;
    int tries;
    const char *line;
  } cases[] = {
      {{0}, 1, "TryUpdateVeltraComponents successed...  "},
      {{0x2000000F}, 1, "Another update is doing..."},
      {{0x20000001, 0x20000001, 0}, 3, "(1) TryUpdateVeltraComponents failed.. 536870913(XELO_ERROR_20000001) detail "
                                       "err:0(No error)  "},
      {{1, 1, 1, 1, 1, 1, 1}, 5, "(4) TryUpdateVeltraComponents failed.. 1(XELO_ERROR_1) detail err:0(No error)  "},
  };
  Config c;
  c.Servers({"https://l/"});
  Start(c);
  step_s() = 300;  // a good server is due at every pass
  for (const Case &k : cases) {
    // Versions and codes are set again for each case, so no case depends on what the one before
    // left over.
    xelo_testing_set_versions(1000, 1001);
    xelo_testing_set_update_codes(k.codes);
    // The counter runs on through all cases, so only the difference belongs to this one.
    int before = xelo_testing_count("XeloTryUpdateVeltraComponentsEx");
    LogCapture log;
    Pass();
    EXPECT_EQ(xelo_testing_count("XeloTryUpdateVeltraComponentsEx") - before, k.tries) << k.line;
    EXPECT_TRUE(log.HasMessage(k.line)) << k.line;
  }
  LogCapture log;
  xelo_testing_set_code("XeloQueryRemoteServerPtnInfoEx", 0x20000004);
  Pass();
  EXPECT_TRUE(log.HasMessage("QueryServerPtnInfo failed.. 536870916(XELO_ERROR_20000004) detail err:0(No error)  "));
}

TEST_F(WithUpdates, AStopDuringAnUpdateCancelsIt) {
  xelo_testing_set_versions(1000, 1001);
  xelo_testing_set_update_blocks(true);
  LogCapture log;
  Config c;
  c.Servers({"https://l/"});
  ASSERT_EQ(zorq_xelo_set_config(ctx_, c.get()), 0);
  // The start is made directly, because the first pass cannot finish while the update blocks.
  ASSERT_EQ(zorq_xelo_start(ctx_), 0);
  // A progress call proves that the thread is inside the update; an earlier stop might end it
  // before there is anything to cancel.
  ASSERT_TRUE(WaitUntil([] { return xelo_testing_progress_calls() > 0; }));
  EXPECT_EQ(zorq_xelo_stop(ctx_), 0);
  EXPECT_EQ(ctx_->m_thread, nullptr);
  EXPECT_TRUE(log.HasMessage("Try to cancel xelo update process if any"));
  EXPECT_TRUE(log.HasMessage("Update process is cancelled"));
  // The cancelled attempt returns 536870928, which is 0x20000010, and is not retried as other
  // failures are.
  EXPECT_EQ(xelo_testing_count("XeloTryUpdateVeltraComponentsEx(1001, 60000) = 536870928"), 1);
}

TEST_F(Client, ConcurrentUse) {
  xelo_testing_set_server("https://b/", 0x20000100, 1);
  step_s() = 60;
  // Large enough that the thread need not wait for the test to grant it passes.
  budget() = 1 << 20;  // passes run freely
  std::atomic<bool> done{false};
  // Reports network events and query failures while the main thread keeps replacing the server
  // list, so both use the context at the same time.
  std::thread events([&] {
    while (!done) {
      xelo_testing_fire_event(XELO_QUERY_ERR_NETWORK_ERROR);
      zorq_xelo_freeback_query_fail(ctx_, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 20; ++i) {
    Config c;
    // The third server alternates, so every round really changes the list.
    c.Servers({"https://a/", "https://b/", i % 2 ? "https://c/" : "https://d/"});
    ASSERT_EQ(zorq_xelo_set_config(ctx_, c.get()), 0);
    ASSERT_EQ(zorq_xelo_start(ctx_), 0);
    unsigned before = zorq_xelo_testing_passes();
    // Waits for at least three passes, so that each configuration is in use before the next
    // replaces it.
    ASSERT_TRUE(WaitUntil([&] { return zorq_xelo_testing_passes() > before + 2; }));
  }
  done = true;
  // Joined before the stop, so nothing reports into the context while it shuts down.
  events.join();
  EXPECT_EQ(zorq_xelo_stop(ctx_), 0);
}
