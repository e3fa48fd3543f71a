// Agent notices (scan state, quarantine limit, cloud server, health), the
// features' reports passed through, and the hand-over of scan-state events
// to the application-control and integrity-monitoring modules.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "zorq_cleanup.h"
#include "zorq_cmd_events.h"
#include "zorq_event.h"
#include "zorq_log.h"
#include "zorq_quarantine_records.h"
#include "zorq_vmscan_records.h"

namespace {

// Turns null into the empty string: a null C string is undefined behaviour both for "%s" and when
// added to a std::string.
const char *S(const char *p) { return p ? p : ""; }

// The same numbers serve as destinations in the command table of cmd_other, so a change here has
// to be made there too.
enum : uint32_t {
  ZORQ_MODULE_ID_AC = 0x525800,
  ZORQ_MODULE_ID_IM = 0x596000,
};

// The clear first and the copy of at most size - 1 bytes leave at least one NUL at the end, so a
// long or unterminated id is cut, not run over. A null source gives the empty id. The parameter is
// a reference to the whole array, which is what makes sizeof count the buffer and not a pointer.
void copy_vm(ZdAm_VmId &vm, const char *src) {
  memset(vm, 0, sizeof(ZdAm_VmId));
  if (src) memcpy(vm, src, strnlen(src, sizeof(ZdAm_VmId) - 1));
}

// The id sent with reports that carry no VM of their own. It is static because the senders take
// the address of a whole ZdAm_VmId, not a plain string.
const ZdAm_VmId &vm_zero() {
  static const ZdAm_VmId v = "0";
  return v;
}

// Scan type 3 knows only kinds 0 and 1 and looks at profile 5 alone: (3, 5) gives 1, but (3, 2)
// gives 0, while (1, 2) gives 1 and (1, 3) gives 2.
int scan_kind(int scan_type, int profile_type) {
  if (scan_type == 3) return profile_type == 5 ? 1 : 0;
  if (profile_type == 2) return 1;
  if (profile_type == 3) return 2;
  return 0;
}

// The body of a pass-through: none with a size is refused.
bool pass_through_body(const _zorq_event *event, const char *what, int *length) {
  if (!event->data && event->data_size) {
    ZORQ_LOG(ZORQ_LOG_ERR, "%s: event 0x%X without payload but size %llu, nothing sent", what, event->event_id,
             static_cast<unsigned long long>(event->data_size));
    return false;
  }
  // The senders take the length as an int; a larger size would turn negative in the cast below. A
  // null body of size 0 passes both tests and is sent with length 0.
  if (event->data_size > 0x7FFFFFFFull) {
    ZORQ_LOG(ZORQ_LOG_ERR, "%s: event 0x%X payload of %llu bytes too large, nothing sent", what, event->event_id,
             static_cast<unsigned long long>(event->data_size));
    return false;
  }
  *length = static_cast<int>(event->data_size);
  return true;
}

}  // namespace

