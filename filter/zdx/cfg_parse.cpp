// The compile driver: parse state, the expat loop, element routing,
// diagnostics and the steps after the last line.
#include "cfg_parse.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/err.h>
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

zdx_pinfo pinfo;
zdx_erfu erfu;

// ---------------------------------------------------------------- arrays, maps

void *xrealloc(void *p, size_t n) {
  void *q = realloc(p, n ? n : 1);
  if (!q) {
    fprintf(stderr, "memory allocation failur\n");
    exit(1);
  }
  return q;
}

void zdx_vec_init(zdx_vec *v, uint32_t esize) {
  v->data = nullptr;
  v->count = v->cap = 0;
  v->esize = esize;
}

void *grow(zdx_vec *v) {
  if (v->count == v->cap) {
    uint32_t ncap = v->cap ? v->cap * 2 : 4;
    if (ncap <= v->cap) {
      fprintf(stderr, "memory allocation failur\n");
      exit(1);
    }
    v->data = xrealloc(v->data, size_t(ncap) * v->esize);
    std::memset(static_cast<uint8_t *>(v->data) + size_t(v->cap) * v->esize, 0, size_t(ncap - v->cap) * v->esize);
    v->cap = ncap;
  }
  return static_cast<uint8_t *>(v->data) + size_t(v->count++) * v->esize;
}

void *zdx_vec_take(zdx_vec *v) {
  void *d = v->data;
  zdx_vec_init(v, v->esize);
  return d;
}

void zdx_vec_free(zdx_vec *v) {
  free(v->data);
  zdx_vec_init(v, v->esize);
}

int smap_add(smap &m, const char *key, int value) {
  try {
    return m.emplace(key, value).second ? 0 : -1;
  } catch (const std::bad_alloc &) {
    return -2;
  }
}

int smap_find(const smap &m, const char *key) {
  auto it = m.find(key);
  return it == m.end() ? -1 : it->second;
}

int smap_del(smap &m, const char *key) {
  auto it = m.find(key);
  if (it == m.end()) return -1;
  int v = it->second;
  m.erase(it);
  return v;
}

int imap_add(imap &m, int key, int value) {
  try {
    return m.emplace(key, value).second ? 0 : -1;
  } catch (const std::bad_alloc &) {
    fprintf(stderr, "malloc error");
    return -1;
  }
}

int imap_find(const imap &m, int key) {
  auto it = m.find(key);
  return it == m.end() ? -1 : it->second;
}

// ---------------------------------------------------------------- diagnostics

static int line_no() { return pinfo.parser ? int(XML_GetCurrentLineNumber(pinfo.parser)) : 0; }

void errf(const char *fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  pinfo.nerrors++;
  int ln = line_no();
  if (!erfu.filter.empty())
    fprintf(stderr, "%d: error: filter=\"%s\" rule=%d: %s\n", ln, erfu.filter.c_str(), erfu.rule, msg);
  else if (!erfu.apptype.empty())
    fprintf(stderr, "%d: error: apptype=\"%s\": %s\n", ln, erfu.apptype.c_str(), msg);
  else if (!erfu.context.empty())
    fprintf(stderr, "%d: error: context=\"%s\": %s\n", ln, erfu.context.c_str(), msg);
  else
    fprintf(stderr, "%d: error: %s\n", ln, msg);
  if (pinfo.nerrors > 10) {
    fprintf(stderr, "exit after %d errs\n", pinfo.nerrors);
    exit(1);
  }
}

void notef(const char *fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  int ln = line_no();
  if (!erfu.filter.empty())
    fprintf(stderr, "%d: note: filter=\"%s\" rule=%d: %s\n", ln, erfu.filter.c_str(), erfu.rule, msg);
  else if (!erfu.apptype.empty())
    fprintf(stderr, "%d: note: apptype=\"%s\": %s\n", ln, erfu.apptype.c_str(), msg);
  else
    fprintf(stderr, "%d: note: %s\n", ln, msg);
}

// ---------------------------------------------------------------- attributes

int boolattr(const char *v) { return !(strcasecmp(v, "false") == 0 || strcmp(v, "0") == 0); }

long intattr(const char *v) { return strtol(v, nullptr, 0); }

int getFirstItemFromIdList(const char *list) {
  while (*list == ' ') list++;
  if (!*list || *list == ',') return -1;
  return int(strtol(list, nullptr, 0));
}

