// Scan requests through scan control's receive_event (a real-time open
// with a type-1 dispatch result) over 1000 cached 4-KiB files, the engine
// stand-in holding one signature (the test file's): it reads each file
// through the file object and finds it clean. Beside it, the same files
// opened, read and closed. Requests per second and the 99th percentile
// latency are counters. Then a manual scan of one cached 1-MiB file beside
// reading it the way cat(1) does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "orlx_kit.h"
#include "scanctrl.h"
#include "scanctrl_scan.h"
#include "zorq_dispatch.h"
#include "zorq_event.h"
#include "zorq_log.h"
#include "zorq_scan.h"

namespace {

const int kFiles = 1000;
const size_t kFileSize = 4096;
const size_t kBigSize = 1 << 20;
std::vector<std::string> g_files;
std::string g_big;
std::string g_dir;
_sctrl_manager *g_m = nullptr;

int ignore_event(_zorq_event *, void **, size_t *) { return 0; }

bool setup() {
  char tmpl[] = "/tmp/bench_scanroad.XXXXXX";
  const char *dir = mkdtemp(tmpl);
  if (!dir || chdir(dir) != 0) return false;
  g_dir = dir;
  FILE *p = fopen("mzq$sig.001", "w");
  if (!p) return false;
  fputs("ORLXPTN 1000100\n", p);
  // The test file's signature, joined here so no copy of it is stored.
  std::string t = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  fputs("EICAR_TEST_FILE|Test_Virus|0|", p);
  for (unsigned char ch : t) fprintf(p, "%02X", ch);
  fputs("|noclean\n", p);
  fclose(p);
  std::string block(kFileSize, 'q');
  for (int i = 0; i < kFiles; ++i) {
    std::string path = std::string(dir) + "/f" + std::to_string(i) + ".txt";
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return false;
    fwrite(block.data(), 1, block.size(), f);
    fclose(f);
    g_files.push_back(path);
  }
  g_big = std::string(dir) + "/big.bin";
  FILE *b = fopen(g_big.c_str(), "w");
  if (!b) return false;
  std::string chunk(kBigSize / 16, 'z');
  for (int i = 0; i < 16; ++i) fwrite(chunk.data(), 1, chunk.size(), b);
  fclose(b);
  zorq_log_mask = (1 << ZORQ_LOG_CRIT) | (1 << ZORQ_LOG_ERR);
  get_zorq_ctx();
  zorq_event_set_deliver(ignore_event);
  scanctrl_args_reset();
  g_m = static_cast<_sctrl_manager *>(scanctrl_zorq_module_init(""));
  if (!g_m) return false;
  pthread_mutex_lock(&sctrl_mutex);
  int rc = scanctrl_restart_sctrl(g_m);
  zorq_am_config *c = zorq_event_new_am_config();
  c->config_id = 1;
  c->scan_mode = 3;
  _scanctrl_am_config_info *info = scanctrl_am_config_add(g_m->m_pconfig_manager, c);
  _scanctrl_vm *vm = scanctrl_am_vm_new();
  strcpy(vm->uuid, ZORQ_HOST_VM_ID);
  for (auto &slot : vm->realtime) slot = info;
  vm->manual = info;
  update_vm_config(vm);
  scanctrl_am_vm_add(g_m->m_pvm_manager, vm);
  pthread_mutex_unlock(&sctrl_mutex);
  zorq_event_free_am_config(c);
  // Warm the page cache.
  char buf[kFileSize];
  std::vector<std::string> all = g_files;
  all.push_back(g_big);
  for (const std::string &f : all) {
    int fd = open(f.c_str(), O_RDONLY);
    if (fd >= 0) {
      while (read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
    }
  }
  return rc == 0 && info;
}

// One verdict for the file at path; the action the requester got.
int scan_path(const std::string &path, uint16_t profile) {
  zorq_scan_request *q = zorq_event_new_scan_request();
  strcpy(q->vm_id, ZORQ_HOST_VM_ID);
  q->profile_type = profile;
  q->event_kind = 1;
  q->path = strdup(path.c_str());
  q->ioplugin = orlx_kit_file(q->path);
  _zorq_event *e = zorq_event_alloc(0);
  e->dest_id = SCANCTRL_MODULE_ID;
  e->event_id = ZORQ_EVENT_SCANENGINE_SCAN_FILE;
  e->data = q;
  e->data_size = sizeof *q;
  e->data_free = [](void *p) { zorq_event_free_scan_request(static_cast<zorq_scan_request *>(p)); };
  EventDispatchResult *d = EventDispatchResultCreate(ZORQ_DISPATCH_RESULT_TYPE_SCAN);
  e->result = d;
  e->result_size = sizeof *d;
  e->result_free = EventDispatchResultFree;
  scanctrl_zorq_module_receive_event(g_m, e, nullptr, nullptr);
  int action = d ? d->action : -1;
  zorq_event_release(e);
  return action;
}

int scan_one(int i) { return scan_path(g_files[static_cast<size_t>(i)], ZORQ_SCAN_PROFILE_REALTIME); }

int read_one(int i) {
  char buf[kFileSize];
  int fd = open(g_files[static_cast<size_t>(i)].c_str(), O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  return static_cast<int>(n);
}

template <int (*Op)(int)>
void run(benchmark::State &state) {
  std::vector<double> lat;
  lat.reserve(1 << 16);
  int i = state.thread_index() * 37 % kFiles;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Op(i));
    auto t1 = std::chrono::steady_clock::now();
    if (lat.size() < lat.capacity()) lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (++i == kFiles) i = 0;
  }
  std::sort(lat.begin(), lat.end());
  double p99 = lat.empty() ? 0 : lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["p99_us"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
}

void BM_ScanRoad(benchmark::State &state) { run<scan_one>(state); }
BENCHMARK(BM_ScanRoad)->Threads(1)->Threads(8)->Threads(32)->UseRealTime()->Apply(zd_bench::Robust);

void BM_BaselineOpenReadClose(benchmark::State &state) { run<read_one>(state); }
BENCHMARK(BM_BaselineOpenReadClose)->Threads(1)->Threads(8)->Threads(32)->UseRealTime()->Apply(zd_bench::Robust);

void BM_ManualScan1MiB(benchmark::State &state) {
  for (auto _ : state)
    if (scan_path(g_big, ZORQ_SCAN_PROFILE_MANUAL) != 1) state.SkipWithError("the file was not found clean");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}
BENCHMARK(BM_ManualScan1MiB)->UseRealTime()->Apply(zd_bench::Robust);

// What cat(1) does with a file: 128-KiB reads to the end.
void BM_BaselineCat1MiB(benchmark::State &state) {
  std::vector<char> buf(128 * 1024);
  for (auto _ : state) {
    int fd = open(g_big.c_str(), O_RDONLY);
    if (fd < 0) {
      state.SkipWithError("open");
      break;
    }
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}
BENCHMARK(BM_BaselineCat1MiB)->UseRealTime()->Apply(zd_bench::Robust);

}  // namespace

int main(int argc, char **argv) {
  // The road and its baseline take turns, so that a slow spell of the
  // machine falls on both sides of a ratio rather than on one; a flag
  // given on the command line still has the last word.
  std::vector<char *> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  argc = n;
  benchmark::Initialize(&argc, argv);
  if (!setup()) {
    fprintf(stderr, "bench_scanroad: set-up failed\n");
    return 1;
  }
  if (scan_one(0) != 1) fprintf(stderr, "bench_scanroad: a clean file was not allowed\n");
  zd_bench::RatioReporter r;
  r.AtMost("scan road / open+read+close, threads 1", "BM_ScanRoad/real_time/threads:1",
           "BM_BaselineOpenReadClose/real_time/threads:1", 3.0);
  // Times are per request over all threads: 6x the 1-thread rate at 8
  // threads is at most a sixth of its time.
  r.AtMost("scan road threads 8 / threads 1 (6x the rate)", "BM_ScanRoad/real_time/threads:8",
           "BM_ScanRoad/real_time/threads:1", 1.0 / 6.0);
  r.AtMost("scan road / open+read+close, threads 8", "BM_ScanRoad/real_time/threads:8",
           "BM_BaselineOpenReadClose/real_time/threads:8", 3.0);
  r.AtMost("scan road / open+read+close, threads 32", "BM_ScanRoad/real_time/threads:32",
           "BM_BaselineOpenReadClose/real_time/threads:32", 0);
  // Time per file, the other way round: at least 0.6 of cat's MB/s.
  r.AtLeast("a 1 MiB file, cat / manual scan (the scan's share of cat's MB/s)", "BM_BaselineCat1MiB/real_time",
            "BM_ManualScan1MiB/real_time", 0.6);
  benchmark::RunSpecifiedBenchmarks(&r);
  r.PrintRatios();
  scanctrl_zorq_module_destroy(g_m);
  std::string rm = "rm -rf '" + g_dir + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "bench_scanroad: %s left behind\n", g_dir.c_str());
  benchmark::Shutdown();
  return 0;
}
