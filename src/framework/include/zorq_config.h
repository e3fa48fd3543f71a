// Configuration records that the command handler builds from the agent's XML
// and every module reads in place: the global record, the per-VM record and
// its scan configurations. Modules outside the system read the same memory,
// so every offset is fixed (natural alignment, LP64). Texts are owned by
// their record unless a comment says otherwise; NULL means "not set".
#ifndef ZORQ_CONFIG_H
#define ZORQ_CONFIG_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

// A proxy entry, embedded in the global record; its texts belong to that
// record.
typedef struct zorq_proxy_config {
  int32_t enabled;  // 1 when the named proxy entry exists
  int32_t type;     // the entry's protocol value
  int32_t port;
  int32_t auth;  // 1 when the entry has a user name
  char *host;
  char *user;
  char *password;  // secret: never logged, cleansed before it is freed
} zorq_proxy_config;

static_assert(sizeof(zorq_proxy_config) == 40, "proxy record is 40 bytes");
static_assert(offsetof(zorq_proxy_config, type) == 4, "type");
static_assert(offsetof(zorq_proxy_config, port) == 8, "port");
static_assert(offsetof(zorq_proxy_config, auth) == 12, "auth");
static_assert(offsetof(zorq_proxy_config, host) == 16, "host");
static_assert(offsetof(zorq_proxy_config, user) == 24, "user");
static_assert(offsetof(zorq_proxy_config, password) == 32, "password");

// enabled_features: one bit per agent feature from the most significant bit
// down. Readers and writers use these masks, never bit-fields, whose order
// differs between compilers.
#define ZORQ_FEATURE_AC (UINT64_C(1) << 63)
#define ZORQ_FEATURE_AM (UINT64_C(1) << 62)
#define ZORQ_FEATURE_DPI (UINT64_C(1) << 61)
#define ZORQ_FEATURE_FW (UINT64_C(1) << 60)
#define ZORQ_FEATURE_ICAP (UINT64_C(1) << 59)
#define ZORQ_FEATURE_IM (UINT64_C(1) << 58)
#define ZORQ_FEATURE_LI (UINT64_C(1) << 57)
#define ZORQ_FEATURE_RELAY (UINT64_C(1) << 56)
#define ZORQ_FEATURE_SAP (UINT64_C(1) << 55)
#define ZORQ_FEATURE_DVQ (UINT64_C(1) << 54)
#define ZORQ_FEATURE_SENSOR (UINT64_C(1) << 53)

