// The engine's telemetry service and the extended-scanner switches.
#include "scanctrl.h"

int sctrl_do_start_telemetry(int, int) { return 0; }
int sctrl_do_stop_telemetry(int) { return 0; }
