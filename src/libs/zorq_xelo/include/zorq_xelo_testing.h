// Test seams of the cloud reputation client: the clocks and the wait
// between the check thread's passes, and a count of passes to wait on.
#ifndef ZORQ_XELO_TESTING_H
#define ZORQ_XELO_TESTING_H

#include <pthread.h>
#include <stdint.h>

extern "C" {

// Check times in microseconds (default: the monotonic clock).
typedef int64_t (*zorq_xelo_check_clock_func)(void);
// The fail-open window in whole seconds (default: the framework's time stamp).
typedef uint64_t (*zorq_xelo_window_clock_func)(void);
// The wait after a pass, called with mutex held; 1 when the stop came
// (*terminated is 1), 0 when the next pass is due. Default: one second on
// the monotonic clock (cond waits on that clock).
typedef int (*zorq_xelo_wait_func)(pthread_cond_t *cond, pthread_mutex_t *mutex, const uint32_t *terminated);

// None restores the default.
void zorq_xelo_testing_set_clocks(zorq_xelo_check_clock_func check, zorq_xelo_window_clock_func window);
void zorq_xelo_testing_set_wait(zorq_xelo_wait_func wait);
// Passes ended since the last reset (a pass ended by the stop counts too).
unsigned zorq_xelo_testing_passes(void);
// Passes to 0 and the process-wide disconnected flag cleared.
void zorq_xelo_testing_reset(void);
}

#endif
