/*
 * Checks which file names a scan cache policy admits, what a policy stores, and what happens when
 * a registered policy or VM configuration is replaced. The match tests build PolicyWrapper objects
 * directly, while the registry tests go through set, get and put. A pointer from get is a held
 * copy: a later set leaves it as it was, and the holder must put it back.
 */
#include <gtest/gtest.h>

#include <string>

#include "scancache_policy.h"

namespace {

// Exclusion beats inclusion: /TMP/B.exe fits the include list but *tmp* refuses it. An empty or
// null include list admits whatever is not excluded.
TEST(ScancachePolicy, MatchTable) {
  struct {
    const char *includes;
    const char *excludes;
    const char *fn;
    bool admit;
  } cases[] = {
      // Patterns and names are both lower-cased.
      {"*.EXE,*.dll", "", "C:/Program Files/B.exe", true},
      {"*.EXE,*.dll", "", "lib/SYSTEM.DLL", true},
      {"*.EXE,*.dll", "", "notes.txt", false},
      {"*.EXE,*.dll", "*tmp*", "/TMP/B.exe", false},
      {"*.EXE,*.dll", "*tmp*", "/opt/B.exe", true},
      {"", "", "anything", true},
      {nullptr, nullptr, "anything", true},
      {"", "*.log", "app.log", false},
      {"", "*.log", "app.txt", true},
      {",,*.exe,", "", "a.exe", true},   // empty items skipped
      {" *.exe", "", "a.exe", false},    // blanks are kept
      {"?.exe", "", "\xc3\x84.EXE", true},  // '?' is one character, not one byte
      // A name that is not valid UTF-8 is still held to both lists.
      {"*.exe", "*tmp*", "/TMP/\xff\xfe.EXE", false},
      {"*.exe", "", "/opt/\xff.EXE", true},
      {"*.exe", "", "/opt/\xff.txt", false},
      {"", "*tmp*", "/TMP/\xc3", false},  // truncated sequence at the very end
  };
  for (auto &c : cases) {
    PolicyWrapper p(1, 2, c.includes, c.excludes, 60, 0);
    EXPECT_EQ(scancache_policy_match(&p, c.fn), c.admit)
        << "includes=" << (c.includes ? c.includes : "(none)") << " excludes=" << (c.excludes ? c.excludes : "(none)")
        << " fn=" << c.fn;
  }
}

TEST(ScancachePolicy, StoredFields) {
  // The last argument is read as bits: 3 has bit 0 set and 2 has not, so only the first policy
  // uses the USN.
  PolicyWrapper set(1, 2, nullptr, "*.log", 30, 3);
  EXPECT_TRUE(set.use_usn());
  EXPECT_EQ(set.includes, "");
  EXPECT_EQ(set.excludes, "*.log");
  EXPECT_EQ(set.expiry, 30u);
  PolicyWrapper clear(1, 2, "", "", 30, 2);
  EXPECT_FALSE(clear.use_usn());
  // Patterns that cannot be lower-cased are skipped, not matched as garbage.
  PolicyWrapper bad(1, 2, "\xff*", "", 30, 0);
  // With its single include pattern dropped, the policy counts as having two empty lists.
  EXPECT_TRUE(bad.EmptyListsCheck());
}

TEST(ScancachePolicy, RegistryReplacesAndKeepsHeldCopies) {
  scancache_policy_set(5, 9, 60, 0, "*.exe", "");
  scancache_policy_s *held = scancache_policy_get(5, 9);
  ASSERT_NE(held, nullptr);
  scancache_policy_set(5, 9, 120, 1, "*.dll", "");
  scancache_policy_s *now = scancache_policy_get(5, 9);
  ASSERT_NE(now, nullptr);
  // Both copies are alive here, so their addresses must differ. Had held been put back first, its
  // memory could have been reused.
  EXPECT_NE(held, now);
  // The holder's view stays as it was until it puts it back.
  EXPECT_EQ(held->expiry, 60u);
  EXPECT_TRUE(scancache_policy_match(held, "a.exe"));
  EXPECT_EQ(now->expiry, 120u);
  EXPECT_TRUE(now->use_usn());
  scancache_policy_put(held);
  scancache_policy_put(now);
  scancache_policy_put(nullptr);

  // Each of these pairs shares one number with the stored 5 and 9, so the lookup has to compare
  // both.
  EXPECT_EQ(scancache_policy_get(5, 10), nullptr);
  EXPECT_EQ(scancache_policy_get(6, 9), nullptr);
  // A null policy refuses the name, unlike a policy with empty lists, which admits it.
  EXPECT_FALSE(scancache_policy_match(nullptr, "a.exe"));

  internal_scancache_policy_reset_for_test();
  EXPECT_EQ(scancache_policy_get(5, 9), nullptr);
}

TEST(ScancacheVmConfig, OneKeyPerTypeAndHeldCopiesSurviveReplacement) {
  // All five are written before any is read, so two types sharing a key would show the later
  // policy number.
  for (int t = 0; t <= 4; ++t)
    scancache_vm_cfg_set("vm-1", static_cast<scancache_type_t>(t), 100 + t, 7, "cfg");
  for (int t = 0; t <= 4; ++t) {
    scancache_vmconfig_s *c = scancache_vm_cfg_get("vm-1", static_cast<scancache_type_t>(t));
    ASSERT_NE(c, nullptr) << t;
    // The key has a blank after the slash: type 0 gives "vm-1/ 0".
    EXPECT_EQ(c->key, "vm-1/ " + std::to_string(t));
    EXPECT_EQ(c->policy, 100u + t);
    EXPECT_EQ(c->tenant, 7u);
    scancache_vm_cfg_put(c);
  }
  EXPECT_EQ(scancache_vm_cfg_get("vm-2", SCANCACHE_TYPE_AM), nullptr);

  scancache_vmconfig_s *held = scancache_vm_cfg_get("vm-1", SCANCACHE_TYPE_AM);
  scancache_vm_cfg_set("vm-1", SCANCACHE_TYPE_AM, 300, 7, "other");
  scancache_vmconfig_s *now = scancache_vm_cfg_get("vm-1", SCANCACHE_TYPE_AM);
  EXPECT_EQ(held->policy, 100u);
  EXPECT_EQ(now->policy, 300u);
  EXPECT_NE(0, memcmp(held->digest, now->digest, SCANCACHE_DIGEST_LEN));
  scancache_vm_cfg_put(held);
  scancache_vm_cfg_put(now);
}

}  // namespace
