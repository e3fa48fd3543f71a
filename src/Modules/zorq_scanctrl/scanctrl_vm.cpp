// Per-VM records: which scan configuration serves each profile and hour.
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <atomic>

#include "scanctrl.h"
#include "zorq_log.h"

namespace {

// A record is recognised by the address of this array, not by its text, so a tag matches only when
// it was set in this file or copied from such a record.
const char kVmType[] = "scanctrl_am_vm_t";
const char kVmManagerType[] = "scanctrl_am_vm_manager_t";

// Ids need not end within their 48 bytes: the log line gets a bounded copy.
struct IdText {
  char text[ZORQ_VM_ID_LEN + 1];
  explicit IdText(const char *uuid) {
    memcpy(text, uuid, ZORQ_VM_ID_LEN);
    text[ZORQ_VM_ID_LEN] = '\0';
  }
};

// Hands f a reference to the slot pointer itself. clear_vm_config and update_vm_config both walk
// through here, so references are dropped for the same slots they are taken for.
template <class F>
void for_each_slot(_scanctrl_vm *vm, F f) {
  f(vm->manual);
  f(vm->schedule);
  // A configuration that serves several hours is visited once per hour: one set as manual and in
  // 24 real-time slots counts 25 references.
  for (auto &slot : vm->realtime) f(slot);
}

}  // namespace

_scanctrl_am_vm_manager *scanctrl_am_vm_manager_new(void) {
  ZORQ_LOG(7, "-->zorq_am_vm_manager_new()");
  // Zeroed memory makes m_vmlist null, which is GLib's empty list.
  auto *m = static_cast<_scanctrl_am_vm_manager *>(calloc(1, sizeof(_scanctrl_am_vm_manager)));
  if (!m)
    ZORQ_LOG(3, "pvm_manager calloc() failed.");
  else
    m->type_tag = kVmManagerType;
  ZORQ_LOG(7, "<--zorq_am_vm_manager_new()");
  return m;
}

const void *scanctrl_am_vm_manager_check(const _scanctrl_am_vm_manager *manager) {
  return manager && manager->type_tag == kVmManagerType ? manager : nullptr;
}

const void *scanctrl_am_vm_check(const _scanctrl_vm *vm) { return vm && vm->type_tag == kVmType ? vm : nullptr; }

// Frees the manager together with its records, each of which drops its configuration references on
// the way. The two logged counts differ when a record fails its tag check.
void scanctrl_am_vm_manager_delete(_scanctrl_am_vm_manager *manager) {
  ZORQ_LOG(7, "-->zorq_am_vm_manager_delete()");
  if (!scanctrl_am_vm_manager_check(manager)) {
    ZORQ_LOG(3, "scanctrl_am_vm_manager_check() failed.");
    return;
  }
  ZORQ_LOG(7, "scanctrl_am_vm_manager count=%d", static_cast<int>(g_list_length(manager->m_vmlist)));
  int cleaned = 0;
  for (GList *l = manager->m_vmlist; l; l = l->next)
    if (scanctrl_am_vm_delete(static_cast<_scanctrl_vm *>(l->data))) ++cleaned;
  ZORQ_LOG(7, "scanctrl_am_vm_manager clean count=%d", cleaned);
  // Only after the loop, which still reads l->next from these nodes.
  g_list_free(manager->m_vmlist);
  free(manager);
  ZORQ_LOG(7, "<--zorq_am_vm_manager_delete()");
}

_scanctrl_vm *scanctrl_am_vm_new(void) {
  auto *vm = static_cast<_scanctrl_vm *>(calloc(1, sizeof(_scanctrl_vm)));
  ZORQ_LOG(7, "-->scanctrl_am_vm_new %p", static_cast<void *>(vm));
  if (!vm) {
    ZORQ_LOG(3, "zorq_am_vm_new()");
    return nullptr;
  }
  vm->type_tag = kVmType;
  ZORQ_LOG(7, "<--scanctrl_am_vm_new %p", static_cast<void *>(vm));
  return vm;
}

// The result is a success flag in pointer form: non-null means the record was freed, and it must
// not be dereferenced.
void *scanctrl_am_vm_delete(_scanctrl_vm *vm) {
  ZORQ_LOG(7, "-->scanctrl_am_vm_delete");
  if (!scanctrl_am_vm_check(vm)) {
    ZORQ_LOG(7, "ERROR scanctrl_am_vm_delete()");
    ZORQ_LOG(3, "ERROR scanctrl_am_vm_delete()");
    return nullptr;
  }
  // The slots lie inside the record, so their references have to go before the memory does.
  clear_vm_config(vm);
  uintptr_t former = reinterpret_cast<uintptr_t>(vm);  // the address only, never read again
  free(vm);
  ZORQ_LOG(7, "<--scanctrl_am_vm_delete()");
  return reinterpret_cast<void *>(former);
}

