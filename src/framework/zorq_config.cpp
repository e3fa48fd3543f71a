// Allocation, release, copy, comparison and dump of the configuration
// records.
#include "zorq_config.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "zorq_log.h"
#include "zorq_record_alloc.h"

namespace {

// The owned texts of a scan configuration, in the order they are freed and
// copied.
char *zorq_am_config::*const kAmTexts[] = {
    &zorq_am_config::extlist_ArchProcessExclude,
    &zorq_am_config::extlist_ArchProcessBlock,
    &zorq_am_config::extlist_ArchProcess,
    &zorq_am_config::extlist_ProcessExclude,
    &zorq_am_config::extlist_ProcessBlock,
    &zorq_am_config::extlist_Process,
    &zorq_am_config::scan_dir_list,
    &zorq_am_config::exception_file_list,
    &zorq_am_config::exception_dir_list,
    &zorq_am_config::exception_proc_list,
    &zorq_am_config::text248,
    &zorq_am_config::text256,
    &zorq_am_config::text264,
    &zorq_am_config::mime_typelist_ProcessExclude,
    &zorq_am_config::mime_typelist_ProcessBlock,
    &zorq_am_config::mime_typelist_Process,
    &zorq_am_config::cfg_orlx_rule_exclusion,
    &zorq_am_config::cfg_orlx_rule_exclusion2,
};
// Every text listed here is freed and deep-copied by the loops that walk the table. A text member
// missing from it would leak on release, and a copy would share its pointer with the source. The
// nineteenth text sits inside bmConfig, where a pointer to a member of zorq_am_config of this kind
// cannot reach it, so the release and the copy handle it by hand.
static_assert(sizeof(kAmTexts) / sizeof(kAmTexts[0]) == 18, "plus the behaviour-monitor exclusion: nineteen");

// Two nulls are equal and a null differs from any real text, even an empty one, so an unset list
// and an empty list count as a change. strcmp runs only when both pointers are set.
bool text_equal(const char *a, const char *b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

// Compares the same span of two records as raw bytes. The span must lie inside both, and any
// padding in it counts as well, so the records have to start from zeroed memory or from a
// whole-record copy.
bool bytes_equal(const void *a, const void *b, size_t off, size_t len) {
  return memcmp(static_cast<const char *>(a) + off, static_cast<const char *>(b) + off, len) == 0;
}

// Releases the texts but not the structure, which is embedded in a larger record. The pointers are
// cleared because the structure stays reachable after the call and must not keep stale addresses.
void free_proxy_texts(zorq_proxy_config *p) {
  free(p->host);
  free(p->user);
  zorq_record_free_secret(p->password);
  p->host = p->user = p->password = nullptr;
}

}  // namespace

extern "C" {

// Makes an empty record with room for n_servers server names; the caller fills the slots with heap
// texts, which then belong to the record. With 0 servers there is no array and the count is not
// set.
zorq_global_config *zorq_event_new_global_config(uint64_t n_servers) {
  // The count is stored as int32_t, so 2147483647 is the largest that fits; 2147483648 is refused
  // before anything is allocated.
  if (n_servers > INT32_MAX) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Invalid parameter");
    return nullptr;
  }
  auto *c = static_cast<zorq_global_config *>(zorq_record_zalloc(sizeof(zorq_global_config)));
  if (!c) return nullptr;
  if (n_servers) {
    c->xelo_servers = static_cast<char **>(zorq_record_calloc(n_servers, sizeof(char *)));
    if (!c->xelo_servers) {
      // Nothing else hangs off the record yet, so a plain free is enough here.
      free(c);
      return nullptr;
    }
    c->n_xelo_server = static_cast<int32_t>(n_servers);
  }
  return c;
}

void zorq_event_free_proxy_config(zorq_proxy_config *proxy) {
  if (proxy) free_proxy_texts(proxy);
}

// Releases the record with everything it owns. Each text must come from the malloc family and
// belong to this record alone, because it is freed here without any check for sharing.
void zorq_event_free_global_config(zorq_global_config *c) {
  if (!c) return;
  if (c->xelo_servers) {
    // The count is trusted as the array length, so code that changes the array must keep
    // n_xelo_server in step with it.
    for (int32_t i = 0; i < c->n_xelo_server; ++i) free(c->xelo_servers[i]);
    free(c->xelo_servers);
  }
  // A new owned text must be added to this list or to the one below, otherwise it leaks. Texts
  // that were never set are null, which free ignores.
  char *plain[] = {c->xelo_global_server, c->proxy_addr,    c->proxy_auth_user,   c->manager_guid,     c->agent_guid,
                   c->host_guid,          c->host_name,     c->tenant_guid,       c->tenant_name,      c->company_id,
                   c->vantor_server,      c->agent_version, c->fyq_host_guid,     c->fyq_tenant_guid,  c->fyq_inv_url,
                   c->fyq_backend_url,    c->fyq_device_id, c->fast_track_status, c->skip_fs_types_rt, c->cpu_usage,
                   c->sys_root_ca};
  for (char *t : plain) free(t);
  // Keys and passwords go through zorq_record_free_secret instead of plain free, so a new field of
  // that kind belongs in this list.
  char *secret[] = {c->proxy_auth_pass,         c->database_key,   c->agent_harden_password,
                    c->fyq_hardcode_device_key, c->fyq_device_key, c->fyq_server_key};
  for (char *t : secret) zorq_record_free_secret(t);
  // Both proxies are embedded in the record: only their texts are released here, and their storage
  // goes with the record itself.
  zorq_event_free_proxy_config(&c->vantor_proxy);
  zorq_event_free_proxy_config(&c->zdm_proxy);
  free(c);
}

// Makes a record for one machine with n_configs slots for scan configurations. The caller puts
// heap records into the slots, and ownership passes to this record.
zorq_vm_config *zorq_event_new_vm_config(const char *vm_id, uint64_t n_configs) {
  if (n_configs > INT32_MAX) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Invalid parameter");
    return nullptr;
  }
  auto *c = static_cast<zorq_vm_config *>(zorq_record_zalloc(sizeof(zorq_vm_config)));
  if (!c) return nullptr;
  if (n_configs) {
    c->am_configs = static_cast<zorq_am_config **>(zorq_record_calloc(n_configs, sizeof(zorq_am_config *)));
    if (!c->am_configs) {
      free(c);
      return nullptr;
    }
    // Set only once the array exists, so the count never promises slots that are not there.
    c->n_am_config = static_cast<int32_t>(n_configs);
  }
  // Zeroed memory would read as index 0, which looks like a real entry, so the scan indexes start
  // at -1 instead.
  c->assignment.schedule_scan_index = -1;
  c->assignment.manual_scan_index = -1;
  // Filling with -1 sets every byte to 0xFF, which reads as -1 in a signed element of any width.
  memset(c->assignment.realtime_scan_index, -1, sizeof(c->assignment.realtime_scan_index));
  if (vm_id) {
    // A longer identifier is cut to the field size less one. strncpy writes no terminator when it
    // cuts, hence the explicit one on the next line.
    strncpy(c->vm_id, vm_id, sizeof(c->vm_id) - 1);
    c->vm_id[sizeof(c->vm_id) - 1] = '\0';
  }
  return c;
}

