/*
 * Owns the matchers and character classes the scanners share, and holds the entry points of a
 * scan. sapscan_scan_init builds the tables from the rows below and must run before any scan;
 * sapscan_scan_fini releases them. In between, sapscan_get_encoding guesses the encoding from the
 * head of a file, and the sapscan_scan calls each pick a scanner and leave the reading to
 * scan_file. Text made by an XSLT transform comes back in through scan_html_xslt_result, which
 * pushes it through the HTML step held in sapscan_markup.
 */
#include <string.h>

#include "markup.h"
#include "sap_tables.h"
#include "sapscan.h"
#include "sapscan_log.h"
#include "sapscan_testing.h"

extern "C" {

bt_gstrs_t bt_gstrs_html_script_tags[3];
bt_gstrs_t bt_gstrs_html_xsl_script_tags[3];
bt_gstrs_t bt_gstrs_html_event_tags[3];
bt_gstrs_t bt_gstrs_html_attr_tags[3];
bt_gstrs_t bt_gstrs_html_pcdata_end_tags[3];
bt_gstrs_t bt_gstrs_html_file_tags[3];
bt_gstrs_t bt_gstrs_html_file_leading_tags[3];
bt_gstrs_t bt_gstrs_vbs_tags[3];
bt_gstrs_t bt_gstrs_uri_scheme_tags[3];
bt_gstrs_t bt_gstrs_uri_charset_tags[3];
bt_gstrs_t bt_gstrs_asp_tags[3];
bt_gstrs_t bt_gstrs_css_tags[3];
bt_gstrs_t bt_gstrs_swift_tags[3];
bt_gstrs_t bt_gstrs_file_type_tags;
bt_gstrs_t bt_gstrs_pdf_js;

bt_str_t bt_str_html_comment_end[3];
bt_str_t bt_str_html_comment_excl_end[3];
bt_str_t bt_str_html_cond_reveal_end[3];
bt_str_t bt_str_uri_charset[3];
bt_str_t bt_str_uri_base64[3];
bt_str_t bt_str_meta_content_url[3];
bt_str_t bt_str_meta_content_charset[3];
bt_str_t bt_str_meta_content_utf7[3];
bt_str_t bt_str_js_var[3];
bt_str_t bt_str_js_function[3];
bt_str_t bt_str_vbs_dim[3];
bt_str_t bt_str_vbs_end[3];
bt_str_t bt_str_asp_rem[3];
bt_str_t bt_str_asp_comment_end[3];
bt_str_t bt_str_asp_php[3];
bt_str_t bt_str_pkzip;
bt_str_t bt_str_pdf_script;
bt_str_t bt_str_gif_89;
bt_str_t bt_str_gif_87;

bt_chars_t bt_chars_html_chars;
bt_chars_t bt_chars_uri_chars;
bt_chars_t bt_chars_meta_content_chars;
bt_chars_t bt_chars_js_chars;
bt_chars_t bt_chars_asp_chars;
bt_chars_t bt_chars_css_chars;
bt_chars_t bt_chars_pdf_chars;
bt_chars_t bt_chars_swift_chars;

sapscan_markup_t sapscan_markup = {nullptr, nullptr};
sapscan_engine_calls_t sapscan_engine_calls = {nullptr, nullptr, nullptr, 0, nullptr};

}  // extern "C"

