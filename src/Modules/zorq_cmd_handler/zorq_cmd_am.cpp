// Anti-malware commands: scans (the on-demand sync scan too), updates, VM
// life, quarantine, notifications and shutdown.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <list>
#include <map>
#include <string>

#include <wx/string.h>

#include "zorq_cmd_convert.h"
#include "zorq_cmd_handler.h"
#include "zorq_event.h"
#include "zorq_log.h"
#include "zorq_module.h"
#include "zorq_scan.h"
#include "zorq_vmscan_records.h"

namespace {

const uint32_t kSelf = ZORQ_MODULE_ID_CMD_HANDLER, kMain = ZORQ_MODULE_ID_MAIN;
const uint32_t kScanCtrl = 0x47D000;
// Limits of the notification store: 100 texts for one VM, and 10000 texts or 16777216 bytes over
// all VMs. At the first limit am_notify drops the VM's oldest text; at the other two it refuses
// the new one.
const size_t kNotifyMaxPerVm = 100;
const size_t kNotifyMaxTexts = 10000;
const size_t kNotifyMaxBytes = 16u << 20;

// Guards the map and both totals as one unit. Nothing is logged or sent while it is held.
pthread_mutex_t g_notify_mutex = PTHREAD_MUTEX_INITIALIZER;
// Keyed by VM id, oldest text at the front. An entry is made only together with its first text and
// goes as a whole, so each list holds 1 to 100 texts, no two alike.
std::map<std::string, zdam_notification_list> g_notifications;
// The whole store, across VMs: any VM id and any text reach it, so it is
// bounded as a whole. Under g_notify_mutex.
size_t g_notify_texts = 0, g_notify_bytes = 0;

// Under g_notify_mutex: takes a VM's list out of the store, with what it
// counted.
zdam_notification_list take_notifications_locked(std::map<std::string, zdam_notification_list>::iterator it) {
  // The totals are lowered while the texts are still in the list, because the splice below empties
  // it. The iterator must point at an entry, not at end().
  for (const std::string &s : it->second) g_notify_bytes -= s.size();
  g_notify_texts -= it->second.size();
  zdam_notification_list taken;
  taken.splice(taken.begin(), it->second);
  g_notifications.erase(it);
  return taken;
}

// The first signed 32-bit word of a result, when it holds one; the result
// is freed.
bool int_answer(zorq_event_result &r, int *value) {
  // A result shorter than four bytes counts as no answer and leaves *value alone, so callers set
  // it to 0 first.
  bool have = r.data && r.size >= sizeof(int32_t);
  if (have) {
    int32_t v;
    memcpy(&v, r.data, sizeof(v));
    *value = v;
  }
  // The result brings its own release function. Clearing r afterwards keeps a later look at it
  // from using or freeing the old data.
  if (r.data) r.free(r.data);
  r = zorq_event_result{nullptr, 0, nullptr};
  return have;
}

// A malloc'd copy of the VM id text and its size with the NUL.
char *vm_copy(const ZdAm_VmId &vm, size_t *size) {
  // Reads at most sizeof - 1 characters, so the copy ends in a NUL even if the id fills its array.
  // The id "ab" gives three bytes and a size of 3.
  size_t n = strnlen(vm, sizeof(ZdAm_VmId) - 1);
  char *p = static_cast<char *>(malloc(n + 1));
  if (!p) return nullptr;
  memcpy(p, vm, n);
  p[n] = 0;
  *size = n + 1;
  return p;
}

// Accepts only what can be a single path component, since am_quarantine_file_delete puts both the
// VM id and the file name between slashes. Just the exact names "." and ".." are turned away for
// their dots; "..a" passes.
bool bad_name(const char *s) {
  return !s || !*s || strcmp(s, ".") == 0 || strcmp(s, "..") == 0 || strchr(s, '/') != nullptr;
}

// The VM's id sent to one module, with "doing"/"done" lines.
int send_vm(const char *name, const ZdAm_VmId &vm, uint32_t dest, uint32_t event_id) {
  if (!should_execute_ipc_command(name)) return -1;
  ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s(%s) doing", name, vm);
  size_t size = 0;
  char *copy = vm_copy(vm, &size);
  if (!copy) return -1;
  // The copy goes to the send together with free, so it is not freed here on success or failure.
  int rc = zorq_send_owned_payload(dest, kMain, event_id, 0, copy, size, free, true);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s(%s) done", name, vm);
  return rc == 0 ? 0 : -1;
}

}  // namespace

