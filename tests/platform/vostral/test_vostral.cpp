/*
 * Checks how query_copy_file remembers a directory and a content digest: the first query misses,
 * later ones hit under the same name, and one query reports expiry when the time to live has
 * passed. Queries that matter to this cycle go through ask, which returns the code and name
 * together. The entries and the clock are shared state, so the fixture resets them around each
 * test and starts the clock at 1000.
 */
#include "vostral.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "vostral_testing.h"

namespace {

struct Answer {
  unsigned code;
  std::string name;
};

// The digest is one byte repeated 20 times and the path digest is fixed, so dir and digest_byte
// tell entries apart. size goes in as the buffer's capacity and comes back as the name's length
// without its NUL, hence at most 63 of 64.
Answer ask(const char *dir, uint8_t digest_byte, unsigned ttl = 100) {
  unsigned char file[20], path[20];
  memset(file, digest_byte, sizeof file);
  memset(path, 0x11, sizeof path);
  char name[64] = "untouched";
  unsigned size = sizeof name;
  unsigned code = query_copy_file(dir, file, path, 2, "EICAR_TEST_FILE", ttl, &size, name);
  if (code == VOSTRAL_HIT || code == VOSTRAL_EXPIRED || code == VOSTRAL_MISS) {
    EXPECT_EQ(size, strlen(name));
    EXPECT_LE(size, 63u);
  }
  return Answer{code, name};
}

class Vostral : public ::testing::Test {
 protected:
  void SetUp() override {
    vostral_testing::Reset();
    vostral_testing::SetNow(1000);
  }
  void TearDown() override { vostral_testing::Reset(); }
};

TEST_F(Vostral, MissThenHitThenExpiryOnTheClock) {
  Answer miss = ask("../guests/g1/quarantined/", 0xAB);
  EXPECT_EQ(miss.code, VOSTRAL_MISS);
  const std::string digest_hex = "abababababababababababababababababababab";
  EXPECT_EQ(miss.name.substr(0, 40), digest_hex);  // named after the content

  // Made at 1000 with a life of 100, the entry still hits at 1099 and expires at exactly 1100.
  vostral_testing::SetNow(1099);
  Answer hit = ask("../guests/g1/quarantined/", 0xAB);
  EXPECT_EQ(hit.code, static_cast<unsigned>(VOSTRAL_HIT));
  EXPECT_EQ(hit.name, miss.name);

  vostral_testing::SetNow(1100);  // the time to live has run out
  Answer expired = ask("../guests/g1/quarantined/", 0xAB);
  EXPECT_EQ(expired.code, static_cast<unsigned>(VOSTRAL_EXPIRED));
  EXPECT_EQ(expired.name, miss.name);
  // Reported once, the entry starts its time again.
  EXPECT_EQ(ask("../guests/g1/quarantined/", 0xAB).code, static_cast<unsigned>(VOSTRAL_HIT));

  // Another directory or another content is another entry.
  Answer other_dir = ask("../guests/g2/quarantined/", 0xAB);
  EXPECT_EQ(other_dir.code, VOSTRAL_MISS);
  EXPECT_EQ(ask("../guests/g1/quarantined/", 0xCD).code, VOSTRAL_MISS);

  std::vector<std::string> calls = vostral_testing::Calls();
  ASSERT_EQ(calls.size(), 6u);
  // Index 1 is the hit, the second of the six queries.
  EXPECT_EQ(calls[1], "query_copy_file dir=../guests/g1/quarantined/ sha1=" + digest_hex +
                          " level=2 virus=EICAR_TEST_FILE ttl=100 = 0x20000002 name=" + miss.name);
}

TEST_F(Vostral, ForcedAnswersAndBadArgumentsTouchNoEntry) {
  vostral_testing::ForceAnswer(0xE0000009u);
  EXPECT_EQ(ask("d/", 1).code, 0xE0000009u);
  EXPECT_EQ(ask("d/", 1).code, VOSTRAL_MISS);  // the forced answer made no entry

  unsigned char digest[20] = {};
  char name[64];
  unsigned size = sizeof name;
  EXPECT_EQ(query_copy_file(nullptr, digest, digest, 0, "v", 1, &size, name), VOSTRAL_ERR_PARAM);
  EXPECT_EQ(query_copy_file("d/", nullptr, digest, 0, "v", 1, &size, name), VOSTRAL_ERR_PARAM);
  size = 8;
  EXPECT_EQ(query_copy_file("d/", digest, digest, 0, "v", 1, &size, name), VOSTRAL_ERR_SIZE);
  // Restored after the refused call. The miss that follows shows that the refused calls stored
  // nothing for this directory and digest.
  size = sizeof name;
  EXPECT_EQ(query_copy_file("d/", digest, digest, 0, "v", 1, &size, name), VOSTRAL_MISS);
}

}  // namespace
