// The scan cache's two registries: the configuration of each VM for each kind
// of scan (which policy applies, and a digest of the scan settings that goes
// into every key), and the policies (expiry, use of the update sequence
// number, which file names may be cached). Records are immutable once stored
// and reference counted; a new setting builds a new record and swaps it in.
#ifndef ZORQ_SCANCACHE_POLICY_H
#define ZORQ_SCANCACHE_POLICY_H

#include <glib.h>
#include <stdint.h>

#include <map>
#include <string>

#include "scancache.h"

enum { SCANCACHE_DIGEST_LEN = 32 };

struct scancache_vmconfig_s {
  int32_t refcount;  // the registry's own reference, plus one per holder
  std::string key;   // uuid + "/%2d" of the type
  uint32_t policy;
  unsigned char digest[SCANCACHE_DIGEST_LEN];  // SHA-256 of policy, tenant, id text
  uint32_t tenant;
};

struct scancache_policy_s {
  virtual bool match(const char *fn) = 0;
  virtual ~scancache_policy_s() = default;

  bool use_usn() const { return (flags & kUseUsn) != 0; }

  int32_t refcount = 0;
  uint32_t tenant = 0;
  uint32_t policy = 0;
  std::string includes;  // as received
  std::string excludes;  // as received
  uint32_t expiry = 0;   // seconds
  uint32_t flags = 0;    // kUseUsn: the word's most significant bit
  static constexpr uint32_t kUseUsn = 0x80000000u;
};

class PolicyWrapper : public scancache_policy_s {
 public:
  PolicyWrapper(uint32_t tenant, uint32_t policy, const char *includes, const char *excludes, uint32_t expiry,
                int use_usn);
  ~PolicyWrapper() override;
  bool match(const char *fn) override;

  using SpecMap = std::map<std::string, GPatternSpec *>;
  static void BuildSpecMap(const char *list, SpecMap &map);
  bool EmptyListsCheck() const { return include_map_.empty() && exclude_map_.empty(); }
  bool MatchInclusion(const char *name) const;
  bool MatchExclusion(const char *name) const;

  PolicyWrapper(const PolicyWrapper &) = delete;
  PolicyWrapper &operator=(const PolicyWrapper &) = delete;

 private:
  SpecMap include_map_;
  SpecMap exclude_map_;
};

struct PolicyKey {
  uint32_t tenant;
  uint32_t policy;
  bool operator<(const PolicyKey &o) const { return tenant != o.tenant ? tenant < o.tenant : policy < o.policy; }
};

extern "C" {
scancache_vmconfig_s *scancache_vm_cfg_get(const char *uuid, scancache_type_t type);
void scancache_vm_cfg_put(scancache_vmconfig_s *cfg);

scancache_policy_s *scancache_policy_get(uint32_t tenant, uint32_t policy);
void scancache_policy_put(scancache_policy_s *policy);
bool scancache_policy_match(scancache_policy_s *policy, const char *fn);

void internal_scancache_policy_reset_for_test(void);
}

#endif
