/*
 * Decides under which settings a file's verdict may be cached. A setter builds a fresh record
 * holding one reference for the registry and swaps it into a map under that map's mutex; a getter
 * finds the record and adds a reference under the same mutex, which the caller gives back through
 * the matching put. A replaced record thus lives on until its last holder is done with it. The
 * counts are plain integers, so a stored record's count changes under the mutex only. A policy
 * keeps its name patterns compiled and lower-cased, and a name is lowered too before it is
 * matched.
 */
#include "scancache_policy.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <new>

#include "zorq_log.h"
#include "zorq_time.h"

namespace {

// Configurations by (uuid, type); a lookup compares the caller's text in
// place rather than building the key text.
struct VmId {
  std::string uuid;
  int type;
};
struct VmIdView {
  const char *uuid;
  size_t len;
  int type;
};
// Orders by the bytes of the shared prefix, then by length, then by type, and returns a negative,
// zero or positive number. For "ab" with type 3 against "abc" with type 0 the first two bytes are
// equal, so the lengths decide and the result is -1; the types are not reached.
int compare_vm(const char *a, size_t alen, int atype, const char *b, size_t blen, int btype) {
  int c = memcmp(a, b, alen < blen ? alen : blen);
  if (c) return c;
  if (alen != blen) return alen < blen ? -1 : 1;
  return atype < btype ? -1 : atype > btype ? 1 : 0;
}
// The is_transparent member lets map.find take a VmIdView, so a lookup allocates no string. All
// three overloads must go through the same comparison, or find would walk the tree in another
// order than the one the entries were stored in.
struct VmIdLess {
  using is_transparent = void;
  bool operator()(const VmId &a, const VmId &b) const {
    return compare_vm(a.uuid.data(), a.uuid.size(), a.type, b.uuid.data(), b.uuid.size(), b.type) < 0;
  }
  bool operator()(const VmId &a, const VmIdView &b) const {
    return compare_vm(a.uuid.data(), a.uuid.size(), a.type, b.uuid, b.len, b.type) < 0;
  }
  bool operator()(const VmIdView &a, const VmId &b) const {
    return compare_vm(a.uuid, a.len, a.type, b.uuid.data(), b.uuid.size(), b.type) < 0;
  }
};
struct VmRegistry {
  std::mutex mu;
  std::map<VmId, scancache_vmconfig_s *, VmIdLess> map;
};
struct PolicyRegistry {
  std::mutex mu;
  std::map<PolicyKey, scancache_policy_s *> map;
};

// Live for the whole process: modules may still call in while statics of
// the library are being destroyed.
VmRegistry &vm_registry() {
  static VmRegistry *r = new VmRegistry;
  return *r;
}
PolicyRegistry &policy_registry() {
  static PolicyRegistry *r = new PolicyRegistry;
  return *r;
}

// Readable form of the identity, kept in the record for log lines; the map itself is ordered by
// VmId. The type is padded to two places, so uuid "a" with type 2 gives "a/ 2".
std::string vm_key(const char *uuid, scancache_type_t type) {
  char suffix[16];
  snprintf(suffix, sizeof(suffix), "/%2d", (int)type);
  return std::string(uuid ? uuid : "") + suffix;
}

// Most significant byte first, so that the digest does not depend on the machine's byte order: 258
// becomes 00 00 01 02.
void put_be32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

// Hashes eight bytes of policy and tenant followed by the id text without its terminator. The two
// numbers have a fixed width, so the id cannot run into them. A null id adds nothing and gives the
// same digest as an empty one. On false, out must not be used.
bool vm_digest(uint32_t policy, uint32_t tenant, const char *id, unsigned char out[SCANCACHE_DIGEST_LEN]) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  unsigned char head[8];
  put_be32(head, policy);
  put_be32(head + 4, tenant);
  unsigned int len = 0;
  // The chain stops at the first step that fails, and the context is freed below in either case.
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, head, sizeof(head)) == 1 &&
            (!id || EVP_DigestUpdate(ctx, id, strlen(id)) == 1) && EVP_DigestFinal_ex(ctx, out, &len) == 1 &&
            len == SCANCACHE_DIGEST_LEN;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Caller holds the registry's mutex.
void vm_cfg_unref_locked(scancache_vmconfig_s *cfg) {
  if (cfg && --cfg->refcount <= 0) delete cfg;
}
// The same rule as above, with the policy registry's mutex. The delete goes through the base type
// and relies on its virtual destructor to release the compiled patterns.
void policy_unref_locked(scancache_policy_s *p) {
  if (p && --p->refcount <= 0) delete p;
}

// Lower-cases a file name for matching. A name that is not valid UTF-8 is
// still matched: ASCII letters are lowered and the invalid bytes replaced,
// so that it can neither slip past the exclusions nor lead the matcher
// beyond its end.
gchar *lower_name(const char *fn) {
  if (!fn) fn = "";
  if (g_utf8_validate(fn, -1, nullptr)) return g_utf8_strdown(fn, -1);
  // This path lowers A to Z only, while the valid path also lowers other letters. Each step
  // returns a new string, so the intermediate one is freed here and the result is left to the
  // caller for g_free.
  gchar *ascii = g_ascii_strdown(fn, -1);
  gchar *valid = g_utf8_make_valid(ascii, -1);
  g_free(ascii);
  return valid;
}

}  // namespace

