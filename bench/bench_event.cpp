// Event sending beside its baselines: a synchronous send to a no-op module
// beside an uncontended mutex with the reference-count atomics; an
// asynchronous send through each mode-1 pool beside a raw GThreadPool push;
// event allocation beside malloc/free. Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

#include "zorq_event.h"
#include "zorq_module.h"
#include "zorq_module_testing.h"

namespace {

constexpr uint32_t kNoop = 0x7f0100;
int token;
void *noop_init(const char *) { return &token; }
int noop_start(void *) { return 0; }
int noop_receive(void *, _zorq_event *, void **, size_t *) { return 0; }
uint32_t noop_id() { return kNoop; }
zorq_module_operations g_noop = {noop_init, nullptr, noop_start, noop_start, nullptr,
                                 noop_receive, noop_id, nullptr, nullptr};

int32_t inflight() {
  _zorq_ctx *ctx = get_zorq_ctx();
  pthread_mutex_lock(&ctx->ctx_mutex);
  int32_t n = ctx->inflight;
  pthread_mutex_unlock(&ctx->ctx_mutex);
  return n;
}

void drain() {
  while (inflight() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BM_SyncSend(benchmark::State &state) {
  _zorq_event *ev = zorq_event_alloc(0);
  ev->dest_id = kNoop;
  for (auto _ : state) send_zorq_event_sync(ev);
  zorq_event_release(ev);
}

void BM_MutexAndRefcount(benchmark::State &state) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  int32_t ref = 1;
  int counter = 0;
  for (auto _ : state) {
    __atomic_add_fetch(&ref, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_lock(&m);
    ++counter;
    pthread_mutex_unlock(&m);
    __atomic_sub_fetch(&ref, 1, __ATOMIC_SEQ_CST);
    benchmark::DoNotOptimize(counter);
  }
}

void BM_AsyncSend(benchmark::State &state) {
  _zorq_event *ev = zorq_event_alloc(0);
  ev->dest_id = kNoop;
  ev->flags = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) send_zorq_event_async(ev);
  zorq_event_release(ev);
  drain();
}

GThreadPool *g_raw_pool;
gint g_raw_pending;
void raw_noop(gpointer, gpointer) { g_atomic_int_add(&g_raw_pending, -1); }

void BM_RawPoolPush(benchmark::State &state) {
  for (auto _ : state) {
    g_atomic_int_inc(&g_raw_pending);
    g_thread_pool_push(g_raw_pool, GINT_TO_POINTER(1), nullptr);
  }
  while (g_atomic_int_get(&g_raw_pending) > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BM_EventAllocRelease(benchmark::State &state) {
  for (auto _ : state) {
    _zorq_event *ev = zorq_event_alloc(0);
    benchmark::DoNotOptimize(ev);
    zorq_event_release(ev);
  }
}

void BM_MallocFree(benchmark::State &state) {
  for (auto _ : state) {
    void *p = calloc(1, sizeof(_zorq_event));
    benchmark::DoNotOptimize(p);
    free(p);
  }
}

#define ZD_THREADS ->Threads(1)->Threads(8)->Threads(32)->UseRealTime()
BENCHMARK(BM_SyncSend) ZD_THREADS;
BENCHMARK(BM_MutexAndRefcount) ZD_THREADS;
BENCHMARK(BM_AsyncSend)->ArgName("flags")->Arg(0)->Arg(8)->Arg(4) ZD_THREADS;
BENCHMARK(BM_RawPoolPush) ZD_THREADS;
BENCHMARK(BM_EventAllocRelease) ZD_THREADS;
BENCHMARK(BM_MallocFree) ZD_THREADS;

// Collects ns per operation by run name while printing as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    printf("\nratios (ns per operation, benchmark / baseline)\n");
    struct Pair {
      const char *label, *bench, *base;
    } pairs[] = {
        {"sync send / mutex+atomics", "BM_SyncSend", "BM_MutexAndRefcount"},
        {"async send, sync pool / raw push", "BM_AsyncSend/flags:0", "BM_RawPoolPush"},
        {"async send, async pool / raw push", "BM_AsyncSend/flags:8", "BM_RawPoolPush"},
        {"async send, single pool / raw push", "BM_AsyncSend/flags:4", "BM_RawPoolPush"},
        {"event alloc+release / malloc+free", "BM_EventAllocRelease", "BM_MallocFree"},
    };
    for (const auto &p : pairs) {
      for (int t : {1, 8, 32}) {
        std::string suffix = "/real_time/threads:" + std::to_string(t);
        auto a = ns_.find(std::string(p.bench) + suffix), b = ns_.find(std::string(p.base) + suffix);
        if (a == ns_.end() || b == ns_.end() || b->second <= 0) continue;
        printf("  %-36s threads %2d: %9.1f ns / %9.1f ns = %6.2f\n", p.label, t, a->second, b->second,
               a->second / b->second);
      }
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char **argv) {
  // The modules' dump file goes to a directory of its own, not the tree.
  char dir[] = "/tmp/zd_bench_XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
  get_zorq_ctx();
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ModuleMgrTesting::RegisterModuleOperations(kNoop, &g_noop);
  mm->InitAllModules();
  mm->StartAllModules();
  g_raw_pool = g_thread_pool_new(raw_noop, nullptr, 8, TRUE, nullptr);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  unlink(ModuleMgr::ModuleDumpFile);
  rmdir(dir);
  return 0;
}
