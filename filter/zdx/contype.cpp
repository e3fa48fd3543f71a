/*
 * Turns the elements of a rule source into the connection types, contexts, filters, rules and op
 * code held in zdx_pinfo. zdc_payload_route_start picks a handler by pi->elstate, and handlers
 * that open nested content set the next state; zdc_payload_route_end closes an element, ends its
 * op code and steps the state back. Records refer to their code by index into pi->ops, so code
 * lies in the order the elements arrive. A connection type or context must come before the filter
 * that names it. analyze_contypes then checks the port ranges of the finished types against each
 * other.
 */
#include "contype.h"

#include <strings.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ac_build.h"
#include "pktlist.h"
#include "rule_asm.h"
#include "syssettings.h"
#include "typedef.h"

namespace {

// Bits of pi->app_flags, one byte per internal type. APP_DEFINED is needed because a byte without
// APP_INBOUND could otherwise mean either an outbound type or one not seen yet.
enum { APP_INBOUND = 1, APP_DEFINED = 2, APP_TCP = 4, APP_UDP = 8 };
enum { K_IF = 37, K_FOR = 39 };

bool eq(const char *a, const char *b) { return strcmp(a, b) == 0; }

// Returns an index, not a reference, because pi->ops can move when it grows; callers keep the
// index to patch the op later.
int add_op(zdx_pinfo *pi, int opcode, int op1 = 0) {
  int k = zdc_growops(pi);
  pi->ops[size_t(k)].opcode = uint16_t(opcode);
  pi->ops[size_t(k)].op1 = op1;
  return k;
}

// Diagnostics name the element; the last op carries the name's offset.
void name_last_op(zdx_pinfo *pi, int off) {
  if (!pi->ops.empty()) pi->ops.back().op1 = off;
}

// Needs text on both sides of the first colon: ab:x passes, while :x and ab: fail.
bool prefix_name(const char *n) {
  const char *c = strchr(n, ':');
  return c && c != n && c[1];
}

bool parse_ip(const char *s, uint32_t *out, bool *mask) {
  unsigned a[4];
  char tail[8] = {0};
  *mask = strchr(s, '/') != nullptr;
  int n = sscanf(s, "%u.%u.%u.%u%7s", &a[0], &a[1], &a[2], &a[3], tail);
  if (n != 4 || a[0] > 255 || a[1] > 255 || a[2] > 255 || a[3] > 255) return false;
  *out = a[0] << 24 | a[1] << 16 | a[2] << 8 | a[3];
  return true;
}

// Connection-type records equal for the sharing of one internal type: equal
// in every field the driver matches on or acts by (ports, protocol, SSL and
// the other flag bits, ICMP type, interfaces, address, SSL id). Folding two
// that differ in any one would run the second type's filters on the first
// type's traffic. The rule-tag bits are left out: rules set them later, on
// the type that serves both.
bool same_records(const zdc_contype_t *a, const zdc_contype_t *b, size_t n) {
  const uint16_t m = uint16_t(~(ZDC_CT_TAG0 | ZDC_CT_TAG1));
  for (size_t k = 0; k < n; k++)
    if ((a[k].flags & m) != (b[k].flags & m) || a[k].port_lo != b[k].port_lo || a[k].port_hi != b[k].port_hi ||
        a[k].icmp_type != b[k].icmp_type || a[k].interfaces != b[k].interfaces ||
        a[k].specific_ip != b[k].specific_ip || a[k].ssl_id != b[k].ssl_id)
      return false;
  return true;
}

// allvars keeps names unique across the scopes. A global takes its number from one shared counter,
// another variable takes the next slot of its connection type, so a type that has two gives the
// next one index 2. A duplicate is reported and gets no number.
void add_var(zdx_pinfo *pi, const std::string &name, bool global, int app) {
  if (pi->allvars.count(name)) {
    errf(pi, "variable %s is not globally unique", name.c_str());
    return;
  }
  pi->allvars[name] = 1;
  if (global) {
    pi->globalvars[name] = pi->nglobals++;
    return;
  }
  if (pi->connvars.count(name)) {
    errf(pi, "duplicate var definition %s", name.c_str());
    return;
  }
  pi->connvars[name] = pi->app_nvars[app]++;
  pi->varapp[name] = app;
}

// "var" of global scope only: contexts, subs and exec blocks.
void global_var(zdx_pinfo *pi, const char **attrs) {
  const char *n = zdx_attr(attrs, "name");
  const char *sc = zdx_attr(attrs, "scope");
  if (!n) {
    errf(pi, "missing <name> for var");
    return;
  }
  if (!prefix_name(n)) {
    errf(pi, "variable name %s is not of form prefix:name", n);
    return;
  }
  if (!sc) {
    errf(pi, "scope=global must be specified for variable %s", n);
    return;
  }
  if (!eq(sc, "global")) {
    errf(pi, "variable name %s only global scope allowed in sub/context", n);
    return;
  }
  add_var(pi, n, true, 0);
}

int ct_app_of(zdx_pinfo *pi) { return pi->ct_cur_app; }

// Closes the run of records from ct_first_of_type to the end of the list, which forms one internal
// type. The run is either folded into an earlier identical type or published under app. Only
// publishing raises apptype_count, so after a fold the next new type takes the same number.
void finish_type(zdx_pinfo *pi, int app, int zdm, bool ssl) {
  size_t first = size_t(pi->ct_first_of_type);
  size_t n = pi->contypes.size() - first;
  // Ordering by low and then high port lets same_records compare two runs position by position,
  // whatever order their elements were written in.
  std::sort(pi->contypes.begin() + long(first), pi->contypes.end(), [](const zdc_contype_t &a, const zdc_contype_t &b) {
    return a.port_lo != b.port_lo ? a.port_lo < b.port_lo : a.port_hi < b.port_hi;
  });
  if (pi->app_ports[app] > 10000)
    for (size_t k = first; k < pi->contypes.size(); k++) pi->contypes[k].flags |= ZDC_CT_MANYPORTS;
  // An earlier type with the very same records serves this one too.
  for (int t = 1; t < app; t++) {
    // A number with no definition, no ports and a start of 0 stands for no stored run.
    if (!(pi->app_flags[t] & APP_DEFINED) && pi->app_ports[t] == 0 && pi->app_first[t] == 0) continue;
    size_t tf = size_t(pi->app_first[t]);
    // Measures the run of type t; the lengths must agree before the contents are compared, and an
    // empty run matches nothing.
    size_t tn = 0;
    while (tf + tn < first && pi->contypes[tf + tn].apptype == t) tn++;
    if (tn != n || n == 0) continue;
    if (!same_records(&pi->contypes[tf], &pi->contypes[first], n)) continue;
    // Folding drops the new records, points the external id at t and zeroes the flags and the port
    // count, because the number app will be used again.
    pi->contypes.resize(first);
    if (zdm) pi->zdm_map[zdm] = t;
    pi->app_flags[app] = 0;
    pi->app_ports[app] = 0;
    if (pi->stats) fprintf(pi->stats, "compressing zdm_ctype %d to equivalent ctype %d (internal)\n", zdm, t);
    pi->ct_first_of_type = -1;
    return;
  }
  pi->app_first[app] = int(first);
  if (!ssl && pi->stats) fprintf(pi->stats, "mapping zdm_ctype %d to internal ctype %d (internal)\n", zdm, app);
  if (zdm) {
    // An id that is already mapped was given in two separate runs instead of one joined by the
    // more attribute. The first mapping stays.
    if (pi->zdm_map.count(zdm))
      errf(pi, "duplicate or out of order contype definitions");
    else
      pi->zdm_map[zdm] = app;
  }
  pi->apptype_count++;
  pi->ct_first_of_type = -1;
}

}  // namespace

