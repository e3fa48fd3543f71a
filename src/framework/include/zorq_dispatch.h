// The client side of the event dispatcher (registration, unregistration,
// dump) and the typed results that handlers fill in place. The records are
// read by modules outside the system, so their layouts are fixed; kept free
// of GLib so the target layout check can see them.
#ifndef ZORQ_DISPATCH_H
#define ZORQ_DISPATCH_H

#include <stddef.h>
#include <stdint.h>

#include "zorq_event_record.h"

typedef uint32_t ZORQ_DISPATCH_PRIORITY;
typedef uint32_t ZORQ_DISPATCH_MODE;
typedef uint32_t ZORQ_DISPATCH_FLAG;

enum {
  ZORQ_MODULE_ID_DISPATCHER = 0x119000,
  ZORQ_EVENT_DISPATCHER_REGISTER = 0x119001,
  ZORQ_EVENT_DISPATCHER_UNREGISTER = 0x119002,
  ZORQ_EVENT_DISPATCHER_DUMP = 0x119003,
  ZORQ_EVENT_DISPATCHER_SCAN_FILE = 0x119005,
  ZORQ_EVENT_SCANENGINE_QUERY_VM = 0x119009,
  ZORQ_EVENT_COMMON_DELETE_VM = 0x11900A,
  ZORQ_EVENT_DISPATCHER_SCANENGINE_LOADED = 0x11900C,
  ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG = 0x11900D,
  ZORQ_EVENT_DISPATCHER_VM_CONFIG = 0x11900E,
  ZORQ_EVENT_DISPATCHER_PATTERN_UPDATE = 0x11900F,
  ZORQ_EVENT_SCANENGINE_GET_METRICS = 0x119010,
  ZORQ_EVENT_DISPATCHER_GET_METRICS = ZORQ_EVENT_SCANENGINE_GET_METRICS,  // one event, two names
  ZORQ_EVENT_DISPATCHER_DISABLE_HOOK = 0x119013,
  ZORQ_EVENT_DISPATCHER_STATE_READY = 0x119016,
  ZORQ_EVENT_DISPATCHER_REGISTER_TABLE = 0x119017,
  ZORQ_EVENT_DISPATCHER_UNREGISTER_TABLE = 0x119018,
  ZORQ_EVENT_DISPATCHER_ZDVA_SCAN_FILE = 0x119080,
  ZORQ_EVENT_DISPATCHER_ZDVA_SCAN_FILE_DEFERRABLE = 0x119083,
};

// One entry of a module's registration table.
struct zorq_dispatch_entry {
  uint32_t event_id;
  uint32_t word1;  // interpreted by the dispatcher only
  uint32_t word2;  // interpreted by the dispatcher only
  uint32_t zero;
};
static_assert(sizeof(zorq_dispatch_entry) == 16, "dispatch entry is 16 bytes");
static_assert(offsetof(zorq_dispatch_entry, event_id) == 0, "event_id");
static_assert(offsetof(zorq_dispatch_entry, word1) == 4, "word1");
static_assert(offsetof(zorq_dispatch_entry, word2) == 8, "word2");
static_assert(offsetof(zorq_dispatch_entry, zero) == 12, "zero");

// Payload of 0x119017; lives on the sender's stack during the send.
struct zorq_dispatch_register_t {
  uint32_t module_id;
  uint32_t count;
  const zorq_dispatch_entry *table;
};
static_assert(sizeof(zorq_dispatch_register_t) == 16, "register payload is 16 bytes");
static_assert(offsetof(zorq_dispatch_register_t, count) == 4, "count");
static_assert(offsetof(zorq_dispatch_register_t, table) == 8, "table");

// Payload of 0x119018; count 0 removes all of the module's registrations.
struct zorq_dispatch_unregister_t {
  uint32_t module_id;
  uint32_t count;
  const uint32_t *event_ids;
};
static_assert(sizeof(zorq_dispatch_unregister_t) == 16, "unregister payload is 16 bytes");
static_assert(offsetof(zorq_dispatch_unregister_t, count) == 4, "count");
static_assert(offsetof(zorq_dispatch_unregister_t, event_ids) == 8, "event_ids");

// Payload of 0x119001, owned by its event.
struct zorq_dispatch_single_register_t {
  uint32_t event_id;
  uint32_t module_id;
  uint32_t priority;
  uint32_t mode;
  uint32_t flag;
};
static_assert(sizeof(zorq_dispatch_single_register_t) == 20, "single register payload is 20 bytes");
static_assert(offsetof(zorq_dispatch_single_register_t, module_id) == 4, "module_id");
static_assert(offsetof(zorq_dispatch_single_register_t, priority) == 8, "priority");
static_assert(offsetof(zorq_dispatch_single_register_t, mode) == 12, "mode");
static_assert(offsetof(zorq_dispatch_single_register_t, flag) == 16, "flag");

