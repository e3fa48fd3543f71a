/*
 * Turns pattern text into records and packs them into tables for multi-pattern matching with
 * failure links (Aho-Corasick). parsepat stores the bytes in pi->pool and fills in the current
 * record of the current tag slot, appending further records when a class splits the pattern.
 * zdc_build_psets then takes each slot, adds the fixed bytes to a trie and calls add_faillinks,
 * optimizepattern and compilepattern in that order, since each relies on what the one before has
 * left. States point into the pool and rule lists point at the records, so neither may be resized
 * until compilepattern has copied the rules out.
 */
#include "ac_build.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

uint8_t zdc_fold(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }

// Each capital is 255 minus its small letter, so the two have opposite bits: 'd' is 2 and 'D' is
// 253. 'w' is 3, the bits of 'a' and 'd' together. The -1 for other characters ends the run of
// leading classes in parsepat.
int getclass(int letter) {
  switch (letter) {
    case 'a': return 1;
    case 'A': return 254;
    case 'd': return 2;
    case 'D': return 253;
    case 'w': return 3;
    case 'W': return 252;
    case 's': return 4;
    case 'S': return 251;
    case 'p': return 8;
    case 'P': return 247;
    case 'c': return 16;
    case 'C': return 239;
    case '.': return 255;
    default: return -1;
  }
}

// On entry *count is the room in output, on success the number of bytes written; on -1 it is left
// alone. The result counts the characters from the closing bar on, bar included, and is 0 when no
// bar closes the run. For "41 42|x" it is 2.
int hexpipe(const char *text, int length, uint8_t *output, int *count) {
  int max = *count, n = 0, hi = -1;
  for (int i = 0; i < length; i++) {
    int c = (unsigned char)text[i];
    if (c == '|') {
      if (hi >= 0) return -1;  // odd digit count
      *count = n;
      return length - i;
    }
    if (c == ' ' || c == '\t' || c == '-') {
      if (hi >= 0) return -1;  // separators only between pairs
      continue;
    }
    int v = hexval(c);
    if (v < 0) return -1;
    if (hi < 0) {
      hi = v;
    } else {
      if (n >= max) return -1;
      output[n++] = uint8_t(hi << 4 | v);
      hi = -1;
    }
  }
  *count = n;
  return 0;
}

static void take_counter(zdx_pinfo *pi, zdc_tagslot_t &ts, int rec) {
  // Numbers start at 1, which leaves 0 to mean that a record has no counter. The owner is kept as
  // an index because ts.recs may be reallocated as it grows.
  ts.counters++;
  if (ts.counters > 8191) errf(pi, "too many counters");
  zdc_pat_set_counter(ts.recs[rec], uint32_t(ts.counters));
  ts.counter_owner[ts.counters] = rec;
}

static bool is_class_letter(int c) {
  return c == 'a' || c == 'A' || c == 'd' || c == 'D' || c == 'w' || c == 'W' || c == 's' || c == 'S' || c == 'c' ||
         c == 'C' || c == 'p' || c == 'P' || c == '.';
}

