/*
 * Caches scan results in memory, one cache per storage type, so that a file whose name, times,
 * size, policy and VM configuration are unchanged can be answered without a new scan. Those inputs
 * are hashed with SHA-256 into a key. Each entry sits in two red-black trees, one ordered by key
 * for lookup and one by the rank H for eviction. H is the cache's floor L_ plus the cost of the
 * scan in milliseconds, and L_ rises to the H of each entry evicted to make room, so cheap and
 * long unused results leave first. The C functions at the end fetch configuration and policy,
 * build the key and call the cache, whose mutex guards trees, counters and statistics.
 */
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "scancache_internal.h"
#include "scancache_testing.h"
#include "zorq_log.h"
#include "zorq_time.h"

namespace {

// Replacement clock for scancache_now; while it is null the system time is used.
std::atomic<uint32_t (*)(void)> g_clock{nullptr};

// Writes each byte as two digits and a blank, so 0x1f 0xa0 becomes "1f a0 " with a trailing blank;
// hence three characters are reserved per byte.
void hex_blank(const unsigned char *p, size_t n, std::string &out) {
  static const char digits[] = "0123456789abcdef";
  out.clear();
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xf];
    out += ' ';
  }
}

// Stores the low n bytes of v with the most significant first: 0x0102 with n = 4 gives 00 00 01
// 02. The fixed width and order keep the hashed bytes independent of the machine.
void put_be(unsigned char *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = (unsigned char)v;
    v >>= 8;
  }
}

