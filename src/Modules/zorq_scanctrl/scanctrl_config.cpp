// Scan configuration records: the manager, and each configuration with its
// comma lists split, shared by reference count.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "orlx_api.h"
#include "scanctrl.h"
#include "zorq_log.h"

namespace {

// Builds, checks, counts and frees the records that hold scan configurations. A manager owns a
// list of records, and each record owns its configuration together with the string arrays split
// from that configuration's list fields. Holders raise and lower an atomic count on a record, but
// reaching zero frees nothing: deletion is a separate call. A type tag, set when a record is
// complete, lets the check functions refuse anything else.
const char kConfigInfoType[] = "scanctrl_am_config_info_t";
// Tags are compared by address, not by text, so a pointer to an equal string stored elsewhere does
// not pass the check.
const char kConfigManagerType[] = "scanctrl_am_config_manager_t";

// The array ends at a null pointer; a null array logs nothing.
void log_items(char **items, const char *what) {
  for (int i = 0; items && items[i]; ++i) ZORQ_LOG(7, "[SCAN] %s(%d)[%s]", what, i, items[i]);
}

// Null stands for an absent list and for a failed split alike. The returned array belongs to the
// caller, and am_config_info_delete frees it with the record.
char **split_field(const char *text, int allow_blank, const char *what) {
  if (!text) return nullptr;
  char **items = am_config_strsplit(text, allow_blank, "SCAN");
  if (!items) {
    ZORQ_LOG(5, "am_config_strsplit() failed");
    return nullptr;
  }
  log_items(items, what);
  return items;
}

}  // namespace

_scanctrl_am_config_manager *scanctrl_am_config_manager_new(void) {
  ZORQ_LOG(7, "-->zorq_am_config_manager_new()");
  // Zeroed memory is the starting state: an empty list, and an id counter at 0, which makes the
  // first id handed out 1.
  auto *m = static_cast<_scanctrl_am_config_manager *>(calloc(1, sizeof(_scanctrl_am_config_manager)));
  if (!m)
    ZORQ_LOG(3, "pconfig_manager calloc() failed.");
  else
    m->type_tag = kConfigManagerType;
  ZORQ_LOG(7, "<--zorq_am_config_manager_new()");
  return m;
}

const void *scanctrl_am_config_manager_check(const _scanctrl_am_config_manager *manager) {
  return manager && manager->type_tag == kConfigManagerType ? manager : nullptr;
}

void scanctrl_am_config_manager_delete(_scanctrl_am_config_manager *manager) {
  ZORQ_LOG(7, "-->zorq_am_config_manager_delete()");
  if (!scanctrl_am_config_manager_check(manager)) {
    ZORQ_LOG(3, "scanctrl_am_config_manager_check() failed.");
    return;
  }
  // Frees every record whatever its count, so holders must be finished by now. The list nodes go
  // afterwards, because the loop still reads them and g_list_free does not free their data.
  for (GList *l = manager->m_configlist; l; l = l->next)
    am_config_info_delete(static_cast<_scanctrl_am_config_info *>(l->data));
  g_list_free(manager->m_configlist);
  free(manager);
  ZORQ_LOG(7, "<--zorq_am_config_manager_delete()");
}

// On success the record owns the configuration and am_config_info_delete will free it; on a null
// return the caller still owns it. The count starts at 0, so whoever keeps the record takes its
// own reference.
_scanctrl_am_config_info *am_config_info_new(zorq_am_config *config) {
  auto *info = static_cast<_scanctrl_am_config_info *>(calloc(1, sizeof(_scanctrl_am_config_info)));
  if (!info) {
    ZORQ_LOG(3, "pconfig_info_new() failed");
    return nullptr;
  }
  info->config = config;
  if (!config) return info;  // tagless: refused by every check
  info->list_options = static_cast<uint32_t>(config->list_option);
  int blank = config->list_allow_blank_item;
  info->scan_dir_array = split_field(config->scan_dir_list, blank, "add scan_dir_array");
  info->exception_dir_list = split_field(config->exception_dir_list, blank, "add exception_dir_list");
  info->exception_file_list = split_field(config->exception_file_list, blank, "add exception_file_list");
  info->extlist_ProcessExclude = split_field(config->extlist_ProcessExclude, blank, "add extlist_ProcessExclude");
  info->extlist_ProcessBlock = split_field(config->extlist_ProcessBlock, blank, "add extlist_ProcessBlock");
  info->extlist_Process = split_field(config->extlist_Process, blank, "add extlist_Process");
  info->mime_typelist_ProcessExclude =
      split_field(config->mime_typelist_ProcessExclude, blank, "add mime_typelist_ProcessExclude");
  info->mime_typelist_ProcessBlock =
      split_field(config->mime_typelist_ProcessBlock, blank, "add mime_typelist_ProcessBlock");
  info->mime_typelist_Process = split_field(config->mime_typelist_Process, blank, "add mime_typelist_Process");
  // Set last, so a record passes am_config_info_check once its lists are filled in.
  info->type_tag = kConfigInfoType;
  return info;
}

void am_config_info_delete(_scanctrl_am_config_info *info) {
  if (!info) return;
  int32_t ref = __atomic_load_n(&info->ref, __ATOMIC_SEQ_CST);
  // A count above 0 is logged but does not stop the deletion; the caller must have settled that
  // nobody uses the record.
  if (ref > 0) ZORQ_LOG(3, "pconfig_info_delete() but ref=%d", ref);
  if (info->config) zorq_event_free_am_config(info->config);
  char **arrays[] = {info->scan_dir_array,
                     info->exception_file_list,
                     info->exception_dir_list,
                     info->extlist_ProcessExclude,
                     info->extlist_ProcessBlock,
                     info->extlist_Process,
                     info->mime_typelist_ProcessExclude,
                     info->mime_typelist_ProcessBlock,
                     info->mime_typelist_Process};
  // g_strfreev accepts null, so lists that were absent need no test.
  for (char **a : arrays) g_strfreev(a);
  free(info);
}

// A sequentially consistent read-modify-write: the full barrier holders
// expect, and one that ThreadSanitizer sees (no separate fence).
int32_t am_config_info_ref_inc(_scanctrl_am_config_info *info) {
  if (!info) return 0;
  return __atomic_add_fetch(&info->ref, 1, __ATOMIC_SEQ_CST);
}

// Returns the count that is left and frees nothing at 0. A null record gives 0 too, so the result
// alone does not show that a record exists.
int32_t am_config_info_ref_dec(_scanctrl_am_config_info *info) {
  if (!info) return 0;
  return __atomic_sub_fetch(&info->ref, 1, __ATOMIC_SEQ_CST);
}

void am_config_info_release(void *info) { am_config_info_ref_dec(static_cast<_scanctrl_am_config_info *>(info)); }

const void *am_config_info_check(const _scanctrl_am_config_info *info) {
  return info && info->type_tag == kConfigInfoType ? info : nullptr;
}

int32_t zorq_am_config_get_new_id(_scanctrl_am_config_manager *manager) {
  if (!manager) {
    ZORQ_LOG(3, "SCTRL object has NOT been initialized.");
    return -1;
  }
  // The increment and the read are one atomic step, so two threads asking at once get different
  // ids.
  return __atomic_add_fetch(&manager->id_counter, 1, __ATOMIC_SEQ_CST);
}
