// Quarantine: limits, usage and entries.
#include "scanctrl.h"

void quarantine_check_usage(void) {}

void quarantine_set_config(const zorq_global_config *) {}
