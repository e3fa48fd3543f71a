#include <gtest/gtest.h>
#include <string.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <condition_variable>
#include <set>

#include "event_test_util.h"
#include "zorq_event.h"
#include "zorq_module.h"
#include "zorq_module_testing.h"

namespace {

// An in-process module: counts what it receives, optionally blocks until
// the gate opens, optionally reports a result through its outputs.
constexpr uint32_t kSink = 0x700100;
std::atomic<int> g_received{0};
std::atomic<bool> g_report{false};
std::atomic<bool> g_report_static{false};  // report a result the module keeps
char g_static_result[] = "static";
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
bool g_gate_closed = false;
int g_entered = 0;  // deliveries that reached the gate; under g_gate_mutex
std::set<std::thread::id> g_threads;
std::atomic<void *> g_seen_data{nullptr};

int token;
void *sink_init(const char *) { return &token; }
void sink_destroy(void *) {}
int sink_start(void *) { return 0; }
int sink_stop(void *) { return 0; }
uint32_t sink_id() { return kSink; }
int sink_receive(void *, _zorq_event *ev, void **out, size_t *size) {
  {
    std::unique_lock<std::mutex> l(g_gate_mutex);
    g_threads.insert(std::this_thread::get_id());
    ++g_entered;
    g_gate_cv.wait(l, [] { return !g_gate_closed; });
  }
  if (g_report_static.load()) {
    *out = g_static_result;
    *size = sizeof g_static_result;
  } else if (g_report.load()) {
    *out = strdup("reported");
    *size = 9;
  }
  g_seen_data = ev->data;
  g_received.fetch_add(1);
  return 0;
}
zorq_module_operations g_sink = {sink_init, sink_destroy, sink_start, sink_stop, sink_id,
                                 sink_receive, sink_id, nullptr, nullptr};

class Event : public ::testing::Test {
 protected:
  void SetUp() override {
    get_zorq_ctx();
    ModuleMgr *mm = ModuleMgr::GetInstance();
    ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(kSink, &g_sink));
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
    g_received = 0;
    g_report = false;
    g_report_static = false;
  }
  void TearDown() override {
    WaitUntil([] { return Inflight() == 0; });
    ModuleMgr::GetInstance()->CleanUpModuleInstanceMap();
  }
  TempCwd cwd_;  // the modules' dump file lands here
};

_zorq_event *NewEvent(uint32_t dest, uint32_t flags = 0) {
  _zorq_event *ev = zorq_event_alloc(0);
  ev->dest_id = dest;
  ev->flags = flags;
  return ev;
}

std::atomic<int> g_freed{0};
void count_free(void *p) {
  ++g_freed;
  free(p);
}

}  // namespace

TEST(EventRecord, AllocRetainRelease) {
  _zorq_event *ev = zorq_event_alloc(0);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->data, nullptr);
  EXPECT_EQ(ev->ref_count, 1);
  EXPECT_EQ(ev->reserved, 100u);
  zorq_event_retain(ev);
  EXPECT_EQ(zorq_event_release(ev), 1);
  EXPECT_EQ(zorq_event_release(ev), 0);

  // The payload and a result go with the last release, each by its destructor.
  g_freed = 0;
  ev = zorq_event_alloc(24);
  ASSERT_NE(ev->data, nullptr);
  EXPECT_EQ(ev->data_size, 24u);
  static const unsigned char zero[24] = {};
  EXPECT_EQ(memcmp(ev->data, zero, 24), 0);
  ev->data_free = count_free;
  ev->result = malloc(8);
  ev->result_free = count_free;
  EXPECT_EQ(zorq_event_release(ev), 0);
  EXPECT_EQ(g_freed, 2);
}