int isIPv6(const char *addr) { return strchr(addr, ':') != nullptr; }

uint32_t addpktstrn(const void *bytes, size_t n) {
  uint32_t off = pinfo.pktpool.count;
  const uint8_t *b = static_cast<const uint8_t *>(bytes);
  for (size_t i = 0; i < n; i++) *static_cast<uint8_t *>(grow(&pinfo.pktpool)) = b[i];
  return off;
}

int yj_bitarray_set_bit(uint32_t *bits, uint32_t n) {
  uint32_t m = 1u << (n % 32);
  int was = (bits[n / 32] & m) != 0;
  bits[n / 32] |= m;
  return was;
}

// ---------------------------------------------------------------- element routing

void zdx_unsupported(zdx_pinfo *pi, const char *el, const char **) {
  errf("element <%s> is not supported yet", el);
  pi->skip_depth = 1;
}

static void start_nothing(zdx_pinfo *, const char *, const char **) {}

static void start_system_setting(zdx_pinfo *, const char *el, const char **attr) { parse_system_setting(el, attr); }

static void start_packet_engine(zdx_pinfo *pi, const char *el, const char **attr) {
  // The packet engine's own elements are not built yet.
  zdx_unsupported(pi, el, attr);
}

// Top-level elements.
static const zdx_element top_elements[] = {
    {"conType", 0, zdx_unsupported},
    {"sslConfig", 0, zdx_unsupported},
    {"filter", 0, zdx_unsupported},
    {"payloadfilter", 0, zdx_unsupported},
    {"fset", 0, start_nothing},
    {"PacketEngine", 1, start_packet_engine},
    {"SystemSetting", 1, start_system_setting},
    {"context", 0, zdx_unsupported},
    {"InterfaceConfig", 1, parse_interface_config},
    {"", 0, nullptr},
};

// Every element inside the states entered from the top level.
static const zdx_start_fn state_start[ZDX_NSTATES] = {
    nullptr,          // top level: top_elements
    zdx_unsupported,  // type definitions
    zdx_unsupported,  // context or sub
    zdx_unsupported,  // payload filter
    zdx_unsupported,  // packet engine
    zdx_unsupported,  // packet filter
    zdx_unsupported,  // connection type
    zdx_unsupported,  // logging policy
    nullptr,          // none: "unrecognised element"
    zdx_unsupported,  // user list
};

// Ends by name, after the code of the element is closed.
static const zdx_end_element end_elements[] = {
    {"", 0, nullptr},
};

static bool name_is(const char *a, const char *b, int nocase) { return nocase ? strcasecmp(a, b) == 0 : strcmp(a, b) == 0; }

