// The parse state of one compile: every record and array the element
// parsers build, in host order. Only the file writer turns them into the
// compiled configuration's arrays (cfg_write.cpp), field by field big-endian.
#ifndef ZDX_PINFO_H
#define ZDX_PINFO_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base.h"
#include "pktrec.h"
#include "zdx.h"

// One pattern part (32 bytes in the file).
struct zdc_pattern_t {
  uint16_t filter_num;
  uint8_t apptype;
  uint8_t len;      // class codes + fixed bytes + merged trailing classes
  uint32_t stroff;  // pool offset of the bytes; event number for an event rule
  uint32_t op_index;
  uint16_t distmin;
  uint16_t distmax;
  uint8_t nlead;
  uint8_t ntrail;
  uint8_t gap;
  uint8_t extnum;
  uint8_t endoff;
  uint8_t chainend;
  uint8_t state;
  uint8_t zero23;
  uint32_t flags;
  uint32_t zero28;
};
static_assert(sizeof(zdc_pattern_t) == 32, "pattern record is 32 bytes");

enum : uint32_t {
  ZDC_PF_UDP = 1u << 0,
  ZDC_PF_TCP = 1u << 1,
  ZDC_PF_SAMELEN = 1u << 2,
  ZDC_PF_PG = 1u << 3,
  ZDC_PF_INIT = 1u << 4,  // init rule in a tag array; end of run when compiled
  ZDC_PF_CASE = 1u << 5,
  ZDC_PF_COUNTED = 1u << 6,
  ZDC_PF_OFFSET = 1u << 7,
};
inline uint32_t zdc_pat_counter(const zdc_pattern_t &p) { return p.flags >> 16; }
inline void zdc_pat_set_counter(zdc_pattern_t &p, uint32_t c) { p.flags = (p.flags & 0xffffu) | (c << 16); }

// One op (12 bytes in the file).
struct zdc_op_t {
  uint16_t opcode;
  uint16_t regflags;  // bits 12-15 destination, 0x800 op1 is reg, 0x400 op2 is reg
  int32_t op1;
  int32_t op2;
};
static_assert(sizeof(zdc_op_t) == 12, "op is 12 bytes");

struct zdc_typecode_t {
  uint32_t code;
  int32_t arg;
};
static_assert(sizeof(zdc_typecode_t) == 8, "type code entry is 8 bytes");

struct zdc_bpreg_t {
  uint32_t w[263];
};
struct zdc_hp_t {
  int32_t w[259];
};
struct zdc_byteset_t {
  uint8_t b[256];
};

// Connection-type record (36 bytes in the file).
struct zdc_contype_t {
  uint32_t port_lo;
  uint32_t port_hi;
  int32_t interfaces;
  uint32_t specific_ip;
  uint16_t flags;
  uint16_t icmp_type;
  uint32_t ssl_id;
  uint16_t apptype;
  uint16_t zero26;
  uint32_t w28;
  uint32_t w32;
};
static_assert(sizeof(zdc_contype_t) == 36, "connection-type record is 36 bytes");

enum : uint16_t {
  ZDC_CT_SSL = 1u << 15,
  ZDC_CT_INBOUND = 1u << 14,
  ZDC_CT_TCP = 1u << 13,
  ZDC_CT_UDP = 1u << 12,
  ZDC_CT_ICMP = 1u << 11,
  ZDC_CT_TAG0 = 1u << 10,
  ZDC_CT_TAG1 = 1u << 9,
  ZDC_CT_SSLUMKEY = 1u << 8,
  ZDC_CT_MANYPORTS = 1u << 7,
  ZDC_CT_HTTPDVQ = 1u << 6,
};

// Payload filter record (104 bytes in the file).
struct zdc_filter_t {
  uint16_t apptype;
  uint16_t number;
  uint16_t init_state;
  uint16_t zero6;
  uint32_t id;
  int32_t context;
  int32_t interfaces;
  uint16_t pgroups;
  uint16_t zero22;
  uint16_t flags;
  uint8_t schedbits[21];
  uint8_t zero47[3];
  int16_t sched1[6];  // hour, minute, year, day, month, weekday
  uint16_t negated;
  int16_t sched2[6];
  uint32_t zero76;
  uint32_t first_pdu_interval;
  uint32_t zero84;
  uint32_t strbase;
  uint8_t zero92[12];
};
static_assert(sizeof(zdc_filter_t) == 104, "filter record is 104 bytes");

enum : uint16_t {
  ZDC_FF_PACKET_RESET = 1u << 15,
  ZDC_FF_MESSAGE_RESET = 1u << 14,
  ZDC_FF_LOG_DISABLED = 1u << 13,
  ZDC_FF_LOG_MODIFY = 1u << 12,
  ZDC_FF_LOG_DROP = 1u << 11,
  ZDC_FF_LOG_PASSIVE = 1u << 10,
  ZDC_FF_LOG_DATA = 1u << 9,
  ZDC_FF_SCHEDULE = 1u << 8,
  ZDC_FF_LOG_FIRST_PDU = 1u << 7,
  ZDC_FF_DEBUG = 1u << 6,
  ZDC_FF_INBOUND = 1u << 5,
  ZDC_FF_BYPASS_SCANNER = 1u << 4,
};