// Fetched once and kept for the life of the process, which spares a provider lookup on each hash.
// A failed fetch is kept too, and hashkey then returns -1 on every call.
const EVP_MD *sha256_md() {
  static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Lets a unique_ptr own the digest context, so that a thread's context is freed when the thread
// ends.
struct MdCtxFree {
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

namespace {

// Slots are handed out from 2 MiB chunks and kept for reuse once freed; the
// chunks stay for the life of the process, as the caches do. The address
// sanitizer gets plain heap blocks instead, so that it still sees every
// use of a freed entry.
#if defined(__SANITIZE_ADDRESS__)
#define ZORQ_NODE_POOL 0
#else
#define ZORQ_NODE_POOL 1
#endif

#if ZORQ_NODE_POOL
// Free list of cachenode-sized slots under a mutex of its own. It is separate from the caches'
// mutexes because all caches share the one pool.
class NodePool {
 public:
  // Pops the slot freed last, or carves a new chunk when the list is empty. Returns null when no
  // chunk can be had.
  void *get() {
    std::lock_guard<std::mutex> hold(mu_);
    if (!free_ && !grow_()) return nullptr;
    Slot *s = free_;
    free_ = s->next;
    return s;
  }
  // The link is written over the first bytes of the dead entry, so nothing in an entry may be read
  // once it has been handed back.
  void put(void *p) {
    Slot *s = static_cast<Slot *>(p);
    std::lock_guard<std::mutex> hold(mu_);
    s->next = free_;
    free_ = s;
  }

 private:
  // View of a slot while it is free; in use, the same bytes belong to a cachenode.
  struct Slot {
    Slot *next;
  };
  static constexpr size_t kChunk = 2u << 20;

  // Called with mu_ held and the list empty. The chunk is aligned to its own size so that one huge
  // page can back it.
  bool grow_() {
    void *chunk = nullptr;
    if (posix_memalign(&chunk, kChunk, kChunk) != 0) return false;
#ifdef MADV_HUGEPAGE
    // Advice only: the chunk works the same with ordinary pages, so the result is not looked at.
    madvise(chunk, kChunk, MADV_HUGEPAGE);
#endif
    char *base = static_cast<char *>(chunk);
    // Carves from the end downwards, so the list hands out the lowest address first. Any remainder
    // too small for an entry stays unused at the start of the chunk. Slots stay aligned because
    // the chunk's end is aligned and an object's size is a multiple of its alignment.
    for (size_t off = kChunk; off >= sizeof(cachenode); off -= sizeof(cachenode)) {
      Slot *s = reinterpret_cast<Slot *>(base + off - sizeof(cachenode));
      s->next = free_;
      free_ = s;
    }
    return true;
  }

  std::mutex mu_;
  Slot *free_ = nullptr;
};

NodePool &node_pool() {
  static NodePool *pool = new NodePool;  // never destroyed: entries may outlive statics
  return *pool;
}
#endif

}  // namespace

// Picks the class's own nothrow form, so both forms draw from the same source and operator delete
// can return either.
void *cachenode::operator new(size_t size) {
  void *p = operator new(size, std::nothrow);
  if (!p) throw std::bad_alloc();
  return p;
}

void *cachenode::operator new(size_t size, const std::nothrow_t &) noexcept {
#if ZORQ_NODE_POOL
  (void)size;
  // The size is not needed because every slot holds exactly one cachenode; a larger derived class
  // would not fit.
  return node_pool().get();
#else
  return ::operator new(size, std::align_val_t(alignof(cachenode)), std::nothrow);
#endif
}

void cachenode::operator delete(void *p) noexcept {
  if (!p) return;
#if ZORQ_NODE_POOL
  node_pool().put(p);
#else
  ::operator delete(p, std::align_val_t(alignof(cachenode)));
#endif
}

// Seconds, the unit of an entry's expire field.
uint32_t scancache_now(void) {
  uint32_t (*clock)(void) = g_clock.load(std::memory_order_acquire);
  return clock ? clock() : (uint32_t)time(nullptr);
}

ScanCache::ScanCache() : L_(0), N_(0), capacity_(SCANCACHE_DEFAULT_CAPACITY), seq_(0), stats_(nullptr) {}

// Takes no lock: nothing else may be using the cache by now. Each entry leaves both trees before
// it is freed.
ScanCache::~ScanCache() {
  while (cachenode *n = lowest_()) {
    remove_(n);
    burn(n);
  }
}

// Frees an entry together with its blob, which must come from malloc. The entry must already be
// out of both trees, or never have been in them.
void ScanCache::burn(cachenode *node) {
  free(node->blob);
  delete node;
}

namespace {
// Turn a tree link back into the entry that holds it. An entry has one link per tree, so each
// helper fits its own tree only.
inline cachenode *by_key(scancache_rb_link *l) { return l ? ZORQ_RB_ENTRY(l, cachenode, key_link) : nullptr; }
inline cachenode *by_h(scancache_rb_link *l) { return l ? ZORQ_RB_ENTRY(l, cachenode, h_link) : nullptr; }
}  // namespace

// Plain descent of the key tree; the caller holds mu_.
cachenode *ScanCache::find_(const unsigned char *key) const {
  scancache_rb_link *l = cache_hash_.node;
  while (l) {
    cachenode *n = by_key(l);
    int c = cachenode_cmp_hash(key, n->key);
    if (c == 0) return n;
    l = c < 0 ? l->left : l->right;
  }
  return nullptr;
}

// Remembers the address of the child pointer followed last, which is where the new link is hung.
// On an equal key it returns false with the tree unchanged.
bool ScanCache::insert_key_(cachenode *node) {
  scancache_rb_link **slot = &cache_hash_.node, *parent = nullptr;
  while (*slot) {
    parent = *slot;
    int c = cachenode_cmp_hash(node->key, by_key(parent)->key);
    if (c == 0) return false;
    slot = c < 0 ? &parent->left : &parent->right;
  }
  scancache_rb_insert(&cache_hash_, &node->key_link, parent, slot);
  return true;
}

// Works like insert_key_, but orders by H and seq. The sequence number keeps entries of equal H
// apart, so false means that both values are equal.
bool ScanCache::insert_h_(cachenode *node) {
  scancache_rb_link **slot = &cache_s_.node, *parent = nullptr;
  while (*slot) {
    parent = *slot;
    cachenode *p = by_h(parent);
    int c = cachenode_cmpH(node->H, node->seq, p->H, p->seq);
    if (c == 0) return false;
    slot = c < 0 ? &parent->left : &parent->right;
  }
  scancache_rb_insert(&cache_s_, &node->h_link, parent, slot);
  return true;
}

cachenode *ScanCache::lowest_() const { return by_h(scancache_rb_first(&cache_s_)); }

// Takes the entry out of both trees without freeing it, so the caller must burn it. Needs an entry
// that is in both, or N_ would no longer match the trees.
void ScanCache::remove_(cachenode *node) {
  scancache_rb_erase(&cache_s_, &node->h_link);
  scancache_rb_erase(&cache_hash_, &node->key_link);
  --N_;
}

// The cache must not be empty, as lowest_ would then return null; callers check first.
void ScanCache::remove_lowest_() {
  cachenode *low = lowest_();
  remove_(low);
  burn(low);
}

// Takes over the node on every path: it is either cached or burned. The caller holds mu_.
void ScanCache::add_(cachenode *node, uint32_t cost) {
  // Keeps every H within 2^31 of L, which the signed ordering needs.
  if (cost > (uint32_t)INT32_MAX) cost = INT32_MAX;
  node->cost = cost;
  node->seq = seq_++;
  if (stats_) ++stats_->add;
  if (N_ >= capacity_) {
    cachenode *low = lowest_();
    if (!low) {
      burn(node);
      return;
    }
    // Raising the floor to the evicted rank is what ages the entries left behind. With capacity 2
    // and ranks 100 and 300, adding a cost of 50 evicts 100, sets L_ to 100 and gives the new
    // entry 150. Rank and sequence number are read first because the next call frees the entry.
    L_ = low->H;
    uint32_t seq = low->seq;
    remove_lowest_();
    ZORQ_LOG(ZORQ_LOG_DEBUG, "evict entry seq=%d N->%d L->%d", (int)seq, (int)N_, (int)L_);
    if (stats_) ++stats_->evict;
  }
  node->H = L_ + cost;
  if (!insert_h_(node)) {
    if (stats_) ++stats_->collision;
    burn(node);
    return;
  }
  // The entry is already in the rank tree here, so a duplicate key must undo that insertion before
  // the node is freed. N_ has not been raised yet and needs no correction.
  if (!insert_key_(node)) {
    // The entry already cached stays as it was.
    scancache_rb_erase(&cache_s_, &node->h_link);
    burn(node);
    if (stats_) ++stats_->collision;
    return;
  }
  ++N_;
  if (stats_) stats_->size = N_;
  ZORQ_LOG(ZORQ_LOG_DEBUG, "added entry seq=%d cost=%d expire=%d(%ld) H=%d N->%d, L=%d", (int)node->seq,
           (int)node->cost, (int)node->expire, (long)node->expire - (long)scancache_now(), (int)node->H, (int)N_,
           (int)L_);
}

// Finds an entry and renews its rank; the caller holds mu_. Each query counts as exactly one of
// hit, miss or expire, so an expired entry is not also a miss.
cachenode *ScanCache::get_(const unsigned char *key) {
  if (stats_) ++stats_->query;
  cachenode *node = find_(key);
  if (!node) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "not found in cache");
    if (stats_) ++stats_->miss;
    return nullptr;
  }
  uint32_t now = scancache_now();
  // An entry still counts in the very second it expires. Its remaining life is then 0, so its rank
  // falls to L_.
  if (now > node->expire) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "remove expired entry from cache");
    remove_(node);
    burn(node);
    if (stats_) ++stats_->expire;
    return nullptr;
  }
  // A hit is worth at most what is left of its life; 64-bit so that a long
  // expiry cannot wrap to a small value.
  uint64_t remaining = (uint64_t)(node->expire - now) * 1000u;
  // With 3 seconds left and a cost of 5000, the hit is worth 3000; a cost of 200 stays 200. The
  // stored cost is not changed.
  uint32_t c = node->cost;
  if (remaining < c) {
    c = (uint32_t)remaining;
    ZORQ_LOG(ZORQ_LOG_DEBUG, "truncate cost to remaining expiry %d ms", (int)c);
  }
  ZORQ_LOG(ZORQ_LOG_DEBUG, "refresh entry H -> L(%d) + cost %d = %d", (int)L_, (int)c, (int)(L_ + c));
  // The entry must leave the rank tree before H changes, since its place there depends on H. The
  // key tree is not affected.
  scancache_rb_erase(&cache_s_, &node->h_link);
  node->H = L_ + c;
  // Only a sequence number come round again can meet an equal (H, seq);
  // the entry takes the next one rather than drop out of one tree.
  do {
    node->seq = seq_++;
  } while (!insert_h_(node));
  if (stats_) ++stats_->hit;
  return node;
}

