// The check thread (server probes, the switch to another server, lost and
// regained connection notices, pattern updates) and the fail-open switch.
#include <errno.h>
#include <glib.h>
#include <pthread.h>
#include <time.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "xelo_handler.h"
#include "zorq_event.h"
#include "zorq_healthcheck.h"
#include "zorq_log.h"
#include "zorq_module.h"
#include "zorq_scan.h"
#include "zorq_time.h"
#include "zorq_xelo_core.h"
#include "zorq_xelo_testing.h"

namespace {

// The event calls its destructor through a void * pointer.
void free_xelo_connection(void *p) { zorq_event_free_xelo_connection(static_cast<zorq_xelo_connection *>(p)); }

// The scan controller is the sender of the connection events. The command handler is both their
// destination and the module notify() asks about before it hands one over.
enum : uint32_t {
  kScanCtrlId = 0x47D000,
  kCmdHandlerId = 0x132000,
  kXeloConnectionEvent = 0x13200C,  // ZORQ_EVENT_CMD_HANDLER_XELO_CONNECTION
};
const int kHealthCheckCloudService = 2;
// Servers are probed one after another, so each unreachable one can hold a pass up for this long.
const uint32_t kProbeTimeoutMs = 3000;
const uint32_t kPatternTimeoutMs = 60000;

// Set when the current server was declared lost; only the check thread
// uses it.
int g_disconnected = 0;
// Counts finished passes, including one that ended the thread. It is atomic because
// zorq_xelo_testing_passes() may read it from another thread.
unsigned g_passes = 0;

int64_t default_check_clock() { return g_get_monotonic_time(); }
uint64_t default_window_clock() { return ZORQTimeNsToSec(ZORQTimeGetTimeStampNS()); }
// Called with the mutex held; returns 1 when the thread must end. The deadline is a
// CLOCK_MONOTONIC time, so the condition variable must have been set up with that clock, or the
// deadline would be measured against the wall clock.
int default_wait(pthread_cond_t *cond, pthread_mutex_t *mutex, const uint32_t *terminated) {
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += 1;
  // The loop absorbs spurious wakeups without extending the one second, since the deadline is
  // absolute. The flag is read again after a timeout, so a stop set at that moment still counts.
  while (*terminated != 1)
    if (pthread_cond_timedwait(cond, mutex, &end) == ETIMEDOUT) break;
  return *terminated == 1;
}

zorq_xelo_check_clock_func g_check_clock = default_check_clock;
zorq_xelo_window_clock_func g_window_clock = default_window_clock;
zorq_xelo_wait_func g_wait = default_wait;

// Splits the clock's microseconds: 61500000 becomes 61 s and 500000 us.
zorq_xelo_time now_time() {
  int64_t us = __atomic_load_n(&g_check_clock, __ATOMIC_ACQUIRE)();
  return zorq_xelo_time{us / G_USEC_PER_SEC, us % G_USEC_PER_SEC};
}

// Strict: equal times give false, so of two entries checked at the same time lose_current() keeps
// the one nearer the head of the list.
bool later(const zorq_xelo_time &a, const zorq_xelo_time &b) {
  return a.sec > b.sec || (a.sec == b.sec && a.usec > b.usec);
}

// The texts of a status and detail code, through the handler's two-step
// call; false when they cannot be had.
bool error_texts(int status, uint32_t detail, std::string &st, std::string &dt) {
  uint32_t ns = 0, nd = 0;
  int rc = XeloErrorStr(static_cast<uint32_t>(status), detail, nullptr, &ns, nullptr, &nd);
  // The sizing call is expected to fail with this very code and to fill in both lengths. Any other
  // answer means there is no text to fetch.
  if (rc != static_cast<int>(XELO_E_BUFFER_SIZE) || ns == 0 || nd == 0) return false;
  std::string a(ns, '\0'), b(nd, '\0');
  if (XeloErrorStr(static_cast<uint32_t>(status), detail, &a[0], &ns, &b[0], &nd) != 0) return false;
  // Copying through c_str() cuts the text at its terminator, so the rest of the buffer does not
  // end up in the string.
  st = a.c_str();
  dt = b.c_str();
  return true;
}

// For log lines that can do without the texts: when either cannot be had, both come back empty.
// check_pass() calls error_texts() itself, because there a failure ends the thread.
std::string texts_or_blank(int status, uint32_t detail, std::string *dt) {
  std::string st;
  if (!error_texts(status, detail, st, *dt)) {
    st.clear();
    dt->clear();
  }
  return st;
}

// Hands the notices to the command handler, in the order they were made.
// The sender keeps no reference: the command handler releases the event
// once more after use. One worker of its own does it: asking the module
// manager takes its lock, which is held while modules stop, and the stop
// joins the check thread. The library is never unloaded (-z nodelete), so
// the worker may outlive every context.
struct Notifier {
  std::mutex mutex;
  // Shared by two waiters: the worker, waiting for an event, and the exit handler, waiting for
  // notifying to drop.
  std::condition_variable cv;
  std::deque<_zorq_event *> queue;
  // Set once the worker exists and never cleared, because the worker's loop has no way out. The
  // mutex guards it like the other fields.
  bool running = false;
  bool exiting = false;   // the process is ending: hand nothing over any more
  bool notifying = false;  // the worker is inside notify()
};

Notifier &notifier() {
  static Notifier *n = new Notifier;  // outlives static destruction: the worker may still run
  return *n;
}

// Runs at exit before the module manager is destroyed (registered after it
// was made): the worker must not ask a destroyed manager. What is still
// queued stays there. The wait is bounded: an exit made while the manager's
// lock is held must still end.
void stop_notifier_at_exit() {
  Notifier &n = notifier();
  std::unique_lock<std::mutex> l(n.mutex);
  // This also makes the worker's wait condition false, so after the event in hand it takes no
  // other and sleeps until the process is gone.
  n.exiting = true;
  n.cv.wait_for(l, std::chrono::seconds(2), [&] { return !n.notifying; });
}

void notify(_zorq_event *ev) {
  // Borrowed from the event, so the warning below must be written before the event is released.
  const zorq_xelo_connection *c = static_cast<const zorq_xelo_connection *>(ev->data);
  if (!ModuleMgr::GetInstance()->IsModuleStarted(kCmdHandlerId)) {
    // Nobody else would release it.
    ZORQ_LOG(ZORQ_LOG_WARN, "Command handler not started, Xelo %s event dropped: URL=%s",
             c->connected ? "connected" : "disconnected", c->url ? c->url : "");
    zorq_event_release(ev);
    return;
  }
  // The reference goes with the event; ev must not be touched after this call.
  send_zorq_event_async(ev);
}

void notifier_main() {
  Notifier &n = notifier();
  std::unique_lock<std::mutex> l(n.mutex);
  for (;;) {
    n.cv.wait(l, [&] { return !n.queue.empty() && !n.exiting; });
    _zorq_event *ev = n.queue.front();
    n.queue.pop_front();
    // Set under the same lock as the pop, so the exit handler finds an event either still queued
    // or marked as being handed over, never in between.
    n.notifying = true;
    // notify() may block on the module manager's lock. With the queue's mutex still held, the
    // check thread would block in queue_notice(), and a stop that holds the manager's lock while
    // joining that thread would never finish.
    l.unlock();
    notify(ev);
    l.lock();
    n.notifying = false;
    n.cv.notify_all();
  }
}

// True means the queue has taken the event over. On false it still belongs to the caller, who must
// release it.
bool queue_notice(_zorq_event *ev) {
  Notifier &n = notifier();
  std::lock_guard<std::mutex> l(n.mutex);
  if (n.exiting) return false;
  if (!n.running) {
    try {
      // The new thread first waits for the mutex held here, so it sees the queue only after the
      // event below is in it. If no thread can be made, running stays false and the next notice
      // tries again.
      std::thread(notifier_main).detach();
    } catch (const std::system_error &) {
      return false;
    }
    n.running = true;
    ModuleMgr::GetInstance();  // made before the handler is registered, so destroyed after it ran
    atexit(stop_notifier_at_exit);
  }
  n.queue.push_back(ev);
  // Waking one waiter is enough: the exit handler waits only after setting exiting, and from then
  // on nothing is queued.
  n.cv.notify_one();
  return true;
}

// Takes over message whatever the outcome: it is freed here when an allocation fails, and
// otherwise belongs to the event's data. It must therefore come from malloc() or be null. The url
// is copied and stays the caller's.
bool send_connection(int connected, const char *url, char *message) {
  zorq_xelo_connection *c = static_cast<zorq_xelo_connection *>(calloc(1, sizeof(zorq_xelo_connection)));
  _zorq_event *ev = c ? zorq_event_alloc(0) : nullptr;
  if (!ev) {
    free(c);
    free(message);
    return false;
  }
  c->connected = connected;
  c->url = strdup(url ? url : "");
  c->message = message;
  ev->dest_id = kCmdHandlerId;
  ev->src_id = kScanCtrlId;
  ev->event_id = kXeloConnectionEvent;
  ev->data = c;
  ev->data_size = sizeof *c;
  // Set before the event is queued, so that the release after a failed queue_notice() disposes of
  // the data too.
  ev->data_free = free_xelo_connection;
  // The single-thread pool keeps lost and regained in their order.
  ev->flags = ZORQ_EVENT_FLAG_SINGLE;
  if (!queue_notice(ev)) {
    zorq_event_release(ev);
    return false;
  }
  return true;
}

void send_connected(zorq_xelo_server *e) { send_connection(1, e->url, nullptr); }

void apply_server(zorq_xelo_ctx *ctx, zorq_xelo_server *e, XELO_SERVER_CONFIG_EX *cfg) {
  // Emptied first, so that an entry without a URL does not keep the path of the server the
  // configuration was used for before.
  cfg->cfg.wszServerPath[0] = 0;
  if (e->url) xelo_utf8_to_wchar(e->url, cfg->cfg.wszServerPath, XELO_PATH_CHARS);
  // switch_to() wipes and frees its configuration right after this, so the callee must not keep
  // the pointer.
  set_server_config(ctx, cfg, e->global);
}

void switch_to(zorq_xelo_ctx *ctx, zorq_xelo_server *chosen, zorq_xelo_server *failed) {
  ctx->current = chosen;
  chosen->switched = now_time();
  XELO_SERVER_CONFIG_EX *copy = static_cast<XELO_SERVER_CONFIG_EX *>(g_malloc(sizeof(XELO_SERVER_CONFIG_EX)));
  memcpy(copy, &ctx->server_config, sizeof *copy);
  apply_server(ctx, chosen, copy);
  // A plain memset() just before the free could be optimised away; this wipe is not.
  explicit_bzero(copy, sizeof *copy);
  g_free(copy);
  // The failed entry's count towards being lost starts over. This also holds when chosen and
  // failed are the same entry, as for a listed global server that is kept.
  failed->retries = 0;
}

// Runs on the check thread when the current server has failed too often. It announces the loss
// first, then picks a replacement: another listed server without errors, else, if the setting
// allows it, the global server. n is the list position, for the log only.
void lose_current(zorq_xelo_ctx *ctx, zorq_xelo_server *entry, int n, const std::string &st, const std::string &dt) {
  ZORQ_LOG(ZORQ_LOG_ERR, "(%d) [%s] ERROR current server disconnected.", n, entry->url);
  // The detail code is shown in both bases: 10 gives "10[0xA]" between the two texts.
  char *message = g_strdup_printf("%s, %d[0x%X](%s)", st.c_str(), (int)entry->detail, entry->detail, dt.c_str());
  // Copied into malloc() memory because send_connection() disposes of it with free(), while GLib's
  // string has to go through g_free().
  char *text = strdup(message);
  g_free(message);
  // A copy for the log: text belongs to send_connection() from the call on and may already be
  // freed when it returns.
  std::string shown = text ? text : "";
  if (send_connection(0, entry->url, text))
    ZORQ_LOG(ZORQ_LOG_WARN, "send disconnect event: %s", shown.c_str());
  else
    ZORQ_LOG(ZORQ_LOG_ERR, "Create event for Xelo disconnected event failed: URL=%s", entry->url);
  // Set whether or not the notice went out. While it is set, the next listed server to answer
  // becomes current and is announced, even if it is not the replacement chosen below.
  g_disconnected = 1;

  zorq_xelo_server *best = nullptr;
  for (GList *l = ctx->server_list; l; l = l->next) {
    zorq_xelo_server *e = static_cast<zorq_xelo_server *>(l->data);
    if (e == entry || __atomic_load_n(&e->errors, __ATOMIC_SEQ_CST) != 0) continue;
    // The most recently checked entry wins, as its good state is the freshest. One never checked
    // has a zero time and is taken only if no checked entry qualifies.
    if (!best || later(e->last_check, best->last_check)) best = e;
  }
  if (best) {
    switch_to(ctx, best, entry);
    return;
  }
  if (!ctx->copy.global_server_enable) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "global_server_enable=0, can not set Xelo server to global server");
    ZORQ_LOG(ZORQ_LOG_ERR, "No other Xelo server");
    // The failed server stays current. It is reported lost again only after its retries have
    // climbed past the limit once more.
    entry->retries = 0;
    return;
  }
  bool current_listed = g_list_find(ctx->server_list, ctx->current) != nullptr;
  // The failed server is itself the listed global one, so there is nothing else to go to: its
  // configuration is applied again and it stays current.
  if (ctx->current && ctx->current->global && current_listed) {
    switch_to(ctx, ctx->current, entry);
    return;
  }
  ZORQ_LOG(ZORQ_LOG_NOTICE, "set Xelo server to global server: '%s'",
           ctx->global_server.url ? ctx->global_server.url : "");
  // The check loop walks only the list, so it does not probe this entry unless it is listed. The
  // way back is a listed server that answers while g_disconnected is set.
  switch_to(ctx, &ctx->global_server, entry);
}

