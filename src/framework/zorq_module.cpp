// The module manager.
#include "zorq_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "zorq_dispatch.h"
#include "zorq_event.h"
#include "zorq_file.h"
#include "zorq_log.h"
#include "zorq_module_testing.h"
#include "zorq_option_pairs.h"
#include "zorq_time.h"

const char *ModuleMgr::ModuleDumpFile = "modules.dmp";

struct zorq_module_gate {
  // Deliveries running into this module, in per-thread slots as the
  // manager's (zorq_module.h); unloading waits until they add up to 0.
  zorq_delivery_slot deliveries[ZORQ_DELIVERY_SLOTS];
  std::atomic<int> waiters{0};
  std::mutex mutex;
  std::condition_variable cv;
  bool unloading = false;  // under the manager's lock
  // A notify-stop or stop of the module runs with the manager's lock let go
  // (in stepper): its module may wait for threads that ask the manager
  // something. Others wait for it or keep off. Under the manager's lock.
  bool stepping = false;
  pthread_t stepper;
  bool notified = false;  // notify-stop called since the last start
  // Set only through ModuleMgrTesting; the mapping cannot name it.
  zorq_module_operations *inproc_ops = nullptr;
};

_zorq_module::_zorq_module() : gate(new zorq_module_gate) {}

_zorq_module::~_zorq_module() { delete gate; }

namespace {

class FeatureSource : public ZORQModuleSource {
 public:
  bool GetModuleInfoList(std::list<ZORQModuleInfo_t> &out) override {
    return FeatureMgr::GetInstance()->GetModuleInfoList(out);
  }
  bool GetModuleIDByActiveFeatures(std::vector<std::string> &features, std::vector<uint32_t> &ids) override {
    return FeatureMgr::GetInstance()->GetModuleIDByActiveFeatures(features, ids);
  }
};

FeatureSource g_feature_source;

// Instances this thread is delivering into, innermost first, as a chain of
// frames on the delivering stacks: an unload from inside a delivery must not
// wait for itself. Nothing to destroy, so deliveries made during the exit
// processing (the manager's destructor) still find it valid.
struct DeliveryFrame {
  _zorq_module *module;
  DeliveryFrame *outer;
};
// Read at every delivery: the initial-exec model spares the lookup a shared
// library's thread-local variables otherwise cost at each use (the library
// is loaded with the program, never opened later).
#define ZORQ_TLS_IE __attribute__((tls_model("initial-exec")))
thread_local DeliveryFrame *t_delivering ZORQ_TLS_IE = nullptr;
// Deliveries of this thread in progress, whatever their module.
thread_local int t_deliveries ZORQ_TLS_IE = 0;

// The delivery slot this thread counts in.
int delivery_slot() {
  static std::atomic<unsigned> next{0};
  static thread_local int slot ZORQ_TLS_IE = -1;
  if (slot < 0) slot = static_cast<int>(next.fetch_add(1) % ZORQ_DELIVERY_SLOTS);
  return slot;
}

int in_flight(const zorq_delivery_slot *slots) {
  int sum = 0;
  for (int i = 0; i < ZORQ_DELIVERY_SLOTS; ++i) sum += slots[i].n.load();
  return sum;
}

int deliveries_of_this_thread(const _zorq_module *m) {
  int n = 0;
  for (const DeliveryFrame *f = t_delivering; f; f = f->outer)
    if (f->module == m) ++n;
  return n;
}

bool ops_complete(const zorq_module_operations *ops) {
  return ops && ops->init && ops->start && ops->stop && ops->receive_event && ops->module_id;
}

bool contains(const std::vector<uint32_t> &ids, uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Deadlines of the unload's waits, on the steady clock.
constexpr int64_t kNoLimit = INT64_MAX;

// A reload runs in the main loop, which must go on hearing stop requests:
// it waits this long for the events in flight while the module still runs,
// and as long again for what is left once it is stopped.
const int kReloadDrainMs = 5000;

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What zorq_event_drain takes: -1 for no limit, else the milliseconds left.
int remaining_ms(int64_t until_ns) {
  if (until_ns == kNoLimit) return -1;
  int64_t left = until_ns - steady_now_ns();
  return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
}

// Until no delivery into the module is in progress, or the deadline; false
// on the deadline.
bool wait_deliveries(zorq_module_gate *g, int64_t until_ns) {
  std::unique_lock<std::mutex> lk(g->mutex);
  g->waiters.fetch_add(1);
  auto quiet = [g] { return in_flight(g->deliveries) == 0; };
  bool ok = true;
  if (until_ns == kNoLimit)
    g->cv.wait(lk, quiet);
  else
    ok = g->cv.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(until_ns)), quiet);
  g->waiters.fetch_sub(1);
  return ok;
}