// Pending character data becomes rule code; nothing compiles code yet, so
// only blank text is accepted outside the elements that own code.
static void assemble_pending(zdx_pinfo *pi) {
  const std::string &t = pi->pending_text;
  bool blank = std::all_of(t.begin(), t.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  if (!blank && pi->skip_depth == 0) errf("rule code is not supported yet");
  pi->pending_text.clear();
}

static void typecode_room(zdx_pinfo *pi) {
  zdx_vec *v = &pi->typecode;
  if (v->cap == 0) {
    v->data = realloc(v->data, 32 * size_t(v->esize));
    if (!v->data) {
      fprintf(stderr, "alloc typetab failed\n");
      exit(1);
    }
    std::memset(v->data, 0, 32 * size_t(v->esize));
    v->cap = 32;
  } else if (v->cap - v->count < 16) {
    uint32_t ncap = v->cap + v->cap / 2;
    void *d = realloc(v->data, size_t(ncap) * v->esize);
    if (!d) {
      fprintf(stderr, "alloc typetab failed\n");
      exit(1);
    }
    std::memset(static_cast<uint8_t *>(d) + size_t(v->cap) * v->esize, 0, size_t(ncap - v->cap) * v->esize);
    v->data = d;
    v->cap = ncap;
  }
}

static void add_op(zdx_pinfo *pi, uint16_t opcode) {
  uint8_t *op = static_cast<uint8_t *>(grow(&pi->ops));
  std::memcpy(op, &opcode, 2);
}

// Code emitted since the current code started is closed by two BREAK ops.
static void close_code(zdx_pinfo *pi) {
  if (pi->ops.count > pi->code_start) {
    add_op(pi, ZDX_OP_BREAK);
    add_op(pi, ZDX_OP_BREAK);
  }
  pi->code_start = pi->ops.count;
}

void start(void *ud, const char *el, const char **attr) {
  zdx_pinfo *pi = static_cast<zdx_pinfo *>(ud);
  if (pi->skip_depth > 0) {
    pi->skip_depth++;
    return;
  }
  assemble_pending(pi);
  typecode_room(pi);
  if (pi->state == ZDX_ST_TOP) {
    for (const zdx_element *row = top_elements; row->name[0]; row++) {
      if (name_is(el, row->name, row->nocase)) {
        row->start(pi, el, attr);
        return;
      }
    }
    errf("unrecognised element");
    return;
  }
  zdx_start_fn fn = pi->state < ZDX_NSTATES ? state_start[pi->state] : nullptr;
  if (!fn) {
    errf("unrecognised element");
    return;
  }
  fn(pi, el, attr);
}

void end(void *ud, const char *el) {
  zdx_pinfo *pi = static_cast<zdx_pinfo *>(ud);
  if (pi->skip_depth > 0) {
    pi->skip_depth--;
    return;
  }
  assemble_pending(pi);
  close_code(pi);
  for (const zdx_end_element *row = end_elements; row->name[0]; row++) {
    if (name_is(el, row->name, row->nocase)) {
      row->end(pi, el);
      return;
    }
  }
}

void text(void *ud, const char *s, int len) {
  zdx_pinfo *pi = static_cast<zdx_pinfo *>(ud);
  pi->pending_text.append(s, size_t(len));
  if (len > 0 && s[len - 1] == '\n') assemble_pending(pi);
}

// ---------------------------------------------------------------- interface configurations

void parse_interface_config(zdx_pinfo *pi, const char *, const char **attr) {
  const char *id = nullptr;
  for (int i = 0; attr[i]; i += 2)
    if (strcasecmp(attr[i], "interface") == 0) id = attr[i + 1];
  if (!id) {
    errf("no interface id specified");
    return;
  }
  long n = intattr(id);
  // Interfaces are the bits of a 32-bit mask.
  if (n < 0 || n > 31) {
    errf("invalid interface id %s", id);
    return;
  }
  int idx = imap_find(pi->ifcfg_by_id, int(n));
  if (idx < 0) {
    idx = int(pi->ifcfgs.count);
    zdx_ifcfg *rec = static_cast<zdx_ifcfg *>(grow(&pi->ifcfgs));
    rec->word0 = 11;
    imap_add(pi->ifcfg_by_id, int(n), idx);
  }
  if (n > pi->ifcfg_highest) pi->ifcfg_highest = int(n);
  zdx_ifcfg *rec = static_cast<zdx_ifcfg *>(pi->ifcfgs.data) + idx;

  static const struct {
    const char *name;
    size_t off;
    int is_bool;
  } fields[] = {
      {"EnableTCPStatefulInspection", offsetof(zdx_ifcfg, tcp_inspect), 1},
      {"EnableTCPStatefulLogging", offsetof(zdx_ifcfg, tcp_log), 1},
      {"EnableUDPStatefulInspection", offsetof(zdx_ifcfg, udp_inspect), 1},
      {"EnableUDPStatefulLogging", offsetof(zdx_ifcfg, udp_log), 1},
      {"EnableICMPStatefulInspection", offsetof(zdx_ifcfg, icmp_inspect), 1},
      {"EnableICMPStatefulLogging", offsetof(zdx_ifcfg, icmp_log), 1},
      {"IncomingConnectionLimit", offsetof(zdx_ifcfg, in_limit), 0},
      {"OutgoingConnectionLimit", offsetof(zdx_ifcfg, out_limit), 0},
      {"HalfOpenConnectionLimit", offsetof(zdx_ifcfg, halfopen_limit), 0},
      {"DenyFragmentedPackets", offsetof(zdx_ifcfg, deny_frag), 1},
      {"DenyTcpEcnFlags", offsetof(zdx_ifcfg, deny_ecn), 1},
      {"", 0, 0},
  };
  static const char *const retired[] = {"AllowIncomingActiveFTP",      "AllowOutgoingActiveFTP",
                                        "AllowIncomingPassiveFTP",     "AllowOutgoingPassiveFTP",
                                        "SynFloodProtectionThreshold", "AckStormDropConnection",
                                        "AckStormProtectionThreshold", ""};
  static const char *const ignored[] = {"interface", "interfaceName", "name", "statefulConfiguration", "id", ""};

  for (int i = 0; attr[i]; i += 2) {
    const char *a = attr[i], *v = attr[i + 1];
    bool done = false;
    for (int k = 0; ignored[k][0] && !done; k++) done = strcasecmp(a, ignored[k]) == 0;
    for (int k = 0; fields[k].name[0] && !done; k++) {
      if (strcasecmp(a, fields[k].name) != 0) continue;
      uint32_t val = fields[k].is_bool ? uint32_t(boolattr(v)) : uint32_t(intattr(v));
      std::memcpy(reinterpret_cast<uint8_t *>(rec) + fields[k].off, &val, 4);
      if (fields[k].off == offsetof(zdx_ifcfg, udp_inspect) && !val) pi->dns_bypass = 1;
      done = true;
    }
    for (int k = 0; retired[k][0] && !done; k++) {
      if (strcasecmp(a, retired[k]) == 0) {
        notef("Interface setting is no longer supported '%s'", a);
        done = true;
      }
    }
    if (!done) errf("unexpected attribute");
  }
}

// ---------------------------------------------------------------- set-up

static void reset_pinfo() {
  for (auto &t : pinfo.tags) zdx_vec_free(&t.patrecs);
  zdx_vec *vecs[] = {&pinfo.ops,     &pinfo.typecode,  &pinfo.hptabs,     &pinfo.bpregs,   &pinfo.bytesets,
                     &pinfo.filters, &pinfo.contexts,  &pinfo.eventrules, &pinfo.contypes, &pinfo.dynports,
                     &pinfo.strpool, &pinfo.pktpool,   &pinfo.ifcfgs};
  for (zdx_vec *v : vecs) zdx_vec_free(v);
  pinfo = zdx_pinfo{};
  erfu = zdx_erfu{};
  for (auto &t : pinfo.tags) zdx_vec_init(&t.patrecs, 32);
  zdx_vec_init(&pinfo.ops, 12);
  zdx_vec_init(&pinfo.typecode, 8);
  zdx_vec_init(&pinfo.hptabs, 1036);
  zdx_vec_init(&pinfo.bpregs, 1052);
  zdx_vec_init(&pinfo.bytesets, 256);
  zdx_vec_init(&pinfo.filters, 104);
  zdx_vec_init(&pinfo.contexts, 40);
  zdx_vec_init(&pinfo.eventrules, 32);
  zdx_vec_init(&pinfo.contypes, 36);
  zdx_vec_init(&pinfo.dynports, 4);
  zdx_vec_init(&pinfo.strpool, 1);
  zdx_vec_init(&pinfo.pktpool, 1);
  zdx_vec_init(&pinfo.ifcfgs, ZDX_IFCFG_SIZE);
}

template <typename T>
static T *alloc_zero(size_t n) {
  void *p = calloc(n ? n : 1, sizeof(T));
  if (!p) {
    fprintf(stderr, "memory allocation failur\n");
    exit(1);
  }
  return static_cast<T *>(p);
}

void zdx_compile_setup(const char *dir, zdx_config *cfg) {
  reset_pinfo();
  pinfo.cfg = cfg;
  cfg->tag = alloc_zero<zdx_tagblock>(1);
  cfg->pkt = alloc_zero<zdx_pktblock>(1);
  cfg->nmicro = 1;
  std::memset(cfg->ifmap, 0, sizeof(cfg->ifmap));
  cfg->micro_in = reinterpret_cast<zdx_microtable *>(alloc_zero<uint8_t>(size_t(ZDX_MAX_MICRO) * ZDX_MICRO_SIZE));
  cfg->micro_out = reinterpret_cast<zdx_microtable *>(alloc_zero<uint8_t>(size_t(ZDX_MAX_MICRO) * ZDX_MICRO_SIZE));
  cfg->nsettings = ZDX_NSETTINGS;
  zdx_setting_defaults(cfg->settings);
  pinfo.settings = cfg->settings;
  pinfo.tag = cfg->tag;
  pinfo.pkt = cfg->pkt;

  isUserFwEnabled = 0;
  pinfo.force_allow_dhcp_dns = 2;
  pinfo.force_allow_icmp_t3c4 = 1;
  pinfo.napptypes = 1;
  pinfo.next_dynport = 65537;
  pinfo.ifcfg_highest = -1;
  add_op(&pinfo, ZDX_OP_BREAK);
  pinfo.code_start = pinfo.ops.count;
  grow(&pinfo.filters);   // entry 0 stays empty
  grow(&pinfo.contexts);  // entry 0 stays empty
  *static_cast<uint8_t *>(grow(&pinfo.strpool)) = ZDX_POOL_FIRST;
  *static_cast<uint8_t *>(grow(&pinfo.pktpool)) = ZDX_POOL_FIRST;

  preload(dir);

  pinfo.parser = XML_ParserCreate(nullptr);
  if (!pinfo.parser) {
    fprintf(stderr, "memory allocation failur\n");
    exit(1);
  }
  XML_SetUserData(pinfo.parser, &pinfo);
  XML_SetElementHandler(pinfo.parser, start, end);
  XML_SetCharacterDataHandler(pinfo.parser, text);
}

int zdx_compile_feed(const char *data, size_t len, int final) {
  if (XML_Parse(pinfo.parser, data, int(len), final) == XML_STATUS_ERROR) {
    errf("XML syntax error: %s", XML_ErrorString(XML_GetErrorCode(pinfo.parser)));
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- preload

namespace {

struct preload_bounds {
  const char *what;
  uint64_t value;
  uint64_t limit;
};

void copy_into(zdx_vec *v, const void *src, uint32_t n) {
  zdx_vec_free(v);
  for (uint32_t i = 0; i < n; i++) std::memcpy(grow(v), static_cast<const uint8_t *>(src) + size_t(i) * v->esize, v->esize);
}

}  // namespace

int preload(const char *dir) {
  char path[1024];
  // An input in the current directory has its preload there too.
  snprintf(path, sizeof(path), "%s/%s", dir && *dir ? dir : ".", "preload.yjf");
  FILE *f = fopen(path, "rb");
  if (!f) {
    printf("can't open preload file - ignored %s\n", path);
    return 0;
  }
  std::vector<uint64_t> store;
  size_t size = 0;
  bool ok = fseek(f, 0, SEEK_END) == 0;
  long end = ok ? ftell(f) : -1;
  if (end >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    size = size_t(end);
    try {
      store.resize(size / 8 + 1);
    } catch (const std::bad_alloc &) {
      fclose(f);
      return 0;
    }
    ok = fread(store.data(), 1, size, f) == size;
  } else {
    ok = false;
  }
  fclose(f);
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
  if (zdx_read_filters(size, buf) != 0) {
    fprintf(stderr, "corrupted preload file - ignored\n");
    return 0;
  }
  const zdx_config *cfg = reinterpret_cast<const zdx_config *>(buf);
  printf("config size %d mini size %d\n", int(size), int(cfg->mini_size));
  uint32_t mini_trail = zdx_be32(buf + cfg->mini_size - 4);
  if (mini_trail != ZDX_MAGIC) {
    fprintf(stderr, "bad trailing mini magic %x, corrupt blob\n", mini_trail);
    exit(1);
  }
  const zdx_tagblock *tag = cfg->tag;
  // The reader keeps every array inside the file; these bound what the
  // counts index in the parse state.
  const uint64_t big = 1u << 24;
  const preload_bounds bounds[] = {
      {"application types", tag->napptypes, 256},
      {"ops", tag->nops, big},
      {"type codes", tag->ntypecode, big},
      {"string pool", uint64_t(int64_t(tag->strpool_len) < 0 ? UINT64_MAX : uint64_t(tag->strpool_len)), big},
      {"string searches", tag->nhptabs, big},
      {"expressions", tag->nbpregs, big},
      {"byte sets", tag->nbytesets, big},
      {"connection types", tag->ncontypes, big},
  };
  for (const auto &b : bounds) {
    if (b.value > b.limit) {
      fprintf(stderr, "preload file has too many %s (%llu) - ignored\n", b.what, (unsigned long long)b.value);
      return 0;
    }
  }
  if (tag->strpool_len < 1 || tag->strpool[0] != ZDX_POOL_FIRST || tag->nops < 1) {
    fprintf(stderr, "corrupted preload file - ignored\n");
    return 0;
  }
  copy_into(&pinfo.ops, tag->ops, tag->nops);
  copy_into(&pinfo.typecode, tag->typecode, tag->ntypecode);
  copy_into(&pinfo.hptabs, tag->hptabs, tag->nhptabs);
  copy_into(&pinfo.bpregs, tag->bpregs, tag->nbpregs);
  copy_into(&pinfo.bytesets, tag->bytesets, tag->nbytesets);
  copy_into(&pinfo.strpool, tag->strpool, uint32_t(tag->strpool_len));
  copy_into(&pinfo.contypes, tag->contypes, tag->ncontypes);
  std::memcpy(pinfo.apptype_index, tag->apptype_index, sizeof(pinfo.apptype_index));
  pinfo.napptypes = tag->napptypes;
  pinfo.contype_checkpoint = tag->ncontypes;
  std::memset(pinfo.apptype_nvars, 0, sizeof(pinfo.apptype_nvars));
  for (uint32_t i = 0; i < tag->napptypes && tag->apptype_nvars; i++) pinfo.apptype_nvars[i] = tag->apptype_nvars[i];
  pinfo.code_start = pinfo.ops.count;
  return 1;
}

// ---------------------------------------------------------------- post-steps

void post_dynport_notes(zdx_pinfo *pi) {
  for (const auto &kv : pi->dynport_referenced)
    notef("dynamic port %s->%d is referenced but not defined (apptype not applied)", kv.first.c_str(), kv.second);
}

void post_fill_tagblock(zdx_pinfo *pi) {
  zdx_tagblock *t = pi->tag;
  t->nfilters = pi->filters.count;
  t->ntags = uint32_t(pi->maxtag + 1);
  t->napptypes = pi->napptypes;
  std::memcpy(t->logbands, pi->logbands, sizeof(t->logbands));
  t->ncontypes = pi->contypes.count;
  t->ndynports = pi->dynports.count;
}

void post_analyze_contypes(zdx_pinfo *) {}

void post_sort_filters(zdx_pinfo *pi) {
  // Filters 1 .. count-1 by application type, then number.
  uint8_t *base = static_cast<uint8_t *>(pi->filters.data);
  const uint32_t n = pi->filters.count, es = pi->filters.esize;
  if (n > 2) {
    std::vector<uint8_t> tmp(size_t(n - 1) * es);
    std::vector<uint32_t> order(n - 1);
    for (uint32_t i = 0; i < n - 1; i++) order[i] = i + 1;
    auto key = [&](uint32_t i) {
      uint16_t a, b;
      std::memcpy(&a, base + size_t(i) * es, 2);
      std::memcpy(&b, base + size_t(i) * es + 2, 2);
      return (uint32_t(a) << 16) | b;
    };
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return key(x) < key(y); });
    for (uint32_t i = 0; i < n - 1; i++) std::memcpy(tmp.data() + size_t(i) * es, base + size_t(order[i]) * es, es);
    std::memcpy(base + es, tmp.data(), tmp.size());
  }
  const uint32_t na = pi->napptypes;
  uint32_t *first = alloc_zero<uint32_t>(na), *nfl = alloc_zero<uint32_t>(na), *nvars = alloc_zero<uint32_t>(na);
  for (uint32_t i = n; i-- > 1;) {
    uint16_t a;
    std::memcpy(&a, base + size_t(i) * es, 2);
    if (a < na) {
      first[a] = i;
      nfl[a]++;
    }
  }
  for (uint32_t a = 0; a < na && a < 256; a++) {
    if (pi->apptype_nfilters[a] > nfl[a]) nfl[a] = pi->apptype_nfilters[a];
    nvars[a] = pi->apptype_nvars[a];
  }
  zdx_tagblock *t = pi->tag;
  t->apptype_first = first;
  t->apptype_nfilters = nfl;
  t->apptype_nvars = nvars;
  t->nglobals = pi->nglobals;
  t->global_init = alloc_zero<uint32_t>(pi->nglobals);
}

void post_event_rules(zdx_pinfo *pi) {
  uint8_t *base = static_cast<uint8_t *>(pi->eventrules.data);
  const uint32_t n = pi->eventrules.count, es = pi->eventrules.esize;
  auto field = [&](uint32_t i, size_t off) {
    uint32_t v;
    std::memcpy(&v, base + size_t(i) * es + off, 4);
    return v;
  };
  if (n > 1) {
    std::vector<uint8_t> tmp(size_t(n) * es);
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
      uint32_t ex = field(x, 4), ey = field(y, 4);
      return ex != ey ? ex < ey : field(x, 8) < field(y, 8);
    });
    for (uint32_t i = 0; i < n; i++) std::memcpy(tmp.data() + size_t(i) * es, base + size_t(order[i]) * es, es);
    std::memcpy(base, tmp.data(), tmp.size());
  }
  const uint32_t nev = uint32_t(pi->events.size());
  uint32_t *first = alloc_zero<uint32_t>(nev);
  std::vector<bool> used(nev + 2, false);
  for (uint32_t i = n; i-- > 0;) {
    uint32_t e = field(i, 4);
    if (e >= 1 && e <= nev) {
      first[e - 1] = i;
      used[e] = true;
    }
  }
  for (const auto &kv : pi->events)
    if (kv.second >= 1 && uint32_t(kv.second) <= nev && !used[size_t(kv.second)])
      fprintf(stderr, "note: event \"%s\" defined but never used\n", kv.first.c_str());
  uint8_t *closing = static_cast<uint8_t *>(grow(&pi->eventrules));
  uint32_t last = nev + 1;
  std::memcpy(closing + 4, &last, 4);
  pi->tag->event_first = first;
  pi->tag->nevents = nev;
}

