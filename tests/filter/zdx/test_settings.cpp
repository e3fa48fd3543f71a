// System settings and interface configurations, compiled in process.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cfg_parse.h"
#include "filter_test_util.h"

namespace {

// Compiles small XML rule sets and checks the numbered setting slots, the parse state and the
// interface records that come out. settings_xml() writes one element per line in the given order,
// and that order matters because a later setting overrides an earlier one. compile_xml returns the
// number of errors, while notes go only to stderr, so the tests capture that stream around the
// call. Each test frees its config at the end; the one that reads the parse state drives the
// compile steps itself.
std::string settings_xml(const std::vector<std::pair<std::string, std::string>> &s) {
  std::string xml = "<fset>\n";
  for (const auto &kv : s) xml += "<SystemSetting name=\"" + kv.first + "\" value=\"" + kv.second + "\"/>\n";
  return xml + "</fset>\n";
}

// One row of the table test: only the listed slots are compared, and errors is the exact count
// that compile_xml must return.
struct SettingCase {
  const char *what;
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::pair<int, uint32_t>> slots;  // slot, expected value
  int errors;
};

// Values follow C number prefixes, so 010 is 8. A connection limit fills three slots: 1000 gives
// 800 (80 percent), 1000 and 10 (1 percent). A limit of 5 is an error but is still stored as 4 and
// 5. A 64-bit value puts its low word in the lower slot, and a period of 120000 is stored divided
// by 1000, as 120.
TEST(SystemSettings, Table) {
  // For the check settings, true means 3 and false 0; -1 keeps the default, and 4 is out of range,
  // so it counts as an error and keeps the default too. A securityPosture preset writes its slots
  // at its place in the input: a later checkTcpChecksum replaces the preset's value, an earlier
  // one is lost. An unknown name gives only a note and no error.
  const SettingCase cases[] = {
      {"hex", {{"TIMEOUTUDP", "0x3e8"}}, {{9, 1000}}, 0},
      {"octal", {{"TIMEOUTUDP", "010"}}, {{9, 8}}, 0},
      {"name without case", {{"timeoutudp", "7"}}, {{9, 7}}, 0},
      {"throttle", {{"maxConnectionsTcp", "1000"}}, {{31, 800}, {32, 1000}, {38, 10}}, 0},
      {"throttle raises cleanup", {{"maxConnectionsUdp", "100000"}}, {{33, 80000}, {34, 100000}, {38, 1000}}, 0},
      {"throttle too small", {{"maxConnectionsIcmp", "5"}}, {{35, 4}, {36, 5}}, 1},
      {"check true", {{"checkTCPZeroFlags", "true"}}, {{99, 3}}, 0},
      {"check FALSE", {{"checkTCPZeroFlags", "FALSE"}}, {{99, 0}}, 0},
      {"check -1 keeps", {{"checkTCPZeroFlags", "-1"}}, {{99, 3}}, 0},
      {"check 2", {{"checkPAWS", "2"}}, {{97, 2}}, 0},
      {"check 4", {{"checkTCPZeroFlags", "4"}}, {{99, 3}}, 1},
      {"bool", {{"IPFRAGSENDTIMEEXCEEDED", "TRUE"}, {"PASSNULLIP", "false"}}, {{19, 1}, {21, 0}}, 0},
      {"IPv6 blocking needs packet rules", {{"BLOCKIPV6", "TRUE"}}, {{20, 0}}, 0},
      {"bad bool", {{"PASSNULLIP", "yes"}}, {{21, 0}}, 1},
      {"64-bit", {{"standbySecret1", "0x1122334455667788"}, {"standbySecret2", "5"}},
       {{56, 0x55667788}, {57, 0x11223344}, {58, 5}, {59, 0}}, 0},
      {"ip", {{"standbyDestIp", "10.1.2.3"}}, {{60, 0x0A010203u}}, 0},
      {"two names of one slot", {{"logNodeMax", "5"}, {"nodeMax", "6"}}, {{41, 6}}, 0},
      {"strict preset", {{"securityPosture", "1"}}, {{70, 3}, {71, 3}, {97, 3}, {109, 3}, {113, 0}}, 0},
      {"later setting wins over preset", {{"securityPosture", "1"}, {"checkTcpChecksum", "0"}}, {{71, 0}, {70, 3}}, 0},
      {"earlier setting loses to preset", {{"checkTcpChecksum", "0"}, {"securityPosture", "1"}}, {{71, 3}}, 0},
      {"preset 2", {{"securityPosture", "2"}}, {{71, 0}, {101, 0}, {113, 1}}, 0},
      {"preset 100", {{"securityPosture", "100"}}, {{71, 2}, {97, 2}, {106, 2}, {114, 2}, {107, 0}}, 0},
      {"preset 101", {{"securityPosture", "101"}}, {{99, 0}, {114, 0}}, 0},
      {"failure handling", {{"failureHandlingMode", "1"}}, {{110, 1}, {111, 1}, {112, 1}}, 0},
      {"failure handling 4", {{"failureHandlingMode", "4"}}, {{110, 3}}, 0},
      {"period in seconds", {{"pduStatefulPeriod", "120000"}}, {{49, 120}}, 0},
      {"unknown name is a note", {{"noSuchSetting", "1"}}, {}, 0},
  };
  for (const SettingCase &c : cases) {
    zdx_config cfg;
    // Only one stderr capture can be active at a time, so each round has to fetch its text before
    // the next one starts.
    testing::internal::CaptureStderr();
    int errors = compile_xml(settings_xml(c.settings), &cfg);
    std::string err = testing::internal::GetCapturedStderr();
    // The captured text is added to the message because the diagnostics would otherwise not show
    // up in a failing run.
    EXPECT_EQ(errors, c.errors) << c.what << "\n" << err;
    for (const auto &s : c.slots) EXPECT_EQ(cfg.settings[s.first], s.second) << c.what << " slot " << s.first;
    free_config(&cfg);
  }
}

// Settings that go to the parse state instead of a slot must compile without errors and leave the
// slot defaults as they were.
TEST(SystemSettings, DefaultsAndSpecialKeys) {
  zdx_config cfg;
  testing::internal::CaptureStderr();
  ASSERT_EQ(compile_xml(settings_xml({{"managerPort", "4119,4120"},
                                      {"agentPort", "4118"},
                                      {"logRules", "0x10"},
                                      {"ignoreStatus2", "9"},
                                      {"forceAllowDhcpDns", "3"},
                                      {"userFwEnabled", "TRUE"}}),
                        &cfg),
            0);
  std::string err = testing::internal::GetCapturedStderr();
  // These slots are not set by the input. Negative defaults are stored as unsigned words, so -999
  // is compared after a cast, and slot 1023 is the last of the 1024.
  const std::pair<int, uint32_t> defaults[] = {{0, 60000},   {7, 10800000}, {29, 4096},  {30, 16182},
                                               {68, ~0u},    {95, uint32_t(-999)},       {96, ~0u},
                                               {99, 3},      {165, 4096},   {166, 0},    {1023, 0}};
  for (const auto &d : defaults) EXPECT_EQ(cfg.settings[d.first], d.second) << "slot " << d.first;
  EXPECT_EQ(cfg.nsettings, 1024u);
  // userFwEnabled shows up in two places, as slot 152 and as a field of the global parse state.
  EXPECT_EQ(cfg.settings[152], 1u);
  EXPECT_EQ(pinfo.isUserFwEnabled, 1);
  free_config(&cfg);
}

// Runs setup, feed and end of input one by one so that the fields can be read before
// zdx_compile_cleanup is called.
TEST(SystemSettings, SpecialKeysReachTheParseState) {
  zdx_config cfg;
  std::memset(&cfg, 0, sizeof(cfg));
  zdx_compile_setup(&pinfo, "/nonexistent", &cfg);
  std::string xml = settings_xml({{"managerPort", "4119,4120"}, {"agentPort", "4118"}, {"logRules", "0x10"},
                                  {"ignoreStatus2", "9"}, {"forceAllowDhcpDns", "3"}, {"forceAllowIcmpT3C4", "0"}});
  zdx_compile_feed(&pinfo, xml.data(), xml.size());
  zdx_compile_end_input(&pinfo);
  EXPECT_EQ(pinfo.manager_port, "4119,4120");
  EXPECT_EQ(pinfo.agent_port, "4118");
  EXPECT_EQ(pinfo.log_rules, 0x10u);
  // The digit at the end of ignoreStatus2 selects the array element.
  EXPECT_EQ(pinfo.ignore_status[2], 9u);
  EXPECT_EQ(pinfo.force_allow_dhcp_dns, 3u);
  EXPECT_EQ(pinfo.force_allow_icmp_t3c4, 0u);
  EXPECT_EQ(pinfo.errors, 0);
  zdx_compile_cleanup(&pinfo);
  free_config(&cfg);
}

// An element needs both attributes; one without the other counts as exactly one error.
TEST(SystemSettings, MissingNameOrValueIsAnError) {
  for (const char *el : {"<SystemSetting name=\"TIMEOUTUDP\"/>", "<SystemSetting value=\"1\"/>"}) {
    zdx_config cfg;
    testing::internal::CaptureStderr();
    EXPECT_EQ(compile_xml(std::string("<fset>\n") + el + "\n</fset>\n", &cfg), 1) << el;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("2: error: invalid system setting"), std::string::npos) << err;
    free_config(&cfg);
  }
}

