// Entry arrays of the packet engine (addresses, ranges, ports, MACs, users,
// schedules) and the parsers of the list texts that fill them. Packet
// filters and logging policies both build on these.
#ifndef ZDX_PKTLIST_H
#define ZDX_PKTLIST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

struct zdx_pinfo;

// Text parsers; they append entries to the parse state's arrays.
// Address and mask of one IPv4 or IPv6 address (16 bytes each); returns the
// text after the address, or null after an error (reported).
const char *parseIp(zdx_pinfo *pi, const char *text, uint8_t addr[16], uint8_t mask[16], bool *v6);
void parseIpv4List(zdx_pinfo *pi, const char *text, zdx_iplist *out);
void parsePortList(zdx_pinfo *pi, const char *text, zdx_runlist *out);
void parseMacList(zdx_pinfo *pi, const char *text, zdx_runlist *out);
bool schedattr(zdx_pinfo *pi, const char *text, uint8_t bits[21]);
// The IP conditions of a side from its attributes (null when absent).
void parseEmbeddedIpList(zdx_pinfo *pi, zdx_pktside *side, const char *ipFrom, const char *ipTo, const char *ip,
                         const char *ipMask, const char *ipListId);

// The comma-separated items of a list text.
std::vector<std::string> zdx_list_items(const char *text);
// A number that starts at p (decimal or base-0 for base 0); returns the text
// after it, null when there is none.
const char *zdx_list_number(const char *p, unsigned long *v, int base = 0);

#endif