typedef struct zorq_global_config {
  int32_t xelo_enable;
  int32_t n_xelo_server;
  char **xelo_servers;  // n_xelo_server owned texts (writers add a NULL slot)
  int32_t global_server_enable;
  int32_t disable_verify_peer;
  char *xelo_global_server;
  int32_t proxy_enable;
  int32_t reserved36;
  char *proxy_addr;
  int32_t proxy_port;
  int32_t proxy_auth_enable;
  char *proxy_auth_user;
  char *proxy_auth_pass;  // secret
  union {
    char *manager_guid;
    char *zdm_guid;
  };
  char *agent_guid;
  int32_t max_quarantined_space_mb;
  int32_t max_guest_quarantined_space_mb;
  int32_t max_quarantined_file_size_b;
  uint32_t max_file_scan_size_mb;
  int32_t max_concurrent_scans;
  union {
    int32_t conf_from_agent;  // 1 just sent by the agent, 0 re-applied from the stored files
    int32_t from_agent;
  };
  int32_t host_id;
  char *host_guid;
  char *host_name;
  int32_t tenant_id;
  char *tenant_guid;
  char *tenant_name;
  char *company_id;
  uint8_t sap_feature_on;
  uint8_t pad169[7];
  uint8_t reserved176[8];
  // Engine-extension settings.
  int32_t nqapix_scan_enabled;
  int32_t nqapix_assessment_mode;
  int32_t white_parent_process_enabled;
  int32_t fetch_pattern_with_new_xuid;
  char *vantor_server;
  zorq_proxy_config vantor_proxy;
  uint64_t enabled_features;  // ZORQ_FEATURE_*
  char *database_key;         // secret
  char *agent_version;
  int32_t write_deferred_scan;
  uint8_t im_realtime;
  uint8_t container_file_on_access_scan;
  int32_t thread_pool_mode;  // 0 when not 0, 1 or 2
  int32_t driver_fallback;
  uint8_t multi_thread_scan;
  int32_t multi_thread_scan_count;
  int32_t agent_hardening;
  char *agent_harden_password;  // secret
  int32_t pattern_ring_paused;
  int32_t event_source_mode;  // -1 when not -1, 0, 1 or 2
  char *fyq_host_guid;
  char *fyq_tenant_guid;
  char *fyq_inv_url;
  char *fyq_hardcode_device_key;  // secret
  char *fyq_device_key;           // secret
  char *fyq_backend_url;
  char *fyq_device_id;
  char *fyq_server_key;  // secret
  uint8_t fyq_is_spc;
  char *fast_track_status;
  int64_t fast_track_duration;
  int64_t fast_track_upload_interval;
  int64_t fast_track_start_time;
  char *skip_fs_types_rt;
  zorq_proxy_config zdm_proxy;
  char *cpu_usage;
  int32_t cpu_label_code;  // 3 "EL", 2 "L", 1 otherwise
  int32_t wildcard_exclusion_enabled;
  char *sys_root_ca;
  int32_t enable_auto_purge_quarantined_folder;
  int32_t hyper_sensitive_mode_enabled;
  int32_t suspicious_trigger_type;
  uint8_t reserved508[4];
} zorq_global_config;

