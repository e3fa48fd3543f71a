// The scan request: a scan request becomes a result, the result becomes a
// verdict and, when it must be told, the scan-result event to the command
// handler. Below it: the engine scan (scanctrl_scanfile.h), the detection
// records (scanctrl_detect.h) and what the whole road shares
// (scanctrl_road.h).
#ifndef ZORQ_SCANCTRL_SCAN_H
#define ZORQ_SCANCTRL_SCAN_H

#include <stdint.h>

#include "orlx_api.h"
#include "scanctrl.h"
#include "scanctrl_road.h"
#include "zorq_scan.h"

// The engine type a result with detections carries.
#define SCTRL_ENGINE_TYPE 0x48000228

// Events of the scan branch the framework's headers do not name.
#define ZORQ_EVENT_COMMON_SCAN_FILE 0xFFFFC0Du
#define ZORQ_EVENT_COMMON_SCAN_FILE_NO_RESULT 0xFFFFC0Eu
#define ZORQ_EVENT_CMD_HANDLER_SCAN_RESULT 0x132006u
#define SCTRL_VMSCAN_MODULE_ID 0x232000u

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

#endif
