// The HTML scanner: text, tags, comments and raw-text content (states 0
// and 7 to 10) and the inside of a tag (states 1 to 6). Where markup reads
// two ways it asks the driver for a fork (-2..-10); without the driver a
// request counts as progress only when something moved.
#include <string.h>

#include "markup.h"
#include "sapscan_alloc.h"
#include "sapscan_log.h"

namespace {

using markup::is_blank;
using markup::is_letter;

// The view one call has of its buffer. Bytes from base to cur have been read already but can still
// be looked back at; end is cut to whole units. Each state function leaves through at(), which
// stores where to go on and returns the code: above 0 a finding, 0 more input needed, -1 progress,
// -2 to -10 a fork request.
struct Html {
  scan_ctx_t *ctx;
  const uint8_t *base, *cur, *end;
  unsigned enc, us;
  const uint8_t **io;

  long at(const uint8_t *p, long r) {
    *io = p;
    return r;
  }
  // Must hold before u() reads at p, or at the last of the given units.
  bool has(const uint8_t *p, size_t units = 1) const { return p + units * us <= end; }
  uint32_t u(const uint8_t *p) const { return bt_unit_at(p, enc); }
  bool right() const { return (ctx->flags & SCAN_F_RIGHT) != 0; }
  bool iemode() const { return (ctx->flags & SCAN_F_FORK_IEMODE) != 0; }
  int eof() const { return (ctx->flags & SCAN_F_EOF) ? 1 : 0; }
  // A blank of this context: NUL and VT count as blanks in a right context.
  bool blank(uint32_t c) const { return is_blank(c) || (right() && (c == 0 || c == '\v')); }
  bool nul_vt(uint32_t c) const { return c == 0 || c == '\v'; }
  // There are three outcomes: an entry, no entry, or undecided, when the bytes left could still
  // grow into a keyword. Callers answer undecided with 0 at the same place, so that the keyword is
  // read again with more input.
  const bt_str_t *set(const bt_gstrs_t *s, const uint8_t *p, bool *undecided) const {
    const bt_str_t *e = nullptr;
    int r = bt_gstrs_match(s, p, static_cast<size_t>(end - p), eof(), &e);
    *undecided = r == 0 && !e;
    return r == 0 ? e : nullptr;
  }
  // The three (or four) characters ending at p read as text (ASCII).
  bool reads_before(const uint8_t *p, const char *text) const {
    size_t n = strlen(text);
    // Stays within the buffer: with p at offset 2, "-->" just fits in 8-bit text, while "--!>"
    // does not.
    if (p + us < base + n * us) return false;
    const uint8_t *q = p + us - n * us;
    for (size_t k = 0; k < n; ++k)
      if (u(q + k * us) != static_cast<uint8_t>(text[k])) return false;
    return true;
  }
};

// These lists are passed with sizeof, so the '\0' is a stop character of its own and not a
// terminator.
const char kTagNameStops[] = {'>', '/', ' ', '\t', '\r', '\n', '\f', '\v', '\0'};
const char kAttrNameStops[] = {'>', '=', '/', ' ', '\t', '\r', '\n', '\f', '\v', '\0'};
// '>' must stay first: state_ml_comment passes a length of 1 to leave the NUL out.
const char kCommentStops[] = {'>', '\0'};

// The next '<' (a '<' unit in UTF-16), or end: a byte search either way.
const uint8_t *find_lt(const uint8_t *cur, const uint8_t *end, unsigned enc) {
  if (enc == BT_ENC_8BIT) {
    const void *hit = memchr(cur, '<', static_cast<size_t>(end - cur));
    return hit ? static_cast<const uint8_t *>(hit) : end;
  }
  const size_t off = enc == BT_ENC_UTF16BE ? 1 : 0;  // the character byte of a unit
  for (const uint8_t *p = cur + off; p < end;) {
    const uint8_t *hit = static_cast<const uint8_t *>(memchr(p, '<', static_cast<size_t>(end - p)));
    if (!hit) break;
    // A 3C byte is a '<' only in the character byte of a unit whose other byte is 0. In
    // little-endian text U+013C is 3C 01 and is passed over, as is a 3C in the high byte of
    // another character.
    if ((static_cast<size_t>(hit - cur) & 1) == off) {
      const uint8_t *unit = hit - off;
      if (unit + 2 <= end && unit[1 - off] == 0) return unit;
    }
    p = hit + 1;
  }
  return end;
}

// Tells whether the current attribute's value is to be scanned by a child. state_attr_equal_space
// creates the child and state_attr_value feeds it under this same test, so a new kind of scanned
// attribute has to be in the mask as well.
bool interesting(uint64_t f) { return (f & 0x40C130ull) != 0; }

// Chooses what follows the '>' from the flags its tag has collected, and leaves the position
// behind it. Style content gets a child for the CSS scan, other raw text none, and the content of
// an xsl:attribute is read as text that also feeds a child.
long end_of_tag(Html &h, const uint8_t *gt) {
  scan_ctx_t *ctx = h.ctx;
  // Copied first, because the mask below clears the flags that the choice depends on.
  const uint64_t f = ctx->flags;
  ctx->flags &= ~HTML_TAG_MASK;
  // Tested before the raw-text flag, since a style element sets both.
  if (f & HTML_F_STYLE_ELEMENT) {
    ctx->state = 9;
    markup::fresh_child(ctx);
  } else if (f & HTML_F_RAW_TEXT) {
    ctx->state = 9;
    markup::free_child(ctx);
  } else {
    ctx->state = 0;
    if (f & HTML_F_XSL_ATTRIBUTE) {
      ctx->flags |= HTML_F_XSL_ATTR_TEXT;
      if (scan_ctx_t *c = markup::fresh_child(ctx)) c->flags |= SCAN_F_ALL_FORKS;
    } else {
      markup::free_child(ctx);
    }
  }
  return h.at(gt + h.us, -1);
}

// Goes back to looking for the next attribute. The child goes with the value it scanned, so
// nothing carries over into the next one. Callers that pass p itself leave that character to be
// read again as the start of a name.
long end_of_attribute(Html &h, const uint8_t *p) {
  h.ctx->state = 2;
  h.ctx->flags &= ~HTML_ATTR_MASK;
  markup::free_child(h.ctx);
  return h.at(p, -1);
}

// The collected xml-stylesheet reference as NUL-terminated 8-bit text
// (owned by the caller), or null when it cannot be had.
char *collected_reference(const scan_ctx_t *ctx, unsigned enc) {
  const size_t n = ctx->collected ? ctx->collected_len : 0;
  char *ref = static_cast<char *>(sap_malloc(n + 1));
  if (!ref) return nullptr;
  size_t out = n;
  // One byte more than n was allocated, so the NUL still fits when the text fills all n. A
  // conversion that stops early gives null, as part of a reference could name something else.
  if (n && enc != BT_ENC_8BIT) {
    size_t used = bt_convert(reinterpret_cast<const uint8_t *>(ctx->collected), n, enc,
                             reinterpret_cast<uint8_t *>(ref), &out, BT_ENC_8BIT);
    if (used != n) {
      sap_free(ref);
      return nullptr;
    }
  } else if (n) {
    memcpy(ref, ctx->collected, n);
  }
  ref[out] = 0;
  return ref;
}

// The XSLT hook: the document's name and its xml-stylesheet reference ("#":
// the document is its own style sheet) go to the transform, whose output
// the two sinks scan in a child of this context. The default transform
// does nothing, so nothing the document names is opened or fetched.
// Returns 1 when the output holds active content; the bits are cleared.
long xslt_hook(Html &h) {
  scan_ctx_t *ctx = h.ctx;
  long verdict = 0;
  if (char *ref = collected_reference(ctx, h.enc)) {
    const char *name = ctx->root->name;
    // A document that is its own style sheet is passed by name on both sides. Without a name, or
    // with an empty reference, there is nothing to transform.
    const char *reference = strcmp(ref, "#") == 0 ? name : ref;
    if (name && reference && *reference && strcmp(reference, "#") != 0) {
      if (scan_ctx_t *child = scan_new_ctx(ctx, SCAN_CHILD_SIZE, 0)) {
        // Read without the driver: it takes the forked paths.
        child->flags |= SCAN_F_ALL_FORKS;
        xslt_sink_t sink = {child, h.enc};
        int rc = sapscan_xslt_transform(name, reference, &sink, scan_html_xslt_result, scan_html_xslt_result_final);
        if (sapscan_log_on(5))
          SAP_LOG(5, "[%d:%d]:xslt_transform(%s,%s) = %d: found %d @%jd/%jd\n", ctx->kind, ctx->depth, name, reference,
                  rc, (child->flags & SCAN_F_XSLT_FOUND) ? 1 : 0, static_cast<intmax_t>(scan_abs(ctx, h.cur)),
                  static_cast<intmax_t>(ctx->total));
        // A finding counts only when the transform itself succeeded.
        if (rc == 0 && (child->flags & SCAN_F_XSLT_FOUND)) verdict = 1;
        scan_free_ctx(child);
      }
    }
    sap_free(ref);
  }
  // Cleared even when nothing ran. state_data calls the hook at the next '<' while one of these
  // bits is set, so this keeps it to one run per xsl:attribute content.
  ctx->flags &= ~(HTML_F_XSL_ATTR_SRCDOC | HTML_F_XSL_ATTR_URI | HTML_F_XSL_ATTR_TEXT);
  return verdict;
}

// Reads text up to the next '<' and decides what starts there. The order matters: the fork
// requests come first, text owed to an xsl:attribute child is delivered before the markup is
// looked at, keywords are tried next, and only then the single character after the '<'.
long state_data(Html &h) {
  scan_ctx_t *ctx = h.ctx;
  const unsigned us = h.us;
  // Nothing is consumed here, so one of the two UTF-7 flags has to be set before the next call, or
  // the same request would be made again. Deeper streams do not ask.
  if ((ctx->flags & HTML_F_UTF7_CHARSET) && !(ctx->flags & (SCAN_F_UTF7 | SCAN_F_FORK_UTF7)) &&
      (ctx->depth == 0 || (ctx->depth == 1 && h.right())))
    return h.at(h.cur, -7);
  const uint8_t *lt = find_lt(h.cur, h.end, h.enc);
  const bool found = lt < h.end;
  size_t text = static_cast<size_t>(lt - h.cur), accepted = text;
  const uint64_t xsl = ctx->flags & (HTML_F_XSL_ATTR_TEXT | HTML_F_XSL_ATTR_SRCDOC | HTML_F_XSL_ATTR_URI);
  if ((xsl & HTML_F_XSL_ATTR_TEXT) && (xsl & (HTML_F_XSL_ATTR_SRCDOC | HTML_F_XSL_ATTR_URI)) && ctx->child) {
    long v = 0;
    // The '<' ends the text, so the child must decide on what it has instead of waiting for more.
    if (found) ctx->child->flags |= SCAN_F_EOF;
    if (xsl & HTML_F_XSL_ATTR_SRCDOC)
      accepted = scan_next_buf(ctx->child, pre_scan_html_decode, scan_html_buf_for_active_content, h.cur, text, h.enc,
                               static_cast<int>(h.enc), found ? 1 : 0, &v);
    else
      accepted = scan_next_buf(ctx->child, pre_scan_html_decode, scan_uri_buf_for_active_content, h.cur, text, h.enc,
                               static_cast<int>(h.enc), 2 | (found ? 1 : 0), &v);
    if (v > 0) return h.at(h.cur, v);
  }
  // Without a '<' the position moves only over what the child accepted, so the rest is offered
  // again together with the next input.
  if (!found) return h.at(h.cur + (accepted < text ? accepted : text), 0);
  markup::free_child(ctx);
  // The outermost context does not read past its first '<' until the server fork flag is set.
  if (ctx->depth == 0 && !(ctx->flags & SCAN_F_FORK_SERVER)) return h.at(lt, -2);

  bool undecided = false;
  const bt_str_t *e = h.set(&bt_gstrs_html_script_tags[h.enc], lt, &undecided);
  if (undecided) return h.at(lt, 0);
  int token = e ? e->token : 0;
  const uint8_t *after = e ? lt + e->len : lt;
  // A keyword counts only as a whole name, so the character after it is needed; tokens 12 to 15
  // are complete in themselves. NUL and VT are the cases read two ways: a right context takes them
  // as the end of the name, IE mode as part of it, and a context with neither flag asks for the
  // fork.
  if (e && !(token >= 12 && token <= 15)) {
    if (!h.has(after)) return h.at(lt, 0);
    uint32_t c = h.u(after);
    bool whole;
    if (!h.right()) {
      if (is_blank(c) || c == '/' || c == '>') {
        whole = true;
      } else if (h.nul_vt(c)) {
        if (!h.iemode()) return h.at(lt, -3);
        whole = false;
      } else {
        whole = false;
      }
    } else {
      whole = is_blank(c) || c == '\v' || c == '/' || c == '>' || c == 0;
    }
    if (!whole) token = 0;
  }
  // The content has ended in the regular way, so the bits are dropped here and the hook below is
  // not run for it.
  if (token == 47) {
    // The end of xsl:attribute ends what its content fed.
    ctx->flags &= ~(HTML_F_XSL_ATTR_SRCDOC | HTML_F_XSL_ATTR_URI | HTML_F_XSL_ATTR_TEXT);
    markup::free_child(ctx);
    ctx->state = 1;
    return h.at(after, -1);
  }
  // Any other markup inside the content hands the collected reference to the transform first, and
  // a finding there wins over whatever this '<' starts.
  if (ctx->flags & (HTML_F_XSL_ATTR_SRCDOC | HTML_F_XSL_ATTR_URI | HTML_F_XSL_ATTR_TEXT)) {
    if (long v = xslt_hook(h)) return h.at(lt, v);
  }

  switch (token) {
    case 0:
      break;
    case 1:
      ctx->elem_token = 1;
      // Outside a skipped block the tag alone is the finding. Inside one, block_token is set and
      // the element is read over as raw text, up to its own end tag.
      if (ctx->block_token == 0) return h.at(lt, 1);
      ctx->flags |= HTML_F_RAW_TEXT;
      ctx->state = 2;
      return h.at(after, -1);
    case 2:
    case 3:
    case 4:
      if (ctx->block_token == 0) return h.at(lt, token);
      ctx->state = 1;
      return h.at(after, -1);
    case 11:
      ctx->flags |= HTML_F_STYLESHEET_PI;
      ctx->state = 2;
      return h.at(after, -1);
    case 12:
      if (ctx->kind == SCAN_KIND_COMMENT) {
        ctx->state = 8;
        return h.at(lt + us, -1);
      }
      // The comment may turn out to be left open, so a fork reads its content as markup while this
      // stream looks for the end. Deeper streams do not ask, which bounds the number of forks.
      if (!(ctx->flags & SCAN_F_FORK_COMMENT) && (ctx->depth == 0 || (ctx->depth == 1 && h.right())))
        return h.at(lt, -6);
      ctx->state = 7;
      return h.at(after, -1);
    case 13:
      if (h.right()) {
        // A cond-hidden stream reads a nested block as shown itself, as its
        // fork would: a fork per level would chain up to the tree's limit.
        if (ctx->kind == SCAN_KIND_COND_HIDDEN) {
          ctx->state = 8;
          return h.at(after, -1);
        }
        // Set before the request, so this stream goes on reading the block as a comment whether or
        // not it still has to ask for the fork.
        ctx->state = 7;
        return h.at(after, (ctx->flags & SCAN_F_FORK_COND_HIDDEN) ? -1 : -4);
      }
      if (h.iemode()) {
        ctx->state = 7;
        return h.at(after, -1);
      }
      return h.at(lt, -3);
    case 14:
      if (h.right()) {
        // Likewise a cond-reveal stream passes over a nested block itself.
        if (ctx->kind == SCAN_KIND_COND_REVEAL) {
          ctx->state = 8;
          ctx->flags |= HTML_F_COND_REVEAL;
          return h.at(after, -1);
        }
        ctx->state = 1;
        return h.at(after, (ctx->flags & SCAN_F_FORK_COND_REVEAL) ? -1 : -5);
      }
      if (!h.iemode()) return h.at(lt, -3);
      ctx->state = 8;
      return h.at(after, -1);
    case 15:
      // A cond-hidden stream reads the block up to here; its parent reads on.
      if (ctx->flags & HTML_F_COND_HIDDEN) ctx->flags |= SCAN_F_DONE;
      ctx->state = 0;
      return h.at(after, -1);
    case 16:
    case 32:
    case 33:
      ctx->state = 2;
      // A stream with the ignored flag reads the content as markup and only notes which block it
      // is in. The first opener is kept, so a different block nested inside does not replace it.
      if (ctx->flags & SCAN_F_IGNORED) {
        if (ctx->block_token == 0) ctx->block_token = token;
      } else {
        ctx->flags |= HTML_F_RAW_TEXT | (token == 16 ? HTML_F_IFRAME : 0);
        ctx->elem_token = token;
      }
      return h.at(after, -1);
    case 26:
      ctx->flags |= HTML_F_XSL_ELEMENT;
      ctx->state = 2;
      return h.at(after, -1);
    case 27:
      ctx->flags |= HTML_F_XSL_ATTRIBUTE;
      ctx->state = 2;
      return h.at(after, -1);
    case 29:
    case 30:
    case 31:
      ctx->state = 2;
      ctx->flags |= HTML_F_RAW_TEXT | (token == 30 ? HTML_F_STYLE_ELEMENT : 0);
      ctx->elem_token = token;
      return h.at(after, -1);
    case 34:
      ctx->flags |= HTML_F_META;
      ctx->state = 2;
      return h.at(after, -1);
    case 43:
    case 44:
    case 45: {
      static const int opener[3] = {16, 32, 33};
      // Only the end tag that belongs to the noted opener ends the block: 43 closes 16, 44 closes
      // 32 and 45 closes 33.
      if (ctx->block_token == opener[token - 43]) ctx->block_token = 0;
      ctx->state = 2;
      return h.at(after, -1);
    }
    case 48:
    case 49:
      ctx->state = 1;
      return h.at(after, -1);
    default:
      break;
  }
  // No keyword: the character after the '<' decides.
  if (!h.has(lt + us)) return h.at(lt, 0);
  uint32_t c = h.u(lt + us);
  if (!h.right()) {
    // A NUL after '<' is dropped by some readers and kept by others. IE mode takes the '<' as
    // text; a context with neither flag asks for the fork.
    if (c == 0) {
      if (!h.iemode()) return h.at(lt, -3);
      ctx->state = 0;
      return h.at(lt + us, -1);
    }
    if (is_letter(c)) {
      ctx->state = 1;
      return h.at(lt + us, -1);
    }
    if (c == '/') {
      // "</" needs one character more. With a letter it is an end tag; anything else, as in "</
      // x>", is treated like "<!" and runs to the next '>'.
      if (!h.has(lt + 2 * us)) return h.at(lt, 0);
      if (is_letter(h.u(lt + 2 * us))) {
        ctx->state = 1;
        return h.at(lt + us, -1);
      }
      c = '!';
    }
    if (c == '!' || c == '?') {
      if (!h.iemode()) return h.at(lt, -3);
      ctx->state = 8;
      return h.at(lt + us, -1);
    }
    ctx->state = 0;
    return h.at(lt + us, -1);
  }
  // A right context does not ask here: each of these characters opens a tag, and after anything
  // else the '<' was just text.
  ctx->state = (is_letter(c) || c == '/' || c == '!' || c == '?') ? 1 : 0;
  return h.at(lt + us, -1);
}

// Names are not kept, so a buffer without a stop character is consumed whole and the state stays.
// When the '/' of an end tag comes first, the name ends at once and the rest is read in state 2.
long state_tag_name(Html &h) {
  const uint8_t *p = markup::find_any(h.cur, h.end, h.enc, kTagNameStops, sizeof kTagNameStops);
  if (p >= h.end) return h.at(h.end, 0);
  uint32_t c = h.u(p);
  if (c == '>') return end_of_tag(h, p);
  if (h.nul_vt(c) && !h.right()) {
    if (!h.iemode()) return h.at(p, -3);
    return h.at(p + h.us, -1);
  }
  h.ctx->state = 2;
  return h.at(p + h.us, -1);
}

// Finds the start of the next attribute and looks its name up. Names starting with 'o' are
// compared only with the event handlers, the others with the attributes whose values matter. Other
// names go to state 3, which skips them.
long state_elem(Html &h) {
  scan_ctx_t *ctx = h.ctx;
  const unsigned us = h.us;
  const uint8_t *p = h.cur;
  while (h.has(p) && (h.blank(h.u(p)) || h.u(p) == '/')) p += us;
  if (!h.has(p)) return h.at(h.end, 0);
  uint32_t c = h.u(p);
  // A '=' with no name before it reads two ways: a right context expects a value next, IE mode
  // lets it begin an attribute name.
  if (c == '=') {
    if (h.right()) {
      ctx->state = 5;
      return h.at(p + us, -1);
    }
    if (!h.iemode()) return h.at(p, -3);
    ctx->state = 3;
    return h.at(p + us, -1);
  }
  if (c == '>') return end_of_tag(h, p);
  bool undecided = false;
  auto ends_name = [&](uint32_t d) { return is_blank(d) || d == '/' || d == '=' || d == '>' || d == '\v' || d == 0; };
  if (c == 'o' || c == 'O') {
    const bt_str_t *e = h.set(&bt_gstrs_html_event_tags[h.enc], p, &undecided);
    if (undecided) return h.at(p, 0);
    ctx->state = 3;
    if (!e) return h.at(p + us, -1);
    const uint8_t *after = p + e->len;
    if (!h.has(after)) {
      // State 3 was set above and has to be taken back, or the rest of the name would be skipped
      // on the next call without being looked up.
      ctx->state = 2;
      return h.at(p, 0);
    }
    // The complete handler name is the finding, whatever its value. A longer name that merely
    // begins like one is passed over.
    if (ends_name(h.u(after))) return h.at(after, 10);
    return h.at(p + us, -1);
  }
  if (h.nul_vt(c) && !h.right() && !h.iemode()) return h.at(p, -3);
  const bt_str_t *e = h.set(&bt_gstrs_html_attr_tags[h.enc], p, &undecided);
  if (undecided) return h.at(p, 0);
  if (!e) {
    ctx->state = 3;
    return h.at(p + us, -1);
  }
  const uint8_t *after = p + e->len;
  // Comes before the state is changed, so waiting here needs no repair.
  if (!h.has(after)) return h.at(p, 0);
  ctx->state = 3;
  if (!ends_name(h.u(after))) return h.at(p + us, -1);
  switch (e->token) {
    case 17:
      // Tied to its element: srcdoc matters only on an iframe, just as charset below matters only
      // in a meta tag.
      if (ctx->flags & HTML_F_IFRAME) ctx->flags |= HTML_F_ATTR_SRCDOC;
      break;
    case 18:
      ctx->flags |= HTML_F_ATTR_URI;
      // Only the first reference is collected; once something is held, a later href does not add
      // to it.
      if ((ctx->flags & HTML_F_STYLESHEET_PI) && ctx->collected_len == 0) ctx->flags |= HTML_F_COLLECT_HREF;
      break;
    case 28:
      if (ctx->flags & (HTML_F_XSL_ELEMENT | HTML_F_XSL_ATTRIBUTE)) ctx->flags |= HTML_F_ATTR_XSL_NAME;
      break;
    case 35:
      ctx->flags |= HTML_F_ATTR_CONTENT;
      break;
    case 36:
      if (ctx->flags & HTML_F_META) ctx->flags |= HTML_F_ATTR_CHARSET;
      break;
    case 40:
      ctx->flags |= HTML_F_ATTR_STYLE;
      break;
    default:
      break;
  }
  return h.at(after, -1);
}

// Skips the rest of a name. '=' leads to the value, a blank to state 4, which still accepts a '='
// later, and '/' ends the attribute without one.
long state_attr_name(Html &h) {
  const uint8_t *p = markup::find_any(h.cur, h.end, h.enc, kAttrNameStops, sizeof kAttrNameStops);
  if (p >= h.end) return h.at(h.end, 0);
  uint32_t c = h.u(p);
  if (c == '=') {
    h.ctx->state = 5;
    return h.at(p + h.us, -1);
  }
  if (c == '>') return end_of_tag(h, p);
  if (c == '/') return end_of_attribute(h, p + h.us);
  if (h.nul_vt(c) && !h.right()) {
    if (!h.iemode()) return h.at(p, -3);
    return h.at(p + h.us, -1);
  }
  h.ctx->state = 4;
  return h.at(p + h.us, -1);
}

long state_attr_space_equal(Html &h) {
  const uint8_t *p = h.cur;
  while (h.has(p) && h.blank(h.u(p))) p += h.us;
  if (!h.has(p)) return h.at(h.end, 0);
  uint32_t c = h.u(p);
  if (c == '=') {
    h.ctx->state = 5;
    return h.at(p + h.us, -1);
  }
  if (c == '>') return end_of_tag(h, p);
  if (c == '/') return end_of_attribute(h, p + h.us);
  if (h.nul_vt(c) && !h.right() && !h.iemode()) return h.at(p, -3);
  // Another name starts here, so the attribute had no value; the character is not consumed and
  // state 2 reads it.
  return end_of_attribute(h, p);
}

// Settles how the value is delimited before any of it is read. An unquoted value begins with the
// character just seen, so that one is not consumed, whereas an opening quote is.
long state_attr_equal_space(Html &h) {
  scan_ctx_t *ctx = h.ctx;
  const uint8_t *p = h.cur;
  while (h.has(p) && h.blank(h.u(p))) p += h.us;
  if (!h.has(p)) return h.at(h.end, 0);
  uint32_t c = h.u(p);
  auto open_value = [&](uint64_t quote, const uint8_t *next) {
    ctx->flags |= quote;
    ctx->state = 6;
    if (interesting(ctx->flags)) {
      scan_ctx_t *child = markup::fresh_child(ctx);
      // The child runs inside this scanner without the driver, so it cannot have forks made and
      // takes the forked paths itself.
      if (child && (ctx->flags & HTML_F_ATTR_SRCDOC)) child->flags |= SCAN_F_ALL_FORKS;
    }
    // A quote may be left open, and then the text behind it would read as markup; a fork looks
    // into that unless one has been made.
    if (quote && !(ctx->flags & SCAN_F_FORK_QUOTE)) return h.at(next, -10);
    return h.at(next, -1);
  };
  if (c == '"') return open_value(HTML_F_DQUOTE, p + h.us);
  if (c == '\'') return open_value(HTML_F_SQUOTE, p + h.us);
  if (c == '>') return end_of_tag(h, p);
  // A right context takes the backquote as a quote, IE mode as the first character of an unquoted
  // value; otherwise the fork is needed to follow both.
  if (c == '`') {
    if (h.right()) return open_value(HTML_F_BQUOTE, p + h.us);
    if (h.iemode()) return open_value(0, p);
    return h.at(p, -3);
  }
  if (h.nul_vt(c) && !h.right() && !h.iemode()) return h.at(p, -3);
  return open_value(0, p);
}

// Finds the end of the value within the buffer, feeds what lies before it to the child scanner
// that suits the attribute, and moves on only over what that child accepted. The flags are tested
// in a fixed order, so with several set the first one, srcdoc, wins.
long state_attr_value(Html &h) {
  scan_ctx_t *ctx = h.ctx;
  const unsigned us = h.us;
  const uint64_t f = ctx->flags;
  const bool quoted = (f & (HTML_F_SQUOTE | HTML_F_DQUOTE | HTML_F_BQUOTE)) != 0;
  const uint8_t *p = h.cur;
  for (; h.has(p); p += us) {
    uint32_t c = h.u(p);
    if (quoted) {
      uint32_t q = (f & HTML_F_SQUOTE) ? '\'' : (f & HTML_F_DQUOTE) ? '"' : '`';
      if (c == q || (c == 0 && !h.iemode())) break;
    } else if (h.right()) {
      if (c == '>' || is_blank(c) || c == 0 || c == '\v') break;
    } else if (c == '>' || is_blank(c) || (h.nul_vt(c) && !h.iemode())) {
      break;
    }
  }
  const bool complete = h.has(p);
  // Asked before the child sees anything, and from the start of this piece, so both readings begin
  // with the same bytes.
  if (complete && !h.right() && !h.iemode() && h.nul_vt(h.u(p))) return h.at(h.cur, -3);
  if (complete) {
    // The closing delimiter has been seen, so the reading that assumed an open quote is over and
    // its stored verdict is dropped.
    if (ctx->flags & SCAN_F_FORK_QUOTE) scan_mark_fork_done(ctx, SCAN_KIND_QUOTE);
    ctx->quote_verdict = 0;
  }
  const size_t n = static_cast<size_t>(p - h.cur);
  size_t accepted = n;
  long v = 0;
  scan_ctx_t *c = ctx->child;
  const unsigned fin = complete ? 1 : 0;
  if (c && interesting(ctx->flags)) {
    // Set before feeding, so the child decides on a keyword that ends with the value.
    if (complete) c->flags |= SCAN_F_EOF;
    if (f & HTML_F_ATTR_SRCDOC) {
      accepted = scan_next_buf(c, pre_scan_html_decode, scan_html_buf_for_active_content, h.cur, n, h.enc,
                               static_cast<int>(h.enc), fin, &v);
    } else if (f & HTML_F_ATTR_URI) {
      if (f & HTML_F_STYLESHEET_PI) c->flags |= URI_F_STYLESHEET;
      if (f & HTML_F_COLLECT_HREF) c->flags |= SCAN_F_COLLECT;
      accepted = scan_next_buf(c, pre_scan_html_decode, scan_uri_buf_for_active_content, h.cur, n, h.enc,
                               static_cast<int>(h.enc), 2 | fin, &v);
    } else if (f & HTML_F_ATTR_CONTENT) {
      accepted = scan_next_buf(c, pre_scan_html_decode, scan_meta_content_buf_for_active_content, h.cur, n, h.enc,
                               static_cast<int>(h.enc), 2 | fin, &v);
    } else if (f & HTML_F_ATTR_STYLE) {
      accepted = scan_next_buf(c, pre_scan_css, scan_css_buf_for_active_content, h.cur, n, h.enc,
                               static_cast<int>(h.enc), 2 | fin, &v);
    } else if (f & (HTML_F_ATTR_XSL_NAME | HTML_F_ATTR_CHARSET)) {
      const bool charset = !(f & HTML_F_ATTR_XSL_NAME);
      // Tells the value reader what to look for: 1 for the name of an xsl element, 2 for that of
      // an xsl:attribute, 3 for a charset.
      const uint32_t st = charset ? 3 : (f & HTML_F_XSL_ELEMENT) ? 1 : 2;
      c->state = st;
      accepted = scan_next_buf(c, pre_scan_html_decode, scan_attr_value_buf_for_active_content, h.cur, n, h.enc,
                               static_cast<int>(h.enc), fin, &v);
      if (st == 2)
        ctx->flags = (ctx->flags & ~(HTML_F_XSL_ATTR_SRCDOC | HTML_F_XSL_ATTR_URI)) |
                     (c->flags & (XSL_F_SRCDOC | XSL_F_URI));
      // The reader has finished, so the flag is dropped and later pieces of this value are not
      // given to it.
      if (c->state == 0) ctx->flags &= ~(charset ? HTML_F_ATTR_CHARSET : HTML_F_ATTR_XSL_NAME);
    }
  }
  if (v > 0) return h.at(h.cur, v);
  if (complete || accepted >= n) {
    if (!complete) return h.at(h.end, 0);
    // Without quotes the '>' ends the value and the tag at once; a quote or blank is stepped over
    // instead.
    if (h.u(p) == '>') return end_of_tag(h, p);
    return end_of_attribute(h, p + us);
  }
  return h.at(h.cur + accepted, 0);
}

// Reads a comment up to "-->". "--!>" also ends it in IE mode but not in a right context. Any
// other '>' is part of the comment, and the state stays.
long state_ml_comment(Html &h) {
  scan_ctx_t *ctx = h.ctx;
  const unsigned us = h.us;
  // A NUL matters only while neither reading has been chosen; afterwards it is ordinary comment
  // text.
  const bool stop_nul = !h.right() && !h.iemode();
  const uint8_t *p = markup::find_any(h.cur, h.end, h.enc, kCommentStops, stop_nul ? 2 : 1);
  if (p >= h.end) return h.at(h.end, 0);
  if (h.u(p) == 0) return h.at(h.cur, -3);
  // The dashes may have been consumed by an earlier call, so the look-back starts from base and
  // not from cur.
  if (p >= h.base + 3 * us) {
    if (h.reads_before(p, "--!>")) {
      if (h.right()) return h.at(p + us, -1);
      if (!h.iemode()) return h.at(h.cur, -3);
      ctx->state = 0;
      return h.at(p + us, -1);
    }
    if (h.reads_before(p, "-->")) {
      if (ctx->flags & SCAN_F_FORK_COMMENT) scan_mark_fork_done(ctx, SCAN_KIND_COMMENT);
      ctx->state = 0;
      // The comment is closed after all, so a verdict held for the case that it stays open no
      // longer applies.
      ctx->comment_verdict = 0;
      return h.at(p + us, -1);
    }
  }
  return h.at(p + us, -1);
}

// Reads a declaration or bogus comment, which ends at the first '>' whatever stands before it.
long state_sl_comment(Html &h) {
  // The open-comment stream begins at the "<!--" that opened it: it reads
  // what follows the opener as markup.
  if (h.ctx->kind == SCAN_KIND_COMMENT && h.has(h.cur) && h.u(h.cur) == '<') {
    // All four characters are needed to recognise the opener, so a shorter rest waits.
    if (!h.has(h.cur, 4)) return h.at(h.cur, 0);
    if (h.u(h.cur + h.us) == '!' && h.u(h.cur + 2 * h.us) == '-' && h.u(h.cur + 3 * h.us) == '-') {
      h.ctx->state = 0;
      return h.at(h.cur + 4 * h.us, -1);
    }
  }
  const uint8_t *p = markup::find_any(h.cur, h.end, h.enc, ">", 1);
  if (p >= h.end) return h.at(h.end, 0);
  if (h.ctx->flags & HTML_F_COND_REVEAL) {
    // Used once: the flag sends this one block to state 10 and must not affect the next
    // declaration.
    h.ctx->flags &= ~HTML_F_COND_REVEAL;
    h.ctx->state = 10;
  } else {
    h.ctx->state = 0;
  }
  // The '>' is left in place; the states that follow search for their own markers and pass over it
  // as text.
  return h.at(p, -1);
}

// Works in two steps. First r and t are set: what was met, and how many bytes belong to it. Then
// the style child gets those t bytes, and only afterwards is r acted on, so a finding in the CSS
// comes before any fork or state change.
long state_pcdata(Html &h) {
  scan_ctx_t *ctx = h.ctx;
  const unsigned us = h.us;
  const bool raw_comment = (ctx->flags & HTML_F_RAW_COMMENT) != 0;
  const bool stop_nul = !h.right() && !h.iemode();
  char stops[3];
  size_t ns = 0;
  stops[ns++] = '<';
  // Inside a comment in raw text '>' may complete "-->"; elsewhere it means nothing here.
  if (raw_comment) stops[ns++] = '>';
  if (stop_nul) stops[ns++] = 0;
  const uint8_t *p = markup::find_any(h.cur, h.end, h.enc, stops, ns);
  size_t t;
  long r;
  if (p >= h.end) {
    t = static_cast<size_t>(h.end - h.cur);
    r = 0;
  } else {
    uint32_t c = h.u(p);
    if (c == '<') {
      bool undecided = false;
      const bt_str_t *e = h.set(&bt_gstrs_html_pcdata_end_tags[h.enc], p, &undecided);
      if (undecided) {
        t = static_cast<size_t>(p - h.cur);
        r = 0;
      } else if (e && e->token == ctx->elem_token) {
        // The element's own end tag inside a comment reads two ways: it closes the element or it
        // is comment text. This stream asks once for the fork, which takes the second reading, and
        // then closes the element itself.
        if (raw_comment && !(ctx->flags & SCAN_F_FORK_PCDATA) && ctx->kind != SCAN_KIND_PCDATA) {
          r = -8;
          t = static_cast<size_t>(p - h.cur);
        } else {
          r = e->token;
          t = static_cast<size_t>(p + e->len - h.cur);
        }
      } else if ((ctx->elem_token == 16 || ctx->elem_token == 32 || ctx->elem_token == 33) &&
                 !(ctx->flags & (SCAN_F_IGNORED | SCAN_F_FORK_IGNORED))) {
        r = -9;
        t = static_cast<size_t>(p - h.cur);
      } else if (e) {
        r = e->token;
        t = static_cast<size_t>(p + e->len - h.cur);
      } else {
        r = -1;
        t = static_cast<size_t>(p + us - h.cur);
      }
    } else if (c == '>') {
      r = (p >= h.base + 2 * us && h.reads_before(p, "-->")) ? 46 : -1;
      t = static_cast<size_t>(p + us - h.cur);
    } else {
      r = -3;
      t = static_cast<size_t>(p - h.cur);
    }
  }
  if (ctx->elem_token == 30 && ctx->child) {
    long v = 0;
    if (r != 0) ctx->child->flags |= SCAN_F_EOF;
    size_t acc = scan_next_buf(ctx->child, pre_scan_css, scan_css_buf_for_active_content, h.cur, t, h.enc,
                               static_cast<int>(h.enc), 2 | (r != 0 ? 1 : 0), &v);
    if (v > 0) return h.at(h.cur, v);
    // What the CSS scan did not accept stays in the buffer and is offered again with more input.
    if (r == 0 && acc < t) return h.at(h.cur + acc, 0);
  }
  const uint8_t *next = h.cur + t;
  if (r < 0) return h.at(next, r);
  if (r > 0 && r == ctx->elem_token) {
    if (!(ctx->kind == SCAN_KIND_PCDATA && raw_comment)) {
      ctx->elem_token = 0;
      // The end tag's name has been consumed already, so reading goes on inside the tag and not in
      // state 1.
      ctx->state = 2;
      ctx->flags &= ~(HTML_F_RAW_TEXT | HTML_F_RAW_COMMENT);
      markup::free_child(ctx);
    }
    return h.at(next, -1);
  }
  if (r == 12) {
    ctx->flags |= HTML_F_RAW_COMMENT;
    return h.at(next, -1);
  }
  if (r == 46) {
    ctx->flags &= ~HTML_F_RAW_COMMENT;
    return h.at(next, -1);
  }
  // Waits only when nothing could be consumed. If text came before an undecided '<', that text is
  // reported as progress first, and the next call starts at the '<' with t at 0.
  if (t == 0) return h.at(h.cur, 0);
  return h.at(next, -1);
}

// Passes over everything up to the end marker of the block. Without a match the search result
// tells how far the input is done with, and the rest is looked at again.
long state_cond_reveal(Html &h) {
  scan_ctx_t *ctx = h.ctx;
  int matched = 0;
  const bt_str_t *m = &bt_str_html_cond_reveal_end[h.enc];
  size_t off = bt_str_search(m, h.cur, static_cast<size_t>(h.end - h.cur), h.enc, &matched);
  if (!matched) return h.at(h.cur + off, 0);
  // The stream may stop here only when its parent is back in plain text and neither of them is in
  // a skipped block; otherwise the two still read the input differently.
  if (ctx->parent && ctx->parent->state == 0 && ctx->parent->block_token == 0 && ctx->block_token == 0)
    ctx->flags |= SCAN_F_DONE;
  ctx->state = 0;
  ctx->elem_token = 0;
  ctx->flags &= ~HTML_F_RAW_TEXT;
  return h.at(h.cur + off + m->len, -1);
}

}  // namespace

// Performs one step and is called again from *io until the input is used up or something is found.
// All that has to survive between calls is in ctx, above all state, flags, elem_token and child. A
// null base means there is nothing to look back at, an odd last byte in UTF-16 is left for later,
// and an unknown state consumes the input without a finding.
extern "C" long scan_html_buf_for_active_content(scan_ctx_t *ctx, const uint8_t *base, const uint8_t *cur, size_t len,
                                                  const uint8_t **io, unsigned enc) {
  Html h{ctx, base ? base : cur, cur, cur + bt_whole_units(len, enc), enc, bt_unit_size(enc), io};
  switch (ctx->state) {
    case 0: return state_data(h);
    case 1: return state_tag_name(h);
    case 2: return state_elem(h);
    case 3: return state_attr_name(h);
    case 4: return state_attr_space_equal(h);
    case 5: return state_attr_equal_space(h);
    case 6: return state_attr_value(h);
    case 7: return state_ml_comment(h);
    case 8: return state_sl_comment(h);
    case 9: return state_pcdata(h);
    case 10: return state_cond_reveal(h);
    default: return h.at(h.end, 0);
  }
}
