// The global conversion of a document with 10,000 suspicious objects (the
// two list files written, then found unchanged), beside tinyxml2 parsing
// the same text.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>
#include <tinyxml2.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include "bench_ratio.h"
#include "zorq_cmd_convert.h"
#include "zorq_log.h"

namespace {

// Built once in main. The baseline parses it in each iteration, while the conversion works on
// g_doc, which was read from the same text.
std::string g_text;
// Read before timing starts, so BM_ConvertGlobal measures the conversion without the parsing.
ZdaPluginAm::CAmGlobalConfig *g_doc = nullptr;

// Builds n objects whose values all derive from i, so every run gets the same text. Object 7 has
// filterCRC d889 (7 * 7919), detectedAction 3, sourceType 1 and expireTime 1700000000007; its sha1
// is 8 plus 32 hex digits, the usual 40.
std::string Document(int n) {
  std::string s =
      "<AmGlobalConfig hostName=\"bench\"><XeloSetting feldmarkServers=\"a.example,b.example\"/>"
      "<SuspiciousObjects>";
  char buf[512];
  for (int i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf,
             "<SuspiciousObject id=\"%d\" name=\"so-%d\" ruleName=\"rule number %d\" filterCRC=\"%x\" "
             "sha1=\"%08x%032x\" detectedAction=\"%d\" sourceType=\"%d\" expireTime=\"%lld\"/>",
             i, i, i, i * 7919, i, i * 31, 1 + i % 5, i % 3, 1700000000000LL + i);
    s += buf;
  }
  return s + "</SuspiciousObjects></AmGlobalConfig>";
}

void BM_ConvertGlobal(benchmark::State &state) {
  for (auto _ : state) {
    int changed = 0;
    // The caller owns the result and frees it in each round. changed must stay 0: otherwise the
    // round would have timed the writing of the lists as well.
    zorq_global_config *c = convert_global_config(*g_doc, 1, &changed);
    if (!c || changed) state.SkipWithError("the lists should be found unchanged");
    zorq_event_free_global_config(c);
  }
}
BENCHMARK(BM_ConvertGlobal)->Unit(benchmark::kMillisecond);

void BM_BaselineTinyxml2Parse(benchmark::State &state) {
  for (auto _ : state) {
    // A new document each time, so the time includes freeing the tree.
    tinyxml2::XMLDocument doc;
    if (doc.Parse(g_text.data(), g_text.size()) != tinyxml2::XML_SUCCESS) state.SkipWithError("Parse failed");
    benchmark::DoNotOptimize(doc.RootElement());
  }
}
BENCHMARK(BM_BaselineTinyxml2Parse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  wxLog::EnableLogging(false);
  zorq_log_mask = 0;
  // The list files go to a scratch working directory, in memory where the
  // machine has one: the benchmark measures the conversion, not the disk.
  char dir[] = "/dev/shm/zd_bench_convert.XXXXXX";
  char dir2[] = "/tmp/zd_bench_convert.XXXXXX";
  const char *d = mkdtemp(dir);
  // Tried only when the first place gave no directory; d then points at whichever name was made,
  // and the removal at the end uses it.
  if (!d) d = mkdtemp(dir2);
  if (!d || chdir(d) != 0) {
    fprintf(stderr, "no scratch directory\n");
    return 1;
  }
  g_text = Document(10000);
  g_doc = new ZdaPluginAm::CAmGlobalConfig;
  wxMemoryInputStream in(g_text.data(), g_text.size());
  if (g_doc->FromXML(in, nullptr) != 0) {
    fprintf(stderr, "the document does not read\n");
    return 1;
  }
  // Has to run after the chdir and before the benchmarks, so that each timed conversion finds the
  // lists already there.
  int changed = 0;
  zorq_event_free_global_config(convert_global_config(*g_doc, 1, &changed));  // writes the lists once
  benchmark::Initialize(&argc, argv);
  zd_bench::RatioReporter reporter;
  reporter.AtMost("global conversion, 10,000 objects / tinyxml2 Parse", "BM_ConvertGlobal", "BM_BaselineTinyxml2Parse",
                  2.0);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  delete g_doc;
  if (system((std::string("rm -rf '") + d + "'").c_str()) != 0) fprintf(stderr, "scratch directory %s left\n", d);
  return 0;
}
