// The scan cache at 100,000 entries from 1 and 16 threads, beside what its
// operations are built of (one SHA-256 of a key's bytes, an ordered-map
// lookup under a mutex, and both together over the same probes as the
// cache's own runs), and its hit and saved-cost ratios against a plain LRU
// of the same capacity on a skewed trace with mixed costs. Prints the
// ratios at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_ratio.h"
#include "scancache_internal.h"

namespace {

constexpr int kEntries = 100000;
const char *const kVm = "bench-vm";

std::string file_name(int i) {
  char fn[64];
  snprintf(fn, sizeof(fn), "/var/data/files/f%07d.bin", i);
  return fn;
}

_zorq_file_attr_basic attr_of(int i) {
  _zorq_file_attr_basic a{};
  a.ctime = 1700000000ull + (uint64_t)i;
  a.mtime = a.ctime;
  a.size = 4096;
  return a;
}

// One filled "AM-RT" cache for every benchmark of the binary.
void fill_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    scancache_policy_set(1, 1, 86400, 0, "", "");
    scancache_vm_cfg_set(kVm, SCANCACHE_TYPE_AM_RT, 1, 1, "bench settings");
    scancache_config_s cfg{0, 0, kEntries};
    scancache_cfg(&cfg);
    for (int i = 0; i < kEntries; ++i) {
      _zorq_file_attr_basic a = attr_of(i);
      scancache_add(kVm, SCANCACHE_TYPE_AM_RT, file_name(i).c_str(), (uint32_t)(i % 100), &a, nullptr, 0,
                    strdup("verdict"), 1);
    }
  });
}

struct Probe {
  std::string fn;
  _zorq_file_attr_basic attr;
};
std::vector<Probe> probes(int base, int n) {
  std::vector<Probe> v;
  for (int i = 0; i < n; ++i) v.push_back({file_name(base + i), attr_of(base + i)});
  return v;
}

void BM_ScancacheGetHit(benchmark::State &state) {
  fill_once();
  std::vector<Probe> p = probes(0, kEntries);
  std::mt19937 rng(state.thread_index());
  size_t i = rng() % p.size();
  int64_t hits = 0;
  for (auto _ : state) {
    Probe &q = p[i];
    i = (i + 7919) % p.size();
    void *blob = nullptr;
    uint32_t count = 0;
    hits += scancache_get(kVm, SCANCACHE_TYPE_AM_RT, q.fn.c_str(), &q.attr, nullptr, 0, &blob, &count);
    benchmark::DoNotOptimize(blob);
  }
  if (hits != (int64_t)state.iterations()) state.SkipWithError("expected every lookup to hit");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScancacheGetHit)->Threads(1)->Threads(16)->UseRealTime()->Apply(zd_bench::Robust);

