// Wildcard matching in time linear in the text: the pattern is cut at its
// stars; the first piece must match at the start, the last at the end, and
// each piece between is found at its leftmost place after the one before
// (leftmost is always right for `*`). Pieces are found with a bit-parallel
// scan, so no position of the text is tried twice per piece.
#include "grenmo.h"

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <unordered_map>
#include <vector>

#include "grenmo_testing.h"

namespace {

// One character: its bytes and their count packed into one word. An invalid
// byte is a character of its own.
typedef uint64_t Unit;
const Unit kAny = ~static_cast<Unit>(0);

bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at p (n bytes left), 1 when invalid.
size_t seq_len(const unsigned char *p, size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(p[1]) ? 2 : 1;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(p[1]) || !cont(p[2])) return 1;
    if (c == 0xE0 && p[1] < 0xA0) return 1;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 1;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 1;
    if (c == 0xF0 && p[1] < 0x90) return 1;
    if (c == 0xF4 && p[1] > 0x8F) return 1;
    return 4;
  }
  return 1;
}

std::vector<Unit> units(const char *s) {
  std::vector<Unit> out;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  size_t n = strlen(s);
  while (n) {
    size_t l = seq_len(p, n);
    Unit u = static_cast<Unit>(l) << 32;
    for (size_t i = 0; i < l; ++i) u |= static_cast<Unit>(p[i]) << (8 * (3 - i));
    out.push_back(u);
    p += l;
    n -= l;
  }
  return out;
}

typedef std::vector<Unit> Piece;  // kAny stands for `?`

bool equal_at(const Piece &piece, const std::vector<Unit> &text, size_t at) {
  for (size_t j = 0; j < piece.size(); ++j)
    if (piece[j] != kAny && piece[j] != text[at + j]) return false;
  return true;
}

// Leftmost start of piece within text[from, to), or -1.
long find_piece(const Piece &piece, const std::vector<Unit> &text, size_t from, size_t to) {
  const size_t k = piece.size();
  if (to < from || to - from < k) return -1;
  const size_t words = (k + 63) / 64;
  std::vector<uint64_t> any(words, 0);
  std::unordered_map<Unit, std::vector<uint64_t>> masks;
  for (size_t j = 0; j < k; ++j) {
    if (piece[j] == kAny) {
      any[j / 64] |= uint64_t(1) << (j % 64);
    } else {
      std::vector<uint64_t> &m = masks[piece[j]];
      if (m.empty()) m.assign(words, 0);
      m[j / 64] |= uint64_t(1) << (j % 64);
    }
  }
  const uint64_t last = uint64_t(1) << ((k - 1) % 64);
  std::vector<uint64_t> d(words, 0);
  for (size_t i = from; i < to; ++i) {
    auto it = masks.find(text[i]);
    uint64_t carry = 1;
    for (size_t w = 0; w < words; ++w) {
      uint64_t next_carry = d[w] >> 63;
      uint64_t m = any[w] | (it == masks.end() ? 0 : it->second[w]);
      d[w] = ((d[w] << 1) | carry) & m;
      carry = next_carry;
    }
    if (d[words - 1] & last) return static_cast<long>(i + 1 - k);
  }
  return -1;
}

// A pattern of ASCII bytes without `?` matches byte by byte: an ASCII byte
// of the text is always a character of its own, so no piece can meet a
// multi-byte character halfway. Nothing is allocated. -1 when the pattern
// is not of that kind (the general matcher decides).
int match_plain(const char *pattern, const char *text) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(pattern);
  const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
  // The head: a differing ASCII literal ends the match in either matcher.
  while (*p && *p != '*') {
    if (*p >= 0x80 || *p == '?') return -1;
    if (*p != *t) return 0;
    ++p;
    ++t;
  }
  if (!*p) return *t == 0 ? 1 : 0;
  const unsigned char *last = p;
  for (const unsigned char *q = p; *q; ++q) {
    if (*q >= 0x80 || *q == '?') return -1;
    if (*q == '*') last = q;
  }
  const size_t tn = strlen(reinterpret_cast<const char *>(t));
  const size_t tail = strlen(reinterpret_cast<const char *>(last + 1));
  if (tail > tn || memcmp(last + 1, t + tn - tail, tail) != 0) return 0;
  const unsigned char *at = t, *end = t + tn - tail;
  for (const unsigned char *q = p + 1; q < last;) {
    const unsigned char *next = reinterpret_cast<const unsigned char *>(strchr(reinterpret_cast<const char *>(q), '*'));
    const size_t k = static_cast<size_t>(next - q);
    if (k) {
      const void *found = memmem(at, static_cast<size_t>(end - at), q, k);
      if (!found) return 0;
      at = static_cast<const unsigned char *>(found) + k;
    }
    q = next + 1;
  }
  return 1;
}

}  // namespace

namespace {
std::atomic<unsigned long> g_calls{0};
std::atomic<void (*)()> g_hook{nullptr};
}  // namespace

unsigned long grenmo_testing::Calls() { return g_calls.load(); }
void grenmo_testing::SetHook(void (*hook)()) { g_hook.store(hook); }

extern "C" int match_wildcard_utf8(const char *pattern, const char *text) {
  if (void (*hook)() = g_hook.load()) hook();
  g_calls.fetch_add(1, std::memory_order_relaxed);
  if (!pattern || !text) return 0;
  int plain = match_plain(pattern, text);
  if (plain >= 0) return plain;
  std::vector<Unit> p = units(pattern), t = units(text);
  const Unit star = (Unit(1) << 32) | (Unit('*') << 24);
  const Unit qmark = (Unit(1) << 32) | (Unit('?') << 24);
  std::vector<Piece> pieces(1);
  for (Unit u : p) {
    if (u == star)
      pieces.emplace_back();
    else
      pieces.back().push_back(u == qmark ? kAny : u);
  }
  if (pieces.size() == 1) return pieces[0].size() == t.size() && equal_at(pieces[0], t, 0) ? 1 : 0;

  const Piece &head = pieces.front(), &tail = pieces.back();
  if (head.size() + tail.size() > t.size()) return 0;
  if (!equal_at(head, t, 0) || !equal_at(tail, t, t.size() - tail.size())) return 0;
  size_t at = head.size();
  const size_t end = t.size() - tail.size();
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    long found = find_piece(pieces[i], t, at, end);
    if (found < 0) return 0;
    at = static_cast<size_t>(found) + pieces[i].size();
  }
  return 1;
}
