/*
 * Joins the payload compiler, which works on the global zdc_pcore, to the driver's zdx_pinfo.
 * zdc_glue_setup rebuilds the core from what pi holds, then the element and text handlers feed it
 * while copying the parse state across. Afterwards post_payload_sync copies the results back into
 * pi, and zdc_glue_pattern_sets builds the pattern tables and hands heap copies to pi->tag. Setup
 * must come first, and the tag block must exist before the steps that write to it.
 */
#include "payload_glue.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ac_build.h"
#include "contype.h"
#include "rule_asm.h"

zdc_core_t zdc_pcore;

namespace {

// The position is copied first so that errf and notef can report where the core was. The text goes
// through "%s" because it may contain percent signs.
void sink(zdc_core_t* ps, bool error, const char* msg) {
    erfu.filter = ps->ctx_filter;
    erfu.rule = ps->ctx_rule;
    erfu.apptype = ps->ctx_apptype;
    erfu.context = ps->ctx_context;
    if (error) errf("%s", msg);
    else notef("%s", msg);
}

template <typename T>
void vec_assign(zdx_vec* v, const T* src, size_t n) {
    // v->esize must equal sizeof(T) and is still needed after the free. src must not point into
    // v's own data, which is gone by the time of the copy.
    zdx_vec_free(v);
    if (n == 0) return;
    v->data = xrealloc(nullptr, n * v->esize);
    std::memcpy(v->data, src, n * v->esize);
    v->count = v->cap = uint32_t(n);
}

template <typename T>
void vec_take_into(std::vector<T>& dst, const zdx_vec* v) {
    const T* p = static_cast<const T*>(v->data);
    dst.assign(p, p + v->count);
}

// Returns n zeroed elements with as much of src as fits in front; a shorter src leaves a zero
// tail. It allocates at least one element, so the result is not null even for an empty table.
template <typename T>
T* heap_copy(const std::vector<T>& src, size_t n) {
    void* p = calloc(n ? n : 1, sizeof(T));
    if (!p) {
        fputs("compilepattern: memory allocation failed\n", stderr);
        exit(1);
    }
    if (!src.empty()) std::memcpy(p, src.data(), std::min(n, src.size()) * sizeof(T));
    return static_cast<T*>(p);
}

void put_be32(uint8_t* p, uint32_t v) { zdx_put_be32(p, v); }

}  // namespace

bool zdc_glue_owns_state(int state) {
    return state == ZDX_ST_TYPE || state == ZDX_ST_CONTEXT || state == ZDX_ST_PAYLOAD ||
           state == ZDX_ST_CONTYPE;
}

void zdc_glue_setup(zdx_pinfo* pi) {
    // Destroying and rebuilding in place drops everything from an earlier run while keeping the
    // object's address. The init calls must precede the copies below, or they could overwrite
    // them.
    zdc_pcore.~zdc_core_t();
    new (&zdc_pcore) zdc_core_t();
    zdc_core_init(&zdc_pcore);
    zdc_pcore.sink = sink;
    zdc_pcore.stats = zdc_statsfp;
    zdc_asm_init(&zdc_pcore);
    // What a preload merged is the base of this run.
    if (pi->ops.count) vec_take_into(zdc_pcore.ops, &pi->ops);
    vec_take_into(zdc_pcore.typecode, &pi->typecode);
    vec_take_into(zdc_pcore.hptab, &pi->hptabs);
    vec_take_into(zdc_pcore.bptab, &pi->bpregs);
    vec_take_into(zdc_pcore.bytesets, &pi->bytesets);
    if (pi->strpool.count) vec_take_into(zdc_pcore.pool, &pi->strpool);
    vec_take_into(zdc_pcore.contypes, &pi->contypes);
    zdc_pcore.ct_checkpoint = int(pi->contype_checkpoint);
    zdc_pcore.apptype_count = int(pi->napptypes ? pi->napptypes : 1);
    for (int t = 0; t < 256; t++) {
        zdc_pcore.app_nvars[t] = int(pi->apptype_nvars[t]);
        // The index is kept as big-endian words, four bytes per type: type 3 sits in bytes 12 to
        // 15. post_payload_sync writes it back in the same form.
        zdc_pcore.app_first[t] = int(zdx_be32(pi->apptype_index + 4 * t));
    }
    // Taken after the copy, so it counts the preloaded ops and marks where this run's own begin.
    zdc_pcore.code_start = int(zdc_pcore.ops.size());
}

