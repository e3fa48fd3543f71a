/*
 * Checks the small shared helpers one group at a time: time unit conversions and deadlines, atomic
 * counters, profiling records, hexadecimal text and the reference-counted buffer. The tests share
 * no state, so each can run alone and in any order. They concentrate on the edges, where a carry,
 * a borrow, a wrap, a short text or a last release changes the result.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <cstdint>

#include "zorq_time.h"

// Dividing conversions drop the remainder and never round: 1999999 ns gives 1 ms and 999999 us
// gives 0 s. Multiplying ones need 64-bit arithmetic, as 3 s is 3000000000 ns, beyond a signed
// 32-bit integer.
TEST(Time, ConversionsTruncate) {
  struct Case {
    u64 (*fn)(u64);
    u64 in, out;
  } cases[] = {
      {ZORQTimeNsToMs, 1999999, 1},      {ZORQTimeUsToSec, 999999, 0},       {ZORQTimeNsToSec, 2999999999ULL, 2},
      {ZORQTimeNsToUs, 1999, 1},         {ZORQTimeMsToSec, 1999, 1},         {ZORQTimeUsToMs, 1999, 1},
      {ZORQTimeSecToNs, 3, 3000000000ULL}, {ZORQTimeMsToNs, 7, 7000000},   {ZORQTimeUsToNs, 5, 5000},
      {ZORQTimeSecToMs, 2, 2000},        {ZORQTimeSecToUs, 2, 2000000},      {ZORQTimeMsToUs, 2, 2000},
  };
  for (const auto &c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.in;
}

TEST(Time, AbsDeadlineCarriesAtOneSecond) {
  // In the first row 0.6 s plus 1.5 s is 2.1 s, so two seconds carry and 100000000 ns remain. The
  // second lands exactly on one second, which must carry and leave 0, since tv_nsec has to stay
  // below 1000000000.
  struct Case {
    long from_ns;
    u64 us;
    time_t add_sec;
    long ns;
  } cases[] = {
      {600000000, 1500000, 2, 100000000},
      {500000000, 500000, 1, 0},
      {0, 999999, 0, 999999000},
      {999999999, 0, 0, 999999999},
  };
  for (const auto &c : cases) {
    timespec from{100, c.from_ns}, ts{};
    ZORQTimeAddUs(ts, from, c.us);
    EXPECT_EQ(ts.tv_sec, 100 + c.add_sec) << c.from_ns << " + " << c.us;
    EXPECT_EQ(ts.tv_nsec, c.ns) << c.from_ns << " + " << c.us;
  }
  timespec now{}, ts{};
  // The clock is read before the deadline is built, so only a lower bound can be asserted; time
  // may pass between the two.
  clock_gettime(CLOCK_REALTIME, &now);
  ZORQTimeUpdateAddAbsTimeWithUs(ts, 2000000);
  EXPECT_GE(ts.tv_sec, now.tv_sec + 2);
}

TEST(Time, StatTimesAreWholeSeconds) {
  struct stat st;
  memset(&st, 0, sizeof(st));
  // The nanosecond parts are non-zero on purpose: the results show that they are dropped, not
  // added.
  st.st_atim = {10, 5};
  st.st_mtim = {20, 999};
  st.st_ctim = {30, 1};
  u64 a, m, c;
  ZORQTimeStatToNs(st, a, m, c);
  EXPECT_EQ(a, 10000000000ULL);
  EXPECT_EQ(m, 20000000000ULL);
  EXPECT_EQ(c, 30000000000ULL);
}

TEST(Atomic, ReturnNewValue) {
  volatile long l = 5;
  volatile int i = 5;
  volatile unsigned long ul = 0;
  volatile unsigned u = 0;
  EXPECT_EQ(zorq_atomic_add_64(&l, 10), 15);
  EXPECT_EQ(zorq_atomic_increment_64(&l), 16);
  EXPECT_EQ(zorq_atomic_decrement_64(&l), 15);
  EXPECT_EQ(zorq_atomic_read_64(&l), 15);
  // Adding -7 to 15 would give 8; i is a separate variable still at 5, so the new value is -2.
  EXPECT_EQ(zorq_atomic_add_32(&i, -7), -2);
  EXPECT_EQ(zorq_atomic_increment_32(&i), -1);
  EXPECT_EQ(zorq_atomic_decrement_32(&i), -2);
  EXPECT_EQ(zorq_atomic_read_32(&i), -2);
  // Unsigned counters wrap: 0 minus 1 gives the largest value, and the next increment returns to
  // 0.
  EXPECT_EQ(zorq_atomic_decrement_u32(&u), 4294967295u);
  EXPECT_EQ(zorq_atomic_increment_u32(&u), 0u);
  EXPECT_EQ(zorq_atomic_add_u32(&u, 3), 3u);
  EXPECT_EQ(zorq_atomic_read_u32(&u), 3u);
  EXPECT_EQ(zorq_atomic_decrement_u64(&ul), ~0UL);
  EXPECT_EQ(zorq_atomic_increment_u64(&ul), 0UL);
  EXPECT_EQ(zorq_atomic_add_u64(&ul, 9), 9UL);
  EXPECT_EQ(zorq_atomic_read_u64(&ul), 9UL);
}

TEST(Profiling, DiffBorrowsAndAverages) {
  zorq_profiling_record rec;
  profilingInit(&rec, "a-name-that-is-longer-than-thirty-one-characters");
  // The name is cut to 31 characters and stays terminated.
  EXPECT_EQ(strlen(rec.name), 31u);
  rec.start = {1, 900000000};
  rec.stop = {3, 100000000};
  // From 1.9 s to 3.1 s the nanoseconds come out negative, so one second is borrowed: 1 s and
  // 200000000 ns. With one sample the average equals the total, 1200 ms.
  profilingTimeDiff(&rec);
  EXPECT_EQ(rec.total.tv_sec, 1);
  EXPECT_EQ(rec.total.tv_nsec, 200000000);
  EXPECT_EQ(rec.count, 1);
  EXPECT_DOUBLE_EQ(profilingGetAverageTimeMS(&rec), 1200.0);
  EXPECT_EQ(profilingGetEscapedTimeNS(&rec), 1200000000LL);

  timespec total{0, 999999999}, add{0, 1};
  profileTimeAdd(&total, &add);
  EXPECT_EQ(total.tv_sec, 1);
  EXPECT_EQ(total.tv_nsec, 0);

  profilingInit(&rec, nullptr);
  EXPECT_EQ(rec.name[0], '\0');
  // No sample has been taken, so the average is 0 and not a division by zero.
  EXPECT_EQ(profilingGetAverageTimeNS(&rec), 0.0);
}

TEST(Hex, RoundTripAndBadInput) {
  const unsigned char bytes[] = {0x0A, 0xFF};
  // Two digits for each of the two bytes, plus the terminator.
  char text[5];
  hash_binary_to_string(bytes, text, 2, true);
  EXPECT_STREQ(text, "0aff");
  hash_binary_to_string(bytes, text, 2, false);
  EXPECT_STREQ(text, "0AFF");

  unsigned char out[2] = {0, 0};
  EXPECT_EQ(hash_string_to_binary("0aFF", out, 2), 0);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);

  // A short text or a pair that is not hexadecimal is refused, never read
  // as a repeated byte.
  const char *bad[] = {"0a", "0aZZ", "0a F", "", "x0ff"};
  // Two bytes need four digits. The list covers a text that ends early, a bad second pair, a blank
  // inside a pair, an empty text and a bad first character.
  for (const char *b : bad) EXPECT_EQ(hash_string_to_binary(b, out, 2), -1) << b;
  EXPECT_EQ(hash_string_to_binary(nullptr, out, 2), -1);
}

TEST(Buffer, ReferenceCounting) {
  // A new buffer starts with a count of 0, so the creator must take the first reference itself;
  // two calls to addref bring it to 2.
  zorq_buffer_t *b = zorq_buffer_alloc(malloc(8));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(zorq_buffer_addref(b), b);
  EXPECT_EQ(zorq_buffer_addref(b)->ref_count, 2);
  zorq_buffer_release(b);
  EXPECT_EQ(b->ref_count, 1);
  zorq_buffer_release(b);  // frees data and record
  zorq_buffer_release(nullptr);

  // Without a first reference a release frees nothing.
  zorq_buffer_t *u = zorq_buffer_alloc(nullptr);
  zorq_buffer_release(u);
  // The count went from 0 to -1 without reaching 0 on the way down, so the record still exists and
  // the test frees it.
  EXPECT_EQ(u->ref_count, -1);
  free(u);
}
