/*
 * Checks, decodes and writes XML text one character at a time. On the way in, FindBadChar and ToWx
 * both step through bytes with DecodeOne, while DecodeValue resolves entities in a NUL-terminated
 * value and turns code points back into bytes with PutUtf8. On the way out, the Append functions
 * add to an OutBuf owned by the caller, through the same PutUtf8. IsXmlChar is the shared rule for
 * scanned bytes and numeric references. Nothing here keeps state between calls, so the only order
 * that matters is reserve, write, commit on the buffer.
 */
#include "xml_text.h"

#include <string.h>
#include <wchar.h>

#include <new>

namespace ZdaCore {
namespace xmltext {

// The lead byte gives the length and its payload bits, and each continuation byte adds six more.
// E2 82 AC starts with v = 2, becomes 0x82, then 0x20AC. *c is written only on success.
size_t DecodeOne(const unsigned char *p, size_t left, uint32_t *c) {
  if (left == 0) return 0;
  unsigned b = p[0];
  if (b < 0x80) {
    *c = b;
    return 1;
  }
  size_t n;
  uint32_t v, min;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    v = b & 0x1F;
    min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    v = b & 0x0F;
    min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    v = b & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // This must come before the loop, which reads n - 1 further bytes; a sequence cut off by the end
  // of input is refused.
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3F);
  }
  // The lead ranges already exclude two-byte overlongs; min catches the longer ones. E0 80 80
  // decodes to 0, below 0x800, and is refused.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *c = v;
  return n;
}

static bool IsXmlChar(uint32_t c) {
  if (c < 0x20) return c == 0x9 || c == 0xA || c == 0xD;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

size_t FindBadChar(const char *s, size_t len) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  size_t i = 0;
  while (i < len) {
    unsigned b = p[i];
    // Printable ASCII and 0x7F are valid in both respects, so they skip the decoder. Control
    // bytes, NUL included, go on to IsXmlChar.
    if (b >= 0x20 && b < 0x80) {
      ++i;
      continue;
    }
    uint32_t c = 0;
    size_t n = DecodeOne(p + i, len - i, &c);
    if (n == 0 || !IsXmlChar(c)) return i;
    i += n;
  }
  return len;
}

void OutBuf::grow(size_t n) {
  // Doubles until n bytes fit behind the used part: with 4096 allocated, 4000 used and 5000
  // wanted, 8192 leaves 4192, so 16384 is taken. The block may move, so pointers from an earlier
  // reserve are dead afterwards.
  size_t want = cap_ ? cap_ * 2 : 4096;
  while (want - len_ < n) want *= 2;
  char *p = static_cast<char *>(realloc(data_, want));
  // data_ still owns the old block when realloc fails, so the contents survive and the destructor
  // frees them.
  if (!p) throw std::bad_alloc();
  data_ = p;
  cap_ = want;
}