void post_pattern_sets(zdx_pinfo *pi) { fprintf(stderr, "total subops %d\n", int(pi->ops.count)); }

void post_store_tagblock(zdx_pinfo *pi) {
  zdx_tagblock *t = pi->tag;
  t->uriopt_len = ZDX_URIOPT_SIZE;
  t->uriopt = alloc_zero<uint8_t>(ZDX_URIOPT_SIZE);
  std::memcpy(t->uriopt, pi->uriopt, ZDX_URIOPT_SIZE);
  t->npairs = 1;
  t->pairs = alloc_zero<uint32_t>(2);
  t->pairs[0] = 1;
  t->pairs[1] = 0;
  t->nops = pi->ops.count;
  t->ops = static_cast<zdx_op *>(zdx_vec_take(&pi->ops));
  t->ntypecode = pi->typecode.count;
  t->typecode = static_cast<zdx_typecode *>(zdx_vec_take(&pi->typecode));
  t->nhptabs = pi->hptabs.count;
  t->hptabs = static_cast<zdx_hptab *>(zdx_vec_take(&pi->hptabs));
  t->nbpregs = pi->bpregs.count;
  t->bpregs = static_cast<zdx_bpreg *>(zdx_vec_take(&pi->bpregs));
  t->nbytesets = pi->bytesets.count;
  t->bytesets = static_cast<zdx_byteset *>(zdx_vec_take(&pi->bytesets));
  t->ncontexts = pi->contexts.count;
  t->contexts = static_cast<zdx_context *>(zdx_vec_take(&pi->contexts));
  t->bitmap1 = alloc_zero<uint8_t>(ZDX_BITMAP_SIZE);
  std::memcpy(t->bitmap1, pi->bitmap1, ZDX_BITMAP_SIZE);
  t->bitmap2 = alloc_zero<uint8_t>(ZDX_BITMAP_SIZE);
  std::memcpy(t->bitmap2, pi->bitmap2, ZDX_BITMAP_SIZE);
  t->nfilters = pi->filters.count;
  t->filters = static_cast<zdx_fltrec *>(zdx_vec_take(&pi->filters));
  t->ncontypes = pi->contypes.count;
  t->contypes = static_cast<zdx_contype *>(zdx_vec_take(&pi->contypes));
  t->ndynports = pi->dynports.count;
  t->dynports = static_cast<uint32_t *>(zdx_vec_take(&pi->dynports));
  t->neventrules = pi->eventrules.count;
  t->eventrules = static_cast<zdx_eventrule *>(zdx_vec_take(&pi->eventrules));
  std::memcpy(t->apptype_index, pi->apptype_index, sizeof(t->apptype_index));
  t->strpool_len = int32_t(pi->strpool.count);
  t->strpool = static_cast<uint8_t *>(zdx_vec_take(&pi->strpool));
}

