// The cloud reputation client's operations table, as scan control binds it
// (linked, or "libzorq_xelo.so" loaded by name) through get_xelo_operations.
#ifndef ZORQ_XELO_H
#define ZORQ_XELO_H

#include <stddef.h>
#include <stdint.h>

#include "orlx_api.h"
#include "zorq_config.h"

extern "C" {

typedef struct _xelo_init_option {
  int (*purge_cache)(void);  // the real-time module forgets its verdicts
  int32_t try_update;        // non-zero: the check thread may update the filter pattern
  int32_t ipresolve_mode;    // carried, not read by the client
} _xelo_init_option;

static_assert(sizeof(_xelo_init_option) == 16, "init option is 16 bytes");
static_assert(offsetof(_xelo_init_option, try_update) == 8, "try_update");
static_assert(offsetof(_xelo_init_option, ipresolve_mode) == 12, "ipresolve_mode");

typedef struct zorq_xelo_operations {
  void *(*zorq_xelo_init)(_xelo_init_option *option);  // the client context, or none
  void (*zorq_xelo_fini)(void *ctx);
  int (*zorq_xelo_start)(void *ctx);
  int (*zorq_xelo_stop)(void *ctx);
  NQ_XELO_HANDLE *(*zorq_xelo_get_handle)(void *ctx);  // kept by the client
  int (*zorq_xelo_set_config)(void *ctx, zorq_global_config *config);
  void (*zorq_xelo_freeback_query_fail)(void *ctx, int failed);
} zorq_xelo_operations;

static_assert(sizeof(zorq_xelo_operations) == 7 * sizeof(void *), "seven slots");

typedef zorq_xelo_operations *(*get_xelo_operations_func)(void);
}

#endif
