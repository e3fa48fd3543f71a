/*
 * Builds the packet log rules, each an array of entries with a code and a lo/hi pair, from policy
 * elements and from a preset table. zdx_logpolicy_start opens a rule at the back of pi->logrules,
 * parseLoggingPolicy fills its entries, and zdx_logpolicy_end checks for holes and adds the
 * closing entries. When the packet engine element ends, zdx_packet_engine_end adds the presets
 * chosen by a bit mask, plus ignore rules for single status codes. Sorting by priority has to wait
 * until the rules are closed, because the open rule is simply the last one in the list.
 */
#include "logpolicy.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pinfo.h"
#include "pktlist.h"

// The row index is the bit number in the mask of zdx_packet_engine_end and also gives the rule id
// (100 + index), so rows can't be moved. Rows 7 and 15 only hold their places: option 0x100 makes
// buildSimpleLoggingPolicy return without adding a rule.
const zdx_logpreset preset_logpolicy[29] = {
    {1, 0, -1, 0, -1, 0x8},       {2, 1, 0, 0, -1, 0x8},        {3, 6, 0, 0, -1, 0x8},
    {4, 17, 0, 0, -1, 0x8},       {5, 1, 2, 0, -1, 0x8},        {6, 6, 2, 0, -1, 0x8},
    {7, 17, 2, 0, -1, 0x8},       {0, 0, 0, 0, 0, 0x100},       {1, 0, -1, 0, -1, 0x1C},
    {2, 1, 0, 0, -1, 0x1C},       {3, 6, 0, 0, -1, 0x1C},       {4, 17, 0, 0, -1, 0x1C},
    {5, 1, 2, 0, -1, 0x1C},       {6, 6, 2, 0, -1, 0x1C},       {7, 17, 2, 0, -1, 0x1C},
    {0, 0, 0, 0, 0, 0x100},       {10, 0, -1, 100, 100, 0x2},   {10, 0, -1, 101, 103, 0x2},
    {10, 0, -1, 121, 123, 0x2},   {10, 0, -1, 105, 119, 0x2},   {10, 0, -1, 126, 134, 0x2},
    {10, 0, -1, -200, -207, 0x2}, {10, 0, -1, -300, -314, 0x2}, {10, 0, -1, -500, -508, 0x2},
    {10, 0, -1, -700, -714, 0x2}, {10, 0, -1, -801, -806, 0x2}, {10, 0, -1, 137, 139, 0x2},
    {10, 0, -1, 139, 139, 0x2},   {10, 0, -1, 100, 139, 0x2},
};

namespace {

bool eq(const char *a, const char *b) { return strcmp(a, b) == 0; }
// Base 0 accepts decimal, 0x hex and leading-zero octal, so "010" is 8; null or text without
// digits gives 0.
uint32_t num(const char *v) { return uint32_t(strtoul(v ? v : "", nullptr, 0)); }

// The kind decides what lo and hi mean: the start and count of a list run for MAC and port, two
// packed runs for IP, plain bounds for a range.
enum { F_MAC = 1, F_PORT, F_IP, F_RANGE };
struct field_name {
  const char *name;
  int code;
  int kind;
};
const field_name fields[] = {
    {"Interface", 2, F_MAC},  {"Direction", 3, F_RANGE},   {"Action", 4, F_RANGE},     {"FilterID", 5, F_RANGE},
    {"Status", 6, F_RANGE},   {"Note", 7, F_RANGE},        {"Flags", 8, F_RANGE},      {"SourceIP", 9, F_IP},
    {"DestIP", 10, F_IP},     {"DestPort", 11, F_PORT},    {"SourcePort", 12, F_PORT}, {"DestMAC", 13, F_MAC},
    {"SourceMAC", 14, F_MAC}, {"PacketSize", 15, F_RANGE}, {"TimeStamp", 16, F_RANGE}, {"", 0, 0},
};

zdx_logrule *current(zdx_pinfo *pi) { return pi->logrules.empty() ? nullptr : &pi->logrules.back(); }

// Appends an entry; a full rule is reported and nothing is written.
bool append(zdx_pinfo *pi, zdx_logrule &r, int code, uint32_t lo, uint32_t hi) {
  if (r.nentries >= ZDX_LOG_ENTRIES) {
    errf(pi, "MAX FIELD LIMIT");
    return false;
  }
  zdx_logentry &e = r.e[r.nentries++];
  e.code = uint8_t(code);
  e.lo = lo;
  e.hi = hi;
  return true;
}

// Entry code 1 is the match entry. Bit 0 of its hi says a protocol is set and bits 8 to 15 hold
// it, so ICMP alone gives 0x0101.
bool has_icmp_match(const zdx_logrule &r) {
  for (uint32_t k = 0; k < r.nentries && k < ZDX_LOG_ENTRIES; k++)
    if (r.e[k].code == 1 && (r.e[k].hi & 1) && ((r.e[k].hi >> 8) & 0xff) == 1) return true;
  return false;
}

// Bypass and ignore rules get no closing entries. ICMP rules skip code 18, and when 18 no longer
// fits, 19 is not tried, so a full rule is reported once.
void closing_entries(zdx_pinfo *pi, zdx_logrule &r, bool icmp) {
  if (r.flags & (ZDX_LR_BYPASS | ZDX_LR_IGNORE)) return;
  if (!icmp && !append(pi, r, 18, 0, 1)) return;
  append(pi, r, 19, 0, 0xFFFFFFFFu);
}

}  // namespace

