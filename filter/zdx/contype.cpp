#include "contype.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "ac_build.h"
#include "rule_asm.h"
#include "typedef.h"

namespace {

enum { APP_INBOUND = 1, APP_DEFINED = 2, APP_TCP = 4, APP_UDP = 8 };
enum { K_IF = 37, K_FOR = 39 };

bool eq(const char* a, const char* b) { return strcmp(a, b) == 0; }

int add_op(zdc_core_t* ps, int opcode, int op1 = 0) {
    int k = zdc_growops(ps);
    ps->ops[size_t(k)].opcode = uint16_t(opcode);
    ps->ops[size_t(k)].op1 = op1;
    return k;
}

// Diagnostics name the element; the last op carries the name's offset.
void name_last_op(zdc_core_t* ps, int off) {
    if (!ps->ops.empty()) ps->ops.back().op1 = off;
}

bool prefix_name(const char* n) {
    const char* c = strchr(n, ':');
    return c && c != n && c[1];
}

bool parse_ip(const char* s, uint32_t* out, bool* mask) {
    unsigned a[4];
    char tail[8] = {0};
    *mask = strchr(s, '/') != nullptr;
    int n = sscanf(s, "%u.%u.%u.%u%7s", &a[0], &a[1], &a[2], &a[3], tail);
    if (n != 4 || a[0] > 255 || a[1] > 255 || a[2] > 255 || a[3] > 255) return false;
    *out = a[0] << 24 | a[1] << 16 | a[2] << 8 | a[3];
    return true;
}

// Connection-type records equal for the sharing of one internal type.
bool same_records(const zdc_contype_t* a, const zdc_contype_t* b, size_t n) {
    const uint16_t m = ZDC_CT_ICMP | ZDC_CT_TCP | ZDC_CT_UDP | ZDC_CT_INBOUND | ZDC_CT_SSL;
    for (size_t k = 0; k < n; k++)
        if ((a[k].flags & m) != (b[k].flags & m) || a[k].port_lo != b[k].port_lo ||
            a[k].port_hi != b[k].port_hi)
            return false;
    return true;
}

void add_var(zdc_core_t* ps, const std::string& name, bool global, int app) {
    if (ps->allvars.count(name)) {
        zdc_errf(ps, "variable %s is not globally unique", name.c_str());
        return;
    }
    ps->allvars[name] = 1;
    if (global) {
        ps->globalvars[name] = ps->nglobals++;
        return;
    }
    if (ps->connvars.count(name)) {
        zdc_errf(ps, "duplicate var definition %s", name.c_str());
        return;
    }
    ps->connvars[name] = ps->app_nvars[app]++;
    ps->varapp[name] = app;
}

// "var" of global scope only: contexts, subs and exec blocks.
void global_var(zdc_core_t* ps, const char** attrs) {
    const char* n = zdc_attr(attrs, "name");
    const char* sc = zdc_attr(attrs, "scope");
    if (!n) {
        zdc_errf(ps, "missing <name> for var");
        return;
    }
    if (!prefix_name(n)) {
        zdc_errf(ps, "variable name %s is not of form prefix:name", n);
        return;
    }
    if (!sc) {
        zdc_errf(ps, "scope=global must be specified for variable %s", n);
        return;
    }
    if (!eq(sc, "global")) {
        zdc_errf(ps, "variable name %s only global scope allowed in sub/context", n);
        return;
    }
    add_var(ps, n, true, 0);
}

int ct_app_of(zdc_core_t* ps) { return ps->ct_cur_app; }

void finish_type(zdc_core_t* ps, int app, int zdm, bool ssl) {
    size_t first = size_t(ps->ct_first_of_type);
    size_t n = ps->contypes.size() - first;
    std::sort(ps->contypes.begin() + long(first), ps->contypes.end(),
              [](const zdc_contype_t& a, const zdc_contype_t& b) {
                  return a.port_lo != b.port_lo ? a.port_lo < b.port_lo : a.port_hi < b.port_hi;
              });
    if (ps->app_ports[app] > 10000)
        for (size_t k = first; k < ps->contypes.size(); k++) ps->contypes[k].flags |= ZDC_CT_MANYPORTS;
    // An earlier type with the very same records serves this one too.
    for (int t = 1; t < app; t++) {
        if (!(ps->app_flags[t] & APP_DEFINED) && ps->app_ports[t] == 0 && ps->app_first[t] == 0)
            continue;
        size_t tf = size_t(ps->app_first[t]);
        size_t tn = 0;
        while (tf + tn < first && ps->contypes[tf + tn].apptype == t) tn++;
        if (tn != n || n == 0) continue;
        if (!same_records(&ps->contypes[tf], &ps->contypes[first], n)) continue;
        ps->contypes.resize(first);
        if (zdm) ps->zdm_map[zdm] = t;
        ps->app_flags[app] = 0;
        ps->app_ports[app] = 0;
        if (ps->stats)
            fprintf(ps->stats, "compressing zdm_ctype %d to equivalent ctype %d (internal)\n", zdm, t);
        ps->ct_first_of_type = -1;
        return;
    }
    ps->app_first[app] = int(first);
    if (!ssl && ps->stats)
        fprintf(ps->stats, "mapping zdm_ctype %d to internal ctype %d (internal)\n", zdm, app);
    if (zdm) {
        if (ps->zdm_map.count(zdm)) zdc_errf(ps, "duplicate or out of order contype definitions");
        else ps->zdm_map[zdm] = app;
    }
    ps->apptype_count++;
    ps->ct_first_of_type = -1;
}

}  // namespace

void zdc_close_code(zdc_core_t* ps, bool always) {
    if (always || int(ps->ops.size()) > ps->code_start) {
        add_op(ps, ZDC_OP_BREAK);
        add_op(ps, ZDC_OP_BREAK);
    }
    ps->code_start = int(ps->ops.size());
}

