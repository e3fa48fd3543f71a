// Every header of a record that crosses modules. They must stay free of
// GLib and other host-only headers.
#include "zorq_event_record.h"
#include "zorq_module_ops.h"
#include "zorq_states.h"
#include "zorq_time.h"
#include "zorq_dispatch.h"
#include "zdx.h"
#include "nqio_plugin.h"
#include "zorq_config.h"
#include "zorq_scan.h"
#include "zorq_object.h"
#include "zorq_cleanup.h"
#include "morvarelay.h"