void zdc_glue_text(zdx_pinfo* pi, const std::string& text) {
    // Appended, not assigned, so text still pending from an earlier call stays in front.
    zdc_pcore.pending_text += text;
    processTextData(&zdc_pcore);
    pi->state = zdc_pcore.elstate;
}

void zdc_glue_start(zdx_pinfo* pi, const char* el, const char** attr) {
    zdc_pcore.elstate = pi->state;
    // Handled before routing, and in the payload state only; the parse state does not change.
    if (pi->state == ZDX_ST_PAYLOAD && strcasecmp(el, "SystemSetting") == 0) {
        parse_system_setting(el, attr);
        return;
    }
    if (!zdc_payload_route_start(&zdc_pcore, el, attr)) errf("unrecognised element");
    pi->state = zdc_pcore.elstate;
}

void zdc_glue_end(zdx_pinfo* pi, const char* el) {
    zdc_pcore.elstate = pi->state;
    zdc_payload_route_end(&zdc_pcore, el);
    pi->state = zdc_pcore.elstate;
}

void post_payload_sync(zdx_pinfo* pi) {
    zdc_core_t& c = zdc_pcore;
    vec_assign(&pi->ops, c.ops.data(), c.ops.size());
    // Counts all ops, this run's included, unlike the core's code_start, which was set before any
    // were added.
    pi->code_start = pi->ops.count;
    vec_assign(&pi->typecode, c.typecode.data(), c.typecode.size());
    vec_assign(&pi->hptabs, c.hptab.data(), c.hptab.size());
    vec_assign(&pi->bpregs, c.bptab.data(), c.bptab.size());
    vec_assign(&pi->bytesets, c.bytesets.data(), c.bytesets.size());
    vec_assign(&pi->filters, c.filters.data(), c.filters.size());
    vec_assign(&pi->contexts, c.contexts.data(), c.contexts.size());
    vec_assign(&pi->eventrules, c.event_rules.data(), c.event_rules.size());
    vec_assign(&pi->contypes, c.contypes.data(), c.contypes.size());
    vec_assign(&pi->dynports, c.dport_list.data(), c.dport_list.size());
    vec_assign(&pi->strpool, c.pool.data(), c.pool.size());
    // Emptied first, so that entries from an earlier state of pi do not linger beside the new
    // ones.
    pi->events.clear();
    for (const auto& e : c.events) pi->events[e.first] = e.second;
    pi->dynport_referenced.clear();
    for (const auto& d : c.dport_referenced) pi->dynport_referenced[d.first] = d.second;
    c.dport_referenced.clear();  // the driver notes them
    pi->napptypes = uint32_t(c.apptype_count);
    pi->nglobals = uint32_t(c.nglobals);
    pi->maxtag = c.max_tag;
    for (int t = 0; t < 256; t++) {
        // A negative count becomes 0; cast directly, -1 would turn into 4294967295.
        pi->apptype_nfilters[t] = uint32_t(c.app_nfilters[t] < 0 ? 0 : c.app_nfilters[t]);
        pi->apptype_nvars[t] = uint32_t(c.app_nvars[t]);
        put_be32(pi->apptype_index + 4 * t, uint32_t(c.app_first[t]));
    }
    std::memcpy(pi->logbands, c.logbands, sizeof pi->logbands);
    // The block goes out through its byte layout: keep it in host order here.
    std::memcpy(pi->uriopt, &c.urioptions, ZDX_URIOPT_SIZE);
    // Each bitmap row is four 64-bit words, laid out big-endian.
    for (int r = 0; r < 256; r++)
        for (int w = 0; w < 4; w++)
            for (int b = 0; b < 8; b++) {
                // Shifting instead of copying gives the same bytes on any host. For row 2, word 1,
                // byte 0 the target is 2 * 32 + 8 = 72, and the shift of 56 picks the top byte.
                pi->bitmap1[r * 32 + w * 8 + b] = uint8_t(c.bitmap1[r][w] >> (56 - 8 * b));
                pi->bitmap2[r * 32 + w * 8 + b] = uint8_t(c.bitmap2[r][w] >> (56 - 8 * b));
            }
    if (c.debug_used) pi->blockflags |= ZDX_BF_DEBUG_USED;
}

