// Compiling packet filters as zdc does, beside a plain tinyxml2 parse of the
// same text. Goals: 10,000 filters within 12x the time of 1,000, and within
// 10x of the tinyxml2 parse; long tokens in time linear in their length.
// The ratios are printed after the runs.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <sys/resource.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "cfg_parse.h"

namespace {

// A realistic mix: lists, IPv4 and IPv6 addresses, ports, schedules and
// logging policies; one filter in ten a bypass.
std::string packet_rules(int n) {
  std::string x =
      "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
      "<SystemSetting name=\"managerPort\" value=\"4120\"/>\n"
      "<InterfaceConfig interface=\"0\" EnableTCPStatefulInspection=\"true\"/>\n<PacketEngine>\n";
  std::string office;
  for (int h = 0; h < 168; h++) office += (h % 24 >= 8 && h % 24 < 18) ? '1' : '0';
  x += "<Schedule id=\"1\" name=\"office\" hourOfWeek=\"" + office + "\"/>\n";
  for (int i = 0; i < n; i++) {
    std::string id = std::to_string(i + 10);
    if (i % 50 == 0) {
      x += "<IpList id=\"" + id + "\" items=\"10." + std::to_string(i % 250) + ".0.0/16,192.168." +
           std::to_string(i % 250) + ".1-192.168." + std::to_string(i % 250) +
           ".9,2001:db8::" + std::to_string(i % 9999) + "/64\"/>\n";
      x += "<PortList id=\"" + id + "\" items=\"80,443,8000-8080\"/>\n";
    }
    if (i % 100 == 0)
      x += "<LoggingPolicy id=\"" + id +
           "\" priority=\"5\" protocol=\"6\"><Field name=\"SourceIP\" value=\"10.0.0.0\" "
           "mask=\"255.0.0.0\"/><Field name=\"DestPort\" from=\"1024\"/><Field name=\"Status\" value=\"*\"/>"
           "</LoggingPolicy>\n";
    std::string list = std::to_string((i / 50) * 50 + 10);
    if (i % 10 == 0) {
      x += "<PacketFilter id=\"" + id + "\" name=\"bypass " + id +
           "\" filterAction=\"4\" priority=\"4\" protocol=\"6\" "
           "frameType=\"2048\" packetDirection=\"1\"><DestInfo ports=\"" +
           std::to_string(1000 + i % 60000) + "\"/></PacketFilter>\n";
    } else if (i % 3 == 0) {
      x += "<PacketFilter id=\"" + id + "\" name=\"deny " + id +
           "\" filterAction=\"1\" protocol=\"6\" "
           "frameType=\"2048\" packetDirection=\"1\" scheduleId=\"1\"><SourceInfo ipListId=\"" +
           list + "\"/><DestInfo portListId=\"" + list + "\"/></PacketFilter>\n";
    } else if (i % 3 == 1) {
      x += "<PacketFilter id=\"" + id + "\" name=\"allow v6 " + id +
           "\" filterAction=\"3\" protocol=\"6\" "
           "frameType=\"34525\"><SourceInfo ip=\"fe80::" +
           std::to_string(i % 9999) + "\"/><DestInfo ports=\"22," + std::to_string(2000 + i % 1000) +
           "\"/><Flags tcpFlags=\"2\"/></PacketFilter>\n";
    } else {
      x += "<PacketFilter id=\"" + id + "\" name=\"allow " + id +
           "\" filterAction=\"3\" protocol=\"17\" "
           "frameType=\"2048\"><SourceInfo ipFrom=\"10.1.0.1\" ipTo=\"10.1.0." +
           std::to_string(2 + i % 250) + "\"/><DestInfo ports=\"53\" mac=\"00:11:22:33:44:55\"/></PacketFilter>\n";
    }
  }
  x += "</PacketEngine>\n</fset>\n";
  return x;
}

const std::string &rules_for(int n) {
  static std::map<int, std::string> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, packet_rules(n)).first;
  return it->second;
}

long peak_rss_kb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Pieces as zdc reads them: lines of at most 1023 bytes.
void feed_as_zdc(const std::string &xml) {
  for (size_t a = 0; a < xml.size();) {
    size_t n = std::min<size_t>(1023, xml.size() - a);
    const void *nl = memchr(xml.data() + a, '\n', n);
    if (nl) n = size_t(static_cast<const char *>(nl) - (xml.data() + a)) + 1;
    zdx_compile_feed(&pinfo, xml.data() + a, n);
    a += n;
  }
}

// The compiler reports on both streams; they go nowhere while it runs.
struct Quiet {
  int out, err;
  FILE *null;
  Quiet() {
    fflush(stdout);
    fflush(stderr);
    out = dup(1);
    err = dup(2);
    null = fopen("/dev/null", "w");
    dup2(fileno(null), 1);
    dup2(fileno(null), 2);
  }
  ~Quiet() {
    fflush(stdout);
    fflush(stderr);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    fclose(null);
  }
};

