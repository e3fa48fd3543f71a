// The worker's main loop, the stop request, and the ordered shutdown under
// the exit watchdog.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>

#include "scancache.h"
#include "zd_am_main.h"
#include "zd_am_testing.h"
#include "zd_am_wxlog.h"
#include "zorq_event.h"
#include "zorq_healthcheck.h"
#include "zorq_log.h"
#include "zorq_module.h"
#include "zorq_states.h"
#include "zorq_time.h"
#include "zorq_wx_quiet.h"

namespace {

// When the stop began (CLOCK_MONOTONIC, ns; 0 before): the exit watchdog's
// limit counts from here.
std::atomic<int64_t> g_stop_begun_ns{0};

int64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The main thread takes the stop signals also while a reload waits for the
// events in flight, so that a TERM ends that wait at once.
pthread_t g_loop_thread;
std::atomic<bool> g_loop_thread_set{false};
std::optional<ZdAmSignalWindow> g_reload_window;  // the loop thread's only
bool on_loop_thread() { return g_loop_thread_set.load() && pthread_equal(g_loop_thread, pthread_self()); }
void open_reload_window() {
  if (on_loop_thread() && !g_reload_window) g_reload_window.emplace();
}
void close_reload_window() {
  if (on_loop_thread()) g_reload_window.reset();
}

}  // namespace

void zd_am_begin_stop() {
  int64_t none = 0;
  g_stop_begun_ns.compare_exchange_strong(none, mono_ns());
  ModuleMgr::GetInstance()->BeginStop();
}

int64_t zd_am_stop_begun_ns() { return g_stop_begun_ns.load(); }

void zd_am_stop_reset() { g_stop_begun_ns.store(0); }

void shutdown_process() {
  // Before the stop event: what is queued ahead of it is dropped.
  zd_am_begin_stop();
  if (zorq_send_no_payload(ZORQ_MODULE_ID_MAIN, ZORQ_MODULE_ID_MAIN, ZORQ_EVENT_MAIN_EXIT, 0, false) != 0)
    __atomic_store_n(&zd_am_running, 0, __ATOMIC_SEQ_CST);
  ZORQ_LOG(ZORQ_LOG_INFO, "shutdown process");
}

int zd_am_start_detached(void *(*body)(void *)) {
  sigset_t block, old;
  zd_am_stop_level_signals(&block);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&t, &attr, body, nullptr);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc;
}

int main_runloop(_zorq_ctx *ctx) {
  // Modules already run: the switch changes when none of them holds wx
  // logging off. A target other than ours stays with its owner; one of ours
  // left by an earlier loop of this process is replaced.
  zorq_wx_set_up([] {
    wxLog *previous = wxLog::SetActiveTarget(new CZorqLog);
    if (dynamic_cast<CZorqLog *>(previous)) delete previous;
    wxLog::SetVerbose(true);
    wxLog::EnableLogging(true);
    wxLog::SetLogLevel(wxLOG_Info);
    wxLogVerbose("wxLogging has been initialized entering main loop");
  });
  g_loop_thread = pthread_self();
  g_loop_thread_set.store(true);
  ModuleMgr::GetInstance()->SetReloadWaitScope(open_reload_window, close_reload_window);

  while (__atomic_load_n(&zd_am_running, __ATOMIC_SEQ_CST)) {
    if (zorq_is_daemon == 1 && getppid() != zd_am_monitor_pid) {
      ZORQ_LOG(ZORQ_LOG_ERR, "ppid %X != %X exit, and pid %X break mainloop", (unsigned)getppid(),
               (unsigned)zd_am_monitor_pid, (unsigned)getpid());
      __atomic_store_n(&zd_am_running, 0, __ATOMIC_SEQ_CST);
      zd_am_begin_stop();
      fini_orphan_pidfile();
      return 0;
    }
    (void)ctx;  // the process's context: its main queue is popped below
    _zorq_event *ev;
    {
      ZdAmSignalWindow take_signals;
      ev = zorq_event_main_queue_pop(10 * G_USEC_PER_SEC);
    }
    if (ev) {
      switch (ev->event_id) {
        case ZORQ_EVENT_MAIN_RELOAD_MODULE:
          ZORQ_LOG(ZORQ_LOG_NOTICE, "event is received. reload module\n");
          // Only a payload that holds the whole id is read.
          if (ev->data && ev->data_size >= sizeof(uint32_t)) {
            uint32_t id;
            memcpy(&id, ev->data, sizeof id);
            // Queued before the stop began: it would only wait inside it.
            if (ModuleMgr::GetInstance()->Stopping())
              ZORQ_LOG(ZORQ_LOG_NOTICE, "[MAIN] Reload of module 0x%.08x dropped: the stop has begun", id);
            else
              ModuleMgr::GetInstance()->ReloadModule(id);
          } else if (ev->data) {
            ZORQ_LOG(ZORQ_LOG_ERR, "reload module: payload of %zu bytes holds no module id", (size_t)ev->data_size);
          }
          break;
        case ZORQ_EVENT_MAIN_THREAD_POOL_MODE_CHANGE:
          __atomic_store_n(&zd_am_running, 0, __ATOMIC_SEQ_CST);
          zd_am_begin_stop();
          if (!ZORQStates::GetInstance()->SetRestartReason(ZORQ_RESTART_REASON_CHANGE_THREAD_POOL))
            ZORQ_LOG(ZORQ_LOG_CRIT, "Set restart reason %d failed", 3);
          else
            ZORQ_LOG(ZORQ_LOG_CRIT, "Change thread pool mode, exit application");
          break;
        case ZORQ_EVENT_MAIN_EXIT:
          __atomic_store_n(&zd_am_running, 0, __ATOMIC_SEQ_CST);
          zd_am_begin_stop();
          ZORQ_LOG(ZORQ_LOG_CRIT, "event is received. exit application");
          break;
        default: break;
      }
      zorq_event_release(ev);
    }
    wxLog::FlushActive();
  }
  // Also a stop by the flag alone (no event could be sent).
  zd_am_begin_stop();
  return 0;
}