// The bus's last handling step.
int deliver_to_manager(_zorq_event *event, void **out_result, size_t *out_size) {
  return ModuleMgr::GetInstance()->DeliverEvent(event->dest_id, event, out_result, out_size);
}

}  // namespace

ModuleMgr::ModuleMgr() : source_(&g_feature_source) {
  pthread_cond_init(&steps_cv_, nullptr);
  zorq_event_set_deliver(deliver_to_manager);
}

ModuleMgr::~ModuleMgr() {
  CleanUpModuleInstanceMap();
  zorq_event_set_deliver(nullptr);
  pthread_cond_destroy(&steps_cv_);
}

void ModuleMgr::BeginStop() {
  if (!stopping_.exchange(true))
    ZORQ_LOG(ZORQ_LOG_NOTICE, "[MODULE] The stop has begun: no module is loaded, started or reloaded any more");
  // A reload waiting for the events in flight ends now.
  zorq_event_drain_wake();
}

void ModuleMgr::SetReloadWaitScope(void (*open)(), void (*close)()) {
  wait_open_.store(open);
  wait_close_.store(close);
}

// Around a reload's waits, which start no thread.
class ModuleMgr::ReloadWait {
 public:
  ReloadWait(ModuleMgr *mm, bool reload) : close_(reload ? mm->wait_close_.load() : nullptr) {
    void (*open)() = mm->wait_open_.load();
    if (close_ && open) open();
  }
  ~ReloadWait() {
    if (close_) close_();
  }
  ReloadWait(const ReloadWait &) = delete;
  ReloadWait &operator=(const ReloadWait &) = delete;

 private:
  void (*close_)();
};

bool ModuleMgr::WaitStepsLocked(_zorq_module *m) {
  zorq_module_gate *g = m->gate;
  while (g->stepping) {
    if (pthread_equal(g->stepper, pthread_self())) return false;
    pthread_cond_wait(&steps_cv_, lock_.Native());
  }
  return true;
}

void ModuleMgr::NotifyStopStepLocked(_zorq_module *m) {
  zorq_module_gate *g = m->gate;
  g->notified = true;
  g->stepping = true;
  g->stepper = pthread_self();
  lock_.Unlock();
  u64 t0 = ZORQTimeGetTimeStampNS();
  if (m->ops->notify_stop) m->ops->notify_stop(m->handle);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "[MODULE] Notify stop module %s successfully (%llu ns)", m->path.c_str(),
           (unsigned long long)(ZORQTimeGetTimeStampNS() - t0));
  lock_.Lock();
  g->stepping = false;
  pthread_cond_broadcast(&steps_cv_);
}

void ModuleMgr::StopStepLocked(_zorq_module *m) {
  zorq_module_gate *g = m->gate;
  g->stepping = true;
  g->stepper = pthread_self();
  lock_.Unlock();
  u64 t0 = ZORQTimeGetTimeStampNS();
  m->ops->stop(m->handle);
  m->started.store(false);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "[MODULE] Stop module %s successfully (%llu ns)", m->path.c_str(),
           (unsigned long long)(ZORQTimeGetTimeStampNS() - t0));
  lock_.Lock();
  g->stepping = false;
  pthread_cond_broadcast(&steps_cv_);
}

ModuleMgr *ModuleMgr::GetInstance() {
  static ModuleMgr instance;
  return &instance;
}

void ModuleMgrTesting::SetModuleSource(ZORQModuleSource *source) {
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ScopeLock l(&mm->lock_);
  mm->source_ = source ? source : &g_feature_source;
}

bool ModuleMgr::GetActiveIds(std::vector<std::string> &features, std::vector<uint32_t> &ids) {
  source_->GetModuleIDByActiveFeatures(features, ids);
  for (auto &kv : modules_)
    if (kv.second && kv.second->gate->inproc_ops && !contains(ids, kv.first)) ids.push_back(kv.first);
  std::sort(ids.begin(), ids.end());
  return true;
}

