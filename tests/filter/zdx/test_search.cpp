// Expression and Horspool records, checked through the driver-side scan
// steps against brute-force matching.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>
#include <string>

#include "bpstring.h"
#include "hpstring.h"
#include "ref_scan.h"

namespace {

// Checks two matchers: expressions compiled by bpreg_compile into bit masks and run by bpreg_scan,
// and fixed strings prepared by hp_prep and found by hp_scan. compiled() and first_end() wrap the
// first pair, clearing the record before compilation and starting each scan from state 0. Some
// tests compare single words of a record, with bit i standing for position i of the expression;
// the random ones compare results with std::regex and memmem. The two scans count differently:
// bpreg_scan returns the index of the last matched byte, hp_scan the index just past it.
zdc_bpreg_t compiled(const std::string& e) {
    zdc_bpreg_t r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(bpreg_compile(e.data(), int(e.size()), &r), 0) << e;
    return r;
}

int first_end(const zdc_bpreg_t& r, const std::string& t) {
    uint32_t st = 0;
    return bpreg_scan(&r, &st, reinterpret_cast<const uint8_t*>(t.data()), int(t.size()));
}

// In ab*c the positions a, b and c are bits 0, 1 and 2. The optional run is b alone: RUNSTART
// holds the position before it, bit 0, and RUNEND its last one, bit 1.
TEST(Bpreg, RecordBits) {
    zdc_bpreg_t r = compiled("ab*c");
    EXPECT_EQ(r.w[ZDC_BP_OPTIONAL], 0b010u);
    EXPECT_EQ(r.w[ZDC_BP_LOOP], 0b010u);
    EXPECT_EQ(r.w[ZDC_BP_RUNSTART], 0b001u);
    EXPECT_EQ(r.w[ZDC_BP_RUNEND], 0b010u);
    EXPECT_EQ(r.w[ZDC_BP_FINAL], 0b100u);
    EXPECT_EQ(r.w[ZDC_BP_MASK + 'b'], 0b010u);

    r = compiled("a|bc");
    // Each alternative brings its own first and last position: a is both, b is initial and c is
    // final.
    EXPECT_EQ(r.w[ZDC_BP_FINAL], 0b101u);
    EXPECT_EQ(r.w[ZDC_BP_INITIAL], 0b011u);

    r = compiled("[a-c][^a-c]");
    EXPECT_EQ(r.w[ZDC_BP_MASK + 'b'], 0b01u);
    EXPECT_EQ(r.w[ZDC_BP_MASK + 'd'], 0b10u);
    // A negated set covers all other byte values, including zero.
    EXPECT_EQ(r.w[ZDC_BP_MASK + 0], 0b10u);

    r = compiled("[x-\\xff]");
    // 255 is the upper edge of a range, where an 8-bit loop counter would wrap.
    EXPECT_EQ(r.w[ZDC_BP_MASK + 255], 1u);
    EXPECT_EQ(r.w[ZDC_BP_MASK + 'x'], 1u);
    EXPECT_EQ(r.w[ZDC_BP_MASK + 'w'], 0u);

    r = compiled("\\d\\S[\\a_]");
    EXPECT_EQ(r.w[ZDC_BP_MASK + '7'], 0b011u);
    EXPECT_EQ(r.w[ZDC_BP_MASK + ' '], 0u);
    EXPECT_EQ(r.w[ZDC_BP_MASK + '_'], 0b110u);

    r = compiled("^abc");
    EXPECT_EQ(r.w[ZDC_BP_FLAGS], ZDC_BP_ANCHORED);
    // The anchor is only a flag and takes no position, so a is still bit 0.
    EXPECT_EQ(r.w[ZDC_BP_MASK + 'a'], 1u);
}

TEST(Bpreg, LeadingOptionalRunsAreInitial) {
    // The epsilon closure of each alternative's leading optional run.
    zdc_bpreg_t r = compiled("a?b");
    EXPECT_EQ(r.w[ZDC_BP_INITIAL], 0b11u);
    // The run begins at position 0 and has no position before it, so the marker sits in bit 31.
    EXPECT_EQ(r.w[ZDC_BP_RUNSTART], 1u << 31);
    EXPECT_EQ(first_end(r, "xb"), 1);
    r = compiled("a|b?c");
    EXPECT_EQ(r.w[ZDC_BP_INITIAL], 0b111u);
    EXPECT_EQ(first_end(r, "xxc"), 2);
    r = compiled("a*b*c");
    EXPECT_EQ(r.w[ZDC_BP_INITIAL], 0b111u);
    EXPECT_EQ(first_end(r, "c"), 0);
}

// Refused are a quantifier at the end, at the start or before "|", an empty alternative, an
// unclosed set, an anchor combined with alternatives, and unknown or cut-off escapes.
TEST(Bpreg, Rejected) {
    for (const char* e : {"abc+", "a?", "|a", "a||b", "a*|b", "[ab", "[a^b^c]", "a\\q", "a\\", "a\\x4",
                          "^a|b", "*a", "a|", "[a?]"}) {
        zdc_bpreg_t r{};
        EXPECT_LT(bpreg_compile(e, int(strlen(e)), &r), 0) << e;
    }
    // Each position takes one bit of a 32-bit word, so 32 positions fit and 33 do not.
    std::string p32(32, 'a'), p33(33, 'a');
    zdc_bpreg_t r{};
    EXPECT_EQ(bpreg_compile(p32.data(), 32, &r), 0);
    EXPECT_LT(bpreg_compile(p33.data(), 33, &r), 0);
    zdc_bpreg_t untouched{};
    untouched.w[5] = 77;
    // An empty expression succeeds without writing to the record, which is why compiled() clears
    // it beforehand.
    EXPECT_EQ(bpreg_compile("", 0, &untouched), 0);
    EXPECT_EQ(untouched.w[5], 77u);
}

TEST(Bpreg, AnchoredDeadStateStops) {
    zdc_bpreg_t r = compiled("^abc");
    uint32_t st = 0;
    // The return value 0 is the byte where the scan stopped, not a match; the zero state tells the
    // two apart.
    EXPECT_EQ(bpreg_scan(&r, &st, reinterpret_cast<const uint8_t*>("xabc"), 4), 0);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(first_end(r, "abcx"), 2);
    r = compiled("ab*c");
    EXPECT_EQ(first_end(r, "ac"), 1);
    EXPECT_EQ(first_end(r, "zabbbc"), 5);
    uint32_t s2 = 0;
    // The state carries a match across buffers: "ab" leaves it open, "bc" completes it, and the
    // index 1 counts from the start of the second buffer.
    EXPECT_EQ(bpreg_scan(&r, &s2, reinterpret_cast<const uint8_t*>("ab"), 2), -1);
    EXPECT_EQ(bpreg_scan(&r, &s2, reinterpret_cast<const uint8_t*>("bc"), 2), 1);  // resumes
}

// Index of the byte where the earliest-ending match completes, or -1.
int brute_first_end(const std::regex& re, const std::string& t) {
    // The outer loop runs over the end, so the first hit has the smallest end whatever its start;
    // regex_match must cover the whole range from s to e.
    for (size_t e = 0; e < t.size(); e++)
        for (size_t s = 0; s <= e; s++)
            if (std::regex_match(t.begin() + long(s), t.begin() + long(e) + 1, re)) return int(e);
    return -1;
}

TEST(Bpreg, MatchesBruteForceOnRandomExpressions) {
    std::mt19937 rng(4242);
    const char* atoms[] = {"a", "b", "c", "[ab]", "[^a]", "\\d"};
    const char* quants[] = {"", "", "", "?", "*", "+"};
    for (int round = 0; round < 300; round++) {
        std::string e, ecma;
        // 3 alternatives of 4 atoms make at most 12 positions, well below the limit of 32.
        int alts = 1 + int(rng() % 3);
        for (int a = 0; a < alts; a++) {
            if (a) {
                e += "|";
                ecma += "|";
            }
            int n = 1 + int(rng() % 4);
            for (int i = 0; i < n; i++) {
                std::string at = atoms[rng() % 6];
                std::string q = quants[rng() % 6];
                // The last atom is therefore mandatory, so no expression matches the empty string,
                // a case that brute_first_end does not try.
                if (i == n - 1) q = "";  // no quantifier before "|" or at the end
                e += at + q;
                ecma += at + q;
            }
        }
        zdc_bpreg_t r;
        memset(&r, 0, sizeof r);
        ASSERT_EQ(bpreg_compile(e.data(), int(e.size()), &r), 0) << e;
        std::regex re(ecma, std::regex::ECMAScript);
        for (int t = 0; t < 8; t++) {
            std::string text;
            int len = int(rng() % 12);
            for (int i = 0; i < len; i++) text += "abc1x"[rng() % 5];
            ASSERT_EQ(first_end(r, text), brute_first_end(re, text)) << e << " on " << text;
        }
    }
}

// The table gives the distance from a byte to the last pattern position: 2 for a, 1 for b. The
// last byte c gets the full length, 3. With the final argument 1 the pattern is lowered in place
// and both cases of a letter get the same entry.
TEST(Horspool, Prep) {
    zdc_hp_t r{};
    uint8_t pat[] = {'A', 'b', 'C'};
    hp_prep(pat, 3, &r, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pat), 3), "abc");
    EXPECT_EQ(r.w['a'], 2);
    EXPECT_EQ(r.w['A'], 2);
    EXPECT_EQ(r.w['B'], 1);
    EXPECT_EQ(r.w['c'], 3);
    EXPECT_EQ(r.w[ZDC_HP_LEN], 3);
    // hp_scan takes its case mode from the record, and the test sets it by hand after the
    // preparation.
    r.w[ZDC_HP_NOCASE] = 1;
    for (const char* t : {"xxabc", "ABC", "zaBcz"})
        EXPECT_GE(hp_scan(&r, pat, reinterpret_cast<const uint8_t*>(t), int(strlen(t)), 0), 0) << t;
}

