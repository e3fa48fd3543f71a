// System settings: named slots of the configuration record.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>

#include "syssettings.h"

namespace {

// One row ties a setting name to a slot of pi->settings and to the function that converts its
// text. The row itself is passed to that function, so one converter serves many names and learns
// its target slot from the row.
struct syssetting {
  // Index into pi->settings. The 64-bit and throttle converters also write slot + 1, so a row
  // using either of them claims two slots.
  uint32_t slot;
  // Compared without regard to case. An empty name marks the end of the table.
  const char *name;
  // Null only in the end row, which the lookup loop never calls. A converter returns nothing: a
  // bad value is reported through errf, and each converter decides for itself what the slot then
  // holds.
  void (*parse)(zdx_pinfo *pi, const syssetting *row, const char *value);
};

// Base 0 lets the text choose its radix: "16" and "0x10" both store 16, while "010" is octal and
// stores 8. Text without a leading number stores 0, and "-1" wraps to 0xFFFFFFFF. There is no
// range check, so the slot takes whatever 32-bit value results.
void parse_syssetting_num(zdx_pinfo *pi, const syssetting *row, const char *v) {
  pi->settings[row->slot] = uint32_t(strtoul(v, nullptr, 0));
}

// No unit conversion takes place: "60000" is stored as 60000, the same scale as the timeout
// entries in setting_defaults.
void parse_syssetting_msec(zdx_pinfo *pi, const syssetting *row, const char *v) {
  pi->settings[row->slot] = uint32_t(strtoul(v, nullptr, 0));
}

// The slot is written big-endian like every other: hold the address as a
// number so that the file carries it in network order.
void parse_syssetting_ip(zdx_pinfo *pi, const syssetting *row, const char *v) {
  pi->settings[row->slot] = ntohl(uint32_t(inet_addr(v)));
}

// Splits the number over two neighbouring slots, low word first: 0x1122334455667788 puts
// 0x55667788 in slot and 0x11223344 in slot + 1. The table must therefore leave the following slot
// free, as it does with 57 and 59.
void parse_syssetting_num64(zdx_pinfo *pi, const syssetting *row, const char *v) {
  unsigned long long n = strtoull(v, nullptr, 0);
  pi->settings[row->slot] = uint32_t(n);
  pi->settings[row->slot + 1] = uint32_t(n >> 32);
}

// Accepts only the two words, in any case; "1" or "yes" counts as a syntax error.
void parse_syssetting_bool(zdx_pinfo *pi, const syssetting *row, const char *v) {
  if (strcasecmp(v, "false") == 0) {
    pi->settings[row->slot] = 0;
  } else if (strcasecmp(v, "true") == 0) {
    pi->settings[row->slot] = 1;
  } else {
    // After the report the slot is forced to 0, so a bad value switches off even a setting whose
    // default is 1, such as slot 19.
    errf(pi, "invalid syntax for bool true/false setting");
    pi->settings[row->slot] = 0;
  }
}

// Converter for settings with four levels, 0 to 3. The words are shorthands for the two ends of
// that range, and a number picks a level directly.
void parse_syssetting_check(zdx_pinfo *pi, const syssetting *row, const char *v) {
  if (strcasecmp(v, "false") == 0) {
    pi->settings[row->slot] = 0;
    return;
  }
  if (strcasecmp(v, "true") == 0) {
    // "true" means the highest level, not 1: "true" and "3" store the same value, while "1" stores
    // 1.
    pi->settings[row->slot] = 3;
    return;
  }
  long n = strtol(v, nullptr, 0);
  // -1 means "leave as it is": the slot keeps its default or whatever an earlier setting or preset
  // put there, and nothing is reported.
  if (n == -1) return;
  if (n >= 0 && n <= 3) {
    pi->settings[row->slot] = uint32_t(n);
    return;
  }
  // Reached for numbers such as 4 or -2. Unlike the bool converter, this leaves the slot at its
  // previous value.
  errf(pi, "invalid check setting value");
}

// Derives a pair of limits from one number: the given value goes to slot + 1 and 80% of it to
// slot. For 2000 the slots get 1600 and 2000, and slot 38 is raised to at least 20.
void parse_syssetting_throttle(zdx_pinfo *pi, const syssetting *row, const char *v) {
  uint32_t n = uint32_t(strtoul(v, nullptr, 0));
  // The report does not end the function; the values derived from a small n are still stored.
  if (n < 10) errf(pi, "invalid throttle setting");
  // The product is formed in 64 bits because n * 8 would overflow 32 bits from 536870912 upwards.
  // The result is never above n, so the subtraction below cannot wrap.
  uint32_t soft = uint32_t(uint64_t(n) * 8 / 10);
  pi->settings[row->slot] = soft;
  pi->settings[row->slot + 1] = n;
  // A twentieth of the gap between the two limits, rounded down: for n = 2000 it is (2000 - 1600)
  // / 20 = 20, and for n = 1000 it is 10.
  uint32_t cleanup = (n - soft) / 20;
  // Slot 38 is shared by the three throttle rows and is only ever raised here, so it ends up large
  // enough for the biggest of them. Its own row, maxConnectionsPacketizedCleanup, assigns it
  // outright, so the outcome depends on which setting is read last.
  if (pi->settings[38] < cleanup) pi->settings[38] = cleanup;
}

// Searched from the top by parse_system_setting, where the first match ignoring case wins, so two
// names must differ in more than case. The spellings are the keys the input has to use, including
// ones like "deepPackectInspectionEnabled"; changing one stops existing input from matching. Slots
// 32, 34, 36, 57 and 59 have no row because the converter of the row before fills them, and slot
// 49 is written by special_setting. Two names share slot 41, so the one read last decides. The
// empty row must stay last.
const syssetting systemsettings[] = {
    {0, "TIMEOUTFRAGMENT", parse_syssetting_msec},
    {1, "TIMEOUTCLOSED", parse_syssetting_msec},
    {2, "TIMEOUTSYNSENT", parse_syssetting_msec},
    {3, "TIMEOUTSYNRCVD", parse_syssetting_msec},
    {4, "TIMEOUTFINWAIT", parse_syssetting_msec},
    {5, "TIMEOUTCLOSEWAIT", parse_syssetting_msec},
    {6, "TIMEOUTCLOSING", parse_syssetting_msec},
    {7, "TIMEOUTESTAB", parse_syssetting_msec},
    {8, "TIMEOUTLASTACK", parse_syssetting_msec},
    {9, "TIMEOUTUDP", parse_syssetting_msec},
    {10, "TIMEOUTICMP", parse_syssetting_msec},
    {11, "TIMEOUTDISCONNECT", parse_syssetting_msec},
    {12, "TIMEOUTERROR", parse_syssetting_msec},
    {13, "TIMEOUTBOOTSTART", parse_syssetting_msec},
    {14, "TIMEOUTCOLDSTART", parse_syssetting_msec},
    {15, "vulnerabilityShieldPassiveMode", parse_syssetting_bool},
    {16, "networkDriverGlobalDetectOnlyMode", parse_syssetting_bool},
    {17, "TIMEOUTCONNCLEANUP", parse_syssetting_msec},
    {18, "MAXIPFRAG", parse_syssetting_num},
    {19, "IPFRAGSENDTIMEEXCEEDED", parse_syssetting_bool},
    {20, "BLOCKIPV6", parse_syssetting_bool},
    {21, "PASSNULLIP", parse_syssetting_bool},
    {22, "BLOCKSAMESRCDSTIP", parse_syssetting_bool},
    {25, "pcapMode", parse_syssetting_num},
    {26, "IDSCtrl", parse_syssetting_num},
    {27, "TIMEOUTENDPOINTHISTORY", parse_syssetting_msec},
    {28, "logsPerSec", parse_syssetting_num},
    {31, "maxConnectionsTcp", parse_syssetting_throttle},
    {33, "maxConnectionsUdp", parse_syssetting_throttle},
    {35, "maxConnectionsIcmp", parse_syssetting_throttle},
    {37, "maxConnectionsPeriodicCleanup", parse_syssetting_num},
    {38, "maxConnectionsPacketizedCleanup", parse_syssetting_num},
    {39, "tcpNsQueueMax", parse_syssetting_num},
    {40, "tcpMssLimit", parse_syssetting_num},
    {41, "logNodeMax", parse_syssetting_num},
    {41, "nodeMax", parse_syssetting_num},
    {43, "tcpSilentRst", parse_syssetting_bool},
    {44, "debugMode", parse_syssetting_bool},
    {45, "debugPacketMax", parse_syssetting_num},
    {46, "traceSeverity", parse_syssetting_num},
    {47, "pduStateful", parse_syssetting_bool},
    {48, "pduStatefulFirst", parse_syssetting_bool},
    {50, "pduSnapLength", parse_syssetting_num},
    {51, "standby", parse_syssetting_bool},
    {52, "lightweightNormalization", parse_syssetting_bool},
    {53, "standbyPulseInterval", parse_syssetting_num},
    {54, "standbyPulseTimeout", parse_syssetting_num},
    {55, "standbyStablePulse", parse_syssetting_num},
    {56, "standbySecret1", parse_syssetting_num64},
    {58, "standbySecret2", parse_syssetting_num64},
    {60, "standbyDestIp", parse_syssetting_ip},
    {61, "standbyAdapter", parse_syssetting_num},
    {62, "profileMode", parse_syssetting_bool},
    {63, "timeoutAckStorm", parse_syssetting_msec},
    {64, "connectionEventsTcp", parse_syssetting_bool},
    {65, "connectionEventsUdp", parse_syssetting_bool},
    {66, "connectionEventsIcmp", parse_syssetting_bool},
    {67, "bypassWaasConnections", parse_syssetting_bool},
    {68, "reassemblyOverlapFragAct", parse_syssetting_bool},
    {69, "reassemblyFragStreaming", parse_syssetting_bool},
    {70, "checkEvasiveRetransmit", parse_syssetting_check},
    {71, "checkTcpChecksum", parse_syssetting_check},
    {72, "fragMinOffset", parse_syssetting_num},
    {73, "fragMinSize", parse_syssetting_num},
    {74, "SSLSessionSize", parse_syssetting_num},
    {75, "SSLSessionTime", parse_syssetting_msec},
    {76, "filterIPv4Tunnels", parse_syssetting_num},
    {77, "filterIPv6Tunnels", parse_syssetting_num},
    {78, "strictTeredoPortCheck", parse_syssetting_bool},
    {79, "dropTeredoAnomalies", parse_syssetting_bool},
    {80, "maxTunnelDepth", parse_syssetting_num},
    {81, "dropTunnelDepthExceeded", parse_syssetting_bool},
    {82, "TeredoConnTimeout", parse_syssetting_msec},
    {83, "dropIPv6Type0", parse_syssetting_bool},
    {84, "dropIPZeroPayload", parse_syssetting_bool},
    {85, "dropIPv6SiteLocal", parse_syssetting_bool},
    {86, "dropIPv6Reserved", parse_syssetting_bool},
    {87, "dropIPv6Bogons", parse_syssetting_bool},
    {88, "drop6to4Bogons", parse_syssetting_bool},
    {89, "dropIPv6MinMTU", parse_syssetting_bool},
    {90, "firewallEnabled", parse_syssetting_bool},
    {91, "deepPackectInspectionEnabled", parse_syssetting_bool},
    {92, "allowEncryptedDataCollection", parse_syssetting_bool},
    {93, "dvqBlockMode", parse_syssetting_num},
    {94, "dropUnknownSSLProtocol", parse_syssetting_bool},
    {95, "tcpPAWSWindow", parse_syssetting_num},
    {96, "checkTcpPAWSZero", parse_syssetting_check},
    {97, "checkPAWS", parse_syssetting_check},
    {98, "checkFragmentedPackets", parse_syssetting_check},
    {99, "checkTCPZeroFlags", parse_syssetting_check},
    {100, "checkTCPCongestionFlags", parse_syssetting_check},
    {101, "checkTCPUrgentFlags", parse_syssetting_check},
    {102, "checkTCPSYNFINFlags", parse_syssetting_check},
    {103, "checkTCPSYNRSTFlags", parse_syssetting_check},
    {104, "checkTCPRSTFINFlags", parse_syssetting_check},
    {105, "checkTCPSYNWithData", parse_syssetting_check},
    {106, "checkTCPSplitHandshake", parse_syssetting_check},
    {107, "checkRSTnoconnection", parse_syssetting_check},
    {108, "checkFINnoconnection", parse_syssetting_check},
    {109, "checkOUTnoconnection", parse_syssetting_check},
    {110, "failureHandlingHardLimitsExceeded", parse_syssetting_check},
    {111, "failureHandlingSoftLimitsExceeded", parse_syssetting_check},
    {112, "failureHandlingSystemErrors", parse_syssetting_check},
    {113, "sslRawInspectionDepth", parse_syssetting_num},
    {114, "checkInvaidPacket", parse_syssetting_check},
    {115, "bypassUnconcernedMac", parse_syssetting_bool},
    {116, "checkFailOpenSystemFailure", parse_syssetting_check},
    {117, "checkFailOpenSanityFailure", parse_syssetting_check},
    {118, "virtualInterfaceFWEnabled", parse_syssetting_bool},
    {119, "virtualInterfaceDPIEnabled", parse_syssetting_bool},
    {120, "exclusiveInterfaces", parse_syssetting_num},
    {121, "DVQJammedRetransmitEventEnabled", parse_syssetting_bool},
    {122, "checkIpv6HeaderLength", parse_syssetting_check},
    {123, "firewallProvideProcessInformation", parse_syssetting_bool},
    {124, "firewallProvideContainerInformation", parse_syssetting_bool},
    {125, "sslDropUnknownRecord", parse_syssetting_bool},
    {126, "sslUnknownRecordLimit", parse_syssetting_num},
    {127, "forbidPacketDataCollection", parse_syssetting_bool},
    {128, "ConnectionMetricsEnabled", parse_syssetting_bool},
    {129, "ConnectionMetricsLimit", parse_syssetting_num},
    {130, "SslBypassNonTLS", parse_syssetting_bool},
    {131, "SslInboundUmKeyEnabled", parse_syssetting_bool},
    {132, "SslOutboundUmKeyEnabled", parse_syssetting_bool},
    {133, "SslUmKeyExtraBufferMaximum", parse_syssetting_num},
    {134, "SslUmKeyTimeout", parse_syssetting_num},
    {135, "AppIsolationEnabled", parse_syssetting_bool},
    {136, "SslUmKeyFwdScanLimit", parse_syssetting_num},
    {137, "SslUmKeyBwdScanLimit", parse_syssetting_num},
    {138, "SslUmKeyExtraBufferMaximumTls13", parse_syssetting_num},
    {139, "SslUmKeyBwdBufferEnabled", parse_syssetting_bool},
    {140, "SslUmKeyBwdBufferEnabledTls13", parse_syssetting_bool},
    {141, "ConnectionReferenceCountEnabled", parse_syssetting_bool},
    {142, "ConnectionMetricsNonStateful", parse_syssetting_bool},
    {143, "SslUmKeyOutboundRecordThrottle", parse_syssetting_num},
    {144, "SslUmKeyOutboundRecordTimeout", parse_syssetting_num},
    {145, "SslUmKeyAppCtrlRecordTimeout", parse_syssetting_num},
    {146, "sslUnknownRecordLimitFTP", parse_syssetting_num},
    {147, "dpiFwdScanLimit", parse_syssetting_num},
    {148, "dpiBwdScanLimit", parse_syssetting_num},
    {149, "dpiWideRangePortsScanLimitEnabled", parse_syssetting_bool},
    {150, "udsoEnabled", parse_syssetting_bool},
    {151, "allowUserNameInNetworkEvents", parse_syssetting_bool},
    {152, "userFwEnabled", parse_syssetting_bool},
    {153, "SslUmKeyBwdBufferMaximum", parse_syssetting_num},
    {154, "dpiEventNoMerge", parse_syssetting_bool},
    {155, "SslUmKeyTotalBufferMaximum", parse_syssetting_num},
    {156, "SslUmKeyIdleTimeout", parse_syssetting_num},
    {157, "customizeForceAllowZDA", parse_syssetting_bool},
    {158, "customizeForceAllowZDM", parse_syssetting_bool},
    {159, "SslBypassLsaPPLPrecheck", parse_syssetting_bool},
    {160, "SslSniDvqEnabled", parse_syssetting_bool},
    {161, "SslUmKeyOutboundFailureAllowed", parse_syssetting_num},
    {162, "dvqTxTimeout", parse_syssetting_num},
    {163, "dvqRxTimeout", parse_syssetting_num},
    {164, "httpTelemetryMode", parse_syssetting_num},
    {165, "httpTelemetricMaxUrlLength", parse_syssetting_num},
    {0, "", nullptr},
};

// Indexed by slot, so the position of a value is its only link to a name in systemsettings:
// inserting or dropping one shifts all that follow. The defaults are not run through the
// converters and can hold values those would not produce. Slots 31 and 32 start at 500000 and
// 1000000, whereas setting maxConnectionsTcp to 1000000 gives 800000 and 1000000; slot 68 starts
// at -1 although its converter stores only 0 or 1.
const uint32_t setting_defaults[166] = {60000,
                                        1000,
                                        20000,
                                        60000,
                                        120000,
                                        120000,
                                        1000,
                                        10800000,
                                        30000,
                                        10000,
                                        60000,
                                        10000,
                                        10000,
                                        20000,
                                        20000,
                                        0,
                                        0,
                                        10000,
                                        1000,
                                        1,
                                        0,
                                        1,
                                        1,
                                        0,
                                        0,
                                        1,
                                        0,
                                        3600000,
                                        100,
                                        4096,
                                        16182,
                                        500000,
                                        1000000,
                                        500000,
                                        1000000,
                                        10000,
                                        20000,
                                        1000,
                                        10,
                                        100,
                                        0,
                                        10000,
                                        0,
                                        0,
                                        0,
                                        8,
                                        1,
                                        0,
                                        0,
                                        60,
                                        1500,
                                        0,
                                        0,
                                        10000,
                                        8,
                                        2,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        1000,
                                        0,
                                        0,
                                        0,
                                        0,
                                        uint32_t(-1),
                                        0,
                                        0,
                                        0,
                                        60,
                                        120,
                                        2500,
                                        86400000,
                                        1,
                                        1,
                                        1,
                                        1,
                                        1,
                                        1,
                                        60000,
                                        1,
                                        0,
                                        0,
                                        1,
                                        1,
                                        1,
                                        1,
                                        0,
                                        0,
                                        1,
                                        0,
                                        1,
                                        uint32_t(-999),
                                        uint32_t(-1),
                                        0,
                                        0,
                                        3,
                                        0,
                                        0,
                                        3,
                                        3,
                                        3,
                                        3,
                                        3,
                                        0,
                                        0,
                                        0,
                                        3,
                                        3,
                                        3,
                                        20,
                                        3,
                                        0,
                                        3,
                                        3,
                                        0,
                                        1,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        10,
                                        0,
                                        0,
                                        10000,
                                        0,
                                        0,
                                        0,
                                        0,
                                        200000,
                                        0,
                                        8192,
                                        8192,
                                        0,
                                        0,
                                        1,
                                        0,
                                        0,
                                        10,
                                        1800,
                                        0,
                                        50,
                                        65536,
                                        65536,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        30,
                                        500000,
                                        0,
                                        0,
                                        0,
                                        0,
                                        3,
                                        250000,
                                        500000,
                                        0,
                                        4096};

// Writes one value to a group of slots directly, past the converters and their range checks. The
// indexes are not checked either, so callers must list valid slots.
void set_slots(zdx_pinfo *pi, std::initializer_list<int> list, uint32_t v) {
  for (int s : list) pi->settings[s] = v;
}

// Overwrites a group of slots at the moment the posture setting is read. An individual setting
// read later still overrides the preset, while one read earlier is lost if its slot is in the
// group. A preset touches only the slots it lists and is no full reset: choosing 2 after 1 leaves
// slots 70, 97 and 109 at 3.
void security_posture_preset(zdx_pinfo *pi, uint32_t n) {
  switch (n) {
    case 1:
      // Puts these check settings at their highest level, the same value that "true" gives in
      // parse_syssetting_check.
      set_slots(pi, {70, 71, 97, 101, 107, 108, 109}, 3);
      pi->settings[113] = 0;
      break;
    case 2:
      // A smaller group than in case 1: slots 70, 97 and 109 keep what they had.
      set_slots(pi, {71, 101, 107, 108}, 0);
      pi->settings[113] = 1;
      break;
    case 100:
    case 101: {
      // Both numbers cover the same slots and differ only in the level: 100 sets them to 2, and
      // 101 sets them to 0.
      uint32_t v = n == 100 ? 2 : 0;
      pi->settings[71] = v;
      // Relies on slots 97 to 106 being one unbroken run of check settings, from checkPAWS to
      // checkTCPSplitHandshake. Renumbering rows in that range would make the preset hit other
      // settings.
      for (int s = 97; s <= 106; s++) pi->settings[s] = v;
      pi->settings[114] = v;
      break;
    }
    // Any other number changes no slot; the caller has already recorded it in security_posture.
    default: break;
  }
}

// Follows the same conversion rules as parse_syssetting_num, for values that do not go straight
// into the slot of a row.
uint32_t number(const char *v) { return uint32_t(strtoul(v, nullptr, 0)); }

// Settings handled by code of their own; false when the name is none of them.
bool special_setting(zdx_pinfo *pi, const char *name, const char *value) {
  if (strcasecmp(name, "managerPort") == 0) {
    // Both ports are kept as text, with no conversion or range check here.
    pi->manager_port = value;
  } else if (strcasecmp(name, "agentPort") == 0) {
    pi->agent_port = value;
  } else if (strcasecmp(name, "securityPosture") == 0) {
    // The number is recorded first, whether or not a preset exists for it, and then applied to the
    // slots at once.
    pi->security_posture = number(value);
    security_posture_preset(pi, pi->security_posture);
  } else if (strcasecmp(name, "failureHandlingMode") == 0) {
    pi->failure_handling_mode = number(value);
    // Mode 4 leaves slots 110 to 112 alone, so values set one by one stay in force. Any other mode
    // is copied into all three as it stands: mode 2 makes each of them 2, replacing what an
    // earlier setting stored.
    if (pi->failure_handling_mode != 4) set_slots(pi, {110, 111, 112}, pi->failure_handling_mode);
  } else if (strcasecmp(name, "logRules") == 0) {
    pi->log_rules = number(value);
  } else if (strcasecmp(name, "ignoreStatus0") == 0) {
    pi->ignore_status[0] = number(value);
  } else if (strcasecmp(name, "ignoreStatus1") == 0) {
    pi->ignore_status[1] = number(value);
  } else if (strcasecmp(name, "ignoreStatus2") == 0) {
    pi->ignore_status[2] = number(value);
  } else if (strcasecmp(name, "pduStatefulPeriod") == 0) {
    // The slot holds the value divided by 1000, rounded down: 60000 gives 60, which is also the
    // default, and anything below 1000 gives 0. This scaling is why the name is handled here and
    // has no table row.
    pi->settings[49] = number(value) / 1000;
  } else if (strcasecmp(name, "forceAllowDhcpDns") == 0) {
    pi->force_allow_dhcp_dns = number(value);
  } else if (strcasecmp(name, "forceAllowIcmpT3C4") == 0) {
    pi->force_allow_icmp_t3c4 = number(value);
  } else {
    // Reports nothing itself; the caller turns false into the notice about an unrecognised
    // setting.
    return false;
  }
  return true;
}

}  // namespace

