// The scan cache's storage: one ScanCache per cache type, holding entries in
// two ordered indexes over the same nodes, by (H, seq) for eviction and by
// key for lookup. Exposed for the cache's own tests and benchmarks.
#ifndef ZORQ_SCANCACHE_INTERNAL_H
#define ZORQ_SCANCACHE_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include <mutex>
#include <map>

#include "scancache.h"
#include "scancache_policy.h"

enum { SCANCACHE_KEY_LEN = 32, SCANCACHE_DEFAULT_CAPACITY = 100000 };

struct cachenode;

// The indexes keep their sort keys inline, so a search touches one tree node
// per level rather than also the entry it points to.
struct scancache_hkey {
  uint32_t H;
  uint32_t seq;
};
// H and seq are compared by signed 32-bit difference, so the order survives
// L wrapping around as long as every H lies within 2^31 of L.
inline int cachenode_cmpH(const scancache_hkey &a, const scancache_hkey &b) {
  int32_t d = (int32_t)(a.H - b.H);
  return d ? d : (int32_t)(a.seq - b.seq);
}
struct scancache_hkey_less {
  bool operator()(const scancache_hkey &a, const scancache_hkey &b) const { return cachenode_cmpH(a, b) < 0; }
};
struct scancache_key {
  unsigned char b[SCANCACHE_KEY_LEN];
};
// Bytewise order, compared a word at a time.
inline int cachenode_cmp_hash(const scancache_key &a, const scancache_key &b) {
  for (int i = 0; i < SCANCACHE_KEY_LEN; i += 8) {
    uint64_t x, y;
    memcpy(&x, a.b + i, sizeof(x));
    memcpy(&y, b.b + i, sizeof(y));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    x = __builtin_bswap64(x);
    y = __builtin_bswap64(y);
#endif
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}
struct scancache_key_less {
  bool operator()(const scancache_key &a, const scancache_key &b) const { return cachenode_cmp_hash(a, b) < 0; }
};
using cachenode_by_H = std::map<scancache_hkey, cachenode *, scancache_hkey_less>;
using cachenode_by_key = std::map<scancache_key, cachenode *, scancache_key_less>;

struct cachenode {
  unsigned char key[SCANCACHE_KEY_LEN];
  uint32_t expire;  // absolute, seconds
  uint32_t cost;    // milliseconds, as given
  uint32_t H;
  uint32_t seq;
  // The node's places in both indexes, so that a hit or a removal does not
  // search for them again.
  cachenode_by_H::iterator h_pos;
  cachenode_by_key::iterator key_pos;
  uint32_t count;
  void *blob;  // owned; freed with the node unless lent out at the time
};

class ScanCache {
 public:
  ScanCache();
  ~ScanCache();
  ScanCache(const ScanCache &) = delete;
  ScanCache &operator=(const ScanCache &) = delete;

  // Each takes the cache's mutex.
  void add(cachenode *node, uint32_t cost);
  // Finds key; an unexpired entry is refreshed, counted as a hit and its
  // blob and count copied out; with lend the blob is also lent (see
  // scancache_get). Returns whether an entry was found.
  bool lookup(const unsigned char *key, bool lend, void **blob, uint32_t *count);
  void resize(uint32_t n);
  void flush();
  void cfgstats(scancache_stats *stats);

  uint32_t L();
  uint32_t N();
  uint32_t capacity();
  // A copy of the entry of key, without touching it or the counters.
  bool peek(const unsigned char *key, cachenode *out);

 private:
  void add_(cachenode *node, uint32_t cost);
  cachenode *get_(const unsigned char *key);
  void remove_lowest_();
  static void burn(cachenode *node);

  cachenode_by_H cache_s_;
  cachenode_by_key cache_hash_;
  uint32_t L_;
  uint32_t N_;
  uint32_t capacity_;
  uint32_t seq_;
  std::mutex mu_;
  scancache_stats *stats_;
};

// The storage that a type reads and writes ("AM-S" uses "AM"'s); none for
// types outside 0..3.
ScanCache *scancache_storage(scancache_type_t type);
int scancache_storage_index(scancache_type_t type);

// The entry key: SHA-256 over the name, policy id, times and size, extra
// bytes, the VM digest and, when the policy says so, the usn. 0 or -1.
int hashkey(unsigned char *out, const char *fn, scancache_policy_s *policy, scancache_vmconfig_s *cfg,
            const _zorq_file_attr_basic *attr, const void *extra, uint32_t extra_len);

// Seconds on the cache's clock (the wall clock unless a test replaced it).
uint32_t scancache_now(void);

#endif
