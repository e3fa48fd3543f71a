// The real-time scan module: the request path, the configuration handlers
// and the module's table.
#include "amscan_core.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "amscan_testing.h"
#include "zorq_amscan.h"
#include "zorq_arg_number.h"
#include "zorq_dispatch.h"
#include "zorq_fileat_lease.h"
#include "zorq_module_table.h"
#include "zorq_object.h"
#include "zorq_option_pairs.h"

extern "C" {
// The program's settings; absent in a process without the daemon.
extern int zorq_running_platform __attribute__((weak));
}

namespace {

constexpr int kMaxDeferredWorkers = 1024;

// The event calls its destructor through a void * pointer.
void free_scan_request(void *p) { zorq_event_free_scan_request(static_cast<zorq_scan_request *>(p)); }

// 0 means no override; any other value wins over the daemon's platform.
std::atomic<int> g_platform_override{0};
std::atomic<AmscanTesting::LocalTimeFunc> g_local_time{nullptr};
// Belongs to the process and not to a core, so a core created later does not register the
// appliance events again.
std::atomic<bool> g_appliance_registered{false};

// 0x1191C0 has different fields here and in kELTable, so the two tables differ in more than their
// length.
const zorq_dispatch_entry kLinuxTable[] = {
    {0x11908D, 2, 0, 0}, {0x11908C, 2, 0, 0}, {0x11908F, 2, 0, 0}, {0x119101, 2, 0, 0},
    {0x1191C0, 2, 0, 0}, {0x1191C1, 2, 1, 0}, {0x1191C2, 2, 1, 0}, {0x1191C3, 2, 1, 0},
};
const zorq_dispatch_entry kELTable[] = {
    {0x11908C, 2, 0, 0}, {0x11908F, 2, 0, 0}, {0x1191C0, 2, 1, 0}, {0x1191C1, 2, 1, 0}};
const zorq_dispatch_entry kApplianceTable[] = {{0x119080, 2, 0, 0}, {0x119083, 2, 0, 0}};
// Must name the same ids as kLinuxTable. The ids of kELTable are a subset, so unregistering this
// list clears either table.
const uint32_t kLinuxList[] = {0x11908D, 0x11908C, 0x11908F, 0x119101, 0x1191C0, 0x1191C1, 0x1191C2, 0x1191C3};

// Ids whose scan may go to the deferred queue. The other scan ids are answered within the sender's
// call, except that a leased file in a file event goes to the queue whatever its id.
bool is_deferrable(uint32_t id) {
  switch (id) {
    case 0x119083:
    case 0x11908C:
    case 0x11908F:
    case 0x1191C1:
    case 0x1191C2:
    case 0x1191C3: return true;
    default: return false;
  }
}

// The schedule cell of now, or -1 without a configuration.
int current_cell(const zorq_rtscan_config *c) {
  if (!c) return -1;
  struct tm t;
  // The range checks keep the index inside the 168 cells: Monday 09:00 is 1 * 24 + 9 = 33. A clock
  // that cannot be read counts as no schedule and gives -1, which callers take as real-time
  // scanning being off.
  if (!amscan_local_time(&t) || t.tm_wday < 0 || t.tm_wday > 6 || t.tm_hour < 0 || t.tm_hour > 23) return -1;
  return c->realtime_index[t.tm_wday * 24 + t.tm_hour];
}

// Used before releasing an event whose payload or result belongs to someone else, so that the
// release finds nothing to free.
void detach(_zorq_event *e) {
  e->data = nullptr;
  e->data_size = 0;
  e->data_free = nullptr;
  e->result = nullptr;
  e->result_size = 0;
  e->result_free = nullptr;
}

}  // namespace

int amscan_platform() {
  int o = g_platform_override.load();
  if (o) return o;
  // A weak symbol that nobody defines has a null address, so the address is tested before the
  // value is read.
  return &zorq_running_platform ? zorq_running_platform : AMSCAN_PLATFORM_LINUX;
}

// A time source set by AmscanTesting replaces the clock, which lets a chosen schedule cell be
// tested.
bool amscan_local_time(struct tm *out) {
  if (auto f = g_local_time.load()) return f(out);
  time_t now = time(nullptr);
  return localtime_r(&now, out) != nullptr;
}

// Writes the verdict into the result the sender lent with the event. In this module 1 is the
// verdict that gets cached and 2 stands for unknown. A missing or wrong-typed result is logged and
// left untouched.
void SetAction(_zorq_event *event, int action) {
  auto *r = static_cast<EventDispatchResult *>(event ? event->result : nullptr);
  if (!r) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMSCAN] SetAction to a NULL recv_data");
    return;
  }
  if (!IsValidEventDispatchResult(r, ZORQ_DISPATCH_RESULT_TYPE_SCAN)) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMSCAN]  SetAction to an invalid event dispatch result");
    return;
  }
  r->action = action;
}

// ---- verdict cache ----

void AMScanCacheKey::DumpAMScanCacheNode(AMScanCacheKey &, std::string &value, std::string &out) {
  out.append(value, 0, 4095);
}

// One cache serves the whole process, so a flush by any core, its destructor included, empties it
// for all of them.
AMScanCacheMap &AmscanCore::Cache() {
  static AMScanCacheMap cache;
  return cache;
}

// Size and file time are part of the key, so a file changed in either of them misses and is
// scanned again.
bool AmscanCore::IsEventInScanCache(_zorq_event *event, const char *path, uint64_t size, uint64_t time) {
  if (zorq_running_on_zdva || !event || !path) return false;
  bool hit = Cache().Hit(AMScanCacheKeyView{path, size, time});
  if (hit) ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] Hit AMRT cache, skip scanning, target=%s", path);
  return hit;
}

