// Where the main thread takes the stop and level signals: only inside its
// wait for the next event, so every thread it starts inherits them blocked.
#include <pthread.h>
#include <signal.h>

#include "zd_am_main.h"

namespace {
// Set once the start-up is done; read and written by the main thread only.
bool g_windows_open = false;
}  // namespace

void zd_am_stop_level_signals(sigset_t *set) {
  sigemptyset(set);
  for (int signo : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(set, signo);
}

void zd_am_open_signal_windows() { g_windows_open = true; }

ZdAmSignalWindow::ZdAmSignalWindow() : open_(g_windows_open) {
  if (!open_) return;
  sigset_t set;
  zd_am_stop_level_signals(&set);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

ZdAmSignalWindow::~ZdAmSignalWindow() {
  if (!open_) return;
  sigset_t set;
  zd_am_stop_level_signals(&set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
