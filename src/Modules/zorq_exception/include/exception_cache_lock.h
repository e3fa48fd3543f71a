// Locks of the exception module's wait-set: a mutex, a mutex with a
// condition, and a scope guard that logs its failures instead of throwing.
#ifndef EXCEPTION_CACHE_LOCK_H
#define EXCEPTION_CACHE_LOCK_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

enum {
  EXCEPT_LOCK_OK = 0,
  EXCEPT_LOCK_FAILED = 3,
  EXCEPT_UNLOCK_FAILED = 4,
  EXCEPT_LOCK_NO_CALLBACK = 5,
};

typedef bool (*ExceptCondPredicate)(void *arg);
typedef void (*ExceptCondHook)(void *arg);

struct CondWaitCallbacks_t {
  ExceptCondPredicate predicate;
  ExceptCondHook pre_wait;
  ExceptCondHook post_wait;
  void *predicate_arg;
  void *pre_wait_arg;
  void *post_wait_arg;
};

class ExceptCacheLock {
 public:
  virtual ~ExceptCacheLock() = default;
  virtual uint32_t GetLastErrorCode() { return 0; }
  virtual int Lock() = 0;
  virtual int Unlock() = 0;
};

class ExceptCacheCondVar {
 public:
  virtual ~ExceptCacheCondVar() = default;
  virtual int Signal() = 0;
  virtual int SignalAll() = 0;
  // Sets *waited when the caller had to wait at least once.
  virtual int Wait(bool &waited, const CondWaitCallbacks_t &callbacks) = 0;
};

class ExceptCachePThreadLock : public ExceptCacheLock {
 public:
  ExceptCachePThreadLock();
  ~ExceptCachePThreadLock() override;
  uint32_t GetLastErrorCode() override { return m_lastError.load(std::memory_order_relaxed); }
  int Lock() override;
  int Unlock() override;

 protected:
  pthread_mutex_t m_mutex;
  // Written by Unlock after the mutex is released, so atomic.
  std::atomic<uint32_t> m_lastError{0};
};

class ExceptCachePThreadCondLock : public ExceptCacheCondVar, public ExceptCachePThreadLock {
 public:
  ExceptCachePThreadCondLock();
  ~ExceptCachePThreadCondLock() override;
  int Signal() override;
  int SignalAll() override;
  int Wait(bool &waited, const CondWaitCallbacks_t &callbacks) override;
  // Waits on the condition; the caller holds the mutex (through Lock).
  void WaitLocked() { pthread_cond_wait(&m_cond, &m_mutex); }

 private:
  pthread_cond_t m_cond;
};

class ExceptCacheScopeLock {
 public:
  explicit ExceptCacheScopeLock(ExceptCacheLock *lock);
  ~ExceptCacheScopeLock();
  ExceptCacheScopeLock(const ExceptCacheScopeLock &) = delete;
  ExceptCacheScopeLock &operator=(const ExceptCacheScopeLock &) = delete;

 private:
  ExceptCacheLock *m_lock;
};

#endif