void zdc_contype_start(zdc_core_t* ps, const char* el, const char** attrs) {
    const bool ssl = eq(el, "sslConfig");
    zdc_contype_t r{};
    r.interfaces = -1;
    if (ssl) r.flags |= ZDC_CT_SSL | ZDC_CT_INBOUND | ZDC_CT_TCP;
    bool more = false, have_port = false, have_ip = false;
    int zdm = 0;
    std::string dname;
    for (int i = 0; attrs && attrs[i]; i += 2) {
        const char* a = attrs[i];
        const char* v = attrs[i + 1];
        if (eq(a, "inbound")) {
            if (zdc_intattr(v) & 1) r.flags |= ZDC_CT_INBOUND;
        } else if (eq(a, "tcp")) {
            if (zdc_intattr(v) & 1) r.flags |= ZDC_CT_TCP;
        } else if (eq(a, "udp")) {
            if (zdc_intattr(v) & 1) r.flags |= ZDC_CT_UDP;
        } else if (eq(a, "more")) {
            more = zdc_boolattr(v);
        } else if (eq(a, "sslUmKey")) {
            if (zdc_boolattr(v)) r.flags |= ZDC_CT_SSLUMKEY;
        } else if (eq(a, "id")) {
            r.ssl_id = uint32_t(zdc_intattr(v));
        } else if (eq(a, "interfaces")) {
            r.interfaces = zdc_intattr(v);
        } else if (eq(a, "specificIP")) {
            bool mask = false;
            if (!parse_ip(v, &r.specific_ip, &mask)) {
                if (mask) zdc_errf(ps, "mask not allowed, exact ip address is required");
                else zdc_errf(ps, "unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*");
            } else if (mask) {
                zdc_errf(ps, "mask not allowed, exact ip address is required");
            }
            have_ip = r.specific_ip != 0;
        } else if (eq(a, "icmp_type")) {
            r.flags |= ZDC_CT_ICMP;
            r.icmp_type = uint16_t(zdc_intattr(v));
        } else if (eq(a, "zdm_id")) {
            zdm = zdc_intattr(v);
        } else if (eq(a, "name")) {
            ps->ctx_apptype = v;
            name_last_op(ps, zdc_pool_addstr(ps, v));
            if (eq(v, "http dvq")) r.flags |= ZDC_CT_HTTPDVQ;
        } else if (eq(a, "dynamic_port")) {
            dname = v;
        } else if (eq(a, "port")) {
            have_port = true;
            unsigned lo = 0, hi = 0;
            char extra;
            if (sscanf(v, "%u-%u%c", &lo, &hi, &extra) == 2) {
            } else if (sscanf(v, "%u%c", &lo, &extra) == 1) {
                hi = lo;
            } else {
                zdc_errf(ps, "error parsing port/port range");
            }
            r.port_lo = lo;
            r.port_hi = hi;
        }
    }
    ps->sub_depth++;
    ps->elstate = 6;
    ps->code_start = int(ps->ops.size());

    const bool continuing = ps->ct_more;
    ps->ct_more = more;
    int app;
    if (!ssl && zdm == 0) app = 0;
    else if (continuing && ps->ct_first_of_type >= 0) app = ps->ct_cur_app;
    else {
        app = ps->apptype_count;
        if (app >= 256) {
            zdc_errf(ps, "too many application types");
            app = 255;
        }
        ps->ct_first_of_type = int(ps->contypes.size());
        ps->ct_cur_zdm = zdm;
    }
    ps->ct_cur_app = app;
    const bool inbound = r.flags & ZDC_CT_INBOUND;

    if (!ssl && app) {
        uint8_t& f = ps->app_flags[app];
        if (!(f & APP_DEFINED)) f = uint8_t(APP_DEFINED | (inbound ? APP_INBOUND : 0));
        else if (bool(f & APP_INBOUND) != inbound)
            zdc_errf(ps, "not all conType with same ctype are in the same direction");
        if (r.flags & ZDC_CT_TCP) f |= APP_TCP;
        if (r.flags & ZDC_CT_UDP) f |= APP_UDP;
    }

    int dport = 0;
    if (!dname.empty()) {
        auto ref = ps->dport_referenced.find(dname);
        auto def = ps->dport_defined.find(dname);
        if (def != ps->dport_defined.end()) {
            zdc_errf(ps, "duplicate dynamic port definition");
            dport = def->second;
        } else if (ref != ps->dport_referenced.end()) {
            dport = ref->second;
            ps->dport_referenced.erase(ref);
        } else {
            dport = ps->next_dport++;
        }
        ps->dport_defined[dname] = dport;
        ps->app_dport[app] = dport;
        if (!zdm) zdc_errf(ps, "dynamic port but no dport_id defined");
        ps->dport_list.push_back(uint32_t(zdm));
        ps->dport_list.push_back(uint32_t(dport));
        ps->dport_map[dport] = zdm;
    }

    const bool icmp = r.flags & ZDC_CT_ICMP;
    if (have_port) {
        if (!(r.flags & (ZDC_CT_TCP | ZDC_CT_UDP)) || icmp)
            zdc_errf(ps, "tcp or udp required for port range");
        if (r.port_lo > r.port_hi) zdc_errf(ps, "invalid port range");
    } else if (!icmp && r.port_lo == 0 && r.port_hi == 0) {
        zdc_errf(ps, "invalid port range");
    }
    if (ssl) {
        if (have_ip && have_port && r.port_lo != r.port_hi)
            zdc_errf(ps, "port range not supported for ssl config with specificip");
        if (r.ssl_id == 0) zdc_errf(ps, "ssl config id cannot be 0");
        if (zdm) zdc_errf(ps, "ssl config ctype should not be specified");
    }

    if (!ssl && zdm == 0) {
        if (ps->apptype_count == 1) {
            zdc_errf(ps, "no ctype specified");
            return;
        }
        if (!ps->ct_nozdm_seen) {
            ps->ct_nozdm_seen = true;
            ps->contypes.resize(size_t(ps->ct_checkpoint));
        }
        ps->app_flags[0] = 0;
        if (!ps->contypes.empty()) {
            const zdc_contype_t& f = ps->contypes.front();
            r.apptype = f.apptype;
            r.flags = uint16_t((r.flags & ~ZDC_CT_HTTPDVQ) | (f.flags & ZDC_CT_HTTPDVQ));
            r.w28 = f.w28;
            r.w32 = f.w32;
        }
        ps->contypes.push_back(r);
        ps->ct_more = false;
        return;
    }

    r.apptype = uint16_t(app);
    uint32_t width = r.port_hi >= r.port_lo ? r.port_hi - r.port_lo + 1 : 0;
    if (dport) {
        if (!(r.port_lo == 0 && r.port_hi == 65535)) ps->contypes.push_back(r);
        zdc_contype_t d = r;
        d.port_lo = d.port_hi = uint32_t(dport);
        ps->contypes.push_back(d);
    } else {
        ps->contypes.push_back(r);
    }
    // 32-bit count: the full range 0-65535 is 65536 ports.
    ps->app_ports[app] += width;
    if (!more) finish_type(ps, app, ps->ct_cur_zdm, ssl);
}

