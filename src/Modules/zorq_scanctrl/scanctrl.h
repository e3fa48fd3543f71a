// Scan control (module 0x47D000): the module context, the scan-control
// objects, the shared scan configurations and the per-VM records.
//
// Lock order: sctrl_mutex, then the engine lock (am_engine_mutex), then the
// top-N cache's own lock. The scheduler's m_timer is never held with any of
// them. sctrl_mutex is held across the synchronous purge sent to the
// real-time hook module, so nothing that module does may come back here.
#ifndef ZORQ_SCANCTRL_H
#define ZORQ_SCANCTRL_H

#include <glib.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "orlx_api.h"
#include "zorq_config.h"
#include "zorq_dispatch.h"
#include "zorq_module_ops.h"
#include "zorq_scanctrl_records.h"
#include "zorq_strsplit.h"

struct zorq_xelo_operations;
struct am_engine_manager;
struct _scanctrl_am_config_info;
struct _zorq_event;

// One engine per configuration in one engine manager.
struct am_engine {
  const char *type_tag;
  _scanctrl_am_config_info *info;  // referenced
  NQHANDLE handle;
  int32_t scan_mode;  // the configuration's
};

// Serialises NQInit, the pattern sharing and NQQuit of the per-configuration
// and per-scan handles.
extern pthread_mutex_t am_engine_mutex;

#define SCANCTRL_MODULE_ID 0x47D000u
#define SCANCTRL_DISPATCHER_ID 0x119000u
#define SCANCTRL_RTHOOK_ID 0x319000u
#define SCANCTRL_MAX_OBJS 8

#define ZORQ_EVENT_RTSCAN_PURGE_ALL_CACHE 0x319003u
#define ZORQ_EVENT_RTSCAN_SCANCTRL_UNLOADED 0xFFFFC08u

// Result codes of a restart.
#define SCTRL_RESTART_CREATE_FAILED 9
#define SCTRL_RESTART_START_FAILED 10
#define SCTRL_RESTART_TABLE_FULL 11

#define SCTRL_STATE_INIT 1
#define SCTRL_STATE_PURGED 2

struct _sctrl_manager;

// One scan-control object. Every field but engine_manager and xelo_enable is
// guarded by sctrl_mutex.
struct _sctrl_obj {
  uint32_t threads;  // events using the object; 32-bit, so it never wraps while in use
  uint8_t shutdown;  // 1 once no longer current
  uint8_t state;     // SCTRL_STATE_*
  am_engine_manager *engine_manager;
  _sctrl_manager *manager;  // set when started
  int32_t xelo_enable;
};

struct _scanctrl_am_config_manager;
struct _scanctrl_am_vm_manager;

// The module context, one per process.
struct _sctrl_manager {
  uint16_t max_objs;
  uint16_t current_index;  // SCANCTRL_MAX_OBJS: none
  uint16_t working_objs;
  _sctrl_obj *objs[SCANCTRL_MAX_OBJS];
  _scanctrl_am_config_manager *m_pconfig_manager;
  _scanctrl_am_vm_manager *m_pvm_manager;
  void *xelo_lib;  // only when the cloud client was loaded by name
  zorq_xelo_operations *xelo_ops;
  void *xelo_handle;
  int32_t xelo_enable;
  uint32_t max_file_scan_size_mb;
  int32_t conf_from_agent;
  std::atomic<uint8_t> shutdown;  // written under sctrl_mutex, read by event threads
};

// A scan configuration kept once, shared by VMs, scans and engines.
struct _scanctrl_am_config_info {
  const char *type_tag;
  zorq_am_config *config;  // owned copy
  int32_t ref;             // atomic only
  am_engine *engine;
  char **scan_dir_array;
  char **exception_file_list;
  char **exception_dir_list;
  char **extlist_ProcessExclude;
  char **extlist_ProcessBlock;
  char **extlist_Process;
  char **mime_typelist_ProcessExclude;
  char **mime_typelist_ProcessBlock;
  char **mime_typelist_Process;
  uint32_t list_options;
};

struct _scanctrl_am_config_manager {
  const char *type_tag;
  GList *m_configlist;  // of _scanctrl_am_config_info, newest first
  int32_t id_counter;
  _sctrl_manager *manager;
};

#define SCANCTRL_VM_SLOTS 168

