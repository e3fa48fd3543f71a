/*
 * Hands callers one shared static switch, its mutex and condition initialized.
 */
#include "zorq_log_switch.h"

zorq_log_switch *zorq_log_switch_get(void) {
  static zorq_log_switch s = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, true};
  return &s;
}
