// Packet filters, their lists, logging policies, micro tables and the
// built-in bypass filters, through the compile driver's own steps.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "microtab.h"
#include "xml_driver.h"

namespace {

// Two digits per byte, high half first: the bytes 0x0a 0x01 give "0a01".
std::string hex(const uint8_t *b, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// A parser state for calling the list parsers directly, with no XML. The holder must stay declared
// ahead of ps, because members are initialised in that order and the reference is bound to what
// the holder owns.
struct Lists {
  std::unique_ptr<zdx_pinfo> holder{new zdx_pinfo()};
  zdx_pinfo &ps = *holder;
  Lists() {
    zdx_pinfo_reset(&ps, nullptr);
    ps.exit_on_limit = false;
  }
  // An empty string stands for no diagnostic, which lets the tables below compare against "" when
  // no error is expected.
  std::string last() const { return ps.diag.empty() ? "" : ps.diag.back(); }
};

// IPv6 texts against inet_pton; IPv4 items, masks, ranges and errors.
TEST(PacketLists, IpItems) {
  const char *v6[] = {"::", "::1", "1:2:3:4:5:6:7:8", "fe80::1:2", "2001:db8::", "::ffff:10.1.2.3", "A:b:C::d"};
  for (const char *t : v6) {
    // A new state per text, so entry 0 of the address pool belongs to the text under test.
    Lists l;
    zdx_iplist d;
    parseIpv4List(&l.ps, t, &d);
    ASSERT_EQ(d.addr_count, 1u) << t << l.last();
    uint8_t want[16];
    ASSERT_EQ(inet_pton(AF_INET6, t, want), 1) << t;
    EXPECT_EQ(hex(l.ps.ipaddrs[0].addr, 16), hex(want, 16)) << t;
    EXPECT_EQ(l.ps.ipaddrs[0].word, ZDX_IP_V6) << t;
    // An address without a prefix length gets a mask of ones: 16 bytes, or 32 hex digits of f.
    EXPECT_EQ(hex(l.ps.ipaddrs[0].mask, 16), std::string(32, 'f')) << t;
  }
  struct Case {
    const char *text;
    uint32_t naddr, nrange;
    const char *err;   // the last diagnostic, or null
    const char *addr;  // first address entry, hex of its family's bytes
    const char *mask;
  } cases[] = {
      {"10.*.*.*", 1, 0, nullptr, "0a000000", "ff000000"},
      {"10.1.0.0/16", 1, 0, nullptr, "0a010000", "ffff0000"},
      {"10.1.2.3/40", 1, 0, "error: invalid cidr > 32", "0a010203", "ffffffff"},
      {"10.0.0.0/0", 1, 0, nullptr, "0a000000", "00000000"},
      {"10.1.2.3/255.255.255.0", 1, 0, nullptr, "0a010203", "ffffff00"},
      {"fe80::/64", 1, 0, nullptr, "fe800000000000000000000000000000", "ffffffffffffffff0000000000000000"},
      {"::/0", 1, 0, nullptr, "00000000000000000000000000000000", "00000000000000000000000000000000"},
      {"::1/200", 1, 0, "error: invalid cidr > 128", "00000000000000000000000000000001",
       "ffffffffffffffffffffffffffffffff"},
      {"192.168.1.1-192.168.1.9", 0, 1, nullptr, nullptr, nullptr},
      {"::1-::9", 0, 1, nullptr, nullptr, nullptr},
      {"10.0.0.1,::1,10.0.0.0/8", 3, 0, nullptr, "0a000001", "ffffffff"},
      {"10.0.0.1/x", 0, 0, "error: invalid ip format, cidr/mask expected", nullptr, nullptr},
      {"::1/x", 0, 0, "error: invalid ip format, cidr/mask expected", nullptr, nullptr},
      {"10.0.0.1x", 0, 0, "error: invalid ip format, cidr/mask expected", nullptr, nullptr},
      {"10.0.0.1-::1", 0, 0, "error: invalid ip range, mixed address families", nullptr, nullptr},
      {"300.0.0.1", 0, 0, "error: invalid ip - field out of range 1-255", nullptr, nullptr},
      {"10,0.0.1", 0, 0, "error: invalid ip field seperator", nullptr, nullptr},
      {"1:2:3:4:5:6:7:8:9", 0, 0, "error: IPv6 address len error", nullptr, nullptr},
      {"1::2::3", 0, 0, "error: IPv6 addr error", nullptr, nullptr},
      {"1:2:3:", 0, 0, "error: IPv6 addr error", nullptr, nullptr},
      {":1", 0, 0, "error: invalid start sequence\n", nullptr, nullptr},
      {"12345::1", 0, 0, "error: IPv6 input buffer error", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    Lists l;
    zdx_iplist d;
    parseIpv4List(&l.ps, c.text, &d);
    EXPECT_EQ(d.addr_count, c.naddr) << c.text << " " << l.last();
    EXPECT_EQ(d.range_count, c.nrange) << c.text;
    if (c.err)
      EXPECT_EQ(l.last(), c.err) << c.text;
    else
      EXPECT_EQ(l.ps.errors, 0) << c.text << " " << l.last();
    if (c.addr) {
      // The expected text sets how much is compared: 8 hex digits are the 4 bytes of an IPv4
      // address, 32 digits the 16 bytes of an IPv6 one.
      size_t n = strlen(c.addr) / 2;
      EXPECT_EQ(hex(l.ps.ipaddrs[0].addr, n), c.addr) << c.text;
      EXPECT_EQ(hex(l.ps.ipaddrs[0].mask, n), c.mask) << c.text;
    }
  }
  // Three entries of the right families.
  Lists l;
  zdx_iplist d;
  parseIpv4List(&l.ps, "10.0.0.1,::1,10.0.0.0/8", &d);
  // Both families share one pool in the order of the text, and the word field tells them apart: 0
  // for IPv4, ZDX_IP_V6 for IPv6.
  ASSERT_EQ(l.ps.ipaddrs.size(), 3u);
  EXPECT_EQ(l.ps.ipaddrs[0].word, 0u);
  EXPECT_EQ(l.ps.ipaddrs[1].word, ZDX_IP_V6);
  EXPECT_EQ(l.ps.ipaddrs[2].word, 0u);
  // 10 KiB of digits: an error, and nothing written past the 16 bytes.
  Lists big;
  parseIpv4List(&big.ps, std::string(10240, '1').c_str(), &d);
  EXPECT_GT(big.ps.errors, 0);
  // The long run of digits now sits in the second group, after a valid first one. The next call
  // tries a long run of colons.
  parseIpv4List(&big.ps, ("1:" + std::string(10240, '2')).c_str(), &d);
  parseIpv4List(&big.ps, std::string(10240, ':').c_str(), &d);
  EXPECT_EQ(d.addr_count, 0u);
}

TEST(PacketLists, PortsMacsSchedules) {
  // A reversed range such as 80-79 is accepted and stored as given, so code that uses the entries
  // must cope with lo above hi. Numbers may be hexadecimal: 0x10 is port 16.
  struct PortCase {
    const char *text;
    std::vector<std::pair<int, int>> entries;
    const char *err;
  } ports[] = {
      {"80", {{80, 80}}, nullptr},
      {"80-79", {{80, 79}}, nullptr},
      {"1,2-3,0x10", {{1, 1}, {2, 3}, {16, 16}}, nullptr},
      {"65535", {{65535, 65535}}, nullptr},
      {"65536", {}, "error: port out of range 0-65535"},
      {"80-", {}, "error: invalid port/port range format"},
      {"80x", {}, "error: invalid port/port range format"},
      {"", {}, "error: invalid port/port range format"},
  };
  for (const PortCase &c : ports) {
    Lists l;
    zdx_runlist d;
    parsePortList(&l.ps, c.text, &d);
    std::vector<std::pair<int, int>> got;
    // The parser appends to a pool shared by the lists and returns a run: entry k of this list is
    // at first + k.
    for (uint32_t k = 0; k < d.count; k++) got.emplace_back(l.ps.ports[d.first + k].lo, l.ps.ports[d.first + k].hi);
    EXPECT_EQ(got, c.entries) << c.text;
    EXPECT_EQ(l.last(), c.err ? c.err : "") << c.text;
  }
  // A bad address still yields one entry with the bytes collected so far. An empty group counts as
  // a zero byte (aa::bb gives aa00bb), a group that is too large keeps its low 8 bits (1ff gives
  // ff), and groups after the seventh are dropped.
  struct MacCase {
    const char *text;
    const char *bytes;
    const char *err;
  } macs[] = {
      {"aa:bb:cc:dd:ee:ff", "aabbccddeeff", nullptr},
      {"1:2:3:4:5:6:7", "01020304050607", nullptr},
      {"1:2:3:4:5:6:7:8", "01020304050607", "error: mac address too long"},
      {"1:2:3:4:5:6:7:8:9", "01020304050607", "error: mac address too long"},
      {"aa::bb", "aa00bb", "error: invalid mac address"},
      {"aa-bb", "aa", "error: invalid mac seperator"},
      {"1ff", "ff", "error: invalid mac address"},
  };
  for (const MacCase &c : macs) {
    Lists l;
    zdx_runlist d;
    parseMacList(&l.ps, c.text, &d);
    ASSERT_EQ(d.count, 1u) << c.text;
    const zdx_macentry &e = l.ps.macs[d.first];
    // Checked apart from the bytes, because eight or nine groups must not push the length past 7.
    EXPECT_LE(e.len, 7);
    EXPECT_EQ(hex(e.bytes, e.len), c.bytes) << c.text;
    EXPECT_EQ(l.last(), c.err ? c.err : "") << c.text;
  }
  // 168 digits are the hours of a week, 7 times 24. The result is true when the schedule restricts
  // something: ones throughout return false with no error, as no schedule is needed, while zeros
  // throughout are an error because the filter could not match.
  struct SchedCase {
    std::string text;
    bool result;
    const char *err;
  } scheds[] = {
      {std::string(168, '1'), false, nullptr},
      {std::string(168, '0'), false, "error: schedule makes filter null"},
      {std::string(167, '0') + "1", true, nullptr},
      {std::string(100, '1'), false, "error: bitmap attribute too short"},
      {std::string(10240, '1'), false, "error: bitmap schedule too long"},
      {"1" + std::string(100, '0') + "x" + std::string(66, '0'), false, "error: invalid bit in bitmap"},
  };
  for (const SchedCase &c : scheds) {
    Lists l;
    // 21 bytes hold the 168 bits exactly, so the text of 10240 digits has to be stopped before it
    // writes past them.
    uint8_t bits[21] = {0};
    EXPECT_EQ(schedattr(&l.ps, c.text.c_str(), bits), c.result) << c.text.size();
    EXPECT_EQ(l.last(), c.err ? c.err : "") << c.text.size();
  }
  Lists l;
  uint8_t bits[21] = {0};
  schedattr(&l.ps, (std::string(9, '0') + "1" + std::string(158, '0')).c_str(), bits);
  EXPECT_EQ(bits[1], 0x02);  // hour 9: bit 1 of byte 1
}

// Leaves the fset element open for run to fill and close. The agent port is set here because a
// configuration with a packet filter is an error without it.
const char *kEngineHead = "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n";

// Wraps a test's elements in a complete configuration. The before text goes ahead of the
// PacketEngine element, which suits settings, contexts and lists that must be defined before they
// are used. The result is the error count of the compile.
struct Engine : XmlDriver {
  int run(const std::string &engine, const std::string &before = "") {
    return compile(std::string(kEngineHead) + before + "<PacketEngine>\n" + engine + "</PacketEngine>\n</fset>\n");
  }
  // The user's filters are the ones without the built-in flag.
  std::vector<zdx_pktfilter> user() const {
    // Returns copies in the order the compile left them, which is sorted and not the order of the
    // XML.
    std::vector<zdx_pktfilter> v;
    for (const zdx_pktfilter &f : ps.pfilters)
      if (!(f.flags & ZDX_PF_BUILTIN)) v.push_back(f);
    return v;
  }
  // What is not a user filter was added by the compile itself, so this difference counts the
  // built-in ones.
  size_t builtins() const { return ps.pfilters.size() - user().size(); }
};

TEST(PacketFilter, Attributes) {
  Engine e;
  ASSERT_EQ(e.run("<PacketFilter id=\"1\" filterAction=\"5\" priority=\"2\" protocol=\"0x1106\" type=\"1\"/>\n"
                  "<PacketFilter id=\"2\" priority=\"2\" filterAction=\"5\" log_first_pdu=\"true\"/>\n"
                  "<PacketFilter id=\"3\" name=\"Allow solicited ICMP replies\" protocol=\"1\">"
                  "<Flags icmpType=\"8\" anyFlags=\"true\"/></PacketFilter>\n"
                  "<PacketFilter id=\"4\" disableLog=\"true\" packetDirection=\"1\" log_first_pdu=\"1\" "
                  "logPduPeriod=\"30\" name=\"x PCAP HDR\"/>\n"),
            0)
      << e.diags();
  std::vector<zdx_pktfilter> u = e.user();
  ASSERT_EQ(u.size(), 4u);
  // Looks filters up by id since sorting moves them. An id that isn't found gives a zeroed filter,
  // and the checks that expect set values then fail.
  auto by_id = [&](uint32_t id) {
    for (const zdx_pktfilter &f : u)
      if (f.id == id) return f;
    return zdx_pktfilter{};
  };
  zdx_pktfilter f1 = by_id(1), f2 = by_id(2), f3 = by_id(3), f4 = by_id(4);
  // Action 5 is stored as action 3 plus a flag that remembers the difference.
  EXPECT_EQ(f1.action, 3u);
  EXPECT_EQ(f1.priority, 2);
  EXPECT_EQ(f1.flags, ZDX_PF_ACTION5 | ZDX_PF_TYPE1 | ZDX_PF_LOG);
  // 0x1106 names two protocols: the low byte is 6 (TCP) and the high byte 0x11 is 17 (UDP).
  EXPECT_EQ(f1.protocol, 6);
  EXPECT_EQ(f1.protocol2, 17);
  // Without an interfaces attribute the mask has its bits all set, so the filter applies to every
  // interface.
  EXPECT_EQ(f1.interfaces, -1);
  // Filters 1 and 2 have the same action and priority in the XML. Filter 1, with type 1, keeps its
  // priority 2, and filter 2, without a type, comes out with 4.
  EXPECT_EQ(f2.priority, 4);
  // First-PDU logging without a period is data logging instead.
  EXPECT_EQ(f2.flags & (ZDX_PF_LOG_FIRST_PDU | ZDX_PF_LOG_DATA), ZDX_PF_LOG_DATA);
  // The name of filter 3 changes its meaning: under this name the compile discards the ICMP type 8
  // and the flags given in the XML.
  EXPECT_EQ(f3.icmp_type, 0);
  EXPECT_EQ(f3.flags & (ZDX_PF_FLAGS | ZDX_PF_ANY_FLAGS), 0u);
  // Exact equality also shows what is missing. disableLog removed ZDX_PF_LOG, and with a period of
  // 30 the first-PDU flag stays and is not turned into data logging. The text PCAP HDR in the name
  // sets its own flag.
  EXPECT_EQ(f4.flags, ZDX_PF_INBOUND | ZDX_PF_LOG_FIRST_PDU | ZDX_PF_PCAP_HDR);
  EXPECT_EQ(f4.pdu_period, 30u);

  struct Case {
    const char *xml;
    const char *err;
  } errors[] = {
      {"<PacketFilter filterAction=\"6\"/>", "error: invalid packet filter action"},
      {"<PacketFilter interfaces=\"0\"/>", "error: filter defined for 0 interfaces"},
      {"<PacketFilter scheduleId=\"9\"/>", "error: schedule list id not previously defined"},
      {"<PacketFilter context=\"nope\"/>", "error: undefined context nope\n"},
      {"<PacketFilter><SourceInfo ipListId=\"4\"/></PacketFilter>", "error: ip list id not previously defined"},
      {"<PacketFilter><DestInfo ip=\"10.0.0.1\" ipFrom=\"10.0.0.2\"/></PacketFilter>",
       "error: multiple ip definitions"},
      {"<PacketFilter><DestInfo ipFrom=\"10.0.0.2\"/></PacketFilter>", "error: missing ipTo or ipFrom"},
      {"<PacketFilter><DestInfo portListId=\"4\"/></PacketFilter>", "error: port list id not previously defined"},
      {"<PacketFilter><DestInfo macListId=\"4\"/></PacketFilter>", "error: mac list id not previously defined"},
      {"<PacketFilter><DestInfo bogus=\"1\"/></PacketFilter>", "error: unrecognised attribute"},
      {"<PacketFilter><UserInfo localUserListId=\"\"/></PacketFilter>",
       "error: user list id not provided in localUserListId"},
      {"<PacketFilter><UserInfo remoteUserListId=\"3\"/></PacketFilter>", "error: user list id not previously defined"},
      {"<IpList items=\"10.0.0.1\"/>", "error: missing id attribute"},
      {"<PortList id=\"1\"/>", "error: missing items attribute"},
      {"<Schedule id=\"1\" hourOfWeek=\"1\" color=\"red\"/>", "error: unrecognised schedule attribute"},
  };
  for (const Case &c : errors) {
    Engine x;
    // The error count is left unchecked, since the test is about the message and a bad element may
    // cause more than one.
    x.run(std::string(c.xml) + "\n");
    EXPECT_TRUE(x.has(c.err)) << c.xml << "\n" << x.diags();
  }
}

TEST(PacketFilter, SidesListsAndUsers) {
  Engine e;
  // The two errors expected are the SID with letters that are not hexadecimal and the unsupported
  // platform 7, both checked below. The SID with an odd number of digits is not counted.
  ASSERT_EQ(e.run("<IpList id=\"1\" items=\"10.0.0.1,::1\"/>\n"
                  "<PortList id=\"2\" items=\"80,443\"/>\n"
                  "<MacList id=\"3\" items=\"aa:bb:cc:dd:ee:ff\"/>\n"
                  "<UserList id=\"5\"><User platform=\"1\" name=\"bob\" sid=\"0105\"/>"
                  "<User platform=\"2\" name=\"ann\" sid=\"S-1-5\"/>"
                  "<User platform=\"1\" name=\"eve\" sid=\"010\"/><User platform=\"1\" name=\"mal\" sid=\"01zz\"/>"
                  "<User platform=\"7\" name=\"x\" sid=\"1\"/></UserList>\n"
                  "<PacketFilter id=\"9\" filterAction=\"2\" packetDirection=\"1\"><UserInfo localUserListId=\"5,6\"/>"
                  "<SourceInfo ipListId=\"1\" ipNot=\"true\" macListId=\"3\"/>"
                  "<DestInfo portListId=\"2\" portNot=\"1\" ip=\"fe80::1\"/></PacketFilter>\n",
                  "<SystemSetting name=\"userFwEnabled\" value=\"true\"/>\n"),
            2)
      << e.diags();
  EXPECT_FALSE(e.has("error: invalid sid 010")) << "an odd last digit is not read";
  EXPECT_TRUE(e.has("error: invalid sid 01zz"));
  EXPECT_TRUE(e.has("error: The user name is in not supported platform"));
  // The two rejected users still take a place in the list, so five are stored and the positions of
  // the others do not shift.
  ASSERT_EQ(e.ps.users.size(), 5u);
  const zdx_userentry &bob = e.ps.users[0];
  // Names and SIDs lie in the shared packet pool as an offset and a length, so the string is built
  // with its length and does not rely on a closing zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&e.ps.pktpool[bob.name_off]), bob.name_len), "bob");
  EXPECT_EQ(hex(&e.ps.pktpool[bob.sid_off], bob.sid_len), "0105");
  // The SID form depends on the platform: platform 2 keeps the text as it is, so S-1-5 takes 5
  // bytes, while platform 1 turns hex digits into bytes and 0105 takes 2.
  EXPECT_EQ(e.ps.users[1].sid_len, 5u);
  // The digits 010 give one whole byte, 01, and the last digit is dropped.
  EXPECT_EQ(hex(&e.ps.pktpool[e.ps.users[2].sid_off], e.ps.users[2].sid_len), "01");
  for (int k = 3; k < 5; k++) {
    const zdx_userentry &u = e.ps.users[size_t(k)];
    // The OR of the four fields is zero exactly when they are all zero, so one check covers a
    // rejected entry.
    EXPECT_EQ(u.name_off | u.name_len | u.sid_off | u.sid_len, 0u) << k;
  }
  std::vector<zdx_pktfilter> u = e.user();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].luser_first, 0u);
  EXPECT_EQ(u[0].luser_count, 5u);
  EXPECT_EQ(u[0].src.addr_count, 2u);
  EXPECT_EQ(u[0].src.mac_count, 1u);
  // The flags are compared as a whole: ipNot negates the addresses alone and leaves the MAC list
  // of the same side as it is.
  EXPECT_EQ(u[0].src.flags, ZDX_SIDE_IP_NOT);
  EXPECT_EQ(u[0].dst.port_count, 2u);
  EXPECT_EQ(u[0].dst.flags, ZDX_SIDE_PORT_NOT);
  ASSERT_EQ(u[0].dst.addr_count, 1u);
  EXPECT_EQ(e.ps.ipaddrs[u[0].dst.addr_first].word, ZDX_IP_V6);
}

// The end of an element that a state ignored closes nothing.
TEST(PacketFilter, IgnoredElementsCloseNothing) {
  Engine e;
  // The inner PacketFilter is skipped while filter 1 is open. If its end tag closed filter 1, the
  // DestInfo behind it would have no filter to go to and port 80 would be lost.
  ASSERT_EQ(e.run("<PacketFilter id=\"1\"><PacketFilter id=\"2\"/><UserList/>"
                  "<DestInfo ports=\"80\"/></PacketFilter>\n"
                  "<PacketEngine><Other/></PacketEngine>\n"
                  "<PacketFilter id=\"3\"/>\n"),
            0)
      << e.diags();
  std::vector<zdx_pktfilter> u = e.user();
  ASSERT_EQ(u.size(), 2u);
  // The sum is used because either of the two filters may come first after sorting.
  EXPECT_EQ(u[0].dst.port_count + u[1].dst.port_count, 1u) << "the DestInfo after the inner ends";
  // Back at the top state, so the starts and ends that were acted on balance out.
  EXPECT_EQ(e.ps.elstate, ZDX_ST_TOP);
}

TEST(PacketFilter, GuestModeDropsFiltersWithAContext) {
  // A global that outlives this test. It is set back right after the run and before the first
  // ASSERT, which could leave the function early and hand guest mode to later tests.
  zdc_is_guest = 1;
  Engine e;
  // Filter 1 refers to an IP list 99 that does not exist, yet no error is expected: in a dropped
  // filter the child elements are not evaluated.
  int errors = e.run(
      "<PacketFilter id=\"1\" filterAction=\"2\" priority=\"4\" protocol=\"6\" packetDirection=\"1\" "
      "context=\"c\"><DestInfo ports=\"4118\"/><SourceInfo ipListId=\"99\"/></PacketFilter>\n"
      "<PacketFilter id=\"2\"/>\n",
      "<SystemSetting name=\"customizeForceAllowZDA\" value=\"true\"/>\n"
      "<context name=\"c\" id=\"1\">add r1 1\n</context>\n");
  zdc_is_guest = 0;
  EXPECT_EQ(errors, 0) << e.diags();
  std::vector<zdx_pktfilter> u = e.user();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].id, 2u);
  // The ports of the dropped filter must not end up in the filter that follows it.
  EXPECT_EQ(u[0].dst.port_count, 0u);
  EXPECT_TRUE(e.ps.ports.size() >= 1u);
  // A user filter that covers the agent port normally sets this to 1 and takes the place of the
  // built-in bypass. If a dropped filter did so, the agent port would have no bypass at all.
  EXPECT_EQ(e.ps.agent_test, 0) << "the dropped filter does not stand for the agent bypass";
}

