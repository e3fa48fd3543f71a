// Scan control's own events and the profile query other modules send it;
// the layout is shared with outside modules and fixed.
#ifndef ZORQ_SCANCTRL_RECORDS_H
#define ZORQ_SCANCTRL_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#define ZORQ_MODULE_ID_SCANCTRL 0x47D000u

#define ZORQ_EVENT_SCANENGINE_RESTART 0x47D005u
#define ZORQ_EVENT_SCANENGINE_QUERY_VM_CONFIG 0x47D008u
#define ZORQ_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE 0x47D009u
#define ZORQ_EVENT_SCANENGINE_GET_ENGINE_VER 0x47D00Au
#define ZORQ_EVENT_SCANENGINE_GET_PATTERNS_VER 0x47D00Bu
#define ZORQ_EVENT_SCANENGINE_SCAN_FILE 0x47D00Cu
#define ZORQ_EVENT_SCANENGINE_SCAN_VM_FILE 0x47D00Du
#define ZORQ_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES 0x47D00Eu
#define ZORQ_EVENT_SCANENGINE_GET_DUP_MS_CONFIG 0x47D00Fu
#define ZORQ_EVENT_SCANENGINE_SCAN_FILE_RESULT 0x47D010u
#define ZORQ_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE 0x47D011u
#define ZORQ_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC 0x47D012u
#define ZORQ_EVENT_SCANENGINE_SUSPICIOUS_EVENT 0x47D013u
#define ZORQ_EVENT_SCANENGINE_CLONE_NQC 0x47D014u

// Payload of 0x47D008, 0x47D00F and 0xFFFFC09: which VM's configuration for
// which profile. The sender owns it.
typedef struct zorq_vm_profile_query {
  char uuid[48];    // NUL-terminated within its bytes; "0000-0000-0000" is the host
  int32_t profile;  // 1 real-time, 2 manual scan, 3 scheduled scan
} zorq_vm_profile_query;
static_assert(sizeof(zorq_vm_profile_query) == 52, "profile query is 52 bytes");
static_assert(offsetof(zorq_vm_profile_query, uuid) == 0, "uuid");
static_assert(offsetof(zorq_vm_profile_query, profile) == 48, "profile");

#endif
