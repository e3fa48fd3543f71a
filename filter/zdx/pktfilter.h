// Packet filters of the PacketEngine element: their records and the parsers
// of the elements inside PacketEngine, a PacketFilter and a UserList.
#ifndef ZDX_PKTFILTER_H
#define ZDX_PKTFILTER_H

#include <cstddef>
#include <cstdint>

#include "pktlist.h"
#include "zdx.h"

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

struct zdx_pinfo;

// Element starts inside PacketEngine, a PacketFilter and a UserList.
void parsePacketFilter(zdx_pinfo *pi, const char *el, const char **attr);
void parsePacketRule(zdx_pinfo *pi, const char *el, const char **attr);
void parseUserList(zdx_pinfo *pi, const char *el, const char **attr);
// Ends of PacketFilter and UserList.
void zdx_pktfilter_end(zdx_pinfo *pi);
void zdx_userlist_end(zdx_pinfo *pi);

// 1 when the filter covers one of the ports of the text on the side.
int ruleFilters3bPortList(zdx_pinfo *pi, const zdx_pktfilter *f, const zdx_pktside *side, const char *ports);

// Sorts the packet filters, highest priority and then action first; equal
// pairs keep their order.
void zdx_sort_pktfilters(zdx_pinfo *pi);

#endif