void BM_ScancacheGetMiss(benchmark::State &state) {
  fill_once();
  std::vector<Probe> p = probes(10 * kEntries, 4096);
  size_t i = 0;
  for (auto _ : state) {
    Probe &q = p[i++ & 4095];
    void *blob = nullptr;
    benchmark::DoNotOptimize(scancache_get(kVm, SCANCACHE_TYPE_AM_RT, q.fn.c_str(), &q.attr, nullptr, 0, &blob, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScancacheGetMiss)->Threads(1)->Threads(16)->UseRealTime()->Apply(zd_bench::Robust);

// Every add enters a new key into the full cache, so each one evicts.
void BM_ScancacheAddEvicting(benchmark::State &state) {
  fill_once();
  std::string fn;
  int64_t n = 0;
  _zorq_file_attr_basic a = attr_of(0);
  char buf[64];
  for (auto _ : state) {
    snprintf(buf, sizeof(buf), "/var/data/new/t%02d/%010lld", state.thread_index(), (long long)n);
    a.ctime = (uint64_t)n++;
    scancache_add(kVm, SCANCACHE_TYPE_AM_RT, buf, (uint32_t)(n % 100), &a, nullptr, 0, strdup("verdict"), 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScancacheAddEvicting)->Threads(1)->Threads(16)->UseRealTime();

// Baseline: one SHA-256 over as many bytes as a key hashes (name, policy,
// times, size and the VM digest).
void BM_BaselineSha256OfKeyBytes(benchmark::State &state) {
  std::string bytes = file_name(12345) + std::string(4 + 24 + 32, '\x5a');
  EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned char out[32];
  unsigned int len;
  for (auto _ : state) {
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineSha256OfKeyBytes)->Threads(1)->Threads(16)->UseRealTime();

// Baseline: a std::map lookup on a 32-byte key under one mutex, same size.
using Key32 = std::array<unsigned char, 32>;
struct LockedMap {
  std::mutex mu;
  std::map<Key32, int> map;
};
Key32 key32(int i) {
  Key32 k{};
  std::mt19937 rng((unsigned)i);
  for (auto &b : k) b = (unsigned char)rng();
  return k;
}
LockedMap &locked_map() {
  static LockedMap *m = [] {
    auto *lm = new LockedMap;
    for (int i = 0; i < kEntries; ++i) lm->map.emplace(key32(i), i);
    return lm;
  }();
  return *m;
}
void BM_BaselineMapLookupUnderMutex(benchmark::State &state) {
  LockedMap &m = locked_map();
  std::vector<Key32> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back(key32((i * 7919) % kEntries));
  size_t i = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> hold(m.mu);
    benchmark::DoNotOptimize(m.map.find(keys[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineMapLookupUnderMutex)->Threads(1)->Threads(16)->UseRealTime();

// Baseline: what a lookup cannot do without, over the probes of the cache's
// own runs in the same order: one SHA-256 over the bytes a key hashes (name,
// policy id, times and size, VM digest), then a std::map lookup of the
// digest among 100,000 under one mutex.
struct DigestMap {
  std::mutex mu;
  std::map<Key32, int> map;
};
Key32 probe_digest(const Probe &p, EVP_MD_CTX *ctx, const EVP_MD *md) {
  unsigned char bytes[256];
  size_t n = p.fn.size();
  memcpy(bytes, p.fn.data(), n);
  memset(bytes + n, 0, 4);
  memcpy(bytes + n + 4, &p.attr.ctime, 8);
  memcpy(bytes + n + 12, &p.attr.mtime, 8);
  memcpy(bytes + n + 20, &p.attr.size, 8);
  memset(bytes + n + 28, 0x5a, 32);
  Key32 k;
  unsigned int len;
  EVP_DigestInit_ex2(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, bytes, n + 60);
  EVP_DigestFinal_ex(ctx, k.data(), &len);
  return k;
}
struct Sha256 {
  EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ~Sha256() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};
DigestMap &digest_map() {
  static DigestMap *m = [] {
    auto *dm = new DigestMap;
    Sha256 sha;
    for (const Probe &p : probes(0, kEntries)) dm->map.emplace(probe_digest(p, sha.ctx, sha.md), 1);
    return dm;
  }();
  return *m;
}

void BM_BaselineHashAndLookupHit(benchmark::State &state) {
  DigestMap &m = digest_map();
  std::vector<Probe> p = probes(0, kEntries);
  Sha256 sha;
  std::mt19937 rng(state.thread_index());
  size_t i = rng() % p.size();
  int64_t found = 0;
  for (auto _ : state) {
    Probe &q = p[i];
    i = (i + 7919) % p.size();
    Key32 k = probe_digest(q, sha.ctx, sha.md);
    std::lock_guard<std::mutex> hold(m.mu);
    found += m.map.find(k) != m.map.end();
  }
  if (found != (int64_t)state.iterations()) state.SkipWithError("expected every lookup to find its key");
}
BENCHMARK(BM_BaselineHashAndLookupHit)->Threads(1)->Threads(16)->UseRealTime()->Apply(zd_bench::Robust);

void BM_BaselineHashAndLookupMiss(benchmark::State &state) {
  DigestMap &m = digest_map();
  std::vector<Probe> p = probes(10 * kEntries, 4096);
  Sha256 sha;
  size_t i = 0;
  for (auto _ : state) {
    Key32 k = probe_digest(p[i++ & 4095], sha.ctx, sha.md);
    std::lock_guard<std::mutex> hold(m.mu);
    benchmark::DoNotOptimize(m.map.find(k));
  }
}
BENCHMARK(BM_BaselineHashAndLookupMiss)->Threads(1)->Threads(16)->UseRealTime()->Apply(zd_bench::Robust);

// Hit and saved-cost ratios on a skewed trace: Zipf-like popularity over
// 50,000 files, 10% of them expensive (500-1000 ms), the rest cheap (1-20 ms),
// a cache of 5,000 entries.
struct Trace {
  std::vector<int> ids;
  std::vector<uint32_t> cost;
  double total_cost = 0;
};
const Trace &trace() {
  static Trace *t = [] {
    auto *tr = new Trace;
    const int files = 50000, accesses = 1000000;
    std::mt19937 rng(42);
    tr->cost.resize(files);
    for (int i = 0; i < files; ++i)
      tr->cost[i] = (rng() % 10 == 0) ? 500 + rng() % 501 : 1 + rng() % 20;
    std::vector<double> cdf(files);
    double sum = 0;
    for (int i = 0; i < files; ++i) cdf[i] = (sum += 1.0 / std::pow(i + 1, 0.8));
    std::uniform_real_distribution<double> u(0, sum);
    // Popularity rank and cost are independent: shuffle ids against ranks.
    std::vector<int> perm(files);
    for (int i = 0; i < files; ++i) perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), rng);
    for (int a = 0; a < accesses; ++a) {
      int rank = (int)(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
      int id = perm[rank];
      tr->ids.push_back(id);
      tr->total_cost += tr->cost[id];
    }
    return tr;
  }();
  return *t;
}
constexpr int kTraceCapacity = 5000;

void BM_TraceGreedyDual(benchmark::State &state) {
  const Trace &t = trace();
  double hits = 0, saved = 0;
  for (auto _ : state) {
    ScanCache c;
    c.resize(kTraceCapacity);
    hits = saved = 0;
    for (int id : t.ids) {
      unsigned char key[SCANCACHE_KEY_LEN] = {0};
      memcpy(key, &id, sizeof(id));
      if (c.lookup(key, nullptr, nullptr)) {
        hits++;
        saved += t.cost[id];
        continue;
      }
      cachenode *n = new cachenode();
      memcpy(n->key, key, sizeof(key));
      n->expire = scancache_now() + 86400;
      c.add(n, t.cost[id]);
    }
  }
  state.counters["hit_ratio"] = hits / (double)t.ids.size();
  state.counters["cost_saved_ratio"] = saved / t.total_cost;
}
BENCHMARK(BM_TraceGreedyDual)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TraceLru(benchmark::State &state) {
  const Trace &t = trace();
  double hits = 0, saved = 0;
  for (auto _ : state) {
    std::list<int> order;
    std::unordered_map<int, std::list<int>::iterator> where;
    hits = saved = 0;
    for (int id : t.ids) {
      auto it = where.find(id);
      if (it != where.end()) {
        order.splice(order.begin(), order, it->second);
        hits++;
        saved += t.cost[id];
        continue;
      }
      if ((int)where.size() >= kTraceCapacity) {
        where.erase(order.back());
        order.pop_back();
      }
      order.push_front(id);
      where[id] = order.begin();
    }
  }
  state.counters["hit_ratio"] = hits / (double)t.ids.size();
  state.counters["cost_saved_ratio"] = saved / t.total_cost;
}
BENCHMARK(BM_TraceLru)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  zd_bench::RatioReporter r;
  for (const char *t : {"1", "16"}) {
    std::string sfx = std::string("/real_time/threads:") + t;
    r.AtMost(std::string("cache hit / hash+lookup, threads ") + t, "BM_ScancacheGetHit" + sfx,
             "BM_BaselineHashAndLookupHit" + sfx, 2.0);
    r.AtMost(std::string("cache miss / hash+lookup, threads ") + t, "BM_ScancacheGetMiss" + sfx,
             "BM_BaselineHashAndLookupMiss" + sfx, 1.5);
  }
  benchmark::RunSpecifiedBenchmarks(&r);
  r.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