void make_current(zorq_xelo_ctx *ctx, zorq_xelo_server *e, XELO_SERVER_CONFIG_EX *probe) {
  ZORQ_LOG(ZORQ_LOG_INFO, "change Scan server to %s", e->url);
  ctx->current = e;
  e->switched = now_time();
  apply_server(ctx, e, probe);
}

// Called after each good check, but acts only after a loss or when there is no current server yet.
// Otherwise another server that answers does not displace the current one.
void connection_good(zorq_xelo_ctx *ctx, zorq_xelo_server *e, XELO_SERVER_CONFIG_EX *probe) {
  if (g_disconnected) {
    if (e != ctx->current) make_current(ctx, e, probe);
    send_connected(e);
    g_disconnected = 0;
  } else if (!ctx->current) {
    make_current(ctx, e, probe);
    send_connected(e);
  }
}

void update_pattern(zorq_xelo_ctx *ctx, zorq_xelo_server *e, XELO_SERVER_CONFIG_EX *probe) {
  // Starts at 0, so if the version call fails without filling it in, any nonzero server version
  // counts as newer.
  uint32_t local = 0;
  int rc = XeloGetBloomFilterPatternVersion(&local);
  if (rc != 0) ZORQ_LOG(ZORQ_LOG_ERR, "XeloGetBloomFilterPatternVersion() failed =0X%X", (unsigned)rc);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "Query pattern from server %s local:%d", e->url, (int)local);
  if (ctx->try_update) xelo_query_and_update(probe, ctx, local);
}