void zdx_logpolicy_start(zdx_pinfo *pi, const char **attr) {
  zdx_logrule &r = grow(pi->logrules);
  r.memory = 0xFFFFFFFFu;
  r.flags = ZDX_LR_SYSLOG;
  // Slot 0 is reserved for the protocol and frame type match, which is why field ranks are stored
  // one slot higher.
  r.e[0].code = 1;
  r.nentries = 1;
  pi->elstate = ZDX_ST_LOGPOLICY;
  for (int i = 0; attr[i]; i += 2) {
    const char *a = attr[i], *v = attr[i + 1];
    if (eq(a, "id")) {
      r.id = uint16_t(num(v));
    } else if (eq(a, "priority")) {
      r.priority = uint16_t(num(v));
    } else if (eq(a, "memory")) {
      // The attribute is divided by 48 and the quotient has to reach 20: 960 passes, 959 gives 19
      // and is reported.
      r.memory = num(v) / 48;
      if (r.memory <= 19) errf(pi, "memory is set too low");
    } else if (eq(a, "pdu")) {
      r.flags |= ZDX_LR_PDU;
      r.pdu = num(v);
    } else if (eq(a, "syslog") || eq(a, "ignore") || eq(a, "bypass")) {
      uint64_t bit = eq(a, "syslog") ? ZDX_LR_SYSLOG : eq(a, "ignore") ? ZDX_LR_IGNORE : ZDX_LR_BYPASS;
      if (boolattr(v))
        r.flags |= bit;
      else
        r.flags &= ~bit;
    } else if (eq(a, "name")) {
    } else if (eq(a, "protocol")) {
      uint32_t p = num(v);
      if (p > 255) errf(pi, "invalid protocol");
      // Each mask clears only its own value and presence bit, so the two attributes work in either
      // order: protocol 6 with frameType 0x800 gives 0x08000603.
      r.e[0].hi = (r.e[0].hi & 0xFFFF00FEu) | ((p & 0xff) << 8) | 1;
    } else if (eq(a, "frameType")) {
      uint32_t f = num(v);
      if (f > 65535) errf(pi, "invalid frametype");
      r.e[0].hi = (r.e[0].hi & 0x0000FFFDu) | ((f & 0xffff) << 16) | 2;
    } else {
      errf(pi, "unrecognised attribute");
    }
  }
}