void zdc_glue_analyze(zdx_pinfo*) { analyze_contypes(&zdc_pcore); }

void zdc_glue_pattern_sets(zdx_pinfo* pi) {
    zdc_build_psets(&zdc_pcore);
    zdx_tagblock* t = pi->tag;
    for (int k = 0; k < ZDX_NTAGS; k++) {
        const zdc_pset_t& s = zdc_pcore.psets[k];
        zdx_patset& d = t->sets[k];
        d = zdx_patset{};
        // A set without states keeps the null pointers and zero counts just assigned.
        if (s.total_states == 0) continue;
        // One record more than the counts need: 10 entries and 2 extra rules give 13 records.
        // rule_state gets as many zeroed 16-byte slots, so both arrays share an index.
        size_t nrules = size_t(s.rule_entries) + s.extra_rules + 1;
        d.full_table = heap_copy(s.full_table, s.full_table.size());
        d.sparse_index = heap_copy(s.sparse_index, s.sparse_index.size());
        d.branch_table = heap_copy(s.branch_table, s.branch_table.size());
        d.branch_count = s.branch_count;
        d.fail_table = heap_copy(s.fail_table, s.fail_table.size());
        d.total_states = s.total_states;
        d.first_rule = heap_copy(s.first_rule, s.first_rule.size());
        d.rules = reinterpret_cast<zdx_patrec*>(heap_copy(s.rules, nrules));
        d.rule_state = static_cast<zdx_rulestate*>(calloc(nrules, 16));
        if (!d.rule_state) {
            fputs("compilepattern: memory allocation failed\n", stderr);
            exit(1);
        }
        d.counter_map = heap_copy(s.counter_map, size_t(s.counter_total) + 1);
        d.counter_total = s.counter_total;
        d.rule_entries = s.rule_entries;
        d.extra_rules = s.extra_rules;
        d.counter_base = s.counter_base;
        d.compressed_states = s.compressed_states;
        d.firstoneway = s.firstoneway;
        d.firstmatching = s.firstmatching;
        d.full_states = s.full_states;
    }
    // The tag block now has its own copies, so the core's tables can go; this must not happen
    // before the loop has read them.
    for (auto& s : zdc_pcore.psets) s = zdc_pset_t{};
}

void zdc_glue_override_settings(zdx_pinfo* pi) {
    uint32_t* s = pi->settings;
    // Slots of the settings table.
    enum { BLOCKIPV6 = 20, FILTER4TUN = 76, FILTER6TUN = 77, SITELOCAL = 85, RESERVED = 86, BOGONS = 87,
           BOGONS6TO4 = 88, FIREWALL = 90, DPI = 91, HARD = 110, SOFT = 111, SYSERR = 112, FO_SYS = 116,
           FO_SANITY = 117 };
    // A missing pi->pkt counts as no packet rules. The packet filters must be counted before this
    // call, or the firewall settings are switched off.
    bool packet_rules = pi->pkt && pi->pkt->npfilters > 0;
    if (packet_rules) {
        s[FIREWALL] = 1;
    } else {
        s[FIREWALL] = 0;
        for (int k : {BLOCKIPV6, SITELOCAL, RESERVED, BOGONS, BOGONS6TO4, FILTER4TUN, FILTER6TUN}) s[k] = 0;
    }
    s[DPI] = zdc_pcore.contypes.empty() ? 0 : 1;
    // Both settings need their two low bits set to leave the other three alone. With 3 and 1, 1 &
    // 3 is not 3, so all three become 3; with 7 and 3 nothing changes.
    if ((s[FO_SYS] & 3) != 3 || (s[FO_SANITY] & 3) != 3) s[HARD] = s[SOFT] = s[SYSERR] = 3;
}

void zdc_glue_final_ops(zdx_pinfo* pi) {
    // Works on the tag block's ops, not pi->ops, so they must already be in place. The cast relies
    // on both op types having the same layout.
    zdc_asm_final_ops(&zdc_pcore, reinterpret_cast<zdc_op_t*>(pi->tag->ops), pi->tag->nops);
}
