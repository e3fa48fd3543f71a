// The module context: queries, configuration events and the cache flush.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "grenmo.h"
#include "zorq_dispatch.h"
#include "zorq_event.h"
#include "zorq_exception.h"
#include "zorq_log.h"


bool ExceptionCacheKey::GenerateCacheKey(const char *path) {
  if (!path) {
    ZORQ_LOG(0, "[Except] GenerateCacheKey() Fail");
    return false;
  }
  m_path = path;
  return true;
}

// Compares the common length as bytes and puts the shorter path first on a tie, so "/a" sorts
// before "/ab". Two keys are equivalent only if their paths are identical.
bool ExceptionCacheKey::operator<(const ExceptionCacheKey &other) const {
  size_t n = std::min(m_path.size(), other.m_path.size());
  int c = memcmp(m_path.data(), other.m_path.data(), n);
  if (c) return c < 0;
  return m_path.size() < other.m_path.size();
}

void ExceptionCacheKey::Dump(ExceptionCacheKey &key, bool &value, std::string &text) {
  char buf[64 + 4096];
  // snprintf cuts a long path to fit the 4160-byte buffer, so the text may be incomplete but is
  // terminated.
  snprintf(buf, sizeof(buf), "path '%s' is%s excluded", key.m_path.c_str(), value ? "" : " not");
  text = buf;
}

int ExceptionUtil::WildcardExceptMatch(const std::vector<std::string> &patterns, const char *path,
                                       const std::vector<ExceptionPatternHint> *hints) {
  if (!path || patterns.empty()) return EXCEPTION_MATCH_NOT_EXCLUDED;
  // Hints are matched to patterns by index; with unequal sizes they are ignored and each pattern
  // gets the full match.
  if (hints && hints->size() != patterns.size()) hints = nullptr;
  const size_t len = strlen(path);
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (hints) {
      const ExceptionPatternHint &h = (*hints)[i];
      const std::string &p = patterns[i];
      // The length test must come first: it keeps both memcmp calls inside path. With prefix 9,
      // suffix 14 and min_len 23, "/usr/bin/ls" is skipped at length 11. Passing this filter
      // proves no match, it only lets the wildcard matcher decide.
      if (len < h.min_len || memcmp(p.data(), path, h.prefix) != 0 ||
          memcmp(p.data() + p.size() - h.suffix, path + len - h.suffix, h.suffix) != 0)
        continue;
    }
    ZORQ_LOG(ZORQ_LOG_DEBUG, "[Except] %s(%d)[%s]", "exception_list_array:", static_cast<int>(i), patterns[i].c_str());
    // An empty pattern (from "a||b") matches nothing.
    if (!patterns[i].empty() && zorq_wildcard_match(patterns[i].c_str(), path)) {
      ZORQ_LOG(ZORQ_LOG_DEBUG, "MATCH - target string %s, filter %s", path, patterns[i].c_str());
      return EXCEPTION_MATCH_EXCLUDED;
    }
  }
  return EXCEPTION_MATCH_NOT_EXCLUDED;
}

void ExceptionUtil::SetExclPathToKernel(const char *path, int status, int type) {
  if (status != EXCEPTION_MATCH_EXCLUDED || type != EXCEPTION_TYPE_PROC) return;
  zorq_exclusion_path *payload = new (std::nothrow) zorq_exclusion_path;
  // Without memory the notification is dropped, and the status already found for the query stays
  // as it is.
  if (!payload) return;
  payload->type = 0;
  payload->paths.insert(path);
  // The payload passes to the event, also when the send fails.
  int rc = zorq_send_owned_payload(ZORQ_MODULE_ID_DISPATCHER, ZORQ_MODULE_ID_EXCEPTION,
                                   ZORQ_EVENT_DISPATCHER_SET_EXCLUSION_PATH, 0, payload, 0, bm_exclusion_delete, false);
  if (rc != 0)
    ZORQ_LOG(ZORQ_LOG_CRIT, "send_zorq_event_async(SetExclusionPath) failed: %d, patrget: %s, exclType: %d", rc, path,
             type);
  ZORQ_LOG(ZORQ_LOG_INFO, "[Except] Set process exclusion path to kernel: %s", path);
}

namespace {

// Order stamps, unique in the process: a thread's remembered stamp can
// never match another cache's, nor a later one at the same address.
std::atomic<uint64_t> g_next_order{1};

// The newest entry a thread last saw, with the stamp it saw.
struct NewestSeen {
  // Stamps start at 1, so 0 matches no cache and a new thread's first lookup takes the lock.
  uint64_t order = 0;
  std::string path;
  bool value = false;
};
thread_local NewestSeen t_newest;

std::atomic<unsigned> g_next_slot{0};
thread_local unsigned t_slot = ~0u;

}  // namespace

