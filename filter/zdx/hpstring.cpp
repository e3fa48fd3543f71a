/*
 * Builds Horspool shifts; the rightmost occurrence before the last byte wins, so "abca" gives a=3,
 * b=2, c=1.
 */
#include "hpstring.h"

void hp_prep(uint8_t *pat, int m, zdc_hp_t *rec, int nocase) {
  if (trupper['a'] != 'A') zdc_fill_case_tables();
  for (int b = 0; b < 256; b++) rec->w[b] = m;
  if (nocase)
    for (int k = 0; k < m; k++) pat[k] = trlower[pat[k]];
  for (int k = 0; k + 1 < m; k++) {
    rec->w[pat[k]] = m - 1 - k;
    if (nocase) rec->w[trupper[pat[k]]] = m - 1 - k;
  }
  rec->w[ZDC_HP_LEN] = m;
}
