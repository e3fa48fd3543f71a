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

#include <string>

#include "scancache.h"
#include "zd_am_main.h"
#include "zd_am_wxlog.h"
#include "zorq_event.h"
#include "zorq_healthcheck.h"
#include "zorq_log.h"
#include "zorq_module.h"
#include "zorq_states.h"
#include "zorq_time.h"
#include "zorq_wx_quiet.h"

void shutdown_process() {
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

  while (__atomic_load_n(&zd_am_running, __ATOMIC_SEQ_CST)) {
    if (zorq_is_daemon == 1 && getppid() != zd_am_monitor_pid) {
      ZORQ_LOG(ZORQ_LOG_ERR, "ppid %X != %X exit, and pid %X break mainloop", (unsigned)getppid(),
               (unsigned)zd_am_monitor_pid, (unsigned)getpid());
      __atomic_store_n(&zd_am_running, 0, __ATOMIC_SEQ_CST);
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
            ModuleMgr::GetInstance()->ReloadModule(id);
          } else if (ev->data) {
            ZORQ_LOG(ZORQ_LOG_ERR, "reload module: payload of %zu bytes holds no module id", (size_t)ev->data_size);
          }
          break;
        case ZORQ_EVENT_MAIN_THREAD_POOL_MODE_CHANGE:
          __atomic_store_n(&zd_am_running, 0, __ATOMIC_SEQ_CST);
          if (!ZORQStates::GetInstance()->SetRestartReason(ZORQ_RESTART_REASON_CHANGE_THREAD_POOL))
            ZORQ_LOG(ZORQ_LOG_CRIT, "Set restart reason %d failed", 3);
          else
            ZORQ_LOG(ZORQ_LOG_CRIT, "Change thread pool mode, exit application");
          break;
        case ZORQ_EVENT_MAIN_EXIT:
          __atomic_store_n(&zd_am_running, 0, __ATOMIC_SEQ_CST);
          ZORQ_LOG(ZORQ_LOG_CRIT, "event is received. exit application");
          break;
        default: break;
      }
      zorq_event_release(ev);
    }
    wxLog::FlushActive();
  }
  return 0;
}

namespace {
const int kLastLineWaitMs = 1000;
}  // namespace

void *main_exit(void *) {
  int t = zd_am_exit_timeout;
  ZORQ_LOG(ZORQ_LOG_CRIT, "[MainExit] >> %s Countdown %d", "main_exit", t);
  // Real seconds: each step sleeps to its own deadline, however often a
  // signal interrupts it.
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  for (int n = t; n >= 1; --n) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "[MainExit] Countdown %d/%d seconds ...", n, t);
    deadline.tv_sec += 1;
    ZORQTimeSleepUntilMonotonic(deadline);
  }
  ZORQ_LOG(ZORQ_LOG_CRIT, "[MainExit] << %s", "main_exit");
  // _Exit skips the log's own stop: the line is written first, but a log
  // thread that cannot write (a held output) never keeps the process.
  zorq_log_sync(kLastLineWaitMs);
  _Exit(1);
}

void zd_am_shutdown() {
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
  ZORQStates::GetInstance()->DeinitStates();
  crypto_term();
  ZORQ_LOG(ZORQ_LOG_INFO, "end");
  zorq_log_fini();
}
