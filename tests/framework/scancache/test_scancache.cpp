/*
 * Tests the scan cache at two levels: the ScanCache class alone, and the scancache functions that
 * put VM configuration, policy and key hashing in front of it. The class tests follow one eviction
 * rule: a new entry gets H = L + cost, an add to a full cache drops the lowest H, and L takes the
 * value dropped. Time comes from g_now, which tests move by hand to reach expiry. Counters land in
 * a scancache_stats owned by the test, attached through cfgstats before the operations it is to
 * count.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator reports what is in use (GCC ships no header).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "scancache_internal.h"
#include "scancache_testing.h"

namespace {

// Fake time in whole seconds; atomic because the threaded test can read it from several threads at
// once.
std::atomic<uint32_t> g_now{1000000};
uint32_t test_clock() { return g_now.load(); }

// A malloc'd blob holding a text, as callers hand them in.
void *blob(const char *text) { return strdup(text); }

// Builds a heap node that add() takes over together with its blob. The key is the id's bytes
// followed by zeros and count repeats the id, so a test can tell which entry it got back.
cachenode *node(int id, uint32_t expire_in = 3600) {
  cachenode *n = new cachenode();
  memset(n->key, 0, sizeof(n->key));
  memcpy(n->key, &id, sizeof(id));
  n->expire = g_now + expire_in;
  n->blob = blob("x");
  n->count = (uint32_t)id;
  return n;
}
const unsigned char *key(int id) {
  // One buffer serves every call, so a key must be used before the next call overwrites it, and
  // from one thread only.
  static unsigned char k[SCANCACHE_KEY_LEN];
  memset(k, 0, sizeof(k));
  memcpy(k, &id, sizeof(id));
  return k;
}
// Goes through peek, which neither refreshes H nor counts as a query, so checking does not disturb
// the state under test.
bool present(ScanCache &c, int id) {
  cachenode n;
  return c.peek(key(id), &n);
}
uint32_t H(ScanCache &c, int id) {
  cachenode n;
  EXPECT_TRUE(c.peek(key(id), &n)) << id;
  return n.H;
}

class ScanCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000000;
    internal_scancache_set_clock_for_test(test_clock);
  }
  void TearDown() override { internal_scancache_set_clock_for_test(nullptr); }
};

TEST_F(ScanCacheTest, GreedyDualEvictsCheapestAndRaisesL) {
  ScanCache c;
  scancache_stats st{};
  c.cfgstats(&st);
  c.resize(2);
  c.add(node(1), 10);
  c.add(node(2), 50);
  // The cache is full, so node 1 with H 10 goes and L becomes 10. The new entry then gets H 10 +
  // 30 = 40.
  c.add(node(3), 30);
  EXPECT_FALSE(present(c, 1));
  EXPECT_EQ(c.L(), 10u);
  EXPECT_EQ(H(c, 2), 50u);
  EXPECT_EQ(H(c, 3), 40u);
  // Aging: the next cheap entry still outranks the old expensive one once
  // L has caught up.
  c.add(node(4), 5);  // evicts 3 (H 40), L 40, H 45
  EXPECT_EQ(c.L(), 40u);
  EXPECT_EQ(H(c, 4), 45u);
  c.add(node(5), 1);  // evicts 4 (H 45), not 2 (H 50)
  EXPECT_TRUE(present(c, 2));
  EXPECT_FALSE(present(c, 4));
  EXPECT_EQ(st.evict, 3u);
  EXPECT_EQ(st.add, 5u);
  EXPECT_EQ(st.size, 2u);
  EXPECT_EQ(st.max, 2u);
}

// A cost that would put H beyond half the number range (as a clock step once
// could) must not make the entry sort as the cheapest.
TEST_F(ScanCacheTest, HugeCostKeepsOrdering) {
  ScanCache c;
  c.resize(2);
  // Compared as a signed difference, this H would look like -1 and sort below 10. The entry has to
  // outlive node 2, which goes when node 3 arrives.
  c.add(node(1), UINT32_MAX);
  c.add(node(2), 10);
  c.add(node(3), 20);
  EXPECT_TRUE(present(c, 1));
  EXPECT_FALSE(present(c, 2));
}

TEST_F(ScanCacheTest, HitRefreshesHToLPlusRemainingLifetime) {
  ScanCache c;
  c.resize(1);
  c.add(node(9), 70);
  c.add(node(1, 3), 5000);  // evicts 9: L 70
  ASSERT_EQ(c.L(), 70u);
  void *b = nullptr;
  uint32_t count = 0;
  // Node 1 went in with H 70 + 5000 = 5070. The hit works H out again from the smaller of cost and
  // remaining time, so it falls to 3070.
  ASSERT_TRUE(c.lookup(key(1), &b, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(static_cast<char *>(b), "x");
  EXPECT_EQ(H(c, 1), 70u + 3000u);  // 3 s left, less than the 5000 ms cost
  cachenode n;
  ASSERT_TRUE(c.peek(key(1), &n));
  EXPECT_EQ(n.cost, 5000u);  // the stored cost is kept

  c.add(node(2, 3600), 100);  // evicts 1: L 3070
  ASSERT_TRUE(c.lookup(key(2), nullptr, nullptr));
  EXPECT_EQ(H(c, 2), 3070u + 100u);  // cost below the remaining time
}

TEST_F(ScanCacheTest, EntryLivesThroughItsExpirySecond) {
  ScanCache c;
  scancache_stats st{};
  c.cfgstats(&st);
  c.add(node(1, 10), 5);
  // Now equal to the expiry time still counts as alive; the entry goes stale one second later.
  g_now += 10;
  EXPECT_TRUE(c.lookup(key(1), nullptr, nullptr));
  g_now += 1;
  EXPECT_FALSE(c.lookup(key(1), nullptr, nullptr));
  EXPECT_FALSE(present(c, 1));
  // The stale lookup counts as a query and an expiry but not as a miss, and it removes the entry.
  EXPECT_EQ(st.expire, 1u);
  EXPECT_EQ(st.miss, 0u);
  EXPECT_EQ(st.hit, 1u);
  EXPECT_EQ(st.query, 2u);
  EXPECT_EQ(c.N(), 0u);
}

TEST_F(ScanCacheTest, ResizeZeroMeansDefaultAndShrinkKeepsL) {
  ScanCache c;
  scancache_stats st{};
  c.cfgstats(&st);
  EXPECT_EQ(st.max, 100000u);
  // Nothing is evicted at the default capacity, so L stays 0 and each H equals its cost, 10 to 50.
  // The shrink then drops the three lowest and, unlike an eviction by add, does not raise L.
  for (int i = 1; i <= 5; ++i) c.add(node(i), 10u * (uint32_t)i);
  c.resize(2);
  EXPECT_EQ(c.N(), 2u);
  EXPECT_EQ(c.L(), 0u);
  EXPECT_TRUE(present(c, 4));
  EXPECT_TRUE(present(c, 5));
  EXPECT_EQ(st.max, 2u);
  EXPECT_EQ(st.size, 2u);
  c.resize(0);
  EXPECT_EQ(c.capacity(), 100000u);
  EXPECT_EQ(st.max, 100000u);
}

TEST_F(ScanCacheTest, DuplicateKeyKeepsFirstAndStillEvictsWhenFull) {
  ScanCache c;
  scancache_stats st{};
  c.cfgstats(&st);
  c.resize(2);
  c.add(node(1), 10);
  c.add(node(2), 20);
  cachenode *dup = node(2);
  dup->count = 99;
  // Room is made before the key is looked for: the full cache drops node 1, then finds 2 already
  // there and discards the new node, leaving one entry.
  c.add(dup, 500);  // the new blob is freed (the leak check sees it)
  cachenode n;
  ASSERT_TRUE(c.peek(key(2), &n));
  EXPECT_EQ(n.count, 2u);
  EXPECT_EQ(n.H, 20u);
  EXPECT_FALSE(present(c, 1));  // evicted all the same
  EXPECT_EQ(st.collision, 1u);
  EXPECT_EQ(st.evict, 1u);
  EXPECT_EQ(c.N(), 1u);
}

TEST_F(ScanCacheTest, FlushKeepsLAndCapacity) {
  ScanCache c;
  c.resize(1);
  c.add(node(1), 10);
  c.add(node(2), 20);
  // L is 10 from the eviction of node 1 and outlives the flush, so later entries do not start
  // again from 0.
  c.flush();
  EXPECT_EQ(c.N(), 0u);
  EXPECT_EQ(c.L(), 10u);
  EXPECT_EQ(c.capacity(), 1u);
}

// Many adds and hits on a small full cache against a model of the rule:
// the same entries survive, with the same H, and L follows the evictions.
TEST_F(ScanCacheTest, EvictionOrderFollowsTheRuleOverManyOperations) {
  // seq settles ties: among entries with equal H, the one added or hit longest ago goes first.
  struct Model {
    uint32_t H, seq, cost;
  };
  std::map<int, Model> model;
  uint32_t L = 0, seq = 0;
  const uint32_t kCap = 64;
  ScanCache c;
  c.resize(kCap);
  std::mt19937 rng(3);
  for (int step = 0; step < 6000; ++step) {
    // 300 ids for 64 slots keep hits, misses, duplicates and evictions all occurring.
    int id = 1 + (int)(rng() % 300);
    if (rng() % 2) {
      uint32_t cost = rng() % 1000;
      c.add(node(id), cost);
      // The number is used up even when the add turns out to be a duplicate. Only the order of the
      // numbers matters, so gaps do no harm.
      uint32_t my_seq = seq++;
      // Evicts before inserting, even for an id already present, as the cache does. The victim can
      // be that very id, which emplace then adds anew. L must rise first because the new H builds
      // on it.
      if (model.size() >= kCap) {
        auto low = std::min_element(model.begin(), model.end(), [](const auto &a, const auto &b) {
          return a.second.H != b.second.H ? a.second.H < b.second.H : a.second.seq < b.second.seq;
        });
        L = low->second.H;
        model.erase(low);
      }
      model.emplace(id, Model{L + cost, my_seq, cost});  // keeps an entry already there
    } else {
      bool hit = c.lookup(key(id), nullptr, nullptr);
      auto it = model.find(id);
      ASSERT_EQ(hit, it != model.end()) << step;
      if (hit) it->second = Model{L + it->second.cost, seq++, it->second.cost};  // an hour left: the full cost
    }
    // Hits are compared at every step, the whole state only at every 50th and at the last.
    if (step % 50 == 0 || step == 5999) {
      ASSERT_EQ(c.L(), L) << step;
      ASSERT_EQ(c.N(), model.size()) << step;
      for (auto &e : model) ASSERT_EQ(H(c, e.first), e.second.H) << step << " id " << e.first;
    }
  }
}

TEST(ScanCacheCost, ElapsedMilliseconds) {
  // A span that runs backwards gives 0 instead of wrapping to a huge unsigned cost. From 10.9 s to
  // 12.1 s is 1200 ms.
  struct {
    scancache_time_s start, end;
    uint32_t ms;
  } cases[] = {
      {{10, 0}, {10, 500000}, 500},
      {{10, 900000}, {12, 100000}, 1200},  // borrows a second
      {{10, 999}, {10, 999}, 0},
      {{12, 0}, {11, 999999}, 0},  // end before start
      {{10, 500}, {10, 400}, 0},
  };
  for (auto &c : cases) EXPECT_EQ(scancache_cost(&c.start, &c.end), c.ms) << c.start.seconds << "." << c.start.microseconds;
  scancache_time_s a = scancache_stamp(), b = scancache_stamp();
  EXPECT_LT(scancache_cost(&a, &b), 1000u);
  // A missing start stamp costs 0.
  EXPECT_EQ(scancache_cost(nullptr, &b), 0u);
}

// The cache as the modules use it: VM configuration, policy, key.
class ScanCacheApiTest : public ScanCacheTest {
 protected:
  void SetUp() override {
    ScanCacheTest::SetUp();
    // Storages, policies and configurations are shared by the whole process, so what an earlier
    // test left is cleared or overwritten here.
    scancache_flush_all();
    // Zero asks for the default capacity, which undoes the small sizes some tests set.
    scancache_config_s cfg{0, 0, 0};
    scancache_cfg(&cfg);
    internal_scancache_policy_reset_for_test();
    scancache_policy_set(1, 7, 60, 0, "", "");
    // All four types get the same policy, tenant and text and so the same digest, which lets
    // manual and scheduled scans find each other's entries.
    for (int t = 0; t < 4; ++t) scancache_vm_cfg_set("vm", static_cast<scancache_type_t>(t), 7, 1, "settings");
    attr_ = _zorq_file_attr_basic{};
    attr_.ctime = 111;
    attr_.mtime = 222;
    attr_.size = 333;
  }
  void TearDown() override {
    // The counters live on the test's stack, so the storages must let go of them before the next
    // test runs.
    for (int t = 0; t < 4; ++t) scancache_cfgstats(static_cast<scancache_type_t>(t), nullptr);
    ScanCacheTest::TearDown();
  }
  // Looks up with the fixture's attributes and no extra bytes. The text is copied out only on a
  // hit.
  int Get(scancache_type_t type, const char *fn, std::string *text = nullptr) {
    void *b = nullptr;
    uint32_t count = 0;
    int r = scancache_get("vm", type, fn, &attr_, nullptr, 0, &b, &count);
    if (r && text) *text = static_cast<char *>(b);
    return r;
  }
  _zorq_file_attr_basic attr_;
};

TEST_F(ScanCacheApiTest, AddThenGetUnderTheSameIdentity) {
  scancache_add("vm", SCANCACHE_TYPE_AM_RT, "/bin/ls", 10, &attr_, (void *)"xt", 2, blob("clean"), 3);
  void *b = (void *)1;
  uint32_t count = 0;
  ASSERT_EQ(scancache_get("vm", SCANCACHE_TYPE_AM_RT, "/bin/ls", &attr_, (void *)"xt", 2, &b, &count), 1);
  EXPECT_STREQ(static_cast<char *>(b), "clean");
  EXPECT_EQ(count, 3u);
  scancache_blob_put(b);  // lends nothing: the entry and its blob stay
  b = nullptr;
  ASSERT_EQ(scancache_get("vm", SCANCACHE_TYPE_AM_RT, "/bin/ls", &attr_, (void *)"xt", 2, &b, nullptr), 1);
  EXPECT_STREQ(static_cast<char *>(b), "clean");

  // Anything that identifies the file or the scan settings is in the key.
  EXPECT_EQ(scancache_get("vm", SCANCACHE_TYPE_AM_RT, "/bin/ls", &attr_, (void *)"xu", 2, nullptr, nullptr), 0);
  EXPECT_EQ(Get(SCANCACHE_TYPE_AM_RT, "/bin/cat"), 0);
  EXPECT_EQ(Get(SCANCACHE_TYPE_AM, "/bin/ls"), 0);  // another storage
  EXPECT_EQ(scancache_get("other-vm", SCANCACHE_TYPE_AM_RT, "/bin/ls", &attr_, (void *)"xt", 2, nullptr, nullptr), 0);
  attr_.mtime++;
  EXPECT_EQ(scancache_get("vm", SCANCACHE_TYPE_AM_RT, "/bin/ls", &attr_, (void *)"xt", 2, nullptr, nullptr), 0);
  // Put back so that the miss below can come only from the changed settings, whose digest is part
  // of the key.
  attr_.mtime--;
  scancache_vm_cfg_set("vm", SCANCACHE_TYPE_AM_RT, 7, 1, "changed settings");
  EXPECT_EQ(scancache_get("vm", SCANCACHE_TYPE_AM_RT, "/bin/ls", &attr_, (void *)"xt", 2, nullptr, nullptr), 0);
}

TEST_F(ScanCacheApiTest, ManualAndScheduledShareStorageWhenDigestsAgree) {
  scancache_add("vm", SCANCACHE_TYPE_AM_S, "/a", 10, &attr_, nullptr, 0, blob("s"), 0);
  std::string text;
  EXPECT_EQ(Get(SCANCACHE_TYPE_AM, "/a", &text), 1);
  EXPECT_EQ(text, "s");
  // This changes the key, not the entry: the lookup misses now, and restoring the old text makes
  // the same entry reachable again.
  scancache_vm_cfg_set("vm", SCANCACHE_TYPE_AM_S, 7, 1, "scheduled settings");
  EXPECT_EQ(Get(SCANCACHE_TYPE_AM_S, "/a"), 0);
  scancache_vm_cfg_set("vm", SCANCACHE_TYPE_AM_S, 7, 1, "settings");
  EXPECT_EQ(Get(SCANCACHE_TYPE_AM_S, "/a"), 1);

  // Both types use one storage object, so flushing the scheduled type empties the manual one too.
  scancache_flush(SCANCACHE_TYPE_AM_S);
  EXPECT_EQ(Get(SCANCACHE_TYPE_AM, "/a"), 0);
  EXPECT_EQ(scancache_storage(SCANCACHE_TYPE_AM)->N(), 0u);
  EXPECT_EQ(scancache_storage(SCANCACHE_TYPE_AM_S), scancache_storage(SCANCACHE_TYPE_AM));
}

TEST_F(ScanCacheApiTest, NothingIsCachedWithoutConfigurationOrPolicy) {
  // Each blob below is freed by the cache (the leak check sees it).
  scancache_add("no-such-vm", SCANCACHE_TYPE_AM, "/a", 10, &attr_, nullptr, 0, blob("a"), 0);
  scancache_add("vm", SCANCACHE_TYPE_OTHER, "/a", 10, &attr_, nullptr, 0, blob("a"), 0);
  scancache_add("vm", static_cast<scancache_type_t>(-1), "/a", 10, &attr_, nullptr, 0, blob("a"), 0);
  scancache_vm_cfg_set("vm", SCANCACHE_TYPE_IM, 8, 1, "");  // policy 8 does not exist
  scancache_add("vm", SCANCACHE_TYPE_IM, "/a", 10, &attr_, nullptr, 0, blob("a"), 0);
  // Null attributes are refused as well, although configuration and policy are both in place.
  scancache_add("vm", SCANCACHE_TYPE_AM, "/a", 10, nullptr, nullptr, 0, blob("a"), 0);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(scancache_storage(static_cast<scancache_type_t>(t))->N(), 0u) << t;
  EXPECT_EQ(Get(SCANCACHE_TYPE_OTHER, "/a"), 0);
  scancache_flush(SCANCACHE_TYPE_OTHER);
  scancache_cfgstats(SCANCACHE_TYPE_OTHER, nullptr);

  // A policy that refuses the name stores nothing.
  scancache_policy_set(1, 7, 60, 0, "*.exe", "");
  scancache_add("vm", SCANCACHE_TYPE_AM, "/a.txt", 10, &attr_, nullptr, 0, blob("a"), 0);
  EXPECT_EQ(scancache_storage(SCANCACHE_TYPE_AM)->N(), 0u);
}

TEST_F(ScanCacheApiTest, ExcludedOnLookupIsCountedAsHitButNotReported) {
  scancache_stats st{};
  scancache_cfgstats(SCANCACHE_TYPE_AM, &st);
  scancache_add("vm", SCANCACHE_TYPE_AM, "/x/file.tmp", 10, &attr_, nullptr, 0, blob("a"), 0);
  // The replacement keeps number 7, and without the USN that number is all the key takes from the
  // policy. The entry is therefore still found and counted before the new exclusion hides it.
  scancache_policy_set(1, 7, 60, 0, "", "*.tmp");
  EXPECT_EQ(Get(SCANCACHE_TYPE_AM, "/x/file.tmp"), 0);
  EXPECT_EQ(st.query, 1u);
  EXPECT_EQ(st.hit, 1u);
  EXPECT_EQ(scancache_storage(SCANCACHE_TYPE_AM)->N(), 1u);

  // Without the policy nothing is a hit at all.
  internal_scancache_policy_reset_for_test();
  EXPECT_EQ(Get(SCANCACHE_TYPE_AM, "/x/file.tmp"), 0);
}

TEST_F(ScanCacheApiTest, UsnIsPartOfTheKeyOnlyWhenThePolicySaysSo) {
  scancache_add("vm", SCANCACHE_TYPE_AM, "/a", 10, &attr_, nullptr, 0, blob("a"), 0);
  attr_.usn = 5;
  EXPECT_EQ(Get(SCANCACHE_TYPE_AM, "/a"), 1);
  // With flag 1 the USN enters the key, so the entry stored without it no longer matches and the
  // file is added again.
  scancache_policy_set(1, 7, 60, 1, "", "");
  scancache_add("vm", SCANCACHE_TYPE_AM, "/a", 10, &attr_, nullptr, 0, blob("a"), 0);
  EXPECT_EQ(Get(SCANCACHE_TYPE_AM, "/a"), 1);
  attr_.usn = 6;
  EXPECT_EQ(Get(SCANCACHE_TYPE_AM, "/a"), 0);
}

// A hit hands out the entry's own blob and lends nothing: callers that read
// it and never hand it back leave no memory behind once the entry goes,
// whether it is flushed, evicted or expired.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // uordblks covers blocks cut from the heap and hblkhd those mapped on their own. Both are
  // needed, because glibc can move its mapping threshold when a large block is freed, so equal
  // blobs may land in either.
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

TEST_F(ScanCacheApiTest, HitWithoutHandingBackLeavesNothingBehind) {
  // With one slot per storage, adding /b in case 1 is enough to push /a out.
  scancache_config_s one{1, 1, 1};
  scancache_cfg(&one);
  const size_t kBlob = 1u << 20;
  const int kRounds = 200;
  // The entries' own pool is kept once grown: grow it before counting.
  scancache_add("vm", SCANCACHE_TYPE_AM, "/warm", 10, &attr_, nullptr, 0, blob("w"), 0);
  scancache_flush(SCANCACHE_TYPE_AM);
  size_t before = heap_in_use();
  for (int round = 0; round < kRounds; ++round) {
    char *big = static_cast<char *>(malloc(kBlob));
    ASSERT_NE(big, nullptr);
    memset(big, 'v', kBlob - 1);
    big[kBlob - 1] = 0;
    scancache_add("vm", SCANCACHE_TYPE_AM, "/a", 10, &attr_, nullptr, 0, big, 0);
    void *b = nullptr;
    ASSERT_EQ(scancache_get("vm", SCANCACHE_TYPE_AM, "/a", &attr_, nullptr, 0, &b, nullptr), 1);
    ASSERT_EQ(b, big);
    EXPECT_EQ(static_cast<char *>(b)[kBlob - 2], 'v');
    // The three ways out take turns. After case 1 the entry /b stays behind until the next round's
    // /a evicts it.
    switch (round % 3) {
      case 0: scancache_flush(SCANCACHE_TYPE_AM); break;
      case 1: scancache_add("vm", SCANCACHE_TYPE_AM, "/b", 10, &attr_, nullptr, 0, blob("b"), 0); break;  // evicts
      case 2:
        // The policy gives 60 seconds and the last of them still counts as alive, so 61 is the
        // smallest step that expires the entry.
        g_now += 61;
        EXPECT_EQ(Get(SCANCACHE_TYPE_AM, "/a"), 0);  // expired and removed
        break;
    }
    EXPECT_EQ(Get(SCANCACHE_TYPE_AM, "/a"), 0) << round;
  }
  scancache_flush_all();
  size_t after = heap_in_use();
  // Every blob went with its entry: far less than one round's blob is left.
  EXPECT_LT(after, before + kBlob / 2) << (after - before) / kBlob << " blobs of 1 MiB left";
}

TEST_F(ScanCacheApiTest, StatisticsCounters) {
  scancache_stats st{};
  scancache_cfgstats(SCANCACHE_TYPE_AM_RT, &st);
  // The third field sizes the AM_RT storage.
  scancache_config_s cfg{0, 0, 2};
  scancache_cfg(&cfg);
  auto add = [&](const char *fn, uint32_t cost) {
    scancache_add("vm", SCANCACHE_TYPE_AM_RT, fn, cost, &attr_, nullptr, 0, blob("v"), 0);
  };
  add("/a", 10);
  add("/b", 50);
  add("/c", 30);  // evicts /a (H 10): L 10, /c H 40
  add("/b", 50);  // evicts /c (H 40), then finds /b already there
  EXPECT_EQ(Get(SCANCACHE_TYPE_AM_RT, "/b"), 1);
  EXPECT_EQ(Get(SCANCACHE_TYPE_AM_RT, "/c"), 0);
  g_now += 61;
  EXPECT_EQ(Get(SCANCACHE_TYPE_AM_RT, "/b"), 0);
  EXPECT_EQ(st.max, 2u);
  EXPECT_EQ(st.add, 4u);
  EXPECT_EQ(st.evict, 2u);
  EXPECT_EQ(st.collision, 1u);
  // One hit, one miss and one expiry add up to the three lookups.
  EXPECT_EQ(st.query, 3u);
  EXPECT_EQ(st.hit, 1u);
  EXPECT_EQ(st.miss, 1u);
  EXPECT_EQ(st.expire, 1u);
  // Refreshed by the last insertion only; evictions and expiry leave it.
  EXPECT_EQ(st.size, 2u);
  scancache_flush(SCANCACHE_TYPE_AM_RT);
  EXPECT_EQ(st.size, 0u);
}

// Hashes with the sha256sum tool, so the expected value does not come from the code under test.
std::string sha256sum_of(const std::string &bytes) {
  char path[] = "/tmp/zd_key_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  close(fd);
  std::string cmd = std::string("sha256sum ") + path;
  FILE *p = popen(cmd.c_str(), "r");
  // Room for 64 hex digits and the terminator; the scan stops at the blank before the file name.
  char hex[65] = {0};
  EXPECT_EQ(fscanf(p, "%64s", hex), 1);
  pclose(p);
  unlink(path);
  return hex;
}
// Gives the low n bytes of v, highest first: be(0x0102, 4) is 00 00 01 02.
std::string be(uint64_t v, int n) {
  std::string s(n, '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) s[i] = (char)(v & 0xff);
  return s;
}
// Takes two digits at a time and drops an odd last one.
std::string unhex(const std::string &h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += (char)strtol(h.substr(i, 2).c_str(), nullptr, 16);
  return s;
}
std::string hex(const unsigned char *p, int n) {
  char buf[3];
  std::string s;
  for (int i = 0; i < n; ++i) {
    snprintf(buf, sizeof(buf), "%02x", p[i]);
    s += buf;
  }
  return s;
}

TEST_F(ScanCacheApiTest, KeyIsSha256OfTheDocumentedBytes) {
  const uint32_t policy = 0x01020304, tenant = 0xA0B0C0D0;
  scancache_policy_set(tenant, policy, 60, 1, "", "");
  scancache_vm_cfg_set("vm", SCANCACHE_TYPE_AM, policy, tenant, "scan settings");
  scancache_vmconfig_s *cfg = scancache_vm_cfg_get("vm", SCANCACHE_TYPE_AM);
  scancache_policy_s *pol = scancache_policy_get(tenant, policy);
  ASSERT_TRUE(cfg && pol);

  std::string vm_digest = sha256sum_of(be(policy, 4) + be(tenant, 4) + "scan settings");
  EXPECT_EQ(hex(cfg->digest, SCANCACHE_DIGEST_LEN), vm_digest);

  _zorq_file_attr_basic a{};
  a.ctime = 0x1122334455667788ull;
  a.mtime = 0x99;
  // Larger than 32 bits on purpose: cut to 32 bits it would be 1 and the digest would differ.
  a.size = 0x100000001ull;
  a.usn = 0xCAFE;
  // The length is given because the first byte is zero and would end a C string at once.
  std::string extra("\x00\x01\xff", 3);
  unsigned char k[SCANCACHE_KEY_LEN];
  ASSERT_EQ(hashkey(k, "/dir/f.exe", pol, cfg, &a, extra.data(), (uint32_t)extra.size()), 0);
  // The order of the parts is part of the format. The VM digest goes in as raw bytes, hence unhex,
  // and the USN comes last because the policy was set with flag 1.
  std::string want = sha256sum_of(std::string("/dir/f.exe") + be(policy, 4) + be(a.ctime, 8) + be(a.mtime, 8) +
                                  be(a.size, 8) + extra + unhex(vm_digest) + be(a.usn, 8));
  EXPECT_EQ(hex(k, SCANCACHE_KEY_LEN), want);

  // Without policy or VM configuration: policy id 0, no digest, no usn.
  ASSERT_EQ(hashkey(k, "/dir/f.exe", nullptr, nullptr, &a, nullptr, 0), 0);
  EXPECT_EQ(hex(k, SCANCACHE_KEY_LEN),
            sha256sum_of(std::string("/dir/f.exe") + be(0, 4) + be(a.ctime, 8) + be(a.mtime, 8) + be(a.size, 8)));
  scancache_policy_put(pol);
  scancache_vm_cfg_put(cfg);
}

TEST_F(ScanCacheApiTest, ManyThreadsAddAndGet) {
  scancache_stats st{};
  scancache_cfgstats(SCANCACHE_TYPE_AM_RT, &st);
  scancache_config_s cfg{0, 0, 64};
  scancache_cfg(&cfg);
  const int kThreads = 16, kOps = 2000;
  std::atomic<int> hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      _zorq_file_attr_basic a{};
      char fn[32];
      for (int i = 0; i < kOps; ++i) {
        // 7 and 200 share no factor, so each thread visits all 200 names from its own offset. With
        // 64 slots, evictions go on throughout.
        snprintf(fn, sizeof(fn), "/f/%d", (i * 7 + t) % 200);
        if (i % 3 == 0) {
          scancache_add("vm", SCANCACHE_TYPE_AM_RT, fn, (uint32_t)(i % 50), &a, nullptr, 0, strdup(fn), (uint32_t)i);
        } else {
          void *b = nullptr;
          // The blob stays the cache's and another thread's flush may free
          // it at once: only the pointer is looked at.
          if (scancache_get("vm", SCANCACHE_TYPE_AM_RT, fn, &a, nullptr, 0, &b, nullptr) && b) hits++;
        }
        if (t == 0 && i % 500 == 0) scancache_flush(SCANCACHE_TYPE_AM_RT);
        // The replacements carry the same values, so keys stay the same while other threads may
        // still hold the copies being replaced.
        if (t == 1 && i % 700 == 0) {
          scancache_policy_set(1, 7, 60, 0, "", "");
          scancache_vm_cfg_set("vm", SCANCACHE_TYPE_AM_RT, 7, 1, "settings");
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  ScanCache *c = scancache_storage(SCANCACHE_TYPE_AM_RT);
  EXPECT_LE(c->N(), 64u);
  // Of the indexes 0 to 1999, (2000 + 2) / 3 = 667 are divisible by 3. Each thread thus makes 667
  // adds and 1333 lookups, in all 10672 adds and 21328 queries.
  EXPECT_EQ(st.query, (uint32_t)(kThreads * (kOps - (kOps + 2) / 3)));
  EXPECT_EQ(st.query, st.hit + st.miss + st.expire);
  // hits counts only lookups that also gave a blob, so equality shows that no hit came back with a
  // null pointer.
  EXPECT_EQ((uint32_t)hits.load(), st.hit);
  EXPECT_EQ(st.add, (uint32_t)(kThreads * ((kOps + 2) / 3)));
  scancache_flush_all();
}

}  // namespace
