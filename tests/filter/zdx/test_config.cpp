// Connection types, contexts, payload filters and type definitions, through
// the element routing from XML.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml_driver.h"

namespace {

// Encloses a fragment in a root fset and puts an agentPort setting ahead of it, so a test spells
// out just the elements it is about. The body follows on its own line.
std::string wrap(const std::string& body) { return "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n" + body + "\n</fset>\n"; }

// Manager numbers 10 and 11 list the same two port records in opposite order, so they must end up
// with one internal number; 12 differs in protocol and port and gets the next. The more attribute
// on the first element of a pair announces that a further record with the same zdm_id follows.
TEST(ConType, EquivalentTypesShareOneInternalType) {
    XmlDriver d;
    d.compile(wrap(R"(
<conType name="a" zdm_id="10" tcp="1" port="80" more="1"/>
<conType name="a2" zdm_id="10" tcp="1" port="8000-8080"/>
<conType name="b" zdm_id="11" tcp="1" port="8000-8080" more="true"/>
<conType name="b2" zdm_id="11" tcp="1" port="80"/>
<conType name="c" zdm_id="12" udp="1" port="53"/>
)"));
    EXPECT_EQ(d.ps.errors, 0) << d.diags();
    EXPECT_EQ(d.ps.zdm_map[10], 1);
    EXPECT_EQ(d.ps.zdm_map[11], 1);  // same records after sorting
    EXPECT_EQ(d.ps.zdm_map[12], 2);
    // Internal numbers start at 1 and the count takes in number 0, so two distinct types give 3.
    EXPECT_EQ(d.ps.apptype_count, 3);
    // Five elements leave three records: 80 and 8000-8080 for the shared type and 53 for the UDP
    // one. The records of zdm_id 11 are not stored a second time.
    ASSERT_EQ(d.ps.contypes.size(), 3u);
    EXPECT_EQ(d.ps.contypes[0].port_lo, 80u);
    EXPECT_EQ(d.ps.contypes[1].port_lo, 8000u);
    EXPECT_EQ(d.ps.contypes[1].port_hi, 8080u);
    // Both ends of a range count: 1 for port 80 plus 81 for 8000-8080 makes 82. Adding the equal
    // type's ports again would give 164.
    EXPECT_EQ(d.ps.app_ports[1], 82u);
    EXPECT_EQ(d.ps.app_flags[1], 2 | 4);  // defined, TCP
    // The UDP type has the same "defined" bit 2, with 8 in place of the TCP bit 4.
    EXPECT_EQ(d.ps.app_flags[2], 2 | 8);
}

// A range of 0-65535 holds 65536 ports, one more than a 16-bit counter can represent, so the total
// has to be kept in a wider type or it would come out as 0.
TEST(ConType, FullPortRangeCountsWithoutWrapping) {
    XmlDriver d;
    d.compile(wrap(R"(<conType name="all" zdm_id="1" tcp="1" port="0-65535"/>)"));
    EXPECT_EQ(d.ps.errors, 0) << d.diags();
    EXPECT_EQ(d.ps.app_ports[1], 65536u);
    EXPECT_TRUE(d.ps.contypes[0].flags & ZDC_CT_MANYPORTS);
    // A second driver keeps the two configurations apart. Its 10000 ports must stay under the
    // limit that sets ZDC_CT_MANYPORTS, while the full range above must exceed it.
    XmlDriver s;
    s.compile(wrap(R"(<conType name="few" zdm_id="1" tcp="1" port="1-10000"/>)"));
    EXPECT_FALSE(s.ps.contypes[0].flags & ZDC_CT_MANYPORTS);
}

// Table of bad connection types, one fragment per message. The check looks for the expected text
// among the diagnostics, so a fragment may raise other messages as well without failing its case.
TEST(ConType, Errors) {
    // In the two-element cases the order and the more attribute decide the outcome. With more="1"
    // on the first, a second record of zdm_id 1 is accepted as a continuation, and the differing
    // inbound value is what gets reported. Without it, the same pair is a duplicate definition. A
    // missing port and a reversed range such as 9-5 share one message, while a port that is not a
    // number has its own.
    struct Case {
        const char* xml;
        const char* msg;
    } cases[] = {
        {R"(<conType name="x" zdm_id="0" tcp="1" port="1"/>)", "error: no ctype specified"},
        {R"(<conType zdm_id="1" port="5"/>)", "error: tcp or udp required for port range"},
        {R"(<conType zdm_id="1" tcp="1" port="9-5"/>)", "error: invalid port range"},
        {R"(<conType zdm_id="1" tcp="1"/>)", "error: invalid port range"},
        {R"(<conType zdm_id="1" tcp="1" port="x"/>)", "error: error parsing port/port range"},
        {R"(<conType zdm_id="1" tcp="1" port="1" specificIP="1.2.3"/>)",
         "error: unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*"},
        {R"(<conType zdm_id="1" tcp="1" port="1" specificIP="1.2.3.4/24"/>)",
         "error: mask not allowed, exact ip address is required"},
        {R"(<sslConfig port="443"/>)", "error: ssl config id cannot be 0"},
        {R"(<sslConfig id="3" zdm_id="4" port="443"/>)", "error: ssl config ctype should not be specified"},
        {R"(<sslConfig id="3" specificIP="10.0.0.1" port="443-444"/>)",
         "error: port range not supported for ssl config with specificip"},
        {R"(<conType zdm_id="1" tcp="1" port="1" more="1"/><conType zdm_id="1" tcp="1" inbound="1" port="2"/>)",
         "error: not all conType with same ctype are in the same direction"},
        {R"(<conType zdm_id="1" tcp="1" port="1"/><conType zdm_id="1" tcp="1" port="2"/>)",
         "error: duplicate or out of order contype definitions"},
        {R"(<conType zdm_id="1" tcp="1" port="1" dynamic_port="d"/><conType zdm_id="2" tcp="1" port="3" dynamic_port="d"/>)",
         "error: duplicate dynamic port definition"},
        {R"(<conType zdm_id="1" tcp="1" port="1"><type name="nocolon"/></conType>)",
         "error: type name nocolon is not of form prefix:name"},
        {R"(<conType zdm_id="1" tcp="1" port="1"><sub/></conType>)", "error: missing <name> for sub"},
        {R"(<conType zdm_id="1" tcp="1" port="1"><var name="a:b"/></conType>)",
         "error: scope=connection|global must be specified for variable a:b"},
        {R"(<conType zdm_id="1" tcp="1" port="1"><var name="a:b" scope="global"/><var name="a:b" scope="local"/></conType>)",
         "error: variable a:b is not globally unique"},
        {R"(<conType zdm_id="1" tcp="1" port="1"><fwd></fwd></conType>)", "error: empty fwd init code"},
        {R"(<conType zdm_id="1" tcp="1" port="1"><bogus/></conType>)", "error: unrecognised element"},
    };
    for (const Case& c : cases) {
        // A fresh driver per case, so neither diagnostics nor definitions carry over; nearly all
        // fragments reuse zdm_id 1 and would otherwise collide.
        XmlDriver d;
        d.compile(wrap(c.xml), false);
        EXPECT_TRUE(d.has(c.msg)) << c.xml << "\n" << d.diags();
    }
}

// Covers conflicts between records that are valid on their own, then the limit on how many types
// may apply to one port.
TEST(ConType, PortChecks) {
    // The reported port is the lowest one shared: 10-20 and 15-30 first meet at 15. The pair
    // ending at 65535 does the same at the very top of the range, where an off-by-one in the range
    // end would miss it. For ssl configs, a single port inside another's range is ambiguous, but a
    // record narrowed by specificIP may sit beside a general one for the same port.
    struct Case {
        std::string xml;
        const char* msg;  // nullptr: no error
    } cases[] = {
        {R"(<conType zdm_id="1" tcp="1" port="10-20" more="1"/><conType zdm_id="1" tcp="1" port="15-30"/>)",
         "error: application type 1 has duplicate ports or overlapping port ranges for port 15"},
        {R"(<sslConfig id="1" port="443"/><sslConfig id="2" port="400-500"/>)",
         "error: ambiguous ssl config, multiple apply to 443"},
        {R"(<sslConfig id="1" port="443"/><sslConfig id="2" port="443" inbound="0" specificIP="10.0.0.1"/>)", nullptr},
        {R"(<conType zdm_id="1" tcp="1" port="65535" more="1"/><conType zdm_id="1" tcp="1" port="65000-65535"/>)",
         "error: application type 1 has duplicate ports or overlapping port ranges for port 65535"},
    };
    for (const Case& c : cases) {
        XmlDriver d;
        d.compile(wrap(c.xml));
        // A null msg marks a case that must compile without errors; the others need just their
        // message to appear.
        if (c.msg) EXPECT_TRUE(d.has(c.msg)) << c.xml << "\n" << d.diags();
        else EXPECT_EQ(d.ps.errors, 0) << c.xml << "\n" << d.diags();
    }
    std::string many;
    // Type t covers 100+t to 200, so port 101 has one type, port 116 has sixteen and port 117 is
    // the first with all seventeen. This puts the limit between two neighbouring ports.
    for (int t = 1; t <= 17; t++)
        many += "<conType zdm_id=\"" + std::to_string(t) + "\" tcp=\"1\" port=\"" + std::to_string(100 + t) +
                "-200\"/>";
    XmlDriver d;
    d.compile(wrap(many));
    EXPECT_TRUE(d.has("error: too many application types apply to port 117")) << d.diags();
    // Sixteen types on one port are still accepted; the checks on 116 and 117 together pin the
    // limit from both sides.
    EXPECT_FALSE(d.has("error: too many application types apply to port 116"));
}

// The filter stands ahead of the connection types on purpose: its rule names ftpdata in
// drule_alloc before any conType has declared that dynamic port. The price is the error about the
// undefined contype, which the test expects.
TEST(ConType, DynamicPortsAndRecordsWithoutManagerNumber) {
    XmlDriver d;
    d.compile(wrap(R"(
<filter ctype="5" name="f"><rule pat="x">drule_alloc ftpdata
drule_add
</rule></filter>
<conType name="ftp" zdm_id="5" tcp="1" port="21" dynamic_port="ftpdata"/>
<conType name="ftpdata" zdm_id="6" tcp="1" port="0-65535" dynamic_port="ftpdata2"/>
)"));
    EXPECT_TRUE(d.has("error: filter using contype which has not been defined")) << d.diags();
    // Two elements give three records: real port 21, the dynamic port of the first type and the
    // dynamic port of the second.
    ASSERT_EQ(d.ps.contypes.size(), 3u);
    EXPECT_EQ(d.ps.contypes[1].port_lo, 65537u);  // the referenced name keeps its number
    EXPECT_EQ(d.ps.contypes[2].port_lo, 65538u);  // 0-65535 needs no real-port record
    // The list is flat, in pairs of manager number and dynamic port: 5 with 65537, 6 with 65538.
    // The dynamic numbers lie above 65535, so they cannot clash with a real port.
    EXPECT_EQ(d.ps.dport_list, (std::vector<uint32_t>{5, 65537, 6, 65538}));
}

// Follows one outbound and one inbound type through to their filter records, rule records, tags
// and connection type flags. A filter with no rules comes first, to show that it leaves no gap in
// the numbering.
TEST(Filter, NumbersRulesAndDefaults) {
    XmlDriver d;
    d.compile(wrap(R"(
<conType name="web" zdm_id="7" tcp="1" port="80"/>
<conType name="in" zdm_id="8" tcp="1" inbound="1" port="25"/>
<filter ctype="7" name="empty" id="1"></filter>
<filter ctype="7" name="one" id="2" log="drop,data" interfaces="3"><rule pat="GET \d" distmax="4">log "hit"</rule></filter>
<filter ctype="8" name="inb" id="3"><rule pat="HELO"/><bwd pat="250"/></filter>
)"));
    // A rule without code, such as HELO here, is worth a note but is not an error, as the error
    // count below confirms.
    EXPECT_TRUE(d.has("note: rule does not have code block"));
    EXPECT_EQ(d.ps.errors, 0) << d.diags();
    ASSERT_EQ(d.ps.filters.size(), 3u);  // entry 0 and two filters with rules
    // Entry 0 is not a configured filter, so the first kept filter, "one", is at index 1 although
    // it was declared second.
    const zdc_filter_t& f = d.ps.filters[1];
    EXPECT_EQ(f.apptype, 1);
    EXPECT_EQ(f.number, 0);  // the empty filter gave its number back
    EXPECT_EQ(f.id, 2u);
    EXPECT_EQ(f.interfaces, 3);
    EXPECT_EQ(f.flags, ZDC_FF_LOG_DROP | ZDC_FF_LOG_DATA);
    // No state was given in the XML, so this is the default for the filter; the rule's own default
    // is 255, checked below.
    EXPECT_EQ(f.init_state, 1);
    // Without a time attribute the schedule field holds -1, which cannot be confused with a real
    // time of 0.
    EXPECT_EQ(f.sched1[0], -1);
    EXPECT_TRUE(d.ps.filters[2].flags & ZDC_FF_INBOUND);
    ASSERT_EQ(d.ps.tags[0].recs.size(), 1u);
    const zdc_pattern_t& r = d.ps.tags[0].recs[0];
    // "GET \d" is four fixed bytes plus one trailing class, so len is 5 and ntrail is 1. The fixed
    // part is what remains after taking ntrail off.
    EXPECT_EQ(r.len, 5);
    EXPECT_EQ(r.ntrail, 1);
    // The attribute says 4 and the fixed part "GET " is 4 bytes long, hence 8.
    EXPECT_EQ(r.distmax, 8);  // grows by the fixed part it was set for
    EXPECT_EQ(r.state, 255);
    EXPECT_TRUE(r.flags & ZDC_PF_TCP);
    EXPECT_EQ(d.ps.tags[6].recs.size(), 1u);  // inbound type: tags 0 and 1 move to 6 and 7
    EXPECT_EQ(d.ps.tags[7].recs.size(), 1u);
    // These flags tell which direction has rules, not which tag number was used. The inbound
    // type's rules sit in tags 6 and 7, yet its flags are still TAG0 for the rule element and TAG1
    // for bwd. The web type has forward rules and gets TAG0.
    EXPECT_TRUE(d.ps.contypes[0].flags & ZDC_CT_TAG0);
    EXPECT_TRUE(d.ps.contypes[1].flags & ZDC_CT_TAG1);
    EXPECT_TRUE(d.ps.contypes[1].flags & ZDC_CT_TAG0);
}

// Table of bad filters and contexts, covering attributes, rule bodies, variable scopes and the
// nesting of if and for.
TEST(Filter, Errors) {
    const std::string ct = R"(<conType name="web" zdm_id="7" tcp="1" port="80"/>)";
    // Some expected texts end in a newline, which ties the match to the end of the message. The
    // two bitmap cases show the order of checks: "01x" is also too short, but the bad character is
    // reported, while "0101" gets as far as the length check. A startcount left without a counter
    // is reported both when another rule follows and when the filter ends.
    struct Case {
        const char* xml;
        const char* msg;
    } cases[] = {
        {R"(<filter ctype="7"><rule pat="a" gap="\q" distmax="3"/></filter>)", "error: invalid gap class"},
        {R"(<filter ctype="7"><rule pat="a" gap="\d"/></filter>)",
         "error: must specify (max)distance constraint with gap"},
        {R"(<filter ctype="7"><rule pat="a" bogus="1"/></filter>)", "error: unrecognised attribute\n"},
        {R"(<filter ctype="7" bogus="1"><rule pat="a"/></filter>)", "error: unrecognised attribute"},
        {R"(<filter ctype="7" log="loud"><rule pat="a"/></filter>)", "error: unrecognised log option"},
        {R"(<filter ctype="7" log="disable,drop"><rule pat="a"/></filter>)",
         "note: can't specify log_disabled with other log options. Remove \"Disable Event Logging\" and using "
         "other log options instead."},
        {R"(<filter ctype="7" time="1:2"><rule pat="a"/></filter>)", "error: expected time attribute time hh:mm,hh:mm"},
        {R"(<filter ctype="7" interfaces="0"><rule pat="a"/></filter>)", "error: filter defined for 0 interfaces"},
        {R"(<filter ctype="7" schedbits="0101"><rule pat="a"/></filter>)", "error: bitmap attribute too short"},
        {R"(<filter ctype="7" schedbits="01x"><rule pat="a"/></filter>)", "error: invalid bit in bitmap"},
        {R"(<filter ctype="7" context="nope"><rule pat="a"/></filter>)", "error: undefined context nope\n"},
        {R"(<filter ctype="7"><rule event="nope"/></filter>)", "error: event name 'nope' not defined"},
        {R"(<filter ctype="7"><counter pat="a"/></filter>)", "error: counter without rule"},
        {R"(<filter ctype="7"><rule pat="a">startcount 1
</rule><rule pat="b"/></filter>)",
         "error: missing counter"},
        {R"(<filter ctype="7"><rule pat="a">startcount 1
</rule></filter>)",
         "error: missing counter"},
        {R"(<filter ctype="7"><rule pat="a">jump 5
</rule></filter>)",
         "error: jump outside instruction block"},
        {R"(<filter ctype="7"><var name="v" scope="global"/></filter>)",
         "error: global variable 'v' must be defined in conType"},
        {R"(<filter ctype="7"><var name="a:v" scope="filter"/></filter>)",
         "error: filter scoped variable 'a:v' does not have prefix:name form"},
        {R"(<filter ctype="7"><log_options drop="1"/></filter>)", "error: no log band specified"},
        {R"(<filter ctype="7"><log_options band="#9"/></filter>)", "error: invalid log band"},
        {R"(<filter ctype="7"><urioptions raw_disallowed="00 01"/></filter>)", "error: invalid hex char list"},
        {R"(<filter ctype="7"><rule pat="a"><then/></rule></filter>)", "error: <then/> not directly inside <if>"},
        {R"(<filter ctype="7"><rule pat="a"><if><else/></if></rule></filter>)",
         "error: else without preceding <then> clause"},
        {R"(<filter ctype="7"><rule pat="a"><if></if></rule></filter>)", "error: missing <then> clause"},
        {R"(<filter ctype="7"><rule pat="a"><if><then/><else/><else/></if></rule></filter>)",
         "error: extraneous else clause"},
        {R"(<filter ctype="7"><rule pat="a"><for map="t0"></for></rule></filter>)",
         "error: for syntax: <for map=\"tx\" i=\"tx\" v=\"tx\">"},
        {R"(<filter ctype="7"><rule pat="a"><break/></rule></filter>)", "error: <break/continue> not inside <for>"},
        {R"(<context id="1"/>)", "error: missing name attribute"},
        {R"(<context name="c" id="1" on_context="zz"/>)", "error: dependent context zz not previously defined"},
        {R"(<context name="c" id="1" byvar="novar"/>)", "error: missing '/' in tbl var novar"},
        {R"(<context name="c" id="1" weird="1"/>)", "error: unrecognised context attribute"},
        {R"(<context name="c" id="1"><var name="x:y" scope="connection"/></context>)",
         "error: variable name x:y only global scope allowed in sub/context"},
        {R"(<context name="c" id="1"><rule pat="a"/></context>)", "error: unrecognised element rule"},
        {R"(<context name="c" id="1">log "x"
</context>)",
         "error: instruction not allowed in this context"},
    };
    for (const Case& c : cases) {
        XmlDriver d;
        // The connection type goes ahead of the fragment so that ctype="7" resolves; otherwise
        // filters would fail for a reason the case is not about. Context cases simply ignore it.
        d.compile(wrap(ct + c.xml), false);
        EXPECT_TRUE(d.has(c.msg)) << c.xml << "\n" << d.diags();
    }
}

// A week is 7 * 24 = 168 characters, one for each hour. Three filters cover a mixed week, a week
// with every hour on and one with every hour off.
TEST(Filter, ScheduleBits) {
    std::string week(168, '0');
    // Hours 0 and 9 fall into different bytes of the packed bitmap, so the test sees both the byte
    // index and the bit order.
    week[0] = week[9] = '1';
    XmlDriver d;
    d.compile(wrap("<filter schedbits=\"" + week + "\"><rule pat=\"a\"/></filter>" +
                   "<filter schedbits=\"" + std::string(168, '1') + "\"><rule pat=\"b\"/></filter>" +
                   "<filter schedbits=\"" + std::string(168, '0') + "\"><rule pat=\"c\"/></filter>"),
              false);
    // Entry 0 plus three filters: the one whose schedule is empty still has a record, in spite of
    // its error.
    ASSERT_EQ(d.ps.filters.size(), 4u);
    EXPECT_EQ(d.ps.filters[1].schedbits[0], 1);
    // Hour 9 is byte 9 / 8 = 1, bit 9 % 8 = 1, so the value is 1 << 1 = 2. Bits are counted from
    // the low end, as hour 0 giving 1 also shows.
    EXPECT_EQ(d.ps.filters[1].schedbits[1], 2);
    EXPECT_TRUE(d.ps.filters[1].flags & ZDC_FF_SCHEDULE);
    EXPECT_FALSE(d.ps.filters[2].flags & ZDC_FF_SCHEDULE);  // every hour alike: no schedule needed
    EXPECT_TRUE(d.has("error: schedule makes filter null"));
    // The null schedule is the sole error, so leaving out ctype on these filters raised none.
    EXPECT_EQ(d.ps.errors, 1) << d.diags();
}

// Checks where structured elements send control once if/elseif/else and for have been turned into
// plain jumps. The expected positions are found by walking the instructions from the rule's start,
// because absolute indexes would change with whatever precedes the rule.
TEST(Filter, StructuredJumpTargets) {
    XmlDriver d;
    d.compile(wrap(R"(<conType name="web" zdm_id="7" tcp="1" port="80"/>
<filter ctype="7" name="f"><rule pat="abc">eq r0 1
<if>gt r1 2
<then/>add r1 1
<elseif/>lt r1 5
<then/>sub r1 1
<else/>xor r1 r1
</if>
<for map="t0" i="t1" v="r2">add r3 1
<if>eq r3 9
<then/><break/></if>
<continue/>
</for>
</rule></filter>)"));
    EXPECT_EQ(d.ps.errors, 0) << d.diags();
    const auto& ops = d.ps.ops;
    // Returns the first index at or after from with the given opcode, or ops.size() when there is
    // none. Since from itself is examined, a search for the next one of a kind has to start one
    // past the last hit.
    auto find = [&](int opcode, size_t from) {
        for (size_t k = from; k < ops.size(); k++)
            if (ops[k].opcode == opcode) return k;
        return ops.size();
    };
    // The rule's op_index anchors the rest: the leading eq at start, the gt test right behind it
    // and its IFTHEN at start + 3.
    size_t start = d.ps.tags[0].recs[0].op_index;
    ASSERT_EQ(ops[start].opcode, 2);
    size_t gt = start + 1, then1 = start + 3;
    EXPECT_EQ(ops[gt].opcode, 5);
    ASSERT_EQ(ops[then1].opcode, ZDC_OP_IFTHEN);
    size_t jmp1 = find(ZDC_OP_JUMP, then1);  // the elseif's jump to the end
    EXPECT_EQ(size_t(ops[then1].op1), jmp1 + 1);  // false: past the jump, at the elseif test
    EXPECT_EQ(ops[jmp1 + 1].opcode, 6);
    // Starting at the first jump skips the first IFTHEN and finds the one belonging to the elseif.
    size_t then2 = find(ZDC_OP_IFTHEN, jmp1);
    size_t jmp2 = find(ZDC_OP_JUMP, then2);
    // The same rule as for the first branch: a false test goes past the jump that ends its then
    // part, here to the else.
    EXPECT_EQ(size_t(ops[then2].op1), jmp2 + 1);
    EXPECT_EQ(ops[jmp2 + 1].opcode, 12);  // the else branch
    // The else branch is the single xor at jmp2 + 1, so the NOP that closes the if comes straight
    // after it. The else needs no jump of its own, since it falls through.
    size_t endnop = jmp2 + 2;
    EXPECT_EQ(ops[endnop].opcode, ZDC_OP_NOP);
    EXPECT_EQ(size_t(ops[jmp1].op1), endnop + 1);  // both land past the closing NOP
    EXPECT_EQ(size_t(ops[jmp2].op1), endnop + 1);

    // Searching from the closing NOP leaves the if behind. The assert matters because first serves
    // as an index right below, and ops.size() would be out of range.
    size_t first = find(ZDC_OP_TABLE_FIRST, endnop);
    ASSERT_LT(first, ops.size());
    EXPECT_EQ(ops[first].regflags, 0x400);
    // i="t1" ends up in op1 as 1 and v="r2" in op2 as 2.
    EXPECT_EQ(ops[first].op1, 1);
    EXPECT_EQ(ops[first].op2, 2);
    // The instruction after TABLE_FIRST is the loop's exit test. The jump behind TABLE_NEXT
    // returns to it rather than to TABLE_FIRST, so first and later rounds share one test and the
    // walk is not restarted.
    size_t loopif = first + 1;
    size_t next = find(ZDC_OP_TABLE_NEXT, first);
    size_t endfor = find(ZDC_OP_TABLE_ENDFOR, first);
    EXPECT_EQ(size_t(ops[loopif].op1), endfor);
    EXPECT_EQ(ops[next + 1].opcode, ZDC_OP_JUMP);
    EXPECT_EQ(size_t(ops[next + 1].op1), loopif);
    // The search begins past loopif, so the IFTHEN it finds is the one inside the body. The first
    // jump after that is the break.
    size_t brk = find(ZDC_OP_JUMP, find(ZDC_OP_IFTHEN, loopif + 1));
    EXPECT_EQ(size_t(ops[brk].op1), endfor);  // break
    // One past the break, the next jump is the continue. It goes to TABLE_NEXT and not to loopif,
    // otherwise the same entry would be handled again.
    size_t cont = find(ZDC_OP_JUMP, brk + 1);
    EXPECT_EQ(size_t(ops[cont].op1), next);  // continue
    // The rule's code is closed by a BREAK directly after the loop, which is where control arrives
    // once the loop has ended.
    EXPECT_EQ(ops[endfor + 1].opcode, ZDC_OP_BREAK);
}

// Two contexts, the second depending on the first. This covers the reference between them, the
// flag bits, the split of byvar and the code attached to a context.
TEST(Context, RecordAndCode) {
    XmlDriver d;
    d.compile(wrap(R"(<context name="base" id="5"/>
<context name="c" id="6" cache="3" on_context="base" on_update="x" on_locked="true" byvar="tbl/var">
<var name="g:count" scope="global"/>
gadd g:count
</context>)"));
    EXPECT_EQ(d.ps.errors, 0) << d.diags();
    // As with filters, entry 0 is not a configured context, so base is 1 and c is 2.
    ASSERT_EQ(d.ps.contexts.size(), 3u);
    // An op_index of 0 stands for "no code".
    EXPECT_EQ(d.ps.contexts[1].op_index, 0);  // no code
    const zdc_context_t& c = d.ps.contexts[2];
    EXPECT_EQ(c.id, 6);
    EXPECT_EQ(c.cache, 3);
    // The dependency is stored as the index of base, which is 1, and not as its id attribute,
    // which is 5.
    EXPECT_EQ(c.on_context, 1);
    // on_update is given as "x" and on_locked as "true", neither being a number, and the record
    // has exactly bits 30 and 28 set.
    EXPECT_EQ(c.flags, (1u << 30) | (1u << 28));
    // "tbl/var" is split at the slash into two separately terminated pool strings, so each half
    // compares equal as a C string.
    EXPECT_STREQ(reinterpret_cast<const char*>(&d.ps.pool[size_t(c.subtree_off)]), "tbl");
    EXPECT_STREQ(reinterpret_cast<const char*>(&d.ps.pool[size_t(c.byvar_off)]), "var");
    EXPECT_EQ(d.ps.ops[size_t(c.op_index)].opcode, 32);
    // The gadd operand is the index of the variable; g:count is the first global declared, hence
    // 0.
    EXPECT_EQ(d.ps.ops[size_t(c.op_index)].op1, 0);
}

// Compiles one type body per case and compares the full list of codes it turns into.
TEST(TypeDef, ElementsToCodes) {
    // Jump arguments are entry numbers counted from the header at 0. In the try case with a catch,
    // 42 at entry 1 points to 4, the catch, and 36 at entry 3 points to 7, the closing 43. In the
    // while case both 38 and the break's 36 point to 6, past the loop, and the last 36 goes back
    // to 1. Elements such as be and le add no entry, and an unknown plug name adds none either.
    struct Case {
        const char* body;
        std::vector<std::pair<uint32_t, int32_t>> codes;  // after the {55, name} header
    } cases[] = {
        {"<be/><int min=\"1\" max=\"9\"/><int2/>", {{4, 0}, {24, 1}, {25, 9}, {3, 0}}},
        {"<le/><int4/><byte/>", {{2, 0}, {0, 1}}},
        {"<hex/><num base=\"8\"/>", {{50, 0}, {18, 16}, {50, 0}, {18, 8}}},
        {"<blob len=\"12\"/><peek/><t/><f/><ret/>", {{5, 12}, {17, 1}, {53, 0}, {54, 0}, {55, 0}}},
        {"<bytescan byte=\"0x0a\"/><bytescan pat=\":\"/>", {{14, 10}, {14, ':'}}},
        {"<regex x=\"a?b\"/><str pat=\"AB\" hold=\"1\"/><istr pat=\"cd\"/>", {{13, 0}, {8, 0}, {7, 1}}},
        {"<limit len=\"5\"><peek/></limit>", {{40, 5}, {17, 1}, {41, 1}}},
        {"<choice><case val=\"1\"><peek/></case><case default=\"1\"/></choice>",
         {{20, 0}, {22, 1}, {17, 1}, {33, 8}, {23, 0}, {33, 8}, {21, 0}}},
        {"<while><peek/><do/><blob len=\"1\"/><break/></while>",
         {{17, 1}, {38, 6}, {5, 1}, {36, 6}, {36, 1}}},
        {"<try><peek/><catch/><blob len=\"2\"/></try>",
         {{42, 4}, {17, 1}, {36, 7}, {44, 1}, {5, 2}, {45, 1}, {43, 1}}},
        {"<try><peek/></try>", {{42, 4}, {17, 1}, {36, 6}, {44, 1}, {45, 1}, {43, 1}}},
        {"<if><peek/><then/><blob len=\"1\"/><else/><blob len=\"2\"/></if>",
         {{17, 1}, {37, 5}, {5, 1}, {36, 6}, {5, 2}}},
        {"<loop/><peek/><rep/>", {{31, 0}, {17, 1}, {32, 1}}},
        {"<skip levels=\"2\"/><scan tag=\"uri\"/><process break=\"1\"/>",
         {{27, 2}, {28, 2}, {27, 0}, {29, 2}, {26, 0}}},
        {"<tokbuf><tok delim=\" \"/><tok cont=\"1\" pat=\",\"/></tokbuf><tokclr/>",
         {{46, 0}, {48, 0}, {16, -1}, {16, -1}, {47, 1}, {48, 0}}},
        {"<plug plug=\"http:header\"/><plug plug=\"nope\"/>", {{51, 3}}},
        {"<munch set=\"^ab\"/>", {{15, 0}}},
    };
    for (const Case& c : cases) {
        XmlDriver d;
        d.compile(wrap(std::string("<conType zdm_id=\"1\" tcp=\"1\" port=\"1\"><type name=\"p:t\">") + c.body +
                       "</type></conType>"));
        EXPECT_EQ(d.ps.errors, 0) << c.body << "\n" << d.diags();
        const auto& tc = d.ps.typecode;
        // The two extra entries are the header and the closing record, both with code 55; the
        // closing one is told apart by its argument of 0.
        ASSERT_EQ(tc.size(), c.codes.size() + 2) << c.body;
        EXPECT_EQ(tc.front().code, 55u);
        EXPECT_EQ(tc.back().code, 55u);
        EXPECT_EQ(tc.back().arg, 0);
        // Entry 0 is the header, so expected code k is compared with entry k + 1.
        for (size_t k = 0; k < c.codes.size(); k++) {
            EXPECT_EQ(tc[k + 1].code, c.codes[k].first) << c.body << " entry " << k + 1;
            // -1 in the table means the argument is not compared, just the code; the tok cases use
            // it.
            if (c.codes[k].second != -1) {
                EXPECT_EQ(tc[k + 1].arg, c.codes[k].second) << c.body << " entry " << k + 1;
            }
        }
    }
}

// Looks at what the codes refer to: the search table, the byte set and the instructions of an
// exec. It also has a type name itself in a struct element while its definition is still open,
// which must resolve without an error.
TEST(TypeDef, SearchTablesAndExec) {
    XmlDriver d;
    d.compile(wrap(R"(<conType zdm_id="1" tcp="1" port="1"><type name="p:t"><istr pat="AbC"/>
<munch set="^ab"/><exec>modinsert base64 1
</exec><exec></exec><struct name="p:t"/></type></conType>)"));
    EXPECT_EQ(d.ps.errors, 0) << d.diags();
    EXPECT_TRUE(d.has("note: empty exec block"));
    ASSERT_EQ(d.ps.hptab.size(), 1u);
    const zdc_hp_t& h = d.ps.hptab[0];
    // Slots 0 to 255 make up the per-byte part, followed by the pattern length at 256, the pool
    // offset at 257 and the ignore-case mark at 258.
    EXPECT_EQ(h.w[256], 3);
    EXPECT_EQ(h.w[258], 1);
    // In the pool a length byte precedes the pattern, so the text starts one past the offset. An
    // istr pattern is stored folded: "AbC" becomes "abc".
    EXPECT_EQ(d.ps.pool[size_t(h.w[257])], 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d.ps.pool[size_t(h.w[257]) + 1]), 3), "abc");
    ASSERT_EQ(d.ps.bytesets.size(), 1u);
    // "^ab" is a negated set: its listed bytes hold 0 and others, such as 'c', hold 255.
    EXPECT_EQ(d.ps.bytesets[0].b['a'], 0);
    EXPECT_EQ(d.ps.bytesets[0].b['c'], 255);
    // The empty exec leaves a note and no entry, which is why seven entries are expected and not
    // eight.
    const auto& tc = d.ps.typecode;
    // header, istr, munch, {27,0} before the exec holding MODINSERT, exec, struct, end
    ASSERT_EQ(tc.size(), 7u);
    EXPECT_EQ(tc[3].code, 27u);
    EXPECT_EQ(tc[4].code, 30u);
    // The argument of an exec entry is the index of its first instruction, here the modinsert.
    EXPECT_EQ(d.ps.ops[size_t(tc[4].arg)].opcode, 70);
    EXPECT_EQ(tc[5].code, 6u);
    EXPECT_EQ(tc[5].arg, 1);
}

// Table of bad type bodies. Several put an element such as then, do or catch outside the block it
// belongs to, and others leave out a required attribute.
TEST(TypeDef, Errors) {
    struct Case {
        const char* body;
        const char* msg;
    } cases[] = {
        {"<int2/>", "error: no preceeding default endian in type"},
        {"<be/><int min=\"5\" max=\"3\"/>", "error: int constraint error min > max"},
        {"<case val=\"1\"/>", "error: case can only be used inside a choice"},
        {"<choice><choice/></choice>", "error: choices can not be nested"},
        {"<plug plug=\"x\"/>", "note: plug name 'x' not known"},
        {"<str/>", "error: missing pat attribute"},
        {"<dstring/>", "error: missing <reg> for dstring"},
        {"<regex e=\"a?\"/>", "error: error in regexp"},
        {"<limit/>", "error: limit missing required len attribute"},
        {"<bytescan byte=\"300\"/>", "error: byte scan out of range"},
        {"<munch/>", "error: missing munch set"},
        {"<hex base=\"20\"/>", "error: unsupported base"},
        {"<struct name=\"p:none\"/>", "error: struct name not found"},
        {"<catch/>", "error: catch must be at top level inside try block"},
        {"<do/>", "error: do must be inside while loop"},
        {"<while><peek/></while>", "error: error in while loop, possible missing <do/> clause?"},
        {"<break/>", "error: break/continue not within loop"},
        {"<then/>", "error: <then/> not directly inside <if>"},
        {"<if><then/><then/></if>", "error: misplaced <then/> clause"},
        {"<if><peek/></if>", "error: missing <then> clause"},
        {"<loop/><loop/>", "error: nested loop not allowed"},
        {"<rep/>", "error: no loop start defined for rep"},
        {"<tok/>", "error: missing delim set"},
        {"<tokcmp/>", "error: missing tokcmp pat"},
        {"<plug/>", "error: missing plugin name"},
        {"<dbg/>", "error: missing dbg name"},
        {"<onerror/>", "error: missing handler= for <onerror>"},
        {"<onerror handler=\"p:x\"/>", "error: handler struct name not found"},
        {"<wat/>", "error: unrecognised element"},
    };
    for (const Case& c : cases) {
        XmlDriver d;
        d.compile(wrap(std::string("<conType zdm_id=\"1\" tcp=\"1\" port=\"1\"><type name=\"p:t\">") + c.body +
                       "</type></conType>"),
                  false);
        EXPECT_TRUE(d.has(c.msg)) << c.body << "\n" << d.diags();
    }
    // This case needs two sibling type elements with one name, so it cannot use the loop above,
    // which places its fragment inside a single type.
    XmlDriver dup;
    dup.compile(wrap(R"(<conType zdm_id="1" tcp="1" port="1"><type name="p:t"/><type name="p:t"/></conType>)"), false);
    EXPECT_TRUE(dup.has("error: duplicate type definition p:t"));
}

}  // namespace
