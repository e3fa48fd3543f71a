/*
 * Passes the scanners' heap requests to libc behind one shared countdown that can make a chosen
 * request return null.
 */
#include "sapscan_alloc.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>

#include "sapscan_testing.h"

namespace {
// Allocations left before one fails; negative: never fail.
std::atomic<long> fail_countdown{-1};

// Tests and advances the countdown in one step, so it is called once per allocation. Armed with 1,
// the first call succeeds and stores 0, the second fails and stores -1, which disarms it.
bool should_fail() {
  long n = fail_countdown.load(std::memory_order_relaxed);
  if (n < 0) return false;
  if (n == 0) {
    fail_countdown.store(-1, std::memory_order_relaxed);
    return true;
  }
  fail_countdown.store(n - 1, std::memory_order_relaxed);
  return false;
}
}  // namespace

void sapscan_testing_fail_alloc_after(long n) { fail_countdown.store(n, std::memory_order_relaxed); }
int sapscan_testing_alloc_failure_pending(void) { return fail_countdown.load(std::memory_order_relaxed) >= 0; }

// Zero sizes become 1, because malloc(0) may return null and that would read as a failure.
void *sap_malloc(size_t size) { return should_fail() ? nullptr : malloc(size ? size : 1); }
void *sap_calloc(size_t count, size_t size) { return should_fail() ? nullptr : calloc(count ? count : 1, size ? size : 1); }
void *sap_realloc(void *p, size_t size) { return should_fail() ? nullptr : realloc(p, size ? size : 1); }
char *sap_strdup(const char *s) {
  if (should_fail()) return nullptr;
  size_t n = strlen(s) + 1;
  char *d = static_cast<char *>(malloc(n));
  if (d) memcpy(d, s, n);
  return d;
}
void sap_free(void *p) { free(p); }