// Only the lowest bit of use_usn_flag counts: 1 and 3 switch the usn on, 2 does not. The pattern
// maps are built from the stored copies, so the caller's texts are not needed afterwards.
PolicyWrapper::PolicyWrapper(uint32_t tenant_id, uint32_t policy_id, const char *incl, const char *excl,
                             uint32_t expiry_s, int use_usn_flag) {
  tenant = tenant_id;
  policy = policy_id;
  includes = incl ? incl : "";
  excludes = excl ? excl : "";
  expiry = expiry_s;
  flags = (use_usn_flag & 1) ? kUseUsn : 0;
  BuildSpecMap(includes.c_str(), include_map_);
  BuildSpecMap(excludes.c_str(), exclude_map_);
}

PolicyWrapper::~PolicyWrapper() {
  for (auto &e : include_map_) g_pattern_spec_free(e.second);
  for (auto &e : exclude_map_) g_pattern_spec_free(e.second);
}

// Splits a comma-separated list and compiles each distinct item once, keyed by its lower-case
// form. Blanks around an item stay part of the pattern. "*.TXT,,*.txt" gives one entry: the first
// item is stored as "*.txt", the empty one is skipped and the third is found already present. An
// item that cannot be used is logged and skipped, and the rest of the list still counts.
void PolicyWrapper::BuildSpecMap(const char *list, SpecMap &map) {
  if (!list || !*list) return;
  gchar **items = g_strsplit(list, ",", -1);
  for (gchar **it = items; it && *it; ++it) {
    const char *item = *it;
    if (!*item) continue;
    if (map.count(item)) continue;
    if (!g_utf8_validate(item, -1, nullptr)) {
      ZORQ_LOG(ZORQ_LOG_CRIT, "Can't convert utf8 string to lower cases.");
      continue;
    }
    gchar *lower = g_utf8_strdown(item, -1);
    if (!lower) {
      ZORQ_LOG(ZORQ_LOG_CRIT, "Can't convert utf8 string to lower cases.");
      continue;
    }
    // Checked again because the test above saw the item as written. Without this check a second
    // pattern would be compiled that emplace does not take over, and nothing would free it.
    if (map.count(lower)) {
      g_free(lower);
      continue;
    }
    GPatternSpec *spec = g_pattern_spec_new(lower);
    if (!spec) {
      ZORQ_LOG(ZORQ_LOG_CRIT, "Can't allocate pattern spec.");
      g_free(lower);
      continue;
    }
    // The map copies the text and takes over the pattern, which the destructor frees.
    map.emplace(lower, spec);
    g_free(lower);
  }
  g_strfreev(items);
}

// An empty map means no restriction, so every name is included; otherwise one matching pattern is
// enough. The name must already be lower-case, since the patterns are.
bool PolicyWrapper::MatchInclusion(const char *name) const {
  if (include_map_.empty()) return true;
  for (const auto &e : include_map_) {
    if (g_pattern_spec_match_string(e.second, name)) {
      ZORQ_LOG(ZORQ_LOG_DEBUG, "filename %s matches inclusion item %s", name, e.first.c_str());
      return true;
    }
  }
  return false;
}

bool PolicyWrapper::MatchExclusion(const char *name) const {
  if (exclude_map_.empty()) return false;
  for (const auto &e : exclude_map_) {
    if (g_pattern_spec_match_string(e.second, name)) {
      ZORQ_LOG(ZORQ_LOG_DEBUG, "filename %s matches exclusion item %s", name, e.first.c_str());
      return true;
    }
  }
  return false;
}

// A name is admitted when it is included and not excluded, so an exclusion wins over an inclusion.
// With includes "*.doc" and excludes "tmp*", "A.DOC" is admitted and "TMP1.doc" is not. Without
// patterns the answer is given before the name is copied or lowered.
bool PolicyWrapper::match(const char *fn) {
  if (EmptyListsCheck()) return true;
  gchar *lower = lower_name(fn);
  if (!lower) return false;  // out of memory: do not cache
  bool admit = MatchInclusion(lower) && !MatchExclusion(lower);
  g_free(lower);
  return admit;
}

