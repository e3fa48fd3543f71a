// Test reference: walks the big-endian tables of a compiled pattern set the
// way the driver scans, reporting every rule run reached.
#ifndef TESTS_FILTERCORE_REF_MATCHER_H
#define TESTS_FILTERCORE_REF_MATCHER_H

#include <cstdint>
#include <utility>
#include <vector>

#include "ac_build.h"
#include "zdc_be.h"

// Serialises the set's tables and reads them back into a view over `buf`.
inline bool ref_readback(const zdc_pset_t& set, std::vector<uint8_t>& buf, zdc_pset_view_t* v) {
    buf.clear();
    zdc_pset_tables_put(buf, set);
    *v = zdc_pset_view_t{};
    v->total_states = set.total_states;
    v->full_states = set.full_states;
    v->branch_count = set.branch_count;
    v->rule_entries = set.rule_entries;
    v->extra_rules = set.extra_rules;
    v->counter_total = set.counter_total;
    return zdc_pset_view_read(v, buf.data(), buf.size()) == long(buf.size());
}

// One step from state number `s` on byte `c`; sets *has_rules.
inline uint32_t ref_step(const zdc_pset_view_t& v, uint32_t s, uint8_t c, bool* has_rules) {
    for (;;) {
        if (s < v.full_states) {
            uint32_t e = zdc_get32(v.full_table + (size_t(s) * 256 + c) * 4);
            *has_rules = e & 1;
            return e >> 2;
        }
        uint32_t lc = zdc_fold(c);
        for (uint32_t k = zdc_get32(v.sparse_index + size_t(s) * 4);; k++) {
            uint32_t e = zdc_get32(v.branch_table + size_t(k) * 4);
            if ((e & 0x1ff) == 256) break;
            if ((e & 0xff) == lc) {
                *has_rules = (e >> 12) & 1;
                return e >> 14;
            }
        }
        s = zdc_get32(v.fail_table + size_t(s) * 4) >> 1;
    }
}

// Every (end index, rule record) reached while scanning `text`.
inline std::vector<std::pair<size_t, zdc_pattern_t>> ref_scan(const zdc_pset_view_t& v,
                                                             const uint8_t* text, size_t n) {
    std::vector<std::pair<size_t, zdc_pattern_t>> hits;
    uint32_t s = 0;
    for (size_t i = 0; i < n; i++) {
        bool rules = false;
        s = ref_step(v, s, text[i], &rules);
        if (!rules) continue;
        uint32_t r = zdc_get32(v.first_rule + size_t(s) * 4);
        for (;; r++) {
            zdc_pattern_t p = zdc_pattern_get(v.rules + size_t(r) * 32);
            hits.emplace_back(i, p);
            if (p.flags & ZDC_PF_INIT) break;
        }
    }
    return hits;
}

#endif