void BM_CompilePacketRules(benchmark::State &state) {
  const std::string &xml = rules_for(int(state.range(0)));
  size_t out_size = 0;
  static zdx_config cfg;
  {
    Quiet q;
    for (auto _ : state) {
      std::memset(&cfg, 0, sizeof(cfg));
      zdx_compile_setup(&pinfo, "/nonexistent", &cfg);
      // Pieces as zdc reads them: lines of at most 1023 bytes.
      feed_as_zdc(xml);
      if (zdx_compile_finish(&pinfo) != 0) {
        state.SkipWithError("the generated rules did not compile");
        break;
      }
      // The writer goes back to the header for the digest: a stream that
      // seeks, kept in memory by the page cache.
      FILE *mem = tmpfile();
      if (!mem || zdx_write_filters(&cfg, mem) != 0) state.SkipWithError("write failed");
      if (mem) {
        fseek(mem, 0, SEEK_END);
        out_size = size_t(ftell(mem));
        fclose(mem);
      }
      free(cfg.micro_in);
      free(cfg.micro_out);
      zdx_compile_cleanup(&pinfo);
    }
  }
  state.counters["filters"] = double(state.range(0));
  state.counters["output_bytes"] = double(out_size);
  state.counters["peak_rss_kb"] = double(peak_rss_kb());
  state.counters["per_filter"] = benchmark::Counter(
      double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Tinyxml2Parse(benchmark::State &state) {
  const std::string &xml = rules_for(int(state.range(0)));
  for (auto _ : state) {
    tinyxml2::XMLDocument doc;
    doc.Parse(xml.data(), xml.size());
    benchmark::DoNotOptimize(doc.RootElement());
  }
  state.counters["filters"] = double(state.range(0));
  state.counters["per_filter"] = benchmark::Counter(
      double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Long tokens: a comment of N MiB over 80-byte lines and an attribute of
// N MiB, fed as zdc feeds them, beside expat taking the text in one call.
std::string long_tokens(int mib) {
  std::string x = "<fset>\n<!--";
  for (size_t n = 0; n < size_t(mib) << 20; n += 81) x += std::string(80, 'c') + "\n";
  x += "-->\n<fset a=\"" + std::string(size_t(mib) << 20, 'v') + "\"/>\n</fset>\n";
  return x;
}

void BM_CompileLongTokens(benchmark::State &state) {
  const std::string xml = long_tokens(int(state.range(0)));
  static zdx_config cfg;
  Quiet q;
  for (auto _ : state) {
    std::memset(&cfg, 0, sizeof(cfg));
    zdx_compile_setup(&pinfo, "/nonexistent", &cfg);
    feed_as_zdc(xml);
    zdx_compile_end_input(&pinfo);
    free(cfg.micro_in);
    free(cfg.micro_out);
    zdx_compile_cleanup(&pinfo);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(xml.size()));
}

void BM_ExpatOneCall(benchmark::State &state) {
  const std::string xml = long_tokens(int(state.range(0)));
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_Parse(p, xml.data(), int(xml.size()), 1);
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(xml.size()));
}

BENCHMARK(BM_CompilePacketRules)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tinyxml2Parse)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
// After the packet runs, so that their peak RSS is their own.
BENCHMARK(BM_CompileLongTokens)->Arg(4)->Arg(16)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpatOneCall)->Arg(4)->Arg(16)->Arg(50)->Unit(benchmark::kMillisecond);

// Keeps every run's time so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (!r.error_occurred) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto t = [&](const char *name) { return rep.ms.count(name) ? rep.ms[name] : 0.0; };
  double c1 = t("BM_CompilePacketRules/1000"), c10 = t("BM_CompilePacketRules/10000");
  double c100 = t("BM_CompilePacketRules/100000"), p10 = t("BM_Tinyxml2Parse/10000");
  if (c1 > 0 && c10 > 0) printf("ratio compile 10000/1000 filters: %.2f (goal <= 12)\n", c10 / c1);
  if (c10 > 0 && c100 > 0) printf("ratio compile 100000/10000 filters: %.2f\n", c100 / c10);
  if (c10 > 0 && p10 > 0) printf("ratio compile/tinyxml2 parse at 10000 filters: %.2f (goal <= 10)\n", c10 / p10);
  double l4 = t("BM_CompileLongTokens/4"), l50 = t("BM_CompileLongTokens/50"), e50 = t("BM_ExpatOneCall/50");
  if (l4 > 0 && l50 > 0) printf("ratio long tokens 50/4 MiB: %.2f (linear: 12.5)\n", l50 / l4);
  if (l50 > 0 && e50 > 0) printf("ratio long tokens fed in pieces/one expat call at 50 MiB: %.2f\n", l50 / e50);
  benchmark::Shutdown();
  return 0;
}
