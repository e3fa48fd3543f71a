// One metrics report as the metrics command makes it: built on the heap,
// filled, written with the declaration into memory, destroyed; beside
// tinyxml2 printing the same report's text from a parsed document.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <tinyxml2.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include "metrics_event.h"
#include "metrics_fill.h"
#include "bench_ratio.h"

namespace {

// Main builds one report and keeps its text for the baseline before any benchmark runs. The
// module's side repeats the whole life of a report in each iteration, while the baseline parses
// that text once and times only the printing. Both start from the same filler seed and engine
// strings, so the content matches.
const char kEngineMetrics[] =
    "{\"scanned\":123456,\"detected\":3,\"cache\":{\"hit\":98765,\"miss\":4321},\"threads\":8}";
const char kEngineTelemetry[] = "engine telemetry\nline two\nline three";

std::string g_report_text;

void BM_MetricsReport(benchmark::State &state) {
  size_t bytes = 0;
  for (auto _ : state) {
    // The report is destroyed at the end of each iteration, so its destruction is timed too.
    auto r = std::make_unique<ZdaPluginAm::CMetricsEvent>();
    zdtest::MetricsFiller(1).Fill(*r, kEngineMetrics, kEngineTelemetry);
    wxMemoryOutputStream out;
    if (r->ToXML(out, 0, true) != 0) state.SkipWithError("ToXML failed");
    bytes = out.GetLength();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // The inverted rate is seconds per report: 2000 iterations in 0.5 s of CPU time give 4000 per
  // second, inverted to 0.00025.
  state.counters["cpu_us_per_report"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MetricsReport)->Unit(benchmark::kMicrosecond);

void BM_BaselineXMLPrinterReport(benchmark::State &state) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(g_report_text.data(), g_report_text.size()) != tinyxml2::XML_SUCCESS) {
    state.SkipWithError("the report does not parse");
    return;
  }
  for (auto _ : state) {
    // With no file given, the printer writes to memory; a new one per iteration starts with an
    // empty buffer.
    tinyxml2::XMLPrinter p(nullptr, true);
    doc.Print(&p);
    benchmark::DoNotOptimize(p.CStrSize());
  }
}
BENCHMARK(BM_BaselineXMLPrinterReport)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  // Logging goes off before the first report is built, so log output stays out of the timings.
  wxLog::EnableLogging(false);
  {
    auto r = std::make_unique<ZdaPluginAm::CMetricsEvent>();
    zdtest::MetricsFiller(1).Fill(*r, kEngineMetrics, kEngineTelemetry);
    wxMemoryOutputStream m;
    r->ToXML(m, 0, true);
    g_report_text.resize(m.GetLength());
    m.CopyTo(&g_report_text[0], g_report_text.size());
  }
  benchmark::Initialize(&argc, argv);
  zd_bench::RatioReporter reporter;
  reporter.AtMost("metrics report build+fill+write / XMLPrinter", "BM_MetricsReport", "BM_BaselineXMLPrinterReport",
                  2.0);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  double ns = reporter.CpuNs("BM_MetricsReport");
  // The goal line appears only for a positive time; 1e6 ns is the 1000 us limit.
  if (ns > 0)
    printf("  CPU time per report: %.1f us (goal under 1000 us)%s\n", ns / 1000.0,
           ns < 1e6 ? "  (goal met)" : "  (GOAL MISSED)");
  benchmark::Shutdown();
  return 0;
}