static_assert(sizeof(zorq_global_config) == 512, "global configuration is 512 bytes");
static_assert(offsetof(zorq_global_config, n_xelo_server) == 4, "n_xelo_server");
static_assert(offsetof(zorq_global_config, xelo_servers) == 8, "xelo_servers");
static_assert(offsetof(zorq_global_config, global_server_enable) == 16, "global_server_enable");
static_assert(offsetof(zorq_global_config, disable_verify_peer) == 20, "disable_verify_peer");
static_assert(offsetof(zorq_global_config, xelo_global_server) == 24, "xelo_global_server");
static_assert(offsetof(zorq_global_config, proxy_enable) == 32, "proxy_enable");
static_assert(offsetof(zorq_global_config, reserved36) == 36, "reserved36");
static_assert(offsetof(zorq_global_config, proxy_addr) == 40, "proxy_addr");
static_assert(offsetof(zorq_global_config, proxy_port) == 48, "proxy_port");
static_assert(offsetof(zorq_global_config, proxy_auth_enable) == 52, "proxy_auth_enable");
static_assert(offsetof(zorq_global_config, proxy_auth_user) == 56, "proxy_auth_user");
static_assert(offsetof(zorq_global_config, proxy_auth_pass) == 64, "proxy_auth_pass");
static_assert(offsetof(zorq_global_config, manager_guid) == 72, "manager_guid");
static_assert(offsetof(zorq_global_config, agent_guid) == 80, "agent_guid");
static_assert(offsetof(zorq_global_config, max_quarantined_space_mb) == 88, "max_quarantined_space_mb");
static_assert(offsetof(zorq_global_config, max_guest_quarantined_space_mb) == 92, "max_guest_quarantined_space_mb");
static_assert(offsetof(zorq_global_config, max_quarantined_file_size_b) == 96, "max_quarantined_file_size_b");
static_assert(offsetof(zorq_global_config, max_file_scan_size_mb) == 100, "max_file_scan_size_mb");
static_assert(offsetof(zorq_global_config, max_concurrent_scans) == 104, "max_concurrent_scans");
static_assert(offsetof(zorq_global_config, conf_from_agent) == 108, "conf_from_agent");
static_assert(offsetof(zorq_global_config, host_id) == 112, "host_id");
static_assert(offsetof(zorq_global_config, host_guid) == 120, "host_guid");
static_assert(offsetof(zorq_global_config, host_name) == 128, "host_name");
static_assert(offsetof(zorq_global_config, tenant_id) == 136, "tenant_id");
static_assert(offsetof(zorq_global_config, tenant_guid) == 144, "tenant_guid");
static_assert(offsetof(zorq_global_config, tenant_name) == 152, "tenant_name");
static_assert(offsetof(zorq_global_config, company_id) == 160, "company_id");
static_assert(offsetof(zorq_global_config, sap_feature_on) == 168, "sap_feature_on");
static_assert(offsetof(zorq_global_config, reserved176) == 176, "reserved176");
static_assert(offsetof(zorq_global_config, nqapix_scan_enabled) == 184, "nqapix_scan_enabled");
static_assert(offsetof(zorq_global_config, nqapix_assessment_mode) == 188, "nqapix_assessment_mode");
static_assert(offsetof(zorq_global_config, white_parent_process_enabled) == 192, "white_parent_process_enabled");
static_assert(offsetof(zorq_global_config, fetch_pattern_with_new_xuid) == 196, "fetch_pattern_with_new_xuid");
static_assert(offsetof(zorq_global_config, vantor_server) == 200, "vantor_server");
static_assert(offsetof(zorq_global_config, vantor_proxy) == 208, "vantor_proxy");
static_assert(offsetof(zorq_global_config, enabled_features) == 248, "enabled_features");
static_assert(offsetof(zorq_global_config, database_key) == 256, "database_key");
static_assert(offsetof(zorq_global_config, agent_version) == 264, "agent_version");
static_assert(offsetof(zorq_global_config, write_deferred_scan) == 272, "write_deferred_scan");
static_assert(offsetof(zorq_global_config, im_realtime) == 276, "im_realtime");
static_assert(offsetof(zorq_global_config, container_file_on_access_scan) == 277, "container_file_on_access_scan");
static_assert(offsetof(zorq_global_config, thread_pool_mode) == 280, "thread_pool_mode");
static_assert(offsetof(zorq_global_config, driver_fallback) == 284, "driver_fallback");
static_assert(offsetof(zorq_global_config, multi_thread_scan) == 288, "multi_thread_scan");
static_assert(offsetof(zorq_global_config, multi_thread_scan_count) == 292, "multi_thread_scan_count");
static_assert(offsetof(zorq_global_config, agent_hardening) == 296, "agent_hardening");
static_assert(offsetof(zorq_global_config, agent_harden_password) == 304, "agent_harden_password");
static_assert(offsetof(zorq_global_config, pattern_ring_paused) == 312, "pattern_ring_paused");
static_assert(offsetof(zorq_global_config, event_source_mode) == 316, "event_source_mode");
static_assert(offsetof(zorq_global_config, fyq_host_guid) == 320, "fyq_host_guid");
static_assert(offsetof(zorq_global_config, fyq_tenant_guid) == 328, "fyq_tenant_guid");
static_assert(offsetof(zorq_global_config, fyq_inv_url) == 336, "fyq_inv_url");
static_assert(offsetof(zorq_global_config, fyq_hardcode_device_key) == 344, "fyq_hardcode_device_key");
static_assert(offsetof(zorq_global_config, fyq_device_key) == 352, "fyq_device_key");
static_assert(offsetof(zorq_global_config, fyq_backend_url) == 360, "fyq_backend_url");
static_assert(offsetof(zorq_global_config, fyq_device_id) == 368, "fyq_device_id");
static_assert(offsetof(zorq_global_config, fyq_server_key) == 376, "fyq_server_key");
static_assert(offsetof(zorq_global_config, fyq_is_spc) == 384, "fyq_is_spc");
static_assert(offsetof(zorq_global_config, fast_track_status) == 392, "fast_track_status");
static_assert(offsetof(zorq_global_config, fast_track_duration) == 400, "fast_track_duration");
static_assert(offsetof(zorq_global_config, fast_track_upload_interval) == 408, "fast_track_upload_interval");
static_assert(offsetof(zorq_global_config, fast_track_start_time) == 416, "fast_track_start_time");
static_assert(offsetof(zorq_global_config, skip_fs_types_rt) == 424, "skip_fs_types_rt");
static_assert(offsetof(zorq_global_config, zdm_proxy) == 432, "zdm_proxy");
static_assert(offsetof(zorq_global_config, cpu_usage) == 472, "cpu_usage");
static_assert(offsetof(zorq_global_config, cpu_label_code) == 480, "cpu_label_code");
static_assert(offsetof(zorq_global_config, wildcard_exclusion_enabled) == 484, "wildcard_exclusion_enabled");
static_assert(offsetof(zorq_global_config, sys_root_ca) == 488, "sys_root_ca");
static_assert(offsetof(zorq_global_config, enable_auto_purge_quarantined_folder) == 496,
              "enable_auto_purge_quarantined_folder");