// The records form an array indexed by interface number, with nifcfgs entries; record 0 is the
// global one.
const zdx_ifcfg *ifcfgs(const zdx_config &cfg) { return reinterpret_cast<const zdx_ifcfg *>(cfg.pkt->ifcfgs); }

// Attribute names match whatever their case, and both TRUE and 1 switch an option on. An attribute
// that is no longer supported gives a note and leaves the error count at zero.
TEST(InterfaceConfig, RecordsPerInterface) {
  zdx_config cfg;
  testing::internal::CaptureStderr();
  ASSERT_EQ(compile_xml("<fset>\n"
                        "<InterfaceConfig interface=\"0\" name=\"g\" enabletcpstatefulinspection=\"TRUE\" "
                        "EnableICMPStatefulLogging=\"1\" HalfOpenConnectionLimit=\"0x10\" "
                        "AllowIncomingActiveFTP=\"true\"/>\n"
                        "<InterfaceConfig interface=\"2\" EnableUDPStatefulInspection=\"false\" "
                        "OutgoingConnectionLimit=\"300\" DenyFragmentedPackets=\"true\"/>\n"
                        "</fset>\n",
                        &cfg),
            0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("note: Interface setting is no longer supported 'AllowIncomingActiveFTP'"), std::string::npos);
  // The highest interface number is 2, so there are three records, including one for interface 1,
  // which the input does not mention.
  ASSERT_EQ(cfg.pkt->nifcfgs, 3u);
  const zdx_ifcfg *r = ifcfgs(cfg);
  EXPECT_EQ(r[0].word0, 11u);
  EXPECT_EQ(r[0].tcp_inspect, 1u);
  EXPECT_EQ(r[0].icmp_log, 1u);
  EXPECT_EQ(r[0].halfopen_limit, 16u);
  EXPECT_EQ(std::memcmp(&r[1], &r[0], sizeof(zdx_ifcfg)), 0);  // no own record: the global one
  EXPECT_EQ(r[2].word0, 11u);
  // Interface 2 has its own record and inherits nothing from the global one: TCP inspection is off
  // here although interface 0 turns it on.
  EXPECT_EQ(r[2].tcp_inspect, 0u);
  EXPECT_EQ(r[2].out_limit, 300u);
  EXPECT_EQ(r[2].deny_frag, 1u);
  free_config(&cfg);
}

