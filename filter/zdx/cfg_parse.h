// The compile driver and its parse state.
#ifndef ZDX_CFG_PARSE_H
#define ZDX_CFG_PARSE_H

#include <expat.h>
#include <openssl/bio.h>

#include <cstdint>
#include <map>
#include <string>

#include "zdx.h"

// Growable array of fixed-size elements (malloc'd, so the writer can free it).
struct zdx_vec {
  void *data;
  uint32_t count;
  uint32_t cap;
  uint32_t esize;
};
void zdx_vec_init(zdx_vec *v, uint32_t esize);
// Room for one more element: capacity 4 on first use, then doubled, the new
// part zeroed. Returns the new element (count grows by one).
void *grow(zdx_vec *v);
// Hands the array over (e.g. to a block) and leaves v empty.
void *zdx_vec_take(zdx_vec *v);
void zdx_vec_free(zdx_vec *v);
// Ends the program when memory is exhausted.
void *xrealloc(void *p, size_t n);

// Red-black maps.
typedef std::map<std::string, int> smap;
typedef std::map<int, int> imap;
int smap_add(smap &m, const char *key, int value);  // 0, -1 duplicate, -2 no memory
int smap_find(const smap &m, const char *key);      // -1 when absent
int smap_del(smap &m, const char *key);             // the value, or -1
int imap_add(imap &m, int key, int value);          // 0, -1 duplicate
int imap_find(const imap &m, int key);              // -1 when absent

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

// Block flag bits.
static const uint64_t ZDX_BF_CODE_OPEN = 1ull << 47;
static const uint64_t ZDX_BF_EVENT_RULE = 1ull << 46;
static const uint64_t ZDX_BF_IN_TYPE = 1ull << 45;
static const uint64_t ZDX_BF_IN_CHOICE = 1ull << 44;
static const uint64_t ZDX_BF_EMPTY_LIMIT = 1ull << 43;
static const uint64_t ZDX_BF_DEBUG_USED = 1ull << 42;
static const int ZDX_BF_SUBDEPTH_SHIFT = 48;

enum { ZDX_OP_BREAK = 1 };

// One pattern tag's records.
struct zdx_tagslot {
  zdx_vec patrecs;  // 32-byte pattern records
  uint32_t ninit;
  uint32_t ncounters;
  uint32_t nextra;
  imap counter_owner;
};

struct zdx_pinfo {
  zdx_config *cfg;
  uint32_t *settings;  // the record's slots
  zdx_tagblock *tag;
  zdx_pktblock *pkt;

  XML_Parser parser;
  int state;
  uint64_t blockflags;
  int curtag, maxtag, pragmatag;
  int skip_depth;  // inside an element that is not supported yet
  int nerrors;
  std::string pending_text;

  zdx_tagslot tags[ZDX_NTAGS];
  void *curpat;
  int nextpat;
  int pending_counter;

  zdx_vec ops;       // 12-byte ops
  uint32_t code_start;
  uint32_t max_jump;
  zdx_vec typecode;  // 8-byte entries
  zdx_vec hptabs;    // 1036-byte Horspool records
  zdx_vec bpregs;    // 1052-byte expressions
  zdx_vec bytesets;  // 256-byte sets
  imap op_block_end, tc_block_end;

  zdx_vec filters;     // 104-byte records, entry 0 reserved
  zdx_vec contexts;    // 40-byte records, entry 0 reserved
  zdx_vec eventrules;  // 32-byte records
  zdx_vec contypes;    // 36-byte records
  zdx_vec dynports;    // 32-bit words
  zdx_vec strpool;     // tag string pool
  zdx_vec pktpool;     // packet string pool
  smap events, filtermap, submap, typemap, lextypemap, contextmap;
  smap dynport_defined, dynport_referenced;
  imap dynport_manager;
  uint32_t napptypes;
  uint32_t next_dynport;
  uint32_t nglobals;
  uint32_t contype_checkpoint;
  uint32_t apptype_nfilters[256];
  uint32_t apptype_nvars[256];
  uint8_t apptype_index[1024];
  uint8_t uriopt[ZDX_URIOPT_SIZE];
  uint32_t logbands[9];
  uint8_t bitmap1[ZDX_BITMAP_SIZE];
  uint8_t bitmap2[ZDX_BITMAP_SIZE];

  // Interface configurations by id.
  zdx_vec ifcfgs;
  imap ifcfg_by_id;
  int ifcfg_highest;

  // Values of the special settings.
  std::string manager_port, agent_port;
  uint32_t security_posture;
  uint32_t failure_handling_mode;
  uint32_t log_rules;
  uint32_t ignore_status[3];
  uint32_t force_allow_dhcp_dns;
  uint32_t force_allow_icmp_t3c4;
  int dns_bypass;
};

// Error context: the innermost one present names the diagnostic.
struct zdx_erfu {
  std::string filter;
  int rule;
  std::string apptype;
  std::string context;
};

extern zdx_pinfo pinfo;
extern zdx_erfu erfu;
extern int isUserFwEnabled;

void errf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void notef(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

int boolattr(const char *v);
long intattr(const char *v);
int getFirstItemFromIdList(const char *list);
int isIPv6(const char *addr);
uint32_t addpktstrn(const void *bytes, size_t n);
int yj_bitarray_set_bit(uint32_t *bits, uint32_t n);

// Routing of element starts: rows of one table ended by an empty name.
typedef void (*zdx_start_fn)(zdx_pinfo *pi, const char *el, const char **attr);
typedef void (*zdx_end_fn)(zdx_pinfo *pi, const char *el);
struct zdx_element {
  const char *name;
  int nocase;
  zdx_start_fn start;
};
struct zdx_end_element {
  const char *name;
  int nocase;
  zdx_end_fn end;
};
// Marks an element whose handling is not built yet: an error, and its
// subtree is skipped.
void zdx_unsupported(zdx_pinfo *pi, const char *el, const char **attr);

void start(void *pi, const char *el, const char **attr);
void end(void *pi, const char *el);
void text(void *pi, const char *s, int len);

void parse_system_setting(const char *el, const char **attr);
void parse_interface_config(zdx_pinfo *pi, const char *el, const char **attr);

// Compile of one configuration. parsefilters ends the program (exit 1) on any
// error; the steps below are the same without the exit.
void parsefilters(const char *dir, BIO *in, zdx_config *cfg);
void zdx_compile_setup(const char *dir, zdx_config *cfg);
int zdx_compile_feed(const char *data, size_t len, int final);  // 0, or -1 on a syntax error
int zdx_compile_finish(void);  // the post-steps; the number of errors
void zdx_compile_cleanup(void);
int preload(const char *dir);  // 1 when merged

// The post-steps, in their order.
void post_dynport_notes(zdx_pinfo *pi);
void post_fill_tagblock(zdx_pinfo *pi);
void post_analyze_contypes(zdx_pinfo *pi);
void post_sort_filters(zdx_pinfo *pi);
void post_event_rules(zdx_pinfo *pi);
void post_pattern_sets(zdx_pinfo *pi);
void post_store_tagblock(zdx_pinfo *pi);
void post_interface_configs(zdx_pinfo *pi);
void post_override_settings(zdx_pinfo *pi);
void post_bypass_rules(zdx_pinfo *pi);
void post_final_ops(zdx_pinfo *pi);
void post_debug_flags(zdx_pinfo *pi);
void post_packet_rules(zdx_pinfo *pi);

// Setting defaults of the slot table.
void zdx_setting_defaults(uint32_t *settings);

#endif