ExceptionResultCache::ExceptionResultCache(unsigned int capacity, unsigned int cache_type)
    : ExceptionLruCache(capacity, cache_type), m_order(g_next_order.fetch_add(1)) {}

// Gives the cache a fresh stamp, which makes the entry remembered by any thread stale. Call it
// with m_lock held, after a change to the entries or to which one is newest. The release store
// pairs with the acquire load in GetCacheValue.
void ExceptionResultCache::Changed() {
  m_order.store(g_next_order.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
}

bool ExceptionResultCache::IsCacheExist(const ExceptionCacheKey &key) {
  ScopeLock l(&m_lock);
  auto it = m_index.find(key);
  if (it == m_index.end()) return false;
  // An entry that is already newest needs no move, and keeping the stamp leaves the lock-free path
  // of GetCacheValue usable.
  if (m_list.Newest() != it->second) {
    m_list.MoveNewest(it->second);
    Changed();
  }
  return true;
}

bool ExceptionResultCache::AddCacheNode(const ExceptionCacheKey &key, const bool &value, DumpFunc dump,
                                        FreeFunc free_cb, unsigned long extra) {
  ScopeLock l(&m_lock);
  AddLocked(key, value, dump, free_cb, extra);
  Changed();
  return true;
}

bool ExceptionResultCache::GetCacheValue(const ExceptionCacheKey &key, bool &out) {
  NewestSeen &seen = t_newest;
  // An equal stamp means the remembered entry is still present and still the newest, so its value
  // can be returned without the lock and without moving it in the list.
  if (seen.order == m_order.load(std::memory_order_acquire) && seen.path == key.m_path) {
    out = seen.value;
    return true;
  }
  ScopeLock l(&m_lock);
  auto it = m_index.find(key);
  if (it == m_index.end()) return false;
  Node *n = it->second;
  out = n->value;
  if (m_list.Newest() != n) {
    m_list.MoveNewest(n);
    Changed();
  }
  // A relaxed load is enough because the stamp is changed under m_lock, which is held here. Stamp,
  // path and value must be saved together, since the quick path trusts all three.
  seen.order = m_order.load(std::memory_order_relaxed);
  seen.path = key.m_path;
  seen.value = out;
  return true;
}

void ExceptionResultCache::FlushCache() {
  ScopeLock l(&m_lock);
  m_index.clear();
  while (m_list.Count()) EvictOne(false);
  // Needed because the quick path in GetCacheValue does not look at the index and would go on
  // returning a flushed answer.
  Changed();
}

void ExceptionResultCache::Resize(unsigned int capacity) {
  ScopeLock l(&m_lock);
  m_capacity = capacity;
  AdjustLRUCache();
  Changed();
}

ExceptionRwLock::ExceptionRwLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // Waiting writers go ahead of new readers, so a steady flow of queries cannot starve them. In
  // return a thread must not take the read lock twice, as it could block behind a writer that
  // waits for it.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  for (Slot &s : m_slots) pthread_rwlock_init(&s.lock, &attr);
  pthread_rwlockattr_destroy(&attr);
}

ExceptionRwLock::~ExceptionRwLock() {
  for (Slot &s : m_slots) pthread_rwlock_destroy(&s.lock);
}

// A thread draws its slot at its first call and keeps it, which spreads readers over several
// locks. With kSlots at 8, the ninth thread would get 8 % 8 = 0 and share the first slot. The
// returned slot must be given back to ReadUnlock.
unsigned ExceptionRwLock::ReadLock() {
  if (t_slot == ~0u) t_slot = g_next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  pthread_rwlock_rdlock(&m_slots[t_slot].lock);
  return t_slot;
}

void ExceptionRwLock::ReadUnlock(unsigned slot) { pthread_rwlock_unlock(&m_slots[slot].lock); }

// A writer needs every slot, since a reader holds just one. Taking them in the same order each
// time keeps two writers from blocking each other.
void ExceptionRwLock::WriteLock() {
  for (Slot &s : m_slots) pthread_rwlock_wrlock(&s.lock);
}

void ExceptionRwLock::WriteUnlock() {
  for (int i = kSlots - 1; i >= 0; --i) pthread_rwlock_unlock(&m_slots[i].lock);
}

ExceptionCore::ExceptionCore() {
  for (int i = 0; i < EXCEPTION_TYPE_COUNT; ++i) {
    // This capacity holds until ParseArg resizes the cache to the configured one.
    m_caches.push_back(new ExceptionResultCache(10000, 0));
    m_cacheWaitVector.push_back(new ExceptCacheSet());
  }
}