bool ModuleMgr::Init() {
  {
    ScopeLock l(&lock_);
    if (map_fixed_) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[MODULE] Module map is fixed after Init, change refused");
      return false;
    }
  }
  std::list<ZORQModuleInfo_t> infos;
  source_->GetModuleInfoList(infos);
  ParseConfigIni(infos);
  ScopeLock l(&lock_);
  map_fixed_ = true;
  refusing_.store(false);
  stopping_.store(false);
  for (const auto &info : infos) {
    _zorq_module *m = CreateModuleInstance(info);
    if (!m) {
      ZORQ_LOG(ZORQ_LOG_CRIT, "[MODULE] Can not allocate module instance: %s", info.path.c_str());
      return false;
    }
    auto it = modules_.find(info.id);
    if (it != modules_.end()) {
      if (it->second) UnloadModuleLocked(it->second, Drain::kNone);
      delete it->second;
    }
    modules_[info.id] = m;
  }
  return true;
}

bool ModuleMgrTesting::RegisterModuleOperations(uint32_t id, zorq_module_operations *ops, const std::string &args) {
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ScopeLock l(&mm->lock_);
  if (mm->map_fixed_) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[MODULE] Module map is fixed after Init, change refused");
    return false;
  }
  auto *m = new (std::nothrow) _zorq_module;
  if (!m) return false;
  char name[48];
  snprintf(name, sizeof(name), "[in-process 0x%08x]", id);
  m->id = id;
  m->path = name;
  m->args = args;
  m->gate->inproc_ops = ops;
  mm->refusing_.store(false);
  mm->stopping_.store(false);
  auto it = mm->modules_.find(id);
  if (it != mm->modules_.end()) {
    if (it->second) mm->UnloadModuleLocked(it->second, ModuleMgr::Drain::kNone);
    delete it->second;
  }
  mm->modules_[id] = m;
  return true;
}

bool ModuleMgrTesting::IsModuleLoaded(uint32_t id) {
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ScopeLock l(&mm->lock_);
  auto it = mm->modules_.find(id);
  return it != mm->modules_.end() && it->second && it->second->loaded();
}

void ModuleMgr::UpdateConfigIniMap(const std::string &path, const std::string &key, const std::string &value) {
  if (path.empty() || key.empty() || value.empty()) return;
  config_ini_[path][key] = value;
}

void ModuleMgr::ParseConfigIni(const std::list<ZORQModuleInfo_t> &infos) {
  ScopeLock l(&lock_);
  for (const auto &info : infos) {
    if (info.path.empty() || info.args.empty()) continue;
    zorq_for_each_option_pair(info.args, [&](const std::string &key, const std::string &value) {
      UpdateConfigIniMap(info.path, key, value);
    });
  }
}

void zorq_for_each_option_pair(const std::string &text,
                               const std::function<void(const std::string &key, const std::string &value)> &apply) {
  std::string s = text.substr(0, 511);
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    std::string piece = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t eq = piece.find('=');
    if (eq == std::string::npos) return;
    std::string key = piece.substr(0, eq);
    size_t next = piece.find('=', eq + 1);
    std::string value = piece.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
    if (key.empty() || value.empty()) return;
    apply(key, value);
    if (comma == std::string::npos) return;
    pos = comma + 1;
  }
}

bool ModuleMgr::GetConfigIni(const std::string &path, const std::string &key, std::string &value) const {
  auto p = config_ini_.find(path);
  if (p == config_ini_.end()) return false;
  auto k = p->second.find(key);
  if (k == p->second.end()) return false;
  value = k->second;
  return true;
}

_zorq_module *ModuleMgr::CreateModuleInstance(const ZORQModuleInfo_t &info) {
  auto *m = new (std::nothrow) _zorq_module;
  if (!m) return nullptr;
  m->id = info.id;
  m->path = info.path;
  m->args = info.args;
  return m;
}

bool ModuleMgr::LoadModule(_zorq_module *m) {
  ScopeLock l(&lock_);
  return LoadModuleLocked(m);
}

bool ModuleMgr::RefusedFeaturesWhileStopping() const {
  if (!stopping_.load()) return false;
  ZORQ_LOG(ZORQ_LOG_NOTICE, "[MODULE] Active features not followed: the modules are stopping");
  return true;
}

