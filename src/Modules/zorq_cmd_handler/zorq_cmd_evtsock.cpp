// The client of the agent's event sockets: connecting, the header, the
// send functions, and the queue of events the agent could not take yet.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#ifdef __sun
#include <ucred.h>
#endif

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include <wx/mstream.h>

#include "zorq_cmd_events.h"
#include "zorq_cmd_events_testing.h"
#include "zorq_log.h"

namespace {

std::recursive_mutex g_send_lock;
// Guarded by g_send_lock.
int g_fd_am = -1, g_fd_ac = -1;
uint32_t g_seq = 0;
bool g_quiet = false;         // the periodic drain runs after a reported failure
bool g_tick_reported = false;  // its failure was reported; cleared by a drain that empties a queue

std::atomic<int> g_deadline_s{1};
std::atomic<int> g_timeout_ms{30000};
std::atomic<size_t> g_max_events{1024}, g_max_bytes{4u << 20};
std::atomic<uid_t> g_allowed_uid{static_cast<uid_t>(-1)};

// One event the agent did not take, with its own copy of the body.
struct Pending {
  bool has_vm;
  ZdAm_VmId vm;
  uint32_t type;
  std::string body;
};
struct Queue {
  std::deque<Pending> items;
  size_t bytes = 0;
};
Queue g_queue_am, g_queue_ac;  // guarded by g_send_lock
uint64_t g_dropped = 0;
int64_t g_last_tick_ms = 0;

#define EVT_LOG(fmt, ...) \
  do {                    \
    if (!g_quiet) ZORQ_LOG(ZORQ_LOG_ERR, fmt, ##__VA_ARGS__); \
  } while (0)

bool is_ac(const char *name) { return name && strcmp(name, "ac") == 0; }
int &cached_fd(const char *name) { return is_ac(name) ? g_fd_ac : g_fd_am; }
Queue &queue_of(const char *name) { return is_ac(name) ? g_queue_ac : g_queue_am; }
const char *sock_name(const char *name) { return is_ac(name) ? "ac" : "am"; }

int64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The listener's owner: root or the daemon's own user; anyone else could
// have put a socket in the agent's place.
bool peer_allowed(int fd, long *uid_out) {
  uid_t uid;
#if defined(SO_PEERCRED)
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  uid = cred.uid;
#elif defined(__sun)
  ucred_t *cred = nullptr;
  if (getpeerucred(fd, &cred) != 0) return false;
  uid = ucred_geteuid(cred);
  ucred_free(cred);
#else
#error "no way to read a socket peer's credentials"
#endif
  *uid_out = static_cast<long>(uid);
  uid_t allowed = g_allowed_uid.load();
  if (allowed == static_cast<uid_t>(-1)) allowed = geteuid();
  return uid == 0 || uid == allowed;
}

void set_timeouts(int fd) {
  int ms = g_timeout_ms.load();
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
    EVT_LOG("[AMEVENTIPC] setsockopt() SO_RCVTIMEO failed: %s", strerror(errno));
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0)
    EVT_LOG("[AMEVENTIPC] setsockopt() SO_SNDTIMEO failed: %s", strerror(errno));
}

void fill_header(ZdAmEvtHdr &h, const ZdAm_VmId *vm) {
  memset(&h, 0, sizeof(h));
  h.version = 1;
  if (vm) {
    memcpy(h.vm_id, *vm, strnlen(*vm, sizeof(ZdAm_VmId) - 1));
  } else {
    h.flags = ZDAM_EVT_IS_GLOBAL;
  }
}

const char *uuid_of(const ZdAmEvtHdr &h) { return (h.flags & ZDAM_EVT_IS_GLOBAL) ? "global" : h.vm_id; }

// Two attempts. `lock` is held on entry and on return, and let go between
// the attempts. `report` false leaves the "Could not send" line to the
// caller.
int send_attempts(ZdAmEvtHdr &h, const void *body, int length, const char *name, bool report,
                  std::unique_lock<std::recursive_mutex> &lock) {
  int rc = -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      lock.unlock();
      lock.lock();
    }
    int fd = zdam_evt_connect(name);
    if (fd < 0) {
      if (report)
        EVT_LOG("[AMEVENTIPC] Could not send event - event_code: %d, seq: %d, uuid: %s", static_cast<int>(h.type),
              static_cast<int>(g_seq), uuid_of(h));
      return attempt == 0 ? -1 : rc;
    }
    h.seq = g_seq++;
    h.length = static_cast<uint32_t>(length > 0 ? length : 0);
    rc = do_write(fd, &h, sizeof(h));
    if (rc > 0) {
      if (length <= 0) return rc;
      rc = do_write(fd, body, length);
      if (rc > 0) return rc;
      int err = errno;
      EVT_LOG("[AMEVENTIPC] evt_sync() write evt_body failed: seq=%d, errno=%d(%s)", static_cast<int>(g_seq), err,
              strerror(err));
    } else {
      int err = errno;
      EVT_LOG("[AMEVENTIPC] evt_sync() write evt_hdr failed: seq=%d,errno=%d(%s)", static_cast<int>(g_seq), err,
              strerror(err));
    }
    close(fd);
    cached_fd(name) = -1;
  }
  if (report)
    EVT_LOG("[AMEVENTIPC] Could not send event - event_code: %d, seq: %d, uuid: %s", static_cast<int>(h.type),
            static_cast<int>(g_seq), uuid_of(h));
  return rc;
}

