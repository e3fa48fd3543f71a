// The modules' bounded cache: a least-recently-used list of entries with an
// ordered index, a capacity and an eviction rule chosen by the cache type
// (0 plain LRU, 1 by hit count, 2 by extra value; any other value as 0).
// ZORQTopNCache adds a top-N report as JSON, ZORQTopNScannedFilesCache
// specialises it for scanned files.
//
// Every operation but GetCacheType and AdjustLRUCache holds the cache's
// lock for its whole run; callbacks run under it and must not call back into
// the same cache. An entry's free callback runs when the entry leaves by
// eviction or flush; a cache destroyed without a flush frees its entries
// without callbacks.
#ifndef ZORQ_LRUCACHE_H
#define ZORQ_LRUCACHE_H

#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <new>
#include <string>

#include <cjson/cJSON.h>

#include "zorq_lock.h"
#include "zorq_log.h"

struct ZORQCacheLink {
  ZORQCacheLink *next = nullptr;  // towards the newer end
  ZORQCacheLink *prev = nullptr;  // towards the older end
};

template <class K, class V>
struct ZORQCacheNode : ZORQCacheLink {
  typedef void (*DumpFunc)(K &key, V &value, std::string &out);
  typedef void (*FreeFunc)(K &key, V &value);

  ZORQCacheNode(const K &k, const V &v, DumpFunc d, FreeFunc f, uint64_t x)
      : key(k), value(v), dump(d), free_cb(f), hit_count(1), extra(x) {}

  K key;
  V value;
  DumpFunc dump;       // may be null
  FreeFunc free_cb;    // may be null
  uint64_t hit_count;  // 1 when added, +1 on every later add of the key
  uint64_t extra;      // the caller's number given with the last add
};

// One row of a top-N report: the entry's value with the key as its name,
// then the entry's hit count and extra value.
template <class V>
struct TopNResult : V {
  uint64_t hit_count = 0;
  uint64_t extra = 0;
  static bool CompFuncByCount(const TopNResult &a, const TopNResult &b) { return a.hit_count > b.hit_count; }
  static bool CompFuncByProcessedTime(const TopNResult &a, const TopNResult &b) { return a.extra > b.extra; }
};

// Circular list around a sentinel: the sentinel's next is the oldest entry
// (the eviction end), its prev the newest.
template <class K, class V>
class ZORQCacheNodeList {
 public:
  typedef ZORQCacheNode<K, V> Node;

  ZORQCacheNodeList() { head_.next = head_.prev = &head_; }
  ZORQCacheNodeList(const ZORQCacheNodeList &) = delete;
  ZORQCacheNodeList &operator=(const ZORQCacheNodeList &) = delete;

  uint32_t Count() const { return count_; }
  Node *Oldest() const { return count_ ? static_cast<Node *>(head_.next) : nullptr; }
  Node *Newer(const Node *n) const { return n->next == &head_ ? nullptr : static_cast<Node *>(n->next); }
  Node *Newest() const { return count_ ? static_cast<Node *>(head_.prev) : nullptr; }
  Node *Older(const Node *n) const { return n->prev == &head_ ? nullptr : static_cast<Node *>(n->prev); }

  void PushNewest(Node *n) {
    n->prev = head_.prev;
    n->next = &head_;
    head_.prev->next = n;
    head_.prev = n;
    ++count_;
  }
  void Unlink(Node *n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->next = n->prev = nullptr;
    --count_;
  }
  void MoveNewest(Node *n) {
    Unlink(n);
    PushNewest(n);
  }

  // Copies every entry, newest first, into a new array (the caller deletes
  // it with delete[]). An empty list or a failed allocation gives false, a
  // count of 0 and no array.
  bool CopyList(int &count, TopNResult<V> *&rows) const {
    count = 0;
    rows = nullptr;
    if (!count_) return false;
    TopNResult<V> *r = new (std::nothrow) TopNResult<V>[count_];
    if (!r) return false;
    int i = 0;
    for (Node *n = Newest(); n; n = Older(n), ++i) {
      static_cast<V &>(r[i]) = n->value;
      r[i].name = n->key;
      r[i].hit_count = n->hit_count;
      r[i].extra = n->extra;
    }
    count = i;
    rows = r;
    return true;
  }

 private:
  ZORQCacheLink head_;
  uint32_t count_ = 0;
};

template <class K, class V, class M = std::map<K, ZORQCacheNode<K, V> *>>
class ZORQLruCache {
 public:
  typedef ZORQCacheNode<K, V> Node;
  typedef typename Node::DumpFunc DumpFunc;
  typedef typename Node::FreeFunc FreeFunc;

  explicit ZORQLruCache(unsigned int capacity = 10000, unsigned int cache_type = 0)
      : m_capacity(capacity), m_cache_type(cache_type) {}
  ZORQLruCache(const ZORQLruCache &) = delete;
  ZORQLruCache &operator=(const ZORQLruCache &) = delete;

