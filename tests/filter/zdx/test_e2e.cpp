// A configuration with connection types, contexts and payload filters goes
// through the compile driver into a compiled filter file; what reads back
// is checked against the patterns, expressions and strings themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "filter_test_util.h"
#include "ref_matcher.h"
#include "ref_scan.h"
#include "rule_asm.h"
#include "zdx.h"

namespace {

const char* kConfig = R"(<fset>
<SystemSetting name="agentPort" value="4118"/>
#pragma declare_tag(9, "extra")
<conType name="web" zdm_id="80" tcp="1" port="80" more="1"/>
<conType name="web" zdm_id="80" tcp="1" port="8080">
<var name="web:hits" scope="connection"/>
<var name="web:total" scope="global"/>
<event name="late"/>
<sub name="count">add r1 1
gadd web:total
</sub>
<type name="http:req">
<regex x="GE?T|POST"/>
<istr pat="Host:"/>
<be/><int2 min="1" max="100"/>
<exec>loadvar r2 web:hits
</exec>
</type>
</conType>
<conType name="mail" zdm_id="25" tcp="1" port="25"/>
<context name="sess" id="3">gadd web:total
</context>
<filter ctype="80" name="wf" id="100" context="sess">
<rule pat="GET /admin">log "admin"
call count
signal late
</rule>
<rule pat="passwd" case="1">drop "pw"
</rule>
<rule pat="\d\dabc">startcount 2
</rule>
<counter pat="zz"/>
<uri pat="../"><if>eq r0 1
<then/>log "t"
<else/>log "f"
</if></uri>
<rule event="late">log "ev"
</rule>
<rule tag="extra" pat="aaa"/>
<rule tag="extra" pat="aa"/>
<rule tag="extra" pat="a"/>
</filter>
<filter ctype="25" name="mf" id="101"><rule pat="HELO"/><rule pat="MAIL FROM"/></filter>
</fset>
)";

// Owns the image and deletes it. tag is taken from the image's configuration and must not be used
// after this object is gone. It is passed by pointer, since a copy would delete the same image
// twice.
struct Compiled {
    Image* img = nullptr;
    const zdx_tagblock* tag = nullptr;
    std::string err;
    ~Compiled() { delete img; }
};

// Runs the whole path: XML to configuration, configuration to bytes, bytes to an image that is
// read back. It returns void because ASSERT macros need that, so a failure merely leaves early
// with tag still null; callers check tag for this reason.
void compile(Compiled* c) {
    zdx_config cfg;
    testing::internal::CaptureStderr();
    int errors = compile_xml(kConfig, &cfg);
    // Capturing has to end before the assert, so that the collected text can be shown when the
    // compile fails.
    c->err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(errors, 0) << c->err;
    std::string bytes = write_config(&cfg);
    c->img = new Image(bytes);
    // The read must succeed before tag is taken from the image.
    ASSERT_EQ(zdx_read_filters(c->img->size, c->img->data()), 0);
    c->tag = c->img->cfg()->tag;
}

// A compiled set built from the read-back tables, for the reference walk.
zdc_pset_t from_file(const zdx_patset& s) {
    zdc_pset_t p;
    // One more than the two counts together, so that indexes up to rule_entries + extra_rules are
    // valid.
    size_t nrules = size_t(s.rule_entries) + s.extra_rules + 1;
    // A full state has 256 entries, one per byte value, so the state count is multiplied up. The
    // sparse tables are sized by compressed_states and branch_count instead.
    p.full_table.assign(s.full_table, s.full_table + size_t(s.full_states) * 256);
    p.sparse_index.assign(s.sparse_index, s.sparse_index + s.compressed_states);
    p.branch_table.assign(s.branch_table, s.branch_table + s.branch_count);
    p.fail_table.assign(s.fail_table, s.fail_table + s.total_states);
    p.first_rule.assign(s.first_rule, s.first_rule + s.total_states);
    const zdc_pattern_t* r = reinterpret_cast<const zdc_pattern_t*>(s.rules);
    p.rules.assign(r, r + nrules);
    // Counters are numbered from 1, so the map needs counter_total + 1 entries.
    p.counter_map.assign(s.counter_map, s.counter_map + s.counter_total + 1);
    p.branch_count = s.branch_count;
    p.total_states = s.total_states;
    p.counter_total = s.counter_total;
    p.rule_entries = s.rule_entries;
    p.extra_rules = s.extra_rules;
    p.full_states = s.full_states;
    return p;
}

std::string fold(std::string s) {
    for (char& ch : s) ch = char(zdc_fold(uint8_t(ch)));
    return s;
}

// (end index, fixed bytes) of every occurrence, case-folded.
std::vector<std::pair<size_t, std::string>> naive(const std::vector<std::string>& pats, const std::string& t) {
    std::vector<std::pair<size_t, std::string>> r;
    std::string lt = fold(t);
    for (const std::string& p : pats) {
        std::string lp = fold(p);
        // Written as a sum, because lt.size() - lp.size() would wrap for a pattern longer than the
        // text. Moving by one position keeps overlapping hits: "aa" in "aaa" ends at 1 and at 2.
        // The pattern is recorded as written, not folded, to match the bytes read from the pool.
        for (size_t i = 0; i + lp.size() <= lt.size(); i++)
            if (lt.compare(i, lp.size(), lp) == 0) r.emplace_back(i + lp.size() - 1, p);
    }
    std::sort(r.begin(), r.end());
    return r;
}

