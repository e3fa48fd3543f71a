// The engine stand-in's own cost per call: a call refused at once, which
// does nothing but log itself (NQGetVersion of no array), beside the least
// such a call could cost (a clock read and an uncontended lock, as a call's
// log line needs), in one thread and in eight; and the clone a scan makes of
// its engine for each file (NQInit from the configured handle, its patterns
// shared, NQQuit) beside three such calls, printed with no goal.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "bench_ratio.h"
#include "orlx_api.h"

namespace {

NQHANDLE g_parent = 0;

void BM_LoggedCall(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(NQGetVersion(nullptr));
}
BENCHMARK(BM_LoggedCall)->Threads(1)->Threads(8)->UseRealTime()->Apply(zd_bench::Robust);

void BM_BaselineClockAndLock(benchmark::State &state) {
  std::mutex m;
  uint64_t last = 0;
  for (auto _ : state) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::lock_guard<std::mutex> l(m);
    last = static_cast<uint64_t>(now.tv_nsec);
    benchmark::DoNotOptimize(last);
  }
}
BENCHMARK(BM_BaselineClockAndLock)->Threads(1)->Threads(8)->UseRealTime()->Apply(zd_bench::Robust);

void BM_CloneForAFile(benchmark::State &state) {
  for (auto _ : state) {
    NQHANDLE h = 0;
    NQInit(0, "ZRQ", g_parent, &h);
    NQReadVirusPattern(h, g_parent, nullptr, nullptr);
    NQQuit(h);
  }
}
BENCHMARK(BM_CloneForAFile)->Threads(1)->Threads(8)->UseRealTime()->Apply(zd_bench::Robust);

void BM_BaselineThreeLoggedCalls(benchmark::State &state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(NQGetVersion(nullptr));
    benchmark::DoNotOptimize(NQGetVersion(nullptr));
    benchmark::DoNotOptimize(NQGetVersion(nullptr));
  }
}
BENCHMARK(BM_BaselineThreeLoggedCalls)->Threads(1)->Threads(8)->UseRealTime()->Apply(zd_bench::Robust);

// The handle a clone is made from, with a pattern file of one signature.
bool make_parent() {
  char tmpl[] = "/tmp/bench_orlx_calls.XXXXXX";
  const char *dir = mkdtemp(tmpl);
  if (!dir) return false;
  std::string path = std::string(dir) + "/mzq$sig.001";
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return false;
  fputs("ORLXPTN 1000100\nBENCH_SIGNATURE|Test_Virus|0|5A5142454E4348|noclean\n", f);
  fclose(f);
  NQPATTERNINFO info;
  bool ok = NQInit(0, "ZRQ", 0, &g_parent) == 0 && NQSetPatternPath(g_parent, dir) == 0 &&
            NQReadVirusPattern(g_parent, 0, "mzq$sig.", &info) == 0;
  unlink(path.c_str());
  rmdir(dir);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (!make_parent()) {
    fprintf(stderr, "no engine handle with patterns\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  zd_bench::RatioReporter reporter;
  // A call's log is a time stamp and a line under its thread's lock, little
  // more than the baseline; in eight threads as in one.
  reporter.AtMost("logged call / clock and lock", "BM_LoggedCall/real_time/threads:1",
                  "BM_BaselineClockAndLock/real_time/threads:1", 2.0);
  reporter.AtMost("logged call / clock and lock, threads 8", "BM_LoggedCall/real_time/threads:8",
                  "BM_BaselineClockAndLock/real_time/threads:8", 2.0);
  reporter.Report("clone for a file / three logged calls", "BM_CloneForAFile/real_time/threads:1",
                  "BM_BaselineThreeLoggedCalls/real_time/threads:1");
  reporter.Report("clone for a file / three logged calls, threads 8", "BM_CloneForAFile/real_time/threads:8",
                  "BM_BaselineThreeLoggedCalls/real_time/threads:8");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  NQQuit(g_parent);
  return 0;
}