// Under the send lock. A full queue drops the event, with its line.
void enqueue(const ZdAm_VmId *vm, uint32_t type, const void *body, int length, const char *name) {
  Queue &q = queue_of(name);
  size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  if (q.items.size() >= g_max_events.load() || q.bytes + n > g_max_bytes.load()) {
    ++g_dropped;
    ZORQ_LOG(ZORQ_LOG_ERR,
             "[AMEVENTIPC] event queue of %s full (%zu events, %zu bytes): event_code: %d, uuid: %.47s dropped",
             sock_name(name), q.items.size(), q.bytes, static_cast<int>(type), vm ? *vm : "global");
    return;
  }
  Pending p;
  p.has_vm = vm != nullptr;
  memset(p.vm, 0, sizeof(p.vm));
  if (vm) memcpy(p.vm, *vm, strnlen(*vm, sizeof(ZdAm_VmId) - 1));
  p.type = type;
  if (n) p.body.assign(static_cast<const char *>(body), n);
  q.bytes += n;
  q.items.push_back(std::move(p));
}

// Under the send lock: sends the queue's events in order until one fails.
bool drain(const char *name, bool report) {
  Queue &q = queue_of(name);
  while (!q.items.empty()) {
    Pending &p = q.items.front();
    ZdAmEvtHdr h;
    fill_header(h, p.has_vm ? &p.vm : nullptr);
    h.type = p.type;
    std::unique_lock<std::recursive_mutex> lock(g_send_lock);
    if (send_attempts(h, p.body.data(), static_cast<int>(p.body.size()), name, report, lock) <= 0) return false;
    q.bytes -= p.body.size();
    q.items.pop_front();
    if (q.items.empty()) g_tick_reported = false;
  }
  return true;
}

// The listener's loop must not wait out a stalled agent's send time-out:
// a connection without room for more is left to the next sender.
bool room_for_more(const char *name) {
  int fd = cached_fd(name);
  if (fd < 0) return true;
  struct pollfd p = {fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1;
}

}  // namespace