void clear_vm_config(_scanctrl_vm *vm) {
  ZORQ_LOG(7, "-->%s(%p)", "clear_vm_config", static_cast<void *>(vm));
  if (vm)
    for_each_slot(vm, [](_scanctrl_am_config_info *&slot) {
      if (slot) am_config_info_ref_dec(slot);
    });
  ZORQ_LOG(7, "<--%s(%p)", "clear_vm_config", static_cast<void *>(vm));
}

// The counterpart of clear_vm_config: one reference more for each filled slot, while empty slots
// and a null vm are passed over.
void update_vm_config(_scanctrl_vm *vm) {
  ZORQ_LOG(7, "-->%s(%p)", "update_vm_config", static_cast<void *>(vm));
  if (vm)
    for_each_slot(vm, [](_scanctrl_am_config_info *&slot) {
      if (slot) am_config_info_ref_inc(slot);
    });
  ZORQ_LOG(7, "<--%s(%p)", "update_vm_config", static_cast<void *>(vm));
}

// Ids compare without regard to case, up to the first NUL or ZORQ_VM_ID_LEN bytes. A null argument
// equals nothing, not even another null.
int scanctrl_am_vm_equal(const _scanctrl_vm *a, const _scanctrl_vm *b) {
  if (!a || !b) return 0;
  return strncasecmp(a->uuid, b->uuid, ZORQ_VM_ID_LEN) == 0 ? 1 : 0;
}

// A flat copy: the slots point to the same configurations, and no references are taken for them.
// The tag is copied too, so the copy passes scanctrl_am_vm_check; call update_vm_config on it
// before anything that drops its references.
_scanctrl_vm *scanctrl_am_vm_copy(const _scanctrl_vm *vm) {
  if (!vm) return nullptr;
  auto *copy = static_cast<_scanctrl_vm *>(malloc(sizeof(_scanctrl_vm)));
  if (copy) memcpy(copy, vm, sizeof(_scanctrl_vm));
  return copy;
}

// Ownership depends on the outcome. With a known id the contents go into the listed record, which
// is returned, and vm stays the caller's. With a new id the list keeps vm itself, takes no further
// references, and frees it later. Comparing the result with vm tells the two apart.
_scanctrl_vm *scanctrl_am_vm_add(_scanctrl_am_vm_manager *manager, _scanctrl_vm *vm) {
  if (!scanctrl_am_vm_manager_check(manager)) {
    ZORQ_LOG(3, "ERROR zorq_am_vm_add(): pvm_manager type error.\n");
    return nullptr;
  }
  if (!vm) {
    ZORQ_LOG(3, "scanctrl_am_vm_t_add(): pvm_in is NULL.");
    return nullptr;
  }
  for (GList *l = manager->m_vmlist; l; l = l->next) {
    auto *old = static_cast<_scanctrl_vm *>(l->data);
    if (!scanctrl_am_vm_equal(old, vm)) continue;
    ZORQ_LOG(7, "pvm is found. %s", IdText(vm->uuid).text);
    clear_vm_config(old);
    update_vm_config(vm);
    // Overwriting in place keeps the list node and the record's address; the id takes on the new
    // spelling as well.
    memcpy(old, vm, sizeof(_scanctrl_vm));
    return old;
  }
  ZORQ_LOG(7, "vm is not found, and new vm %s", IdText(vm->uuid).text);
  manager->m_vmlist = g_list_prepend(manager->m_vmlist, vm);
  ZORQ_LOG(7, "pvm_manager->m_vmlist %d", static_cast<int>(g_list_length(manager->m_vmlist)));
  return vm;
}

// With exact set, "AB" does not find "ab"; without it, it does. The result is the list's own
// record, not a copy, so it lasts only until that record is removed.
_scanctrl_vm *scanctrl_am_vm_find(_scanctrl_am_vm_manager *manager, const char *uuid, bool exact) {
  if (!scanctrl_am_vm_manager_check(manager) || !uuid) return nullptr;
  for (GList *l = manager->m_vmlist; l; l = l->next) {
    auto *vm = static_cast<_scanctrl_vm *>(l->data);
    int cmp = exact ? strncmp(vm->uuid, uuid, ZORQ_VM_ID_LEN) : strncasecmp(vm->uuid, uuid, ZORQ_VM_ID_LEN);
    if (cmp == 0) return vm;
  }
  return nullptr;
}