// Builds "code|kind|details" for the agent. The code is a base plus an offset for the event:
// 0x132001 with scan type 3 and profile 5 gives "9201|1|0", and with scan type 1 and profile 2
// "9001|1|0". The payload is read unchecked, so callers must pass an event that holds a
// zorq_scan_state.
int convert_agent_event(const _zorq_event *event, ZdAm_VmId &vm, char *text, size_t size) {
  const zorq_scan_state *s = static_cast<const zorq_scan_state *>(event->data);
  copy_vm(vm, s->vm_id);
  int base = s->scan_type == 3 ? 9200 : 9000;
  int kind = scan_kind(s->scan_type, s->profile_type);
  // An event id outside the switch leaves this empty text, and the result is still 0.
  text[0] = 0;
  switch (event->event_id) {
    case 0x132001: snprintf(text, size, "%d|%d|%u", base + 1, kind, 0u); break;
    case 0x132002: snprintf(text, size, "%d|%d|vm scan paused", base + 4, kind); break;
    case 0x132003: snprintf(text, size, "%d|%d|vm scan resumed", base + 5, kind); break;
    case 0x132004:
      // One stop event has five outcomes: reason 0 is +2, reason 1 is +6 or, with a non-zero rc,
      // +7, reason 2 is +8, and other reasons are +3. The counters go out in the order 1, 3, 2, 4,
      // not in the order of their numbers.
      if (s->reason == 0)
        snprintf(text, size, "%d|%d|%u|%u|%u|%u|%u", base + 2, kind, s->count1, s->count3, s->count2, s->count4,
                 s->count5);
      else if (s->reason == 1 && s->rc == 0)
        snprintf(text, size, "%d|%d|%u|%u|%u|%u", base + 6, kind, s->count1, s->count3, s->count2, s->count4);
      else if (s->reason == 1)
        snprintf(text, size, "%d|%d|cancelling vm scan failed(rc=%d,task_alive=%d)", base + 7, kind, s->rc,
                 s->task_alive);
      else if (s->reason == 2)
        snprintf(text, size, "%d|%d|%u|starting vm scan failed(rc=%d,task_alive=%d)", base + 8, kind, s->count1, s->rc,
                 s->task_alive);
      else
        snprintf(text, size, "%d|%d|%u|%u|%u|%u|vm scan terminated(reason=%d,rc=%d,task_alive=%d)", base + 3, kind,
                 s->count1, s->count3, s->count2, s->count4, s->reason, s->rc, s->task_alive);
      break;
    case 0x132005: snprintf(text, size, "%d|%d|vm scan stalled", base + 9, kind); break;
    case 0x132009:
      // A directory too long for the buffer is cut by snprintf, and the end of the sentence is
      // lost with it.
      snprintf(text, size,
               "%d|%d|%s|A directory was not scanned because the directory depth exceeded the maximum directory "
               "depth limit.",
               base + 19, kind, S(s->directory));
      break;
    default: break;
  }
  ZORQ_LOG(ZORQ_LOG_INFO, "convert_agent_event = '%s'", text);
  return 0;
}

// Takes over the payload whatever happens: if no event can be allocated it is freed here, with
// free() when no destructor is given. The caller must not touch it afterwards. The result is -1
// for a failed send, else the first 32-bit word of the module's answer, or 0 when the answer is
// missing or shorter than that.
int forward_event_to_module(uint32_t destination, uint32_t event_id, void *payload, uint64_t size,
                            zorq_free_func destructor) {
  _zorq_event *ev = zorq_event_alloc(0);
  if (!ev) {
    if (payload) (destructor ? destructor : free)(payload);
    return -1;
  }
  ev->dest_id = destination;
  ev->src_id = ZORQ_MODULE_ID_CMD_HANDLER;
  ev->event_id = event_id;
  ev->data = payload;
  ev->data_size = size;
  ev->data_free = destructor;
  int rc = 0;
  if (send_zorq_event_sync(ev) != 0)
    rc = -1;
  else if (ev->result && ev->result_size >= sizeof(int32_t))
    memcpy(&rc, ev->result, sizeof(int32_t));
  // The answer belongs to the event, so it is copied into rc before this release.
  zorq_event_release(ev);
  return rc;
}

// Picks one of three routes: a completed scan of type 3 goes to zdam_im_scan_complete, profiles 6
// and 7 go to another module as an event, and the rest goes to the agent as text. Scan type 4 is
// dropped before anything is logged.
int handle_agent_event(_zorq_event *event) {
  const zorq_scan_state *s = static_cast<const zorq_scan_state *>(event->data);
  if (s->scan_type == 4) return 0;
  ZdAm_VmId vm;
  char text[512];
  // Done for each route, since the log line below needs the text; only the last route sends it.
  convert_agent_event(event, vm, text, sizeof(text));
  ZORQ_LOG(ZORQ_LOG_CRIT, "zdam_agentEvent (%s, %s), profile_type:%d, scan_type:%d, reason:%d type:0x%X", vm, text,
           s->profile_type, s->scan_type, s->reason, event->event_id);
  // Tested before the profile, so a completed scan of type 3 is not forwarded even with profile 6
  // or 7.
  if (s->scan_type == 3 && event->event_id == 0x132004 && s->reason == 0) return zdam_im_scan_complete(&vm);
  if (s->profile_type == 6 || s->profile_type == 7) {
    uint32_t dest = s->profile_type == 6 ? ZORQ_MODULE_ID_AC : ZORQ_MODULE_ID_IM;
    // Pointer, size and destructor are saved before the event is emptied. From the forward on, s
    // points into memory that this function no longer owns.
    void *payload = event->data;
    uint64_t size = event->data_size;
    zorq_free_func destructor = event->data_free;
    // The payload moves to the new event: this one must free nothing.
    event->data = nullptr;
    event->data_size = 0;
    event->data_free = nullptr;
    return forward_event_to_module(dest, event->event_id, payload, size, destructor);
  }
  return zdam_agentEvent(&vm, text, "am");
}

