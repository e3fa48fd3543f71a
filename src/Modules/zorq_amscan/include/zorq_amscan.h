// The real-time scan module: on-access verdicts for the file events that the
// hook modules publish through the dispatcher.
#ifndef ZORQ_AMSCAN_H
#define ZORQ_AMSCAN_H

#include <stdint.h>

#include "zorq_dispatch.h"
#include "zorq_module_ops.h"
#include "zorq_scanctrl_records.h"

enum {
  ZORQ_MODULE_ID_AMSCAN = 0x500400,
  ZORQ_EVENT_AMSCAN_MS_SYNC = 0x500401,

  ZORQ_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK = 0x119011,
  ZORQ_EVENT_DISPATCHER_FILE_OPEN = 0x11908C,
  ZORQ_EVENT_DISPATCHER_FILE_CONTAINER = 0x11908D,
  ZORQ_EVENT_DISPATCHER_FILE_CLOSE = 0x11908F,
  ZORQ_EVENT_DISPATCHER_FILE_119101 = 0x119101,
  ZORQ_EVENT_DISPATCHER_AM_RT_ENABLED = 0x11918D,
  ZORQ_EVENT_DISPATCHER_AM_RT_DISABLED = 0x11918E,
  ZORQ_EVENT_DISPATCHER_FILE_1191C0 = 0x1191C0,
  ZORQ_EVENT_DISPATCHER_FILE_1191C1 = 0x1191C1,
  ZORQ_EVENT_DISPATCHER_FILE_1191C2 = 0x1191C2,
  ZORQ_EVENT_DISPATCHER_FILE_1191C3 = 0x1191C3,

  ZORQ_MODULE_ID_RTSCAN = 0x319000,
  ZORQ_EVENT_RTSCAN_DUP_REQUEST = 0x319006,

  ZORQ_MODULE_ID_KERNELHOOK = 0x332000,
  ZORQ_EVENT_KERNELHOOK_CACHE_PURGE = 0x332009,
};

// Payload sizes the module's table demands.
enum {
  ZORQ_AMSCAN_REQUEST_SIZE = 320,
  ZORQ_AMSCAN_FILE_EVENT_SIZE = 120,
};

// The module's nine-slot table (also what get_zorq_operations returns).
zorq_module_operations *amscan_operations();

#endif
