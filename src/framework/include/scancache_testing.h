// Test seams of the scan cache.
#ifndef ZORQ_SCANCACHE_TESTING_H
#define ZORQ_SCANCACHE_TESTING_H

#include <stdint.h>

#include "scancache.h"

extern "C" {
// Replaces the clock in seconds that expiry is measured on (none restores
// the wall clock).
void internal_scancache_set_clock_for_test(uint32_t (*now_sec)(void));
}

#endif
