// Exclusions and actions as the scan road calls them. The exclusion test
// here only takes the path apart and stores the extension; the actions
// carry out deny and pass and count every other action as failed.
#ifndef ZORQ_SCANCTRL_SEAMS_H
#define ZORQ_SCANCTRL_SEAMS_H

#include "orlx_api.h"
#include "scanctrl.h"
#include "zorq_scan.h"

// 0 (scan it) or the status that excludes the file.
int file_in_exclude_table(NQIOPlugIn *file, _scanctrl_am_config_info *info, zorq_scan_result *result);
// Carries out the result's first and, when it failed, its second action on
// the file; records both results; 0.
int sctrl_engine_take_action_local(NQIOPlugIn *file, NQHANDLE handle, zorq_scan_result *result);
// The engine's reports of its own first and second action inside an archive.
int sctrl_action_callback(NQHANDLE h, NQPFCB *pfcb, int *action);
int sctrl_action2_callback(NQHANDLE h, NQPFCB *pfcb, int *action);

#endif
