// What scan control's tests share: the shipped pattern file in the working
// directory, so engine managers can be built.
#ifndef SCANCTRL_TEST_UTIL_H
#define SCANCTRL_TEST_UTIL_H

#include <string>

#include "zorq_test_support.h"

inline std::string ShippedPattern() {
  return ReadFile(std::string(ZD_TEST_SOURCE_DIR) + "/platform/orlx/patterns/mzq$sig.001");
}

// The shipped main pattern into dir (the working directory of the test).
inline void StagePatterns(const std::string &dir) { WriteFile(dir + "/mzq$sig.001", ShippedPattern()); }

#endif