void parseConType(zdc_core_t* ps, const char* el, const char** attrs) {
    const int app = ct_app_of(ps);
    const char* name = zdc_attr(attrs, "name");
    if (eq(el, "fwd") || eq(el, "bwd")) {
        zdc_close_code(ps, false);
        (eq(el, "fwd") ? ps->ct_fwd_start : ps->ct_bwd_start) = int(ps->ops.size());
    } else if (eq(el, "sub")) {
        if (!name) {
            zdc_errf(ps, "missing <name> for sub");
        } else if (ps->subs.count(name)) {
            zdc_errf(ps, "duplicate sub definition");
        } else {
            ps->subs[name] = int(ps->ops.size());
        }
        ps->elstate = 2;
        ps->sub_depth++;
        ps->code_start = int(ps->ops.size());
    } else if (eq(el, "type")) {
        std::string n = name ? name : "";
        if (!prefix_name(n.c_str())) zdc_errf(ps, "type name %s is not of form prefix:name", n.c_str());
        int off = zdc_pool_addstr(ps, n.c_str());
        zdc_tc_add(ps, 55, off);
        if (ps->types.count(n)) zdc_errf(ps, "duplicate type definition %s", n.c_str());
        else ps->types[n] = int(ps->typecode.size());
        name_last_op(ps, off);
        ps->elstate = 1;
        ps->sub_depth++;
        ps->in_type = true;
        ps->default_order = 0;
        ps->last_type_ops = int(ps->ops.size());
        ps->code_start = int(ps->ops.size());
    } else if (eq(el, "event")) {
        std::string n = name ? name : "<missing>";
        if (!name) zdc_errf(ps, "missing <name> for sub");
        if (ps->events.count(n)) zdc_errf(ps, "duplicate event definition %s", n.c_str());
        else ps->events[n] = ++ps->nevents;
    } else if (eq(el, "var")) {
        const char* sc = zdc_attr(attrs, "scope");
        if (!name) {
            zdc_errf(ps, "missing <name> for var");
            return;
        }
        if (!prefix_name(name)) {
            zdc_errf(ps, "variable name %s is not of form prefix:name", name);
            return;
        }
        bool g = sc && eq(sc, "global");
        if (!sc || !(g || eq(sc, "connection") || eq(sc, "local"))) {
            zdc_errf(ps, "scope=connection|global must be specified for variable %s", name);
            return;
        }
        add_var(ps, name, g, app);
    } else {
        zdc_errf(ps, "unrecognised element");
    }
}

void zdc_context_start(zdc_core_t* ps, const char** attrs) {
    zdc_context_t c{};
    const char* id = nullptr;
    const char* name = nullptr;
    for (int i = 0; attrs && attrs[i]; i += 2) {
        const char* a = attrs[i];
        const char* v = attrs[i + 1];
        if (eq(a, "id")) id = v;
        else if (eq(a, "name")) name = v;
        else if (eq(a, "on_update")) c.flags |= 1u << 30;
        else if (eq(a, "on_locked")) {
            if (zdc_boolattr(v)) c.flags |= 1u << 28;
        } else if (eq(a, "on_context")) {
            auto it = ps->ctx_by_name.find(v);
            if (it == ps->ctx_by_name.end()) zdc_errf(ps, "dependent context %s not previously defined", v);
            else c.on_context = it->second;
        } else if (eq(a, "on_subtree")) {
            c.flags |= 1u << 29;
            c.subtree_off = zdc_pool_addstr(ps, v);
        } else if (eq(a, "byvar")) {
            const char* sl = strchr(v, '/');
            if (!sl) {
                zdc_errf(ps, "missing '/' in tbl var %s", v);
            } else {
                c.subtree_off = zdc_pool_addstr(ps, std::string(v, size_t(sl - v)).c_str());
                c.byvar_off = zdc_pool_addstr(ps, sl + 1);
            }
        } else if (eq(a, "cache")) c.cache = zdc_intattr(v);
        else zdc_errf(ps, "unrecognised context attribute");
    }
    if (!id) zdc_errf(ps, "missing id attribute");
    if (!name) zdc_errf(ps, "missing name attribute");
    c.id = zdc_intattr(id);
    c.op_index = int(ps->ops.size());
    ps->cur_context = int(ps->contexts.size());
    ps->contexts.push_back(c);
    if (id) ps->ctx_by_id[c.id] = ps->cur_context;
    if (name) {
        ps->ctx_by_name[name] = ps->cur_context;
        ps->ctx_context = name;
    }
    ps->sub_depth = 1;
    ps->elstate = 2;
    ps->code_start = int(ps->ops.size());
}

// Hour-of-week text: 168 "0"/"1"; false when every hour is the same.
static bool sched_bits(zdc_core_t* ps, const char* v, uint8_t bits[21]) {
    size_t n = strlen(v);
    for (size_t h = 0; h < n && h < 168; h++) {
        if (v[h] != '0' && v[h] != '1') {
            zdc_errf(ps, "invalid bit in bitmap");
            return false;
        }
        if (v[h] == '1') bits[h / 8] = uint8_t(bits[h / 8] | (1u << (h % 8)));
    }
    if (n < 168) {
        zdc_errf(ps, "bitmap attribute too short");
        return false;
    }
    if (n > 168) zdc_errf(ps, "bitmap schedule too long");
    if (strspn(v, "0") >= 168) zdc_errf(ps, "schedule makes filter null");
    return strspn(v, "0") < 168 && strspn(v, "1") < 168;
}

static bool parse_pair(const char* v, const char* fmt, int* a, int* b, int* c, int* d, int want) {
    return sscanf(v, fmt, a, b, c, d) == want;
}

