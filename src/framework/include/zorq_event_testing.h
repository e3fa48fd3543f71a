// Test seam of the send helpers: their event allocation made to fail, as
// when memory runs out.
#ifndef ZORQ_EVENT_TESTING_H
#define ZORQ_EVENT_TESTING_H

namespace ZorqEventTesting {
// The next count allocations of the send helpers fail (-1: every one until
// this is called again; 0 ends it).
void FailEventAllocations(int count);
}  // namespace ZorqEventTesting

#endif