// Frees the override text and hands the same pointer back; the structure is not released, since
// the machine record embeds it. A null argument is returned unchanged.
zorq_sensor_config *zorq_event_free_sensor_config(zorq_sensor_config *sensor) {
  if (sensor) {
    free(sensor->filtering_rules_override);
    sensor->filtering_rules_override = nullptr;
  }
  return sensor;
}

// Releases the machine record and the scan configurations in it, so one configuration must not sit
// in two machine records or it would be freed twice.
void zorq_event_free_vm_config(zorq_vm_config *c) {
  if (!c) return;
  if (c->am_configs) {
    // Slots that were never filled may stay null, because the release of a scan configuration
    // returns at once on null.
    for (int32_t i = 0; i < c->n_am_config; ++i) zorq_event_free_am_config(c->am_configs[i]);
    free(c->am_configs);
  }
  zorq_event_free_sensor_config(&c->sensor);
  free(c->kernel_exclude_folder);
  free(c->kernel_exclude_file);
  free(c->kernel_exclude_process);
  free(c->kernel_exclude_folder_all);
  free(c->kernel_exclude_file_all);
  free(c->kernel_exclude_process_all);
  free(c);
}

// Builds a scan configuration with its default settings. The owned texts are not set here, so the
// release function depends on the allocation coming back zeroed, with those pointers null.
zorq_am_config *zorq_event_new_am_config() {
  auto *c = static_cast<zorq_am_config *>(zorq_record_zalloc(sizeof(zorq_am_config)));
  if (!c) return nullptr;
  c->flags = 0x6215B;
  c->scanlayer_decompress = 20;
  c->scanlayer_msg = 5;
  c->scanlayer_ole = 20;
  c->scanlayer_rtf = 5;
  c->extract_file_count = 10;
  // This is the largest signed 32-bit value, 2147483647, so by default the limit is as high as
  // such a field can hold.
  c->extract_file_size = 0x7FFFFFFF;
  c->cfg_spyware = 1;
  c->cfg_greyarea = 255;
  c->cfg_product_id = 2;
  c->cfg_PETrapSensitivity = 1;
  c->cfg_MailTrap = 1;
  c->cfg_aggressive = 1;
  // The paths are assigned without a copy and the release leaves them alone. Code that points one
  // at allocated memory stays responsible for freeing it, and must keep it alive as long as this
  // record and its copies.
  c->path_hospital = ZORQ_AM_PATH_HOSPITAL;
  c->path_tmp = ZORQ_AM_PATH_TMP;
  c->path_extract = ZORQ_AM_PATH_EXTRACT;
  c->path_log = ZORQ_AM_PATH_LOG;
  c->heuristic_level = 2;
  c->memory_decompress_size = 409600;
  c->active_action_enable = 1;
  c->action_1st = 25;
  c->action_2nd = 25;
  // memset writes 25 into every byte, which gives 25 per element only while the elements are one
  // byte wide. A two-byte element would read 0x1919, that is 6425.
  memset(c->action_1st_by_type, 25, sizeof(c->action_1st_by_type));
  memset(c->action_2nd_by_type, 25, sizeof(c->action_2nd_by_type));
  c->cfg_scanole = 1;
  c->cfg_scanole_exploit = 1;
  c->cfg_scan_network_directory = 1;
  c->cpu_usage_level = 3;
  c->list_option = 1;
  c->scan_mode = 3;
  c->cfg_orlx_detection_level = 2;
  c->cfg_orlx_prevention_level = 2;
  c->cfg_orlx_aggressive_level = 4;
  memset(c->action_orlx_aggressive_level, 25, sizeof(c->action_orlx_aggressive_level));
  memset(c->action2_orlx_aggressive_level, 25, sizeof(c->action2_orlx_aggressive_level));
  c->overwrite_cdf_act = 255;
  c->overwrite_udf_act = 255;
  return c;
}

