// Test controls of the inventory engine stand-in. In daemon runs:
//   ZD_ZDINV_RECORD=<file>             one line per call appended
//   ZD_ZDINV_FAIL=<call>:<code>,...    the call answers code (init, query,
//                                      get_metrics, deinit)
#ifndef ZDINVENG_TESTING_H
#define ZDINVENG_TESTING_H

#include <stdint.h>

#include <string>
#include <vector>

namespace zdinv_testing {
// Forgets calls, failures and counters, opens the latch, ends the init.
void Reset();
void FailCall(const std::string &call, int code);
// "init", "query", "deinit", ... oldest first.
std::vector<std::string> Calls();
// While held, queries wait at their start.
void HoldQueries(bool hold);
int WaitingQueries();
// Sends one line through the registered relay at this engine level.
void EmitLog(int level, const std::string &message);
// The module's exported integers as read at the last init; -1 when absent.
long ExportedEnable();
long ExportedDebug();
}  // namespace zdinv_testing

#endif
