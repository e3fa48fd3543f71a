// The scan cache's storage: one ScanCache per cache type, holding entries in
// two red-black trees over the same nodes, by (H, seq) for eviction and by
// key for lookup. Exposed for the cache's own tests and benchmarks.
#ifndef ZORQ_SCANCACHE_INTERNAL_H
#define ZORQ_SCANCACHE_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include <mutex>
#include <new>

#include "scancache.h"
#include "scancache_policy.h"
#include "scancache_rbtree.h"

enum { SCANCACHE_KEY_LEN = 32, SCANCACHE_DEFAULT_CAPACITY = 100000 };

// Entries are compared by (H, seq) with the signed 32-bit difference, so the
// order survives L wrapping around as long as every H lies within 2^31 of L.
inline int cachenode_cmpH(uint32_t aH, uint32_t aseq, uint32_t bH, uint32_t bseq) {
  int32_t d = (int32_t)(aH - bH);
  return d ? d : (int32_t)(aseq - bseq);
}
// Keys in bytewise order, compared a word at a time.
inline int cachenode_cmp_hash(const unsigned char *a, const unsigned char *b) {
  for (int i = 0; i < SCANCACHE_KEY_LEN; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, sizeof(x));
    memcpy(&y, b + i, sizeof(y));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    x = __builtin_bswap64(x);
    y = __builtin_bswap64(y);
#endif
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// One entry, 128 bytes, holding its own links in both trees. What a key
// search reads (key and key links) comes first, what the H-ordered tree
// reads next, so each search step touches as little memory as it can.
// Entries come from a pool of line-aligned slots kept in large pages where
// the system has them, so that a search step reads one cache line and the
// searches of a full cache do not miss the address translation at every
// step.
struct alignas(64) cachenode {
  static void *operator new(size_t size);
  static void *operator new(size_t size, const std::nothrow_t &) noexcept;
  static void operator delete(void *p) noexcept;

  unsigned char key[SCANCACHE_KEY_LEN];
  scancache_rb_link key_link;
  uint32_t expire;  // absolute, seconds
  uint32_t cost;    // milliseconds, as given
  uint32_t H;
  uint32_t seq;
  scancache_rb_link h_link;
  uint32_t count;
  void *blob;  // owned; freed with the node
};
static_assert(sizeof(cachenode) == 128, "an entry is 128 bytes");

class ScanCache {
 public:
  ScanCache();
  ~ScanCache();
  ScanCache(const ScanCache &) = delete;
  ScanCache &operator=(const ScanCache &) = delete;

  // Each takes the cache's mutex.
  void add(cachenode *node, uint32_t cost);
  // Finds key; an unexpired entry is refreshed, counted as a hit and its
  // blob pointer and count copied out (the blob stays the entry's).
  // Returns whether an entry was found.
  bool lookup(const unsigned char *key, void **blob, uint32_t *count);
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
  cachenode *find_(const unsigned char *key) const;
  bool insert_h_(cachenode *node);
  bool insert_key_(cachenode *node);
  cachenode *lowest_() const;
  void remove_(cachenode *node);
  void remove_lowest_();
  static void burn(cachenode *node);

  scancache_rb_root cache_s_;     // by (H, seq)
  scancache_rb_root cache_hash_;  // by key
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