// Accepts null and partly filled records, as free ignores null texts. The copy function relies on
// this when it gives up half way.
void zorq_event_free_am_config(zorq_am_config *c) {
  if (!c) return;
  for (auto m : kAmTexts) free(c->*m);
  free(c->bmConfig.path_exclusion);
  free(c);  // the engine paths are not the record's
}

// Returns an independent record that the caller releases with zorq_event_free_am_config. It copies
// the whole structure first and then replaces each owned text with a duplicate; the engine paths
// stay shared with the source. Null comes back for a null source or when memory runs out, and the
// source is not changed in either case.
zorq_am_config *zorq_am_config_copy(zorq_am_config *old_config) {
  if (!old_config) {
    ZORQ_LOG(ZORQ_LOG_ERR, "zorq_am_config_t_copy(): pold_config is NULL.");
    return nullptr;
  }
  auto *c = static_cast<zorq_am_config *>(zorq_record_zalloc(sizeof(zorq_am_config)));
  if (!c) {
    ZORQ_LOG(ZORQ_LOG_ERR, "zorq_am_config_t_copy(): calloc() failed.");
    return nullptr;
  }
  // Carries over all plain values, including any padding, which the byte-wise comparison also
  // looks at. Until the next steps are done the text members still point into the source.
  memcpy(c, old_config, sizeof(*c));
  // Drop the borrowed pointers first, so a failure below frees only the copy's own.
  for (auto m : kAmTexts) c->*m = nullptr;
  c->bmConfig.path_exclusion = nullptr;
  // One flag is handed to every duplication and tested once at the end, so the loop needs no exit
  // of its own.
  bool failed = false;
  for (auto m : kAmTexts) c->*m = zorq_record_strdup(old_config->*m, &failed);
  c->bmConfig.path_exclusion = zorq_record_strdup(old_config->bmConfig.path_exclusion, &failed);
  if (failed) {
    ZORQ_LOG(ZORQ_LOG_ERR, "zorq_am_config_t_copy(): calloc() failed.");
    // Texts already duplicated are freed and the others are still null, so the ordinary release
    // works on the unfinished copy.
    zorq_event_free_am_config(c);
    return nullptr;
  }
  // A path left null in the source gets its default here, so in that case the copy differs from
  // its source.
  if (!c->path_hospital) c->path_hospital = ZORQ_AM_PATH_HOSPITAL;
  if (!c->path_log) c->path_log = ZORQ_AM_PATH_LOG;
  if (!c->path_tmp) c->path_tmp = ZORQ_AM_PATH_TMP;
  return c;
}

