// Event sending beside its baselines, in one run: a synchronous send to a
// no-op module beside an uncontended mutex with the reference-count atomics
// (one thread) and beside one mutex with those atomics shared by all threads
// (the floor of a send whose sequence and in-flight count share one mutex);
// an asynchronous send through each mode-1 pool beside raw exclusive
// GThreadPool pushes into pools of the same thread counts; event allocation
// beside malloc/free. Prints the ratios and the peak resident size at the end.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

#include "bench_ratio.h"
#include "zorq_event.h"
#include "zorq_module.h"
#include "zorq_module_testing.h"
#include "zorq_time.h"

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

// The uncontended floor and one reading of the real-time clock, which every
// send must make for its time stamp.
void BM_MutexAndRefcountAndClock(benchmark::State &state) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  int32_t ref = 1;
  uint64_t stamp = 0;
  for (auto _ : state) {
    stamp += ZORQTimeGetTimeStampNS();
    __atomic_add_fetch(&ref, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_lock(&m);
    ++stamp;
    pthread_mutex_unlock(&m);
    __atomic_sub_fetch(&ref, 1, __ATOMIC_SEQ_CST);
    benchmark::DoNotOptimize(stamp);
  }
}

// The same, with the mutex shared by every thread and each thread's own
// reference count, as senders of their own events share the context's mutex.
pthread_mutex_t g_shared_mutex = PTHREAD_MUTEX_INITIALIZER;
int g_shared_counter = 0;
void BM_SharedMutexAndRefcount(benchmark::State &state) {
  int32_t ref = 1;
  for (auto _ : state) {
    __atomic_add_fetch(&ref, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_lock(&g_shared_mutex);
    ++g_shared_counter;
    pthread_mutex_unlock(&g_shared_mutex);
    __atomic_sub_fetch(&ref, 1, __ATOMIC_SEQ_CST);
  }
  benchmark::DoNotOptimize(g_shared_counter);
}

void BM_AsyncSend(benchmark::State &state) {
  _zorq_event *ev = zorq_event_alloc(0);
  ev->dest_id = kNoop;
  ev->flags = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) send_zorq_event_async(ev);
  zorq_event_release(ev);
  drain();
}

// Raw exclusive pools of the thread counts the event pools run with: the
// single pool's 1, the pools' least 8, the async pool's greatest 32 and the
// sync pool's greatest 64.
std::map<int, GThreadPool *> g_raw_pools;
gint g_raw_pending;
void raw_noop(gpointer, gpointer) { g_atomic_int_add(&g_raw_pending, -1); }

void BM_RawPoolPush(benchmark::State &state) {
  GThreadPool *pool = g_raw_pools[(int)state.range(0)];
  for (auto _ : state) {
    g_atomic_int_inc(&g_raw_pending);
    g_thread_pool_push(pool, GINT_TO_POINTER(1), nullptr);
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

#define ZD_THREADS ->Threads(1)->Threads(8)->Threads(32)->UseRealTime()->Apply(zd_bench::Robust)
BENCHMARK(BM_SyncSend) ZD_THREADS;
BENCHMARK(BM_MutexAndRefcount) ZD_THREADS;
BENCHMARK(BM_MutexAndRefcountAndClock) ZD_THREADS;
BENCHMARK(BM_SharedMutexAndRefcount) ZD_THREADS;
BENCHMARK(BM_AsyncSend)->ArgName("flags")->Arg(0)->Arg(8)->Arg(4) ZD_THREADS;
BENCHMARK(BM_RawPoolPush)->ArgName("pool_threads")->Arg(1)->Arg(8)->Arg(32)->Arg(64) ZD_THREADS;
BENCHMARK(BM_EventAllocRelease) ZD_THREADS;
BENCHMARK(BM_MallocFree) ZD_THREADS;

void add_ratios(zd_bench::RatioReporter &r) {
  auto at = [](const std::string &name, int threads) {
    return name + "/real_time/threads:" + std::to_string(threads);
  };
  const std::string sync = "BM_SyncSend";
  r.AtMost("sync send / uncontended mutex+atomics, 1 thread", at(sync, 1), at("BM_MutexAndRefcount", 1), 3.0);
  r.AtMost("  the same with one clock reading in the floor, 1 thread", at(sync, 1),
           at("BM_MutexAndRefcountAndClock", 1), 3.0);
  // A rate: 1-thread time over 8-thread time per send.
  r.AtLeast("sync send rate, 8 threads / 1 thread", at(sync, 1), at(sync, 8), 3.0);
  r.AtLeast("  the shared mutex+atomics alone, 8 threads / 1 thread", at("BM_SharedMutexAndRefcount", 1),
            at("BM_SharedMutexAndRefcount", 8), 3.0);
  for (int t : {8, 32})
    r.AtMost("sync send / shared mutex+atomics, " + std::to_string(t) + " threads", at(sync, t),
             at("BM_SharedMutexAndRefcount", t), 2.0);
  struct {
    const char *label, *flags;
    int least, greatest;
  } pools[] = {{"sync pool", "0", 8, 64}, {"async pool", "8", 8, 32}};
  for (const auto &p : pools)
    for (int t : {1, 8})
      for (int size : {p.least, p.greatest})
        r.AtMost(std::string("async send, ") + p.label + " / raw " + std::to_string(size) + "-thread pool, " +
                     std::to_string(t) + " threads",
                 at(std::string("BM_AsyncSend/flags:") + p.flags, t),
                 at("BM_RawPoolPush/pool_threads:" + std::to_string(size), t), 2.0);
  for (int t : {1, 8})
    r.AtMost("async send, single pool / raw 1-thread pool, " + std::to_string(t) + " threads",
             at("BM_AsyncSend/flags:4", t), at("BM_RawPoolPush/pool_threads:1", t), 2.0);
  r.AtMost("event alloc+release / malloc+free, 1 thread", at("BM_EventAllocRelease", 1), at("BM_MallocFree", 1), 3.0);
}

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
  for (int n : {1, 8, 32, 64}) g_raw_pools[n] = g_thread_pool_new(raw_noop, nullptr, n, TRUE, nullptr);

  benchmark::Initialize(&argc, argv);
  zd_bench::RatioReporter reporter;
  add_ratios(reporter);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  unlink(ModuleMgr::ModuleDumpFile);
  rmdir(dir);
  return 0;
}