// Ends a stretch of code with two BREAK ops and moves code_start past them. With code_start 10 and
// 13 ops, the BREAKs land at 13 and 14 and code_start becomes 15. If always is false, a stretch
// without ops gets nothing; if true, it still gets the pair, so an index taken at its start leads
// to an op.
void zdc_close_code(zdx_pinfo *pi, bool always) {
  if (always || int(pi->ops.size()) > pi->code_start) {
    add_op(pi, ZDC_OP_BREAK);
    add_op(pi, ZDC_OP_BREAK);
  }
  pi->code_start = int(pi->ops.size());
}

// Handles one conType or sslConfig element: reads the attributes, chooses the internal type,
// checks the values and stores the record. A type may span several elements; more keeps the run
// open, and the element without it calls finish_type. Parsing goes on after errf, so the later
// steps also meet values that were already reported.
void zdc_contype_start(zdx_pinfo *pi, const char *el, const char **attrs) {
  const bool ssl = eq(el, "sslConfig");
  zdc_contype_t r{};
  r.interfaces = -1;
  if (ssl) r.flags |= ZDC_CT_SSL | ZDC_CT_INBOUND | ZDC_CT_TCP;
  bool more = false, have_port = false, have_ip = false;
  int zdm = 0;
  std::string dname;
  // attrs holds names and values in turn and ends with a null name.
  for (int i = 0; attrs && attrs[i]; i += 2) {
    const char *a = attrs[i];
    const char *v = attrs[i + 1];
    if (eq(a, "inbound")) {
      if (intattr(v) & 1) r.flags |= ZDC_CT_INBOUND;
    } else if (eq(a, "tcp")) {
      if (intattr(v) & 1) r.flags |= ZDC_CT_TCP;
    } else if (eq(a, "udp")) {
      if (intattr(v) & 1) r.flags |= ZDC_CT_UDP;
    } else if (eq(a, "more")) {
      more = boolattr(v);
    } else if (eq(a, "sslUmKey")) {
      if (boolattr(v)) r.flags |= ZDC_CT_SSLUMKEY;
    } else if (eq(a, "id")) {
      r.ssl_id = uint32_t(intattr(v));
    } else if (eq(a, "interfaces")) {
      r.interfaces = intattr(v);
    } else if (eq(a, "specificIP")) {
      bool mask = false;
      if (!parse_ip(v, &r.specific_ip, &mask)) {
        if (mask)
          errf(pi, "mask not allowed, exact ip address is required");
        else
          errf(pi, "unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*");
      } else if (mask) {
        errf(pi, "mask not allowed, exact ip address is required");
      }
      have_ip = r.specific_ip != 0;
    } else if (eq(a, "icmp_type")) {
      r.flags |= ZDC_CT_ICMP;
      r.icmp_type = uint16_t(intattr(v));
    } else if (eq(a, "zdm_id")) {
      zdm = intattr(v);
    } else if (eq(a, "name")) {
      pi->erfu.apptype = v;
      name_last_op(pi, zdc_pool_addstr(pi, v));
      if (eq(v, "http dvq")) r.flags |= ZDC_CT_HTTPDVQ;
    } else if (eq(a, "dynamic_port")) {
      dname = v;
    } else if (eq(a, "port")) {
      have_port = true;
      unsigned lo = 0, hi = 0;
      char extra;
      // The extra character catches trailing text. 80-90 matches two numbers here; 80 falls to the
      // second form and sets both ends; 80-90x matches three items here and two in the second
      // form, so it is an error.
      if (sscanf(v, "%u-%u%c", &lo, &hi, &extra) == 2) {
      } else if (sscanf(v, "%u%c", &lo, &extra) == 1) {
        hi = lo;
      } else {
        errf(pi, "error parsing port/port range");
      }
      r.port_lo = lo;
      r.port_hi = hi;
    }
  }
  pi->sub_depth++;
  pi->elstate = 6;
  pi->code_start = int(pi->ops.size());

  // ct_more still holds the flag of the previous element, so it has to be read before this
  // element's value replaces it.
  const bool continuing = pi->ct_more;
  pi->ct_more = more;
  int app;
  // Type 0 takes a conType without an id. An open run keeps its number; a new run takes
  // apptype_count, which finish_type raises later. The highest number handed out is 255.
  if (!ssl && zdm == 0)
    app = 0;
  else if (continuing && pi->ct_first_of_type >= 0)
    app = pi->ct_cur_app;
  else {
    app = pi->apptype_count;
    if (app >= 256) {
      errf(pi, "too many application types");
      app = 255;
    }
    pi->ct_first_of_type = int(pi->contypes.size());
    // The id of the element that opens the run is the one finish_type maps; later elements of the
    // run do not change it.
    pi->ct_cur_zdm = zdm;
  }
  pi->ct_cur_app = app;
  const bool inbound = r.flags & ZDC_CT_INBOUND;

  if (!ssl && app) {
    // The first element fixes the direction of the type and later ones must agree with it, while
    // the protocol bits add up over the run.
    uint8_t &f = pi->app_flags[app];
    if (!(f & APP_DEFINED))
      f = uint8_t(APP_DEFINED | (inbound ? APP_INBOUND : 0));
    else if (bool(f & APP_INBOUND) != inbound)
      errf(pi, "not all conType with same ctype are in the same direction");
    if (r.flags & ZDC_CT_TCP) f |= APP_TCP;
    if (r.flags & ZDC_CT_UDP) f |= APP_UDP;
  }

  int dport = 0;
  if (!dname.empty()) {
    // A dynamic port can be used before it is defined. The reference then has a number already,
    // which is taken over and removed from the open references. A name that appears here first
    // gets the next free number, and a second definition keeps the old one.
    auto ref = pi->dport_referenced.find(dname);
    auto def = pi->dport_defined.find(dname);
    if (def != pi->dport_defined.end()) {
      errf(pi, "duplicate dynamic port definition");
      dport = def->second;
    } else if (ref != pi->dport_referenced.end()) {
      dport = ref->second;
      pi->dport_referenced.erase(ref);
    } else {
      dport = pi->next_dport++;
    }
    pi->dport_defined[dname] = dport;
    pi->app_dport[app] = dport;
    if (!zdm) errf(pi, "dynamic port but no dport_id defined");
    pi->dport_list.push_back(uint32_t(zdm));
    pi->dport_list.push_back(uint32_t(dport));
    pi->dport_map[dport] = zdm;
  }

  const bool icmp = r.flags & ZDC_CT_ICMP;
  // Unless it is ICMP, an element needs a port attribute, even beside dynamic_port, where 0-65535
  // can be given. An ICMP element with a port is an error.
  if (have_port) {
    if (!(r.flags & (ZDC_CT_TCP | ZDC_CT_UDP)) || icmp) errf(pi, "tcp or udp required for port range");
    if (r.port_lo > r.port_hi) errf(pi, "invalid port range");
  } else if (!icmp && r.port_lo == 0 && r.port_hi == 0) {
    errf(pi, "invalid port range");
  }
  if (ssl) {
    if (have_ip && have_port && r.port_lo != r.port_hi)
      errf(pi, "port range not supported for ssl config with specificip");
    if (r.ssl_id == 0) errf(pi, "ssl config id cannot be 0");
    if (zdm) errf(pi, "ssl config ctype should not be specified");
  }

  // A conType without an id is appended directly and does not go through finish_type. It is
  // refused while apptype_count is still 1. The first one sets the list back to ct_checkpoint;
  // later ones add to what is there.
  if (!ssl && zdm == 0) {
    if (pi->apptype_count == 1) {
      errf(pi, "no ctype specified");
      return;
    }
    if (!pi->ct_nozdm_seen) {
      pi->ct_nozdm_seen = true;
      pi->contypes.resize(size_t(pi->ct_checkpoint));
    }
    pi->app_flags[0] = 0;
    // The type number, the HTTPDVQ bit and the two words come from the first record in the list,
    // not from this element.
    if (!pi->contypes.empty()) {
      const zdc_contype_t &f = pi->contypes.front();
      r.apptype = f.apptype;
      r.flags = uint16_t((r.flags & ~ZDC_CT_HTTPDVQ) | (f.flags & ZDC_CT_HTTPDVQ));
      r.w28 = f.w28;
      r.w32 = f.w32;
    }
    pi->contypes.push_back(r);
    pi->ct_more = false;
    return;
  }

  r.apptype = uint16_t(app);
  // Both ends are included, so 80-90 is 11 ports. An inverted range, reported above, counts as 0
  // instead of wrapping round.
  uint32_t width = r.port_hi >= r.port_lo ? r.port_hi - r.port_lo + 1 : 0;
  if (dport) {
    // Beside a dynamic port, 0-65535 is a mere placeholder and gets no record. A narrower range is
    // stored as well as the one-port record for the dynamic number.
    if (!(r.port_lo == 0 && r.port_hi == 65535)) pi->contypes.push_back(r);
    zdc_contype_t d = r;
    d.port_lo = d.port_hi = uint32_t(dport);
    pi->contypes.push_back(d);
  } else {
    pi->contypes.push_back(r);
  }
  // 32-bit count: the full range 0-65535 is 65536 ports.
  pi->app_ports[app] += width;
  if (!more) finish_type(pi, app, pi->ct_cur_zdm, ssl);
}

