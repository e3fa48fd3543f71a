// Test seams of the module manager: another source of modules than the
// feature manager, in-process modules without a library, and a look at an
// instance's state.
#ifndef ZORQ_MODULE_TESTING_H
#define ZORQ_MODULE_TESTING_H

#include <stdint.h>

#include <list>
#include <string>
#include <vector>

#include "zorq_module.h"

class ZORQModuleSource {
 public:
  virtual ~ZORQModuleSource() = default;
  virtual bool GetModuleInfoList(std::list<ZORQModuleInfo_t> &out) = 0;
  virtual bool GetModuleIDByActiveFeatures(std::vector<std::string> &features, std::vector<uint32_t> &ids) = 0;
};

class ModuleMgrTesting {
 public:
  // The source replaces the feature manager (none restores it); lent, it
  // must outlive its use.
  static void SetModuleSource(ZORQModuleSource *source);
  // ops (lent, it must outlive the instance) becomes an always-active module
  // without a library under id. Before Init only, like every change of the
  // module map.
  static bool RegisterModuleOperations(uint32_t id, zorq_module_operations *ops, const std::string &args = "");
  // Under the lock: the instance of id exists and is loaded.
  static bool IsModuleLoaded(uint32_t id);
};

#endif
