// Console reporter that also prints named benchmark/baseline ratios of CPU
// time per iteration once every benchmark has run.
#ifndef ZD_RATIO_REPORTER_H
#define ZD_RATIO_REPORTER_H

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace zdbench {

struct RatioPair {
  const char *label, *bench, *base;
  double goal;  // largest acceptable ratio, 0 for none
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<RatioPair> pairs) : pairs_(std::move(pairs)) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        ns_[r.benchmark_name()] = r.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
  double CpuNs(const char *name) const {
    auto a = ns_.find(name);
    return a == ns_.end() ? 0 : a->second;
  }
  // false when a ratio misses its goal.
  bool PrintRatios() const {
    bool ok = true;
    printf("\nratios (CPU ns per iteration, benchmark / baseline)\n");
    for (const RatioPair &p : pairs_) {
      auto a = ns_.find(p.bench), b = ns_.find(p.base);
      if (a == ns_.end() || b == ns_.end() || b->second <= 0) continue;
      double r = a->second / b->second;
      bool met = p.goal <= 0 || r <= p.goal;
      ok = ok && met;
      printf("  %-44s %10.1f ns / %10.1f ns = %5.2f%s\n", p.label, a->second, b->second, r,
             p.goal > 0 ? (met ? "  (goal met)" : "  (GOAL MISSED)") : "");
    }
    return ok;
  }

 private:
  std::vector<RatioPair> pairs_;
  std::map<std::string, double> ns_;
};

}  // namespace zdbench

#endif
