// CSS ("expression(" and "url(" with a script URI), the XSL-name and meta
// charset values, and meta content values.
#include "markup.h"

namespace {

// Cursor over one input buffer. The scanners leave through at(), which pairs a resume position
// with a result: -1 after a step or a state change, 0 when the buffer is used up or a match is
// undecided, a positive token for a finding.
struct Cur {
  scan_ctx_t *ctx;
  const uint8_t *end;
  unsigned enc, us;
  const uint8_t **io;
  long at(const uint8_t *p, long r) {
    *io = p;
    return r;
  }
  bool has(const uint8_t *p, size_t units = 1) const { return p + units * us <= end; }
  uint32_t u(const uint8_t *p) const { return bt_unit_at(p, enc); }
  int eof() const { return (ctx->flags & SCAN_F_EOF) ? 1 : 0; }
  // The set at p: the entry, or null; *undecided when it needs more input.
  const bt_str_t *set(const bt_gstrs_t *s, const uint8_t *p, bool *undecided) const {
    const bt_str_t *e = nullptr;
    int r = bt_gstrs_match(s, p, static_cast<size_t>(end - p), eof(), &e);
    *undecided = r == 0 && !e;
    return r == 0 ? e : nullptr;
  }
  // Gives 1 for a match, 0 for a mismatch and -1 when the buffer ends inside the string. The
  // end-of-input flag plays no part, so a cut-off string stays undecided.
  int str(const uint8_t *p, const bt_str_t *s) const {
    int m = 0;
    int r = bt_str_match(s, p, static_cast<size_t>(end - p), &m);
    return m ? 1 : (r == 1 ? 0 : -1);
  }
  const uint8_t *skip_blank(const uint8_t *p, const uint16_t *table, uint16_t classes) const {
    return p + bt_chars_skip(table, classes, p, static_cast<size_t>(end - p), enc);
  }
};

}  // namespace