// Tells whether two scan configurations have the same settings, testing identifiers, texts and
// then byte spans, and stopping at the first difference. A missing argument gives false, so two
// nulls are not equal here, unlike in text_equal.
bool zorq_am_config_t_equal(const void *pa, const void *pb) {
  if (!pa) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AmConfig] zorq_am_config_t_equal(): a is NULL.");
    return false;
  }
  if (!pb) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AmConfig] zorq_am_config_t_equal(): b is NULL.");
    return false;
  }
  const auto *a = static_cast<const zorq_am_config *>(pa);
  const auto *b = static_cast<const zorq_am_config *>(pb);
  if (a->config_id != b->config_id || a->list_allow_blank_item != b->list_allow_blank_item) return false;
  // This list is separate from kAmTexts: a text added there for release and copy has no effect on
  // the comparison until it is added here too.
  char *zorq_am_config::*const texts[] = {
      &zorq_am_config::exception_dir_list,
      &zorq_am_config::scan_dir_list,
      &zorq_am_config::exception_file_list,
      &zorq_am_config::exception_proc_list,
      &zorq_am_config::extlist_ArchProcess,
      &zorq_am_config::extlist_ArchProcessExclude,
      &zorq_am_config::extlist_Process,
      &zorq_am_config::extlist_ProcessBlock,
      &zorq_am_config::extlist_ProcessExclude,
      &zorq_am_config::text264,
      &zorq_am_config::text248,
      &zorq_am_config::mime_typelist_Process,
      &zorq_am_config::mime_typelist_ProcessBlock,
      &zorq_am_config::mime_typelist_ProcessExclude,
      &zorq_am_config::cfg_orlx_rule_exclusion,
  };
  for (auto m : texts)
    if (!text_equal(a->*m, b->*m)) return false;
  if (a->cfg_orlx_rule_exclusion_enabled != b->cfg_orlx_rule_exclusion_enabled) return false;
  // This and the other byte spans start at a named field and run on into its neighbours. Moving,
  // widening or inserting fields in the header changes what is compared, with no error from the
  // compiler, so the lengths must be checked along with the layout.
  if (!bytes_equal(a, b, offsetof(zorq_am_config, cfg_orlx_detection_level), 8)) return false;
  if (a->cfg_orlx_aggressive_level != b->cfg_orlx_aggressive_level) return false;
  if (!bytes_equal(a, b, offsetof(zorq_am_config, soDetectionEnabled), 8)) return false;
  if (!bytes_equal(a, b, offsetof(zorq_am_config, action_orlx_aggressive_level), 10)) return false;
  if (!bytes_equal(a, b, offsetof(zorq_am_config, hash_flags), 8)) return false;
  if (!text_equal(a->bmConfig.path_exclusion, b->bmConfig.path_exclusion)) return false;
  // Flags through scan mode, the engine path pointers compared as values.
  if (!bytes_equal(a, b, offsetof(zorq_am_config, flags), 156)) {
    ZORQ_LOG(ZORQ_LOG_INFO, "zorq_am_config_t_equal(): flags are not equal!\n");
    return false;
  }
  return a->exception_proc_wildcard_enabled == b->exception_proc_wildcard_enabled;
}

