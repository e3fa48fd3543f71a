// The pieces every stage of the scan road shares: the statuses and option
// bits of a result, its owned texts, the context the engine hands back to
// every callback and the time audit record.
#ifndef ZORQ_SCANCTRL_ROAD_H
#define ZORQ_SCANCTRL_ROAD_H

#include <stdint.h>

#include "orlx_api.h"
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

#endif
