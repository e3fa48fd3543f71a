// Console reporter that also keeps each run's real time per operation and,
// at the end, prints benchmark / baseline ratios of runs made in the same
// binary, with the goal each ratio is held to.
#ifndef ZD_BENCH_RATIO_H
#define ZD_BENCH_RATIO_H

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace zd_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The report goes where standard output goes now, even when a benchmark
  // later points stdout elsewhere.
  RatioReporter() : out_(fdopen(dup(fileno(stdout)), "w")) {
    if (!out_) out_ = stdout;
  }

  // ratio = ns(bench) / ns(base); the goal holds when ratio <= at_most, or
  // when ratio >= at_least (a rate compared as base time over bench time).
  void AtMost(const std::string &label, const std::string &bench, const std::string &base, double at_most) {
    pairs_.push_back({label, bench, base, at_most, 0});
  }
  void AtLeast(const std::string &label, const std::string &bench, const std::string &base, double at_least) {
    pairs_.push_back({label, bench, base, 0, at_least});
  }
  // A ratio printed for information, held to no goal.
  void Report(const std::string &label, const std::string &bench, const std::string &base) {
    pairs_.push_back({label, bench, base, 0, 0});
  }
  // Items per second of a run that handles items_per_op items per
  // iteration, held to at least min_rate.
  void RateAtLeast(const std::string &label, const std::string &bench, double items_per_op, double min_rate) {
    rates_.push_back({label, bench, items_per_op, min_rate});
  }
  // The greatest value a user counter of a run took, held to at most max.
  void CounterAtMost(const std::string &label, const std::string &bench, const std::string &counter, double max) {
    counter_checks_.push_back({label, bench, counter, max});
  }

  // Keeps, per run name, the "min" aggregate of repeated runs (see Robust)
  // or else the least time of its single runs.
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      std::string name = r.run_name.str();
      size_t rep = name.find("/repeats:");
      if (rep != std::string::npos) name.erase(rep, name.find('/', rep + 1) - rep);
      // Times come in the run's own unit: ns for every comparison.
      double to_ns = 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      double t = r.GetAdjustedRealTime() * to_ns;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "min") min_[name] = t;
      } else {
        auto it = ns_.find(name);
        if (it == ns_.end() || t < it->second) ns_[name] = t;
        double cpu = r.GetAdjustedCPUTime() * to_ns;
        auto least = cpu_.find(name);
        if (least == cpu_.end() || cpu < least->second) cpu_[name] = cpu;
        for (const auto &c : r.counters) {
          auto key = name + "#" + c.first;
          auto ct = counters_.find(key);
          if (ct == counters_.end() || c.second.value > ct->second) counters_[key] = c.second.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Least CPU time per iteration of a run's single runs, in ns (-1 when it
  // did not run): for goals set on CPU time rather than on a ratio.
  double CpuNs(const std::string &name) const {
    auto it = cpu_.find(name);
    return it == cpu_.end() ? -1 : it->second;
  }

  // Ratio lines, the peak resident size, and how many goals were missed.
  int PrintRatios() const {
    fprintf(out_, "\nratios (real ns per operation, benchmark / baseline)\n");
    int missed = 0;
    for (const auto &p : pairs_) {
      double a = time_of(p.bench), b = time_of(p.base);
      if (a <= 0 || b <= 0) {
        fprintf(out_, "  %-58s (not run)\n", p.label.c_str());
        continue;
      }
      double r = a / b;
      bool ok;
      char goal[32];
      if (p.at_most > 0) {
        ok = r <= p.at_most;
        snprintf(goal, sizeof goal, "<= %.2f", p.at_most);
      } else if (p.at_least <= 0) {
        fprintf(out_, "  %-58s %10.1f / %10.1f = %7.2f  (no goal)\n", p.label.c_str(), a, b, r);
        continue;
      } else {
        ok = r >= p.at_least;
        snprintf(goal, sizeof goal, ">= %.2f", p.at_least);
      }
      if (!ok) ++missed;
      fprintf(out_, "  %-58s %10.1f / %10.1f = %7.2f  goal %s %s\n", p.label.c_str(), a, b, r, goal,
             ok ? "ok" : "MISSED");
    }
    for (const auto &rc : rates_) {
      double t = time_of(rc.bench);
      if (t <= 0) {
        fprintf(out_, "  %-58s (not run)\n", rc.label.c_str());
        continue;
      }
      double rate = rc.items_per_op * 1e9 / t;
      bool ok = rate >= rc.min_rate;
      if (!ok) ++missed;
      fprintf(out_, "  %-58s %10.3g /s                        goal >= %.3g %s\n", rc.label.c_str(), rate, rc.min_rate,
             ok ? "ok" : "MISSED");
    }
    for (const auto &cc : counter_checks_) {
      auto it = counters_.find(cc.bench + "#" + cc.counter);
      if (it == counters_.end()) {
        fprintf(out_, "  %-58s (not run)\n", cc.label.c_str());
        continue;
      }
      bool ok = it->second <= cc.max;
      if (!ok) ++missed;
      fprintf(out_, "  %-58s %10.0f                           goal <= %.0f %s\n", cc.label.c_str(), it->second, cc.max,
             ok ? "ok" : "MISSED");
    }
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0) fprintf(out_, "peak RSS: %ld KiB\n", ru.ru_maxrss);
    fflush(out_);
    return missed;
  }

 private:
  struct Pair {
    std::string label, bench, base;
    double at_most, at_least;
  };
  double time_of(const std::string &name) const {
    auto m = min_.find(name);
    if (m != min_.end()) return m->second;
    auto it = ns_.find(name);
    return it == ns_.end() ? -1 : it->second;
  }
  struct Rate {
    std::string label, bench;
    double items_per_op, min_rate;
  };
  struct CounterCheck {
    std::string label, bench, counter;
    double max;
  };
  std::vector<Pair> pairs_;
  std::vector<Rate> rates_;
  std::vector<CounterCheck> counter_checks_;
  std::map<std::string, double> ns_, min_, cpu_, counters_;
  FILE *out_;
};

// Runs a benchmark three times and reports only the aggregates with the
// least time among them: other work on a shared machine only ever adds
// time, so the least of a few runs is the steadiest figure to divide.
// Use as BENCHMARK(f)->Apply(zd_bench::Robust).
inline void Robust(benchmark::internal::Benchmark *b) {
  b->Repetitions(3)->ReportAggregatesOnly(true)->ComputeStatistics(
      "min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });
}

}  // namespace zd_bench

#endif
