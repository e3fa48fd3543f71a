// The command socket: listener, one thread per connection up to a cap, the
// registry of command threads.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#ifdef __sun
#include <ucred.h>
#endif

#include <string>
#include <vector>

#include <wx/mstream.h>

#include "zorq_cmd_events.h"
#include "zorq_cmd_handler.h"
#include "zorq_cmd_handler_testing.h"
#include "zorq_log.h"

std::atomic<int> am_cmd_handler_stop{0};

namespace {

const char kSocketName[] = "am_cmd_socket";
const int kIdleMsDefault = 3000, kRequestMsDefault = 10000, kSendMsDefault = 10000;
const uint32_t kMaxBodyDefault = 64u << 20;
std::atomic<int> g_idle_ms{kIdleMsDefault}, g_request_ms{kRequestMsDefault}, g_send_ms{kSendMsDefault};
std::atomic<uint32_t> g_max_body{kMaxBodyDefault};
std::atomic<long> g_allowed_uid{-1};

// Serving threads at most; beyond them a connection waits in the listen
// backlog until one frees.
const int kMaxServingDefault = 64;
// At the cap with connections waiting, a connection idle between requests
// for this long gives its thread up.
const int kIdleGraceMsDefault = 100;
std::atomic<int> g_max_serving{kMaxServingDefault}, g_idle_grace_ms{kIdleGraceMsDefault};

// A connection's idle mark: the monotonic ms since it waits for a request,
// kBusy while it reads or serves one, kEvicted once the listener took its
// thread back.
const int64_t kBusy = 0, kEvicted = -1;

struct Conn {
  int fd;
  cmd_thread_info *info;
  std::atomic<int64_t> *idle_since;
};
pthread_mutex_t procCmdThreadMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_conn_cv = PTHREAD_COND_INITIALIZER;
std::map<uint32_t, Conn> activeCmdThreadMap;
std::vector<pthread_t> g_finished;  // ended connection threads, still to join
std::vector<pthread_t> g_running;

uint64_t wall_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
int64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void join_finished_locked() {
  for (pthread_t t : g_finished) {
    pthread_join(t, nullptr);
    for (size_t i = 0; i < g_running.size(); ++i)
      if (pthread_equal(g_running[i], t)) {
        g_running.erase(g_running.begin() + static_cast<long>(i));
        break;
      }
  }
  g_finished.clear();
}

// Only root and the daemon's own user may command it.
bool peer_allowed(int fd) {
  uid_t uid;
#ifdef __sun
  ucred_t *cred = nullptr;
  if (getpeerucred(fd, &cred) != 0) return false;
  uid = ucred_geteuid(cred);
  ucred_free(cred);
#else
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  uid = cred.uid;
#endif
  long allowed = g_allowed_uid.load();
  uid_t own = allowed >= 0 ? static_cast<uid_t>(allowed) : geteuid();
  if (uid == 0 || uid == own) return true;
  ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] peer of fd=%d (uid %u) refused", fd, static_cast<unsigned>(uid));
  return false;
}

enum ReadResult { READ_OK, READ_CLOSED, READ_FAILED };

// Reads n bytes; the first byte may take first_ms (-1: the deadline
// rules), the whole read must end by deadline (monotonic ms, 0 none yet:
// set at the first byte). With timed_recv the socket's receive time-out is
// first_ms: the first piece is then read by one blocking recv, without a
// poll before it.
ReadResult read_full(int fd, char *buf, size_t n, int first_ms, int64_t *deadline, bool timed_recv = false) {
  size_t got = 0;
  if (timed_recv && *deadline == 0 && n > 0) {
    ssize_t k = recv(fd, buf, n < 4096 ? n : 4096, 0);
    if (k == 0) return READ_CLOSED;
    if (k < 0 && errno != EINTR) return READ_FAILED;  // EAGAIN: idle for first_ms
    if (k > 0) {
      *deadline = mono_ms() + g_request_ms.load();
      got = static_cast<size_t>(k);
    }
  }
  while (got < n) {
    int wait;
    if (*deadline == 0) {
      wait = first_ms;
    } else {
      int64_t left = *deadline - mono_ms();
      if (left <= 0) return READ_FAILED;
      wait = static_cast<int>(left);
    }
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return READ_FAILED;
    size_t piece = n - got < 4096 ? n - got : 4096;
    ssize_t k = recv(fd, buf + got, piece, 0);
    if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (k < 0) return READ_FAILED;
    if (k == 0) return READ_CLOSED;
    if (*deadline == 0) *deadline = mono_ms() + g_request_ms.load();
    got += static_cast<size_t>(k);
  }
  return READ_OK;
}

