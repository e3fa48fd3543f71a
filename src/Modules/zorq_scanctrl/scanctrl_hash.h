// File digests of a scan result, asked of the metadata inventory module
// through the metadata query client with the scan's own file-access object.
#ifndef SCANCTRL_HASH_H
#define SCANCTRL_HASH_H

#include <stdint.h>

#include "nqio_plugin.h"
#include "zorq_config.h"
#include "zorq_scan.h"

#define HASH_VALUE_FILE_DEFAULT_SIZE_MB 128u

// Scan-side digest bits, in SctrlHashConfig's wanted and the result's
// computed mask.
enum {
  SCTRL_HASH_MD5 = 0x1,
  SCTRL_HASH_SHA1 = 0x2,  // content and path
  SCTRL_HASH_SHA256 = 0x4,
};

// Query control word: bit 0 hashes a file of any size, on both sides.
enum { SCTRL_HASH_CONTROL_NO_LIMIT = 0x1 };

// The hash settings of one scan from its configuration.
void SctrlHashSetConfig(const zorq_am_config *config, SctrlHashConfig *hash);

// 0 done; 1 no plug-in or result; 2 larger than the limit, nothing
// computed; 3 a buffer could not be allocated; 4 the query failed; 5 a
// result was missing from the answer. The scan road passes control 0.
int SctrlCalculateFileHashes(NQIOPlugIn *io, zorq_scan_result *result, uint32_t control = 0);
// The SHA-1 pair alone.
int SctrlCalculateFileSHA1Hash(NQIOPlugIn *io, zorq_scan_result *result, uint32_t control = 0);
int _SctrlCalculateFileHashes(NQIOPlugIn *io, zorq_scan_result *result, int wanted, uint32_t control);

#endif