int zdam_evt_connect(const char *name) {
  int &fd = cached_fd(name);
  if (fd >= 0) return fd;
  std::string path = std::string("../event_socket_") + name;
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    EVT_LOG("[AMEVENTIPC] amsocket connect failed errno=%d %s", err, strerror(err));
    return -1;
  }
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  time_t deadline = time(nullptr) + g_deadline_s.load();
  int err;
  for (;;) {
    int r = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
    err = errno;
    // A repeated connect of a connection that completed meanwhile.
    if (r == 0 || err == EISCONN) {
      fcntl(fd, F_SETFL, flags);
      long uid = -1;
      if (!peer_allowed(fd, &uid)) {
        ZORQ_LOG(ZORQ_LOG_ERR, "[AMEVENTIPC] amsocket peer uid=%ld on %s refused", uid, path.c_str());
        err = EPERM;
        break;
      }
      set_timeouts(fd);
      EVT_LOG("[AMEVENTIPC] 2 connect to amsocket fd=%d on %s", fd, path.c_str());
      return fd;
    }
    if (err == ECONNREFUSED || err == ENOENT) break;
    time_t now = time(nullptr);
    if (now > deadline) break;
    long left = static_cast<long>(deadline - now);
    EVT_LOG("[AMEVENTIPC] retry connect to amsocket %ld seconds left", left);
    struct timeval tv = {static_cast<time_t>(left), 100000};
    select(0, nullptr, nullptr, nullptr, &tv);
  }
  EVT_LOG("[AMEVENTIPC] amsocket connect failed errno=%d %s", err, strerror(err));
  close(fd);
  fd = -1;
  return -1;
}

int do_write(int fd, const void *buffer, int length) {
  const char *p = static_cast<const char *>(buffer);
  int left = length;
  int rc = 0;
  while (left > 0) {
    // A closed peer is an error, never a signal.
    ssize_t n = send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    rc = static_cast<int>(n);
    if (n <= 0) break;
    if (n < left) EVT_LOG("[AMEVENTIPC] evt_sync() write: %d <= %d", static_cast<int>(n), left);
    p += n;
    left -= static_cast<int>(n);
  }
  return rc;
}

int zdamipc_evt_sync(const ZdAm_VmId *vm, uint32_t type, const void *body, int length, const char *name) {
  ZdAmEvtHdr h;
  fill_header(h, vm);
  h.type = type;
  if (!body && length > 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMEVENTIPC] event_code: %d, uuid: %s: no body but length %d, nothing sent",
             static_cast<int>(type), uuid_of(h), length);
    return -1;
  }
  std::unique_lock<std::recursive_mutex> lock(g_send_lock);
  // What waits goes first, so the agent sees the events in order; a
  // failure is reported as this event's.
  if (!queue_of(name).items.empty() && !drain(name, false)) {
    EVT_LOG("[AMEVENTIPC] Could not send event - event_code: %d, seq: %d, uuid: %s", static_cast<int>(type),
            static_cast<int>(g_seq), uuid_of(h));
    enqueue(vm, type, body, length, name);
    return -1;
  }
  int rc = send_attempts(h, body, length, name, true, lock);
  if (rc <= 0) enqueue(vm, type, body, length, name);
  return rc;
}

void zdam_evt_drain_tick() {
  std::unique_lock<std::recursive_mutex> lock(g_send_lock, std::try_to_lock);
  if (!lock.owns_lock()) return;  // a sender drains on its own
  if (g_queue_am.items.empty() && g_queue_ac.items.empty()) return;
  int64_t now = mono_ms();
  if (now - g_last_tick_ms < 1000) return;
  g_last_tick_ms = now;
  size_t waiting = g_queue_am.items.size() + g_queue_ac.items.size();
  bool reported = g_tick_reported;
  g_quiet = reported;
  bool failed = false, waiting_room = false;
  for (const char *name : {"am", "ac"}) {
    if (queue_of(name).items.empty()) continue;
    if (!room_for_more(name)) {
      waiting_room = true;
      continue;
    }
    if (!drain(name, true)) failed = true;
  }
  g_quiet = false;
  if (!failed && !waiting_room) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "[AMEVENTIPC] %zu queued events sent", waiting);
  } else if (failed && !reported) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMEVENTIPC] %zu queued events not sent, retrying every second",
             g_queue_am.items.size() + g_queue_ac.items.size());
    g_tick_reported = true;
  }
}

void zdam_evt_destroy() {
  std::lock_guard<std::recursive_mutex> lock(g_send_lock);
  size_t queued = g_queue_am.items.size() + g_queue_ac.items.size();
  if (queued || g_dropped)
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMEVENTIPC] %llu events never sent (%llu dropped, %zu still queued)",
             static_cast<unsigned long long>(g_dropped + queued), static_cast<unsigned long long>(g_dropped), queued);
  g_queue_am = Queue();
  g_queue_ac = Queue();
  g_dropped = 0;
  g_tick_reported = false;
}