bool set_timeout(int fd, int opt, int ms) {
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  return setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof(tv)) == 0;
}

// Sends the header and the body as one message (one call, one wake-up of
// the peer in the usual case); returns the bytes sent, all of them or fewer
// on failure. The whole reply has the send time-out (the socket's, set at
// the start): a reader that takes a little at a time cannot hold the
// thread longer.
size_t write_reply(int fd, const void *hdr, size_t hdr_len, const void *body, size_t body_len) {
  struct iovec iov[2] = {{const_cast<void *>(hdr), hdr_len}, {const_cast<void *>(body), body_len}};
  struct msghdr m = {};
  m.msg_iov = iov;
  m.msg_iovlen = body_len ? 2 : 1;
  size_t total = hdr_len + body_len, sent = 0;
  int64_t deadline = mono_ms() + g_send_ms.load();
  while (sent < total) {
    if (sent > 0) {
      int64_t left = deadline - mono_ms();
      if (left <= 0 || !set_timeout(fd, SO_SNDTIMEO, static_cast<int>(left))) break;
    }
    ssize_t k = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    sent += static_cast<size_t>(k);
    // Skip what went out.
    size_t left = static_cast<size_t>(k);
    while (m.msg_iovlen > 0 && left >= m.msg_iov[0].iov_len) {
      left -= m.msg_iov[0].iov_len;
      ++m.msg_iov;
      --m.msg_iovlen;
    }
    if (m.msg_iovlen > 0) {
      m.msg_iov[0].iov_base = static_cast<char *>(m.msg_iov[0].iov_base) + left;
      m.msg_iov[0].iov_len -= left;
    }
  }
  if (sent > 0 && sent < total) set_timeout(fd, SO_SNDTIMEO, g_send_ms.load());
  return sent;
}

// rcv_timeout_ms: the socket's receive time-out (0: none set).
void serve(int fd, cmd_thread_info *info, std::atomic<int64_t> *idle_since, int rcv_timeout_ms) {
  for (;;) {
    ZdAmRqHdr hdr;
    int64_t deadline = 0;
    int idle = g_idle_ms.load();
    int64_t mark = mono_ms();
    if (mark == kBusy || mark == kEvicted) mark = 1;
    int64_t busy = kBusy;
    // Idle from here: the listener may take the thread back meanwhile.
    if (!idle_since->compare_exchange_strong(busy, mark)) return;
    ReadResult r = read_full(fd, reinterpret_cast<char *>(&hdr), sizeof(hdr), idle, &deadline, idle == rcv_timeout_ms);
    // Taken back: what came with it is left, like after an idle time-out.
    if (idle_since->exchange(kBusy) == kEvicted) return;
    if (r != READ_OK) {
      if (r == READ_FAILED) ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] agent/log disconnect");
      return;
    }
    hdr.vm_id[sizeof(hdr.vm_id) - 1] = 0;
    info->code = hdr.code;  // atomic: the watchdog reads it under the map's mutex

    char *body = nullptr;
    // A body over the limit is read and dropped within the request's
    // time, so the agent gets its refusal on a connection still in step.
    bool too_large = hdr.data_len > g_max_body.load();
    if (hdr.data_len != 0) {
      bool ok = true;
      if (too_large) {
        char scrap[4096];
        for (uint32_t left = hdr.data_len; ok && left > 0;) {
          uint32_t piece = left < sizeof scrap ? left : sizeof scrap;
          ok = read_full(fd, scrap, piece, -1, &deadline) == READ_OK;
          left -= piece;
        }
      } else {
        body = static_cast<char *>(malloc(hdr.data_len));
        ok = body && read_full(fd, body, hdr.data_len, -1, &deadline) == READ_OK;
      }
      if (!ok) {
        ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] request read body failed");
        free(body);
        return;
      }
    }
    wxMemoryOutputStream text;
    void *bin = nullptr;
    int bin_len = 0;
    int rc =
        too_large ? cmd_body_too_large(hdr.code, hdr.data_len) : do_rq(&hdr, body, hdr.data_len, &text, &bin, &bin_len);
    free(body);
    size_t text_len = text.GetLength();
    ZdAmRspHdr rsp;
    rsp.seq = hdr.seq;
    rsp.rc = rc;
    rsp.length = 0;
    // length only announces a body that follows.
    if (rc == 0) rsp.length = text_len ? static_cast<uint32_t>(text_len) : (bin && bin_len > 0 ? bin_len : 0);
    const void *out = nullptr;
    size_t out_len = 0;
    if (rc == 0 && text_len) {
      out = text.GetOutputStreamBuffer()->GetBufferStart();
      out_len = text_len;
    } else if (rc == 0 && bin && bin_len > 0) {
      out = bin;
      out_len = static_cast<size_t>(bin_len);
    }
    size_t sent = write_reply(fd, &rsp, sizeof(rsp), out, out_len);
    bool ok = sent == sizeof(rsp) + out_len;
    if (sent < sizeof(rsp))
      ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] write rsp len failed");
    else if (!ok && out == bin)
      ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] write rsp body failed with binary data");
    else if (!ok)
      ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] write rsp body failed with utf8");
    free(bin);
    if (!ok) return;  // a cut reply would misframe the next one
  }
}

