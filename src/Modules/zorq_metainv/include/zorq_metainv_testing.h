// Test seams of the metadata inventory module: the credential resolver's
// look-up and the credential cache's clock.
#ifndef ZORQ_METAINV_TESTING_H
#define ZORQ_METAINV_TESTING_H

#include <stdint.h>

#include <string>

namespace metainv_testing {
// type 0 user, 1 group: true with the name when the id has an entry.
typedef bool (*ResolveFunc)(int type, int id, std::string *name);
// The resolver's look-up (none restores the system's).
void SetResolver(ResolveFunc f);
// The system's look-up, for seams that wrap it.
bool SystemResolve(int type, int id, std::string *name);
// Seconds since the epoch for expiry (none restores time()).
typedef int64_t (*ClockFunc)();
void SetClock(ClockFunc f);
}  // namespace metainv_testing

#endif
