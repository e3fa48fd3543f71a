// Scan control's argument string: which values it takes and what it logs.
#include <gtest/gtest.h>

#include <string>

#include "scanctrl.h"
#include "zorq_test_support.h"

namespace {

// Parsed values land in global variables, so each test starts from the defaults and restores them
// afterwards; otherwise a value set here would leak into other tests. The tests call parse_arg and
// then read the globals or the captured log lines.
class Args : public ::testing::Test {
 protected:
  void SetUp() override { scanctrl_args_reset(); }
  void TearDown() override { scanctrl_args_reset(); }
};

// Points to the global that the argument should change, so one loop can check different keys.
struct ArgCase {
  const char *args;
  int32_t *value;
  int32_t expected;
};

TEST_F(Args, ValuesAndRanges) {
  // A number outside the range falls back to the default: 8 for max_objs with 0, 9 or -3, and 0
  // for xelo_ipresolve_mode with 3 or -1. Text is read up to the first character that is no digit,
  // so "12abc" gives 12 and "junk" gives 0. Unknown keys and empty places between commas are
  // skipped.
  const ArgCase cases[] = {
      {"max_objs=0", &sctrl_max_objs, 8},
      {"max_objs=9", &sctrl_max_objs, 8},
      {"max_objs=1", &sctrl_max_objs, 1},
      {"max_objs=-3", &sctrl_max_objs, 8},
      {"xelo_ipresolve_mode=3", &sctrl_xelo_ipresolve_mode, 0},
      {"xelo_ipresolve_mode=2", &sctrl_xelo_ipresolve_mode, 2},
      {"xelo_ipresolve_mode=-1", &sctrl_xelo_ipresolve_mode, 0},
      {"virus_info_count=junk", &sctrl_virus_info_count, 0},
      {"virus_info_count=12abc", &sctrl_virus_info_count, 12},
      {"Virus_info_count=5", &sctrl_virus_info_count, 0x7FFFFFFF},  // keys are case-sensitive
      {"unknown=1,audit_performance=4", &sctrl_audit_performance, 4},
      {"a=1,,audit_performance=2", &sctrl_audit_performance, 2},
      {",audit_performance=3", &sctrl_audit_performance, 3},
  };
  for (const ArgCase &c : cases) {
    // Without this a row could pass on a value left by the row before.
    scanctrl_args_reset();
    parse_arg(c.args);
    EXPECT_EQ(*c.value, c.expected) << c.args;
  }
}

TEST_F(Args, ParsingStopsAtAPairWithoutKeyOrValue) {
  // No equals sign, no value, and no key. Each ends the parsing: the pair before it counts, and
  // the valid pair after it is not read.
  const char *cases[] = {"virus_info_count=5,error_info_count,object_info_count=6",
                         "virus_info_count=5,error_info_count=,object_info_count=6",
                         "virus_info_count=5,=7,object_info_count=6"};
  for (const char *args : cases) {
    scanctrl_args_reset();
    parse_arg(args);
    EXPECT_EQ(sctrl_virus_info_count, 5) << args;
    EXPECT_EQ(sctrl_error_info_count, 0x7FFFFFFF) << args;
    EXPECT_EQ(sctrl_object_info_count, 0x7FFFFFFF) << args;
  }
}

TEST_F(Args, OnlyTheFirst511CharactersCount) {
  // A value ending at character 511 is read whole; one character further
  // its last digit is cut.
  std::string pad(511 - std::string(",virus_info_count=12").size(), 'x');
  // The tail is 20 characters long, so the pad has 491; two of them give way to "k=" and the total
  // is 511.
  std::string at511 = "k=" + pad.substr(2) + ",virus_info_count=12";
  ASSERT_EQ(at511.size(), 511u);
  parse_arg(at511.c_str());
  EXPECT_EQ(sctrl_virus_info_count, 12);
  scanctrl_args_reset();
  // One pad character more moves the final 2 to place 512, where it is dropped, and the value
  // reads as 1.
  std::string at512 = "k=" + pad.substr(1) + ",virus_info_count=12";
  ASSERT_EQ(at512.size(), 512u);
  parse_arg(at512.c_str());
  EXPECT_EQ(sctrl_virus_info_count, 1);
}

TEST_F(Args, NullChangesAndLogsNothing) {
  parse_arg("audit_performance=7");
  LogCapture log;
  parse_arg(nullptr);
  EXPECT_EQ(sctrl_audit_performance, 7);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(Args, OneLinePerKeyWithTheNamedExceptions) {
  LogCapture log;
  parse_arg(
      "extract_file_ratio=-1,debug_kvdt=1,suspicious_trigger_type=-2,xdr_wave_fields_enabled=3,"
      "process_chain_info_size_threshold_kb=-1,mmap_threshold=17");
  EXPECT_TRUE(log.HasMessage("extract_file_radio=-1"));
  EXPECT_FALSE(log.Has("extract_file_ratio="));
  EXPECT_TRUE(log.HasMessage("sctrl_debug_kvdt=1"));
  // Logged as unsigned: -2 appears as 4294967296 - 2.
  EXPECT_TRUE(log.HasMessage("suspicious_trigger_type=4294967294"));
  EXPECT_TRUE(log.HasMessage("xdr_wave_fields_enabled_level=3"));
  EXPECT_TRUE(log.HasMessage("process_chain_info_size_threshold_kb=4294967295"));
  EXPECT_TRUE(log.HasMessage("mmap_threshold=17"));
  // Not among the arguments above: keys that were not given are logged too, with their current
  // value.
  EXPECT_TRUE(log.HasMessage("nqapix_telemetry_thread_count=3"));
  EXPECT_FALSE(log.Has("max_objs"));
  // 24 keys logged, in the table's order: the first and the last.
  auto m = log.Messages();
  ASSERT_EQ(m.size(), 24u);
  EXPECT_EQ(m.front(), "mmap_threshold=17");
  EXPECT_EQ(m.back(), "process_chain_info_size_threshold_kb=4294967295");
}

}  // namespace
