// Requests to the event dispatcher and the typed dispatch results.
#include "zorq_dispatch.h"

#include <stdlib.h>
#include <string.h>

#include "zorq_event.h"
#include "zorq_log.h"
#include "zorq_record_alloc.h"

// Turns register, unregister and dump requests into events addressed to the dispatcher module, and
// builds, checks and frees the typed results and notify data. The table requests lend a struct
// from the stack for the length of the send call, while the single-entry ones hand over a heap
// block. Each request reduces the send's outcome to 0 or -1. A result made here carries its type,
// its payload and that payload's exact size; the validity check compares these before a reader
// relies on the layout, and the free function follows the destructor stored in the result.
int ZORQDispatchEventRegister(uint32_t module_id, uint32_t count, const zorq_dispatch_entry *table) {
  if (module_id == 0 || count == 0 || !table) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Invalid parameter, moduleID=0x%.08x", module_id);
    return -1;
  }
  zorq_dispatch_register_t payload = {module_id, count, table};
  if (zorq_send_lent_payload(ZORQ_MODULE_ID_DISPATCHER, module_id, ZORQ_EVENT_DISPATCHER_REGISTER_TABLE, 0, &payload,
                             sizeof(payload)) != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Unable to create register event to Event Dispatcher");
    return -1;
  }
  ZORQ_LOG(ZORQ_LOG_DEBUG, "Send register event to Event Dispatcher successfully: moduleID=0x%.08x", module_id);
  return 0;
}

// Checks only the module id; count and event_ids travel on as given, so a zero count or a null
// list still reaches the dispatcher.
int ZORQDispatchEventUnregister(uint32_t module_id, uint32_t count, const uint32_t *event_ids) {
  if (module_id == 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Invalid parameter, moduleID=0x%.08x", module_id);
    return -1;
  }
  // The struct lives in this stack frame and holds just the pointer to the id list, so neither may
  // be used through it once the send has returned and the caller has let go of the list.
  zorq_dispatch_unregister_t payload = {module_id, count, event_ids};
  if (zorq_send_lent_payload(ZORQ_MODULE_ID_DISPATCHER, module_id, ZORQ_EVENT_DISPATCHER_UNREGISTER_TABLE, 0, &payload,
                             sizeof(payload)) != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Unable to create unregister event to Event Dispatcher");
    return -1;
  }
  ZORQ_LOG(ZORQ_LOG_DEBUG, "Send unregister event to Event Dispatcher successfully: moduleID=0x%.08x", module_id);
  return 0;
}

int EventDispatchRegister(uint32_t module_id, uint32_t event_id, ZORQ_DISPATCH_PRIORITY priority,
                          ZORQ_DISPATCH_MODE mode, ZORQ_DISPATCH_FLAG flag) {
  auto *p = static_cast<zorq_dispatch_single_register_t *>(calloc(1, sizeof(zorq_dispatch_single_register_t)));
  if (p) {
    p->event_id = event_id;
    p->module_id = module_id;
    p->priority = priority;
    p->mode = mode;
    p->flag = flag;
  }
  // A failed allocation and a failed send share one error path; the short-circuit keeps a null p
  // from being sent. Nothing here frees p after the call, whatever the outcome, because ownership
  // goes with it.
  if (!p || zorq_send_owned_payload(ZORQ_MODULE_ID_DISPATCHER, module_id, ZORQ_EVENT_DISPATCHER_REGISTER, 0, p,
                                    sizeof(*p), nullptr, true) != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR,
             "Unable to create register event to Event Dispatcher: moduleID=0x%.08x, eventID=0x%.08x, "
             "priority=%d, mode=%d, flag=%d",
             module_id, event_id, (int)priority, (int)mode, (int)flag);
    return -1;
  }
  ZORQ_LOG(ZORQ_LOG_DEBUG,
           "Send register event to Event Dispatcher successfully: moduleID=0x%.08x, eventID=0x%.08x, "
           "priority=%d, mode=%d, flag=%d",
           module_id, event_id, (int)priority, (int)mode, (int)flag);
  return 0;
}

int EventDispatchUnregister(uint32_t module_id) {
  // The id is copied to the heap because the parameter ends with this call, while the sent block
  // belongs to the event.
  auto *p = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
  if (p) *p = module_id;
  if (!p || zorq_send_owned_payload(ZORQ_MODULE_ID_DISPATCHER, module_id, ZORQ_EVENT_DISPATCHER_UNREGISTER, 0, p,
                                    sizeof(*p), nullptr, true) != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Unable to create unregister event to Event Dispatcher: moduleID=0x%.08x", module_id);
    return -1;
  }
  ZORQ_LOG(ZORQ_LOG_ERR, "Send unregister event to Event Dispatcher successfully: moduleID=0x%.08x", module_id);
  return 0;
}

