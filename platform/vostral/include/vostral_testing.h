// Test controls of the de-duplication cache stand-in.
#ifndef VOSTRAL_TESTING_H
#define VOSTRAL_TESTING_H

#include <string>
#include <vector>

namespace vostral_testing {
// Forgets every entry, call and forced answer; back to the real clock.
void Reset();
// The clock the cache ages entries by, in seconds; a negative value goes
// back to the real clock.
void SetNow(long seconds);
// The next call answers code (queued in order) without touching any entry.
void ForceAnswer(unsigned int code);
// One line per call: "query_copy_file dir=<d> sha1=<hex> level=<n>
// virus=<name> ttl=<s> = 0x<answer> name=<name>".
std::vector<std::string> Calls();
}  // namespace vostral_testing

#endif