// Handles the children of a conType or sslConfig, in state 6. sub and type change the state even
// after an error, so that their content and their end element are still routed properly.
void parseConType(zdx_pinfo *pi, const char *el, const char **attrs) {
  const int app = ct_app_of(pi);
  const char *name = zdx_attr(attrs, "name");
  if (eq(el, "fwd") || eq(el, "bwd")) {
    // Ops left open are closed first, so the index noted next is the true start of this block.
    // zdc_payload_end compares against it to find an empty block.
    zdc_close_code(pi, false);
    (eq(el, "fwd") ? pi->ct_fwd_start : pi->ct_bwd_start) = int(pi->ops.size());
  } else if (eq(el, "sub")) {
    if (!name) {
      errf(pi, "missing <name> for sub");
    } else if (pi->subs.count(name)) {
      errf(pi, "duplicate sub definition");
    } else {
      pi->subs[name] = int(pi->ops.size());
    }
    pi->elstate = 2;
    pi->sub_depth++;
    pi->code_start = int(pi->ops.size());
  } else if (eq(el, "type")) {
    std::string n = name ? name : "";
    if (!prefix_name(n.c_str())) errf(pi, "type name %s is not of form prefix:name", n.c_str());
    int off = zdc_pool_addstr(pi, n.c_str());
    zdc_tc_add(pi, 55, off);
    // The size is read after zdc_tc_add, so the stored index lies behind the opening entry. The
    // end element adds the same code 55 with 0.
    if (pi->types.count(n))
      errf(pi, "duplicate type definition %s", n.c_str());
    else
      pi->types[n] = int(pi->typecode.size());
    name_last_op(pi, off);
    pi->elstate = 1;
    pi->sub_depth++;
    pi->in_type = true;
    pi->default_order = 0;
    pi->last_type_ops = int(pi->ops.size());
    pi->code_start = int(pi->ops.size());
  } else if (eq(el, "event")) {
    std::string n = name ? name : "<missing>";
    if (!name) errf(pi, "missing <name> for sub");
    // start_rule looks this number up for a rule with an event attribute, so an event must be
    // declared before its rules.
    if (pi->events.count(n))
      errf(pi, "duplicate event definition %s", n.c_str());
    else
      pi->events[n] = ++pi->nevents;
  } else if (eq(el, "var")) {
    const char *sc = zdx_attr(attrs, "scope");
    if (!name) {
      errf(pi, "missing <name> for var");
      return;
    }
    if (!prefix_name(name)) {
      errf(pi, "variable name %s is not of form prefix:name", name);
      return;
    }
    bool g = sc && eq(sc, "global");
    // connection and local are accepted alike, and both take a slot of the current type.
    if (!sc || !(g || eq(sc, "connection") || eq(sc, "local"))) {
      errf(pi, "scope=connection|global must be specified for variable %s", name);
      return;
    }
    add_var(pi, name, g, app);
  } else {
    errf(pi, "unrecognised element");
  }
}

// References between contexts look backwards: on_context finds just those already defined.
// zdc_payload_end closes a context only if its index is above 0, so the list must hold an entry at
// 0 before the first context opens. A filter that names no context keeps 0.
void zdc_context_start(zdx_pinfo *pi, const char **attrs) {
  zdc_context_t c{};
  const char *id = nullptr;
  const char *name = nullptr;
  for (int i = 0; attrs && attrs[i]; i += 2) {
    const char *a = attrs[i];
    const char *v = attrs[i + 1];
    if (eq(a, "id"))
      id = v;
    else if (eq(a, "name"))
      name = v;
    else if (eq(a, "on_update"))
      c.flags |= 1u << 30;
    else if (eq(a, "on_locked")) {
      if (boolattr(v)) c.flags |= 1u << 28;
    } else if (eq(a, "on_context")) {
      auto it = pi->ctx_by_name.find(v);
      if (it == pi->ctx_by_name.end())
        errf(pi, "dependent context %s not previously defined", v);
      else
        c.on_context = it->second;
    } else if (eq(a, "on_subtree")) {
      c.flags |= 1u << 29;
      c.subtree_off = zdc_pool_addstr(pi, v);
    } else if (eq(a, "byvar")) {
      // Two names in one value: tab/var puts tab in subtree_off and var in byvar_off. on_subtree
      // writes subtree_off too, so if both attributes are given the later one wins.
      const char *sl = strchr(v, '/');
      if (!sl) {
        errf(pi, "missing '/' in tbl var %s", v);
      } else {
        c.subtree_off = zdc_pool_addstr(pi, std::string(v, size_t(sl - v)).c_str());
        c.byvar_off = zdc_pool_addstr(pi, sl + 1);
      }
    } else if (eq(a, "cache"))
      c.cache = intattr(v);
    else
      errf(pi, "unrecognised context attribute");
  }
  if (!id) errf(pi, "missing id attribute");
  if (!name) errf(pi, "missing name attribute");
  c.id = intattr(id);
  c.op_index = int(pi->ops.size());
  pi->cur_context = int(pi->contexts.size());
  pi->contexts.push_back(c);
  if (id) pi->ctx_by_id[c.id] = pi->cur_context;
  if (name) {
    pi->ctx_by_name[name] = pi->cur_context;
    pi->erfu.context = name;
  }
  pi->sub_depth = 1;
  pi->elstate = 2;
  pi->code_start = int(pi->ops.size());
}

// Passes four pointers whatever the format asks for. sscanf ignores surplus arguments, so one
// helper serves the forms with two and with four numbers.
static bool parse_pair(const char *v, const char *fmt, int *a, int *b, int *c, int *d, int want) {
  return sscanf(v, fmt, a, b, c, d) == want;
}

