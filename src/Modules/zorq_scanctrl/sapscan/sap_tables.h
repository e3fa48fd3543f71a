// Keyword tables of the scanners: the texts they match and the token each
// stands for. The string sets built from them order the rows themselves.
#ifndef SAPSCAN_SAP_TABLES_H
#define SAPSCAN_SAP_TABLES_H

#include "bt_text.h"

extern "C" {
extern const bt_tag_t utf8_html_script_tags[26];
extern const bt_tag_t utf8_html_pcdata_end_tags[8];
extern const bt_tag_t utf8_html_attr_tags[22];
extern const bt_tag_t utf8_html_event_tags[130];
extern const bt_tag_t utf8_html_xsl_script_tags[6];
extern const bt_tag_t utf8_uri_scheme_tags[5];
extern const bt_tag_t utf8_uri_charset_tags[4];
extern const bt_tag_t utf8_asp_tags[3];
extern const bt_tag_t utf8_css_tags[2];
extern const bt_tag_t utf8_vbs_tags[2];
extern const bt_tag_t utf8_swift_tags[5];
extern const bt_tag_t utf8_html_file_tags[14];
extern const bt_tag_t utf8_html_file_leading_tags[34];
extern const bt_tag_t utf8_pdf_js_tags[6];
extern const bt_tag_t utf8_file_type_tags[9];
}

#endif