void parseLoggingPolicy(zdx_pinfo *pi, const char *el, const char **attr) {
  zdx_logrule *r = current(pi);
  if (!r) return;
  if (!eq(el, "Field")) errf(pi, "unknown log policy element");
  const char *name = nullptr, *rank = nullptr, *from = nullptr, *to = nullptr, *value = nullptr, *listId = nullptr,
             *mask = nullptr;
  bool ignore = false;
  for (int i = 0; attr[i]; i += 2) {
    const char *a = attr[i], *v = attr[i + 1];
    if (eq(a, "name"))
      name = v;
    else if (eq(a, "rank"))
      rank = v;
    else if (eq(a, "ignore"))
      ignore = boolattr(v);
    else if (eq(a, "from"))
      from = v;
    else if (eq(a, "to"))
      to = v;
    else if (eq(a, "value"))
      value = v;
    else if (eq(a, "listId"))
      listId = v;
    else if (eq(a, "mask"))
      mask = v;
    else
      errf(pi, "unrecognised attribute");
  }
  if (ignore) return;
  const field_name *f = nullptr;
  if (!name || !attr[0]) {
    errf(pi, "Missing log policy field");
  } else {
    for (const field_name *row = fields; row->name[0]; row++)
      if (eq(row->name, name)) f = row;
    if (!f) errf(pi, "unknown log policy field name");
  }
  // Without a rank the field goes after the highest slot used so far. Rank 0 means slot 1, and a
  // rank that skips slots leaves holes for zdx_logpolicy_end to report.
  uint32_t m = r->nentries;
  if (rank) {
    // Read as every number attribute is (its leading digits, saturating
    // when too long), so any spelling of a rank past the last entry ends
    // the run; below 0 it would land on the match entry or before the rule.
    long n = intattr(rank);
    if (n < 0) {
      errf(pi, "invalid rank");
      return;
    }
    m = n >= ZDX_LOG_ENTRIES ? uint32_t(ZDX_LOG_ENTRIES) : uint32_t(n) + 1;
  }
  // Whether given or counted, an index past the last entry ends the run.
  if (m >= ZDX_LOG_ENTRIES) {
    errf(pi, "invalid rank");
    exit(1);
  }
  // Bounds, a value with optional mask, and a list id exclude one another. Returning here leaves
  // the slot and the entry count as they were.
  if (((from || to) && (value || listId || mask)) || ((value || mask) && listId)) {
    errf(pi, "multiple values");
    return;
  }
  zdx_logentry &e = r->e[m];
  // An unknown name still fills its slot, as code 20 read as a range, so the end check doesn't
  // report that slot as missing too.
  int code = f ? f->code : 20;
  int kind = f ? f->kind : F_RANGE;
  if (kind == F_MAC) {
    if (from || to || mask) errf(pi, "unrecognised attribute");
    zdx_runlist d{};
    if (value) {
      parseMacList(pi, value, &d);
    } else if (listId) {
      auto it = pi->maclists.find(num(listId));
      if (it == pi->maclists.end())
        errf(pi, "mac list id not previously defined");
      else
        d = it->second;
    }
    e.lo = d.first;
    e.hi = d.count;
  } else if (kind == F_PORT) {
    if (mask) errf(pi, "unrecognised attribute");
    zdx_runlist d{};
    if (listId) {
      auto it = pi->portlists.find(num(listId));
      if (it == pi->portlists.end())
        errf(pi, "port list id not previously defined");
      else
        d = it->second;
    } else if (value) {
      parsePortList(pi, value, &d);
    } else {
      // A missing bound is widened to the end of the port space, so to="80" alone parses as "0-80"
      // and no bounds at all as "0-65535".
      std::string range = std::string(from ? from : "0") + "-" + (to ? to : "65535");
      parsePortList(pi, range.c_str(), &d);
    }
    e.lo = d.first;
    e.hi = d.count;
  } else if (kind == F_IP) {
    zdx_pktside side{};
    parseEmbeddedIpList(pi, &side, from, to, value, mask, listId);
    // Four numbers share two 32-bit words, 16 bits each; a larger one would spill into its
    // neighbour, so the entry's bounds are then left unwritten.
    if (side.addr_first > 65535 || side.addr_count > 65535 || side.range_first > 65535 || side.range_count > 65535) {
      errf(pi, "max iplist limit for log policy reached");
    } else {
      e.lo = side.addr_first << 16 | side.range_count;
      e.hi = side.addr_count << 16 | side.range_first;
    }
  } else {
    if (listId || mask) errf(pi, "unrecognised attribute");
    if (value && eq(value, "*")) {
      e.lo = 0;
      e.hi = 0xFFFFFFFFu;
    } else if (value) {
      e.lo = e.hi = num(value);
    } else {
      e.lo = from ? num(from) : 0;
      e.hi = to ? num(to) : 0xFFFFFFFFu;
      if (e.hi < e.lo) errf(pi, "%u is smaller then %u", e.hi, e.lo);
    }
  }
  e.code = uint8_t(code);
  // Taking the maximum keeps later entries when a lower rank is filled after a higher one.
  r->nentries = std::max(r->nentries, m + 1);
}

void zdx_logpolicy_end(zdx_pinfo *pi) {
  pi->elstate = ZDX_ST_PKTENGINE;
  zdx_logrule *r = current(pi);
  if (!r) return;
  // A code of 0 marks a slot that no field filled. The message subtracts 1 to turn the slot back
  // into the rank used in the policy.
  for (uint32_t k = 0; k < r->nentries && k < ZDX_LOG_ENTRIES; k++)
    if (!r->e[k].code) errf(pi, "Missing field of rank %d", int(k) - 1);
  closing_entries(pi, *r, has_icmp_match(*r));
}