extern "C" {

// The digest and the record are complete before the lock is taken, so readers see either the old
// configuration or the new one. When hashing or allocation fails, the earlier configuration stays
// in force.
void scancache_vm_cfg_set(const char *uuid, scancache_type_t type, uint32_t policy, uint32_t tenant, const char *id) {
  std::string key = vm_key(uuid, type);
  unsigned char digest[SCANCACHE_DIGEST_LEN];
  if (!vm_digest(policy, tenant, id, digest)) return;
  scancache_vmconfig_s *cfg = new (std::nothrow) scancache_vmconfig_s;
  if (!cfg) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "can't alloc vmconfig");
    return;
  }
  cfg->refcount = 1;
  cfg->key = key;
  cfg->policy = policy;
  cfg->tenant = tenant;
  memcpy(cfg->digest, digest, sizeof(digest));
  if (zorq_log_enabled(ZORQ_LOG_NOTICE)) {
    char hex[2 * SCANCACHE_DIGEST_LEN + 1];
    hash_binary_to_string(digest, hex, SCANCACHE_DIGEST_LEN, true);
    ZORQ_LOG(ZORQ_LOG_NOTICE, "set config for <%s> type %d policy=%d tenant=%d id=%s->%s\n", key.c_str(), (int)type,
             (int)policy, (int)tenant, id ? id : "", hex);
  }
  VmRegistry &r = vm_registry();
  std::lock_guard<std::mutex> hold(r.mu);
  // A first setting creates the slot with a null pointer, which the unref below ignores. An old
  // record loses only the registry's reference, so callers still holding it can go on reading it.
  scancache_vmconfig_s *&slot = r.map[VmId{uuid ? uuid : "", (int)type}];
  vm_cfg_unref_locked(slot);
  slot = cfg;
}

// Returns null when nothing is set for this uuid and type. Otherwise the caller owns one reference
// and must return it through scancache_vm_cfg_put.
scancache_vmconfig_s *scancache_vm_cfg_get(const char *uuid, scancache_type_t type) {
  if (!uuid) uuid = "";
  VmIdView id{uuid, strlen(uuid), (int)type};
  VmRegistry &r = vm_registry();
  std::lock_guard<std::mutex> hold(r.mu);
  auto it = r.map.find(id);
  if (it == r.map.end() || !it->second) return nullptr;
  ZORQ_LOG(ZORQ_LOG_INFO, "get config for <%s> type %d -> policy=%d", it->second->key.c_str(), (int)type,
           (int)it->second->policy);
  // Counted before the mutex is released; otherwise a concurrent set could delete the record
  // between the search and its use.
  ++it->second->refcount;
  return it->second;
}

void scancache_vm_cfg_put(scancache_vmconfig_s *cfg) {
  if (!cfg) return;
  VmRegistry &r = vm_registry();
  std::lock_guard<std::mutex> hold(r.mu);
  vm_cfg_unref_locked(cfg);
}

void scancache_policy_set(uint32_t tenant, uint32_t policy, uint32_t expiry, int use_usn, const char *includes,
                          const char *excludes) {
  ZORQ_LOG(ZORQ_LOG_NOTICE, "policy set tenant=%d policy=%d expiry=%d use_usn=%d includes=%s excludes=%s", (int)tenant,
           (int)policy, (int)expiry, use_usn, includes ? includes : "", excludes ? excludes : "");
  PolicyRegistry &r = policy_registry();
  std::lock_guard<std::mutex> hold(r.mu);
  scancache_policy_s *&slot = r.map[PolicyKey{tenant, policy}];
  // The slot still points to the old record until the next statement overwrites it, so the mutex
  // has to be held across both.
  policy_unref_locked(slot);
  slot = new (std::nothrow) PolicyWrapper(tenant, policy, includes, excludes, expiry, use_usn);
  // The old policy has already left the slot, so scancache_policy_get now reports none for this
  // pair.
  if (!slot) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "Can't create PolicyWrapper object");
    return;
  }
  slot->refcount = 1;
}

scancache_policy_s *scancache_policy_get(uint32_t tenant, uint32_t policy) {
  scancache_policy_s *p = nullptr;
  {
    PolicyRegistry &r = policy_registry();
    std::lock_guard<std::mutex> hold(r.mu);
    auto it = r.map.find(PolicyKey{tenant, policy});
    if (it != r.map.end() && it->second) {
      p = it->second;
      ++p->refcount;
    }
  }
  ZORQ_LOG(ZORQ_LOG_DEBUG, "get policy tenant_id=%d policy_id=%d -> %s", (int)tenant, (int)policy, p ? "ok" : "none");
  return p;
}

void scancache_policy_put(scancache_policy_s *policy) {
  if (!policy) return;
  PolicyRegistry &r = policy_registry();
  std::lock_guard<std::mutex> hold(r.mu);
  policy_unref_locked(policy);
}

bool scancache_policy_match(scancache_policy_s *policy, const char *fn) {
  if (!policy) return false;
  ZORQ_LOG(ZORQ_LOG_DEBUG, "check %s against policy includes %s excludes %s", fn ? fn : "", policy->includes.c_str(),
           policy->excludes.c_str());
  return policy->match(fn);
}

// Drops the registry's references only; a policy that a caller still holds stays alive until its
// put.
void internal_scancache_policy_reset_for_test(void) {
  PolicyRegistry &r = policy_registry();
  std::lock_guard<std::mutex> hold(r.mu);
  for (auto &e : r.map) policy_unref_locked(e.second);
  r.map.clear();
}

}  // extern "C"
