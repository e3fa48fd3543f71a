// The event switch: every event that reaches scan control.
#include "scanctrl_events.h"

#include "scanctrl.h"

namespace {

// Handlers of the dispatcher's events; they take no action yet.
int sctrl_event_ignored(void *, _zorq_event *, void **, size_t *) { return 0; }

}  // namespace

const zorq_module_event_row scanctrl_event_table[] = {
    {ZORQ_EVENT_SCANENGINE_QUERY_VM, sctrl_event_ignored, ZORQ_PAYLOAD_NONE, 0, true, 2, 0},
    {ZORQ_EVENT_COMMON_DELETE_VM, sctrl_event_ignored, ZORQ_PAYLOAD_NONE, 0, true, 2, 0},
    {ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, sctrl_event_ignored, ZORQ_PAYLOAD_NONE, 0, true, 2, 0},
    {ZORQ_EVENT_DISPATCHER_VM_CONFIG, sctrl_event_ignored, ZORQ_PAYLOAD_NONE, 0, true, 2, 0},
    {ZORQ_EVENT_DISPATCHER_PATTERN_UPDATE, sctrl_event_ignored, ZORQ_PAYLOAD_NONE, 0, true, 2, 0},
    {ZORQ_EVENT_SCANENGINE_GET_METRICS, sctrl_event_ignored, ZORQ_PAYLOAD_NONE, 0, true, 2, 0},
    {0, nullptr, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
};

int scanctrl_zorq_module_receive_event(void *handle, _zorq_event *event, void **out_result, size_t *out_size) {
  if (!handle || !event) return 3;
  return zorq_module_table_receive(scanctrl_event_table, SCANCTRL_MODULE_ID, handle, event, out_result, out_size);
}
