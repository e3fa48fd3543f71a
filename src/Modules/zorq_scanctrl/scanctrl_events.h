// Scan control's event table: what receive_event handles and what start
// registers with the dispatcher.
#ifndef ZORQ_SCANCTRL_EVENTS_H
#define ZORQ_SCANCTRL_EVENTS_H

#include "zorq_module_table.h"

extern const zorq_module_event_row scanctrl_event_table[];

#endif
