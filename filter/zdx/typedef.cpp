/*
 * Translates the elements inside a protocol type definition into a flat list of type-code entries.
 * Start handling appends entries and pushes a block for each construct that needs closing; end
 * handling pops the block and patches entries whose targets were unknown until then. Ops written
 * between elements get an exec entry of their own before the next element's entries are added.
 * Jumps to a block's end first name the block by its start index, so zdc_typedef_fixups has to run
 * after the blocks are closed.
 */
#include "typedef.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "bpstring.h"
#include "hpstring.h"
#include "rule_asm.h"

// The plug lookup stops at the first empty name, so new rows go above the last one.
const zdc_plug_t zdx_plugtab[] = {
    {"http:uri", 1},
    {"http:response", 2},
    {"http:header", 3},
    {"http:value", 4},
    {"http:post", 5},
    {"http:get", 6},
    {"http:method", 7},
    {"http:connect", 8},
    {"http:headers_end", 9},
    {"http:socks", 10},
    {"http:response_status_code", 11},
    {"", 0},
};

// These values serve twice: as the code of an emitted entry and as the kind of an open block.
// K_LOOP and K_IF blocks are pushed without emitting anything; their entries come with do and
// then.
enum {
  K_IF = 37,
  K_LOOP = 38,
  K_LIMIT = 40,
  K_TRY = 42,
  K_CATCH = 44,
  K_TOKBUF = 46,
  K_CHOICE = 20,
  K_CASE = 22,
  K_EXEC = 30,
};

// Noting the current op count here is what lets zdc_tc_close_code recognise ops added after the
// latest entry. Callers keep the returned index to patch the argument later.
int zdc_tc_add(zdx_pinfo *pi, uint32_t code, int32_t arg) {
  pi->typecode.push_back(zdc_typecode_t{code, arg});
  pi->last_type_ops = int(pi->ops.size());
  return int(pi->typecode.size()) - 1;
}

// With last_type_ops 5 and 8 ops present, the BREAKs land at 8 and 9, the exec entry gets argument
// 5, and code_start becomes 10. A second call then finds nothing new. An open exec (state 2) is
// left to zdc_typedef_end, which terminates it itself.
void zdc_tc_close_code(zdx_pinfo *pi) {
  if (pi->elstate != 1 || int(pi->ops.size()) <= pi->last_type_ops) return;
  // Read before zdc_tc_add, which moves last_type_ops past this code.
  int start = pi->last_type_ops;
  zdc_growops(pi);
  pi->ops.back().opcode = ZDC_OP_BREAK;
  zdc_growops(pi);
  pi->ops.back().opcode = ZDC_OP_BREAK;
  zdc_tc_add(pi, K_EXEC, start);
  pi->code_start = int(pi->ops.size());
}

namespace {

// If blocks of type code: code 37 for the test, code 35 jumps to the end.
struct tc_if_emitter : zdx_if_emitter {
  zdx_pinfo *pi;
  explicit tc_if_emitter(zdx_pinfo *p) : pi(p) {}
  // The block start is only a placeholder argument; point() later replaces it with the index to go
  // to when the test fails.
  int then_clause(zdx_block &b) override { return zdc_tc_add(pi, K_IF, b.start); }
  // The end of the whole if is not known yet, so the jump names the block and waits for the
  // fixups.
  void close_clause(zdx_block &b) override { zdc_tc_add(pi, 35, b.start); }
  int here() override { return int(pi->typecode.size()); }
  void point(int entry, int target) override { pi->typecode[size_t(entry)].arg = target; }
  // A test still recorded in b.then is aimed at the end. The end is stored in either case, because
  // the code 35 jumps of earlier clauses look it up.
  void end_block(zdx_block &b) override {
    if (b.then >= 0) point(b.then, here());
    pi->type_block_end[b.start] = here();
  }
};

}  // namespace

static zdc_block_t *top(zdx_pinfo *pi) { return pi->blocks.empty() ? nullptr : &pi->blocks.back(); }

static int typenum(zdx_pinfo *pi, const char *name) {
  auto it = pi->types.find(name ? name : "");
  return it == pi->types.end() ? -1 : it->second;
}

// Finds the innermost loop and counts the blocks opened inside it. For a while holding an if
// holding a limit, *left is 2 and the result is the while's index. Without a loop *left is not
// written, so test the result first.
static int loop_depth(zdx_pinfo *pi, int *left) {
  int n = 0;
  for (int k = int(pi->blocks.size()) - 1; k >= 0; k--) {
    if (pi->blocks[size_t(k)].kind == K_LOOP) {
      *left = n;
      return k;
    }
    n++;
  }
  return -1;
}