struct _scanctrl_vm {
  const char *type_tag;
  char uuid[ZORQ_VM_ID_LEN];  // as received: not necessarily NUL-terminated
  int32_t conf_from_agent;
  _scanctrl_am_config_info *realtime[SCANCTRL_VM_SLOTS];  // weekday * 24 + hour, local time
  _scanctrl_am_config_info *manual;
  _scanctrl_am_config_info *schedule;
};

struct _scanctrl_am_vm_manager {
  const char *type_tag;
  GList *m_vmlist;  // of _scanctrl_vm, newest first
  _sctrl_manager *manager;
};

extern "C" {
// Module arguments (storage in scanctrl_shared.cpp, defaults and parsing in
// scanctrl_module.cpp); other files of the module read them, and the module
// exports them (zorq_scanctrl.map).
extern __attribute__((visibility("default"))) int32_t sctrl_max_objs;
extern __attribute__((visibility("default"))) int32_t sctrl_mmap_threshold;
extern __attribute__((visibility("default"))) int32_t sctrl_audit_performance;
extern __attribute__((visibility("default"))) int32_t sctrl_extract_file_count;
extern __attribute__((visibility("default"))) int32_t sctrl_extract_file_ratio;
extern __attribute__((visibility("default"))) int32_t sctrl_extract_file_size;
extern __attribute__((visibility("default"))) int32_t sctrl_active_content_quick;
extern __attribute__((visibility("default"))) int32_t sctrl_debug_kvdt;
extern __attribute__((visibility("default"))) int32_t sctrl_virus_info_count;
extern __attribute__((visibility("default"))) int32_t sctrl_object_info_count;
extern __attribute__((visibility("default"))) int32_t sctrl_error_info_count;
extern __attribute__((visibility("default"))) int32_t sctrl_debug_read_unit;
extern __attribute__((visibility("default"))) int32_t sctrl_orlx_paging_enable;
extern __attribute__((visibility("default"))) int32_t sctrl_nqapix_enable;
extern __attribute__((visibility("default"))) int32_t sctrl_nqapix_telemetry_enable;
extern __attribute__((visibility("default"))) int32_t sctrl_nqapix_telemetry_thread_count;
extern __attribute__((visibility("default"))) int32_t sctrl_nqapix_telemetry_stop_timeout;
extern __attribute__((visibility("default"))) int32_t sctrl_filetype_cache_enable;
extern __attribute__((visibility("default"))) int32_t sctrl_xelo_try_update;
extern __attribute__((visibility("default"))) int32_t sctrl_xelo_ipresolve_mode;
extern __attribute__((visibility("default"))) int32_t sctrl_deep_scan_enable;
extern __attribute__((visibility("default"))) int32_t sctrl_hypersensitive_mode_enabled;
extern __attribute__((visibility("default"))) uint32_t sctrl_suspicious_trigger_type;
extern __attribute__((visibility("default"))) int32_t sctrl_xdr_wave_fields_enabled;
extern __attribute__((visibility("default"))) uint32_t sctrl_process_chain_info_size_threshold_kb;

// Set by notify_stop and stop, never cleared; read by the scheduler and the
// scan road without a lock.
extern std::atomic<int> sctrl_is_going_to_stop;

extern pthread_mutex_t sctrl_mutex;
extern pthread_cond_t sctrl_cond;

// Exported.
__attribute__((visibility("default"))) int scanctrl_send_purge_cache_event(void);
__attribute__((visibility("default"))) void sctrl_scan_report(uint8_t kind, const char *text);
}

// Module operations and arguments.
void parse_arg(const char *args);
void scanctrl_args_reset(void);  // every argument back to its default
void *scanctrl_zorq_module_init(const char *args);
void scanctrl_zorq_module_destroy(void *handle);
int scanctrl_zorq_module_start(void *handle);
int scanctrl_zorq_module_stop(void *handle);
uint32_t scanctrl_zorq_module_interested_event(void);
int scanctrl_zorq_module_receive_event(void *handle, _zorq_event *event, void **out_result, size_t *out_size);
uint32_t scanctrl_zorq_module_id(void);
int scanctrl_zorq_module_notify_stop(void *handle);
// The nine-slot table that get_zorq_operations hands out.
zorq_module_operations *scanctrl_operations(void);