// Common end of the four enqueue commands, which ask should_execute_ipc_command themselves before
// calling. Gives -1 when the request could not be built or sent, otherwise the receiver's own
// answer, with 0 for success.
int start_am_scan(ZdAm_VmId &vm, uint32_t profile_type, uint32_t scan_type) {
  zorq_log_set_uuid(vm);
  const char *kind = profile_type == 2 ? "manual" : "scheduled";
  ZORQ_LOG(ZORQ_LOG_INFO, "cmd_handler - %s(%s(%d)) doing", "start_am_scan",
           profile_type == 1 || profile_type == 2 ? "manual" : "scheduled", static_cast<int>(profile_type));
  // The zeroed record supplies the NUL after the id, as at most sizeof - 1 bytes are copied in.
  auto *rec = static_cast<zorq_scan_start *>(calloc(1, sizeof(zorq_scan_start)));
  if (!rec) return -1;
  memcpy(rec->vm_id, vm, strnlen(vm, sizeof(rec->vm_id) - 1));
  rec->profile_type = profile_type;
  rec->scan_type = scan_type;
  zorq_event_result r = {nullptr, 0, nullptr};
  if (zorq_send_owned_payload(ZORQ_MODULE_ID_VMSCAN, kSelf, 0x232001, 0, rec, sizeof(*rec), free, true, &r) != 0)
    return -1;
  int answer = 0;
  // A missing or short answer passes as success; only a complete non-zero word is handed back as a
  // failure.
  if (int_answer(r, &answer) && answer != 0) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s(%s) failed: %d", "start_am_scan", kind, answer);
    return answer;
  }
  ZORQ_LOG(ZORQ_LOG_INFO, "cmd_handler - %s(%s) done", "start_am_scan", kind);
  return 0;
}

// The enqueue commands differ in their name and in the profile and scan type they pass: 3 and 2
// here, 2 and 2 for manual, 4 and 3 for baseline, 5 and 3 for incremental.
int am_scan_enqueue_scheduled(ZdAm_VmId &vm) {
  if (!should_execute_ipc_command("am_scan_enqueue_scheduled")) return -1;
  ZORQ_LOG(ZORQ_LOG_NOTICE, "%s('%s') - %d", "am_scan_enqueue_scheduled", vm, 3);
  return start_am_scan(vm, 3, 2);
}

int am_scan_enqueue_manual(ZdAm_VmId &vm) {
  if (!should_execute_ipc_command("am_scan_enqueue_manual")) return -1;
  ZORQ_LOG(ZORQ_LOG_NOTICE, "%s('%s') - %d", "am_scan_enqueue_manual", vm, 2);
  return start_am_scan(vm, 2, 2);
}

int im_scan_enqueue_baseline(ZdAm_VmId &vm) {
  if (!should_execute_ipc_command("im_scan_enqueue_baseline")) return -1;
  ZORQ_LOG(ZORQ_LOG_NOTICE, "%s('%s') - %d\n", "im_scan_enqueue_baseline", vm, 3);
  return start_am_scan(vm, 4, 3);
}

int im_scan_enqueue_incremental(ZdAm_VmId &vm) {
  if (!should_execute_ipc_command("im_scan_enqueue_incremental")) return -1;
  ZORQ_LOG(ZORQ_LOG_NOTICE, "%s('%s') - %d\n", "im_scan_enqueue_incremental", vm, 3);
  return start_am_scan(vm, 5, 3);
}

