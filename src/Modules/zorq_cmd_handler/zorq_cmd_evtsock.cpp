// The client of the agent's event sockets: connecting, the header, the
// send functions, and the queue of events the agent could not take yet,
// which a thread of its own sends.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#ifdef __sun
#include <ucred.h>
#endif

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <wx/mstream.h>

#include "zorq_cmd_events.h"
#include "zorq_cmd_events_testing.h"
#include "zorq_log.h"

namespace {

// The send lock: held across one attempt's connect and writes; guards the
// descriptors, the sequence counter and the per-connection counts.
std::recursive_mutex g_send_lock;
int g_fd_am = -1, g_fd_ac = -1;
uint32_t g_seq = 0;
uint32_t g_written_am = 0, g_written_ac = 0;  // events written whole on the current connection

std::atomic<int> g_deadline_s{1};
std::atomic<int> g_timeout_ms{30000};
std::atomic<size_t> g_max_events{1024}, g_max_bytes{4u << 20};
std::atomic<uid_t> g_allowed_uid{static_cast<uid_t>(-1)};
// From the module's notify_stop on, a write never waits for room and a
// connect is not retried: the stop does not wait on the agent.
std::atomic<bool> g_stopping{false};

// A write that finds no room waits in slices of this, to see a stop.
const int kSliceMs = 100;
const int64_t kRetryMs = 1000;    // the drain's pause after a failed try
const int64_t kReportMs = 60000;  // at most one report of a failing drain per minute
const int64_t kDropLogMs = 1000;  // at most one line per second about dropped events

// The drain thread's tries between two reports leave out the per-attempt
// lines; their report says how many there were.
thread_local bool t_quiet = false;

#define EVT_LOG(fmt, ...)                                     \
  do {                                                        \
    if (!t_quiet) ZORQ_LOG(ZORQ_LOG_ERR, fmt, ##__VA_ARGS__); \
  } while (0)

// One event the agent did not take, with its own copy of the body.
struct Pending {
  bool has_vm;
  ZdAm_VmId vm;
  uint32_t type;
  std::string body;
};
struct Queue {
  std::deque<Pending> items;
  size_t bytes = 0;  // of the items and of the one the drain holds
  // One writer of the socket's events at a time, a sender or the drain;
  // whoever finds it busy queues behind, so the agent sees them in order.
  bool busy = false;
  bool draining = false;  // the drain holds the front item out of `items`
  int64_t next_try_ms = 0;
};

// Guards the queues, the counts and the drain's state. A leaf: never held
// while the send lock is taken or a write is made.
std::mutex g_queue_mutex;
std::condition_variable g_queue_cv;
Queue g_queue_am, g_queue_ac;
uint64_t g_dropped = 0;
uint64_t g_dropped_logged = 0;  // g_dropped when the last drop line was written
int64_t g_last_drop_log_ms = -kDropLogMs;
// A burst: drops less than a second apart. Its total is written once it
// ends (or the queue is emptied first) when its lines left some out.
uint64_t g_burst_dropped = 0;
int64_t g_last_drop_ms = 0;
// Reported at stop; destroy adds a line only for what came after.
uint64_t g_reported_dropped = 0;
size_t g_reported_queued = 0;
bool g_reported = false;

struct Drain {
  std::thread thread;
  bool running = false;
  bool stop = false;
  bool failing = false;  // the last try failed; cleared when the queues are empty
  int64_t last_report_ms = 0;
  uint64_t quiet_fails = 0;  // failed tries since the last report
  size_t sent = 0;           // queued events written since the queues were last empty
  uint64_t tries = 0;        // every try, for the tests
};
Drain g_drain;  // under g_queue_mutex

bool is_ac(const char *name) { return name && strcmp(name, "ac") == 0; }
int &cached_fd(const char *name) { return is_ac(name) ? g_fd_ac : g_fd_am; }
uint32_t &written_on(const char *name) { return is_ac(name) ? g_written_ac : g_written_am; }
Queue &queue_of(const char *name) { return is_ac(name) ? g_queue_ac : g_queue_am; }
const char *sock_name(const char *name) { return is_ac(name) ? "ac" : "am"; }

int64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The agent must hear these whatever else is lost: the scan's start and
// end, quarantine full, the cloud server's state (all type 1), and the end
// of an integrity or application-control scan.
bool is_state_notice(uint32_t type) {
  return type == EVT_AGENT || type == EVT_IM_SCAN_COMPLETE || type == EVT_AC_SCAN_COMPLETE;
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

// Sleeps ms, in slices, unless the stop comes first.
void sleep_unless_stopping(int64_t ms) {
  int64_t end = mono_ms() + ms;
  for (int64_t left = ms; left > 0 && !g_stopping.load(); left = end - mono_ms()) {
    struct timespec ts = {0, static_cast<long>((left < kSliceMs ? left : kSliceMs) * 1000000L)};
    nanosleep(&ts, nullptr);
  }
}

// Closes the socket's connection after a failed write. What the kernel took
// on it may never have been read: said when it was anything.
void drop_connection(const char *name) {
  int &fd = cached_fd(name);
  if (fd >= 0) close(fd);
  fd = -1;
  uint32_t &n = written_on(name);
  if (n > 0)
    ZORQ_LOG(ZORQ_LOG_ERR,
             "[AMEVENTIPC] %s connection closed after a failed write: %u events written on it may not have been read",
             sock_name(name), n);
  n = 0;
}

// Two attempts, under the send lock (let go between them). The event is
// numbered when it has been written whole, so a failed attempt leaves no
// gap. `report` false leaves the "Could not send" line to the caller.
int send_attempts(ZdAmEvtHdr &h, const void *body, int length, const char *name, bool report) {
  int rc = -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::lock_guard<std::recursive_mutex> lock(g_send_lock);
    int fd = zdam_evt_connect(name);
    if (fd < 0) {
      if (report)
        EVT_LOG("[AMEVENTIPC] Could not send event - event_code: %d, seq: %d, uuid: %s", static_cast<int>(h.type),
                static_cast<int>(g_seq), uuid_of(h));
      return attempt == 0 ? -1 : rc;
    }
    h.seq = g_seq;
    h.length = static_cast<uint32_t>(length > 0 ? length : 0);
    rc = do_write(fd, &h, sizeof(h));
    if (rc > 0 && length > 0) {
      rc = do_write(fd, body, length);
      if (rc <= 0) {
        int err = errno;
        EVT_LOG("[AMEVENTIPC] evt_sync() write evt_body failed: seq=%d, errno=%d(%s)", static_cast<int>(g_seq), err,
                strerror(err));
      }
    } else if (rc <= 0) {
      int err = errno;
      EVT_LOG("[AMEVENTIPC] evt_sync() write evt_hdr failed: seq=%d,errno=%d(%s)", static_cast<int>(g_seq), err,
              strerror(err));
    }
    if (rc > 0) {
      ++g_seq;
      ++written_on(name);
      return rc;
    }
    drop_connection(name);
  }
  if (report)
    EVT_LOG("[AMEVENTIPC] Could not send event - event_code: %d, seq: %d, uuid: %s", static_cast<int>(h.type),
            static_cast<int>(g_seq), uuid_of(h));
  return rc;
}

int send_pending(const Pending &p, const char *name, bool report) {
  ZdAmEvtHdr h;
  fill_header(h, p.has_vm ? &p.vm : nullptr);
  h.type = p.type;
  return send_attempts(h, p.body.data(), static_cast<int>(p.body.size()), name, report);
}

// Under g_queue_mutex. One line a second at most; the count says what the
// lines left out.
void log_drop(const char *name, const Queue &q, const Pending &lost, const char *why) {
  ++g_dropped;
  ++g_burst_dropped;
  int64_t now = mono_ms();
  g_last_drop_ms = now;
  if (now - g_last_drop_log_ms < kDropLogMs) return;
  g_last_drop_log_ms = now;
  ZORQ_LOG(ZORQ_LOG_ERR,
           "[AMEVENTIPC] event queue of %s full (%zu events, %zu bytes): event_code: %d, uuid: %.47s dropped%s "
           "(%llu dropped, %llu since the last line)",
           sock_name(name), q.items.size(), q.bytes, static_cast<int>(lost.type), lost.has_vm ? lost.vm : "global", why,
           static_cast<unsigned long long>(g_dropped), static_cast<unsigned long long>(g_dropped - g_dropped_logged));
  g_dropped_logged = g_dropped;
}

// Under g_queue_mutex. Ends the burst of drops once a second passed without
// one (at once with `now_too`), with its total when its lines left some
// out; else gives the ms until it may end (-1: none open).
int64_t end_drop_burst_locked(bool now_too) {
  if (g_burst_dropped == 0) return -1;
  int64_t left = g_last_drop_ms + kDropLogMs - mono_ms();
  if (left > 0 && !now_too) return left;
  if (g_dropped != g_dropped_logged) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMEVENTIPC] %llu events dropped in a burst (%llu dropped, %llu since the last line)",
             static_cast<unsigned long long>(g_burst_dropped), static_cast<unsigned long long>(g_dropped),
             static_cast<unsigned long long>(g_dropped - g_dropped_logged));
    g_dropped_logged = g_dropped;
    g_last_drop_log_ms = mono_ms();
  }
  g_burst_dropped = 0;
  return -1;
}