TEST(EventRoute, FlagsAndModeChooseThePool) {
  struct Case {
    int mode;
    uint32_t flags;
    zorq_pool_kind pool;
  } cases[] = {
      {1, 0x0, ZORQ_POOL_SYNC},           {1, 0x2, ZORQ_POOL_SYNC},
      {1, 0x4, ZORQ_POOL_SINGLE},         {1, 0xC, ZORQ_POOL_SINGLE},
      {1, 0x8, ZORQ_POOL_ASYNC},          {1, 0xA, ZORQ_POOL_ASYNC},
      {1, 0x10, ZORQ_POOL_SYNC},          {2, 0x0, ZORQ_POOL_SINGLE},
      {2, 0x6, ZORQ_POOL_SINGLE},         {2, 0x4, ZORQ_POOL_SINGLE},
      {2, 0x18, ZORQ_POOL_SINGLE},        {2, 0x30, ZORQ_POOL_SINGLE},
      {2, 0x10, ZORQ_POOL_SYNC_PROCESS},  {2, 0x12, ZORQ_POOL_SYNC_PROCESS},
      {2, 0x20, ZORQ_POOL_SYNC_FILE},     {2, 0x8, ZORQ_POOL_ASYNC_COMMON},
      {2, 0xA, ZORQ_POOL_ASYNC_COMMON},
  };
  for (const auto &c : cases)
    EXPECT_EQ(zorq_event_route(c.mode, c.flags), c.pool) << "mode " << c.mode << " flags 0x" << std::hex << c.flags;

  // Waits are counted by flag: in mode 1, 0x4 with 0x8 shows under async.
  _zorq_ctx *ctx = get_zorq_ctx();
  EXPECT_EQ(zorq_event_stat_for(ctx, 1, 0xC), &ctx->stat_async);
  EXPECT_EQ(zorq_event_stat_for(ctx, 1, 0x4), &ctx->stat_single);
  EXPECT_EQ(zorq_event_stat_for(ctx, 1, 0x0), &ctx->stat_sync);
  EXPECT_EQ(zorq_event_stat_for(ctx, 2, 0x18), &ctx->stat_single);
  EXPECT_EQ(zorq_event_stat_for(ctx, 2, 0x20), &ctx->stat_sync_file);
}

TEST(EventRoute, WaitIsZeroWhenTheClockSteppedBack) {
  EXPECT_EQ(zorq_event_wait_us(1000, 3500), 2u);
  EXPECT_EQ(zorq_event_wait_us(5000000, 1000), 0u);
  EXPECT_EQ(zorq_event_wait_us(7, 7), 0u);
}

// GLib hands work, and threads from one pool's unused ones to another pool,
// over through locks the thread checker does not see: a push publishes what
// the test set up, and the work reads it before anything else.
std::atomic<unsigned> g_published{0};
void PushWork(GThreadPool *pool) {
  g_published.fetch_add(1, std::memory_order_release);
  g_thread_pool_push(pool, GINT_TO_POINTER(1), nullptr);
}
void SeePublished() { g_published.load(std::memory_order_acquire); }

TEST(EventPool, AdjustGrowsAndShrinksInStepsOfEight) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> done{0};
  struct Ctx {
    std::mutex *m;
    std::condition_variable *cv;
    bool *open;
    std::atomic<int> *done;
  } c{&m, &cv, &open, &done};
  GThreadPool *pool = g_thread_pool_new(
      [](gpointer, gpointer user) {
        SeePublished();
        auto *c = static_cast<Ctx *>(user);
        {
          std::unique_lock<std::mutex> l(*c->m);
          c->cv->wait(l, [c] { return *c->open; });
        }
        // Counted last: once all are counted the test's locals may be gone.
        c->done->fetch_add(1);
      },
      &c, 8, TRUE, nullptr);
  for (int i = 0; i < 100; ++i) PushWork(pool);
  for (int n = 16; n <= 64; n += 8) {
    EXPECT_EQ(zorq_thread_pool_adjust(pool, 8, 64), 1);
    EXPECT_EQ(g_thread_pool_get_max_threads(pool), n);
  }
  EXPECT_EQ(zorq_thread_pool_adjust(pool, 8, 64), 3);
  {
    std::lock_guard<std::mutex> l(m);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 100; }));
  for (int n = 56; n >= 8; n -= 8) {
    EXPECT_EQ(zorq_thread_pool_adjust(pool, 8, 64), 2);
    EXPECT_EQ(g_thread_pool_get_max_threads(pool), n);
  }
  EXPECT_EQ(zorq_thread_pool_adjust(pool, 8, 64), 0);
  // Kept like the daemon's pools: freeing an exclusive pool races inside GLib.
}

