// Hooks for the tests of content inspection; the product never calls them.
#ifndef SAPSCAN_TESTING_H
#define SAPSCAN_TESTING_H

extern "C" {
// The allocation after the next n succeeds fails once (n = 0: the next one);
// a negative n turns failing off.
void sapscan_testing_fail_alloc_after(long n);
// Whether an armed failure has not happened yet.
int sapscan_testing_alloc_failure_pending(void);
}

#endif
