// The global and VM configuration events, with sctrl_mutex held.
#include <string.h>

#include <atomic>

#include "scanctrl.h"
#include "zorq_log.h"
#include "zorq_xelo.h"

// Exported as plain words (their layout is what others link against);
// every access inside the module is atomic, since each result send reads
// them while a VM configuration rewrites them.
extern "C" {
// Applies global and VM configuration events to the scan manager. A global event is offered to the
// cloud client first, then passed to the quarantine, engine and suspicious event settings, and the
// scan object is restarted if a relevant value changed. A VM event stores its configurations,
// builds a VM record that refers to the chosen ones, adds it to the VM manager and then sweeps out
// configurations nothing needs any more. In both, settings made by the agent are not overwritten
// by settings from elsewhere. The final words published here are rewritten at the end of a VM
// event.
int final_xdr_wave_fields_enabled = 0;
// In kilobytes; 128 holds until a VM event finds a nonzero value, either the local override or the
// event's own.
uint32_t final_process_chain_info_size_threshold_kb = 128;
}

// Relaxed order is enough because each word is read on its own and no other data is published
// through it.
int sctrl_final_xdr_wave_fields(void) { return __atomic_load_n(&final_xdr_wave_fields_enabled, __ATOMIC_RELAXED); }
uint32_t sctrl_final_process_chain_threshold_kb(void) {
  return __atomic_load_n(&final_process_chain_info_size_threshold_kb, __ATOMIC_RELAXED);
}

namespace {

void set_final(int *word, int value) { __atomic_store_n(word, value, __ATOMIC_RELAXED); }
void set_final(uint32_t *word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_RELAXED); }

// A copy of the manager's limit for code that has no manager at hand. It is 0 until the first
// accepted global event or a direct call of the setter.
std::atomic<uint32_t> g_max_file_scan_size_mb{0};

// A printable copy of a VM id. The id field is fixed in length and may fill all ZORQ_VM_ID_LEN
// bytes without a terminator, so printing it directly with %s could read past its end; the extra
// byte here holds the terminator.
struct IdText {
  char text[ZORQ_VM_ID_LEN + 1];
  explicit IdText(const char *uuid) {
    size_t n = strnlen(uuid, ZORQ_VM_ID_LEN);
    memcpy(text, uuid, n);
    text[n] = '\0';
  }
};

void dump_global(const zorq_global_config *g) {
  // Leaves early so that the whole dump costs one test when level 7 is off. Null strings below are
  // replaced by empty ones, since %s must not be given null.
  if (!zorq_log_enabled(7)) return;
  ZORQ_LOG(7, "[SCAN] conf_from_agent: %d", g->conf_from_agent);
  ZORQ_LOG(7, "[SCAN] [XELO Setting]");
  ZORQ_LOG(7, "[SCAN] xelo_enable = %d", g->xelo_enable);
  ZORQ_LOG(7, "[SCAN] global_server_enable = %d", g->global_server_enable);
  ZORQ_LOG(7, "[SCAN] xelo_global_server = [%s]", g->xelo_global_server ? g->xelo_global_server : "");
  ZORQ_LOG(7, "[SCAN] n_xelo_server = %d", g->n_xelo_server);
  for (int i = 0; i < g->n_xelo_server && g->xelo_servers; ++i)
    ZORQ_LOG(7, "[SCAN] xelo_servers[%d] = %s", i, g->xelo_servers[i] ? g->xelo_servers[i] : "");
  ZORQ_LOG(7, "[SCAN] proxy_enable = %d", g->proxy_enable);
  ZORQ_LOG(7, "[SCAN] proxy_addr = %s", g->proxy_addr ? g->proxy_addr : "");
  ZORQ_LOG(7, "[SCAN] proxy_port = %d", g->proxy_port);
  ZORQ_LOG(7, "[SCAN] proxy_auth_enable = %d", g->proxy_auth_enable);
  ZORQ_LOG(7, "[SCAN] proxy_auth_user = %s", g->proxy_auth_user ? g->proxy_auth_user : "");
  ZORQ_LOG(7, "[SCAN] [Quarantine Setting]");
  ZORQ_LOG(7, "[SCAN] max_quarantined_space_mb = %d", g->max_quarantined_space_mb);
  ZORQ_LOG(7, "[SCAN] max_guest_quarantined_space_mb = %d", g->max_guest_quarantined_space_mb);
  ZORQ_LOG(7, "[SCAN] max_quarantined_file_size_b = %d", g->max_quarantined_file_size_b);
  ZORQ_LOG(7, "[SCAN] enable_auto_purge_quarantined_folder = %d", g->enable_auto_purge_quarantined_folder);
  ZORQ_LOG(7, "[SCAN] [Scan Setting]");
  ZORQ_LOG(7, "[SCAN] max_file_scan_size_mb = %d", static_cast<int>(g->max_file_scan_size_mb));
  // Moves the wanted feature to the lowest bit and masks the rest: with only bit 62 set, bit(62)
  // gives 1 and is logged as am=1, while bit(61) gives 0.
  auto bit = [g](int b) { return static_cast<int>((g->enabled_features >> b) & 1); };
  ZORQ_LOG(7,
           "[SCAN] [Enabled Features]: ac=%d, am=%d, dpi=%d, fw=%d, icap=%d, im=%d, li=%d, relay=%d, sap=%d, dvq=%d, "
           "sensor=%d",
           bit(63), bit(62), bit(61), bit(60), bit(59), bit(58), bit(57), bit(56), bit(55), bit(54), bit(53));
}

