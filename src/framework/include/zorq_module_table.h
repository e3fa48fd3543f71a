// A module is its tables. One static table of event rows says, for each
// event the module handles, which handler runs, how much payload that
// handler reads, and whether and how the module registers the event with the
// dispatcher. receive_event looks the row up and checks the payload before
// any handler reads it; start registers from the same table, so the two can
// never disagree. The table ends with a row of event id 0.
#ifndef ZORQ_MODULE_TABLE_H
#define ZORQ_MODULE_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "zorq_dispatch.h"
#include "zorq_event_record.h"
#include "zorq_log.h"

// Handlers have receive_event's form; the event is lent for the call.
typedef int (*zorq_event_handler_func)(void *handle, _zorq_event *event, void **out_result, size_t *out_size);

// What a row demands of the payload before its handler runs.
enum zorq_payload_check {
  ZORQ_PAYLOAD_NONE = 0,     // the handler reads no payload
  ZORQ_PAYLOAD_SIZE = 1,     // at least payload_size bytes
  ZORQ_PAYLOAD_POINTER = 2,  // the sender passes a pointer without size: only its presence is checked
};

struct zorq_module_event_row {
  uint32_t event_id;  // 0 ends the table
  zorq_event_handler_func handler;
  zorq_payload_check check;
  size_t payload_size;  // for ZORQ_PAYLOAD_SIZE
  bool registered;      // registered with the dispatcher at start
  uint32_t word1;       // the registration's words, read by the dispatcher only
  uint32_t word2;
};

// The row of event_id, or none.
inline const zorq_module_event_row *zorq_module_table_find(const zorq_module_event_row *table, uint32_t event_id) {
  for (const zorq_module_event_row *r = table; r->event_id != 0; ++r)
    if (r->event_id == event_id) return r;
  return nullptr;
}

// The body of a module's receive_event. An event without a row goes to
// other (none: 0, unread); a payload that does not pass its row's check is
// refused with a warning, answered -1, or by refused when the module answers
// such events as events without a payload; else the row's handler runs. The
// event is lent, as to receive_event.
inline int zorq_module_table_receive(const zorq_module_event_row *table, uint32_t module_id, void *handle,
                                     _zorq_event *event, void **out_result, size_t *out_size,
                                     zorq_event_handler_func other = nullptr,
                                     zorq_event_handler_func refused = nullptr) {
  const zorq_module_event_row *r = zorq_module_table_find(table, event->event_id);
  if (!r) return other ? other(handle, event, out_result, out_size) : 0;
  bool ok = r->check == ZORQ_PAYLOAD_NONE || (r->check == ZORQ_PAYLOAD_POINTER && event->data) ||
            (r->check == ZORQ_PAYLOAD_SIZE && event->data && event->data_size >= r->payload_size);
  if (!ok) {
    ZORQ_LOG(ZORQ_LOG_WARN, "Event 0x%.08x to module 0x%.08x: payload of %llu bytes, %zu expected, refused",
             event->event_id, module_id, (unsigned long long)event->data_size, r->payload_size);
    return refused ? refused(handle, event, out_result, out_size) : -1;
  }
  return r->handler(handle, event, out_result, out_size);
}

// The body of start's registration: every registered row of the table, in
// one request. 0 also when no row is registered.
inline int zorq_module_table_register(const zorq_module_event_row *table, uint32_t module_id) {
  std::vector<zorq_dispatch_entry> entries;
  for (const zorq_module_event_row *r = table; r->event_id != 0; ++r)
    if (r->registered) entries.push_back(zorq_dispatch_entry{r->event_id, r->word1, r->word2, 0});
  if (entries.empty()) return 0;
  return ZORQDispatchEventRegister(module_id, static_cast<uint32_t>(entries.size()), entries.data());
}

// stop's counterpart: every registration of the module.
inline int zorq_module_table_unregister(const zorq_module_event_row *table, uint32_t module_id) {
  for (const zorq_module_event_row *r = table; r->event_id != 0; ++r)
    if (r->registered) return ZORQDispatchEventUnregister(module_id, 0, nullptr);
  return 0;
}

#endif