void zdc_filter_start(zdc_core_t* ps, const char** attrs) {
    zdc_filter_t f{};
    f.apptype = 1;
    f.init_state = 1;
    f.interfaces = -1;
    for (int k = 0; k < 6; k++) f.sched1[k] = -1;
    f.sched1[1] = 0;
    ps->rule_state = 255;
    ps->rule_cmask = ps->rule_ctest = 0;
    std::string fname;
    int type = 1;
    for (int i = 0; attrs && attrs[i]; i += 2) {
        const char* a = attrs[i];
        const char* v = attrs[i + 1];
        const bool neg = v[0] == '!';
        const char* val = neg ? v + 1 : v;
        int x1 = 0, x2 = 0, x3 = 0, x4 = 0;
        if (eq(a, "init")) f.init_state = uint16_t(get_state(v));
        else if (eq(a, "state")) ps->rule_state = uint8_t(get_state(v));
        else if (eq(a, "cmask")) ps->rule_cmask = zdc_intattr(v);
        else if (eq(a, "ctest")) ps->rule_ctest = zdc_intattr(v);
        else if (eq(a, "ctype")) {
            auto it = ps->zdm_map.find(zdc_intattr(v));
            if (it == ps->zdm_map.end()) {
                zdc_errf(ps, "filter using contype which has not been defined");
                type = 0;
            } else {
                type = it->second;
            }
        } else if (eq(a, "time")) {
            if (!parse_pair(val, "%d:%d,%d:%d", &x1, &x2, &x3, &x4, 4))
                zdc_errf(ps, "expected time attribute time hh:mm,hh:mm");
            f.sched1[0] = int16_t(x1);
            f.sched1[1] = int16_t(x2);
            f.sched2[0] = int16_t(x3);
            f.sched2[1] = int16_t(x4);
            f.flags |= ZDC_FF_SCHEDULE;
            if (neg) f.negated |= 0x8000;
        } else if (eq(a, "day")) {
            if (!parse_pair(val, "%d,%d", &x1, &x2, &x3, &x4, 2)) zdc_errf(ps, "expected day attribute day dd,dd");
            f.sched1[5] = int16_t(x1);
            f.sched2[5] = int16_t(x2);
            f.flags |= ZDC_FF_SCHEDULE;
            if (neg) f.negated |= 0x8000;
        } else if (eq(a, "date")) {
            if (!parse_pair(val, "%d-%d,%d-%d", &x1, &x2, &x3, &x4, 4))
                zdc_errf(ps, "expected date attribute day mm-dd,mm-dd");
            f.sched1[4] = int16_t(x1);
            f.sched1[3] = int16_t(x2);
            f.sched2[4] = int16_t(x3);
            f.sched2[3] = int16_t(x4);
            f.flags |= ZDC_FF_SCHEDULE;
            if (neg) f.negated |= 0x8000;
        } else if (eq(a, "yr")) {
            if (!parse_pair(val, "%d,%d", &x1, &x2, &x3, &x4, 2)) zdc_errf(ps, "expected yr attribute yy,yy");
            f.sched1[2] = int16_t(x1);
            f.sched2[2] = int16_t(x2);
            f.flags |= ZDC_FF_SCHEDULE;
            if (neg) f.negated |= 0x8000;
        } else if (eq(a, "schedbits")) {
            if (sched_bits(ps, v, f.schedbits)) f.flags |= ZDC_FF_SCHEDULE;
        } else if (eq(a, "interfaces")) {
            f.interfaces = zdc_intattr(v);
            if (f.interfaces == 0) zdc_errf(ps, "filter defined for 0 interfaces");
        } else if (eq(a, "log")) {
            uint16_t lf = 0;
            bool disable = false, other = false;
            std::string list = v;
            size_t p = 0;
            while (p <= list.size()) {
                size_t c = list.find(',', p);
                if (c == std::string::npos) c = list.size();
                std::string o = list.substr(p, c - p);
                if (o == "disable") disable = true;
                else if (o == "modify") lf |= ZDC_FF_LOG_MODIFY, other = true;
                else if (o == "drop") lf |= ZDC_FF_LOG_DROP, other = true;
                else if (o == "data") lf |= ZDC_FF_LOG_DATA, other = true;
                else if (o == "passive") lf |= ZDC_FF_LOG_PASSIVE, other = true;
                else if (o == "debug") lf |= ZDC_FF_DEBUG, other = true;
                else if (!o.empty()) zdc_errf(ps, "unrecognised log option");
                p = c + 1;
            }
            if (disable && other)
                zdc_notef(ps, "can't specify log_disabled with other log options. Remove \"Disable Event "
                              "Logging\" and using other log options instead.");
            else if (disable) lf |= ZDC_FF_LOG_DISABLED;
            f.flags |= lf;
            if (lf & ZDC_FF_DEBUG) ps->debug_used = true;
        } else if (eq(a, "id")) {
            f.id = uint32_t(zdc_intattr(v));
            ps->ctx_rule = 0;
        } else if (eq(a, "name")) {
            fname = v;
            ps->ctx_filter = v;
            name_last_op(ps, zdc_pool_addstr(ps, v));
            if (fname == "Bypass Network Scanner Traffic") f.flags |= ZDC_FF_BYPASS_SCANNER;
        } else if (eq(a, "log_first_pdu")) {
            if (zdc_boolattr(v)) f.flags |= ZDC_FF_LOG_FIRST_PDU;
        } else if (eq(a, "log_first_pdu_time_interval")) {
            f.first_pdu_interval = uint32_t(zdc_intattr(v));
        } else if (eq(a, "context")) {
            auto it = ps->ctx_by_name.find(v);
            if (it == ps->ctx_by_name.end()) zdc_errf(ps, "undefined context %s\n", v);
            else f.context = it->second;
        } else if (eq(a, "ruleContextId")) {
            auto it = ps->ctx_by_id.find(zdc_intattr(v));
            if (it == ps->ctx_by_id.end()) zdc_errf(ps, "undefined context %s\n", v);
            else f.context = it->second;
        } else {
            zdc_errf(ps, "unrecognised attribute");
        }
    }
    f.apptype = uint16_t(type);
    f.number = uint16_t(ps->app_nfilters[type]++);
    if (ps->app_flags[type] & APP_INBOUND) f.flags |= ZDC_FF_INBOUND;
    f.strbase = uint32_t(ps->pool.size());
    ps->filter_names[{type, int(f.number)}] = fname;
    ps->cur_filter = int(ps->filters.size());
    ps->filters.push_back(f);
    ps->filter_rules = 0;
    ps->ext_count = 0;
    ps->pending_counter = false;
    ps->elstate = 3;
    ps->code_start = int(ps->ops.size());
}

static void mark_first_contype(zdc_core_t* ps, int app, uint16_t bits) {
    if (app <= 0 || app >= 256) return;
    size_t k = size_t(ps->app_first[app]);
    if (k < ps->contypes.size() && ps->contypes[k].apptype == app) ps->contypes[k].flags |= bits;
}

