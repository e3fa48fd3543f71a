// The call log, forced failures and the other test controls.
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <vector>

#include "engine.h"
#include "orlx_testing.h"
#include "zorq_file.h"
#include "zorq_stub_record.h"

namespace orlx {
namespace {

struct Failure {
  int code;
  int after;
  int seen = 0;
};

const uint32_t kDefaultVersion[4] = {1, 5, 0, 1006};
const size_t kMostCalls = 10000;  // the in-memory log keeps the latest
// A line writes its arguments into 1024 bytes (line_of), so no text argument
// shows more than this much of itself: the rest is never kept.
const size_t kMostTextShown = 1023;
// A dropped line's text storage beyond this is given back, so the ring's
// free slots do not hold the long paths of calls no longer kept.
const size_t kKeptStorage = 256;

// ZD_ORLX_FAIL and ZD_ORLX_RECORD as getenv finds them, looked for again only
// when the environment changed. It changes by setenv and putenv, which put
// a new pointer in a name's slot or add an entry at the end (the array
// perhaps moved), by unsetenv, which moves the entries after a removed one
// down a slot, and by clearenv or an assignment to environ, which put
// another array in place. Each of these, done between two calls, shows in
// the array's address, its length, its first or last entry or the slot of
// an entry found, so those few are all a call compares. (Unseen: a text
// changed in place, as before, and a run of changes between two calls that
// moves no entry found and leaves the same array, length, first and last
// pointers, such as the last entry taken out and its very string put back
// after a new one, with another taken out.)
class Environment {
 public:
  void Read(const char **fail, const char **record) {
    char **e = environ;
    if (!Unchanged(e)) Find(e);
    *fail = fail_.entry ? fail_.entry + 13 : nullptr;  // past "ZD_ORLX_FAIL="
    *record = record_.entry ? record_.entry + 15 : nullptr;
  }

 private:
  static const size_t kNone = ~size_t{0};
  struct Found {
    const char *entry = nullptr;
    size_t slot = kNone;
    bool still(char **e) const { return slot == kNone || e[slot] == entry; }
  };

  // Never read is as read of no environment: nothing found.
  bool Unchanged(char **e) const {
    if (e != array_) return false;
    if (!e) return true;
    // Any array holds its first slot, if only the end mark; one whose first
    // entry is the one read is the array read.
    if (e[0] != first_) return false;
    if (!length_) return true;
    return e[length_ - 1] == last_ && !e[length_] && fail_.still(e) && record_.still(e);
  }

  void Find(char **e) {
    array_ = e;
    length_ = 0;
    fail_ = record_ = Found();
    while (e && e[length_]) {
      const char *v = e[length_];
      if (v[0] == 'Z' && strncmp(v, "ZD_ORLX_", 8) == 0) {
        if (!fail_.entry && strncmp(v + 8, "FAIL=", 5) == 0) fail_ = Found{v, length_};
        if (!record_.entry && strncmp(v + 8, "RECORD=", 7) == 0) record_ = Found{v, length_};
      }
      ++length_;
    }
    first_ = e ? e[0] : nullptr;
    last_ = length_ ? e[length_ - 1] : nullptr;
  }

  // One cache line, which every call reads.
  char **array_ = nullptr;
  size_t length_ = 0;
  const char *first_ = nullptr, *last_ = nullptr;
  Found fail_, record_;
};

// A part's lock: taken by its thread at each call and by a reader of the
// whole log now and then, so almost never waited for. A flag taken by one
// exchange and given back by a plain store costs a call less than a mutex,
// whose release is another locked instruction behind the line just written.
// A waiter, rare and brief, yields.
class PartLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire))
      while (held_.load(std::memory_order_relaxed)) sched_yield();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace

