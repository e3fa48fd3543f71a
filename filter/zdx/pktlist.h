// Parsers of the packet engine's list texts (addresses, ranges, ports, MACs,
// schedule bitmaps) into its entry arrays. Packet filters and logging
// policies both build on these.
#ifndef ZDX_PKTLIST_H
#define ZDX_PKTLIST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pktrec.h"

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
