// Content inspection's toolkit beside outside baselines in the same binary:
// base64 decoding (OpenSSL's EVP_DecodeBlock, GLib's g_base64_decode_step)
// and keyword matching at markup positions (a strncasecmp loop over the
// same entries that keeps the longest match). Prints MB/s, ns and ratios.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "bt_text.h"
#include "sap_tables.h"

namespace {

// Being a multiple of 3, this size encodes without '=' padding. EVP_DecodeBlock counts padding as
// output bytes, so another size could make its length differ from raw in check().
const size_t kRaw = 3 * 1024 * 1024;  // 4 MiB of base64

struct Base64Input {
  std::string raw, unbroken, lines;
  // Encodes fixed-seed random bytes into unbroken, with 8 bytes to spare. n goes in as the
  // buffer's capacity and comes back as the encoded length, to which the string is then cut.
  Base64Input() {
    std::mt19937 rng(1);
    raw.resize(kRaw);
    for (char &c : raw) c = static_cast<char>(rng());
    unbroken.resize(kRaw / 3 * 4 + 8);
    size_t n = unbroken.size();
    bt_base64_encode(reinterpret_cast<const uint8_t *>(raw.data()), raw.size(),
                     reinterpret_cast<uint8_t *>(&unbroken[0]), &n, 0);
    unbroken.resize(n);
    // Every line ends in a newline, the last one too: 4194304 characters make 55188 full lines and
    // one of 16.
    for (size_t i = 0; i < unbroken.size(); i += 76) lines += unbroken.substr(i, 76) + "\n";
  }
};
const Base64Input &b64() {
  static Base64Input in;
  return in;
}

// Called after the timing loop, so the comparison costs no measured time; it sees the output of
// the last iteration.
void check(benchmark::State &state, const std::string &got) {
  if (got != b64().raw) state.SkipWithError("decoded bytes differ");
}

// Decodes either form of the text into one reused buffer, so allocation stays outside the timing.
void BM_Base64_Ours(benchmark::State &state, bool lines) {
  const std::string &text = lines ? b64().lines : b64().unbroken;
  std::string out(kRaw + 16, 0);
  size_t n = 0;
  for (auto _ : state) {
    // n is both capacity and result, so it must be restored before each call or the next decode
    // would be offered only the previous output's length.
    n = out.size();
    bt_base64_decode(reinterpret_cast<const uint8_t *>(text.data()), text.size(), reinterpret_cast<uint8_t *>(&out[0]),
                     &n, 0, BT_B64_FINAL);
    benchmark::DoNotOptimize(out.data());
  }
  check(state, out.substr(0, n));
  // Throughput counts the base64 text read, newlines included, rather than the decoded bytes; the
  // other decoders count the same way.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Runs on the unbroken text alone, because EVP_DecodeBlock does not accept line breaks inside its
// input.
void BM_Base64_OpenSSL(benchmark::State &state) {
  const std::string &text = b64().unbroken;
  std::string out(kRaw + 16, 0);
  int n = 0;
  for (auto _ : state) {
    n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&out[0]), reinterpret_cast<const unsigned char *>(text.data()),
                        static_cast<int>(text.size()));
    benchmark::DoNotOptimize(out.data());
  }
  // A failed decode returns -1, which becomes the largest size_t; substr then yields the whole
  // buffer, 16 bytes longer than raw, and check() reports the error.
  check(state, out.substr(0, static_cast<size_t>(n)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Base64_GLib(benchmark::State &state, bool lines) {
  const std::string &text = lines ? b64().lines : b64().unbroken;
  std::string out(kRaw + 16, 0);
  gsize n = 0;
  for (auto _ : state) {
    // The step decoder carries partial groups over in st and save, so both start at zero for each
    // full decode.
    gint st = 0;
    guint save = 0;
    n = g_base64_decode_step(text.data(), text.size(), reinterpret_cast<guchar *>(&out[0]), &st, &save);
    benchmark::DoNotOptimize(out.data());
  }
  check(state, out.substr(0, n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_Base64_Ours, unbroken, false);
// The explicit name follows the function/case form that BENCHMARK_CAPTURE produces, which main
// uses as its lookup key.
BENCHMARK(BM_Base64_OpenSSL)->Name("BM_Base64_OpenSSL/unbroken");
BENCHMARK_CAPTURE(BM_Base64_GLib, unbroken, false);
BENCHMARK_CAPTURE(BM_Base64_Ours, lines, true);
BENCHMARK_CAPTURE(BM_Base64_GLib, lines, true);

// An HTML page of ordinary markup: where the scanner matches keywords.
struct Page {
  std::string html;
  std::vector<size_t> tags, attrs;  // offsets of each '<' and each attribute name
  // Appends elements with zero to two attributes until the page reaches 1 MiB, noting offsets as
  // it writes. The size is tested once per element, so the page ends slightly above the limit.
  Page() {
    const char *names[] = {"div", "span", "a", "p", "script", "style", "img", "table", "td", "tr", "li", "ul",
                           "meta", "link", "iframe", "b", "i", "em", "strong", "noscript", "title", "h1"};
    const char *attrs_[] = {"class", "id", "href", "onclick", "style", "src", "title", "onmouseover", "alt", "width",
                            "data-x", "onloadeddata", "rel", "type", "name"};
    std::mt19937 rng(2);
    while (html.size() < 1 << 20) {
      // The divisors 22 here and 15 below are the lengths of the two arrays and must change with
      // them.
      const char *n = names[rng() % 22];
      tags.push_back(html.size());
      html += "<";
      html += n;
      for (unsigned k = rng() % 3; k; --k) {
        html += " ";
        // Recorded after the space, so the offset points at the name's first letter.
        attrs.push_back(html.size());
        html += attrs_[rng() % 15];
        html += "=\"v\"";
      }
      html += ">some text of the page ";
      tags.push_back(html.size());
      html += "</";
      html += n;
      html += ">\n";
    }
  }
};
const Page &page() {
  static Page p;
  return p;
}

// The baseline: every entry compared, the longest match kept.
int longest_strncasecmp(const bt_tag_t *tags, size_t count, const char *at, size_t left) {
  int token = -1;
  size_t best = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t l = tags[i].len;
    if (l <= left && l > best && strncasecmp(at, tags[i].text, l) == 0) {
      best = l;
      token = tags[i].token;
    }
  }
  return token;
}

void BM_Match_Ours(benchmark::State &state, bool events) {
  // The library may call this function several times while it settles on an iteration count; the
  // static sets are built on the first call, ahead of the timed loop. Index 0 holds the script
  // tags and 1 the event names, so the bool events selects the set directly.
  static bt_gstrs_t set[2];
  static bool built = false;
  if (!built) {
    bt_gstrs_init(&set[0], utf8_html_script_tags, 26, BT_F_NOCASE);
    bt_gstrs_init(&set[1], utf8_html_event_tags, 130, BT_F_NOCASE);
    built = true;
  }
  const Page &p = page();
  const std::vector<size_t> &at = events ? p.attrs : p.tags;
  const uint8_t *base = reinterpret_cast<const uint8_t *>(p.html.data());
  long hits = 0;
  for (auto _ : state) {
    for (size_t o : at) {
      const bt_str_t *e = nullptr;
      // A hit needs both a zero return and an entry stored in e, which is cleared for each
      // position.
      if (bt_gstrs_match(&set[events], base + o, p.html.size() - o, 1, &e) == 0 && e) ++hits;
    }
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * at.size()));
  // The inverted rate reads as time per position, where the item count above reads as positions
  // per second.
  state.counters["ns_per_position"] =
      benchmark::Counter(static_cast<double>(state.iterations() * at.size()), benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}

void BM_Match_Strncasecmp(benchmark::State &state, bool events) {
  const Page &p = page();
  const std::vector<size_t> &at = events ? p.attrs : p.tags;
  long hits = 0;
  for (auto _ : state) {
    // Uses the same tables and counts, 26 and 130, as BM_Match_Ours; the two must stay equal for
    // the ratio to compare like with like.
    for (size_t o : at)
      hits += longest_strncasecmp(events ? utf8_html_event_tags : utf8_html_script_tags, events ? 130 : 26,
                                  p.html.data() + o, p.html.size() - o) >= 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * at.size()));
  state.counters["ns_per_position"] =
      benchmark::Counter(static_cast<double>(state.iterations() * at.size()), benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_Match_Ours, script_tags, false);
BENCHMARK_CAPTURE(BM_Match_Strncasecmp, script_tags, false);
BENCHMARK_CAPTURE(BM_Match_Ours, event_names, true);
BENCHMARK_CAPTURE(BM_Match_Strncasecmp, event_names, true);

// Keeps each run's time per iteration for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by full name, such as BM_Match_Ours/script_tags. The benchmarks keep the default unit,
  // so the values are nanoseconds.
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  // Comes ahead of the benchmarks and the lazily built inputs, which call the bt_ functions.
  bt_decode_init();
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Divides the baseline's time by ours, so higher is better: 6 ms against 3 ms prints 2.00x.
  // Pairs that a filter left incomplete print nothing.
  auto ratio = [&](const char *what, const std::string &ours, const std::string &base, double goal) {
    if (!rep.ns.count(ours) || !rep.ns.count(base)) return;
    double r = rep.ns[base] / rep.ns[ours];
    printf("ratio %-44s %6.2fx (goal >= %.0fx) %s\n", what, r, goal, r >= goal ? "met" : "NOT MET");
  };
  const double mb = static_cast<double>(b64().unbroken.size()) / 1e6;
  auto mbps = [&](const std::string &name, double bytes) {
    // Converts bytes per iteration and nanoseconds to MB/s: 4194304 bytes in 2000000 ns is about
    // 2097 MB/s.
    if (rep.ns.count(name)) printf("%-44s %8.0f MB/s\n", name.c_str(), bytes / 1e6 / (rep.ns[name] * 1e-9));
  };
  mbps("BM_Base64_Ours/unbroken", mb * 1e6);
  mbps("BM_Base64_OpenSSL/unbroken", mb * 1e6);
  mbps("BM_Base64_GLib/unbroken", mb * 1e6);
  // The broken text is larger than the unbroken one by its newlines, so its own size is used.
  mbps("BM_Base64_Ours/lines", static_cast<double>(b64().lines.size()));
  mbps("BM_Base64_GLib/lines", static_cast<double>(b64().lines.size()));
  ratio("base64 unbroken vs EVP_DecodeBlock", "BM_Base64_Ours/unbroken", "BM_Base64_OpenSSL/unbroken", 1);
  ratio("base64 unbroken vs g_base64_decode_step", "BM_Base64_Ours/unbroken", "BM_Base64_GLib/unbroken", 1);
  ratio("base64 76-column lines vs g_base64_decode_step", "BM_Base64_Ours/lines", "BM_Base64_GLib/lines", 1);
  ratio("script tags at each '<' vs strncasecmp", "BM_Match_Ours/script_tags", "BM_Match_Strncasecmp/script_tags", 2);
  ratio("event names at each attribute vs strncasecmp", "BM_Match_Ours/event_names",
        "BM_Match_Strncasecmp/event_names", 2);
  const Page &p = page();
  // One iteration visits every recorded '<', so its time is divided by the number of tags to get
  // the cost of one position.
  if (rep.ns.count("BM_Match_Ours/script_tags"))
    printf("ns per '<': ours %.1f, strncasecmp %.1f\n", rep.ns["BM_Match_Ours/script_tags"] / p.tags.size(),
           rep.ns["BM_Match_Strncasecmp/script_tags"] / p.tags.size());
  benchmark::Shutdown();
  return 0;
}
