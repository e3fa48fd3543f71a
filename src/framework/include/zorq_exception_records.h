// What scan control asks the exception module (0x24B000), and the request
// code scan control uses to reach a requester's volume look-up through the
// file-access object. Both sides read these in place: offsets are fixed.
#ifndef ZORQ_EXCEPTION_RECORDS_H
#define ZORQ_EXCEPTION_RECORDS_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

#define ZORQ_MODULE_ID_EXCEPTION_MODULE 0x24B000u
#define ZORQ_EVENT_EXCEPTION_WILDCARD_MATCH_ID 0x24B001u

// The query's payload, lent by the requester for its synchronous send; the
// answer is a one-byte result (1 excluded, 0 not), or none.
struct zorq_wildcard_match_request {
  uint32_t flags;  // bit 0: the path is a process image path
  uint32_t reserved;
  const char *path;
  uint64_t reserved2[2];
};
static_assert(sizeof(zorq_wildcard_match_request) == 32, "request is 32 bytes");
static_assert(offsetof(zorq_wildcard_match_request, flags) == 0, "flags");
static_assert(offsetof(zorq_wildcard_match_request, reserved) == 4, "reserved");
static_assert(offsetof(zorq_wildcard_match_request, path) == 8, "path");
static_assert(offsetof(zorq_wildcard_match_request, reserved2) == 16, "reserved2");
#define ZORQ_WILDCARD_MATCH_PROC_IMAGE 0x1u

// The requester's volume look-up, asked through the file-access object's
// ioctl slot: ioctl(handle, ZORQ_IOCTL_DOS_VOLUME, &zorq_dos_volume_query).
// 0 when it filled the volume text and set *known to 1. A file-access object
// without an ioctl slot, or one that does not know the code, has no look-up.
#define ZORQ_IOCTL_DOS_VOLUME 0x5A440001ul
struct zorq_dos_volume_query {
  char *volume;     // the result's volume text (4 bytes: letter, colon)
  uint32_t *size;   // in/out, 4
  uint8_t *status;  // the result's volume status byte
  uint8_t *known;   // the result's volume-known byte
};
static_assert(sizeof(zorq_dos_volume_query) == 32, "volume query is 32 bytes");
static_assert(offsetof(zorq_dos_volume_query, size) == 8, "size");
static_assert(offsetof(zorq_dos_volume_query, status) == 16, "status");
static_assert(offsetof(zorq_dos_volume_query, known) == 24, "known");
}

#endif