// Stores a path only after a real-time scan that ended in action 1. Other verdicts, and results
// that are missing or of the wrong type, are not stored, so the next access scans again.
void AmscanCore::UpdateScanCacheByEvent(_zorq_event *event, zorq_scan_request *request) {
  if (zorq_running_on_zdva || !event || !request || !request->path) return;
  if (request->profile_type != ZORQ_SCAN_PROFILE_REALTIME) return;
  auto *r = static_cast<EventDispatchResult *>(event->result);
  if (!IsValidEventDispatchResult(r, ZORQ_DISPATCH_RESULT_TYPE_SCAN) || r->action != 1) return;
  Cache().AddCacheNode(AMScanCacheKey::GenerateCacheKey(request->path, request->size, request->file_time),
                       request->path, AMScanCacheKey::DumpAMScanCacheNode, nullptr, 0);
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] Add AMRT cache, target=%s", request->path);
}

// The whole path must be equal; unlike the storage match, no prefix counts.
bool AmscanCore::IsMatchContainerProcessImagePath(const char *image) const {
  if (!image) return false;
  for (const auto &i : containerImg)
    if (i == image) return true;
  return false;
}

// A prefix counts only up to a "/" boundary, and never for a path that
// climbs out again through a "." or ".." component.
bool AmscanCore::IsMatchContainerStoragePath(const char *path) const {
  if (!path) return false;
  std::string_view p(path);
  for (const auto &s : containerStorage) {
    if (s.empty() || p.size() < s.size() || p.compare(0, s.size(), s) != 0) continue;
    // An entry ending in "/" already stops at a boundary. For "/var/tmp/container_images_storage"
    // the next character decides: "/var/tmp/container_images_storage/x" matches,
    // "/var/tmp/container_images_storage2/x" does not.
    if (s.back() != '/' && p.size() > s.size() && p[s.size()] != '/') continue;
    // Just the part behind the prefix is searched for dots: "/var/lib/docker/overlay2/../x" has
    // the right prefix but leaves the directory, so it is no match.
    std::string_view rest = p.substr(s.size());
    bool dotted = false;
    size_t i = 0;
    while (i <= rest.size()) {
      size_t j = rest.find('/', i);
      if (j == std::string_view::npos) j = rest.size();
      std::string_view comp = rest.substr(i, j - i);
      if (comp == "." || comp == "..") dotted = true;
      i = j + 1;
    }
    if (!dotted) return true;
  }
  return false;
}

// ---- core ----

AmscanCore::AmscanCore()
    : containerImg{"/usr/bin/dockerd", "/usr/bin/dockerd-current", "/usr/bin/podman"},
      containerStorage{"/var/lib/docker/overlay/", "/var/lib/docker/overlay2/", "/var/tmp/container_images_storage"} {}

AmscanCore::~AmscanCore() {
  {
    // DropDeferred runs first and waits for borrowers to hand the deferred object back; the cache
    // and the configuration go after it.
    ScopeLock l(&core_lock);
    DropDeferred();
  }
  Cache().FlushCache();
  AmscanConfigFree(rt_config);
}

// Unknown keys are ignored, and null arguments leave the defaults in place. The settings must be
// read before HandleGlobalConfig runs, since CreateDeferred passes them to the queue it builds.
bool AmscanCore::ParseArg(const char *args) {
  std::string img, storage;
  if (args) {
    zorq_for_each_option_pair(args, [&](const std::string &key, const std::string &text) {
      const char *name = key.c_str(), *value = text.c_str();
      if (!strcmp(name, "deferred_scan_enable")) {
        deferred_scan_enable = static_cast<int64_t>(zorq_arg_unsigned(value));
      } else if (!strcmp(name, "deferred_scan_workers")) {
        // Each worker is a thread started at once: a count no process can
        // run ("-1" reads as the largest number) would hang the handler
        // that creates them.
        uint64_t n = zorq_arg_unsigned(value);
        // A refused count leaves the earlier value in force; 1024 itself is accepted.
        if (n <= static_cast<uint64_t>(kMaxDeferredWorkers))
          deferred_scan_workers = n;
        else
          ZORQ_LOG(ZORQ_LOG_ERR, "[AMSCAN] deferred_scan_workers=%s refused: more than %d worker threads", value,
                   kMaxDeferredWorkers);
      } else if (!strcmp(name, "deferred_scan_queue_size")) {
        deferred_scan_queue_size = zorq_arg_unsigned(value);
      } else if (!strcmp(name, "_deferred_scan_pause_interval")) {
        deferred_scan_pause_interval = zorq_arg_unsigned(value);
      } else if (!strcmp(name, "_deferred_scan_rest_interval")) {
        deferred_scan_rest_interval = zorq_arg_unsigned(value);
      } else if (!strcmp(name, "isContainerCheckEnabled")) {
        isContainerCheckEnabled = static_cast<int64_t>(zorq_arg_unsigned(value));
      } else if (!strcmp(name, "containerImg")) {
        img = text;
      } else if (!strcmp(name, "containerStorage")) {
        storage = text;
      }
    });
  }
  // A later pair wins: one entry per key.
  if (!img.empty()) containerImg.push_back(img);
  // The value is added to the built-in paths and does not replace them.
  if (!storage.empty()) containerStorage.push_back(storage);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "deferred_scan_enable=%ld", static_cast<long>(deferred_scan_enable));
  ZORQ_LOG(ZORQ_LOG_NOTICE, "deferred_scan_workers=%lu", static_cast<unsigned long>(deferred_scan_workers));
  ZORQ_LOG(ZORQ_LOG_NOTICE, "deferred_scan_queue_size=%lu", static_cast<unsigned long>(deferred_scan_queue_size));
  ZORQ_LOG(ZORQ_LOG_NOTICE, "_deferred_scan_pause_interval=%lu",
           static_cast<unsigned long>(deferred_scan_pause_interval));
  ZORQ_LOG(ZORQ_LOG_NOTICE, "_deferred_scan_rest_interval=%lu",
           static_cast<unsigned long>(deferred_scan_rest_interval));
  ZORQ_LOG(ZORQ_LOG_NOTICE, "isContainerCheckEnabled=%ld", static_cast<long>(isContainerCheckEnabled));
  ZORQ_LOG(ZORQ_LOG_NOTICE, "containerImg=%s", img.c_str());
  ZORQ_LOG(ZORQ_LOG_NOTICE, "containerStorage=%s", storage.c_str());
  return true;
}

