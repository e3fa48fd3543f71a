// Quarantine: limits, usage and entries.
#include "scanctrl.h"

void quarantine_check_usage(void) {}
