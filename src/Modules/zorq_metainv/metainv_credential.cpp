// User and group names from a cache; a resolver thread fills it, so no
// caller ever waits for the name service.
#include <grp.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "metainv_credential.h"
#include "zorq_log.h"
#include "zorq_metainv_testing.h"

namespace {
// Answers id-to-name lookups at once from two maps and leaves the slow lookup to a background
// thread. A query that misses, or finds an expired entry, puts the id on a pending list and
// signals. The thread wakes, takes ids off the list, resolves them with no lock held and stores
// the names, so a first query for an id gets an empty name and a later one the real name. Init
// starts the thread; Deinit joins it before it clears the maps.
std::atomic<metainv_testing::ResolveFunc> g_resolve{nullptr};
std::atomic<metainv_testing::ClockFunc> g_clock{nullptr};

// Expiry stamps and the check against them both read the time here, so a clock that is set moves
// both alike.
int64_t now_seconds() {
  metainv_testing::ClockFunc f = g_clock.load();
  return f ? f() : static_cast<int64_t>(time(nullptr));
}
}  // namespace

namespace metainv_testing {
void SetResolver(ResolveFunc f) { g_resolve = f; }
void SetClock(ClockFunc f) { g_clock = f; }

// Type 0 looks up a user, any other type a group. False means either no such id or a failed
// lookup; the resolver treats the two alike, and the name is left untouched.
bool SystemResolve(int type, int id, std::string *name) {
  long hint = sysconf(type == 0 ? _SC_GETPW_R_SIZE_MAX : _SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    int rc;
    if (type == 0) {
      struct passwd pw, *res = nullptr;
      rc = getpwuid_r(static_cast<uid_t>(id), &pw, buf.data(), buf.size(), &res);
      if (rc == 0) {
        if (!res) return false;
        *name = res->pw_name;
        return true;
      }
    } else {
      struct group gr, *res = nullptr;
      rc = getgrgid_r(static_cast<gid_t>(id), &gr, buf.data(), buf.size(), &res);
      if (rc == 0) {
        if (!res) return false;
        *name = res->gr_name;
        return true;
      }
    }
    // ERANGE means the entry did not fit, so the buffer doubles and the lookup repeats. From 4096
    // it can reach 2097152 bytes: 1048576 is not above the limit and still doubles, and a failure
    // at 2097152 gives up.
    if (rc != ERANGE || buf.size() > (1u << 20)) return false;
    buf.resize(buf.size() * 2);
  }
}
}  // namespace metainv_testing

int64_t CredentialCache::CacheExpireTimePeriodInSecond = 600;

CredentialCache::~CredentialCache() { Deinit(); }

bool CredentialCache::Init() {
  {
    // Set before the thread exists, because its loop ends as soon as it reads false.
    std::lock_guard<std::mutex> l(signal_lock_);
    running_ = true;
  }
  try {
    thread_ = std::thread(QueryThreadFunction, this);
  } catch (const std::system_error &e) {
    {
      std::lock_guard<std::mutex> l(signal_lock_);
      running_ = false;
    }
    ZORQ_LOG(ZORQ_LOG_ERR, "[METACRED] Create async query thread failed: rc=%d", e.code().value());
    return false;
  }
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[METACRED] Async query credential thread init successfully");
  initialised_ = true;
  return true;
}

// Can run twice, as when the destructor follows an explicit call: the second time there is nothing
// to join. The signal lock is let go before the join, since the thread needs it to read running_
// and leave. The join lasts as long as a lookup already under way.
void CredentialCache::Deinit() {
  bool was_running;
  {
    std::lock_guard<std::mutex> l(signal_lock_);
    was_running = running_;
    running_ = false;
    signal_.notify_all();
  }
  if (was_running || thread_.joinable()) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "[METACRED] Waiting for async query credential thread to stop ...");
    if (thread_.joinable()) thread_.join();
    ZORQ_LOG(ZORQ_LOG_NOTICE, "[METACRED] Async query credential thread stopped ...");
  }
  FlushCache();
  initialised_ = false;
}

bool CredentialCache::QueryCredential(MetaUtilQueryCredentialOption_t *option) {
  if (!option) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[METACRED] Invalid parameter");
    return false;
  }
  if (option->uid_map)
    for (auto &kv : *option->uid_map) kv.second = QueryCredentialByType(0, kv.first);
  if (option->gid_map)
    for (auto &kv : *option->gid_map) kv.second = QueryCredentialByType(1, kv.first);
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[METACRED] QueryCredential done");
  return true;
}