// Lends the deferred object out. Each non-null return must be matched by one ReleaseDeferred, or
// DropDeferred waits without end; a null return takes no reference and must not be released.
DeferredScan *AmscanCore::AcquireDeferred() {
  std::lock_guard<std::mutex> g(defer_guard_);
  if (!deferred_) return nullptr;
  ++defer_refs_;
  return deferred_;
}

void AmscanCore::ReleaseDeferred() {
  std::lock_guard<std::mutex> g(defer_guard_);
  if (--defer_refs_ == 0) defer_idle_.notify_all();
}

// The answer can be out of date as soon as the guard is released, so code that wants to use the
// object calls AcquireDeferred instead.
bool AmscanCore::HasDeferred() {
  std::lock_guard<std::mutex> g(defer_guard_);
  return deferred_ != nullptr;
}

// Must not be called by a thread that still holds a borrowed object, as it would wait for itself.
void AmscanCore::DropDeferred() {
  DeferredScan *d;
  {
    std::unique_lock<std::mutex> g(defer_guard_);
    d = deferred_;
    // Cleared before the wait, so nobody can borrow the object any more and the count can only
    // fall. The wait gives up the guard, which lets ReleaseDeferred get in.
    deferred_ = nullptr;
    defer_idle_.wait(g, [this] { return defer_refs_ == 0; });
  }
  delete d;
}

// True also when a deferred object exists already. The test and the store take the guard
// separately, so the caller has to hold core_lock, as HandleGlobalConfig does, to keep two
// creators apart.
bool AmscanCore::CreateDeferred() {
  if (HasDeferred()) return true;
  auto *d = new (std::nothrow) DeferredScan(deferred_scan_workers, deferred_scan_queue_size,
                                            deferred_scan_pause_interval, deferred_scan_rest_interval);
  if (!d || !d->ok()) {
    delete d;
    return false;
  }
  std::lock_guard<std::mutex> g(defer_guard_);
  deferred_ = d;
  return true;
}

// Stops the deferred scan but keeps the object, which DropDeferred deletes later. The borrow keeps
// it alive during the call.
void AmscanCore::StopDeferScan() {
  if (DeferredScan *d = AcquireDeferred()) {
    d->StopDeferScan();
    ReleaseDeferred();
  }
}

// A failure is logged and not passed on, so a configuration is still applied when the kernel hook
// does not answer.
void AmscanCore::SendKernelCachePurgeEvent() {
  _zorq_event *e = zorq_event_alloc(0);
  if (!e) return;
  e->dest_id = ZORQ_MODULE_ID_KERNELHOOK;
  e->src_id = ZORQ_MODULE_ID_AMSCAN;
  e->event_id = ZORQ_EVENT_KERNELHOOK_CACHE_PURGE;
  if (send_zorq_event_sync(e) != 0) ZORQ_LOG(ZORQ_LOG_ERR, "[AMSCAN] Send kernel cache purge event failed");
  zorq_event_release(e);
}

