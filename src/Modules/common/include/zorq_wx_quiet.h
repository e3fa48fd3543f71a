// Sections that keep wx log lines (the agent core library's) out of the
// daemon's log. wx is never initialised in this process, so it takes every
// thread for its main thread and wxLogNull would switch the one
// process-wide flag from several threads at once, each restoring what the
// other had set. Here the flag changes only under one lock: off with the
// first quiet section of any thread, back with the last.
#ifndef ZORQ_WX_QUIET_H
#define ZORQ_WX_QUIET_H

#include <wx/log.h>

#include "zorq_log_switch.h"

class ZorqWxQuiet {
 public:
  ZorqWxQuiet() {
    zorq_log_switch *s = zorq_log_switch_get();
    pthread_mutex_lock(&s->lock);
    if (s->quiet++ == 0) s->saved = wxLog::EnableLogging(false);
    pthread_mutex_unlock(&s->lock);
  }
  ~ZorqWxQuiet() {
    zorq_log_switch *s = zorq_log_switch_get();
    pthread_mutex_lock(&s->lock);
    if (--s->quiet == 0) {
      wxLog::EnableLogging(s->saved);
      pthread_cond_broadcast(&s->idle);
    }
    pthread_mutex_unlock(&s->lock);
  }
  ZorqWxQuiet(const ZorqWxQuiet &) = delete;
  ZorqWxQuiet &operator=(const ZorqWxQuiet &) = delete;
};

// Runs set_up (which may switch wx logging on and log) once no quiet
// section runs in any thread, and keeps new ones out until it returns.
template <class F>
void zorq_wx_set_up(F set_up) {
  zorq_log_switch *s = zorq_log_switch_get();
  pthread_mutex_lock(&s->lock);
  while (s->quiet > 0) pthread_cond_wait(&s->idle, &s->lock);
  set_up();
  pthread_mutex_unlock(&s->lock);
}

#endif
