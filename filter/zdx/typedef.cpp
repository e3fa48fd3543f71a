#include "typedef.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "bpstring.h"
#include "hpstring.h"
#include "rule_asm.h"

const zdc_plug_t zdx_plugtab[] = {
    {"http:uri", 1},      {"http:response", 2},     {"http:header", 3},
    {"http:value", 4},    {"http:post", 5},         {"http:get", 6},
    {"http:method", 7},   {"http:connect", 8},      {"http:headers_end", 9},
    {"http:socks", 10},   {"http:response_status_code", 11}, {"", 0},
};

enum {
    K_IF = 37, K_LOOP = 38, K_LIMIT = 40, K_TRY = 42, K_CATCH = 44, K_TOKBUF = 46,
    K_CHOICE = 20, K_CASE = 22, K_EXEC = 30,
};

const char* zdc_attr(const char** attrs, const char* name) {
    if (!attrs) return nullptr;
    for (int i = 0; attrs[i]; i += 2)
        if (strcmp(attrs[i], name) == 0) return attrs[i + 1];
    return nullptr;
}

int zdc_tc_add(zdc_core_t* ps, uint32_t code, int32_t arg) {
    ps->typecode.push_back(zdc_typecode_t{code, arg});
    ps->last_type_ops = int(ps->ops.size());
    return int(ps->typecode.size()) - 1;
}

void zdc_tc_close_code(zdc_core_t* ps) {
    if (ps->elstate != 1 || int(ps->ops.size()) <= ps->last_type_ops) return;
    int start = ps->last_type_ops;
    zdc_growops(ps);
    ps->ops.back().opcode = ZDC_OP_BREAK;
    zdc_growops(ps);
    ps->ops.back().opcode = ZDC_OP_BREAK;
    zdc_tc_add(ps, K_EXEC, start);
    ps->code_start = int(ps->ops.size());
}

static zdc_block_t* top(zdc_core_t* ps) { return ps->blocks.empty() ? nullptr : &ps->blocks.back(); }

static int typenum(zdc_core_t* ps, const char* name) {
    auto it = ps->types.find(name ? name : "");
    return it == ps->types.end() ? -1 : it->second;
}

static int loop_depth(zdc_core_t* ps, int* left) {
    int n = 0;
    for (int k = int(ps->blocks.size()) - 1; k >= 0; k--) {
        if (ps->blocks[size_t(k)].kind == K_LOOP) {
            *left = n;
            return k;
        }
        n++;
    }
    return -1;
}

static void add_hp(zdc_core_t* ps, const char* pat, bool nocase, bool hold) {
    int off = addprocstr(ps, pat);
    zdc_hp_t rec{};
    if (off >= 0) {
        int m = ps->pool[size_t(off)];
        hp_prep(&ps->pool[size_t(off) + 1], m, &rec, nocase ? 1 : 0);
        rec.w[ZDC_HP_STROFF] = off;
        rec.w[ZDC_HP_NOCASE] = nocase ? 1 : 0;
    }
    ps->hptab.push_back(rec);
    zdc_tc_add(ps, hold ? 8 : 7, int(ps->hptab.size()) - 1);
}

