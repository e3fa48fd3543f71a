// The exception module's query through its receive_event slot: a miss
// against 10, 100 and 1000 patterns (a fresh path each time, so the cache
// adds and evicts at 1024) beside fnmatch(3) over the same patterns and
// path, and a hit beside std::unordered_map::find of the path. Ratios at the
// end: a miss within 1x, a hit within 3x.
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "zorq_event.h"
#include "zorq_exception.h"
#include "zorq_exception_testing.h"
#include "zorq_log.h"

namespace {

// Each module benchmark has thread 0 build the patterns, start a new module with them and deliver
// its configuration as events, before the timed loop sends queries through that same event slot.
// The baselines run over the same strings without the module. The handle, the pattern vector and
// the joined list are shared by the threads without a lock: thread 0 writes them ahead of the
// loop, and the library holds the other threads at the loop's start until it arrives. The last
// module started stays up until main stops it.
void *g_handle = nullptr;
std::vector<std::string> g_patterns;
std::string g_list;

// SAP-like patterns, every fourth with a leading "*"; none matches the
// queried paths.
void MakePatterns(int n) {
  g_patterns.clear();
  g_list.clear();
  for (int i = 0; i < n; ++i) {
    std::string p = (i % 4 == 0 ? "*/sap" : "/usr/sap") + std::string("/S") + std::to_string(i) + "/*/exe/disp+work";
    g_patterns.push_back(p);
    g_list += (i ? "," : "") + p;
  }
}

void Deliver(uint32_t id, void *data, size_t size) {
  _zorq_event *ev = zorq_event_alloc(0);
  ev->event_id = id;
  ev->dest_id = ZORQ_MODULE_ID_EXCEPTION;
  ev->data = data;
  ev->data_size = size;
  exception_module_ope.receive_event(g_handle, ev, nullptr, nullptr);
  // The payload stays the caller's: it is detached before the release, and StartModule frees it
  // afterwards with the matching config function.
  ev->data = nullptr;
  zorq_event_release(ev);
}

// A started module with n patterns from the policy.
void StartModule(int n) {
  // Runs for each call of a module benchmark, so the previous module is stopped and destroyed
  // before its handle is overwritten.
  if (g_handle) {
    exception_module_ope.stop(g_handle);
    exception_module_ope.destroy(g_handle);
  }
  ExceptionTesting::Reset();
  MakePatterns(n);
  g_handle = exception_module_ope.init("wildcard_exception_enable=1");
  exception_module_ope.start(g_handle);
  zorq_global_config *g = zorq_event_new_global_config(0);
  g->enabled_features = ZORQ_FEATURE_AM;
  Deliver(ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof(*g));
  zorq_event_free_global_config(g);
  zorq_vm_config *vm = zorq_event_new_vm_config(ZORQ_HOST_VM_ID, 1);
  vm->am_configs[0] = zorq_event_new_am_config();
  // The config gets its own copy, since MakePatterns rewrites g_list on later runs.
  vm->am_configs[0]->exception_proc_list = strdup(g_list.c_str());
  for (int i = 0; i < 168; ++i) vm->assignment.realtime_scan_index[i] = 0;
  Deliver(ZORQ_EVENT_DISPATCHER_VM_CONFIG, vm, sizeof(*vm));
  zorq_event_free_vm_config(vm);
}

// Holds one request and one event for a thread's whole run, so that allocating them stays out of
// the timed loop.
struct Asker {
  zorq_wildcard_match_request req = {ZORQ_WILDCARD_MATCH_PROC_IMAGE, 0, nullptr, {0, 0}};
  _zorq_event *ev = zorq_event_alloc(0);
  Asker() {
    ev->event_id = ZORQ_EVENT_EXCEPTION_WILDCARD_MATCH;
    ev->dest_id = ZORQ_MODULE_ID_EXCEPTION;
    ev->src_id = ZORQ_MODULE_ID_SCANCTRL;
    ev->data = &req;
    ev->data_size = sizeof(req);
  }
  ~Asker() {
    // The data points at the req member, which is not a heap block of its own, so it is detached
    // before the event is released.
    ev->data = nullptr;
    zorq_event_release(ev);
  }
  int Ask(const char *path) {
    // The request only borrows the path, which must stay alive until receive_event returns.
    req.path = path;
    exception_module_ope.receive_event(g_handle, ev, nullptr, nullptr);
    // Returns the answer's first byte, or -1 when no result was set, which the miss benchmark also
    // treats as an error.
    int v = ev->result ? *static_cast<uint8_t *>(ev->result) : -1;
    free(ev->result);
    // Cleared because the event is reused: a later query without an answer would otherwise read
    // freed memory.
    ev->result = nullptr;
    return v;
  }
};

std::string MissPath(int thread, uint64_t i) {
  return "/opt/app" + std::to_string(thread) + "/bin/worker" + std::to_string(i);
}

void BM_ExceptionMiss(benchmark::State &state) {
  if (state.thread_index() == 0) StartModule(static_cast<int>(state.range(0)));
  Asker a;
  uint64_t i = 0;
  std::string path;
  for (auto _ : state) {
    // Building the path is kept out of the timing, here and in the fnmatch baseline alike.
    state.PauseTiming();
    path = MissPath(state.thread_index(), i++);
    state.ResumeTiming();
    if (a.Ask(path.c_str()) != 0) state.SkipWithError("a miss answered excluded");
  }
}
BENCHMARK(BM_ExceptionMiss)->Arg(10)->Arg(100)->Arg(1000)->Threads(1)->Threads(4)->Threads(16);

void BM_BaselineFnmatch(benchmark::State &state) {
  if (state.thread_index() == 0) MakePatterns(static_cast<int>(state.range(0)));
  uint64_t i = 0;
  std::string path;
  for (auto _ : state) {
    state.PauseTiming();
    path = MissPath(state.thread_index(), i++);
    state.ResumeTiming();
    bool hit = false;
    // As no pattern matches, the loop runs through all n of them, the full cost of a miss.
    for (const std::string &p : g_patterns)
      if (fnmatch(p.c_str(), path.c_str(), 0) == 0) {
        hit = true;
        break;
      }
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_BaselineFnmatch)->Arg(10)->Arg(100)->Arg(1000)->Threads(1)->Threads(4)->Threads(16);

void BM_ExceptionHit(benchmark::State &state) {
  if (state.thread_index() == 0) {
    StartModule(1000);
    Asker warm;
    // Asks 1024 different paths once, so that path 512, queried below, has been answered before.
    // The hit is on a remembered path; its answer is still "not excluded".
    for (int i = 0; i < 1024; ++i) warm.Ask(MissPath(99, i).c_str());
  }
  Asker a;
  std::string path = MissPath(99, 512);
  for (auto _ : state) benchmark::DoNotOptimize(a.Ask(path.c_str()));
}
BENCHMARK(BM_ExceptionHit)->Threads(1)->Threads(4)->Threads(16);

void BM_BaselineMapFind(benchmark::State &state) {
  // Filled once by thread 0 and kept for later runs; inside the loop the threads only read it.
  static std::unordered_map<std::string, bool> map;
  if (state.thread_index() == 0 && map.empty())
    for (int i = 0; i < 1024; ++i) map[MissPath(99, i)] = false;
  std::string p = MissPath(99, 512);
  // A C string, as Ask takes, so each find also pays for building its std::string key.
  const char *path = p.c_str();
  for (auto _ : state) {
    auto it = map.find(path);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_BaselineMapFind)->Threads(1)->Threads(4)->Threads(16);

}  // namespace

int main(int argc, char **argv) {
  zorq_log_mask = 0;
  init_zorq_ctx();
  benchmark::Initialize(&argc, argv);
  zd_bench::RatioReporter reporter;
  // These names must equal the registered ones, argument and thread count included.
  reporter.Report("miss, 10 patterns", "BM_ExceptionMiss/10/threads:1", "BM_BaselineFnmatch/10/threads:1");
  reporter.Report("miss, 100 patterns", "BM_ExceptionMiss/100/threads:1", "BM_BaselineFnmatch/100/threads:1");
  reporter.AtMost("miss, 1000 patterns", "BM_ExceptionMiss/1000/threads:1", "BM_BaselineFnmatch/1000/threads:1", 1.0);
  reporter.Report("miss, 1000 patterns, 4 threads", "BM_ExceptionMiss/1000/threads:4",
                  "BM_BaselineFnmatch/1000/threads:4");
  reporter.Report("miss, 1000 patterns, 16 threads", "BM_ExceptionMiss/1000/threads:16",
                  "BM_BaselineFnmatch/1000/threads:16");
  reporter.AtMost("hit", "BM_ExceptionHit/threads:1", "BM_BaselineMapFind/threads:1", 3.0);
  reporter.Report("hit, 4 threads", "BM_ExceptionHit/threads:4", "BM_BaselineMapFind/threads:4");
  reporter.AtMost("hit, 16 threads", "BM_ExceptionHit/threads:16", "BM_BaselineMapFind/threads:16", 3.0);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  // Still null when a command-line filter selected only baselines.
  if (g_handle) {
    exception_module_ope.stop(g_handle);
    exception_module_ope.destroy(g_handle);
  }
  return 0;
}