// One pass over the server list; false when the thread must end.
bool check_pass(zorq_xelo_ctx *ctx, XELO_SERVER_CONFIG_EX *probe, GTimer *timer) {
  int n = 0;
  for (GList *l = ctx->server_list; l; l = l->next) {
    zorq_xelo_server *e = static_cast<zorq_xelo_server *>(l->data);
    ++n;
    // Asked before each entry, so a stop has to wait for the check in progress but not for the
    // rest of the list.
    if (xelo_get_terminated(ctx) == 1) {
      ZORQ_LOG(ZORQ_LOG_INFO, "xelo_get_terminated() == 1");
      __atomic_store_n(&ctx->m_running, 0, __ATOMIC_SEQ_CST);
      // True although the thread is to end: the wait in do_check_server() sees the flag at once,
      // and if it has been cleared meanwhile, m_running ends the loop.
      return true;
    }
    zorq_xelo_time now = now_time();
    int qerr = __atomic_load_n(&ctx->query_errors, __ATOMIC_SEQ_CST);
    int errors = __atomic_load_n(&e->errors, __ATOMIC_SEQ_CST);
    // A zero time means never checked; such an entry is due at once.
    bool checked = e->last_check.sec != 0 || e->last_check.usec != 0;
    // Failed queries make this entry due whatever its interval. With the counter back at zero, the
    // entries after it keep to their own intervals unless new failures come in.
    if (qerr != 0) {
      ZORQ_LOG(ZORQ_LOG_ERR, "Xelo Query error times = %d", qerr);
      __atomic_store_n(&ctx->query_errors, 0, __ATOMIC_SEQ_CST);
    } else if (checked) {
      if (errors > 0) {
        // Whole seconds are compared: last checked at 100, a failing server is skipped up to 159
        // and due from 160, a good one (below) is due from 400.
        if (e->last_check.sec + 59 >= now.sec) continue;
        ZORQ_LOG(ZORQ_LOG_INFO, "Xelo [%s] error(%d)/retry(%d)", e->url, errors, e->retries);
      } else if (e->last_check.sec + 299 >= now.sec) {
        continue;
      }
    }

    if (xelo_utf8_to_wchar(e->url, probe->cfg.wszServerPath, XELO_PATH_CHARS) != 0) {
      ZORQ_LOG(ZORQ_LOG_ERR, "ERROR xelo_set_server_path()");
      return false;
    }
    int status = 0;
    uint32_t detail = 0;
    double elapsed = 0;
    if (e->url[0]) {
      XELO_SSL_OPTIONS ssl{};
      XeloLoadDefaultSSLOptionEx(2, &ssl);
      // Local servers are verified as well, unless the setting says not to.
      int verify = xelo_get_verify_peer();
      ssl.bVerifyPeer = static_cast<uint32_t>(verify);
      if (e->global)
        ZORQ_LOG(ZORQ_LOG_INFO, "start to check global QRS [%s] verifypeer:%d", e->url, verify);
      else
        ZORQ_LOG(ZORQ_LOG_INFO, "start to check local QRS [%s] verifypeer:%d", e->url, verify);
      status = XeloChkServerStatusEx(probe, &ssl, kProbeTimeoutMs, &detail, &elapsed);
      e->status = status;
      e->detail = detail;
      // Uses the error count read before this probe, so the first failure after a good state
      // leaves retries at 0 and the second makes it 1.
      e->retries = errors == 0 ? 0 : e->retries + 1;
    } else {
      e->status = 0;
      e->detail = 0;
    }
    // Taken after the probe, so the time spent waiting for an answer does not shorten the interval
    // to the next one.
    e->last_check = now_time();
    std::string st, dt;
    if (!error_texts(status, detail, st, dt)) {
      ZORQ_LOG(ZORQ_LOG_ERR, "ERROR XeloErrorStr() (%d)[%s]", n, e->url);
      return false;
    }
    // The timer is started once with the thread and not restarted, so this total keeps growing
    // from pass to pass.
    double total = g_timer_elapsed(timer, nullptr);
    ZORQ_LOG(ZORQ_LOG_DEBUG,
             "XeloChkServerStatus() (%d)[%s] timeout=%u (%.04f), error=%X:%s %u:%s, totalChkTime=%.04f %d/%d", n,
             e->url, kProbeTimeoutMs, elapsed, (unsigned)status, st.c_str(), detail, dt.c_str(), total,
             __atomic_load_n(&e->errors, __ATOMIC_SEQ_CST), e->retries);
    if (status != 0) {
      ZORQ_LOG(ZORQ_LOG_ERR,
               "ERROR XeloChkServerStatus() (%d)[%s] timeout=%u (%.04f), error=%X(%s) %u(%s), totalChkTime=%.04f "
               "%d/%d",
               n, e->url, kProbeTimeoutMs, elapsed, (unsigned)status, st.c_str(), detail, dt.c_str(), total,
               __atomic_load_n(&e->errors, __ATOMIC_SEQ_CST), e->retries);
      __atomic_add_fetch(&e->errors, 1, __ATOMIC_SEQ_CST);
      // From a clean state the sixth failure in a row brings retries to 5 and gives the current
      // server up. At 60 s or more between probes that takes about five minutes, less if query
      // errors bring probes forward.
      if (e->retries > 4 && e == ctx->current) lose_current(ctx, e, n, st, dt);
      continue;
    }
    ZORQ_LOG(ZORQ_LOG_INFO, "(%d)[%s] Server status OK", n, e->url);
    __atomic_store_n(&e->errors, 0, __ATOMIC_SEQ_CST);
    e->retries = 0;
    // The switch comes before the pattern update, which may take long, so scans need not wait for
    // a download to get a working server.
    connection_good(ctx, e, probe);
    update_pattern(ctx, e, probe);
    // Leaves fail-open mode if it is active. Failed probes do not get here, so this thread reports
    // successes only.
    zorq_xelo_failopen_update_status(&zorq_xelo_failopen, 1);
  }
  return true;
}