void post_interface_configs(zdx_pinfo *pi) {
  zdx_ifcfg global{};
  global.word0 = 11;
  int gi = imap_find(pi->ifcfg_by_id, 0);
  if (gi >= 0) {
    global = static_cast<zdx_ifcfg *>(pi->ifcfgs.data)[gi];
    if (pi->security_posture == 1 && global.tcp_inspect == 0) {
      notef("overriding disabled global stateful configuration because of strict mode");
      global.tcp_inspect = 1;
      global.tcp_log = 1;
    }
  } else {
    notef("no global interface config provided, using default");
    pi->dns_bypass = 1;
  }
  uint32_t n = uint32_t((pi->ifcfg_highest < 0 ? 0 : pi->ifcfg_highest) + 1);
  zdx_ifcfg *recs = alloc_zero<zdx_ifcfg>(n);
  for (uint32_t id = 0; id < n; id++) {
    int idx = id == 0 ? -1 : imap_find(pi->ifcfg_by_id, int(id));
    recs[id] = idx >= 0 ? static_cast<zdx_ifcfg *>(pi->ifcfgs.data)[idx] : global;
  }
  pi->pkt->ifcfgs = recs;
  pi->pkt->nifcfgs = n;
}

void post_override_settings(zdx_pinfo *) {}