// Opens a filter and resets the state, cmask and ctest defaults that start_rule copies into its
// rules. The type, the number and the inbound flag are settled after the attribute loop, because
// ctype may come anywhere in the list. Without a ctype the filter goes to type 1.
void zdc_filter_start(zdx_pinfo *pi, const char **attrs) {
  zdc_filter_t f{};
  f.apptype = 1;
  f.init_state = 1;
  f.interfaces = -1;
  // A field whose attribute is absent stays at -1 in sched1, except slot 1, which stays at 0. The
  // sched2 fields start at 0.
  for (int k = 0; k < 6; k++) f.sched1[k] = -1;
  f.sched1[1] = 0;
  pi->rule_state = 255;
  pi->rule_cmask = pi->rule_ctest = 0;
  pi->erfu.in_filter = true;
  pi->erfu.filter.clear();
  pi->erfu.rule = 0;
  std::string fname;
  int type = 1;
  for (int i = 0; attrs && attrs[i]; i += 2) {
    const char *a = attrs[i];
    const char *v = attrs[i + 1];
    const bool neg = v[0] == '!';
    const char *val = neg ? v + 1 : v;
    int x1 = 0, x2 = 0, x3 = 0, x4 = 0;
    if (eq(a, "init"))
      f.init_state = uint16_t(get_state(v));
    else if (eq(a, "state"))
      pi->rule_state = uint8_t(get_state(v));
    else if (eq(a, "cmask"))
      pi->rule_cmask = intattr(v);
    else if (eq(a, "ctest"))
      pi->rule_ctest = intattr(v);
    else if (eq(a, "ctype")) {
      // ctype is the external id. For a type that finish_type folded, the map leads to the earlier
      // type that now serves both.
      auto it = pi->zdm_map.find(intattr(v));
      if (it == pi->zdm_map.end()) {
        errf(pi, "filter using contype which has not been defined");
        type = 0;
      } else {
        type = it->second;
      }
    } else if (eq(a, "time")) {
      if (!parse_pair(val, "%d:%d,%d:%d", &x1, &x2, &x3, &x4, 4)) errf(pi, "expected time attribute time hh:mm,hh:mm");
      // 8:30,17:15 puts 8 and 30 in slots 0 and 1 of sched1, and 17 and 15 in the same slots of
      // sched2.
      f.sched1[0] = int16_t(x1);
      f.sched1[1] = int16_t(x2);
      f.sched2[0] = int16_t(x3);
      f.sched2[1] = int16_t(x4);
      f.flags |= ZDC_FF_SCHEDULE;
      // time, day, date and yr share this one bit, so an exclamation mark on one of them marks the
      // schedule as a whole.
      if (neg) f.negated |= 0x8000;
    } else if (eq(a, "day")) {
      if (!parse_pair(val, "%d,%d", &x1, &x2, &x3, &x4, 2)) errf(pi, "expected day attribute day dd,dd");
      f.sched1[5] = int16_t(x1);
      f.sched2[5] = int16_t(x2);
      f.flags |= ZDC_FF_SCHEDULE;
      if (neg) f.negated |= 0x8000;
    } else if (eq(a, "date")) {
      if (!parse_pair(val, "%d-%d,%d-%d", &x1, &x2, &x3, &x4, 4)) errf(pi, "expected date attribute day mm-dd,mm-dd");
      // The text has the month first, but the month goes to slot 4 and the day to slot 3: a start
      // of 12-24 gives sched1[4] 12 and sched1[3] 24.
      f.sched1[4] = int16_t(x1);
      f.sched1[3] = int16_t(x2);
      f.sched2[4] = int16_t(x3);
      f.sched2[3] = int16_t(x4);
      f.flags |= ZDC_FF_SCHEDULE;
      if (neg) f.negated |= 0x8000;
    } else if (eq(a, "yr")) {
      if (!parse_pair(val, "%d,%d", &x1, &x2, &x3, &x4, 2)) errf(pi, "expected yr attribute yy,yy");
      f.sched1[2] = int16_t(x1);
      f.sched2[2] = int16_t(x2);
      f.flags |= ZDC_FF_SCHEDULE;
      if (neg) f.negated |= 0x8000;
    } else if (eq(a, "schedbits")) {
      if (schedattr(pi, v, f.schedbits)) f.flags |= ZDC_FF_SCHEDULE;
    } else if (eq(a, "interfaces")) {
      f.interfaces = intattr(v);
      if (f.interfaces == 0) errf(pi, "filter defined for 0 interfaces");
    } else if (eq(a, "log")) {
      uint16_t lf = 0;
      bool disable = false, other = false;
      std::string list = v;
      size_t p = 0;
      // For the last item c is the length of the list, so p becomes one more than that and the
      // loop ends. Empty items, as in drop,,data, are passed over.
      while (p <= list.size()) {
        size_t c = list.find(',', p);
        if (c == std::string::npos) c = list.size();
        std::string o = list.substr(p, c - p);
        if (o == "disable")
          disable = true;
        else if (o == "modify")
          lf |= ZDC_FF_LOG_MODIFY, other = true;
        else if (o == "drop")
          lf |= ZDC_FF_LOG_DROP, other = true;
        else if (o == "data")
          lf |= ZDC_FF_LOG_DATA, other = true;
        else if (o == "passive")
          lf |= ZDC_FF_LOG_PASSIVE, other = true;
        else if (o == "debug")
          lf |= ZDC_FF_DEBUG, other = true;
        else if (!o.empty())
          errf(pi, "unrecognised log option");
        p = c + 1;
      }
      // disable yields to the other options: the combination brings a note, and the others take
      // effect without it.
      if (disable && other)
        notef(pi,
              "can't specify log_disabled with other log options. Remove \"Disable Event "
              "Logging\" and using other log options instead.");
      else if (disable)
        lf |= ZDC_FF_LOG_DISABLED;
      f.flags |= lf;
      if (lf & ZDC_FF_DEBUG) pi->debug_used = true;
    } else if (eq(a, "id")) {
      f.id = uint32_t(intattr(v));
      pi->erfu.rule = 0;
    } else if (eq(a, "name")) {
      fname = v;
      pi->erfu.filter = v;
      name_last_op(pi, zdc_pool_addstr(pi, v));
      if (fname == "Bypass Network Scanner Traffic") f.flags |= ZDC_FF_BYPASS_SCANNER;
    } else if (eq(a, "log_first_pdu")) {
      if (boolattr(v)) f.flags |= ZDC_FF_LOG_FIRST_PDU;
    } else if (eq(a, "log_first_pdu_time_interval")) {
      f.first_pdu_interval = uint32_t(intattr(v));
    } else if (eq(a, "context")) {
      auto it = pi->ctx_by_name.find(v);
      if (it == pi->ctx_by_name.end())
        errf(pi, "undefined context %s\n", v);
      else
        f.context = it->second;
    } else if (eq(a, "ruleContextId")) {
      auto it = pi->ctx_by_id.find(intattr(v));
      if (it == pi->ctx_by_id.end())
        errf(pi, "undefined context %s\n", v);
      else
        f.context = it->second;
    } else {
      errf(pi, "unrecognised attribute");
    }
  }
  // The number counts within the type, and zdc_payload_end gives it back if the filter ends
  // without rules. strbase is read here so that it lies behind the strings the attributes have
  // added to the pool.
  f.apptype = uint16_t(type);
  f.number = uint16_t(pi->app_nfilters[type]++);
  if (pi->app_flags[type] & APP_INBOUND) f.flags |= ZDC_FF_INBOUND;
  f.strbase = uint32_t(pi->pool.size());
  pi->filter_names[{type, int(f.number)}] = fname;
  pi->cur_filter = int(pi->filters.size());
  pi->filters.push_back(f);
  pi->filter_rules = 0;
  pi->ext_count = 0;
  pi->pending_counter = false;
  pi->elstate = 3;
  pi->code_start = int(pi->ops.size());
}

