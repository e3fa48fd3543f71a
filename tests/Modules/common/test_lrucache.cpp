/*
 * Checks which entries the LRU cache evicts, when its free callbacks run, and what it logs and
 * reports as JSON. Table rows are played as operations on a small cache, then the order left in
 * its list and the keys handed to the callback are compared with the row. The callbacks are plain
 * functions, so they record into globals that a test resets before use. Top-N reports pass through
 * top_n, and where the whole text matters through json_tool. Destroying a cache runs no callback,
 * so a test that wants its entries freed calls FlushCache first.
 */
#include "zorq_lrucache.h"

#include "zorq_test_support.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> g_freed;
void note_free(std::string &key, int &) { g_freed.push_back(key); }

// Exposes the entries, newest first.
struct Probe : ZORQLruCache<std::string, int> {
  Probe(unsigned cap, unsigned type) : ZORQLruCache<std::string, int>(cap, type) {}
  // Takes no lock itself, so it suits single-threaded cases only. After adding a and then b it
  // gives "ba".
  std::string Keys() const {
    std::string s;
    for (Node *n = m_list.Newest(); n; n = m_list.Older(n)) s += n->key;
    return s;
  }
};

struct EvictionCase {
  const char *what;
  // Type 0 goes by age alone, 1 compares hit counts and 2 the extra values; the table also runs 7,
  // which behaves like 0.
  unsigned capacity, type;
  // "+k" add k (extra = the digit after it when given), "?k" IsCacheExist,
  // "gk" GetCacheValue, "R<n>" Resize(n).
  std::vector<std::string> ops;
  const char *kept;   // newest first
  const char *freed;  // in eviction order
};

class Eviction : public ::testing::TestWithParam<EvictionCase> {};

TEST_P(Eviction, KeepsAndFreesAsTheRuleSays) {
  const EvictionCase &c = GetParam();
  g_freed.clear();
  Probe cache(c.capacity, c.type);
  for (const std::string &op : c.ops) {
    std::string key = op.substr(1, 1);
    int out = 0;
    if (op[0] == '+')
      cache.AddCacheNode(key, 1, nullptr, note_free, op.size() > 2 ? op[2] - '0' : 0);
    else if (op[0] == '?')
      EXPECT_TRUE(cache.IsCacheExist(key));
    else if (op[0] == 'g')
      EXPECT_TRUE(cache.GetCacheValue(key, out));
    else if (op[0] == 'R')
      cache.Resize(static_cast<unsigned>(atoi(op.c_str() + 1)));
  }
  std::string freed;
  for (const std::string &k : g_freed) freed += k;
  EXPECT_EQ(cache.Keys(), c.kept);
  EXPECT_EQ(freed, c.freed);
  EXPECT_EQ(cache.Size(), strlen(c.kept));
  // Flushing appends the kept keys to g_freed as well, so it has to follow the checks.
  cache.FlushCache();
}

