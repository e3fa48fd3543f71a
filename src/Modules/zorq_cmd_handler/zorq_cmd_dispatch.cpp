// Request dispatch: the gate, the table of command codes and do_rq.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <wx/log.h>

#include "am_status.h"
#include "metrics_event.h"
#include "zorq_cmd_handler.h"
#include "zorq_log.h"
#include "zorq_module.h"
#include "zorq_wx_quiet.h"

namespace {

// Turns one request, already split into header, body and reply targets, into one call of an agent
// function and hands back its result code. do_rq packs its arguments into a Request, looks the
// header's code up in kCommands and calls that row's handler, which converts the body as its
// command needs and writes the answer to the text stream or the binary slot. Handlers serving
// several codes switch on the code again, so a new command needs its table row and its case. The
// stop flag is shared state under g_gate_mutex; do_rq does not look at it, so a command that must
// not run during a stop asks should_execute_ipc_command itself.
pthread_mutex_t g_gate_mutex = PTHREAD_MUTEX_INITIALIZER;

// Borrows do_rq's arguments for one call. `text` may be null, so handlers test it before writing;
// `bin` and `bin_len` always point somewhere, because do_rq substitutes locals. The body is
// counted by `len`, so a handler must not rely on a closing NUL.
struct Request {
  ZdAmRqHdr *hdr;
  char *body;
  unsigned long len;
  wxOutputStream *text;
  void **bin;
  int *bin_len;
};

// Argument forms, as the codes take them from the request.
enum Form {
  FORM_CONFIG,
  FORM_VM,
  FORM_NONE,
  FORM_DOC,
  FORM_BODY,
  FORM_ANSWER,
  FORM_PATH,
  FORM_TEXT,
  FORM_NAME,
  FORM_FLAG
};

typedef int (*command_func)(const Request &r);

int cmd_global_config(const Request &r) { return cmd_set_global_config(r.body, r.len, r.text); }
int cmd_vm_config(const Request &r) { return cmd_set_vm_config(r.hdr->vm_id, r.body, r.len); }

// Gives -1 and leaves the status untouched once the stop flag is set, so cmd_zdva_status then
// writes no reply.
int am_get_zdva_status(ZdaPluginAm::CZdvaStatus &status) {
  if (!should_execute_ipc_command("am_get_zdva_status")) return -1;
  ZORQ_LOG(ZORQ_LOG_NOTICE, "%s(master agent) doing", "am_get_zdva_status");
  status.zdamModulesReady = ModuleMgr::GetInstance()->ActiveModulesReady();
  status.SetAttributeNull(&status.zdamModulesReady, false);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "%s(master agent) done", "am_get_zdva_status");
  return 0;
}

int cmd_zdva_status(const Request &r) {
  ZdaPluginAm::CZdvaStatus status;
  int rc = am_get_zdva_status(status);
  if (rc == 0 && r.text) status.ToXML(*r.text, 0, false);
  return rc;
}

// The code picks the action and the header's vm_id is its only argument; the body is ignored. The
// -1 is reached only if a table row sends a code here that has no case.
int cmd_vm(const Request &r) {
  ZdAm_VmId &vm = r.hdr->vm_id;
  switch (r.hdr->code) {
    case 3: return am_scan_enqueue_scheduled(vm);
    case 4: return am_scan_enqueue_manual(vm);
    case 6: return am_scan_cancel(vm);
    case 11: return am_delete_vm(vm);
    case 12: return am_stop_vm(vm);
    case 13: return am_vmotion_save(vm);
    case 14: return am_vmotion_restore(vm);
    case 15: return im_scan_enqueue_baseline(vm);
    case 16: return im_scan_enqueue_incremental(vm);
  }
  return -1;
}

int cmd_none(const Request &r) {
  switch (r.hdr->code) {
    case 8: return am_update_engine();
    case 9: return am_update_pattern();
    case 23: return am_rts_schedule_check();
    case 33: return am_stop_process();
    case 39: return am_ipc_hang_test();
  }
  return -1;
}

// The body as a NUL-terminated name (shorter when it holds a NUL).
int cmd_name(const Request &r) {
  // One byte more than the body for the closing NUL: a 5-byte name takes 6 bytes, and an empty
  // body becomes the empty string.
  char *name = static_cast<char *>(malloc(r.len + 1));
  if (!name) return -1;
  if (r.len) memcpy(name, r.body, r.len);
  name[r.len] = 0;
  // Code 17 restores and any other code deletes, so a further code routed here without its own
  // branch would delete the file.
  int rc = r.hdr->code == 17 ? am_quarantine_file_restore(r.hdr->vm_id, name)
                             : am_quarantine_file_delete(r.hdr->vm_id, name);
  free(name);
  return rc;
}

int cmd_path(const Request &r) {
  // The length is capped before the cast because the callees take an int: 0x80000000 becomes
  // 0x7fffffff, where a plain cast would turn it negative.
  int len = static_cast<int>(r.len > 0x7fffffff ? 0x7fffffff : r.len);
  switch (r.hdr->code) {
    case 36: return am_get_rts_topn_scanned_files(r.body, len);
    case 37: return am_get_rts_topn_busy_process(r.body, len);
    case 38: return am_get_rts_topn_dir_path(r.body, len);
  }
  return -1;
}

