// Big-endian field writers and readers for the payload records.
#ifndef ZDX_ZDC_BE_H
#define ZDX_ZDC_BE_H

#include <cstdint>
#include <vector>

#include "pinfo.h"

inline void zdc_put16(std::vector<uint8_t> &o, uint32_t v) {
  o.push_back(uint8_t(v >> 8));
  o.push_back(uint8_t(v));
}
inline void zdc_put32(std::vector<uint8_t> &o, uint32_t v) {
  o.push_back(uint8_t(v >> 24));
  o.push_back(uint8_t(v >> 16));
  o.push_back(uint8_t(v >> 8));
  o.push_back(uint8_t(v));
}
inline uint32_t zdc_get32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint16_t zdc_get16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }

void zdc_pattern_put(std::vector<uint8_t> &o, const zdc_pattern_t &p);
zdc_pattern_t zdc_pattern_get(const uint8_t *p);
void zdc_op_put(std::vector<uint8_t> &o, const zdc_op_t &op);
zdc_op_t zdc_op_get(const uint8_t *p);
void zdc_contype_put(std::vector<uint8_t> &o, const zdc_contype_t &c);
void zdc_filter_put(std::vector<uint8_t> &o, const zdc_filter_t &f);
void zdc_context_put(std::vector<uint8_t> &o, const zdc_context_t &c);
void zdc_typecode_put(std::vector<uint8_t> &o, const zdc_typecode_t &t);
void zdc_urioptions_put(std::vector<uint8_t> &o, const zdc_urioptions_t &u);

// The eight tables of one compiled pattern set, in file order.
void zdc_pset_tables_put(std::vector<uint8_t> &o, const zdc_pset_t &pi);

// A compiled set over big-endian tables read back from a file image.
struct zdc_pset_view_t {
  uint32_t total_states, full_states, branch_count, rule_entries, extra_rules, counter_total;
  const uint8_t *full_table;
  const uint8_t *sparse_index;
  const uint8_t *branch_table;
  const uint8_t *fail_table;
  const uint8_t *first_rule;
  const uint8_t *rules;
  const uint8_t *rule_state;
  const uint8_t *counter_map;
};
// Points the view's tables into `data`; returns the bytes used or -1 when
// they do not fit in `len`.
long zdc_pset_view_read(zdc_pset_view_t *v, const uint8_t *data, size_t len);

#endif
