// The call log, forced failures and the other test controls.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>

#include "engine.h"
#include "orlx_testing.h"

namespace orlx {
namespace {

struct Failure {
  int code;
  int after;
  int seen = 0;
};

const uint32_t kDefaultVersion[4] = {1, 5, 0, 1006};
const size_t kMostCalls = 10000;  // the in-memory log keeps the latest

// The call log in one part per thread, so that calls from many scans do not
// meet at one lock nor at one counter; each line carries the time it was
// logged (the monotonic clock, which agrees with the order of calls made one
// after another, in one thread or across threads) and the parts are merged in
// that order when read, a part's own order kept for equal times. No part needs
// more than the latest kMostCalls lines: each drops its oldest beyond those.
struct alignas(64) Shard {
  std::mutex mutex;
  std::deque<std::pair<uint64_t, std::string>> calls;
};

// Never destroyed: engine calls may still come from exit handlers that run
// after the library's statics are gone (a module manager's destructor).
struct Record {
  std::mutex mutex;
  std::map<std::string, Failure> failures;
  std::map<std::string, int> env_seen;  // calls counted for ZD_ORLX_FAIL
  std::map<std::string, std::pair<int16_t, int16_t>> types;
  std::vector<uint8_t> list_record;
  std::vector<Shard *> shards;  // every part made; parts are never freed
  std::vector<Shard *> idle;    // parts of ended threads, for new threads
  std::mutex file_mutex;  // ZD_ORLX_RECORD lines in call order
  // Set while any forced failure or data type is asked for: calls skip the
  // lock otherwise. Read by every call, so on a line of their own.
  alignas(64) std::atomic<bool> has_failures{false};
  std::atomic<bool> has_types{false}, has_delays{false};
  std::map<std::string, int> delays;  // milliseconds before a call runs
};
Record &g_record = *new Record;
std::mutex &g_mutex = g_record.mutex;
std::map<std::string, Failure> &g_failures = g_record.failures;
std::map<std::string, int> &g_env_seen = g_record.env_seen;
std::map<std::string, std::pair<int16_t, int16_t>> &g_types = g_record.types;
std::vector<uint8_t> &g_list_record = g_record.list_record;
std::map<std::string, int> &g_delays = g_record.delays;
uint32_t g_version[4] = {kDefaultVersion[0], kDefaultVersion[1], kDefaultVersion[2], kDefaultVersion[3]};

// A thread's part goes back to the idle list when the thread ends.
struct ShardHolder {
  Shard *shard = nullptr;
  // The next line is written here, into the storage of the last line the
  // thread's part dropped: a call's line costs no allocation once the log
  // is full.
  std::string line;
  ~ShardHolder() {
    if (!shard) return;
    std::lock_guard<std::mutex> l(g_mutex);
    g_record.idle.push_back(shard);
    shard = nullptr;
  }
};
thread_local ShardHolder t_shard;

Shard *my_shard() {
  if (t_shard.shard) return t_shard.shard;
  std::lock_guard<std::mutex> l(g_mutex);
  Shard *s;
  if (!g_record.idle.empty()) {
    s = g_record.idle.back();
    g_record.idle.pop_back();
  } else {
    s = new Shard;
    g_record.shards.push_back(s);
  }
  t_shard.shard = s;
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

bool simple_format(const char *fmt) {
  for (const char *f = fmt; (f = strchr(f, '%')); ++f) {
    ++f;
    if (*f == 'l') {
      ++f;
      if (*f != 'd' && *f != 'u') return false;
    } else if (!*f || !strchr("dusXp", *f)) {
      return false;
    }
  }
  return true;
}

void format_args(char *buf, size_t size, const char *fmt, va_list ap) {
  if (!simple_format(fmt)) {
    vsnprintf(buf, size, fmt, ap);
    return;
  }
  Out o(buf, size);
  for (const char *f = fmt; *f; ++f) {
    if (*f != '%') {
      o.put(*f);
      continue;
    }
    ++f;
    bool is_long = *f == 'l';
    if (is_long) ++f;
    switch (*f) {
      case 'd': o.signed_number(is_long ? va_arg(ap, long) : va_arg(ap, int)); break;
      case 'u': o.unsigned_number(is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned int), 10, false); break;
      case 'X': o.unsigned_number(va_arg(ap, unsigned int), 16, true); break;
      case 's': {
        const char *s = va_arg(ap, const char *);
        o.put(s ? s : "(null)");
        break;
      }
      case 'p': {
        void *v = va_arg(ap, void *);
        if (!v) {
          o.put("(nil)");
        } else {
          o.put("0x");
          o.unsigned_number(reinterpret_cast<uintptr_t>(v), 16, false);
        }
        break;
      }
    }
  }
  o.finish();
}

void append_record(const std::string &line) {
  const char *path = getenv("ZD_ORLX_RECORD");
  if (!path || !*path) return;
  std::lock_guard<std::mutex> l(g_record.file_mutex);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;
  std::string l2 = line + "\n";
  if (write(fd, l2.data(), l2.size()) < 0) {
  }
  close(fd);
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

}  // namespace

Call::Call(const char *name, const char *fmt, ...) : name_(name) {
  va_list ap;
  va_start(ap, fmt);
  format_args(args_, sizeof args_, fmt, ap);
  va_end(ap);
  if (g_record.has_failures.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> l(g_mutex);
    auto it = g_failures.find(name_);
    if (it != g_failures.end() && it->second.seen++ >= it->second.after) forced_ = it->second.code;
  }
  if (!forced_) {
    const char *v = getenv("ZD_ORLX_FAIL");
    if (v && *v) {
      std::lock_guard<std::mutex> l(g_mutex);
      forced_ = env_failure(name_, v);
    }
  }
  if (g_record.has_delays.load(std::memory_order_acquire)) {
    int delay_ms = 0;
    {
      std::lock_guard<std::mutex> l(g_mutex);
      auto d = g_delays.find(name_);
      if (d != g_delays.end()) delay_ms = d->second;
    }
    if (delay_ms > 0) usleep(static_cast<useconds_t>(delay_ms) * 1000);
  }
}

long Call::Ret(long rc) {
  Shard *s = my_shard();
  std::string &line = t_shard.line;
  line.clear();
  line += name_;
  line += '(';
  line += args_;
  line += ") = ";
  append_number(&line, rc);
  append_record(line);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t at = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  {
    std::lock_guard<std::mutex> l(s->mutex);
    s->calls.emplace_back(at, std::string());
    s->calls.back().second.swap(line);
    // The oldest line's storage is kept for the next.
    if (s->calls.size() > kMostCalls) {
      line.swap(s->calls.front().second);
      s->calls.pop_front();
    }
  }
  return rc;
}

bool data_type_override(const std::string &name, int16_t *type, int16_t *subtype) {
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
    std::lock_guard<std::mutex> sl(s->mutex);
    s->calls.clear();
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
      std::lock_guard<std::mutex> sl(s->mutex);
      all.insert(all.end(), s->calls.begin(), s->calls.end());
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
