// Logging policies: log rules of the packet engine.
#ifndef ZDX_LOGPOLICY_H
#define ZDX_LOGPOLICY_H

#include <cstddef>
#include <cstdint>

#include "pktrec.h"
#include "zdx.h"

// Rows of the preset table: priority, protocol, direction, status bounds,
// options (0x1 bypass, 0x2 ignore, 0x4 size, 0x8 time, 0x10 code 17,
// 0x100 no rule).
struct zdx_logpreset {
  int priority, protocol, direction, status1, status2, options;
};
extern const zdx_logpreset preset_logpolicy[29];

struct zdx_pinfo;
void zdx_logpolicy_start(zdx_pinfo *pi, const char **attr);
void parseLoggingPolicy(zdx_pinfo *pi, const char *el, const char **attr);
void zdx_logpolicy_end(zdx_pinfo *pi);
void buildSimpleLoggingPolicy(zdx_pinfo *pi, int id, int priority, int protocol, int direction, uint32_t low,
                              uint32_t high, int options);
// The presets and ignore policies at the end of PacketEngine.
void zdx_packet_engine_end(zdx_pinfo *pi);
// Highest priority first; equal priorities keep their order.
void zdx_sort_logrules(zdx_pinfo *pi);

#endif