// Applies the features and CPU level, then brings the deferred scan into line with them.
// am_seen_on tells whether an earlier configuration already switched the feature on, and
// deferred_running what was last set up. RegisterEvents reads cpu_level and am_enabled when
// HandleVMConfig calls it.
int AmscanCore::HandleGlobalConfig(_zorq_event *event) {
  auto *g = static_cast<zorq_global_config *>(event ? event->data : nullptr);
  if (!g) return -1;
  {
    ScopeLock l(&core_lock);
    int code = g->cpu_label_code;
    // Codes 2 and 3 are kept and every other code becomes 1. RegisterEvents treats 1 and 2 alike;
    // 3 selects the shorter table.
    cpu_level = (code == 2 || code == 3) ? static_cast<uint32_t>(code) : 1;
    ZORQ_LOG(ZORQ_LOG_DEBUG, "HandleGlobalConfig, gCpuUsage = %d", static_cast<int>(cpu_level));
    bool am = (g->enabled_features & ZORQ_FEATURE_AM) != 0;
    am_enabled = am ? 1 : 0;
    ZORQ_LOG(ZORQ_LOG_DEBUG, "HandleGlobalConfig, AM feature = %d", am_enabled);
    // A module argument of 0 or more wins over the configuration: with deferred_scan_enable=0 and
    // write_deferred_scan at 1, the scan is not deferred. A negative value leaves the choice to
    // the configuration.
    long wanted_value = deferred_scan_enable >= 0 ? static_cast<long>(deferred_scan_enable) : g->write_deferred_scan;
    ZORQ_LOG(ZORQ_LOG_DEBUG, "HandleGlobalConfig, Deferred Scan = %ld", wanted_value);
    bool wanted = wanted_value != 0 && !zorq_running_on_zdva;
    bool ok = true;
    if (!am_seen_on) {
      if (am) {
        if (wanted) {
          ok = CreateDeferred();
          if (ok) deferred_running = 1;
        } else {
          deferred_running = 0;
        }
        // Set only after success, so a failed creation is tried again by the next configuration.
        if (ok) am_seen_on = 1;
      }
    } else if (am && wanted == (deferred_running != 0)) {
      // nothing changes
    } else if (am && wanted) {
      ok = CreateDeferred();
      if (ok) deferred_running = 1;
    } else {
      // Reached when the feature is off, or when it is on and a running deferred scan is no longer
      // wanted. Switching the feature off also clears am_seen_on, so that switching it on again
      // takes the first branch.
      DropDeferred();
      deferred_running = 0;
      if (!am) am_seen_on = 0;
    }
    if (!ok) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[AMSCAN] Failed to init Deferred Scan");
      return -1;
    }
  }
  // Verdicts found under the earlier settings are dropped here and in the kernel hook. core_lock
  // is already released, so the synchronous purge is not sent while holding it. A failed deferred
  // setup returns before this point.
  Cache().FlushCache();
  SendKernelCachePurgeEvent();
  return 0;
}

int AmscanCore::HandleVMConfig(_zorq_event *event) {
  // Both caches are emptied before the lock is taken and before the payload is looked at, so this
  // happens even when the new configuration cannot be built.
  Cache().FlushCache();
  SendKernelCachePurgeEvent();
  ScopeLock l(&core_lock);
  // The old record is gone before the new one is built. After a failure rt_config is null, which
  // current_cell reads as no schedule; registration and status are then not touched.
  AmscanConfigFree(rt_config);
  rt_config = AmscanConfigGenerateFromVMConfig(static_cast<zorq_vm_config *>(event ? event->data : nullptr));
  if (!rt_config) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMSCAN] Failed to parse am config from VM config");
    return -1;
  }
  AmscanConfigDump(rt_config);
  RegisterEvents();
  SendRealtimeStatus();
  return 0;
}

// Called with core_lock held, because it reads rt_config. The choice goes by platform first, then
// by whether the feature is on, the schedule cell of the present hour and the CPU level.
void AmscanCore::RegisterEvents() {
  int platform = amscan_platform();
  if (platform == 2) {
    // exchange returns the old value, so exactly one caller sees false and registers, even if two
    // arrive together.
    if (!g_appliance_registered.exchange(true)) {
      ZORQDispatchEventRegister(ZORQ_MODULE_ID_AMSCAN, 2, kApplianceTable);
      ZORQ_LOG(ZORQ_LOG_WARN, "[AMSCAN] Register realtime events for ZDVA %d", 1);
    } else {
      ZORQ_LOG(ZORQ_LOG_INFO, "[AMSCAN] ZDVA AmscanCore::RegisterEvents() (done)");
    }
    return;
  }
  if (!am_enabled) return;
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] Am is enabled");
  int cell = current_cell(rt_config);
  if (cell < 0) {
    // Off means off at every level: ids registered at another level stay
    // on otherwise.
    if (platform == AMSCAN_PLATFORM_LINUX) ZORQDispatchEventUnregister(ZORQ_MODULE_ID_AMSCAN, 8, kLinuxList);
    return;
  }
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] Register realtime events");
  if (platform != AMSCAN_PLATFORM_LINUX) return;
  if (cpu_level == 3) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] Register realtime events for Cpu Label EL");
    // The full list is removed first: 0x11908D, 0x119101, 0x1191C2 and 0x1191C3 are not in
    // kELTable and would stay registered from another level.
    ZORQDispatchEventUnregister(ZORQ_MODULE_ID_AMSCAN, 8, kLinuxList);
    ZORQDispatchEventRegister(ZORQ_MODULE_ID_AMSCAN, 4, kELTable);
  } else {
    ZORQDispatchEventRegister(ZORQ_MODULE_ID_AMSCAN, 8, kLinuxTable);
  }
}

void AmscanCore::SendRealtimeStatus() {
  int platform = amscan_platform();
  if (platform != AMSCAN_PLATFORM_LINUX) {
    ZORQ_LOG(ZORQ_LOG_INFO,
             "[AMSCAN] zorq_running_platform (%d) != ZDA_RUNNING_PLATFORM_LINUX and skip  "
             "AmscanCore::SendRealtimeStatus()",
             platform);
    return;
  }
  // The cell of the present hour decides, so the same configuration can report enabled at one hour
  // and disabled at another.
  bool on = current_cell(rt_config) >= 0;
  if (on)
    ZORQ_LOG(ZORQ_LOG_INFO, "[AMSCAN] AM Realtime Enabled.");
  else
    ZORQ_LOG(ZORQ_LOG_INFO, "[AMSCAN] AM Realtime Disabled.");
  _zorq_event *e = zorq_event_alloc(0);
  if (!e) return;
  e->dest_id = ZORQ_MODULE_ID_DISPATCHER;
  e->src_id = ZORQ_MODULE_ID_AMSCAN;
  e->event_id = on ? ZORQ_EVENT_DISPATCHER_AM_RT_ENABLED : ZORQ_EVENT_DISPATCHER_AM_RT_DISABLED;
  if (send_zorq_event_async(e) != 0) ZORQ_LOG(ZORQ_LOG_ERR, "[AMSCAN] Send AM realtime status error.");
  zorq_event_release(e);
}

