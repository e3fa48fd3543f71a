// The cloud reputation client as scan control sees it: the seven-slot
// operations table of get_xelo_operations and the init option.
#ifndef ZORQ_XELO_H
#define ZORQ_XELO_H

#include <stddef.h>
#include <stdint.h>

#include "orlx_api.h"
#include "zorq_config.h"

extern "C" {

typedef int (*zorq_xelo_purge_cache_func)(void);

typedef struct _xelo_init_option {
  zorq_xelo_purge_cache_func purge_cache;  // sends the purge-all-cache event; its result is not read
  int32_t try_update;                      // "xelo_try_update": the check thread may update the pattern
  int32_t ipresolve_mode;                  // "xelo_ipresolve_mode": carried, not read
} _xelo_init_option;

static_assert(sizeof(_xelo_init_option) == 16, "init option is 16 bytes");
static_assert(offsetof(_xelo_init_option, try_update) == 8, "try_update");
static_assert(offsetof(_xelo_init_option, ipresolve_mode) == 12, "ipresolve_mode");

// The context is the client's own; callers only pass it back.
typedef struct zorq_xelo_operations {
  void *(*zorq_xelo_init)(_xelo_init_option *option);  // null on failure
  void (*zorq_xelo_fini)(void *ctx);                   // the check thread stopped first
  int (*zorq_xelo_start)(void *ctx);
  int (*zorq_xelo_stop)(void *ctx);
  NQ_XELO_HANDLE *(*zorq_xelo_get_handle)(void *ctx);  // lent for the context's life
  int (*zorq_xelo_set_config)(void *ctx, zorq_global_config *config);  // config lent for the call
  void (*zorq_xelo_freeback_query_fail)(void *ctx, int failed);
} zorq_xelo_operations;

static_assert(sizeof(zorq_xelo_operations) == 56, "seven slots");

extern zorq_xelo_operations xelo_module_ope;
zorq_xelo_operations *get_xelo_operations(void);
typedef zorq_xelo_operations *(*get_xelo_operations_func)(void);
}

#endif
