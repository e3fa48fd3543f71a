// Pattern texts to records, and compiled tries against a plain search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ac_build.h"
#include "ref_matcher.h"
#include "pinfo.h"

namespace {

// Parses pattern texts into records with parsepat and checks the records, the diagnostics and the
// tries compiled from them. Core owns one parse state; add() appends a record to a tag and parses
// into it, and once the records are in, zdc_build_psets compiles the tags. build() reads one tag's
// set back as a view, which ref_scan runs over a text, and the larger tests compare its hits with
// naive(). Tests that need record fields or a running count that add() does not keep push records
// themselves, and must set cur_tag and cur_rec before they call parsepat.
struct Core {
    zdx_pinfo ps;
    Core() {
        zdx_pinfo_reset(&ps, nullptr);
        // The limit tests read the diagnostics and error count afterwards in the same process, so
        // reaching a limit must not end it.
        ps.exit_on_limit = false;
    }
    // Starts a rule record of filter `fnum` in `tag` and parses `text` into it.
    int add(int tag, const std::string& text, uint16_t fnum = 0, uint32_t flags = 0) {
        ps.cur_tag = tag;
        zdc_pattern_t r{};
        r.filter_num = fnum;
        r.flags = flags;
        r.state = 255;
        // The raw text goes into the pool first to give the record its stroff; after parsing,
        // bytes() finds the parsed form there, so the ten characters of |41 42-43| read back as
        // ABC.
        r.stroff = uint32_t(zdc_pool_add(&ps, text.data(), text.size()));
        ps.tags[tag].recs.push_back(r);
        ps.cur_rec = int(ps.tags[tag].recs.size()) - 1;
        // Every add() counts as a new filter for the limit on extended patterns.
        ps.ext_count = 0;
        return parsepat(&ps, text.data(), int(text.size()), 0, 0);
    }
    std::string bytes(const zdc_pattern_t& r) const {
        return std::string(reinterpret_cast<const char*>(&ps.pool[r.stroff]), r.len);
    }
    std::string last_error() const { return ps.diag.empty() ? "" : ps.diag.back(); }
};

// A class escape becomes one marker byte. At either end it joins the fixed part and is counted in
// nlead or ntrail; between two fixed parts it splits the pattern, giving a second record and
// extnum 1 on the first. The counter is 1 in the cases where a trailing class was merged.
TEST(Parsepat, TextToRecords) {
    struct Case {
        const char* text;
        size_t nrecs;
        // One literal is split after \x02 because a C++ hex escape would take the following a, b
        // and c as further digits.
        std::string bytes0;  // bytes of the first record (classes included)
        int nlead, ntrail, extnum, counter;
    } cases[] = {
        {"abc", 1, "abc", 0, 0, 0, 0},
        {"|41 42-43|", 1, "ABC", 0, 0, 0, 0},
        {"a\\x41\\n\\r\\|\\\\", 1, "aA\n\r|\\", 0, 0, 0, 0},
        {"\\d\\dabc", 1, "\x02\x02" "abc", 2, 0, 0, 0},
        {"abc\\d", 1, "abc\x02", 0, 1, 0, 1},
        {"abc\\dxyz", 2, "abc", 0, 0, 1, 0},
        {"\\.x\\A", 1, "\xff" "x\xfe", 1, 1, 0, 1},
    };
    for (const Case& c : cases) {
        Core k;
        EXPECT_GE(k.add(0, c.text), 0) << c.text << ": " << k.last_error();
        auto& recs = k.ps.tags[0].recs;
        ASSERT_EQ(recs.size(), c.nrecs) << c.text;
        EXPECT_EQ(k.bytes(recs[0]), c.bytes0) << c.text;
        EXPECT_EQ(recs[0].nlead, c.nlead) << c.text;
        EXPECT_EQ(recs[0].ntrail, c.ntrail) << c.text;
        EXPECT_EQ(recs[0].extnum, c.extnum) << c.text;
        EXPECT_EQ(int(zdc_pat_counter(recs[0])), c.counter) << c.text;
        EXPECT_EQ(k.ps.errors, 0) << c.text;
    }
}

TEST(Parsepat, SplitChainOffsets) {
    Core k;
    // abc, then \dxyz, then a trailing class merged into the xyz part.
    EXPECT_EQ(k.add(0, "abc\\dxyz\\s"), 5);
    auto& recs = k.ps.tags[0].recs;
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].extnum, 1);
    // Offsets count from the end of the first part: abc stands at 0, and the five bytes of the
    // second part end at 5. With two parts this is also the end of the chain, which both records
    // carry.
    EXPECT_EQ(recs[0].endoff, 0);
    EXPECT_EQ(recs[0].chainend, 5);
    EXPECT_EQ(k.bytes(recs[1]), "\x02xyz\x04");
    EXPECT_EQ(recs[1].nlead, 1);
    EXPECT_EQ(recs[1].ntrail, 1);
    EXPECT_EQ(recs[1].endoff, 5);
    EXPECT_EQ(recs[1].chainend, 5);
    EXPECT_EQ(recs[1].extnum, 0);
    // The merged trailing class belongs to the last part, so the counter is on that record.
    EXPECT_EQ(zdc_pat_counter(recs[1]), 1u);
}

