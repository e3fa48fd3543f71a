// File hashes and the process chain as the scan road calls them. They live
// beside scan control and may be missing from a build: each is weak, and a
// missing one is skipped.
#ifndef ZORQ_SCANCTRL_ROAD_CALLS_H
#define ZORQ_SCANCTRL_ROAD_CALLS_H

#include <cjson/cJSON.h>

#include "nqio_plugin.h"
#include "zorq_config.h"
#include "zorq_scan.h"

void SctrlHashSetConfig(const zorq_am_config *config, SctrlHashConfig *hash) __attribute__((weak));
int SctrlCalculateFileHashes(NQIOPlugIn *file, zorq_scan_result *result) __attribute__((weak));
cJSON *GetProcessChain(int pid, unsigned long exec_id, unsigned long create_time) __attribute__((weak));

#endif
