// The real-time configuration record built from a VM configuration.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "amscan_core.h"
#include "zorq_log.h"

// Splits at commas and skips empty pieces: ",a,,b" gives "a" and "b" with a count of 2. The array
// has no terminator, so the caller must keep the count to free it.
char **AmscanConfigCopyStringList(const char *text, int32_t *out_count) {
  if (out_count) *out_count = 0;
  if (!text) return nullptr;
  std::vector<std::string> pieces;
  const char *p = text;
  while (*p) {
    const char *c = strchr(p, ',');
    size_t n = c ? static_cast<size_t>(c - p) : strlen(p);
    if (n) pieces.emplace_back(p, n);
    if (!c) break;
    p = c + 1;
  }
  // Text without any piece gives one empty string. A null array for non-null text therefore means
  // a failed allocation, which AmscanConfigGenerateFilter relies on.
  if (pieces.empty()) pieces.emplace_back();
  auto **array = static_cast<char **>(calloc(pieces.size(), sizeof(char *)));
  if (!array) return nullptr;
  for (size_t i = 0; i < pieces.size(); ++i) {
    array[i] = strdup(pieces[i].c_str());
    if (!array[i]) {
      // Entries before i are the ones filled so far, so i is the count to free.
      AmscanConfigFreeStringList(array, static_cast<int32_t>(i));
      return nullptr;
    }
  }
  if (out_count) *out_count = static_cast<int32_t>(pieces.size());
  return array;
}

void AmscanConfigFreeStringList(char **array, int32_t count) {
  if (!array) return;
  for (int32_t i = 0; i < count; ++i) free(array[i]);
  free(array);
}

void AmscanConfigFreeFilter(zorq_rtscan_filter *f) {
  if (!f) return;
  // Also works on a half-built filter: it starts zeroed, and a list not yet filled has null items,
  // which the list function skips.
  zorq_rtscan_list *lists[] = {&f->include_ext, &f->include_dir, &f->exclude_ext, &f->exclude_dir, &f->exclude_proc};
  for (auto *l : lists) AmscanConfigFreeStringList(l->items, l->count);
  free(f);
}

// A null text leaves its list empty with count 0, while an empty text gives a list of one empty
// string. Any list that cannot be copied fails the whole filter.
zorq_rtscan_filter *AmscanConfigGenerateFilter(const zorq_am_config *am) {
  if (!am) return nullptr;
  auto *f = static_cast<zorq_rtscan_filter *>(calloc(1, sizeof(zorq_rtscan_filter)));
  if (!f) return nullptr;
  struct {
    const char *text;
    zorq_rtscan_list *list;
  } steps[] = {{am->scan_dir_list, &f->include_dir},
               {am->exception_dir_list, &f->exclude_dir},
               {am->exception_proc_list, &f->exclude_proc},
               {am->extlist_Process, &f->include_ext},
               {am->extlist_ProcessExclude, &f->exclude_ext}};
  for (auto &s : steps) {
    if (!s.text) continue;
    s.list->items = AmscanConfigCopyStringList(s.text, &s.list->count);
    if (!s.list->items) {
      AmscanConfigFreeFilter(f);
      return nullptr;
    }
  }
  // The meaning is turned round: the source says whether to scan network directories, the filter
  // says whether to skip them.
  f->cfg_not_scan_network_directory = am->cfg_scan_network_directory ? 0 : 1;
  return f;
}

void AmscanConfigFree(zorq_rtscan_config *c) {
  if (!c) return;
  // Slots may be null when a build stopped part way; AmscanConfigFreeFilter accepts that.
  if (c->filters)
    for (int32_t i = 0; i < c->n_filters; ++i) AmscanConfigFreeFilter(c->filters[i]);
  free(c->filters);
  free(c);
}

