// The module through its operations table, with a fake bus in place of the
// dispatcher and of scan control.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exception_fixture.h"
#include "grenmo.h"
#include "grenmo_testing.h"
#include "zorq_dispatch.h"
#include "zorq_event.h"
#include "zorq_exception.h"
#include "zorq_exception_testing.h"
#include "zorq_test_support.h"

namespace {

typedef std::vector<std::pair<uint32_t, std::string>> Notices;

// What the fake dispatcher saw.
struct Bus {
  std::mutex mu;
  Notices exclusions;                                 // type, path
  std::map<uint32_t, std::set<uint32_t>> registered;  // module id -> event ids
  void *handle = nullptr;
};
Bus bus;

int FakeDeliver(_zorq_event *event, void **out, size_t *size) {
  if (event->dest_id == ZORQ_MODULE_ID_EXCEPTION)
    return exception_module_ope.receive_event(bus.handle, event, out, size);
  if (event->dest_id != ZORQ_MODULE_ID_DISPATCHER) return 0;
  std::lock_guard<std::mutex> l(bus.mu);
  if (event->event_id == ZORQ_EVENT_DISPATCHER_SET_EXCLUSION_PATH) {
    auto *rec = static_cast<zorq_exclusion_path *>(event->data);
    EXPECT_EQ(event->data_free, &bm_exclusion_delete);
    // A notice may outlive the module: its destructor is the framework's.
    Dl_info where{};
    EXPECT_TRUE(dladdr(reinterpret_cast<void *>(event->data_free), &where) && where.dli_fname &&
                strstr(where.dli_fname, "libzorqcommon"))
        << (where.dli_fname ? where.dli_fname : "");
    EXPECT_EQ(rec->paths.size(), 1u);
    bus.exclusions.emplace_back(rec->type, *rec->paths.begin());
  } else if (event->event_id == ZORQ_EVENT_DISPATCHER_REGISTER_TABLE) {
    auto *r = static_cast<zorq_dispatch_register_t *>(event->data);
    for (uint32_t i = 0; i < r->count; ++i) {
      EXPECT_EQ(r->table[i].word1, 2u);
      bus.registered[r->module_id].insert(r->table[i].event_id);
    }
  } else if (event->event_id == ZORQ_EVENT_DISPATCHER_UNREGISTER_TABLE) {
    bus.registered.erase(static_cast<zorq_dispatch_unregister_t *>(event->data)->module_id);
  }
  return 0;
}

// Every asynchronous notice has been handled.
void Drain() {
  _zorq_ctx *ctx = get_zorq_ctx();
  // The framework changes the count under its context mutex.
  ASSERT_TRUE(WaitUntil([ctx] {
    pthread_mutex_lock(&ctx->ctx_mutex);
    int32_t n = ctx->inflight;
    pthread_mutex_unlock(&ctx->ctx_mutex);
    return n == 0;
  }));
}

class ExceptionModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    init_zorq_ctx();
    zorq_event_set_deliver(FakeDeliver);
  }
  void SetUp() override {
    ExceptionTesting::Reset();
    grenmo_testing::SetHook(nullptr);
    Start("wildcard_exception_enable=1");
  }
  void TearDown() override {
    Stop();
    grenmo_testing::SetHook(nullptr);
    ExceptionTesting::Reset();
  }
  void Start(const char *args) {
    bus.handle = exception_module_ope.init(args);
    ASSERT_NE(bus.handle, nullptr);
    ASSERT_EQ(exception_module_ope.start(bus.handle), 0);
  }
  void Stop() {
    if (!bus.handle) return;
    exception_module_ope.stop(bus.handle);
    Drain();
    exception_module_ope.destroy(bus.handle);
    bus.handle = nullptr;
    std::lock_guard<std::mutex> l(bus.mu);
    bus.exclusions.clear();
    bus.registered.clear();
  }
  void Global(bool am, bool sap, int32_t policy) {
    zorq_global_config *g = MakeGlobal(am, sap, false, policy);
    zorq_send_lent_payload(ZORQ_MODULE_ID_EXCEPTION, ZORQ_MODULE_ID_DISPATCHER, ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, 0,
                           g, sizeof(*g));
    zorq_event_free_global_config(g);
  }
  void VM(const char *list, const char *kernel = nullptr) {
    zorq_vm_config *vm = MakeVM(list, 0, kernel);
    zorq_send_lent_payload(ZORQ_MODULE_ID_EXCEPTION, ZORQ_MODULE_ID_DISPATCHER, ZORQ_EVENT_DISPATCHER_VM_CONFIG, 0, vm,
                           sizeof(*vm));
    zorq_event_free_vm_config(vm);
  }
  // The answer byte as scan control sends the query (a 32-byte request on
  // its stack); -1 when no answer was attached.
  static int Query(const char *path, uint32_t flags = ZORQ_WILDCARD_MATCH_PROC_IMAGE, size_t size = 32) {
    zorq_wildcard_match_request req = {flags, 0, path, {0, 0}};
    zorq_event_result res = {};
    zorq_send_lent_payload(ZORQ_MODULE_ID_EXCEPTION, ZORQ_MODULE_ID_SCANCTRL, ZORQ_EVENT_EXCEPTION_WILDCARD_MATCH, 0,
                           size ? &req : nullptr, size, &res);
    if (!res.data) return -1;
    EXPECT_EQ(res.size, 1u);
    int v = *static_cast<uint8_t *>(res.data);
    res.free(res.data);
    return v;
  }
  Notices Exclusions() {
    Drain();
    std::lock_guard<std::mutex> l(bus.mu);
    return bus.exclusions;
  }
  void On(const char *list) {
    Global(true, false, 0);
    VM(list);
  }
};

