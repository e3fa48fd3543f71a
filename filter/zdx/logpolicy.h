// Logging policies: log rules of the packet engine.
#ifndef ZDX_LOGPOLICY_H
#define ZDX_LOGPOLICY_H

#include <cstddef>
#include <cstdint>

#include "zdx.h"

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