bool ModuleMgr::RefusedWhileStopping(const char *what, const std::string &name) const {
  if (!stopping_.load()) return false;
  ZORQ_LOG(ZORQ_LOG_NOTICE, "[MODULE] %s %s refused: the modules are stopping", what, name.c_str());
  return true;
}

bool ModuleMgr::LoadModuleLocked(_zorq_module *m) {
  if (!m || m->lib || m->ops || m->gate->unloading || m->gate->stepping) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "[MODULE] Invalid load module parameter");
    return false;
  }
  if (RefusedWhileStopping("Load module", m->path)) return false;
  zorq_module_operations *ops = m->gate->inproc_ops;
  if (!ops) {
    m->lib = dlopen(m->path.c_str(), RTLD_NOW);
    if (!m->lib) {
      const char *err = dlerror();
      ZORQ_LOG(ZORQ_LOG_CRIT, "[MODULE] Open shared object %s failed: %s", m->path.c_str(), err ? err : "");
      return false;
    }
    dlerror();
    auto get_ops = reinterpret_cast<zorq_get_operations_func>(dlsym(m->lib, "get_zorq_operations"));
    const char *err = dlerror();
    if (!get_ops || err) {
      ZORQ_LOG(ZORQ_LOG_CRIT, "[MODULE] Get module %s operations failed: %s", m->path.c_str(), err ? err : "no symbol");
      dlclose(m->lib);
      m->lib = nullptr;
      return false;
    }
    ops = get_ops();
  }
  bool ok = false;
  if (!ops || !ops->module_id || ops->module_id() != m->id) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "[MODULE] Module ID of %s mismatched: 0x%08x, 0x%08x", m->path.c_str(), m->id,
             ops && ops->module_id ? ops->module_id() : 0u);
  } else if (!ops_complete(ops)) {
    // A table without one of the operations the manager calls is not this
    // framework's module, whatever id it reports.
    ZORQ_LOG(ZORQ_LOG_CRIT, "[MODULE] Module operations of %s incomplete", m->path.c_str());
  } else {
    m->ops = ops;
    m->handle = ops->init(m->args.c_str());
    if (m->handle) {
      ZORQ_LOG(ZORQ_LOG_NOTICE, "[MODULE] Load module %s successfully", m->path.c_str());
      ok = true;
    } else {
      ZORQ_LOG(ZORQ_LOG_CRIT, "[MODULE] Load module %s failed", m->path.c_str());
    }
  }
  if (!ok) {
    if (m->lib) dlclose(m->lib);
    m->lib = nullptr;
    m->ops = nullptr;
    m->handle = nullptr;
  }
  return ok;
}

bool ModuleMgr::StartModule(_zorq_module *m) {
  ScopeLock l(&lock_);
  return StartModuleLocked(m);
}

bool ModuleMgr::StartModuleLocked(_zorq_module *m) {
  if (!m || !m->loaded() || m->gate->unloading || m->gate->stepping) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "[MODULE] Invalid start module parameter");
    return false;
  }
  if (m->started.load()) return false;
  if (RefusedWhileStopping("Start module", m->path)) return false;
  if (m->ops->start(m->handle) != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[MODULE] Start module %s failed", m->path.c_str());
    return false;
  }
  m->gate->notified = false;
  m->started.store(true);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "[MODULE] Start module %s successfully", m->path.c_str());
  return true;
}

void ModuleMgr::AsyncStartModule(_zorq_module *m) {
  ScopeLock l(&lock_);
  if (!m || !m->loaded() || m->started.load() || m->gate->unloading || m->gate->stepping) return;
  if (RefusedWhileStopping("Start module", m->path)) return;
  int rc = m->ops->start(m->handle);
  if (rc == 0) {
    m->gate->notified = false;
    m->started.store(true);
  } else {
    ZORQ_LOG(ZORQ_LOG_ERR, "Async start module %s failed: rc=%d", m->path.c_str(), rc);
  }
}

void ModuleMgr::NotifyStopModule(_zorq_module *m) {
  ScopeLock l(&lock_);
  NotifyStopModuleLocked(m);
}

void ModuleMgr::NotifyStopModuleLocked(_zorq_module *m) {
  if (!m || !WaitStepsLocked(m)) return;
  if (!m->loaded() || !m->started.load() || m->gate->unloading || m->gate->notified) return;
  NotifyStopStepLocked(m);
}