// Context record (40 bytes in the file).
struct zdc_context_t {
  int32_t id;
  int32_t cache;
  int32_t zero[3];
  int32_t subtree_off;
  int32_t op_index;
  int32_t on_context;
  int32_t byvar_off;
  uint32_t flags;
};
static_assert(sizeof(zdc_context_t) == 40, "context record is 40 bytes");

struct zdc_urioptions_t {
  uint8_t raw_disallowed[32];
  uint8_t uri_disallowed[32];
  uint8_t query_disallowed[32];
  uint16_t max_pathdepth;
  uint16_t max_pathlen;
  uint16_t flags;
  uint16_t detect[9];
  uint8_t zero[2];
};
static_assert(sizeof(zdc_urioptions_t) == 122, "URI options block is 122 bytes");

// Compiled pattern set of one tag: the tables the driver scans with.
struct zdc_pset_t {
  std::vector<int32_t> full_table;    // full_states * 256
  std::vector<int32_t> sparse_index;  // total_states
  std::vector<int32_t> branch_table;  // branch_count
  std::vector<int32_t> fail_table;    // total_states
  std::vector<int32_t> first_rule;    // total_states
  std::vector<zdc_pattern_t> rules;   // rule_entries + extra_rules + 1
  std::vector<int32_t> counter_map;   // counter_total + 1
  uint32_t branch_count = 0;
  uint32_t total_states = 0;
  uint32_t counter_total = 0;
  uint32_t rule_entries = 0;
  uint32_t extra_rules = 0;
  uint32_t counter_base = 0;
  uint32_t compressed_states = 0;
  uint32_t firstoneway = 0;
  uint32_t firstmatching = 0;
  uint32_t full_states = 0;
};

struct zdc_tagslot_t {
  std::vector<zdc_pattern_t> recs;
  int init_rules = 0;
  int counters = 0;
  int extra_rules = 0;
  std::map<int, int> counter_owner;  // counter number -> record index
};

typedef zdx_block zdc_block_t;
inline zdc_block_t zdc_mkblock(int kind, int start, int then, int aux = -1) {
  return zdx_mkblock(kind, start, then, aux);
}

// Element states.
enum {
  ZDX_ST_TOP = 0,
  ZDX_ST_TYPE = 1,
  ZDX_ST_CONTEXT = 2,
  ZDX_ST_PAYLOAD = 3,
  ZDX_ST_PKTENGINE = 4,
  ZDX_ST_PKTFILTER = 5,
  ZDX_ST_CONTYPE = 6,
  ZDX_ST_LOGPOLICY = 7,
  ZDX_ST_NONE = 8,
  ZDX_ST_USERLIST = 9,
  ZDX_NSTATES = 10,
};

struct zdx_pinfo : zdx_diag {
  // the compiled configuration record and its blocks
  zdx_config *cfg = nullptr;
  uint32_t *settings = nullptr;  // the record's slots
  FILE *stats = nullptr;

  // element state and block flags
  int elstate = 0;
  int sub_depth = 0;
  bool code_open = false;
  bool event_rule = false;
  bool in_type = false;
  bool in_choice = false;
  bool empty_limit = false;
  bool debug_used = false;

  // ops and strings
  std::vector<zdc_op_t> ops;
  std::vector<uint8_t> pool;
  int code_start = 0;
  int jump_target = 0;
  int rule_code_start = 0;  // op count when the open rule started
  std::string pending_text;

  // patterns
  zdc_tagslot_t tags[16];
  zdc_pset_t psets[16];
  int cur_tag = 0;
  int max_tag = 0;
  int pragma_tag = -1;
  int cur_rec = -1;        // index in tags[cur_tag].recs, -1 none
  bool cur_event = false;  // current record lives in event_rules
  int ext_count = 0;
  bool pending_counter = false;
  std::string tag_names[16];
  uint64_t bitmap1[256][4] = {};
  uint64_t bitmap2[256][4] = {};
  int rule_id = 0;                 // trie rule ids over the whole run
  uint32_t max_states = 1u << 18;  // the branch target is 18 bits; never raise

  // type code and search tables
  std::vector<zdc_typecode_t> typecode;
  std::vector<zdc_hp_t> hptab;
  std::vector<zdc_bpreg_t> bptab;
  std::vector<zdc_byteset_t> bytesets;
  std::vector<zdc_block_t> blocks;
  std::map<int, int> op_block_end;    // block number -> op index
  std::map<int, int> type_block_end;  // block start -> type code index
  int next_block = 1;
  int default_order = 0;
  int exec_start = -1;     // op index of an open exec block
  int exec_entry = -1;     // type code index of its entry
  int last_type_ops = 0;   // op count at the last type entry
  int tc_loop_start = -1;  // open <loop/> awaiting its <rep/>

