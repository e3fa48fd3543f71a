// Time stamps and unit conversions, atomic counters, the profiling record
// with its scoped timer, hexadecimal digests and the reference-counted buffer.
#ifndef ZORQ_TIME_H
#define ZORQ_TIME_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

typedef uint64_t u64;

// Wall clock (CLOCK_REALTIME); divisions truncate.
u64 ZORQTimeGetTimeStampNS();
u64 ZORQTimeNsToSec(u64 n);
u64 ZORQTimeNsToMs(u64 n);
u64 ZORQTimeNsToUs(u64 n);
u64 ZORQTimeSecToMs(u64 n);
u64 ZORQTimeSecToUs(u64 n);
u64 ZORQTimeSecToNs(u64 n);
u64 ZORQTimeMsToSec(u64 n);
u64 ZORQTimeMsToUs(u64 n);
u64 ZORQTimeMsToNs(u64 n);
u64 ZORQTimeUsToSec(u64 n);
u64 ZORQTimeUsToMs(u64 n);
u64 ZORQTimeUsToNs(u64 n);
void ZORQTimeStatToNs(const struct stat &st, u64 &atime, u64 &mtime, u64 &ctime);
// Absolute real-time deadline now + us, for timed waits.
void ZORQTimeUpdateAddAbsTimeWithUs(timespec &ts, u64 us);
// The same step from a given moment; ZORQTimeUpdateAddAbsTimeWithUs applies
// it to now.
void ZORQTimeAddUs(timespec &ts, const timespec &from, u64 us);
// Sleeps until a moment of the monotonic clock; a signal that interrupts
// the sleep does not end it early.
void ZORQTimeSleepUntilMonotonic(const timespec &deadline);

// Atomic counters; each returns the value after the change.
long zorq_atomic_add_64(volatile long *p, long v);
int zorq_atomic_add_32(volatile int *p, int v);
long zorq_atomic_increment_64(volatile long *p);
int zorq_atomic_increment_32(volatile int *p);
long zorq_atomic_decrement_64(volatile long *p);
int zorq_atomic_decrement_32(volatile int *p);
long zorq_atomic_read_64(volatile long *p);
int zorq_atomic_read_32(volatile int *p);
unsigned long zorq_atomic_add_u64(volatile unsigned long *p, unsigned long v);
unsigned zorq_atomic_add_u32(volatile unsigned *p, unsigned v);
unsigned long zorq_atomic_increment_u64(volatile unsigned long *p);
unsigned zorq_atomic_increment_u32(volatile unsigned *p);
unsigned long zorq_atomic_decrement_u64(volatile unsigned long *p);
unsigned zorq_atomic_decrement_u32(volatile unsigned *p);
unsigned long zorq_atomic_read_u64(volatile unsigned long *p);
unsigned zorq_atomic_read_u32(volatile unsigned *p);

// Profiling record (88 bytes); intervals on the monotonic clock.
struct zorq_profiling_record {
  int32_t count;
  struct timespec start;
  struct timespec stop;
  struct timespec total;
  char name[32];
};
static_assert(sizeof(zorq_profiling_record) == 88, "profiling record is 88 bytes");
static_assert(offsetof(zorq_profiling_record, start) == 8, "start at 8");
static_assert(offsetof(zorq_profiling_record, stop) == 24, "stop at 24");
static_assert(offsetof(zorq_profiling_record, total) == 40, "total at 40");
static_assert(offsetof(zorq_profiling_record, name) == 56, "name at 56");

void profilingInit(zorq_profiling_record *rec, const char *name);
void profilingTimeStart(zorq_profiling_record *rec);
void profilingTimeStop(zorq_profiling_record *rec);
void profilingTimeDiff(zorq_profiling_record *rec);
void profileTimeAdd(struct timespec *total, const struct timespec *add);
int64_t profilingGetEscapedTimeNS(const zorq_profiling_record *rec);
double profilingGetEscapedTimeMS(const zorq_profiling_record *rec);
double profilingGetAverageTimeNS(const zorq_profiling_record *rec);
double profilingGetAverageTimeMS(const zorq_profiling_record *rec);

class ScopeTimer {
 public:
  ScopeTimer();
  explicit ScopeTimer(const char *name);
  ~ScopeTimer();
  ScopeTimer(const ScopeTimer &) = delete;
  ScopeTimer &operator=(const ScopeTimer &) = delete;
  static bool ScopeTimerEnabled;

 private:
  zorq_profiling_record rec_;
};
static_assert(sizeof(ScopeTimer) == sizeof(zorq_profiling_record), "ScopeTimer is laid out as one record");

// Hexadecimal digests. text holds 2 * len + 1 characters.
void hash_binary_to_string(const unsigned char *bytes, char *text, int len, bool lower);
// Reads len bytes from 2 * len hexadecimal characters. Returns 0, or -1 when
// the text is missing, shorter than 2 * len or holds a pair that is not
// hexadecimal (bytes is then left unspecified and must not be used).
int hash_string_to_binary(const char *text, unsigned char *bytes, int len);

// Reference-counted buffer (16 bytes).
struct zorq_buffer_t {
  void *data;
  int32_t ref_count;
};
static_assert(sizeof(zorq_buffer_t) == 16, "buffer record is 16 bytes");

zorq_buffer_t *zorq_buffer_alloc(void *data);
zorq_buffer_t *zorq_buffer_addref(zorq_buffer_t *buf);
void zorq_buffer_release(zorq_buffer_t *buf);

#endif
