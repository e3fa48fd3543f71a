// The compile driver: the expat loop, element routing, the preload and the
// steps after the last line.
#include "cfg_parse.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ac_build.h"
#include "contype.h"
#include "logpolicy.h"
#include "microtab.h"
#include "pktfilter.h"
#include "rule_asm.h"
#include "syssettings.h"
#include "typedef.h"
#include "zdx_file.h"
#include "zorq_fileat.h"
#include "zorq_fileat_target.h"

// ---------------------------------------------------------------- element routing

static void start_nothing(zdx_pinfo *, const char *, const char **) {}

static void start_payload(zdx_pinfo *pi, const char *el, const char **attr) {
  if (!zdc_payload_route_start(pi, el, attr)) errf(pi, "unrecognised element");
}

static void start_packet_engine(zdx_pinfo *pi, const char *, const char **) { pi->elstate = ZDX_ST_PKTENGINE; }

// Top-level elements.
static const zdx_element top_elements[] = {
    {"conType", 0, start_payload},
    {"sslConfig", 0, start_payload},
    {"filter", 0, start_payload},
    {"payloadfilter", 0, start_payload},
    {"fset", 0, start_nothing},
    {"PacketEngine", 1, start_packet_engine},
    {"SystemSetting", 1, parse_system_setting},
    {"context", 0, start_payload},
    {"InterfaceConfig", 1, parse_interface_config},
    {"", 0, nullptr},
};

// Every element inside the states entered from the top level.
static const zdx_start_fn state_start[ZDX_NSTATES] = {
    nullptr,             // top level: top_elements
    start_payload,       // type definitions
    start_payload,       // context or sub
    start_payload,       // payload filter
    parsePacketFilter,   // packet engine
    parsePacketRule,     // packet filter
    start_payload,       // connection type
    parseLoggingPolicy,  // logging policy
    nullptr,             // none: "unrecognised element"
    parseUserList,       // user list
};

static void end_packet_engine(zdx_pinfo *pi, const char *) { zdx_packet_engine_end(pi); }
static void end_logging_policy(zdx_pinfo *pi, const char *) { zdx_logpolicy_end(pi); }
static void end_packet_filter(zdx_pinfo *pi, const char *) { zdx_pktfilter_end(pi); }
static void end_user_list(zdx_pinfo *pi, const char *) { zdx_userlist_end(pi); }

// Ends by name in the packet states, after the code of the element is closed.
static const zdx_end_element end_elements[] = {
    {"PacketEngine", 1, end_packet_engine},
    {"LoggingPolicy", 0, end_logging_policy},
    {"PacketFilter", 0, end_packet_filter},
    {"UserList", 0, end_user_list},
    {"", 0, nullptr},
};

static bool packet_state(int state) {
  return state == ZDX_ST_PKTENGINE || state == ZDX_ST_PKTFILTER || state == ZDX_ST_LOGPOLICY ||
         state == ZDX_ST_USERLIST;
}

static bool payload_state(int state) {
  return state == ZDX_ST_TOP || state == ZDX_ST_TYPE || state == ZDX_ST_CONTEXT || state == ZDX_ST_PAYLOAD ||
         state == ZDX_ST_CONTYPE;
}

static bool name_is(const char *a, const char *b, int nocase) {
  return nocase ? strcasecmp(a, b) == 0 : strcmp(a, b) == 0;
}

// Type code grows by half when fewer than 16 entries are free.
static void typecode_room(zdx_pinfo *pi) {
  std::vector<zdc_typecode_t> &v = pi->typecode;
  try {
    if (v.capacity() == 0)
      v.reserve(32);
    else if (v.capacity() - v.size() < 16)
      v.reserve(v.capacity() + v.capacity() / 2);
  } catch (const std::bad_alloc &) {
    fprintf(stderr, "alloc typetab failed\n");
    exit(1);
  }
}