// Gives the entry codes in stored order, so one comparison checks which fields a rule has, their
// order and its closing entries.
std::vector<int> codes(const zdx_logrule &r) {
  std::vector<int> v;
  for (uint32_t k = 0; k < r.nentries; k++) v.push_back(r.e[k].code);
  return v;
}

TEST(LoggingPolicy, Fields) {
  Engine e;
  ASSERT_EQ(e.run("<IpList id=\"1\" items=\"10.0.0.1,10.0.0.2-10.0.0.9\"/>\n"
                  "<LoggingPolicy id=\"7\" priority=\"3\" memory=\"4800\" pdu=\"5\" protocol=\"6\" frameType=\"2048\">"
                  "<Field name=\"SourcePort\" from=\"1024\"/><Field name=\"Status\" value=\"*\"/>"
                  "<Field name=\"Action\" value=\"3\"/><Field name=\"DestIP\" listId=\"1\"/>"
                  "<Field name=\"Note\" ignore=\"true\"/></LoggingPolicy>\n"
                  "<LoggingPolicy id=\"8\" protocol=\"1\"/>\n"
                  "<LoggingPolicy id=\"9\" bypass=\"true\"/>\n"),
            0)
      << e.diags();
  ASSERT_EQ(e.ps.logrules.size(), 3u);
  const zdx_logrule &r = e.ps.logrules[0];
  EXPECT_EQ(r.id, 7);
  // Memory is kept in units of 48: 4800 becomes 100. The value 48 further down would be a single
  // unit, which is refused as too low.
  EXPECT_EQ(r.memory, 100u);
  EXPECT_EQ(r.flags, ZDX_LR_PDU | ZDX_LR_SYSLOG);
  // Entry 0 is the match on the packet's type: the upper half 0x0800 is the frame type 2048, and
  // the byte below it is protocol 6.
  EXPECT_EQ(r.e[0].hi, 0x08000603u);
  // Code 1 is the match entry, then come SourcePort, Status, Action and DestIP in the order of the
  // XML, then the closing 18 and 19. The ignored Note field leaves no entry.
  EXPECT_EQ(codes(r), (std::vector<int>{1, 12, 6, 4, 10, 18, 19}));
  // For a port field the entry holds an index into the port pool, not the port itself. With from
  // alone, the range runs up to 65535.
  EXPECT_EQ(e.ps.ports[r.e[1].lo].lo, 1024);
  EXPECT_EQ(e.ps.ports[r.e[1].lo].hi, 65535);
  // The value * becomes the full 32-bit range, so matching needs no special case for it.
  EXPECT_EQ(r.e[2].lo, 0u);
  EXPECT_EQ(r.e[2].hi, 0xFFFFFFFFu);
  EXPECT_EQ(r.e[3].lo, 3u);
  EXPECT_EQ(r.e[3].hi, 3u);
  // The IP field: first address 0, one range, one address, first range 0.
  EXPECT_EQ(r.e[4].lo, 0x00000001u);
  // Both words are split into 16-bit halves. The first word holds the first address and the range
  // count, and this one the address count (1) and the first range (0).
  EXPECT_EQ(r.e[4].hi, 0x00010000u);
  EXPECT_EQ(codes(e.ps.logrules[1]), (std::vector<int>{1, 19})) << "an ICMP match gets no code 18";
  EXPECT_EQ(codes(e.ps.logrules[2]), (std::vector<int>{1})) << "a bypass gets neither";

  struct Case {
    const char *xml;
    const char *err;
  } errors[] = {
      {"<Field name=\"Status\" from=\"10\" to=\"5\"/>", "error: 5 is smaller then 10"},
      {"<Field name=\"Status\" value=\"1\" from=\"2\"/>", "error: multiple values"},
      {"<Field name=\"Bogus\"/>", "error: unknown log policy field name"},
      {"<Field rank=\"1\"/>", "error: Missing log policy field"},
      {"<Field name=\"Status\" rank=\"-1\"/>", "error: invalid rank"},
      {"<Field name=\"Status\" rank=\"2\"/>", "error: Missing field of rank 0"},
      {"<Field name=\"DestMAC\" listId=\"3\"/>", "error: mac list id not previously defined"},
      {"<Other/>", "error: unknown log policy element"},
  };
  // Each field goes into a policy of its own in a new compile, so a message can't come from an
  // earlier case.
  for (const Case &c : errors) {
    Engine x;
    x.run(std::string("<LoggingPolicy id=\"1\">") + c.xml + "</LoggingPolicy>\n");
    EXPECT_TRUE(x.has(c.err)) << c.xml << "\n" << x.diags();
  }
  Engine low;
  low.run("<LoggingPolicy id=\"1\" memory=\"48\"/>\n");
  EXPECT_TRUE(low.has("error: memory is set too low"));
  // A full rule has no room for its closing entries (a field past it ends
  // the run, which the program's own tests show).
  std::string full = "<LoggingPolicy id=\"1\">";
  // The match entry plus 19 fields make 20 entries, which fills the rule. The closing codes then
  // no longer fit, and that is the error expected here.
  for (int k = 0; k < 19; k++) full += "<Field name=\"Status\"/>";
  Engine f;
  f.run(full + "</LoggingPolicy>\n");
  ASSERT_EQ(f.ps.logrules.size(), 1u);
  EXPECT_EQ(f.ps.logrules[0].nentries, 20u);
  EXPECT_TRUE(f.has("error: MAX FIELD LIMIT")) << f.diags();
}

