// Re-classification of the engine's vague data types from the file's own
// bytes and its extension, and the HTML file markers it looks for.
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "sapscan.h"
#include "sapscan_log.h"

namespace {

// A null extension matches nothing, so callers may pass x unchecked; case is ignored, and the
// wanted text is written without a dot.
bool ext_is(const char *x, const char *want) { return x && strcasecmp(x, want) == 0; }

bool letter_or_digit(uint32_t u) {
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9');
}

bool is_blank_char(uint32_t u) { return u == ' ' || u == '\t' || u == '\r' || u == '\n' || u == '\f'; }

// The tag bits that settle what a text is. Bit 0x01, which any text gets, and 0x80, the
// separated-columns result, are left out: once one of these bits is set, neither the closing-tag
// test nor the column test may add its own.
constexpr int kTagBits = 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x100;

// Decides whether lines look like rows with a constant number of separators. If the first line
// holds 2 semicolons and 1 comma, first is {0,2,1}; a second line with 2 semicolons and no comma
// leaves {0,2,0}; a third with 3 semicolons leaves nothing, and impossible becomes true for good.
struct CsvState {
  int tabs = 0, semis = 0, commas = 0;  // this line
  int first[3] = {0, 0, 0};             // remembered from the first line, kept while equal
  bool quoted = false;
  bool impossible = false;
  int lines = 0;
  bool has_chars = false;  // the current line holds something

  void end_line() {
    int now[3] = {tabs, semis, commas};
    if (lines == 0) {
      for (int k = 0; k < 3; ++k) first[k] = now[k];
    } else {
      // A count that has dropped to 0 stays 0, since both the equal and the unequal case leave it
      // so. One separator that holds on every line is enough.
      for (int k = 0; k < 3; ++k)
        if (first[k] != now[k]) first[k] = 0;
    }
    // A line without separators, an empty one included, also ends up here and rules the table out.
    if (!first[0] && !first[1] && !first[2]) impossible = true;
    ++lines;
    tabs = semis = commas = 0;
    has_chars = false;
  }
  bool any() const { return first[0] || first[1] || first[2]; }
};

// The file's last bytes end with the closing tag of the first element.
bool check_root_tag(NQIOPlugIn *io, uint32_t size, unsigned enc, const uint8_t *name, size_t name_len) {
  // The position is moved to the tail, so this may run only after the caller has finished its own
  // reading. Files shorter than 128 bytes are read whole.
  uint32_t n = size < 128 ? size : 128;
  if (n == 0) return false;
  uint32_t where = 0;
  int rc = io->seek(io->handle, -static_cast<long>(n), &where, 2);
  if (rc != 0) {
    SAP_LOG(3, "ioplugin->cf_Seek() = %d failed: %d\n", rc, static_cast<int>(where));
    return false;
  }
  uint8_t tailbuf[128];
  uint32_t got = 0;
  rc = io->read(io->handle, tailbuf, n, &got);
  if (rc != 0 || got > n) {
    SAP_LOG(3, "ioplugin->cf_Read() failed: %d\n", rc);
    return false;
  }
  const unsigned us = bt_unit_size(enc);
  size_t len = bt_whole_units(got, enc);
  // Trailing blanks are dropped first, so a line break after the last tag does not hide its '>'.
  size_t blanks = bt_chars_rskip(bt_chars_html_chars, 0x02, tailbuf, len, enc) - 1;
  len -= blanks;
  if (len < us || bt_unit_at(tailbuf + len - us, enc) != '>') return false;
  len -= us;  // the '>'
  size_t r = bt_chars_rfind(bt_chars_html_chars, 0x100, tailbuf, len, enc);
  // A result beyond len stands for nothing found; otherwise r is the distance back from the end,
  // and len - r the offset of the tag's start.
  if (r > len) return false;
  size_t lt = len - r;
  if (lt + 2 * us > len || bt_unit_at(tailbuf + lt + us, enc) != '/') return false;
  const uint8_t *closing = tailbuf + lt + 2 * us;
  size_t closing_len = len - (lt + 2 * us);
  // The name holds up to 64 raw bytes after the first element's '<', attributes included, so only
  // the shorter length is compared. For "</feed>" and a name of "feed xmlns=..." that is 4 bytes.
  // Both sides are in the file's encoding, and case counts.
  size_t cmp = closing_len < name_len ? closing_len : name_len;
  return cmp > 0 && memcmp(closing, name, cmp) == 0;
}

}  // namespace

