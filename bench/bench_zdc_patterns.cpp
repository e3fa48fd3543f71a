// Compile cost of pattern sets into Aho-Corasick tries, beside building the
// same set into a plain sorted array.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ac_build.h"
#include "pinfo.h"

namespace {

// Measures building a pattern set into a trie against folding, sorting and deduplicating the same
// strings. set_for turns a benchmark argument into a set, and the generator is seeded with the set
// size, so both benchmarks get identical patterns for the same argument. The trie run resets one
// parser state per pass, adds the patterns one by one and only then builds, while standard error
// is sent to the null device.
std::vector<std::string> random_set(size_t n) {
    std::mt19937 rng{uint32_t(n)};
    std::vector<std::string> v;
    v.reserve(n);
    for (size_t k = 0; k < n; k++) {
        std::string s;
        // Lengths run from 3 to 7 letters. Such short words can repeat, so a set may hold fewer
        // distinct patterns than n.
        for (int i = 3 + int(rng() % 5); i > 0; i--) s += char('a' + rng() % 26);
        v.push_back(s);
    }
    return v;
}

// Every pattern a suffix of the next: long fail chains and merged rule lists.
std::vector<std::string> suffix_set() {
    std::vector<std::string> v;
    for (int k = 1; k <= 255; k++) {
        v.push_back(std::string(size_t(k), 'a'));
        // Skipped at 255 so that no pattern exceeds 255 characters. The set has 255 runs plus 254
        // prefixed ones, 509 in all.
        if (k < 255) v.push_back("b" + std::string(size_t(k), 'a'));
    }
    return v;
}

std::vector<std::string> set_for(int64_t arg) {
    return arg == 0 ? suffix_set() : random_set(size_t(arg));
}

long peak_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // A high-water mark for the whole process: it never falls, so a later run reports at least the
    // peak of earlier ones.
    return u.ru_maxrss;
}

size_t output_bytes(const zdc_pset_t& s) {
    // Without this an empty set would still be charged for the extra rule and counter slots below.
    if (!s.total_states) return 0;
    size_t nrules = size_t(s.rule_entries) + s.extra_rules + 1;
    // Computed from counts, not from written output. With 2 full states, 10 states, 9 branches, 3
    // rule entries and no extras or counters: 2048 + 120 + 36 + 192 + 4 = 2400.
    return size_t(s.full_states) * 1024 + size_t(s.total_states) * 12 + size_t(s.branch_count) * 4 +
           nrules * 48 + (size_t(s.counter_total) + 1) * 4;
}

void BM_CompileTrie(benchmark::State& state) {
    std::vector<std::string> pats = set_for(state.range(0));
    // The set builder reports each set on standard error.
    fflush(stderr);
    // Keeps the real standard error so it can be put back after the loop.
    int saved = dup(2);
    FILE* devnull = fopen("/dev/null", "w");
    dup2(fileno(devnull), 2);
    size_t states = 0, bytes = 0, rules = 0;
    for (auto _ : state) {
        // Static, so the object outlives each pass; the reset below must come before any pattern
        // is added.
        static zdx_pinfo ps;
        zdx_pinfo_reset(&ps, nullptr);
        for (const std::string& p : pats) {
            zdc_pattern_t r{};
            r.stroff = uint32_t(zdc_pool_add(&ps, p.data(), p.size()));
            ps.tags[0].recs.push_back(r);
            // The index of the record just pushed, so it is set after push_back and before
            // parsepat runs.
            ps.cur_rec = int(ps.tags[0].recs.size()) - 1;
            parsepat(&ps, p.data(), int(p.size()), 0, 0);
        }
        zdc_build_psets(&ps);
        states = ps.psets[0].total_states;
        bytes = output_bytes(ps.psets[0]);
        rules = ps.psets[0].rule_entries;
        benchmark::DoNotOptimize(ps.psets[0].full_table.data());
    }
    // Flushed before the descriptor is restored, or buffered reports would reach the real standard
    // error.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(devnull);
    state.counters["patterns"] = double(pats.size());
    state.counters["states"] = double(states);
    state.counters["rule_entries"] = double(rules);
    state.counters["output_bytes"] = double(bytes);
    state.counters["peak_rss_kb"] = double(peak_rss_kb());
    state.counters["per_pattern"] =
        benchmark::Counter(double(pats.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SortedArrayBaseline(benchmark::State& state) {
    std::vector<std::string> pats = set_for(state.range(0));
    for (auto _ : state) {
        std::vector<std::string> v;
        v.reserve(pats.size());
        for (const std::string& p : pats) {
            std::string f = p;
            // The cast to uint8_t keeps bytes above 127 from turning negative where char is
            // signed.
            for (char& c : f) c = char(zdc_fold(uint8_t(c)));
            v.push_back(std::move(f));
        }
        std::sort(v.begin(), v.end());
        // unique drops only adjacent equals, so the sort must come first.
        v.erase(std::unique(v.begin(), v.end()), v.end());
        benchmark::DoNotOptimize(v.data());
    }
    state.counters["patterns"] = double(pats.size());
    state.counters["per_pattern"] =
        benchmark::Counter(double(pats.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// 0 is the suffix-heavy set; the others are random sets of that many patterns.
BENCHMARK(BM_CompileTrie)->Arg(1000)->Arg(10000)->Arg(50000)->Arg(0)->Unit(benchmark::kMillisecond);
// The same arguments as the trie benchmark, so rows can be compared pair by pair.
BENCHMARK(BM_SortedArrayBaseline)->Arg(1000)->Arg(10000)->Arg(50000)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
