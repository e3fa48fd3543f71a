// Micro tables of the leading bypass filters, and the bypass filters the
// compiler adds itself.
#ifndef ZDX_MICROTAB_H
#define ZDX_MICROTAB_H

#include <cstdint>

#include "zdx.h"

struct zdx_microtable {
  uint32_t proto[8];   // 256 protocol bits
  uint32_t tcp[2048];  // 65,536 port bits
  uint32_t udp[2048];
};
static_assert(sizeof(zdx_microtable) == ZDX_MICRO_SIZE, "micro table");

struct zdx_pinfo;

// The built-in bypass filters, appended before the sort.
void zdx_bypass_rules(zdx_pinfo *pi);
void add_antiAgentOffLine_DHCPClient(zdx_pinfo *pi, uint16_t frametype, uint16_t client, uint16_t server);
// From the sorted filters into the record's tables; 0.
int build_microtables(zdx_pinfo *pi);

#endif