void post_bypass_rules(zdx_pinfo *) {}

void post_final_ops(zdx_pinfo *) {}

void post_debug_flags(zdx_pinfo *pi) {
  uint64_t f = 0;
  if (pi->settings[44]) {
    f |= 1ull << 63;
    if (pi->blockflags & ZDX_BF_DEBUG_USED) f |= 1ull << 62;
    f |= 1ull << 61;
  }
  if (pi->settings[62]) f |= 1ull << 61;
  pi->tag->flags = f;
}

void post_packet_rules(zdx_pinfo *pi) {
  // No packet rules or log rules are compiled yet: the packet block carries
  // only its string pool, and the micro tables stay empty.
  pi->pkt->strpool_len = pi->pktpool.count;
  pi->pkt->strpool = static_cast<uint8_t *>(zdx_vec_take(&pi->pktpool));
  pi->cfg->nlogrules = 0;
  pi->cfg->logrules = nullptr;
}

typedef void (*post_step_fn)(zdx_pinfo *);

int zdx_compile_finish(void) {
  zdx_pinfo *pi = &pinfo;
  static const post_step_fn before_check[] = {post_dynport_notes, post_fill_tagblock, post_analyze_contypes,
                                              post_sort_filters};
  static const post_step_fn after_check[] = {post_event_rules,       post_pattern_sets, post_store_tagblock,
                                             post_interface_configs, post_override_settings,
                                             post_bypass_rules,      post_final_ops,    post_debug_flags,
                                             post_packet_rules};
  for (post_step_fn f : before_check) f(pi);
  if (pi->nerrors) return pi->nerrors;
  for (post_step_fn f : after_check) f(pi);
  return pi->nerrors;
}