int EventDispatchDump() {
  if (zorq_send_no_payload(ZORQ_MODULE_ID_DISPATCHER, ZORQ_MODULE_ID_MAIN, ZORQ_EVENT_DISPATCHER_DUMP, 0, false) != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Can out allocate event to dump event dispatcher");
    return -1;
  }
  return 0;
}

void EventDispatchResultMetricsFree(void *block) {
  if (!block) return;
  // Offsets of the text pointers that the metrics block owns. A further owned text must be added
  // here, or it leaks when the block goes.
  static const size_t kTexts[] = {
      ZORQ_METRICS_OFF_IM_ENGINE,      ZORQ_METRICS_OFF_SENSOR_REPORT,  ZORQ_METRICS_OFF_AC_ENGINE,
      ZORQ_METRICS_OFF_TEXT_16528,     ZORQ_METRICS_OFF_TEXT_16552,     ZORQ_METRICS_OFF_TOPN_FILES,
      ZORQ_METRICS_OFF_TOPN_PROCESSES, ZORQ_METRICS_OFF_TOPN_DIRS,      ZORQ_METRICS_OFF_TEXT_16784,
      ZORQ_METRICS_OFF_ENGINE_TEXT,    ZORQ_METRICS_OFF_TELEMETRY_TEXT,
  };
  // The texts go first, as their pointers are read out of the block. Unset ones are null in a
  // zeroed block, and free ignores null, so a partly filled block can be released too.
  for (size_t off : kTexts) free(zorq_metrics_text(block, off));
  free(block);
}

EventDispatchResult *EventDispatchResultCreate(int type) {
  // A scan's sender makes one for every file: see zorq_zeroed_malloc.
  auto *r = static_cast<EventDispatchResult *>(zorq_zeroed_malloc(sizeof(EventDispatchResult)));
  if (!r) return nullptr;
  r->type = type;
  size_t size = 0;
  switch (type) {
    case ZORQ_DISPATCH_RESULT_TYPE_SCAN: size = ZORQ_DISPATCH_RESULT_SCAN_SIZE; break;
    case ZORQ_DISPATCH_RESULT_TYPE_QUERY_VM: size = ZORQ_DISPATCH_RESULT_QUERY_VM_SIZE; break;
    case ZORQ_DISPATCH_RESULT_TYPE_METRICS:
      size = ZORQ_DISPATCH_RESULT_METRICS_SIZE;
      // Plain free would release the block but leak its texts. Setting this before the payload
      // exists does no harm: the failure path below frees r directly and doesn't call it.
      r->data_free = EventDispatchResultMetricsFree;
      break;
    // Other types get no payload: data stays null and size 0 from the zeroed allocation.
    default: return r;
  }
  r->data = zorq_zeroed_malloc(size);
  if (!r->data) {
    free(r);
    return nullptr;
  }
  // Set only once the payload exists, so a nonzero size from here implies non-null data.
  r->size = static_cast<uint32_t>(size);
  return r;
}

void EventDispatchResultFree(void *p) {
  auto *r = static_cast<EventDispatchResult *>(p);
  if (!r) return;
  // A null data_free means the payload is one plain heap block. Whoever replaces data must keep
  // data_free matching it.
  if (r->data) (r->data_free ? r->data_free : free)(r->data);
  free(r);
}

bool IsValidEventDispatchResult(const EventDispatchResult *r, int type) {
  if (!r) return false;
  // The unsigned cast folds both bounds into one test: type -1 becomes 4294967295 and fails like 7
  // does, even when r->type equals the requested type.
  if (r->type != type || static_cast<uint32_t>(r->type) > 6) return false;
  switch (type) {
    case ZORQ_DISPATCH_RESULT_TYPE_SCAN: return r->data && r->size == ZORQ_DISPATCH_RESULT_SCAN_SIZE;
    case ZORQ_DISPATCH_RESULT_TYPE_QUERY_VM: return r->data && r->size == ZORQ_DISPATCH_RESULT_QUERY_VM_SIZE;
    case ZORQ_DISPATCH_RESULT_TYPE_METRICS: return r->data && r->size == ZORQ_DISPATCH_RESULT_METRICS_SIZE;
    // The remaining types up to 6 pass on the type alone; their data and size are not looked at,
    // so callers can't assume a payload.
    default: return true;
  }
}

// Zeroed, so data is null and the block can be freed before anything is attached.
void *EventDispatchNotifyDataAlloc() { return calloc(1, sizeof(EventDispatchNotifyData)); }

void EventDispatchNotifyDataFree(void *p) {
  auto *n = static_cast<EventDispatchNotifyData *>(p);
  if (!n) return;
  // The attached data is released with plain free, so it must be a single block from the malloc
  // family that nobody else frees.
  free(n->data);
  free(n);
}