TEST_F(Event, DropRuleAtAndBelowTheLimit) {
  struct Case {
    int limit;
    int before;  // events already in flight
    uint32_t flags;
    bool dropped;
  } cases[] = {
      {3, 2, ZORQ_EVENT_FLAG_DROPPABLE, false},  // reaches the limit
      {3, 3, ZORQ_EVENT_FLAG_DROPPABLE, true},   // would exceed it
      {3, 3, 0, false},                          // only droppable ones go
      {0, 5, ZORQ_EVENT_FLAG_DROPPABLE, false},  // 0 switches the rule off
  };
  _zorq_ctx *ctx = get_zorq_ctx();
  int saved = zorq_max_event;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " before " << c.before << " flags " << c.flags);
    g_received = 0;
    zorq_max_event = c.limit;
    zorq_event_thread_stop();
    for (int i = 0; i < c.before; ++i) {
      _zorq_event *ev = NewEvent(kSink);
      send_zorq_event_async(ev);
      zorq_event_release(ev);
    }
    int dropped_before = zorq_atomic_read_32(&ctx->dropped);
    g_freed = 0;
    _zorq_event *ev = zorq_event_alloc(16);
    ev->dest_id = kSink;
    ev->flags = c.flags;
    ev->data_free = count_free;
    EXPECT_EQ(send_zorq_event_async(ev), 0);
    EXPECT_EQ(zorq_atomic_read_32(&ctx->dropped) - dropped_before, c.dropped ? 1 : 0);
    zorq_event_release(ev);
    // A dropped event goes with the sender's release, payload and all.
    EXPECT_EQ(g_freed, c.dropped ? 1 : 0);
    zorq_event_thread_resume();
    ASSERT_TRUE(WaitUntil([] { return Inflight() == 0; }));
    EXPECT_EQ(g_received.load(), c.before + (c.dropped ? 0 : 1));
  }
  zorq_max_event = saved;
}

TEST_F(Event, SyncSendUnderTheHoldReturnsAfterResume) {
  zorq_event_thread_stop();
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    _zorq_event *ev = NewEvent(kSink);
    send_zorq_event_sync(ev);
    returned = true;
    zorq_event_release(ev);
  });
  ASSERT_TRUE(WaitUntil([] { return Inflight() == 1; }));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(g_received.load(), 0);
  zorq_event_thread_resume();
  sender.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(g_received.load(), 1);
}

int ThreadsOfThisProcess() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// A lowered limit takes threads out of an exclusive pool; they wait to be
// taken back rather than end, and work again when the limit rises. The
// limit reads as the rule says all along.
TEST(EventPool, LoweredLimitKeepsThreadsThatARaiseTakesBack) {
  get_zorq_ctx();  // the context's pools come with this setting
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = true;
    std::atomic<int> inside{0}, done{0};
  } gate;
  GThreadPool *pool = g_thread_pool_new(
      [](gpointer, gpointer user) {
        SeePublished();
        auto *g = static_cast<Gate *>(user);
        g->inside.fetch_add(1);
        {
          std::unique_lock<std::mutex> l(g->m);
          g->cv.wait(l, [g] { return g->open; });
        }
        // Counted last: once all are counted the test's locals may be gone.
        g->done.fetch_add(1);
      },
      &gate, 8, TRUE, nullptr);
  auto set_open = [&](bool open) {
    {
      std::lock_guard<std::mutex> l(gate.m);
      gate.open = open;
    }
    gate.cv.notify_all();
  };
  int peak = 0, pushed = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    set_open(false);
    gate.inside = 0;
    for (int i = 0; i < 9; ++i, ++pushed) PushWork(pool);
    ASSERT_TRUE(WaitUntil([&] { return gate.inside.load() == 8; }));
    EXPECT_EQ(zorq_thread_pool_adjust(pool, 8, 64), 1);
    EXPECT_EQ(g_thread_pool_get_max_threads(pool), 16);
    ASSERT_TRUE(WaitUntil([&] { return gate.inside.load() == 9; }));
    if (round == 0) peak = ThreadsOfThisProcess();
    set_open(true);
    ASSERT_TRUE(WaitUntil([&] { return gate.done.load() == pushed; }));
    EXPECT_EQ(zorq_thread_pool_adjust(pool, 8, 64), 2);
    EXPECT_EQ(g_thread_pool_get_max_threads(pool), 8);
    // Work at the lowered limit sends the threads above it out of the pool.
    for (int i = 0; i < 32; ++i, ++pushed) {
      PushWork(pool);
      ASSERT_TRUE(WaitUntil([&] { return gate.done.load() == pushed + 1; }));
    }
  }
  // No thread was ended and none had to be started for the second raise.
  EXPECT_EQ(ThreadsOfThisProcess(), peak);
  // Kept like the daemon's pools: freeing an exclusive pool races inside GLib.
}