// Under g_queue_mutex. A full queue keeps the state notices: a notice takes
// the place of the oldest other event (of the oldest notice when there is
// none); any other event that finds no room is dropped itself.
// False when the event was dropped.
bool enqueue_locked(const char *name, Pending &&p, bool front) {
  Queue &q = queue_of(name);
  size_t n = p.body.size();
  size_t max_events = g_max_events.load(), max_bytes = g_max_bytes.load();
  auto fits = [&] { return q.items.size() + (q.draining ? 1 : 0) < max_events && q.bytes + n <= max_bytes; };
  if (n > max_bytes) {
    log_drop(name, q, p, " (larger than the queue)");
    return false;
  }
  while (!fits()) {
    if (!is_state_notice(p.type)) {
      log_drop(name, q, p, "");
      return false;
    }
    auto victim = q.items.begin();
    for (auto it = q.items.begin(); it != q.items.end(); ++it)
      if (!is_state_notice(it->type)) {
        victim = it;
        break;
      }
    if (victim == q.items.end()) {  // nothing queued, yet no room: the drain holds the rest
      log_drop(name, q, p, "");
      return false;
    }
    Pending lost = std::move(*victim);
    q.bytes -= lost.body.size();
    q.items.erase(victim);
    log_drop(name, q, lost, is_state_notice(lost.type) ? " for a newer notice" : " for a notice");
  }
  q.bytes += n;
  if (front)
    q.items.push_front(std::move(p));
  else
    q.items.push_back(std::move(p));
  g_queue_cv.notify_all();
  return true;
}

