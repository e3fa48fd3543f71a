// Test controls of the wildcard matcher stand-in (tests only; the product
// includes the interface folder alone).
#ifndef GRENMO_TESTING_H
#define GRENMO_TESTING_H

namespace grenmo_testing {
// Calls of match_wildcard_utf8 since the library was loaded.
unsigned long Calls();
// Runs at the start of every match, before it is counted; none clears it.
// A test holds matches on a latch of its own in here.
void SetHook(void (*hook)());
}  // namespace grenmo_testing

#endif
