// The module manager: loads the modules of the feature mapping, runs them
// through init, start, notify-stop, stop and destroy in id order, follows
// the active features and delivers every event to its destination module.
#ifndef ZORQ_MODULE_H
#define ZORQ_MODULE_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "zorq_event_record.h"
#include "zorq_feature.h"
#include "zorq_lock.h"
#include "zorq_module_ops.h"

// The manager's bookkeeping of one instance (deliveries in progress and
// their waiters, the unloading mark); defined by the manager.
struct zorq_module_gate;

// One mapped module, owned by the manager.
struct _zorq_module {
  _zorq_module();
  ~_zorq_module();
  _zorq_module(const _zorq_module &) = delete;
  _zorq_module &operator=(const _zorq_module &) = delete;

  uint32_t id = 0;
  std::string path;  // passed to dlopen; the module's name in messages
  std::string args;  // passed to init
  void *handle = nullptr;
  void *lib = nullptr;
  zorq_module_operations *ops = nullptr;
  std::atomic<bool> started{false};

  zorq_module_gate *gate;  // never none

  bool loaded() const { return ops != nullptr; }
};

// Where the manager learns the modules and the active ids: the feature
// manager, or what a test hands it (zorq_module_testing.h).
class ZORQModuleSource;

// Deliveries in progress are counted in slots of their own cache line that
// threads spread over, so that threads delivering at once do not all change
// one counter.
struct alignas(64) zorq_delivery_slot {
  std::atomic<int> n{0};
};
enum { ZORQ_DELIVERY_SLOTS = 16 };

// The module map (id -> instance) is filled by Init and never changed
// afterwards, until CleanUpModuleInstanceMap empties it at exit: DeliverEvent
// looks instances up without the lock and relies on it. A change of the map
// after Init (a second Init, an added in-process module) is refused with a
// log line. The instances themselves change only under the manager's lock.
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
  // Once the stop has begun both answer at once, without the lock: not
  // ready, not started.
  bool ActiveModulesReady();
  bool IsModuleStarted(uint32_t id);
  // The stop has begun (a TERM, say): from now on no module is loaded,
  // started or reloaded, the active features are no longer followed, and a
  // reload waiting for the events in flight ends at once. Takes no lock;
  // the stop and release call it too. Init opens it again.
  void BeginStop();
  bool Stopping() const { return stopping_.load(); }
  // Called around a reload's waits for the events in flight, which start
  // no thread (the daemon lets its main thread take the stop signals then).
  void SetReloadWaitScope(void (*open)(), void (*close)());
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
  // Releases every module, then refuses every further delivery and forgets
  // every instance and argument (the exit processing; Init opens it again).
  // Its waits end by one deadline (kExitWaitMs): a module whose deliveries or
  // events are still in progress then is left loaded, with a line, and the
  // instances a delivery may still use are left in place.
  void CleanUpModuleInstanceMap();
  static const int kExitWaitMs = 5000;

  static const char *ModuleDumpFile;  // "modules.dmp"

 protected:
  ModuleMgr();

 private:
  friend class ModuleMgrTesting;
  bool GetActiveIds(std::vector<std::string> &features, std::vector<uint32_t> &ids);
  void ParseConfigIni(const std::list<ZORQModuleInfo_t> &infos);
  void UpdateConfigIniMap(const std::string &path, const std::string &key, const std::string &value);
  _zorq_module *CreateModuleInstance(const ZORQModuleInfo_t &info);

  class ReloadWait;
  // Waits while another thread runs a step of m without the lock; false
  // when the step is this thread's own.
  bool WaitStepsLocked(_zorq_module *m);
  // m's notify-stop or stop with the lock let go, m marked meanwhile.
  void NotifyStopStepLocked(_zorq_module *m);
  void StopStepLocked(_zorq_module *m);
  bool RefusedFeaturesWhileStopping() const;
  bool LoadModuleLocked(_zorq_module *m);
  bool StartModuleLocked(_zorq_module *m);
  void NotifyStopModuleLocked(_zorq_module *m);
  void StopModuleLocked(_zorq_module *m);
  // How an unload waits for the deliveries into the module and the events
  // in flight to be released, before the module's destroy and again before
  // its library is closed: without limit (the daemon's stop), for a while
  // (a reload from the main loop; it ends also when the stop begins), until
  // the exit's deadline, or, for the events, not at all. With a limit, a module whose waits run out is not
  // destroyed: it stays loaded and stopped, with a line. Without a drain, a
  // library whose events were not all released stays mapped until a later
  // drain ends. True when the module is unloaded (or was not loaded).
  enum class Drain { kAll, kBounded, kExit, kNone };
  bool UnloadModuleLocked(_zorq_module *m, Drain drain = Drain::kAll);
  void ReleaseAllModulesLocked(Drain drain);
  void WriteModuleDumpFileLocked();
  bool DrainEventsUnlocked(Drain drain, int64_t until_ns);
  int64_t UnloadDeadlineNs(Drain drain) const;
  void CloseLibraryLocked(_zorq_module *m, bool drained);
  // A line and true once the ordered stop has begun.
  bool RefusedWhileStopping(const char *what, const std::string &name) const;

  std::map<uint32_t, _zorq_module *> modules_;
  std::map<std::string, std::map<std::string, std::string>> config_ini_;
  LockMutex lock_;
  ZORQModuleSource *source_ = nullptr;
  bool map_fixed_ = false;  // Init has run; under the lock
  // Set when the map is about to be emptied at exit: deliveries are refused
  // from then on, and the emptying waits for those already looking it up.
  std::atomic<bool> refusing_{false};
  // Set when the ordered stop begins (StopAllModules, a release): from then
  // on no module is loaded, started or reloaded, and the active features are
  // no longer followed, whoever asks. Init opens it again.
  std::atomic<bool> stopping_{false};
  // The exit processing's deadline (steady clock, ns); under the lock.
  int64_t exit_deadline_ns_ = 0;
  // Deliveries in progress; the emptying waits until they add up to 0.
  zorq_delivery_slot delivering_[ZORQ_DELIVERY_SLOTS];
  // Libraries of unloaded modules kept mapped because events queued then
  // could not be waited for (an unload from inside a handling step); closed
  // at the next drain. Under the lock.
  std::vector<void *> retired_libs_;
  // Signalled, with lock_, when a step that let the lock go ends.
  pthread_cond_t steps_cv_;
  std::atomic<void (*)()> wait_open_{nullptr}, wait_close_{nullptr};
};

#endif