const char kGlobalHandler[] = "scanctrl_zorq_module_handle_global_config_event()";
const char kVmHandler[] = "ERROR scanctrl_zorq_module_handle_am_assignment_event()";

// Turns an index from the event into a counted record. -1 means an empty slot and is no error; any
// other index must lie in 0 to n-1, so with n = 3 index 2 is accepted and 3 sets the bad flag. The
// flag is never cleared here, so the caller can test it after several calls.
_scanctrl_am_config_info *slot_of(int index, _scanctrl_am_config_info **infos, int n, const char *what, bool *bad) {
  if (index == -1) return nullptr;
  if (index < 0 || index >= n) {
    ZORQ_LOG(3, "[SCAN] %sindex[%d] [%d]", what, index, n);
    *bad = true;
    return nullptr;
  }
  // One reference per slot, not per VM: a configuration named for both manual and scheduled scans
  // is counted twice.
  am_config_info_ref_inc(infos[index]);
  return infos[index];
}

// Whether an object other than the current one still has an engine for
// info: a retired object a scan holds, whose engine ends (and releases info)
// only when that object ends.
bool engine_in_retired_object(const _sctrl_manager *m, const _sctrl_obj *current,
                              const _scanctrl_am_config_info *info) {
  // Both limits apply, so the walk stays inside the objs array even if max_objs is larger than
  // SCANCTRL_MAX_OBJS.
  for (int i = 0; i < m->max_objs && i < SCANCTRL_MAX_OBJS; ++i) {
    _sctrl_obj *obj = m->objs[i];
    if (obj && obj != current && am_engine_manager_find_engine(obj->engine_manager, info)) return true;
  }
  return false;
}

// A configuration goes once every reference it has is the current object's
// engine. One whose only reference is a retired object's engine (the new
// object failed to build its own) stays until that object ended; one the
// current object has no engine for stays while anything refers to it.
void sweep(_sctrl_manager *m) {
  _sctrl_obj *current = m->current_index < SCANCTRL_MAX_OBJS ? m->objs[m->current_index] : nullptr;
  am_engine_manager *em = current ? current->engine_manager : nullptr;
  GList *l = m->m_pconfig_manager->m_configlist;
  while (l) {
    // Read before the node may be deleted below; afterwards l can no longer be followed.
    GList *next = l->next;
    auto *info = static_cast<_scanctrl_am_config_info *>(l->data);
    int32_t ref = __atomic_load_n(&info->ref, __ATOMIC_SEQ_CST);
    am_engine *e = am_engine_manager_find_engine(em, info);
    // With an engine in the current object, a count of 1 is that engine's own reference and the
    // record may go, while 2 means a VM slot or another holder remains. Without such an engine the
    // count must be 0, so a count of 1 keeps the record.
    if (ref <= (e ? 1 : 0) && !engine_in_retired_object(m, current, info)) {
      if (ref < 1) ZORQ_LOG(3, "[SCAN] scanctrl_am_config_info_t(%p) ref = %d.", static_cast<void *>(info), ref);
      ZORQ_LOG(5, "[SCAN] delete am_config_info [%p]", static_cast<void *>(info));
      ZORQ_LOG(5, "[SCAN] do remove engine(%d) [%p]", am_engine_manager_count(em), static_cast<void *>(e));
      // The engine goes before the record because it refers to it, and it is unlinked first so
      // that the engine manager does not keep a pointer to a deleted engine.
      if (e) {
        am_engine_manager_unlink(em, e);
        am_engine_delete(e);
      }
      ZORQ_LOG(5, "[SCAN] done remove engine(%d) [%p]", am_engine_manager_count(em), static_cast<void *>(e));
      // Deleting the first node changes the head of the list, so the result has to be stored back.
      m->m_pconfig_manager->m_configlist = g_list_delete_link(m->m_pconfig_manager->m_configlist, l);
      am_config_info_delete(info);
    }
    l = next;
  }
}

}  // namespace

