// What tests and benchmarks reach in the kernel-hook stand-in through dlsym.
#ifndef KERNELHOOK_PROBE_H
#define KERNELHOOK_PROBE_H

#include <stdint.h>

extern "C" {
// Publishes one open event of the file at path, as the hook does for each
// path of open=, and returns the verdict's action (-1 when none could be
// published). event 0 means the configured event.
typedef int (*zorq_kernelhook_probe_publish_fn)(const char *path, uint32_t event);
}

#define ZORQ_KERNELHOOK_PROBE_PUBLISH "zorq_kernelhook_probe_publish"

#endif
