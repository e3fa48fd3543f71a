// The event switch: every event that reaches scan control.
#include "scanctrl_events.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "scanctrl.h"
#include "scanctrl_quarantine.h"
#include "scanctrl_scan.h"
#include "scanctrl_topn.h"
#include "zorq_dispatch.h"
#include "zorq_event.h"
#include "zorq_log.h"
#include "zorq_scan.h"

// The query, delete and two scan ids here are second ids for work that other ids also ask for;
// their table rows name the same handlers.
#define ZORQ_EVENT_COMMON_QUERY_VM 0xFFFFC04u
#define ZORQ_EVENT_COMMON_DELETE_VM_OTHER 0xFFFFC05u
#define ZORQ_EVENT_COMMON_START_ODS 0xFFFFC09u
#define ZORQ_EVENT_COMMON_STOP_ODS 0xFFFFC0Cu
#define ZORQ_EVENT_COMMON_SCAN_FILE 0xFFFFC0Du
#define ZORQ_EVENT_COMMON_SCAN_FILE_NO_RESULT 0xFFFFC0Eu

namespace {

// A group-c handler's handle: the module and the object the switch took for
// the call.
struct Held {
  _sctrl_manager *m;
  // Usable only during the handler's call: the switch takes the object before it and releases it
  // right after.
  _sctrl_obj *obj;
};

// Only for handlers whose id info_of puts in kObject. Handlers in the other groups get the
// _sctrl_manager itself, so a wrong group would make this cast read the wrong type.
_sctrl_obj *held(void *handle) { return static_cast<Held *>(handle)->obj; }

// Puts a number into a malloc'd cell that passes to the caller. With no place for the answer, or
// no memory, both outputs stay as they were, so the return code alone does not show whether a
// value was given.
void give_int(int32_t value, void **out, size_t *size) {
  if (!out || !size) return;
  auto *v = static_cast<int32_t *>(malloc(sizeof(int32_t)));
  if (!v) return;
  *v = value;
  *out = v;
  *size = sizeof(int32_t);
}

// Serves the STOP_ODS row and is also handed to the table look-up. It answers 0 and leaves the
// outputs untouched.
int sctrl_event_ignored(void *, _zorq_event *, void **, size_t *) { return 0; }

// Field sizes of the texts that pointer payloads carry.
constexpr size_t kVmIdField = ZORQ_VM_ID_LEN;
constexpr size_t kPathField = 1024;

// Length of a pointer payload's text: to its NUL, within the field and
// within the size when the sender gave one (senders may pass none, 0).
size_t payload_text_len(const _zorq_event *ev, size_t field) {
  // For a field of 1024, a size of 0 gives a bound of 1024, a size of 10 gives 10, and a size of
  // 5000 gives 1024. A result equal to the bound means no NUL was found within it.
  size_t bound = ev->data_size != 0 && ev->data_size < field ? ev->data_size : field;
  return strnlen(static_cast<const char *>(ev->data), bound);
}

int on_global_config(void *handle, _zorq_event *ev, void **out, size_t *size) {
  // Flushed before the new configuration is handled. A refused payload goes to the module handler
  // directly, through on_refused_payload, and so leaves the cache as it is.
  topNScannedFiles.FlushCache();
  return scanctrl_zorq_module_handle_global_config_event(handle, ev, out, size);
}

int on_vm_config(void *handle, _zorq_event *ev, void **out, size_t *size) {
  topNScannedFiles.FlushCache();
  return scanctrl_zorq_module_handle_am_assignment_event(handle, ev, out, size);
}

// sctrl_mutex held. The payload is the VM id text.
int on_delete_vm(void *handle, _zorq_event *ev, void **, size_t *) {
  // This id is in the kLock group, so the handle is the manager and not a Held.
  auto *m = static_cast<_sctrl_manager *>(handle);
  if (!m->m_pvm_manager) {
    ZORQ_LOG(3, "NULL == sctrl_M->m_pvm_manager");
    ZORQ_LOG(3, "ERROR scanctrl_zorq_module_handle_delete_vm_config_event()");
    return 0;
  }
  // One byte longer than the field and zeroed, so an id that fills the whole field still ends in a
  // NUL. Without an event the id stays empty and the removal is tried with that.
  char id[ZORQ_VM_ID_LEN + 1] = "";
  if (ev) memcpy(id, ev->data, payload_text_len(ev, kVmIdField));
  if (scanctrl_am_vm_remove(m->m_pvm_manager, id) == 0) {
    ZORQ_LOG(7, "vm found, and delete %s", id);
  } else {
    ZORQ_LOG(3, "vm not found %s", id);
    ZORQ_LOG(3, "ERROR scanctrl_zorq_module_handle_delete_vm_config_event()");
  }
  // An unknown VM also answers 0; only the log tells the two outcomes apart.
  return 0;
}

// sctrl_mutex held; the switch unlocks after the clean-up and state check.
int on_restart(void *handle, _zorq_event *, void **out, size_t *size) {
  auto *m = static_cast<_sctrl_manager *>(handle);
  int rc = 0;
  // With no working object there is nothing to restart, so scanctrl_loaded is called instead and
  // the answer stays 0. The code goes out both as the return value and in the result cell.
  if (m->working_objs > 0)
    rc = scanctrl_restart_sctrl(m);
  else
    scanctrl_loaded();
  give_int(rc, out, size);
  return rc;
}

int on_pattern_update(void *, _zorq_event *, void **, size_t *) {
  topNScannedFiles.FlushCache();
  // The restart is not done here: the module sends itself the restart event, whose group runs
  // under sctrl_mutex. This handler is in the kFree group, so it does not hold that mutex while
  // sending.
  int rc = zorq_send_no_payload(SCANCTRL_MODULE_ID, SCANCTRL_MODULE_ID, ZORQ_EVENT_SCANENGINE_RESTART, 0, false);
  if (rc != 0) {
    ZORQ_LOG(3, "Send event to restart SCTRLENGINE failed: %d", rc);
    return 15;
  }
  return 0;
}

int on_quarantine_size(void *, _zorq_event *, void **, size_t *) {
  quarantine_check_usage();
  return 0;
}

int on_engine_version(void *, _zorq_event *ev, void **, size_t *) { return sctrl_get_engine_version(ev); }

int on_patterns_version(void *handle, _zorq_event *ev, void **, size_t *) {
  _sctrl_obj *obj = held(handle);
  return sctrl_get_patterns_version(obj ? obj->engine_manager : nullptr, ev);
}

// The query's configuration, referenced, or none. The table has checked the
// query's size; no event stands for no query.
_scanctrl_am_config_info *query_config(void *handle, const _zorq_event *ev) {
  _sctrl_obj *obj = held(handle);
  if (!ev || !obj) return nullptr;
  const auto *q = static_cast<const zorq_vm_profile_query *>(ev->data);
  return sctrl_am_get_config_info_by_uuid(obj, q->uuid, q->profile);
}

int on_query_vm_config(void *handle, _zorq_event *ev, void **out, size_t *size) {
  _scanctrl_am_config_info *info = query_config(handle, ev);
  // The id is read before the reference is dropped. A missing configuration is answered with -2 in
  // the cell, while the return code is 0 either way.
  give_int(info ? info->config->config_id : -2, out, size);
  am_config_info_ref_dec(info);
  return 0;
}

int on_dup_config(void *handle, _zorq_event *ev, void **, size_t *) {
  _scanctrl_am_config_info *info = query_config(handle, ev);
  if (!info) return 254;
  // Copied while the reference is held, so the answer no longer depends on the stored record once
  // the reference is dropped.
  zorq_am_config *copy = zorq_am_config_copy(info->config);
  am_config_info_ref_dec(info);
  if (!copy) {
    ZORQ_LOG(3, "zorq_am_config_t_copy() ERROR.");
    return 254;
  }
  // A configuration was found, so there was an event: query_config returns none without one. The
  // free function travels with the result, so the copy is released as a zorq_am_config with what
  // it owns.
  ev->result = copy;
  ev->result_size = sizeof *copy;
  ev->result_free = [](void *p) { zorq_event_free_am_config(static_cast<zorq_am_config *>(p)); };
  return 0;
}

// The payload is the output path; one that fills its field without a NUL
// names no file.
int on_topn_dump(void *, _zorq_event *ev, void **, size_t *) {
  if (!ev) return 0;
  size_t n = payload_text_len(ev, kPathField);
  // A text of 1023 characters is accepted, one of 1024 means the field held no NUL. A shorter
  // sized payload without a NUL is still used, because the string built below adds the end.
  if (n == kPathField) return 0;
  std::string path(static_cast<const char *>(ev->data), n);
  topNScannedFiles.DumpTopNToFile(path.c_str());
  return 0;
}

// Restore and delete read a sized text; a pointer sent without its size is
// given the size of its text (with the NUL, or the whole field when it has
// none, which they refuse) for the call. The sender waits for the answer,
// so nobody else reads the event meanwhile.
int with_text_size(void *handle, _zorq_event *ev, void **out, size_t *size, zorq_event_handler_func handler) {
  // An event that came with its size goes through unchanged, and so does a missing event.
  if (!ev || ev->data_size != 0) return handler(handle, ev, out, size);
  size_t n = payload_text_len(ev, kPathField);
  // The text "/a/b" gets size 5, its four characters and the NUL. A field without a NUL gets 1024,
  // not 1025, so the size never reaches past the field.
  ev->data_size = n < kPathField ? n + 1 : kPathField;
  int rc = handler(handle, ev, out, size);
  // Put back to 0 so that the sender finds its event as it sent it.
  ev->data_size = 0;
  return rc;
}

int on_quarantine_restore(void *handle, _zorq_event *ev, void **out, size_t *size) {
  return with_text_size(handle, ev, out, size, sctrl_on_quarantine_restore);
}

int on_quarantine_delete(void *handle, _zorq_event *ev, void **out, size_t *size) {
  return with_text_size(handle, ev, out, size, sctrl_on_quarantine_delete);
}

// The payload is a VM id the sender keeps; the new handle goes into the
// result cell the sender provided. Nothing to clone: 14, the cell unchanged.
int on_clone(void *handle, _zorq_event *ev, void **, size_t *) {
  if (!ev) return 14;
  char vm[ZORQ_VM_ID_LEN] = {};
  memcpy(vm, ev->data, payload_text_len(ev, kVmIdField));
  // Done right after the id is copied and before the checks below, so that every later return
  // leaves the event without the sender's pointer.
  ev->data = nullptr;  // borrowed: the event must not free it
  ev->data_size = 0;
  _sctrl_obj *obj = held(handle);
  // The cell must have room for one handle, as the clone is written straight into it.
  if (!ev->result || ev->result_size < sizeof(NQHANDLE) || !obj) return 14;
  am_engine *engine = nullptr;
  // engine stays null when no engine is found for the VM, and the answer is then 14. The reference
  // to the configuration is held across the clone and dropped afterwards in both cases.
  _scanctrl_am_config_info *info = sctrl_am_get_scan_config(obj, vm, 1, &engine);
  int rc = engine ? am_engine_clone_nqc(static_cast<NQHANDLE *>(ev->result), engine) : 14;
  am_config_info_ref_dec(info);
  return rc;
}

// A copy of a pre-split list; false when a copy failed (what was made is freed).
bool copy_list(zorq_rtscan_list *out, char **items) {
  // A null source is a valid empty list: count 0, no array, success. A source with no entries also
  // gives count 0, but with an array holding just the end marker.
  out->count = 0;
  out->items = nullptr;
  if (!items) return true;
  int n = 0;
  while (items[n]) ++n;
  // The extra zeroed slot keeps a null pointer at the end, as in the source: three entries take
  // four slots.
  out->items = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
  if (!out->items) return false;
  for (int i = 0; i < n; ++i) {
    out->items[i] = strdup(items[i]);
    if (!out->items[i]) {
      // If copy i fails, entries 0 to i - 1 are freed and the array pointer is cleared. The list
      // is then empty, so freeing the filter around it does not meet these strings again.
      for (int k = 0; k < i; ++k) free(out->items[k]);
      free(out->items);
      out->items = nullptr;
      return false;
    }
  }
  // Set only once all the copies exist, so a failed list keeps count 0.
  out->count = n;
  return true;
}

int on_start_ods(void *handle, _zorq_event *ev, void **, size_t *) {
  // Without an event query_config gives nothing and so does the filter call, which is why ev is
  // used only inside the test. A missing filter still answers 0; the sender sees it by the absent
  // result.
  zorq_rtscan_filter *f = generate_rtscan_filter(query_config(handle, ev), true);
  if (f) {
    ev->result = f;
    ev->result_size = sizeof *f;
    ev->result_free = [](void *p) { zorq_event_free_rtscan_filter(static_cast<zorq_rtscan_filter *>(p)); };
  }
  return 0;
}

int on_scan(void *handle, _zorq_event *ev, void **, size_t *) {
  // Logged here because info_of gives the scan requests no name, so the switch writes no opening
  // line for them.
  ZORQ_LOG(7, ">>Receive Event: ZORQ_EVENT_COMMON_SCAN_SYNC (event->type=0x%.08x)", ev->event_id);
  const auto *h = static_cast<Held *>(handle);
  return sctrl_scan_event(h->m, h->obj, ev);
}

int on_suspicious(void *, _zorq_event *ev, void **, size_t *) {
  // Reached through on_refused_payload, which passes no event when the payload fails its size
  // check.
  if (!ev) {
    ZORQ_LOG(3, "[SCANCTRL] Invalid input: sresult is NULL");
    return -1;
  }
  ZORQ_LOG(4, "[SCANCTRL] Function not supported on this platform");
  return 0;
}

// Offsets of scan control's part of the metrics block.
enum {
  // Byte offsets from the start of the block: two 4-byte values at 16792 and 16796, then a single
  // byte at 16800.
  kMetricsScanFlag = 16792,
  kMetricsDisableReason = 16796,
  kMetricsTelemetryEnabled = 16800,
};

int on_metrics(void *, _zorq_event *ev, void **, size_t *) {
  auto *r = static_cast<EventDispatchResult *>(ev->result);
  // The result's type is checked before its data is used as a metrics block, since the writes
  // below go to fixed offsets in it.
  if (!IsValidEventDispatchResult(r, ZORQ_DISPATCH_RESULT_TYPE_METRICS)) {
    ZORQ_LOG(3, "Invalide dispatch result pointer");
    return 15;
  }
  auto *block = static_cast<unsigned char *>(r->data);
  uint32_t flag = 0, reason = 0;
  bool enabled = false;
  char *metrics = nullptr, *telemetry = nullptr;
  // Fills both text pointers; they stay null if it sets none. The texts pass to the block below,
  // so they must not be freed here.
  sctrl_get_telemetry(&flag, &reason, &enabled, &metrics, &telemetry);
  // Copied as bytes, because the block is handled as raw memory and not through a struct.
  memcpy(block + kMetricsScanFlag, &flag, sizeof flag);
  memcpy(block + kMetricsDisableReason, &reason, sizeof reason);
  block[kMetricsTelemetryEnabled] = enabled ? 1 : 0;
  ZORQ_LOG(7, "scanctrl_zorq_module_receive_event(): nqapix ScanFlag: %d", static_cast<int>(flag));
  ZORQ_LOG(7, "scanctrl_zorq_module_receive_event(): nqapix DisableReason: %d", static_cast<int>(reason));
  ZORQ_LOG(7, "scanctrl_zorq_module_receive_event(): nqapix TelemetryEnabled: %d", enabled ? 1 : 0);
  ZORQ_LOG(7, "scanctrl_zorq_module_receive_event(): nqapix metrics: %s", metrics ? metrics : "");
  ZORQ_LOG(7, "scanctrl_zorq_module_receive_event(): nqapix telemetry: %s", telemetry ? telemetry : "");
  // The block owns the texts from here on; one it already had is replaced.
  free(zorq_metrics_text(block, ZORQ_METRICS_OFF_ENGINE_TEXT));
  // Stored even when null, so a text from before does not remain after being freed above.
  zorq_metrics_set_text(block, ZORQ_METRICS_OFF_ENGINE_TEXT, metrics);
  free(zorq_metrics_text(block, ZORQ_METRICS_OFF_TELEMETRY_TEXT));
  zorq_metrics_set_text(block, ZORQ_METRICS_OFF_TELEMETRY_TEXT, telemetry);
  char *topn = nullptr;
  topNScannedFiles.GetTopNMetrics(topn, 10, true);
  // Unlike the two texts above, the block's earlier top list is kept when no new one was made.
  if (topn) {
    free(zorq_metrics_text(block, ZORQ_METRICS_OFF_TOPN_FILES));
    zorq_metrics_set_text(block, ZORQ_METRICS_OFF_TOPN_FILES, topn);
  }
  return 0;
}

// How the switch runs a handler. kLock keeps sctrl_mutex held and passes the manager, kFree passes
// the manager with the mutex released, and kObject also runs without the mutex but with an object
// taken for the call.
enum Group { kLock, kFree, kObject };

struct EventInfo {
  const char *name;  // as logged; empty: an id without a row; none: the scan requests, whose handlers log
  Group group;
};

// Must agree with the event table, since the group decides what type of handle the row's handler
// receives. An id added to the table without a case here falls to the default, kObject. The second
// ids for delete and query are logged under the first id's name.
EventInfo info_of(uint32_t id) {
  switch (id) {
    case ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG: return {"ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG", kLock};
    case ZORQ_EVENT_DISPATCHER_VM_CONFIG: return {"ZORQ_EVENT_DISPATCHER_VM_CONFIG", kLock};
    case ZORQ_EVENT_COMMON_DELETE_VM:
    case ZORQ_EVENT_COMMON_DELETE_VM_OTHER: return {"ZORQ_EVENT_COMMON_DELETE_VM", kLock};
    case ZORQ_EVENT_SCANENGINE_RESTART: return {"ZORQ_EVENT_SCANENGINE_RESTART", kLock};
    case ZORQ_EVENT_DISPATCHER_PATTERN_UPDATE: return {"ZORQ_EVENT_DISPATCHER_PATTERN_UPDATE", kFree};
    case ZORQ_EVENT_SCANENGINE_GET_METRICS: return {"ZORQ_EVENT_SCANENGINE_GET_METRICS", kFree};
    case ZORQ_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE: return {"ZORQ_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE", kFree};
    case ZORQ_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE: return {"ZORQ_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE", kFree};
    case ZORQ_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC: return {"ZORQ_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC", kFree};
    case ZORQ_EVENT_SCANENGINE_GET_ENGINE_VER: return {"ZORQ_EVENT_SCANENGINE_GET_ENGINE_VER", kFree};
    case ZORQ_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES: return {"ZORQ_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES", kFree};
    case ZORQ_EVENT_SCANENGINE_SUSPICIOUS_EVENT: return {"ZORQ_EVENT_SCANENGINE_SUSPICIOUS_EVENT", kFree};
    case ZORQ_EVENT_DISPATCHER_SCAN_FILE:
    case ZORQ_EVENT_DISPATCHER_ZDVA_SCAN_FILE:
    case ZORQ_EVENT_DISPATCHER_ZDVA_SCAN_FILE_DEFERRABLE:
    case ZORQ_EVENT_SCANENGINE_SCAN_FILE:
    case ZORQ_EVENT_SCANENGINE_SCAN_VM_FILE:
    case ZORQ_EVENT_SCANENGINE_SCAN_FILE_RESULT:
    case ZORQ_EVENT_COMMON_SCAN_FILE:
    case ZORQ_EVENT_COMMON_SCAN_FILE_NO_RESULT: return {nullptr, kObject};
    case ZORQ_EVENT_SCANENGINE_QUERY_VM_CONFIG: return {"ZORQ_EVENT_SCANENGINE_QUERY_VM_CONFIG", kObject};
    case ZORQ_EVENT_SCANENGINE_GET_DUP_MS_CONFIG: return {"ZORQ_EVENT_SCANENGINE_GET_DUP_MS_CONFIG", kObject};
    case ZORQ_EVENT_SCANENGINE_GET_PATTERNS_VER: return {"ZORQ_EVENT_SCANENGINE_GET_PATTERNS_VER", kObject};
    case ZORQ_EVENT_COMMON_START_ODS: return {"ZORQ_EVENT_COMMON_START_ODS", kObject};
    case ZORQ_EVENT_COMMON_STOP_ODS: return {"ZORQ_EVENT_COMMON_STOP_ODS", kObject};
    case ZORQ_EVENT_SCANENGINE_QUERY_VM:
    case ZORQ_EVENT_COMMON_QUERY_VM: return {"ZORQ_EVENT_SCANENGINE_QUERY_VM", kObject};
    case ZORQ_EVENT_SCANENGINE_CLONE_NQC: return {"ZORQ_EVENT_SCANENGINE_CLONE_NQC", kObject};
    // An unknown id still takes an object and goes through the table look-up, and is logged by its
    // number.
    default: return {"", kObject};
  }
}

// A payload that failed its row's check is answered as no payload: the
// handlers that answer "none" get no event.
int on_refused_payload(void *handle, _zorq_event *ev, void **out, size_t *size) {
  // The cases match the table rows that check their payload. A new row with a pointer or size
  // check needs a case here, or a refused payload is answered with -1.
  switch (ev->event_id) {
    case ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG:
      return scanctrl_zorq_module_handle_global_config_event(handle, nullptr, out, size);
    case ZORQ_EVENT_DISPATCHER_VM_CONFIG:
      return scanctrl_zorq_module_handle_am_assignment_event(handle, nullptr, out, size);
    case ZORQ_EVENT_COMMON_DELETE_VM:
    case ZORQ_EVENT_COMMON_DELETE_VM_OTHER: return on_delete_vm(handle, nullptr, out, size);
    case ZORQ_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE:
    // The refusal is in the result cell as -1, while the event itself counts as handled.
    case ZORQ_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE: give_int(-1, out, size); return 0;
    case ZORQ_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES: return on_topn_dump(handle, nullptr, out, size);
    case ZORQ_EVENT_SCANENGINE_SUSPICIOUS_EVENT: return on_suspicious(handle, nullptr, out, size);
    case ZORQ_EVENT_SCANENGINE_QUERY_VM_CONFIG: return on_query_vm_config(handle, nullptr, out, size);
    case ZORQ_EVENT_SCANENGINE_GET_DUP_MS_CONFIG: return on_dup_config(handle, nullptr, out, size);
    case ZORQ_EVENT_COMMON_START_ODS: return on_start_ods(handle, nullptr, out, size);
    case ZORQ_EVENT_SCANENGINE_CLONE_NQC: return on_clone(handle, nullptr, out, size);
    default: return -1;
  }
}

// The size that the query rows demand, which lets query_config read the payload as this struct.
constexpr size_t kQuery = sizeof(zorq_vm_profile_query);

}  // namespace