void ModuleMgr::StopModule(_zorq_module *m) {
  ScopeLock l(&lock_);
  StopModuleLocked(m);
}

void ModuleMgr::StopModuleLocked(_zorq_module *m) {
  if (!m || !WaitStepsLocked(m)) return;
  if (!m->loaded() || !m->started.load() || m->gate->unloading) return;
  StopStepLocked(m);
}

void ModuleMgr::UnloadModule(_zorq_module *m) {
  ScopeLock l(&lock_);
  UnloadModuleLocked(m);
}

bool ModuleMgr::UnloadModuleLocked(_zorq_module *m, Drain drain) {
  if (!m || !m->loaded()) return true;
  // Not from inside the module's own stop: it cannot be destroyed under it.
  if (!WaitStepsLocked(m)) return false;
  if (!m->loaded()) return true;
  zorq_module_gate *g = m->gate;
  if (g->unloading) return false;
  // Claimed before the steps, which let the lock go.
  g->unloading = true;
  if (m->started.load() && !g->notified) NotifyStopStepLocked(m);
  if (m->started.load()) StopStepLocked(m);
  // Deliveries no longer enter (not started); wait for the ones inside.
  // This thread's own deliveries into the module are on its stack: the
  // module cannot be destroyed under them.
  int own = deliveries_of_this_thread(m);
  if (own > 0) {
    g->unloading = false;
    ZORQ_LOG(ZORQ_LOG_ERR, "[MODULE] Unload module %s skipped: called from its own delivery", m->path.c_str());
    return false;
  }
  const int64_t until = UnloadDeadlineNs(drain);
  // Other manager operations may run while this waits (a delivery may ask
  // the manager something); the unloading mark keeps them off this instance.
  lock_.Unlock();
  bool quiet, drained;
  {
    ReloadWait scope(this, drain == Drain::kBounded);
    quiet = wait_deliveries(g, until);
    // Events still queued or being handled elsewhere may carry this module's
    // destructors (a result's payload freed by the module that made it): they
    // are released while the module still lives, and what its destroy sends
    // is released before its code is unmapped.
    drained = quiet && DrainEventsUnlocked(drain, until);
  }
  lock_.Lock();
  if (!quiet || (!drained && (drain == Drain::kBounded || drain == Drain::kExit))) {
    // What is still in flight may come back into the module's code: it
    // stays loaded and stopped, for a later unload whose waits end.
    g->unloading = false;
    const char *why = !quiet ? "deliveries into it still in progress" : "events in flight not released";
    if (drain == Drain::kExit) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[MODULE] Release at exit: module %s left loaded, %s", m->path.c_str(), why);
    } else if (drain == Drain::kBounded && stopping_.load()) {
      ZORQ_LOG(ZORQ_LOG_NOTICE, "[MODULE] Unload module %s ended by the stop: the stopped instance is left to it",
               m->path.c_str());
    } else {
      ZORQ_LOG(ZORQ_LOG_WARN, "[MODULE] Unload module %s put off: %s, the stopped instance is kept", m->path.c_str(),
               why);
    }
    return false;
  }
  if (m->ops->destroy) {
    // Without the lock: a destroy may wait for threads that ask the manager
    // something; the unloading mark keeps others off this instance.
    lock_.Unlock();
    m->ops->destroy(m->handle);
    lock_.Lock();
  }
  if (m->lib && drained) {
    lock_.Unlock();
    drained = DrainEventsUnlocked(drain, until);
    lock_.Lock();
  }
  CloseLibraryLocked(m, drained);
  m->lib = nullptr;
  m->ops = nullptr;
  m->handle = nullptr;
  g->unloading = false;
  ZORQ_LOG(ZORQ_LOG_NOTICE, "[MODULE] Unload module %s successfully", m->path.c_str());
  return true;
}

int64_t ModuleMgr::UnloadDeadlineNs(Drain drain) const {
  switch (drain) {
    case Drain::kBounded: return steady_now_ns() + static_cast<int64_t>(kReloadDrainMs) * 1000000;
    case Drain::kExit: return exit_deadline_ns_;
    default: return kNoLimit;
  }
}

