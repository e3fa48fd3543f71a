// The one message record between modules. Modules outside the system read
// and write it in place, so its layout is fixed to the byte (big-endian LP64
// on the target). Kept free of GLib so the target layout check can see it.
#ifndef ZORQ_EVENT_RECORD_H
#define ZORQ_EVENT_RECORD_H

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

typedef void (*zorq_free_func)(void *);

// An unnamed POSIX semaphore in a fixed 48-byte slot.
union zorq_sem_slot {
  sem_t sem;
  unsigned char raw[48];
};
static_assert(sizeof(sem_t) <= 48, "a semaphore fits its slot");
static_assert(sizeof(zorq_sem_slot) == 48, "semaphore slot is 48 bytes");

typedef struct _zorq_event {
  uint32_t dest_id;  // the only field that decides delivery
  uint32_t src_id;
  uint32_t event_id;
  uint32_t pad0;
  zorq_free_func data_free;  // none means free()
  void *data;
  uint64_t data_size;
  zorq_free_func result_free;  // none means free()
  void *result;
  uint64_t result_size;
  uint16_t seq;
  // Zero. One event may be sent any number of times at once, so nothing
  // counted per event fits here: the framework counts each send apart.
  uint16_t pad1[3];
  zorq_sem_slot sem1;
  zorq_sem_slot sem2;
  int32_t ref_count;  // changed only atomically
  uint32_t is_sync;
  uint32_t reserved;  // 100 at allocation
  uint32_t flags;     // routing flags, ZORQ_EVENT_FLAG_*
  uint8_t reserved2[8];
  uint64_t send_ns;
  uint64_t handle_ns;
} zorq_event_t;

static_assert(sizeof(_zorq_event) == 208, "event record is 208 bytes");
// The pools carry a send's drain epoch in the lowest bit of the event's
// address (zorq_event.cpp).
static_assert(alignof(_zorq_event) >= 2, "an event's address leaves its lowest bit free");
static_assert(offsetof(_zorq_event, dest_id) == 0, "dest_id");
static_assert(offsetof(_zorq_event, src_id) == 4, "src_id");
static_assert(offsetof(_zorq_event, event_id) == 8, "event_id");
static_assert(offsetof(_zorq_event, data_free) == 16, "data_free");
static_assert(offsetof(_zorq_event, data) == 24, "data");
static_assert(offsetof(_zorq_event, data_size) == 32, "data_size");
static_assert(offsetof(_zorq_event, result_free) == 40, "result_free");
static_assert(offsetof(_zorq_event, result) == 48, "result");
static_assert(offsetof(_zorq_event, result_size) == 56, "result_size");
static_assert(offsetof(_zorq_event, seq) == 64, "seq");
static_assert(offsetof(_zorq_event, pad1) == 66, "padding after seq");
static_assert(offsetof(_zorq_event, sem1) == 72, "sem1");
static_assert(offsetof(_zorq_event, sem2) == 120, "sem2");
static_assert(offsetof(_zorq_event, ref_count) == 168, "ref_count");
static_assert(offsetof(_zorq_event, is_sync) == 172, "is_sync");
static_assert(offsetof(_zorq_event, reserved) == 176, "reserved");
static_assert(offsetof(_zorq_event, flags) == 180, "flags");
static_assert(offsetof(_zorq_event, reserved2) == 184, "reserved2");
static_assert(offsetof(_zorq_event, send_ns) == 192, "send_ns");
static_assert(offsetof(_zorq_event, handle_ns) == 200, "handle_ns");

// Routing flags, set by the sender before sending.
enum {
  ZORQ_EVENT_FLAG_DROPPABLE = 0x2,
  ZORQ_EVENT_FLAG_SINGLE = 0x4,         // single-thread pool (mode 1)
  ZORQ_EVENT_FLAG_ASYNC = 0x8,          // async pool (mode 1), async-common pool (mode 2)
  ZORQ_EVENT_FLAG_SYNC_PROCESS = 0x10,  // sync-process pool (mode 2)
  ZORQ_EVENT_FLAG_SYNC_FILE = 0x20,     // sync-file pool (mode 2)
};

// The daemon core's own module id and the events its main loop handles.
enum {
  ZORQ_MODULE_ID_MAIN = 0x100400,
  ZORQ_EVENT_MAIN_EXIT = 0x100401,
  ZORQ_EVENT_MAIN_RELOAD_MODULE = 0x100402,  // payload: u32 module id
  ZORQ_EVENT_MAIN_THREAD_POOL_MODE_CHANGE = 0x100403,
};

// The command handler and the events the start-up sends it.
enum {
  ZORQ_MODULE_ID_CMD_HANDLER = 0x132000,
  ZORQ_EVENT_CMD_HANDLER_RELOAD_CONFIG = 0x13200E,
};

#endif