static_assert(offsetof(zorq_global_config, hyper_sensitive_mode_enabled) == 500, "hyper_sensitive_mode_enabled");
static_assert(offsetof(zorq_global_config, suspicious_trigger_type) == 504, "suspicious_trigger_type");
static_assert(offsetof(zorq_global_config, reserved508) == 508, "reserved508");

// Scan flags of zorq_am_config.flags that the framework names; the other
// bits are engine scan flags handed on as they are.
#define SFLAG_ACTIVE_SCAN (1u << 0)
#define SFLAG_EXPAND_LITE (1u << 6)
#define SFLAG_EXTRACT_ARCHIVE (1u << 8)
#define SFLAG_PROCESS_ALL_FILE (1u << 11)

// zorq_am_config.hash_flags: file-hash settings.
#define ZORQ_AM_HASH_ENABLED 0x80u
#define ZORQ_AM_HASH_MD5 0x40u
#define ZORQ_AM_HASH_SHA1 0x20u
#define ZORQ_AM_HASH_SHA256 0x10u

// zorq_am_config.list_option.
#define ZORQ_AM_LIST_ARCHIVE_BY_EXTLIST 0x1  // archive members limited to extlist_Process
#define ZORQ_AM_LIST_WILDCARD 0x2            // the three extension lists are wildcard patterns

// Behaviour-monitor settings embedded in the scan configuration.
typedef struct zorq_am_bm_config {
  int32_t enabled;
  int32_t report_enabled;
  int32_t action;  // 255 = none
  int32_t action_set;
  int32_t path_exclusion_enabled;
  char *path_exclusion;  // owned
  int32_t detection_level;
  int32_t prevention_level;
} zorq_am_bm_config;

static_assert(sizeof(zorq_am_bm_config) == 40, "behaviour-monitor settings are 40 bytes");
static_assert(offsetof(zorq_am_bm_config, path_exclusion) == 24, "path_exclusion");