gpointer do_check_server(gpointer p) {
  zorq_xelo_ctx *ctx = static_cast<zorq_xelo_ctx *>(p);
  XELO_SERVER_CONFIG_EX *probe = static_cast<XELO_SERVER_CONFIG_EX *>(g_malloc(sizeof(XELO_SERVER_CONFIG_EX)));
  // Copied once, at thread start; after that check_pass() rewrites only the server path for each
  // entry. The copy belongs to this thread, so probing needs no lock.
  memcpy(probe, &ctx->server_config, sizeof *probe);
  GTimer *timer = g_timer_new();
  __atomic_store_n(&ctx->m_running, 1, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&ctx->m_running, __ATOMIC_SEQ_CST)) {
    bool go_on = check_pass(ctx, probe, timer);
    __atomic_add_fetch(&g_passes, 1, __ATOMIC_RELEASE);
    if (!go_on) break;
    // xelo_set_terminated() changes the flag under this mutex, so its signal cannot fall between
    // the wait's test of the flag and its sleep.
    pthread_mutex_lock(&ctx->m_mutex);
    zorq_xelo_wait_func wait = __atomic_load_n(&g_wait, __ATOMIC_ACQUIRE);
    int stopped = wait(&ctx->m_cond, &ctx->m_mutex, &ctx->m_terminated);
    pthread_mutex_unlock(&ctx->m_mutex);
    if (stopped) {
      ZORQ_LOG(ZORQ_LOG_INFO, "Signal to exit do_check_server()");
      break;
    }
  }
  __atomic_store_n(&ctx->m_running, 0, __ATOMIC_SEQ_CST);
  g_timer_destroy(timer);
  explicit_bzero(probe, sizeof *probe);
  g_free(probe);
  // The last store of the thread: whoever reads 1 can join it without a noticeable wait.
  __atomic_store_n(&ctx->m_thread_ended, 1, __ATOMIC_RELEASE);
  return nullptr;
}

}  // namespace