int am_scan_cancel(ZdAm_VmId &vm) {
  if (!should_execute_ipc_command("am_scan_cancel")) return -1;
  zorq_log_set_uuid(vm);
  auto *rec = static_cast<zorq_scan_stop *>(calloc(1, sizeof(zorq_scan_stop)));
  if (!rec) return -1;
  memcpy(rec->vm_id, vm, strnlen(vm, sizeof(rec->vm_id) - 1));
  // The scan type that the two am_ enqueue commands start; the im_ ones start type 3, which this
  // request does not name.
  rec->scan_type = 2;
  zorq_event_result r = {nullptr, 0, nullptr};
  if (zorq_send_owned_payload(ZORQ_MODULE_ID_VMSCAN, kSelf, 0x232002, 0, rec, sizeof(*rec), free, true, &r) != 0)
    return -1;
  int answer = 0;
  // Read as in start_am_scan: no answer counts as done.
  if (int_answer(r, &answer) && answer != 0) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s() failed: %d", "stop_am_scan", answer);
    return answer;
  }
  ZORQ_LOG(ZORQ_LOG_INFO, "cmd_handler - %s() done", "stop_am_scan");
  return 0;
}

int am_stop_vm(ZdAm_VmId &vm) {
  zorq_log_set_uuid(vm);
  // send_vm asks should_execute_ipc_command under this name, so the check is not repeated here.
  return send_vm("am_stop_vm", vm, ZORQ_MODULE_ID_VMSCAN, 0xFFFFC06);
}

int am_update_engine() {
  if (!should_execute_ipc_command("am_update_engine")) return -1;
  ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s() doing", "am_update_engine");
  // The payload is the id of the module to reload, scan control. It lives on the heap because the
  // send takes it over along with free.
  auto *id = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
  if (!id) return -1;
  *id = kScanCtrl;
  int rc = zorq_send_owned_payload(kMain, kMain, ZORQ_EVENT_MAIN_RELOAD_MODULE, 0, id, sizeof(*id), free, false);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s() done", "am_update_engine");
  return rc == 0 ? 0 : -1;
}

int am_update_pattern() {
  if (!should_execute_ipc_command("am_update_pattern")) return -1;
  ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s() doing", "am_update_pattern");
  // The modules are told in any case; the agent hears that not every
  // pattern was put in place.
  int links = build_pattern_softlinks();
  // Sent after the links are built, so a receiver that acts at once meets the new links.
  int rc = zorq_send_no_payload(ZORQ_MODULE_ID_DISPATCHER_CMD, kMain, 0x11900F, 0, true);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s() done", "am_update_pattern");
  if (links != 0)
    ZORQ_LOG(ZORQ_LOG_ERR, "cmd_handler - %s() failed: the pattern links were not all made", "am_update_pattern");
  return rc == 0 && links == 0 ? 0 : -1;
}

int am_delete_vm(ZdAm_VmId &vm) {
  zorq_log_set_uuid(vm);
  // Asked here although send_vm asks again: a refused delete must leave the VM's notifications in
  // place.
  if (!should_execute_ipc_command("am_delete_vm")) return -1;
  pthread_mutex_lock(&g_notify_mutex);
  // The key is cut the same way as in am_notify, so both reach the same entry.
  auto it = g_notifications.find(std::string(vm, strnlen(vm, sizeof(ZdAm_VmId) - 1)));
  // The returned list is dropped. Erasing the entry directly would leave its texts in the totals,
  // and am_notify would in time refuse texts for a store that is not full.
  if (it != g_notifications.end()) take_notifications_locked(it);
  pthread_mutex_unlock(&g_notify_mutex);
  return send_vm("am_delete_vm", vm, ZORQ_MODULE_ID_DISPATCHER_CMD, 0x11900A);
}

int am_vmotion_save(ZdAm_VmId &vm) {
  zorq_log_set_uuid(vm);
  return send_vm("am_vmotion_save", vm, ZORQ_MODULE_ID_DISPATCHER_CMD, 0x11900B);
}