typedef struct zorq_am_config {
  int32_t config_id;
  int8_t list_allow_blank_item;
  char *extlist_ArchProcessExclude;
  char *extlist_ArchProcessBlock;
  char *extlist_ArchProcess;
  char *extlist_ProcessExclude;
  char *extlist_ProcessBlock;
  char *extlist_Process;
  char *scan_dir_list;
  char *exception_file_list;
  char *exception_dir_list;
  char *exception_proc_list;
  int32_t exception_proc_wildcard_enabled;
  uint32_t flags;  // SFLAG_* and engine scan flags
  int32_t scanlayer_decompress;
  int32_t scanlayer_msg;
  int32_t scanlayer_ole;
  int32_t scanlayer_rtf;
  int32_t extract_file_count;
  int32_t extract_file_ratio;
  int32_t extract_file_size;
  int32_t cfg_spyware;
  int32_t cfg_greyarea;
  int32_t cfg_product_id;
  int32_t cfg_PETrapSensitivity;
  int8_t cfg_ScriptPatternOption;
  int8_t cfg_MailTrap;
  int8_t cfg_aggressive;
  // Engine paths: constant texts or texts the record does not own.
  const char *path_hospital;
  const char *path_tmp;
  const char *path_extract;
  const char *path_log;
  uint16_t heuristic_level;
  uint32_t memory_decompress_size;
  int32_t verbose_level;
  int16_t active_action_enable;
  int16_t action_1st;
  int16_t action_2nd;
  int16_t action_other;
  int16_t action_generic;
  uint8_t action_1st_by_type[17];
  uint8_t action_2nd_by_type[17];
  int8_t cfg_scanole;
  int8_t cfg_scanole_exploit;
  int8_t cfg_scan_network_directory;
  int8_t cpu_limit;
  int32_t cpu_usage_level;
  int32_t list_option;  // ZORQ_AM_LIST_*
  int32_t scan_mode;
  char *text248;
  char *text256;
  char *text264;
  char *mime_typelist_ProcessExclude;
  char *mime_typelist_ProcessBlock;
  char *mime_typelist_Process;
  int32_t cfg_orlx_detection_level;
  int32_t cfg_orlx_prevention_level;
  int32_t cfg_orlx_rule_exclusion_enabled;
  char *cfg_orlx_rule_exclusion;
  int32_t cfg_orlx_aggressive_level;
  uint8_t action_orlx_aggressive_level[4];
  uint8_t action2_orlx_aggressive_level[4];  // 255 = none
  uint8_t overwrite_cdf_act;
  uint8_t overwrite_udf_act;
  int32_t soDetectionEnabled;
  int32_t soSubmissionEnabled;
  uint8_t hash_flags;  // ZORQ_AM_HASH_*
  uint32_t maxHashFileSizeMB;
  zorq_am_bm_config bmConfig;
  char *cfg_orlx_rule_exclusion2;
} zorq_am_config;

