// Records between the command handler and the VM scan and recommendation
// modules; the layouts are shared with outside modules and fixed.
#ifndef ZORQ_VMSCAN_RECORDS_H
#define ZORQ_VMSCAN_RECORDS_H

#include <stddef.h>
#include <stdint.h>

// Payload of 0x232001: start a scan of a VM.
typedef struct zorq_scan_start {
  char vm_id[48];
  uint32_t profile_type;  // 2 manual, 3 scheduled, 4 baseline, 5 incremental
  uint32_t scan_type;     // 2 anti-malware, 3 integrity monitoring
  uint8_t reserved[8];
} zorq_scan_start;
static_assert(sizeof(zorq_scan_start) == 64, "scan start record is 64 bytes");
static_assert(offsetof(zorq_scan_start, profile_type) == 48, "profile_type");
static_assert(offsetof(zorq_scan_start, scan_type) == 52, "scan_type");

// Payload of 0x232002: stop the scan of a VM.
typedef struct zorq_scan_stop {
  char vm_id[48];
  uint32_t scan_type;
} zorq_scan_stop;
static_assert(sizeof(zorq_scan_stop) == 52, "scan stop record is 52 bytes");
static_assert(offsetof(zorq_scan_stop, scan_type) == 48, "scan_type");

// Payload of 0x54B001: a recommendation scan request.
typedef struct zorq_recommendation_request {
  char vm_id[48];
  uint32_t timeout;  // seconds
  uint8_t pad[4];
  const char *request;  // NUL-terminated UTF-8, lent for the delivery
} zorq_recommendation_request;
static_assert(sizeof(zorq_recommendation_request) == 64, "recommendation request is 64 bytes");
static_assert(offsetof(zorq_recommendation_request, timeout) == 48, "timeout");
static_assert(offsetof(zorq_recommendation_request, request) == 56, "request");

// Payload of 0x132001 to 0x132005 and 0x132009 from the VM scan module.
typedef struct zorq_scan_state {
  char vm_id[48];
  int32_t profile_type;
  int32_t scan_type;
  int32_t reason;  // for 0x132004: 0 completed, 1 cancelled, 2 failed to start
  int32_t rc;
  int32_t task_alive;
  uint32_t count1;
  uint32_t count2;
  uint32_t count3;
  uint32_t count4;
  uint32_t count5;
  uint8_t reserved88[8];
  const char *directory;  // 0x132009 only: the directory not scanned
} zorq_scan_state;
static_assert(sizeof(zorq_scan_state) == 104, "scan-state record is 104 bytes");
static_assert(offsetof(zorq_scan_state, profile_type) == 48, "profile_type");
static_assert(offsetof(zorq_scan_state, scan_type) == 52, "scan_type");
static_assert(offsetof(zorq_scan_state, reason) == 56, "reason");
static_assert(offsetof(zorq_scan_state, rc) == 60, "rc");
static_assert(offsetof(zorq_scan_state, task_alive) == 64, "task_alive");
static_assert(offsetof(zorq_scan_state, count1) == 68, "count1");
static_assert(offsetof(zorq_scan_state, count5) == 84, "count5");
static_assert(offsetof(zorq_scan_state, directory) == 96, "directory");

#endif