// Returns the end offset of the chain, or -1 after reporting an error. A record holds leading
// classes, then fixed bytes, then perhaps trailing classes; a class after fixed bytes starts
// another record through a recursive call with cont set. "ab\dcd" gives one record for "ab" and
// one of length 3 with nlead 1 for "\dcd".
int parsepat(zdx_pinfo *pi, const char *text, int length, int base, int cont) {
  zdc_tagslot_t &ts = pi->tags[pi->cur_tag];
  const int me = pi->cur_rec;
  std::vector<uint8_t> out;
  out.reserve(size_t(length));
  int i = 0, nlead = 0;

  while (i < length && text[i] == '\\') {
    if (i + 1 >= length) {
      errf(pi, "trailing \\ on pattern");
      return -1;
    }
    int c = getclass((unsigned char)text[i + 1]);
    if (c < 0) break;
    out.push_back(uint8_t(c));
    nlead++;
    i += 2;
  }
  // Classes alone leave no fixed bytes to enter in the trie, so they are refused unless an earlier
  // part can take them.
  if (i == length && nlead > 0) {
    if (!cont || me <= 0) {
      errf(pi, "invalid pattern: has only char class content and no fixed string part");
      return -1;
    }
    // Only classes after a fixed part: they trail the previous record.
    int prev = me - 1;
    // This record's stroff is where the previous part's bytes end, so the class bytes land
    // directly behind them.
    uint32_t at = ts.recs[me].stroff;
    if (at + out.size() <= pi->pool.size()) memcpy(&pi->pool[at], out.data(), out.size());
    zdc_pattern_t &p = ts.recs[prev];
    if (p.len + nlead > 255 || base + nlead > 255) {
      errf(pi, "pattern too long");
      return -1;
    }
    // For "ab\d" the earlier record grows from length 2 to 3 with ntrail 1, and the record pushed
    // for the class is removed again.
    p.ntrail = uint8_t(nlead);
    p.len = uint8_t(p.len + nlead);
    p.endoff = uint8_t(p.endoff + nlead);
    p.chainend = uint8_t(base + nlead);
    take_counter(pi, ts, prev);
    pi->cur_rec = prev;
    ts.recs.pop_back();
    return base + nlead;
  }

  while (i < length) {
    int ch = (unsigned char)text[i];
    if (ch == '\\') {
      if (i + 1 >= length) {
        errf(pi, "missing escape char");
        return -1;
      }
      int e = (unsigned char)text[i + 1];
      // A class ends the fixed part; the rest is parsed once this record has been filled in.
      if (is_class_letter(e)) break;
      switch (e) {
        case 'n':
          out.push_back('\n');
          i += 2;
          continue;
        case 'r':
          out.push_back('\r');
          i += 2;
          continue;
        case '|':
          out.push_back('|');
          i += 2;
          continue;
        case '\\':
          out.push_back('\\');
          i += 2;
          continue;
        case 'x': {
          if (i + 4 > length) {
            errf(pi, "missing escaped hex byte");
            return -1;
          }
          int h = hexval((unsigned char)text[i + 2]), l = hexval((unsigned char)text[i + 3]);
          if (h < 0 || l < 0) {
            errf(pi, "invalid escaped hex byte");
            return -1;
          }
          out.push_back(uint8_t(h << 4 | l));
          i += 4;
          continue;
        }
        default: errf(pi, "unrecognised escape sequence"); return -1;
      }
    }
    if (ch == '|') {
      uint8_t buf[1024];
      int cnt = int(sizeof buf);
      int r = hexpipe(text + i + 1, length - i - 1, buf, &cnt);
      // 0 means that no closing bar was found, which is as much an error here as -1.
      if (r <= 0) {
        errf(pi, "parse error in hexpipe");
        return -1;
      }
      out.insert(out.end(), buf, buf + cnt);
      // Steps past the closing bar: for "|41 42|x" the length is 8 and r is 2, so i becomes 7, the
      // position of the x.
      i = length - r + 1;
      continue;
    }
    out.push_back(uint8_t(ch));
    i++;
  }

  if (out.empty()) {
    errf(pi, "parse error in pattern");
    return -1;
  }
  // The length and chain offsets are 8-bit fields: refuse rather than wrap.
  if (out.size() > 255 || base + int(out.size()) > 255) {
    errf(pi, "pattern too long");
    return -1;
  }
  int len = int(out.size());
  {
    zdc_pattern_t &r = ts.recs[me];
    if (r.stroff + out.size() <= pi->pool.size()) memcpy(&pi->pool[r.stroff], out.data(), out.size());
    r.len = uint8_t(len);
    r.nlead = uint8_t(nlead);
    r.ntrail = 0;
    bool off = (r.flags & ZDC_PF_OFFSET) != 0;
    // Non-zero limits move by the length of the part: 10 with a length of 4 becomes 14, or 13 when
    // ZDC_PF_OFFSET is set. Zero stays zero.
    if (r.distmin) r.distmin = uint16_t(r.distmin + len - (off ? 1 : 0));
    if (r.distmax) r.distmax = uint16_t(r.distmax + len - (off ? 1 : 0));
    r.endoff = uint8_t(base + len);
    r.chainend = uint8_t(base + len);
  }
  if (i >= length) return base + len;

  // A class escape follows: the rest is a further part of the chain.
  if (!cont) {
    // Only the first part of a chain carries the number; the parts after it get 0.
    pi->ext_count++;
    if (pi->ext_count >= 16) errf(pi, "too many extended patterns in filter(16)");
    ts.recs[me].extnum = uint8_t(pi->ext_count);
  }
  // Copied by value before push_back, which may move the records. The new part starts in the pool
  // where this one ends and inherits its flags; the call below sets its lengths.
  zdc_pattern_t next = ts.recs[me];
  next.stroff += uint32_t(len);
  next.extnum = 0;
  ts.recs.push_back(next);
  pi->cur_rec = int(ts.recs.size()) - 1;
  int nbase = base + len;
  if (!cont) {
    // Offsets restart at 0 behind the first part, so in "ab\dcd" the first record has endoff 0 and
    // the second has 3.
    ts.recs[me].endoff = 0;
    nbase = 0;
  }
  int r = parsepat(pi, text + i, length - i, nbase, 1);
  // Each level stores the final offset, so all parts of a chain agree on chainend.
  if (r >= 0) ts.recs[me].chainend = uint8_t(r);
  // The remainder was classes only and went into this record. There is no chain after all, so its
  // number is given back.
  if (pi->cur_rec == me && !cont) {
    pi->ext_count--;
    ts.recs[me].extnum = 0;
  }
  return r;
}

