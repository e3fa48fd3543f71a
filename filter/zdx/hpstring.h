// Horspool substring search tables.
#ifndef ZDX_HPSTRING_H
#define ZDX_HPSTRING_H

#include <cstdint>

#include "zdc_core.h"

extern uint8_t trlower[256];
extern uint8_t trupper[256];
void zdc_init_case_tables();

enum { ZDC_HP_LEN = 256, ZDC_HP_STROFF = 257, ZDC_HP_NOCASE = 258 };

// Fills the shifts and the length; case-insensitive mode lowers `pat` in place.
void hp_prep(uint8_t* pat, int m, zdc_hp_t* rec, int nocase);

#endif