bool ModuleMgr::DrainEventsUnlocked(Drain drain, int64_t until_ns) {
  if (drain == Drain::kNone) return false;
  // A reload's wait ends when the stop begins; the stop's own waits do not.
  return zorq_event_drain_unless(remaining_ms(until_ns), drain == Drain::kBounded ? &stopping_ : nullptr);
}

// Without a drain (an unload inside a handling step cannot wait for the
// events queued behind it) the library stays mapped until a later drain.
void ModuleMgr::CloseLibraryLocked(_zorq_module *m, bool drained) {
  if (drained || zorq_event_idle()) {
    for (void *lib : retired_libs_) dlclose(lib);
    retired_libs_.clear();
    if (m && m->lib) dlclose(m->lib);
    return;
  }
  if (!m || !m->lib) return;
  ZORQ_LOG(ZORQ_LOG_NOTICE, "[MODULE] Library of %s kept until the events in flight are released", m->path.c_str());
  retired_libs_.push_back(m->lib);
}

bool ModuleMgr::InitAllModules() {
  std::vector<std::string> features;
  std::vector<uint32_t> ids;
  ScopeLock l(&lock_);
  GetActiveIds(features, ids);
  for (uint32_t id : ids) ZORQ_LOG(ZORQ_LOG_DEBUG, "[MODULE] Active Module ID = 0x%.08x", id);
  for (auto &kv : modules_) {
    if (!contains(ids, kv.first)) continue;
    if (!LoadModuleLocked(kv.second)) return false;
  }
  return true;
}

bool ModuleMgr::StartAllModules() {
  std::vector<std::string> features;
  std::vector<uint32_t> ids;
  ScopeLock l(&lock_);
  GetActiveIds(features, ids);
  for (auto &kv : modules_) {
    if (!contains(ids, kv.first)) continue;
    if (!StartModuleLocked(kv.second)) return false;
  }
  WriteModuleDumpFileLocked();
  return true;
}

void ModuleMgr::SendDisableHookEvent() {
  if (zorq_send_no_payload(ZORQ_MODULE_ID_DISPATCHER, ZORQ_MODULE_ID_MAIN, ZORQ_EVENT_DISPATCHER_DISABLE_HOOK, 0,
                           true) != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Send disable hook event failed: unable to allocate event");
    return;
  }
  ZORQ_LOG(ZORQ_LOG_NOTICE, "Send disable hook event successfully");
}

void ModuleMgr::StopAllModules() {
  // Before the hooks go: a request already past its gate must not load or
  // start a module (a hook module would arm its hooks again).
  BeginStop();
  SendDisableHookEvent();
  // Each module's notify-stop and stop runs with the lock let go (a
  // module's stop may wait for its threads, and they may be asking the
  // manager something meanwhile).
  ScopeLock l(&lock_);
  u64 t0 = ZORQTimeGetTimeStampNS();
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) NotifyStopModuleLocked(it->second);
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) StopModuleLocked(it->second);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "[MODULE] Stop all modules done (%llu ns)",
           (unsigned long long)(ZORQTimeGetTimeStampNS() - t0));
  WriteModuleDumpFileLocked();
}

void ModuleMgr::ReleaseAllModules() {
  BeginStop();
  ScopeLock l(&lock_);
  ReleaseAllModulesLocked(Drain::kAll);
}

void ModuleMgr::ReleaseAllModulesLocked(Drain drain) {
  u64 t0 = ZORQTimeGetTimeStampNS();
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) UnloadModuleLocked(it->second, drain);
  if (!retired_libs_.empty()) {
    const int64_t until = UnloadDeadlineNs(drain);
    lock_.Unlock();
    bool drained = DrainEventsUnlocked(drain, until);
    lock_.Lock();
    CloseLibraryLocked(nullptr, drained);
    if (!retired_libs_.empty() && drain == Drain::kExit) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[MODULE] Release at exit: %zu libraries left mapped, events in flight not released",
               retired_libs_.size());
    }
  }
  ZORQ_LOG(ZORQ_LOG_NOTICE, "[MODULE] Release all modules done (%llu ns)",
           (unsigned long long)(ZORQTimeGetTimeStampNS() - t0));
}