// Keeps the list sorted by id and without duplicates. It returns 1 only for a real insertion,
// which lets callers keep nrules equal to the length of the list.
int insertrule1(std::vector<zdc_rulenode_t> &list, const zdc_pattern_t *rec, int id) {
  auto it = std::lower_bound(list.begin(), list.end(), id, [](const zdc_rulenode_t &n, int v) { return n.id < v; });
  if (it != list.end() && it->id == id) return 0;
  list.insert(it, zdc_rulenode_t{id, rec});
  return 1;
}

static zdc_tstate_t *newstate() {
  auto *s = new zdc_tstate_t;
  // -1 marks a missing edge, because 0 is the number of the root.
  std::fill(std::begin(s->child), std::end(s->child), -1);
  return s;
}

// Follows existing edges along the shared prefix, then adds one state for each remaining byte.
// Labels are folded, so "AB" and "ab" end in the same state, each with its own rule id. A length
// of 0 puts the rule on the root.
void addpattern1(zdc_trie_t *trie, const uint8_t *bytes, int length, const zdc_pattern_t *rec) {
  if (trie->states.empty()) {
    trie->states.reserve(4);
    trie->states.emplace_back(newstate());
  }
  int cur = 0, i = 0;
  while (i < length) {
    int nx = trie->states[cur]->child[zdc_fold(bytes[i])];
    if (nx < 0) break;
    cur = nx;
    i++;
  }
  for (; i < length; i++) {
    zdc_tstate_t *s = newstate();
    zdc_tstate_t *p = trie->states[cur].get();
    s->parent = cur;
    s->label = zdc_fold(bytes[i]);
    s->depth = p->depth + 1;
    s->id = int(trie->states.size());
    s->start = bytes;
    s->end = bytes + i + 1;
    p->child[s->label] = s->id;
    p->lastchild = s->id;
    p->nchildren++;
    trie->states.emplace_back(s);
    cur = s->id;
  }
  int *rid = trie->rule_id ? trie->rule_id : &trie->own_rule_id;
  zdc_tstate_t *f = trie->states[cur].get();
  if (insertrule1(f->rules, rec, ++*rid)) f->nrules++;
}

// A fail link leads to a shallower state, so in this order a state's target is finished before the
// state itself. Creation order would not do, as a long pattern's deep states come before the
// shallow ones of the next pattern.
static void depth_order(zdc_trie_t *trie) {
  trie->order.resize(trie->states.size());
  for (size_t k = 0; k < trie->order.size(); k++) trie->order[k] = int(k);
  std::stable_sort(trie->order.begin(), trie->order.end(),
                   [trie](int a, int b) { return trie->states[a]->depth < trie->states[b]->depth; });
}

