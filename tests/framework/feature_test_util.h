/*
 * Turns a feature manager's module list into text, one line per module with id, path and bracketed
 * arguments.
 */
#ifndef FEATURE_TEST_UTIL_H
#define FEATURE_TEST_UTIL_H

#include <list>
#include <string>

#include "zorq_feature.h"

inline std::string describe(FeatureMgr *fm) {
  std::list<ZORQModuleInfo_t> mods;
  fm->GetModuleInfoList(mods);
  std::string s;
  for (const auto &m : mods) s += std::to_string(m.id) + " " + m.path + " [" + m.args + "]\n";
  return s;
}

#endif
