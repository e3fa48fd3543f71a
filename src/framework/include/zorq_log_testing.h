// Test and benchmark seams of the asynchronous log.
#ifndef ZORQ_LOG_TESTING_H
#define ZORQ_LOG_TESTING_H

#include "zorq_log.h"

extern "C" {
// Bytes per unit of zorq_log_file_MB (1048576); tests shrink it so that a
// rotation needs no megabytes of lines.
extern long zorq_log_size_unit;

// Parks the log thread at the top of its loop (on != 0) and waits until it is
// parked, or lets it go on (on == 0) and waits until it has left. A release
// followed by a park returns once everything queued before the release has
// been written.
void zorq_log_hold(int on);
}

#endif