  // names
  std::map<std::string, int> subs, types, lextypes, events, connvars, varapp, globalvars, allvars, dport_defined,
      dport_referenced, ctx_by_name;
  std::map<int, int> ctx_by_id;
  int nglobals = 0;
  int nevents = 0;
  int next_dport = 65537;
  std::map<int, int> dport_map;  // dynamic port -> manager type number
  std::vector<uint32_t> dport_list;

  // application types
  int apptype_count = 1;
  uint8_t app_flags[256] = {};
  uint32_t app_ports[256] = {};  // counted in 32 bits: 0-65535 is 65536 ports
  int app_first[256] = {};
  int app_dport[256] = {};
  int app_nfilters[256] = {};
  int app_nvars[256] = {};
  std::map<int, int> zdm_map;  // manager number -> internal type
  std::vector<zdc_contype_t> contypes;
  int ct_checkpoint = 0;
  bool ct_nozdm_seen = false;
  int ct_first_of_type = -1;  // first record of the type being built
  int ct_cur_app = 0;
  int ct_cur_zdm = 0;
  bool ct_more = false;
  int ct_fwd_start = -1, ct_bwd_start = -1;
  int app_fwd[256], app_bwd[256];

  // filters, contexts, events
  std::vector<zdc_filter_t> filters;
  std::map<std::pair<int, int>, std::string> filter_names;  // (type, number) -> name
  std::vector<zdc_context_t> contexts;
  std::vector<zdc_pattern_t> event_rules;
  int cur_filter = -1;
  int filter_rules = 0;
  int cur_context = -1;
  bool rule_is_counter = false;
  bool rule_is_init = false;
  uint8_t rule_state = 255;
  int rule_cmask = 0, rule_ctest = 0;
  zdc_urioptions_t urioptions = {};
  uint32_t logbands[9] = {};
  std::vector<zdc_block_t> op_blocks;                           // structured if/for of rule code
  int rule_tag_raw = 0;                                         // tag of the open rule before the inbound move
  std::vector<uint32_t> first_filter;                           // per type, after sorting
  std::vector<uint32_t> first_event;                            // per event, its first event rule
  std::vector<uint32_t> type_first, type_nfilters, type_nvars;  // per application type, after sorting
  uint64_t tagflags = 0;                                        // debug and profile bits of the tag block

  // interface configurations by id
  std::vector<zdx_ifcfg> ifcfgs;
  imap ifcfg_by_id;
  int ifcfg_highest = -1;
  std::vector<zdx_ifcfg> ifcfg_table;  // one per interface id, after parsing

  // the packet block's string area and the settings read by name
  std::vector<uint8_t> pktpool;
  std::string manager_port, agent_port;
  uint32_t security_posture = 0;
  uint32_t failure_handling_mode = 0;
  uint32_t log_rules = 0;
  uint32_t ignore_status[3] = {};
  uint32_t force_allow_dhcp_dns = 2;
  uint32_t force_allow_icmp_t3c4 = 1;
  int dns_bypass = 0;
  int isUserFwEnabled = 0;  // "userFwEnabled" is "true"

  // the packet engine: filters, their entry arrays and the filed lists
  std::vector<zdx_pktfilter> pfilters;
  std::vector<zdx_schedule> schedules;  // entry 0 reserved: no schedule
  std::vector<zdx_macentry> macs;
  std::vector<zdx_portentry> ports;
  std::vector<zdx_iprange> ipranges;
  std::vector<zdx_ipaddr> ipaddrs;
  std::vector<zdx_userentry> users;
  std::map<uint32_t, zdx_iplist> iplists;
  std::map<uint32_t, zdx_runlist> maclists, portlists, userlists;
  std::map<uint32_t, uint32_t> schedmap;
  int cur_pfilter = -1;  // -1 also while a dropped filter's children pass
  bool icmp_marker = false;
  int agent_test = 0, manager_test = 0;
  bool userlist_have_id = false;
  uint32_t userlist_id = 0, userlist_start = 0;
  std::vector<zdx_logrule> logrules;
  std::vector<uint8_t> pkt_closers;  // per open element of the packet states: its end closes a state

  // input fed to expat in growing batches (cfg_parse.cpp)
  std::string feed_batch;
  std::vector<uint64_t> feed_pieces;  // stream offsets where the pieces of the batch start
  uint64_t feed_offset = 0;           // bytes given to expat so far
  uint64_t input_bytes = 0;
  bool feed_failed = false;  // "userFwEnabled" is "true"
};

// The process-wide parse state of the program.
extern zdx_pinfo pinfo;

// Clears the parse state and sets it up for a compile into cfg (null: no
// record, for the element parsers alone).
void zdx_pinfo_reset(zdx_pinfo *pi, zdx_config *cfg);

// Pools and ops.
int zdc_pool_add(zdx_pinfo *pi, const void *data, size_t len);
int zdc_pool_addstr(zdx_pinfo *pi, const char *s);  // NUL-terminated copy
int zdc_growops(zdx_pinfo *pi);                     // index of a new zeroed op
uint32_t addpktstrn(zdx_pinfo *pi, const void *bytes, size_t n);

#endif