TEST(LoggingPolicy, PresetsAndIgnorePolicies) {
  // logRules is a bit mask that selects presets. With its bits all set it gives 7 rules, or 10
  // once detect-only mode is on, while bits without a preset, as in 0x8080, add nothing and are no
  // error. An ignoreStatus setting has no effect when no preset is chosen.
  struct Case {
    std::string settings;
    size_t rules;
  } cases[] = {
      {"<SystemSetting name=\"logRules\" value=\"-1\"/>", 7},
      {"<SystemSetting name=\"logRules\" value=\"-1\"/>"
       "<SystemSetting name=\"networkDriverGlobalDetectOnlyMode\" value=\"true\"/>",
       10},
      {"<SystemSetting name=\"logRules\" value=\"0x8080\"/>", 0},
      {"<SystemSetting name=\"ignoreStatus1\" value=\"123\"/>", 0},
  };
  for (const Case &c : cases) {
    Engine e;
    ASSERT_EQ(e.run("", c.settings + "\n"), 0) << e.diags();
    EXPECT_EQ(e.ps.logrules.size(), c.rules) << c.settings;
  }
  Engine e;
  ASSERT_EQ(e.run("",
                  "<SystemSetting name=\"logRules\" value=\"1\"/><SystemSetting name=\"ignoreStatus1\" "
                  "value=\"123\"/>\n"),
            0);
  // Mask 1 selects preset 0, which gets id 100, and the ignore policy makes the second rule.
  ASSERT_EQ(e.ps.logrules.size(), 2u);
  const zdx_logrule &p = e.ps.logrules[0];  // sorted: the ignore policy first
  EXPECT_EQ(p.id, 201);
  EXPECT_EQ(p.priority, 100);
  EXPECT_EQ(p.flags, ZDX_LR_PDU | ZDX_LR_SYSLOG | ZDX_LR_IGNORE);
  // Code 6 is the Status field, and equal bounds make the policy match status 123 alone.
  EXPECT_EQ(p.e[5].code, 6);
  EXPECT_EQ(p.e[5].lo, 123u);
  EXPECT_EQ(p.e[5].hi, 123u);
  // The ignore policy has the same first ten entries as the preset after it, but not 16, 18 and
  // 19.
  EXPECT_EQ(codes(p), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 14, 13}));
  const zdx_logrule &r0 = e.ps.logrules[1];
  EXPECT_EQ(r0.id, 100);
  EXPECT_EQ(codes(r0), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 14, 13, 16, 18, 19}));
  EXPECT_TRUE(e.has("note: adding preset log policy 0"));
  EXPECT_TRUE(e.has("note: adding log ignore policy 1: code=123"));
}