void start(void *ud, const char *el, const char **attr) {
  zdx_pinfo *pi = static_cast<zdx_pinfo *>(ud);
  processTextData(pi);
  typecode_room(pi);
  const int before = pi->elstate;
  if (pi->elstate == ZDX_ST_TOP) {
    const zdx_element *row = top_elements;
    while (row->name[0] && !name_is(el, row->name, row->nocase)) row++;
    if (row->name[0])
      row->start(pi, el, attr);
    else
      errf(pi, "unrecognised element");
  } else {
    zdx_start_fn fn = pi->elstate < ZDX_NSTATES ? state_start[pi->elstate] : nullptr;
    if (fn)
      fn(pi, el, attr);
    else
      errf(pi, "unrecognised element");
  }
  // Inside the packet engine only the element that entered a state closes
  // one: the end of an element a state ignored closes nothing.
  if (packet_state(pi->elstate) || packet_state(before)) pi->pkt_closers.push_back(pi->elstate != before);
}

void end(void *ud, const char *el) {
  zdx_pinfo *pi = static_cast<zdx_pinfo *>(ud);
  processTextData(pi);
  if (payload_state(pi->elstate)) {
    zdc_payload_route_end(pi, el);
    return;
  }
  zdc_close_code(pi, false);
  if (packet_state(pi->elstate)) {
    bool closes = !pi->pkt_closers.empty() && pi->pkt_closers.back();
    if (!pi->pkt_closers.empty()) pi->pkt_closers.pop_back();
    if (!closes) return;
  }
  for (const zdx_end_element *row = end_elements; row->name[0]; row++) {
    if (name_is(el, row->name, row->nocase)) {
      row->end(pi, el);
      return;
    }
  }
}

void text(void *ud, const char *s, int len) {
  zdx_pinfo *pi = static_cast<zdx_pinfo *>(ud);
  zdc_text(pi, s, len);
}

// ---------------------------------------------------------------- interface configurations

void parse_interface_config(zdx_pinfo *pi, const char *, const char **attr) {
  const char *id = nullptr;
  for (int i = 0; attr[i]; i += 2)
    if (strcasecmp(attr[i], "interface") == 0) id = attr[i + 1];
  if (!id) {
    errf(pi, "no interface id specified");
    return;
  }
  long n = intattr(id);
  // Interfaces are the bits of a 32-bit mask.
  if (n < 0 || n > 31) {
    errf(pi, "invalid interface id %s", id);
    return;
  }
  int idx = imap_find(pi->ifcfg_by_id, int(n));
  if (idx < 0) {
    idx = int(pi->ifcfgs.size());
    grow(pi->ifcfgs).word0 = 11;
    imap_add(pi->ifcfg_by_id, int(n), idx);
  }
  if (n > pi->ifcfg_highest) pi->ifcfg_highest = int(n);
  zdx_ifcfg *rec = &pi->ifcfgs[size_t(idx)];

  static const struct {
    const char *name;
    uint32_t zdx_ifcfg::*field;
    int is_bool;
  } fields[] = {
      {"EnableTCPStatefulInspection", &zdx_ifcfg::tcp_inspect, 1},
      {"EnableTCPStatefulLogging", &zdx_ifcfg::tcp_log, 1},
      {"EnableUDPStatefulInspection", &zdx_ifcfg::udp_inspect, 1},
      {"EnableUDPStatefulLogging", &zdx_ifcfg::udp_log, 1},
      {"EnableICMPStatefulInspection", &zdx_ifcfg::icmp_inspect, 1},
      {"EnableICMPStatefulLogging", &zdx_ifcfg::icmp_log, 1},
      {"IncomingConnectionLimit", &zdx_ifcfg::in_limit, 0},
      {"OutgoingConnectionLimit", &zdx_ifcfg::out_limit, 0},
      {"HalfOpenConnectionLimit", &zdx_ifcfg::halfopen_limit, 0},
      {"DenyFragmentedPackets", &zdx_ifcfg::deny_frag, 1},
      {"DenyTcpEcnFlags", &zdx_ifcfg::deny_ecn, 1},
      {"", nullptr, 0},
  };
  static const char *const retired[] = {
      "AllowIncomingActiveFTP",      "AllowOutgoingActiveFTP", "AllowIncomingPassiveFTP",     "AllowOutgoingPassiveFTP",
      "SynFloodProtectionThreshold", "AckStormDropConnection", "AckStormProtectionThreshold", ""};
  static const char *const ignored[] = {"interface", "interfaceName", "name", "statefulConfiguration", "id", ""};

  for (int i = 0; attr[i]; i += 2) {
    const char *a = attr[i], *v = attr[i + 1];
    bool done = false;
    for (int k = 0; ignored[k][0] && !done; k++) done = strcasecmp(a, ignored[k]) == 0;
    for (int k = 0; fields[k].name[0] && !done; k++) {
      if (strcasecmp(a, fields[k].name) != 0) continue;
      uint32_t val = fields[k].is_bool ? uint32_t(boolattr(v)) : uint32_t(intattr(v));
      rec->*fields[k].field = val;
      if (fields[k].field == &zdx_ifcfg::udp_inspect && !val) pi->dns_bypass = 1;
      done = true;
    }
    for (int k = 0; retired[k][0] && !done; k++) {
      if (strcasecmp(a, retired[k]) == 0) {
        notef(pi, "Interface setting is no longer supported '%s'", a);
        done = true;
      }
    }
    if (!done) errf(pi, "unexpected attribute");
  }
}

