// Hooks for the tests of content inspection; the product never calls them.
#ifndef SAPSCAN_TESTING_H
#define SAPSCAN_TESTING_H

#include "scan_ctx.h"

extern "C" {
// The allocation after the next n succeeds fails once (n = 0: the next one);
// a negative n turns failing off.
void sapscan_testing_fail_alloc_after(long n);
// Whether an armed failure has not happened yet.
int sapscan_testing_alloc_failure_pending(void);
// Sets the driver's HTML step and the server-script fork's scanner (null:
// an empty entry, which consumes its input and finds nothing).
void sapscan_testing_set_markup(scan_fn_t html, scan_fn_t asp);
}

#endif