// The node belongs to the cache from here on and may be freed before this returns, so callers must
// not touch it afterwards.
void ScanCache::add(cachenode *node, uint32_t cost) {
  std::lock_guard<std::mutex> hold(mu_);
  add_(node, cost);
}

// Hands out the entry's own blob pointer, not a copy. The caller must not free it, as burn does
// that. Either output may be null.
bool ScanCache::lookup(const unsigned char *key, void **blob, uint32_t *count) {
  std::lock_guard<std::mutex> hold(mu_);
  cachenode *node = get_(key);
  if (!node) return false;
  if (blob) *blob = node->blob;
  if (count) *count = node->count;
  return true;
}

// Zero selects the default capacity. Entries dropped by shrinking go in rank order too, but
// neither raise L_ nor count as evictions.
void ScanCache::resize(uint32_t n) {
  if (n == 0) n = SCANCACHE_DEFAULT_CAPACITY;
  std::lock_guard<std::mutex> hold(mu_);
  while (N_ > n && cache_s_.node) remove_lowest_();
  capacity_ = n;
  if (stats_) {
    stats_->max = n;
    stats_->size = N_;
  }
}

// Leaves L_ and the sequence counter as they are; new entries are ranked from the old floor.
void ScanCache::flush() {
  std::lock_guard<std::mutex> hold(mu_);
  while (N_ > 0 && cache_s_.node) remove_lowest_();
  if (stats_) stats_->size = N_;
}