void buildSimpleLoggingPolicy(zdx_pinfo *pi, int id, int priority, int protocol, int direction, uint32_t low,
                              uint32_t high, int options) {
  if (options & 0x100) return;
  zdx_logrule &r = grow(pi->logrules);
  r.id = uint16_t(id);
  r.priority = uint16_t(priority);
  r.memory = 0xFFFFFFFFu;
  r.flags = ZDX_LR_PDU | ZDX_LR_SYSLOG;
  if (options & 0x1) r.flags |= ZDX_LR_BYPASS;
  if (options & 0x2) r.flags |= ZDX_LR_IGNORE;
  // Entries start with the full range, so the slots below need only a code unless they restrict
  // something.
  for (zdx_logentry &e : r.e) {
    e.lo = 0;
    e.hi = 0xFFFFFFFFu;
  }
  for (int k = 0; k < 8; k++) r.e[k].code = uint8_t(k + 1);
  r.e[0].lo = 0;
  r.e[0].hi = 0;
  // 0x0800 is the IPv4 frame type, and 3 sets both presence bits; TCP (6) gives 0x08000603.
  // Protocol 0 leaves the match entry without conditions.
  if (protocol) r.e[0].hi = 0x0800u << 16 | uint32_t(protocol & 0xff) << 8 | 3;
  r.nentries = 8;
  // The two orders mirror each other, swapping source and destination, so the same position
  // describes the same end of the connection in both directions.
  static const int ports_in[6] = {13, 9, 14, 11, 10, 12}, ports_out[6] = {14, 10, 13, 12, 9, 11};
  if (direction == -1) {
    r.e[8].code = 14;
    r.e[9].code = 13;
    r.nentries = 10;
  } else {
    r.e[2].lo = uint32_t(direction);
    // The bounds cover a pair of values: direction 0 matches 0 to 1, direction 2 matches 2 to 3.
    r.e[2].hi = uint32_t(direction) + 1;
    const int *codes = (direction & 2) ? ports_out : ports_in;
    for (int k = 0; k < 6; k++) {
      // ICMP has no ports, so codes 11 and 12 are left out and the later codes move up.
      if (protocol == 1 && (codes[k] == 11 || codes[k] == 12)) continue;
      r.e[r.nentries++].code = uint8_t(codes[k]);
    }
  }
  // Slot 5 holds code 6, the Status field, because slot k was given code k + 1.
  r.e[5].lo = low;
  r.e[5].hi = high;
  auto add = [&](int code, uint32_t lo, uint32_t hi) { return append(pi, r, code, lo, hi); };
  if (options & 0x4) add(15, 0, 0xFFFFFFFFu);
  if (options & 0x8) add(16, 0, 0xFFFFFFFFu);
  if (options & 0x10) add(17, 0, 0xFFFFFFFFu);
  closing_entries(pi, r, protocol == 1);
}

void zdx_packet_engine_end(zdx_pinfo *pi) {
  pi->elstate = ZDX_ST_TOP;
  uint32_t mask = pi->log_rules;
  if (!mask) return;
  // All ones selects a default set: rows 0 to 6, plus rows 16, 17 and 26 when settings[16] is set.
  // A mask of 0 has already returned, which skips the ignore codes below as well.
  if (mask == 0xFFFFFFFFu) mask = pi->settings && pi->settings[16] ? 0x0403007Fu : 127u;
  for (int i = 0; i < 29; i++) {
    if (!(mask & (1u << i))) continue;
    const zdx_logpreset &p = preset_logpolicy[i];
    notef(pi, "adding preset log policy %d", i);
    // Ordering is done on the unsigned values, so 0 and -1 span every status, while -200 and -207
    // become a range starting at -207.
    uint32_t a = uint32_t(p.status1), b = uint32_t(p.status2);
    buildSimpleLoggingPolicy(pi, 100 + i, p.priority, p.protocol, p.direction, std::min(a, b), std::max(a, b),
                             p.options);
  }
  for (int i = 0; i < 3; i++) {
    uint32_t code = pi->ignore_status[i];
    if (!code) continue;
    notef(pi, "adding log ignore policy %d: code=%d", i, int(code));
    buildSimpleLoggingPolicy(pi, 200 + i, 100, 0, -1, code, code, 0x2);
  }
}

// Higher priorities come first, so the ignore rules at 100 precede the presets; equal priorities
// keep the order in which they were added.
void zdx_sort_logrules(zdx_pinfo *pi) {
  std::stable_sort(pi->logrules.begin(), pi->logrules.end(),
                   [](const zdx_logrule &a, const zdx_logrule &b) { return a.priority > b.priority; });
}
