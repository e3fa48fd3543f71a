// Test seam of zorq_file_attrs.h: the source of the random names, so that a
// test can make the names taken and see them tried again.
#ifndef ZORQ_FILE_ATTRS_TESTING_H
#define ZORQ_FILE_ATTRS_TESTING_H

#include <stddef.h>

// source fills buf with n bytes or returns false; nullptr: the system's.
void zorq_file_set_random_for_testing(bool (*source)(unsigned char *buf, size_t n));

#endif