void *processRequest(void *arg) {
  int *cell = static_cast<int *>(arg);
  cmd_thread_info info;
  info.createdTime = wall_ns();
  info.createdMono = cmd_handler_mono_ns();
  info.thread = cmd_handler_thread_id();
  info.code = 0;
  int fd = *cell;
  snprintf(info.name, sizeof(info.name), "CMDFD_%.05d", fd);
  std::atomic<int64_t> idle_since{kBusy};
  pthread_mutex_lock(&procCmdThreadMutex);
  activeCmdThreadMap[info.thread] = Conn{fd, &info, &idle_since};
  // Started before the stop, registered after its pass over the map: it
  // ends like the others, or an agent that keeps asking keeps it for ever.
  if (am_cmd_handler_stop.load() != 0) shutdown(fd, SHUT_RDWR);
  pthread_mutex_unlock(&procCmdThreadMutex);
  free(cell);

  set_timeout(fd, SO_SNDTIMEO, g_send_ms.load());
  // The receive time-out is the idle time: a request's first read needs no poll.
  int idle = g_idle_ms.load();
  if (peer_allowed(fd)) serve(fd, &info, &idle_since, set_timeout(fd, SO_RCVTIMEO, idle) ? idle : 0);

  pthread_mutex_lock(&procCmdThreadMutex);
  activeCmdThreadMap.erase(info.thread);
  close(fd);
  g_finished.push_back(pthread_self());
  pthread_cond_broadcast(&g_conn_cv);
  pthread_mutex_unlock(&procCmdThreadMutex);
  return nullptr;
}

// False when no thread could be started: the caller keeps the connection
// until one can (a connection is never closed for want of a thread).
bool start_connection(int fd, bool *logged) {
  int *cell = static_cast<int *>(malloc(sizeof(int)));
  if (!cell) {
    close(fd);
    return true;
  }
  *cell = fd;
  pthread_t t;
  pthread_mutex_lock(&procCmdThreadMutex);
  join_finished_locked();
  int rc = pthread_create(&t, nullptr, processRequest, cell);
  if (rc == 0) g_running.push_back(t);
  pthread_mutex_unlock(&procCmdThreadMutex);
  if (rc == 0) return true;
  free(cell);
  if (!*logged)
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] could not start a thread for fd=%d: %s(%d); it waits for one", fd, strerror(rc),
             rc);
  *logged = true;
  return false;
}