void ModuleMgr::CleanUpModuleInstanceMap() {
  BeginStop();
  int64_t until;
  {
    ScopeLock l(&lock_);
    exit_deadline_ns_ = steady_now_ns() + static_cast<int64_t>(kExitWaitMs) * 1000000;
    until = exit_deadline_ns_;
    ReleaseAllModulesLocked(Drain::kExit);
  }
  // The look-up in DeliverEvent takes no lock: refuse new deliveries, and
  // wait (without the lock, which a delivery may ask for) for the ones that
  // already saw the map open, before it is emptied.
  refusing_.store(true);
  int left;
  while ((left = in_flight(delivering_) - t_deliveries) > 0 && steady_now_ns() < until) usleep(1000);
  ScopeLock l(&lock_);
  if (left > 0) {
    // They may still be looking the map up or using an instance.
    ZORQ_LOG(ZORQ_LOG_ERR, "[MODULE] Release at exit: module instances kept, %d deliveries still in progress", left);
    return;
  }
  // A module left loaded keeps its handle and library: only its instance
  // goes, which no delivery reaches any more.
  for (auto &kv : modules_) delete kv.second;
  modules_.clear();
  config_ini_.clear();
  map_fixed_ = false;
}

bool ModuleMgr::ReloadModule(uint32_t id) {
  ScopeLock l(&lock_);
  auto it = modules_.find(id);
  if (it == modules_.end()) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[MODULE] Invalid module ID (0x%08x) requested", id);
    return false;
  }
  _zorq_module *m = it->second;
  if (!m) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[MODULE] Invalid module instance for module ID (0x%08x)", id);
    return false;
  }
  if (RefusedWhileStopping("Reload module", m->path)) return false;
  // The events in flight are waited for while the module still runs: when
  // they are not released in time, nothing is touched.
  if (m->started.load()) {
    lock_.Unlock();
    bool drained;
    {
      ReloadWait scope(this, true);
      drained = zorq_event_drain_unless(kReloadDrainMs, &stopping_);
    }
    lock_.Lock();
    if (RefusedWhileStopping("Reload module", m->path)) return false;
    if (!drained) {
      ZORQ_LOG(ZORQ_LOG_WARN,
               "[MODULE] Reload module %s put off: events in flight not released, the running instance is kept",
               m->path.c_str());
      return false;
    }
  }
  if (!UnloadModuleLocked(m, Drain::kBounded)) return false;
  if (LoadModuleLocked(m) && StartModuleLocked(m)) {
    ZORQ_LOG(ZORQ_LOG_INFO, "[MODULE] Reload module(%s(%d)) done", m->path.c_str(), (int)id);
    return true;
  }
  return false;
}

bool ModuleMgr::ReactToActiveFeatures(std::vector<std::string> &features) {
  std::vector<uint32_t> ids;
  // A request that passed its gate before the stop leaves the modules as
  // the stop has them, without waiting for the lock the stop takes.
  if (RefusedFeaturesWhileStopping()) return true;
  ScopeLock l(&lock_);
  if (RefusedFeaturesWhileStopping()) return true;
  GetActiveIds(features, ids);
  if (zorq_log_enabled(ZORQ_LOG_DEBUG)) {
    std::string names, mods;
    for (const auto &f : features) names += f + " ";
    char buf[16];
    for (uint32_t id : ids) {
      snprintf(buf, sizeof(buf), "0x%.08x ", id);
      mods += buf;
    }
    ZORQ_LOG(ZORQ_LOG_DEBUG, "Active features: %s", names.c_str());
    ZORQ_LOG(ZORQ_LOG_DEBUG, "Enable modules: %s", mods.c_str());
  }
  // Each unload lets the lock go: the stop may begin meanwhile.
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
    _zorq_module *m = it->second;
    if (m && m->loaded() && !contains(ids, it->first)) {
      if (RefusedWhileStopping("Unload module", m->path)) return true;
      ZORQ_LOG(ZORQ_LOG_NOTICE, "[MODULE] Unload module %s due to feature is off", m->path.c_str());
      // The caller may serve commands: it does not wait for other modules'
      // events here, the next reload or the stop does.
      UnloadModuleLocked(m, Drain::kNone);
    }
  }
  for (auto &kv : modules_) {
    _zorq_module *m = kv.second;
    if (m && contains(ids, kv.first) && !m->started.load()) {
      if (RefusedWhileStopping("Load and start module", m->path)) return true;
      ZORQ_LOG(ZORQ_LOG_NOTICE, "[MODULE] Load and start module %s due to feature is on", m->path.c_str());
      UnloadModuleLocked(m, Drain::kNone);
      LoadModuleLocked(m);
      StartModuleLocked(m);
    }
  }
  WriteModuleDumpFileLocked();
  return true;
}