uint32_t sctrl_get_max_file_scan_size(void) { return g_max_file_scan_size_mb.load(); }
// Returns the limit that was in force before, swapped in one atomic step.
uint32_t sctrl_set_max_file_scan_size(uint32_t mb) { return g_max_file_scan_size_mb.exchange(mb); }

// Returns 0 for missing data and for a skipped event as well as for success; other values come
// from the cloud client's refusal or from the restart.
int scanctrl_zorq_module_handle_global_config_event(void *handle, _zorq_event *event, void **, size_t *) {
  auto *m = static_cast<_sctrl_manager *>(handle);
  const auto *g = static_cast<const zorq_global_config *>(event ? event->data : nullptr);
  if (!g) {  // the size is the event table's to check
    ZORQ_LOG(3, "NULL == pglobal_config");
    ZORQ_LOG(3, "ERROR %s", kGlobalHandler);
    return 0;
  }
  dump_global(g);
  // Once the agent has configured the manager, an event from another origin is dropped before
  // anything is changed. An event from the agent itself always passes this test.
  if (g->conf_from_agent == 0 && m->conf_from_agent == 1) {
    ZORQ_LOG(2, "[SCAN] global conf (%d -> %d) is configured by agent, so skip the configuration", 1, 0);
    return 0;
  }
  ZORQ_LOG(4, "[SCAN] working_objs:%d - global conf (%d -> %d) is configuring...", m->working_objs, m->conf_from_agent,
           g->conf_from_agent);
  // Saved before the field is overwritten, since the restart decision further down compares old
  // and new.
  int32_t old_xelo = m->xelo_enable;
  // A client whose init gave no context refuses every configuration; it is
  // taken as no client, else scan control would never make an object.
  if (m->xelo_ops && m->xelo_handle) {
    // A client without this function counts as having accepted the configuration.
    int client_rc = m->xelo_ops->zorq_xelo_set_config
                        ? m->xelo_ops->zorq_xelo_set_config(m->xelo_handle, const_cast<zorq_global_config *>(g))
                        : 0;
    // A refused configuration is not applied at all: the remembered origin
    // stays too, so the sender may send it again.
    if (client_rc != 0) {
      ZORQ_LOG(3, "ERROR %s: the cloud client refused the configuration (%d)", kGlobalHandler, client_rc);
      return client_rc;
    }
    m->xelo_enable = g->xelo_enable;
  } else {
    m->xelo_enable = 0;
    ZORQ_LOG(5, "[SCAN] XELO is not available. Turn off XELO");
  }
  quarantine_set_config(g);
  // Both change handlers are called here, into variables, rather than inside the restart
  // condition: there a true operand would cut the evaluation short and the later handler would not
  // see the new configuration.
  bool nqapix_changed = on_nqapix_config_change(g);
  bool suspicious_changed = on_suspicious_event_config_change(g);
  ZORQ_LOG(5, "[SCAN] final_hypersensitive_mode_enabled %d", final_hypersensitive_mode_enabled);
  ZORQ_LOG(5, "[SCAN] final_suspicious_trigger_type %u", final_suspicious_trigger_type);
  uint32_t old_size = m->max_file_scan_size_mb;
  m->max_file_scan_size_mb = g->max_file_scan_size_mb;
  // The limit is kept twice, in the manager and in the atomic that sctrl_get_max_file_scan_size
  // reads, so both must be set together.
  sctrl_set_max_file_scan_size(g->max_file_scan_size_mb);
  ZORQ_LOG(6, "[SCAN] max file scan size: old[%d] MB -> now[%d] MB", static_cast<int>(old_size),
           static_cast<int>(g->max_file_scan_size_mb));
  ZORQ_LOG(7, "[SCAN] xelo_enable last[%d] now[%d]", old_xelo, m->xelo_enable);
  // A failed restart makes this nonzero, and the remembered origin then stays as it was.
  int result = 0;
  // An object made without the cloud the context asks for (its pattern was
  // missing) is retried at each configuration until one is made.
  const _sctrl_obj *current = m->current_index < SCANCTRL_MAX_OBJS ? m->objs[m->current_index] : nullptr;
  // True when, for example, the manager asks for the cloud with 1 but the current object was made
  // with 0. The old and new manager values may then be equal, so comparing those alone would not
  // lead to a restart.
  const bool cloud_missing = current && current->xelo_enable != m->xelo_enable;
  // With no working object the restart is what creates the first one, so it runs even if no
  // setting changed.
  if (m->working_objs == 0 || old_xelo != m->xelo_enable || nqapix_changed || suspicious_changed || cloud_missing)
    result = scanctrl_restart_sctrl(m);
  // Also without a restart: the agent's settings must hold against the
  // stored configuration the daemon replays later.
  if (result == 0) m->conf_from_agent = g->conf_from_agent;
  // Follows the restart whatever its result. The manager's own value is tested, not the event's,
  // because it was forced to 0 above when there is no usable client.
  if (m->xelo_enable) {
    ZORQ_LOG(6, "Need to check server, start it!");
    if (m->xelo_ops && m->xelo_handle && m->xelo_ops->zorq_xelo_start) m->xelo_ops->zorq_xelo_start(m->xelo_handle);
  } else {
    ZORQ_LOG(6, "Do not need to check server, stop it!");
    if (m->xelo_ops && m->xelo_handle && m->xelo_ops->zorq_xelo_stop) m->xelo_ops->zorq_xelo_stop(m->xelo_handle);
  }
  ZORQ_LOG(5, "XELO enable change old[%d] new[%d].", old_xelo, m->xelo_enable);
  return result;
}

