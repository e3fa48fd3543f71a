// Test controls of the scan engine stand-in. In daemon runs the same
// controls come from the environment, read at each call:
//   ZD_ORLX_RECORD=<file>                      one line per call appended
//   ZD_ORLX_FAIL=<call>:<code>[:<after>],...   the call answers code (after
//                                              its first <after> calls)
#ifndef ORLX_TESTING_H
#define ORLX_TESTING_H

#include <stdint.h>

#include <string>
#include <vector>

namespace orlx_testing {
// Forgets the call log, the forced failures, the data types, the last list
// record, and sets the version back. Handles stay.
void Reset();
// The latest calls, oldest first: "<call>(<arguments>) = <result>".
std::vector<std::string> Calls();
// call answers code once it has been called after times.
void FailCall(const std::string &call, int code, int after = 0);
// call sleeps ms milliseconds before it runs (0: no more).
void DelayCall(const std::string &call, int ms);
void SetVersion(uint32_t major, uint32_t minor, uint32_t third, uint32_t build);
// The data type reported for the object of this name (a scanned path or an
// archive member name).
void SetDataType(const std::string &name, int16_t type, int16_t subtype);
// The bytes of the last record NQLoadBriselList accepted.
std::vector<uint8_t> LastListRecord();
}  // namespace orlx_testing

#endif