// The call log in one part per thread, so that calls from many scans do not
// meet at one lock nor at one counter; each line carries the time it was
// logged (stamp(), which agrees with the order of calls made one after
// another, in one thread or across threads) and the parts are merged in
// that order when read, a part's own order kept for equal times. No part needs
// more than the latest kMostCalls lines, and the parts together hold little
// more than that: each drops, as it writes, what can no longer be among them.
// A line's text: the few bytes of a short one in place, a longer one in
// storage of its own, kept for the next line that takes the place. Never
// zero-filled: only what a line writes is read.
class Text {
 public:
  static const size_t kInPlace = 8;
  Text() = default;
  Text(Text &&o) noexcept : heap_(o.heap_), size_(o.size_), cap_(o.cap_) {
    memcpy(small_, o.small_, sizeof small_);
    o.heap_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  Text &operator=(Text &&o) noexcept {
    if (this != &o) {
      delete[] heap_;
      heap_ = o.heap_;
      size_ = o.size_;
      cap_ = o.cap_;
      memcpy(small_, o.small_, sizeof small_);
      o.heap_ = nullptr;
      o.size_ = o.cap_ = 0;
    }
    return *this;
  }
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;
  ~Text() { delete[] heap_; }
  // Room for n bytes, which the caller then writes; what was there is gone.
  char *Room(size_t n) {
    size_ = static_cast<uint32_t>(n);
    if (n <= kInPlace) return small_;
    if (n > cap_) {
      const size_t cap = std::max(n, 2 * size_t{cap_});
      char *grown = new char[cap];
      delete[] heap_;
      heap_ = grown;
      cap_ = static_cast<uint32_t>(cap);
    }
    return heap_;
  }
  void Assign(const char *s) {
    const size_t n = strlen(s) + 1;
    memcpy(Room(n), s, n);
  }
  // The bytes written, or "" before any.
  const char *data() const { return size_ == 0 ? "" : size_ <= kInPlace ? small_ : heap_; }
  size_t capacity() const { return cap_; }
  void Release() {
    delete[] heap_;
    heap_ = nullptr;
    size_ = cap_ = 0;
  }

 private:
  char *heap_ = nullptr;
  uint32_t size_ = 0, cap_ = 0;
  char small_[kInPlace];
};

// Two cache lines: a call writes the one place and reads the oldest.
struct alignas(64) Entry {
  uint64_t at = 0;             // stamp()
  uint64_t counted = 0;        // Record::counted as its part next read it (kNotCounted till then)
  const char *name = nullptr;  // a literal
  const char *fmt = nullptr;   // a literal; null: text holds the arguments written out
  long rc = 0;
  uint64_t args[Call::kMostArgs];
  Text text;  // else the text arguments, each ended by a NUL
};
static_assert(sizeof(Entry) == 128, "a line fits two cache lines");
static_assert(sizeof(Environment) <= 64, "a part's view of the environment fits its first cache line");
struct alignas(64) Shard {
  // Read by the thread that has the part only, with no lock: the part goes
  // to another thread only through the idle list, under the log's lock.
  Environment environment;
  PartLock mutex;
  // The thread's latest calls: count of them in order from first, around
  // the ring. A call takes the place, and the storage, of a dropped one.
  std::vector<Entry> ring;
  size_t first = 0, count = 0;
  uint32_t uncounted = 0;  // calls not yet added to Record::counted
  uint64_t counted = 0;    // Record::counted as the part last added to it
  // The ring's place i from first; i below the ring's size.
  size_t at(size_t i) const {
    const size_t p = first + i;
    return p < ring.size() ? p : p - ring.size();
  }
};

namespace {

// Never destroyed: engine calls may still come from exit handlers that run
// after the library's statics are gone (a module manager's destructor).
struct Record {
  std::mutex mutex;
  std::map<std::string, Failure> failures;
  std::map<std::string, int> env_seen;  // calls counted for ZD_ORLX_FAIL
  std::map<std::string, std::pair<int16_t, int16_t>, std::less<>> types;
  std::vector<uint8_t> list_record;
  std::vector<Shard *> shards;  // every part made; parts are never freed
  std::vector<Shard *> idle;    // parts of ended threads, for new threads
  std::mutex file_mutex;        // ZD_ORLX_RECORD lines in call order
  // Set while any forced failure or data type is asked for: calls skip the
  // lock otherwise. Read by every call, so on a line of their own.
  alignas(64) std::atomic<bool> has_failures{false};
  std::atomic<uint32_t> parts{0};
  std::atomic<bool> has_types{false}, has_delays{false};
  std::map<std::string, int> delays;  // milliseconds before a call runs
  // The calls made, added kCountBatch at a time by each part: a line of its
  // own, taken once every kCountBatch calls of a thread.
  alignas(64) std::atomic<uint64_t> counted{0};
};
const uint32_t kCountBatch = 64;
const uint64_t kNotCounted = ~uint64_t{0};  // a line logged since its part last added its calls
Record &g_record = *new Record;
std::mutex &g_mutex = g_record.mutex;
std::map<std::string, Failure> &g_failures = g_record.failures;
std::map<std::string, int> &g_env_seen = g_record.env_seen;
std::map<std::string, std::pair<int16_t, int16_t>, std::less<>> &g_types = g_record.types;
std::vector<uint8_t> &g_list_record = g_record.list_record;
std::map<std::string, int> &g_delays = g_record.delays;
uint32_t g_version[4] = {kDefaultVersion[0], kDefaultVersion[1], kDefaultVersion[2], kDefaultVersion[3]};

// The calling thread's part, read by every call: initial-exec, one load
// and no lookup. A pointer is all it holds, which the room kept for such
// variables always has, even in a library loaded late.
[[gnu::tls_model("initial-exec")]] thread_local Shard *t_shard = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local bool t_ended = false;

// A thread's part goes back to the idle list when the thread ends; calls from
// later exit handlers take one for good.
struct ShardHolder {
  Shard *shard = nullptr;
  ~ShardHolder() {
    t_ended = true;
    t_shard = nullptr;
    if (!shard) return;
    std::lock_guard<std::mutex> l(g_mutex);
    g_record.idle.push_back(shard);
    shard = nullptr;
  }
};
thread_local ShardHolder t_holder;

// A thread's first call.
[[gnu::noinline]] Shard *take_shard() {
  Shard *s;
  {
    std::lock_guard<std::mutex> l(g_mutex);
    if (!g_record.idle.empty()) {
      s = g_record.idle.back();
      g_record.idle.pop_back();
    } else {
      s = new Shard;
      g_record.parts.fetch_add(1, std::memory_order_relaxed);
      g_record.shards.push_back(s);
    }
  }
  if (!t_ended) t_holder.shard = s;
  t_shard = s;
  return s;
}

// ZD_ORLX_FAIL=<call>:<code>[:<after>],... (v); g_mutex held.
int env_failure(const char *name, const char *v) {
  std::string s(v);
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(start, end - start);
    start = end + 1;
    size_t c1 = item.find(':');
    if (c1 == std::string::npos || item.compare(0, c1, name) != 0) continue;
    char *rest = nullptr;
    long code = strtol(item.c_str() + c1 + 1, &rest, 10);
    long after = 0;
    if (rest && *rest == ':') after = strtol(rest + 1, nullptr, 10);
    int seen = g_env_seen[name]++;
    return seen >= after ? static_cast<int>(code) : 0;
  }
  return 0;
}

// The call log's arguments: the few conversions the calls use, as
// vsnprintf writes them (cut at size - 1), without its set-up cost; any other
// format goes to vsnprintf.
class Out {
 public:
  Out(char *buf, size_t size) : p_(buf), end_(buf + size - 1) {}
  void put(char c) {
    if (p_ < end_) *p_++ = c;
  }
  void put(const char *s) {
    while (*s) put(*s++);
  }
  void unsigned_number(unsigned long v, unsigned base, bool upper) {
    char digits[24];
    int n = 0;
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
      digits[n++] = set[v % base];
      v /= base;
    } while (v);
    while (n) put(digits[--n]);
  }
  void signed_number(long v) {
    if (v < 0) {
      put('-');
      unsigned_number(0ul - static_cast<unsigned long>(v), 10, false);
    } else {
      unsigned_number(static_cast<unsigned long>(v), 10, false);
    }
  }
  void finish() { *p_ = '\0'; }