// Parsing adds the pattern length to both distances: 2 + 4 = 6 and 10 + 4 = 14. Under
// ZDC_PF_OFFSET it adds one less, giving 5 and 13.
TEST(Parsepat, DistancesGrowByLength) {
    Core k;
    k.ps.cur_tag = 0;
    zdc_pattern_t r{};
    r.distmin = 2;
    r.distmax = 10;
    r.stroff = uint32_t(zdc_pool_add(&k.ps, "abcd", 4));
    k.ps.tags[0].recs.push_back(r);
    r.flags = ZDC_PF_OFFSET;
    r.stroff = uint32_t(zdc_pool_add(&k.ps, "abcd", 4));
    k.ps.tags[0].recs.push_back(r);
    for (int i = 0; i < 2; i++) {
        k.ps.cur_rec = i;
        ASSERT_EQ(parsepat(&k.ps, "abcd", 4, 0, 0), 4);
    }
    EXPECT_EQ(k.ps.tags[0].recs[0].distmin, 6);
    EXPECT_EQ(k.ps.tags[0].recs[0].distmax, 14);
    EXPECT_EQ(k.ps.tags[0].recs[1].distmin, 5);
    EXPECT_EQ(k.ps.tags[0].recs[1].distmax, 13);
}

// The two-class text at the end has parts of 1, 201 and 61 bytes. Each would fit in 8 bits alone,
// but the 201 + 61 = 262 bytes after the first part do not, so the limit holds for the chain as
// well as for one record.
TEST(Parsepat, Errors) {
    struct Case {
        std::string text;
        const char* msg;
    } cases[] = {
        {"\\d", "error: invalid pattern: has only char class content and no fixed string part"},
        {"ab\\", "error: missing escape char"},
        {"\\", "error: trailing \\ on pattern"},
        {"a\\q", "error: unrecognised escape sequence"},
        {"|4|", "error: parse error in hexpipe"},
        {"|41 4g|", "error: parse error in hexpipe"},
        {"a|41", "error: parse error in hexpipe"},
        {"a\\x4", "error: missing escaped hex byte"},
        {"a\\xzz", "error: invalid escaped hex byte"},
        {"", "error: parse error in pattern"},
        // An 8-bit length field cannot hold these: refused, never wrapped.
        {std::string(256, 'x'), "error: pattern too long"},
        {"x\\d" + std::string(200, 'y') + "\\d" + std::string(60, 'z'), "error: pattern too long"},
    };
    for (const Case& c : cases) {
        Core k;
        EXPECT_EQ(k.add(0, c.text), -1) << c.text;
        EXPECT_EQ(k.last_error(), c.msg) << c.text;
    }
    // 255 is the largest length the field can hold and must still parse.
    Core ok;
    EXPECT_EQ(ok.add(0, std::string(255, 'x')), 255);
}

// The records are pushed by hand because add() would set ext_count back to zero. Here it keeps
// growing, so 15 split patterns pass and the 16th is the first error.
TEST(Parsepat, SixteenthExtendedPatternIsAnError) {
    Core k;
    for (int i = 1; i <= 16; i++) {
        k.ps.cur_tag = 0;
        std::string t = "ab\\dcd";
        zdc_pattern_t r{};
        r.stroff = uint32_t(zdc_pool_add(&k.ps, t.data(), t.size()));
        k.ps.tags[0].recs.push_back(r);
        // Each parse also appends the split-off record, so the index comes from the current size
        // and not from i.
        k.ps.cur_rec = int(k.ps.tags[0].recs.size()) - 1;
        parsepat(&k.ps, t.data(), int(t.size()), 0, 0);
        EXPECT_EQ(k.ps.errors, i < 16 ? 0 : 1) << i;
    }
    EXPECT_EQ(k.last_error(), "error: too many extended patterns in filter(16)");
}