// Works in stages: checks the event, stores its configurations, fills a new VM record, and hands
// that record over once every index has proved valid. Failures before the handover return -1 and
// leave the VM's existing record in place.
int scanctrl_zorq_module_handle_am_assignment_event(void *handle, _zorq_event *event, void **, size_t *) {
  auto *m = static_cast<_sctrl_manager *>(handle);
  const auto *vc = static_cast<const zorq_vm_config *>(event ? event->data : nullptr);
  if (!vc) {
    ZORQ_LOG(3, "%s", kVmHandler);
    return -1;
  }
  IdText id(vc->vm_id);
  ZORQ_LOG(6, "[SCAN] vm [%s] conf_from_agent:%d.", id.text, vc->conf_from_agent);
  if (vc->conf_from_agent == 0) {
    _scanctrl_vm *known = scanctrl_am_vm_find(m->m_pvm_manager, vc->vm_id, false);
    if (known && known->conf_from_agent != 0) {
      ZORQ_LOG(2, "[SCAN] vm [%s] is configured by agent, so skip the configuration", id.text);
      // Skipping counts as success, so the sender does not see an error when the agent's settings
      // win.
      return 0;
    }
    if (known) ZORQ_LOG(6, "[SCAN] vm [%s] is not configured by agent.", id.text);
  } else {
    ZORQ_LOG(6, "[SCAN] vm [%s] is configuring by agent.", id.text);
  }
  int n = vc->n_am_config;
  // The upper limit matches the size of the infos array below. A null array is accepted when the
  // count is 0, in which case every slot must be -1.
  if (n < 0 || n > 1024 || (n > 0 && !vc->am_configs)) {
    ZORQ_LOG(3, "%s", kVmHandler);
    return -1;
  }
  // Plain pointers without a reference of their own; slot_of takes one for each slot used. Equal
  // configurations in one event are stored once, so two entries may point to the same record.
  _scanctrl_am_config_info *infos[1024] = {};
  for (int i = 0; i < n; ++i) {
    // A null entry fails the whole event. Configurations stored by earlier rounds stay in the list
    // until a later VM event reaches the sweep.
    infos[i] = vc->am_configs[i] ? scanctrl_am_config_add(m->m_pconfig_manager, vc->am_configs[i]) : nullptr;
    if (!infos[i]) {
      ZORQ_LOG(3, "zorq_am_config_t_add() ERROR.");
      ZORQ_LOG(3, "%s", kVmHandler);
      return -1;
    }
  }
  _scanctrl_vm *vm = scanctrl_am_vm_new();
  if (!vm) {
    ZORQ_LOG(3, "%s", kVmHandler);
    return -1;
  }
  // Copies the full fixed length and adds no terminator, so the id must be compared and printed by
  // length.
  memcpy(vm->uuid, vc->vm_id, ZORQ_VM_ID_LEN);
  vm->conf_from_agent = vc->conf_from_agent;
  bool bad = false;
  const zorq_am_assignment &a = vc->assignment;
  vm->manual =
      slot_of(a.manual_scan_index, infos, n, "ERROR manual_scan_index >= pset_am_vm_config->n_am_config ", &bad);
  if (!bad)
    vm->schedule =
        slot_of(a.schedule_scan_index, infos, n, "ERROR schedule_scan_index >= pset_am_vm_config->n_am_config ", &bad);
  for (int h = 0; h < SCANCTRL_VM_SLOTS && !bad; ++h)
    vm->realtime[h] = slot_of(a.realtime_scan_index[h], infos, n,
                              "ERROR realtime_scan_index >= pset_am_vm_config->n_am_config", &bad);
  // One bad index rejects the complete record, including slots already filled, so a VM is never
  // left with half of a new assignment.
  if (bad) {
    scanctrl_am_vm_delete(vm);
    ZORQ_LOG(3, "%s", kVmHandler);
    return -1;
  }
  // The manager may answer with a different record from the one passed in; the new one is then
  // surplus and is deleted here.
  _scanctrl_vm *kept = scanctrl_am_vm_add(m->m_pvm_manager, vm);
  if (kept != vm) scanctrl_am_vm_delete(vm);
  // Must follow the filling of the slots. A configuration added above may so far be held just by
  // its engine, and an earlier sweep would delete it while infos still pointed to it.
  // Configurations that no slot chose are removed at this point.
  sweep(m);
  // -1 means that no local override is set; any other value, 0 included, wins over the event's.
  if (sctrl_xdr_wave_fields_enabled != -1) {
    set_final(&final_xdr_wave_fields_enabled, sctrl_xdr_wave_fields_enabled);
    ZORQ_LOG(5, "[SCAN] sctrl_xdr_wave_fields_enabled %d", sctrl_xdr_wave_fields_enabled);
  } else {
    set_final(&final_xdr_wave_fields_enabled, vc->xdrWaveFieldsEnabled);
    ZORQ_LOG(5, "[SCAN] pset_am_vm_config->xdrWaveFieldsEnabled %d", vc->xdrWaveFieldsEnabled);
  }
  // Here 0 means not set, for the override and for the event alike. With both at 0 the previous
  // threshold stays, 128 at first; with the override at 0 and 256 in the event it becomes 256.
  if (sctrl_process_chain_info_size_threshold_kb != 0) {
    set_final(&final_process_chain_info_size_threshold_kb, sctrl_process_chain_info_size_threshold_kb);
    ZORQ_LOG(5, "[SCAN] sctrl_process_chain_info_size_threshold_kb %u", sctrl_process_chain_info_size_threshold_kb);
  } else if (vc->processChainInfoSizeThresholdKB != 0) {
    set_final(&final_process_chain_info_size_threshold_kb, vc->processChainInfoSizeThresholdKB);
    ZORQ_LOG(5, "[SCAN] pset_am_vm_config->processChainInfoSizeThresholdKB %u", vc->processChainInfoSizeThresholdKB);
  }
  ZORQ_LOG(5, "[SCAN] final_xdr_wave_fields_enabled %d", sctrl_final_xdr_wave_fields());
  ZORQ_LOG(5, "[SCAN] final_process_chain_info_size_threshold_kb %u", sctrl_final_process_chain_threshold_kb());
  return 0;
}