// Scan-control objects; the _locked functions expect sctrl_mutex held.
int scanctrl_restart_sctrl(_sctrl_manager *m);
void sctrl_manager_clean(_sctrl_manager *m);
void sctrl_manager_check_state(_sctrl_manager *m);
// The current object with one more reference, or none (no object, the
// module stopping, or the count at its limit). sctrl_mutex held.
_sctrl_obj *sctrl_obj_take_locked(_sctrl_manager *m);
// Gives back a reference taken above; takes sctrl_mutex and signals
// sctrl_cond when it was the last on a retired object. The references left
// on the object.
uint32_t sctrl_obj_release(_sctrl_obj *obj);
// Tells the dispatcher the scan engine is loaded; 0 or the send's error.
int scanctrl_loaded(void);

// Object operations (engine manager).
_sctrl_obj *sctrl_do_init(int xelo_enable, void *xelo_handle);
int sctrl_do_start(_sctrl_manager *m, _sctrl_obj *obj);
int sctrl_do_stop(_sctrl_obj *obj);
void sctrl_do_end(_sctrl_obj *obj);
am_engine_manager *am_engine_manager_new(int xelo_enable, void *xelo_handle);
void am_engine_manager_delete(am_engine_manager *manager);
const void *am_engine_manager_check(const am_engine_manager *manager);
const void *am_engine_check(const am_engine *engine);
am_engine *am_engine_new(am_engine_manager *manager, _scanctrl_am_config_info *info);
// The caller unlinks the engine from its manager first.
void am_engine_delete(am_engine *engine);
void am_engine_manager_unlink(am_engine_manager *manager, am_engine *engine);
int am_engine_manager_count(am_engine_manager *manager);
// The engine this manager made for info, or none. Scans and clones take
// their engine from the object they hold, never from info->engine, which
// the newest object overwrites.
am_engine *am_engine_manager_find_engine(am_engine_manager *manager, const _scanctrl_am_config_info *info);
int am_vm_engine_manager_start(_scanctrl_am_config_manager *configs, am_engine_manager *manager);
// A scan's own handle on the engine's settings and patterns; 0 or 14.
int am_engine_clone_nqc(NQHANDLE *out, am_engine *engine);
// Version replies attached to the event as its result (passed to it).
int sctrl_get_engine_version(_zorq_event *event);
int sctrl_get_patterns_version(am_engine_manager *manager, _zorq_event *event);
std::string sctrl_engine_version_text(uint32_t major, uint32_t minor, uint32_t build);
// One suspicious-object list file into the engine handle; 0 for a missing file.
int load_brisel_list(NQHANDLE h, const char *path, int type);
// The configuration's settings on the engine's handle.
void am_engine_set_config(_scanctrl_am_config_info *info, am_engine *engine);
// The grey flag the engine gets, and the stored configuration keeps.
inline int32_t sctrl_grey_flag(const zorq_am_config *c) { return c->cfg_spyware ? 255 : 0; }

// "engines.xml".
const char *SetScanEngineVersion(const char *version);
void SetPrevalenceVersion(const char *version);
void WriteEngineVersions(const char *unused);

// Engine telemetry and the extended-scanner switches.
int sctrl_do_start_telemetry(int thread_count, int enable);
int sctrl_do_stop_telemetry(int timeout);
int am_engine_start_telemetry_service(int thread_count, int enable);
int am_engine_stop_telemetry_service(int timeout);
// The texts pass to the caller (free); 0 or the error bits 0x80000001/2/4.
uint32_t am_engine_get_telemetry(uint32_t *scan_flag, uint32_t *disable_reason, bool *enabled, char **metrics,
                                 char **telemetry);
uint32_t sctrl_get_telemetry(uint32_t *scan_flag, uint32_t *disable_reason, bool *enabled, char **metrics,
                             char **telemetry);
// The extended-scanner switch: bit 0 scanning, bit 1 assessment mode.
uint32_t sctrl_nqapix_switch(void);
bool on_nqapix_config_change(const zorq_global_config *global);
bool on_suspicious_event_config_change(const zorq_global_config *global);
extern int32_t final_hypersensitive_mode_enabled;
extern uint32_t final_suspicious_trigger_type;

// Quarantine: the limits of the global configuration, the usage recount.
void quarantine_set_config(const zorq_global_config *global);
void quarantine_check_usage(void);
void quarantine_remove_leftovers(void);

// Global and VM configuration events (sctrl_mutex held).
int scanctrl_zorq_module_handle_global_config_event(void *handle, _zorq_event *event, void **out, size_t *size);
int scanctrl_zorq_module_handle_am_assignment_event(void *handle, _zorq_event *event, void **out, size_t *size);
uint32_t sctrl_get_max_file_scan_size(void);
uint32_t sctrl_set_max_file_scan_size(uint32_t mb);  // the former value
// Exported.
extern "C" __attribute__((visibility("default"))) int final_xdr_wave_fields_enabled;
extern "C" __attribute__((visibility("default"))) uint32_t final_process_chain_info_size_threshold_kb;
// The two words above, read atomically.
int sctrl_final_xdr_wave_fields(void);
uint32_t sctrl_final_process_chain_threshold_kb(void);