// Walks a tag's tables over many texts and expects exactly the hits a plain search finds, with no
// extra, missing or repeated ones.
void check_tag(const zdx_tagblock* tag, int t, const std::vector<std::string>& pats, const char* alphabet) {
    ASSERT_GT(tag->sets[t].total_states, 0u) << "tag " << t;
    zdc_pset_t set = from_file(tag->sets[t]);
    std::vector<uint8_t> buf;
    zdc_pset_view_t v;
    ASSERT_TRUE(ref_readback(set, buf, &v));
    // The seed is fixed for each tag, so a failing text comes up again on the next run.
    std::mt19937 rng(uint32_t(7 + t));
    std::vector<std::string> texts;
    // The first two bytes of the pattern are repeated right before its second copy, as in "GEGET
    // /admin". The walk has to give up a partial match and still catch the real one.
    for (const std::string& p : pats) texts.push_back("x" + p + p.substr(0, 2) + p);
    size_t na = strlen(alphabet);
    // Lengths run from 0 to 119, so the empty text may occur. The alphabet is drawn from the
    // patterns' own characters, to make partial and full matches likely.
    for (int k = 0; k < 40; k++) {
        std::string s;
        for (int i = int(rng() % 120); i > 0; i--) s += alphabet[rng() % na];
        texts.push_back(s);
    }
    for (const std::string& text : texts) {
        auto hits = ref_scan(v, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        std::vector<std::pair<size_t, std::string>> got;
        for (auto& h : hits) {
            const zdc_pattern_t& r = h.second;
            const char* b = reinterpret_cast<const char*>(tag->strpool + r.stroff + r.nlead);
            // Leading and trailing classes are not part of the trie match, so they are cut off:
            // "\d\dabc" has len 5 and nlead 2, which leaves "abc".
            got.emplace_back(h.first, std::string(b, size_t(r.len - r.nlead - r.ntrail)));
        }
        // Several rules can end on the same byte; sorting both sides makes their order irrelevant.
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, naive(pats, text)) << "tag " << t << " text " << text;
    }
}

TEST(EndToEnd, TriesReadBackMatchThePatterns) {
    Compiled c;
    compile(&c);
    ASSERT_NE(c.tag, nullptr);
    EXPECT_EQ(c.tag->ntags, 10u);  // highest tag used is 9
    // Rules of both filters share tag 0, and the counter's "zz" is among them. "passwd" is marked
    // case="1" but is still expected in any case here, since the walk matches folded bytes.
    check_tag(c.tag, 0, {"GET /admin", "passwd", "abc", "zz", "HELO", "MAIL FROM"}, "GETadmin/ pswdHELOMAIFRMbcz");
    check_tag(c.tag, 2, {"../"}, "./a");
    // The patterns are suffixes of one another, so a third 'a' in a row must report three hits at
    // one position.
    check_tag(c.tag, 9, {"a", "aa", "aaa"}, "aAb");
    // The counted rule's counter maps to the copy of the counter rule.
    const zdx_patset& s0 = c.tag->sets[0];
    ASSERT_EQ(s0.counter_total, 1u);
    const zdc_pattern_t* rules = reinterpret_cast<const zdc_pattern_t*>(s0.rules);
    const zdc_pattern_t& owner = rules[s0.counter_map[1]];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.tag->strpool + owner.stroff), owner.len), "zz");
    // An index above rule_entries places the copy among the extra rules, behind the regular ones.
    EXPECT_GT(uint32_t(s0.counter_map[1]), s0.rule_entries);
}

