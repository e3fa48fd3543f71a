// The compiled filter file and the records it carries. In memory every record
// is held in host byte order; the writer puts each field out big-endian and
// the reader turns a file image back into the same records in place.
#ifndef ZDX_H
#define ZDX_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum {
  ZDX_REVISION = 5059,
  ZDX_REL1 = 12,
  ZDX_REL2 = 6,
  ZDX_REL3 = 0,
  ZDX_REL4 = 5211,
  ZDX_NSETTINGS = 1024,
  ZDX_NTAGS = 16,
  ZDX_MAX_MICRO = 32,
  ZDX_MICRO_SIZE = 16416,
  ZDX_LOGRULE_SIZE = 512,
  ZDX_HEADER_SIZE = 4344,
  ZDX_TAGBLOCK_SIZE = 3152,
  ZDX_PKTBLOCK_SIZE = 144,
  ZDX_IFCFG_SIZE = 56,
  ZDX_URIOPT_SIZE = 122,
  ZDX_BITMAP_SIZE = 8192,
};

static const uint32_t ZDX_MAGIC = 0xACFEEDACu;
static const uint8_t ZDX_POOL_FIRST = 0x1C;  // offset 0 of a pool never names a string

// Elements of the arrays that hang from the blocks. Their owners define the
// complete records; the file only needs their sizes and layouts (zdx_layouts).
struct zdx_microtable;
struct zdx_logrule;
struct zdx_ifcfg;
struct zdx_pktfilter;
struct zdx_schedule;
struct zdx_macentry;
struct zdx_userentry;
struct zdx_portentry;
struct zdx_iprange;
struct zdx_ipaddr;
struct zdx_contype;
struct zdx_fltrec;
struct zdx_context;
struct zdx_eventrule;
struct zdx_op;
struct zdx_typecode;
struct zdx_byteset;
struct zdx_bpreg;
struct zdx_hptab;
struct zdx_patrec;
struct zdx_rulestate;

// Interface configuration record.
struct zdx_ifcfg {
  uint32_t word0;  // always 11
  uint32_t tcp_inspect, tcp_log, udp_inspect, udp_log, icmp_inspect, icmp_log;
  uint32_t in_limit, out_limit, halfopen_limit;
  uint32_t deny_frag, deny_ecn;
  uint32_t zero[2];
};
static_assert(sizeof(zdx_ifcfg) == ZDX_IFCFG_SIZE, "ifcfg");

// One compiled pattern set (one per tag), at the head of the tag block.
struct zdx_patset {
  int32_t *full_table;
  int32_t *sparse_index;
  int32_t *branch_table;
  uint32_t branch_count;
  uint32_t pad0;
  int32_t *fail_table;
  uint32_t total_states;
  uint32_t pad1;
  int32_t *first_rule;
  zdx_patrec *rules;
  zdx_rulestate *rule_state;
  int32_t *counter_map;
  uint32_t counter_total;
  uint32_t rule_entries;
  uint32_t extra_rules;
  uint32_t counter_base;
  uint32_t compressed_states;
  uint32_t firstoneway;
  uint32_t firstmatching;
  uint32_t full_states;
};
static_assert(sizeof(zdx_patset) == 112, "patset");
static_assert(offsetof(zdx_patset, total_states) == 40, "patset");
static_assert(offsetof(zdx_patset, counter_total) == 80, "patset");

