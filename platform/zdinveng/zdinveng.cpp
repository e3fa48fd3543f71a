// Stand-in of the inventory engine: it keeps the caller's callbacks, runs
// them for each query and counts what it did.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zdinveng.h"
#include "zdinveng_testing.h"
#include "zorq_file.h"
#include "zorq_stub_record.h"

// Integers the module exports for the engine; absent in other hosts.
extern "C" {
extern uint32_t process_info_table_enable_from_parse __attribute__((weak));
extern uint32_t process_info_table_debug __attribute__((weak));
}

namespace {

// Never destroyed: the daemon's own exit handlers may still stop the module,
// and so call in here, after this library's static objects would be gone.
std::mutex &mu = *new std::mutex;
// Wakes queries parked in zdinv_query when hold changes.
std::condition_variable &cv = *new std::condition_variable;
bool inited = false;
bool hold = false;
int waiting = 0;
zdinv_init_record rec{};
zdinv_log_func relay = nullptr;
std::map<std::string, int> &fails = *new std::map<std::string, int>;
std::vector<std::string> &calls = *new std::vector<std::string>;
uint64_t n_query = 0, n_hash = 0, n_type = 0;
long exported_enable = -1, exported_debug = -1;

// Parses "init:-5,query:3" into two entries of fails. An item without a colon is skipped, and text
// that is no number counts as 0, which forces nothing. Entries stay in fails even if the variable
// is later unset.
void env_fails() {
  const char *v = getenv("ZD_ZDINV_FAIL");
  if (!v) return;
  std::string s(v);
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find(',', pos);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(pos, end - pos);
    size_t colon = item.find(':');
    if (colon != std::string::npos) fails[item.substr(0, colon)] = atoi(item.c_str() + colon + 1);
    pos = end + 1;
  }
}

// Under mu. The code the call is forced to answer, or 0.
int note(const char *call) {
  // Recorded before the forced code is looked up, so a call made to fail still shows up in the
  // list.
  calls.push_back(call);
  if (const char *path = getenv("ZD_ZDINV_RECORD")) zorq_stub_append_line(path, call);
  // Read again on each call, so the environment overrides a code set by FailCall for the same
  // name.
  env_fails();
  auto it = fails.find(call);
  return it == fails.end() ? 0 : it->second;
}

// Callers hold mu, which is not recursive, so the relay must not call back into the engine from
// here.
void log_line(int level, const char *msg) {
  if (relay) relay(level, __LINE__, "zdinveng", "zdinveng.cpp", msg);
}

}  // namespace

extern "C" {

int zdinv_register_log_cb(zdinv_log_func f) {
  std::lock_guard<std::mutex> l(mu);
  note("register_log_cb");
  relay = f;
  return 0;
}

int zdinv_init(const zdinv_init_record *r) {
  std::lock_guard<std::mutex> l(mu);
  if (int rc = note("init")) return rc;
  // zdinv_query calls both helpers without testing them, so a record lacking either is turned
  // away, leaving the previous one in place.
  if (!r || !r->hash_helper || !r->file_type_helper) return -22;
  rec = *r;
  // An undefined weak symbol has a null address, so the address is tested before the value is
  // read.
  exported_enable = &process_info_table_enable_from_parse ? (long)process_info_table_enable_from_parse : -1;
  exported_debug = &process_info_table_debug ? (long)process_info_table_debug : -1;
  inited = true;
  log_line(3, "inventory engine started");
  return 0;
}

// Passes the gate under mu, then runs the hash helper and the file-type helper without it, so
// queries can overlap and helpers may call the engine.
int zdinv_query(metadata_input_s *in, metadata_output_s *out, void *ud) {
  zdinv_init_record r;
  {
    std::unique_lock<std::mutex> l(mu);
    if (int rc = note("query")) return rc;
    if (!inited) return -1;
    ++waiting;
    // The wait releases mu, which lets HoldQueries and WaitingQueries run meanwhile. A forced
    // failure returns earlier and never waits.
    cv.wait(l, [] { return !hold; });
    --waiting;
    // A private copy keeps both helpers from the same record even if another init replaces rec
    // midway.
    r = rec;
    ++n_query;
  }
  {
    std::lock_guard<std::mutex> l(mu);
    ++n_hash;
  }
  int rc = r.hash_helper(in, out, ud);
  // A failed hash ends the query, so n_type can fall behind n_hash.
  if (rc != 0) return rc;
  {
    std::lock_guard<std::mutex> l(mu);
    ++n_type;
  }
  return r.file_type_helper(in, out, ud);
}

int zdinv_get_metrics(void *buffer, uint32_t size, uint32_t *out_length) {
  std::lock_guard<std::mutex> l(mu);
  if (int rc = note("get_metrics")) return rc;
  if (!inited) return -1;
  if (!buffer || size < ZDINV_METRICS_SIZE) return -22;
  unsigned char *b = static_cast<unsigned char *>(buffer);
  memset(b, 0, ZDINV_METRICS_SIZE);
  snprintf(reinterpret_cast<char *>(b), 32, "zdinveng 1.0.%d", 7);
  // memcpy because the caller's buffer need not be aligned for 64-bit values.
  auto put = [&](size_t off, uint64_t v) { memcpy(b + off, &v, 8); };
  put(32, n_query);  // cache queries
  put(40, n_query);  // cache misses: the stand-in keeps no cache
  put(112, n_type);  // file-type helper calls
  put(176, n_hash);  // hash helper calls
  if (out_length) *out_length = ZDINV_METRICS_SIZE;
  return 0;
}

void zdinv_dump_metrics(void) {
  std::lock_guard<std::mutex> l(mu);
  note("dump_metrics");
  char line[96];
  snprintf(line, sizeof(line), "queries=%llu", (unsigned long long)n_query);
  log_line(4, line);
}

int zdinv_deinit(void) {
  std::lock_guard<std::mutex> l(mu);
  // A forced failure leaves the engine running. Otherwise a second deinit gives -1, and the
  // counters and rec outlive the stop.
  if (int rc = note("deinit")) return rc;
  if (!inited) return -1;
  inited = false;
  return 0;
}
}

namespace zdinv_testing {
// Held queries are released and carry on with rec, which is not cleared. They count themselves
// after the counters were zeroed.
void Reset() {
  std::lock_guard<std::mutex> l(mu);
  calls.clear();
  fails.clear();
  n_query = n_hash = n_type = 0;
  inited = false;
  hold = false;
  relay = nullptr;
  exported_enable = exported_debug = -1;
  cv.notify_all();
}
void FailCall(const std::string &call, int code) {
  std::lock_guard<std::mutex> l(mu);
  fails[call] = code;
}
std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> l(mu);
  return calls;
}
void HoldQueries(bool h) {
  std::lock_guard<std::mutex> l(mu);
  hold = h;
  // Waiters test hold again, so waking them while it is set changes nothing.
  cv.notify_all();
}
int WaitingQueries() {
  std::lock_guard<std::mutex> l(mu);
  return waiting;
}
// The relay is copied under mu and called after its release, so unlike log_line this lets the
// callback use the engine.
void EmitLog(int level, const std::string &message) {
  zdinv_log_func f;
  {
    std::lock_guard<std::mutex> l(mu);
    f = relay;
  }
  if (f) f(level, 42, "emit", "zdinveng.cpp", message.c_str());
}
long ExportedEnable() {
  std::lock_guard<std::mutex> l(mu);
  return exported_enable;
}
long ExportedDebug() {
  std::lock_guard<std::mutex> l(mu);
  return exported_debug;
}
}  // namespace zdinv_testing