// Checks the other record tables after the round trip, then the instructions and the type codes.
TEST(EndToEnd, RecordsReadBack) {
    Compiled c;
    compile(&c);
    const zdx_tagblock* t = c.tag;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->napptypes, 3u);
    ASSERT_EQ(t->ncontypes, 3u);
    const zdc_contype_t* ct = reinterpret_cast<const zdc_contype_t*>(t->contypes);
    EXPECT_EQ(ct[0].port_lo, 80u);
    EXPECT_EQ(ct[1].port_lo, 8080u);
    EXPECT_EQ(ct[0].flags & (ZDC_CT_TCP | ZDC_CT_TAG0 | ZDC_CT_TAG1), ZDC_CT_TCP | ZDC_CT_TAG0);
    EXPECT_EQ(t->nfilters, 3u);
    const zdc_filter_t* f = reinterpret_cast<const zdc_filter_t*>(t->filters);
    EXPECT_EQ(f[1].id, 100u);
    // The context is stored by index, 1 for "sess", although its id is 3.
    EXPECT_EQ(f[1].context, 1);
    EXPECT_EQ(f[2].apptype, 2);
    EXPECT_EQ(t->ncontexts, 2u);
    EXPECT_EQ(t->nglobals, 1u);
    EXPECT_EQ(t->nevents, 1u);
    ASSERT_EQ(t->neventrules, 2u);  // the rule and the closing record
    const zdc_pattern_t* ev = reinterpret_cast<const zdc_pattern_t*>(t->eventrules);
    // In event rules stroff holds the event number, the same 1 that the signal instruction carries
    // below. The closing record has the number after the last event, which is 2.
    EXPECT_EQ(ev[0].stroff, 1u);
    EXPECT_EQ(ev[1].stroff, 2u);

    const zdc_op_t* ops = reinterpret_cast<const zdc_op_t*>(t->ops);
    bool saw_log = false, saw_call = false, saw_signal = false, saw_jump = false;
    for (uint32_t k = 0; k < t->nops; k++) {
        EXPECT_NE(ops[k].opcode, ZDC_OP_SYMJUMP) << k;  // every structured jump resolved
        if (ops[k].opcode == 55 && strcmp(reinterpret_cast<const char*>(t->strpool + ops[k].op1), "admin") == 0)
            saw_log = true;
        if (ops[k].opcode == 63) saw_call = true;
        if (ops[k].opcode == 111 && ops[k].op1 == 1) saw_signal = true;
        if (ops[k].opcode == ZDC_OP_JUMP) {
            saw_jump = true;
            EXPECT_LT(uint32_t(ops[k].op1), t->nops);
            EXPECT_EQ(ops[ops[k].op1 - 1].opcode, ZDC_OP_NOP);  // lands past the if's closing NOP
        }
    }
    // Makes sure the loop met each kind of instruction; without this, its checks on jumps would
    // also pass if there were none.
    EXPECT_TRUE(saw_log && saw_call && saw_signal && saw_jump);

    const zdc_typecode_t* tc = reinterpret_cast<const zdc_typecode_t*>(t->typecode);
    ASSERT_GE(t->ntypecode, 6u);
    EXPECT_EQ(tc[0].code, 55u);
    EXPECT_STREQ(reinterpret_cast<const char*>(t->strpool + tc[0].arg), "http:req");
    EXPECT_EQ(tc[1].code, 13u);
    EXPECT_EQ(tc[2].code, 7u);
    EXPECT_EQ(tc[t->ntypecode - 1].code, 55u);
    // Settings that follow from the payload side.
    EXPECT_EQ(c.img->cfg()->settings[91], 1u);
}

// Compares the two search records of the type with independent searches: std::regex for the
// regular expression and memmem for the caseless string.
TEST(EndToEnd, SearchRecordsReadBack) {
    Compiled c;
    compile(&c);
    const zdx_tagblock* t = c.tag;
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->nbpregs, 1u);
    const zdc_bpreg_t* bp = reinterpret_cast<const zdc_bpreg_t*>(t->bpregs);
    std::regex re("GE?T|POST");
    std::mt19937 rng(5);
    for (int k = 0; k < 300; k++) {
        std::string s;
        for (int i = int(rng() % 10); i > 0; i--) s += "GETPOSx"[rng() % 7];
        int want = -1;
        // The end position is the outer loop, so want is the earliest end of any match, whatever
        // its start: "xGET" gives 3. It stays -1 when nothing matches.
        for (size_t e = 0; e < s.size() && want < 0; e++)
            for (size_t b = 0; b <= e && want < 0; b++)
                if (std::regex_match(s.begin() + long(b), s.begin() + long(e) + 1, re)) want = int(e);
        // The scan keeps its state in st, so it is reset for each string; otherwise a partial
        // match could carry over from the previous one.
        uint32_t st = 0;
        ASSERT_EQ(bpreg_scan(bp, &st, reinterpret_cast<const uint8_t*>(s.data()), int(s.size())), want) << s;
    }

    ASSERT_EQ(t->nhptabs, 1u);
    const zdc_hp_t* hp = reinterpret_cast<const zdc_hp_t*>(t->hptabs);
    // Skips the length byte stored ahead of the pattern.
    const uint8_t* pat = t->strpool + hp->w[ZDC_HP_STROFF] + 1;
    EXPECT_EQ(hp->w[ZDC_HP_NOCASE], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pat), size_t(hp->w[ZDC_HP_LEN])), "host:");
    zdc_fill_case_tables();
    for (int k = 0; k < 300; k++) {
        std::string s;
        for (int i = int(rng() % 30); i > 0; i--) s += "hOsT:x"[rng() % 6];
        std::string low = fold(s);
        const void* m = memmem(low.data(), low.size(), "host:", 5);
        // Here the result is the offset just past the match, so "xhost:" gives 1 + 5 = 6, unlike
        // the regex scan above, which returns the index of the last matched byte.
        int want = m ? int(static_cast<const char*>(m) - low.data()) + 5 : -1;
        // The scan gets the text in its original mixed case, while the expected value comes from
        // the folded copy.
        EXPECT_EQ(hp_scan(hp, pat, reinterpret_cast<const uint8_t*>(s.data()), int(s.size()), 0), want) << s;
    }
}

}  // namespace
