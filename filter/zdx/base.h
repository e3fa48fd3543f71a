// Ground floor of the filter library: growable arrays, maps, diagnostics,
// attribute parsers and the if/then/else checks shared by rule code and type
// code. Everything else of the library builds on this file.
#ifndef ZDX_BASE_H
#define ZDX_BASE_H

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Ends the program when memory is exhausted.
[[noreturn]] void zdx_nomem(void);
void *xrealloc(void *p, size_t n);

// Room for one more element: capacity 4 on first use, then doubled; the new
// element is zeroed. Returns it.
template <typename T>
T &grow(std::vector<T> &v) {
  if (v.size() == v.capacity()) v.reserve(v.capacity() ? v.capacity() * 2 : 4);
  v.emplace_back();
  return v.back();
}

// Red-black maps.
typedef std::map<std::string, int> smap;
typedef std::map<int, int> imap;
int smap_add(smap &m, const char *key, int value);  // 0, -1 duplicate, -2 no memory
int smap_find(const smap &m, const char *key);      // -1 when absent
int smap_del(smap &m, const char *key);             // the value, or -1
int imap_add(imap &m, int key, int value);          // 0, -1 duplicate
int imap_find(const imap &m, int key);              // -1 when absent

// Error context: the innermost one present names a diagnostic.
struct zdx_erfu {
  bool in_filter = false;
  std::string filter;
  int rule = 0;
  std::string apptype;
  std::string context;
};

// What the diagnostics need of the parse state.
struct zdx_diag {
  XML_Parser parser = nullptr;  // gives the line number
  int errors = 0;
  zdx_erfu erfu;
  bool exit_on_limit = true;      // the eleventh error ends the program
  std::vector<std::string> diag;  // every message, "error: ..." or "note: ..."
};

// One line on standard error with the XML line number and the context.
void errf(zdx_diag *d, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void notef(zdx_diag *d, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Attribute and list parsers. A missing attribute (null) reads as 0.
int boolattr(const char *v);                   // 0 for "false" in any case or "0", else 1
long intattr(const char *v);                   // decimal, 0x hexadecimal, leading-0 octal
int hexval(int c);                             // the digit's value, -1 when not a hex digit
int getFirstItemFromIdList(const char *list);  // -1 for an empty list
int isIPv6(const char *addr);
int yj_bitarray_set_bit(uint32_t *bits, uint32_t n);  // whether it was set
// The value of an attribute of an expat list, or null.
const char *zdx_attr(const char **attrs, const char *name);

// A structured block of rule code or type code.
struct zdx_block {
  int kind;  // 37 if, 38 loop, 40 limit, 42 try, 44 catch, 46 token buffer, ...
  int start;
  int then;
  int aux = -1;
  std::vector<int> patches;  // entries to point past the block (choice cases)
};
zdx_block zdx_mkblock(int kind, int start, int then, int aux = -1);

enum { ZDX_BLK_IF = 37 };
enum { ZDX_IF_THEN_SEEN = 1, ZDX_IF_ELSE_SEEN = 2 };

// Writes the entries of an if block; the checks are zdx_if_*'s.
struct zdx_if_emitter {
  virtual ~zdx_if_emitter() {}
  // The conditional jump of <then/>; returns the entry to point at the
  // next clause.
  virtual int then_clause(zdx_block &b) = 0;
  // The jump to the block's end that closes a then clause.
  virtual void close_clause(zdx_block &b) = 0;
  // Where the next clause starts (the target of a pending then jump).
  virtual int here() = 0;
  virtual void point(int entry, int target) = 0;
  // The end of the block has been reached.
  virtual void end_block(zdx_block &b) = 0;
};
// <then/>, <else/> and <elseif/>/<elsif/> inside the block b (null when no
// block is open); the error texts are the same for both codes.
void zdx_if_then(zdx_diag *d, zdx_block *b, zdx_if_emitter &e);
void zdx_if_else(zdx_diag *d, zdx_block *b, bool is_else, zdx_if_emitter &e);
// </if> of the open if block b.
void zdx_if_end(zdx_diag *d, zdx_block &b, zdx_if_emitter &e);

#endif