// The block is written through this pointer on later calls, so it must stay mapped until another
// block or null replaces it. Apart from max, the counters go on from the values it already holds.
void ScanCache::cfgstats(scancache_stats *stats) {
  std::lock_guard<std::mutex> hold(mu_);
  stats_ = stats;
  if (stats_) stats_->max = capacity_;
}

uint32_t ScanCache::L() {
  std::lock_guard<std::mutex> hold(mu_);
  return L_;
}
uint32_t ScanCache::N() {
  std::lock_guard<std::mutex> hold(mu_);
  return N_;
}
uint32_t ScanCache::capacity() {
  std::lock_guard<std::mutex> hold(mu_);
  return capacity_;
}
// Reads an entry without the effects of get_: no counting, no expiry check and no new rank.
bool ScanCache::peek(const unsigned char *key, cachenode *out) {
  std::lock_guard<std::mutex> hold(mu_);
  cachenode *n = find_(key);
  if (!n) return false;
  *out = *n;
  return true;
}

namespace {
ScanCache *cache_table() {
  // Never destroyed: modules may use the caches until the process ends.
  static ScanCache *table = new ScanCache[SCANCACHE_TYPE_COUNT];
  return table;
}
}  // namespace

// The cast turns a negative type into a large number, so one comparison rejects both ends. AM-S
// shares the entries of AM.
int scancache_storage_index(scancache_type_t type) {
  unsigned t = (unsigned)type;
  if (t >= SCANCACHE_TYPE_COUNT) return -1;
  return t == SCANCACHE_TYPE_AM_S ? SCANCACHE_TYPE_AM : (int)t;
}

ScanCache *scancache_storage(scancache_type_t type) {
  int i = scancache_storage_index(type);
  return i < 0 ? nullptr : &cache_table()[i];
}

