// The real-time scan module: verdict-cache hits, the deferred queue, and an
// open event end to end (kernel hook -> dispatcher -> amscan -> scan
// control), each beside its baseline.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "amscan_core.h"
#include "bench_ratio.h"
#include "kernelhook_probe.h"
#include "zorq_amscan.h"
#include "zorq_config.h"
#include "zorq_dispatch.h"
#include "zorq_module.h"
#include "zorq_module_testing.h"

namespace {

// ---- verdict cache ----

const int kEntries = 10000;
// Path k always goes with the numbers 1000 + k and 77; the three together make key k. Filled once
// by FillCache and only read afterwards, so threads use it without a lock.
std::vector<std::string> g_paths;

// Called at the start by every benchmark thread. call_once lets one of them fill the cache and
// holds the others until it is done. Entry 100, for example, gets
// "/var/data/files/dir3/file_100.dat", as 100 % 97 is 3.
void FillCache() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < kEntries; ++i) {
      g_paths.push_back("/var/data/files/dir" + std::to_string(i % 97) + "/file_" + std::to_string(i) + ".dat");
      AmscanCore::Cache().AddCacheNode(AMScanCacheKey::GenerateCacheKey(g_paths.back().c_str(), 1000 + i, 77),
                                       g_paths.back(), nullptr, nullptr, 0);
    }
  });
}

void BM_AmscanCacheHit(benchmark::State &state) {
  FillCache();
  _zorq_event dummy{};
  // Threads start 131 entries apart, so they do not all ask for the same key at the same moment;
  // thread 15 begins at entry 1965.
  int i = state.thread_index() * 131;
  for (auto _ : state) {
    // Wraps round after the last entry. The same k picks the path and the number, which is what
    // makes each look-up a hit.
    int k = i++ % kEntries;
    benchmark::DoNotOptimize(AmscanCore::IsEventInScanCache(&dummy, g_paths[k].c_str(), 1000 + k, 77));
  }
}
BENCHMARK(BM_AmscanCacheHit)->Threads(1)->Threads(16)->UseRealTime()->Apply(zd_bench::Robust);

// Uses the same three fields as BaselineKeyEq, so equal keys always hash alike, as unordered_map
// requires.
struct BaselineKeyHash {
  size_t operator()(const AMScanCacheKey &k) const { return std::hash<std::string>()(k.path) ^ (k.size * 31 + k.time); }
};
struct BaselineKeyEq {
  bool operator()(const AMScanCacheKey &a, const AMScanCacheKey &b) const {
    // The numbers are compared first, so a mismatch there saves the string comparison.
    return a.size == b.size && a.time == b.time && a.path == b.path;
  }
};
std::unordered_map<AMScanCacheKey, std::string, BaselineKeyHash, BaselineKeyEq> g_base_map;
std::mutex g_base_mu;

void BM_BaselineMapUnderMutex(benchmark::State &state) {
  FillCache();
  {
    // The first thread in fills the map and the rest find it filled. This happens before the timed
    // loop.
    std::lock_guard<std::mutex> l(g_base_mu);
    if (g_base_map.empty())
      for (int i = 0; i < kEntries; ++i)
        g_base_map[AMScanCacheKey::GenerateCacheKey(g_paths[i].c_str(), 1000 + i, 77)] = g_paths[i];
  }
  int i = state.thread_index() * 131;
  for (auto _ : state) {
    int k = i++ % kEntries;
    // The key is built from the request's texts, as a look-up must.
    AMScanCacheKey key = AMScanCacheKey::GenerateCacheKey(g_paths[k].c_str(), 1000 + k, 77);
    // Taken after the key is built, so the threads contend only for the look-up itself.
    std::lock_guard<std::mutex> l(g_base_mu);
    benchmark::DoNotOptimize(g_base_map.find(key) != g_base_map.end());
  }
}
BENCHMARK(BM_BaselineMapUnderMutex)->Threads(1)->Threads(16)->UseRealTime()->Apply(zd_bench::Robust);

// ---- deferred queue ----

const int kBatch = 20000;