// Links each state to the longest proper suffix of its path that is also in the trie. With "he"
// and "she", the state for "sh" links to "h", and "she" then finds the edge e there and links to
// "he". It needs missing edges to be -1, so it must run before optimizepattern fills them.
void add_faillinks(zdc_trie_t *trie) {
  if (trie->states.empty()) return;
  depth_order(trie);
  for (int id : trie->order) {
    zdc_tstate_t *s = trie->states[id].get();
    // The parent of a depth 1 state is the root, whose edge for that label leads back to the state
    // itself; without this case the state would become its own fail target.
    if (s->depth <= 1) {
      s->fail = 0;
      continue;
    }
    int f = trie->states[s->parent]->fail;
    for (;;) {
      zdc_tstate_t *fs = trie->states[f].get();
      int c = fs->child[s->label];
      if (c >= 0) {
        s->fail = c;
        break;
      }
      if (f == 0) {
        s->fail = 0;
        break;
      }
      f = fs->fail;
    }
    if (s->fail != 0) trie->states[s->fail]->failtarget = 1;
  }
  // The target has already collected the rules of its own chain, so one merge per state is enough.
  // In the example "she" ends with two rules and reports "he" as well.
  for (int id : trie->order) {
    zdc_tstate_t *s = trie->states[id].get();
    if (id == 0) continue;
    zdc_tstate_t *fs = trie->states[s->fail].get();
    if (fs->rules.empty()) continue;
    for (const zdc_rulenode_t &n : fs->rules)
      if (insertrule1(s->rules, n.rec, n.id)) s->nrules++;
  }
}

// Shallow or widely branching states get a row of 256 entries, the others a short list.
// optimizepattern raises nchildren only on states that are already full, so the answer is still
// the same in compilepattern.
static bool is_full(const zdc_tstate_t *s) { return s->depth < 4 || s->nchildren > 4; }

void optimizepattern(zdc_trie_t *trie) {
  if (trie->states.empty()) return;
  if (trie->order.size() != trie->states.size()) depth_order(trie);
  zdc_tstate_t *root = trie->states[0].get();
  for (int id : trie->order) {
    zdc_tstate_t *s = trie->states[id].get();
    if (!is_full(s) || id == 0) continue;
    // Nearer fail states come first and only gaps are filled, so the longest suffix wins. With
    // "she" and "hi", the state "sh" takes over the edge i from "h" and goes straight to "hi".
    for (int f = s->fail; f != 0; f = trie->states[f]->fail) {
      zdc_tstate_t *fs = trie->states[f].get();
      for (int b = 0; b < 256; b++)
        if (s->child[b] < 0 && fs->child[b] >= 0) {
          s->child[b] = fs->child[b];
          s->nchildren++;
        }
    }
  }
  // The root's edges come last, and bytes still without one lead to the root. A full state then
  // has a target for every byte and needs no fail link; sparse states keep their gaps at -1.
  for (int id : trie->order) {
    zdc_tstate_t *s = trie->states[id].get();
    if (!is_full(s)) continue;
    for (int b = 0; b < 256; b++)
      if (s->child[b] < 0) s->child[b] = root->child[b] >= 0 ? root->child[b] : 0;
  }
}

[[noreturn]] static void compile_oom() {
  fputs("compilepattern: memory allocation failed\n", stderr);
  exit(1);
}