// Under types 1 and 2 the two oldest entries compete, and a tie goes against the older. In the R0
// row a has 2 hits, b and c have 1 each: a against b frees b, a against c frees c, then a is alone
// and goes, giving "bca". With a and b at 2 and c at 1 in a cache of 3, adding d still drops a,
// because c is not among the two oldest.
INSTANTIATE_TEST_SUITE_P(
    Table, Eviction,
    ::testing::Values(
        EvictionCase{"lru evicts the oldest", 2, 0, {"+a", "+b", "+c"}, "cb", "a"},
        EvictionCase{"a look-up refreshes", 2, 0, {"+a", "+b", "?a", "+c"}, "ca", "b"},
        EvictionCase{"a get refreshes", 2, 0, {"+a", "+b", "ga", "+c"}, "ca", "b"},
        EvictionCase{"a repeated add evicts nothing", 2, 0, {"+a", "+b", "+a"}, "ab", ""},
        EvictionCase{"hit count protects the oldest", 2, 1, {"+a", "+a", "+b", "+c"}, "ca", "b"},
        EvictionCase{"equal hit counts go to the oldest", 2, 1, {"+a", "+b", "+c"}, "cb", "a"},
        EvictionCase{"a smaller extra value goes first", 2, 2, {"+a5", "+b3", "+c9"}, "ca", "b"},
        EvictionCase{"only the two oldest are compared", 3, 1, {"+a", "+a", "+b", "+b", "+c", "+d"}, "dcb", "a"},
        EvictionCase{"an unknown type evicts as lru", 2, 7, {"+a", "+a", "+b", "+c"}, "cb", "a"},
        EvictionCase{"resize to 0 empties through the rule", 3, 1, {"+a", "+a", "+b", "+c", "R0"}, "", "bca"}),
    [](const ::testing::TestParamInfo<EvictionCase> &i) {
      // gtest accepts letters, digits and underscores here, so "a look-up refreshes" turns into
      // a_look_up_refreshes; two descriptions must not end up equal this way.
      std::string n = i.param.what;
      for (char &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

int g_frees = 0;
void count_free(int &, std::string &value) {
  ++g_frees;
  value.clear();
}

TEST(LruCache, FlushFreesEveryEntryOnceAndDestroyWithoutFlushFreesNone) {
  g_frees = 0;
  {
    ZORQLruCache<int, std::string> cache(100, 1);
    for (int i = 0; i < 10; ++i) cache.AddCacheNode(i, std::string(100, 'x'), nullptr, count_free, 0);
    cache.AddCacheNode(3, "again", nullptr, count_free, 0);  // replaced, not freed
    EXPECT_EQ(g_frees, 0);
    cache.FlushCache();
    // Ten, not eleven: adding key 3 again kept one entry for it.
    EXPECT_EQ(g_frees, 10);
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_FALSE(cache.IsCacheExist(3));
    for (int i = 0; i < 5; ++i) cache.AddCacheNode(i, std::string(100, 'y'), nullptr, count_free, 0);
  }
  // Destroyed unflushed: the nodes go (ASan would see them leak), the
  // callbacks do not run.
  EXPECT_EQ(g_frees, 10);
}

typedef ZORQTopNScannedFilesCache<std::string, ZORQTopNScannedFilesValue> ScannedFiles;

TEST(LruCache, DumpNumbersTheEntriesItLogsNewestFirst) {
  ScannedFiles files(10, 1);
  LogCapture log;
  files.DumpCache();  // empty: nothing at all
  EXPECT_TRUE(log.Lines().empty());
  ZORQTopNScannedFilesValue v;
  v.name = "/old";
  files.AddCacheNode("/old", v, &ZORQTopNScannedFilesValue::Dump, nullptr, 0);
  v.name = "/silent";
  files.AddCacheNode("/silent", v, nullptr, nullptr, 0);  // no dump callback: not logged
  v.name = "/new";
  // v is reused, yet /old is later logged with size 0: its entry holds the value as it was when
  // added.
  v.size = 5000000000LL;
  files.AddCacheNode("/new", v, &ZORQTopNScannedFilesValue::Dump, nullptr, 0);
  files.DumpCache();
  std::vector<std::string> m = log.Messages();
  // Start, two nodes and end. /silent counts towards size=3 but uses up no number, so /old is NODE
  // 1.
  ASSERT_EQ(m.size(), 4u) << log.Text();
  EXPECT_EQ(m[0], "[LRUCache] Dump start, size=3");
  EXPECT_EQ(m[1], "[NODE 0] file[/new] size[5000000000] openCount[0] closeCount[0]");
  EXPECT_EQ(m[2], "[NODE 1] file[/old] size[0] openCount[0] closeCount[0]");
  EXPECT_EQ(m[3], "[LRUCache] Dump end");
  files.FlushCache();
}

ZORQTopNScannedFilesValue access(const std::string &path, int64_t size, bool open) {
  ZORQTopNScannedFilesValue v;
  v.name = path;
  v.size = size;
  v.openCount = open ? 1 : 0;
  v.closeCount = open ? 0 : 1;
  return v;
}

// Starts from null so that a call which leaves the pointer alone shows as "(unset)" and not as an
// empty report. The buffer passes to the caller, who releases it with free.
std::string top_n(ZORQTopNCache<std::string, ZORQTopNScannedFilesValue> &c, int n, bool with_time) {
  char *out = nullptr;
  c.GetTopNMetrics(out, n, with_time);
  std::string s = out ? out : "(unset)";
  free(out);
  return s;
}

// The text pretty-printed by python's own JSON module (so it is JSON).
std::string json_tool(const std::string &json) {
  char path[] = "/tmp/zd_lru_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, json.data(), json.size()), static_cast<ssize_t>(json.size()));
  close(fd);
  // Sorted keys and compact output make the comparison independent of the writer's key order and
  // spacing; the order of the array elements, which is the ranking, stays.
  std::string cmd = std::string("python3 -m json.tool --sort-keys --compact ") + path;
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << json;
  unlink(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(TopNCache, ReportsNothingForTypeZeroOrAnEmptyCache) {
  ScannedFiles lru(10, 0), empty(10, 1);
  lru.AddCacheNode("/a", access("/a", 1, true), nullptr, nullptr, 1);
  // This cache does hold an entry, so the empty array comes from its type.
  EXPECT_EQ(top_n(lru, 10, true), "[]");
  EXPECT_EQ(top_n(empty, 10, true), "[]");
}

TEST(TopNCache, ScannedFilesAddUpAccessesAndReportByHitCount) {
  ScannedFiles files(1000, 1);
  for (int i = 0; i < 3; ++i)
    files.AddCacheNode("/srv/big", access("/srv/big", 5000000000LL, true), &ZORQTopNScannedFilesValue::Dump, nullptr,
                       7 + i);
  files.AddCacheNode("/srv/once", access("/srv/once", 10, false), &ZORQTopNScannedFilesValue::Dump, nullptr, 99);
  ZORQTopNScannedFilesValue v;
  ASSERT_TRUE(files.GetCacheValue("/srv/once", v));  // no change of its hit count
  // The three adds of /srv/big sum to openCount 3 and count 3, while size stays 5000000000 and the
  // extras 7, 8 and 9 leave timeInUs at 9. It precedes /srv/once, despite the 99 there, because
  // type 1 ranks by count.
  EXPECT_EQ(json_tool(top_n(files, 10, true)),
            "[{\"closeCount\":0,\"count\":3,\"item\":\"/srv/big\",\"openCount\":3,\"size\":5000000000,"
            "\"timeInUs\":9},{\"closeCount\":1,\"count\":1,\"item\":\"/srv/once\",\"openCount\":0,\"size\":10,"
            "\"timeInUs\":99}]");
  EXPECT_EQ(json_tool(top_n(files, 1, false)),
            "[{\"closeCount\":0,\"count\":3,\"item\":\"/srv/big\",\"openCount\":3,\"size\":5000000000}]");
  files.FlushCache();
}

TEST(TopNCache, TypeTwoReportsTheLongestScansFirst) {
  // The files are added in an order that is neither the expected ranking nor its reverse, so plain
  // list order cannot pass for sorting.
  ScannedFiles files(10, 2);
  files.AddCacheNode("/fast", access("/fast", 1, true), nullptr, nullptr, 5);
  files.AddCacheNode("/slow", access("/slow", 1, true), nullptr, nullptr, 500);
  files.AddCacheNode("/mid", access("/mid", 1, true), nullptr, nullptr, 50);
  std::string j = top_n(files, 10, true);
  EXPECT_LT(j.find("/slow"), j.find("/mid"));
  EXPECT_LT(j.find("/mid"), j.find("/fast"));
  files.FlushCache();
}

TEST(TopNCache, SixtyFourBitValuesPrintWhole) {
  ZORQTopNScannedFilesValue v = access("/srv/big", 5000000000LL, true);
  // Cut to 32 bits this would print as 2, and the size 5000000000 as 705032704.
  v.openCount = 4294967296ULL + 2;
  std::string key = "/srv/big", out;
  ZORQTopNScannedFilesValue::Dump(key, v, out);
  EXPECT_EQ(out, "file[/srv/big] size[5000000000] openCount[4294967298] closeCount[0]");

  ScannedFiles files(10, 1);
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  files.DumpTopNMetadataToFile(f, v);
  rewind(f);
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n),
            " Size                 = 5000000000\n OpenCount            = 4294967298\n CloseCount           = 0\n");
}

std::atomic<int> g_thread_frees{0};
void count_thread_free(std::string &, int &) { ++g_thread_frees; }

TEST(LruCache, SixteenThreadsShareOneCache) {
  g_thread_frees = 0;
  ZORQTopNCache<std::string, int> cache(100, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&cache, t] {
      int v;
      for (int i = 0; i < 1000; ++i) {
        // Thread and counter together make each key unique, so every add creates one entry, which
        // is later either freed or still in the cache.
        std::string key = std::to_string(t) + "-" + std::to_string(i);
        cache.AddCacheNode(key, i, nullptr, count_thread_free, i);
        cache.IsCacheExist(key);
        cache.GetCacheValue(std::to_string(t) + "-" + std::to_string(i / 2), v);
        if (i % 100 == 0) cache.Resize(100);
      }
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(cache.Size(), 100u);
  // 16000 adds with 100 entries kept leave 15900 frees; the flush accounts for the rest.
  EXPECT_EQ(g_thread_frees + static_cast<int>(cache.Size()), 16 * 1000);
  cache.FlushCache();
  EXPECT_EQ(g_thread_frees, 16 * 1000);
}

}  // namespace
