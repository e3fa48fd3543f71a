/*
 * Turns compiled records into big-endian bytes and reads patterns, ops and whole table sets back.
 * Fields are appended one by one instead of copying structs, which keeps host byte order and
 * padding out of the output. Each reader relies on the exact field order and widths of its writer,
 * so both must change together. The table view copies nothing: it only points into the caller's
 * bytes.
 */
#include "zdc_be.h"

// Produces 32 bytes, the rule size that zdc_pset_view_read multiplies by.
void zdc_pattern_put(std::vector<uint8_t> &o, const zdc_pattern_t &p) {
  zdc_put16(o, p.filter_num);
  o.push_back(p.apptype);
  o.push_back(p.len);
  zdc_put32(o, p.stroff);
  zdc_put32(o, p.op_index);
  zdc_put16(o, p.distmin);
  zdc_put16(o, p.distmax);
  // Eight single bytes at offsets 16 to 23, so the flags start at 24.
  for (uint8_t b : {p.nlead, p.ntrail, p.gap, p.extnum, p.endoff, p.chainend, p.state, p.zero23}) o.push_back(b);
  zdc_put32(o, p.flags);
  zdc_put32(o, p.zero28);
}

// Reads fixed offsets 0 to 31 without a length, so the caller must supply 32 bytes.
zdc_pattern_t zdc_pattern_get(const uint8_t *b) {
  zdc_pattern_t p{};
  p.filter_num = zdc_get16(b);
  p.apptype = b[2];
  p.len = b[3];
  p.stroff = zdc_get32(b + 4);
  p.op_index = zdc_get32(b + 8);
  p.distmin = zdc_get16(b + 12);
  p.distmax = zdc_get16(b + 14);
  p.nlead = b[16];
  p.ntrail = b[17];
  p.gap = b[18];
  p.extnum = b[19];
  p.endoff = b[20];
  p.chainend = b[21];
  p.state = b[22];
  p.zero23 = b[23];
  p.flags = zdc_get32(b + 24);
  p.zero28 = zdc_get32(b + 28);
  return p;
}

// Twelve bytes per op. Signed operands keep their bit pattern: -1 is stored as four 0xff bytes and
// zdc_op_get returns -1 again.
void zdc_op_put(std::vector<uint8_t> &o, const zdc_op_t &op) {
  zdc_put16(o, op.opcode);
  zdc_put16(o, op.regflags);
  zdc_put32(o, uint32_t(op.op1));
  zdc_put32(o, uint32_t(op.op2));
}

zdc_op_t zdc_op_get(const uint8_t *p) {
  return zdc_op_t{zdc_get16(p), zdc_get16(p + 2), int32_t(zdc_get32(p + 4)), int32_t(zdc_get32(p + 8))};
}

void zdc_contype_put(std::vector<uint8_t> &o, const zdc_contype_t &c) {
  zdc_put32(o, c.port_lo);
  zdc_put32(o, c.port_hi);
  zdc_put32(o, uint32_t(c.interfaces));
  zdc_put32(o, c.specific_ip);
  zdc_put16(o, c.flags);
  zdc_put16(o, c.icmp_type);
  zdc_put32(o, c.ssl_id);
  zdc_put16(o, c.apptype);
  zdc_put16(o, c.zero26);
  zdc_put32(o, c.w28);
  zdc_put32(o, c.w32);
}

void zdc_filter_put(std::vector<uint8_t> &o, const zdc_filter_t &f) {
  zdc_put16(o, f.apptype);
  zdc_put16(o, f.number);
  zdc_put16(o, f.init_state);
  zdc_put16(o, f.zero6);
  zdc_put32(o, f.id);
  zdc_put32(o, uint32_t(f.context));
  zdc_put32(o, uint32_t(f.interfaces));
  zdc_put16(o, f.pgroups);
  zdc_put16(o, f.zero22);
  zdc_put16(o, f.flags);
  // The 21 bytes begin at offset 26 and end at 47; the three after them bring the 16-bit fields to
  // offset 50.
  o.insert(o.end(), f.schedbits, f.schedbits + 21);
  o.insert(o.end(), f.zero47, f.zero47 + 3);
  for (int16_t v : f.sched1) zdc_put16(o, uint16_t(v));
  zdc_put16(o, f.negated);
  for (int16_t v : f.sched2) zdc_put16(o, uint16_t(v));
  zdc_put32(o, f.zero76);
  zdc_put32(o, f.first_pdu_interval);
  zdc_put32(o, f.zero84);
  zdc_put32(o, f.strbase);
  o.insert(o.end(), f.zero92, f.zero92 + 12);
}