// ---- request path ----

void AmscanCore::DoScan(_zorq_event *event, zorq_scan_request *request, bool deferrable) {
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] Get AM scan request");
  // Written by hand: the publisher's result is lent along with the request,
  // which the send helpers cannot express.
  _zorq_event *fwd = zorq_event_alloc(0);
  if (!fwd) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMSCAN] Failed to allocate scan event");
    // Without an event nothing can be scanned, so the sender is answered unknown instead of being
    // left without a verdict.
    SetAction(event, 2);
    return;
  }
  fwd->dest_id = ZORQ_MODULE_ID_SCANCTRL;
  fwd->src_id = ZORQ_MODULE_ID_AMSCAN;
  fwd->event_id = ZORQ_EVENT_SCANENGINE_SCAN_FILE;
  // Request and result are borrowed from the sender. Scan control therefore writes its verdict
  // straight into the sender's result, with no copying back.
  fwd->data = request;
  fwd->data_size = sizeof(zorq_scan_request);
  fwd->data_free = free_scan_request;
  fwd->result = event->result;
  fwd->result_size = event->result_size;
  fwd->result_free = event->result_free;
  if (deferrable) {
    // Borrowed until the event is queued, so DropDeferred cannot delete the object in between.
    // Without an enabled queue the scan goes on below in the sender's thread.
    if (DeferredScan *d = AcquireDeferred()) {
      if (d->IsEnable()) {
        SendToDeferScan(d, fwd, event, request);
        ReleaseDeferred();
        return;
      }
      ReleaseDeferred();
    }
  }
  send_zorq_event_sync(fwd);
  // Has to come before detach, which clears the result that holds the verdict.
  UpdateScanCacheByEvent(fwd, request);
  detach(fwd);
  zorq_event_release(fwd);
}

// The deferred object is held by the caller for the whole step.
void AmscanCore::SendToDeferScan(DeferredScan *d, _zorq_event *fwd, _zorq_event *event, zorq_scan_request *request) {
  // The sender is answered unknown at once, whatever becomes of the queue entry; the later verdict
  // goes into a result of its own. This function takes over fwd and either queues it or releases
  // it.
  SetAction(event, 2);
  // fwd may still point at the sender's request and result. They are cut off before it is filled
  // with data that outlives the sender's call.
  detach(fwd);
  zorq_scan_request *copy = nullptr;
  _zorq_event *dup = zorq_event_alloc(0);
  if (dup) {
    dup->dest_id = ZORQ_MODULE_ID_RTSCAN;
    dup->src_id = ZORQ_MODULE_ID_AMSCAN;
    // The real-time scan module is asked to make the copy and hands it back as the result of this
    // event.
    dup->event_id = ZORQ_EVENT_RTSCAN_DUP_REQUEST;
    dup->data = request;
    dup->data_size = sizeof(zorq_scan_request);
    dup->data_free = free_scan_request;
    int rc = send_zorq_event_sync(dup);
    // A result shorter than a request cannot be used as one. A usable copy is taken over here, and
    // the detach below keeps the release from freeing it.
    if (rc == 0 && dup->result && dup->result_size >= sizeof(zorq_scan_request))
      copy = static_cast<zorq_scan_request *>(dup->result);
    else if (dup->result && dup->result_free)
      dup->result_free(dup->result);  // not a usable copy: ours to free
    else
      free(dup->result);
    // The publisher's request stays the publisher's on every path.
    detach(dup);
    zorq_event_release(dup);
  }
  if (!copy) {
    zorq_event_release(fwd);
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMSCAN] Failed to allocate duplicated scan request data");
    return;
  }
  copy->option |= ZORQ_SCAN_OPTION_ASYNC_COPY;
  fwd->data = copy;
  fwd->data_size = sizeof(zorq_scan_request);
  fwd->data_free = free_scan_request;
  // A new result is needed because the sender's may be gone when a worker runs the scan. If it
  // cannot be created, the case for -1 below drops the event.
  fwd->result = EventDispatchResultCreate(ZORQ_DISPATCH_RESULT_TYPE_SCAN);
  fwd->result_size = sizeof(EventDispatchResult);
  fwd->result_free = EventDispatchResultFree;
  // Once queued, the event is a worker's and may be gone: the line prints a copy.
  std::string shown;
  // The copy serves the log line alone, so running out of memory here leaves it empty and does not
  // lose the scan.
  if (zorq_log_enabled(ZORQ_LOG_DEBUG)) try {
      shown = copy->path ? copy->path : "";
    } catch (const std::bad_alloc &) {
    }
  // On 0 the queue owns fwd and the function returns. Each other code falls through to the release
  // below, which gives up fwd with its request copy and result.
  int rc = fwd->result ? d->Enqueue(fwd) : -1;
  switch (rc) {
    case 0: ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] enqueued: %s", shown.c_str()); return;
    case -1: ZORQ_LOG(ZORQ_LOG_NOTICE, "[AMSCAN] out of memory, drop a new event"); break;
    case -2: ZORQ_LOG(ZORQ_LOG_INFO, "[AMSCAN] drop duplicated events"); break;
    case -3: ZORQ_LOG(ZORQ_LOG_NOTICE, "[AMSCAN] deferred queue is full, drop a new event"); break;
    default: ZORQ_LOG(ZORQ_LOG_ERR, "[AMSCAN] Unknown error while pushing in deferred scan queue"); break;
  }
  zorq_event_release(fwd);
}