extern "C" {

// Without a mutex until zorq_xelo_failopen_init() has run; until then updates are only logged as
// invalid.
zorq_xelo_failopen_t zorq_xelo_failopen = {0, 0, 0, nullptr};
// This many failures within one window of zorq_xelo_failopen_period seconds switch scanning to
// local.
uint64_t zorq_xelo_failopen_threshold = 3;
uint64_t zorq_xelo_failopen_period = 60;

uint32_t xelo_set_terminated(zorq_xelo_ctx *ctx, uint32_t value) {
  pthread_mutex_lock(&ctx->m_mutex);
  uint32_t old = ctx->m_terminated;
  ctx->m_terminated = value;
  if (value == 1) pthread_cond_signal(&ctx->m_cond);
  pthread_mutex_unlock(&ctx->m_mutex);
  return old;
}

uint32_t xelo_get_terminated(zorq_xelo_ctx *ctx) {
  pthread_mutex_lock(&ctx->m_mutex);
  uint32_t v = ctx->m_terminated;
  pthread_mutex_unlock(&ctx->m_mutex);
  return v;
}

// Returns 0 when a check thread is running afterwards, new or already there. It reads and writes
// m_thread without a lock, so starts and stops of one context must not overlap.
int start_check_server(zorq_xelo_ctx *ctx) {
  if (!ctx) {
    ZORQ_LOG(ZORQ_LOG_ERR, "NULL == pctx");
    return -1;
  }
  // A stop leaves the flag at 1; uncleared, it would end the new thread in its first pass.
  xelo_set_terminated(ctx, 0);
  // A thread that ended by itself is joined and replaced; keeping its
  // handle would leave the servers unchecked for good.
  if (ctx->m_thread && __atomic_load_n(&ctx->m_thread_ended, __ATOMIC_ACQUIRE)) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "[XELO] check server thread (%p) has ended, join it", (void *)ctx->m_thread);
    g_thread_join(ctx->m_thread);
    ctx->m_thread = nullptr;
  }
  if (ctx->m_thread) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "[XELO] NULL != pctx->m_thread (%p:%d): Skip stop check server thread",
             (void *)ctx->m_thread, __atomic_load_n(&ctx->m_running, __ATOMIC_SEQ_CST));
    return 0;
  }
  ZORQ_LOG(ZORQ_LOG_CRIT, "[XELO] NULL == pctx->m_thread: Create check server thread");
  // Must come before the thread is made: done afterwards, it could overwrite the 1 of a thread
  // that had already ended.
  __atomic_store_n(&ctx->m_thread_ended, 0, __ATOMIC_RELEASE);
  GError *err = nullptr;
  ctx->m_thread = g_thread_try_new("xelo_check", do_check_server, ctx, &err);
  if (!ctx->m_thread) {
    ZORQ_LOG(ZORQ_LOG_ERR, "ERROR g_thread_create() %s", err ? err->message : "");
    ZORQ_LOG(ZORQ_LOG_ERR, "ERROR start_check_server()");
    if (err) g_error_free(err);
    return -1;
  }
  ZORQ_LOG(ZORQ_LOG_CRIT, "[XELO] NULL != pctx->m_thread (%p:%d): Start check server thread", (void *)ctx->m_thread,
           __atomic_load_n(&ctx->m_running, __ATOMIC_SEQ_CST));
  return 0;
}

