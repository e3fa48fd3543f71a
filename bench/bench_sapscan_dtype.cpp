// Re-classification of a file's data type (engine type 18, no extension)
// beside libmagic's magic_buffer (MIME type, database loaded once) on the
// same bytes: HTML, XML, CSV, script and binary samples. Prints the ratio.
#include <benchmark/benchmark.h>
#include <magic.h>
#include <stdio.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "mem_io.h"
#include "sapscan.h"

namespace {

struct Sample {
  const char *name;
  std::string bytes;
};

// Builds the samples once, on first use. Their order matters: the benchmark argument 0 to 4
// indexes this vector and main pairs names by the same index, so a new sample also needs the
// DenseRange bounds and main's loop changed.
const std::vector<Sample> &samples() {
  static std::vector<Sample> s = [] {
    std::vector<Sample> v;
    std::string html = "<!DOCTYPE html>\n<html><head><title>t</title></head><body>\n";
    for (int i = 0; i < 60; ++i) html += "<p class=\"x\">Some text of the page, line " + std::to_string(i) + "</p>\n";
    html += "</body></html>\n";
    v.push_back({"html", html});
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog>\n";
    for (int i = 0; i < 60; ++i) xml += "  <item id=\"" + std::to_string(i) + "\">value</item>\n";
    xml += "</catalog>\n";
    v.push_back({"xml", xml});
    std::string csv = "name,count,note\n";
    for (int i = 0; i < 80; ++i) csv += "row" + std::to_string(i) + "," + std::to_string(i * 7) + ",\"a, b\"\n";
    v.push_back({"csv", csv});
    std::string js = "// helpers\nvar total = 0;\n";
    for (int i = 0; i < 40; ++i) js += "function f" + std::to_string(i) + "(a, b) {\n  return a + b;\n}\n";
    v.push_back({"script", js});
    std::string bin(3000, '\0');
    // The fixed seed gives the same 3000 bytes in each run, so timings stay comparable.
    std::mt19937 rng(4);
    for (char &c : bin) c = static_cast<char>(rng());
    v.push_back({"binary", bin});
    return v;
  }();
  return s;
}

// Opens the handle and loads the database on the first call only; BM_MagicBuffer calls this ahead
// of its loop, which keeps the load out of the timing.
magic_t cookie() {
  static magic_t m = [] {
    magic_t c = magic_open(MAGIC_MIME_TYPE);
    magic_load(c, nullptr);
    return c;
  }();
  return m;
}

void BM_CheckDtype(benchmark::State &state) {
  const Sample &s = samples()[static_cast<size_t>(state.range(0))];
  state.SetLabel(s.name);
  MemIO m(s.bytes);
  for (auto _ : state) {
    // The same MemIO serves the whole loop, so each pass rewinds it and empties its call list; t
    // is passed by pointer and is set back to 18 as well.
    m.pos = 0;
    m.calls.clear();
    int t = 18, st = -1;
    sapscan_check_dtype(m.plugin(), nullptr, &t, &st);
    benchmark::DoNotOptimize(t);
  }
}

void BM_MagicBuffer(benchmark::State &state) {
  const Sample &s = samples()[static_cast<size_t>(state.range(0))];
  state.SetLabel(s.name);
  magic_t c = cookie();
  for (auto _ : state) benchmark::DoNotOptimize(magic_buffer(c, s.bytes.data(), s.bytes.size()));
}

// DenseRange includes both ends, giving the runs the names BM_CheckDtype/0 to BM_CheckDtype/4 that
// main looks up.
BENCHMARK(BM_CheckDtype)->DenseRange(0, 4);
BENCHMARK(BM_MagicBuffer)->DenseRange(0, 4);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Time per iteration, keyed by full benchmark name; a later run of the same name replaces the
  // earlier value.
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  sapscan_scan_init();
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double ours = 0, theirs = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string a = "BM_CheckDtype/" + std::to_string(i), b = "BM_MagicBuffer/" + std::to_string(i);
    // A command-line filter can leave out one half of a pair; such a sample is skipped and adds to
    // neither sum.
    if (!rep.ns.count(a) || !rep.ns.count(b)) continue;
    printf("%-8s sapscan_check_dtype %9.0f ns, magic_buffer %9.0f ns: %.3fx of its time\n", samples()[i].name,
           rep.ns[a], rep.ns[b], rep.ns[a] / rep.ns[b]);
    ours += rep.ns[a];
    theirs += rep.ns[b];
  }
  // The total is a ratio of sums, so slow samples weigh more: 100 and 200 ns against 1000 and 500
  // ns gives 300/1500 = 0.2. With no complete pair theirs stays 0 and nothing is divided.
  if (theirs > 0)
    printf("ratio all samples: %.3fx of magic_buffer's time (goal <= 1x) %s\n", ours / theirs,
           ours <= theirs ? "met" : "NOT MET");
  benchmark::Shutdown();
  sapscan_scan_fini();
  return 0;
}
