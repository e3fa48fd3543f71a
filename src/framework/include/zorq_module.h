// The module manager: loads the modules of the feature mapping, runs them
// through init, start, notify-stop, stop and destroy in id order, follows
// the active features and delivers every event to its destination module.
#ifndef ZORQ_MODULE_H
#define ZORQ_MODULE_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zorq_feature.h"
#include "zorq_lock.h"
#include "zorq_module_ops.h"

struct _zorq_module {
  uint32_t id = 0;
  std::string path;  // passed to dlopen; the module's name in messages
  std::string args;  // passed to init
  void *handle = nullptr;
  void *lib = nullptr;
  zorq_module_operations *ops = nullptr;
  std::atomic<bool> started{false};

  // Deliveries running into this module; unloading waits for them.
  std::atomic<int> deliveries{0};
  std::atomic<int> waiters{0};
  std::mutex delivery_mutex;
  std::condition_variable delivery_cv;
  bool unloading = false;  // under the manager's lock

  // Set only through ModuleMgr::RegisterModuleOperations; the mapping
  // cannot name it.
  zorq_module_operations *inproc_ops = nullptr;

  bool loaded() const { return ops != nullptr; }
};

// Where the manager learns the modules and the active ids; the feature
// manager unless a test hands another.
class ZORQModuleSource {
 public:
  virtual ~ZORQModuleSource() = default;
  virtual bool GetModuleInfoList(std::list<ZORQModuleInfo_t> &out) = 0;
  virtual bool GetModuleIDByActiveFeatures(std::vector<std::string> &features, std::vector<uint32_t> &ids) = 0;
};

class ModuleMgr {
 public:
  static ModuleMgr *GetInstance();
  virtual ~ModuleMgr();
  ModuleMgr(const ModuleMgr &) = delete;
  ModuleMgr &operator=(const ModuleMgr &) = delete;

  bool Init();
  bool InitAllModules();
  bool StartAllModules();
  void StopAllModules();
  void ReleaseAllModules();
  bool ReloadModule(uint32_t id);
  bool ReactToActiveFeatures(std::vector<std::string> &features);
  bool ActiveModulesReady();
  bool IsModuleStarted(uint32_t id);
  int HandleEvent(_zorq_event *event, void **out_result, size_t *out_size);
  // Delivery of an event to the module dest, whatever its dest_id says (the
  // dispatcher hands published events on through it); without the lock.
  int DeliverEvent(uint32_t dest, _zorq_event *event, void **out_result, size_t *out_size);
  bool GetConfigIni(const std::string &path, const std::string &key, std::string &value) const;

  // Steps on one instance; each takes the manager's lock.
  bool LoadModule(_zorq_module *m);
  bool StartModule(_zorq_module *m);
  void NotifyStopModule(_zorq_module *m);
  void StopModule(_zorq_module *m);
  void UnloadModule(_zorq_module *m);
  void AsyncStartModule(_zorq_module *m);

  void SendDisableHookEvent();
  void WriteModuleDumpFile();
  // Releases every module and forgets every instance and argument.
  void CleanUpModuleInstanceMap();

  // The instance of an id, or none.
  _zorq_module *GetModule(uint32_t id);

  // Test seams. A module source replaces the feature manager (none restores
  // it). An in-process operations table registered under an id becomes an
  // always-active module without a library.
  void SetModuleSource(ZORQModuleSource *source);
  bool RegisterModuleOperations(uint32_t id, zorq_module_operations *ops, const std::string &args = "");

  static const char *ModuleDumpFile;  // "modules.dmp"

 protected:
  ModuleMgr();

 private:
  bool GetActiveIds(std::vector<std::string> &features, std::vector<uint32_t> &ids);
  void ParseConfigIni(const std::list<ZORQModuleInfo_t> &infos);
  void UpdateConfigIniMap(const std::string &path, const std::string &key, const std::string &value);
  _zorq_module *CreateModuleInstance(const ZORQModuleInfo_t &info);

  bool LoadModuleLocked(_zorq_module *m);
  bool StartModuleLocked(_zorq_module *m);
  void NotifyStopModuleLocked(_zorq_module *m);
  void StopModuleLocked(_zorq_module *m);
  void UnloadModuleLocked(_zorq_module *m);
  void ReleaseAllModulesLocked();
  void WriteModuleDumpFileLocked();

  std::map<uint32_t, _zorq_module *> modules_;
  std::map<std::string, std::map<std::string, std::string>> config_ini_;
  LockMutex lock_;
  ZORQModuleSource *source_ = nullptr;
};

#endif