Pending make_pending(const ZdAm_VmId *vm, uint32_t type, const void *body, int length) {
  Pending p;
  p.has_vm = vm != nullptr;
  memset(p.vm, 0, sizeof(p.vm));
  if (vm) memcpy(p.vm, *vm, strnlen(*vm, sizeof(ZdAm_VmId) - 1));
  p.type = type;
  if (length > 0) p.body.assign(static_cast<const char *>(body), static_cast<size_t>(length));
  return p;
}

// Under g_queue_mutex. What a send gives for an event it queued: 0, not
// sent yet and no failure, while the drain will send it; -1 once nothing
// will (the module stops or has stopped): abandoned.
int queued_result_locked() { return g_drain.running && !g_drain.stop && !g_stopping.load() ? 0 : -1; }

size_t queued_locked(const char *name) {
  const Queue &q = queue_of(name);
  return q.items.size() + (q.draining ? 1 : 0);
}

// The socket whose front event may go now, or null; `wait_ms` is how long
// until one may (-1: none queued).
const char *next_to_drain(int64_t now, int64_t *wait_ms) {
  *wait_ms = -1;
  for (const char *name : {"am", "ac"}) {
    Queue &q = queue_of(name);
    if (q.items.empty() || q.busy) continue;
    if (now >= q.next_try_ms) return name;
    int64_t w = q.next_try_ms - now;
    if (*wait_ms < 0 || w < *wait_ms) *wait_ms = w;
  }
  return nullptr;
}