 private:
  char *p_, *end_;
};

// A call's kept arguments written out as vsnprintf writes them, cut at
// size - 1; texts are the text arguments, each ended by a NUL.
void write_args(char *buf, size_t size, const char *fmt, const uint64_t *args, const char *texts) {
  Out o(buf, size);
  for (const char *f = fmt; *f; ++f) {
    if (*f != '%') {
      o.put(*f);
      continue;
    }
    ++f;
    bool is_long = *f == 'l';
    if (is_long) ++f;
    const uint64_t v = *args++;
    switch (*f) {
      case 'd': o.signed_number(is_long ? static_cast<long>(v) : static_cast<int>(v)); break;
      case 'u': o.unsigned_number(is_long ? v : static_cast<unsigned int>(v), 10, false); break;
      case 'X': o.unsigned_number(static_cast<unsigned int>(v), 16, true); break;
      case 's':
        o.put(texts);
        texts += strlen(texts) + 1;
        break;
      case 'p':
        if (!v) {
          o.put("(nil)");
        } else {
          o.put("0x");
          o.unsigned_number(v, 16, false);
        }
        break;
    }
  }
  o.finish();
}

void append_number(std::string *s, long v) {
  char digits[24];
  int n = 0;
  unsigned long u = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *s += '-';
  while (n) *s += digits[--n];
}

