// Records for the exception module's tests.
#ifndef EXCEPTION_FIXTURE_H
#define EXCEPTION_FIXTURE_H

#include <string.h>

#include <string>

#include "zorq_config.h"
#include "zorq_exception.h"

// A global configuration with the given flags and policy word; the caller
// frees it with zorq_event_free_global_config.
inline zorq_global_config *MakeGlobal(bool am, bool sap, bool sensor, int32_t policy) {
  zorq_global_config *g = zorq_event_new_global_config(0);
  g->enabled_features = (am ? ZORQ_FEATURE_AM : 0) | (sap ? ZORQ_FEATURE_SAP : 0) | (sensor ? ZORQ_FEATURE_SENSOR : 0);
  g->wildcard_exclusion_enabled = policy;
  return g;
}

// A VM configuration whose every real-time hour designates one scan
// configuration with the given process list and machine policy.
inline zorq_vm_config *MakeVM(const char *proc_list, int32_t machine_policy, const char *kernel = nullptr,
                              const char *kernel_all = nullptr, int8_t allow_blank = 0) {
  zorq_vm_config *vm = zorq_event_new_vm_config(ZORQ_HOST_VM_ID, 1);
  zorq_am_config *am = zorq_event_new_am_config();
  am->exception_proc_list = proc_list ? strdup(proc_list) : nullptr;
  am->exception_proc_wildcard_enabled = machine_policy;
  am->list_allow_blank_item = allow_blank;
  vm->am_configs[0] = am;
  memset(vm->assignment.realtime_scan_index, 0, sizeof(vm->assignment.realtime_scan_index));
  vm->kernel_exclude_process = kernel ? strdup(kernel) : nullptr;
  vm->kernel_exclude_process_all = kernel_all ? strdup(kernel_all) : nullptr;
  return vm;
}

#endif