int stop_check_server(zorq_xelo_ctx *ctx) {
  if (!ctx) {
    ZORQ_LOG(ZORQ_LOG_ERR, "NULL == pctx");
    return -1;
  }
  if (!ctx->m_thread) {
    ZORQ_LOG(ZORQ_LOG_INFO, "NULL == pctx->m_thread");
    return 0;
  }
  // Sets the flag and wakes the thread from its wait. A running pattern download sees it through
  // xelo_download_progress_callback().
  xelo_set_terminated(ctx, 1);
  // The caller must not hold m_mutex, which the thread needs in order to see the flag, and must
  // not be the check thread itself.
  g_thread_join(ctx->m_thread);
  ctx->m_thread = nullptr;
  return 0;
}

// Takes m_mutex through xelo_get_terminated(), so a download must not be started with that mutex
// held. A null context lets the download go on.
int xelo_download_progress_callback(double, double, void *p) {
  zorq_xelo_ctx *ctx = static_cast<zorq_xelo_ctx *>(p);
  if (ctx && xelo_get_terminated(ctx) == 1) {
    ZORQ_LOG(ZORQ_LOG_WARN, "Try to cancel xelo update process if any");
    return -1;
  }
  return 0;
}

// Returns 1 only when the server's version cannot be had. An update that fails, is cancelled or is
// not needed still gives 0, so the caller cannot tell them apart.
int xelo_query_and_update(XELO_SERVER_CONFIG_EX *server_config, zorq_xelo_ctx *ctx, uint32_t local_version) {
  XELO_SSL_OPTIONS ssl{};
  XeloLoadDefaultSSLOptionEx(2, &ssl);
  ssl.bVerifyPeer = static_cast<uint32_t>(xelo_get_verify_peer());
  XELO_PTN_INFO info{};
  int rc = XeloQueryRemoteServerPtnInfoEx(server_config, &ssl, kPatternTimeoutMs, &info);
  if (rc != 0) {
    std::string dt;
    std::string st = texts_or_blank(rc, info.dwDetail, &dt);
    ZORQ_LOG(ZORQ_LOG_ERR, "QueryServerPtnInfo failed.. %d(%s) detail err:%d(%s)  ", rc, st.c_str(),
             (int)info.dwDetail, dt.c_str());
    return 1;
  }
  ZORQ_LOG(ZORQ_LOG_NOTICE, "Server PtnInfo-> Version: %d(%d) Size: %.0f  ", (int)info.dwVersion, (int)local_version,
           info.dSize);
  if (info.dwVersion <= local_version) return 0;
  // Up to five tries with no pause between them. Success, a cancel or an update already running
  // elsewhere ends them early; other errors are logged and tried again.
  for (int i = 0; i < 5; ++i) {
    uint32_t detail = 0;
    rc = XeloTryUpdateVeltraComponentsEx(info.dwVersion, server_config, &ssl, kPatternTimeoutMs,
                                         xelo_download_progress_callback, ctx, &detail);
    if (rc == static_cast<int>(XELO_E_UPDATE_RUNNING)) {
      ZORQ_LOG(ZORQ_LOG_WARN, "Another update is doing...");
      break;
    }
    if (rc == static_cast<int>(XELO_E_UPDATE_CANCELLED)) {
      ZORQ_LOG(ZORQ_LOG_WARN, "Update process is cancelled");
      break;
    }
    if (rc == 0) {
      ZORQ_LOG(ZORQ_LOG_WARN, "TryUpdateVeltraComponents successed...  ");
      break;
    }
    std::string dt;
    std::string st = texts_or_blank(rc, detail, &dt);
    ZORQ_LOG(ZORQ_LOG_ERR, "(%d) TryUpdateVeltraComponents failed.. %d(%s) detail err:%d(%s)  ", i, rc, st.c_str(),
             (int)detail, dt.c_str());
  }
  return 0;
}