extern "C" {

// The caller must make sure that a whole unit can be read at pos.
int scan_char_equals(const uint8_t *pos, uint32_t code, unsigned encoding) {
  return bt_unit_at(pos, encoding) == code ? 1 : 0;
}

// Looks up the tag that starts at pos and returns its token, or 0. The tokens are bit values:
// check_text_file ORs them together, and sapscan_check_dtype tests them one by one. The leading
// set serves while only blanks have come before, the full set afterwards.
int match_tags(int all_tags, const uint8_t *start, const uint8_t *pos, const uint8_t *end, unsigned encoding) {
  (void)start;
  const bt_gstrs_t *set = all_tags ? &bt_gstrs_html_file_tags[encoding] : &bt_gstrs_html_file_leading_tags[encoding];
  const bt_str_t *e = nullptr;
  size_t len = static_cast<size_t>(end - pos);
  if (bt_gstrs_match(set, pos, len, 1, &e) != 0 || !e) return 0;
  const unsigned us = bt_unit_size(encoding);
  // The character after the name is needed to know that the name is complete, so a tag that ends
  // exactly at the end of the data does not count.
  if (e->len + us > len) return 0;
  uint32_t after = bt_unit_at(pos + e->len, encoding);
  if (letter_or_digit(after)) return 0;
  // With token 2 a following ':' makes the name a namespace prefix, not the element itself.
  if (e->token == 2 && after == ':') return 0;
  return e->token;
}

// Returns 0 when the bytes are not text or cannot be read, otherwise 0x01 plus the bits found. The
// encoding e is the one the bytes are read in; s is the sniffed one, negative when there is none,
// and only gives tags a second chance to match. The line count is set only on success and stays 0
// otherwise.
int check_text_file(NQIOPlugIn *io, uint32_t start, unsigned e, int s, int *lines) {
  SAP_LOG(5, "check_text_file(%d,%d) doing: ...\n", e, s);
  *lines = 0;
  uint32_t size = 0;
  int rc = io->get_size ? io->get_size(io->handle, &size) : -1;
  if (rc != 0) {
    SAP_LOG(5, "ioplugin->cf_GetSize() failed: %d\n", rc);
    return 0;
  }
  if (size == 0) return 0;
  // Preset to a wrong value, so a seek that reports success without setting the position fails the
  // test below.
  uint32_t where = start + 1;
  rc = io->seek(io->handle, static_cast<long>(start), &where, 0);
  if (rc != 0 || where != start) {
    SAP_LOG(3, "ioplugin->cf_Seek() = %d failed: %d\n", rc, static_cast<int>(where));
    return 0;
  }
  const unsigned us = bt_unit_size(e);
  int bits = 0;
  CsvState csv;
  bool leading = true;
  uint8_t name[64];
  size_t name_len = 0;
  bool prev_cr = false;
  uint64_t filepos = start;
  // One block per thread keeps 4 KB off the stack; a nested call on the same thread would
  // overwrite it.
  static thread_local uint8_t block[4096];
  // Bytes that need more than "the line holds something".
  static const struct Special {
    // Only the 8-bit fast path uses this table. It must stay true for each byte the slow path
    // treats specially: the refused controls, line breaks, separators, the quote and '<'. A byte
    // missing here would be passed over as plain.
    bool b[256];
    Special() : b() {
      for (int c = 0; c < 0x20; ++c) b[c] = true;
      b[static_cast<uint8_t>(' ')] = false;
      b[static_cast<uint8_t>('\v')] = b[static_cast<uint8_t>('\f')] = b[0] = false;
      for (uint8_t c : {'"', ';', ',', '<', '\t', '\r', '\n'}) b[c] = true;
    }
    bool operator[](uint8_t c) const { return b[c]; }
  } special;
  // Reading stops once the position has passed 4095. From offset 3 one full block reaches 4099 and
  // ends the loop; after a short read of 1000 bytes it goes on.
  while (filepos <= 4095) {
    uint32_t got = 0;
    rc = io->read(io->handle, block, sizeof block, &got);
    if (rc != 0 || got > sizeof block) {
      SAP_LOG(5, "ioplugin->cf_Read() failed: %d\n", rc);
      return 0;
    }
    if (got < us) break;
    const size_t n = bt_whole_units(got, e);
    for (size_t i = 0; i < n; i += us) {
      if (e == BT_ENC_8BIT && !special[block[i]]) {
        // A run of plain characters: only that the line holds something, and
        // while leading, whether it holds more than blanks, matter.
        size_t j = i;
        while (j < n && !special[block[j]]) ++j;
        csv.has_chars = true;
        prev_cr = false;
        for (size_t k = i; leading && k < j; ++k)
          if (!is_blank_char(block[k])) leading = false;
        // The loop's own step adds the 1 back, so the next byte looked at is block[j].
        i = j - 1;
        continue;
      }
      const uint32_t u = bt_unit_at(block + i, e);
      const long at = static_cast<long>(filepos + i);
      // These controls do not occur in text and end the test at once. NUL is let through, so
      // UTF-16 text read as 8-bit is not refused for its zero bytes.
      if ((u >= 0x01 && u <= 0x08) || (u >= 0x0E && u <= 0x1F)) {
        SAP_LOG(5, "check_text_file(%d,%d) found: 0x%02x@%ld/%d\n", e, s, u, at, static_cast<int>(start));
        return 0;
      }
      // A surrogate must be followed by another one, and the two are skipped as one character. At
      // the end of the data there is nothing to compare with, and it is taken as an ordinary
      // character.
      if (e && u >= 0xD800 && u <= 0xDFFF) {
        if (i + us < n) {
          uint32_t v = bt_unit_at(block + i + us, e);
          if (!(v >= 0xD800 && v <= 0xDFFF)) {
            SAP_LOG(5, "check_text_file(%d,%d) found: 0x%02X@%ld/%d\n", e, s, u, at, static_cast<int>(start));
            return 0;
          }
          i += us;
          continue;
        }
      }
      const bool was_cr = prev_cr;
      prev_cr = false;
      if (u == '\r' || u == '\n') {
        if (u == '\n' && was_cr) continue;  // CR LF counts once
        prev_cr = u == '\r';
        // A line break inside quotes belongs to the field and does not end the row.
        if (!csv.quoted && !csv.impossible) csv.end_line();
        continue;
      }
      if (!csv.impossible) {
        // A doubled quote inside a field toggles twice and so changes nothing.
        if (u == '"') csv.quoted = !csv.quoted;
        if (!csv.quoted) {
          if (u == '\t') ++csv.tabs;
          if (u == ';') ++csv.semis;
          if (u == ',') ++csv.commas;
        }
      }
      csv.has_chars = true;
      if (u == '<') {
        const uint8_t *p = block + i;
        int tok = match_tags(leading ? 0 : 1, block, p, block + n, e);
        // The bytes are being read in e, but may be UTF-16 without a mark. In little-endian text
        // '<' is 3C 00 and starts at an even file offset. In big-endian text it is 00 3C, so the
        // 3C is met at an odd offset and the match must start one byte earlier.
        if (!tok && static_cast<int>(e) != s && s >= 0) {
          uint64_t abs_off = filepos + i;
          if (s == BT_ENC_UTF16LE && !(abs_off & 1) && i + 2 <= got)
            tok = match_tags(leading ? 0 : 1, block, p, block + (got & ~static_cast<size_t>(1)), BT_ENC_UTF16LE);
          else if (s == BT_ENC_UTF16BE && (abs_off & 1) && i >= 1)
            tok = match_tags(leading ? 0 : 1, block, p - 1, p - 1 + ((got - (i - 1)) & ~static_cast<size_t>(1)),
                             BT_ENC_UTF16BE);
        }
        bits |= tok;
        leading = false;
        // Keeps the first element name for check_root_tag. Requiring a letter or digit after '<'
        // skips declarations and comments such as "<?xml" and "<!--".
        if (!(bits & kTagBits) && name_len == 0 && i + us < n && letter_or_digit(bt_unit_at(p + us, e))) {
          name_len = n - (i + us) < sizeof name ? n - (i + us) : sizeof name;
          memcpy(name, p + us, name_len);
        }
      } else if (!is_blank_char(u)) {
        leading = false;
      }
    }
    filepos += got;
  }
  if (name_len && !(bits & kTagBits) && check_root_tag(io, size, e, name, name_len)) bits |= 0x08;
  if (!(bits & kTagBits) && !csv.impossible && csv.lines >= 1) {
    // A last line without a line break must fit the columns too. "a;b", a line break and "c;d"
    // gives 2 lines, while a single unterminated line never gets this far.
    if (csv.has_chars) csv.end_line();
    if (csv.any()) bits |= 0x80;
  }
  *lines = csv.lines;
  SAP_LOG(5, "check_text_file(%d,%d) done: %d\n", e, s, bits | 1);
  return bits | 1;
}

// Works in stages, each refining the last: signatures, text and tags, script content, then the
// extension. When the head cannot be read only the extension stage runs. The result is 0 either
// way, and both outputs are written.
int sapscan_check_dtype(NQIOPlugIn *io, const char *x, int *type, int *subtype) {
  int t = *type, st = *subtype;
  uint8_t head[128];
  uint32_t got = 0, where = 1;
  int rc = io->seek(io->handle, 0, &where, 0);
  bool ok = false;
  if (rc != 0 || where != 0) {
    SAP_LOG(3, "ioplugin->cf_Seek() = %d failed: %d\n", rc, static_cast<int>(where));
  } else if ((rc = io->read(io->handle, head, sizeof head, &got)) != 0 || got > sizeof head) {
    SAP_LOG(3, "ioplugin->cf_Read() failed: %d\n", rc);
  } else {
    ok = true;
  }
  if (ok) {
    const bt_str_t *m = nullptr;
    int r = bt_gstrs_match(&bt_gstrs_file_type_tags, head, got, 1, &m);
    int token = (r == 0 && m) ? m->token : 0;
    SAP_LOG(5, "bt_gstrs_match(bt_gstrs_file_type_tags,1,%d) = %d,%d@0\n", static_cast<int>(got), r, token);
    bool signature = true;
    // A signature settles the type: the three results below fit none of the later extension rules.
    if (token == 1) {
      t = -1, st = 4;
    } else if (token == 2) {
      t = -1, st = 7;
    } else if (token == 3) {
      t = -1, st = 8;
    } else {
      signature = false;
    }
    if (!signature) {
      unsigned enc = 0;
      uint32_t offset = 0;
      int sniffed;
      // Tokens from 4 up stand for a byte order mark and carry the encoding as token - 4. The
      // mark, 3 bytes for token 4 and 2 for the others, is skipped before the text is read.
      if (token >= 4) {
        enc = static_cast<unsigned>(token - 4);
        offset = token == 4 ? 3 : 2;
        sniffed = static_cast<int>(enc);
      } else {
        sniffed = bt_sniff_utf16(head, got, 1);
      }
      SAP_LOG(5, "[SCAN] re-classify(%d,%d) doing: nqd_type(%d.%d)\n", enc, sniffed, t, st);
      const bool script_ext = ext_is(x, "js") || ext_is(x, "es");
      int matched = 0, lines = 0;
      bool tested = false;
      // For types 18 and 28 a js or es extension is decisive, so the text test is skipped and the
      // extension stage sets the subtype.
      if ((t == 18 || t == 28 || t == 5 || t == 117 || t == -2 || t == -1) && !((t == 18 || t == 28) && script_ext)) {
        matched = check_text_file(io, offset, enc, sniffed, &lines);
        tested = true;
      }
      // The order of the branches is the priority when several bits are set: 0x13 holds both 0x10
      // and 0x02, and becomes (-1,12).
      if (tested && (matched & 0x40)) {
        t = -1, st = 15;
      } else if (tested && (matched & 0x20)) {
        t = -1, st = 13;
      } else if (tested && (matched & 0x10)) {
        t = -1, st = 12;
      } else if (tested && (matched & 0x08)) {
        t = -1, st = 10;
      } else if (tested && (matched & 0x100)) {
        t = -1, st = 17;
      } else if (tested && (matched & 0x02)) {
        t = 28, st = 1;
      } else if (tested && matched) {
        if (!(t == 28 && st == 1)) {
          // A single row is weak evidence, so it counts as a table only when the extension is csv
          // too.
          if ((matched & 0x80) && (lines > 1 || ext_is(x, "csv")))
            t = -1, st = 16;
          else
            t = 28, st = -1;
        }
      } else if ((t == 18 || t == 28 || (t == -1 && st == 16)) && !script_ext) {
        t = -1, st = 11;
      } else if (t == 5 && !ext_is(x, "com")) {
        t = -1, st = 11;
      }
      SAP_LOG(5, "[SCAN] re-classify(%d) done: nqd_type(%d.%d) matched =%d\n", enc, t, st, matched);

      if ((t == 18 || (t == 28 && st != 1) || (t == -1 && st == 16)) && !script_ext) {
        SAP_LOG(5, "[SCAN] re-classify text file (encoding=%d) doing: nqd_type(%d.%d)\n", enc, t, st);
        long bitsr = scan_file(io, nullptr, 4096, enc, check_script_text);
        // These bits come from check_script_text and have nothing to do with the equal values in
        // matched.
        if (bitsr > 0 && (bitsr & 0x40))
          t = -1, st = 1;
        else if (bitsr > 0 && (bitsr & 0x80))
          t = -1, st = 14;
        SAP_LOG(5, "[SCAN] re-classify text file done: nqd_type(%d.%d)\n", t, st);
      }
      if ((t == 5 || t == 117 || t == -2 || (t == -1 && st != 16)) && ext_is(x, "txt")) {
        SAP_LOG(5, "[SCAN] re-classify file (encoding=%d) doing: nqd_type(%d.%d)\n", enc, t, st);
        long bitsr = scan_file(io, nullptr, 4096, enc, check_swift_text);
        if (bitsr > 0 && (bitsr & 0x200)) t = 28, st = -1;
        SAP_LOG(5, "[SCAN] re-classify file done: nqd_type(%d.%d)\n", t, st);
      }
    }
  }
  SAP_LOG(5, "check_dtype() done: dt_type(%d,%d)\n", t, st);
  if (x) {
    if (t == 18 || t == 28 || (t == -1 && st == 16)) {
      if (ext_is(x, "js"))
        t = -1, st = 1;
      else if (ext_is(x, "es"))
        t = -1, st = 2;
    }
    // Subtype (28,1) was set from a tag in the content, or came so from the engine, and these
    // extensions do not override it; js and es above do.
    if (t == 18 || (t == 28 && st != 1) || (t == -1 && st == 16)) {
      if (ext_is(x, "alf"))
        t = -1, st = 5;
      else if (ext_is(x, "otf"))
        t = -1, st = 6;
      else if (ext_is(x, "sap") || ext_is(x, "sapc"))
        t = -1, st = 9;
    }
    if (t == 4003 && ext_is(x, "xap")) st = 3;
  }
  *type = t;
  *subtype = st;
  return 0;
}
}