static_assert(sizeof(zorq_am_config) == 400, "scan configuration is 400 bytes");
static_assert(offsetof(zorq_am_config, list_allow_blank_item) == 4, "list_allow_blank_item");
static_assert(offsetof(zorq_am_config, extlist_ArchProcessExclude) == 8, "extlist_ArchProcessExclude");
static_assert(offsetof(zorq_am_config, extlist_ArchProcessBlock) == 16, "extlist_ArchProcessBlock");
static_assert(offsetof(zorq_am_config, extlist_ArchProcess) == 24, "extlist_ArchProcess");
static_assert(offsetof(zorq_am_config, extlist_ProcessExclude) == 32, "extlist_ProcessExclude");
static_assert(offsetof(zorq_am_config, extlist_ProcessBlock) == 40, "extlist_ProcessBlock");
static_assert(offsetof(zorq_am_config, extlist_Process) == 48, "extlist_Process");
static_assert(offsetof(zorq_am_config, scan_dir_list) == 56, "scan_dir_list");
static_assert(offsetof(zorq_am_config, exception_file_list) == 64, "exception_file_list");
static_assert(offsetof(zorq_am_config, exception_dir_list) == 72, "exception_dir_list");
static_assert(offsetof(zorq_am_config, exception_proc_list) == 80, "exception_proc_list");
static_assert(offsetof(zorq_am_config, exception_proc_wildcard_enabled) == 88, "exception_proc_wildcard_enabled");
static_assert(offsetof(zorq_am_config, flags) == 92, "flags");
static_assert(offsetof(zorq_am_config, scanlayer_decompress) == 96, "scanlayer_decompress");
static_assert(offsetof(zorq_am_config, scanlayer_msg) == 100, "scanlayer_msg");
static_assert(offsetof(zorq_am_config, scanlayer_ole) == 104, "scanlayer_ole");
static_assert(offsetof(zorq_am_config, scanlayer_rtf) == 108, "scanlayer_rtf");
static_assert(offsetof(zorq_am_config, extract_file_count) == 112, "extract_file_count");
static_assert(offsetof(zorq_am_config, extract_file_ratio) == 116, "extract_file_ratio");
static_assert(offsetof(zorq_am_config, extract_file_size) == 120, "extract_file_size");
static_assert(offsetof(zorq_am_config, cfg_spyware) == 124, "cfg_spyware");
static_assert(offsetof(zorq_am_config, cfg_greyarea) == 128, "cfg_greyarea");
static_assert(offsetof(zorq_am_config, cfg_product_id) == 132, "cfg_product_id");
static_assert(offsetof(zorq_am_config, cfg_PETrapSensitivity) == 136, "cfg_PETrapSensitivity");
static_assert(offsetof(zorq_am_config, cfg_ScriptPatternOption) == 140, "cfg_ScriptPatternOption");
static_assert(offsetof(zorq_am_config, cfg_MailTrap) == 141, "cfg_MailTrap");
static_assert(offsetof(zorq_am_config, cfg_aggressive) == 142, "cfg_aggressive");
static_assert(offsetof(zorq_am_config, path_hospital) == 144, "path_hospital");
static_assert(offsetof(zorq_am_config, path_tmp) == 152, "path_tmp");
static_assert(offsetof(zorq_am_config, path_extract) == 160, "path_extract");
static_assert(offsetof(zorq_am_config, path_log) == 168, "path_log");
static_assert(offsetof(zorq_am_config, heuristic_level) == 176, "heuristic_level");
static_assert(offsetof(zorq_am_config, memory_decompress_size) == 180, "memory_decompress_size");
static_assert(offsetof(zorq_am_config, verbose_level) == 184, "verbose_level");
static_assert(offsetof(zorq_am_config, active_action_enable) == 188, "active_action_enable");
static_assert(offsetof(zorq_am_config, action_1st) == 190, "action_1st");
static_assert(offsetof(zorq_am_config, action_2nd) == 192, "action_2nd");
static_assert(offsetof(zorq_am_config, action_other) == 194, "action_other");
static_assert(offsetof(zorq_am_config, action_generic) == 196, "action_generic");
static_assert(offsetof(zorq_am_config, action_1st_by_type) == 198, "action_1st_by_type");
static_assert(offsetof(zorq_am_config, action_2nd_by_type) == 215, "action_2nd_by_type");
static_assert(offsetof(zorq_am_config, cfg_scanole) == 232, "cfg_scanole");
static_assert(offsetof(zorq_am_config, cfg_scanole_exploit) == 233, "cfg_scanole_exploit");
static_assert(offsetof(zorq_am_config, cfg_scan_network_directory) == 234, "cfg_scan_network_directory");
static_assert(offsetof(zorq_am_config, cpu_limit) == 235, "cpu_limit");
static_assert(offsetof(zorq_am_config, cpu_usage_level) == 236, "cpu_usage_level");
static_assert(offsetof(zorq_am_config, list_option) == 240, "list_option");
static_assert(offsetof(zorq_am_config, scan_mode) == 244, "scan_mode");
static_assert(offsetof(zorq_am_config, text248) == 248, "text248");
static_assert(offsetof(zorq_am_config, text256) == 256, "text256");
static_assert(offsetof(zorq_am_config, text264) == 264, "text264");
static_assert(offsetof(zorq_am_config, mime_typelist_ProcessExclude) == 272, "mime_typelist_ProcessExclude");
static_assert(offsetof(zorq_am_config, mime_typelist_ProcessBlock) == 280, "mime_typelist_ProcessBlock");
static_assert(offsetof(zorq_am_config, mime_typelist_Process) == 288, "mime_typelist_Process");
static_assert(offsetof(zorq_am_config, cfg_orlx_detection_level) == 296, "cfg_orlx_detection_level");
static_assert(offsetof(zorq_am_config, cfg_orlx_prevention_level) == 300, "cfg_orlx_prevention_level");
static_assert(offsetof(zorq_am_config, cfg_orlx_rule_exclusion_enabled) == 304, "cfg_orlx_rule_exclusion_enabled");
static_assert(offsetof(zorq_am_config, cfg_orlx_rule_exclusion) == 312, "cfg_orlx_rule_exclusion");
static_assert(offsetof(zorq_am_config, cfg_orlx_aggressive_level) == 320, "cfg_orlx_aggressive_level");
static_assert(offsetof(zorq_am_config, action_orlx_aggressive_level) == 324, "action_orlx_aggressive_level");
static_assert(offsetof(zorq_am_config, action2_orlx_aggressive_level) == 328, "action2_orlx_aggressive_level");
static_assert(offsetof(zorq_am_config, overwrite_cdf_act) == 332, "overwrite_cdf_act");
static_assert(offsetof(zorq_am_config, overwrite_udf_act) == 333, "overwrite_udf_act");
static_assert(offsetof(zorq_am_config, soDetectionEnabled) == 336, "soDetectionEnabled");
static_assert(offsetof(zorq_am_config, soSubmissionEnabled) == 340, "soSubmissionEnabled");
static_assert(offsetof(zorq_am_config, hash_flags) == 344, "hash_flags");
static_assert(offsetof(zorq_am_config, maxHashFileSizeMB) == 348, "maxHashFileSizeMB");
static_assert(offsetof(zorq_am_config, bmConfig) == 352, "bmConfig");
static_assert(offsetof(zorq_am_config, bmConfig.report_enabled) == 356, "bm report_enabled");
static_assert(offsetof(zorq_am_config, bmConfig.action) == 360, "bm action");
static_assert(offsetof(zorq_am_config, bmConfig.action_set) == 364, "bm action_set");
static_assert(offsetof(zorq_am_config, bmConfig.path_exclusion_enabled) == 368, "bm path_exclusion_enabled");
static_assert(offsetof(zorq_am_config, bmConfig.path_exclusion) == 376, "bm path_exclusion");
static_assert(offsetof(zorq_am_config, bmConfig.detection_level) == 384, "bm detection_level");
static_assert(offsetof(zorq_am_config, bmConfig.prevention_level) == 388, "bm prevention_level");
static_assert(offsetof(zorq_am_config, cfg_orlx_rule_exclusion2) == 392, "cfg_orlx_rule_exclusion2");