TEST_F(ExceptionModule, RegistersTheConfigurationsUntilTheStopNotice) {
  {
    std::lock_guard<std::mutex> l(bus.mu);
    EXPECT_EQ(bus.registered[ZORQ_MODULE_ID_EXCEPTION],
              (std::set<uint32_t>{ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, ZORQ_EVENT_DISPATCHER_VM_CONFIG}));
  }
  exception_module_ope.notify_stop(bus.handle);
  std::lock_guard<std::mutex> l(bus.mu);
  EXPECT_EQ(bus.registered.count(ZORQ_MODULE_ID_EXCEPTION), 0u);
}

TEST_F(ExceptionModule, AnExcludedPathIsToldOnceUntilAFlush) {
  On("/opt/app/*");
  EXPECT_EQ(Query("/opt/app/run"), 1);
  EXPECT_EQ(Query("/opt/app/run"), 1);
  EXPECT_EQ(Query("/usr/bin/ls"), 0);
  EXPECT_EQ(Exclusions(), (Notices{{0, "/opt/app/run"}}));

  VM("/opt/app/*");  // unchanged: the cache stays
  EXPECT_EQ(Query("/opt/app/run"), 1);
  EXPECT_EQ(Exclusions().size(), 1u);

  Global(true, true, 0);  // only SAP changes: flushed
  EXPECT_EQ(Query("/opt/app/run"), 1);
  EXPECT_EQ(Exclusions().size(), 2u);

  VM("/other/*");  // an answer does not outlive its pattern
  EXPECT_EQ(Query("/opt/app/run"), 0);
  EXPECT_EQ(Query("/usr/sap/X1/D00/exe/disp+work"), 1);
}

TEST_F(ExceptionModule, RefusedQueriesAndMatchingOffAnswerNotExcluded) {
  On("/opt/*");
  unsigned long before = grenmo_testing::Calls();
  struct Case {
    const char *name;
    const char *path;
    uint32_t flags;
    size_t size;
  } refused[] = {
      {"no payload", "/opt/x", 1, 0}, {"short payload", "/opt/x", 1, 16}, {"no image bit", "/opt/x", 2, 32},
      {"empty path", "", 1, 32},      {"null path", nullptr, 1, 32},
  };
  for (const Case &c : refused) EXPECT_EQ(Query(c.path, c.flags, c.size), 0) << c.name;
  EXPECT_EQ(grenmo_testing::Calls(), before);

  LogCapture log;
  EXPECT_EQ(Query("", 1, 32), 0);
  EXPECT_TRUE(log.Has("[Except] Received invalid event data"));
  log.Clear();
  EXPECT_EQ(Query("/opt/x", 1, 8), 0);
  EXPECT_TRUE(log.Has("[Except] Received invalid event data"));

  struct Off {
    const char *name;
    bool am;
    bool sap;
    const char *args;
  } off[] = {
      {"features off", false, true, "wildcard_exception_enable=1"},
      {"wildcard and SAP off", true, false, "wildcard_exception_enable=0"},
  };
  for (const Off &o : off) {
    Stop();
    ExceptionTesting::Reset();
    Start(o.args);
    Global(o.am, o.sap, 1);
    VM("/opt/*");
    before = grenmo_testing::Calls();
    EXPECT_EQ(Query("/opt/x"), 0) << o.name;
    EXPECT_EQ(Query("/usr/sap/A/B/exe/jlaunch"), 0) << o.name;
    EXPECT_EQ(grenmo_testing::Calls(), before) << o.name;
    EXPECT_TRUE(Exclusions().empty()) << o.name;
  }
}