// The pool string starts with a length byte, followed by the pattern itself. When the string can't
// be stored, a zeroed record is still pushed, so the entry's index stays valid.
static void add_hp(zdx_pinfo *pi, const char *pat, bool nocase, bool hold) {
  int off = addprocstr(pi, pat);
  zdc_hp_t rec{};
  if (off >= 0) {
    int m = pi->pool[size_t(off)];
    hp_prep(&pi->pool[size_t(off) + 1], m, &rec, nocase ? 1 : 0);
    rec.w[ZDC_HP_STROFF] = off;
    rec.w[ZDC_HP_NOCASE] = nocase ? 1 : 0;
  }
  pi->hptab.push_back(rec);
  zdc_tc_add(pi, hold ? 8 : 7, int(pi->hptab.size()) - 1);
}

// Loose ops must get their exec entry before this element adds anything, or they would run after
// it instead of before it.
void parseTypedef(zdx_pinfo *pi, const char *name, const char **attrs) {
  processTextData(pi);
  zdc_tc_close_code(pi);
  auto A = [attrs](const char *n) { return zdx_attr(attrs, n); };
  std::string el = name;
  if (!pi->in_type) {
    errf(pi, "not in type def");
    return;
  }
  // An open exec holds only code, so its entry stays the last one until zdc_typedef_end deals with
  // it.
  if (pi->elstate == 2) {
    errf(pi, "unrecognised element");
    return;
  }
  if (el == "exec") {
    pi->exec_entry = zdc_tc_add(pi, K_EXEC, int(pi->ops.size()));
    pi->exec_start = int(pi->ops.size());
    pi->code_start = pi->exec_start;
    pi->elstate = 2;
  } else if (el == "string" || el == "str" || el == "istr") {
    const char *pat = A("pat");
    if (!pat) {
      errf(pi, "missing pat attribute");
      pat = "";
    }
    add_hp(pi, pat, el == "istr" || A("nocase"), A("hold") != nullptr);
  } else if (el == "dstring") {
    const char *reg = A("reg");
    int r = 0;
    if (!reg || isreg(pi, reg, &r) <= 0) {
      if (!reg) errf(pi, "missing <reg> for dstring");
    }
    zdc_tc_add(pi, A("nocase") ? 11 : 10, r);
    // The argument is -1 where add_hp puts a table index, since the string is held in a register
    // and there is no fixed pattern to prepare.
    zdc_tc_add(pi, A("hold") ? 8 : 7, -1);
    zdc_tc_add(pi, 12, 1);
  } else if (el == "regex") {
    // The first attribute's value is the expression, whatever that attribute is called.
    const char *e = attrs && attrs[0] ? attrs[1] : "";
    zdc_bpreg_t rec;
    memset(&rec, 0, sizeof rec);
    if (bpreg_compile(e, int(strlen(e)), &rec) < 0) errf(pi, "error in regexp");
    // Pushed even after a failed compile, so the index below refers to an existing record.
    pi->bptab.push_back(rec);
    zdc_tc_add(pi, 13, int(pi->bptab.size()) - 1);
  } else if (el == "limit") {
    const char *len = A("len");
    if (!len) errf(pi, "limit missing required len attribute");
    int at = zdc_tc_add(pi, K_LIMIT, intattr(len));
    pi->blocks.push_back(zdc_mkblock(K_LIMIT, at, -1));
  } else if (el == "bytescan") {
    int b = 0;
    if (const char *v = A("byte"))
      b = intattr(v);
    else if (const char *p = A("pat"))
      b = (unsigned char)p[0];
    if (b > 255 || b < 0) errf(pi, "byte scan out of range");
    zdc_tc_add(pi, 14, b);
  } else if (el == "munch") {
    const char *set = attrs && attrs[0] ? attrs[1] : nullptr;
    if (!set) {
      errf(pi, "missing munch set");
      set = "";
    }
    bool comp = set[0] == '^';
    int off = addprocstr(pi, comp ? set + 1 : set);
    zdc_byteset_t bs;
    // For "ab" the table is 0 except for 1 at both letters; for "^ab" it is 255 except for 0 at
    // both. Members are therefore nonzero rather than one fixed value.
    memset(bs.b, comp ? 255 : 0, 256);
    if (off >= 0)
      for (int k = 0; k < pi->pool[size_t(off)]; k++) bs.b[pi->pool[size_t(off) + 1 + size_t(k)]] = comp ? 0 : 1;
    pi->bytesets.push_back(bs);
    zdc_tc_add(pi, 15, int(pi->bytesets.size()) - 1);
  } else if (el == "be" || el == "bigendian") {
    pi->default_order = 3;
  } else if (el == "le" || el == "littleendian") {
    pi->default_order = 1;
  } else if (el == "int" || el == "int4" || el == "int2" || el == "byte") {
    if (el == "byte") {
      zdc_tc_add(pi, 0, 1);
    } else if (pi->default_order == 0) {
      errf(pi, "no preceeding default endian in type");
      zdc_tc_add(pi, 0, 0);
    } else {
      // Little endian (1) gives code 1 for int2 and 2 for the four-byte forms; big endian (3)
      // gives 3 and 4.
      zdc_tc_add(pi, uint32_t(pi->default_order + (el == "int2" ? 0 : 1)), 0);
    }
    const char *mn = A("min");
    const char *mx = A("max");
    if (mn && mx && intattr(mn) > intattr(mx)) errf(pi, "int constraint error min > max");
    // The bounds are separate entries placed after the value's own; either may be given alone, and
    // equal bounds are accepted.
    if (mn) zdc_tc_add(pi, 24, intattr(mn));
    if (mx) zdc_tc_add(pi, 25, intattr(mx));
  } else if (el == "peek") {
    zdc_tc_add(pi, 17, 1);
  } else if (el == "hex" || el == "dec" || el == "num") {
    int base = el == "hex" ? 16 : 10;
    if (const char *b = A("base")) base = intattr(b);
    if (base > 16 || base < 2) errf(pi, "unsupported base");
    zdc_tc_add(pi, 50, 0);
    zdc_tc_add(pi, 18, base);
  } else if (el == "blob") {
    zdc_tc_add(pi, 5, intattr(A("len")));
  } else if (el == "struct") {
    int t = typenum(pi, A("name"));
    if (t < 0) errf(pi, "struct name not found");
    zdc_tc_add(pi, 6, t);
  } else if (el == "try") {
    int at = zdc_tc_add(pi, K_TRY, 0);
    pi->blocks.push_back(zdc_mkblock(K_TRY, at, -1));
  } else if (el == "catch") {
    zdc_block_t *b = top(pi);
    // The try itself must be the innermost open block, and a then already set means it has its
    // catch.
    if (!b || b->kind != K_TRY || b->then >= 0) {
      errf(pi, "catch must be at top level inside try block");
      return;
    }
    // This jump takes a body that ended normally past the handler, so it has to precede the catch
    // entry. The try entry is then pointed at the catch.
    zdc_tc_add(pi, 35, b->start);
    b->then = zdc_tc_add(pi, K_CATCH, b->start);
    pi->typecode[size_t(b->start)].arg = b->then;
  } else if (el == "while") {
    // The start is the index of the first condition entry, which is where each new round and each
    // continue go.
    pi->blocks.push_back(zdc_mkblock(K_LOOP, int(pi->typecode.size()), -1));
  } else if (el == "do") {
    zdc_block_t *b = top(pi);
    if (!b || b->kind != K_LOOP) {
      errf(pi, "do must be inside while loop");
      return;
    }
    // The argument is filled in with the loop's end when the while closes.
    b->then = zdc_tc_add(pi, 38, 0);
  } else if (el == "continue" || el == "break") {
    int left = 0, k = loop_depth(pi, &left);
    if (k < 0) {
      errf(pi, "break/continue not within loop");
      return;
    }
    // Code 39 carries the number of blocks being left inside the loop; a jump standing directly in
    // the loop needs none.
    if (left) zdc_tc_add(pi, 39, left);
    int start = pi->blocks[size_t(k)].start;
    // The start of the loop is known, so continue gets a final code 36 jump. The end is not, so
    // break uses code 35 and is resolved by the fixups.
    if (el == "continue")
      zdc_tc_add(pi, 36, start);
    else
      zdc_tc_add(pi, 35, start);
  } else if (el == "if") {
    pi->blocks.push_back(zdc_mkblock(K_IF, int(pi->typecode.size()), -1, 0));
  } else if (el == "then") {
    tc_if_emitter e(pi);
    zdx_if_then(pi, top(pi), e);
  } else if (el == "else" || el == "elseif" || el == "elsif") {
    tc_if_emitter e(pi);
    zdx_if_else(pi, top(pi), el == "else", e);
  } else if (el == "loop") {
    // One index holds the open loop instead of the block stack, hence no nesting; rep uses it as
    // its target and frees it.
    if (pi->tc_loop_start >= 0) {
      errf(pi, "nested loop not allowed");
      return;
    }
    pi->tc_loop_start = zdc_tc_add(pi, 31, 0);
  } else if (el == "rep") {
    if (pi->tc_loop_start < 0) errf(pi, "no loop start defined for rep");
    zdc_tc_add(pi, 32, pi->tc_loop_start);
    pi->tc_loop_start = -1;
  } else if (el == "skip") {
    int lv = intattr(A("levels"));
    zdc_tc_add(pi, 27, lv);
    zdc_tc_add(pi, 28, lv);
  } else if (el == "scan" || el == "process") {
    zdc_tc_add(pi, A("break") ? 26 : 27, 0);
    if (el == "scan") {
      const char *t = A("tag");
      zdc_tc_add(pi, 29, t ? get_tag(pi, t) : 0);
    }
  } else if (el == "choice") {
    if (pi->in_choice) errf(pi, "choices can not be nested");
    int at = zdc_tc_add(pi, K_CHOICE, 0);
    pi->blocks.push_back(zdc_mkblock(K_CHOICE, at, -1));
    pi->in_choice = true;
  } else if (el == "case") {
    zdc_block_t *b = top(pi);
    // The choice must be innermost, so the previous case has to be closed before another opens.
    if (!b || b->kind != K_CHOICE) {
      errf(pi, "case can only be used inside a choice");
      return;
    }
    int at;
    if (A("default"))
      at = zdc_tc_add(pi, 23, 0);
    else
      at = zdc_tc_add(pi, K_CASE, intattr(A("val")));
    pi->blocks.push_back(zdc_mkblock(K_CASE, at, -1));
  } else if (el == "tokbuf") {
    int at = zdc_tc_add(pi, K_TOKBUF, 0);
    pi->blocks.push_back(zdc_mkblock(K_TOKBUF, at, -1));
  } else if (el == "tokclr") {
    zdc_tc_add(pi, 48, 0);
  } else if (el == "tok") {
    const char *set = A("pat") ? A("pat") : A("delim");
    if (!set) {
      errf(pi, "missing delim set");
      set = "";
    }
    // A new token starts with a clear entry unless cont or append asks to keep what was gathered.
    if (!A("cont") && !A("append")) zdc_tc_add(pi, 48, 0);
    int off = addprocstr(pi, set);
    zdc_tc_add(pi, 16, off < 0 ? 0 : off);
  } else if (el == "tokcmp") {
    const char *pat = A("pat");
    if (!pat) {
      errf(pi, "missing tokcmp pat");
      pat = "";
    }
    int off = addprocstr(pi, pat);
    zdc_tc_add(pi, 49, off < 0 ? 0 : off);
  } else if (el == "plug") {
    const char *p = A("plug");
    if (!p) {
      errf(pi, "missing plugin name");
      return;
    }
    // An unknown plug name only draws a note and adds no entry.
    for (const zdc_plug_t *t = zdx_plugtab; t->name[0]; t++)
      if (strcmp(t->name, p) == 0) {
        zdc_tc_add(pi, 51, t->number);
        return;
      }
    notef(pi, "plug name '%s' not known", p);
  } else if (el == "dbg") {
    const char *d = A("dbg");
    if (!d) {
      errf(pi, "missing dbg name");
      d = "";
    }
    zdc_tc_add(pi, 52, zdc_pool_addstr(pi, d));
  } else if (el == "t") {
    zdc_tc_add(pi, 53, 0);
  } else if (el == "f") {
    zdc_tc_add(pi, 54, 0);
  } else if (el == "ret") {
    zdc_tc_add(pi, 55, 0);
  } else if (el == "onerror") {
    const char *h = A("handler");
    if (!h) {
      errf(pi, "missing handler= for <onerror>");
      return;
    }
    // The handler is looked up at once, so its type must already be registered.
    int t = typenum(pi, h);
    if (t < 0) errf(pi, "handler struct name not found");
    zdc_tc_add(pi, 34, t);
  } else if (typenum(pi, name) >= 0) {
    // A known type's name works as shorthand for struct. It is tried last, so the built-in element
    // names win over a type of the same name.
    zdc_tc_add(pi, 6, typenum(pi, name));
  } else {
    errf(pi, "unrecognised element");
  }
}