void parseTypedef(zdc_core_t* ps, const char* name, const char** attrs) {
    processTextData(ps);
    zdc_tc_close_code(ps);
    auto A = [attrs](const char* n) { return zdc_attr(attrs, n); };
    std::string el = name;
    if (!ps->in_type) {
        zdc_errf(ps, "not in type def");
        return;
    }
    if (ps->elstate == 2) {
        zdc_errf(ps, "unrecognised element");
        return;
    }
    if (el == "exec") {
        ps->exec_entry = zdc_tc_add(ps, K_EXEC, int(ps->ops.size()));
        ps->exec_start = int(ps->ops.size());
        ps->code_start = ps->exec_start;
        ps->elstate = 2;
    } else if (el == "string" || el == "str" || el == "istr") {
        const char* pat = A("pat");
        if (!pat) {
            zdc_errf(ps, "missing pat attribute");
            pat = "";
        }
        add_hp(ps, pat, el == "istr" || A("nocase"), A("hold") != nullptr);
    } else if (el == "dstring") {
        const char* reg = A("reg");
        int r = 0;
        if (!reg || isreg(ps, reg, &r) <= 0) {
            if (!reg) zdc_errf(ps, "missing <reg> for dstring");
        }
        zdc_tc_add(ps, A("nocase") ? 11 : 10, r);
        zdc_tc_add(ps, A("hold") ? 8 : 7, -1);
        zdc_tc_add(ps, 12, 1);
    } else if (el == "regex") {
        const char* e = attrs && attrs[0] ? attrs[1] : "";
        zdc_bpreg_t rec;
        memset(&rec, 0, sizeof rec);
        if (bpreg_compile(e, int(strlen(e)), &rec) < 0) zdc_errf(ps, "error in regexp");
        ps->bptab.push_back(rec);
        zdc_tc_add(ps, 13, int(ps->bptab.size()) - 1);
    } else if (el == "limit") {
        const char* len = A("len");
        if (!len) zdc_errf(ps, "limit missing required len attribute");
        int at = zdc_tc_add(ps, K_LIMIT, zdc_intattr(len));
        ps->blocks.push_back(zdc_mkblock(K_LIMIT, at, -1));
    } else if (el == "bytescan") {
        int b = 0;
        if (const char* v = A("byte")) b = zdc_intattr(v);
        else if (const char* p = A("pat")) b = (unsigned char)p[0];
        if (b > 255 || b < 0) zdc_errf(ps, "byte scan out of range");
        zdc_tc_add(ps, 14, b);
    } else if (el == "munch") {
        const char* set = attrs && attrs[0] ? attrs[1] : nullptr;
        if (!set) {
            zdc_errf(ps, "missing munch set");
            set = "";
        }
        bool comp = set[0] == '^';
        int off = addprocstr(ps, comp ? set + 1 : set);
        zdc_byteset_t bs;
        memset(bs.b, comp ? 255 : 0, 256);
        if (off >= 0)
            for (int k = 0; k < ps->pool[size_t(off)]; k++)
                bs.b[ps->pool[size_t(off) + 1 + size_t(k)]] = comp ? 0 : 1;
        ps->bytesets.push_back(bs);
        zdc_tc_add(ps, 15, int(ps->bytesets.size()) - 1);
    } else if (el == "be" || el == "bigendian") {
        ps->default_order = 3;
    } else if (el == "le" || el == "littleendian") {
        ps->default_order = 1;
    } else if (el == "int" || el == "int4" || el == "int2" || el == "byte") {
        if (el == "byte") {
            zdc_tc_add(ps, 0, 1);
        } else if (ps->default_order == 0) {
            zdc_errf(ps, "no preceeding default endian in type");
            zdc_tc_add(ps, 0, 0);
        } else {
            zdc_tc_add(ps, uint32_t(ps->default_order + (el == "int2" ? 0 : 1)), 0);
        }
        const char* mn = A("min");
        const char* mx = A("max");
        if (mn && mx && zdc_intattr(mn) > zdc_intattr(mx))
            zdc_errf(ps, "int constraint error min > max");
        if (mn) zdc_tc_add(ps, 24, zdc_intattr(mn));
        if (mx) zdc_tc_add(ps, 25, zdc_intattr(mx));
    } else if (el == "peek") {
        zdc_tc_add(ps, 17, 1);
    } else if (el == "hex" || el == "dec" || el == "num") {
        int base = el == "hex" ? 16 : 10;
        if (const char* b = A("base")) base = zdc_intattr(b);
        if (base > 16 || base < 2) zdc_errf(ps, "unsupported base");
        zdc_tc_add(ps, 50, 0);
        zdc_tc_add(ps, 18, base);
    } else if (el == "blob") {
        zdc_tc_add(ps, 5, zdc_intattr(A("len")));
    } else if (el == "struct") {
        int t = typenum(ps, A("name"));
        if (t < 0) zdc_errf(ps, "struct name not found");
        zdc_tc_add(ps, 6, t);
    } else if (el == "try") {
        int at = zdc_tc_add(ps, K_TRY, 0);
        ps->blocks.push_back(zdc_mkblock(K_TRY, at, -1));
    } else if (el == "catch") {
        zdc_block_t* b = top(ps);
        if (!b || b->kind != K_TRY || b->then >= 0) {
            zdc_errf(ps, "catch must be at top level inside try block");
            return;
        }
        zdc_tc_add(ps, 35, b->start);
        b->then = zdc_tc_add(ps, K_CATCH, b->start);
        ps->typecode[size_t(b->start)].arg = b->then;
    } else if (el == "while") {
        ps->blocks.push_back(zdc_mkblock(K_LOOP, int(ps->typecode.size()), -1));
    } else if (el == "do") {
        zdc_block_t* b = top(ps);
        if (!b || b->kind != K_LOOP) {
            zdc_errf(ps, "do must be inside while loop");
            return;
        }
        b->then = zdc_tc_add(ps, 38, 0);
    } else if (el == "continue" || el == "break") {
        int left = 0, k = loop_depth(ps, &left);
        if (k < 0) {
            zdc_errf(ps, "break/continue not within loop");
            return;
        }
        if (left) zdc_tc_add(ps, 39, left);
        int start = ps->blocks[size_t(k)].start;
        if (el == "continue") zdc_tc_add(ps, 36, start);
        else zdc_tc_add(ps, 35, start);
    } else if (el == "if") {
        ps->blocks.push_back(zdc_mkblock(K_IF, int(ps->typecode.size()), -1, 0));
    } else if (el == "then") {
        zdc_block_t* b = top(ps);
        if (!b || b->kind != K_IF) {
            zdc_errf(ps, "<then/> not directly inside <if>");
            return;
        }
        if (b->then >= 0) {
            zdc_errf(ps, "misplaced <then/> clause");
            return;
        }
        b->then = zdc_tc_add(ps, K_IF, b->start);
        b->aux |= 1;  // a then was seen
    } else if (el == "else" || el == "elseif" || el == "elsif") {
        zdc_block_t* b = top(ps);
        if (!b || b->kind != K_IF) {
            zdc_errf(ps, "else/elsif not directly inside <if>");
            return;
        }
        if (b->aux & 2) {
            zdc_errf(ps, "extraneous else clause");
            return;
        }
        if (b->then < 0) {
            zdc_errf(ps, "else without preceding <then> clause");
            return;
        }
        zdc_tc_add(ps, 35, b->start);
        ps->typecode[size_t(b->then)].arg = int(ps->typecode.size());
        b->then = -1;
        if (el == "else") b->aux |= 2;
    } else if (el == "loop") {
        if (ps->tc_loop_start >= 0) {
            zdc_errf(ps, "nested loop not allowed");
            return;
        }
        ps->tc_loop_start = zdc_tc_add(ps, 31, 0);
    } else if (el == "rep") {
        if (ps->tc_loop_start < 0) zdc_errf(ps, "no loop start defined for rep");
        zdc_tc_add(ps, 32, ps->tc_loop_start);
        ps->tc_loop_start = -1;
    } else if (el == "skip") {
        int lv = zdc_intattr(A("levels"));
        zdc_tc_add(ps, 27, lv);
        zdc_tc_add(ps, 28, lv);
    } else if (el == "scan" || el == "process") {
        zdc_tc_add(ps, A("break") ? 26 : 27, 0);
        if (el == "scan") {
            const char* t = A("tag");
            zdc_tc_add(ps, 29, t ? get_tag(ps, t) : 0);
        }
    } else if (el == "choice") {
        if (ps->in_choice) zdc_errf(ps, "choices can not be nested");
        int at = zdc_tc_add(ps, K_CHOICE, 0);
        ps->blocks.push_back(zdc_mkblock(K_CHOICE, at, -1));
        ps->in_choice = true;
    } else if (el == "case") {
        zdc_block_t* b = top(ps);
        if (!b || b->kind != K_CHOICE) {
            zdc_errf(ps, "case can only be used inside a choice");
            return;
        }
        int at;
        if (A("default")) at = zdc_tc_add(ps, 23, 0);
        else at = zdc_tc_add(ps, K_CASE, zdc_intattr(A("val")));
        ps->blocks.push_back(zdc_mkblock(K_CASE, at, -1));
    } else if (el == "tokbuf") {
        int at = zdc_tc_add(ps, K_TOKBUF, 0);
        ps->blocks.push_back(zdc_mkblock(K_TOKBUF, at, -1));
    } else if (el == "tokclr") {
        zdc_tc_add(ps, 48, 0);
    } else if (el == "tok") {
        const char* set = A("pat") ? A("pat") : A("delim");
        if (!set) {
            zdc_errf(ps, "missing delim set");
            set = "";
        }
        if (!A("cont") && !A("append")) zdc_tc_add(ps, 48, 0);
        int off = addprocstr(ps, set);
        zdc_tc_add(ps, 16, off < 0 ? 0 : off);
    } else if (el == "tokcmp") {
        const char* pat = A("pat");
        if (!pat) {
            zdc_errf(ps, "missing tokcmp pat");
            pat = "";
        }
        int off = addprocstr(ps, pat);
        zdc_tc_add(ps, 49, off < 0 ? 0 : off);
    } else if (el == "plug") {
        const char* p = A("plug");
        if (!p) {
            zdc_errf(ps, "missing plugin name");
            return;
        }
        for (const zdc_plug_t* t = zdx_plugtab; t->name[0]; t++)
            if (strcmp(t->name, p) == 0) {
                zdc_tc_add(ps, 51, t->number);
                return;
            }
        zdc_notef(ps, "plug name '%s' not known", p);
    } else if (el == "dbg") {
        const char* d = A("dbg");
        if (!d) {
            zdc_errf(ps, "missing dbg name");
            d = "";
        }
        zdc_tc_add(ps, 52, zdc_pool_addstr(ps, d));
    } else if (el == "t") {
        zdc_tc_add(ps, 53, 0);
    } else if (el == "f") {
        zdc_tc_add(ps, 54, 0);
    } else if (el == "ret") {
        zdc_tc_add(ps, 55, 0);
    } else if (el == "onerror") {
        const char* h = A("handler");
        if (!h) {
            zdc_errf(ps, "missing handler= for <onerror>");
            return;
        }
        int t = typenum(ps, h);
        if (t < 0) zdc_errf(ps, "handler struct name not found");
        zdc_tc_add(ps, 34, t);
    } else if (typenum(ps, name) >= 0) {
        zdc_tc_add(ps, 6, typenum(ps, name));
    } else {
        zdc_errf(ps, "unrecognised element");
    }
}