static void start_rule(zdc_core_t* ps, const char* el, const char** attrs) {
    const zdc_filter_t& f = ps->filters[size_t(ps->cur_filter)];
    const int app = f.apptype;
    const bool is_counter = eq(el, "counter"), is_init = eq(el, "init");
    if (ps->pending_counter && !is_counter) {
        zdc_errf(ps, "missing counter");
        ps->pending_counter = false;
    } else if (!ps->pending_counter && is_counter) {
        zdc_errf(ps, "counter without rule");
    }
    int tag;
    if (eq(el, "uri")) tag = 2;
    else if (eq(el, "uriquery")) tag = 3;
    else if ((eq(el, "bwd") || eq(el, "rev")) && ps->pragma_tag < 0) tag = 1;
    else tag = ps->pragma_tag >= 0 ? ps->pragma_tag : 0;
    const char* pat = nullptr;
    const char* event = nullptr;
    for (int i = 0; attrs && attrs[i]; i += 2) {
        if (eq(attrs[i], "reverse") && zdc_boolattr(attrs[i + 1])) tag = 1;
        else if (eq(attrs[i], "tag")) tag = get_tag(ps, attrs[i + 1]);
        else if (eq(attrs[i], "pat")) pat = attrs[i + 1];
        else if (eq(attrs[i], "event")) event = attrs[i + 1];
    }
    ps->rule_tag_raw = tag;
    if (ps->pragma_tag < 0 && (ps->app_flags[app] & APP_INBOUND) && tag < 2) tag += 6;

    zdc_pattern_t r{};
    r.filter_num = f.number;
    r.apptype = uint8_t(app);
    r.op_index = uint32_t(ps->ops.size());
    r.state = ps->rule_state;
    r.flags = uint32_t((ps->rule_cmask & 15) << 12 | (ps->rule_ctest & 15) << 8);
    if (ps->app_flags[app] & APP_TCP) r.flags |= ZDC_PF_TCP;
    if (ps->app_flags[app] & APP_UDP) r.flags |= ZDC_PF_UDP;
    if (is_init) r.flags |= ZDC_PF_INIT;

    bool have_max = false;
    const char* gap = nullptr;
    for (int i = 0; attrs && attrs[i]; i += 2) {
        const char* a = attrs[i];
        const char* v = attrs[i + 1];
        if (eq(a, "pat") || eq(a, "event") || eq(a, "reverse") || eq(a, "tag")) continue;
        if (eq(a, "state")) r.state = uint8_t(get_state(v));
        else if (eq(a, "cmask")) r.flags = (r.flags & ~0xf000u) | uint32_t((zdc_intattr(v) & 15) << 12);
        else if (eq(a, "ctest")) r.flags = (r.flags & ~0x0f00u) | uint32_t((zdc_intattr(v) & 15) << 8);
        else if (eq(a, "distmin")) r.distmin = uint16_t(zdc_intattr(v));
        else if (eq(a, "distmax") || eq(a, "within")) {
            r.distmax = uint16_t(zdc_intattr(v));
            have_max = true;
        } else if (eq(a, "gap")) gap = v;
        else if (eq(a, "dist") || eq(a, "offset")) {
            int lo = 0, hi = 0;
            if (sscanf(v, "%d,%d", &lo, &hi) != 2) hi = lo = zdc_intattr(v);
            r.distmin = uint16_t(lo);
            r.distmax = uint16_t(hi);
            have_max = true;
            if (eq(a, "offset")) r.flags |= ZDC_PF_OFFSET;
        } else if (eq(a, "case")) {
            if (zdc_boolattr(v)) r.flags |= ZDC_PF_CASE;
        } else {
            zdc_errf(ps, "unrecognised attribute\n");
        }
    }
    if (gap) {
        int g = gap[0] == '\\' ? getclass((unsigned char)gap[1]) : -1;
        if (g < 0) zdc_errf(ps, "invalid gap class");
        else r.gap = uint8_t(g);
        if (!have_max) zdc_errf(ps, "must specify (max)distance constraint with gap");
    }
    if ((pat && ps->rule_tag_raw < 2) || is_init)
        mark_first_contype(ps, app, is_init ? ZDC_CT_TAG0 | ZDC_CT_TAG1
                                            : ps->rule_tag_raw == 0 ? ZDC_CT_TAG0 : ZDC_CT_TAG1);
    ps->ctx_rule++;
    ps->rule_is_counter = is_counter;
    ps->rule_is_init = is_init;
    ps->jump_target = 0;
    ps->code_open = true;
    ps->code_start = int(ps->ops.size());
    if (event) {
        auto it = ps->events.find(event);
        if (it == ps->events.end()) zdc_errf(ps, "event name '%s' not defined", event);
        else r.stroff = uint32_t(it->second);
        if (pat) zdc_errf(ps, "pattern cannot be specified for event rule");
        ps->event_rules.push_back(r);
        ps->cur_event = true;
        ps->event_rule = true;
        return;
    }
    ps->cur_event = false;
    ps->event_rule = false;
    ps->cur_tag = tag;
    ps->max_tag = std::max(ps->max_tag, tag);
    zdc_tagslot_t& ts = ps->tags[tag];
    if (pat) r.stroff = uint32_t(zdc_pool_add(ps, pat, strlen(pat)));
    ts.recs.push_back(r);
    ps->cur_rec = int(ts.recs.size()) - 1;
    if (is_counter && ps->pending_counter) {
        ts.counter_owner[ts.counters] = ps->cur_rec;
        zdc_pat_set_counter(ts.recs[size_t(ps->cur_rec)], uint32_t(ts.counters));
        ps->pending_counter = false;
    }
    if (pat) parsepat(ps, pat, int(strlen(pat)), 0, 0);
}

static void end_rule(zdc_core_t* ps) {
    ps->code_open = false;
    if (!ps->cur_event) {
        zdc_tagslot_t& ts = ps->tags[ps->cur_tag];
        if (ps->rule_is_init) ts.init_rules++;
        if (ps->rule_is_init || ps->rule_is_counter) ts.extra_rules++;
    }
    if (int(ps->ops.size()) == ps->code_start) zdc_notef(ps, "rule does not have code block");
    zdc_close_code(ps, true);
    if (ps->jump_target >= int(ps->ops.size())) zdc_errf(ps, "jump outside instruction block");
    ps->jump_target = 0;
    ps->event_rule = false;
    ps->filter_rules++;
}