// ---------------------------------------------------------------- set-up

void zdx_compile_setup(zdx_pinfo *pi, const char *dir, zdx_config *cfg) {
  if (pi->parser) XML_ParserFree(pi->parser);
  zdx_pinfo_reset(pi, cfg);
  cfg->nmicro = 1;
  std::memset(cfg->ifmap, 0, sizeof(cfg->ifmap));
  // Room for every micro table; the record says how many are in use.
  for (zdx_microtable **m : {&cfg->micro_in, &cfg->micro_out}) {
    free(*m);
    *m = static_cast<zdx_microtable *>(calloc(ZDX_MAX_MICRO, ZDX_MICRO_SIZE));
    if (!*m) zdx_nomem();
  }
  cfg->nsettings = ZDX_NSETTINGS;
  zdx_setting_defaults(cfg->settings);
  if (zdc_asm_init(pi) < 0) exit(1);

  preload(pi, dir);

  pi->parser = XML_ParserCreate(nullptr);
  if (!pi->parser) zdx_nomem();
  XML_SetUserData(pi->parser, pi);
  XML_SetElementHandler(pi->parser, start, end);
  XML_SetCharacterDataHandler(pi->parser, text);
}

// ---------------------------------------------------------------- feeding expat

// Pieces are fed to expat in batches that grow with the input: expat rescans
// an unfinished token on every call, so a long token fed piece by piece
// costs its length times the number of pieces. The handlers see the same
// events and line numbers either way; a syntax error is repeated for every
// piece after the one that holds it, as feeding each piece alone does.
static const size_t feed_min_batch = 64 * 1024;

static void syntax_error(zdx_pinfo *pi) {
  errf(pi, "XML syntax error: %s", XML_ErrorString(XML_GetErrorCode(pi->parser)));
}

static void flush_batch(zdx_pinfo *pi) {
  std::string &b = pi->feed_batch;
  if (b.empty()) return;
  if (XML_Parse(pi->parser, b.data(), int(b.size()), 0) == XML_STATUS_ERROR) {
    pi->feed_failed = true;
    uint64_t at = uint64_t(XML_GetCurrentByteIndex(pi->parser));
    size_t k = 0;
    while (k + 1 < pi->feed_pieces.size() && pi->feed_pieces[k + 1] <= at) k++;
    for (size_t n = k; n < pi->feed_pieces.size(); n++) syntax_error(pi);
  }
  pi->feed_offset += b.size();
  OPENSSL_cleanse(&b[0], b.size());
  b.clear();
  pi->feed_pieces.clear();
}

void zdx_compile_feed(zdx_pinfo *pi, const char *data, size_t len) {
  pi->input_bytes += len;
  if (pi->feed_failed) {
    if (XML_Parse(pi->parser, data, int(len), 0) == XML_STATUS_ERROR) syntax_error(pi);
    return;
  }
  pi->feed_pieces.push_back(pi->feed_offset + pi->feed_batch.size());
  pi->feed_batch.append(data, len);
  if (pi->feed_batch.size() >= std::max<uint64_t>(feed_min_batch, pi->feed_offset)) flush_batch(pi);
}

