// The worker's signals: one table of every signal the worker treats, how its
// handler is installed, how the start-up masks it, and the work done for it.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zd_am_main.h"
#include "zorq_log.h"

namespace {

volatile sig_atomic_t g_fatal_signal = 0;  // the fatal signal being handled
int g_signal_pipe[2] = {-1, -1};           // handler -> signal worker
// The worker does its work under the mutex and only while not stopped, so
// that once the stop returns no stop or level work runs any more.
pthread_mutex_t g_work_mutex = PTHREAD_MUTEX_INITIALIZER;
bool g_work_stopped = false;

void close_hook_fds() {
  int *fds[] = {&zorq_rtscan_hook_fd, &zorq_bm_hook_fd, &zorq_fanotify_hook_fd};
  for (int *fd : fds) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
}

// Stop and level signals: only noted here; the signal worker does the work.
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
  // Atomic like every other store of the flag: the main loop reads it.
  __atomic_store_n(&zd_am_running, 0, __ATOMIC_SEQ_CST);
  abort();
}

void abort_handler(int) {
  if (g_fatal_signal == 0) {
    close_hook_fds();
    g_fatal_signal = SIGABRT;
  }
  __atomic_store_n(&zd_am_running, 0, __ATOMIC_SEQ_CST);
  g_fatal_signal = 0;
  // An abort() would end the process after this returns, but a SIGABRT sent
  // from outside would not: the process must end by the signal either way,
  // so that the monitor restarts it as after a crash. The signal is held
  // while this runs and taken, with its default action, on the return.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGABRT, &dfl, nullptr);
  raise(SIGABRT);
}

void inc_debug_level() { zd_am_change_debug_level(+1); }
void dec_debug_level() { zd_am_change_debug_level(-1); }

enum Handler { NONE, NOTE, FATAL, ABORT, IGNORE };
enum StartMask { LEAVE, BLOCK, UNBLOCK };

struct Signal {
  int signo;
  Handler handler;     // installed at start-up, in table order
  StartMask at_start;  // this thread's mask before the first thread is made
  // Taken by the main thread once the start-up is done: a fatal one at any
  // time, a blocked one only while the main loop waits for its next event.
  bool main_takes;
  void (*work)();  // what the signal worker does for a noted signal
};

const Signal kSignals[] = {
    {SIGINT, NOTE, BLOCK, true, shutdown_process}, {SIGTERM, NOTE, BLOCK, true, shutdown_process},
    {SIGUSR1, NOTE, BLOCK, true, inc_debug_level}, {SIGUSR2, NOTE, BLOCK, true, dec_debug_level},
    {SIGQUIT, FATAL, UNBLOCK, true, nullptr},      {SIGILL, FATAL, UNBLOCK, true, nullptr},
    {SIGFPE, FATAL, UNBLOCK, true, nullptr},       {SIGSEGV, FATAL, UNBLOCK, true, nullptr},
    {SIGBUS, FATAL, UNBLOCK, true, nullptr},       {SIGSYS, FATAL, UNBLOCK, true, nullptr},
    {SIGTRAP, FATAL, UNBLOCK, true, nullptr},      {SIGXCPU, FATAL, UNBLOCK, true, nullptr},
    {SIGXFSZ, FATAL, UNBLOCK, true, nullptr},      {SIGABRT, ABORT, LEAVE, false, nullptr},
    {SIGPIPE, IGNORE, LEAVE, false, nullptr},      {SIGALRM, NONE, BLOCK, false, nullptr},  // stays blocked
};

bool install(int signo, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  return sigaction(signo, &sa, nullptr) == 0;
}

void *signal_worker(void *) {
  for (;;) {
    unsigned char b;
    ssize_t n = read(g_signal_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    pthread_mutex_lock(&g_work_mutex);
    bool stopped = g_work_stopped;
    if (!stopped)
      for (const Signal &s : kSignals)
        if (s.signo == b && s.work) s.work();
    pthread_mutex_unlock(&g_work_mutex);
    if (stopped) return nullptr;
  }
}

}  // namespace

void zd_am_change_debug_level(int delta) {
  int old = zd_am_debug_level;
  ZORQ_LOG_AS(0, delta > 0 ? "inc_debug_level" : "dec_debug_level", "debug_level changed: %d->%d\n", old, old + delta);
  zd_am_debug_level = old + delta;
  zd_am_apply_debug_level();
}

bool zd_am_install_signals() {
  for (const Signal &s : kSignals) {
    bool ok = true;
    switch (s.handler) {
      case NONE: break;
      case NOTE: ok = install(s.signo, note_signal); break;
      case FATAL: ok = install(s.signo, fatal_signal_handler); break;
      case ABORT: ok = install(s.signo, abort_handler); break;
      case IGNORE: ok = install(s.signo, SIG_IGN); break;
    }
    if (!ok) return false;
  }
  return true;
}

void zd_am_mask_signals_for_startup() {
  sigset_t block, unblock;
  sigemptyset(&block);
  sigemptyset(&unblock);
  for (const Signal &s : kSignals) {
    if (s.at_start == BLOCK) sigaddset(&block, s.signo);
    if (s.at_start == UNBLOCK) sigaddset(&unblock, s.signo);
  }
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

void zd_am_signals_to_main_thread() {
  sigset_t set;
  sigemptyset(&set);
  for (const Signal &s : kSignals)
    if (s.main_takes && s.at_start != BLOCK) sigaddset(&set, s.signo);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  zd_am_open_signal_windows();
}

void zd_am_stop_signal_worker() {
  pthread_mutex_lock(&g_work_mutex);
  g_work_stopped = true;
  pthread_mutex_unlock(&g_work_mutex);
}

bool zd_am_start_signal_worker() {
  if (g_signal_pipe[0] < 0) {
    if (pipe(g_signal_pipe) != 0) return false;
    for (int fd : g_signal_pipe) fcntl(fd, F_SETFD, FD_CLOEXEC);
    // A full pipe drops the note rather than blocking the handler.
    fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
  }
  return zd_am_start_detached(signal_worker) == 0;
}