int am_vmotion_restore(ZdAm_VmId &vm) {
  zorq_log_set_uuid(vm);
  return send_vm("am_vmotion_restore", vm, ZORQ_MODULE_ID_RTHOOK, 0xFFFFC03);
}

int am_quarantine_file_restore(ZdAm_VmId &vm, char *name) {
  if (!should_execute_ipc_command("am_quarantine_file_restore")) return -1;
  // Checked before the log id is set or anything is sent. A null name is logged as empty text.
  if (bad_name(vm) || bad_name(name)) {
    ZORQ_LOG(ZORQ_LOG_ERR, "cmd_handler - %s(%s) [%s] refused", "am_quarantine_file_restore", vm, name ? name : "");
    return -1;
  }
  zorq_log_set_uuid(vm);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "%s('%s') -restore file [%s]\n", "am_quarantine_file_restore", vm, name);
  char *copy = strdup(name);
  if (!copy) return -1;
  zorq_event_result r = {nullptr, 0, nullptr};
  // The size counts the NUL, so the receiver gets a complete C string.
  if (zorq_send_owned_payload(kScanCtrl, kMain, 0x47D009, 0, copy, strlen(copy) + 1, free, true, &r) != 0) return -1;
  int answer = 0;
  if (int_answer(r, &answer) && answer != 0) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s(%s) [%s] failed: %d", "am_quarantine_file_restore", vm, name, answer);
    return answer;
  }
  ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s(%s) [%s] done", "am_quarantine_file_restore", vm, name);
  return 0;
}

int am_quarantine_file_delete(ZdAm_VmId &vm, char *name) {
  if (!should_execute_ipc_command("am_quarantine_file_delete")) return -1;
  if (bad_name(vm) || bad_name(name)) {
    ZORQ_LOG(ZORQ_LOG_ERR, "cmd_handler - %s(%s) [%s] refused", "am_quarantine_file_delete", vm, name ? name : "");
    return -1;
  }
  // VM "v1" and name "f" give "../guests/v1/quarantined/f". The path is relative, so it depends on
  // the working directory of whoever opens it.
  std::string path = std::string("../guests/") + vm + "/quarantined/" + name;
  if (path.size() > 1023) {  // a cut path would name another file
    ZORQ_LOG(ZORQ_LOG_ERR, "%s path of %zu characters refused", "am_quarantine_file_delete", path.size());
    return -1;
  }
  ZORQ_LOG(ZORQ_LOG_NOTICE, "%s -delete file [%s]\n", "am_quarantine_file_delete", path.c_str());
  char *copy = strdup(path.c_str());
  if (!copy) {
    ZORQ_LOG(ZORQ_LOG_ERR, "%s There is no enough memory to allocate file path\n", "am_quarantine_file_delete");
    return -1;
  }
  zorq_event_result r = {nullptr, 0, nullptr};
  int rc = zorq_send_owned_payload(kScanCtrl, kMain, 0x47D011, 0, copy, path.size() + 1, free, true, &r);
  // The send codes are told apart only for the log; the caller gets -1 for both failures.
  if (rc == ZORQ_SEND_NO_EVENT) {
    ZORQ_LOG(ZORQ_LOG_ERR, "%s There is no enough memory to allocate event\n", "am_quarantine_file_delete");
    return -1;
  }
  if (rc != ZORQ_SEND_OK) {
    ZORQ_LOG(ZORQ_LOG_ERR, "%s Send event failed, rc=%d", "am_quarantine_file_delete", rc);
    return -1;
  }
  int answer = 0;
  if (int_answer(r, &answer) && answer != 0) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s [%s] failed: %d", "am_quarantine_file_delete", path.c_str(), answer);
    return answer;
  }
  ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s [%s] done", "am_quarantine_file_delete", path.c_str());
  return 0;
}

