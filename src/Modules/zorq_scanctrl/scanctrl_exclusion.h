// The exclusion test a scan passes before the engine sees the file, and the
// small matching functions the engine callbacks share.
#ifndef ZORQ_SCANCTRL_EXCLUSION_H
#define ZORQ_SCANCTRL_EXCLUSION_H

#include "nqio_plugin.h"
#include "zorq_scan.h"

struct _scanctrl_am_config_info;

// Answers of file_in_exclude_table (the scan status the road stores).
enum {
  SCTRL_EXCLUDE_NONE = 0,
  SCTRL_EXCLUDE_EXTENSION = 5,
  SCTRL_EXCLUDE_DIRECTORY = 6,
  SCTRL_EXCLUDE_FILE_NAME = 7,
  SCTRL_BLOCK_EXTENSION = 9,
  SCTRL_EXCLUDE_PROCESS = 15,
};

// 0 (scan it) or the status above. io is the request's file-access object:
// its ioctl slot is the requester's volume look-up (ZORQ_IOCTL_DOS_VOLUME).
// A file name with an extension leaves a copy of it in the result's owned
// text at 560, which the scan road reads.
int file_in_exclude_table(NQIOPlugIn *io, _scanctrl_am_config_info *info, zorq_scan_result *result);

// 1 at the first pattern that matches text, else 0. patterns: null-terminated.
int exclusion_matching(const char *text, char **patterns);

// The path; each out value given receives one plus the index of the last
// "/" or "\", the last "." and the last ":"; absent characters leave theirs.
const char *scanctrl_get_fname_offset(const char *path, int *after_sep, int *after_dot, int *after_colon);

// 1 when the exception module excludes the result's process image path.
int wildcard_process_matching(const zorq_scan_result *result);

#endif