void zdc_context_put(std::vector<uint8_t> &o, const zdc_context_t &c) {
  zdc_put32(o, uint32_t(c.id));
  zdc_put32(o, uint32_t(c.cache));
  for (int32_t z : c.zero) zdc_put32(o, uint32_t(z));
  zdc_put32(o, uint32_t(c.subtree_off));
  zdc_put32(o, uint32_t(c.op_index));
  zdc_put32(o, uint32_t(c.on_context));
  zdc_put32(o, uint32_t(c.byvar_off));
  zdc_put32(o, c.flags);
}

void zdc_typecode_put(std::vector<uint8_t> &o, const zdc_typecode_t &t) {
  zdc_put32(o, t.code);
  zdc_put32(o, uint32_t(t.arg));
}

void zdc_urioptions_put(std::vector<uint8_t> &o, const zdc_urioptions_t &u) {
  o.insert(o.end(), u.raw_disallowed, u.raw_disallowed + 32);
  o.insert(o.end(), u.uri_disallowed, u.uri_disallowed + 32);
  o.insert(o.end(), u.query_disallowed, u.query_disallowed + 32);
  zdc_put16(o, u.max_pathdepth);
  zdc_put16(o, u.max_pathlen);
  zdc_put16(o, u.flags);
  for (uint16_t d : u.detect) zdc_put16(o, d);
  // Two closing zero bytes that no field supplies; they are part of the record's size.
  o.push_back(0);
  o.push_back(0);
}

// The table order must match the sizes and pointers listed in zdc_pset_view_read. A set without
// states writes nothing at all, not even its counter map.
void zdc_pset_tables_put(std::vector<uint8_t> &o, const zdc_pset_t &pi) {
  if (pi.total_states == 0) return;
  for (int32_t v : pi.full_table) zdc_put32(o, uint32_t(v));
  for (int32_t v : pi.sparse_index) zdc_put32(o, uint32_t(v));
  for (int32_t v : pi.branch_table) zdc_put32(o, uint32_t(v));
  for (int32_t v : pi.fail_table) zdc_put32(o, uint32_t(v));
  for (int32_t v : pi.first_rule) zdc_put32(o, uint32_t(v));
  for (const zdc_pattern_t &r : pi.rules) zdc_pattern_put(o, r);
  o.insert(o.end(), pi.rules.size() * 16, 0);  // rule_state: filled by the driver
  for (int32_t v : pi.counter_map) zdc_put32(o, uint32_t(v));
}

// The six counts must be set beforehand, since they alone determine the table sizes. The data must
// outlive the view, and its words remain big-endian.
long zdc_pset_view_read(zdc_pset_view_t *v, const uint8_t *data, size_t len) {
  // With 5 rule entries and 2 extra this gives 8 records: 256 bytes of rules and 128 of state.
  size_t nrules = size_t(v->rule_entries) + v->extra_rules + 1;
  // A full state takes 1024 bytes, which is 256 words of four bytes.
  size_t sizes[8] = {size_t(v->full_states) * 1024,
                     size_t(v->total_states) * 4,
                     size_t(v->branch_count) * 4,
                     size_t(v->total_states) * 4,
                     size_t(v->total_states) * 4,
                     nrules * 32,
                     nrules * 16,
                     (size_t(v->counter_total) + 1) * 4};
  const uint8_t **ptrs[8] = {&v->full_table, &v->sparse_index, &v->branch_table, &v->fail_table,
                             &v->first_rule, &v->rules,        &v->rule_state,   &v->counter_map};
  size_t pos = 0;
  for (int i = 0; i < 8; i++) {
    // pos never exceeds len, so the subtraction can't wrap, and comparing with the remainder
    // avoids an overflowing sum. On failure the pointers of earlier tables are already set.
    if (sizes[i] > len - pos) return -1;
    *ptrs[i] = data + pos;
    pos += sizes[i];
  }
  return long(pos);
}