// Keeps a text until zdam_get_notifications collects it or am_delete_vm drops it. A duplicate is
// not stored again but still returns 0; -1 means that the command was refused or the store is
// full.
int am_notify(ZdAm_VmId &vm, const char *text, int length) {
  if (!should_execute_ipc_command("am_notify")) return -1;
  // length counts bytes, so text needs no NUL but must hold that many. A null text or a length of
  // 0 or less becomes the empty text, which is stored like any other.
  std::string t(text ? text : "", text && length > 0 ? static_cast<size_t>(length) : 0);
  std::string id(vm, strnlen(vm, sizeof(ZdAm_VmId) - 1));
  pthread_mutex_lock(&g_notify_mutex);
  auto it = g_notifications.find(id);
  size_t before = it == g_notifications.end() ? 0 : it->second.size();
  // Only this VM's list is compared; the same text may be held for several VMs.
  bool duplicate = false;
  if (it != g_notifications.end())
    for (const std::string &s : it->second)
      if (s == t) duplicate = true;
  if (!duplicate) {
    // What the store would hold with this text, the VM's oldest gone when
    // its list is full.
    size_t texts = g_notify_texts + 1, bytes = g_notify_bytes + t.size();
    // Replacing a text does not raise the count. With 10000 texts stored, a VM holding 100 comes
    // to 10001 - 1 = 10000 and is accepted, while one holding 99 comes to 10001 and is refused.
    if (before >= kNotifyMaxPerVm) {
      --texts;
      bytes -= it->second.front().size();
    }
    // Tested before the map is touched, so a refusal leaves no empty entry and no changed total.
    if (texts > kNotifyMaxTexts || bytes > kNotifyMaxBytes) {
      // Copied under the lock for the log line, which is written after the unlock.
      size_t held_texts = g_notify_texts, held_bytes = g_notify_bytes;
      pthread_mutex_unlock(&g_notify_mutex);
      ZORQ_LOG(ZORQ_LOG_ERR,
               "vm[%s] notification of %zu bytes refused: the store holds %zu texts, %zu bytes (at most %zu, %zu)",
               id.c_str(), t.size(), held_texts, held_bytes, kNotifyMaxTexts, kNotifyMaxBytes);
      return -1;
    }
    if (it == g_notifications.end()) it = g_notifications.emplace(id, zdam_notification_list()).first;
    zdam_notification_list &list = it->second;
    list.push_back(t);
    g_notify_texts = texts;
    g_notify_bytes = bytes;
    // The totals set above already leave out the oldest text, so exactly that one must go. The new
    // text was put at the back: 100 become 101, and the front is removed.
    if (list.size() > kNotifyMaxPerVm) list.pop_front();
  }
  size_t after = duplicate ? before : before + 1;
  pthread_mutex_unlock(&g_notify_mutex);
  ZORQ_LOG(ZORQ_LOG_INFO, "vm[%s] notifications before:%d after:%d duplicate:%d", vm, static_cast<int>(before),
           static_cast<int>(after), duplicate ? 1 : 0);
  return 0;
}

int zdam_get_notifications(const char *vm, zdam_notification_list &out) {
  if (!should_execute_ipc_command("zdam_get_notifications")) return -1;
  pthread_mutex_lock(&g_notify_mutex);
  // A VM without texts gets no entry: asking must not grow the store.
  auto it = g_notifications.find(vm ? vm : "");
  // Collecting empties the VM's entry, so a second call finds nothing until am_notify adds more.
  // The texts are moved in front of whatever out already holds.
  if (it != g_notifications.end()) out.splice(out.begin(), take_notifications_locked(it));
  pthread_mutex_unlock(&g_notify_mutex);
  return 0;
}