extern "C" {

int issue_agent_event(const char *vm_id, const char *text) {
  ZdAm_VmId vm;
  copy_vm(vm, vm_id);
  return zdam_agentEvent(&vm, text, "am");
}

// Usage comes in KiB and is sent in MiB, the unit of the limit: 2097152 KiB becomes 2048, and less
// than 1024 KiB shows as 0. The file size goes out unconverted.
int issue_agent_event_vm_qtn_full(const char *vm, uint64_t used_kib, uint64_t limit_mib, uint64_t file_size) {
  char text[256];
  snprintf(text, sizeof(text), "9010|%lu|%lu|%lu|vm quarantine limit", static_cast<unsigned long>(used_kib >> 10),
           static_cast<unsigned long>(limit_mib), static_cast<unsigned long>(file_size));
  return issue_agent_event(vm, text);
}

int issue_agent_event_sys_qtn_full(const char *vm, uint64_t used_kib, uint64_t limit_mib, uint64_t file_size) {
  char text[256];
  snprintf(text, sizeof(text), "9011|%lu|%lu|%lu|appliance quarantine limit",
           static_cast<unsigned long>(used_kib >> 10), static_cast<unsigned long>(limit_mib),
           static_cast<unsigned long>(file_size));
  return issue_agent_event(vm, text);
}

// Built as a std::string, so a long server address is not cut as it would be in a fixed buffer.
int issue_agent_event_xelo_server_connected(const char *server) {
  std::string text = std::string("9013|") + S(server) + "|Feldmark Server Connected";
  ZORQ_LOG(ZORQ_LOG_NOTICE, "zdam_agentSysEvent(%s)", text.c_str());
  return zdam_agentSysEvent(text.c_str());
}

int issue_agent_event_xelo_server_disconnected(const char *server, const char *message) {
  std::string text = std::string("9012|") + S(server) + "|Error message is " + S(message) + " .";
  ZORQ_LOG(ZORQ_LOG_NOTICE, "zdam_agentSysEvent(%s)", text.c_str());
  return zdam_agentSysEvent(text.c_str());
}

int issue_agent_event_hc_cat_common(int code, const char *text) {
  std::string t = std::to_string(code) + "|" + S(text);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "zdam_agentSysEvent(%s)", t.c_str());
  return zdam_agentSysEvent(t.c_str());
}

}  // extern "C"

// The local buffer binds to copy_vm's array reference only while ZdAm_VmId is exactly char[48].
int handle_qtn_full_event(_zorq_event *event) {
  const zorq_qtn_full_t *q = static_cast<const zorq_qtn_full_t *>(event->data);
  char vm[48];
  copy_vm(vm, q->vm_id);
  if (q->is_vm != 0) return issue_agent_event_vm_qtn_full(vm, q->used_kib, q->limit_mib, q->file_size);
  return issue_agent_event_sys_qtn_full(vm, q->used_kib, q->limit_mib, q->file_size);
}

// State 1 is sent as 9303 and other states as 9302, so text "x" with state 1 becomes "9303|x".
int handle_hc_cat_common_event(_zorq_event *event) {
  const zorq_hc_cat_common *h = static_cast<const zorq_hc_cat_common *>(event->data);
  return issue_agent_event_hc_cat_common(h->state == 1 ? 9303 : 9302, h->text);
}

