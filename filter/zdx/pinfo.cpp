/*
 * Puts the parse state into its starting condition and appends to its growing arrays.
 * zdx_pinfo_reset has to run before the append helpers are used, because it plants the reserved
 * first entries of the pools, ops, filters and contexts. The helpers then hand back offsets or
 * indexes rather than pointers, which stay valid when a vector reallocates.
 */
#include "pinfo.h"

#include <cstring>

zdx_pinfo pinfo;

void zdx_pinfo_reset(zdx_pinfo *pi, zdx_config *cfg) {
  *pi = zdx_pinfo{};
  pi->cfg = cfg;
  pi->settings = cfg ? cfg->settings : nullptr;
  pi->stats = zdc_statsfp;
  pi->pool.assign(1, ZDX_POOL_FIRST);  // offset 0 never names a string
  pi->pktpool.assign(1, ZDX_POOL_FIRST);
  pi->ops.assign(1, zdc_op_t{1, 0, 0, 0});  // one BREAK
  pi->code_start = 1;
  pi->filters.assign(1, zdc_filter_t{});    // entry 0 reserved
  pi->contexts.assign(1, zdc_context_t{});  // entry 0 reserved
  pi->tag_names[1] = "bwd";
  pi->tag_names[2] = "uri";
  pi->tag_names[3] = "uriquery";
  pi->tag_names[4] = "setcount";
  for (int i = 0; i < 256; i++) {
    pi->app_fwd[i] = -1;
    pi->app_bwd[i] = -1;
  }
  for (int b = 1; b <= 8; b++)
    if (b != 5) pi->logbands[b] |= 1u << 29;
}

int zdc_pool_add(zdx_pinfo *pi, const void *data, size_t len) {
  int off = int(pi->pool.size());
  const uint8_t *p = static_cast<const uint8_t *>(data);
  pi->pool.insert(pi->pool.end(), p, p + len);
  return off;
}

int zdc_pool_addstr(zdx_pinfo *pi, const char *s) { return zdc_pool_add(pi, s, strlen(s) + 1); }

int zdc_growops(zdx_pinfo *pi) {
  pi->ops.push_back(zdc_op_t{0, 0, 0, 0});
  return int(pi->ops.size()) - 1;
}

// Adds no NUL, so the caller must keep n beside the offset, as parseUserList does for names and
// sids.
uint32_t addpktstrn(zdx_pinfo *pi, const void *bytes, size_t n) {
  uint32_t off = uint32_t(pi->pktpool.size());
  const uint8_t *b = static_cast<const uint8_t *>(bytes);
  pi->pktpool.insert(pi->pktpool.end(), b, b + n);
  return off;
}