static void structured_start(zdc_core_t* ps, const char* el, const char** attrs) {
    zdc_block_t* b = ps->op_blocks.empty() ? nullptr : &ps->op_blocks.back();
    if (eq(el, "if")) {
        ps->op_blocks.push_back(zdc_mkblock(K_IF, ps->next_block++, -1, 0));
    } else if (eq(el, "then")) {
        if (!b || b->kind != K_IF) {
            zdc_errf(ps, "<then/> not directly inside <if>");
            return;
        }
        if (b->then >= 0) {
            zdc_errf(ps, "misplaced <then/> clause");
            return;
        }
        add_op(ps, ZDC_OP_NOP);
        b->then = add_op(ps, ZDC_OP_IFTHEN, b->start);
        b->aux |= 1;
    } else if (eq(el, "else") || eq(el, "elseif")) {
        if (!b || b->kind != K_IF) {
            zdc_errf(ps, "else/elsif not directly inside <if>");
            return;
        }
        if (b->aux & 2) {
            zdc_errf(ps, "extraneous else clause");
            return;
        }
        if (b->then < 0) {
            zdc_errf(ps, "else without preceding <then> clause");
            return;
        }
        add_op(ps, ZDC_OP_NOP);
        add_op(ps, ZDC_OP_SYMJUMP, b->start);
        ps->ops[size_t(b->then)].op1 = int(ps->ops.size());
        b->then = -1;
        if (eq(el, "else")) b->aux |= 2;
    } else if (eq(el, "for")) {
        int regs[3];
        const char* names[3] = {"map", "i", "v"};
        bool ok = true;
        for (int k = 0; k < 3; k++) {
            const char* v = zdc_attr(attrs, names[k]);
            if (!v || isreg(ps, v, &regs[k]) <= 0) ok = false;
        }
        if (!ok) {
            zdc_errf(ps, "for syntax: <for map=\"tx\" i=\"tx\" v=\"tx\">");
            regs[0] = regs[1] = regs[2] = 0;
        }
        int tf = add_op(ps, ZDC_OP_TABLE_FIRST, regs[1]);
        ps->ops[size_t(tf)].regflags = uint16_t((regs[0] & 15) << 12 | 0x400);
        ps->ops[size_t(tf)].op2 = regs[2];
        int nb = ps->next_block;
        ps->next_block += 2;  // end, then continue point
        int it = add_op(ps, ZDC_OP_IFTHEN, nb);
        ps->op_blocks.push_back(zdc_mkblock(K_FOR, nb, it, tf));
    } else if (eq(el, "break") || eq(el, "continue")) {
        int k = int(ps->op_blocks.size()) - 1;
        while (k >= 0 && ps->op_blocks[size_t(k)].kind != K_FOR) k--;
        if (k < 0) {
            zdc_errf(ps, "<break/continue> not inside <for>");
            return;
        }
        int nb = ps->op_blocks[size_t(k)].start;
        add_op(ps, ZDC_OP_SYMJUMP, eq(el, "break") ? nb : nb + 1);
    }
    ps->code_start = int(ps->ops.size());
}

static bool structured_end(zdc_core_t* ps, const char* el) {
    zdc_block_t* b = ps->op_blocks.empty() ? nullptr : &ps->op_blocks.back();
    if (eq(el, "if")) {
        if (!b || b->kind != K_IF) return false;
        if (!(b->aux & 1)) zdc_errf(ps, "missing <then> clause");
        add_op(ps, ZDC_OP_NOP);
        if (b->then >= 0) ps->ops[size_t(b->then)].op1 = int(ps->ops.size());
        ps->op_block_end[b->start] = int(ps->ops.size());
        ps->op_blocks.pop_back();
    } else if (eq(el, "for")) {
        if (!b || b->kind != K_FOR) {
            zdc_errf(ps, "misplace end of <for> construct");
            return true;
        }
        zdc_op_t next = ps->ops[size_t(b->aux)];
        next.opcode = ZDC_OP_TABLE_NEXT;
        ps->op_block_end[b->start + 1] = int(ps->ops.size());
        ps->ops.push_back(next);
        add_op(ps, ZDC_OP_JUMP, b->then);
        int end = add_op(ps, ZDC_OP_TABLE_ENDFOR);
        ps->ops[size_t(b->then)].op1 = end;
        ps->op_block_end[b->start] = end;
        ps->op_blocks.pop_back();
    } else {
        return eq(el, "then") || eq(el, "else") || eq(el, "elseif") || eq(el, "break") ||
               eq(el, "continue");
    }
    ps->code_start = int(ps->ops.size());
    return true;
}

static int hexlist(zdc_core_t* ps, const char* v, uint8_t set[32]) {
    int n = int(strlen(v));
    if (n < 2 || v[0] != '|' || v[n - 1] != '|') {
        zdc_errf(ps, "invalid hex char list");
        return -1;
    }
    uint8_t buf[256];
    int cnt = 256;
    if (hexpipe(v + 1, n - 1, buf, &cnt) != 1) {
        zdc_errf(ps, "invalid hex char list");
        return -1;
    }
    for (int k = 0; k < cnt; k++) set[buf[k] / 8] = uint8_t(set[buf[k] / 8] | (1u << (buf[k] % 8)));
    return 0;
}

