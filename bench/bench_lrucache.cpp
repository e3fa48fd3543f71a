// The modules' LRU cache template beside a plain LRU (an unordered_map of
// list positions under one mutex): adds at capacity 1000 that evict (cache
// types 0 and 1), and look-ups that hit, from 1 and 8 threads. Prints the
// ratios at the end; the goal is within 1.5. The template's index is an
// ordered map (one search per look-up, insertion and eviction), so the
// ordered search beside a hash search is measured too: it is the floor of
// the difference.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_ratio.h"
#include "zorq_lrucache.h"

namespace {

// Times the module's cache and a hand-written LRU on the same keys, so that their difference lies
// in the containers and locking. The add benchmarks each build their own cache, while the look-up
// benchmarks share objects that main fills first and hands over through global pointers and maps.
// Main must therefore finish filling before it runs the benchmarks. The ratios are matched by
// benchmark name, so renaming a benchmark or changing its arguments means changing main as well.
const unsigned kCapacity = 1000;
const size_t kKeys = 4096;  // adds cycle over more keys than fit

std::vector<std::string> make_keys() {
  std::vector<std::string> k;
  char buf[64];
  for (size_t i = 0; i < kKeys; ++i) {
    // 7919 shares no factor with 100000, so the 4096 names are distinct but not in sorted order: i
    // = 1 gives 07919, i = 13 gives 102947 % 100000 = 02947.
    snprintf(buf, sizeof buf, "/var/opt/data/share/file-%05zu.bin", i * 7919 % 100000);
    k.push_back(buf);
  }
  return k;
}
const std::vector<std::string> g_keys = make_keys();

// The list runs from most to least recently used, and the index holds an iterator to each key's
// node. List iterators survive splices and the removal of other nodes, which is what lets the
// index store them. One mutex guards both containers.
class BaselineLru {
 public:
  explicit BaselineLru(size_t capacity) : capacity_(capacity) {}
  void Add(const std::string &key, int64_t value) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = value;
      // Splicing relinks the node without allocating, so the iterator in the index stays valid.
      list_.splice(list_.begin(), list_, it->second);
      return;
    }
    list_.emplace_front(key, value);
    index_[key] = list_.begin();
    if (list_.size() > capacity_) {
      // The index entry goes first, because its key is read from the node that pop_back destroys.
      index_.erase(list_.back().first);
      list_.pop_back();
    }
  }
  // A miss leaves out untouched. A hit reorders the list, so even look-ups need the exclusive
  // lock.
  bool Get(const std::string &key, int64_t &out) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    out = it->second->second;
    list_.splice(list_.begin(), list_, it->second);
    return true;
  }

 private:
  size_t capacity_;
  std::mutex mutex_;
  std::list<std::pair<std::string, int64_t>> list_;
  std::unordered_map<std::string, std::list<std::pair<std::string, int64_t>>::iterator> index_;
};

typedef ZORQLruCache<std::string, int64_t> Cache;
Cache *g_hit_cache;
BaselineLru *g_hit_baseline;

void BM_LruAddEvicting(benchmark::State &state) {
  Cache cache(kCapacity, static_cast<unsigned>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    const std::string &k = g_keys[i++ % kKeys];
    cache.AddCacheNode(k, 1, nullptr, nullptr, i);
  }
  state.SetItemsProcessed(state.iterations());
  // Runs after the loop, outside the timed part.
  cache.FlushCache();
}
BENCHMARK(BM_LruAddEvicting)->ArgName("type")->Arg(0)->Arg(1);

void BM_BaselineAddEvicting(benchmark::State &state) {
  BaselineLru lru(kCapacity);
  size_t i = 0;
  // A key returns after 4096 adds but only 1000 fit, so from the 1001st add on each one inserts
  // and evicts.
  for (auto _ : state) lru.Add(g_keys[i++ % kKeys], 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineAddEvicting);

void BM_LruGetHit(benchmark::State &state) {
  // Threads start 131 keys apart (thread 7 at 917), so they do not walk the same keys in step.
  size_t i = static_cast<size_t>(state.thread_index()) * 131;
  int64_t v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(g_hit_cache->GetCacheValue(g_keys[i++ % kCapacity], v));
  state.SetItemsProcessed(state.iterations());
}
// UseRealTime also puts "/real_time" into the name that main looks up.
BENCHMARK(BM_LruGetHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_BaselineGetHit(benchmark::State &state) {
  size_t i = static_cast<size_t>(state.thread_index()) * 131;
  int64_t v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(g_hit_baseline->Get(g_keys[i++ % kCapacity], v));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineGetHit)->Threads(1)->Threads(8)->UseRealTime();

std::map<std::string, void *> g_ordered;
std::unordered_map<std::string, void *> g_hashed;

void BM_OrderedIndexFind(benchmark::State &state) {
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(g_ordered.find(g_keys[i++ % kCapacity]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OrderedIndexFind);

void BM_HashIndexFind(benchmark::State &state) {
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(g_hashed.find(g_keys[i++ % kCapacity]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashIndexFind);

}  // namespace

int main(int argc, char **argv) {
  Cache hit_cache(kCapacity, 0);
  BaselineLru hit_baseline(kCapacity);
  // Exactly kCapacity keys go in, so nothing is evicted from the baseline and its look-ups, taken
  // modulo kCapacity, find their key.
  for (unsigned i = 0; i < kCapacity; ++i) {
    hit_cache.AddCacheNode(g_keys[i], i, nullptr, nullptr, 0);
    hit_baseline.Add(g_keys[i], i);
    g_ordered[g_keys[i]] = nullptr;
    g_hashed[g_keys[i]] = nullptr;
  }
  g_hit_cache = &hit_cache;
  g_hit_baseline = &hit_baseline;
  benchmark::Initialize(&argc, argv);
  zd_bench::RatioReporter reporter;
  reporter.AtMost("add evicting, type 0 / baseline", "BM_LruAddEvicting/type:0", "BM_BaselineAddEvicting", 1.5);
  reporter.AtMost("add evicting, type 1 / baseline", "BM_LruAddEvicting/type:1", "BM_BaselineAddEvicting", 1.5);
  reporter.AtMost("get hit, 1 thread / baseline", "BM_LruGetHit/real_time/threads:1",
                  "BM_BaselineGetHit/real_time/threads:1", 1.5);
  reporter.AtMost("get hit, 8 threads / baseline", "BM_LruGetHit/real_time/threads:8",
                  "BM_BaselineGetHit/real_time/threads:8", 1.5);
  // The floor of the difference: the template's index is an ordered map.
  reporter.Report("ordered / hash search", "BM_OrderedIndexFind", "BM_HashIndexFind");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  hit_cache.FlushCache();
  return 0;
}
