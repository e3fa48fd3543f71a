// Preloaded into the daemon by the tests: a host that refuses threads for a
// while. Thread creations number ZD_THREADS_FAIL_FROM (counted from 1 in
// the process) up to ZD_THREADS_FAIL_FROM + ZD_THREADS_FAIL_COUNT - 1 fail
// with EAGAIN, as when a task limit is reached; the others go through.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>

namespace {
long env_number(const char *name) {
  const char *v = getenv(name);
  return v && *v ? atol(v) : 0;
}
std::atomic<long> g_created{0};
}  // namespace

extern "C" int pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
  using Real = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
  const long n = ++g_created, from = env_number("ZD_THREADS_FAIL_FROM"), count = env_number("ZD_THREADS_FAIL_COUNT");
  if (from > 0 && n >= from && n < from + count) return EAGAIN;
  return real ? real(t, attr, fn, arg) : EAGAIN;
}