// Builds the events on the first call and hands out the same ones from then on; they stay
// allocated until the process ends. There is no lock, so it must be called before the producer
// threads start, as both queue benchmarks do.
std::vector<_zorq_event *> &QueueEvents() {
  static std::vector<_zorq_event *> events;
  if (events.empty())
    for (int i = 0; i < kBatch; ++i) {
      auto *e = static_cast<_zorq_event *>(calloc(1, sizeof(_zorq_event)));
      auto *r = static_cast<zorq_scan_request *>(calloc(1, sizeof(zorq_scan_request)));
      // Each request has its own path, so no two events in a batch name the same file.
      r->path = strdup(("/queued/file_" + std::to_string(i)).c_str());
      e->data = r;
      events.push_back(e);
    }
  return events;
}

// Producers push their share of distinct events; one consumer takes all.
void BM_DeferredQueue(benchmark::State &state) {
  int producers = static_cast<int>(state.range(0));
  auto &events = QueueEvents();
  // Made once outside the timed loop. Each iteration takes out as many events as it puts in, so
  // the next one starts with an empty queue.
  DeferredScan q(0, kBatch + 1, 1000000, 0);
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; ++p)
      ts.emplace_back([&, p] {
        // Producer p takes every producers-th event: of 8, number 3 pushes 3, 11, 19 and so on,
        // 2500 in all. The shares do not overlap and together cover the batch.
        for (int i = p; i < kBatch; i += producers) q.Enqueue(events[i]);
      });
    // Like a worker, the consumer pauses when the queue is empty; spinning on
    // the lock would only measure the contention it makes itself.
    int got = 0;
    // Counts on every pushed event coming out again; if one were refused or dropped, this loop
    // would not end.
    while (got < kBatch) {
      if (q.Dequeue())
        ++got;
      else
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // Starting and joining the threads falls inside the timed part, here and in the baseline
    // alike, so it weighs on both sides.
    for (auto &t : ts) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// Real time is needed because the producers are threads of the benchmark's own, whose CPU time the
// library does not count by default.
BENCHMARK(BM_DeferredQueue)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(zd_bench::Robust);

// Same events, same shares and same thread handling as BM_DeferredQueue, so only the queue
// differs.
void BM_BaselineQueueMutexCond(benchmark::State &state) {
  int producers = static_cast<int>(state.range(0));
  auto &events = QueueEvents();
  std::queue<_zorq_event *> q;
  std::mutex mu;
  std::condition_variable cv;
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; ++p)
      ts.emplace_back([&, p] {
        for (int i = p; i < kBatch; i += producers) {
          std::lock_guard<std::mutex> l(mu);
          q.push(events[i]);
          cv.notify_one();
        }
      });
    for (int got = 0; got < kBatch; ++got) {
      std::unique_lock<std::mutex> l(mu);
      // The predicate is tested before sleeping, so an event pushed earlier is not missed, and
      // again after each wake-up, so a spurious one does no harm.
      cv.wait(l, [&] { return !q.empty(); });
      q.pop();
    }
    for (auto &t : ts) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BaselineQueueMutexCond)
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(zd_bench::Robust);

// ---- open event end to end ----

const int kFiles = 1000;
std::string g_dir;
std::vector<std::string> g_files;
// Null until SetUpModules has found it in the loaded library; the benchmarks call it only after
// SetUpModules returned true.
zorq_kernelhook_probe_publish_fn g_publish = nullptr;
// Counts scans, and its address also serves as the module's non-null instance handle.
std::atomic<long> g_scans{0};

// Scan control with a no-op engine: it reads the file through the object it
// is handed, then allows it.
void *nc_init(const char *) { return &g_scans; }
// The handle is the address of a global, so there is nothing to free.
void nc_destroy(void *) {}
int nc_start(void *) { return 0; }
int nc_stop(void *) { return 0; }
uint32_t nc_id() { return ZORQ_MODULE_ID_SCANCTRL; }
void nc_crash() {}
void nc_notify_stop(void *) {}
// Handles scan requests only and returns 0 for any other event without touching it. The reply goes
// into the event's own result, so the sender finds it there when the call returns.
int nc_receive(void *, _zorq_event *e, void **, size_t *) {
  if (e->event_id != ZORQ_EVENT_SCANENGINE_SCAN_FILE) return 0;
  auto *r = static_cast<zorq_scan_request *>(e->data);
  if (r && r->ioplugin && r->ioplugin->read) {
    char buf[256];
    uint32_t n = 0, pos = 0;
    // Rewinds before reading, so the read does not depend on where the handle stood. At most 256
    // bytes are read, the same buffer size as in the chmod+open+read+close baseline.
    r->ioplugin->seek(r->ioplugin->handle, 0, &pos, SEEK_SET);
    r->ioplugin->read(r->ioplugin->handle, buf, sizeof(buf), &n);
  }
  g_scans.fetch_add(1);
  auto *res = static_cast<EventDispatchResult *>(e->result);
  // The action is written only when the result passes the check; 1 is the allow.
  if (IsValidEventDispatchResult(res, 1)) res->action = 1;
  return 0;
}
// The entries are matched by position; nc_id fills two slots of the same type.
zorq_module_operations g_nc_ops = {nc_init,    nc_destroy, nc_start, nc_stop,       nc_id,
                                   nc_receive, nc_id,      nc_crash, nc_notify_stop};

