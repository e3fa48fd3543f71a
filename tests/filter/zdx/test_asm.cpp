// Code lines to ops, pragmas and the final pass.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rule_asm.h"
#include "pinfo.h"

namespace {

struct Asm {
    zdx_pinfo ps;
    explicit Asm(int elstate = 3) {
        zdx_pinfo_reset(&ps, nullptr);
        ps.exit_on_limit = false;
        EXPECT_EQ(zdc_asm_init(&ps), 0);
        ps.elstate = elstate;
        // State 3 is a filter's code, and its id 77 becomes the prefix of per-filter variable keys
        // such as "77:v". Any other state is set up as a sub, where instructions such as log and
        // startcount are refused.
        if (elstate == 3) {
            ps.code_open = true;
            ps.filters.push_back(zdc_filter_t{});
            ps.filters.back().id = 77;
            ps.cur_filter = 1;
        } else {
            ps.sub_depth = 1;
        }
    }
    // Code should end in a newline, because zdc_text holds back an unfinished line.
    size_t run(const std::string& code) {
        size_t before = ps.ops.size();
        zdc_text(&ps, code.data(), int(code.size()));
        processTextData(&ps);
        return ps.ops.size() - before;
    }
    // The reference points into the ops vector, so a later run() may invalidate it. At least one
    // op must exist.
    const zdc_op_t& last() const { return ps.ops.back(); }
    // Gives the newest message, note or error alike, and an empty string when there is none.
    std::string err() const { return ps.diag.empty() ? "" : ps.diag.back(); }
    std::string pool_str(int off) const { return reinterpret_cast<const char*>(&ps.pool[size_t(off)]); }
};

// The table ends at an entry with an empty name. The Asm object is needed only for its
// constructor, which runs zdc_asm_init before opvalid is read.
TEST(Asm, OpTableIsConsistent) {
    int n = 0;
    for (const zdc_opdef_t* d = opinit_tab; d->name[0]; d++) n++;
    EXPECT_EQ(n, 125);
    Asm a;
    EXPECT_FALSE(opvalid[66]);
    EXPECT_FALSE(opvalid[69]);
    EXPECT_TRUE(opvalid[189]);
}

// The first register's number sits from bit 12 of regflags, and 0x800 marks a register as the
// later operand, whose number then goes into an op field: "add r1 r2" gives 0x1000 + 0x800 with
// op1 2. A leading "!" on eq adds 128 to its opcode, 2 becoming 130. Two values can share op1, as
// in "copy r1 5 9", where (9 << 16) | 5 is 589829.
TEST(Asm, LinesToOps) {
    struct Case {
        const char* line;
        int opcode, regflags, op1, op2;
    } cases[] = {
        {"add r1 r2", 11, 0x1800, 2, 0},
        {"add r1 5", 11, 0x1000, 5, 0},
        {"!eq r0 3", 130, 0x0000, 3, 0},
        {"eq c2 0x10", 2, 0xa000, 16, 0},
        {"load 010", 21, 0, 8, 0},
        {"loadle r2 4 r3", 27, 0x2800, 3, 0},
        {"loadbe r1 2", 24, 0x1000, 0, 0},
        {"setstate 0x20", 21, 0, 32, 0},
        {"stateset r3 4", 21, 0, 4, 0},
        {"pgnotall", 165, 0, 255, 0},
        {"!pgcntne r1 2", 37, 0x1000, 2, 0},
        {"jump 3", 64, 0, 0, 0},  // op1 checked below: index + 3
        {"open uri", 57, 0, 2, 0},
        {"close 5", 58, 0, 5, 0},
        {"!ifopen 3", 189, 0, 3, 0},
        {"drule_proto udp", 94, 0, 17, 0},
        {"drule_incoming false", 96, 0, 0, 0},
        {"fill 7 r2", 43, 0x800, (2 << 16) | 7, 0},
        {"copy r1 5 9", 46, 0x1000, (9 << 16) | 5, 0},
        {"strset r1 2 3", 82, 0x1000, (2 << 8) | 3, 0},
        // The widest of each: the second in the upper 24 bits, the third
        // in the lowest 8.
        {"strsubstr r1 0xffffff 0", 85, 0x1000, int32_t(0xffffff00u), 0},
        {"strset r1 0 255", 82, 0x1000, 255, 0},
        {"flush -2", 60, 0, -2, 0},
        {"tokcmp", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // A fresh state for each line keeps errors and op indexes from carrying over.
        Asm a;
        EXPECT_EQ(a.run(std::string(c.line) + "\n"), 1u) << c.line;
        EXPECT_EQ(a.ps.errors, 0) << c.line << ": " << a.err();
        const zdc_op_t& op = a.last();
        EXPECT_EQ(op.opcode, c.opcode) << c.line;
        EXPECT_EQ(op.regflags, c.regflags) << c.line;
        // A jump is written relative but stored as an absolute op index: its own index, which is
        // the last one here, plus 3.
        if (c.opcode != 64) EXPECT_EQ(op.op1, c.op1) << c.line;
        else EXPECT_EQ(op.op1, int(a.ps.ops.size()) - 1 + 3);
        EXPECT_EQ(op.op2, c.op2) << c.line;
    }
}

// The range cases sit on both sides of the packing limits: 0xffffff still fits the upper 24 bits
// while 0x1000000 is refused, and 255 fits the low 8 while 256 is refused.
TEST(Asm, Errors) {
    struct Case {
        int elstate;
        const char* line;
        const char* msg;
    } cases[] = {
        {3, "!add r0 1", "error: internal op table check failed, instruction !add"},
        {3, "counter", "error: internal op table check failed, instruction counter"},
        {3, "loadle r2 3 r3", "error: invalid load size"},
        {2, "log \"x\"", "error: instruction not allowed in this context"},
        {3, "add r8 1", "error: invalid register"},
        {3, "add r12 1", "error: invalid register r12"},
        {3, "frobnicate", "error: unrecognised instruction"},
        {2, "replace \"a\" 1", "error: unrecognised instruction"},
        {2, "pg", "error: can't use 'pg' in sub, use explicit pgset instead"},
        {2, "startcount 1", "error: cannot use startcount in sub"},
        {3, "loadvar r1 nosuch", "error: undefined variable name nosuch"},
        {3, "gadd nosuch", "error: undefined variable name nosuch"},
        {3, "call nosub", "error: sub name not found"},
        {3, "signal ev", "error: event name 'ev' not defined"},
        {3, "modinsert frob 1", "error: unrecognised module/type name"},
        {3, "open nosuchtag", "error: invalid tag name"},
        {3, "open 16", "error: tag out of range"},
        {3, "jump 0", "note: invalid non forward jump"},
        // Values that would not fit their bits (a negative one shifted, a
        // word overflowed) are refused.
        {3, "strset r1 -1 3", "error: invalid arg 2 value -1 for strset (0 to 16777215)"},
        {3, "strsubstr r1 0x1000000 1", "error: invalid arg 2 value 16777216 for strsubstr (0 to 16777215)"},
        {3, "strset r1 0x7fffff 0x7fffffff", "error: invalid arg 3 value 2147483647 for strset (0 to 255)"},
        {3, "strset r1 2 256", "error: invalid arg 3 value 256 for strset (0 to 255)"},
        {3, "strsubstr r1 2 -1", "error: invalid arg 3 value -1 for strsubstr (0 to 255)"},
    };
    for (const Case& c : cases) {
        Asm a(c.elstate);
        // The op count is ignored because a refused line may still add an op, as the lexregion
        // case below does.
        a.run(std::string(c.line) + "\n");
        EXPECT_EQ(a.err(), c.msg) << c.line;
    }
    Asm tl;
    tl.run(std::string("strload r1 \"") + std::string(300, 'x') + "\"\n");
    EXPECT_EQ(tl.err(), "error: edit string too long");
    Asm many;
    many.run("add 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n");
    // One bad line can raise several messages, so the first is checked here rather than the last.
    EXPECT_EQ(many.ps.diag.front(), "error: cmd too long in one line");
    Asm lex;
    // An undefined lex type leaves a single op with opcode 0, where a defined one expands to three
    // ops.
    EXPECT_EQ(lex.run("lexregion nolex\n"), 1u);
    EXPECT_EQ(lex.err(), "error: lex type not defined");
    EXPECT_EQ(lex.last().opcode, 0);
}

TEST(Asm, BuiltinTableGet) {
    Asm a;
    a.run("table_get t1 \"key\" r2\n");
    EXPECT_EQ(a.ps.errors, 0) << a.err();
    const zdc_op_t& op = a.last();
    EXPECT_EQ(op.opcode, 115);
    EXPECT_EQ(op.regflags, 0x1000 | 0x400);
    // The string argument is passed as a pool offset in op1, and the destination register's number
    // goes into op2.
    EXPECT_EQ(a.pool_str(op.op1), "key");
    EXPECT_EQ(op.op2, 2);

    Asm b;
    b.run("table_get 1 2 3\n");
    // Checking goes on after the first bad argument, so both the type error and the destination
    // error are reported. The assertion guards the indexing below.
    ASSERT_GE(b.ps.diag.size(), 2u);
    EXPECT_EQ(b.ps.diag[0], "error: invalid arg 1 type for table_get");
    EXPECT_EQ(b.ps.diag.back(), "error: dst not reg");
    Asm c;
    c.run("packet_debug 1 2\n");
    EXPECT_EQ(c.ps.diag.front(), "error: incorrect 2 args for packet_debug (requires 1)");
}

TEST(Asm, SplittingQuotesAndComments) {
    Asm a;
    EXPECT_EQ(a.run("add r1 1; sub r1 2\n"), 2u);
    // A semicolon inside quotes belongs to the string and does not split the line.
    EXPECT_EQ(a.run("log \"a;b\"\n"), 1u);
    EXPECT_EQ(a.pool_str(a.last().op1), "a;b");
    // The semicolon splits even after a "#", so "sub r1 2" is assembled as the second op. The
    // whole-line comment and the blank line add nothing.
    EXPECT_EQ(a.run("add r1 1 # comment; sub r1 2\n# whole line\n\n"), 2u);
    EXPECT_EQ(a.run("log\n"), 1u);
    EXPECT_EQ(a.pool_str(a.last().op1), "");
    zdc_text(&a.ps, "lexregion", 9);  // held until the line ends
    EXPECT_EQ(a.ps.pending_text, "lexregion");
    EXPECT_EQ(get_tag(&a.ps, "#5"), 5);
    EXPECT_EQ(get_tag(&a.ps, "URIQUERY"), 3);
    EXPECT_EQ(a.ps.errors, 0) << a.err();
}

TEST(Asm, StringsAndEdits) {
    Asm a;
    // Set before the line is assembled, because the edit string's offset is stored relative to the
    // filter's strbase.
    a.ps.filters[1].strbase = uint32_t(a.ps.pool.size());
    a.run("replace \"a\\x41|42 43|\\n\" r3\n");
    EXPECT_EQ(a.ps.errors, 0) << a.err();
    const zdc_op_t& op = a.last();
    EXPECT_EQ(op.opcode, 42);
    EXPECT_EQ(op.regflags, 0x800);
    // The low 16 bits of op1 hold the offset from strbase and the high 16 the register number,
    // here 3. The pool entry starts with a length byte: "a", \x41, the hex bytes 42 43 between
    // bars and \n make 5.
    int off = int(a.ps.filters[1].strbase) + (op.op1 & 0xffff);
    EXPECT_EQ(a.ps.pool[size_t(off)], 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a.ps.pool[size_t(off) + 1]), 5), "aABC\n");
    EXPECT_EQ(op.op1 >> 16, 3);
}