// Builds the key from name, policy id, times, size, extra bytes, configuration digest and, if the
// policy asks for it, usn. Without a policy the id is 0; without a configuration the digest is
// left out. Returns 0, or -1 on missing input or a failed digest, and out must not be used after
// -1.
int hashkey(unsigned char *out, const char *fn, scancache_policy_s *policy, scancache_vmconfig_s *cfg,
            const _zorq_file_attr_basic *attr, const void *extra, uint32_t extra_len) {
  if (!out || !fn || !attr || (extra_len && !extra)) return -1;
  // One context per thread avoids both an allocation per key and a lock; each digest starts it
  // afresh.
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const EVP_MD *md = sha256_md();
  if (!ctx || !md) return -1;
  uint32_t policy_id = policy ? policy->policy : 0;
  bool use_usn = policy && policy->use_usn();
  // Policy id at 0, ctime at 4, mtime at 12 and size at 20, 28 bytes in all.
  unsigned char head[4 + 3 * 8];
  put_be(head, policy_id, 4);
  put_be(head + 4, attr->ctime, 8);
  put_be(head + 12, attr->mtime, 8);
  put_be(head + 20, attr->size, 8);
  unsigned char usn[8];
  put_be(usn, attr->usn, 8);
  unsigned int len = 0;
  size_t fn_len = strlen(fn);
  size_t total = fn_len + sizeof(head) + extra_len + (cfg ? SCANCACHE_DIGEST_LEN : 0) + (use_usn ? sizeof(usn) : 0);
  // The usual key is a few hundred bytes: put it together and hash it in
  // one step, which costs less than a step per piece.
  unsigned char joined[512];
  bool ok;
  // Both branches must feed the same pieces in the same order, or a key would depend on which one
  // ran. A name of 100 characters with usn, and no extra or configuration, makes 100 + 28 + 8 =
  // 136 bytes and is joined.
  if (total <= sizeof(joined)) {
    unsigned char *p = joined;
    memcpy(p, fn, fn_len);
    p += fn_len;
    memcpy(p, head, sizeof(head));
    p += sizeof(head);
    // Skipped at length 0 because extra may then be null, which memcpy does not allow.
    if (extra_len) memcpy(p, extra, extra_len);
    p += extra_len;
    if (cfg) memcpy(p, cfg->digest, SCANCACHE_DIGEST_LEN);
    p += cfg ? SCANCACHE_DIGEST_LEN : 0;
    if (use_usn) memcpy(p, usn, sizeof(usn));
    ok = EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 && EVP_DigestUpdate(ctx.get(), joined, total) == 1;
  } else {
    ok = EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 && EVP_DigestUpdate(ctx.get(), fn, fn_len) == 1 &&
         EVP_DigestUpdate(ctx.get(), head, sizeof(head)) == 1 &&
         (!extra_len || EVP_DigestUpdate(ctx.get(), extra, extra_len) == 1) &&
         (!cfg || EVP_DigestUpdate(ctx.get(), cfg->digest, SCANCACHE_DIGEST_LEN) == 1) &&
         (!use_usn || EVP_DigestUpdate(ctx.get(), usn, sizeof(usn)) == 1);
  }
  if (!ok || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len != SCANCACHE_KEY_LEN) return -1;
  // Checked first so that the strings are not built for every key when debug logging is off.
  if (zorq_log_enabled(ZORQ_LOG_DEBUG)) {
    std::string d, x, k;
    if (cfg) hex_blank(cfg->digest, SCANCACHE_DIGEST_LEN, d);
    hex_blank(static_cast<const unsigned char *>(extra), extra_len, x);
    hex_blank(out, SCANCACHE_KEY_LEN, k);
    ZORQ_LOG(ZORQ_LOG_DEBUG,
             "hashing key policy_id=%d use_usn=%d ctime=%lu mtime=%lu size=%lu usn=%d digest=%s extra=%s",
             (int)policy_id, use_usn ? 1 : 0, (unsigned long)attr->ctime, (unsigned long)attr->mtime,
             (unsigned long)attr->size, use_usn ? (int)attr->usn : 0, d.c_str(), x.c_str());
    ZORQ_LOG(ZORQ_LOG_DEBUG, "hashkey -> %s", k.c_str());
  }
  return 0;
}