extern "C" {

// State 0 looks for a tag, state 1 takes an optional opening quote, and state 2 feeds the URL to a
// child context up to its terminator and goes back to 0. State and flags live in ctx, so a URL may
// span several buffers.
long scan_css_buf_for_active_content(scan_ctx_t *ctx, const uint8_t *, const uint8_t *pos, size_t len,
                                     const uint8_t **io, unsigned enc) {
  Cur a{ctx, pos + bt_whole_units(len, enc), enc, bt_unit_size(enc), io};
  const unsigned us = a.us;
  switch (ctx->state) {
    case 0: {
      const uint8_t *p = pos + bt_chars_find(bt_chars_css_chars, 0x01, pos, static_cast<size_t>(a.end - pos), enc);
      if (p >= a.end) return a.at(a.end, 0);
      bool undecided = false;
      const bt_str_t *e = a.set(&bt_gstrs_css_tags[enc], p, &undecided);
      if (undecided) return a.at(p, 0);
      // Steps over the candidate unit; resuming at p would find the same one again.
      if (!e) return a.at(p + us, -1);
      if (e->token == 42) return a.at(p, 42);
      ctx->state = 1;
      // The entry length is already in bytes of this encoding, so it is not multiplied by us.
      return a.at(p + e->len, -1);
    }
    case 1: {
      const uint8_t *p = a.skip_blank(pos, bt_chars_css_chars, 0x02);
      if (p >= a.end) return a.at(a.end, 0);
      uint32_t c = a.u(p);
      // The flag tells state 2 which terminator to look for; without a quote, a closing
      // parenthesis or white space ends the URL.
      if (c == '"') ctx->flags |= CSS_F_URL_DQUOTE, p += us;
      else if (c == '\'') ctx->flags |= CSS_F_URL_SQUOTE, p += us;
      markup::fresh_child(ctx);
      ctx->state = 2;
      return a.at(p, -1);
    }
    case 2: {
      const uint8_t *p;
      if (ctx->flags & CSS_F_URL_DQUOTE)
        p = markup::find_any(pos, a.end, enc, "\"", 1);
      else if (ctx->flags & CSS_F_URL_SQUOTE)
        p = markup::find_any(pos, a.end, enc, "'", 1);
      else
        p = markup::find_any(pos, a.end, enc, ") \t\r\n\f", 6);
      // With no terminator in this buffer p equals a.end, and the URL goes on in the next one.
      const bool found = p < a.end;
      long verdict = 0;
      size_t n = static_cast<size_t>(p - pos), used = n;
      if (ctx->child) {
        if (found) ctx->child->flags |= SCAN_F_EOF;
        // Percent-decoding writes UTF-8, whatever the encoding of the CSS.
        used = scan_next_buf(ctx->child, pre_scan_url_decode, scan_uri_buf_for_active_content, pos, n, enc, 0,
                             found ? 1 : 0, &verdict);
      }
      if (verdict > 0) return a.at(pos, verdict);
      if (found) {
        ctx->state = 0;
        ctx->flags &= ~(CSS_F_URL_DQUOTE | CSS_F_URL_SQUOTE);
        markup::free_child(ctx);
        // The terminator itself is not consumed; state 0 resumes its search on it.
        return a.at(p, -1);
      }
      // What the child left unconsumed, such as an escape cut in two, is offered again with more
      // input.
      return a.at(pos + used, 0);
    }
    default:
      return a.at(a.end, 0);
  }
}

// The starting state selects the test: 1 for the script set, 2 for attribute and event names, 3
// for the charset. A negative answer sets state 0, where the default branch swallows the rest of
// the value.
long scan_attr_value_buf_for_active_content(scan_ctx_t *ctx, const uint8_t *, const uint8_t *pos, size_t len,
                                            const uint8_t **io, unsigned enc) {
  Cur a{ctx, pos + bt_whole_units(len, enc), enc, bt_unit_size(enc), io};
  bool undecided = false;
  switch (ctx->state) {
    case 1: {
      const bt_str_t *e = a.set(&bt_gstrs_html_xsl_script_tags[enc], pos, &undecided);
      if (undecided) return a.at(pos, 0);
      if (e) return a.at(pos, e->token);
      ctx->state = 0;
      return a.at(pos, -1);
    }
    case 2: {
      if (!a.has(pos)) return a.at(pos, 0);
      uint32_t c = a.u(pos);
      // Names beginning with o are looked up in the event set, all others in the attribute set.
      const bt_gstrs_t *set = (c == 'o' || c == 'O') ? &bt_gstrs_html_event_tags[enc] : &bt_gstrs_html_attr_tags[enc];
      const bt_str_t *e = a.set(set, pos, &undecided);
      if (undecided) return a.at(pos, 0);
      if (!e) {
        ctx->state = 0;
        return a.at(pos, -1);
      }
      const uint8_t *after = pos + e->len;
      // An entry counts only as a whole name, so a letter or digit right behind it rejects the
      // match. At the end of the buffer that is known only once SCAN_F_EOF is set.
      bool whole;
      if (a.has(after))
        whole = !markup::is_alnum(a.u(after));
      else if (a.eof())
        whole = true;
      else
        return a.at(pos, 0);
      if (!whole) {
        ctx->state = 0;
        return a.at(pos, -1);
      }
      // Tokens 17 and 18 only set a flag and stay in state 2, so the text behind the name is
      // tested next. Token 28 ends the test without a finding.
      switch (e->token) {
        case 10:
          return a.at(pos, 10);
        case 17:
          ctx->flags |= XSL_F_SRCDOC;
          return a.at(after, -1);
        case 18:
          ctx->flags |= XSL_F_URI;
          return a.at(after, -1);
        case 28:
          ctx->state = 0;
          return a.at(after, -1);
        default:
          return a.at(pos, e->token);
      }
    }
    case 3: {
      int m = a.str(pos, &bt_str_meta_content_utf7[enc]);
      if (m < 0) return a.at(pos, 0);
      // The charset concerns the document around this value, hence the flag on the parent.
      if (m && ctx->parent) ctx->parent->flags |= HTML_F_UTF7_CHARSET;
      ctx->state = 0;
      return a.at(pos, -1);
    }
    default:
      return a.at(a.end, 0);
  }
}

// State 0 starts a segment, 1 skips to the next separator, 2 expects the equals sign after a
// keyword, 3 reads the value and 4 passes a data: URI to a child.
long scan_meta_content_buf_for_active_content(scan_ctx_t *ctx, const uint8_t *, const uint8_t *pos, size_t len,
                                              const uint8_t **io, unsigned enc) {
  Cur a{ctx, pos + bt_whole_units(len, enc), enc, bt_unit_size(enc), io};
  const unsigned us = a.us;
  const uint16_t *mc = bt_chars_meta_content_chars;
  bool undecided = false;
  // A scheme at p: data: starts a child (state 4), another is a finding.
  auto scheme = [&](const uint8_t *p) -> long {
    const bt_str_t *e = a.set(&bt_gstrs_uri_scheme_tags[enc], p, &undecided);
    if (undecided) return a.at(p, 0);
    if (!e) {
      ctx->state = 1;
      return a.at(p + us, -1);
    }
    if (e->token == 19) {
      markup::fresh_child(ctx);
      ctx->state = 4;
      // The scheme is not consumed, so the child sees the URI from its first character.
      return a.at(p, -1);
    }
    if (e->token == 20) {  // http(s) is no finding here
      ctx->state = 1;
      return a.at(p + us, -1);
    }
    return a.at(p, e->token);
  };
  switch (ctx->state) {
    case 0: {
      const uint8_t *p = a.skip_blank(pos, mc, 0x01);
      if (p >= a.end) return a.at(a.end, 0);
      uint32_t c = a.u(p);
      if (c == 'd' || c == 'D' || c == 'j' || c == 'J') return scheme(p);
      if (c == 'u' || c == 'U' || c == 'c' || c == 'C') {
        bool url = c == 'u' || c == 'U';
        int m = a.str(p, url ? &bt_str_meta_content_url[enc] : &bt_str_meta_content_charset[enc]);
        if (m < 0) return a.at(p, 0);
        if (m) {
          ctx->flags |= url ? META_F_URL : META_F_CHARSET;
          ctx->state = 2;
          // Skips the keyword in units: 3 for url is 6 bytes in UTF-16, 7 for charset is 14.
          return a.at(p + (url ? 3 : 7) * us, -1);
        }
      }
      ctx->state = 1;
      return a.at(p + us, -1);
    }
    case 1: {
      const uint8_t *p = pos + bt_chars_find(mc, 0x02, pos, static_cast<size_t>(a.end - pos), enc);
      if (p >= a.end) return a.at(a.end, 0);
      // A keyword holds only for its own segment.
      ctx->flags &= ~(META_F_URL | META_F_CHARSET);
      ctx->state = 0;
      return a.at(p + us, -1);
    }
    case 2: {
      const uint8_t *p = a.skip_blank(pos, mc, 0x01);
      if (p >= a.end) return a.at(a.end, 0);
      ctx->state = a.u(p) == '=' ? 3 : 1;
      return a.at(p + us, -1);
    }
    case 3: {
      const uint8_t *p = a.skip_blank(pos, mc, 0x01);
      if (p >= a.end) return a.at(a.end, 0);
      uint32_t c = a.u(p);
      if (c == '\'' || c == '"') {
        ctx->flags |= c == '\'' ? META_F_SQUOTE : META_F_DQUOTE;
        // State 3 is kept, so the next call reads the character after the quote.
        return a.at(p + us, -1);
      }
      if (c == 'd' || c == 'D' || c == 'j' || c == 'J') {
        // A scheme counts here only after the url keyword, just as the UTF-7 test below needs
        // charset.
        if (!(ctx->flags & META_F_URL)) {
          ctx->state = 1;
          return a.at(p + us, -1);
        }
        return scheme(p);
      }
      if (c == 'u' || c == 'U') {
        if (!(ctx->flags & META_F_CHARSET)) {
          ctx->state = 1;
          return a.at(p + us, -1);
        }
        int m = a.str(p, &bt_str_meta_content_utf7[enc]);
        if (m < 0) return a.at(p, 0);
        if (m && ctx->parent) ctx->parent->flags |= HTML_F_UTF7_CHARSET;
        ctx->state = 1;
        return a.at(p + (m ? 5 : 1) * us, -1);
      }
      ctx->flags &= ~(META_F_URL | META_F_CHARSET);
      ctx->state = 1;
      return a.at(p + us, -1);
    }
    case 4: {
      // Without a quote flag no terminator is sought, and the URI runs through to the end of the
      // input.
      const uint8_t *p = a.end;
      if (ctx->flags & META_F_SQUOTE) p = markup::find_any(pos, a.end, enc, "'", 1);
      if (ctx->flags & META_F_DQUOTE) p = markup::find_any(pos, a.end, enc, "\"", 1);
      const bool found = p < a.end;
      long verdict = 0;
      size_t n = static_cast<size_t>(p - pos), used = n;
      if (ctx->child) {
        if (found) ctx->child->flags |= SCAN_F_EOF;
        // The copy keeps the input's encoding, so the child is scanned in enc, whereas url( bodies
        // are scanned as 8-bit text.
        used = scan_next_buf(ctx->child, pre_scan_copy, scan_uri_buf_for_active_content, pos, n, enc,
                             static_cast<int>(enc), found ? 1 : 0, &verdict);
      }
      if (!found || verdict > 0) return a.at(pos + used, verdict > 0 ? verdict : 0);
      ctx->state = 1;
      return a.at(pos + used, -1);
    }
    default:
      return a.at(a.end, 0);
  }
}
}
