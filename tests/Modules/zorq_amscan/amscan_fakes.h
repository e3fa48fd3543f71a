// An in-process bus for the real-time scan module's tests: a scripted scan
// control, the real-time hook's private copy, the kernel hook's purge and the
// dispatcher's registrations, all recorded.
#ifndef AMSCAN_FAKES_H
#define AMSCAN_FAKES_H

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "amscan_testing.h"
#include "zorq_amscan.h"
#include "zorq_dispatch.h"
#include "zorq_event.h"
#include "zorq_object.h"
#include "zorq_scan.h"

// Deliver can run on module threads while a test reads the records, so mu guards the fields.
// Install routes the module's outgoing events here; Publish goes the other way, straight into the
// module.
struct FakeBus {
  std::mutex mu;
  std::condition_variable cv;
  int scan_action = 1;                 // what scan control writes
  // This vector, scanned and scanned_had_ioplugin grow together under one lock: the same index is
  // the same request.
  std::vector<uint32_t> scan_options;  // option word of each scanned request
  std::vector<std::string> scanned;    // path of each scanned request
  std::vector<bool> scanned_had_ioplugin;
  bool hold_scans = false;
  // Nothing notifies cv when this rises, so a test that waits for a held scan has to poll.
  int scans_held = 0;  // scans waiting for Release
  bool copy_fail = false;
  int purges = 0;
  int copies = 0;
  std::set<uint32_t> registered;   // module 0x500400's ids now
  std::vector<uint32_t> statuses;  // 0x11918D / 0x11918E in order

  // Never destroyed: a module thread may still deliver while the test
  // binary exits.
  static FakeBus &Get() {
    static FakeBus *bus = new FakeBus;
    return *bus;
  }
  // Leaves scans_held alone: a scan still inside Deliver lowers it itself.
  void Reset() {
    std::lock_guard<std::mutex> l(mu);
    scan_action = 1;
    scan_options.clear();
    scanned.clear();
    scanned_had_ioplugin.clear();
    hold_scans = copy_fail = false;
    purges = copies = 0;
    registered.clear();
    statuses.clear();
  }
  size_t Scans() {
    std::lock_guard<std::mutex> l(mu);
    return scanned.size();
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    hold_scans = false;
    cv.notify_all();
  }

  static char *dup(const char *s) { return s ? strdup(s) : nullptr; }

  // Answers by destination and event id; an event that matches no branch returns 0 and leaves no
  // record. It is static so that it can serve as a plain callback, and finds the bus through Get.
  static int Deliver(_zorq_event *e, void **out_result, size_t *out_size) {
    FakeBus &b = Get();
    if (e->dest_id == ZORQ_MODULE_ID_SCANCTRL && e->event_id == ZORQ_EVENT_SCANENGINE_SCAN_FILE) {
      auto *r = static_cast<zorq_scan_request *>(e->data);
      std::unique_lock<std::mutex> l(b.mu);
      ++b.scans_held;
      // The wait gives up mu while it sleeps, so Release and other deliveries can get in; with
      // hold_scans false it passes at once.
      b.cv.wait(l, [&] { return !b.hold_scans; });
      --b.scans_held;
      // Recorded after the wait, so Scans() does not count a held scan, and a test can still
      // change scan_action before Release.
      b.scan_options.push_back(r->option);
      b.scanned.push_back(r->path ? r->path : "");
      b.scanned_had_ioplugin.push_back(r->ioplugin != nullptr);
      auto *res = static_cast<EventDispatchResult *>(e->result);
      // Without a valid type-1 result the scan is still recorded, but no verdict is written.
      if (IsValidEventDispatchResult(res, 1)) res->action = b.scan_action;
      return 0;
    }
    if (e->dest_id == ZORQ_MODULE_ID_RTSCAN && e->event_id == ZORQ_EVENT_RTSCAN_DUP_REQUEST) {
      std::lock_guard<std::mutex> l(b.mu);
      if (b.copy_fail) return -1;
      auto *src = static_cast<zorq_scan_request *>(e->data);
      zorq_scan_request *c = zorq_event_new_scan_request();
      // The byte copy leaves c pointing at the source's strings, so each is replaced by its own
      // duplicate below; another string field in the struct would need a line here too. ioplugin
      // is not duplicated, so the copy has none.
      memcpy(c, src, sizeof(*c));
      c->ioplugin = nullptr;
      c->path = dup(src->path);
      c->alt_path = dup(src->alt_path);
      c->path_extra = dup(src->path_extra);
      c->process_image_path = dup(src->process_image_path);
      c->container_id = dup(src->container_id);
      c->text304 = dup(src->text304);
      c->text312 = dup(src->text312);
      *out_result = c;
      *out_size = sizeof(*c);
      ++b.copies;
      return 0;
    }
    if (e->dest_id == ZORQ_MODULE_ID_KERNELHOOK && e->event_id == ZORQ_EVENT_KERNELHOOK_CACHE_PURGE) {
      std::lock_guard<std::mutex> l(b.mu);
      ++b.purges;
      return 0;
    }
    if (e->dest_id == ZORQ_MODULE_ID_DISPATCHER) {
      std::lock_guard<std::mutex> l(b.mu);
      if (e->event_id == ZORQ_EVENT_DISPATCHER_REGISTER_TABLE) {
        auto *p = static_cast<zorq_dispatch_register_t *>(e->data);
        for (uint32_t i = 0; i < p->count; ++i) b.registered.insert(p->table[i].event_id);
      } else if (e->event_id == ZORQ_EVENT_DISPATCHER_UNREGISTER_TABLE) {
        auto *p = static_cast<zorq_dispatch_unregister_t *>(e->data);
        // A count of 0 unregisters everything, and the loop below then does nothing.
        if (p->count == 0) b.registered.clear();
        for (uint32_t i = 0; i < p->count; ++i) b.registered.erase(p->event_ids[i]);
      } else if (e->event_id == ZORQ_EVENT_DISPATCHER_AM_RT_ENABLED ||
                 e->event_id == ZORQ_EVENT_DISPATCHER_AM_RT_DISABLED) {
        b.statuses.push_back(e->event_id);
      }
      return 0;
    }
    return 0;
  }

  static void Install() {
    init_zorq_ctx();
    zorq_event_set_deliver(Deliver);
    Get().Reset();
  }
};

// Sends one event to the module as a publisher would: a type-1 result
// attached, synchronous, verdict read back (-1 when nothing was written).
inline int Publish(zorq_module_operations *ops, void *ctx, uint32_t id, void *payload, size_t size, int *verdict,
                   int result_type = 1) {
  _zorq_event *e = zorq_event_alloc(0);
  e->dest_id = ZORQ_MODULE_ID_AMSCAN;
  e->event_id = id;
  e->data = payload;
  e->data_size = size;
  EventDispatchResult *r = result_type ? EventDispatchResultCreate(result_type) : nullptr;
  // -1 marks "nothing written", which keeps a written 0 distinct. With result_type 0 no result is
  // attached and the verdict is -1 as well.
  if (r) r->action = -1;
  e->result = r;
  e->result_size = r ? sizeof(*r) : 0;
  int rc = ops->receive_event(ctx, e, nullptr, nullptr);
  if (verdict) *verdict = r ? r->action : -1;
  // The payload is the caller's and r is freed below, so the event drops both before its release.
  e->data = nullptr;
  e->data_size = 0;
  e->result = nullptr;
  zorq_event_release(e);
  if (r) EventDispatchResultFree(r);
  return rc;
}

#endif
