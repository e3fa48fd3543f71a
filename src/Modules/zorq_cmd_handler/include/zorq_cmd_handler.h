// The command handler module (0x132000): the agent's command socket, the
// dispatch of its requests and the stored configurations.
//
// Lock order: reload mutex, then configuration mutex; the gate mutex and
// procCmdThreadMutex are leaves (nothing is taken while they are held).
// A command runs with none of them held except as its apply says.
#ifndef ZORQ_CMD_HANDLER_H
#define ZORQ_CMD_HANDLER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <list>
#include <map>
#include <string>

#include <wx/stream.h>

#include "am_global_config.h"
#include "am_status.h"
#include "am_vm_config.h"
#include "zorq_dispatch.h"
#include "zorq_event_record.h"

typedef char ZdAm_VmId[48];

// Both headers travel in the host's byte order, without padding.
#pragma pack(push, 1)
struct ZdAmRqHdr {
  uint32_t version;
  uint32_t seq;
  int32_t code;
  ZdAm_VmId vm_id;
  uint32_t data_len;
  uint32_t flags;  // bit 31 is_global
};
struct ZdAmRspHdr {
  uint32_t seq;
  int32_t rc;
  uint32_t length;
};
#pragma pack(pop)
static_assert(sizeof(ZdAmRqHdr) == 68, "request header is 68 bytes");
static_assert(offsetof(ZdAmRqHdr, seq) == 4, "seq");
static_assert(offsetof(ZdAmRqHdr, code) == 8, "code");
static_assert(offsetof(ZdAmRqHdr, vm_id) == 12, "vm_id");
static_assert(offsetof(ZdAmRqHdr, data_len) == 60, "data_len");
static_assert(offsetof(ZdAmRqHdr, flags) == 64, "flags");
static_assert(sizeof(ZdAmRspHdr) == 12, "response header is 12 bytes");
static_assert(offsetof(ZdAmRspHdr, rc) == 4, "rc");
static_assert(offsetof(ZdAmRspHdr, length) == 8, "length");

// The SAP module's configuration notice (0x564003).
struct zorq_sap_config_notice {
  uint8_t flags;  // bit 7 hash on, 6 MD5, 5 SHA-1, 4 SHA-256
  uint8_t pad1[3];
  uint32_t size_limit_mb;
  uint32_t exclusion_on;
  uint8_t pad12[4];
  const char *exclusion;  // lent for the delivery
};
static_assert(sizeof(zorq_sap_config_notice) == 24, "SAP notice is 24 bytes");
static_assert(offsetof(zorq_sap_config_notice, size_limit_mb) == 4, "size_limit_mb");
static_assert(offsetof(zorq_sap_config_notice, exclusion_on) == 8, "exclusion_on");
static_assert(offsetof(zorq_sap_config_notice, exclusion) == 16, "exclusion");

struct cmd_thread_info {
  std::atomic<int32_t> code;
  uint32_t thread;
  uint64_t createdTime;  // wall clock, ns
  char name[16];
  uint64_t createdMono;  // monotonic, ns: the watchdog's age
};

enum {
  ZORQ_MODULE_ID_DISPATCHER_CMD = 0x119000,
  ZORQ_MODULE_ID_VMSCAN = 0x232000,
  ZORQ_MODULE_ID_RTHOOK = 0x319000,
  ZORQ_MODULE_ID_SAP = 0x564000,
};

extern "C" {
extern std::atomic<int> am_cmd_handler_stop;
}

// The command gate: false (with the line) once the daemon is stopping.
bool should_execute_ipc_command(const char *name);
// Sets the stop flag under the gate's mutex.
void cmd_handler_set_stop();

// The listener; returns when the stop flag is set or the socket fails.
void am_cmd_handler();
// Shuts every tracked connection down and waits up to `wait_ms` for them.
void cmd_handler_stop_connections(int wait_ms);
// A copy of the registry: thread id -> (code, createdTime). Under
// procCmdThreadMutex.
struct cmd_thread_view {
  int32_t code;
  uint64_t createdTime;
  char name[16];
  uint64_t createdMono;
};
std::map<uint32_t, cmd_thread_view> cmd_handler_active_threads();
// This thread's id (gettid on Linux).
uint32_t cmd_handler_thread_id();

// Exported diagnostic (zorq_cmd_handler.map).
extern "C" __attribute__((visibility("default"))) void printRQ(ZdAmRqHdr *hdr);

// `body` is lent; a binary reply (when both out-parameters are given)
// passes to the caller, who frees it.
int do_rq(ZdAmRqHdr *hdr, char *body, unsigned long len, wxOutputStream *text, void **bin, int *bin_len);

