// Inspection functions of the dispatcher stand-in (libzorq_dispatcher.so).
// Tests find them with dlsym on the loaded library.
#ifndef ZORQ_DISPATCHER_STUB_H
#define ZORQ_DISPATCHER_STUB_H

#include <stddef.h>
#include <stdint.h>

#include "zorq_dispatch.h"

extern "C" {
// Modules registered for an event id, in registration order; returns how
// many there are and fills at most max of them.
typedef int (*zorq_dispatcher_stub_registered_fn)(uint32_t event_id, uint32_t *modules, int max);
// The entry a module registered for an event id; 1 when there is one.
typedef int (*zorq_dispatcher_stub_entry_fn)(uint32_t module_id, uint32_t event_id, zorq_dispatch_entry *out);
// Deliveries of an event id into a module so far.
typedef unsigned (*zorq_dispatcher_stub_delivered_fn)(uint32_t event_id, uint32_t module_id);
// How often the hooks were disabled, and the dispatcher dumped.
typedef unsigned (*zorq_dispatcher_stub_count_fn)(void);
// The excluded process paths (0x11901A) so far: returns how many there are
// and, for a valid index, that one's type and path (cut to size).
typedef int (*zorq_dispatcher_stub_exclusion_fn)(int index, uint32_t *type, char *path, size_t size);
// Forgets every registration, count and exclusion.
typedef void (*zorq_dispatcher_stub_reset_fn)(void);
}

#define ZORQ_DISPATCHER_STUB_REGISTERED "zorq_dispatcher_stub_registered"
#define ZORQ_DISPATCHER_STUB_ENTRY "zorq_dispatcher_stub_entry"
#define ZORQ_DISPATCHER_STUB_DELIVERED "zorq_dispatcher_stub_delivered"
#define ZORQ_DISPATCHER_STUB_HOOKS_DISABLED "zorq_dispatcher_stub_hooks_disabled"
#define ZORQ_DISPATCHER_STUB_DUMPS "zorq_dispatcher_stub_dumps"
#define ZORQ_DISPATCHER_STUB_EXCLUSION "zorq_dispatcher_stub_exclusion"
#define ZORQ_DISPATCHER_STUB_RESET "zorq_dispatcher_stub_reset"

#endif