int compilepattern(zdx_pinfo *pi, zdc_trie_t *trie, zdc_pset_t *out) {
  *out = zdc_pset_t{};
  if (trie->states.empty()) return 0;
  const size_t n = trie->states.size();
  // Every state number must fit the 18-bit target of a branch entry.
  if (n > ZDC_MAX_STATES || n > pi->max_states) {
    errf(pi, "too many states");
    return -1;
  }
  // The root is 0, the other full states follow and the sparse ones come last, so a number below F
  // means a full row. The single pattern "abcdef" gives four full states, 0 to 3, and sparse
  // states 4 to 6.
  int num = 1, nsparse = 0, nbranch = 0;
  for (size_t id = 1; id < n; id++) {
    zdc_tstate_t *s = trie->states[id].get();
    s->sparse = !is_full(s);
    if (!s->sparse) s->cnum = num++;
  }
  const int F = num;
  for (size_t id = 1; id < n; id++) {
    zdc_tstate_t *s = trie->states[id].get();
    if (s->sparse) {
      s->cnum = num++;
      nsparse++;
      nbranch += s->nchildren;
    }
  }
  trie->states[0]->cnum = 0;
  trie->states[0]->sparse = 0;
  fprintf(zdc_notes(), "total %d; simple tr: %d totbranch=%d\n", int(n), nsparse, nbranch);
  if (pi->stats)
    for (size_t id = 0; id < n; id++) {
      zdc_tstate_t *s = trie->states[id].get();
      fprintf(pi->stats, "%d\t%d\t%d\t%s\n", s->cnum, s->depth, s->nchildren, s->nrules ? "*" : "");
    }

  size_t nrules = 0;
  for (size_t id = 0; id < n; id++) nrules += trie->states[id]->rules.size();
  try {
    out->full_table.assign(size_t(F) * 256, 0);
    out->sparse_index.assign(n, 0);
    out->branch_table.reserve(size_t(nbranch + nsparse));
    out->fail_table.assign(n, 0);
    out->first_rule.assign(n, 0);
    // Entry 0 is a blank record, so a first_rule of 0 can mean that the state matches nothing.
    out->rules.assign(1, zdc_pattern_t{});
    out->rules.reserve(nrules + 1);
  } catch (const std::bad_alloc &) {
    compile_oom();
  }
  // Packs the state number with a sparse bit and a match bit: sparse state 5 with rules becomes 5
  // * 4 + 2 + 1 = 23.
  auto entry_of = [&](int target) {
    zdc_tstate_t *t = trie->states[target].get();
    return int32_t(t->cnum * 4 + (t->sparse ? 2 : 0) + (t->nrules ? 1 : 0));
  };
  for (size_t id = 0; id < n; id++) {
    zdc_tstate_t *s = trie->states[id].get();
    zdc_tstate_t *fs = trie->states[s->fail].get();
    // Here the number is doubled and only the sparse bit is added, so sparse state 5 becomes 11.
    // No match bit is needed, as add_faillinks has already merged the target's rules.
    out->fail_table[s->cnum] = id == 0 ? 0 : int32_t(fs->cnum * 2 + (fs->sparse ? 1 : 0));
    if (s->nrules) {
      if (s->rules.empty()) {
        fprintf(stderr, "error: empty rulelist for matching state %d\n", s->cnum);
      } else {
        size_t first = out->rules.size();
        out->first_rule[s->cnum] = int32_t(first);
        uint32_t proto = 0;
        bool same = true;
        for (const zdc_rulenode_t &rn : s->rules) {
          zdc_pattern_t r = *rn.rec;
          // Both flags get a meaning of their own in the built list: ZDC_PF_INIT marks its last
          // record, and ZDC_PF_SAMELEN on the first says that all lengths are equal. Values
          // carried over from the source record would end the list early or mislead.
          r.flags &= ~uint32_t(ZDC_PF_INIT | ZDC_PF_SAMELEN);
          proto |= r.flags & (ZDC_PF_UDP | ZDC_PF_TCP);
          if (r.len != s->rules.front().rec->len) same = false;
          out->rules.push_back(r);
        }
        out->rules.back().flags |= ZDC_PF_INIT;
        out->rules[first].flags |= proto | (same ? uint32_t(ZDC_PF_SAMELEN) : 0u);
      }
    }
    if (!s->sparse) {
      int32_t *row = &out->full_table[size_t(s->cnum) * 256];
      for (int b = 0; b < 256; b++) row[b] = entry_of(s->child[b] < 0 ? 0 : s->child[b]);
      // The trie has folded labels only, so capitals must borrow the entries of the small letters.
      // The sparse lists below hold folded bytes alone.
      for (int b = 'A'; b <= 'Z'; b++) row[b] = row[b + 32];
    } else {
      out->sparse_index[s->cnum] = int32_t(out->branch_table.size());
      for (int b = 0; b < 256; b++) {
        int c = s->child[b];
        if (c < 0) continue;
        zdc_tstate_t *t = trie->states[c].get();
        // The byte is in the low bits, the match bit is 12, the sparse bit is 13 and the target
        // starts at bit 14. Byte 0x61 to sparse state 5 without rules gives 0x16061.
        out->branch_table.push_back(
            int32_t(uint32_t(b) | (t->nrules ? 1u << 12 : 0) | (t->sparse ? 1u << 13 : 0) | (uint32_t(t->cnum) << 14)));
      }
      // Ends the list with a value that no byte can have, so a state without children still has
      // one entry.
      out->branch_table.push_back(256);
    }
  }
  out->branch_count = uint32_t(out->branch_table.size());
  out->total_states = uint32_t(n);
  out->compressed_states = uint32_t(n);
  out->full_states = uint32_t(F);
  out->firstoneway = uint32_t(F);
  out->firstmatching = uint32_t(F);
  out->rule_entries = uint32_t(out->rules.size() - 1);
  return 0;
}