TEST(Asm, VariablesAndNames) {
    Asm a;
    // A connection variable is looked up under the filter's id, while the global and the other
    // names are used as written. The loadvar op packs the variable's index with its varapp value:
    // 3 + (2 << 16) is 131075.
    a.ps.connvars["77:v"] = 3;
    a.ps.varapp["77:v"] = 2;
    a.ps.globalvars["g:x"] = 5;
    a.ps.subs["s1"] = 40;
    a.ps.events["ev"] = 2;
    a.ps.lextypes["lx"] = 9;
    a.run("loadvar r1 v\ngstorevar g:x\ncall s1\nsignal ev\nmodinsert lx 4\nmodinsert base64 1\n");
    EXPECT_EQ(a.ps.errors, 0) << a.err();
    // Six lines gave one op each, so they are counted back from the end. The same n later marks
    // the first of the three ops from lexregion.
    size_t n = a.ps.ops.size();
    EXPECT_EQ(a.ps.ops[n - 6].op1, 3 + (2 << 16));
    EXPECT_EQ(a.ps.ops[n - 5].op1, 5);
    EXPECT_EQ(a.ps.ops[n - 4].op1, 40);
    EXPECT_EQ(a.ps.ops[n - 3].op1, 2);
    EXPECT_EQ(a.ps.ops[n - 2].regflags, 0x2000);
    EXPECT_EQ(a.ps.ops[n - 2].op2, 9);
    EXPECT_EQ(a.ps.ops[n - 2].op1, 4);
    EXPECT_EQ(a.ps.ops[n - 1].regflags, 0x3000);
    EXPECT_EQ(a.run("lexregion lx\n"), 3u);
    EXPECT_EQ(a.ps.ops[n].opcode, 68);
    EXPECT_EQ(a.ps.ops[n + 1].opcode, 58);
    EXPECT_EQ(a.ps.ops[n + 2].opcode, 71);
    EXPECT_EQ(a.ps.ops[n + 2].op1, 1);
}

