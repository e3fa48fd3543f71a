// Character-level helpers of the frame: strict UTF-8, entity decoding and
// the writer's escaping.
#ifndef ZDA_CORE_XML_TEXT_H
#define ZDA_CORE_XML_TEXT_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <wx/string.h>

namespace ZdaCore {
namespace xmltext {

// A growable byte buffer that writes without zero-filling first.
class OutBuf {
 public:
  OutBuf() = default;
  ~OutBuf() { free(data_); }
  OutBuf(const OutBuf &) = delete;
  OutBuf &operator=(const OutBuf &) = delete;
  void clear() { len_ = 0; }
  const char *data() const { return data_; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  void release() {
    free(data_);
    data_ = nullptr;
    len_ = cap_ = 0;
  }
  // Room for n more bytes; returns where they go.
  char *reserve(size_t n) {
    if (cap_ - len_ < n) grow(n);
    return data_ + len_;
  }
  void commit(size_t n) { len_ += n; }
  void put(char c) {
    reserve(1)[0] = c;
    ++len_;
  }
  void append(const char *s, size_t n) {
    memcpy(reserve(n), s, n);
    len_ += n;
  }
  void append(const char *s) { append(s, strlen(s)); }

 private:
  void grow(size_t n);
  char *data_ = nullptr;
  size_t len_ = 0, cap_ = 0;
};

// Length of the one well-formed UTF-8 sequence at `p` (its code point in
// *c), or 0: overlongs, surrogates and values above U+10FFFF are refused.
size_t DecodeOne(const unsigned char *p, size_t left, uint32_t *c);
// Offset of the first byte that is not UTF-8 or not an XML character, or
// `len` when there is none.
size_t FindBadChar(const char *p, size_t len);
// Decodes a raw value (entities left by the parser) into `out`. Attribute
// values also get raw TAB, LF and CR as spaces. false for a raw '<', a bare
// '&', an unknown entity or a reference to a non-XML character.
// With `out` NULL it only checks.
bool DecodeValue(const char *raw, bool attribute, std::string *out);
// Well-formed UTF-8 to wxString.
wxString ToWx(const std::string &utf8);

bool IsName(const wchar_t *name);
void AppendName(OutBuf &out, const wchar_t *name);
void AppendInt(OutBuf &out, long long v);
// UTF-8 with & < > " as entities, TAB LF CR as character references and
// what XML cannot carry as U+FFFD.
void AppendEscaped(OutBuf &out, const wxString &s);

}  // namespace xmltext
}  // namespace ZdaCore

#endif