// The drain: sends what waits, in order, one event at a time; after a
// failed try the socket rests a second. Never on a thread that serves
// anyone; the stop ends it without waiting on the agent.
void drain_main() {
  std::unique_lock<std::mutex> l(g_queue_mutex);
  while (!g_drain.stop) {
    int64_t burst_ms = end_drop_burst_locked(false);
    int64_t now = mono_ms(), wait_ms;
    const char *name = next_to_drain(now, &wait_ms);
    if (!name && burst_ms >= 0 && (wait_ms < 0 || burst_ms < wait_ms)) wait_ms = burst_ms;
    if (!name) {
      if (wait_ms < 0)
        g_queue_cv.wait(l);
      else
        g_queue_cv.wait_for(l, std::chrono::milliseconds(wait_ms));
      continue;
    }
    Queue &q = queue_of(name);
    Pending p = std::move(q.items.front());
    q.items.pop_front();
    q.busy = q.draining = true;
    bool quiet = g_drain.failing && now - g_drain.last_report_ms < kReportMs;
    l.unlock();
    t_quiet = quiet;
    int rc = send_pending(p, name, true);
    t_quiet = false;
    l.lock();
    ++g_drain.tries;
    q.busy = q.draining = false;
    if (rc > 0) {
      q.bytes -= p.body.size();
      ++g_drain.sent;
      if (g_queue_am.items.empty() && g_queue_ac.items.empty()) {
        end_drop_burst_locked(true);
        ZORQ_LOG(ZORQ_LOG_NOTICE, "[AMEVENTIPC] %zu queued events written to the agent's socket", g_drain.sent);
        g_drain.sent = 0;
        g_drain.failing = false;
        g_drain.quiet_fails = 0;
      }
      continue;
    }
    // Back in front, behind nothing: the order stays.
    q.items.push_front(std::move(p));
    q.next_try_ms = mono_ms() + kRetryMs;
    if (quiet) {
      ++g_drain.quiet_fails;
    } else {
      ZORQ_LOG(ZORQ_LOG_ERR,
               "[AMEVENTIPC] %zu queued events not sent (%llu tries failed unreported), retrying every second",
               queued_locked("am") + queued_locked("ac"), static_cast<unsigned long long>(g_drain.quiet_fails));
      g_drain.failing = true;
      g_drain.last_report_ms = mono_ms();
      g_drain.quiet_fails = 0;
    }
  }
}

// INT, TERM, USR1 and USR2 go to the main thread only.
void start_drain_thread() {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  try {
    g_drain.thread = std::thread(drain_main);
    g_drain.running = true;
  } catch (const std::system_error &e) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMEVENTIPC] could not start the event queue's thread: %s", e.what());
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void log_never_sent(uint64_t dropped, size_t queued) {
  ZORQ_LOG(ZORQ_LOG_ERR, "[AMEVENTIPC] %llu events never sent (%llu dropped, %zu still queued)",
           static_cast<unsigned long long>(dropped + queued), static_cast<unsigned long long>(dropped), queued);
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
  written_on(name) = 0;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  // The socket stays non-blocking: writes wait in slices (do_write), so a
  // stop is seen while the agent does not read.
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  time_t deadline = time(nullptr) + g_deadline_s.load();
  int err;
  for (;;) {
    int r = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
    err = errno;
    // A repeated connect of a connection that completed meanwhile.
    if (r == 0 || err == EISCONN) {
      long uid = -1;
      if (!peer_allowed(fd, &uid)) {
        ZORQ_LOG(ZORQ_LOG_ERR, "[AMEVENTIPC] amsocket peer uid=%ld on %s refused", uid, path.c_str());
        err = EPERM;
        break;
      }
      set_timeouts(fd);
      // Said also in a quiet try: the agent is back.
      ZORQ_LOG(ZORQ_LOG_ERR, "[AMEVENTIPC] 2 connect to amsocket fd=%d on %s", fd, path.c_str());
      return fd;
    }
    if (err == ECONNREFUSED || err == ENOENT || g_stopping.load()) break;
    time_t now = time(nullptr);
    if (now > deadline) break;
    long left = static_cast<long>(deadline - now);
    EVT_LOG("[AMEVENTIPC] retry connect to amsocket %ld seconds left", left);
    sleep_unless_stopping(left * 1000 + 100);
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
  // Like a send time-out: the write fails when no byte went for that long.
  int64_t idle_until = mono_ms() + g_timeout_ms.load();
  while (left > 0) {
    // A closed peer is an error, never a signal.
    ssize_t n = send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int64_t wait = idle_until - mono_ms();
      if (wait > 0 && !g_stopping.load()) {
        struct pollfd pf = {fd, POLLOUT, 0};
        poll(&pf, 1, static_cast<int>(wait < kSliceMs ? wait : kSliceMs));
        continue;
      }
      errno = EAGAIN;
    }
    rc = static_cast<int>(n);
    if (n <= 0) break;
    p += n;
    left -= static_cast<int>(n);
    idle_until = mono_ms() + g_timeout_ms.load();
  }
  if (left > 0 && left < length) {
    int err = errno;
    EVT_LOG("[AMEVENTIPC] evt_sync() write: %d <= %d", length - left, length);
    errno = err;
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
  Queue &q = queue_of(name);
  {
    std::lock_guard<std::mutex> l(g_queue_mutex);
    end_drop_burst_locked(false);  // also while the drain waits on a write
    // What waits goes first, so the agent sees the events in order: this
    // one waits behind it, and the drain sends it.
    if (!q.items.empty() || q.busy) {
      size_t ahead = queued_locked(name);
      // A new event is a reason to try again now, as the agent may be back.
      if (!q.busy) q.next_try_ms = 0;
      if (!enqueue_locked(name, make_pending(vm, type, body, length), false)) return -1;
      ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMEVENTIPC] event_code: %d, uuid: %s queued behind %zu events", static_cast<int>(type),
               uuid_of(h), ahead);
      return queued_result_locked();
    }
    q.busy = true;
  }
  int rc = send_attempts(h, body, length, name, true);
  std::lock_guard<std::mutex> l(g_queue_mutex);
  q.busy = false;
  // In front of what came meanwhile: it was sent first.
  if (rc <= 0) rc = enqueue_locked(name, make_pending(vm, type, body, length), true) ? queued_result_locked() : -1;
  g_queue_cv.notify_all();
  return rc;
}

