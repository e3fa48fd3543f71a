// Packet filters of the PacketEngine element: the parsers of the elements
// inside PacketEngine, a PacketFilter and a UserList.
#ifndef ZDX_PKTFILTER_H
#define ZDX_PKTFILTER_H

#include <cstddef>
#include <cstdint>

#include "pktrec.h"
#include "zdx.h"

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