// Handles a file event in a fixed order, cheapest answers first: container rule, verdict cache,
// remote access, lease, then the scan. RecvEvent has already checked that the payload is at least
// a zorq_file_common_t.
void AmscanCore::FileEventPath(_zorq_event *event, bool container, bool deferrable) {
  auto *rec = static_cast<zorq_file_common_t *>(event->data);
  zorq_scan_request *req = rec->request;
  if (!req) return;
  if (container && isContainerCheckEnabled && !(rec->header.flags & ZORQ_FILE_COMMON_NO_CONTAINER_RULE)) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "proc_img_path:\"%s\", target:\"%s\"",
             req->process_image_path ? req->process_image_path : "", req->path ? req->path : "");
    // Both sides must match. A container engine writing outside its storage is still scanned, and
    // so is another program writing inside it.
    if (req->process_image_path && req->path && IsMatchContainerProcessImagePath(req->process_image_path) &&
        IsMatchContainerStoragePath(req->path)) {
      ZORQ_LOG(ZORQ_LOG_DEBUG, "Exclude container file path:\"%s\"", req->path);
      SetAction(event, 2);
      return;
    }
  }
  // Set before the lease test and the scan, since both depend on it: a request that brings its own
  // file access is not opened by name here.
  req->ioplugin = rec->header.ioplugin;
  if (!zorq_running_on_zdva && IsEventInScanCache(event, req->path, req->size, req->file_time)) {
    SetAction(event, 1);
    return;
  }
  // Access from a remote origin is answered 1 without a scan, and nothing is added to the cache.
  if (req->access_origin == ZORQ_SCAN_ACCESS_REMOTE) {
    SetAction(event, 1);
    return;
  }
  // Deferral needs a name to key the queue and to open the file again.
  const bool named = req->path || req->alt_path;
  int held = -1;
  // Leased stands last because it opens the file; the tests before it spare that open. If it
  // returns false, held may carry an open descriptor that has to be closed after the scan.
  if (!req->ioplugin && req->path && !zorq_running_on_zdva && Leased(req->path, &held)) {
    // Scan control would open it by its name and wait out the lease in the
    // publisher's thread: it goes to the queue, which takes it up once the
    // lease is broken, or is answered "unknown" where no queue runs.
    if (!DeferIfQueueRuns(event, req)) {
      ZORQ_LOG(ZORQ_LOG_INFO, "[AMSCAN] %s is leased, answered unknown", req->path);
      SetAction(event, 2);
    }
    return;
  }
  DoScan(event, req, deferrable && named);
  // Held open through the scan: while it is, nobody can take the write lease
  // that scan control's open by the name would have to wait for.
  if (held >= 0) close(held);
}

// A non-blocking open fails with EWOULDBLOCK when another process holds a conflicting lease. Other
// failures, such as a missing file, return false and are left for the scan to meet. After a
// successful open the caller owns *held.
bool AmscanCore::Leased(const char *path, int *held) {
  int rc = zorq_fileat_open_file_nowait(path, held);
  return rc == -EWOULDBLOCK;
}

// False means nothing was answered and the caller must set a verdict. True means SendToDeferScan
// took the request and set action 2, even if the queue then dropped it as a duplicate or for being
// full.
bool AmscanCore::DeferIfQueueRuns(_zorq_event *event, zorq_scan_request *request) {
  DeferredScan *d = AcquireDeferred();
  if (!d) return false;
  bool queued = false;
  if (d->IsEnable()) {
    _zorq_event *fwd = zorq_event_alloc(0);
    if (fwd) {
      fwd->dest_id = ZORQ_MODULE_ID_SCANCTRL;
      fwd->src_id = ZORQ_MODULE_ID_AMSCAN;
      fwd->event_id = ZORQ_EVENT_SCANENGINE_SCAN_FILE;
      SendToDeferScan(d, fwd, event, request);
      queued = true;
    }
  }
  ReleaseDeferred();
  return queued;
}

// Fills seven 64-bit words, 56 bytes, in the sender's block, which must have room for them: five
// from the deferred scan, then two zeros at offset 40.
int AmscanCore::Metrics(_zorq_event *event) {
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] Received ZORQ_EVENT_DISPATCHER_GET_METRICS event");
  auto *r = static_cast<EventDispatchResult *>(event->result);
  if (!r || !IsValidEventDispatchResult(r, ZORQ_DISPATCH_RESULT_TYPE_METRICS) || !r->data) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMSCAN] Invalid result_data of ZORQ_EVENT_DISPATCHER_GET_METRICS event");
    return -1;
  }
  auto *block = static_cast<unsigned char *>(r->data);
  if (DeferredScan *d = AcquireDeferred()) {
    // Read into a local array first, so a failed GetMetrics leaves the sender's block as it was.
    // Without a deferred object the five words are not written either.
    uint64_t words[5];
    int rc = d->GetMetrics(words);
    ReleaseDeferred();
    if (rc != 0)
      ZORQ_LOG(ZORQ_LOG_ERR, "[AMSCAN] Get Deferred Scan Metrics failed: rc=%d", rc);
    else
      memcpy(block, words, sizeof(words));
  }
  uint64_t zero[2] = {0, 0};
  memcpy(block + 5 * sizeof(uint64_t), zero, sizeof(zero));
  return 0;
}

