// One process-wide log switch of an outside library (wx's, which takes
// every thread for its main thread): its lock, the count of the sections
// that hold it off, and the value it returns to after the last of them.
// Kept in libzorqcommon so that the daemon and every module share one copy.
#ifndef ZORQ_LOG_SWITCH_H
#define ZORQ_LOG_SWITCH_H

#include <pthread.h>

struct zorq_log_switch {
  pthread_mutex_t lock;
  pthread_cond_t idle;  // broadcast when the last quiet section ends
  int quiet;            // quiet sections running, in all threads
  bool saved;           // the switch's value before the first of them
};

zorq_log_switch *zorq_log_switch_get(void);

#endif