namespace {
const int kLastLineWaitMs = 1000;
}  // namespace

void *main_exit(void *) {
  int t = zd_am_exit_timeout;
  ZORQ_LOG(ZORQ_LOG_CRIT, "[MainExit] >> %s Countdown %d", "main_exit", t);
  // Real seconds from the beginning of the stop (the TERM, say), not from
  // the end of the main loop: the seconds the loop took to end are not
  // counted again. Each step sleeps to its own deadline, however often a
  // signal interrupts it.
  int64_t begun = zd_am_stop_begun_ns();
  const int64_t now = mono_ns();
  if (begun <= 0 || begun > now) begun = now;
  for (int n = t; n >= 1; --n) {
    const int64_t step_end = begun + static_cast<int64_t>(t - n + 1) * 1000000000;
    if (step_end <= mono_ns()) continue;
    ZORQ_LOG(ZORQ_LOG_CRIT, "[MainExit] Countdown %d/%d seconds ...", n, t);
    struct timespec deadline = {static_cast<time_t>(step_end / 1000000000), static_cast<long>(step_end % 1000000000)};
    ZORQTimeSleepUntilMonotonic(deadline);
  }
  ZORQ_LOG(ZORQ_LOG_CRIT, "[MainExit] << %s", "main_exit");
  // _Exit skips the log's own stop: the line is written first, but a log
  // thread that cannot write (a held output) never keeps the process.
  zorq_log_sync(kLastLineWaitMs);
  _Exit(1);
}

void zd_am_shutdown() {
  zd_am_begin_stop();
  int rc = zd_am_start_detached(main_exit);
  if (rc == 0)
    ZORQ_LOG(ZORQ_LOG_CRIT, "Create main_exit thread successfully");
  else
    ZORQ_LOG(ZORQ_LOG_ERR, "pthread_create main_exit failed: %s(%d)", strerror(rc), rc);
  ZORQ_LOG(ZORQ_LOG_INFO, "wait child threads");
  ModuleMgr *mm = ModuleMgr::GetInstance();
  mm->StopAllModules();
  mm->ReleaseAllModules();
  FiniHCEngine();
  scancache_flush_all();
  ZORQ_LOG(ZORQ_LOG_NOTICE, "[MAIN] Scan caches flushed");
  ZORQStates::GetInstance()->DeinitStates();
  crypto_term();
  ZORQ_LOG(ZORQ_LOG_INFO, "end");
  zorq_log_fini();
}