// The return value is the index of the closing pipe, 5 in the first text; 0 means no pipe was
// found and -1 is an error. n goes in as the room in out and comes back as the number of bytes
// written, so it is set again before each call.
TEST(Hexpipe, Results) {
    uint8_t out[8];
    int n = 8;
    EXPECT_EQ(hexpipe("41 42|rest", 10, out, &n), 5);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(out[1], 0x42);
    n = 8;
    EXPECT_EQ(hexpipe("4142", 4, out, &n), 0);
    n = 1;
    EXPECT_EQ(hexpipe("4142|", 5, out, &n), -1);  // more bytes than room
}

// Builds the sets of every tag and reads tag `tag` back from its tables.
struct Built {
    // Kept in one struct with the view so that both live equally long.
    std::vector<uint8_t> buf;
    zdc_pset_view_t v{};
};
// The result goes through a pointer because ASSERT_TRUE can only be used in a function returning
// void.
void build(Core& k, int tag, Built* b) {
    zdc_build_psets(&k.ps);
    ASSERT_TRUE(ref_readback(k.ps.psets[tag], b->buf, &b->v));
}

// Keeps the order of the hits, which lets a caller check the order of rules that end on the same
// byte.
std::vector<int> filters_at(const std::vector<std::pair<size_t, zdc_pattern_t>>& hits, size_t end) {
    std::vector<int> f;
    for (auto& h : hits)
        if (h.first == end) f.push_back(h.second.filter_num);
    return f;
}

TEST(Trie, CaseFoldedSharedPath) {
    Core k;
    k.add(0, "abc", 1);
    k.add(0, "ABC", 2);
    Built b;
    build(k, 0, &b);
    // Both patterns fold to one path: the root, a, ab and abc.
    EXPECT_EQ(k.ps.psets[0].total_states, 4u);
    auto hits = ref_scan(b.v, reinterpret_cast<const uint8_t*>("xaBc"), 4);
    EXPECT_EQ(filters_at(hits, 3), (std::vector<int>{1, 2}));  // rule id order
    // Rule ids start at 1, so index 1 is the first rule of the run that both patterns share.
    const zdc_pattern_t& first = k.ps.psets[0].rules[1];
    EXPECT_TRUE(first.flags & ZDC_PF_SAMELEN);
    EXPECT_FALSE(first.flags & ZDC_PF_INIT);
    EXPECT_TRUE(k.ps.psets[0].rules[2].flags & ZDC_PF_INIT);  // end of the run
}

TEST(Trie, EncodingsOfShallowAndDeepStates) {
    Core k;
    k.add(0, "a", 1);
    k.add(0, "b", 2);
    Built b;
    build(k, 0, &b);
    const zdc_pset_t& s = k.ps.psets[0];
    // Only depth-1 states: all full, no branch lists.
    EXPECT_EQ(s.branch_count, 0u);
    // With no sparse state, firstoneway lies one past the last state.
    EXPECT_EQ(s.firstoneway, s.total_states);
    EXPECT_EQ(s.full_states, 3u);
    // A full-table entry is the target state times 4 plus two flag bits. State 1 ends the pattern
    // "a", so bit 0 is set and the entry is 5; bit 1 would mark a sparse target.
    EXPECT_EQ(s.full_table['a'], 1 * 4 + 1);
    EXPECT_EQ(s.full_table['A'], s.full_table['a']);

    Core d;
    d.add(0, "abcdef", 7);
    build(d, 0, &b);
    const zdc_pset_t& t = d.ps.psets[0];
    EXPECT_EQ(t.total_states, 7u);
    EXPECT_EQ(t.full_states, 4u);  // root, a, ab, abc
    EXPECT_EQ(t.firstoneway, 4u);
    // States 4, 5 and 6 are sparse. Each list ends with 256, a value no input byte can have, and
    // the last state has nothing but that terminator.
    EXPECT_EQ(t.branch_count, 5u);  // two children, three terminators
    // abcd (state 4, sparse) branches on 'e' to sparse state 5.
    EXPECT_EQ(uint32_t(t.branch_table[t.sparse_index[4]]), uint32_t('e') | 1u << 13 | 5u << 14);
    EXPECT_EQ(t.branch_table[t.sparse_index[4] + 1], 256);
    // abcdef has rules and is sparse: the row of abc says target 4 sparse.
    EXPECT_EQ(t.full_table[3 * 256 + 'd'], 4 * 4 + 2);
    // The byte sits in the low bits and the target from bit 14 up. Bit 13 marks a sparse target,
    // and bit 12 is set here because state 6 ends the pattern.
    EXPECT_EQ(uint32_t(t.branch_table[t.sparse_index[5]]), uint32_t('f') | 1u << 12 | 1u << 13 | 6u << 14);
    // No proper suffix of abcdef begins a pattern, so a mismatch falls back to the root.
    EXPECT_EQ(t.fail_table[6], 0);
}