struct zdx_tagblock {
  uint32_t magic;              // 0
  uint32_t ntags;              // 4
  zdx_patset sets[ZDX_NTAGS];  // 8
  uint32_t napptypes;          // 1800
  uint32_t pad1804;
  uint32_t *apptype_first;     // 1808
  uint32_t *apptype_nfilters;  // 1816
  uint32_t *apptype_nvars;     // 1824
  uint32_t nglobals;           // 1832
  uint32_t pad1836;
  uint32_t *global_init;  // 1840
  uint32_t ncontypes;     // 1848
  uint32_t pad1852;
  zdx_contype *contypes;        // 1856
  uint8_t apptype_index[1024];  // 1864
  uint64_t cleared;             // 2888
  uint32_t ndynports;           // 2896
  uint32_t pad2900;
  uint32_t *dynports;  // 2904
  uint32_t nfilters;   // 2912
  uint32_t pad2916;
  zdx_fltrec *filters;   // 2920
  uint8_t *strpool;      // 2928
  int32_t strpool_len;   // 2936
  uint32_t logbands[9];  // 2940
  int16_t npairs;        // 2976
  uint8_t pad2978[6];
  uint32_t *pairs;      // 2984 (two words each)
  uint32_t uriopt_len;  // 2992
  uint32_t pad2996;
  uint8_t *uriopt;        // 3000
  uint32_t *event_first;  // 3008
  uint32_t nevents;       // 3016
  uint32_t pad3020;
  zdx_eventrule *eventrules;  // 3024
  uint32_t neventrules;       // 3032
  uint32_t pad3036;
  zdx_typecode *typecode;  // 3040
  uint32_t ntypecode;      // 3048
  uint32_t pad3052;
  zdx_op *ops;    // 3056
  uint32_t nops;  // 3064
  uint32_t pad3068;
  zdx_byteset *bytesets;  // 3072
  uint32_t nbytesets;     // 3080
  uint32_t pad3084;
  zdx_bpreg *bpregs;  // 3088
  uint32_t nbpregs;   // 3096
  uint32_t pad3100;
  zdx_hptab *hptabs;      // 3104
  uint32_t nhptabs;       // 3112
  uint32_t ncontexts;     // 3116
  zdx_context *contexts;  // 3120
  uint8_t *bitmap1;       // 3128
  uint8_t *bitmap2;       // 3136
  uint64_t flags;         // 3144
};
static_assert(sizeof(zdx_tagblock) == ZDX_TAGBLOCK_SIZE, "tagblock");
static_assert(offsetof(zdx_tagblock, napptypes) == 1800, "tagblock");
static_assert(offsetof(zdx_tagblock, apptype_index) == 1864, "tagblock");
static_assert(offsetof(zdx_tagblock, cleared) == 2888, "tagblock");
static_assert(offsetof(zdx_tagblock, strpool) == 2928, "tagblock");
static_assert(offsetof(zdx_tagblock, logbands) == 2940, "tagblock");
static_assert(offsetof(zdx_tagblock, npairs) == 2976, "tagblock");
static_assert(offsetof(zdx_tagblock, uriopt) == 3000, "tagblock");
static_assert(offsetof(zdx_tagblock, typecode) == 3040, "tagblock");
static_assert(offsetof(zdx_tagblock, ncontexts) == 3116, "tagblock");
static_assert(offsetof(zdx_tagblock, flags) == 3144, "tagblock");

// Packet block: nine {pointer, count} pairs.
struct zdx_pktblock {
  zdx_ifcfg *ifcfgs;
  uint32_t nifcfgs;
  uint32_t pad0;
  zdx_pktfilter *pfilters;
  uint32_t npfilters;
  uint32_t pad1;
  zdx_schedule *schedules;
  uint32_t nschedules;
  uint32_t pad2;
  zdx_macentry *macs;
  uint32_t nmacs;
  uint32_t pad3;
  uint8_t *strpool;
  uint32_t strpool_len;
  uint32_t pad4;
  zdx_userentry *users;
  uint32_t nusers;
  uint32_t pad5;
  zdx_portentry *ports;
  uint32_t nports;
  uint32_t pad6;
  zdx_iprange *ipranges;
  uint32_t nipranges;
  uint32_t pad7;
  zdx_ipaddr *ipaddrs;
  uint32_t nipaddrs;
  uint32_t pad8;
};
static_assert(sizeof(zdx_pktblock) == ZDX_PKTBLOCK_SIZE, "pktblock");
static_assert(offsetof(zdx_pktblock, strpool) == 64, "pktblock");
static_assert(offsetof(zdx_pktblock, ipaddrs) == 128, "pktblock");

// The compiled configuration record: the file's header.
struct zdx_config {
  uint32_t revision;  // 0
  uint32_t pad4;
  uint32_t release[4];  // 8
  uint32_t pad24;
  uint8_t digest[20];                // 28
  uint32_t mini_size;                // 48
  uint32_t nsettings;                // 52
  uint32_t settings[ZDX_NSETTINGS];  // 56
  uint32_t nmicro;                   // 4152
  uint32_t ifmap[32];                // 4156
  uint32_t pad4284;
  zdx_microtable *micro_in;   // 4288
  zdx_microtable *micro_out;  // 4296
  zdx_logrule *logrules;      // 4304
  uint32_t nlogrules;         // 4312
  uint32_t pad4316;
  zdx_pktblock *pkt;  // 4320
  zdx_tagblock *tag;  // 4328
  uint64_t pad4336;
};
static_assert(sizeof(zdx_config) == ZDX_HEADER_SIZE, "config");
static_assert(offsetof(zdx_config, digest) == 28, "config");
static_assert(offsetof(zdx_config, settings) == 56, "config");
static_assert(offsetof(zdx_config, nmicro) == 4152, "config");
static_assert(offsetof(zdx_config, micro_in) == 4288, "config");
static_assert(offsetof(zdx_config, nlogrules) == 4312, "config");
static_assert(offsetof(zdx_config, tag) == 4328, "config");

