// The scan cache: verdict blobs of earlier scans, per kind of scan, keyed by
// a digest of the file's identity, the scan policy and the VM's scan
// configuration. Full caches evict the entry that is cheapest to recompute
// (GreedyDual: H = L + cost); entries also expire after the policy's time.
// Free of GLib: the states file's record includes it.
#ifndef ZORQ_SCANCACHE_H
#define ZORQ_SCANCACHE_H

#include <stddef.h>
#include <stdint.h>

// One cache's counters, in this order; the shared states file holds one
// block per cache.
struct scancache_stats {
  uint32_t max;
  uint32_t size;
  uint32_t add;
  uint32_t expire;
  uint32_t evict;
  uint32_t collision;
  uint32_t query;
  uint32_t hit;
  uint32_t miss;
};
static_assert(sizeof(scancache_stats) == 36, "scancache_stats is 36 bytes");
static_assert(offsetof(scancache_stats, max) == 0, "max at 0");
static_assert(offsetof(scancache_stats, size) == 4, "size at 4");
static_assert(offsetof(scancache_stats, add) == 8, "add at 8");
static_assert(offsetof(scancache_stats, expire) == 12, "expire at 12");
static_assert(offsetof(scancache_stats, evict) == 16, "evict at 16");
static_assert(offsetof(scancache_stats, collision) == 20, "collision at 20");
static_assert(offsetof(scancache_stats, query) == 24, "query at 24");
static_assert(offsetof(scancache_stats, hit) == 28, "hit at 28");
static_assert(offsetof(scancache_stats, miss) == 32, "miss at 32");

enum scancache_type_t {
  SCANCACHE_TYPE_AM = 0,     // manual scan
  SCANCACHE_TYPE_AM_S = 1,   // scheduled scan; stores into "AM"
  SCANCACHE_TYPE_AM_RT = 2,  // real-time scan
  SCANCACHE_TYPE_IM = 3,     // integrity monitoring
  SCANCACHE_TYPE_OTHER = 4,  // has VM configurations but no cache
};
enum { SCANCACHE_TYPE_COUNT = 4 };

// Capacities of caches "IM", "AM" and "AM-RT"; 0 means 100000.
struct scancache_config_s {
  uint32_t im;
  uint32_t am;
  uint32_t am_rt;
};
static_assert(sizeof(scancache_config_s) == 12, "scancache_config_s is 12 bytes");

struct scancache_time_s {
  uint32_t seconds;
  uint32_t microseconds;
};

// The caller's file attributes. The cache reads ctime, mtime, size and usn
// only; the other fields belong to the caller.
struct _zorq_file_attr_basic {
  uint64_t attributes;
  uint64_t atime;
  uint64_t ctime;
  uint64_t mtime;
  uint64_t crtime;
  uint64_t size;
  uint64_t usn;
};

extern "C" {

// blob (malloc'd) always passes to the cache: it is stored, or freed.
void scancache_add(const char *uuid, scancache_type_t type, const char *fn, uint32_t cost_ms,
                   _zorq_file_attr_basic *attr, void *extra, uint32_t extra_len, void *blob, uint32_t count);

// 1 on a hit, else 0. On a hit with out_blob given, *out_blob is the
// entry's own blob: it stays owned by the cache and valid until that entry is
// evicted, expired or flushed, so the caller uses it at once or copies it,
// and neither frees nor changes it.
int scancache_get(const char *uuid, scancache_type_t type, const char *fn, _zorq_file_attr_basic *attr, void *extra,
                  uint32_t extra_len, void **out_blob, uint32_t *out_count);

// Does nothing: a hit lends nothing that would need handing back. Kept so
// that callers written for the earlier lending form still build and run.
void scancache_blob_put(void *blob);

void scancache_flush(scancache_type_t type);
void scancache_flush_all(void);
void scancache_cfg(scancache_config_s *cfg);

// The configuration side of the registries: which policy a VM's scans of a
// type use, and the policies themselves (see scancache_policy.cpp).
void scancache_vm_cfg_set(const char *uuid, scancache_type_t type, uint32_t policy, uint32_t tenant, const char *id);
void scancache_policy_set(uint32_t tenant, uint32_t policy, uint32_t expiry, int use_usn, const char *includes,
                          const char *excludes);
// Attaches a statistics block to a cache (none detaches it).
void scancache_cfgstats(scancache_type_t type, scancache_stats *stats);

// Stamps on the monotonic clock, for measuring a scan's cost.
scancache_time_s scancache_stamp(void);
// Milliseconds from start to end; 0 when end lies before start.
uint32_t scancache_cost(scancache_time_s *start, scancache_time_s *end);
}

#endif