// Checks nothing: the caller must pass a code point that may be encoded.
template <class Out>
static void PutUtf8(Out &out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {
// The slow path: entities, references and attribute whitespace.
struct NoOut {
  void operator+=(char) {}
  void push_back(char) {}
};

// One pass whose output is never scanned again, so "&amp;lt;" gives "&lt;" and not "<". On false,
// out keeps what was decoded before the error.
template <class Out>
bool DecodeSlow(const char *raw, bool attribute, Out &out) {
  for (const char *p = raw; *p; ++p) {
    char ch = *p;
    if (ch == '<') return false;
    if (attribute && (ch == '\t' || ch == '\n' || ch == '\r')) {
      out += ' ';
      continue;
    }
    if (ch != '&') {
      out += ch;
      continue;
    }
    // Finds the next semicolon however far away it is. In "a & b;" the name becomes " b", which
    // matches no entity and is refused.
    const char *semi = strchr(p + 1, ';');
    if (!semi) return false;
    size_t len = static_cast<size_t>(semi - (p + 1));
    const char *e = p + 1;
    if (len == 3 && memcmp(e, "amp", 3) == 0)
      out += '&';
    else if (len == 2 && memcmp(e, "lt", 2) == 0)
      out += '<';
    else if (len == 2 && memcmp(e, "gt", 2) == 0)
      out += '>';
    else if (len == 4 && memcmp(e, "quot", 4) == 0)
      out += '"';
    else if (len == 4 && memcmp(e, "apos", 4) == 0)
      out += '\'';
    else if (len >= 2 && e[0] == '#') {
      bool hex = e[1] == 'x';
      const char *d = e + (hex ? 2 : 1);
      // "&#x;" has no digits and would otherwise pass as 0.
      if (d == semi) return false;
      uint32_t c = 0;
      for (; d < semi; ++d) {
        unsigned v;
        if (*d >= '0' && *d <= '9')
          v = static_cast<unsigned>(*d - '0');
        else if (hex && *d >= 'a' && *d <= 'f')
          v = static_cast<unsigned>(*d - 'a' + 10);
        else if (hex && *d >= 'A' && *d <= 'F')
          v = static_cast<unsigned>(*d - 'A' + 10);
        else
          return false;
        c = c * (hex ? 16 : 10) + v;
        // Testing after every digit keeps c small enough that the next multiplication cannot
        // overflow 32 bits, however long the reference is.
        if (c > 0x10FFFF) return false;
      }
      if (!IsXmlChar(c)) return false;
      PutUtf8(out, c);
    } else {
      return false;
    }
    // The loop's own increment then steps past the semicolon.
    p = semi;
  }
  return true;
}
}  // namespace

bool DecodeValue(const char *raw, bool attribute, std::string *out) {
  // Most values hold nothing to decode: one scan, one copy.
  const char *p = raw;
  while (*p && *p != '<' && *p != '&' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
  if (!*p) {
    if (out) out->assign(raw, static_cast<size_t>(p - raw));
    return true;
  }
  if (!out) {
    NoOut none;
    return DecodeSlow(raw, attribute, none);
  }
  // DecodeSlow only appends, so old contents must go first. For the same reason raw must not point
  // into *out.
  out->clear();
  return DecodeSlow(raw, attribute, *out);
}

wxString ToWx(const std::string &utf8) {
  std::wstring w;
  w.reserve(utf8.size());
  const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8.data());
  size_t len = utf8.size(), i = 0;
  while (i < len) {
    if (p[i] < 0x80) {
      w += static_cast<wchar_t>(p[i++]);
      continue;
    }
    uint32_t c = 0;
    size_t n = DecodeOne(p + i, len - i, &c);
    if (n == 0) {
      // A bad byte costs one replacement character and one step, so decoding picks up again at the
      // next valid lead byte.
      w += static_cast<wchar_t>(0xFFFD);
      ++i;
      continue;
    }
    w += static_cast<wchar_t>(c);
    i += n;
  }
  return wxString(w);
}

// ASCII is held to letters, digits and four punctuation marks, while other characters pass unless
// XML forbids them. Digits, '-' and '.' may not come first.
bool IsName(const wchar_t *n) {
  if (!n || !*n) return false;
  if ((*n >= L'0' && *n <= L'9') || *n == L'-' || *n == L'.') return false;
  for (; *n; ++n) {
    wchar_t c = *n;
    if (c >= 0x80) {
      if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF || c > 0x10FFFF) return false;
      continue;
    }
    bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_' ||
              c == L':' || c == L'-' || c == L'.';
    if (!ok) return false;
  }
  return true;
}

namespace {
// OutBuf with the push_back of std::string, for PutUtf8.
struct BufPush {
  OutBuf &b;
  void push_back(char c) { b.put(c); }
};
}  // namespace

void AppendName(OutBuf &out, const wchar_t *n) {
  size_t len = wcslen(n);
  char *d = out.reserve(len);
  size_t i = 0;
  // Copies the leading ASCII straight into the reserved room. For "aéb" this stops at i = 1, and
  // the remaining two characters go through PutUtf8, which reserves for itself.
  for (; i < len && n[i] > 0 && n[i] < 0x80; ++i) d[i] = static_cast<char>(n[i]);
  out.commit(i);
  BufPush p{out};
  for (; i < len; ++i) PutUtf8(p, static_cast<uint32_t>(n[i]));
}

void AppendInt(OutBuf &out, long long v) {
  char buf[24];
  char *e = buf + sizeof buf, *p = e;
  // Negating in unsigned arithmetic also works for the smallest long long, whose magnitude has no
  // signed counterpart.
  unsigned long long m = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    *--p = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m);
  if (v < 0) *--p = '-';
  out.append(p, static_cast<size_t>(e - p));
}

void AppendEscaped(OutBuf &out, const wxString &s) {
  const wxStringCharType *p = s.wx_str();
  size_t n = s.length();
  BufPush push{out};
  for (size_t i = 0; i < n; ++i) {
    // A run of plain ASCII in one step.
    size_t j = i;
    while (j < n && p[j] >= 0x20 && p[j] < 0x80 && p[j] != '&' && p[j] != '<' && p[j] != '>' && p[j] != '"') ++j;
    if (j > i) {
      char *d = out.reserve(j - i);
      for (size_t k = i; k < j; ++k) d[k - i] = static_cast<char>(p[k]);
      out.commit(j - i);
      i = j;
      // Without this, a string ending in plain text would be read past its end below.
      if (i == n) break;
    }
    uint32_t c = static_cast<uint32_t>(p[i]);
    switch (c) {
      case '&': out.append("&amp;", 5); continue;
      case '<': out.append("&lt;", 4); continue;
      case '>': out.append("&gt;", 4); continue;
      case '"': out.append("&quot;", 6); continue;
      // DecodeSlow turns raw whitespace in attributes into spaces; written as references, these
      // three survive being read back.
      case 0x9: out.append("&#9;", 4); continue;
      case 0xA: out.append("&#10;", 5); continue;
      case 0xD: out.append("&#13;", 5); continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF || c > 0x10FFFF)
      PutUtf8(push, 0xFFFD);
    else
      PutUtf8(push, c);
  }
}

}  // namespace xmltext
}  // namespace ZdaCore