// Sends each event to its handler by id. Scan and file events return 0 whatever the verdict, which
// travels in the event's result; configuration and metrics events return -1 on failure.
int AmscanCore::RecvEvent(_zorq_event *event) {
  if (!event) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMSCAN] Receive null event");
    return -1;
  }
  uint32_t id = event->event_id;
  switch (id) {
    case 0x119005:
    case 0x119080:
    case 0x119083: {
      auto *req = static_cast<zorq_scan_request *>(event->data);
      // A missing or short payload is passed over without a verdict, as reading it as a request
      // would run past its end.
      if (req && event->data_size >= sizeof(zorq_scan_request)) DoScan(event, req, is_deferrable(id));
      return 0;
    }
    case 0x11908D:
    case 0x1191C0:
    case 0x11908C:
    case 0x11908F:
    case 0x1191C1:
    case 0x1191C2:
    case 0x1191C3:
      if (event->data && event->data_size >= sizeof(zorq_file_common_t))
        FileEventPath(event, id == 0x11908D, is_deferrable(id));
      return 0;
    case ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG: return HandleGlobalConfig(event) == 0 ? 0 : -1;
    case ZORQ_EVENT_DISPATCHER_VM_CONFIG: return HandleVMConfig(event) == 0 ? 0 : -1;
    case ZORQ_EVENT_DISPATCHER_PATTERN_UPDATE:
      // New patterns can change the verdict on a file that has not changed, and its key would
      // still hit.
      Cache().FlushCache();
      SendKernelCachePurgeEvent();
      ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] Flush AMRT cache due to pattern update");
      return 0;
    case ZORQ_EVENT_DISPATCHER_GET_METRICS: return Metrics(event);
    // These ids are accepted and need no work; listing them keeps them from being logged as
    // unsupported.
    case ZORQ_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK:
    case 0x119101:
    case ZORQ_EVENT_AMSCAN_MS_SYNC: return 0;
    default: ZORQ_LOG(ZORQ_LOG_INFO, "[AMSCAN] Unsupported event type"); return 0;
  }
}

// ---- the module's table ----

namespace {

// The two output parameters stay unused, since results are written through event->result.
int on_any(void *handle, _zorq_event *event, void **, size_t *) {
  return static_cast<AmscanCore *>(handle)->RecvEvent(event);
}

// A VM configuration without a payload takes the handler's failure road
// (flush, purge, no real-time configuration), as one that cannot be built
// does; other refused payloads are answered as the table answers them.
int on_refused(void *handle, _zorq_event *event, void **, size_t *) {
  if (event->event_id == ZORQ_EVENT_DISPATCHER_VM_CONFIG) return static_cast<AmscanCore *>(handle)->RecvEvent(event);
  return -1;
}

#define REQ_ROW(id) \
  { id, on_any, ZORQ_PAYLOAD_SIZE, ZORQ_AMSCAN_REQUEST_SIZE, false, 2, 0 }
#define FILE_ROW(id) \
  { id, on_any, ZORQ_PAYLOAD_SIZE, ZORQ_AMSCAN_FILE_EVENT_SIZE, false, 2, 0 }

// Gives the payload each id must bring before its handler runs. The row with id 0 and no handler
// ends the table, which is passed around without a length, so new rows go above it.
const zorq_module_event_row kTable[] = {
    {0x11900D, on_any, ZORQ_PAYLOAD_POINTER, 0, true, 2, 0},
    {0x11900E, on_any, ZORQ_PAYLOAD_POINTER, 0, true, 2, 0},
    {0x119010, on_any, ZORQ_PAYLOAD_NONE, 0, true, 2, 0},
    {0x119005, on_any, ZORQ_PAYLOAD_SIZE, ZORQ_AMSCAN_REQUEST_SIZE, true, 2, 0},
    {0x11900F, on_any, ZORQ_PAYLOAD_NONE, 0, true, 2, 0},
    {0x119011, on_any, ZORQ_PAYLOAD_NONE, 0, true, 2, 0},
    REQ_ROW(0x119080),
    REQ_ROW(0x119083),
    FILE_ROW(0x11908C),
    FILE_ROW(0x11908D),
    FILE_ROW(0x11908F),
    FILE_ROW(0x1191C0),
    FILE_ROW(0x1191C1),
    FILE_ROW(0x1191C2),
    FILE_ROW(0x1191C3),
    {0x119101, on_any, ZORQ_PAYLOAD_NONE, 0, false, 2, 0},
    {ZORQ_EVENT_AMSCAN_MS_SYNC, on_any, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {0, nullptr, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
};

// Rows checked by size are exactly the scan request and file event ids. Giving another row that
// check would also make amscan_receive_event answer it with 0.
bool is_request_row(uint32_t id) {
  const zorq_module_event_row *r = zorq_module_table_find(kTable, id);
  return r && r->check == ZORQ_PAYLOAD_SIZE;
}

// Creates and sets up the core but registers nothing; that is left to amscan_start. The returned
// context belongs to the caller until amscan_destroy deletes it.
void *amscan_init(const char *args) {
  auto *core = new (std::nothrow) AmscanCore();
  if (!core) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMSCAN] Failed to init AMSCAN");
    return nullptr;
  }
  core->ParseArg(args);
  ZORQ_LOG(ZORQ_LOG_ERR, "[AMSCAN] AMSCAN is inited");
  return core;
}

void amscan_destroy(void *ctx) { delete static_cast<AmscanCore *>(ctx); }

int amscan_start(void *ctx) {
  if (!ctx) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMSCAN] Cannot find module context");
    return -1;
  }
  zorq_module_table_register(kTable, ZORQ_MODULE_ID_AMSCAN);
  return 0;
}