// {id, handler, payload check, expected payload size, registered, registration words}.
const zorq_module_event_row scanctrl_event_table[] = {
    // The scan requests first: the look-up runs for every file, and these
    // rows are not registered, so the registration is unchanged.
    {ZORQ_EVENT_SCANENGINE_SCAN_VM_FILE, on_scan, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_DISPATCHER_SCAN_FILE, on_scan, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_DISPATCHER_ZDVA_SCAN_FILE, on_scan, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_DISPATCHER_ZDVA_SCAN_FILE_DEFERRABLE, on_scan, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_SCANENGINE_SCAN_FILE, on_scan, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_SCANENGINE_SCAN_FILE_RESULT, on_scan, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_COMMON_SCAN_FILE, on_scan, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_COMMON_SCAN_FILE_NO_RESULT, on_scan, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_SCANENGINE_QUERY_VM, sctrl_on_query_vm, ZORQ_PAYLOAD_NONE, 0, true, 2, 0},
    {ZORQ_EVENT_COMMON_DELETE_VM, on_delete_vm, ZORQ_PAYLOAD_POINTER, 0, true, 2, 0},
    {ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, on_global_config, ZORQ_PAYLOAD_SIZE, sizeof(zorq_global_config), true, 2, 0},
    {ZORQ_EVENT_DISPATCHER_VM_CONFIG, on_vm_config, ZORQ_PAYLOAD_SIZE, sizeof(zorq_vm_config), true, 2, 0},
    {ZORQ_EVENT_DISPATCHER_PATTERN_UPDATE, on_pattern_update, ZORQ_PAYLOAD_NONE, 0, true, 2, 0},
    {ZORQ_EVENT_SCANENGINE_GET_METRICS, on_metrics, ZORQ_PAYLOAD_NONE, 0, true, 2, 0},
    {ZORQ_EVENT_COMMON_QUERY_VM, sctrl_on_query_vm, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_COMMON_DELETE_VM_OTHER, on_delete_vm, ZORQ_PAYLOAD_POINTER, 0, false, 0, 0},
    {ZORQ_EVENT_SCANENGINE_RESTART, on_restart, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, on_quarantine_restore, ZORQ_PAYLOAD_POINTER, 0, false, 0, 0},
    {ZORQ_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE, on_quarantine_delete, ZORQ_PAYLOAD_POINTER, 0, false, 0, 0},
    {ZORQ_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC, on_quarantine_size, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_SCANENGINE_GET_ENGINE_VER, on_engine_version, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_SCANENGINE_GET_PATTERNS_VER, on_patterns_version, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_SCANENGINE_QUERY_VM_CONFIG, on_query_vm_config, ZORQ_PAYLOAD_SIZE, kQuery, false, 0, 0},
    {ZORQ_EVENT_SCANENGINE_GET_DUP_MS_CONFIG, on_dup_config, ZORQ_PAYLOAD_SIZE, kQuery, false, 0, 0},
    {ZORQ_EVENT_COMMON_STOP_ODS, sctrl_event_ignored, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, on_topn_dump, ZORQ_PAYLOAD_POINTER, 0, false, 0, 0},
    {ZORQ_EVENT_SCANENGINE_CLONE_NQC, on_clone, ZORQ_PAYLOAD_POINTER, 0, false, 0, 0},
    {ZORQ_EVENT_COMMON_START_ODS, on_start_ods, ZORQ_PAYLOAD_SIZE, kQuery, false, 0, 0},
    {ZORQ_EVENT_SCANENGINE_SUSPICIOUS_EVENT, on_suspicious, ZORQ_PAYLOAD_SIZE, sizeof(zorq_scan_result), false, 0, 0},
    {0, nullptr, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
};

// With release set, the caller's reference is used up whether or not a filter comes back, so the
// caller must not drop it again. Without it the reference stays with the caller.
zorq_rtscan_filter *generate_rtscan_filter(_scanctrl_am_config_info *info, bool release) {
  if (!info) return nullptr;
  auto *f = static_cast<zorq_rtscan_filter *>(calloc(1, sizeof(zorq_rtscan_filter)));
  // The chain stops at the first failed copy. calloc has zeroed the filter, so the lists not
  // reached are empty and the partly built filter can be freed as a whole.
  bool ok =
      f && copy_list(&f->include_ext, info->extlist_Process) && copy_list(&f->include_dir, info->scan_dir_array) &&
      copy_list(&f->exclude_ext, info->extlist_ProcessExclude) && copy_list(&f->exclude_dir, info->exception_dir_list);
  // The filter holds the opposite of the configuration's switch: 1 there becomes 0 here.
  if (f) f->cfg_not_scan_network_directory = info->config->cfg_scan_network_directory ? 0 : 1;
  // Dropped after the last read of info. The filter holds its own copies and does not need the
  // configuration any more.
  if (release) am_config_info_ref_dec(info);
  if (!ok) {
    zorq_event_free_rtscan_filter(f);
    return nullptr;
  }
  return f;
}

// Builds one filter for each entry of infos, which must hold n_am_config pointers. Their
// references stay with the caller, and the result is freed with rtscan_config_delete. Null means a
// refused argument or no memory.
zorq_rtscan_config *generate_rtscan_config(const zorq_vm_config *vm, _scanctrl_am_config_info *const *infos) {
  // Accepts 0 to 1024 configurations. infos may be null only when the count is 0.
  if (!vm || vm->n_am_config < 0 || vm->n_am_config > 1024 || (vm->n_am_config > 0 && !infos)) return nullptr;
  auto *c = static_cast<zorq_rtscan_config *>(calloc(1, sizeof(zorq_rtscan_config)));
  if (!c) return nullptr;
  memcpy(c->vm_id, vm->vm_id, sizeof c->vm_id);
  if (vm->n_am_config > 0) {
    c->filters = static_cast<zorq_rtscan_filter **>(calloc(static_cast<size_t>(vm->n_am_config), sizeof *c->filters));
    if (!c->filters) {
      free(c);
      return nullptr;
    }
    // Set before the array is filled, so that rtscan_config_delete gets a matching count and array
    // if a filter fails halfway. The slots not yet filled are null from calloc.
    c->n_filters = vm->n_am_config;
    for (int i = 0; i < vm->n_am_config; ++i) {
      // A missing configuration leaves a null filter in its slot instead of closing the gap, so
      // filter i still belongs to infos[i]. Only a filter that could not be made ends the whole
      // build.
      if (!infos[i]) continue;
      c->filters[i] = generate_rtscan_filter(infos[i], false);
      if (!c->filters[i]) {
        rtscan_config_delete(c);
        return nullptr;
      }
    }
  }
  for (int i = 0; i < SCANCTRL_VM_SLOTS; ++i) {
    c->realtime_index[i] = vm->assignment.realtime_scan_index[i];
    // A negative index means the slot has no real-time scan. One slot at 0 or above is enough to
    // set the option: indexes -1 and 2 set it, -1 and -1 do not.
    if (c->realtime_index[i] >= 0) c->options |= ZORQ_RTSCAN_OPT_REALTIME;
  }
  // The manual and scheduled indexes are passed on as they are and set no option bit.
  c->manual_index = vm->assignment.manual_scan_index;
  c->scheduled_index = vm->assignment.schedule_scan_index;
  if (vm->sensor.sensor_indicator_enabled || vm->sensor.sensor_activity_enabled) c->options |= ZORQ_RTSCAN_OPT_SENSOR;
  return c;
}

void rtscan_config_delete(zorq_rtscan_config *config) { zorq_event_free_rtscan_config(config); }

// Answers 3 without a module, during shutdown or without an object, and 8 without an event;
// otherwise the code is the handler's own. Handlers in the kLock group must not take sctrl_mutex
// themselves unless it is recursive.
int scanctrl_zorq_module_receive_event(void *handle, _zorq_event *event, void **out_result, size_t *out_size) {
  auto *m = static_cast<_sctrl_manager *>(handle);
  if (!m) {
    ZORQ_LOG(3, "[SCAN] SCTRL object has NOT been initialized.");
    return 3;
  }
  if (!event) {
    ZORQ_LOG(3, "Event is empty.");
    return 8;
  }
  // Held from the clean-up to the choice of group, so these steps see one state of the module.
  // Each way out below must unlock it exactly once.
  pthread_mutex_lock(&sctrl_mutex);
  // Surplus objects are cleaned up before the state check and before an object is taken for this
  // event.
  if (m->working_objs > 1) {
    ZORQ_LOG(5, "We found that there are more than 1 working objects: %d", m->working_objs);
    sctrl_manager_clean(m);
  }
  sctrl_manager_check_state(m);
  if (m->shutdown.load() == 1) {
    pthread_mutex_unlock(&sctrl_mutex);
    ZORQ_LOG(3, "Receiving shutdown. SCTRL object might be destroyed.");
    return 3;
  }
  uint32_t id = event->event_id;
  // These three may arrive while there is no current object, so they skip the index test below.
  // None of them is in the kObject group.
  bool before_first = id == ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG || id == ZORQ_EVENT_SCANENGINE_RESTART ||
                      id == ZORQ_EVENT_DISPATCHER_PATTERN_UPDATE;
  // An index past the last slot means there is no current object: SCANCTRL_MAX_OBJS - 1 passes,
  // SCANCTRL_MAX_OBJS is refused.
  if (!before_first && m->current_index > SCANCTRL_MAX_OBJS - 1) {
    pthread_mutex_unlock(&sctrl_mutex);
    ZORQ_LOG(3, "SCTRL object has NOT been initialized.");
    return 3;
  }
  const EventInfo info = info_of(id);
  const int level = id == ZORQ_EVENT_SCANENGINE_SUSPICIOUS_EVENT ? 7 : 6;
  if (info.name && *info.name) ZORQ_LOG(level, ">>Receive Event: %s", info.name);
  if (info.name && !*info.name) ZORQ_LOG(level, ">>Receive Event: 0x%08x", id);
  // The parameter hides the outer handle on purpose of the call: handlers get the manager or a
  // Held, depending on the group.
  auto run = [&](void *handle) {
    return zorq_module_table_receive(scanctrl_event_table, SCANCTRL_MODULE_ID, handle, event, out_result, out_size,
                                     sctrl_event_ignored, on_refused_payload);
  };
  int rc = 0;
  switch (info.group) {
    case kLock:
      rc = run(m);
      // A restart can change the number of working objects, so the clean-up and state check are
      // repeated before the mutex is released.
      if (id == ZORQ_EVENT_SCANENGINE_RESTART) {
        if (m->working_objs > 1) {
          ZORQ_LOG(5, "We found that there are more than 1 working objects: %d", m->working_objs);
          sctrl_manager_clean(m);
        }
        sctrl_manager_check_state(m);
      }
      pthread_mutex_unlock(&sctrl_mutex);
      break;
    case kFree:
      // Released before the handler runs, so these handlers do not hold up other events and must
      // not rely on the manager staying unchanged.
      pthread_mutex_unlock(&sctrl_mutex);
      rc = run(m);
      break;
    case kObject: {
      // Taken while the mutex is held, so the object cannot be changed between choosing and taking
      // it. The handler then runs unlocked, and several scans can run at once.
      _sctrl_obj *obj = sctrl_obj_take_locked(m);
      pthread_mutex_unlock(&sctrl_mutex);
      if (!obj) {
        ZORQ_LOG(3, "SCTRL object has NOT been initialized.");
        return 3;
      }
      // Lives on this stack frame, so a handler must not keep the pointer after it returns.
      Held h = {m, obj};
      rc = run(&h);
      // Must follow every successful take. The count it returns is used only for the log.
      uint32_t left = sctrl_obj_release(obj);
      if (!info.name)
        ZORQ_LOG(7, "[SCAN]<<Receive Event: ZORQ_EVENT_SCANENGINE_SCAN_SYNC (%d)", static_cast<int>(left));
      break;
    }
  }
  // Only handled events reach this closing line; the early returns above write their own message.
  if (info.name && *info.name) ZORQ_LOG(level, "<<Receive Event: %s", info.name);
  if (info.name && !*info.name) ZORQ_LOG(level, "<<Receive Event: 0x%08x", id);
  return rc;
}
