/*
 * Serialises work on the exception cache, so that one thread matches a path while others asking
 * for the same path wait for its answer. The set keeps the paths being matched and an enabled
 * flag, both guarded by one mutex that the scope lock holds for a block. A thread enters through
 * WaitAndInsert, which blocks while its path is present. The thread that gets true owns the path
 * and must call Release once its answer is stored. Disable empties the set and lets the waiters
 * go.
 */
#include "exception_cache_lock.h"

#include "exception_cache_set.h"
#include "zorq_log.h"

ExceptCachePThreadLock::ExceptCachePThreadLock() { pthread_mutex_init(&m_mutex, nullptr); }

ExceptCachePThreadLock::~ExceptCachePThreadLock() { pthread_mutex_destroy(&m_mutex); }

int ExceptCachePThreadLock::Lock() {
  int rc = pthread_mutex_lock(&m_mutex);
  // Stored on success too, so a later 0 replaces an older error code.
  m_lastError.store(static_cast<uint32_t>(rc), std::memory_order_relaxed);
  return rc ? EXCEPT_LOCK_FAILED : EXCEPT_LOCK_OK;
}

int ExceptCachePThreadLock::Unlock() {
  int rc = pthread_mutex_unlock(&m_mutex);
  m_lastError.store(static_cast<uint32_t>(rc), std::memory_order_relaxed);
  return rc ? EXCEPT_UNLOCK_FAILED : EXCEPT_LOCK_OK;
}

ExceptCachePThreadCondLock::ExceptCachePThreadCondLock() { pthread_cond_init(&m_cond, nullptr); }

// The base destroys the mutex after this body destroyed the condition.
ExceptCachePThreadCondLock::~ExceptCachePThreadCondLock() { pthread_cond_destroy(&m_cond); }

int ExceptCachePThreadCondLock::Signal() {
  pthread_cond_signal(&m_cond);
  return 0;
}

int ExceptCachePThreadCondLock::SignalAll() {
  pthread_cond_broadcast(&m_cond);
  return 0;
}

int ExceptCachePThreadCondLock::Wait(bool &waited, const CondWaitCallbacks_t &cb) {
  if (!cb.predicate || !cb.predicate_arg) return EXCEPT_LOCK_NO_CALLBACK;
  pthread_mutex_lock(&m_mutex);
  // A true predicate means keep waiting. The test repeats after each wake because
  // pthread_cond_wait may return without a signal, and the state may change again before this
  // thread regains the mutex.
  while (cb.predicate(cb.predicate_arg)) {
    waited = true;
    if (cb.pre_wait) cb.pre_wait(cb.pre_wait_arg);
    pthread_cond_wait(&m_cond, &m_mutex);
    if (cb.post_wait) cb.post_wait(cb.post_wait_arg);
  }
  pthread_mutex_unlock(&m_mutex);
  return 0;
}

ExceptCacheScopeLock::ExceptCacheScopeLock(ExceptCacheLock *lock) : m_lock(lock) {
  if (m_lock->Lock() != EXCEPT_LOCK_OK)
    ZORQ_LOG(ZORQ_LOG_WARN, "[ExceptCache] lock failed: %d", static_cast<int>(m_lock->GetLastErrorCode()));
}

ExceptCacheScopeLock::~ExceptCacheScopeLock() {
  if (m_lock->Unlock() != EXCEPT_LOCK_OK)
    ZORQ_LOG(ZORQ_LOG_WARN, "[ExceptCache] unlock failed: %d", static_cast<int>(m_lock->GetLastErrorCode()));
}

ExceptCacheSet::ExceptCacheSet() : m_enabled(false) {
  ExceptCacheScopeLock l(&m_lock);
  m_enabled = true;
}

ExceptCacheSet::~ExceptCacheSet() { Disable(); }

// Reads the flag and the set without locking, so the caller must hold m_lock. Once the set is
// disabled the answer is false, which ends the loop of a waiter.
bool ExceptCacheSet::PredicateFunc(void *arg) {
  if (!arg) return false;
  auto *p = static_cast<std::pair<ExceptCacheSet *, const std::string *> *>(arg);
  return p->first->m_enabled && p->first->m_set.count(*p->second) != 0;
}

void ExceptCacheSet::PreWaitLogFunc(void *path) {
  ZORQ_LOG(ZORQ_LOG_CRIT, "[ExceptCache] Path matching status is querying, wait for signal: %s",
           static_cast<const char *>(path));
}

void ExceptCacheSet::PostWaitLogFunc(void *path) {
  ZORQ_LOG(ZORQ_LOG_CRIT, "[ExceptCache] Path matching status is querying, signaled: %s",
           static_cast<const char *>(path));
}

// Waiting and inserting in one hold: with two holds a thread could find
// the path absent, lose the insertion to another and match it a second time.
bool ExceptCacheSet::WaitAndInsert(int type, const std::string &path, bool &waited) {
  std::pair<ExceptCacheSet *, const std::string *> arg(this, &path);
  ExceptCacheScopeLock l(&m_lock);
  while (PredicateFunc(&arg)) {
    waited = true;
    PreWaitLogFunc(const_cast<char *>(path.c_str()));
    m_lock.WaitLocked();
    PostWaitLogFunc(const_cast<char *>(path.c_str()));
  }
  // Also false when the set is disabled: the caller then goes on without ownership and has nothing
  // to release.
  bool owner = m_enabled && m_set.insert(path).second;
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[ExceptCache] Insert m_cacheWaitVector(%d) %s: %s", type, owner ? "succeed" : "failed",
           path.c_str());
  return owner;
}

void ExceptCacheSet::Release(int type, const std::string &path) {
  {
    ExceptCacheScopeLock l(&m_lock);
    bool erased = m_enabled && m_set.erase(path) != 0;
    ZORQ_LOG(ZORQ_LOG_DEBUG, "[ExceptCache] Erase m_cacheWaitVector(%d) %s: %s", type, erased ? "succeed" : "failed",
             path.c_str());
  }
  // Waiters for different paths share one condition, so a single signal could wake a thread whose
  // path is still present and leave the right one asleep.
  m_lock.SignalAll();
}

void ExceptCacheSet::Disable() {
  {
    ExceptCacheScopeLock l(&m_lock);
    m_enabled = false;
    m_set.clear();
  }
  m_lock.SignalAll();
}