int am_set_global_config(ZdaPluginAm::CAmGlobalConfig &config, int *update_needed, int from_agent);
int am_set_vm_config(ZdAm_VmId &vm, ZdaPluginAm::CAmVmConfig &config, int from_agent);
int zdam_reload();
// Codes 1 and 2; `text` receives "UpdateComponent" for code 1 when asked.
int cmd_set_global_config(const char *body, size_t len, wxOutputStream *text);
int cmd_set_vm_config(const char *vm, const char *body, size_t len);
// The result of a request whose body of len bytes is over the wire's limit
// and was not kept: refused with a line (for a document, the line of every
// unreadable document).
int cmd_body_too_large(int code, unsigned long len);
int cmd_timeout_epsec_scan_request();

int build_pattern_softlinks();

// Anti-malware commands; each passes the gate first.
typedef std::list<std::string> zdam_notification_list;
int start_am_scan(ZdAm_VmId &vm, uint32_t profile_type, uint32_t scan_type);
int am_scan_enqueue_scheduled(ZdAm_VmId &vm);
int am_scan_enqueue_manual(ZdAm_VmId &vm);
int im_scan_enqueue_baseline(ZdAm_VmId &vm);
int im_scan_enqueue_incremental(ZdAm_VmId &vm);
int am_scan_cancel(ZdAm_VmId &vm);
int am_stop_vm(ZdAm_VmId &vm);
int am_update_engine();
int am_update_pattern();
int am_delete_vm(ZdAm_VmId &vm);
int am_vmotion_save(ZdAm_VmId &vm);
int am_vmotion_restore(ZdAm_VmId &vm);
// `name` is lent (NUL-terminated).
int am_quarantine_file_restore(ZdAm_VmId &vm, char *name);
int am_quarantine_file_delete(ZdAm_VmId &vm, char *name);
int am_notify(ZdAm_VmId &vm, const char *text, int length);
// Moves the VM's stored texts to the front of `out`.
int zdam_get_notifications(const char *vm, zdam_notification_list &out);
int am_stop_process();
// Always 0 once the gate passed; `answer` is the module's UTF-8 text or "".
int am_recommendation_scan(ZdAm_VmId &vm, int timeout, const std::string &request, std::string &answer);

// Status commands and the command-thread watchdog.
struct cmd_handler_ipc_info_t {
  int64_t numOfActiveCmdThreads;
  int64_t numOfActiveCmdThreadsOverTimeout;
  int32_t shouldRestart;
};
int am_rts_schedule_check();
// `path` is lent, `length` bytes.
int am_get_rts_topn_scanned_files(char *path, int length);
int am_get_rts_topn_busy_process(char *path, int length);
int am_get_rts_topn_dir_path(char *path, int length);
int am_ipc_hang_test();
void get_zorq_ipc_cmd_thread_info(cmd_handler_ipc_info_t &info);
// 0x132013: writes shouldRestart into the sender's result (at least 4 bytes).
int cmd_check_thread_status(_zorq_event *event);
uint64_t cmd_handler_mono_ns();
// Code 7: fills `status` from the modules' type-5 answer; -1 without one.
int am_scan_get_status(ZdAm_VmId &vm, ZdaPluginAm::CAmStatus &status);
// The agent's driver offline reason of the module's word.
int cmd_driver_offline_reason(uint32_t word);

// Code 5: the on-demand sync scan. rc is 0 once called; `response` is the
// JSON report, whose errorCode carries the outcome.
int am_scan_sync_manual(ZdAm_VmId &vm, const std::string &request, std::string &response);

// Code 22: fills `report` from the modules' metrics block; -1 when the
// query could not be made or its result is not a metrics result.
namespace ZdaPluginAm {
class CMetricsEvent;
class CPlatformSpecifiedProcessStatusMetricsEvent;
}  // namespace ZdaPluginAm
int am_get_metrics(ZdaPluginAm::CMetricsEvent &report);
void get_zorq_process_status_metrics(ZdaPluginAm::CPlatformSpecifiedProcessStatusMetricsEvent *section);
// This process's virtual and resident sizes in KiB, from /proc/self/status
// (Linux) or /proc/self/psinfo (Solaris).
enum { ZORQ_PROC_MEM_OK = 0, ZORQ_PROC_MEM_UNREADABLE = 1, ZORQ_PROC_MEM_NO_VALUES = 2 };
int zorq_process_memory_kb(long long *virtual_kb, long long *resident_kb);

// Pass-through commands of the other features' modules (codes 20, 24 to
// 32, 34, 35, 40 to 48). A binary reply passes to the caller (free).
struct cmd_other_reply {
  std::string text;
  void *bin;
  int bin_len;
};
// `body` is lent, `len` bytes.
int cmd_other(int code, ZdAm_VmId &vm, char *body, unsigned long len, cmd_other_reply &reply);

// Secrets in stored form ("$crypto$" + hex); false when encryption fails.
bool cmd_encrypt_secret(const wxString &plain, wxString &stored);
// false when `stored` is not in stored form or does not decrypt.
bool cmd_decrypt_secret(const wxString &stored, wxString &plain);

#endif