int handle_xelo_connection_event(_zorq_event *event) {
  const zorq_xelo_connection *x = static_cast<const zorq_xelo_connection *>(event->data);
  int rc = x->connected == 1 ? issue_agent_event_xelo_server_connected(x->url)
                             : issue_agent_event_xelo_server_disconnected(x->url, x->message);
  // Comes after the notice is sent, because url and message are read through the event's payload.
  // A new early return above would leak the reference that the sender left to this handler.
  zorq_event_release(event);
  return rc;
}

// Despite its name, text2 holds the address of a zdam_notification_list, which is filled in place.
// A null one must be refused before it is turned into a reference.
int handle_zdam_get_notification_event(_zorq_event *event) {
  const zorq_get_notifications *n = static_cast<const zorq_get_notifications *>(event->data);
  if (!n->text1 || !n->text2) {
    ZORQ_LOG(ZORQ_LOG_ERR, "get notifications: no VM id or no list, nothing filled");
    return -1;
  }
  return zdam_get_notifications(n->text1, *reinterpret_cast<zdam_notification_list *>(n->text2));
}

// The body is only lent to the agent side: the event keeps its pointer and its destructor.
int handle_ac_event(_zorq_event *event) {
  int length;
  if (!pass_through_body(event, "handle_ac_event", &length)) return -1;
  return zdam_acEvent(&vm_zero(), event->data, length);
}

int handle_rtim_report(_zorq_event *event) {
  int length;
  if (!pass_through_body(event, "handle_rtim_report", &length)) return -1;
  return zdam_rtimEvent(&vm_zero(), event->data, length);
}

// The event id is mapped to its EVT_IM type first, so an unknown id gives -1 before the body is
// looked at.
int handle_im_event(_zorq_event *event) {
  uint32_t type;
  switch (event->event_id) {
    case 0x132014: type = EVT_IM_BASELINE_COMPLETE; break;
    case 0x132015: type = EVT_IM_SCAN_FOR_CHANGES_COMPLETE; break;
    case 0x132016: type = EVT_IM_EVENT_FQ; break;
    case 0x132017: type = EVT_IM_PARTIAL_BASELINE_COMPLETE; break;
    default: return -1;
  }
  int length;
  if (!pass_through_body(event, "handle_im_event", &length)) return -1;
  return zdam_imEvent2(&vm_zero(), type, event->data, length);
}

int handle_ac_inv_report(_zorq_event *event) {
  const zorq_ac_inv_report_t *r = static_cast<const zorq_ac_inv_report_t *>(event->data);
  // Only code 12 carries numbers, and n2 goes first: n1=1, n2=2, n3=3 gives "2|1|3". Three 64-bit
  // values with signs, bars and NUL need at most 63 bytes, so 100 are enough. The length passed on
  // leaves out the NUL.
  if (r->code == 12) {
    char text[100];
    snprintf(text, sizeof(text), "%ld|%ld|%ld", static_cast<long>(r->n2), static_cast<long>(r->n1),
             static_cast<long>(r->n3));
    return zdam_ac_inv_report(nullptr, 12, text, static_cast<int>(strlen(text)));
  }
  return zdam_ac_inv_report(nullptr, r->code, nullptr, 0);
}

int handle_suspicious_event(_zorq_event *event) {
  if (!event || !event->data) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Invalid event or event data");
    return -1;
  }
  std::string json =
      zorq_event_convert_feedback_metadata_to_json_string(static_cast<zorq_feedback_metadata *>(event->data));
  // The converter's empty string is taken as failure, so no empty notice is sent.
  if (json.empty()) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Failed to convert feedback to JSON");
    return -1;
  }
  static const ZdAm_VmId host = "0000-0000-0000";
  ZORQ_LOG(ZORQ_LOG_NOTICE, "zdam_suspiciousEvent(%s, %s)", host, json.c_str());
  return zdam_suspiciousEvent(&host, json.c_str());
}