namespace {

// Returns 1 only for an entry the policy also matches. The type must be valid, since the storage
// pointer is used unchecked; scancache_get sees to that. A failed hash counts as not cached.
int scancache_get_(const char *fn, scancache_type_t type, scancache_policy_s *policy, scancache_vmconfig_s *cfg,
                   _zorq_file_attr_basic *attr, void *extra, uint32_t extra_len, void **out_blob, uint32_t *out_count) {
  unsigned char key[SCANCACHE_KEY_LEN];
  if (hashkey(key, fn, policy, cfg, attr, extra, extra_len) != 0) return 0;
  void *blob = nullptr;
  uint32_t count = 0;
  if (!scancache_storage(type)->lookup(key, &blob, &count)) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "scancache fn=%s not in cache", fn);
    return 0;
  }
  // Tested after the lookup, so a query without a policy still reaches the cache's statistics but
  // never returns a result.
  if (!policy) return 0;
  if (scancache_policy_match(policy, fn)) {
    if (out_blob) {
      *out_blob = blob;
      // The count is delivered only along with a blob pointer.
      if (out_count) *out_count = count;
    }
    ZORQ_LOG(ZORQ_LOG_DEBUG, "scancache fn=%s hit in cache", fn);
    return 1;
  }
  ZORQ_LOG(ZORQ_LOG_INFO, "fn=%s scancache hit but excluded by policy", fn);
  return 0;
}

}  // namespace

extern "C" {

// Takes over blob on every path: it is stored in the cache or freed. Nothing is added without a
// configuration and a policy that matches the file. Both are handed back through their put
// functions once obtained.
void scancache_add(const char *uuid, scancache_type_t type, const char *fn, uint32_t cost_ms,
                   _zorq_file_attr_basic *attr, void *extra, uint32_t extra_len, void *blob, uint32_t count) {
  ScanCache *cache = scancache_storage(type);
  if (!cache) {
    free(blob);
    return;
  }
  scancache_vmconfig_s *cfg = scancache_vm_cfg_get(uuid, type);
  if (!cfg) {
    free(blob);
    return;
  }
  scancache_policy_s *policy = scancache_policy_get(cfg->tenant, cfg->policy);
  if (!policy) {
    free(blob);
    scancache_vm_cfg_put(cfg);
    return;
  }
  if (!scancache_policy_match(policy, fn)) {
    ZORQ_LOG(ZORQ_LOG_INFO, "scancache policy match(%s) -> false not adding", fn ? fn : "");
    free(blob);
  } else {
    cachenode *node = new (std::nothrow) cachenode();
    if (!node) {
      ZORQ_LOG(ZORQ_LOG_ERR, "alloc node failed");
      free(blob);
    } else {
      // With the clock at 1000 and an expiry of 600, the entry is served up to second 1600 and
      // dropped by a lookup from 1601 on.
      node->expire = scancache_now() + policy->expiry;
      node->blob = blob;
      node->count = count;
      if (hashkey(node->key, fn, policy, cfg, attr, extra, extra_len) != 0) {
        ZORQ_LOG(ZORQ_LOG_ERR, "hash node failed");
        // The node was never in a tree; it and the blob are freed separately here.
        delete node;
        free(blob);
      } else {
        uint32_t policy_id = policy->policy;
        // hashkey has already refused a null attr, so it can be read here.
        uint32_t file_size = (uint32_t)attr->size;
        cache->add(node, cost_ms);  // node may be gone from here on
        ZORQ_LOG(ZORQ_LOG_INFO,
                 "added uuid=%s fn=%s to cache=%d policy=%d cost=%d file-size=%u extra-sz=%d blob %p #%d",
                 uuid ? uuid : "", fn, scancache_storage_index(type), (int)policy_id, (int)cost_ms, file_size,
                 (int)extra_len, blob, (int)count);
      }
    }
  }
  scancache_policy_put(policy);
  scancache_vm_cfg_put(cfg);
}

// Returns 1 on a hit and 0 otherwise. The outputs are cleared first, so a miss leaves null and 0;
// out_count is touched only when out_blob is given.
int scancache_get(const char *uuid, scancache_type_t type, const char *fn, _zorq_file_attr_basic *attr, void *extra,
                  uint32_t extra_len, void **out_blob, uint32_t *out_count) {
  if (out_blob) {
    *out_blob = nullptr;
    if (out_count) *out_count = 0;
  }
  ZORQ_LOG(ZORQ_LOG_INFO, "scancache_get uuid=%s type=%d fn=%s", uuid ? uuid : "", (int)type, fn ? fn : "");
  if (!scancache_storage(type)) return 0;
  int status;
  scancache_vmconfig_s *cfg = scancache_vm_cfg_get(uuid, type);
  if (cfg) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "scancache_get get config policy->%d", (int)cfg->policy);
    scancache_policy_s *policy = scancache_policy_get(cfg->tenant, cfg->policy);
    status = scancache_get_(fn, type, policy, cfg, attr, extra, extra_len, out_blob, out_count);
    scancache_policy_put(policy);
    scancache_vm_cfg_put(cfg);
  } else {
    // Without a configuration the lookup still runs and is counted, but the missing policy makes
    // the result 0.
    status = scancache_get_(fn, type, nullptr, nullptr, attr, extra, extra_len, out_blob, out_count);
  }
  ZORQ_LOG(ZORQ_LOG_DEBUG, "scancache fn=%s cache status -> %d", fn ? fn : "", status);
  return status;
}