// Nothing is shut down here: amscan_notify_stop stops the queue and amscan_destroy frees the core.
int amscan_stop(void *) {
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] AMSCAN stopped");
  return 0;
}

uint32_t amscan_interested_event() { return ZORQ_MODULE_ID_AMSCAN; }
uint32_t amscan_module_id() { return ZORQ_MODULE_ID_AMSCAN; }

// Passed to the table as the handler for events it does not settle through a row of its own.
// RecvEvent logs an unknown id and returns 0.
int other_event(void *handle, _zorq_event *event, void **, size_t *) {
  return static_cast<AmscanCore *>(handle)->RecvEvent(event);
}

int amscan_receive_event(void *ctx, _zorq_event *event, void **out_result, size_t *out_size) {
  if (!event) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMSCAN] Receive null event");
    return -1;
  }
  if (!ctx) return -1;
  int rc = zorq_module_table_receive(kTable, ZORQ_MODULE_ID_AMSCAN, ctx, event, out_result, out_size, other_event,
                                     on_refused);
  // A request event is always answered 0: a short payload gets no verdict.
  return is_request_row(event->event_id) ? 0 : rc;
}

void amscan_crash() { ZORQ_LOG(ZORQ_LOG_ERR, "[AMSCAN] AMSCAN is crashed"); }

void amscan_notify_stop(void *ctx) {
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] Stopping AMSCAN");
  // Dispatch registration is removed before the queue is stopped, so that stopping does not
  // compete with newly dispatched file events.
  ZORQDispatchEventUnregister(ZORQ_MODULE_ID_AMSCAN, 0, nullptr);
  if (ctx) static_cast<AmscanCore *>(ctx)->StopDeferScan();
}

// The entries are matched by position, so their order must follow the structure's declaration.
zorq_module_operations amscan_module_ops = {
    amscan_init,          amscan_destroy,   amscan_start, amscan_stop,       amscan_interested_event,
    amscan_receive_event, amscan_module_id, amscan_crash, amscan_notify_stop};

}  // namespace

zorq_module_operations *amscan_operations() { return &amscan_module_ops; }

// ---- test seams ----

void AmscanTesting::SetLocalTimeSource(LocalTimeFunc f) { g_local_time.store(f); }
// Setting 0 removes the override and brings back the daemon's platform or the Linux default.
void AmscanTesting::SetPlatform(int platform) { g_platform_override.store(platform); }
// Lets RegisterEvents register the appliance table again, which otherwise happens once in a
// process.
void AmscanTesting::ResetApplianceRegistration() { g_appliance_registered.store(false); }

AmscanTesting::State AmscanTesting::GetState(void *ctx) {
  auto *c = static_cast<AmscanCore *>(ctx);
  // Gives one consistent picture of the fields. HasDeferred takes defer_guard_ while core_lock is
  // held, the same order as in HandleGlobalConfig; the reverse order could deadlock.
  ScopeLock l(&c->core_lock);
  return State{c->am_seen_on != 0, c->am_enabled != 0,      c->deferred_running != 0,
               c->HasDeferred(),   c->rt_config != nullptr, c->cpu_level};
}

unsigned AmscanTesting::CacheSize() { return AmscanCore::Cache().Size(); }
void AmscanTesting::FlushCache() { AmscanCore::Cache().FlushCache(); }

// True says that a deferred object was there to ask.
bool AmscanTesting::DeferredMetrics(void *ctx, uint64_t out[5]) {
  auto *c = static_cast<AmscanCore *>(ctx);
  DeferredScan *d = c->AcquireDeferred();
  if (!d) return false;
  d->GetMetrics(out);
  c->ReleaseDeferred();
  return true;
}

int AmscanTesting::Enqueue(void *ctx, _zorq_event *event) {
  auto *c = static_cast<AmscanCore *>(ctx);
  DeferredScan *d = c->AcquireDeferred();
  // -100 lies outside the codes SendToDeferScan knows from Enqueue, 0 to -3, so a missing queue
  // can be told from a refused event.
  if (!d) return -100;
  int rc = d->Enqueue(event);
  c->ReleaseDeferred();
  return rc;
}

_zorq_event *AmscanTesting::Dequeue(void *ctx) {
  auto *c = static_cast<AmscanCore *>(ctx);
  DeferredScan *d = c->AcquireDeferred();
  if (!d) return nullptr;
  _zorq_event *e = d->Dequeue();
  c->ReleaseDeferred();
  return e;
}

// Compares a stored key with a lookup view, the mixed form a search without a full key needs. True
// if the first sorts before the second.
bool AmscanTesting::KeyLess(const std::string &pa, uint64_t sa, uint64_t ta, const std::string &pb, uint64_t sb,
                            uint64_t tb) {
  return AMScanKeyLess()(AMScanCacheKey::GenerateCacheKey(pa.c_str(), sa, ta), AMScanCacheKeyView{pb, sb, tb});
}

bool AmscanTesting::MatchContainerStorage(void *ctx, const char *path) {
  return static_cast<AmscanCore *>(ctx)->IsMatchContainerStoragePath(path);
}
bool AmscanTesting::MatchContainerImage(void *ctx, const char *path) {
  return static_cast<AmscanCore *>(ctx)->IsMatchContainerProcessImagePath(path);
}