// The part's oldest line goes; its text's storage too when it is more than a
// short line's. s->mutex held.
void drop_oldest(Shard *s) {
  Entry &e = s->ring[s->first];
  if (e.text.capacity() > kKeptStorage) e.text.Release();
  s->first = s->at(1);
  --s->count;
}

// "name(arguments) = result"
std::string line_of(const Entry &e) {
  std::string line = e.name;
  line += '(';
  if (e.fmt) {
    char args[1024];
    write_args(args, sizeof args, e.fmt, e.args, e.text.data());
    line += args;
  } else {
    line += e.text.data();
  }
  line += ") = ";
  append_number(&line, e.rc);
  return line;
}

void append_record(const char *path, const std::string &line) { zorq_stub_append_line(path, line); }

#if defined(__x86_64__)
// Whether the kernel keeps the monotonic clock by the processors' time-stamp
// counter, which it then holds in step across them, and the counter can be
// read after every earlier instruction (rdtscp).
bool clock_is_counter() {
  const unsigned kRdtscp = 1u << 27;  // of the extended features' EDX
  unsigned a, b, c, d;
  if (!__get_cpuid(0x80000001, &a, &b, &c, &d) || !(d & kRdtscp)) return false;
  int fd = open("/sys/devices/system/clocksource/clocksource0/current_clocksource", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char name[16] = {};
  const ssize_t n = read(fd, name, sizeof name - 1);
  close(fd);
  return n >= 3 && memcmp(name, "tsc", 3) == 0 && (n == 3 || name[3] == '\n');
}
#endif

// A line's stamp: the monotonic clock's nanoseconds or, where that clock is
// the time-stamp counter, the counter itself, read as the clock reads it
// (after every earlier instruction) at less than the clock's cost. Either
// orders lines as the clock does; chosen once, so all of a process's lines
// have the same kind.
uint64_t stamp() {
#if defined(__x86_64__)
  static const bool counter = clock_is_counter();
  if (counter) {
    unsigned cpu;
    return __rdtscp(&cpu);
  }
#endif
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

void write_now(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, size, fmt, ap);
  va_end(ap);
}

// The forced failures and delays asked for, apart from a call's common path.
[[gnu::noinline, gnu::cold]] int forced_or_delayed(const char *name, bool failures, const char *fail, bool delays) {
  int forced = 0;
  if (failures) {
    std::lock_guard<std::mutex> l(g_mutex);
    auto it = g_failures.find(name);
    if (it != g_failures.end() && it->second.seen++ >= it->second.after) forced = it->second.code;
  }
  if (!forced && fail && *fail) {
    std::lock_guard<std::mutex> l(g_mutex);
    forced = env_failure(name, fail);
  }
  if (delays) {
    int delay_ms = 0;
    {
      std::lock_guard<std::mutex> l(g_mutex);
      auto d = g_delays.find(name);
      if (d != g_delays.end()) delay_ms = d->second;
    }
    if (delay_ms > 0) usleep(static_cast<useconds_t>(delay_ms) * 1000);
  }
  return forced;
}

void Call::Begin() {
  shard_ = t_shard ? t_shard : take_shard();
  const char *fail = nullptr;
  shard_->environment.Read(&fail, &record_);
  const bool failures = g_record.has_failures.load(std::memory_order_acquire);
  const bool delays = g_record.has_delays.load(std::memory_order_acquire);
  if (failures || (fail && *fail) || delays) forced_ = forced_or_delayed(name_, failures, fail, delays);
}

long Call::Ret(long rc) {
  Shard *s = shard_;
  const uint64_t at = stamp();
  std::string line;  // for ZD_ORLX_RECORD
  {
    std::lock_guard<PartLock> l(s->mutex);
    // A line is no longer among the latest kMostCalls once kMostCalls calls
    // were counted after it, allowing for the calls each part has not added
    // yet and for one call in flight per part. A part reads the count only as
    // it adds its calls (read at every call, it would be fetched anew after
    // every other part's addition): its lines since are stamped then, with a
    // count no smaller than one read at their own calls, and it drops by the
    // count it read last, no larger than the count now. Both keep a line
    // longer, never shorter.
    const uint64_t slack = (kCountBatch + 1) * uint64_t{g_record.parts.load(std::memory_order_relaxed)};
    while (s->count && s->ring[s->first].counted != kNotCounted &&
           s->ring[s->first].counted + kMostCalls + slack <= s->counted)
      drop_oldest(s);
    if (s->count == kMostCalls) drop_oldest(s);  // this thread's own latest kMostCalls
    if (s->count == s->ring.size()) {
      std::rotate(s->ring.begin(), s->ring.begin() + static_cast<long>(s->first), s->ring.end());
      s->first = 0;
      s->ring.emplace_back();
    }
    Entry *e = &s->ring[s->at(s->count++)];
    e->counted = kNotCounted;
    if (++s->uncounted == kCountBatch) {
      s->counted = g_record.counted.fetch_add(kCountBatch, std::memory_order_relaxed) + kCountBatch;
      s->uncounted = 0;
      for (size_t i = s->count; i-- > 0;) {
        Entry &newer = s->ring[s->at(i)];
        if (newer.counted != kNotCounted) break;
        newer.counted = s->counted;
      }
    }
    e->at = at;
    e->name = name_;
    e->fmt = fmt_;
    e->rc = rc;
    if (fmt_) {
      memcpy(e->args, args_, sizeof args_);
      // A line with no text never reads its text: the storage left, perhaps
      // out of the caches, is not touched.
      size_t lengths[kMostArgs], total = 0;
      // Bit by bit: no count of trailing zeros, a library call on some targets.
      for (int i = 0; i < kMostArgs && texts_ >> i; ++i) {
        if (!(texts_ >> i & 1)) continue;
        const char *t = reinterpret_cast<const char *>(args_[i]);
        lengths[i] = t ? strnlen(t, kMostTextShown) : 6;
        total += lengths[i] + 1;
      }
      char *out = texts_ ? e->text.Room(total) : nullptr;
      for (int i = 0; i < kMostArgs && texts_ >> i; ++i) {
        if (!(texts_ >> i & 1)) continue;
        const char *t = reinterpret_cast<const char *>(args_[i]);
        memcpy(out, t ? t : "(null)", lengths[i]);
        out += lengths[i];
        *out++ = '\0';
      }
    } else {
      e->text.Assign(written_);
    }
    if (record_ && *record_) line = line_of(*e);
    // The ring is larger than the caches keep between two calls: the lines
    // the next call reads and writes are fetched while the caller works.
    if (s->count < s->ring.size()) {
      const char *next = reinterpret_cast<const char *>(&s->ring[s->at(s->count)]);
      for (size_t k = 0; k < sizeof(Entry); k += 64) __builtin_prefetch(next + k, 1);
    }
    const char *oldest = reinterpret_cast<const char *>(&s->ring[s->first]);
    for (size_t k = 0; k < sizeof(Entry); k += 64) __builtin_prefetch(oldest + k, 0);
  }
  if (!line.empty()) append_record(record_, line);
  return rc;
}

bool data_type_override(const char *name, int16_t *type, int16_t *subtype) {
  if (!g_record.has_types.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> l(g_mutex);
  auto it = g_types.find(name);
  if (it == g_types.end()) return false;
  *type = it->second.first;
  *subtype = it->second.second;
  return true;
}

void keep_list_record(const void *record, size_t size) {
  std::lock_guard<std::mutex> l(g_mutex);
  const uint8_t *p = static_cast<const uint8_t *>(record);
  g_list_record.assign(p, p + size);
}

void version(uint32_t out[4]) {
  std::lock_guard<std::mutex> l(g_mutex);
  memcpy(out, g_version, sizeof g_version);
}

}  // namespace orlx

namespace orlx_testing {
using namespace orlx;

void Reset() {
  std::lock_guard<std::mutex> l(g_mutex);
  for (Shard *s : g_record.shards) {
    std::lock_guard<PartLock> sl(s->mutex);
    s->ring.clear();
    s->first = s->count = 0;
  }
  g_failures.clear();
  g_record.has_failures = false;
  g_record.has_types = false;
  g_record.has_delays = false;
  g_env_seen.clear();
  g_types.clear();
  g_list_record.clear();
  g_delays.clear();
  memcpy(g_version, kDefaultVersion, sizeof g_version);
}

std::vector<std::string> Calls() {
  std::vector<std::pair<uint64_t, std::string>> all;
  {
    std::lock_guard<std::mutex> l(g_mutex);
    for (Shard *s : g_record.shards) {
      std::lock_guard<PartLock> sl(s->mutex);
      for (size_t i = 0; i < s->count; ++i) {
        const Entry &e = s->ring[s->at(i)];
        all.emplace_back(e.at, line_of(e));
      }
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  size_t from = all.size() > kMostCalls ? all.size() - kMostCalls : 0;
  std::vector<std::string> out;
  out.reserve(all.size() - from);
  for (size_t i = from; i < all.size(); ++i) out.push_back(std::move(all[i].second));
  return out;
}

void FailCall(const std::string &call, int code, int after) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_failures[call] = Failure{code, after};
  g_record.has_failures = true;
}

void DelayCall(const std::string &call, int ms) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_delays[call] = ms;
  g_record.has_delays = true;
}

void SetVersion(uint32_t major, uint32_t minor, uint32_t third, uint32_t build) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_version[0] = major;
  g_version[1] = minor;
  g_version[2] = third;
  g_version[3] = build;
}

void SetDataType(const std::string &name, int16_t type, int16_t subtype) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_types[name] = std::make_pair(type, subtype);
  g_record.has_types = true;
}

std::vector<uint8_t> LastListRecord() {
  std::lock_guard<std::mutex> l(g_mutex);
  return g_list_record;
}
}  // namespace orlx_testing