bool ModuleMgr::ActiveModulesReady() {
  std::vector<std::string> features;
  std::vector<uint32_t> ids;
  // Once the stop has begun the answer is known: the caller waits for no
  // lock the stop may hold.
  if (stopping_.load()) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "[MODULE] modules not ready: the modules are stopping");
    return false;
  }
  ScopeLock l(&lock_);
  GetActiveIds(features, ids);
  bool ready = true;
  for (auto &kv : modules_) {
    if (!kv.second || !contains(ids, kv.first) || kv.second->started.load()) continue;
    ZORQ_LOG(ZORQ_LOG_NOTICE, "[MODULE] module %s not ready", kv.second->path.c_str());
    ready = false;
  }
  return ready;
}

bool ModuleMgr::IsModuleStarted(uint32_t id) {
  // A module the stop has reached serves nothing new.
  if (stopping_.load()) return false;
  ScopeLock l(&lock_);
  auto it = modules_.find(id);
  if (it == modules_.end() || !it->second) return false;
  return it->second->started.load();
}

void ModuleMgr::WriteModuleDumpFile() {
  ScopeLock l(&lock_);
  WriteModuleDumpFileLocked();
}

void ModuleMgr::WriteModuleDumpFileLocked() {
  // Judged before it is emptied: another user's file, or one others may
  // write, is left as it is.
  std::string why;
  int fd = zorq_open_for_write(ModuleDumpFile, O_WRONLY, &why);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !zorq_settings_trusted(st, &why)) {
    if (why.empty()) why = strerror(errno);
    ZORQ_LOG(ZORQ_LOG_ERR, "[MODULE] Refuse %s: %s", ModuleDumpFile, why.c_str());
    if (fd >= 0) close(fd);
    return;
  }
  FILE *f = fd >= 0 && ftruncate(fd, 0) == 0 ? fdopen(fd, "w") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    return;
  }
  for (auto &kv : modules_) {
    bool started = kv.second && kv.second->started.load();
    fprintf(f, "[%s] MID=0x%.08x\n", started ? "STARTED" : "STOPPED", kv.first);
  }
  fclose(f);
}

int ModuleMgr::HandleEvent(_zorq_event *event, void **out_result, size_t *out_size) {
  return DeliverEvent(event->dest_id, event, out_result, out_size);
}

int ModuleMgr::DeliverEvent(uint32_t dest, _zorq_event *event, void **out_result, size_t *out_size) {
  // No manager lock here: deliveries run in many threads and nest. Counted
  // before the refusal is read, so that the map's emptying waits for it.
  std::atomic<int> &delivering = delivering_[delivery_slot()].n;
  delivering.fetch_add(1);
  ++t_deliveries;
  struct Leave {
    std::atomic<int> &delivering;
    ~Leave() {
      --t_deliveries;
      delivering.fetch_sub(1);
    }
  } leave{delivering};
  if (refusing_.load()) return -1;  // the process is exiting
  auto it = modules_.find(dest);
  if (it == modules_.end()) {
    ZORQ_LOG(ZORQ_LOG_WARN, "Event to module ID 0x%.08x is not found, skipped", dest);
    return -1;
  }
  _zorq_module *m = it->second;
  if (!m) {
    ZORQ_LOG(ZORQ_LOG_WARN, "Module instance of module ID  0x%.08x is invalid, skipped", dest);
    return -1;
  }
  // Enter before testing started; an unload clears started before it
  // reads the counts, so one of the two sees the other.
  zorq_module_gate *g = m->gate;
  std::atomic<int> &count = g->deliveries[delivery_slot()].n;
  count.fetch_add(1);
  int rc = 0;
  if (m->started.load()) {
    DeliveryFrame frame = {m, t_delivering};
    t_delivering = &frame;
    rc = m->ops->receive_event(m->handle, event, out_result, out_size);
    t_delivering = frame.outer;
  }
  count.fetch_sub(1);
  if (g->waiters.load() > 0) {
    std::lock_guard<std::mutex> lk(g->mutex);
    g->cv.notify_all();
  }
  return rc;
}