namespace {

// One row feeds three matchers: sets points at the first of them, and the encoding number is the
// index. count must equal the length of tags, as nothing else marks its end.
struct SetDef {
  bt_gstrs_t *sets;
  const bt_tag_t *tags;
  size_t count;
};
const SetDef kSets[] = {
    {bt_gstrs_html_script_tags, utf8_html_script_tags, 26},
    {bt_gstrs_html_xsl_script_tags, utf8_html_xsl_script_tags, 6},
    {bt_gstrs_html_event_tags, utf8_html_event_tags, 130},
    {bt_gstrs_html_attr_tags, utf8_html_attr_tags, 22},
    {bt_gstrs_html_pcdata_end_tags, utf8_html_pcdata_end_tags, 8},
    {bt_gstrs_html_file_tags, utf8_html_file_tags, 14},
    {bt_gstrs_html_file_leading_tags, utf8_html_file_leading_tags, 34},
    {bt_gstrs_vbs_tags, utf8_vbs_tags, 2},
    {bt_gstrs_uri_scheme_tags, utf8_uri_scheme_tags, 5},
    {bt_gstrs_uri_charset_tags, utf8_uri_charset_tags, 4},
    {bt_gstrs_asp_tags, utf8_asp_tags, 3},
    {bt_gstrs_css_tags, utf8_css_tags, 2},
    {bt_gstrs_swift_tags, utf8_swift_tags, 5},
};

// The text is measured with strlen, so a string that contains a zero byte cannot be listed here.
struct StrDef {
  bt_str_t *strs;
  const char *text;
};
const StrDef kStrs[] = {
    {bt_str_html_comment_end, "-->"},      {bt_str_html_comment_excl_end, "--!>"},
    {bt_str_html_cond_reveal_end, "<![endif]>"}, {bt_str_uri_charset, "charset"},
    {bt_str_uri_base64, "base64"},         {bt_str_meta_content_url, "url"},
    {bt_str_meta_content_charset, "charset"}, {bt_str_meta_content_utf7, "utf-7"},
    {bt_str_js_var, "var"},                {bt_str_js_function, "function"},
    {bt_str_vbs_dim, "dim"},               {bt_str_vbs_end, "end"},
    {bt_str_asp_rem, "rem"},               {bt_str_asp_comment_end, "--%>"},
    {bt_str_asp_php, "<?php"},
};

// The explicit length lets a list contain the zero byte, as in "\0\v" with length 2; the overload
// below would measure that list as empty.
void add(bt_chars_t t, const char *bytes, size_t n, uint16_t classes) { bt_chars_add(t, bytes, n, classes); }
void add(bt_chars_t t, const char *bytes, uint16_t classes) { bt_chars_add(t, bytes, strlen(bytes), classes); }

// Gives each byte a mask of class bits. The bits have a meaning only within their own table: 0x04
// is the single quote for HTML but white space for URIs.
void build_classes() {
  bt_chars_t *all[] = {&bt_chars_html_chars, &bt_chars_uri_chars, &bt_chars_meta_content_chars, &bt_chars_js_chars,
                       &bt_chars_asp_chars,  &bt_chars_css_chars, &bt_chars_pdf_chars,          &bt_chars_swift_chars};
  // Has to come first, because the loops below OR bits into whatever the tables already hold.
  for (bt_chars_t *t : all) bt_chars_init(*t);

  add(bt_chars_html_chars, ">", 0x001);
  add(bt_chars_html_chars, " \t\r\n\f", 0x002);
  add(bt_chars_html_chars, "'", 0x004);
  add(bt_chars_html_chars, "\"", 0x008);
  add(bt_chars_html_chars, "=", 0x010);
  add(bt_chars_html_chars, "/", 0x020);
  add(bt_chars_html_chars, "\0\v", 2, 0x040);
  add(bt_chars_html_chars, "\0", 1, 0x080);
  add(bt_chars_html_chars, "<", 0x100);
  add(bt_chars_html_chars, "`", 0x200);

  add(bt_chars_uri_chars, "jJ", 0x01);
  add(bt_chars_uri_chars, "dD", 0x02);
  add(bt_chars_uri_chars, " \t\r\n\v\f", 0x04);
  add(bt_chars_uri_chars, ",;", 0x08);
  add(bt_chars_uri_chars, "`", 0x10);
  // Control bytes and the space join the backquote in class 0x10. White space keeps its earlier
  // bit, so a tab ends up as 0x14; the zero byte stays outside.
  for (int c = 1; c <= 0x20; ++c) bt_chars_uri_chars[c] |= 0x10;

  add(bt_chars_meta_content_chars, " \t\r\n\v\f", 0x01);
  add(bt_chars_meta_content_chars, ";,", 0x02);

  for (int c = 0; c < 256; ++c)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$')
      bt_chars_js_chars[c] |= 0x02;
  // The mask repeats 0x02, so these letters remain word characters and carry 0x01 on top.
  add(bt_chars_js_chars, "vdefDEF", 0x03);
  add(bt_chars_js_chars, " \t\f\v", 0x04);
  add(bt_chars_js_chars, "\r\n", 0x08);
  add(bt_chars_js_chars, "(){", 0x10);

  // Class 0x001 takes the control bytes except tab, line feed and carriage return, and everything
  // from 0x7F up. The zero byte is not part of it.
  for (int c = 0; c < 256; ++c)
    if (c > 0x7E || (c >= 0x01 && c <= 0x1F && c != '\t' && c != '\n' && c != '\r')) bt_chars_asp_chars[c] |= 0x001;
  add(bt_chars_asp_chars, "'/Rr", 0x002);
  // The next masks share 0x002 with the bytes above and add a bit of their own. One test for 0x002
  // therefore stops at each of them, and the extra bit tells them apart: "<" is 0x040 plus 0x002.
  add(bt_chars_asp_chars, "\\", 0x102);
  add(bt_chars_asp_chars, "<", 0x042);
  add(bt_chars_asp_chars, "%", 0x082);
  add(bt_chars_asp_chars, "\"", 0x022);
  add(bt_chars_asp_chars, "\n", 0x004);
  add(bt_chars_asp_chars, "*", 0x008);
  add(bt_chars_asp_chars, "-", 0x010);

  add(bt_chars_css_chars, "ueUE", 0x01);
  add(bt_chars_css_chars, " \t\r\n\f", 0x02);
  add(bt_chars_css_chars, "'", 0x04);
  add(bt_chars_css_chars, "\"", 0x08);
  add(bt_chars_css_chars, ")", 0x10);
  add(bt_chars_css_chars, "/", 0x20);

  add(bt_chars_pdf_chars, " \t\r\n\f\v", 0x01);

  add(bt_chars_swift_chars, " \t", 0x01);
  add(bt_chars_swift_chars, "\n", 0x02);
  add(bt_chars_swift_chars, "{}", 0x04);
}

}  // namespace

