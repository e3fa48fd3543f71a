// The inventory engine stand-in: its callbacks, its result and its counters.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "zdinveng.h"
#include "zdinveng_testing.h"
#include "zorq_test_support.h"

namespace {

std::vector<std::string> order;
// What the callbacks return, set by the test before each query; zero lets the query go on.
int hash_rc = 0, type_rc = 0;
int hash(metadata_input_s *, metadata_output_s *, void *ud) {
  // The cast needs the user data given to zdinv_query to be a C string; the "hash:ud" entry shows
  // that it arrived unchanged.
  order.push_back("hash:" + std::string(static_cast<const char *>(ud)));
  return hash_rc;
}
int type(metadata_input_s *, metadata_output_s *, void *) {
  order.push_back("type");
  return type_rc;
}
const zdinv_init_record rec = {hash, type, ~0ull};

TEST(ZdInvEng, QueryRunsBothHelpersAndAnswersTheFirstFailure) {
  zdinv_testing::Reset();
  char ud[] = "ud";
  EXPECT_LT(zdinv_query(nullptr, nullptr, ud), 0);  // before init
  ASSERT_EQ(zdinv_init(&rec), 0);
  struct Case {
    int h, t, rc;
    std::vector<std::string> calls;
  };
  // Row two has hash answer 3, so type must not run and 3 comes back. In row three hash answers 0,
  // type runs, and its 2 is the result.
  const Case cases[] = {{0, 0, 0, {"hash:ud", "type"}}, {3, 0, 3, {"hash:ud"}}, {0, 2, 2, {"hash:ud", "type"}}};
  for (const Case &c : cases) {
    order.clear();
    hash_rc = c.h;
    type_rc = c.t;
    EXPECT_EQ(zdinv_query(nullptr, nullptr, ud), c.rc);
    EXPECT_EQ(order, c.calls);
  }
  unsigned char buf[ZDINV_METRICS_SIZE];
  uint32_t len = 0;
  ASSERT_EQ(zdinv_get_metrics(buf, sizeof(buf), &len), 0);
  EXPECT_EQ(len, 192u);
  EXPECT_STREQ(reinterpret_cast<char *>(buf), "zdinveng 1.0.7");
  uint64_t queries;
  // Copied out because a byte buffer need not be aligned for a uint64_t. The count is 3, one for
  // each table row: the query refused before init is not in it.
  memcpy(&queries, buf + 32, 8);
  EXPECT_EQ(queries, 3u);
  ASSERT_EQ(zdinv_deinit(), 0);
  EXPECT_LT(zdinv_query(nullptr, nullptr, ud), 0);  // after deinit
  EXPECT_LT(zdinv_get_metrics(buf, sizeof(buf), &len), 0);
}

TEST(ZdInvEng, FailuresFromTheEnvironmentAndTheRecord) {
  zdinv_testing::Reset();
  TempDir dir;
  std::string record = dir.Path("calls");
  setenv("ZD_ZDINV_RECORD", record.c_str(), 1);
  setenv("ZD_ZDINV_FAIL", "init:-5,deinit:-2", 1);
  EXPECT_EQ(zdinv_init(&rec), -5);
  unsetenv("ZD_ZDINV_FAIL");
  zdinv_testing::Reset();
  ASSERT_EQ(zdinv_init(&rec), 0);
  zdinv_testing::FailCall("deinit", -2);
  EXPECT_EQ(zdinv_deinit(), -2);
  unsetenv("ZD_ZDINV_RECORD");
  // A call is recorded even when it fails: the first init answered -5 and the deinit -2, yet both
  // have their line.
  EXPECT_EQ(ReadFile(record), "init\ninit\ndeinit\n");
  EXPECT_EQ(zdinv_testing::ExportedEnable(), -1);  // no module in this process
  zdinv_testing::Reset();
}

}  // namespace