// Slot s of the settings.
#define ZDX_SLOT(cfg, s) ((cfg)->settings[(s)])

// Field layouts: a run of "<count><code>" items, code B (1 byte), H (2),
// I (4), Q (8) or P (pointer, 8; written as 0, filled by the reader).
extern const char *const zdx_layout_config;
extern const char *const zdx_layout_tagblock;
extern const char *const zdx_layout_pktblock;
extern const char *const zdx_layout_micro;
extern const char *const zdx_layout_logrule;
extern const char *const zdx_layout_ifcfg;
extern const char *const zdx_layout_pktfilter;
extern const char *const zdx_layout_schedule;
extern const char *const zdx_layout_mac;
extern const char *const zdx_layout_port;
extern const char *const zdx_layout_ipentry;
extern const char *const zdx_layout_user;
extern const char *const zdx_layout_contype;
extern const char *const zdx_layout_fltrec;
extern const char *const zdx_layout_context;
extern const char *const zdx_layout_patrec;
extern const char *const zdx_layout_op;
extern const char *const zdx_layout_typecode;
extern const char *const zdx_layout_bpreg;
extern const char *const zdx_layout_hptab;
extern const char *const zdx_layout_uriopt;
extern const char *const zdx_layout_words;  // 32-bit words
extern const char *const zdx_layout_bytes;

// Size of one record of the layout.
size_t zdx_layout_size(const char *layout);
// Turns one record between host and file (big-endian) order; pointer fields
// are cleared when clear_ptrs is set. The same call goes either way.
void zdx_layout_swap(const char *layout, void *rec, int clear_ptrs);

// The scramble over the body of the file.
struct zdx_scramble {
  uint32_t k;
  uint32_t i;
};
void zdx_scramble_start(zdx_scramble *s);
uint8_t zdx_scramble_byte(zdx_scramble *s, uint8_t plain);
uint8_t zdx_unscramble_byte(zdx_scramble *s, uint8_t stored);

// Writes the record and every array hanging from it, then frees those arrays
// and blocks (the record itself stays the caller's). 0, or -1 on a short
// write or a digest failure.
int zdx_write_filters(zdx_config *cfg, FILE *out);

// Reads a file image in place. 0, -28 (no final mark, or a mini read not
// ending on the mid mark) or -1 (any other defect).
int zdx_read_filters_gen(size_t length, void *buffer, int mini);
int zdx_read_filters(size_t length, void *buffer);
int zdx_read_filters_mini(size_t length, void *buffer);
// A full read whose mid mark only feeds the digest: the preload judges the
// mark itself, so that a damaged mini part ends the compile.
int zdx_read_filters_preload(size_t length, void *buffer);

extern int zdx_debug;

// Big-endian field access for code that looks at a file image.
static inline uint32_t zdx_be32(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}
static inline void zdx_put_be32(void *p, uint32_t v) {
  uint8_t *b = static_cast<uint8_t *>(p);
  b[0] = uint8_t(v >> 24);
  b[1] = uint8_t(v >> 16);
  b[2] = uint8_t(v >> 8);
  b[3] = uint8_t(v);
}

// State of the program that hosts the library.
extern int zdc_use_bio;
extern int zdc_stdout;
extern int zdc_is_guest;
extern FILE *zdc_statsfp;
// Where the notes and progress lines meant for standard output go
// (standard output when null): the host points it elsewhere when standard
// output carries the compiled file itself.
extern FILE *zdc_notefp;
static inline FILE *zdc_notes(void) { return zdc_notefp ? zdc_notefp : stdout; }
extern unsigned char trlower[256];
extern unsigned char trupper[256];
void zdc_fill_case_tables(void);

// Host functions the filter library expects of the program it is linked into.
extern "C" {
void yj_panic(void);
void yj_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void YJ_Fingerprint_Debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void produce_output(void *ctx, const void *bytes, size_t len, int *flag);
}

#endif
