// Scan control's event table: what receive_event handles and what start
// registers with the dispatcher.
#ifndef ZORQ_SCANCTRL_EVENTS_H
#define ZORQ_SCANCTRL_EVENTS_H

#include "zorq_module_table.h"

extern const zorq_module_event_row scanctrl_event_table[];

// The rows of quarantine restore and delete until the quarantine's own
// handlers replace them: 404 for a payload.
int sctrl_quarantine_restore_pending(void *handle, _zorq_event *event, void **out_result, size_t *out_size);
int sctrl_quarantine_delete_pending(void *handle, _zorq_event *event, void **out_result, size_t *out_size);

#endif
