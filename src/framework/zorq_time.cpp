/*
 * Collects the low-level helpers other code builds on: clock reads and unit conversion, absolute
 * deadlines, sequentially consistent atomic counters, profiling records, hex text and
 * reference-counted buffers. A profiling record goes through init, start, stop and diff in that
 * order; diff adds the interval to a running total, from which the getters compute sums and
 * averages. ScopeTimer drives that same sequence from its constructor and destructor. Wall-clock
 * and monotonic readings both occur here and must not be mixed, since their origins differ.
 */
#include "zorq_time.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zorq_log.h"

namespace {
constexpr u64 kNsPerSec = 1000000000ULL;

// Returns -1 for a character that is no hex digit, which callers must test before they shift or
// combine the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Wall-clock time, which can jump when the system clock is set; intervals are measured with
// CLOCK_MONOTONIC further down.
u64 ZORQTimeGetTimeStampNS() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<u64>(ts.tv_sec) * kNsPerSec + static_cast<u64>(ts.tv_nsec);
}

// Conversions to a larger unit truncate: 1999999 ns gives 1 ms. Those to a smaller unit multiply
// unsigned and wrap on overflow, for seconds to nanoseconds above 18446744073 s.
u64 ZORQTimeNsToSec(u64 n) { return n / 1000000000ULL; }
u64 ZORQTimeNsToMs(u64 n) { return n / 1000000ULL; }
u64 ZORQTimeNsToUs(u64 n) { return n / 1000ULL; }
u64 ZORQTimeSecToMs(u64 n) { return n * 1000ULL; }
u64 ZORQTimeSecToUs(u64 n) { return n * 1000000ULL; }
u64 ZORQTimeSecToNs(u64 n) { return n * 1000000000ULL; }
u64 ZORQTimeMsToSec(u64 n) { return n / 1000ULL; }
u64 ZORQTimeMsToUs(u64 n) { return n * 1000ULL; }
u64 ZORQTimeMsToNs(u64 n) { return n * 1000000ULL; }
u64 ZORQTimeUsToSec(u64 n) { return n / 1000000ULL; }
u64 ZORQTimeUsToMs(u64 n) { return n / 1000ULL; }
u64 ZORQTimeUsToNs(u64 n) { return n * 1000ULL; }

// st_atime and its siblings hold whole seconds, so the results are multiples of 1000000000 and
// carry no sub-second part.
void ZORQTimeStatToNs(const struct stat &st, u64 &atime, u64 &mtime, u64 &ctime) {
  atime = ZORQTimeSecToNs(static_cast<u64>(st.st_atime));
  mtime = ZORQTimeSecToNs(static_cast<u64>(st.st_mtime));
  ctime = ZORQTimeSecToNs(static_cast<u64>(st.st_ctime));
}

// With from at 10 s 999999000 ns and us = 1500001, the sums are 11 s and 1500000000 ns, which the
// carry turns into 12 s 500000000 ns. One carry is enough as long as from.tv_nsec is below a
// second. ts and from may be the same object.
void ZORQTimeAddUs(timespec &ts, const timespec &from, u64 us) {
  ts.tv_sec = from.tv_sec + static_cast<time_t>(us / 1000000ULL);
  ts.tv_nsec = from.tv_nsec + static_cast<long>((us % 1000000ULL) * 1000ULL);
  if (ts.tv_nsec >= static_cast<long>(kNsPerSec)) {
    ts.tv_sec += 1;
    ts.tv_nsec %= static_cast<long>(kNsPerSec);
  }
}

void ZORQTimeSleepUntilMonotonic(const timespec &deadline) {
  // The deadline is absolute, so sleeping again after a signal does not lengthen the wait.
  // clock_nanosleep returns its error instead of setting errno; an error other than EINTR ends the
  // loop.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

// Gives a CLOCK_REALTIME deadline, the default clock of pthread_cond_timedwait; it is no use to
// ZORQTimeSleepUntilMonotonic, which counts on another clock.
void ZORQTimeUpdateAddAbsTimeWithUs(timespec &ts, u64 us) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  ZORQTimeAddUs(ts, now, us);
}