int am_stop_process() {
  if (!should_execute_ipc_command("am_stop_process")) return -1;
  ZORQ_LOG(ZORQ_LOG_DEBUG, "Receive shutdown notifitcation from agent");
  // The exit event goes first. If it cannot be sent, the command returns -1 and
  // cmd_handler_set_stop is not called.
  int rc = zorq_send_no_payload(kMain, kSelf, ZORQ_EVENT_MAIN_EXIT, 0, false);
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Failed to allocate event to shutdown process");
    return -1;
  }
  cmd_handler_set_stop();
  ZORQ_LOG(ZORQ_LOG_CRIT, "[CmdHandler] Stop IPC channel, ZORQ is going to shutdown");
  ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s() done (rc=%d)", "am_stop_process", rc);
  return rc;
}

namespace {
// wxString::FromUTF8 gives an empty string for malformed input, so an empty result means an error
// unless the input was empty too.
bool valid_utf8(const std::string &s) {
  wxString w = wxString::FromUTF8(s.data(), s.size());
  return s.empty() || !w.empty();
}
}  // namespace

// Once the command is accepted the return is 0, even when memory, the send or the answer fails;
// the caller sees such a failure only as an empty answer.
int am_recommendation_scan(ZdAm_VmId &vm, int timeout, const std::string &request, std::string &answer) {
  answer.clear();
  if (!should_execute_ipc_command("am_recommendation_scan")) return -1;
  zorq_log_set_uuid(vm);
  ZORQ_LOG(ZORQ_LOG_DEBUG, "Recommendation scan has been requested uuid = %s\n", vm);
  ZORQ_LOG(ZORQ_LOG_DEBUG, "EPSEC scan request timeout is : %d seconds\n", timeout);
  ZORQ_LOG(ZORQ_LOG_DEBUG, "Request is : %d bytes\n", static_cast<int>(request.size()));
  ZORQ_LOG(ZORQ_LOG_NOTICE, "%s('%s') -recommendation scan \n", "do_recommendation_scan", vm);
  auto *rec = static_cast<zorq_recommendation_request *>(calloc(1, sizeof(zorq_recommendation_request)));
  if (rec) {
    memcpy(rec->vm_id, vm, strnlen(vm, sizeof(rec->vm_id) - 1));
    rec->timeout = static_cast<uint32_t>(timeout);
    // A pointer into the caller's string, not a copy. The free given to the send releases the
    // record alone, so request must stay unchanged during the call.
    rec->request = request.c_str();
    zorq_event_result r = {nullptr, 0, nullptr};
    if (zorq_send_owned_payload(0x54B000, kMain, 0x54B001, 0, rec, sizeof(*rec), free, true, &r) == 0 && r.data &&
        r.size != 0) {
      const char *p = static_cast<const char *>(r.data);
      // A size of all ones marks a NUL-ended string. Any other size is a byte count, and the data
      // then needs no NUL.
      std::string text = r.size == static_cast<size_t>(-1) ? std::string(p) : std::string(p, r.size);
      if (valid_utf8(text)) answer = text;
      ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s(%s)  done", "do_recommendation_scan", vm);
    }
    // Outside the test above, so data that came with size 0 or with a failed send is released too.
    if (r.data) r.free(r.data);
  }
  ZORQ_LOG(ZORQ_LOG_DEBUG, "Responding with %d bytes\n", static_cast<int>(answer.size()));
  return 0;
}

namespace {
const uint32_t kRtScan = 0x500400;

void free_ods_request(void *p) { zorq_event_free_ods_sync_request(static_cast<zorq_ods_sync_request *>(p)); }

// The report as text; the converter's own failure gives the empty text.
std::string ods_report(int code, const zorq_ods_sync_request *request, const zorq_ods_sync_response *response) {
  char *text = convert_ods_sync_report(code, request, response);
  std::string out = text ? text : "";
  free(text);
  return out;
}
}  // namespace

