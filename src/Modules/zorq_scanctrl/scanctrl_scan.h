// The scan road: a scan request becomes a result, the engine's reports
// become detection records, the result becomes a verdict and, when it must
// be told, the scan-result event to the command handler.
#ifndef ZORQ_SCANCTRL_SCAN_H
#define ZORQ_SCANCTRL_SCAN_H

#include <stdint.h>

#include "orlx_api.h"
#include "scanctrl.h"
#include "zorq_scan.h"

// Scan statuses of a result.
enum {
  SCTRL_STATUS_NONE = 0,
  SCTRL_STATUS_CLEAN = 1,
  SCTRL_STATUS_VIRUS = 2,
  SCTRL_STATUS_FAILED = 3,
  SCTRL_STATUS_UNSCANNABLE = 4,
  SCTRL_STATUS_EXCL_EXT = 5,
  SCTRL_STATUS_EXCL_DIR = 6,
  SCTRL_STATUS_EXCL_NAME = 7,
  SCTRL_STATUS_SKIPPED = 8,
  SCTRL_STATUS_BLOCK_EXT = 9,
  SCTRL_STATUS_EXCL_MIME = 10,
  SCTRL_STATUS_BLOCK_MIME = 11,
  SCTRL_STATUS_ACTIVE_CONTENT = 12,
  SCTRL_STATUS_UNSUITABLE_EXT = 13,
  SCTRL_STATUS_EVENT_SKIPPED = 14,
  SCTRL_STATUS_EXCL_PROCESS = 15,
};

// Request and result option bits.
enum {
  SCTRL_OPT_OBJECT_INFO = 0x1,
  SCTRL_OPT_CHECK_TYPE = 0x2,
  SCTRL_OPT_ACTIVE_CONTENT = 0x4,
  SCTRL_OPT_OLE_JS = 0x8,
  SCTRL_OPT_ERROR_PATH = 0x10,
  SCTRL_OPT_BLOCK_UNSUITABLE = 0x20,
  SCTRL_OPT_SHORT_PATH = 0x40,
  SCTRL_OPT_RECLASSIFY = 0x80,
  SCTRL_OPT_ASYNC = 0x1000,
};

// Event kinds of a request.
enum { SCTRL_EVENT_OPEN = 1, SCTRL_EVENT_CLOSE = 2, SCTRL_EVENT_OPEN_DIRTY = 3, SCTRL_EVENT_OPEN_OTHER = 4 };

// The engine type a result with detections carries.
#define SCTRL_ENGINE_TYPE 0x48000228

// Events of the scan branch the framework's headers do not name.
#define ZORQ_EVENT_COMMON_SCAN_FILE 0xFFFFC0Du
#define ZORQ_EVENT_COMMON_SCAN_FILE_NO_RESULT 0xFFFFC0Eu
#define ZORQ_EVENT_CMD_HANDLER_SCAN_RESULT 0x132006u
#define SCTRL_VMSCAN_MODULE_ID 0x232000u

// The extension the exclusion test found and the MIME type of the file,
// both owned texts of the result.
inline char *&sctrl_result_extension(zorq_scan_result *r) { return r->text560; }
inline const char *sctrl_result_extension(const zorq_scan_result *r) { return r->text560; }
inline char *&sctrl_result_mime_type(zorq_scan_result *r) { return r->text568; }

// What the engine hands every callback back: the scan's result and file.
struct sctrl_scan_context {
  zorq_scan_result *result;
  NQIOPlugIn *file;
};

// Time audit record (32 bytes).
struct am_time_info {
  void *timer;  // GTimer
  double total;
  double verdict;
  double action;
};
static_assert(sizeof(am_time_info) == 32, "time record is 32 bytes");
am_time_info *am_time_info_new(void);
void am_time_info_show(uint32_t request_id, const am_time_info *info, const char *target);
void am_time_info_delete(am_time_info *info);

// The scan branch of the event switch for the scan ids; obj is the held
// object. Returns sctrl_do_scan's value, or 12 for an unusable request.
int sctrl_scan_event(_sctrl_manager *m, _sctrl_obj *obj, _zorq_event *event);
int sctrl_do_scan(NQIOPlugIn *file, _sctrl_obj *obj, const char *vm_id, zorq_scan_result *result);
void scanctrl_determine_send_dispatch_result(zorq_scan_result *result, int *action);
// Takes ownership of the result.
void sctrl_send_scan_result_event(zorq_scan_result *result);
int sctrl_process_suspicious_event(zorq_scan_result *result);
void *sctrl_convert_scan_result_to_feedback_metadata(const zorq_scan_result *result);
// The byte limit of a maximum file scan size in megabytes.
uint64_t sctrl_scan_size_limit(uint32_t mb);

// Scanning one file.
int am_engine_scanfile_local(NQIOPlugIn *file, am_engine *engine, const char *target, zorq_scan_result *result);
int am_engine_scan_content(NQHANDLE handle, NQIOPlugIn *file, zorq_scan_result *result);
zorq_scan_object_info *sctrl_scan_add_object_info(zorq_scan_result *result, const char *name, const char *extension,
                                                 int type, int subtype, int *mismatch);
int sctrl_extension_in_list(const char *list, const char *extension);
int scanctrl_mime_type_matching(const char *mime_type, char **patterns);
int am_engine_metainv_filetype_query(void *engine_handle, NQIOPlugIn *file, zorq_scan_result *result,
                                     const char *name, int option, int *type, int *subtype);
void sctrl_engine_hash_file(NQIOPlugIn *file, zorq_scan_result *result);
// Exported with the engine's advanced-file-information handler form.
extern "C" __attribute__((visibility("default"))) int sctrl_adv_file_info_callback(NQHANDLE h, _NQAFIH *first,
                                                                                   void *context);
// Fills content inspection's table of outward calls; before am_engine_sap_init.
void sctrl_sapscan_bind(void);

// Detection records.
int sctrl_scan_callback(NQHANDLE h, NQPFCB *pfcb, int *action);
int sctrl_scan_error_callback(NQHANDLE h, NQPFCB *pfcb);
int sctrl_scan_add_virus_info(zorq_scan_result *result, const char *archive_path, const char *name, int status,
                              int type);
zorq_scan_error_info *sctrl_scan_add_error_info(zorq_scan_result *result, const char *archive_path, int code);
enum { SCTRL_PFCB_PATH_SIZE = 4096 };
// The archive path text of an object into buffer (SCTRL_PFCB_PATH_SIZE
// bytes), cut at its end; empty for layer 0.
void sctrl_pfcb_path(const NQPFCB *pfcb, char *buffer, bool short_form);

#endif
