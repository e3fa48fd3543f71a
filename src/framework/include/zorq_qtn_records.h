// The quarantine-full notice of 0x13200A, from scan control to the command
// handler; freed with plain free.
#ifndef ZORQ_QTN_RECORDS_H
#define ZORQ_QTN_RECORDS_H

#include <stddef.h>
#include <stdint.h>

typedef struct zorq_qtn_full_t {
  char vm_id[48];  // the last byte always NUL
  int32_t is_vm;   // 0: the appliance's limit
  uint8_t pad52[4];
  uint64_t used_kib;
  uint64_t limit_mib;
  uint64_t file_size;  // the refused file, bytes
} zorq_qtn_full_t;
static_assert(sizeof(zorq_qtn_full_t) == 80, "quarantine-full notice is 80 bytes");
static_assert(offsetof(zorq_qtn_full_t, is_vm) == 48, "is_vm");
static_assert(offsetof(zorq_qtn_full_t, used_kib) == 56, "used_kib");
static_assert(offsetof(zorq_qtn_full_t, limit_mib) == 64, "limit_mib");
static_assert(offsetof(zorq_qtn_full_t, file_size) == 72, "file_size");

#endif