static zdc_block_t pop_block(zdc_core_t* ps) {
    zdc_block_t b = ps->blocks.back();
    ps->blocks.pop_back();
    return b;
}

bool zdc_typedef_end(zdc_core_t* ps, const char* name) {
    processTextData(ps);
    std::string el = name;
    if (el == "exec" && ps->elstate == 2 && ps->exec_entry >= 0) {
        int n = int(ps->ops.size()) - ps->exec_start;
        if (n == 0) {
            zdc_notef(ps, "empty exec block");
            ps->typecode.erase(ps->typecode.begin() + ps->exec_entry);
        } else {
            bool mod = false;
            for (size_t k = size_t(ps->exec_start); k < ps->ops.size(); k++)
                if ((ps->ops[k].opcode & 0x7f) == ZDC_OP_MODINSERT ||
                    (ps->ops[k].opcode & 0x7f) == ZDC_OP_MODREMOVE)
                    mod = true;
            if (mod)
                ps->typecode.insert(ps->typecode.begin() + ps->exec_entry, zdc_typecode_t{27, 0});
            zdc_growops(ps);
            ps->ops.back().opcode = ZDC_OP_BREAK;
            zdc_growops(ps);
            ps->ops.back().opcode = ZDC_OP_BREAK;
        }
        ps->exec_entry = ps->exec_start = -1;
        ps->elstate = 1;
        ps->last_type_ops = int(ps->ops.size());
        ps->code_start = int(ps->ops.size());
        return true;
    }
    if (ps->elstate != 1) return false;
    zdc_tc_close_code(ps);
    zdc_block_t* b = top(ps);
    if (el == "limit" && b && b->kind == K_LIMIT) {
        zdc_block_t x = pop_block(ps);
        if (int(ps->typecode.size()) == x.start + 1) ps->empty_limit = true;
        else zdc_tc_add(ps, 41, x.start);
    } else if (el == "tokbuf" && b && b->kind == K_TOKBUF) {
        zdc_block_t x = pop_block(ps);
        zdc_tc_add(ps, 47, x.start);
    } else if (el == "while" && b && b->kind == K_LOOP) {
        zdc_block_t x = pop_block(ps);
        zdc_tc_add(ps, 36, x.start);
        if (x.then < 0) zdc_errf(ps, "error in while loop, possible missing <do/> clause?");
        else ps->typecode[size_t(x.then)].arg = int(ps->typecode.size());
        ps->type_block_end[x.start] = int(ps->typecode.size());
    } else if (el == "try" && b && b->kind == K_TRY) {
        zdc_block_t x = pop_block(ps);
        if (x.then < 0) {
            zdc_tc_add(ps, 35, x.start);
            x.then = zdc_tc_add(ps, K_CATCH, x.start);
            ps->typecode[size_t(x.start)].arg = x.then;
        }
        zdc_tc_add(ps, 45, x.start);
        ps->type_block_end[x.start] = zdc_tc_add(ps, 43, x.start);
    } else if (el == "if" && b && b->kind == K_IF) {
        zdc_block_t x = pop_block(ps);
        if (!(x.aux & 1)) zdc_errf(ps, "missing <then> clause");
        if (x.then >= 0) ps->typecode[size_t(x.then)].arg = int(ps->typecode.size());
        ps->type_block_end[x.start] = int(ps->typecode.size());
    } else if (el == "case" && b && b->kind == K_CASE) {
        pop_block(ps);
        int at = zdc_tc_add(ps, 33, 0);
        if (!ps->blocks.empty()) ps->blocks.back().patches.push_back(at);
    } else if (el == "choice" && b && b->kind == K_CHOICE) {
        zdc_block_t x = pop_block(ps);
        zdc_tc_add(ps, 21, 0);
        for (int at : x.patches) ps->typecode[size_t(at)].arg = int(ps->typecode.size());
        ps->in_choice = false;
    } else {
        return false;
    }
    return true;
}

void zdc_typedef_fixups(zdc_core_t* ps) {
    for (zdc_typecode_t& t : ps->typecode) {
        if (t.code != 35) continue;
        auto it = ps->type_block_end.find(t.arg);
        if (it == ps->type_block_end.end()) {
            zdc_errf(ps, "internal symbol fixup error");
            continue;
        }
        t.code = 36;
        t.arg = it->second;
    }
}