// The first record stands for the whole type. The check on apptype makes sure that app_first leads
// to a record of this type before its flags are changed.
static void mark_first_contype(zdx_pinfo *pi, int app, uint16_t bits) {
  if (app <= 0 || app >= 256) return;
  size_t k = size_t(pi->app_first[app]);
  if (k < pi->contypes.size() && pi->contypes[k].apptype == app) pi->contypes[k].flags |= bits;
}

// Opens a rule of the current filter in two passes over the attributes: the first finds the tag,
// pattern and event, the second fills the record. Event rules leave early for event_rules. Other
// rules go into the slot of their tag, and their pattern is parsed last, once cur_tag and cur_rec
// are set.
static void start_rule(zdx_pinfo *pi, const char *el, const char **attrs) {
  const zdc_filter_t &f = pi->filters[size_t(pi->cur_filter)];
  const int app = f.apptype;
  const bool is_counter = eq(el, "counter"), is_init = eq(el, "init");
  // A pending counter means that the next rule element has to be its counter. Clearing the flag
  // after the error keeps one omission from being reported again.
  if (pi->pending_counter && !is_counter) {
    errf(pi, "missing counter");
    pi->pending_counter = false;
  } else if (!pi->pending_counter && is_counter) {
    errf(pi, "counter without rule");
  }
  pi->erfu.rule++;  // the rule's own diagnostics carry its number
  int tag;
  if (eq(el, "uri"))
    tag = 2;
  else if (eq(el, "uriquery"))
    tag = 3;
  else if ((eq(el, "bwd") || eq(el, "rev")) && pi->pragma_tag < 0)
    tag = 1;
  else
    tag = pi->pragma_tag >= 0 ? pi->pragma_tag : 0;
  const char *pat = nullptr;
  const char *event = nullptr;
  for (int i = 0; attrs && attrs[i]; i += 2) {
    if (eq(attrs[i], "reverse") && boolattr(attrs[i + 1]))
      tag = 1;
    else if (eq(attrs[i], "tag"))
      tag = get_tag(pi, attrs[i + 1]);
    else if (eq(attrs[i], "pat"))
      pat = attrs[i + 1];
    else if (eq(attrs[i], "event"))
      event = attrs[i + 1];
  }
  pi->rule_tag_raw = tag;
  if (pi->pragma_tag < 0 && (pi->app_flags[app] & APP_INBOUND) && tag < 2) tag += 6;

  zdc_pattern_t r{};
  r.filter_num = f.number;
  r.apptype = uint8_t(app);
  r.op_index = uint32_t(pi->ops.size());
  r.state = pi->rule_state;
  // cmask fills bits 12 to 15 and ctest bits 8 to 11, so 3 and 2 give 0x3200. An attribute on the
  // rule itself clears its four bits first and so replaces the filter's default instead of mixing
  // with it.
  r.flags = uint32_t((pi->rule_cmask & 15) << 12 | (pi->rule_ctest & 15) << 8);
  if (pi->app_flags[app] & APP_TCP) r.flags |= ZDC_PF_TCP;
  if (pi->app_flags[app] & APP_UDP) r.flags |= ZDC_PF_UDP;
  if (is_init) r.flags |= ZDC_PF_INIT;

  bool have_max = false;
  const char *gap = nullptr;
  for (int i = 0; attrs && attrs[i]; i += 2) {
    const char *a = attrs[i];
    const char *v = attrs[i + 1];
    if (eq(a, "pat") || eq(a, "event") || eq(a, "reverse") || eq(a, "tag")) continue;
    if (eq(a, "state"))
      r.state = uint8_t(get_state(v));
    else if (eq(a, "cmask"))
      r.flags = (r.flags & ~0xf000u) | uint32_t((intattr(v) & 15) << 12);
    else if (eq(a, "ctest"))
      r.flags = (r.flags & ~0x0f00u) | uint32_t((intattr(v) & 15) << 8);
    else if (eq(a, "distmin"))
      r.distmin = uint16_t(intattr(v));
    else if (eq(a, "distmax") || eq(a, "within")) {
      r.distmax = uint16_t(intattr(v));
      have_max = true;
    } else if (eq(a, "gap"))
      gap = v;
    else if (eq(a, "dist") || eq(a, "offset")) {
      int lo = 0, hi = 0;
      // 5,20 gives a minimum of 5 and a maximum of 20; a single 7 fails the two-number form and
      // becomes both.
      if (sscanf(v, "%d,%d", &lo, &hi) != 2) hi = lo = intattr(v);
      r.distmin = uint16_t(lo);
      r.distmax = uint16_t(hi);
      have_max = true;
      if (eq(a, "offset")) r.flags |= ZDC_PF_OFFSET;
    } else if (eq(a, "case")) {
      if (boolattr(v)) r.flags |= ZDC_PF_CASE;
    } else {
      errf(pi, "unrecognised attribute\n");
    }
  }
  if (gap) {
    // A gap is a backslash followed by a class letter. It also needs an upper limit, which
    // distmax, within, dist or offset can supply.
    int g = gap[0] == '\\' ? getclass((unsigned char)gap[1]) : -1;
    if (g < 0)
      errf(pi, "invalid gap class");
    else
      r.gap = uint8_t(g);
    if (!have_max) errf(pi, "must specify (max)distance constraint with gap");
  }
  if ((pat && pi->rule_tag_raw < 2) || is_init)
    mark_first_contype(pi, app,
                       is_init                 ? ZDC_CT_TAG0 | ZDC_CT_TAG1
                       : pi->rule_tag_raw == 0 ? ZDC_CT_TAG0
                                               : ZDC_CT_TAG1);
  pi->rule_is_counter = is_counter;
  pi->rule_is_init = is_init;
  pi->jump_target = 0;
  pi->code_open = true;
  pi->code_start = int(pi->ops.size());
  pi->rule_code_start = pi->code_start;
  // For an event rule stroff holds the event number, where a pattern rule holds the pool offset of
  // its pattern. No tag slot is touched, which is why end_rule has to ask cur_event.
  if (event) {
    auto it = pi->events.find(event);
    if (it == pi->events.end())
      errf(pi, "event name '%s' not defined", event);
    else
      r.stroff = uint32_t(it->second);
    if (pat) errf(pi, "pattern cannot be specified for event rule");
    pi->event_rules.push_back(r);
    pi->cur_event = true;
    pi->event_rule = true;
    return;
  }
  pi->cur_event = false;
  pi->event_rule = false;
  pi->cur_tag = tag;
  // zdx_store_record declares max_tag + 1 pattern sets, so the highest tag in use must be noted
  // here.
  pi->max_tag = std::max(pi->max_tag, tag);
  zdc_tagslot_t &ts = pi->tags[tag];
  if (pat) r.stroff = uint32_t(zdc_pool_add(pi, pat, strlen(pat)));
  ts.recs.push_back(r);
  // An index is kept because recs may move when another rule is added.
  pi->cur_rec = int(ts.recs.size()) - 1;
  if (is_counter && pi->pending_counter) {
    // The counter element takes the slot's current counter number and is recorded as its owner,
    // which settles the pending request.
    ts.counter_owner[ts.counters] = pi->cur_rec;
    zdc_pat_set_counter(ts.recs[size_t(pi->cur_rec)], uint32_t(ts.counters));
    pi->pending_counter = false;
  }
  if (pat) parsepat(pi, pat, int(strlen(pat)), 0, 0);
}