int zorq_xelo_failopen_init(zorq_xelo_failopen_t *state) {
  if (!state) return -1;
  // Done first, so a failed init leaves the mutex null and later updates are refused. The state
  // must not hold a live mutex here, as its pointer would be lost.
  memset(state, 0, sizeof *state);
  pthread_mutex_t *m = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
  if (!m || pthread_mutex_init(m, nullptr) != 0) {
    free(m);
    ZORQ_LOG(ZORQ_LOG_ERR, "[XELO] init failopen failed: g_mutex_new()");
    return -1;
  }
  state->mutex = m;
  return 0;
}

// Nothing may still be updating the state: zorq_xelo_failopen_update_status() reads the mutex
// pointer before it locks, so the check thread has to be stopped first.
void zorq_xelo_failopen_fini(zorq_xelo_failopen_t *state) {
  if (!state || !state->mutex) return;
  pthread_mutex_t *m = state->mutex;
  pthread_mutex_lock(m);
  state->count = 0;
  state->active = 0;
  state->window_start = 0;
  state->mutex = nullptr;
  pthread_mutex_unlock(m);
  pthread_mutex_destroy(m);
  free(m);
}

void zorq_xelo_failopen_update_status(zorq_xelo_failopen_t *state, int success) {
  if (!state || !state->mutex) {
    ZORQ_LOG(ZORQ_LOG_ERR, "%s(): invalid parameter", __func__);
    return;
  }
  // Held across the mode change and the health report, so that active and the scan mode change
  // together. Neither call may come back into this function, as the mutex is not recursive.
  pthread_mutex_lock(state->mutex);
  if (success) {
    if (state->active) {
      int rc = XeloSetScanMode(XELO_CLOUD_SCAN);
      // The state is cleared only once the mode has changed; otherwise active stays set and the
      // next success tries again. A success outside fail-open mode does not reset the failure
      // count.
      if (rc == 0) {
        state->count = 0;
        state->active = 0;
        state->window_start = 0;
        ZORQ_LOG(ZORQ_LOG_NOTICE, "Recover from fail-open mode ok, set XELO scan mode to CLOUD_SCAN");
        HCEngine::UpdateServiceFailOpenState(kHealthCheckCloudService, false);
      } else {
        ZORQ_LOG(ZORQ_LOG_ERR, "Recover from fail-open mode failed: rc=%d", rc);
      }
    }
  } else if (!state->active) {
    uint64_t now = __atomic_load_n(&g_window_clock, __ATOMIC_ACQUIRE)();
    // Zero stands for no window yet; the first failure opens one.
    if (state->window_start == 0) {
      state->window_start = now;
    } else if (now - state->window_start > zorq_xelo_failopen_period) {
      state->window_start = now;
      state->count = 0;
    }
    state->count += 1;
    if (static_cast<uint64_t>(state->count) >= zorq_xelo_failopen_threshold) {
      // If the change fails, count stays at or above the threshold, so the next failure in the
      // same window tries again.
      int rc = XeloSetScanMode(XELO_LOCAL_SCAN);
      if (rc == 0) {
        state->active = 1;
        ZORQ_LOG(ZORQ_LOG_NOTICE, "Switch to fail-open mode ok, set XELO scan mode to LOCAL_SCAN");
        HCEngine::UpdateServiceFailOpenState(kHealthCheckCloudService, true);
      } else {
        ZORQ_LOG(ZORQ_LOG_ERR, "Switch to fail-open mode failed: rc=%d", rc);
      }
    }
  }
  pthread_mutex_unlock(state->mutex);
}

// A null pointer puts the default clock back. The check clock gives microseconds, the window clock
// seconds.
void zorq_xelo_testing_set_clocks(zorq_xelo_check_clock_func check, zorq_xelo_window_clock_func window) {
  __atomic_store_n(&g_check_clock, check ? check : default_check_clock, __ATOMIC_RELEASE);
  __atomic_store_n(&g_window_clock, window ? window : default_window_clock, __ATOMIC_RELEASE);
}

void zorq_xelo_testing_set_wait(zorq_xelo_wait_func wait) {
  __atomic_store_n(&g_wait, wait ? wait : default_wait, __ATOMIC_RELEASE);
}

unsigned zorq_xelo_testing_passes(void) { return __atomic_load_n(&g_passes, __ATOMIC_ACQUIRE); }

// Leaves the clocks and the wait function as they are. Call it with no check thread running, since
// g_disconnected is a plain variable of that thread.
void zorq_xelo_testing_reset(void) {
  __atomic_store_n(&g_passes, 0, __ATOMIC_RELEASE);
  g_disconnected = 0;
}

}  // extern "C"