// ---------------------------------------------------------------- preload

namespace {

template <typename T, typename S>
void copy_into(std::vector<T> &v, const S *src, uint32_t n) {
  const T *p = reinterpret_cast<const T *>(src);
  v.assign(p, p + n);
}

// A preload is merged into what gets loaded into the driver: like the
// daemon's ini files it must be the caller's or root's, and writable by
// nobody else.
void refuse_untrusted_preload(const char *path, const struct stat &st) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    fprintf(stderr, "Refuse preload file %s: not owned by root or the caller (owner %u)\n", path, unsigned(st.st_uid));
    exit(1);
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    fprintf(stderr, "Refuse preload file %s: writable by group or others (mode %04o)\n", path,
            unsigned(st.st_mode & 07777));
    exit(1);
  }
}

bool read_all(int fd, void *to, size_t size) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  uint8_t *p = static_cast<uint8_t *>(to);
  for (size_t got = 0; got < size;) {
    ssize_t n = read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

}  // namespace

int preload(zdx_pinfo *pi, const char *dir) {
  char path[1024];
  // An input without a directory is in the current one: its preload is
  // "./preload.yjf", never one at the root of the file system.
  // A name cut short by the limit could be another file, or the directory
  // itself: such a preload cannot be opened, and is ignored like one.
  if (snprintf(path, sizeof(path), "%s/%s", dir && *dir ? dir : ".", "preload.yjf") >= int(sizeof(path))) {
    fprintf(zdc_notes(), "can't open preload file - ignored %s\n", path);
    return 0;
  }
  // Reached as every file read on a command: through a link at its name
  // only when nobody but root or the owner of what it leads to could have
  // put it there (a user's link to root's own compiled file is refused),
  // and only a regular file is opened, so a FIFO never waits for a writer.
  const ZorqFileatHow how = zorq_fileat_as_spelled();
  struct stat st;
  uid_t owner = 0;
  int fd = zorq_fileat_target_read(path, how, &st, &owner);
  if (fd == kZorqFileatNotRegular) {
    fprintf(stderr, "error reading preload file - ignored\n");
    return 0;
  }
  if (fd < 0 && fd != -ENOTDIR && zorq_fileat_refused(fd)) {
    if (fd == kZorqFileatUntrusted && owner != 0)
      fprintf(stderr, "Refuse preload file %s: %s (user %u)\n", path, zorq_fileat_why(fd), unsigned(owner));
    else
      fprintf(stderr, "Refuse preload file %s: %s\n", path, zorq_fileat_why(fd));
    exit(1);
  }
  if (fd < 0) {
    fprintf(zdc_notes(), "can't open preload file - ignored %s\n", path);
    return 0;
  }
  refuse_untrusted_preload(path, st);
  std::vector<uint64_t> store;
  size_t size = size_t(st.st_size);
  try {
    store.resize(size / 8 + 1);
  } catch (const std::bad_alloc &) {
    close(fd);
    return 0;
  }
  bool ok = read_all(fd, store.data(), size);
  close(fd);
  if (!ok || size < ZDX_HEADER_SIZE + 8) {
    fprintf(stderr, "error reading preload file - ignored\n");
    return 0;
  }
  uint8_t *buf = reinterpret_cast<uint8_t *>(store.data());
  uint32_t rev = zdx_be32(buf), r1 = zdx_be32(buf + 8), r2 = zdx_be32(buf + 12), r3 = zdx_be32(buf + 16),
           r4 = zdx_be32(buf + 20);
  if (rev != ZDX_REVISION || r1 != ZDX_REL1 || r2 != ZDX_REL2 || r3 != ZDX_REL3 || r4 != ZDX_REL4) {
    fprintf(stderr, "revision missmatch info=%d.%d.%d.%d:rev=%d expecting=%d.%d.%d.%d:rev=%d\n", r1, r2, r3, r4, rev,
            ZDX_REL1, ZDX_REL2, ZDX_REL3, ZDX_REL4, ZDX_REVISION);
    return 0;
  }
  uint32_t trail = zdx_be32(buf + size - 4);
  if (trail != ZDX_MAGIC) {
    fprintf(stderr, "bad trailing magic %x, corrupt blob\n", trail);
    return 0;
  }
  // The mid mark is judged below: a damaged mini part ends the run.
  if (zdx_read_filters_preload(size, buf) != 0) {
    fprintf(stderr, "corrupted preload file - ignored\n");
    return 0;
  }
  const zdx_config *cfg = reinterpret_cast<const zdx_config *>(buf);
  fprintf(zdc_notes(), "config size %d mini size %d\n", int(size), int(cfg->mini_size));
  uint32_t mini_trail = zdx_be32(buf + cfg->mini_size - 4);
  if (mini_trail != ZDX_MAGIC) {
    fprintf(stderr, "bad trailing mini magic %x, corrupt blob\n", mini_trail);
    exit(1);
  }
  const zdx_tagblock *tag = cfg->tag;
  // The reader keeps every array inside the file, so sizes are bounded by
  // it; counts that go on growing in the parse state are bounded by the
  // compiler's own limits, so that nothing can wrap.
  const uint32_t big = 1u << 24;
  bool sane = tag->napptypes >= 1 && tag->napptypes <= 256 && tag->nops >= 1 && tag->nops <= big &&
              tag->ntypecode <= big && tag->strpool_len >= 1 && uint32_t(tag->strpool_len) <= big &&
              tag->strpool[0] == ZDX_POOL_FIRST && tag->nhptabs <= big && tag->nbpregs <= big &&
              tag->nbytesets <= big && tag->ncontypes <= big && tag->apptype_nvars;
  for (uint32_t i = 0; sane && i < tag->napptypes; i++) sane = tag->apptype_nvars[i] <= big;
  for (uint32_t i = 0; sane && i < 256; i++) sane = zdx_be32(tag->apptype_index + 4 * i) <= tag->ncontypes;
  if (!sane) {
    fprintf(stderr, "corrupted preload file - ignored\n");
    return 0;
  }
  copy_into(pi->ops, tag->ops, tag->nops);
  copy_into(pi->typecode, tag->typecode, tag->ntypecode);
  copy_into(pi->hptab, tag->hptabs, tag->nhptabs);
  copy_into(pi->bptab, tag->bpregs, tag->nbpregs);
  copy_into(pi->bytesets, tag->bytesets, tag->nbytesets);
  copy_into(pi->pool, tag->strpool, uint32_t(tag->strpool_len));
  copy_into(pi->contypes, tag->contypes, tag->ncontypes);
  for (int t = 0; t < 256; t++) pi->app_first[t] = int(zdx_be32(tag->apptype_index + 4 * t));
  pi->apptype_count = int(tag->napptypes);
  pi->ct_checkpoint = int(tag->ncontypes);
  for (int t = 0; t < 256; t++) pi->app_nvars[t] = uint32_t(t) < tag->napptypes ? int(tag->apptype_nvars[t]) : 0;
  pi->code_start = int(pi->ops.size());
  return 1;
}