TEST_F(Event, ResultFromOutputsUnlessOneWasAttached) {
  g_report = true;
  _zorq_event *ev = NewEvent(kSink);
  send_zorq_event_sync(ev);
  ASSERT_NE(ev->result, nullptr);
  EXPECT_STREQ(static_cast<char *>(ev->result), "reported");
  EXPECT_EQ(ev->result_size, 9u);
  EXPECT_EQ(ev->is_sync, 1u);
  zorq_event_release(ev);

  // A pre-attached result stays and what the module reported is ignored,
  // never freed: here it is the module's static text. Both sends.
  g_report = false;
  g_report_static = true;
  for (bool sync : {true, false}) {
    g_freed = 0;
    int received = g_received.load();
    ev = NewEvent(kSink);
    void *mine = malloc(4);
    ev->result = mine;
    ev->result_size = 4;
    ev->result_free = count_free;
    if (sync) {
      send_zorq_event_sync(ev);
    } else {
      send_zorq_event_async(ev);
      ASSERT_TRUE(WaitUntil([&] { return g_received.load() > received && Inflight() == 0; }));
    }
    EXPECT_EQ(ev->result, mine) << sync;
    EXPECT_EQ(ev->result_size, 4u) << sync;
    zorq_event_release(ev);
    EXPECT_EQ(g_freed, 1) << sync;
  }
  EXPECT_STREQ(g_static_result, "static");
}

// Each helper leaves the payload with its owner: a lent one is never freed
// (a stack buffer would crash the sanitizer build), an owned one is freed
// once by its destructor, and a synchronous result passes to the caller.
TEST_F(Event, SendHelpersLeaveThePayloadWithItsOwner) {
  g_report = true;
  char stack[4] = "abc";
  zorq_event_result r{};
  ASSERT_EQ(zorq_send_lent_payload(kSink, 0, 1, 0, stack, sizeof stack, &r), 0);
  EXPECT_EQ(g_seen_data.load(), stack);
  ASSERT_NE(r.data, nullptr);
  EXPECT_STREQ(static_cast<char *>(r.data), "reported");
  EXPECT_EQ(r.size, 9u);
  r.free(r.data);

  g_freed = 0;
  ASSERT_EQ(zorq_send_owned_payload(kSink, 0, 1, 0, malloc(8), 8, count_free, true), 0);
  EXPECT_EQ(g_freed, 1);
  ASSERT_EQ(zorq_send_owned_payload(kSink, 0, 1, ZORQ_EVENT_FLAG_SINGLE, malloc(8), 8, count_free, false), 0);
  EXPECT_TRUE(WaitUntil([] { return g_freed == 2; }));

  ASSERT_EQ(zorq_send_no_payload(kSink, 0, 1, 0, true, &r), 0);
  EXPECT_EQ(g_seen_data.load(), nullptr);
  ASSERT_NE(r.data, nullptr);
  r.free(r.data);
  g_report = false;
  ASSERT_EQ(zorq_send_no_payload(kSink, 0, 1, 0, true, &r), 0);
  EXPECT_EQ(r.data, nullptr);
}