// The request text from the body's UTF-8 (not UTF-8: the empty request);
// the answer is the reply whatever the result.
int cmd_recommendation(const Request &r) {
  std::string request(r.body ? r.body : "", r.body ? r.len : 0);
  // The check covers the whole body and comes before the cut at the NUL, so a bad byte after the
  // NUL also empties the request.
  if (!request.empty() && wxString::FromUTF8(request.data(), request.size()).empty()) request.clear();
  request = std::string(request.c_str());  // the module reads it up to its NUL
  std::string answer;
  int rc = am_recommendation_scan(r.hdr->vm_id, cmd_timeout_epsec_scan_request(), request, answer);
  if (r.text && !answer.empty()) r.text->Write(answer.data(), answer.size());
  return rc;
}

// Unlike the two scan requests that take text, this writes its XML only on success; after a
// failure the result code is the whole answer.
int cmd_status(const Request &r) {
  ZdaPluginAm::CAmStatus status;
  int rc = am_scan_get_status(r.hdr->vm_id, status);
  if (rc == 0 && r.text) status.ToXML(*r.text, 0, false);
  return rc;
}

int cmd_notify(const Request &r) {
  return am_notify(r.hdr->vm_id, r.body, static_cast<int>(r.len > 0x7fffffff ? 0x7fffffff : r.len));
}

// The on-demand scan: the request from the body's UTF-8 (not UTF-8: the
// empty request); the report is the reply whatever the result.
int cmd_sync_scan(const Request &r) {
  std::string request(r.body ? r.body : "", r.body ? r.len : 0);
  if (!request.empty() && wxString::FromUTF8(request.data(), request.size()).empty()) request.clear();
  // Cuts the request at its first NUL: the five bytes of "ab", NUL, "cd" leave "ab".
  request = std::string(request.c_str());
  std::string response;
  int rc = am_scan_sync_manual(r.hdr->vm_id, request, response);
  if (r.text && !response.empty()) r.text->Write(response.data(), response.size());
  return rc;
}

int cmd_metrics(const Request &r) {
  // About 90 KiB: never on a connection thread's stack.
  std::unique_ptr<ZdaPluginAm::CMetricsEvent> report(new ZdaPluginAm::CMetricsEvent);
  int rc = am_get_metrics(*report);
  if (rc == 0 && r.text) report->ToXML(*r.text, 0, true);
  return rc;
}

// The switches log their flag, and take it only from a body of 4 bytes.
int cmd_other_rq(const Request &r) {
  int code = r.hdr->code;
  if (code == 20 || code == 41) {
    // A null or shorter body leaves `enable` at 0, so 3 bytes are logged as enable 0 and then
    // refused with -1 before cmd_other is reached. A longer body passes, and cmd_other gets its
    // full length.
    bool have = r.body && r.len >= sizeof(int32_t);
    int32_t enable = 0;
    // Copied rather than read through a cast pointer, as the body need not be aligned for an
    // int32_t.
    if (have) memcpy(&enable, r.body, sizeof(enable));
    const void *valid = r.body;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    if (code == 20)
      ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] do_rq(SAPSCAN_ABILITY) -- set enable to (valid:%#p), (enable:%d)", valid,
               enable);
    else
      ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] do_rq(SELF_PROTECTION) -- set enable to (valid:%#p), (enable:%d)", valid,
               enable);
#pragma GCC diagnostic pop
    if (!have) return -1;
  }
  cmd_other_reply reply;
  int rc = cmd_other(code, r.hdr->vm_id, r.body, r.body ? r.len : 0, reply);
  if (r.text && !reply.text.empty()) r.text->Write(reply.text.data(), reply.text.size());
  // The buffer passes to whoever owns the slot, whatever the result code. It must come from
  // malloc, since do_rq releases it with free when the caller gave no slot.
  if (reply.bin) {
    *r.bin = reply.bin;
    *r.bin_len = reply.bin_len;
  }
  return rc;
}

struct CommandRow {
  int code;
  const char *name;
  Form form;
  command_func func;
};

