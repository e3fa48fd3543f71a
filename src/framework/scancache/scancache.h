// The scan cache: verdict blobs of earlier scans, per kind of scan, keyed by
// a digest of the file's identity, the scan policy and the VM's scan
// configuration. Full caches evict the entry that is cheapest to recompute
// (GreedyDual: H = L + cost); entries also expire after the policy's time.
#ifndef ZORQ_SCANCACHE_H
#define ZORQ_SCANCACHE_H

#include <stdint.h>

#include "zorq_states.h"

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

// 1 on a hit, else 0. On a hit with out_blob given, *out_blob is lent to the
// caller: it stays valid, even when the entry is evicted, expired or flushed
// meanwhile, until the caller hands it back with scancache_blob_put. The
// caller must neither free nor change it.
int scancache_get(const char *uuid, scancache_type_t type, const char *fn, _zorq_file_attr_basic *attr,
                  void *extra, uint32_t extra_len, void **out_blob, uint32_t *out_count);

// Ends one loan of a blob handed out by scancache_get. Unknown pointers and
// none are ignored.
void scancache_blob_put(void *blob);

void scancache_flush(scancache_type_t type);
void scancache_flush_all(void);
void scancache_cfg(scancache_config_s *cfg);
// Attaches a statistics block to a cache (none detaches it).
void scancache_cfgstats(scancache_type_t type, scancache_stats *stats);

// Stamps on the monotonic clock, for measuring a scan's cost.
scancache_time_s scancache_stamp(void);
// Milliseconds from start to end; 0 when end lies before start.
uint32_t scancache_cost(scancache_time_s *start, scancache_time_s *end);

// Replaces the clock in seconds that expiry is measured on (none restores
// the wall clock). For tests.
void internal_scancache_set_clock_for_test(uint32_t (*now_sec)(void));
}

#endif