// ---------------------------------------------------------------- post-steps

static void post_dynport_notes(zdx_pinfo *pi) {
  for (const auto &kv : pi->dport_referenced)
    notef(pi, "dynamic port %s->%d is referenced but not defined (apptype not applied)", kv.first.c_str(), kv.second);
}

static void post_typecode_fixups(zdx_pinfo *pi) { zdc_typedef_fixups(pi); }

static void post_analyze_contypes(zdx_pinfo *pi) { analyze_contypes(pi); }

static void post_sort_filters(zdx_pinfo *pi) {
  std::vector<zdc_filter_t> &f = pi->filters;
  if (f.size() > 2)
    std::stable_sort(f.begin() + 1, f.end(), [](const zdc_filter_t &a, const zdc_filter_t &b) {
      return a.apptype != b.apptype ? a.apptype < b.apptype : a.number < b.number;
    });
  const size_t na = size_t(pi->apptype_count);
  pi->type_first.assign(na, 0);
  pi->type_nfilters.assign(na, 0);
  pi->type_nvars.assign(na, 0);
  for (size_t i = f.size(); i-- > 1;) {
    if (f[i].apptype >= na) continue;
    pi->type_first[f[i].apptype] = uint32_t(i);
    pi->type_nfilters[f[i].apptype]++;
  }
  for (size_t a = 0; a < na && a < 256; a++) {
    if (pi->app_nfilters[a] > 0 && uint32_t(pi->app_nfilters[a]) > pi->type_nfilters[a])
      pi->type_nfilters[a] = uint32_t(pi->app_nfilters[a]);
    pi->type_nvars[a] = uint32_t(pi->app_nvars[a]);
  }
}

