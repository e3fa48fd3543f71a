// Actions on a detected file (clean, delete, quarantine, deny, pass), the
// engine's action reports inside archives, the two cleaning methods and the
// two exported file functions.
#ifndef ZORQ_SCANCTRL_ACTION_H
#define ZORQ_SCANCTRL_ACTION_H

#include <pthread.h>
#include <stdint.h>

#include "orlx_api.h"
#include "zorq_scan.h"

// Action codes.
enum {
  SCTRL_ACTION_DENY = 0,
  SCTRL_ACTION_QUARANTINE = 2,
  SCTRL_ACTION_CLEAN = 3,
  SCTRL_ACTION_DELETE = 4,
  SCTRL_ACTION_PASS = 25,
  SCTRL_ACTION_NONE = 255,
};

// Serialises the engine's cleaning of the replacement method.
extern pthread_mutex_t sctrl_clean_mutex;

// The temporary files of cleaning, relative to the working directory.
#define SCTRL_CLEAN_TEMPLATE "./nqapi/tmp/clean_virus.XXXXXX"
#define SCTRL_CLEAN_ORIGINAL_TEMPLATE "./nqapi/tmp/clean_orig.XXXXXX"

// Both actions of the result on the file; records their results. 0.
int sctrl_engine_take_action_local(NQIOPlugIn *file, NQHANDLE h, zorq_scan_result *result);
// The engine's reports of its own actions inside archives (times 2 and 3);
// the control block's context is the scan's {result, file} pair.
int sctrl_action_callback(NQHANDLE h, NQPFCB *pfcb, int *action);
int sctrl_action2_callback(NQHANDLE h, NQPFCB *pfcb, int *action);
// which: 2 first action, 3 second. 0, or -1 without a detection record.
int sctrl_scan_set_action_result(zorq_scan_result *result, int which, uint8_t action, uint32_t outcome);
// An outcome as the result keeps it: the low byte, sign-extended; a failure
// whose low byte is 0 stays a failure (-1).
int32_t sctrl_action_outcome(uint32_t outcome);

int am_engine_clean_virus_local(NQHANDLE h, NQIOPlugIn *file, zorq_scan_result *result);
int am_engine_clean_virus(NQHANDLE h, NQIOPlugIn *file, zorq_scan_result *result);

extern "C" {
// mkstemp from the template (which receives the name), then the source's
// bytes in 1024-byte blocks. 0 or -1.
__attribute__((visibility("default"))) int backup_file(const char *source, char *tmpl);
// mkstemp from the template, then the data. 0 or -1.
__attribute__((visibility("default"))) int save_file(const char *data, int length, char *tmpl);
}

#endif
