// Exclusions and actions as far as the scan road needs them.
#include "scanctrl_seams.h"

#include <stdlib.h>
#include <string.h>

#include "scanctrl_scan.h"
#include "zorq_log.h"

namespace {

// Deny and pass are done by answering; what is not carried out here fails.
int carry_out(uint8_t action, zorq_scan_result *r) {
  // Action 0 and action 25 need no work on the file, so both only log and return 0; any other code
  // gives -1, which makes the caller move on to its second action.
  switch (action) {
    case 0:
      ZORQ_LOG(6, "[SCAN/%X] sctrl_engine_take_action_local() - Deny Access:%s ret=%d", r->tag,
               r->path ? r->path : "", 0);
      return 0;
    case 25:
      ZORQ_LOG(7, "bypass file: soSubmissionEnabled=%d, orlx_detection_level=%d, target=%s", r->so_submission_enabled,
               r->orlx_detection_level, r->path ? r->path : "");
      return 0;
    default: return -1;
  }
}

}  // namespace

// The result is 0 on every path, so no file is excluded here; the lasting effect is the extension
// stored in the result. A path of 1024 bytes or more keeps the extension it had.
int file_in_exclude_table(NQIOPlugIn *, _scanctrl_am_config_info *, zorq_scan_result *r) {
  if (!r || !r->path) return 0;
  const char *path = r->path;
  size_t n = strnlen(path, 1024);
  if (n >= 1024) {
    ZORQ_LOG(3, "[SCAN/%X] i >= PATH_MAX", r->tag);
    ZORQ_LOG(3, "file_in_exclude_table() failed.");
    return 0;
  }
  // Both start at -1 so that a bare name works: "a.txt" gives dot 1 and sep -1. The colon test
  // needs a separator first, so the drive colon in "C:\a.txt" doesn't end the loop.
  long sep = -1, dot = -1;
  for (size_t i = 0; i < n; ++i) {
    char c = path[i];
    if (c == '/' || c == '\\') {
      sep = static_cast<long>(i);
    } else if (c == '.') {
      dot = static_cast<long>(i);
    } else if (c == ':' && sep >= 0) {
      break;  // an alternate data stream: the name ends here
    }
  }
  // The dot must follow the last separator: "/tmp/a.tar.gz" has sep 4 and dot 10 and stores "gz",
  // while "/a.b/c" has sep 4 and dot 2 and stores nothing. The old string is freed first because
  // the result owns it.
  if (dot > sep) {
    free(sctrl_result_extension(r));
    sctrl_result_extension(r) = strdup(path + dot + 1);
    // The stream name is not part of the extension.
    if (char *colon = sctrl_result_extension(r) ? strchr(sctrl_result_extension(r), ':') : nullptr) *colon = '\0';
  }
  return 0;
}

int sctrl_engine_take_action_local(NQIOPlugIn *, NQHANDLE, zorq_scan_result *r) {
  if (!r) return 0;
  ZORQ_LOG(7, "sctrl_engine_take_action_local(): taking 1st action: %d", r->action_1st);
  r->action_1st_error = carry_out(r->action_1st, r);
  ZORQ_LOG(7, "1st action result: %d", r->action_1st_error);
  // The second action runs only after the first failed, yet its error is set to 0 here too, so no
  // earlier value lingers.
  if (r->action_1st_error == 0) {
    r->action_2nd_error = 0;
    return 0;
  }
  ZORQ_LOG(7, "taking 2nd action: %d", r->action_2nd);
  r->action_2nd_error = carry_out(r->action_2nd, r);
  ZORQ_LOG(7, "2nd action result: %d", r->action_2nd_error);
  return 0;
}

int sctrl_action_callback(NQHANDLE, NQPFCB *, int *action) {
  // 25 is the code carry_out treats as a pass.
  if (action) *action = 25;
  return 0;
}

int sctrl_action2_callback(NQHANDLE, NQPFCB *, int *action) {
  if (action) *action = 25;
  return 0;
}