  // Entries still cached are destroyed without their free callbacks: the
  // owner flushes first when it needs them.
  virtual ~ZORQLruCache() {
    while (Node *n = m_list.Oldest()) {
      m_list.Unlink(n);
      delete n;
    }
  }

  // Refreshes a present key (hit count unchanged).
  virtual bool IsCacheExist(const K &key) {
    ScopeLock l(&m_lock);
    auto it = m_index.find(key);
    if (it == m_index.end()) return false;
    m_list.MoveNewest(it->second);
    return true;
  }

  virtual bool AddCacheNode(const K &key, const V &value, DumpFunc dump, FreeFunc free_cb, unsigned long extra) {
    ScopeLock l(&m_lock);
    AddLocked(key, value, dump, free_cb, extra);
    return true;
  }

  // Copies the value of a present key and refreshes it (hit count unchanged).
  virtual bool GetCacheValue(const K &key, V &out) {
    ScopeLock l(&m_lock);
    auto it = m_index.find(key);
    if (it == m_index.end()) return false;
    out = it->second->value;
    m_list.MoveNewest(it->second);
    return true;
  }

  virtual void FlushCache() {
    ScopeLock l(&m_lock);
    m_index.clear();
    while (m_list.Count()) EvictOne(false);
  }

  virtual void DumpCache() const {
    ScopeLock l(&m_lock);
    if (!m_list.Count()) return;
    ZORQ_LOG(ZORQ_LOG_DEBUG, "[LRUCache] Dump start, size=%d", static_cast<int>(m_list.Count()));
    std::string text;
    int number = 0;
    for (Node *n = m_list.Newest(); n; n = m_list.Older(n)) {
      if (!n->dump) continue;
      n->dump(n->key, n->value, text);
      ZORQ_LOG(ZORQ_LOG_DEBUG, "[NODE %d] %s", number++, text.c_str());
      text.clear();
    }
    ZORQ_LOG(ZORQ_LOG_DEBUG, "[LRUCache] Dump end");
  }

  virtual unsigned int Size() const {
    ScopeLock l(&m_lock);
    return m_list.Count();
  }

  virtual void Resize(unsigned int capacity) {
    ScopeLock l(&m_lock);
    m_capacity = capacity;
    AdjustLRUCache();
  }

  virtual unsigned int GetCacheType() const { return m_cache_type; }

  // Runs under the caller's lock.
  virtual void AdjustLRUCache() {
    while (m_list.Count() > m_capacity) EvictOne(true);
  }

 protected:
  // The add itself, under the lock the caller holds. A present key is
  // updated in place (its value's storage reused): no allocation under the
  // lock.
  void AddLocked(const K &key, const V &value, DumpFunc dump, FreeFunc free_cb, unsigned long extra) {
    // One search of the index for a new key as for a present one, and no
    // index entry made for a present one.
    auto slot = m_index.try_emplace(key, nullptr);
    if (!slot.second) {
      UpdateLocked(slot.first->second, value, dump, free_cb, extra);
      return;
    }
    Node *n = new Node(key, value, dump, free_cb, extra);
    slot.first->second = n;
    m_list.PushNewest(n);
    AdjustLRUCache();
  }

  void UpdateLocked(Node *n, const V &value, DumpFunc dump, FreeFunc free_cb, unsigned long extra) {
    n->value = value;
    n->dump = dump;
    n->free_cb = free_cb;
    n->extra = extra;
    ++n->hit_count;
    m_list.MoveNewest(n);
  }

  // Only the two oldest entries are compared: eviction never walks the list.
  Node *PickVictim() const {
    Node *a = m_list.Oldest();
    if (!a || m_list.Count() < 2) return a;
    Node *b = m_list.Newer(a);
    if (m_cache_type == 1 && b->hit_count < a->hit_count) return b;
    if (m_cache_type == 2 && b->extra < a->extra) return b;
    return a;
  }

  void EvictOne(bool from_index) {
    Node *v = PickVictim();
    if (!v) return;
    m_list.Unlink(v);
    if (from_index) {
      auto it = m_index.find(v->key);  // erase by key would search twice (its equal range)
      if (it != m_index.end()) m_index.erase(it);
    }
    if (v->free_cb) v->free_cb(v->key, v->value);
    delete v;
  }

  ZORQCacheNodeList<K, V> m_list;
  M m_index;
  unsigned int m_capacity;
  mutable LockMutex m_lock;
  unsigned int m_cache_type;
};

template <class K, class V, class M = std::map<K, ZORQCacheNode<K, V> *>>
class ZORQTopNCache : public ZORQLruCache<K, V, M> {
 public:
  explicit ZORQTopNCache(unsigned int capacity = 10000, unsigned int cache_type = 0)
      : ZORQLruCache<K, V, M>(capacity, cache_type) {}