extern "C" {

// Takes effect only after sapscan_scan_init, which overwrites both entries.
void sapscan_testing_set_markup(scan_fn_t html, scan_fn_t asp) {
  sapscan_markup.html = html;
  sapscan_markup.asp = asp;
}

int xslt_init(void) { return 0; }
// Calls neither result nor final_fn, so with this default no transformed text reaches the sink.
int xslt_transform(const char *, const char *, xslt_sink_t *, xslt_result_fn_t, xslt_final_fn_t) { return 0; }
xslt_transform_fn_t sapscan_xslt_transform = xslt_transform;
void xslt_fini(void) {}

// A failing xslt_init is logged but does not stop the set-up, so the matchers are built either
// way.
int sapscan_scan_init(void) {
  int rc = xslt_init();
  if (rc == 0)
    SAP_LOG(4, "xslt_init() done\n");
  else
    SAP_LOG(4, "xslt_init() failed: %d\n", rc);
  bt_decode_init();
  bt_gstrs_init(&bt_gstrs_file_type_tags, utf8_file_type_tags, 9, 0);
  bt_str_init(&bt_str_pkzip, "PK\x03\x04", 4, 0);
  bt_gstrs_init(&bt_gstrs_pdf_js, utf8_pdf_js_tags, 6, 0);
  bt_str_init(&bt_str_pdf_script, "/SCRIPT", 7, 0);
  bt_str_init(&bt_str_gif_89, "GIF89a", 6, 0);
  bt_str_init(&bt_str_gif_87, "GIF87a", 6, 0);
  // The order fixes which matcher an encoding number selects. Index 1 must be little endian,
  // because sapscan_get_encoding stores 1 for the mark FF FE.
  static const unsigned enc_flags[3] = {0, BT_F_UTF16LE, BT_F_UTF16BE};
  for (int e = 0; e < 3; ++e) {
    for (const SetDef &s : kSets) bt_gstrs_init(&s.sets[e], s.tags, s.count, enc_flags[e] | BT_F_NOCASE);
    for (const StrDef &s : kStrs) bt_str_init(&s.strs[e], s.text, strlen(s.text), enc_flags[e] | BT_F_NOCASE);
  }
  build_classes();
  sapscan_markup.html = scan_html_buf_for_active_content;
  sapscan_markup.asp = scan_asp_buf_for_active_content;
  return 0;
}

// Mirrors sapscan_scan_init. A new row in kSets or kStrs is released by the loops without a change
// here, while a matcher that is initialised on its own needs its own line. No scan may still be
// using the tables.
void sapscan_scan_fini(void) {
  bt_gstrs_fini(&bt_gstrs_file_type_tags);
  bt_str_fini(&bt_str_pkzip);
  bt_gstrs_fini(&bt_gstrs_pdf_js);
  bt_str_fini(&bt_str_pdf_script);
  bt_str_fini(&bt_str_gif_89);
  bt_str_fini(&bt_str_gif_87);
  for (int e = 0; e < 3; ++e) {
    for (const SetDef &s : kSets) bt_gstrs_fini(&s.sets[e]);
    for (const StrDef &s : kStrs) bt_str_fini(&s.strs[e]);
  }
  bt_decode_fini();
  xslt_fini();
}

// The guess goes out through encoding; the return value is nonzero only when a UTF-16 byte order
// mark settled it. FF FE gives 1 in both, while a guess made by sniffing returns 0. A failed seek
// or read leaves 0 in both.
int sapscan_get_encoding(NQIOPlugIn *io, int *encoding) {
  *encoding = 0;
  // Starts at 1 so that a seek that reports success without storing a position is not taken for a
  // rewind to 0.
  uint32_t where = 1;
  if (!io || !io->seek || !io->read || io->seek(io->handle, 0, &where, 0) != 0 || where != 0) return 0;
  uint8_t head[128];
  uint32_t got = 0;
  // A count above the buffer size is refused, since the sniffer would otherwise read past head.
  if (io->read(io->handle, head, sizeof head, &got) != 0 || got == 0 || got > sizeof head) return 0;
  // A UTF-8 mark settles the question as 8-bit, so the sniffer is not asked.
  if (got > 2 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) return 0;
  // One byte cannot hold a mark, and leaving here keeps the unfilled head[1] from being read
  // below.
  if (got == 1) {
    *encoding = bt_sniff_utf16(head, 1, 1);
    return 0;
  }
  if (head[0] == 0xFF && head[1] == 0xFE) {
    *encoding = 1;
    return 1;
  }
  if (head[0] == 0xFE && head[1] == 0xFF) {
    *encoding = 2;
    return 2;
  }
  *encoding = bt_sniff_utf16(head, got, 1);
  return 0;
}

// Uses the same scanner as sapscan_scan_bin. For this and the following entries a limit of 0 means
// no limit, a positive result is a finding, and -12 is returned when the root context cannot be
// made.
long sapscan_scan_text(NQIOPlugIn *io, const char *name, uint64_t limit, unsigned encoding) {
  return scan_file(io, name, limit, encoding, scan_bin_buf_for_active_content);
}

long sapscan_scan_bin(NQIOPlugIn *io, const char *name, uint64_t limit, unsigned encoding) {
  return scan_file(io, name, limit, encoding, scan_bin_buf_for_active_content);
}

long sapscan_scan_gifar(NQIOPlugIn *io, const char *name, uint64_t limit, unsigned encoding) {
  return scan_file(io, name, limit, encoding, scan_gifar);
}

// With the limit of 6, scan_file leaves room for six bytes behind the look-back area and stops
// once six have been read.
long sapscan_scan_gifar_jar(NQIOPlugIn *io, const char *name, unsigned encoding) {
  return scan_file(io, name, 6, encoding, scan_gifar_jar);
}

long sapscan_scan_pdf(NQIOPlugIn *io, const char *name, uint64_t limit, unsigned encoding) {
  return scan_file(io, name, limit, encoding, scan_pdf_buf_for_active_content);
}

// May be called repeatedly while a transform produces output. It returns len on every path, so the
// caller is told that its text was taken; a finding shows only as SCAN_F_XSLT_FOUND in the
// context's flags.
size_t scan_html_xslt_result(const uint8_t *text, size_t len, xslt_sink_t *sink) {
  scan_ctx_t *ctx = sink->ctx;
  if (!ctx || (ctx->flags & SCAN_F_XSLT_FOUND)) return len;
  SAP_LOG(5, "scan_html_xslt_result(): [%d]: %.*s\n", static_cast<int>(len), static_cast<int>(len), text);
  scan_fn_t html = sapscan_markup.html;
  if (!html) return len;
  for (size_t off = 0; off < len;) {
    // Bounds what a single scan_next_buf call has to buffer: 10000 bytes go in as 4032, 4032 and
    // 1936.
    size_t piece = len - off < 4032 ? len - off : 4032;
    long found = 0;
    SAP_LOG(5, "scan_next_buf(%d): doing @%jd/%jd\n", static_cast<int>(piece), static_cast<intmax_t>(off),
            static_cast<intmax_t>(len));
    // The encoding is given twice, once for the input and once for the scan. As the second is not
    // -1, no sniffing takes place.
    size_t used = scan_next_buf(ctx, pre_scan_copy, html, text + off, piece, sink->encoding,
                                static_cast<int>(sink->encoding), 0, &found);
    SAP_LOG(5, "scan_next_buf() = %d: done @%jd/%jd\n", static_cast<int>(found), static_cast<intmax_t>(off + used),
            static_cast<intmax_t>(len));
    if (found > 0) {
      // Also makes later calls, including the final one, return at once.
      ctx->flags |= SCAN_F_XSLT_FOUND;
      break;
    }
    // In UTF-16 a single left-over byte is rounded down to nothing, so no progress is made;
    // without this exit the loop would not end.
    if (used == 0) break;
    off += used;
  }
  return len;
}

// Adds no text of its own. scan_next_buf then decides what is still buffered, provided the context
// carries SCAN_F_EOF. The null input is acceptable because pre_scan_copy skips the copy at length
// 0.
void scan_html_xslt_result_final(xslt_sink_t *sink) {
  scan_ctx_t *ctx = sink->ctx;
  if (!ctx || (ctx->flags & SCAN_F_XSLT_FOUND) || !sapscan_markup.html) return;
  long found = 0;
  scan_next_buf(ctx, pre_scan_copy, sapscan_markup.html, nullptr, 0, sink->encoding, static_cast<int>(sink->encoding),
                1, &found);
  SAP_LOG(5, "scan_next_buf() final: %d\n", static_cast<int>(found));
  if (found > 0) ctx->flags |= SCAN_F_XSLT_FOUND;
}

}  // extern "C"