// With a period of 600, a name stored at 1000 expires at 1600: a query at 1600 takes it as fresh,
// one at 1601 returns the old name and queues the id.
std::string CredentialCache::QueryCredentialByType(int type, int id) {
  int64_t now = now_seconds();
  std::string name;
  bool queued = false;
  {
    // The look and the queueing under one hold of the lock the resolver
    // stores under: a name stored in between would be looked up again.
    std::lock_guard<std::mutex> l(cache_lock_);
    auto &m = GetCredentailMapByType(type);
    auto it = m.find(id);
    bool resolve = true;
    if (it != m.end()) {
      name = it->second.name;  // a stale name still answers until refreshed
      resolve = it->second.expire < now;
    }
    if (resolve && GetPendingSetByType(type).insert(id).second) {
      GetPendingListByType(type).push_back(id);
      queued = true;
    }
  }
  if (queued) {
    std::lock_guard<std::mutex> l(signal_lock_);
    // The flag keeps the wake-up if the resolver is busy and not waiting: its next wait then
    // returns at once.
    signalled_ = true;
    signal_.notify_one();
  }
  return name;
}

void CredentialCache::QueryPendingNamesByType(int type) {
  // The count taken on entry bounds the pass, so ids queued meanwhile cannot keep the other type
  // waiting.
  size_t count;
  {
    std::lock_guard<std::mutex> l(cache_lock_);
    count = GetPendingListByType(type).size();
  }
  std::set<int> done;
  for (size_t i = 0; i < count; ++i) {
    int id;
    {
      std::lock_guard<std::mutex> l(cache_lock_);
      auto &list = GetPendingListByType(type);
      if (list.empty()) break;
      id = list.front();
      list.pop_front();
      // An id already resolved in this pass is not looked up twice. It must leave the set too, or
      // it could not be queued again.
      if (done.count(id)) {
        GetPendingSetByType(type).erase(id);
        continue;
      }
    }
    // No lock is held during the lookup, so queries are still answered while it takes its time.
    metainv_testing::ResolveFunc f = g_resolve.load();
    std::string name;
    bool found = f ? f(type, id, &name) : metainv_testing::SystemResolve(type, id, &name);
    // Read after the lookup, so a slow one does not shorten the entry's life.
    const int64_t expire = now_seconds() + CacheExpireTimePeriodInSecond;
    {
      // The id leaves the pending set as its name is stored, in one step,
      // so a query finds one or the other. Not found: nothing is stored and
      // the next query queues it again.
      std::lock_guard<std::mutex> l(cache_lock_);
      if (found) {
        credential_node_t &n = GetCredentailMapByType(type)[id];
        n.name = name;
        n.expire = expire;
      }
      GetPendingSetByType(type).erase(id);
    }
    if (found) done.insert(id);
  }
}

void CredentialCache::QueryThreadWaitSignal() {
  std::unique_lock<std::mutex> l(signal_lock_);
  // The steady clock, so a clock change neither stalls nor races the resolver.
  signal_.wait_for(l, std::chrono::seconds(1), [this] { return signalled_ || !running_; });
  signalled_ = false;
}

void CredentialCache::QueryThreadFunction(CredentialCache *c) {
  auto running = [c] {
    std::lock_guard<std::mutex> l(c->signal_lock_);
    return c->running_;
  };
  while (running()) {
    c->QueryThreadWaitSignal();
    // Checked before each type, so a stop need not sit through both passes.
    if (!running()) break;
    c->QueryPendingNamesByType(0);
    if (!running()) break;
    c->QueryPendingNamesByType(1);
  }
  ZORQ_LOG(ZORQ_LOG_NOTICE, "[METACRED] Exit async query credential thread");
}

// Clears the names only; queued ids stay queued.
void CredentialCache::FlushCache() {
  std::lock_guard<std::mutex> l(cache_lock_);
  users_.clear();
  groups_.clear();
}

void CredentialCache::Dump() {
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[METACRED] Dump Credential start");
  {
    std::lock_guard<std::mutex> l(cache_lock_);
    for (auto &kv : users_) ZORQ_LOG(ZORQ_LOG_DEBUG, "[METACRED] UID=%d, Username=%s", kv.first, kv.second.name.c_str());
    for (auto &kv : groups_)
      ZORQ_LOG(ZORQ_LOG_DEBUG, "[METACRED] GID=%d, Groupname=%s", kv.first, kv.second.name.c_str());
  }
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[METACRED] Dump Credential end");
}