TEST_F(ExceptionModule, FirstMatchWinsAndEmptyPatternsMatchNothing) {
  LogCapture log(0xff);
  Global(true, false, 0);
  VM(nullptr);
  EXPECT_EQ(Query("/opt/x"), 0) << "an empty list excludes nothing";
  VM("/opt/*,/opt/x*", "|/o*");
  EXPECT_EQ(Query("/opt/x"), 1);
  EXPECT_TRUE(log.Has("MATCH - target string /opt/x, filter /o*"));
  EXPECT_FALSE(log.Has("filter /opt/*"));
  // Invalid UTF-8 is compared byte by byte.
  EXPECT_EQ(Query("/opt/\xff\xfe"), 1);
}

// The matcher answers non-zero on a match and 0 otherwise; through the
// module a 0 is "not excluded", and nothing is told to the kernel side.
TEST_F(ExceptionModule, ANonMatchingProcessIsNotExcluded) {
  EXPECT_NE(match_wildcard_utf8("/opt/*/x/*/run", "/opt/a/x/b/run"), 0);
  EXPECT_EQ(match_wildcard_utf8("/opt/*/x/*/run", "/opt/abc/y/run"), 0);
  On("/opt/*/x/*/run,/opt/app/*");
  struct Case {
    const char *path;
    int answer;
    bool matcher_asked;  // false where the pattern's literal ends already rule it out
  } cases[] = {
      {"/opt/abc/y/run", 0, true},
      {"/opt/app", 0, false},
      {"/usr/bin/ls", 0, false},
      {"/opt/a/x/b/run", 1, true},
      {"/opt/app/run", 1, true},
  };
  for (const Case &c : cases) {
    const unsigned long before = grenmo_testing::Calls();
    EXPECT_EQ(Query(c.path), c.answer) << c.path;
    if (c.matcher_asked) {
      EXPECT_GT(grenmo_testing::Calls(), before) << c.path;
    }
  }
  // Notices go out asynchronously, so their order is not the queries'.
  Notices seen = Exclusions();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (Notices{{0, "/opt/a/x/b/run"}, {0, "/opt/app/run"}}));
}

TEST_F(ExceptionModule, EventsWithoutAHandler) {
  LogCapture log;
  EXPECT_EQ(exception_module_ope.receive_event(bus.handle, nullptr, nullptr, nullptr), -1);
  EXPECT_TRUE(log.Has("[Except] Received invalid event"));
  EXPECT_EQ(zorq_send_no_payload(ZORQ_MODULE_ID_EXCEPTION, 1, 0x24B0FF, 0, true), 0);
  EXPECT_TRUE(log.Has("[Except] Received unexpected event type 0x0024B0FF"));
  // A configuration event without its record changes nothing.
  zorq_send_no_payload(ZORQ_MODULE_ID_EXCEPTION, 1, ZORQ_EVENT_DISPATCHER_VM_CONFIG, 0, true);
  zorq_send_no_payload(ZORQ_MODULE_ID_EXCEPTION, 1, ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, 0, true);
  EXPECT_FALSE(log.Has("Flush Cache"));
  EXPECT_EQ(exception_module_ope.receive_event(nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(exception_module_ope.start(nullptr), -1);
  EXPECT_EQ(exception_module_ope.module_id(), 0x24B000u);
}

std::atomic<int> entered;

// Four threads ask for one uncached path while the matcher is held: one
// match, one notice, four answers of 1.
TEST_F(ExceptionModule, ConcurrentQueriesOfOnePathMatchOnce) {
  On("/bin/*");
  grenmo_testing::SetHook([] {
    while (entered.load() < 4) sched_yield();
    for (int i = 0; i < 50; ++i) sched_yield();
  });
  for (int round = 0; round < 200; ++round) {
    std::string path = "/bin/tool" + std::to_string(round);
    entered = 0;
    unsigned long before = grenmo_testing::Calls();
    std::atomic<int> answers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        entered.fetch_add(1);
        if (Query(path.c_str()) == 1) answers.fetch_add(1);
      });
    for (auto &t : threads) t.join();
    ASSERT_EQ(answers.load(), 4) << round;
    ASSERT_EQ(grenmo_testing::Calls() - before, 1u) << round;
    Notices seen = Exclusions();
    ASSERT_EQ(seen.size(), static_cast<size_t>(round + 1)) << round;
    ASSERT_EQ(seen.back().second, path);
  }
}

