// Records of the packet engine in host order: packet filters, their entry
// arrays (addresses, ranges, ports, MACs, users, schedules) and log rules.
// The parse state holds them; the packet parsers above it fill them.
#ifndef ZDX_PKTREC_H
#define ZDX_PKTREC_H

#include <cstddef>
#include <cstdint>

#include "zdx.h"

// Match conditions of one side of a filter: {first, count} of each array.
struct zdx_pktside {
  uint32_t addr_first, addr_count;
  uint32_t range_first, range_count;
  uint32_t port_first, port_count;
  uint32_t mac_first, mac_count;
  uint32_t flags;  // ZDX_SIDE_*
};
static_assert(sizeof(zdx_pktside) == 36, "side");

enum : uint32_t {
  ZDX_SIDE_IP_NOT = 1u << 31,
  ZDX_SIDE_MAC_NOT = 1u << 30,
  ZDX_SIDE_PORT_NOT = 1u << 29,
};

struct zdx_ipaddr {
  uint8_t addr[16];
  uint8_t mask[16];
  uint32_t word;  // bit 31: IPv6
};
static_assert(sizeof(zdx_ipaddr) == 36, "ip address entry");
struct zdx_iprange {
  uint8_t lo[16];
  uint8_t hi[16];
  uint32_t word;  // bit 31: IPv6
};
static_assert(sizeof(zdx_iprange) == 36, "ip range entry");
static const uint32_t ZDX_IP_V6 = 1u << 31;

struct zdx_portentry {
  uint16_t lo, hi;
};
static_assert(sizeof(zdx_portentry) == 4, "port entry");

struct zdx_macentry {
  uint16_t len;  // at most 7
  uint8_t bytes[8];
};
static_assert(sizeof(zdx_macentry) == 10, "mac entry");

struct zdx_userentry {
  uint32_t name_off, name_len, sid_off, sid_len;
};
static_assert(sizeof(zdx_userentry) == 16, "user entry");

struct zdx_schedule {
  uint8_t bits[21];  // hour h: bit h % 8 of byte h / 8
  uint8_t zero[3];
};
static_assert(sizeof(zdx_schedule) == 24, "schedule entry");

// A filed IP list: its runs of address and range entries.
struct zdx_iplist {
  uint32_t addr_first, addr_count, range_first, range_count;
};
// A filed MAC, port or user list.
struct zdx_runlist {
  uint32_t first, count;
};

struct zdx_pktfilter {
  uint32_t type;
  uint32_t id;
  uint16_t protocol;
  uint16_t protocol2;
  int32_t interfaces;  // -1: all
  uint16_t frametype;
  uint16_t zero18;
  uint32_t schedule;
  uint32_t zero24;
  uint32_t context;
  uint32_t action;
  uint16_t priority;
  uint16_t zero38;
  zdx_pktside src;
  zdx_pktside dst;
  uint32_t luser_first, luser_count;
  uint32_t ruser_first, ruser_count;
  uint16_t icmp_type;
  uint16_t icmp_code;
  uint32_t flags;  // bits 16-31 TCP flags, 0-15 ZDX_PF_*
  uint32_t pdu_period;
  uint32_t zero140;
};
static_assert(sizeof(zdx_pktfilter) == 144, "packet filter");
static_assert(offsetof(zdx_pktfilter, frametype) == 16, "packet filter");
static_assert(offsetof(zdx_pktfilter, action) == 32, "packet filter");
static_assert(offsetof(zdx_pktfilter, priority) == 36, "packet filter");
static_assert(offsetof(zdx_pktfilter, src) == 40, "packet filter");
static_assert(offsetof(zdx_pktfilter, dst) == 76, "packet filter");
static_assert(offsetof(zdx_pktfilter, luser_first) == 112, "packet filter");
static_assert(offsetof(zdx_pktfilter, icmp_type) == 128, "packet filter");
static_assert(offsetof(zdx_pktfilter, flags) == 132, "packet filter");
static_assert(offsetof(zdx_pktfilter, pdu_period) == 136, "packet filter");

enum : uint32_t {
  ZDX_PF_BUILTIN = 0x8,
  ZDX_PF_LOG_FIRST_PDU = 0x10,
  ZDX_PF_LOG_DATA = 0x20,
  ZDX_PF_PCAP_HDR = 0x40,
  ZDX_PF_ACTION5 = 0x80,
  ZDX_PF_TYPE1 = 0x100,
  ZDX_PF_LOG = 0x200,
  ZDX_PF_INBOUND = 0x400,
  ZDX_PF_FRAME_NOT = 0x800,
  ZDX_PF_PROTO_NOT = 0x1000,
  ZDX_PF_FLAGS = 0x2000,
  ZDX_PF_ANY_FLAGS = 0x4000,
  ZDX_PF_TCP_NOT = 0x8000,
};

// One field entry of a log rule. Entry 0 is the match entry: its high word
// holds the frame type (high half), the protocol and the given-bits (low
// byte: bit 0 protocol, bit 1 frame type). IP fields (codes 9 and 10) hold
// {first address entry, number of range entries} in the low word and
// {number of address entries, first range entry} in the high word, each
// pair high half first.
struct zdx_logentry {
  uint8_t zero[3];
  uint8_t code;
  uint32_t zero4;
  uint32_t lo;
  uint32_t hi;
  uint64_t zero16;
};
static_assert(sizeof(zdx_logentry) == 24, "log field entry");

enum { ZDX_LOG_ENTRIES = 20 };

struct zdx_logrule {
  uint16_t id;
  uint16_t priority;
  uint32_t memory;  // memory / 48; -1 when not given
  uint32_t pdu;
  uint32_t zero12;
  uint64_t flags;  // ZDX_LR_*
  zdx_logentry e[ZDX_LOG_ENTRIES];
  uint32_t nentries;
  uint32_t zero508;
};
static_assert(sizeof(zdx_logrule) == ZDX_LOGRULE_SIZE, "log rule");
static_assert(offsetof(zdx_logrule, flags) == 16, "log rule");
static_assert(offsetof(zdx_logrule, e) == 24, "log rule");
static_assert(offsetof(zdx_logrule, nentries) == 504, "log rule");

enum : uint64_t {
  ZDX_LR_PDU = 1ull << 31,
  ZDX_LR_SYSLOG = 1ull << 30,
  ZDX_LR_IGNORE = 1ull << 29,
  ZDX_LR_BYPASS = 1ull << 28,
};

#endif
