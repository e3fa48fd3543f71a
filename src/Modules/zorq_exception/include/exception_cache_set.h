// The wait-set of one exception type: the paths whose match is in progress,
// so that concurrent queries of one path wait for the first instead of
// matching it again.
#ifndef EXCEPTION_CACHE_SET_H
#define EXCEPTION_CACHE_SET_H

#include <set>
#include <string>
#include <utility>

#include "exception_cache_lock.h"

class ExceptCacheSet {
 public:
  ExceptCacheSet();
  ~ExceptCacheSet();

  // arg is a std::pair<ExceptCacheSet *, const std::string *>: the set is
  // enabled and holds the path.
  static bool PredicateFunc(void *arg);
  static void PreWaitLogFunc(void *path);
  static void PostWaitLogFunc(void *path);

  // In one hold of the set's mutex: waits while the path is in the set,
  // then inserts it. True when the caller now owns the path (and must call
  // Release); *waited tells whether it had to wait.
  bool WaitAndInsert(int type, const std::string &path, bool &waited);
  // Erases an owned path and wakes every waiter.
  void Release(int type, const std::string &path);
  // Disabled and empty; every waiter wakes and finds nothing to wait for.
  void Disable();

  bool m_enabled;
  std::set<std::string> m_set;
  ExceptCachePThreadCondLock m_lock;
};

#endif