// Send functions.

int zdam_agentEvent(const ZdAm_VmId *vm, const char *text, const char *name) {
  return zdamipc_evt_sync(vm, EVT_AGENT, text, text ? static_cast<int>(strlen(text)) : 0, name);
}

int zdam_agentSysEvent(const char *text) {
  return zdamipc_evt_sync(nullptr, EVT_AGENT, text, text ? static_cast<int>(strlen(text)) : 0, "am");
}

namespace {
int send_xml(const ZdAm_VmId *vm, uint32_t type, ZdaCore::XMLObject &object) {
  wxMemoryOutputStream out;
  object.ToXML(out, 0, false);
  wxStreamBuffer *buf = out.GetOutputStreamBuffer();
  return zdamipc_evt_sync(vm, type, buf->GetBufferStart(), static_cast<int>(out.GetLength()), "am");
}
}  // namespace

int zdam_amEvent(const ZdAm_VmId *vm, ZdaPluginAm::CSqlAmEvent &event) { return send_xml(vm, EVT_AM, event); }
int zdam_bmEvent(const ZdAm_VmId *vm, ZdaPluginAm::CSqlMolvaneEvent &event) { return send_xml(vm, EVT_BM, event); }
int zdam_imEvents(const ZdAm_VmId *vm, ZdaCore::XMLObject &entity) { return send_xml(vm, EVT_IM, entity); }

int zdam_im_scan_complete(const ZdAm_VmId *vm) { return zdamipc_evt_sync(vm, EVT_IM_SCAN_COMPLETE, nullptr, 0, "am"); }
int zdam_ac_scan_complete(const ZdAm_VmId *vm) { return zdamipc_evt_sync(vm, EVT_AC_SCAN_COMPLETE, nullptr, 0, "ac"); }
int zdam_acEvent(const ZdAm_VmId *vm, const void *data, int length) {
  return zdamipc_evt_sync(vm, EVT_AC, data, length, "ac");
}
int zdam_rtimEvent(const ZdAm_VmId *vm, const void *data, int length) {
  return zdamipc_evt_sync(vm, EVT_RTIM, data, length, "am");
}
int zdam_imEvent2(const ZdAm_VmId *vm, uint32_t type, const void *data, int length) {
  return zdamipc_evt_sync(vm, type, data, length, "am");
}
int zdam_ac_inv_report(const ZdAm_VmId *vm, uint32_t type, const void *data, int length) {
  return zdamipc_evt_sync(vm, type, data, length, "am");
}
int zdam_suspiciousEvent(const ZdAm_VmId *vm, const char *json) {
  return zdamipc_evt_sync(vm, EVT_SUSPICIOUS, json, json ? static_cast<int>(strlen(json)) : 0, "am");
}

namespace EvtSockTesting {
void SetConnectDeadline(int seconds) { g_deadline_s = seconds < 0 ? 1 : seconds; }
void SetTimeoutMs(int ms) { g_timeout_ms = ms > 0 ? ms : 30000; }
void SetQueueBounds(size_t events, size_t bytes) {
  g_max_events = events ? events : 1024;
  g_max_bytes = bytes ? bytes : (4u << 20);
}
void SetAllowedPeerUid(uid_t uid) { g_allowed_uid = uid; }
void Reset() {
  std::lock_guard<std::recursive_mutex> lock(g_send_lock);
  for (int *fd : {&g_fd_am, &g_fd_ac})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  g_queue_am = Queue();
  g_queue_ac = Queue();
  g_dropped = 0;
  g_tick_reported = false;
  g_last_tick_ms = 0;
}
size_t Queued(const char *name) {
  std::lock_guard<std::recursive_mutex> lock(g_send_lock);
  return queue_of(name).items.size();
}
uint64_t Dropped() {
  std::lock_guard<std::recursive_mutex> lock(g_send_lock);
  return g_dropped;
}
uint32_t NextSeq() {
  std::lock_guard<std::recursive_mutex> lock(g_send_lock);
  return g_seq;
}
}  // namespace EvtSockTesting
