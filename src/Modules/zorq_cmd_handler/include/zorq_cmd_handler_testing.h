// Test seams of the command handler: shorter socket time-outs, another
// allowed peer uid, and the module's operations for in-process use.
#ifndef ZORQ_CMD_HANDLER_TESTING_H
#define ZORQ_CMD_HANDLER_TESTING_H

#include <stdint.h>
#include <sys/types.h>

#include "zorq_module_ops.h"

namespace CmdHandlerTesting {
// Milliseconds: idle between requests (3000), one request from its first
// byte (10000), one reply's send (10000). 0 restores the default.
void SetTimeouts(int idle_ms, int request_ms, int send_ms);
// The uid allowed besides 0 (the daemon's euid by default; (uid_t)-1 restores it).
void SetAllowedUid(uid_t uid);
// The largest body accepted (64 MiB).
void SetMaxBody(uint32_t bytes);
// Serving threads at most (64), and how long a connection may idle between
// requests before its thread is taken back for one that waits (100 ms).
// 0 restores the default.
void SetServingCap(int threads, int idle_grace_ms);
zorq_module_operations *Operations();
// The parsed custom_ipc_conn_timeout of the last init.
unsigned CustomIpcConnTimeout();
// The agent version file of the update check (none: the installation's).
void SetAgentVersionFile(const char *path);
// The watchdog's monotonic clock in ns (none restores it).
void SetMonotonicClock(uint64_t (*clock)());
}  // namespace CmdHandlerTesting

#endif