// Gives the module manager a fixed set of four libraries from the build's module directory. Scan
// control is not among them, as SetUpModules registers its operations table directly.
class BenchSource : public ZORQModuleSource {
 public:
  bool GetModuleInfoList(std::list<ZORQModuleInfo_t> &out) override {
    std::string dir = ZD_BENCH_MODULE_DIR;
    out.push_back({0x119000, dir + "/libzorq_dispatcher.so", ""});
    out.push_back({0x319000, dir + "/libzorq_rthook_probe.so", ""});
    out.push_back({0x332000, dir + "/libzorq_kernelhook_probe.so", ""});
    out.push_back({0x500400, dir + "/libzorq_amscan.so", ""});
    return true;
  }
  bool GetModuleIDByActiveFeatures(std::vector<std::string> &features, std::vector<uint32_t> &ids) override {
    features.push_back("CORE");
    // The same four ids as in GetModuleInfoList; a module added to one list belongs in the other
    // too.
    ids = {0x119000, 0x319000, 0x332000, 0x500400};
    return true;
  }
};

// Runs the set-up once, on the first call. Initialisation of the static is thread-safe, so other
// benchmark threads wait for it. A failure is remembered as well: later calls return false without
// another try.
bool SetUpModules() {
  static bool ok = [] {
    char tmpl[] = "/tmp/bench_amscan.XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    g_dir = tmpl;
    for (int i = 0; i < kFiles; ++i) {
      g_files.push_back(g_dir + "/f" + std::to_string(i));
      FILE *f = fopen(g_files.back().c_str(), "w");
      if (!f) return false;
      fprintf(f, "small file %d\n", i);
      fclose(f);
    }
    // Done before the modules start, so that files they write to the working directory land in the
    // scratch directory.
    if (chdir(g_dir.c_str()) != 0) return false;
    get_zorq_ctx();
    static BenchSource source;
    // Source and operations table must be in place before Init and InitAllModules use them. The
    // source is static because the manager is given its address.
    ModuleMgrTesting::SetModuleSource(&source);
    ModuleMgrTesting::RegisterModuleOperations(ZORQ_MODULE_ID_SCANCTRL, &g_nc_ops);
    ModuleMgr *mm = ModuleMgr::GetInstance();
    if (!mm->Init() || !mm->InitAllModules() || !mm->StartAllModules()) return false;
    // RTLD_NOLOAD succeeds only when the library is already loaded, so this finds the copy the
    // module manager started and never brings in a new one. The dlclose below gives back just this
    // extra reference; g_publish stays valid while the manager keeps the library loaded.
    void *lib =
        dlopen((std::string(ZD_BENCH_MODULE_DIR) + "/libzorq_kernelhook_probe.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return false;
    g_publish = reinterpret_cast<zorq_kernelhook_probe_publish_fn>(dlsym(lib, ZORQ_KERNELHOOK_PROBE_PUBLISH));
    dlclose(lib);
    zorq_global_config g;
    memset(&g, 0, sizeof(g));
    g.enabled_features = ZORQ_FEATURE_AM;
    g.cpu_label_code = 1;
    zorq_send_lent_payload(0x119000, 0x132000, ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, 0, &g, sizeof(g));
    zorq_am_config am;
    memset(&am, 0, sizeof(am));
    zorq_am_config *list[] = {&am};
    zorq_vm_config vm;
    memset(&vm, 0, sizeof(vm));
    strcpy(vm.vm_id, ZORQ_HOST_VM_ID);
    vm.n_am_config = 1;
    vm.am_configs = list;
    zorq_send_lent_payload(0x119000, 0x132000, ZORQ_EVENT_DISPATCHER_VM_CONFIG, 0, &vm, sizeof(vm));
    // A trial open of the first file must come back as allowed, so a chain that does not work is
    // reported before anything is measured.
    return g_publish != nullptr && g_publish(g_files[0].c_str(), 0) == 1;
  }();
  return ok;
}

// Each open sees a new change time (chmod to the same mode), so the cache
// misses and the request reaches scan control.
void BM_OpenEventEndToEnd(benchmark::State &state) {
  if (!SetUpModules()) {
    state.SkipWithError("modules did not start");
    return;
  }
  // Modulo 1000 files, a step of 977 puts neighbouring threads 23 files apart: thread 1 starts at
  // 977, thread 2 at 954, thread 7 at 839.
  int i = state.thread_index() * 977;
  for (auto _ : state) {
    const std::string &f = g_files[i++ % kFiles];
    // Its cost is part of the measured time, which is why the baseline makes the same call.
    chmod(f.c_str(), 0644);
    if (g_publish(f.c_str(), 0) != 1) state.SkipWithError("no allow");
  }
}
BENCHMARK(BM_OpenEventEndToEnd)->Threads(1)->Threads(8)->UseRealTime()->Apply(zd_bench::Robust);

// The cache-hit road: the same files unchanged.
void BM_OpenEventCacheHit(benchmark::State &state) {
  if (!SetUpModules()) {
    state.SkipWithError("modules did not start");
    return;
  }
  // An untimed pass that scans each file as it now stands. It is needed because the other
  // benchmarks change the files' change times, which would make the first round miss.
  for (int k = 0; k < kFiles; ++k) g_publish(g_files[k].c_str(), 0);
  int i = state.thread_index() * 977;
  for (auto _ : state) benchmark::DoNotOptimize(g_publish(g_files[i++ % kFiles].c_str(), 0));
}
BENCHMARK(BM_OpenEventCacheHit)->Threads(1)->Threads(8)->UseRealTime()->Apply(zd_bench::Robust);

// The bare system calls over the same files in the same order. It sets up the modules too, because
// that is what creates the files.
void BM_BaselineChmodOpenReadClose(benchmark::State &state) {
  if (!SetUpModules()) {
    state.SkipWithError("modules did not start");
    return;
  }
  int i = state.thread_index() * 977;
  char buf[256];
  for (auto _ : state) {
    const std::string &f = g_files[i++ % kFiles];
    chmod(f.c_str(), 0644);
    int fd = open(f.c_str(), O_RDONLY);
    benchmark::DoNotOptimize(read(fd, buf, sizeof(buf)));
    close(fd);
  }
}
BENCHMARK(BM_BaselineChmodOpenReadClose)->Threads(1)->Threads(8)->UseRealTime()->Apply(zd_bench::Robust);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  zd_bench::RatioReporter r;
  for (const char *t : {"1", "16"}) {
    // Completes the registered name, for example "BM_AmscanCacheHit/real_time/threads:16".
    std::string sfx = std::string("/real_time/threads:") + t;
    r.AtMost(std::string("cache hit / map+mutex, threads ") + t, "BM_AmscanCacheHit" + sfx,
             "BM_BaselineMapUnderMutex" + sfx, 2.0);
  }
  for (const char *p : {"1", "8"}) {
    // At least half the baseline's throughput: at most twice its time.
    r.AtMost(std::string("deferred queue / queue+mutex+cv, producers ") + p,
             std::string("BM_DeferredQueue/") + p + "/real_time",
             std::string("BM_BaselineQueueMutexCond/") + p + "/real_time", 2.0);
  }
  r.AtMost("open end to end / chmod+open+read+close, threads 1", "BM_OpenEventEndToEnd/real_time/threads:1",
           "BM_BaselineChmodOpenReadClose/real_time/threads:1", 5.0);
  r.AtMost("open end to end / chmod+open+read+close, threads 8", "BM_OpenEventEndToEnd/real_time/threads:8",
           "BM_BaselineChmodOpenReadClose/real_time/threads:8", 0);
  r.AtMost("open cache hit / chmod+open+read+close, threads 1", "BM_OpenEventCacheHit/real_time/threads:1",
           "BM_BaselineChmodOpenReadClose/real_time/threads:1", 0);
  benchmark::RunSpecifiedBenchmarks(&r);
  r.PrintRatios();
  // Only after the last benchmark, and stop before release, so that no module is released while it
  // still runs.
  ModuleMgr::GetInstance()->StopAllModules();
  ModuleMgr::GetInstance()->ReleaseAllModules();
  benchmark::Shutdown();
  return 0;
}