static void end_rule(zdx_pinfo *pi) {
  pi->code_open = false;
  if (!pi->cur_event) {
    zdc_tagslot_t &ts = pi->tags[pi->cur_tag];
    // An init rule counts twice, here and as an extra rule, while a counter counts as an extra
    // rule alone.
    if (pi->rule_is_init) ts.init_rules++;
    if (pi->rule_is_init || pi->rule_is_counter) ts.extra_rules++;
  }
  // Structured blocks move the code start; the rule's own start tells.
  if (int(pi->ops.size()) == pi->rule_code_start) notef(pi, "rule does not have code block");
  // A rule without code still gets its BREAK pair, so its op_index leads to an op. The pair also
  // counts as a jump target: if the rule's ops are 20 to 22, the BREAKs are 23 and 24, and a
  // target of 25 is refused.
  zdc_close_code(pi, true);
  if (pi->jump_target >= int(pi->ops.size())) errf(pi, "jump outside instruction block");
  pi->jump_target = 0;
  pi->event_rule = false;
  pi->filter_rules++;
}

namespace {

// If blocks of rule code: NOP-separated IFTHEN and symbolic jumps.
struct op_if_emitter : zdx_if_emitter {
  zdx_pinfo *pi;
  explicit op_if_emitter(zdx_pinfo *p) : pi(p) {}
  int then_clause(zdx_block &b) override {
    add_op(pi, ZDC_OP_NOP);
    return add_op(pi, ZDC_OP_IFTHEN, b.start);
  }
  // The end of the block is not known yet, so the jump names the block number. end_block records
  // the op index for that number in op_block_end.
  void close_clause(zdx_block &b) override {
    add_op(pi, ZDC_OP_NOP);
    add_op(pi, ZDC_OP_SYMJUMP, b.start);
  }
  int here() override { return int(pi->ops.size()); }
  void point(int entry, int target) override { pi->ops[size_t(entry)].op1 = target; }
  void end_block(zdx_block &b) override {
    add_op(pi, ZDC_OP_NOP);
    // If an IFTHEN is still open at the end of the block, it has to lead here.
    if (b.then >= 0) point(b.then, here());
    pi->op_block_end[b.start] = here();
  }
};

}  // namespace

static void structured_start(zdx_pinfo *pi, const char *el, const char **attrs) {
  zdc_block_t *b = pi->op_blocks.empty() ? nullptr : &pi->op_blocks.back();
  if (eq(el, "if")) {
    // The -1 says that no IFTHEN is open yet; end_block tests for it.
    pi->op_blocks.push_back(zdc_mkblock(K_IF, pi->next_block++, -1, 0));
  } else if (eq(el, "then")) {
    op_if_emitter e(pi);
    zdx_if_then(pi, b, e);
  } else if (eq(el, "else") || eq(el, "elseif")) {
    op_if_emitter e(pi);
    zdx_if_else(pi, b, eq(el, "else"), e);
  } else if (eq(el, "for")) {
    int regs[3];
    const char *names[3] = {"map", "i", "v"};
    bool ok = true;
    for (int k = 0; k < 3; k++) {
      const char *v = zdx_attr(attrs, names[k]);
      if (!v || isreg(pi, v, &regs[k]) <= 0) ok = false;
    }
    // Code is emitted even with bad registers, using 0, so that the end element still finds a
    // block to close.
    if (!ok) {
      errf(pi, "for syntax: <for map=\"tx\" i=\"tx\" v=\"tx\">");
      regs[0] = regs[1] = regs[2] = 0;
    }
    int tf = add_op(pi, ZDC_OP_TABLE_FIRST, regs[1]);
    // The map register goes into bits 12 to 15 beside 0x400: register 5 gives 0x5400.
    pi->ops[size_t(tf)].regflags = uint16_t((regs[0] & 15) << 12 | 0x400);
    pi->ops[size_t(tf)].op2 = regs[2];
    int nb = pi->next_block;
    pi->next_block += 2;  // end, then continue point
    int it = add_op(pi, ZDC_OP_IFTHEN, nb);
    pi->op_blocks.push_back(zdc_mkblock(K_FOR, nb, it, tf));
  } else if (eq(el, "break") || eq(el, "continue")) {
    // Searches outward past enclosing if blocks to the innermost for. break then jumps to that
    // block's number and continue to the number after it.
    int k = int(pi->op_blocks.size()) - 1;
    while (k >= 0 && pi->op_blocks[size_t(k)].kind != K_FOR) k--;
    if (k < 0) {
      errf(pi, "<break/continue> not inside <for>");
      return;
    }
    int nb = pi->op_blocks[size_t(k)].start;
    add_op(pi, ZDC_OP_SYMJUMP, eq(el, "break") ? nb : nb + 1);
  }
  pi->code_start = int(pi->ops.size());
}

// True means the element is dealt with, which includes a misplaced for, as that has been reported.
// An if that does not match the open block returns false and is left to the caller.
static bool structured_end(zdx_pinfo *pi, const char *el) {
  zdc_block_t *b = pi->op_blocks.empty() ? nullptr : &pi->op_blocks.back();
  if (eq(el, "if")) {
    if (!b || b->kind != K_IF) return false;
    op_if_emitter e(pi);
    zdx_if_end(pi, *b, e);
    pi->op_blocks.pop_back();
  } else if (eq(el, "for")) {
    if (!b || b->kind != K_FOR) {
      errf(pi, "misplace end of <for> construct");
      return true;
    }
    // Copied by value, since push_back may move the ops. With TABLE_FIRST at 10, IFTHEN at 11 and
    // a body at 12 to 14, TABLE_NEXT becomes 15, a JUMP back to 11 becomes 16 and TABLE_ENDFOR 17.
    // The IFTHEN then leads to 17, the end number stands for 17 and the continue number for 15.
    zdc_op_t next = pi->ops[size_t(b->aux)];
    next.opcode = ZDC_OP_TABLE_NEXT;
    pi->op_block_end[b->start + 1] = int(pi->ops.size());
    pi->ops.push_back(next);
    add_op(pi, ZDC_OP_JUMP, b->then);
    int end = add_op(pi, ZDC_OP_TABLE_ENDFOR);
    pi->ops[size_t(b->then)].op1 = end;
    pi->op_block_end[b->start] = end;
    pi->op_blocks.pop_back();
  } else {
    // These end elements emit nothing; the next clause or the end of the enclosing block does that
    // work.
    return eq(el, "then") || eq(el, "else") || eq(el, "elseif") || eq(el, "break") || eq(el, "continue");
  }
  pi->code_start = int(pi->ops.size());
  return true;
}