  virtual void DumpTopNMetadataToFile(FILE *file, V &value) {
    (void)file;
    (void)value;
  }
  virtual void GetTopNMetadataMetrics(cJSON *json, V &value) {
    (void)json;
    (void)value;
  }

  // Writes an unformatted JSON array of at most n rows into out (the caller
  // frees it with free()); out is left unchanged when no array can be made.
  // Type 0 reports nothing; type 1 orders by hit count, type 2 by extra
  // value, newest first otherwise. The lock is held only while copying.
  void GetTopNMetrics(char *&out, int n, bool with_time) {
    cJSON *array = cJSON_CreateArray();
    if (!array) return;
    if (this->m_cache_type != 0) {
      int count = 0;
      TopNResult<V> *rows = nullptr;
      {
        ScopeLock l(&this->m_lock);
        this->m_list.CopyList(count, rows);
      }
      if (this->m_cache_type == 1) std::sort(rows, rows + count, TopNResult<V>::CompFuncByCount);
      if (this->m_cache_type == 2) std::sort(rows, rows + count, TopNResult<V>::CompFuncByProcessedTime);
      for (int i = 0; i < std::min(count, n); ++i) {
        cJSON *row = cJSON_CreateObject();
        if (!row) break;
        cJSON_AddStringToObject(row, "item", rows[i].name.c_str());
        cJSON_AddNumberToObject(row, "count", static_cast<double>(rows[i].hit_count));
        if (with_time) cJSON_AddNumberToObject(row, "timeInUs", static_cast<double>(rows[i].extra));
        GetTopNMetadataMetrics(row, rows[i]);
        cJSON_AddItemToArray(array, row);
      }
      delete[] rows;
    }
    char *text = cJSON_PrintUnformatted(array);
    cJSON_Delete(array);
    if (text) out = text;
  }
};

// The value scan control keeps per scanned file.
struct ZORQTopNScannedFilesValue {
  std::string name;
  int64_t size = 0;
  uint64_t openCount = 0;
  uint64_t closeCount = 0;

  // Usable as an entry's dump callback.
  template <class K>
  static void Dump(K &key, ZORQTopNScannedFilesValue &value, std::string &out) {
    (void)key;
    char buf[4096];
    snprintf(buf, sizeof buf, "file[%s] size[%" PRId64 "] openCount[%" PRIu64 "] closeCount[%" PRIu64 "]",
             value.name.c_str(), value.size, value.openCount, value.closeCount);
    out = buf;
  }
};

template <class K, class V, class M = std::map<K, ZORQCacheNode<K, V> *>>
class ZORQTopNScannedFilesCache : public ZORQTopNCache<K, V, M> {
 public:
  typedef typename ZORQLruCache<K, V, M>::DumpFunc DumpFunc;
  typedef typename ZORQLruCache<K, V, M>::FreeFunc FreeFunc;

  explicit ZORQTopNScannedFilesCache(unsigned int capacity = 10000, unsigned int cache_type = 0)
      : ZORQTopNCache<K, V, M>(capacity, cache_type) {}

  // A present key takes the new name and size and adds up the open and
  // close counts.
  // The merged counts are added in place: a present key costs one search
  // of the index and no copy of the value.
  bool AddCacheNode(const K &key, const V &value, DumpFunc dump, FreeFunc free_cb, unsigned long extra) override {
    ScopeLock l(&this->m_lock);
    auto it = this->m_index.find(key);
    if (it == this->m_index.end()) {
      this->AddLocked(key, value, dump, free_cb, extra);
      return true;
    }
    auto *n = it->second;
    const uint64_t open = n->value.openCount + value.openCount;
    const uint64_t close = n->value.closeCount + value.closeCount;
    this->UpdateLocked(n, value, dump, free_cb, extra);
    n->value.openCount = open;
    n->value.closeCount = close;
    return true;
  }

  void DumpTopNMetadataToFile(FILE *file, V &value) override {
    if (!file) return;
    fprintf(file, " Size                 = %" PRId64 "\n", static_cast<int64_t>(value.size));
    fprintf(file, " OpenCount            = %" PRIu64 "\n", static_cast<uint64_t>(value.openCount));
    fprintf(file, " CloseCount           = %" PRIu64 "\n", static_cast<uint64_t>(value.closeCount));
  }

  void GetTopNMetadataMetrics(cJSON *json, V &value) override {
    cJSON_AddNumberToObject(json, "size", static_cast<double>(value.size));
    cJSON_AddNumberToObject(json, "openCount", static_cast<double>(value.openCount));
    cJSON_AddNumberToObject(json, "closeCount", static_cast<double>(value.closeCount));
  }
};

#endif