TEST(Asm, Pragmas) {
    zdx_pinfo ps;
    zdx_pinfo_reset(&ps, nullptr);
    ps.exit_on_limit = false;
    // Only zdc_text is called, so these diagnostics come from the text handler itself as each line
    // ends.
    auto text = [&](const char* t) { zdc_text(&ps, t, int(strlen(t))); };
    text("#pragma declare_tag(9, \"mine\")\n");
    EXPECT_EQ(ps.tag_names[9], "mine");
    // Tag names match regardless of case.
    text("#pragma use_tag(\"MINE\")\n");
    EXPECT_EQ(ps.pragma_tag, 9);
    text("#pragma tag(4)\n");
    EXPECT_EQ(ps.pragma_tag, 4);
    EXPECT_EQ(ps.errors, 0);
    struct Case {
        const char* text;
        const char* msg;
    } cases[] = {
        {"#pragma declare_tag(20, \"x\")\n", "error: invalid tag value"},
        {"#pragma declare_tag(9, \"other\")\n", "error: tag name already defined"},
        {"#pragma declare_tag 9\n", "error: syntax error in declare_tag pragma"},
        {"#pragma use_tag(mine)\n", "error: syntax error in use_tag pragma"},
        {"#pragma tag(x)\n", "error: syntax error in tag pragma"},
        {"#pragma tag(99)\n", "error: tag out of range"},
        {"  #pragma tag(3)\n", "note: unrecognised pragma   #pragma tag(3)"},
        {"#pragma other\n", "note: unrecognised pragma #pragma other"},
        {"stray words\n", "note: spurious non comment text between elements"},
    };
    for (const Case& c : cases) {
        // The cases share one state and may add several messages each, so the first new one is
        // compared.
        size_t from = ps.diag.size();
        text(c.text);
        ASSERT_GT(ps.diag.size(), from) << c.text;
        EXPECT_EQ(ps.diag[from], c.msg) << c.text;
    }
    EXPECT_EQ(ps.tag_names[1], "x");
    EXPECT_EQ(ps.tag_names[9], "other");
    EXPECT_EQ(ps.pragma_tag, 4);
    size_t before = ps.diag.size();
    text("  # a comment\n\n");
    EXPECT_EQ(ps.diag.size(), before);
}