// Tables are 32-bit words with the lowest bit first: port 300 is bit 12 of word 9.
bool bit(const uint32_t *bits, uint32_t n) { return (bits[n / 32] >> (n % 32)) & 1; }
// Counting the set bits shows that nothing was set beside the expected ones. The second argument
// is in words: 2048 words are the 65536 ports, and 8 words the 256 protocols.
size_t count_bits(const uint32_t *bits, size_t words) {
  size_t n = 0;
  for (size_t w = 0; w < words; w++) n += size_t(__builtin_popcount(bits[w]));
  return n;
}

TEST(MicroTables, BypassFilters) {
  // A format string with three slots: the id, further attributes and child elements. Frame type
  // 2048 is 0x0800, IPv4.
  const char *bypass =
      "<PacketFilter id=\"%d\" filterAction=\"4\" priority=\"4\" frameType=\"2048\" %s>%s</PacketFilter>\n";
  auto filter = [&](int id, const char *attrs, const char *children) {
    char buf[512];
    // snprintf cuts at the buffer's size, so a filter text must stay under 512 characters or its
    // XML would be incomplete.
    snprintf(buf, sizeof buf, bypass, id, attrs, children);
    return std::string(buf);
  };
  {
    Engine e;
    ASSERT_EQ(e.run(filter(1, "protocol=\"6\" packetDirection=\"1\"", "<DestInfo ports=\"22,300\"/>")), 0) << e.diags();
    const zdx_microtable &in = e.cfg.micro_in[0];
    EXPECT_TRUE(bit(in.tcp, 22));
    EXPECT_TRUE(bit(in.tcp, 300));
    EXPECT_EQ(count_bits(in.tcp, 2048), 2u);
    EXPECT_EQ(count_bits(in.proto, 8), 0u) << "no protocol bit 22, no TCP bit 44";
    EXPECT_EQ(count_bits(in.udp, 2048), 0u);
    // packetDirection 1 is inbound, so the outbound table must stay clear.
    EXPECT_EQ(count_bits(e.cfg.micro_out[0].tcp, 2048), 0u);
    EXPECT_EQ(e.cfg.nmicro, 1u);
  }
  {
    // Interface 2 gets a table of its own; table 0 stays clear; an
    // all-interfaces bypass reaches both.
    Engine e;
    // The interfaces attribute is a bit mask: 4 is bit 2, so interface 2. The map entry of that
    // interface then points to table 1.
    ASSERT_EQ(e.run(filter(1, "protocol=\"6\" packetDirection=\"1\" interfaces=\"4\"", "<DestInfo ports=\"22\"/>") +
                    filter(2, "protocol=\"17\" packetDirection=\"1\"", "<DestInfo ports=\"65000-65535,9-8\"/>")),
              0)
        << e.diags();
    ASSERT_EQ(e.cfg.nmicro, 2u);
    EXPECT_EQ(e.cfg.ifmap[2], 1u);
    EXPECT_FALSE(bit(e.cfg.micro_in[0].tcp, 22));
    EXPECT_TRUE(bit(e.cfg.micro_in[1].tcp, 22));
    // 65000 to 65535 inclusive are 536 ports. The top port matters, as a 16-bit loop counter would
    // wrap round to 0 after it.
    EXPECT_EQ(count_bits(e.cfg.micro_in[0].udp, 2048), 536u) << "65000-65535 ends; 9-8 sets nothing";
    EXPECT_EQ(count_bits(e.cfg.micro_in[1].udp, 2048), 536u);
  }
  {
    Engine e;
    // A table knows a protocol or a port and nothing else, so a bypass that also depends on a
    // source address, a schedule, TCP flags, a negated frame type or an inbound source port can't
    // be put into it. The schedule has one zero hour because ones throughout would count as no
    // schedule. It comes in an earlier PacketEngine element so that its id is known when filter 3
    // uses it.
    ASSERT_EQ(
        e.run(filter(1, "protocol=\"47\"", "") + filter(2, "protocol=\"6\"", "<SourceInfo ip=\"10.0.0.1\"/>") +
                  filter(3, "protocol=\"6\" scheduleId=\"1\"", "") +
                  filter(4, "protocol=\"6\"", "<Flags tcpFlags=\"2\"/>") +
                  filter(5, "protocol=\"6\" frameTypeNot=\"1\"", "") +
                  filter(6, "protocol=\"6\" packetDirection=\"1\"", "<SourceInfo ports=\"80\"/>"),
              "<PacketEngine><Schedule id=\"1\" hourOfWeek=\"" + std::string(167, '1') + "0\"/></PacketEngine>\n"),
        0)
        << e.diags();
    const zdx_microtable &out = e.cfg.micro_out[0];
    // Filter 1 names no direction, which makes it outbound.
    EXPECT_TRUE(bit(out.proto, 47));
    EXPECT_TRUE(bit(out.proto, 0));
    EXPECT_EQ(count_bits(out.proto, 8), 2u) << "filters 2 to 6 leave the tables alone";
    EXPECT_EQ(count_bits(e.cfg.micro_in[0].proto, 8), 0u);
    EXPECT_EQ(count_bits(e.cfg.micro_in[0].tcp, 2048), 0u);
  }
}

