// The nine-slot operations table that every module library hands out through
// its exported get_zorq_operations().
#ifndef ZORQ_MODULE_OPS_H
#define ZORQ_MODULE_OPS_H

#include <stddef.h>
#include <stdint.h>

#include "zorq_event_record.h"

extern "C" {

typedef struct zorq_module_operations {
  void *(*init)(const char *args);  // the module's handle; none means failure
  void (*destroy)(void *handle);
  int (*start)(void *handle);          // 0 on success
  int (*stop)(void *handle);           // result not used
  uint32_t (*interested_event)(void);  // never called by the framework
  int (*receive_event)(void *handle, _zorq_event *event, void **out_result, size_t *out_size);
  uint32_t (*module_id)(void);        // checked at loading
  void (*crash)(void);                // never called
  void (*notify_stop)(void *handle);  // optional
} zorq_module_operations;

typedef zorq_module_operations *(*zorq_get_operations_func)(void);

// Each module library exports exactly this symbol.
zorq_module_operations *get_zorq_operations(void);
}

static_assert(sizeof(zorq_module_operations) == 9 * sizeof(void *), "nine slots");
static_assert(offsetof(zorq_module_operations, init) == 0, "init");
static_assert(offsetof(zorq_module_operations, destroy) == 8, "destroy");
static_assert(offsetof(zorq_module_operations, start) == 16, "start");
static_assert(offsetof(zorq_module_operations, stop) == 24, "stop");
static_assert(offsetof(zorq_module_operations, interested_event) == 32, "interested_event");
static_assert(offsetof(zorq_module_operations, receive_event) == 40, "receive_event");
static_assert(offsetof(zorq_module_operations, module_id) == 48, "module_id");
static_assert(offsetof(zorq_module_operations, crash) == 56, "crash");
static_assert(offsetof(zorq_module_operations, notify_stop) == 64, "notify_stop");

#endif
