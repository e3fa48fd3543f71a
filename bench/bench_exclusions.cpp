// The exclusion test of a file that no item excludes, with n wildcard items
// in both exception lists (which also serve the exact and folder checks),
// beside fnmatch(3) over the same patterns and texts (the folder text and
// the file name). Ratio at the end: within 1x at 1000 items.
#include <fnmatch.h>
#include <glib.h>
#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "scanctrl.h"
#include "scanctrl_exclusion.h"
#include "zorq_event.h"
#include "zorq_log.h"
#include "zorq_scan.h"

namespace {

const char kPath[] = "/home/build/work/project/src/module/file_in_tree.c";
const char kFolder[] = "/home/build/work/project/src/module/";
const char kName[] = "file_in_tree.c";

// Folder and file-name patterns, every fourth with a leading "*"; none
// matches the path.
std::vector<std::string> DirPatterns(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i)
    v.push_back(i % 4 == 0 ? "*/cache" + std::to_string(i) + "/*" : "/opt/app" + std::to_string(i) + "/*/logs/");
  return v;
}
std::vector<std::string> FilePatterns(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(i % 4 == 0 ? "*.tmp" + std::to_string(i) : "core." + std::to_string(i) + "*");
  return v;
}

char **Strv(const std::vector<std::string> &items) {
  char **v = g_new0(char *, items.size() + 1);
  for (size_t i = 0; i < items.size(); ++i) v[i] = g_strdup(items[i].c_str());
  return v;
}

void BM_FileInExcludeTable(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  _scanctrl_am_config_info info;
  memset(&info, 0, sizeof info);
  info.exception_dir_list = Strv(DirPatterns(n));
  info.exception_file_list = Strv(FilePatterns(n));
  zorq_scan_result *r = zorq_event_new_scan_result();
  r->path = strdup(kPath);
  for (auto _ : state)
    if (file_in_exclude_table(nullptr, &info, r) != 0) state.SkipWithError("excluded");
  zorq_event_free_scan_result(r);
  g_strfreev(info.exception_dir_list);
  g_strfreev(info.exception_file_list);
}
BENCHMARK(BM_FileInExcludeTable)->Arg(10)->Arg(100)->Arg(1000);

void BM_BaselineFnmatch(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> dirs = DirPatterns(n), files = FilePatterns(n);
  for (auto _ : state) {
    bool hit = false;
    for (const std::string &p : dirs) hit |= fnmatch(p.c_str(), kFolder, 0) == 0;
    for (const std::string &p : files) hit |= fnmatch(p.c_str(), kName, 0) == 0;
    if (hit) state.SkipWithError("matched");
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_BaselineFnmatch)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

int main(int argc, char **argv) {
  zorq_log_mask = 0;
  init_zorq_ctx();
  benchmark::Initialize(&argc, argv);
  zd_bench::RatioReporter reporter;
  reporter.Report("exclusion test / fnmatch, 10 items", "BM_FileInExcludeTable/10", "BM_BaselineFnmatch/10");
  reporter.Report("exclusion test / fnmatch, 100 items", "BM_FileInExcludeTable/100", "BM_BaselineFnmatch/100");
  reporter.AtMost("exclusion test / fnmatch, 1000 items", "BM_FileInExcludeTable/1000", "BM_BaselineFnmatch/1000", 1.0);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  return 0;
}