TEST_F(Event, SequenceWrapsAndCountsBothSends) {
  _zorq_ctx *ctx = get_zorq_ctx();
  pthread_mutex_lock(&ctx->ctx_mutex);
  ctx->seq = 65534;
  pthread_mutex_unlock(&ctx->ctx_mutex);
  uint16_t seen[3];
  for (int i = 0; i < 3; ++i) {
    _zorq_event *ev = NewEvent(kSink, i == 1 ? ZORQ_EVENT_FLAG_SINGLE : 0);
    if (i == 1)
      send_zorq_event_async(ev);
    else
      send_zorq_event_sync(ev);
    seen[i] = ev->seq;
    zorq_event_release(ev);
  }
  EXPECT_EQ(seen[0], 65535);
  EXPECT_EQ(seen[1], 0);
  EXPECT_EQ(seen[2], 1);
  ASSERT_TRUE(WaitUntil([] { return g_received.load() == 3; }));
  EXPECT_GE(zorq_atomic_read_64(&ctx->stat_single.count), 1);
}

void SetSinkGate(bool closed) {
  {
    std::lock_guard<std::mutex> l(g_gate_mutex);
    g_gate_closed = closed;
  }
  g_gate_cv.notify_all();
}

int Entered() {
  std::lock_guard<std::mutex> l(g_gate_mutex);
  return g_entered;
}

// One event object sent more often than 16 bits count, every send queued at
// once behind the first, which its module holds: a drain begun while they
// are queued, or once they are all handled, ends, and nothing stays
// counted.
TEST_F(Event, OneEventQueuedMoreThan65536TimesDrains) {
  const int kSends = 65536 + 4464;
  for (bool drain_while_queued : {false, true}) {
    SCOPED_TRACE(drain_while_queued ? "drain while queued" : "drain once handled");
    g_received = 0;
    SetSinkGate(true);
    _zorq_event *ev = NewEvent(kSink, ZORQ_EVENT_FLAG_SINGLE);
    // Each send writes the event's stamps: the rest are sent once the first
    // step is held, so that no step reads them meanwhile.
    const int entered = Entered();
    send_zorq_event_async(ev);
    ASSERT_TRUE(WaitUntil([&] { return Entered() > entered; }));
    for (int i = 1; i < kSends; ++i) send_zorq_event_async(ev);
    EXPECT_EQ(Inflight(), kSends);
    SetSinkGate(false);
    if (!drain_while_queued) {
      ASSERT_TRUE(WaitUntil([] { return Inflight() == 0; }));
    }
    EXPECT_TRUE(zorq_event_drain(60000));
    EXPECT_EQ(g_received.load(), kSends);
    EXPECT_EQ(Inflight(), 0);
    // Both epochs are empty: a drain finds nothing to wait for, twice over.
    EXPECT_TRUE(zorq_event_drain(0));
    EXPECT_TRUE(zorq_event_drain(0));
    EXPECT_EQ(ev->ref_count, 1);
    zorq_event_release(ev);
  }
}

TEST_F(Event, EventsToTheCoreReachTheMainQueue) {
  LogCapture log;
  for (bool sync : {true, false}) {
    _zorq_event *ev = NewEvent(ZORQ_MODULE_ID_MAIN);
    ev->event_id = 0x100401;
    sync ? send_zorq_event_sync(ev) : send_zorq_event_async(ev);
    auto *got = zorq_event_main_queue_pop(60 * G_USEC_PER_SEC);
    ASSERT_EQ(got, ev) << (sync ? "sync" : "async");
    EXPECT_EQ(got->event_id, 0x100401u);
    zorq_event_release(got);  // the queue's reference
    zorq_event_release(ev);
  }
  ASSERT_TRUE(WaitUntil([] { return Inflight() == 0; }));  // the async delivery ends after the push
  EXPECT_EQ(log.Count("Event to module ID 0x00100400 is not found, skipped"), 2u);
}