// Record 0 exists even when the input has no global element. In the first case it keeps its
// defaults, and the logging set for interface 1 does not leak into it. In the second, strict mode
// turns inspection and logging on although the global element asks for neither.
TEST(InterfaceConfig, DefaultsAndStrictMode) {
  struct Case {
    const char *what;
    std::string body;
    const char *note;
    uint32_t tcp_inspect, tcp_log;
  } cases[] = {
      {"no global", "<InterfaceConfig interface=\"1\" EnableTCPStatefulLogging=\"true\"/>",
       "note: no global interface config provided, using default", 0, 0},
      {"strict mode", "<SystemSetting name=\"securityPosture\" value=\"1\"/><InterfaceConfig interface=\"0\"/>",
       "note: overriding disabled global stateful configuration because of strict mode", 1, 1},
  };
  for (const Case &c : cases) {
    zdx_config cfg;
    testing::internal::CaptureStderr();
    ASSERT_EQ(compile_xml("<fset>\n" + c.body + "\n</fset>\n", &cfg), 0) << c.what;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.note), std::string::npos) << c.what << err;
    EXPECT_EQ(ifcfgs(cfg)[0].word0, 11u);
    EXPECT_EQ(ifcfgs(cfg)[0].tcp_inspect, c.tcp_inspect) << c.what;
    EXPECT_EQ(ifcfgs(cfg)[0].tcp_log, c.tcp_log) << c.what;
    free_config(&cfg);
  }
}

// Refused are an element without an interface number, an unknown attribute and a number out of
// range. Unlike the attribute that is merely unsupported, each of these is an error.
TEST(InterfaceConfig, Errors) {
  const char *bad[] = {
      "<InterfaceConfig EnableTCPStatefulInspection=\"true\"/>",
      "<InterfaceConfig interface=\"1\" Bogus=\"1\"/>",
      "<InterfaceConfig interface=\"99\"/>",
  };
  for (const char *el : bad) {
    zdx_config cfg;
    testing::internal::CaptureStderr();
    EXPECT_EQ(compile_xml(std::string("<fset>\n") + el + "\n</fset>\n", &cfg), 1) << el;
    // The text is not needed, but fetching it ends the capture so that the next round can start
    // one.
    testing::internal::GetCapturedStderr();
    free_config(&cfg);
  }
}

}  // namespace
