// Bit-parallel regular expressions of up to 32 positions.
#ifndef ZDX_BPSTRING_H
#define ZDX_BPSTRING_H

#include <cstdint>

#include "pinfo.h"

enum {
  ZDC_BP_OPTIONAL = 0,
  ZDC_BP_RUNSTART = 1,
  ZDC_BP_RUNEND = 2,
  ZDC_BP_MASK = 3,  // + byte value
  ZDC_BP_LOOP = 259,
  ZDC_BP_INITIAL = 260,
  ZDC_BP_FINAL = 261,
  ZDC_BP_FLAGS = 262,
};
constexpr uint32_t ZDC_BP_ANCHORED = 1u << 31;

// 0 when accepted (an empty expression leaves the record untouched), <0 otherwise.
int bpreg_compile(const char *expr, int length, zdc_bpreg_t *rec);
// Marks the members of a class: into `set` when given, else bit `pos` of
// their byte masks.
void fillspecial(zdc_bpreg_t *rec, int pos, int letter, uint8_t *set);

#endif
