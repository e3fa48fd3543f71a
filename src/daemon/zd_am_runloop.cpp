// The worker's main loop, its signals, the ordered shutdown under the exit
// watchdog, the wx log target and zorq_format.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

namespace {

volatile sig_atomic_t g_fatal_signal = 0;  // the fatal signal being handled
int g_signal_pipe[2] = {-1, -1};           // handler -> signal worker

void close_hook_fds() {
  int *fds[] = {&zorq_rtscan_hook_fd, &zorq_bm_hook_fd, &zorq_fanotify_hook_fd};
  for (int *fd : fds) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
}

// INT, TERM, USR1, USR2: only noted here; the signal worker does the work.
void note_signal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  if (g_signal_pipe[1] >= 0 && write(g_signal_pipe[1], &b, 1) < 0) {
  }
  errno = saved;
}

// Releases the kernel hooks first, so that file access on the host never
// waits for a dead daemon. No lock, no allocation, no log line here.
void fatal_signal_handler(int signo) {
  close_hook_fds();
  g_fatal_signal = signo;
  zd_am_running = 0;
  abort();
}

void abort_handler(int) {
  if (g_fatal_signal == 0) {
    close_hook_fds();
    g_fatal_signal = SIGABRT;
  }
  zd_am_running = 0;
  g_fatal_signal = 0;
}

void shutdown_process() {
  if (zorq_send_no_payload(ZORQ_MODULE_ID_MAIN, ZORQ_MODULE_ID_MAIN, ZORQ_EVENT_MAIN_EXIT, 0, false) != 0)
    __atomic_store_n(&zd_am_running, 0, __ATOMIC_SEQ_CST);
  ZORQ_LOG(ZORQ_LOG_INFO, "shutdown process");
}

}  // namespace

void zd_am_change_debug_level(int delta) {
  int old = zd_am_debug_level;
  ZORQ_LOG_AS(0, delta > 0 ? "inc_debug_level" : "dec_debug_level", "debug_level changed: %d->%d\n", old,
              old + delta);
  zd_am_debug_level = old + delta;
  zd_am_apply_debug_level();
}

namespace {

void *signal_worker(void *) {
  for (;;) {
    unsigned char b;
    ssize_t n = read(g_signal_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    switch (b) {
      case SIGINT:
      case SIGTERM:
        shutdown_process();
        break;
      case SIGUSR1:
        zd_am_change_debug_level(+1);
        break;
      case SIGUSR2:
        zd_am_change_debug_level(-1);
        break;
      default:
        break;
    }
  }
}

const int kFatalSignals[] = {SIGQUIT, SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGSYS, SIGTRAP, SIGXCPU, SIGXFSZ};

// A thread nobody joins; pthread_create's result.
int start_detached(void *(*body)(void *)) {
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&t, &attr, body, nullptr);
  pthread_attr_destroy(&attr);
  return rc;
}

bool install(int signo, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  return sigaction(signo, &sa, nullptr) == 0;
}

}  // namespace

bool zd_am_install_signals() {
  if (!install(SIGINT, note_signal) || !install(SIGTERM, note_signal) || !install(SIGUSR1, note_signal) ||
      !install(SIGUSR2, note_signal))
    return false;
  for (int s : kFatalSignals)
    if (!install(s, fatal_signal_handler)) return false;
  if (!install(SIGABRT, abort_handler)) return false;
  return install(SIGPIPE, SIG_IGN);
}

bool zd_am_start_signal_worker() {
  if (g_signal_pipe[0] < 0) {
    if (pipe(g_signal_pipe) != 0) return false;
    for (int fd : g_signal_pipe) fcntl(fd, F_SETFD, FD_CLOEXEC);
    // A full pipe drops the note rather than blocking the handler.
    fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
  }
  return start_detached(signal_worker) == 0;
}

std::string zorq_format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  vsnprintf(&out[0], out.size(), fmt, ap);
  va_end(ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

CZorqLog::CZorqLog() = default;
CZorqLog::~CZorqLog() = default;

void CZorqLog::DoLogText(const wxString &msg) {
  wxScopedCharBuffer utf8 = msg.utf8_str();
  ZORQ_LOG_AS(ZORQ_LOG_CRIT, "DoLogString", "%s", utf8.data() ? utf8.data() : "");
}

int main_runloop(_zorq_ctx *ctx) {
  // A target other than ours stays with its owner; one of ours left by an
  // earlier loop of this process is replaced.
  wxLog *previous = wxLog::SetActiveTarget(new CZorqLog);
  if (dynamic_cast<CZorqLog *>(previous)) delete previous;
  wxLog::SetVerbose(true);
  wxLog::EnableLogging(true);
  wxLog::SetLogLevel(wxLOG_Info);
  wxLogVerbose("wxLogging has been initialized entering main loop");

  while (__atomic_load_n(&zd_am_running, __ATOMIC_SEQ_CST)) {
    if (zorq_is_daemon == 1 && getppid() != zd_am_monitor_pid) {
      ZORQ_LOG(ZORQ_LOG_ERR, "ppid %X != %X exit, and pid %X break mainloop", (unsigned)getppid(),
               (unsigned)zd_am_monitor_pid, (unsigned)getpid());
      __atomic_store_n(&zd_am_running, 0, __ATOMIC_SEQ_CST);
      return 0;
    }
    (void)ctx;  // the process's context: its main queue is popped below
    _zorq_event *ev = zorq_event_main_queue_pop(10 * G_USEC_PER_SEC);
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
        default:
          break;
      }
      zorq_event_release(ev);
    }
    wxLog::FlushActive();
  }
  return 0;
}

void *main_exit(void *) {
  int t = zd_am_exit_timeout;
  ZORQ_LOG(ZORQ_LOG_CRIT, "[MainExit] >> %s Countdown %d", "main_exit", t);
  for (int n = t; n >= 1; --n) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "[MainExit] Countdown %d/%d seconds ...", n, t);
    sleep(1);
  }
  ZORQ_LOG(ZORQ_LOG_CRIT, "[MainExit] << %s", "main_exit");
  _Exit(1);
}

void zd_am_shutdown() {
  int rc = start_detached(main_exit);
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
