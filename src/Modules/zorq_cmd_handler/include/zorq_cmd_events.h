// The command handler's outgoing side: the client of the agent's two event
// sockets, the detection events and the agent notices.
//
// Lock order: the send lock, and the event queue's mutex, are each a leaf
// besides the log (neither is taken while the other is held); handlers take
// them only through the send functions. Every function here lends its arguments: the
// body bytes are copied (or written) before it returns.
#ifndef ZORQ_CMD_EVENTS_H
#define ZORQ_CMD_EVENTS_H

#include <stddef.h>
#include <stdint.h>

#include "am_events.h"
#include "zorq_cmd_handler.h"
#include "zorq_event_record.h"
#include "zorq_object.h"
#include "zorq_scan.h"

// The event header, in the host's byte order, without padding.
#pragma pack(push, 1)
struct ZdAmEvtHdr {
  uint32_t version;  // always 1
  uint32_t seq;
  uint32_t type;
  ZdAm_VmId vm_id;  // all zero when the event concerns no VM
  uint32_t length;  // body bytes that follow
  uint32_t flags;   // bit 31 is_global
};
#pragma pack(pop)
static_assert(sizeof(ZdAmEvtHdr) == 68, "event header is 68 bytes");
static_assert(offsetof(ZdAmEvtHdr, seq) == 4, "seq");
static_assert(offsetof(ZdAmEvtHdr, type) == 8, "type");
static_assert(offsetof(ZdAmEvtHdr, vm_id) == 12, "vm_id");
static_assert(offsetof(ZdAmEvtHdr, length) == 60, "length");
static_assert(offsetof(ZdAmEvtHdr, flags) == 64, "flags");

enum : uint32_t { ZDAM_EVT_IS_GLOBAL = 0x80000000u };

enum EvtType : uint32_t {
  EVT_AGENT = 1,
  EVT_AM = 2,
  EVT_IM = 3,
  EVT_IM_SCAN_COMPLETE = 4,
  EVT_AC = 7,
  EVT_AC_SCAN_COMPLETE = 8,
  EVT_RTIM = 15,
  EVT_BM = 17,
  EVT_IM_BASELINE_COMPLETE = 18,
  EVT_IM_SCAN_FOR_CHANGES_COMPLETE = 19,
  EVT_IM_EVENT_FQ = 20,
  EVT_IM_PARTIAL_BASELINE_COMPLETE = 21,
  EVT_SUSPICIOUS = 22,
};

// Event socket client. `vm` null: no VM (is_global). `name` "ac" selects
// the application-control socket, anything else the anti-malware one.
// The caller holds the send lock.
int zdam_evt_connect(const char *name);
// > 0 when the header and body were written; 0 when it was not sent yet
// but waits in the socket's queue for the drain (no failure); < 0 when it
// is lost: dropped for want of room, or queued while the module stops
// (abandoned). While events wait, a new one is queued behind them without
// a try.
int zdamipc_evt_sync(const ZdAm_VmId *vm, uint32_t type, const void *body, int length, const char *name);
int do_write(int fd, const void *buffer, int length);
// The queue's own thread, which sends what waits, in order, retrying each
// socket every second; a failing drain is reported at most once a minute.
// Started by the module's start.
void zdam_evt_start();
// From here on no write waits for room and no connect is retried.
void zdam_evt_notify_stop();
// Ends the queue's thread without waiting on the agent and logs how many
// events were never sent.
void zdam_evt_stop();
// Stops as above when that was not done, and empties the queues.
void zdam_evt_destroy();

int zdam_agentEvent(const ZdAm_VmId *vm, const char *text, const char *name);
int zdam_agentSysEvent(const char *text);
int zdam_amEvent(const ZdAm_VmId *vm, ZdaPluginAm::CSqlAmEvent &event);
int zdam_bmEvent(const ZdAm_VmId *vm, ZdaPluginAm::CSqlMolvaneEvent &event);
int zdam_imEvents(const ZdAm_VmId *vm, ZdaCore::XMLObject &entity);
int zdam_im_scan_complete(const ZdAm_VmId *vm);
int zdam_ac_scan_complete(const ZdAm_VmId *vm);
int zdam_acEvent(const ZdAm_VmId *vm, const void *data, int length);
int zdam_rtimEvent(const ZdAm_VmId *vm, const void *data, int length);
int zdam_imEvent2(const ZdAm_VmId *vm, uint32_t type, const void *data, int length);
int zdam_ac_inv_report(const ZdAm_VmId *vm, uint32_t type, const void *data, int length);
int zdam_suspiciousEvent(const ZdAm_VmId *vm, const char *json);

// Detection events.
int convert_scan_action(int code, int profile_type);
int convert_am_event(const zorq_scan_result *result, const zorq_scan_virus_info *detection, ZdAm_VmId &vm,
                     ZdaPluginAm::CSqlAmEvent &event);
int convert_bm_event(const zorq_bm_report_event_t *report, ZdAm_VmId &vm, ZdaPluginAm::CSqlMolvaneEvent &event);
int handle_am_event(_zorq_event *event);
int handle_bm_report(_zorq_event *event);

// The inventory report of 0x132010.
struct zorq_ac_inv_report_t {
  uint32_t code;
  uint8_t pad4[4];
  int64_t n1;
  int64_t n2;
  int64_t n3;
};
static_assert(sizeof(zorq_ac_inv_report_t) == 32, "inventory report is 32 bytes");
static_assert(offsetof(zorq_ac_inv_report_t, n1) == 8, "n1");
static_assert(offsetof(zorq_ac_inv_report_t, n3) == 24, "n3");

// Agent notices and forwarded events.
int convert_agent_event(const _zorq_event *event, ZdAm_VmId &vm, char *text, size_t text_size);
// Moves payload, size and destructor into a new event to `destination`;
// the payload passes (freed also on failure).
int forward_event_to_module(uint32_t destination, uint32_t event_id, void *payload, uint64_t size,
                            zorq_free_func destructor);
int handle_agent_event(_zorq_event *event);
int handle_qtn_full_event(_zorq_event *event);
int handle_hc_cat_common_event(_zorq_event *event);
// Releases the event (the sender left its reference): call it at most once.
int handle_xelo_connection_event(_zorq_event *event);
int handle_zdam_get_notification_event(_zorq_event *event);
int handle_ac_event(_zorq_event *event);
int handle_ac_inv_report(_zorq_event *event);
int handle_rtim_report(_zorq_event *event);
int handle_im_event(_zorq_event *event);
int handle_suspicious_event(_zorq_event *event);

// The notice builders, exported (zorq_cmd_handler.map).
extern "C" {
__attribute__((visibility("default"))) int issue_agent_event_xelo_server_connected(const char *server);
__attribute__((visibility("default"))) int issue_agent_event_xelo_server_disconnected(const char *server,
                                                                                      const char *message);
__attribute__((visibility("default"))) int issue_agent_event_hc_cat_common(int code, const char *text);
__attribute__((visibility("default"))) int issue_agent_event_vm_qtn_full(const char *vm, uint64_t used_kib,
                                                                         uint64_t limit_mib, uint64_t file_size);
__attribute__((visibility("default"))) int issue_agent_event_sys_qtn_full(const char *vm, uint64_t used_kib,
                                                                          uint64_t limit_mib, uint64_t file_size);
__attribute__((visibility("default"))) int issue_agent_event(const char *vm_id, const char *text);
}

#endif