// A tag without records does not even get a root state.
TEST(Trie, EmptyTagHasNoSet) {
    Core k;
    k.add(0, "abc");
    zdc_build_psets(&k.ps);
    EXPECT_EQ(k.ps.psets[3].total_states, 0u);
    EXPECT_EQ(k.ps.psets[3].rules.size(), 0u);
}

TEST(Trie, TooManyStatesIsACompileError) {
    Core k;
    k.ps.max_states = 8;
    k.add(0, "abcdefgh");  // 9 states with the root
    zdc_build_psets(&k.ps);
    EXPECT_EQ(k.last_error(), "error: too many states");
    // After the error the set is left empty, not cut off at eight states.
    EXPECT_EQ(k.ps.psets[0].total_states, 0u);
}

// A one-byte pattern sets the bit of its apptype in the row of its folded byte: 70 = 64 + 6 gives
// word 1, bit 6, and "Q" is found under 'q'. Tag 0 fills bitmap1 and tag 7 fills bitmap2.
TEST(Trie, OneByteBitmaps) {
    Core k;
    k.ps.cur_tag = 0;
    zdc_pattern_t r{};
    r.apptype = 70;
    r.stroff = uint32_t(zdc_pool_add(&k.ps, "Q", 1));
    k.ps.tags[0].recs.push_back(r);
    k.ps.cur_rec = 0;
    ASSERT_EQ(parsepat(&k.ps, "Q", 1, 0, 0), 1);
    // r can be used again because parsepat worked on the copy in the vector; only the text offset
    // has to change.
    r.stroff = uint32_t(zdc_pool_add(&k.ps, "z", 1));
    k.ps.tags[7].recs.push_back(r);
    k.ps.cur_tag = 7;
    k.ps.cur_rec = 0;
    ASSERT_EQ(parsepat(&k.ps, "z", 1, 0, 0), 1);
    zdc_build_psets(&k.ps);
    EXPECT_EQ(k.ps.bitmap1['q'][1], uint64_t(1) << 6);
    EXPECT_EQ(k.ps.bitmap2['z'][1], uint64_t(1) << 6);
    EXPECT_EQ(k.ps.bitmap1['z'][1], 0u);
}

TEST(Trie, CountersAndInitRules) {
    Core k;
    k.add(0, "abc\\d", 1);  // counter 1, merged trailing class
    zdc_pattern_t init{};
    init.flags = ZDC_PF_INIT;
    init.filter_num = 9;
    // An init rule has no pattern text, so it skips parsepat and its counts are set by hand.
    k.ps.tags[0].recs.push_back(init);
    k.ps.tags[0].init_rules = 1;
    k.ps.tags[0].extra_rules = 1;
    zdc_build_psets(&k.ps);
    const zdc_pset_t& s = k.ps.psets[0];
    // One counter belongs to the merged class and the init rule takes the next, 2. Numbers start
    // at 1, so the map needs three entries, with entry 0 outside the numbering.
    EXPECT_EQ(s.counter_base, 1u);
    EXPECT_EQ(s.counter_total, 2u);
    ASSERT_EQ(s.counter_map.size(), 3u);
    EXPECT_EQ(s.counter_map[1], 1);  // the merged rule maps to its own slot
    EXPECT_EQ(s.rules[s.counter_map[2]].filter_num, 9);
    EXPECT_EQ(zdc_pat_counter(s.rules[s.counter_map[2]]), 2u);
}

