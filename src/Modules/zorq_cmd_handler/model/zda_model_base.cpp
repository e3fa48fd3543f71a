#include "zda_model_base.h"

#include <stdint.h>
#include <string.h>


namespace ZdaPluginAm {

void SetUtf8(wxString &dst, const char *s) {
  if (!s) {
    dst.clear();
    return;
  }
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  size_t len = strlen(s), n = 0;
  // Decoded straight into the string's own buffer.
  wxStringBufferLength buf(dst, len);
  wchar_t *w = buf;
  while (*p) {
    unsigned b = *p;
    if (b < 0x80) {
      w[n++] = static_cast<wchar_t>(b);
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
      buf.SetLength(0);
      return;
    }
    ++p;
    for (int i = 0; i < n; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) {  // also stops at the terminating NUL
        buf.SetLength(0);
        return;
      }
      c = (c << 6) | (*p & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      buf.SetLength(0);
      return;
    }
    w[n++] = static_cast<wchar_t>(c);
  }
  buf.SetLength(n);
}

}  // namespace ZdaPluginAm
