// The engine's reports of one scan become detection and error records.
#ifndef ZORQ_SCANCTRL_DETECT_H
#define ZORQ_SCANCTRL_DETECT_H

#include "orlx_api.h"
#include "scanctrl_road.h"
#include "zorq_scan.h"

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