void parsePayloadFilter(zdc_core_t* ps, const char* el, const char** attrs) {
    static const char* rules[] = {"rule", "fwd", "uri", "uriquery", "rev", "init", "bwd", "counter"};
    static const char* structured[] = {"if", "then", "else", "elseif", "for", "break", "continue"};
    for (const char* s : structured)
        if (eq(el, s)) {
            structured_start(ps, el, attrs);
            return;
        }
    if (ps->elstate == 2) {
        if (eq(el, "var")) global_var(ps, attrs);
        else zdc_errf(ps, "unrecognised element %s", el);
        return;
    }
    for (const char* r : rules)
        if (eq(el, r)) {
            start_rule(ps, el, attrs);
            return;
        }
    zdc_filter_t& f = ps->filters[size_t(ps->cur_filter)];
    if (eq(el, "var")) {
        const char* n = zdc_attr(attrs, "name");
        const char* sc = zdc_attr(attrs, "scope");
        std::string nm = n ? n : "";
        if (sc && eq(sc, "global")) {
            zdc_errf(ps, "global variable '%s' must be defined in conType", nm.c_str());
            return;
        }
        if (!sc || !(eq(sc, "filter") || eq(sc, "local"))) {
            zdc_errf(ps, "scope=filter|local must be specified for variable '%s'", nm.c_str());
            return;
        }
        if (nm.find(':') != std::string::npos) {
            zdc_errf(ps, "filter scoped variable '%s' does not have prefix:name form", nm.c_str());
            return;
        }
        std::string scoped = std::to_string(f.id) + ":" + nm;
        if (ps->allvars.count(scoped)) {
            zdc_errf(ps, "variable '%s' is not globally unique", nm.c_str());
            return;
        }
        ps->allvars[scoped] = 1;
        if (ps->connvars.count(scoped)) {
            zdc_errf(ps, "duplicate var definition %s", nm.c_str());
            return;
        }
        ps->connvars[scoped] = ps->app_nvars[f.apptype]++;
        ps->varapp[scoped] = f.apptype;
    } else if (eq(el, "log_options")) {
        const char* band = zdc_attr(attrs, "band");
        int b = -1;
        if (!band) {
            zdc_errf(ps, "no log band specified");
            return;
        }
        if (eq(band, "global")) b = 0;
        else if (eq(band, "sys")) b = 2;
        else if (eq(band, "uri")) b = 5;
        else if (band[0] == '#') b = atoi(band + 1);
        if (b < 0 || b > 8) {
            zdc_errf(ps, "invalid log band");
            return;
        }
        if (const char* d = zdc_attr(attrs, "drop")) {
            if (zdc_intattr(d) & 1) ps->logbands[b] |= 1u << 31;
            else ps->logbands[b] &= ~(1u << 31);
        }
        if (const char* d = zdc_attr(attrs, "data")) {
            if (zdc_intattr(d) & 1) ps->logbands[b] |= 1u << 30;
            else ps->logbands[b] &= ~(1u << 30);
        }
    } else if (eq(el, "urioptions")) {
        zdc_urioptions_t& u = ps->urioptions;
        static const char* detects[] = {"detect_pathdepth",   "detect_traversal",   "detect_illegalchar",
                                        nullptr,              "detect_invalidutf8", "detect_invalidhex",
                                        "detect_uripathlen",  "detect_disabledchar", "detect_doubledecode"};
        for (int i = 0; attrs && attrs[i]; i += 2) {
            const char* a = attrs[i];
            const char* v = attrs[i + 1];
            if (eq(a, "raw_disallowed")) {
                if (hexlist(ps, v, u.raw_disallowed) == 0) u.flags |= 1u << 15;
            } else if (eq(a, "uri_disallowed")) hexlist(ps, v, u.uri_disallowed);
            else if (eq(a, "query_disallowed")) hexlist(ps, v, u.query_disallowed);
            else if (eq(a, "max_pathdepth")) u.max_pathdepth = uint16_t(zdc_intattr(v));
            else if (eq(a, "max_pathlen")) u.max_pathlen = uint16_t(zdc_intattr(v));
            else if (eq(a, "latin1_raw")) { if (zdc_boolattr(v)) u.flags |= 1u << 14; }
            else if (eq(a, "ctrl_raw")) { if (zdc_boolattr(v)) u.flags |= 1u << 13; }
            else if (eq(a, "latin1_uri")) { if (zdc_boolattr(v)) u.flags |= 1u << 12; }
            else if (eq(a, "latin1_query")) { if (zdc_boolattr(v)) u.flags |= 1u << 11; }
            else if (eq(a, "nocheck_traversal")) { if (zdc_boolattr(v)) u.flags |= 1u << 10; }
            else
                for (int k = 0; k < 9; k++)
                    if (detects[k] && eq(a, detects[k])) u.detect[k] = uint16_t(zdc_intattr(v));
        }
    } else if (eq(el, "filter_options")) {
        if (zdc_boolattr(zdc_attr(attrs, "packet_reset"))) f.flags |= ZDC_FF_PACKET_RESET;
        if (zdc_boolattr(zdc_attr(attrs, "message_reset"))) f.flags |= ZDC_FF_MESSAGE_RESET;
        if (zdc_boolattr(zdc_attr(attrs, "debug_mode"))) {
            f.flags |= ZDC_FF_DEBUG;
            ps->debug_used = true;
        }
    } else {
        zdc_errf(ps, "unexpected element");
    }
}

bool zdc_payload_end(zdc_core_t* ps, const char* el) {
    processTextData(ps);
    static const char* rules[] = {"rule", "fwd", "uri", "uriquery", "rev", "init", "bwd", "counter"};
    if (ps->elstate == 3 && ps->code_open) {
        for (const char* r : rules)
            if (eq(el, r)) {
                end_rule(ps);
                return true;
            }
    }
    if ((ps->elstate == 2 || ps->elstate == 3) && structured_end(ps, el)) return true;
    if (ps->elstate == 1 || (ps->elstate == 2 && ps->exec_entry >= 0)) {
        if (eq(el, "type") && ps->elstate == 1) {
            zdc_tc_close_code(ps);
            zdc_tc_add(ps, 55, 0);
            ps->elstate = 6;
            ps->sub_depth--;
            ps->in_type = false;
            ps->code_start = int(ps->ops.size());
            return true;
        }
        return zdc_typedef_end(ps, el);
    }
    if (ps->elstate == 3 && (eq(el, "filter") || eq(el, "payloadfilter"))) {
        if (ps->pending_counter) zdc_errf(ps, "missing counter");
        ps->pending_counter = false;
        if (ps->filter_rules == 0) {
            const zdc_filter_t& f = ps->filters.back();
            ps->app_nfilters[f.apptype]--;
            ps->filter_names.erase({int(f.apptype), int(f.number)});
            ps->filters.pop_back();
        }
        ps->cur_filter = -1;
        ps->ctx_filter.clear();
        ps->ctx_rule = 0;
        ps->elstate = 0;
        return true;
    }
    if (ps->elstate == 2 && eq(el, "context") && ps->cur_context > 0) {
        zdc_context_t& c = ps->contexts[size_t(ps->cur_context)];
        if (int(ps->ops.size()) == c.op_index) c.op_index = 0;
        else zdc_close_code(ps, true);
        ps->sub_depth = 0;
        ps->elstate = 0;
        ps->cur_context = -1;
        ps->ctx_context.clear();
        return true;
    }
    if (ps->elstate == 2 && eq(el, "sub")) {
        zdc_close_code(ps, true);
        ps->sub_depth--;
        ps->elstate = 6;
        return true;
    }
    if (ps->elstate == 6 && (eq(el, "fwd") || eq(el, "bwd"))) {
        bool fwd = eq(el, "fwd");
        int& start = fwd ? ps->ct_fwd_start : ps->ct_bwd_start;
        int* old = fwd ? ps->app_fwd : ps->app_bwd;
        int app = ps->ct_cur_app;
        if (int(ps->ops.size()) == start) {
            zdc_errf(ps, fwd ? "empty fwd init code" : "empty bwd init code");
        } else {
            if (old[app] >= 0) add_op(ps, ZDC_OP_JUMP, old[app]);
            zdc_close_code(ps, true);
            old[app] = start;
        }
        start = -1;
        return true;
    }
    if (ps->elstate == 6 && (eq(el, "conType") || eq(el, "sslConfig"))) {
        zdc_close_code(ps, false);
        ps->sub_depth--;
        ps->elstate = 0;
        ps->ctx_apptype.clear();
        return true;
    }
    return false;
}