// Returns 0 in every case; the outcome is in the report. Codes set here are 247 for a refused
// command, 251 for a module that is not started, 254 for a request that could not be converted,
// and 255 for lack of memory, a failed send or an unusable answer.
int am_scan_sync_manual(ZdAm_VmId &vm, const std::string &request, std::string &response) {
  static const char kName[] = "am_scan_sync_manual";
  static const char kHost[] = "0000-0000-0000";
  response.clear();
  ZORQ_LOG(ZORQ_LOG_DEBUG, "%s('%s') with request data: %s", kName, vm, request.c_str());
  if (!should_execute_ipc_command(kName)) {
    response = ods_report(247, nullptr, nullptr);
    ZORQ_LOG(ZORQ_LOG_WARN, "%s('%s') return with response %d bytes cause zd_am is going to shutdown\n", kName, vm,
             static_cast<int>(response.size()));
    return 0;
  }
  zorq_log_set_uuid(vm);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "%s('%s') with request %d bytes", kName, vm, static_cast<int>(request.size()));
  zorq_log_set_uuid(kHost);
  ZORQ_LOG(ZORQ_LOG_INFO, "cmd_handler - %s doing", "start_am_scan_sync");

  // Stays 0 only when the report was made from an answer; any other value leads to the common
  // failure report below.
  int code = 0;
  zorq_ods_sync_request *owned = zorq_event_new_ods_sync_request();
  if (!owned) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "ods_sync_request is NULL");
    code = 255;
  } else if (convert_ods_sync_request(owned, request.c_str()) != 0) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "convert_ods_sync_request() failed");
    code = 254;
  } else if (!ModuleMgr::GetInstance()->IsModuleStarted(kRtScan)) {
    code = 251;
  } else {
    _zorq_event *ev = zorq_event_alloc(0);
    if (!ev) {
      ZORQ_LOG(ZORQ_LOG_CRIT, "zorq_event_alloc() failed");
      code = 255;
    } else {
      ev->dest_id = kRtScan;
      ev->src_id = kSelf;
      ev->event_id = 0x500401;
      ev->data = owned;
      ev->data_size = sizeof(*owned);
      // The event carries the matching release function, so the request and what hangs on it go
      // with the event.
      ev->data_free = free_ods_request;
      // Kept only to recognise our own request in the answer, since owned is cleared on the next
      // line.
      zorq_ods_sync_request *sent = owned;
      owned = nullptr;  // the event's from here
      int rc = send_zorq_event_sync(ev);
      auto *answer = static_cast<zorq_convert_ods_sync_result *>(ev->result);
      if (rc != 0) {
        ZORQ_LOG(ZORQ_LOG_CRIT, "send_zorq_event_sync(AMSCAN_MS_SYNC) failed, rc: %d", rc);
        code = 255;
      } else if (!answer || ev->result_size < sizeof(zorq_convert_ods_sync_result)) {
        ZORQ_LOG(ZORQ_LOG_CRIT, "convert_ods_sync_result is NULL");
        code = 255;
      } else {
        int32_t err;
        memcpy(&err, answer->reserved0, sizeof(err));
        // Built before the event is released, because the answer is reached through it.
        response = ods_report(err, answer->request, answer->response);
        // An answer that points at our payload must not free it a second time.
        if (answer->request == sent) answer->request = nullptr;
        ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s(%s)  done", "start_am_scan_sync", kHost);
      }
      // Reached on success and failure alike, once the answer has been read for the last time.
      zorq_event_release(ev);
    }
  }
  if (code != 0) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s(%s)  failed: %d", "start_am_scan_sync", kHost, code);
    // owned still holds the request if no event took it over, and the report can then draw on it.
    // After a failed send it is null, as the request went with the event.
    response = ods_report(code, owned, nullptr);
    zorq_event_free_ods_sync_request(owned);
  }
  // The same test as valid_utf8: a report that is not valid UTF-8 is replaced by an empty
  // response.
  if (!response.empty() && wxString::FromUTF8(response.data(), response.size()).empty()) response.clear();
  ZORQ_LOG(ZORQ_LOG_DEBUG, "Response data: %s", response.c_str());
  ZORQ_LOG(ZORQ_LOG_NOTICE, "%s('%s') end with response %d bytes\n", kName, vm, static_cast<int>(response.size()));
  return 0;
}