static void post_event_rules(zdx_pinfo *pi) {
  std::vector<zdc_pattern_t> &r = pi->event_rules;
  std::stable_sort(r.begin(), r.end(), [](const zdc_pattern_t &a, const zdc_pattern_t &b) {
    return a.stroff != b.stroff ? a.stroff < b.stroff : a.op_index < b.op_index;
  });
  const uint32_t nev = uint32_t(pi->nevents);
  pi->first_event.assign(nev, 0);
  std::vector<bool> used(size_t(nev) + 2, false);
  for (size_t i = r.size(); i-- > 0;) {
    uint32_t e = r[i].stroff;
    if (e >= 1 && e <= nev) {
      pi->first_event[e - 1] = uint32_t(i);
      used[e] = true;
    }
  }
  for (const auto &kv : pi->events)
    if (kv.second >= 1 && uint32_t(kv.second) <= nev && !used[size_t(kv.second)])
      fprintf(stderr, "note: event \"%s\" defined but never used\n", kv.first.c_str());
  zdc_pattern_t closing{};
  closing.stroff = nev + 1;
  r.push_back(closing);
}

static void post_pattern_sets(zdx_pinfo *pi) {
  zdc_build_psets(pi);
  fprintf(stderr, "total subops %d\n", int(pi->ops.size()));
}

static void post_interface_configs(zdx_pinfo *pi) {
  zdx_ifcfg global{};
  global.word0 = 11;
  int gi = imap_find(pi->ifcfg_by_id, 0);
  if (gi >= 0) {
    global = pi->ifcfgs[size_t(gi)];
    if (pi->security_posture == 1 && global.tcp_inspect == 0) {
      notef(pi, "overriding disabled global stateful configuration because of strict mode");
      global.tcp_inspect = 1;
      global.tcp_log = 1;
    }
  } else {
    notef(pi, "no global interface config provided, using default");
    pi->dns_bypass = 1;
  }
  size_t n = size_t((pi->ifcfg_highest < 0 ? 0 : pi->ifcfg_highest) + 1);
  pi->ifcfg_table.assign(n, global);
  for (size_t id = 1; id < n; id++) {
    int idx = imap_find(pi->ifcfg_by_id, int(id));
    if (idx >= 0) pi->ifcfg_table[id] = pi->ifcfgs[size_t(idx)];
  }
}

static void post_override_settings(zdx_pinfo *pi) {
  uint32_t *s = pi->settings;
  // Slots of the settings table.
  enum {
    BLOCKIPV6 = 20,
    FILTER4TUN = 76,
    FILTER6TUN = 77,
    SITELOCAL = 85,
    RESERVED = 86,
    BOGONS = 87,
    BOGONS6TO4 = 88,
    FIREWALL = 90,
    DPI = 91,
    HARD = 110,
    SOFT = 111,
    SYSERR = 112,
    FO_SYS = 116,
    FO_SANITY = 117
  };
  // The user's packet filters: the built-in ones are added after this step.
  const bool packet_rules = !pi->pfilters.empty();
  if (packet_rules) {
    s[FIREWALL] = 1;
  } else {
    s[FIREWALL] = 0;
    for (int k : {BLOCKIPV6, SITELOCAL, RESERVED, BOGONS, BOGONS6TO4, FILTER4TUN, FILTER6TUN}) s[k] = 0;
  }
  s[DPI] = pi->contypes.empty() ? 0 : 1;
  if ((s[FO_SYS] & 3) != 3 || (s[FO_SANITY] & 3) != 3) s[HARD] = s[SOFT] = s[SYSERR] = 3;
}