enum {
  ZORQ_DISPATCH_RESULT_TYPE_SCAN = 1,
  ZORQ_DISPATCH_RESULT_TYPE_QUERY_VM = 5,
  ZORQ_DISPATCH_RESULT_TYPE_METRICS = 6,
};

enum {
  ZORQ_DISPATCH_RESULT_SCAN_SIZE = 12,
  ZORQ_DISPATCH_RESULT_QUERY_VM_SIZE = 36,
  ZORQ_DISPATCH_RESULT_METRICS_SIZE = 16824,
};

struct EventDispatchResult {
  int32_t action;
  int32_t type;
  uint32_t size;
  uint32_t pad0;
  void *data;
  zorq_free_func data_free;  // none means free()
};
static_assert(sizeof(EventDispatchResult) == 32, "dispatch result is 32 bytes");
static_assert(offsetof(EventDispatchResult, action) == 0, "action");
static_assert(offsetof(EventDispatchResult, type) == 4, "type");
static_assert(offsetof(EventDispatchResult, size) == 8, "size");
static_assert(offsetof(EventDispatchResult, data) == 16, "data");
static_assert(offsetof(EventDispatchResult, data_free) == 24, "data_free");

// Type-1 data: the scan verdict.
struct EventDispatchResultScan {
  int32_t status;
  int32_t cpu_limit;
  int32_t scanned;
};
static_assert(sizeof(EventDispatchResultScan) == 12, "scan verdict is 12 bytes");

// Type-5 data: one VM's scan status, nine words.
struct EventDispatchResultQueryVM {
  uint32_t word[9];
};
static_assert(sizeof(EventDispatchResultQueryVM) == 36, "VM status is 36 bytes");

// Type-6 data: the metrics block. Modules lay out its plain regions; the
// framework knows only the owned texts, which the block's destructor frees.
struct EventDispatchResultMetrics {
  unsigned char bytes[ZORQ_DISPATCH_RESULT_METRICS_SIZE];
};
static_assert(sizeof(EventDispatchResultMetrics) == 16824, "metrics block is 16824 bytes");
static_assert(alignof(EventDispatchResultMetrics) == 1, "accessed through its offsets");

// Byte offsets of the owned text pointers of the metrics block.
enum {
  ZORQ_METRICS_OFF_IM_ENGINE = 448,
  ZORQ_METRICS_OFF_SENSOR_REPORT = 712,
  ZORQ_METRICS_OFF_AC_ENGINE = 16504,
  ZORQ_METRICS_OFF_TEXT_16528 = 16528,
  ZORQ_METRICS_OFF_TEXT_16552 = 16552,
  ZORQ_METRICS_OFF_TOPN_FILES = 16760,
  ZORQ_METRICS_OFF_TOPN_PROCESSES = 16768,
  ZORQ_METRICS_OFF_TOPN_DIRS = 16776,
  ZORQ_METRICS_OFF_TEXT_16784 = 16784,
  ZORQ_METRICS_OFF_ENGINE_TEXT = 16808,
  ZORQ_METRICS_OFF_TELEMETRY_TEXT = 16816,
};
static_assert(ZORQ_METRICS_OFF_TELEMETRY_TEXT + 8 == ZORQ_DISPATCH_RESULT_METRICS_SIZE, "last text ends the block");

// Notify data: 16 zeroed bytes with an owned pointer at offset 8.
struct EventDispatchNotifyData {
  uint64_t reserved;
  void *data;
};
static_assert(sizeof(EventDispatchNotifyData) == 16, "notify data is 16 bytes");
static_assert(offsetof(EventDispatchNotifyData, data) == 8, "data");

extern "C" {
int ZORQDispatchEventRegister(uint32_t module_id, uint32_t count, const zorq_dispatch_entry *table);
int ZORQDispatchEventUnregister(uint32_t module_id, uint32_t count, const uint32_t *event_ids);
int EventDispatchRegister(uint32_t module_id, uint32_t event_id, ZORQ_DISPATCH_PRIORITY priority,
                          ZORQ_DISPATCH_MODE mode, ZORQ_DISPATCH_FLAG flag);
int EventDispatchUnregister(uint32_t module_id);
int EventDispatchDump();

EventDispatchResult *EventDispatchResultCreate(int type);
void EventDispatchResultFree(void *result);
bool IsValidEventDispatchResult(const EventDispatchResult *result, int type);
// Destructor of a type-6 block: its owned texts, then the block.
void EventDispatchResultMetricsFree(void *block);

void *EventDispatchNotifyDataAlloc();
void EventDispatchNotifyDataFree(void *data);
}

// Reads and writes an owned text pointer of the metrics block.
inline char *zorq_metrics_text(const void *block, size_t off) {
  char *p;
  __builtin_memcpy(&p, static_cast<const unsigned char *>(block) + off, sizeof(p));
  return p;
}
inline void zorq_metrics_set_text(void *block, size_t off, char *text) {
  __builtin_memcpy(static_cast<unsigned char *>(block) + off, &text, sizeof(text));
}

#endif