// Has to run before any setting is parsed, because it overwrites every slot. The parsing depends
// on it too: a check value of -1 or out of range keeps what is in the slot, and the throttle
// converter compares against the current slot 38.
void zdx_setting_defaults(uint32_t *settings) {
  // The table has 166 entries, for slots 0 to 165. The test keeps the read inside it should
  // ZDX_NSETTINGS be larger, and such extra slots start at 0.
  for (int s = 0; s < ZDX_NSETTINGS; s++) settings[s] = s < 166 ? setting_defaults[s] : 0;
}

// Handles one setting given as attributes: it picks out name and value, tries the table, then
// special_setting. Settings take effect in the order of the calls, so for a repeated name the
// later value normally replaces the earlier one. The unnamed parameter is not used.
void parse_system_setting(zdx_pinfo *pi, const char *, const char **attr) {
  const char *name = nullptr, *value = nullptr;
  // The array holds name and value pointers in turn and ends with a null in a name position, hence
  // the step of 2. If an attribute occurs twice, the last one counts.
  for (int i = 0; attr[i]; i += 2) {
    if (strcasecmp(attr[i], "name") == 0)
      name = attr[i + 1];
    else if (strcasecmp(attr[i], "value") == 0)
      value = attr[i + 1];
    else
      notef(pi, "unrecognised attribute");
  }
  // Both pointers must be present, since strcasecmp and the converters read them without a check.
  // An empty value passes this test: a numeric setting then becomes 0, and a bool setting reports
  // an error.
  if (!name || !value) {
    errf(pi, "invalid system setting");
    return;
  }
  // This setting also has a table row, so it ends up both in this flag and in slot 152. The flag
  // must be set before the loop, which returns on the match. Anything but "true" clears it, which
  // agrees with the bool converter storing 0 for such text.
  if (strcasecmp(name, "userFwEnabled") == 0) pi->isUserFwEnabled = strcasecmp(value, "true") == 0;
  // Stops at the row with the empty name before comparing it, so an empty setting name never
  // matches and the null converter is never called.
  for (const syssetting *row = systemsettings; row->name[0]; row++) {
    if (strcasecmp(row->name, name) == 0) {
      row->parse(pi, row, value);
      // A name found in the table never reaches special_setting, so adding a row for one of the
      // names handled there would disable its special code.
      return;
    }
  }
  // An unknown name is only noted, not reported as an error, and changes no slot.
  if (!special_setting(pi, name, value)) notef(pi, "unrecognised system setting %s=%s", name, value);
}