void zdc_build_psets(zdx_pinfo *pi) {
  for (int tag = 0; tag < 16; tag++) {
    zdc_tagslot_t &ts = pi->tags[tag];
    zdc_pset_t &set = pi->psets[tag];
    set = zdc_pset_t{};
    if (ts.recs.empty()) continue;
    zdc_trie_t trie;
    trie.rule_id = &pi->rule_id;
    int pchars = 0;
    try {
      for (const zdc_pattern_t &r : ts.recs) {
        if (r.len == 0) continue;
        // Only the fixed middle goes into the trie: "\d\dab" has length 4 and nlead 2, so 2 bytes
        // are entered, starting at stroff + 2.
        int flen = int(r.len) - r.ntrail - r.nlead;
        if (flen < 0 || r.stroff + r.len > pi->pool.size()) continue;
        const uint8_t *bytes = &pi->pool[r.stroff + r.nlead];
        addpattern1(&trie, bytes, flen, &r);
        pchars += r.len;
        if (r.len == 1 && (tag == 0 || tag == 6 || tag == 1 || tag == 7)) {
          // The row is the folded byte and the column a bit for apptype: 70 sets bit 6 of word 1.
          // Four words cover 0 to 255, so apptype must stay below 256.
          uint64_t(*bm)[4] = (tag == 0 || tag == 6) ? pi->bitmap1 : pi->bitmap2;
          uint8_t row = zdc_fold(pi->pool[r.stroff]);
          bm[row][r.apptype / 64] |= uint64_t(1) << (r.apptype % 64);
        }
        if (pi->stats) {
          fprintf(pi->stats, "%d\t", tag);
          for (int k = 0; k < flen; k++) {
            if (isprint(bytes[k]))
              fputc(bytes[k], pi->stats);
            else
              fprintf(pi->stats, "\\x%02x", bytes[k]);
          }
          auto nm = pi->filter_names.find({int(r.apptype), int(r.filter_num)});
          fprintf(pi->stats, "\t%d\t%s\n", flen,
                  nm == pi->filter_names.end() || nm->second.empty() ? "?" : nm->second.c_str());
        }
      }
    } catch (const std::bad_alloc &) {
      fputs("addpatern: memory allocation failed\n", stderr);
      exit(1);
    }
    if (trie.states.empty()) {
      // Only init rules: they still need their slots and counters.
      trie.states.emplace_back(newstate());
    }
    add_faillinks(&trie);
    optimizepattern(&trie);
    // A slot that fails is left with an empty set, and the remaining slots are still built.
    if (compilepattern(pi, &trie, &set) < 0) {
      set = zdc_pset_t{};
      continue;
    }
    set.counter_total = uint32_t(ts.init_rules + ts.counters);
    set.extra_rules = uint32_t(ts.extra_rules);
    set.counter_base = uint32_t(ts.counters);
    // Maps a counter number to an index in set.rules, with 0 for not yet mapped. With 3 counters
    // and 2 init rules it has 6 entries: 1 to 3 for the counters, 4 and 5 for the init rules.
    set.counter_map.assign(set.counter_total + 1, 0);
    size_t cap = size_t(set.rule_entries) + set.extra_rules + 1;
    if (set.rules.size() < cap) set.rules.resize(cap, zdc_pattern_t{});
    size_t next = set.rules.size() > set.rule_entries + 1 ? set.rule_entries + 1 : 0;
    auto slot = [&](const zdc_pattern_t &r) -> int {
      if (next >= set.rules.size()) {
        // More copies than reserved slots: keep the counts in step.
        set.rules.push_back(zdc_pattern_t{});
        set.extra_rules++;
      }
      set.rules[next] = r;
      return int(next++);
    };
    int counter = int(set.counter_base);
    for (const zdc_pattern_t &r : ts.recs) {
      if (!(r.flags & ZDC_PF_INIT)) continue;
      counter++;
      if (counter > 8191) {
        errf(pi, "too many counters");
        break;
      }
      // The number goes on a copy, so the record in ts.recs keeps its own.
      zdc_pattern_t c = r;
      zdc_pat_set_counter(c, uint32_t(counter));
      if (size_t(counter) < set.counter_map.size()) set.counter_map[counter] = slot(c);
    }
    size_t last = size_t(set.rule_entries) + set.extra_rules;
    for (size_t k = 1; k <= last && k < set.rules.size(); k++) {
      // Copied, not referenced, because slot may enlarge set.rules and move its records.
      zdc_pattern_t r = set.rules[k];
      uint32_t c = zdc_pat_counter(r);
      // Merging along fail links can list one rule under several states; the first record found
      // for a counter is the one that stays mapped.
      if (c == 0 || c >= set.counter_map.size() || set.counter_map[c]) continue;
      // A record with trailing classes is mapped where it stands in the list. For other records
      // the counter's owner is copied to a slot of its own.
      if (r.ntrail) {
        set.counter_map[c] = int32_t(k);
        if ((r.flags & ZDC_PF_COUNTED) && ts.counter_owner.count(int(c + 1))) {
          if (c + 1 > 8190) {
            errf(pi, "too many counters");
            continue;
          }
          if (c + 1 < set.counter_map.size() && !set.counter_map[c + 1])
            set.counter_map[c + 1] = slot(ts.recs[ts.counter_owner[int(c + 1)]]);
        }
      } else if (ts.counter_owner.count(int(c))) {
        set.counter_map[c] = slot(ts.recs[ts.counter_owner[int(c)]]);
      }
    }
    fprintf(stderr,
            "tag %d: rules=%d pattern chars=%d; orig states=%d, total states=%d; "
            "compressed states=%d firstoneway=%d; firstmatching=%d total accepting=%d; "
            "rulesize=%d\n",
            tag, int(ts.recs.size()), pchars, int(trie.states.size()), int(set.total_states),
            int(set.compressed_states), int(set.firstoneway), int(set.firstmatching),
            int(set.total_states - set.firstmatching), int(set.rule_entries));
  }
}

