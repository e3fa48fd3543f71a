/*
 * Supplies basic helpers to the filter compiler: checked allocation, maps to int whose lookups
 * give -1 for a missing key, attribute readers and error reporting. Messages pass through one
 * formatter, which prints them with line and context and stores them in the diagnostics record.
 * The if/else functions check clause order from state kept in the block and leave the code writing
 * to an emitter. That state carries over from then to else to end.
 */
#include "base.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

void zdx_nomem(void) {
  fprintf(stderr, "memory allocation failur\n");
  exit(1);
}

void *xrealloc(void *p, size_t n) {
  // A size of 0 is raised to 1, because realloc may return null for 0 bytes, which would pass for
  // exhausted memory.
  void *q = realloc(p, n ? n : 1);
  if (!q) zdx_nomem();
  return q;
}

int smap_add(smap &m, const char *key, int value) {
  try {
    return m.emplace(key, value).second ? 0 : -1;
  } catch (const std::bad_alloc &) {
    return -2;
  }
}

int smap_find(const smap &m, const char *key) {
  auto it = m.find(key);
  return it == m.end() ? -1 : it->second;
}

int smap_del(smap &m, const char *key) {
  auto it = m.find(key);
  if (it == m.end()) return -1;
  int v = it->second;
  m.erase(it);
  return v;
}

int imap_add(imap &m, int key, int value) {
  try {
    return m.emplace(key, value).second ? 0 : -1;
  } catch (const std::bad_alloc &) {
    fprintf(stderr, "malloc error");
    return -1;
  }
}

int imap_find(const imap &m, int key) {
  auto it = m.find(key);
  return it == m.end() ? -1 : it->second;
}

// ---------------------------------------------------------------- diagnostics

static void vdiag(zdx_diag *d, bool error, const char *fmt, va_list ap) {
  char msg[1024];
  vsnprintf(msg, sizeof msg, fmt, ap);
  const char *kind = error ? "error" : "note";
  int ln = d->parser ? int(XML_GetCurrentLineNumber(d->parser)) : 0;
  const zdx_erfu &c = d->erfu;
  // Filter context wins over apptype, and apptype over the general context, which is printed for
  // errors but not for notes.
  if (c.in_filter || !c.filter.empty())
    fprintf(stderr, "%d: %s: filter=\"%s\" rule=%d: %s\n", ln, kind, c.filter.c_str(), c.rule, msg);
  else if (!c.apptype.empty())
    fprintf(stderr, "%d: %s: apptype=\"%s\": %s\n", ln, kind, c.apptype.c_str(), msg);
  else if (error && !c.context.empty())
    fprintf(stderr, "%d: %s: context=\"%s\": %s\n", ln, kind, c.context.c_str(), msg);
  else
    fprintf(stderr, "%d: %s: %s\n", ln, kind, msg);
  d->diag.push_back(std::string(kind) + ": " + msg);
}

void errf(zdx_diag *d, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vdiag(d, true, fmt, ap);
  va_end(ap);
  d->errors++;
  if (d->errors > 10 && d->exit_on_limit) {
    fprintf(stderr, "exit after %d errs\n", d->errors);
    exit(1);
  }
}

void notef(zdx_diag *d, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vdiag(d, false, fmt, ap);
  va_end(ap);
}

// ---------------------------------------------------------------- attributes

int boolattr(const char *v) {
  if (!v) return 0;
  return !(strcasecmp(v, "false") == 0 || strcmp(v, "0") == 0);
}

long intattr(const char *v) { return v ? strtol(v, nullptr, 0) : 0; }

int hexval(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int getFirstItemFromIdList(const char *list) {
  if (!list) return -1;
  while (*list == ' ') list++;
  if (!*list || *list == ',') return -1;
  // strtol stops at the comma, so " 7,9" gives 7; text that is no number gives 0, not -1.
  return int(strtol(list, nullptr, 0));
}

int isIPv6(const char *addr) { return addr && strchr(addr, ':') != nullptr; }

int yj_bitarray_set_bit(uint32_t *bits, uint32_t n) {
  // For n = 37 this is bit 5 of word 1; the caller must supply at least n / 32 + 1 words.
  uint32_t m = 1u << (n % 32);
  int was = (bits[n / 32] & m) != 0;
  bits[n / 32] |= m;
  return was;
}

const char *zdx_attr(const char **attrs, const char *name) {
  if (!attrs) return nullptr;
  for (int i = 0; attrs[i]; i += 2)
    if (strcmp(attrs[i], name) == 0) return attrs[i + 1];
  return nullptr;
}

// ---------------------------------------------------------------- if blocks

zdx_block zdx_mkblock(int kind, int start, int then, int aux) {
  zdx_block b;
  b.kind = kind;
  b.start = start;
  b.then = then;
  b.aux = aux;
  return b;
}

void zdx_if_then(zdx_diag *d, zdx_block *b, zdx_if_emitter &e) {
  if (!b || b->kind != ZDX_BLK_IF) {
    errf(d, "<then/> not directly inside <if>");
    return;
  }
  // A value of 0 or more is a jump still waiting for its target; zdx_if_else resets it to -1, so
  // an elseif can take its own then.
  if (b->then >= 0) {
    errf(d, "misplaced <then/> clause");
    return;
  }
  b->then = e.then_clause(*b);
  b->aux |= ZDX_IF_THEN_SEEN;
}

void zdx_if_else(zdx_diag *d, zdx_block *b, bool is_else, zdx_if_emitter &e) {
  if (!b || b->kind != ZDX_BLK_IF) {
    errf(d, "else/elsif not directly inside <if>");
    return;
  }
  // An if block has to start with aux 0: the default of -1 has both flag bits set, and its first
  // else would be refused here.
  if (b->aux & ZDX_IF_ELSE_SEEN) {
    errf(d, "extraneous else clause");
    return;
  }
  if (b->then < 0) {
    errf(d, "else without preceding <then> clause");
    return;
  }
  // The closing jump is written first so that here() lies beyond it and a failed condition lands
  // on the next clause.
  e.close_clause(*b);
  e.point(b->then, e.here());
  b->then = -1;
  if (is_else) b->aux |= ZDX_IF_ELSE_SEEN;
}

void zdx_if_end(zdx_diag *d, zdx_block &b, zdx_if_emitter &e) {
  if (!(b.aux & ZDX_IF_THEN_SEEN)) errf(d, "missing <then> clause");
  e.end_block(b);
}
