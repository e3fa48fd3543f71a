// File hashes and the process chain as the scan road calls them. They are
// built beside scan control and may be missing from a build: each is weak,
// and a missing one is skipped.
#ifndef ZORQ_SCANCTRL_ROAD_CALLS_H
#define ZORQ_SCANCTRL_ROAD_CALLS_H

#include <stdint.h>

#include "nqio_plugin.h"
#include "zorq_config.h"
#include "zorq_scan.h"

void SctrlHashSetConfig(const zorq_am_config *config, SctrlHashConfig *hash) __attribute__((weak));
int SctrlCalculateFileHashes(NQIOPlugIn *io, zorq_scan_result *result, uint32_t control) __attribute__((weak));
// The process chain of the result's process into the result (the switch,
// the size threshold and the log lines are its own).
void sctrl_attach_process_chain(zorq_scan_result *result) __attribute__((weak));

#endif
