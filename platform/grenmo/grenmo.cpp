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