TEST(Horspool, MatchesMemmem) {
    std::mt19937 rng(99);
    for (int round = 0; round < 500; round++) {
        int m = 1 + int(rng() % 6);
        std::string p, t;
        // Odd rounds mix upper and lower case, which must stay distinct as no folding is asked
        // for; even rounds use only a and b for more repeats.
        for (int i = 0; i < m; i++) p += "abAB"[rng() % (round % 2 ? 4 : 2)];
        int n = int(rng() % 60);
        for (int i = 0; i < n; i++) t += "abAB"[rng() % (round % 2 ? 4 : 2)];
        // hp_prep wants a writable pattern, so it gets a copy and memmem keeps the original.
        std::string pp = p;
        zdc_hp_t r{};
        hp_prep(reinterpret_cast<uint8_t*>(&pp[0]), m, &r, 0);
        // An empty text would make the modulus zero. Matches that begin before start must not be
        // reported.
        int start = n ? int(rng() % size_t(n)) : 0;
        const void* hit = start <= n ? memmem(t.data() + start, size_t(n - start), p.data(), size_t(m)) : nullptr;
        int want = hit ? int(static_cast<const char*>(hit) - t.data()) + m : -1;
        EXPECT_EQ(hp_scan(&r, reinterpret_cast<const uint8_t*>(pp.data()),
                          reinterpret_cast<const uint8_t*>(t.data()), n, start),
                  want)
            << p << " in " << t << " from " << start;
    }
}

}  // namespace
