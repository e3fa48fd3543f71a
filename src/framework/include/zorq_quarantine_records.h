// The quarantine-full notice scan control sends to the command handler
// (0x13200A); the command handler reads it in place.
#ifndef ZORQ_QUARANTINE_RECORDS_H
#define ZORQ_QUARANTINE_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "zorq_config.h"

extern "C" {

#define ZORQ_EVENT_CMD_HANDLER_QTN_FULL 0x13200Au

// Payload of 0x13200A, freed with free().
typedef struct zorq_qtn_full_t {
  char vm_id[ZORQ_VM_ID_LEN];  // the last byte always NUL
  int32_t is_vm;               // 0: the appliance-wide limit
  uint64_t used_kib;
  uint64_t limit_mib;
  uint64_t file_size;
} zorq_qtn_full_t;
static_assert(sizeof(zorq_qtn_full_t) == 80, "quarantine-full notice is 80 bytes");
static_assert(offsetof(zorq_qtn_full_t, is_vm) == 48, "is_vm");
static_assert(offsetof(zorq_qtn_full_t, used_kib) == 56, "used_kib");
static_assert(offsetof(zorq_qtn_full_t, limit_mib) == 64, "limit_mib");
static_assert(offsetof(zorq_qtn_full_t, file_size) == 72, "file_size");
}

#endif