// Returns a copy because the stack slot is gone afterwards. The stack must not be empty.
static zdc_block_t pop_block(zdx_pinfo *pi) {
  zdc_block_t b = pi->blocks.back();
  pi->blocks.pop_back();
  return b;
}

bool zdc_typedef_end(zdx_pinfo *pi, const char *name) {
  processTextData(pi);
  std::string el = name;
  if (el == "exec" && pi->elstate == 2 && pi->exec_entry >= 0) {
    int n = int(pi->ops.size()) - pi->exec_start;
    if (n == 0) {
      notef(pi, "empty exec block");
      // The exec entry is still the last one, so erasing it shifts no index held elsewhere.
      pi->typecode.erase(pi->typecode.begin() + pi->exec_entry);
    } else {
      bool mod = false;
      for (size_t k = size_t(pi->exec_start); k < pi->ops.size(); k++)
        if ((pi->ops[k].opcode & 0x7f) == ZDC_OP_MODINSERT || (pi->ops[k].opcode & 0x7f) == ZDC_OP_MODREMOVE)
          mod = true;
      // Inserting at exec_entry puts code 27 ahead of the exec, so anything that targets this
      // index meets it first.
      if (mod) pi->typecode.insert(pi->typecode.begin() + pi->exec_entry, zdc_typecode_t{27, 0});
      zdc_growops(pi);
      pi->ops.back().opcode = ZDC_OP_BREAK;
      zdc_growops(pi);
      pi->ops.back().opcode = ZDC_OP_BREAK;
    }
    pi->exec_entry = pi->exec_start = -1;
    pi->elstate = 1;
    // Without this, zdc_tc_close_code would wrap the finished block's ops a second time.
    pi->last_type_ops = int(pi->ops.size());
    pi->code_start = int(pi->ops.size());
    return true;
  }
  if (pi->elstate != 1) return false;
  zdc_tc_close_code(pi);
  zdc_block_t *b = top(pi);
  if (el == "limit" && b && b->kind == K_LIMIT) {
    zdc_block_t x = pop_block(pi);
    // Only the opening entry exists, for example start 4 and size 5; the flag is raised and no
    // closing entry is added.
    if (int(pi->typecode.size()) == x.start + 1)
      pi->empty_limit = true;
    else
      zdc_tc_add(pi, 41, x.start);
  } else if (el == "tokbuf" && b && b->kind == K_TOKBUF) {
    zdc_block_t x = pop_block(pi);
    zdc_tc_add(pi, 47, x.start);
  } else if (el == "while" && b && b->kind == K_LOOP) {
    zdc_block_t x = pop_block(pi);
    // Added before the end is measured. With start 10, do at 12 and two body entries, this jump is
    // entry 15, and do and breaks go to 16.
    zdc_tc_add(pi, 36, x.start);
    if (x.then < 0)
      errf(pi, "error in while loop, possible missing <do/> clause?");
    else
      pi->typecode[size_t(x.then)].arg = int(pi->typecode.size());
    pi->type_block_end[x.start] = int(pi->typecode.size());
  } else if (el == "try" && b && b->kind == K_TRY) {
    zdc_block_t x = pop_block(pi);
    // A try without a catch gets an empty one, so the try entry has a valid target.
    if (x.then < 0) {
      zdc_tc_add(pi, 35, x.start);
      x.then = zdc_tc_add(pi, K_CATCH, x.start);
      pi->typecode[size_t(x.start)].arg = x.then;
    }
    zdc_tc_add(pi, 45, x.start);
    // The end is the code 43 entry itself: a normal finish jumps there over code 45, while the
    // catch path runs through both.
    pi->type_block_end[x.start] = zdc_tc_add(pi, 43, x.start);
  } else if (el == "if" && b && b->kind == K_IF) {
    zdc_block_t x = pop_block(pi);
    tc_if_emitter e(pi);
    zdx_if_end(pi, x, e);
  } else if (el == "case" && b && b->kind == K_CASE) {
    pop_block(pi);
    int at = zdc_tc_add(pi, 33, 0);
    // The case's exit is unknown until the choice ends, so its index is left with the enclosing
    // block.
    if (!pi->blocks.empty()) pi->blocks.back().patches.push_back(at);
  } else if (el == "choice" && b && b->kind == K_CHOICE) {
    zdc_block_t x = pop_block(pi);
    zdc_tc_add(pi, 21, 0);
    // Exits go one past the closing code 21, so a finished case skips it.
    for (int at : x.patches) pi->typecode[size_t(at)].arg = int(pi->typecode.size());
    pi->in_choice = false;
  } else {
    return false;
  }
  return true;
}

// Before this pass a code 35 argument is a block's start index, the key of type_block_end.
// Changing the code to 36 makes a repeated pass harmless; a block with no recorded end is reported
// and its jump stays unresolved.
void zdc_typedef_fixups(zdx_pinfo *pi) {
  for (zdc_typecode_t &t : pi->typecode) {
    if (t.code != 35) continue;
    auto it = pi->type_block_end.find(t.arg);
    if (it == pi->type_block_end.end()) {
      errf(pi, "internal symbol fixup error");
      continue;
    }
    t.code = 36;
    t.arg = it->second;
  }
}