TEST(BypassRules, BuiltInFilters) {
  // Shared by the cases below, so each one differs from the first in a single setting or in
  // lacking the global interface configuration.
  const char *ports = "<SystemSetting name=\"managerPort\" value=\"4119\"/>\n";
  const char *global = "<InterfaceConfig interface=\"0\"/>\n";
  const char *user = "<PacketFilter id=\"1\"/>\n";
  // The counts show what a setting removes from the 12 of the first case: forceAllowDhcpDns at 1
  // takes away four filters for DHCP, 0 takes one more for DNS, and switching off the ICMP setting
  // takes one.
  struct Case {
    const char *what;
    std::string before;
    size_t builtins;
  } cases[] = {
      {"global interface config", std::string(ports) + global, 12},
      {"no global interface config", ports, 13},
      {"no DHCP with 1", std::string(ports) + global + "<SystemSetting name=\"forceAllowDhcpDns\" value=\"1\"/>\n", 8},
      {"no DHCP nor DNS with 0",
       std::string(ports) + global + "<SystemSetting name=\"forceAllowDhcpDns\" value=\"0\"/>\n", 7},
      {"no ICMP", std::string(ports) + global + "<SystemSetting name=\"forceAllowIcmpT3C4\" value=\"0\"/>\n", 11},
  };
  for (const Case &c : cases) {
    Engine e;
    ASSERT_EQ(e.run(user, c.before), 0) << c.what << e.diags();
    EXPECT_EQ(e.builtins(), c.builtins) << c.what;
    for (const zdx_pktfilter &f : e.ps.pfilters) {
      if (!(f.flags & ZDX_PF_BUILTIN)) continue;
      // Built-in filters share one shape: priority 4, action 2, type 1 and no logging.
      EXPECT_EQ(f.priority, 4);
      EXPECT_EQ(f.action, 2u);
      EXPECT_EQ(f.flags & (ZDX_PF_TYPE1 | ZDX_PF_LOG), ZDX_PF_TYPE1);
    }
  }
  // A user filter that covers the agent port stands for the agent bypass.
  Engine covered;
  ASSERT_EQ(covered.run("<PacketFilter id=\"1\" filterAction=\"3\" priority=\"4\" protocol=\"6\" packetDirection=\"1\">"
                        "<DestInfo ports=\"4118\"/></PacketFilter>\n",
                        std::string(global) + "<SystemSetting name=\"customizeForceAllowZDA\" value=\"true\"/>\n"),
            0)
      << covered.diags();
  // The user filter is inbound TCP at priority 4 with the agent port 4118 as its destination,
  // which is what the check for a covering filter found here.
  EXPECT_EQ(covered.ps.agent_test, 1);
  EXPECT_EQ(covered.builtins(), 8u);

  // Empty configuration: no agent port needed, everything passes.
  XmlDriver empty;
  ASSERT_EQ(empty.compile("<fset/>\n"), 0) << empty.diags();
  // With no filters the tables have every bit set: 256 protocols and 65536 ports.
  EXPECT_EQ(count_bits(empty.cfg.micro_in[0].proto, 8), 256u);
  EXPECT_EQ(count_bits(empty.cfg.micro_out[0].tcp, 2048), 65536u);
  // With a connection type or a packet filter the agent port is required.
  XmlDriver missing;
  // Uses the plain driver, because Engine would add the agent port whose absence is being tested.
  EXPECT_EQ(missing.compile("<fset><PacketEngine><PacketFilter id=\"1\"/></PacketEngine></fset>\n"), 1);
  EXPECT_TRUE(missing.has("error: agent port not defined")) << missing.diags();
  // A trailing comma, a port above 65535 and a stray letter all end in the same message.
  struct Bad {
    const char *text;
  } bad[] = {{"4118,"}, {"70000"}, {"41x"}};
  for (const Bad &b : bad) {
    Engine e;
    e.run(user, std::string("<SystemSetting name=\"managerPort\" value=\"") + b.text + "\"/>\n");
    EXPECT_TRUE(e.has("error: error in zdm port list")) << b.text << e.diags();
  }
}

TEST(PacketFilter, SortedByPriorityThenAction) {
  Engine e;
  ASSERT_EQ(
      e.run("<PacketFilter id=\"1\" filterAction=\"1\"/>\n<PacketFilter id=\"2\" filterAction=\"3\" priority=\"4\"/>\n"
            "<PacketFilter id=\"3\" filterAction=\"4\" priority=\"4\"/>\n<PacketFilter id=\"4\" priority=\"6\"/>\n"),
      0)
      << e.diags();
  std::vector<uint32_t> ids;
  for (const zdx_pktfilter &f : e.user()) ids.push_back(f.id);
  // Higher priority comes first, and within a priority the higher action: filter 4 has priority 6,
  // filters 3 and 2 share priority 4 with actions 4 and 3, and filter 1 without a priority is
  // last. The result is the reverse of the XML order, so an unsorted list would fail.
  EXPECT_EQ(ids, (std::vector<uint32_t>{4, 3, 2, 1}));
}

}  // namespace