// Adds the listed bytes to set, leaving bits from an earlier list in place. A refused list returns
// -1 before a bit is changed.
static int hexlist(zdx_pinfo *pi, const char *v, uint8_t set[32]) {
  int n = int(strlen(v));
  if (n < 2 || v[0] != '|' || v[n - 1] != '|') {
    errf(pi, "invalid hex char list");
    return -1;
  }
  uint8_t buf[256];
  int cnt = 256;
  // The length n - 1 takes in the closing bar. cnt goes in as the room in buf and is then read as
  // the number of bytes found.
  if (hexpipe(v + 1, n - 1, buf, &cnt) != 1) {
    errf(pi, "invalid hex char list");
    return -1;
  }
  // One bit per byte value: 0x41 is 65, so it sets bit 1 of set[8].
  for (int k = 0; k < cnt; k++) set[buf[k] / 8] = uint8_t(set[buf[k] / 8] | (1u << (buf[k] % 8)));
  return 0;
}

// The order of the tests matters. Structured elements and system settings are taken in whatever
// state leads here; state 2 then accepts var alone. What is left belongs to a filter, so
// cur_filter must be a valid index from there on.
void parsePayloadFilter(zdx_pinfo *pi, const char *el, const char **attrs) {
  static const char *rules[] = {"rule", "fwd", "uri", "uriquery", "rev", "init", "bwd", "counter"};
  static const char *structured[] = {"if", "then", "else", "elseif", "for", "break", "continue"};
  for (const char *s : structured)
    if (eq(el, s)) {
      structured_start(pi, el, attrs);
      return;
    }
  if (strcasecmp(el, "SystemSetting") == 0) {
    parse_system_setting(pi, el, attrs);
    return;
  }
  if (pi->elstate == 2) {
    if (eq(el, "var"))
      global_var(pi, attrs);
    else
      errf(pi, "unrecognised element %s", el);
    return;
  }
  for (const char *r : rules)
    if (eq(el, r)) {
      start_rule(pi, el, attrs);
      return;
    }
  zdc_filter_t &f = pi->filters[size_t(pi->cur_filter)];
  if (eq(el, "var")) {
    const char *n = zdx_attr(attrs, "name");
    const char *sc = zdx_attr(attrs, "scope");
    std::string nm = n ? n : "";
    if (sc && eq(sc, "global")) {
      errf(pi, "global variable '%s' must be defined in conType", nm.c_str());
      return;
    }
    if (!sc || !(eq(sc, "filter") || eq(sc, "local"))) {
      errf(pi, "scope=filter|local must be specified for variable '%s'", nm.c_str());
      return;
    }
    if (nm.find(':') != std::string::npos) {
      errf(pi, "filter scoped variable '%s' does not have prefix:name form", nm.c_str());
      return;
    }
    // The filter's id becomes the prefix: count in filter 12 is stored as 12:count. Two filters
    // can therefore use the same name, and a name that already has a colon is refused above.
    std::string scoped = std::to_string(f.id) + ":" + nm;
    if (pi->allvars.count(scoped)) {
      errf(pi, "variable '%s' is not globally unique", nm.c_str());
      return;
    }
    pi->allvars[scoped] = 1;
    if (pi->connvars.count(scoped)) {
      errf(pi, "duplicate var definition %s", nm.c_str());
      return;
    }
    // Filter variables draw on the same counter as the variables of their connection type, so
    // their slots do not collide.
    pi->connvars[scoped] = pi->app_nvars[f.apptype]++;
    pi->varapp[scoped] = f.apptype;
  } else if (eq(el, "log_options")) {
    const char *band = zdx_attr(attrs, "band");
    int b = -1;
    if (!band) {
      errf(pi, "no log band specified");
      return;
    }
    // global, sys and uri stand for bands 0, 2 and 5; other bands are given by number, as in #7. 0
    // to 8 are accepted.
    if (eq(band, "global"))
      b = 0;
    else if (eq(band, "sys"))
      b = 2;
    else if (eq(band, "uri"))
      b = 5;
    else if (band[0] == '#')
      b = atoi(band + 1);
    if (b < 0 || b > 8) {
      errf(pi, "invalid log band");
      return;
    }
    // An absent attribute leaves the band as it was; a given one sets or clears its bit, so a
    // later element can undo an earlier one.
    if (const char *d = zdx_attr(attrs, "drop")) {
      if (intattr(d) & 1)
        pi->logbands[b] |= 1u << 31;
      else
        pi->logbands[b] &= ~(1u << 31);
    }
    if (const char *d = zdx_attr(attrs, "data")) {
      if (intattr(d) & 1)
        pi->logbands[b] |= 1u << 30;
      else
        pi->logbands[b] &= ~(1u << 30);
    }
  } else if (eq(el, "urioptions")) {
    zdc_urioptions_t &u = pi->urioptions;
    // The position in this table is the index into detect. Slot 3 has no name and cannot be set
    // from here.
    static const char *detects[] = {
        "detect_pathdepth",   "detect_traversal",  "detect_illegalchar", nullptr,
        "detect_invalidutf8", "detect_invalidhex", "detect_uripathlen",  "detect_disabledchar",
        "detect_doubledecode"};
    for (int i = 0; attrs && attrs[i]; i += 2) {
      const char *a = attrs[i];
      const char *v = attrs[i + 1];
      if (eq(a, "raw_disallowed")) {
        if (hexlist(pi, v, u.raw_disallowed) == 0) u.flags |= 1u << 15;
      } else if (eq(a, "uri_disallowed"))
        hexlist(pi, v, u.uri_disallowed);
      else if (eq(a, "query_disallowed"))
        hexlist(pi, v, u.query_disallowed);
      else if (eq(a, "max_pathdepth"))
        u.max_pathdepth = uint16_t(intattr(v));
      else if (eq(a, "max_pathlen"))
        u.max_pathlen = uint16_t(intattr(v));
      else if (eq(a, "latin1_raw")) {
        if (boolattr(v)) u.flags |= 1u << 14;
      } else if (eq(a, "ctrl_raw")) {
        if (boolattr(v)) u.flags |= 1u << 13;
      } else if (eq(a, "latin1_uri")) {
        if (boolattr(v)) u.flags |= 1u << 12;
      } else if (eq(a, "latin1_query")) {
        if (boolattr(v)) u.flags |= 1u << 11;
      } else if (eq(a, "nocheck_traversal")) {
        if (boolattr(v)) u.flags |= 1u << 10;
      } else
        for (int k = 0; k < 9; k++)
          if (detects[k] && eq(a, detects[k])) u.detect[k] = uint16_t(intattr(v));
    }
  } else if (eq(el, "filter_options")) {
    // These options only add flags; a false value does not take back what the filter's own
    // attributes have set.
    if (boolattr(zdx_attr(attrs, "packet_reset"))) f.flags |= ZDC_FF_PACKET_RESET;
    if (boolattr(zdx_attr(attrs, "message_reset"))) f.flags |= ZDC_FF_MESSAGE_RESET;
    if (boolattr(zdx_attr(attrs, "debug_mode"))) {
      f.flags |= ZDC_FF_DEBUG;
      pi->debug_used = true;
    }
  } else {
    errf(pi, "unexpected element");
  }
}

