// Conversion of the agent's global and VM documents into the framework's
// configuration records, the suspicious-object list files and the
// on-demand scan JSON.
//
// Locking: the conversions take no lock of their own. The caller holds the
// configuration lock from the first conversion to the last, since
// zorq_ipc_conn_timeout and the CPU label are module-wide values that a
// global conversion writes and a VM conversion reads.
//
// Ownership: every returned record or text passes to the caller, who frees
// it with the framework's free functions (records) or free() (texts).
#ifndef ZORQ_CMD_CONVERT_H
#define ZORQ_CMD_CONVERT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "am_global_config.h"
#include "am_vm_config.h"
#include "zorq_cmd_action.h"
#include "zorq_config.h"
#include "zorq_scan.h"

// Module-wide values. zorq_ipc_conn_timeout is the command-thread
// watchdog's time-out in seconds (600 until a global configuration sets a
// value of at least 1); zorq_custom_ipc_conn_timeout is the module argument
// "custom_ipc_conn_timeout" (0: none), which wins over the document.
int zorq_ipc_conn_timeout_get();
void zorq_custom_ipc_conn_timeout_set(int seconds);
// The CPU label of the last global configuration ("UL" before the first).
std::string zorq_cpu_label_get();

// Lookups in a document.
ZdaCore::XMLObject *find_idobject(const ZdaCore::XMLObjectList &list, int id);
int get_idobject_index(const ZdaCore::XMLObjectList &list, int id);
int count_idobject(const ZdaCore::XMLObjectList &list);
// The items text as UTF-8; false when no element has the id.
bool find_items(const ZdaCore::XMLObjectList &list, int id, std::string *items);
bool find_dir_items(const ZdaPluginAm::CAmScanDirectoryLists &list, int id, std::string *items);
bool get_hour_of_week(const ZdaCore::CSchedules &schedules, int id, std::string *hours);

// NULL on failure, with the partial record freed. `changed` is set to 1
// when a suspicious-object list file changed (zorq_cmd_brisel.h), else
// left alone; `lists_written`, when given, whether both list files are as
// the document has them.
zorq_global_config *convert_global_config(ZdaPluginAm::CAmGlobalConfig &doc, int from_agent, int *changed,
                                          bool *lists_written = nullptr);
zorq_vm_config *convert_vm_config(const char *vm_id, ZdaPluginAm::CAmVmConfig &doc, int from_agent);
zorq_am_config *convert_am_config(ZdaPluginAm::CAmVmConfig &doc, ZdaPluginAm::CAmConfig &element);
// `priorities`: 168 hour claims, 127 for none. 0 or -1.
int convert_am_assignment(ZdaPluginAm::CAmVmConfig &doc, ZdaPluginAm::CAmAssignment &assignment,
                          zorq_am_assignment *target, int8_t priorities[168]);
int compact_vm_config(zorq_vm_config *record);
// The scan-cache key text of a scan configuration: its XML without the
// attributes that change no verdict.
std::string normalise_am_config(ZdaPluginAm::CAmConfig &element);
void get_active_features(const ZdaCore::CFeatures &features, std::vector<std::string> &names);
int parse_xelo_servers(zorq_global_config *record, const char *text);

// On-demand scan JSON. 0 or -1; what was stored stays with the request.
int convert_ods_sync_request(zorq_ods_sync_request *request, const char *text);
// A malloc'd report text ("" when the JSON object cannot be made).
char *convert_ods_sync_report(int rc, const zorq_ods_sync_request *request, const zorq_ods_sync_response *response);

#endif