// The whole family returns the value after the change, not the one before it.
long zorq_atomic_add_64(volatile long *p, long v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
int zorq_atomic_add_32(volatile int *p, int v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
long zorq_atomic_increment_64(volatile long *p) { return zorq_atomic_add_64(p, 1); }
int zorq_atomic_increment_32(volatile int *p) { return zorq_atomic_add_32(p, 1); }
long zorq_atomic_decrement_64(volatile long *p) { return zorq_atomic_add_64(p, -1); }
int zorq_atomic_decrement_32(volatile int *p) { return zorq_atomic_add_32(p, -1); }
// Reads by adding zero, which is still a read-modify-write: the word must lie in writable memory.
long zorq_atomic_read_64(volatile long *p) { return zorq_atomic_add_64(p, 0); }
int zorq_atomic_read_32(volatile int *p) { return zorq_atomic_add_32(p, 0); }
unsigned long zorq_atomic_add_u64(volatile unsigned long *p, unsigned long v) {
  return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST);
}
unsigned zorq_atomic_add_u32(volatile unsigned *p, unsigned v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
unsigned long zorq_atomic_increment_u64(volatile unsigned long *p) { return zorq_atomic_add_u64(p, 1); }
unsigned zorq_atomic_increment_u32(volatile unsigned *p) { return zorq_atomic_add_u32(p, 1); }
// Adding the all-ones word subtracts one by unsigned wraparound: 5 becomes 4, and 0 becomes the
// largest value.
unsigned long zorq_atomic_decrement_u64(volatile unsigned long *p) { return zorq_atomic_add_u64(p, ~0UL); }
unsigned zorq_atomic_decrement_u32(volatile unsigned *p) { return zorq_atomic_add_u32(p, 0xFFFFFFFFu); }
unsigned long zorq_atomic_read_u64(volatile unsigned long *p) { return zorq_atomic_add_u64(p, 0); }
unsigned zorq_atomic_read_u32(volatile unsigned *p) { return zorq_atomic_add_u32(p, 0); }

void profilingInit(zorq_profiling_record *rec, const char *name) {
  memset(rec, 0, sizeof(*rec));
  if (name) {
    // A longer name is cut to fit, and the last byte is kept for the NUL that strncpy omits when
    // it cuts.
    strncpy(rec->name, name, sizeof(rec->name) - 1);
    rec->name[sizeof(rec->name) - 1] = '\0';
  }
}

void profilingTimeStart(zorq_profiling_record *rec) { clock_gettime(CLOCK_MONOTONIC, &rec->start); }
void profilingTimeStop(zorq_profiling_record *rec) { clock_gettime(CLOCK_MONOTONIC, &rec->stop); }

void profileTimeAdd(struct timespec *total, const struct timespec *add) {
  total->tv_sec += add->tv_sec;
  total->tv_nsec += add->tv_nsec;
  // Two normalized values sum to at most 1999999998 ns, so a single carry restores the range.
  if (total->tv_nsec > 999999999L) {
    total->tv_sec += 1;
    total->tv_nsec -= 1000000000L;
  }
}

void profilingTimeDiff(zorq_profiling_record *rec) {
  timespec d;
  d.tv_sec = rec->stop.tv_sec - rec->start.tv_sec;
  d.tv_nsec = rec->stop.tv_nsec - rec->start.tv_nsec;
  // Borrows a second when the nanoseconds run backwards: 1.9 s to 3.1 s gives 2 s and -800000000
  // ns, then 1 s and 200000000 ns.
  if (d.tv_nsec < 0) {
    d.tv_sec -= 1;
    d.tv_nsec += 1000000000L;
  }
  profileTimeAdd(&rec->total, &d);
  rec->count += 1;
}

int64_t profilingGetEscapedTimeNS(const zorq_profiling_record *rec) {
  return static_cast<int64_t>(rec->total.tv_sec) * 1000000000LL + rec->total.tv_nsec;
}

double profilingGetEscapedTimeMS(const zorq_profiling_record *rec) {
  return static_cast<double>(profilingGetEscapedTimeNS(rec)) / 1e6;
}

double profilingGetAverageTimeNS(const zorq_profiling_record *rec) {
  if (rec->count == 0) return 0;
  return static_cast<double>(profilingGetEscapedTimeNS(rec)) / rec->count;
}

double profilingGetAverageTimeMS(const zorq_profiling_record *rec) {
  if (rec->count == 0) return 0;
  return profilingGetEscapedTimeMS(rec) / rec->count;
}

bool ScopeTimer::ScopeTimerEnabled = false;

ScopeTimer::ScopeTimer() : ScopeTimer(nullptr) {}

ScopeTimer::ScopeTimer(const char *name) {
  memset(&rec_, 0, sizeof(rec_));
  // The flag is read here alone, so switching it during a timer's life does not affect that timer.
  // The record is zeroed even when disabled because the destructor tests its start.
  if (ScopeTimerEnabled) {
    profilingInit(&rec_, name);
    profilingTimeStart(&rec_);
  }
}

ScopeTimer::~ScopeTimer() {
  // A zero start means the constructor measured nothing.
  if (rec_.start.tv_sec == 0 && rec_.start.tv_nsec == 0) return;
  profilingTimeStop(&rec_);
  profilingTimeDiff(&rec_);
  ZORQ_LOG_AS(ZORQ_LOG_NOTICE, "~ScopeTimer", "[PROFILING] %s used %ld ns, %.3f ms", rec_.name,
              static_cast<long>(profilingGetEscapedTimeNS(&rec_)), profilingGetEscapedTimeMS(&rec_));
}

// text needs 2 * len + 1 bytes. Each snprintf writes two digits and a NUL that the next pair
// overwrites.
void hash_binary_to_string(const unsigned char *bytes, char *text, int len, bool lower) {
  if (len <= 0 || !bytes || !text) return;
  const char *fmt = lower ? "%02x" : "%02X";
  for (int i = 0; i < len; ++i) snprintf(text + 2 * i, 3, fmt, bytes[i]);
  text[2 * len] = '\0';
}

int hash_string_to_binary(const char *text, unsigned char *bytes, int len) {
  if (!text || !bytes || len < 0) return -1;
  // Makes sure 2 * len characters exist before the loop indexes them; text beyond that is ignored.
  if (strnlen(text, static_cast<size_t>(len) * 2) < static_cast<size_t>(len) * 2) return -1;
  for (int i = 0; i < len; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    // A bad digit stops the conversion with the earlier bytes already written, so the output is
    // meaningful only on a return of 0.
    if (hi < 0 || lo < 0) return -1;
    bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return 0;
}

// The count starts at zero, so an owner must call zorq_buffer_addref before the matching release
// can free anything. data passes to the buffer and must come from malloc or its kin, as it ends in
// free.
zorq_buffer_t *zorq_buffer_alloc(void *data) {
  zorq_buffer_t *buf = static_cast<zorq_buffer_t *>(calloc(1, sizeof(zorq_buffer_t)));
  if (!buf) {
    ZORQ_LOG(ZORQ_LOG_ERR, "can not allocate buffer");
    return nullptr;
  }
  buf->data = data;
  return buf;
}

zorq_buffer_t *zorq_buffer_addref(zorq_buffer_t *buf) {
  if (!buf) return buf;
  int32_t old = __atomic_load_n(&buf->ref_count, __ATOMIC_SEQ_CST);
  // A failed exchange reloads old with the current count, so each retry works from a fresh value.
  while (!__atomic_compare_exchange_n(&buf->ref_count, &old, old + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
  return buf;
}

void zorq_buffer_release(zorq_buffer_t *buf) {
  if (!buf) return;
  int32_t old = __atomic_load_n(&buf->ref_count, __ATOMIC_SEQ_CST);
  while (!__atomic_compare_exchange_n(&buf->ref_count, &old, old - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
  // old is the count before this release, so just the caller that takes it from 1 to 0 frees the
  // data and the buffer.
  if (old == 1) {
    free(buf->data);
    free(buf);
  }
}