zorq_rtscan_config *AmscanConfigGenerateFromVMConfig(const zorq_vm_config *vm) {
  // More configurations than scan control takes for a VM cannot be built.
  if (!vm || vm->n_am_config < 0 || vm->n_am_config > 1024) return nullptr;
  auto *c = static_cast<zorq_rtscan_config *>(calloc(1, sizeof(zorq_rtscan_config)));
  if (!c) return nullptr;
  c->manual_index = vm->assignment.manual_scan_index;
  c->scheduled_index = vm->assignment.schedule_scan_index;
  // One cell for each hour of a week, 7 * 24 = 168, Sunday first as the core indexes it: Tuesday
  // 14:00 is cell 2 * 24 + 14 = 62. A single cell of 0 or more is enough to set the real-time
  // option.
  for (int i = 0; i < 168; ++i) {
    c->realtime_index[i] = vm->assignment.realtime_scan_index[i];
    if (c->realtime_index[i] >= 0) c->options |= ZORQ_RTSCAN_OPT_REALTIME;
  }
  if (vm->sensor.sensor_indicator_enabled || vm->sensor.sensor_activity_enabled) c->options |= ZORQ_RTSCAN_OPT_SENSOR;
  memcpy(c->vm_id, vm->vm_id, sizeof(c->vm_id));
  // The copied id may fill the field without a NUL, and the dump prints it as a string.
  c->vm_id[sizeof(c->vm_id) - 1] = '\0';
  if (vm->n_am_config > 0) {
    c->filters = static_cast<zorq_rtscan_filter **>(calloc(vm->n_am_config, sizeof(zorq_rtscan_filter *)));
    if (!c->filters) {
      free(c);
      return nullptr;
    }
  }
  // Set before the loop so that AmscanConfigFree, called on a failure inside it, walks the filters
  // built so far; calloc left the later slots null.
  c->n_filters = vm->n_am_config;
  for (int32_t i = 0; i < vm->n_am_config; ++i) {
    // A missing slot has nothing to build from: the whole record fails.
    c->filters[i] = vm->am_configs ? AmscanConfigGenerateFilter(vm->am_configs[i]) : nullptr;
    if (!c->filters[i]) {
      AmscanConfigFree(c);
      return nullptr;
    }
  }
  return c;
}

// Expects a record as AmscanConfigGenerateFromVMConfig returns it, with no null filter among the
// slots.
void AmscanConfigDump(const zorq_rtscan_config *c) {
  if (!c) return;
  ZORQ_LOG(ZORQ_LOG_DEBUG, ">>> %s() uuid=%s nr_config=%d, ms_idx=%d, ss_idx=%d, rtFeaturesOn=0x%08x",
           "AmscanConfigDump", c->vm_id, c->n_filters, c->manual_index, c->scheduled_index, c->options);
  for (int32_t i = 0; i < c->n_filters; ++i) {
    const zorq_rtscan_filter *f = c->filters[i];
    ZORQ_LOG(ZORQ_LOG_DEBUG,
             "  dump filter %d: nr_include_ext=%d, nr_include_dir=%d, nr_exclude_ext=%d, nr_exclude_dir=%d, "
             "nr_exclude_proc=%d, cfg_not_scan_network_directory=%d",
             i, f->include_ext.count, f->include_dir.count, f->exclude_ext.count, f->exclude_dir.count,
             f->exclude_proc.count, f->cfg_not_scan_network_directory);
    for (int32_t j = 0; j < f->include_ext.count; ++j)
      ZORQ_LOG(ZORQ_LOG_DEBUG, "    include_exts[%d]=%s", j, f->include_ext.items[j]);
    for (int32_t j = 0; j < f->include_dir.count; ++j)
      ZORQ_LOG(ZORQ_LOG_DEBUG, "    include_dirs[%d]=%s", j, f->include_dir.items[j]);
    for (int32_t j = 0; j < f->exclude_ext.count; ++j)
      ZORQ_LOG(ZORQ_LOG_DEBUG, "    exclude_exts[%d]=%s", j, f->exclude_ext.items[j]);
    for (int32_t j = 0; j < f->exclude_dir.count; ++j)
      ZORQ_LOG(ZORQ_LOG_DEBUG, "    exclude_dirs[%d]=%s", j, f->exclude_dir.items[j]);
    for (int32_t j = 0; j < f->exclude_proc.count; ++j)
      ZORQ_LOG(ZORQ_LOG_DEBUG, "    exclude_procs[%d]=%s", j, f->exclude_proc.items[j]);
  }
  char line[169];
  // The week becomes one character per hour: 48 is '0', so cells -1, 0 and 3 print as '*', '0' and
  // '3'.
  for (int i = 0; i < 168; ++i) line[i] = c->realtime_index[i] < 0 ? '*' : static_cast<char>(48 + c->realtime_index[i]);
  line[168] = '\0';
  ZORQ_LOG(ZORQ_LOG_DEBUG, "  rts_idx: %s", line);
  ZORQ_LOG(ZORQ_LOG_DEBUG, "<<< %s()", "AmscanConfigDump");
}