// Which configuration applies when: indexes into the VM's array, -1 none.
typedef struct zorq_am_assignment {
  int8_t schedule_scan_index;
  int8_t manual_scan_index;
  int8_t realtime_scan_index[168];  // day of week (0 Sunday) * 24 + hour
} zorq_am_assignment;

static_assert(sizeof(zorq_am_assignment) == 170, "assignment is 170 bytes");
static_assert(offsetof(zorq_am_assignment, manual_scan_index) == 1, "manual_scan_index");
static_assert(offsetof(zorq_am_assignment, realtime_scan_index) == 2, "realtime_scan_index");

typedef struct zorq_sensor_config {
  int32_t sensor_indicator_enabled;  // non-zero: sensor on
  int32_t sensor_activity_enabled;
  int32_t calculate_all_file_hashes_enabled;
  int32_t activity_data_format;
  int32_t activity_debug_mode;
  int32_t reserved20;
  char *filtering_rules_override;  // owned
  int32_t q7_udso_enabled;
  int32_t h4pr_ioc_enabled;
  int32_t file_chmod_event_enabled;
  int32_t file_delete_event_enabled;
  int32_t file_types_all_supported;
  int32_t reserved52;
} zorq_sensor_config;

static_assert(sizeof(zorq_sensor_config) == 56, "sensor settings are 56 bytes");
static_assert(offsetof(zorq_sensor_config, sensor_activity_enabled) == 4, "sensor_activity_enabled");
static_assert(offsetof(zorq_sensor_config, calculate_all_file_hashes_enabled) == 8,
              "calculate_all_file_hashes_enabled");
static_assert(offsetof(zorq_sensor_config, activity_data_format) == 12, "activity_data_format");
static_assert(offsetof(zorq_sensor_config, activity_debug_mode) == 16, "activity_debug_mode");
static_assert(offsetof(zorq_sensor_config, filtering_rules_override) == 24, "filtering_rules_override");
static_assert(offsetof(zorq_sensor_config, q7_udso_enabled) == 32, "q7_udso_enabled");
static_assert(offsetof(zorq_sensor_config, h4pr_ioc_enabled) == 36, "h4pr_ioc_enabled");
static_assert(offsetof(zorq_sensor_config, file_chmod_event_enabled) == 40, "file_chmod_event_enabled");
static_assert(offsetof(zorq_sensor_config, file_delete_event_enabled) == 44, "file_delete_event_enabled");
static_assert(offsetof(zorq_sensor_config, file_types_all_supported) == 48, "file_types_all_supported");