// Plain case-folded substring search: (end index, pattern index) pairs.
std::vector<std::pair<size_t, int>> naive(const std::vector<std::string>& pats, const std::string& t) {
    std::vector<std::pair<size_t, int>> r;
    auto low = [](std::string s) {
        for (char& c : s) c = char(zdc_fold(uint8_t(c)));
        return s;
    };
    std::string lt = low(t);
    for (size_t p = 0; p < pats.size(); p++) {
        std::string lp = low(pats[p]);
        // Adding on the left avoids unsigned underflow when the pattern is longer than the text.
        // Patterns must not be empty, or the end index i + size - 1 would wrap at i = 0.
        for (size_t i = 0; i + lp.size() <= lt.size(); i++)
            if (lt.compare(i, lp.size(), lp) == 0) r.emplace_back(i + lp.size() - 1, int(p));
    }
    std::sort(r.begin(), r.end());
    return r;
}

// The pattern index doubles as the filter number, so duplicate patterns stay separate hits and
// both sides yield comparable pairs.
void check_against_naive(const std::vector<std::string>& pats, const std::vector<std::string>& texts) {
    Core k;
    for (size_t p = 0; p < pats.size(); p++) {
        std::string esc;
        for (char c : pats[p]) {
            // parsepat gives these two characters a meaning of their own, while naive() takes them
            // literally.
            if (c == '\\' || c == '|') esc += '\\';
            esc += c;
        }
        ASSERT_GE(k.add(0, esc, uint16_t(p)), 0) << esc;
    }
    Built b;
    build(k, 0, &b);
    for (const std::string& t : texts) {
        auto hits = ref_scan(b.v, reinterpret_cast<const uint8_t*>(t.data()), t.size());
        std::vector<std::pair<size_t, int>> got;
        for (auto& h : hits) got.emplace_back(h.first, h.second.filter_num);
        // The scan reports hits in rule order within one end position, so they are sorted as
        // naive() sorts its own.
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, naive(pats, t)) << "text " << t;
    }
}

TEST(Trie, MatchesPlainSearchOnRandomSets) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; round++) {
        // Four letters that fold to two give many duplicates and shared suffixes; the wider
        // alphabet brings in both characters that need escaping.
        const char* alpha = round % 2 ? "abAB" : "abcdeXYZ|\\";
        size_t na = strlen(alpha);
        std::vector<std::string> pats;
        int np = 1 + int(rng() % 60);
        for (int p = 0; p < np; p++) {
            std::string s;
            // Lengths of 1 to 9 reach from the full states near the root into the deeper ones.
            int len = 1 + int(rng() % 9);
            for (int i = 0; i < len; i++) s += alpha[rng() % na];
            pats.push_back(s);
        }
        std::vector<std::string> texts;
        for (int t = 0; t < 10; t++) {
            std::string s;
            int len = int(rng() % 200);
            for (int i = 0; i < len; i++) s += alpha[rng() % na];
            texts.push_back(s);
        }
        check_against_naive(pats, texts);
    }
}

TEST(Trie, MatchesPlainSearchOnSuffixHeavySets) {
    std::vector<std::string> pats;
    // In a run of a's, each byte from the twelfth on ends all twelve of these patterns, so the
    // hits have to be gathered from every shorter suffix too.
    for (int n = 1; n <= 12; n++) pats.push_back(std::string(size_t(n), 'a'));
    pats.push_back("ab");
    pats.push_back("aaab");
    pats.push_back("baaaaa");
    std::vector<std::string> texts = {std::string(40, 'a'), std::string(20, 'A') + "b" + std::string(20, 'a'),
                                      "abababaaab", "b", ""};
    check_against_naive(pats, texts);
    // Many children in deep states (full deep rows).
    std::vector<std::string> wide;
    // Ten branches leave the state xxxxx at depth 5. "xxa" also ends where "xxxxxa" does, so that
    // state must report both.
    for (char c = 'a'; c <= 'j'; c++) wide.push_back(std::string("xxxxx") + c);
    wide.push_back("xxxx");
    wide.push_back("xxa");
    check_against_naive(wide, {"xxxxxxxxxaxxxxxj", "xxxxxxxxxx", "XXXXXB"});
}

}  // namespace