// Searched from the top, and the first row with the code wins, so each code should appear once.
// Code 21 has no row and ends as an unexpected type code. The last row's null name stops the
// search and must stay last.
const CommandRow kCommands[] = {
    {1, "am_set_global_config", FORM_CONFIG, cmd_global_config},
    {2, "am_set_vm_config", FORM_CONFIG, cmd_vm_config},
    {3, "am_scan_enqueue_scheduled", FORM_VM, cmd_vm},
    {4, "am_scan_enqueue_manual", FORM_VM, cmd_vm},
    {5, "am_scan_sync_manual", FORM_TEXT, cmd_sync_scan},
    {6, "am_scan_cancel", FORM_VM, cmd_vm},
    {7, "am_scan_get_status", FORM_DOC, cmd_status},
    {8, "am_update_engine", FORM_NONE, cmd_none},
    {9, "am_update_pattern", FORM_NONE, cmd_none},
    {10, "am_get_zdva_status", FORM_DOC, cmd_zdva_status},
    {11, "am_delete_vm", FORM_VM, cmd_vm},
    {12, "am_stop_vm", FORM_VM, cmd_vm},
    {13, "am_vmotion_save", FORM_VM, cmd_vm},
    {14, "am_vmotion_restore", FORM_VM, cmd_vm},
    {15, "im_scan_enqueue_baseline", FORM_VM, cmd_vm},
    {16, "im_scan_enqueue_incremental", FORM_VM, cmd_vm},
    {17, "am_quarantine_file_restore", FORM_NAME, cmd_name},
    {18, "am_recommendation_scan", FORM_TEXT, cmd_recommendation},
    {19, "am_notify", FORM_BODY, cmd_notify},
    {20, "am_set_sapscan_ability", FORM_FLAG, cmd_other_rq},
    {22, "am_get_metrics", FORM_DOC, cmd_metrics},
    {23, "am_rts_schedule_check", FORM_NONE, cmd_none},
    {24, "ac_build_inventory", FORM_BODY, cmd_other_rq},
    {25, "ac_get_inventory", FORM_ANSWER, cmd_other_rq},
    {26, "ac_set_rulesets", FORM_BODY, cmd_other_rq},
    {27, "ac_set_config", FORM_BODY, cmd_other_rq},
    {28, "ac_get_status", FORM_ANSWER, cmd_other_rq},
    {29, "ac_get_metrics", FORM_ANSWER, cmd_other_rq},
    {30, "ac_check_running_process_status", FORM_ANSWER, cmd_other_rq},
    {31, "am_get_sensor_indicator", FORM_TEXT, cmd_other_rq},
    {32, "am_get_sensor_activity", FORM_TEXT, cmd_other_rq},
    {33, "am_stop_process", FORM_NONE, cmd_none},
    {34, "rtim_set_config", FORM_BODY, cmd_other_rq},
    {35, "sensor_set_xdr_config", FORM_BODY, cmd_other_rq},
    {36, "am_get_rts_topn_scanned_files", FORM_PATH, cmd_path},
    {37, "am_get_rts_topn_busy_process", FORM_PATH, cmd_path},
    {38, "am_get_rts_topn_dir_path", FORM_PATH, cmd_path},
    {39, "am_ipc_hang_test", FORM_NONE, cmd_none},
    {40, "sensor_handle_command", FORM_TEXT, cmd_other_rq},
    {41, "am_set_self_protection", FORM_FLAG, cmd_other_rq},
    {42, "im_build_baseline", FORM_BODY, cmd_other_rq},
    {43, "im_scan_for_changes", FORM_BODY, cmd_other_rq},
    {44, "im_set_ruleset", FORM_BODY, cmd_other_rq},
    {45, "im_get_status", FORM_ANSWER, cmd_other_rq},
    {46, "im_migrate_baseline", FORM_BODY, cmd_other_rq},
    {47, "im_get_baseline", FORM_ANSWER, cmd_other_rq},
    {48, "sap_get_status", FORM_TEXT, cmd_other_rq},
    {49, "am_quarantine_file_delete", FORM_NAME, cmd_name},
    {0, nullptr, FORM_NONE, nullptr},
};

}  // namespace

// The answer holds only for the moment of the check: a command let through just before the stop
// runs on to its end.
bool should_execute_ipc_command(const char *name) {
  pthread_mutex_lock(&g_gate_mutex);
  bool stopping = am_cmd_handler_stop.load() != 0;
  pthread_mutex_unlock(&g_gate_mutex);
  if (stopping) {
    ZORQ_LOG(ZORQ_LOG_WARN, "cmd_handler - Ingore %s() since ZORQ is not at ready state", name ? name : "");
    return false;
  }
  return true;
}

// Only sets the flag; it does not wait for commands already past the gate.
void cmd_handler_set_stop() {
  pthread_mutex_lock(&g_gate_mutex);
  am_cmd_handler_stop = 1;
  pthread_mutex_unlock(&g_gate_mutex);
}

// Returns the handler's result, or -1 for an unknown code. `*bin` and `*bin_len` are written only
// when there is a binary answer, so the caller sets them beforehand and frees what it receives.
int do_rq(ZdAmRqHdr *hdr, char *body, unsigned long len, wxOutputStream *text, void **bin, int *bin_len) {
  ZorqWxQuiet quiet;  // the library's own messages stay out of the daemon's log
  Request r = {hdr, body, len, text, bin, bin_len};
  void *local_bin = nullptr;
  int local_len = 0;
  // If either pointer is missing, both are replaced, so a buffer is never handed over without its
  // length.
  if (!bin || !bin_len) {
    r.bin = &local_bin;
    r.bin_len = &local_len;
  }
  for (const CommandRow *row = kCommands; row->name; ++row) {
    if (row->code != hdr->code) continue;
    int rc = row->func(r);
    // Releases a binary answer nobody asked for. With the caller's own slot in use local_bin is
    // still null, and free does nothing.
    free(local_bin);
    return rc;
  }
  ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] unexpected type code %d", hdr->code);
  return -1;
}
