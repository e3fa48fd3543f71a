/*
 * Compiles a small regular expression into bit masks, one bit per position. The text is first
 * split into tokens, which resolves escapes and decides what counts as an operator; bpreg_compile
 * then gives each literal, class or bracket set the next bit and marks it in the mask of every
 * byte it accepts. Quantifiers and bars take no bit of their own. Two closing passes over the
 * optional positions widen the starting set and record the runs that can be skipped.
 */
#include "bpstring.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace {

enum TokKind { T_LIT, T_CLASS, T_OP };
struct Tok {
  TokKind kind;
  int v;  // byte, class letter or operator character
  bool escaped;
};

bool classletter(int c) { return strchr("adwspcADWSPC.", c) != nullptr && c != 0; }

// Splits the expression into tokens; false when an escape is invalid.
bool tokenize(const char *e, int n, std::vector<Tok> &out) {
  bool inclass = false;
  for (int i = 0; i < n; i++) {
    int c = (unsigned char)e[i];
    if (c == '\\') {
      if (i + 1 >= n) return false;
      int x = (unsigned char)e[++i];
      if (x == '"' || x == '\\' || x == '|')
        out.push_back({T_LIT, x, true});
      else if (x == 'n')
        out.push_back({T_LIT, '\n', true});
      else if (x == 'r')
        out.push_back({T_LIT, '\r', true});
      else if (x && strchr("|?*+[^-]", x))
        out.push_back({T_LIT, x, true});
      else if (x == 'x') {
        if (i + 2 >= n) return false;
        int h = hexval((unsigned char)e[i + 1]), l = hexval((unsigned char)e[i + 2]);
        if (h < 0 || l < 0) return false;
        out.push_back({T_LIT, h << 4 | l, true});
        i += 2;
      } else if (classletter(x))
        out.push_back({T_CLASS, x, true});
      else
        return false;
      continue;
    }
    // Outside brackets ^, - and ] become literals, as does a plain dot; only the escaped dot means
    // any byte.
    if (!inclass) {
      if (c == '[') {
        inclass = true;
        out.push_back({T_OP, c, false});
      } else if (c == '|' || c == '?' || c == '*' || c == '+')
        out.push_back({T_OP, c, false});
      else
        out.push_back({T_LIT, c, false});
    } else {
      if (c == ']') {
        inclass = false;
        out.push_back({T_OP, c, false});
      } else if (c == '|' || c == '?' || c == '*' || c == '+' || c == '^' || c == '-')
        out.push_back({T_OP, c, false});
      else
        out.push_back({T_LIT, c, false});
    }
  }
  return true;
}

}  // namespace

void fillspecial(zdc_bpreg_t *rec, int pos, int letter, uint8_t *set) {
  bool neg = letter >= 'A' && letter <= 'Z';
  int l = neg ? letter + 32 : letter;
  for (int b = 0; b < 256; b++) {
    bool alpha = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    bool digit = b >= '0' && b <= '9';
    bool space = b == ' ' || b == '\t' || b == '\n' || b == '\r';
    bool in;
    switch (l) {
      case '.': in = true; break;
      case 'a': in = alpha; break;
      case 'w': in = alpha || digit; break;
      case 'd': in = digit; break;
      case 's': in = space; break;
      case 'p': in = b >= 32 && b <= 126 && !alpha && !digit && !space; break;
      default: in = false; break;  // "c" has no membership rule here
    }
    if (neg) in = !in;
    if (!in) continue;
    if (set)
      set[b] = 1;
    else
      rec->w[ZDC_BP_MASK + b] |= 1u << pos;
  }
}