bool zdc_payload_end(zdx_pinfo *pi, const char *el) {
  // Text gathered so far belongs to the element being closed, so it is processed before the state
  // changes.
  processTextData(pi);
  static const char *rules[] = {"rule", "fwd", "uri", "uriquery", "rev", "init", "bwd", "counter"};
  // fwd and bwd are also children of a conType. State 3 with code_open set tells the end of a rule
  // from theirs.
  if (pi->elstate == 3 && pi->code_open) {
    for (const char *r : rules)
      if (eq(el, r)) {
        end_rule(pi);
        return true;
      }
  }
  if ((pi->elstate == 2 || pi->elstate == 3) && structured_end(pi, el)) return true;
  if (pi->elstate == 1 || (pi->elstate == 2 && pi->exec_entry >= 0)) {
    if (eq(el, "type") && pi->elstate == 1) {
      // The type's code is ended before its closing entry is added. The state goes back to 6
      // because a type sits inside a conType.
      zdc_tc_close_code(pi);
      zdc_tc_add(pi, 55, 0);
      pi->elstate = 6;
      pi->sub_depth--;
      pi->in_type = false;
      pi->code_start = int(pi->ops.size());
      return true;
    }
    return zdc_typedef_end(pi, el);
  }
  if (pi->elstate == 3 && (eq(el, "filter") || eq(el, "payloadfilter"))) {
    if (pi->pending_counter) errf(pi, "missing counter");
    pi->pending_counter = false;
    // A filter without rules is taken out again along with its number and name, so the next filter
    // of the type gets the same number. f refers to the last element, so pop_back has to come
    // after its uses.
    if (pi->filter_rules == 0) {
      const zdc_filter_t &f = pi->filters.back();
      pi->app_nfilters[f.apptype]--;
      pi->filter_names.erase({int(f.apptype), int(f.number)});
      pi->filters.pop_back();
    }
    pi->cur_filter = -1;
    pi->erfu.filter.clear();
    pi->erfu.in_filter = false;
    pi->erfu.rule = 0;
    pi->elstate = 0;
    return true;
  }
  if (pi->elstate == 2 && eq(el, "context") && pi->cur_context > 0) {
    zdc_context_t &c = pi->contexts[size_t(pi->cur_context)];
    // A context without code gets op_index 0 and no BREAK pair.
    if (int(pi->ops.size()) == c.op_index)
      c.op_index = 0;
    else
      zdc_close_code(pi, true);
    pi->sub_depth = 0;
    pi->elstate = 0;
    pi->cur_context = -1;
    pi->erfu.context.clear();
    return true;
  }
  if (pi->elstate == 2 && eq(el, "sub")) {
    zdc_close_code(pi, true);
    pi->sub_depth--;
    pi->elstate = 6;
    return true;
  }
  if (pi->elstate == 6 && (eq(el, "fwd") || eq(el, "bwd"))) {
    bool fwd = eq(el, "fwd");
    int &start = fwd ? pi->ct_fwd_start : pi->ct_bwd_start;
    int *old = fwd ? pi->app_fwd : pi->app_bwd;
    int app = pi->ct_cur_app;
    if (int(pi->ops.size()) == start) {
      errf(pi, fwd ? "empty fwd init code" : "empty bwd init code");
    } else {
      // A type can have several blocks for one direction. The new one ends with a jump to the
      // earlier start and becomes the head: with the earlier block at 40 and new ops at 60 to 62,
      // op 63 jumps to 40 and the stored start becomes 60. The newest block runs first.
      if (old[app] >= 0) add_op(pi, ZDC_OP_JUMP, old[app]);
      zdc_close_code(pi, true);
      old[app] = start;
    }
    start = -1;
    return true;
  }
  if (pi->elstate == 6 && (eq(el, "conType") || eq(el, "sslConfig"))) {
    zdc_close_code(pi, false);
    pi->sub_depth--;
    pi->elstate = 0;
    pi->erfu.apptype.clear();
    return true;
  }
  return false;
}

// Text before a new element belongs to its parent, so it is processed while the parent's state
// still holds. A return of false tells the caller that the element was not handled here.
bool zdc_payload_route_start(zdx_pinfo *pi, const char *el, const char **attrs) {
  processTextData(pi);
  switch (pi->elstate) {
    case 0:
      if (eq(el, "conType") || eq(el, "sslConfig"))
        zdc_contype_start(pi, el, attrs);
      else if (eq(el, "filter") || eq(el, "payloadfilter"))
        zdc_filter_start(pi, attrs);
      else if (eq(el, "context"))
        zdc_context_start(pi, attrs);
      else
        return false;
      return true;
    case 1: parseTypedef(pi, el, attrs); return true;
    case 2:
      if (pi->in_type && pi->exec_entry >= 0) {
        // Inside an exec block only the structured forms and vars are elements.
        parsePayloadFilter(pi, el, attrs);
        return true;
      }
      parsePayloadFilter(pi, el, attrs);
      return true;
    case 3: parsePayloadFilter(pi, el, attrs); return true;
    case 6: parseConType(pi, el, attrs); return true;
    default: return false;
  }
}

bool zdc_payload_route_end(zdx_pinfo *pi, const char *el) { return zdc_payload_end(pi, el); }

void analyze_contypes(zdx_pinfo *pi) {
  struct Ev {
    uint32_t port;
    int rec;
  };
  std::vector<int> order;
  for (size_t k = 0; k < pi->contypes.size(); k++)
    if (pi->contypes[k].port_lo <= 65535) order.push_back(int(k));
  std::vector<int> active;
  // Records are bucketed by low port, so the sweep below adds each one when its first port comes
  // up instead of testing the whole list for every port.
  std::vector<std::vector<int>> starts(65536);
  for (int k : order) starts[pi->contypes[size_t(k)].port_lo].push_back(k);
  // Every port of the 16-bit range, 65535 included.
  for (uint32_t port = 0; port <= 65535; port++) {
    if (!starts[port].empty()) {
      active.insert(active.end(), starts[port].begin(), starts[port].end());
      // In index order the records of one type's run sit side by side, so comparing neighbours is
      // enough to find an overlap within a type. The comparison runs per port, so an overlap of
      // three ports is reported three times.
      std::sort(active.begin(), active.end());
    }
    // High ports are included: a record for 80-90 leaves at 91. This runs after the insertion, so
    // an inverted range is dropped at its own low port.
    active.erase(
        std::remove_if(active.begin(), active.end(), [&](int k) { return pi->contypes[size_t(k)].port_hi < port; }),
        active.end());
    if (active.empty()) continue;
    int tcp[2] = {0, 0}, udp[2] = {0, 0}, ssl[2] = {0, 0};
    for (size_t j = 0; j < active.size(); j++) {
      const zdc_contype_t &c = pi->contypes[size_t(active[j])];
      if (j > 0 && pi->contypes[size_t(active[j - 1])].apptype == c.apptype)
        errf(pi, "application type %d has duplicate ports or overlapping port ranges for port %d", int(c.apptype),
             int(port));
      int dir = (c.flags & ZDC_CT_INBOUND) ? 0 : 1;
      if (c.flags & ZDC_CT_SSL) {
        // A record bound to one address is left out, so the ambiguity test below counts SSL
        // records without an address alone. SSL records do not add to the tcp count either.
        if (c.specific_ip == 0) ssl[dir]++;
        continue;
      }
      if (c.flags & ZDC_CT_TCP) tcp[dir]++;
      if (c.flags & ZDC_CT_UDP) udp[dir]++;
    }
    if (pi->stats && active.size() > 1) {
      fprintf(pi->stats, "port %d IN has ctypes  %d (tcp) %d (udp) %d (ssl)\n", int(port), tcp[0], udp[0], ssl[0]);
      fprintf(pi->stats, "port %d OUT has ctypes  %d (tcp) %d (udp) %d (ssl)\n", int(port), tcp[1], udp[1], ssl[1]);
    }
    for (int d = 0; d < 2; d++) {
      // Up to 16 types may share a port per protocol and direction, but just one SSL record
      // without an address.
      if (tcp[d] > 16 || udp[d] > 16) errf(pi, "too many application types apply to port %d", int(port));
      if (ssl[d] > 1) errf(pi, "ambiguous ssl config, multiple apply to %d", int(port));
    }
  }
}
