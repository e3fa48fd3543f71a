/*
 * Decodes a UTF-8 C string into a wxString all or nothing: characters gather in a scratch buffer,
 * and dst receives them only after the last byte has passed.
 */
#include "zda_model_base.h"

#include <stdint.h>
#include <string.h>

#include <string>

namespace ZdaPluginAm {

void SetUtf8(wxString &dst, const char *s) {
  if (!s) {
    dst.clear();
    return;
  }
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  // Decoded into a buffer kept per thread: the string itself is then
  // allocated once.
  static thread_local std::wstring w;
  w.clear();
  while (*p) {
    unsigned b = *p;
    if (b < 0x80) {
      w += static_cast<wchar_t>(b);
      ++p;
      continue;
    }
    int n;
    uint32_t c, min;
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1, c = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2, c = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3, c = b & 0x07, min = 0x10000;
    } else {
      dst.clear();
      return;
    }
    ++p;
    for (int i = 0; i < n; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) {  // also stops at the terminating NUL
        dst.clear();
        return;
      }
      // E2 82 AC starts with c = 2, becomes 0x82, then 0x20AC.
      c = (c << 6) | (*p & 0x3F);
    }
    // min catches overlong forms: E0 80 80 decodes to 0, below 0x800.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      dst.clear();
      return;
    }
    w += static_cast<wchar_t>(c);
  }
  dst.assign(w.data(), w.size());
}

}  // namespace ZdaPluginAm
