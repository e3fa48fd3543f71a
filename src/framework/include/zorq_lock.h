// A mutex object and its scoped holder, used by the framework and the modules.
#ifndef ZORQ_LOCK_H
#define ZORQ_LOCK_H

#include <pthread.h>

// A mutex whose waiters spin a little before they sleep, where the C library
// has one (glibc); a plain mutex elsewhere.
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
#define ZORQ_SPINNING_MUTEX_INITIALIZER PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
#else
#define ZORQ_SPINNING_MUTEX_INITIALIZER PTHREAD_MUTEX_INITIALIZER
#endif

class LockMutex {
 public:
  LockMutex();
  virtual ~LockMutex();
  LockMutex(const LockMutex &) = delete;
  LockMutex &operator=(const LockMutex &) = delete;
  void Lock();
  void Unlock();
  pthread_mutex_t *Native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

class ScopeLock {
 public:
  explicit ScopeLock(LockMutex *m) : m_(m) {
    if (m_) m_->Lock();
  }
  ~ScopeLock() {
    if (m_) m_->Unlock();
  }
  ScopeLock(const ScopeLock &) = delete;
  ScopeLock &operator=(const ScopeLock &) = delete;

 private:
  LockMutex *m_;
};

#endif