ExceptionCacheKey Key(const char *path) {
  ExceptionCacheKey k;
  k.GenerateCacheKey(path);
  return k;
}

// A hit on the newest entry is answered without the cache's mutex: it must
// answer exactly what the locked look-up would, and leave the LRU order as
// that look-up would.
TEST(ExceptionResultCacheTest, NewestHitsAnswerAsTheLockedLookUp) {
  ExceptionResultCache c(2, 0);
  bool v = false;
  EXPECT_FALSE(c.GetCacheValue(Key("/a"), v));
  c.AddCacheNode(Key("/a"), true, nullptr, nullptr, 0);
  ASSERT_TRUE(c.GetCacheValue(Key("/a"), v));
  EXPECT_TRUE(v);
  ASSERT_TRUE(c.GetCacheValue(Key("/a"), v));  // the newest, seen before
  EXPECT_TRUE(v);
  EXPECT_FALSE(c.GetCacheValue(Key("/b"), v));

  // A new value for the key seen as newest.
  c.AddCacheNode(Key("/a"), false, nullptr, nullptr, 0);
  ASSERT_TRUE(c.GetCacheValue(Key("/a"), v));
  EXPECT_FALSE(v);

  // Another thread changes the order: /b newest, then a hit on /a from
  // here refreshes it, so /b is the one evicted by /c.
  std::thread([&] { c.AddCacheNode(Key("/b"), true, nullptr, nullptr, 0); }).join();
  ASSERT_TRUE(c.GetCacheValue(Key("/a"), v));
  c.AddCacheNode(Key("/c"), true, nullptr, nullptr, 0);
  EXPECT_TRUE(c.GetCacheValue(Key("/a"), v));
  EXPECT_FALSE(c.GetCacheValue(Key("/b"), v));

  // Evicted while seen as newest: /a newest, then /c and /d push it out.
  ASSERT_TRUE(c.GetCacheValue(Key("/a"), v));
  std::thread([&] {
    c.AddCacheNode(Key("/c"), true, nullptr, nullptr, 0);
    c.AddCacheNode(Key("/d"), true, nullptr, nullptr, 0);
  }).join();
  EXPECT_FALSE(c.GetCacheValue(Key("/a"), v));

  // Flushed, and a fresh cache never answers from what another one showed.
  ASSERT_TRUE(c.GetCacheValue(Key("/d"), v));
  c.FlushCache();
  EXPECT_FALSE(c.GetCacheValue(Key("/d"), v));
  c.AddCacheNode(Key("/d"), true, nullptr, nullptr, 0);
  ASSERT_TRUE(c.GetCacheValue(Key("/d"), v));
  ExceptionResultCache other(2, 0);
  EXPECT_FALSE(other.GetCacheValue(Key("/d"), v));
}

// Queries on many threads while configurations flush the cache: every
// answer matches the patterns in force (the read lock is per thread, the
// write lock takes every one of them).
TEST_F(ExceptionModule, QueriesAcrossConfigurationChangesAnswerTheNewPatterns) {
  On("/bin/*");
  // Even versions are stable: /bin/* in force at 0, 4, 8 ..., /usr/* at 2, 6 ...
  std::atomic<int> version{0};
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, checked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      while (!stop.load()) {
        int before = version.load();
        int answer = Query("/bin/sh");
        if (before % 2 || version.load() != before) continue;
        checked.fetch_add(1);
        if (answer != ((before / 2) % 2 == 0 ? 1 : 0)) wrong.fetch_add(1);
      }
    });
  for (int i = 0; i < 40; ++i) {
    version.fetch_add(1);
    On(i % 2 == 0 ? "/usr/*" : "/bin/*");
    version.fetch_add(1);
    while (checked.load() < 8 * (i + 1)) sched_yield();
  }
  stop = true;
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