// Under procCmdThreadMutex: takes the thread back from the connection idle
// longest, once it has been idle for the grace. Else *wait_ms says when the
// next one may be (-1: none is idle).
bool evict_idle_locked(int64_t now, int64_t *wait_ms) {
  *wait_ms = -1;
  Conn *oldest = nullptr;
  int64_t mark = 0;
  for (auto &kv : activeCmdThreadMap) {
    int64_t m = kv.second.idle_since->load();
    if (m > 0 && (!oldest || m < mark)) {
      oldest = &kv.second;
      mark = m;
    }
  }
  if (!oldest) return false;
  int64_t grace = g_idle_grace_ms.load();
  if (now - mark < grace) {
    *wait_ms = grace - (now - mark);
    return false;
  }
  if (!oldest->idle_since->compare_exchange_strong(mark, kEvicted)) {
    *wait_ms = 0;  // it has just begun a request
    return false;
  }
  shutdown(oldest->fd, SHUT_RDWR);
  return true;
}

// No thread for a connection: waits until one ends, at most a moment. When
// connections wait (the held one, or one in the backlog), the thread of an
// idle connection is taken back for them: idle connections held open cannot
// keep the agent out.
struct Waiting {
  uint64_t evicted = 0, evicted_logged = 0;
  int64_t last_log_ms = -1000000;
};
void wait_for_thread(int s, bool held, Waiting *w) {
  const int64_t kTickMs = 50;
  pthread_mutex_lock(&procCmdThreadMutex);
  join_finished_locked();
  struct pollfd p = {s, POLLIN, 0};
  int64_t wait_ms = kTickMs;
  if (held || poll(&p, 1, 0) == 1) {
    int64_t next;
    int64_t now = mono_ms();
    if (evict_idle_locked(now, &next)) {
      ++w->evicted;
      wait_ms = kTickMs;
    } else if (next >= 0 && next < wait_ms) {
      wait_ms = next;
    }
    if (w->evicted != w->evicted_logged && now - w->last_log_ms >= 1000) {
      ZORQ_LOG(ZORQ_LOG_WARN,
               "[AMCMDIPC] %zu command threads busy, connections wait: %llu idle connections closed for them",
               g_running.size(), static_cast<unsigned long long>(w->evicted - w->evicted_logged));
      w->evicted_logged = w->evicted;
      w->last_log_ms = now;
    }
  }
  if (wait_ms > 0) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += static_cast<long>(wait_ms) * 1000000L;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    pthread_cond_timedwait(&g_conn_cv, &procCmdThreadMutex, &until);
  }
  pthread_mutex_unlock(&procCmdThreadMutex);
}

bool at_cap() {
  pthread_mutex_lock(&procCmdThreadMutex);
  join_finished_locked();
  bool full = g_running.size() >= static_cast<size_t>(g_max_serving.load());
  pthread_mutex_unlock(&procCmdThreadMutex);
  return full;
}

}  // namespace

uint32_t cmd_handler_thread_id() {
#ifdef SYS_gettid
  return static_cast<uint32_t>(syscall(SYS_gettid));
#else
  return static_cast<uint32_t>(pthread_self());
#endif
}

void am_cmd_handler() {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] Error on socket creation: %s(%d)", strerror(errno), errno);
    return;
  }
  unlink(kSocketName);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", kSocketName);
  if (bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] Error on socket bind: %s(%d)", strerror(errno), errno);
    close(s);
    return;
  }
  if (chmod(kSocketName, 0600) != 0 || listen(s, 5) != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] Error on socket listen: %s(%d)", strerror(errno), errno);
    close(s);
    unlink(kSocketName);
    return;
  }
  int64_t last_emfile_log = 0;
  int held = -1;  // accepted, no thread yet
  bool held_logged = false;
  Waiting waiting;
  while (am_cmd_handler_stop.load() == 0) {
    // At the cap a new connection waits in the backlog, not in a thread.
    if (held >= 0 || at_cap()) {
      if (held >= 0 && !at_cap() && start_connection(held, &held_logged)) {
        held = -1;
        continue;
      }
      wait_for_thread(s, held >= 0, &waiting);
      continue;
    }
    struct pollfd p = {s, POLLIN, 0};
    int r = poll(&p, 1, 500);
    int poll_err = errno;
    if (r < 0 && poll_err == EINTR) continue;
    if (r < 0) break;
    if (r == 0) {
      pthread_mutex_lock(&procCmdThreadMutex);
      join_finished_locked();
      pthread_mutex_unlock(&procCmdThreadMutex);
      continue;
    }
    int fd = accept(s, nullptr, nullptr);
    if (fd < 0) {
      int err = errno;
      if (err == EMFILE || err == ENFILE) {
        // Out of descriptors: the socket stays readable, so back off.
        int64_t now = mono_ms();
        if (now - last_emfile_log >= 1000) {
          ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] Invalid fd=%d from accept(), %s(%d)", fd, strerror(err), err);
          last_emfile_log = now;
        }
        usleep(100000);
      } else {
        ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] Invalid fd=%d from accept(), %s(%d)", fd, strerror(err), err);
      }
      continue;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    struct timeval tv = {g_idle_ms.load() / 1000, (g_idle_ms.load() % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
      ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] Set socket option (SO_RCVTIMEO) for fd=%d failed: %s(%d)", fd, strerror(errno),
               errno);
    held_logged = false;
    if (!start_connection(fd, &held_logged)) held = fd;
  }
  if (held >= 0) close(held);
  close(s);
  unlink(kSocketName);
}

