// The call log, forced failures and the other test controls.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

// Never destroyed: engine calls may still come from exit handlers that run
// after the library's statics are gone (a module manager's destructor).
struct Record {
  std::mutex mutex;
  std::deque<std::string> calls;
  std::map<std::string, Failure> failures;
  std::map<std::string, int> env_seen;  // calls counted for ZD_ORLX_FAIL
  std::map<std::string, std::pair<int16_t, int16_t>> types;
  std::vector<uint8_t> list_record;
  std::map<std::string, int> delays;  // milliseconds before a call runs
};
Record &g_record = *new Record;
std::mutex &g_mutex = g_record.mutex;
std::deque<std::string> &g_calls = g_record.calls;
std::map<std::string, Failure> &g_failures = g_record.failures;
std::map<std::string, int> &g_env_seen = g_record.env_seen;
std::map<std::string, std::pair<int16_t, int16_t>> &g_types = g_record.types;
std::vector<uint8_t> &g_list_record = g_record.list_record;
std::map<std::string, int> &g_delays = g_record.delays;
uint32_t g_version[4] = {kDefaultVersion[0], kDefaultVersion[1], kDefaultVersion[2], kDefaultVersion[3]};

// ZD_ORLX_FAIL=<call>:<code>[:<after>],...
int env_failure(const std::string &name) {
  const char *v = getenv("ZD_ORLX_FAIL");
  if (!v || !*v) return 0;
  std::string s(v);
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(start, end - start);
    start = end + 1;
    size_t c1 = item.find(':');
    if (c1 == std::string::npos || item.substr(0, c1) != name) continue;
    char *rest = nullptr;
    long code = strtol(item.c_str() + c1 + 1, &rest, 10);
    long after = 0;
    if (rest && *rest == ':') after = strtol(rest + 1, nullptr, 10);
    int seen = g_env_seen[name]++;
    return seen >= after ? static_cast<int>(code) : 0;
  }
  return 0;
}

void append_record(const std::string &line) {
  const char *path = getenv("ZD_ORLX_RECORD");
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;
  std::string l = line + "\n";
  if (write(fd, l.data(), l.size()) < 0) {
  }
  close(fd);
}

}  // namespace

Call::Call(const char *name, const char *fmt, ...) : name_(name) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  args_ = buf;
  std::lock_guard<std::mutex> l(g_mutex);
  auto it = g_failures.find(name_);
  if (it != g_failures.end() && it->second.seen++ >= it->second.after) forced_ = it->second.code;
  if (!forced_) forced_ = env_failure(name_);
  auto d = g_delays.find(name_);
  int delay_ms = d == g_delays.end() ? 0 : d->second;
  if (delay_ms > 0) {
    g_mutex.unlock();
    usleep(static_cast<useconds_t>(delay_ms) * 1000);
    g_mutex.lock();
  }
}

long Call::Ret(long rc) {
  std::string line = name_ + "(" + args_ + ") = " + std::to_string(rc);
  std::lock_guard<std::mutex> l(g_mutex);
  g_calls.push_back(line);
  if (g_calls.size() > kMostCalls) g_calls.pop_front();
  append_record(line);
  return rc;
}

bool data_type_override(const std::string &name, int16_t *type, int16_t *subtype) {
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
  g_calls.clear();
  g_failures.clear();
  g_env_seen.clear();
  g_types.clear();
  g_list_record.clear();
  g_delays.clear();
  memcpy(g_version, kDefaultVersion, sizeof g_version);
}

std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> l(g_mutex);
  return std::vector<std::string>(g_calls.begin(), g_calls.end());
}

void FailCall(const std::string &call, int code, int after) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_failures[call] = Failure{code, after};
}

void DelayCall(const std::string &call, int ms) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_delays[call] = ms;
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
}

std::vector<uint8_t> LastListRecord() {
  std::lock_guard<std::mutex> l(g_mutex);
  return g_list_record;
}
}  // namespace orlx_testing