bool zdc_payload_route_start(zdc_core_t* ps, const char* el, const char** attrs) {
    processTextData(ps);
    switch (ps->elstate) {
    case 0:
        if (eq(el, "conType") || eq(el, "sslConfig")) zdc_contype_start(ps, el, attrs);
        else if (eq(el, "filter") || eq(el, "payloadfilter")) zdc_filter_start(ps, attrs);
        else if (eq(el, "context")) zdc_context_start(ps, attrs);
        else return false;
        return true;
    case 1:
        parseTypedef(ps, el, attrs);
        return true;
    case 2:
        if (ps->in_type && ps->exec_entry >= 0) {
            // Inside an exec block only the structured forms and vars are elements.
            parsePayloadFilter(ps, el, attrs);
            return true;
        }
        parsePayloadFilter(ps, el, attrs);
        return true;
    case 3:
        parsePayloadFilter(ps, el, attrs);
        return true;
    case 6:
        parseConType(ps, el, attrs);
        return true;
    default:
        return false;
    }
}

bool zdc_payload_route_end(zdc_core_t* ps, const char* el) { return zdc_payload_end(ps, el); }

void analyze_contypes(zdc_core_t* ps) {
    struct Ev {
        uint32_t port;
        int rec;
    };
    std::vector<int> order;
    for (size_t k = 0; k < ps->contypes.size(); k++)
        if (ps->contypes[k].port_lo <= 65535) order.push_back(int(k));
    std::vector<int> active;
    std::vector<std::vector<int>> starts(65536);
    for (int k : order) starts[ps->contypes[size_t(k)].port_lo].push_back(k);
    // Every port of the 16-bit range, 65535 included.
    for (uint32_t port = 0; port <= 65535; port++) {
        if (!starts[port].empty()) {
            active.insert(active.end(), starts[port].begin(), starts[port].end());
            std::sort(active.begin(), active.end());
        }
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [&](int k) { return ps->contypes[size_t(k)].port_hi < port; }),
                     active.end());
        if (active.empty()) continue;
        int tcp[2] = {0, 0}, udp[2] = {0, 0}, ssl[2] = {0, 0};
        for (size_t j = 0; j < active.size(); j++) {
            const zdc_contype_t& c = ps->contypes[size_t(active[j])];
            if (j > 0 && ps->contypes[size_t(active[j - 1])].apptype == c.apptype)
                zdc_errf(ps, "application type %d has duplicate ports or overlapping port ranges for port %d",
                         int(c.apptype), int(port));
            int dir = (c.flags & ZDC_CT_INBOUND) ? 0 : 1;
            if (c.flags & ZDC_CT_SSL) {
                if (c.specific_ip == 0) ssl[dir]++;
                continue;
            }
            if (c.flags & ZDC_CT_TCP) tcp[dir]++;
            if (c.flags & ZDC_CT_UDP) udp[dir]++;
        }
        if (ps->stats && active.size() > 1) {
            fprintf(ps->stats, "port %d IN has ctypes  %d (tcp) %d (udp) %d (ssl)\n", int(port), tcp[0],
                    udp[0], ssl[0]);
            fprintf(ps->stats, "port %d OUT has ctypes  %d (tcp) %d (udp) %d (ssl)\n", int(port), tcp[1],
                    udp[1], ssl[1]);
        }
        for (int d = 0; d < 2; d++) {
            if (tcp[d] > 16 || udp[d] > 16) zdc_errf(ps, "too many application types apply to port %d", int(port));
            if (ssl[d] > 1) zdc_errf(ps, "ambiguous ssl config, multiple apply to %d", int(port));
        }
    }
}

void zdc_payload_finish(zdc_core_t* ps) {
    for (const auto& r : ps->dport_referenced)
        zdc_notef(ps, "dynamic port %s->%d is referenced but not defined (apptype not applied)",
                  r.first.c_str(), r.second);
    zdc_typedef_fixups(ps);
    analyze_contypes(ps);
    if (ps->filters.size() > 2)
        std::stable_sort(ps->filters.begin() + 1, ps->filters.end(),
                         [](const zdc_filter_t& a, const zdc_filter_t& b) {
                             return a.apptype != b.apptype ? a.apptype < b.apptype : a.number < b.number;
                         });
    ps->first_filter.assign(256, 0);
    for (size_t k = ps->filters.size(); k-- > 1;) ps->first_filter[ps->filters[k].apptype] = uint32_t(k);
    if (ps->errors) return;
    std::stable_sort(ps->event_rules.begin(), ps->event_rules.end(),
                     [](const zdc_pattern_t& a, const zdc_pattern_t& b) {
                         return a.stroff != b.stroff ? a.stroff < b.stroff : a.op_index < b.op_index;
                     });
    ps->first_event_rule.assign(size_t(ps->nevents) + 1, 0);
    std::vector<bool> used(size_t(ps->nevents) + 1, false);
    for (size_t k = ps->event_rules.size(); k-- > 0;) {
        uint32_t e = ps->event_rules[k].stroff;
        if (e <= uint32_t(ps->nevents)) {
            ps->first_event_rule[e] = uint32_t(k);
            used[e] = true;
        }
    }
    for (const auto& e : ps->events)
        if (!used[size_t(e.second)]) fprintf(ps->err, "note: event \"%s\" defined but never used\n", e.first.c_str());
    zdc_pattern_t close{};
    close.stroff = uint32_t(ps->nevents + 1);
    ps->event_rules.push_back(close);
    zdc_build_psets(ps);
    fprintf(ps->err, "total subops %d\n", int(ps->ops.size()));
    zdc_asm_final(ps);
}