// Nothing is lent: the blob stays the cache's. Kept for callers built
// against the lending form, which hand back what they read.
void scancache_blob_put(void *) {}

void scancache_flush(scancache_type_t type) {
  ScanCache *cache = scancache_storage(type);
  if (cache) cache->flush();
}

// AM is flushed twice, as AM-S leads to the same storage; the repeat does no harm.
void scancache_flush_all(void) {
  for (int t = 0; t < SCANCACHE_TYPE_COUNT; ++t) scancache_flush(static_cast<scancache_type_t>(t));
}

// AM-S has no size of its own because its entries live in AM. A size of 0 selects the default.
void scancache_cfg(scancache_config_s *cfg) {
  if (!cfg) return;
  ZORQ_LOG(ZORQ_LOG_NOTICE, "resizing caches to im=%d am=%d am-rt=%d", (int)cfg->im, (int)cfg->am, (int)cfg->am_rt);
  cache_table()[SCANCACHE_TYPE_IM].resize(cfg->im);
  cache_table()[SCANCACHE_TYPE_AM].resize(cfg->am);
  cache_table()[SCANCACHE_TYPE_AM_RT].resize(cfg->am_rt);
}

void scancache_cfgstats(scancache_type_t type, scancache_stats *stats) {
  unsigned t = (unsigned)type;
  if (t >= SCANCACHE_TYPE_COUNT) return;
  // The slot itself, not its storage: "AM-S" keeps a block of its own.
  cache_table()[t].cfgstats(stats);
}

// Uses the monotonic clock, so setting the wall clock during a scan does not distort its cost.
// Stamps are therefore only good for comparing with each other.
scancache_time_s scancache_stamp(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  scancache_time_s s;
  s.seconds = (uint32_t)ts.tv_sec;
  s.microseconds = (uint32_t)(ts.tv_nsec / 1000);
  return s;
}

// Whole milliseconds from start to end, rounded down; 0 if a stamp is missing or end lies before
// start.
uint32_t scancache_cost(scancache_time_s *start, scancache_time_s *end) {
  if (!start || !end) return 0;
  if (end->seconds < start->seconds || (end->seconds == start->seconds && end->microseconds < start->microseconds))
    return 0;
  uint64_t sec = end->seconds - start->seconds;
  uint32_t eus = end->microseconds;
  // Borrows a second when the microseconds would go negative: from 10 s 900000 to 12 s 100000
  // leaves 1 s and 1100000, so 1000 + 200 = 1200 ms. The order check above ensures there is a
  // second to borrow.
  if (eus < start->microseconds) {
    --sec;
    eus += 1000000;
  }
  uint64_t ms = sec * 1000 + (eus - start->microseconds) / 1000;
  // Capped rather than wrapped, so that a very long scan does not look cheap.
  return ms > UINT32_MAX ? UINT32_MAX : (uint32_t)ms;
}

// Null brings back the system time.
void internal_scancache_set_clock_for_test(uint32_t (*now_sec)(void)) {
  g_clock.store(now_sec, std::memory_order_release);
}

}  // extern "C"