#define ZORQ_VM_ID_LEN 48
// The VM id that names the host itself.
#define ZORQ_HOST_VM_ID "0000-0000-0000"

typedef struct zorq_vm_config {
  char vm_id[ZORQ_VM_ID_LEN];
  union {
    int32_t conf_from_agent;
    int32_t from_agent;
  };
  int32_t n_am_config;
  zorq_am_config **am_configs;  // n_am_config owned records; empty slots allowed
  zorq_am_assignment assignment;
  zorq_sensor_config sensor;
  char *kernel_exclude_folder;  // '|'-separated paths, this VM
  char *kernel_exclude_file;
  char *kernel_exclude_process;
  char *kernel_exclude_folder_all;  // the same for all VMs
  char *kernel_exclude_file_all;
  char *kernel_exclude_process_all;
  int32_t xdrWaveFieldsEnabled;
  uint32_t processChainInfoSizeThresholdKB;
} zorq_vm_config;

static_assert(sizeof(zorq_vm_config) == 352, "VM configuration is 352 bytes");
static_assert(offsetof(zorq_vm_config, conf_from_agent) == 48, "conf_from_agent");
static_assert(offsetof(zorq_vm_config, n_am_config) == 52, "n_am_config");
static_assert(offsetof(zorq_vm_config, am_configs) == 56, "am_configs");
static_assert(offsetof(zorq_vm_config, assignment) == 64, "assignment");
static_assert(offsetof(zorq_vm_config, sensor) == 240, "sensor");
static_assert(offsetof(zorq_vm_config, kernel_exclude_folder) == 296, "kernel_exclude_folder");
static_assert(offsetof(zorq_vm_config, kernel_exclude_file) == 304, "kernel_exclude_file");
static_assert(offsetof(zorq_vm_config, kernel_exclude_process) == 312, "kernel_exclude_process");
static_assert(offsetof(zorq_vm_config, kernel_exclude_folder_all) == 320, "kernel_exclude_folder_all");
static_assert(offsetof(zorq_vm_config, kernel_exclude_file_all) == 328, "kernel_exclude_file_all");
static_assert(offsetof(zorq_vm_config, kernel_exclude_process_all) == 336, "kernel_exclude_process_all");
static_assert(offsetof(zorq_vm_config, xdrWaveFieldsEnabled) == 344, "xdrWaveFieldsEnabled");
static_assert(offsetof(zorq_vm_config, processChainInfoSizeThresholdKB) == 348, "processChainInfoSizeThresholdKB");

// Default engine paths of a scan configuration.
#define ZORQ_AM_PATH_HOSPITAL "./nqapi/hospital"
#define ZORQ_AM_PATH_TMP "./nqapi/tmp"
#define ZORQ_AM_PATH_EXTRACT "./nqapi/extract"
#define ZORQ_AM_PATH_LOG "./nqapi/log"

// NULL when either allocation fails.
zorq_global_config *zorq_event_new_global_config(uint64_t n_servers);
void zorq_event_free_global_config(zorq_global_config *config);
// Frees the texts of an embedded proxy record, not the record.
void zorq_event_free_proxy_config(zorq_proxy_config *proxy);

// Every assignment index -1; the VM id keeps at most 47 characters.
zorq_vm_config *zorq_event_new_vm_config(const char *vm_id, uint64_t n_configs);
void zorq_event_free_vm_config(zorq_vm_config *config);
zorq_sensor_config *zorq_event_free_sensor_config(zorq_sensor_config *sensor);

zorq_am_config *zorq_event_new_am_config();
void zorq_event_free_am_config(zorq_am_config *config);
zorq_am_config *zorq_am_config_copy(zorq_am_config *old_config);
bool zorq_am_config_t_equal(const void *a, const void *b);
void dump_am_config(zorq_am_config *config);
}

#endif
