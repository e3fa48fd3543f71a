// Pattern texts into pattern records, and per-tag case-folded Aho-Corasick
// tries compiled into the tables of a compiled pattern set.
#ifndef ZDX_AC_BUILD_H
#define ZDX_AC_BUILD_H

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "pinfo.h"

// Largest state count whose numbers fit the 18-bit branch target.
constexpr uint32_t ZDC_MAX_STATES = 1u << 18;

struct zdc_rulenode_t {
  int id;
  const zdc_pattern_t *rec;
};

struct zdc_tstate_t {
  int32_t child[256];                 // state id, -1 for none; indexed by the folded byte
  std::vector<zdc_rulenode_t> rules;  // ascending id, no duplicates
  const uint8_t *start = nullptr;
  const uint8_t *end = nullptr;
  uint32_t nrules = 0;
  int id = 0;
  int depth = 0;
  int lastchild = -1;
  int cnum = 0;
  int nchildren = 0;
  int failtarget = 0;
  int sparse = 0;
  uint8_t label = 0;
  int parent = -1;
  int fail = 0;
};

struct zdc_trie_t {
  std::vector<std::unique_ptr<zdc_tstate_t>> states;  // states[0] is the root
  std::vector<int> order;                             // ids sorted by depth
  int *rule_id = nullptr;                             // run-wide rule id counter; a private one when null
  int own_rule_id = 0;
};

uint8_t zdc_fold(uint8_t c);
int getclass(int letter);
int hexpipe(const char *text, int length, uint8_t *output, int *count);
int parsepat(zdx_pinfo *pi, const char *text, int length, int base, int cont);

int insertrule1(std::vector<zdc_rulenode_t> &list, const zdc_pattern_t *rec, int id);
void addpattern1(zdc_trie_t *trie, const uint8_t *bytes, int length, const zdc_pattern_t *rec);
void add_faillinks(zdc_trie_t *trie);
void optimizepattern(zdc_trie_t *trie);
// 0 on success, -1 when the set is too large for its encodings (reported).
int compilepattern(zdx_pinfo *pi, zdc_trie_t *trie, zdc_pset_t *out);

// Builds the sixteen compiled sets and the one-byte bitmaps from the tags.
void zdc_build_psets(zdx_pinfo *pi);

// Listings for debugging.
void PN(FILE *f, const zdc_trie_t *trie, const zdc_tstate_t *s);
void dumptrie(FILE *f, const zdc_trie_t *trie);
void dumppset(FILE *f, const zdc_pset_t *set);

#endif