ExceptionCore::~ExceptionCore() {
  // Threads waiting in WaitAndInsert hold the read lock, so they are woken before the write lock
  // is requested.
  for (ExceptCacheSet *s : m_cacheWaitVector) s->Disable();
  // Queries still inside steps 2 to 8 hold the read lock: wait for them
  // before freeing what they use.
  m_rwlock.WriteLock();
  for (ExceptionResultCache *c : m_caches) {
    c->FlushCache();
    delete c;
  }
  m_caches.clear();
  for (ExceptCacheSet *s : m_cacheWaitVector) delete s;
  m_cacheWaitVector.clear();
  m_rwlock.WriteUnlock();
}

void ExceptionCore::ParseArg(const char *args) {
  // Must precede the loop, which applies the capacity it may have set.
  m_config.ParseArg(args);
  for (size_t i = 0; i < m_caches.size() && i < m_config.m_infos.size(); ++i) {
    m_caches[i]->Resize(m_config.m_infos[i]->m_capacity);
    m_config.m_infos[i]->LoadExceptionIni();
  }
}

int ExceptionCore::DoWildcardExcept(const char *path, int type) {
  // Stays the result when the path is empty or the feature gate below is closed.
  int status = EXCEPTION_MATCH_NOT_EVALUATED;
  if (!path || !*path) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Except] Received invalid event data");
    return status;
  }
  bool fresh = true;  // the answer did not come from the cache
  // Held from here through any wait. The owner of a path already has its read lock before others
  // wait for it, so a queued writer cannot keep it from finishing.
  const unsigned slot = m_rwlock.ReadLock();
  ExceptionInfoBase *info = m_config.m_infos[type];
  if (info->IsFeatureOn() && (info->IsWildcardExceptEnabledAll() || info->IsSapOn())) {
    ExceptionResultCache *cache = m_caches[type];
    ExceptCacheSet *set = m_cacheWaitVector[type];
    ExceptionCacheKey key;
    bool built = key.GenerateCacheKey(path);
    bool value = false;
    // A hit needs no coalescing: look the cache up before the wait-set.
    if (built && cache->GetCacheValue(key, value)) {
      fresh = false;
    } else {
      bool waited = false;
      std::string p(path);
      bool owner = set->WaitAndInsert(type, p, waited);
      // Second lookup: a thread that waited usually finds the answer stored by the previous owner.
      // Without it, each waiter would match the path again in turn.
      if (built && cache->GetCacheValue(key, value)) {
        fresh = false;
      } else {
        status = m_util.WildcardExceptMatch(info->m_mergedList, path, &info->m_mergedHints);
        if (!built ||
            !cache->AddCacheNode(key, status == EXCEPTION_MATCH_EXCLUDED, ExceptionCacheKey::Dump, nullptr, 0))
          ZORQ_LOG(0, "[Except] AddEventInWildcardCache() Fail");
      }
      // Comes after AddCacheNode, so a woken waiter can find the answer in the cache. A thread
      // that is not the owner must leave the entry alone.
      if (owner) set->Release(type, p);
    }
    if (!fresh) {
      status = value ? EXCEPTION_MATCH_EXCLUDED : EXCEPTION_MATCH_NOT_EXCLUDED;
      ZORQ_LOG(ZORQ_LOG_DEBUG, "[Except] Skip send %s to match due to cache hit (Excluded=%s)(Type=%d)", path,
               value ? "true" : "false", type);
    }
  }
  m_rwlock.ReadUnlock(slot);
  // Sent after the read lock is released, so a slow send does not hold up a writer. Cache hits are
  // not sent again.
  if (fresh) m_util.SetExclPathToKernel(path, status, type);
  return status;
}

// Uses status both ways: it reads the match result and replaces it with the outcome of attaching
// the answer. The byte is 1 for EXCEPTION_MATCH_EXCLUDED and 0 for anything else, a query that was
// not evaluated included. If malloc fails, the event is left untouched.
void ExceptionCore::FillRecvData(_zorq_event *event, int &status) {
  uint8_t *answer = static_cast<uint8_t *>(malloc(1));
  if (!answer) {
    status = EXCEPTION_MATCH_ALLOC_FAILED;
    return;
  }
  *answer = status == EXCEPTION_MATCH_EXCLUDED ? 1 : 0;
  event->result = answer;
  event->result_size = 1;
  event->result_free = nullptr;
  status = EXCEPTION_MATCH_ATTACHED;
}

int ExceptionCore::SendEventToFlushCache() {
  if (zorq_send_no_payload(ZORQ_MODULE_ID_EXCEPTION, ZORQ_MODULE_ID_EXCEPTION,
                           ZORQ_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE, 0, true) != 0)
    ZORQ_LOG(ZORQ_LOG_ERR, "Failed to alloc SendEventToFlushCache()");
  // Returned whether or not the send worked; a failure shows only in the log.
  return 0;
}

// Cached answers come from the pattern list in force when they were matched, so they have to go
// when that list changes. Each cache takes its own lock, one after the other.
void ExceptionCore::FlushCache() {
  for (ExceptionResultCache *c : m_caches) c->FlushCache();
}