// Returns -1 for a failed manager check, a null id or an unknown one. The id matches in either
// case of letters, as in scanctrl_am_vm_add.
int scanctrl_am_vm_remove(_scanctrl_am_vm_manager *manager, const char *uuid) {
  _scanctrl_vm *vm = scanctrl_am_vm_find(manager, uuid, false);
  if (!vm) return -1;
  manager->m_vmlist = g_list_remove(manager->m_vmlist, vm);
  scanctrl_am_vm_delete(vm);
  return 0;
}

_scanctrl_am_config_info *sctrl_am_get_config_info_by_uuid(_sctrl_obj *obj, const char *vm_id, int profile) {
  return sctrl_am_get_scan_config(obj, vm_id, profile, nullptr);
}

namespace {

// The local hour of the week, worked out once a second: every real-time
// scan asks for it, and localtime_r reads the time-zone state and takes the
// C library's lock each time. Kept as the second in the high bits and the
// hour (below 168) in the low byte, so a reader never sees half an update.
std::atomic<uint64_t> g_hour_of_week{0};

// Gives 0 to 167, counted from Sunday midnight: Wednesday at 14:30 is 3 * 24 + 14 = 86.
int local_hour_of_week() {
  const time_t now = time(nullptr);
  const uint64_t kept = g_hour_of_week.load(std::memory_order_relaxed);
  // Zero means nothing is kept yet. Second 1000 with hour 86 is stored as 1000 * 256 + 86 =
  // 256086; shifting by 8 gives back 1000, and the low byte 86.
  if (kept != 0 && static_cast<time_t>(kept >> 8) == now) return static_cast<int>(kept & 0xff);
  struct tm local;
  // A failed conversion counts as hour 0 and is not kept, so the next call tries again.
  if (!localtime_r(&now, &local)) return 0;
  const int hour = local.tm_wday * 24 + local.tm_hour;
  if (now > 0)
    g_hour_of_week.store((static_cast<uint64_t>(now) << 8) | static_cast<uint64_t>(hour), std::memory_order_relaxed);
  return hour;
}

}  // namespace

// Profile 1 takes the real-time slot of the current hour, 2 the manual slot, 3 the schedule. A
// non-null result carries a reference that the caller must drop. Null means a bad argument, an
// unknown VM or an empty slot.
_scanctrl_am_config_info *sctrl_am_get_scan_config(_sctrl_obj *obj, const char *vm_id, int profile,
                                                   am_engine **engine) {
  // Cleared first, so that every early return leaves the caller a null engine.
  if (engine) *engine = nullptr;
  if (profile < 1 || profile > 3) {
    ZORQ_LOG(3, "sctrl_am_get_config_info_by_uuid(): unknown profile type: %u", static_cast<unsigned>(profile));
    return nullptr;
  }
  if (!obj || !obj->manager || !vm_id) return nullptr;
  _scanctrl_am_config_info *info = nullptr;
  // The hour of the week before the module lock: localtime_r takes the C
  // library's time-zone lock, which is not to be waited for under ours.
  const int hour_of_week = profile == 1 ? local_hour_of_week() : 0;
  pthread_mutex_lock(&sctrl_mutex);
  _scanctrl_vm *vm = scanctrl_am_vm_find(obj->manager->m_pvm_manager, vm_id, true);
  if (!vm) {
    char id[ZORQ_VM_ID_LEN + 1];
    // IdText would read the full ZORQ_VM_ID_LEN bytes, but the caller's string may be shorter;
    // strnlen stops at its end.
    memcpy(id, vm_id, strnlen(vm_id, ZORQ_VM_ID_LEN));
    id[strnlen(vm_id, ZORQ_VM_ID_LEN)] = '\0';
    pthread_mutex_unlock(&sctrl_mutex);
    ZORQ_LOG(3, "ERROR sctrl_am_get_vm_by_uuid(%s) can not found vm.", id);
    return nullptr;
  }
  if (profile == 1) {
    info = vm->realtime[hour_of_week];
  } else {
    info = profile == 2 ? vm->manual : vm->schedule;
  }
  // Taken before the unlock: afterwards the VM record may be replaced or removed, and its own
  // reference dropped with it.
  int32_t ref = info ? am_config_info_ref_inc(info) : 0;
  // The held object's engine, in the same hold: configuration events change
  // its list under the lock, and info->engine is the newest object's.
  if (info && engine) *engine = am_engine_manager_find_engine(obj->engine_manager, info);
  pthread_mutex_unlock(&sctrl_mutex);
  // The reference keeps the configuration: logged outside the lock.
  if (info)
    ZORQ_LOG(7, "Use config_id=%d ref=%d", info->config->config_id, ref);
  else
    ZORQ_LOG(7, "Use config_id=NULL");
  return info;
}
