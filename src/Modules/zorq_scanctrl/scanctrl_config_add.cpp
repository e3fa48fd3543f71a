// A scan configuration taken in: each distinct configuration stored once,
// and a new one given its engine on the current object. It sits above both
// the configuration records and the engine, which takes its references on a
// configuration from the records below it.
#include "orlx_api.h"
#include "scanctrl.h"
#include "zorq_log.h"

namespace {

_sctrl_obj *current_object(const _scanctrl_am_config_manager *manager) {
  const _sctrl_manager *ctx = manager->manager;
  return ctx && ctx->current_index < SCANCTRL_MAX_OBJS ? ctx->objs[ctx->current_index] : nullptr;
}

}  // namespace

_scanctrl_am_config_info *scanctrl_am_config_add(_scanctrl_am_config_manager *manager, zorq_am_config *config) {
  if (!scanctrl_am_config_manager_check(manager)) {
    ZORQ_LOG(3, "ERROR zorq_am_config_t_add(): pconfig_manager type error.\n");
    return nullptr;
  }
  if (!config) {
    ZORQ_LOG(3, "zorq_am_config_t_add(): pconfig is NULL.");
    return nullptr;
  }
  // Stored copies keep the grey flag the engine was given, so the incoming
  // configuration is compared as it will be stored; otherwise a configuration
  // re-sent unchanged would never match and would build a new engine.
  zorq_am_config probe = *config;
  probe.cfg_greyarea = sctrl_grey_flag(config);
  for (GList *l = manager->m_configlist; l; l = l->next) {
    auto *info = static_cast<_scanctrl_am_config_info *>(l->data);
    if (!zorq_am_config_t_equal(info->config, &probe)) continue;
    ZORQ_LOG(7, "[SCAN] %s, old_id[%p], new id[%p]", "pconfig is found", static_cast<void *>(info->config),
             static_cast<void *>(config));
    if (zorq_log_enabled(7)) {
      ZORQ_LOG(7, "config from ZDM:");
      dump_am_config(config);
      ZORQ_LOG(7, "config in ZDVA:");
      dump_am_config(info->config);
    }
    ZORQ_LOG(5, "scanctrl_am_config_add() old: %d", static_cast<int>(g_list_length(manager->m_configlist)));
    // Kept while only a retired object's engine held it (the current object
    // could not build one), or past that object's end until a sweep: named
    // again, it needs an engine here, or every scan under it fails.
    _sctrl_obj *current = current_object(manager);
    if (current && !am_engine_manager_find_engine(current->engine_manager, info)) {
      am_engine *engine = am_engine_new(current->engine_manager, info);
      ZORQ_LOG(5, "[SCAN] %s[%p] engine[%p]", "pconfig has no engine in the current object", static_cast<void *>(info),
               static_cast<void *>(engine));
    }
    return info;
  }
  zorq_am_config *copy = zorq_am_config_copy(config);
  if (!copy) {
    ZORQ_LOG(3, "zorq_am_config_t_copy() ERROR.");
    return nullptr;
  }
  copy->cfg_greyarea = sctrl_grey_flag(copy);
  _scanctrl_am_config_info *info = am_config_info_new(copy);
  if (!info) {
    zorq_event_free_am_config(copy);
    ZORQ_LOG(3, "am_config_info_new() ERROR.");
    return nullptr;
  }
  ZORQ_LOG(7, "ADD new am_config_info");
  if (zorq_log_enabled(7)) dump_am_config(copy);
  _sctrl_obj *current = current_object(manager);
  if (current) info->engine = am_engine_new(current->engine_manager, info);
  manager->m_configlist = g_list_prepend(manager->m_configlist, info);
  ZORQ_LOG(7, "[SCAN] %s[%p] count=%d", "pconfig_manager->m_configlist", static_cast<void *>(manager->m_configlist),
           static_cast<int>(g_list_length(manager->m_configlist)));
  if (current)
    ZORQ_LOG(7, "[SCAN] %s[%p] count=%d", "m_pengine_manager", static_cast<void *>(current->engine_manager),
             am_engine_manager_count(current->engine_manager));
  ZORQ_LOG(5, "scanctrl_am_config_add() new: %d", static_cast<int>(g_list_length(manager->m_configlist)));
  return info;
}