TEST(Asm, FinalPass) {
    Asm a;
    a.run("drule_alloc other\n");
    size_t n = a.ps.ops.size();
    zdc_op_t sym{ZDC_OP_SYMJUMP, 0, 3, 0};
    a.ps.ops.push_back(sym);
    // Block 3 ends at op 99, so the symbolic jump to it becomes a plain jump to 99. Block 4 has no
    // entry and must raise the fixup error.
    a.ps.op_block_end[3] = 99;
    sym.op1 = 4;
    a.ps.ops.push_back(sym);  // no recorded end
    zdc_asm_final(&a.ps);
    // A port name without a mapping resolves to 0 with a note, not an error.
    EXPECT_EQ(a.ps.ops[n - 1].op1, 0);
    EXPECT_EQ(a.ps.diag[0], "note: could not map virtual port 65537");
    EXPECT_EQ(a.ps.ops[n].opcode, ZDC_OP_JUMP);
    EXPECT_EQ(a.ps.ops[n].op1, 99);
    EXPECT_EQ(a.err(), "error: internal symbol fixup error");
}

TEST(Asm, DynamicPortsResolve) {
    Asm a;
    a.run("drule_alloc web\ndrule_add\n");
    // The first named port gets the virtual number 65537, a placeholder until the final pass looks
    // it up in dport_map.
    EXPECT_EQ(a.ps.dport_referenced["web"], 65537);
    size_t n = a.ps.ops.size();
    a.ps.dport_map[65537] = 42;
    zdc_asm_final(&a.ps);
    EXPECT_EQ(a.ps.ops[n - 2].op1, 42);
    // The drule_add line names no port, yet it resolves to the same 42 as the drule_alloc before
    // it.
    EXPECT_EQ(a.ps.ops[n - 1].op1, 42);
    EXPECT_EQ(a.ps.errors, 0) << a.err();
}

}  // namespace
