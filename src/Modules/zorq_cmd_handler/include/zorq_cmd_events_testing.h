// Test seams of the event socket client: a shorter connect deadline and
// socket time-out, smaller queue bounds, and a fresh start.
#ifndef ZORQ_CMD_EVENTS_TESTING_H
#define ZORQ_CMD_EVENTS_TESTING_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace EvtSockTesting {
// Whole seconds added to the connect start (1); -1 restores it.
void SetConnectDeadline(int seconds);
// The sockets' send and receive time-out in ms (30000); 0 restores it.
void SetTimeoutMs(int ms);
// Events and bytes a socket's queue holds (1024, 4 MiB); 0 restores them.
void SetQueueBounds(size_t events, size_t bytes);
// The uid allowed besides 0 (the daemon's euid); (uid_t)-1 restores it.
void SetAllowedPeerUid(uid_t uid);
// Closes both connections and forgets the queues and counts; seq stays.
void Reset();
// Events waiting, the one the drain holds included.
size_t Queued(const char *name);
// Tries the drain has made, sent or not.
uint64_t DrainTries();
uint64_t Dropped();
uint32_t NextSeq();
}  // namespace EvtSockTesting

#endif
