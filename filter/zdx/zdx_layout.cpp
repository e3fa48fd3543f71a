// Record layouts of the compiled filter file and the body scramble.
#include <cstring>
#include <string>

#include "zdx.h"

namespace {

// Repeats one group per tag, so a changed ZDX_NTAGS carries into the layout by itself. A group is
// 24+8+8+8+32+32 = 112 bytes and the first starts at offset 8.
std::string tagblock_layout() {
  std::string s = "2I";
  for (int t = 0; t < ZDX_NTAGS; t++) s += "3P2IP2I4P8I";
  s += "2I3P2IP2IP1024BQ2IP2IPPI9IH6BP2I2P2IP2IP2IP2IP2IP2IP2I3PQ";
  return s;
}

// The string is built on first use and then kept, because zdx_layout_tagblock points into its
// buffer.
const std::string &tagblock_layout_str() {
  static const std::string s = tagblock_layout();
  return s;
}

}  // namespace

// A letter is a field width with an optional repeat count before it. Padding is never implied, so
// a record's fields must account for every byte: here those before 3P add up to 4288, a multiple
// of 8.
const char *const zdx_layout_config = "7I20B2I1024I1I32I1I3P2I2PQ";
const char *const zdx_layout_tagblock = tagblock_layout_str().c_str();
const char *const zdx_layout_pktblock = "P2IP2IP2IP2IP2IP2IP2IP2IP2I";
const char *const zdx_layout_micro = "4104I";
const char *const zdx_layout_logrule =
    "2H3IQ4BIIIQ4BIIIQ4BIIIQ4BIIIQ4BIIIQ4BIIIQ4BIIIQ4BIIIQ4BIIIQ4BIIIQ"
    "4BIIIQ4BIIIQ4BIIIQ4BIIIQ4BIIIQ4BIIIQ4BIIIQ4BIIIQ4BIIIQ4BIIIQ2I";
const char *const zdx_layout_ifcfg = "14I";
const char *const zdx_layout_pktfilter = "2I2HI2H4I2H18I4I2H3I";
const char *const zdx_layout_schedule = "24B";
const char *const zdx_layout_mac = "H8B";
const char *const zdx_layout_port = "2H";
const char *const zdx_layout_ipentry = "32BI";
const char *const zdx_layout_user = "4I";
const char *const zdx_layout_contype = "4I2HI2H2I";
const char *const zdx_layout_fltrec = "4H3I3H24B13H4I12B";
const char *const zdx_layout_context = "10I";
const char *const zdx_layout_patrec = "H2B2I2H8B2I";
const char *const zdx_layout_op = "2H2I";
const char *const zdx_layout_typecode = "2I";
const char *const zdx_layout_bpreg = "263I";
const char *const zdx_layout_hptab = "259I";
const char *const zdx_layout_uriopt = "96B12H2B";
const char *const zdx_layout_words = "I";
const char *const zdx_layout_bytes = "B";

namespace {

// Walks the layout, calling f(width, is_pointer, offset) per field.
template <typename F>
void walk_layout(const char *layout, F f) {
  size_t off = 0;
  for (const char *p = layout; *p;) {
    unsigned long n = 0;
    bool have = false;
    while (*p >= '0' && *p <= '9') {
      n = n * 10 + unsigned(*p - '0');
      p++;
      have = true;
    }
    // A letter without digits counts once, so 2H3I and 2HIII both give offsets 0, 2, 4, 8 and 12.
    if (!have) n = 1;
    char c = *p ? *p++ : 0;
    size_t w = 0;
    bool ptr = false;
    switch (c) {
      case 'B': w = 1; break;
      case 'H': w = 2; break;
      case 'I': w = 4; break;
      case 'Q': w = 8; break;
      case 'P':
        w = 8;
        ptr = true;
        break;
      // An unknown letter, or digits with no letter after them, ends the walk quietly; later
      // fields are neither counted nor swapped.
      default: return;
    }
    for (unsigned long k = 0; k < n; k++) {
      f(w, ptr, off);
      off += w;
    }
  }
}

bool host_is_big_endian() {
  const uint16_t one = 1;
  uint8_t b;
  std::memcpy(&b, &one, 1);
  return b == 0;
}

}  // namespace

size_t zdx_layout_size(const char *layout) {
  size_t total = 0;
  walk_layout(layout, [&](size_t w, bool, size_t) { total += w; });
  return total;
}

// Converts in place between host order and big-endian. Reversal undoes itself, so the same call
// serves both directions; rec must hold zdx_layout_size(layout) bytes.
void zdx_layout_swap(const char *layout, void *rec, int clear_ptrs) {
  static const bool big = host_is_big_endian();
  uint8_t *base = static_cast<uint8_t *>(rec);
  walk_layout(layout, [&](size_t w, bool ptr, size_t off) {
    uint8_t *f = base + off;
    // Tested before the byte order, so pointer slots are cleared on big-endian hosts too.
    if (ptr && clear_ptrs) {
      std::memset(f, 0, w);
      return;
    }
    if (big || w == 1) return;
    for (size_t a = 0, b = w - 1; a < b; a++, b--) {
      uint8_t t = f[a];
      f[a] = f[b];
      f[b] = t;
    }
  });
}

// A format constant shared by writer, reader and the driver, not a secret:
// it only keeps the body from being read or patched by eye.
static const uint32_t pokey[9] = {0x5a17c3e9u, 0x2f6b8d41u, 0x93e0a75cu, 0x0c4d19b6u, 0xe85f3273u,
                                  0x71a2c4d8u, 0xb3097e15u, 0x46dcf0a2u, 0xd81e6b39u};
static const uint32_t pokey_start = 0x6e3b1fa7u;

// Both directions must begin from this state and then handle the bytes in the same order.
void zdx_scramble_start(zdx_scramble *s) {
  s->k = pokey_start;
  s->i = 0;
}

// For a first byte 0x41, the low byte of k becomes 0xa7 + 0xe9 = 0x90 (carry dropped), and 0x90 ^
// 0x41 stores 0xd1.
uint8_t zdx_scramble_byte(zdx_scramble *s, uint8_t plain) {
  s->k += pokey[s->i];
  uint8_t out = uint8_t(s->k & 0xff) ^ plain;
  s->k += plain;
  s->i = (s->i + 1) % 9;
  return out;
}

uint8_t zdx_unscramble_byte(zdx_scramble *s, uint8_t stored) {
  s->k += pokey[s->i];
  uint8_t plain = uint8_t(s->k & 0xff) ^ stored;
  // Adds the recovered byte, not the stored one, to keep k in step with the scrambler.
  s->k += plain;
  s->i = (s->i + 1) % 9;
  return plain;
}