void cmd_handler_stop_connections(int wait_ms) {
  // Set before the pass under the mutex: a thread registering later sees it.
  am_cmd_handler_stop = 1;
  pthread_mutex_lock(&procCmdThreadMutex);
  for (auto &kv : activeCmdThreadMap) shutdown(kv.second.fd, SHUT_RDWR);
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += wait_ms / 1000;
  until.tv_nsec += (wait_ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000L;
  }
  while (!activeCmdThreadMap.empty())
    if (pthread_cond_timedwait(&g_conn_cv, &procCmdThreadMutex, &until) == ETIMEDOUT) break;
  for (auto &kv : activeCmdThreadMap)
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] %s (thread %u, code %d) still busy at stop", kv.second.info->name, kv.first,
             kv.second.info->code.load());
  join_finished_locked();
  pthread_mutex_unlock(&procCmdThreadMutex);
}

std::map<uint32_t, cmd_thread_view> cmd_handler_active_threads() {
  std::map<uint32_t, cmd_thread_view> out;
  pthread_mutex_lock(&procCmdThreadMutex);
  for (auto &kv : activeCmdThreadMap) {
    cmd_thread_view v;
    v.code = kv.second.info->code.load();
    v.createdTime = kv.second.info->createdTime;
    v.createdMono = kv.second.info->createdMono;
    memcpy(v.name, kv.second.info->name, sizeof(v.name));
    out[kv.first] = v;
  }
  pthread_mutex_unlock(&procCmdThreadMutex);
  return out;
}

extern "C" void printRQ(ZdAmRqHdr *hdr) {
  ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] --------------------version=%d", static_cast<int>(hdr->version));
  ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] --------------------seq=%d", static_cast<int>(hdr->seq));
  ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] --------------------code=%d", hdr->code);
  ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] --------------------data_len=%d", static_cast<int>(hdr->data_len));
  ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] --------------------is_global=%d", static_cast<int>(hdr->flags >> 31));
  char text[1024];
  size_t n = 0;
  text[0] = 0;
  for (size_t i = 0; i < sizeof(hdr->vm_id) && hdr->vm_id[i]; ++i) {
    int k = snprintf(text + n, sizeof(text) - n, "%X", static_cast<unsigned char>(hdr->vm_id[i]));
    if (k < 0 || static_cast<size_t>(k) >= sizeof(text) - n) break;
    n += static_cast<size_t>(k);
  }
  ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] --------------------vm_id=%s", text);
}

namespace CmdHandlerTesting {
void SetTimeouts(int idle_ms, int request_ms, int send_ms) {
  g_idle_ms = idle_ms > 0 ? idle_ms : kIdleMsDefault;
  g_request_ms = request_ms > 0 ? request_ms : kRequestMsDefault;
  g_send_ms = send_ms > 0 ? send_ms : kSendMsDefault;
}
void SetAllowedUid(uid_t uid) { g_allowed_uid = uid == static_cast<uid_t>(-1) ? -1L : static_cast<long>(uid); }
void SetMaxBody(uint32_t bytes) { g_max_body = bytes ? bytes : kMaxBodyDefault; }
void SetServingCap(int threads, int idle_grace_ms) {
  g_max_serving = threads > 0 ? threads : kMaxServingDefault;
  g_idle_grace_ms = idle_grace_ms > 0 ? idle_grace_ms : kIdleGraceMsDefault;
}
}  // namespace CmdHandlerTesting
