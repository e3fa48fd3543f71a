// Content inspection's face towards scan control: the shared matchers and
// character classes (built once, read-only while scans run), the encoding
// guess, the scan entry points and the re-classification of a file's data
// type, plus the two seams: the markup scanners the driver runs, and the
// engine and scan control calls of the active-content check.
#ifndef SAPSCAN_SAPSCAN_H
#define SAPSCAN_SAPSCAN_H

#include <stdint.h>

#include "bt_text.h"
#include "nqio_plugin.h"
#include "scan_ctx.h"

struct zorq_scan_result;

extern "C" {

// HTML scanner flag bits the driver and the markup scanners share.
#define HTML_F_SQUOTE 0x1ull
#define HTML_F_DQUOTE 0x2ull
#define HTML_F_IFRAME 0x4ull
#define HTML_F_STYLESHEET_PI 0x8ull
#define HTML_F_ATTR_SRCDOC 0x10ull
#define HTML_F_ATTR_URI 0x20ull
#define HTML_F_XSL_ELEMENT 0x40ull
#define HTML_F_XSL_ATTRIBUTE 0x80ull
#define HTML_F_ATTR_XSL_NAME 0x100ull
#define HTML_F_XSL_ATTR_SRCDOC 0x200ull
#define HTML_F_XSL_ATTR_URI 0x400ull
#define HTML_F_XSL_ATTR_TEXT 0x800ull
#define HTML_F_RAW_TEXT 0x1000ull
#define HTML_F_META 0x2000ull
#define HTML_F_ATTR_CONTENT 0x4000ull
#define HTML_F_ATTR_STYLE 0x8000ull
#define HTML_F_STYLE_ELEMENT 0x10000ull
#define HTML_F_COND_HIDDEN 0x20000ull
#define HTML_F_COND_REVEAL 0x40000ull
#define HTML_F_UTF7_CHARSET 0x80000ull
#define HTML_F_RAW_COMMENT 0x100000ull
#define HTML_F_BQUOTE 0x200000ull
#define HTML_F_ATTR_CHARSET 0x400000ull
#define HTML_F_COLLECT_HREF 0x4000000000ull
#define HTML_F_NCR_HEX 0x100000000ull
#define HTML_F_NCR_DEC 0x200000000ull
// Set once a refused fork request has been logged for a context.
#define SCAN_F_FORK_REFUSED 0x2000000000000000ull

// String sets, one per encoding (0 8-bit, 1 UTF-16LE, 2 UTF-16BE), and the
// sets and strings that exist once, 8-bit and case-sensitive.
extern bt_gstrs_t bt_gstrs_html_script_tags[3];
extern bt_gstrs_t bt_gstrs_html_xsl_script_tags[3];
extern bt_gstrs_t bt_gstrs_html_event_tags[3];
extern bt_gstrs_t bt_gstrs_html_attr_tags[3];
extern bt_gstrs_t bt_gstrs_html_pcdata_end_tags[3];
extern bt_gstrs_t bt_gstrs_html_file_tags[3];
extern bt_gstrs_t bt_gstrs_html_file_leading_tags[3];
extern bt_gstrs_t bt_gstrs_vbs_tags[3];
extern bt_gstrs_t bt_gstrs_uri_scheme_tags[3];
extern bt_gstrs_t bt_gstrs_uri_charset_tags[3];
extern bt_gstrs_t bt_gstrs_asp_tags[3];
extern bt_gstrs_t bt_gstrs_css_tags[3];
extern bt_gstrs_t bt_gstrs_swift_tags[3];
extern bt_gstrs_t bt_gstrs_file_type_tags;
extern bt_gstrs_t bt_gstrs_pdf_js;

extern bt_str_t bt_str_html_comment_end[3];
extern bt_str_t bt_str_html_comment_excl_end[3];
extern bt_str_t bt_str_html_cond_reveal_end[3];
extern bt_str_t bt_str_uri_charset[3];
extern bt_str_t bt_str_uri_base64[3];
extern bt_str_t bt_str_meta_content_url[3];
extern bt_str_t bt_str_meta_content_charset[3];
extern bt_str_t bt_str_meta_content_utf7[3];
extern bt_str_t bt_str_js_var[3];
extern bt_str_t bt_str_js_function[3];
extern bt_str_t bt_str_vbs_dim[3];
extern bt_str_t bt_str_vbs_end[3];
extern bt_str_t bt_str_asp_rem[3];
extern bt_str_t bt_str_asp_comment_end[3];
extern bt_str_t bt_str_asp_php[3];
extern bt_str_t bt_str_pkzip;
extern bt_str_t bt_str_pdf_script;
extern bt_str_t bt_str_gif_89;
extern bt_str_t bt_str_gif_87;

extern bt_chars_t bt_chars_html_chars;
extern bt_chars_t bt_chars_uri_chars;
extern bt_chars_t bt_chars_meta_content_chars;
extern bt_chars_t bt_chars_js_chars;
extern bt_chars_t bt_chars_asp_chars;
extern bt_chars_t bt_chars_css_chars;
extern bt_chars_t bt_chars_pdf_chars;
extern bt_chars_t bt_chars_swift_chars;

// The markup scanners the driver runs: its HTML step and the scanner of the
// server-script fork. An empty entry consumes its input and finds nothing.
typedef struct sapscan_markup_t {
  scan_fn_t html;
  scan_fn_t asp;
} sapscan_markup_t;
extern sapscan_markup_t sapscan_markup;

// Calls out of the active-content check, filled by scan control before
// am_engine_sap_init. The library links neither the engine nor scan control.
typedef struct sapscan_engine_calls_t {
  // The engine's NQResourceDataType(engine, plug-in, 144, 0, 0, pair).
  int (*resource_data_type)(void *engine, NQIOPlugIn *io, int kind, int a, int b, int16_t pair[2]);
  // am_engine_metainv_filetype_query(engine, file, result, name, option, &type, &subtype).
  int (*metainv_filetype_query)(void *engine, NQIOPlugIn *io, zorq_scan_result *result, const char *name, int option,
                                int *type, int *subtype);
  // sctrl_scan_add_virus_info(result, archive path, name, status value, type).
  int (*add_virus_info)(zorq_scan_result *result, const char *archive_path, const char *name, int status, int type);
  // The module argument filetype_cache_enable.
  int filetype_cache_enable;
  // The extension text the exclusion test stored in the result (null: none).
  const char *(*extension)(const zorq_scan_result *result);
} sapscan_engine_calls_t;
extern sapscan_engine_calls_t sapscan_engine_calls;

int sapscan_scan_init(void);
void sapscan_scan_fini(void);
int sapscan_get_encoding(NQIOPlugIn *io, int *encoding);
long sapscan_scan_text(NQIOPlugIn *io, const char *name, uint64_t limit, unsigned encoding);
long sapscan_scan_bin(NQIOPlugIn *io, const char *name, uint64_t limit, unsigned encoding);
long sapscan_scan_gifar(NQIOPlugIn *io, const char *name, uint64_t limit, unsigned encoding);
long sapscan_scan_gifar_jar(NQIOPlugIn *io, const char *name, unsigned encoding);
long sapscan_scan_pdf(NQIOPlugIn *io, const char *name, uint64_t limit, unsigned encoding);
int sapscan_check_dtype(NQIOPlugIn *io, const char *extension, int *type, int *subtype);

// XSLT hooks: by default no processor is plugged in, so nothing a document
// names is ever opened or fetched.
typedef struct xslt_sink_t {
  scan_ctx_t *ctx;
  unsigned encoding;
} xslt_sink_t;
typedef size_t (*xslt_result_fn_t)(const uint8_t *text, size_t len, xslt_sink_t *sink);
typedef void (*xslt_final_fn_t)(xslt_sink_t *sink);
typedef int (*xslt_transform_fn_t)(const char *stylesheet, const char *document, xslt_sink_t *sink,
                                   xslt_result_fn_t result, xslt_final_fn_t final_fn);
int xslt_init(void);
int xslt_transform(const char *stylesheet, const char *document, xslt_sink_t *sink, xslt_result_fn_t result,
                   xslt_final_fn_t final_fn);
void xslt_fini(void);
// The transform the HTML scanner calls: xslt_transform, unless a processor
// is plugged in here (before any scan runs).
extern xslt_transform_fn_t sapscan_xslt_transform;
size_t scan_html_xslt_result(const uint8_t *text, size_t len, xslt_sink_t *sink);
void scan_html_xslt_result_final(xslt_sink_t *sink);

// Scanners and helpers.
long scan_bin_buf_for_active_content(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *pos, size_t len,
                                     const uint8_t **io_pos, unsigned enc);
long scan_pdf_buf_for_active_content(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *pos, size_t len,
                                     const uint8_t **io_pos, unsigned enc);
long scan_gifar(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *pos, size_t len, const uint8_t **io_pos,
                unsigned enc);
long scan_gifar_jar(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *pos, size_t len, const uint8_t **io_pos,
                    unsigned enc);
long check_script_text(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *pos, size_t len, const uint8_t **io_pos,
                       unsigned enc);
long check_swift_text(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *pos, size_t len, const uint8_t **io_pos,
                      unsigned enc);
int check_text_file(NQIOPlugIn *io, uint32_t start, unsigned encoding, int sniffed, int *lines);
int match_tags(int all_tags, const uint8_t *start, const uint8_t *pos, const uint8_t *end, unsigned encoding);
int scan_char_equals(const uint8_t *pos, uint32_t code, unsigned encoding);
size_t pre_scan_strip_nul(scan_ctx_t *ctx, const uint8_t *in, size_t len, size_t *out_len, unsigned enc,
                          unsigned flags);
// Marks this context's fork of the kind done, when it has one.
void scan_mark_fork_done(scan_ctx_t *ctx, unsigned kind);

// The active-content check of scan control.
int am_engine_check_mime_type(void *engine, NQIOPlugIn *io, zorq_scan_result *result);
int am_engine_scan_active_content(NQIOPlugIn *io, zorq_scan_result *result);
int am_engine_sap_init(void);
void am_engine_sap_fini(void);
}

#endif