static void post_bypass_rules(zdx_pinfo *pi) { zdx_bypass_rules(pi); }

static void post_final_ops(zdx_pinfo *pi) { zdc_asm_final(pi); }

static void post_debug_flags(zdx_pinfo *pi) {
  uint64_t f = 0;
  if (pi->settings[44]) {
    f |= 1ull << 63;
    if (pi->debug_used) f |= 1ull << 62;
    f |= 1ull << 61;
  }
  if (pi->settings[62]) f |= 1ull << 61;
  pi->tagflags = f;
}

static void post_packet_rules(zdx_pinfo *pi) {
  zdx_sort_pktfilters(pi);
  build_microtables(pi);
  zdx_sort_logrules(pi);
}

typedef void (*post_step_fn)(zdx_pinfo *);

void zdx_compile_end_input(zdx_pinfo *pi) {
  flush_batch(pi);
  // The final empty piece: a document left open is an error, an input of no
  // bytes at all is an empty configuration.
  if (XML_Parse(pi->parser, "", 0, 1) == XML_STATUS_ERROR && !pi->feed_failed && pi->input_bytes > 0) syntax_error(pi);
  processTextData(pi);
}

int zdx_compile_finish(zdx_pinfo *pi) {
  zdx_compile_end_input(pi);
  // What follows is about the whole configuration, not the last element.
  pi->erfu = zdx_erfu{};
  static const post_step_fn before_check[] = {post_dynport_notes, post_typecode_fixups, post_analyze_contypes,
                                              post_sort_filters};
  static const post_step_fn after_check[] = {post_event_rules,       post_pattern_sets, post_interface_configs,
                                             post_override_settings, post_bypass_rules, post_final_ops,
                                             post_debug_flags,       post_packet_rules};
  for (post_step_fn f : before_check) f(pi);
  if (pi->errors) return pi->errors;
  for (post_step_fn f : after_check) f(pi);
  if (pi->errors) return pi->errors;
  zdx_store_record(pi);
  return 0;
}

void zdx_compile_cleanup(zdx_pinfo *pi) {
  if (pi->parser) XML_ParserFree(pi->parser);
  pi->parser = nullptr;
  zdc_asm_fini();
  zdx_pinfo_reset(pi, nullptr);
}

// ---------------------------------------------------------------- the compile

static void out_of_memory() { zdx_nomem(); }

void parsefilters(const char *dir, BIO *in, zdx_config *cfg) {
  std::set_new_handler(out_of_memory);
  zdx_pinfo *pi = &pinfo;
  zdx_compile_setup(pi, dir, cfg);
  ERR_clear_error();
  char buf[1024];
  int n;
  while ((n = BIO_gets(in, buf, sizeof(buf))) > 0) {
    zdx_compile_feed(pi, buf, size_t(n));
    OPENSSL_cleanse(buf, sizeof(buf));
  }
  // A failed read, or a cipher whose final block does not check out.
  BIO *cipher = BIO_find_type(in, BIO_TYPE_CIPHER);
  if (n < 0 || (cipher && !BIO_get_cipher_status(cipher)) || ERR_peek_error() != 0) {
    fprintf(stderr, "Error reading input data:\n");
    unsigned long e;
    const char *data = nullptr;
    int flags = 0, printed = 0;
    while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
      printed = 1;
      char etext[256];
      ERR_error_string_n(e, etext, sizeof(etext));
      fprintf(stderr, "%s ", etext);
      if (data && (flags & ERR_TXT_STRING))
        fprintf(stderr, " [%s]\n", data);
      else
        fprintf(stderr, "\n");
    }
    if (!printed) fprintf(stderr, "%s\n", cipher ? "bad decrypt" : "read failed");
    exit(1);
  }
  int errors = zdx_compile_finish(pi);
  if (errors) {
    fprintf(stderr, "%d errors during parsing\n", errors);
    exit(1);
  }
  zdx_compile_cleanup(pi);
}