// Scan configurations.
_scanctrl_am_config_manager *scanctrl_am_config_manager_new(void);
void scanctrl_am_config_manager_delete(_scanctrl_am_config_manager *manager);
const void *scanctrl_am_config_manager_check(const _scanctrl_am_config_manager *manager);
_scanctrl_am_config_info *scanctrl_am_config_add(_scanctrl_am_config_manager *manager, zorq_am_config *config);
_scanctrl_am_config_info *am_config_info_new(zorq_am_config *config_copy);
void am_config_info_delete(_scanctrl_am_config_info *info);
int32_t am_config_info_ref_inc(_scanctrl_am_config_info *info);
int32_t am_config_info_ref_dec(_scanctrl_am_config_info *info);
const void *am_config_info_check(const _scanctrl_am_config_info *info);
// The release function a scan result carries with its configuration.
void am_config_info_release(void *info);
int32_t zorq_am_config_get_new_id(_scanctrl_am_config_manager *manager);
// Prints an engine handle's settings, "[NQC]" lines on standard output, and
// ends the handle; 0, or -1 when a getter fails (the handle stays then).
int scanctrl_dump_nqc(NQHANDLE engine_handle);
// The dump's text of an engine virus action.
const char *scanctrl_nqc_action_text(int action);

static_assert(sizeof(zorq_vm_profile_query::uuid) == ZORQ_VM_ID_LEN, "a query's VM id is a VM id");

struct zorq_rtscan_filter;
// The real-time scan filter of a configuration (passed to the caller), or
// none; release gives back the caller's reference on info.
zorq_rtscan_filter *generate_rtscan_filter(_scanctrl_am_config_info *info, bool release);
struct zorq_rtscan_config;
// The real-time scan configuration of a VM (passed to the caller), one filter
// per configuration; infos holds n_am_config entries, by index, empty ones
// allowed. Nothing calls it: the real-time scan module builds its own.
zorq_rtscan_config *generate_rtscan_config(const zorq_vm_config *vm, _scanctrl_am_config_info *const *infos);
void rtscan_config_delete(zorq_rtscan_config *config);

// Per-VM records.
_scanctrl_am_vm_manager *scanctrl_am_vm_manager_new(void);
void scanctrl_am_vm_manager_delete(_scanctrl_am_vm_manager *manager);
const void *scanctrl_am_vm_manager_check(const _scanctrl_am_vm_manager *manager);
const void *scanctrl_am_vm_check(const _scanctrl_vm *vm);
_scanctrl_vm *scanctrl_am_vm_new(void);
void *scanctrl_am_vm_delete(_scanctrl_vm *vm);
void clear_vm_config(_scanctrl_vm *vm);
void update_vm_config(_scanctrl_vm *vm);
int scanctrl_am_vm_equal(const _scanctrl_vm *a, const _scanctrl_vm *b);
_scanctrl_vm *scanctrl_am_vm_copy(const _scanctrl_vm *vm);
_scanctrl_vm *scanctrl_am_vm_add(_scanctrl_am_vm_manager *manager, _scanctrl_vm *vm);
// The record of a VM id (48 bytes, need not be NUL-terminated), or none;
// case-blind unless exact.
_scanctrl_vm *scanctrl_am_vm_find(_scanctrl_am_vm_manager *manager, const char *uuid, bool exact);
// Unlinks and deletes the record of a VM id (case-blind); 0, or -1 when none.
int scanctrl_am_vm_remove(_scanctrl_am_vm_manager *manager, const char *uuid);
// The configuration serving a VM (48 id bytes, exact) and profile, with one
// reference the caller releases; none for an unknown VM, profile or slot.
// Takes sctrl_mutex.
_scanctrl_am_config_info *sctrl_am_get_config_info_by_uuid(_sctrl_obj *obj, const char *vm_id, int profile);
// The same, with the engine the held object made for the configuration
// (none when it made none) found under the same hold of sctrl_mutex; the
// engine stays while the configuration is referenced and the object held.
_scanctrl_am_config_info *sctrl_am_get_scan_config(_sctrl_obj *obj, const char *vm_id, int profile, am_engine **engine);

#endif