TEST(EventDestructorTable, SetKeepsStoredDestructorsAndClears) {
  ASSERT_EQ(set_zorq_event_destructor(0x47d001, count_free, nullptr), 0);
  ASSERT_EQ(set_zorq_event_destructor(0x47d001, nullptr, free), 0);
  zorq_event_destructor_t *e = get_zorq_event_destructor(0x47d001);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->event_id, 0x47d001u);
  EXPECT_EQ(e->data_free, count_free);
  EXPECT_EQ(e->result_free, free);
  EXPECT_EQ(clear_zorq_event_destructor(0x47d001), 0);
  EXPECT_EQ(get_zorq_event_destructor(0x47d001), nullptr);
}

TEST(EventUtil, GuidPattern) {
  for (int i = 0; i < 200; ++i) {
    char *g = zorq_gen_guid();
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(strlen(g), 36u);
    for (int p = 0; p < 36; ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23)
        EXPECT_EQ(g[p], '-');
      else
        EXPECT_TRUE(strchr("0123456789ABCDEF", g[p])) << g;
    }
    EXPECT_EQ(g[14], '4');
    EXPECT_TRUE(strchr("89AB", g[19])) << g;
    free(g);
  }
}

// Two processes forked from one state (a worker restarted by its monitor)
// must not repeat each other's GUIDs.
TEST(EventUtil, GuidsDifferAcrossForkedProcesses) {
  std::string seen[2];
  for (std::string &out : seen) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char *g = zorq_gen_guid();
      ssize_t n = g ? write(fds[1], g, 36) : -1;
      _exit(n == 36 ? 0 : 1);
    }
    close(fds[1]);
    char buf[37] = {0};
    ASSERT_EQ(read(fds[0], buf, 36), 36);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    out = buf;
  }
  EXPECT_NE(seen[0], seen[1]);
}

TEST(EventUtil, CommandLineQuotesAndEscapes) {
  char buf[128];
  const char *args[] = {"-v", nullptr};
  EXPECT_EQ(zorq_gen_cmdline(buf, sizeof(buf), "/opt/x", "a'b", args, nullptr), 0);
  EXPECT_STREQ(buf, "'/opt/x/a'\\''b' '-v'");
  EXPECT_EQ(zorq_gen_cmdline(buf, sizeof(buf), "/opt/x", "", nullptr, "> /dev/null"), 0);
  EXPECT_STREQ(buf, "'/opt/x' > /dev/null");
  // Too small: -1, and the text stays terminated inside the buffer.
  char small[8];
  EXPECT_EQ(zorq_gen_cmdline(small, sizeof(small), "/opt/x", "name", args, nullptr), -1);
  EXPECT_LT(strlen(small), sizeof(small));
  EXPECT_EQ(escape_snprintf(buf, sizeof(buf), "it's"), 7);
  EXPECT_STREQ(buf, "it'\\''s");
}

TEST(EventMode, Tests) {
  for (int m = -2; m <= 3; ++m) {
    EXPECT_EQ(zorq_thread_pool_mode_valid(m), m >= 0 && m <= 2) << m;
    EXPECT_EQ(zorq_thread_pool_mode_set(m), m == 1 || m == 2) << m;
    EXPECT_EQ(zorq_event_source_mode_valid(m), m >= -1 && m <= 2) << m;
  }
  int saved_mode = zorq_thread_pool_mode, saved_ini = zorq_thread_pool_mode_ini;
  zorq_thread_pool_mode = 1;
  zorq_thread_pool_mode_ini = 0;
  EXPECT_TRUE(zorq_thread_pool_mode_changed(2));
  EXPECT_FALSE(zorq_thread_pool_mode_changed(1));
  EXPECT_FALSE(zorq_thread_pool_mode_changed(0));
  zorq_thread_pool_mode_ini = 1;  // forced: never a change
  EXPECT_FALSE(zorq_thread_pool_mode_changed(2));
  zorq_thread_pool_mode = saved_mode;
  zorq_thread_pool_mode_ini = saved_ini;
}
