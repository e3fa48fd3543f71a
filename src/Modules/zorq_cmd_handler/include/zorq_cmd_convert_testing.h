// Test seams of the conversions: the module-wide values back to their
// start.
#ifndef ZORQ_CMD_CONVERT_TESTING_H
#define ZORQ_CMD_CONVERT_TESTING_H

// zorq_ipc_conn_timeout back to 600.
void zorq_ipc_conn_timeout_reset();
// The CPU label back to "UL".
void zorq_cpu_label_reset();

#endif