int bpreg_compile(const char *expr, int length, zdc_bpreg_t *rec) {
  if (length <= 0) return 0;
  std::vector<Tok> t;
  if (!tokenize(expr, length, t)) return -1;
  size_t k = 0;
  bool anchored = false;
  if (!t.empty() && t[0].kind == T_LIT && t[0].v == '^' && !t[0].escaped) {
    anchored = true;
    k = 1;
  }
  if (t.empty()) return 0;
  const Tok &lastt = t.back();
  // A trailing quantifier is refused: "ab*" gives -2 while "ab*c" compiles.
  if (lastt.kind == T_OP && (lastt.v == '?' || lastt.v == '*' || lastt.v == '+')) return -2;

  // Everything is built in a local record and copied at the end, so a refused expression leaves
  // the caller's record as it was.
  zdc_bpreg_t r;
  memset(&r, 0, sizeof r);
  r.w[ZDC_BP_INITIAL] = 1;
  std::vector<int> altstarts{0};
  int p = -1;
  enum { PREV_START, PREV_POS, PREV_QUANT, PREV_BAR } prev = PREV_START;
  auto take = [&]() -> int {
    if (p + 1 >= 32) return -1;
    return ++p;
  };
  for (; k < t.size(); k++) {
    const Tok &x = t[k];
    if (x.kind == T_LIT) {
      if (take() < 0) return -3;
      r.w[ZDC_BP_MASK + x.v] |= 1u << p;
      prev = PREV_POS;
    } else if (x.kind == T_CLASS) {
      if (take() < 0) return -3;
      fillspecial(&r, p, x.v, nullptr);
      prev = PREV_POS;
    } else if (x.v == '*' || x.v == '+' || x.v == '?') {
      // Quantifiers act on the last position and add up: "a+?b" sets both loop and optional for
      // bit 0, the same as "a*b".
      if (prev != PREV_POS && prev != PREV_QUANT) return -4;
      if (x.v != '?') r.w[ZDC_BP_LOOP] |= 1u << p;
      if (x.v != '+') r.w[ZDC_BP_OPTIONAL] |= 1u << p;
      prev = PREV_QUANT;
    } else if (x.v == '|') {
      if (prev == PREV_START || prev == PREV_QUANT || prev == PREV_BAR || anchored) return -5;
      r.w[ZDC_BP_FINAL] |= 1u << p;
      if (p + 1 >= 32) return -3;
      r.w[ZDC_BP_INITIAL] |= 1u << (p + 1);
      altstarts.push_back(p + 1);
      prev = PREV_BAR;
    } else if (x.v == '[') {
      if (take() < 0) return -3;
      uint8_t pos[256] = {0}, negset[256] = {0};
      bool neg = false, closed = false;
      uint8_t *cur = pos;
      size_t j = k + 1;
      for (; j < t.size(); j++) {
        const Tok &y = t[j];
        if (y.kind == T_OP && y.v == ']') {
          closed = true;
          break;
        }
        // Members before the ^ stay in pos and later ones go to negset; the set accepts pos plus
        // whatever negset lacks.
        if (y.kind == T_OP && y.v == '^') {
          if (neg) return -6;
          neg = true;
          cur = negset;
          continue;
        }
        if (y.kind == T_CLASS) {
          // Members are collected by byte instead of going straight into the masks, since negation
          // is settled only after the bracket closes.
          fillspecial(&r, p, y.v, cur);
          continue;
        }
        if (y.kind != T_LIT) return -6;
        // A range takes three tokens, as in "0-9"; a reversed one such as "9-0" adds no byte, and
        // a plain - without a literal on both sides ends in -6.
        if (j + 2 < t.size() && t[j + 1].kind == T_OP && t[j + 1].v == '-' && t[j + 2].kind == T_LIT) {
          for (int b = y.v; b <= t[j + 2].v; b++) cur[b] = 1;  // int: stops at 255
          j += 2;
          continue;
        }
        cur[y.v] = 1;
      }
      if (!closed) return -6;
      for (int b = 0; b < 256; b++)
        if (pos[b] || (neg && !negset[b])) r.w[ZDC_BP_MASK + b] |= 1u << p;
      k = j;
      prev = PREV_POS;
    } else {
      return -7;  // a stray "]"
    }
  }
  if (p < 0) return -8;
  if (prev == PREV_BAR) return -5;
  r.w[ZDC_BP_FINAL] |= 1u << p;
  r.w[ZDC_BP_INITIAL] |= 1u;
  // A match may begin past a leading run of optional positions: add the
  // positions reachable by skipping them (their epsilon closure).
  for (int s : altstarts) {
    int q = s;
    // For "a?b?c" bits 1 and 2 join bit 0, giving 7; a position that is not optional ends the
    // walk.
    while (q < p && (r.w[ZDC_BP_OPTIONAL] >> q & 1) && !(r.w[ZDC_BP_FINAL] >> q & 1)) {
      q++;
      r.w[ZDC_BP_INITIAL] |= 1u << q;
    }
  }
  // Each run of neighbouring optional positions becomes one pair: the bit below its first position
  // in RUNSTART and its last position in RUNEND. For "ab?c?d", j = 1 sets start bit 0 and end bit
  // 1, then j = 2 moves the end to bit 2.
  for (int j = 0; j <= p; j++) {
    if (!(r.w[ZDC_BP_OPTIONAL] >> j & 1)) continue;
    // A run that begins at position 0 has no bit below it, so the index wraps to 31.
    unsigned below = unsigned(j - 1) & 31u;
    if (r.w[ZDC_BP_RUNEND] >> below & 1) {
      r.w[ZDC_BP_RUNEND] &= ~(1u << below);
      r.w[ZDC_BP_RUNEND] |= 1u << j;
    } else {
      r.w[ZDC_BP_RUNEND] |= 1u << j;
      r.w[ZDC_BP_RUNSTART] |= 1u << below;
    }
  }
  if (anchored) r.w[ZDC_BP_FLAGS] |= ZDC_BP_ANCHORED;
  *rec = r;
  return 0;
}
