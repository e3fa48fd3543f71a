// Test reference: the driver-side scan steps over expression and Horspool
// records, which define what the records mean.
#ifndef TESTS_FILTERCORE_REF_SCAN_H
#define TESTS_FILTERCORE_REF_SCAN_H

#include <cstdint>

#include "bpstring.h"
#include "hpstring.h"

namespace {

// The driver's scan step over an expression record.
inline int bpreg_scan(const zdc_bpreg_t* r, uint32_t* state, const uint8_t* bytes, int count) {
    uint32_t h = *state;
    const uint32_t* w = r->w;
    for (int i = 0; i < count; i++) {
        uint32_t l = w[ZDC_BP_MASK + bytes[i]] &
                     (w[ZDC_BP_INITIAL] | (w[ZDC_BP_LOOP] & h) | (h << 1));
        uint32_t x = w[ZDC_BP_RUNEND] | l;
        h = l | (w[ZDC_BP_OPTIONAL] & ((~x) ^ (x - w[ZDC_BP_RUNSTART])));
        if (h && (h & w[ZDC_BP_FINAL])) {
            *state = h;
            return i;
        }
        if (!h && (w[ZDC_BP_FLAGS] & ZDC_BP_ANCHORED)) {
            *state = 0;
            return i;
        }
    }
    *state = h;
    return -1;
}

// The driver's Horspool scan.
inline int hp_scan(const zdc_hp_t* r, const uint8_t* pat, const uint8_t* text, int n, int start) {
    int m = r->w[ZDC_HP_LEN];
    bool nocase = r->w[ZDC_HP_NOCASE] != 0;
    if (m == 0) return start;
    while (start + m <= n) {
        int k = m - 1;
        while (k >= 0) {
            uint8_t c = text[start + k];
            if (nocase) c = trlower[c];
            if (c != pat[k]) break;
            k--;
        }
        if (k < 0) return start + m;
        start += r->w[text[start + m - 1]];
    }
    return -1;
}

}  // namespace

#endif