// Writes the settings to the debug log, one per line between an entry and an exit marker; it
// changes nothing in the record.
void dump_am_config(zorq_am_config *c) {
  // Testing the level first avoids building the table and making dozens of log calls when debug
  // output is off.
  if (!c || !zorq_log_enabled(ZORQ_LOG_DEBUG)) return;
  const int D = ZORQ_LOG_DEBUG;
  ZORQ_LOG(D, "[AmConfig] %s(%p)", "-->dump_am_config", (void *)c);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==config_id =", c->config_id);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==list_allow_blank_item =", c->list_allow_blank_item);
  const struct {
    const char *label;
    const char *text;
  } texts[] = {
      {"==scan_dir_list =", c->scan_dir_list},
      {"==extlist_ArchProcessExclude =", c->extlist_ArchProcessExclude},
      {"==extlist_ArchProcessBlock =", c->extlist_ArchProcessBlock},
      {"==extlist_ArchProcess =", c->extlist_ArchProcess},
      {"==extlist_ProcessExclude =", c->extlist_ProcessExclude},
      {"==extlist_ProcessBlock =", c->extlist_ProcessBlock},
      {"==extlist_Process =", c->extlist_Process},
      {"==mime_typelist_ProcessExclude =", c->mime_typelist_ProcessExclude},
      {"==mime_typelist_ProcessBlock =", c->mime_typelist_ProcessBlock},
      {"==mime_typelist_Process =", c->mime_typelist_Process},
      {"==exception_file_list =", c->exception_file_list},
      {"==exception_dir_list =", c->exception_dir_list},
      {"==exception_proc_list =", c->exception_proc_list},
  };
  // Lists may be unset, and a null pointer must not reach a %s, so each text goes through
  // zorq_record_str.
  for (const auto &t : texts) ZORQ_LOG(D, "[AmConfig] %s %s", t.label, zorq_record_str(t.text));
  ZORQ_LOG(D, "[AmConfig] %s %d", "==exception_proc_wildcard_enabled =", c->exception_proc_wildcard_enabled);
  // The whole word is printed first, as eight hexadecimal digits: the default shows as 0006215B.
  // The lines after it pick out four single flags and print 1 or 0 instead of the raw mask value.
  ZORQ_LOG(D, "[AmConfig] %s  %08X", "==flags =", c->flags);
  ZORQ_LOG(D, "[AmConfig] %s  %d", "==SFLAG_ACTIVE_SCAN =", (c->flags & SFLAG_ACTIVE_SCAN) ? 1 : 0);
  ZORQ_LOG(D, "[AmConfig] %s  %d", "==SFLAG_EXPAND_LITE =", (c->flags & SFLAG_EXPAND_LITE) ? 1 : 0);
  ZORQ_LOG(D, "[AmConfig] %s  %d", "==SFLAG_EXTRACT_ARCHIVE =", (c->flags & SFLAG_EXTRACT_ARCHIVE) ? 1 : 0);
  ZORQ_LOG(D, "[AmConfig] %s  %d", "==SFLAG_PROCESS_ALL_FILE =", (c->flags & SFLAG_PROCESS_ALL_FILE) ? 1 : 0);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==scanlayer_decompress =", c->scanlayer_decompress);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==scanlayer_msg =", c->scanlayer_msg);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==scanlayer_ole =", c->scanlayer_ole);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==scanlayer_rtf =", c->scanlayer_rtf);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==extract_file_count =", c->extract_file_count);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==extract_file_ratio =", c->extract_file_ratio);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==extract_file_size =", c->extract_file_size);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==cfg_spyware =", c->cfg_spyware);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==cfg_greyarea =", c->cfg_greyarea);
  ZORQ_LOG(D, "[AmConfig] %s %08X", "==cfg_product_id =", (unsigned)c->cfg_product_id);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==cfg_PETrapSensitivity =", c->cfg_PETrapSensitivity);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==cfg_ScriptPatternOption =", c->cfg_ScriptPatternOption);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==cfg_MailTrap =", c->cfg_MailTrap);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==cfg_aggressive =", c->cfg_aggressive);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==cfg_orlx_detection_level=", c->cfg_orlx_detection_level);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==cfg_orlx_prevention_level=", c->cfg_orlx_prevention_level);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==ORLX rule exclusion enabled =", c->cfg_orlx_rule_exclusion_enabled);
  ZORQ_LOG(D, "[AmConfig] %s %s", "==ORLX rule exclusion =", zorq_record_str(c->cfg_orlx_rule_exclusion));
  ZORQ_LOG(D, "[AmConfig] %s %d", "==cfg_orlx_aggressive_level=", c->cfg_orlx_aggressive_level);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==soDetectionEnabled =", c->soDetectionEnabled);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==soSubmissionEnabled =", c->soSubmissionEnabled);
  ZORQ_LOG(D, "[AmConfig] %s %s", "==path_hospital =", zorq_record_str(c->path_hospital));
  ZORQ_LOG(D, "[AmConfig] %s %s", "==path_tmp =", zorq_record_str(c->path_tmp));
  ZORQ_LOG(D, "[AmConfig] %s %s", "==path_log =", zorq_record_str(c->path_log));
  ZORQ_LOG(D, "[AmConfig] %s %d", "==heuristic_level =", c->heuristic_level);
  ZORQ_LOG(D, "[AmConfig] %s %u", "==memory_decompress_size =", c->memory_decompress_size);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==verbose_level =", c->verbose_level);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==active_action_enable =", c->active_action_enable);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==action_1st =", c->action_1st);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==action_2nd =", c->action_2nd);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==action_other =", c->action_other);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==action_generic =", c->action_generic);
  // The labels count levels from 1 while the array counts from 0, so level 4 is element 3.
  ZORQ_LOG(D, "[AmConfig] %s %d", "==action ORLX aggressive level 1 =", c->action_orlx_aggressive_level[0]);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==action ORLX aggressive level 2 =", c->action_orlx_aggressive_level[1]);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==action ORLX aggressive level 3 =", c->action_orlx_aggressive_level[2]);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==action ORLX aggressive level 4 =", c->action_orlx_aggressive_level[3]);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==overwrite_cdf_act =", c->overwrite_cdf_act);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==overwrite_udf_act =", c->overwrite_udf_act);
  ZORQ_LOG(D, "[AmConfig] %s %d", "==scan_mode =", c->scan_mode);
  ZORQ_LOG(D, "[AmConfig] ==cpu_usage_level = %d", c->cpu_usage_level);
  ZORQ_LOG(D, "[AmConfig] ==cpu_limit = %d", c->cpu_limit);
  ZORQ_LOG(D, "[AmConfig] ==config->cfg_scanole = %d", c->cfg_scanole);
  ZORQ_LOG(D, "[AmConfig] ==cfg_scanole_exploit = %d", c->cfg_scanole_exploit);
  ZORQ_LOG(D, "[AmConfig] ==BM path exclusion = %s", zorq_record_str(c->bmConfig.path_exclusion));
  ZORQ_LOG(D, "[AmConfig] %s(%p)", "<--dump_am_config", (void *)c);
}
}