void zdx_compile_cleanup(void) {
  if (pinfo.parser) XML_ParserFree(pinfo.parser);
  pinfo.parser = nullptr;
  zdx_config *cfg = pinfo.cfg;
  reset_pinfo();
  pinfo.cfg = cfg;
}

// ---------------------------------------------------------------- the compile

void parsefilters(const char *dir, BIO *in, zdx_config *cfg) {
  zdx_compile_setup(dir, cfg);
  ERR_clear_error();
  char buf[1024];
  for (;;) {
    int n = BIO_gets(in, buf, sizeof(buf));
    if (n <= 0) break;
    zdx_compile_feed(buf, size_t(n), 0);
    OPENSSL_cleanse(buf, sizeof(buf));
  }
  // The cipher's final block decides whether the input was whole.
  BIO *cipher = BIO_find_type(in, BIO_TYPE_CIPHER);
  if ((cipher && !BIO_get_cipher_status(cipher)) || ERR_peek_error() != 0) {
    fprintf(stderr, "Error reading input data:\n");
    unsigned long e;
    const char *data = nullptr;
    int flags = 0, printed = 0;
    while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
      printed = 1;
      char text[256];
      ERR_error_string_n(e, text, sizeof(text));
      fprintf(stderr, "%s ", text);
      if (data && (flags & ERR_TXT_STRING))
        fprintf(stderr, " [%s]\n", data);
      else
        fprintf(stderr, "\n");
    }
    if (!printed) fprintf(stderr, "bad decrypt\n");
    exit(1);
  }
  // A truncated document fails here: the final result counts.
  zdx_compile_feed("", 0, 1);
  int errors = zdx_compile_finish();
  if (errors) {
    fprintf(stderr, "%d errors during parsing\n", errors);
    exit(1);
  }
  zdx_compile_cleanup();
}