void PN(FILE *f, const zdc_trie_t *trie, const zdc_tstate_t *s) {
  if (s->id == 0) {
    fputs("root", f);
    return;
  }
  fprintf(f, "id %d depth %d: ", s->id, s->depth);
  std::vector<uint8_t> path;
  // Labels are gathered from the state up to the root, so they are printed in reverse.
  for (const zdc_tstate_t *p = s; p->id != 0; p = trie->states[p->parent].get()) path.push_back(p->label);
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (isprint(*it))
      fputc(*it, f);
    else
      fprintf(f, "\\x%02x", *it);
  }
  if (s->nrules) fputc('*', f);
  if (s->nchildren == 0) fputc('!', f);
}

void dumptrie(FILE *f, const zdc_trie_t *trie) {
  for (const auto &sp : trie->states) {
    PN(f, trie, sp.get());
    fputs(" fail ", f);
    PN(f, trie, trie->states[sp->fail].get());
    fputc('\n', f);
    // optimizepattern also stores edges to states elsewhere in the trie; the parent test leaves
    // those out and shows the tree alone.
    for (int b = 0; b < 256; b++)
      if (sp->child[b] > 0 && trie->states[sp->child[b]]->parent == sp->id)
        fprintf(f, "  %02x -> %d\n", b, sp->child[b]);
  }
}

// Full rows print the packed entry, with its two flag bits, while sparse lists print the bare
// target number. Zero entries, which lead to a root without rules, are left out.
void dumppset(FILE *f, const zdc_pset_t *set) {
  for (uint32_t s = 0; s < set->total_states; s++) {
    fprintf(f, "state %u fail %d rule %d\n", s, set->fail_table[s], set->first_rule[s]);
    if (s < set->full_states) {
      for (int b = 0; b < 256; b++)
        if (set->full_table[size_t(s) * 256 + b]) fprintf(f, "  %02x -> %d\n", b, set->full_table[size_t(s) * 256 + b]);
    } else {
      // The mask keeps bit 8 along with the byte, so only the end marker can equal 256.
      for (int k = set->sparse_index[s]; (set->branch_table[k] & 0x1ff) != 256; k++)
        fprintf(f, "  %02x -> %d\n", set->branch_table[k] & 0xff, set->branch_table[k] >> 14);
    }
  }
}
