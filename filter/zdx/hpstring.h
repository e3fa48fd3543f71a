// Horspool substring search tables.
#ifndef ZDX_HPSTRING_H
#define ZDX_HPSTRING_H

#include <cstdint>

#include "pinfo.h"
#include "zdx.h"  // the program's case tables trlower and trupper

enum { ZDC_HP_LEN = 256, ZDC_HP_STROFF = 257, ZDC_HP_NOCASE = 258 };

// Fills the shifts and the length; case-insensitive mode lowers `pat` in place.
void hp_prep(uint8_t *pat, int m, zdc_hp_t *rec, int nocase);

#endif
