// What the whole module reads: the storage of the module's arguments (their
// defaults and parsing stay with the module operations), the stop flag and
// the top-N cache of scanned files.
#include <stdint.h>

#include <atomic>
#include <new>

#include "scanctrl.h"
#include "scanctrl_topn.h"

extern "C" {
int32_t sctrl_max_objs;
int32_t sctrl_mmap_threshold;
int32_t sctrl_audit_performance;
int32_t sctrl_extract_file_count;
int32_t sctrl_extract_file_ratio;
int32_t sctrl_extract_file_size;
int32_t sctrl_active_content_quick;
int32_t sctrl_debug_kvdt;
int32_t sctrl_virus_info_count;
int32_t sctrl_object_info_count;
int32_t sctrl_error_info_count;
int32_t sctrl_debug_read_unit;
int32_t sctrl_orlx_paging_enable;
int32_t sctrl_nqapix_enable;
int32_t sctrl_nqapix_telemetry_enable;
int32_t sctrl_nqapix_telemetry_thread_count;
int32_t sctrl_nqapix_telemetry_stop_timeout;
int32_t sctrl_filetype_cache_enable;
int32_t sctrl_xelo_try_update;
int32_t sctrl_xelo_ipresolve_mode;
int32_t sctrl_deep_scan_enable;
int32_t sctrl_hypersensitive_mode_enabled;
uint32_t sctrl_suspicious_trigger_type;
int32_t sctrl_xdr_wave_fields_enabled;
uint32_t sctrl_process_chain_info_size_threshold_kb;

std::atomic<int> sctrl_is_going_to_stop{0};
}

namespace {
// The cache is never destroyed: a module stopped from a late exit handler
// (the module manager's destructor), or a scan still running at exit, finds
// it intact. Stop and destroy empty it, so nothing of it outlives the module.
alignas(ScannedFilesTopN) unsigned char g_topn_storage[sizeof(ScannedFilesTopN)];
}  // namespace
ScannedFilesTopN &topNScannedFiles = *new (g_topn_storage) ScannedFilesTopN(1000, 1);