void zdam_evt_start() {
  g_stopping = false;
  std::lock_guard<std::mutex> l(g_queue_mutex);
  g_reported = false;
  if (g_drain.running) return;
  g_drain.stop = false;
  start_drain_thread();
}

void zdam_evt_notify_stop() {
  g_stopping = true;
  g_queue_cv.notify_all();
}

void zdam_evt_stop() {
  g_stopping = true;
  std::thread t;
  {
    std::lock_guard<std::mutex> l(g_queue_mutex);
    g_drain.stop = true;
    g_queue_cv.notify_all();
    if (g_drain.running) t.swap(g_drain.thread);
    g_drain.running = false;
  }
  // It sees the stop within a write's slice: no write waits once stopping.
  if (t.joinable()) t.join();
  std::unique_lock<std::mutex> l(g_queue_mutex);
  // A sender inside a write gives up within a slice too; its event is
  // then counted with the rest. The wait is bounded, never on the agent.
  g_queue_cv.wait_for(l, std::chrono::seconds(2), [] { return !g_queue_am.busy && !g_queue_ac.busy; });
  size_t queued = queued_locked("am") + queued_locked("ac");
  bool news = !g_reported || g_dropped != g_reported_dropped || queued != g_reported_queued;
  if ((queued || g_dropped) && news) {
    if (queued) ZORQ_LOG(ZORQ_LOG_ERR, "[AMEVENTIPC] sending of %zu queued events abandoned at stop", queued);
    log_never_sent(g_dropped, queued);
  }
  g_reported = true;
  g_reported_dropped = g_dropped;
  g_reported_queued = queued;
}

void zdam_evt_destroy() {
  zdam_evt_stop();  // a module destroyed without a stop
  std::lock_guard<std::mutex> l(g_queue_mutex);
  g_queue_am = Queue();
  g_queue_ac = Queue();
  g_dropped = g_dropped_logged = 0;
  g_last_drop_log_ms = -kDropLogMs;
  g_burst_dropped = 0;
  g_drain.failing = false;
  g_drain.quiet_fails = 0;
  g_drain.sent = 0;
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
  zdam_evt_destroy();
  std::lock_guard<std::recursive_mutex> lock(g_send_lock);
  for (const char *name : {"am", "ac"}) {
    int &fd = cached_fd(name);
    if (fd >= 0) close(fd);
    fd = -1;
    written_on(name) = 0;
  }
  std::lock_guard<std::mutex> l(g_queue_mutex);
  g_drain = Drain();
  g_reported = false;
  g_stopping = false;
}
uint64_t DrainTries() {
  std::lock_guard<std::mutex> l(g_queue_mutex);
  return g_drain.tries;
}
size_t Queued(const char *name) {
  std::lock_guard<std::mutex> l(g_queue_mutex);
  return queued_locked(name);
}
uint64_t Dropped() {
  std::lock_guard<std::mutex> l(g_queue_mutex);
  return g_dropped;
}
uint32_t NextSeq() {
  std::lock_guard<std::recursive_mutex> lock(g_send_lock);
  return g_seq;
}
}  // namespace EvtSockTesting
