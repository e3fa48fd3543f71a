/*
 * Checks how zd_am turns its command line, its option strings and its ini file into process-wide
 * settings. Each table-driven test resets those settings, feeds one input to the parser and then
 * reads the globals, the return value or the captured log. A return of -1 means that start-up may
 * go on, while 0 or 1 is the status to end with. Because the settings and the states object
 * outlive a single test, the fixture resets the former around every test, and a test that
 * redirects the states file puts its path back.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "zd_am_main.h"
#include "zd_am_testing.h"
#include "zorq_event.h"
#include "zorq_log.h"
#include "zorq_prefix.h"
#include "zorq_states.h"
#include "zorq_test_support.h"

namespace {

// With a null buffer getcwd allocates the result itself, so it is freed here once copied. A
// failure gives an empty string.
std::string Cwd() {
  char *cwd = getcwd(nullptr, 0);
  std::string s = cwd ? cwd : "";
  free(cwd);
  return s;
}

// Runs the command-line parser on a list of arguments (the program name
// comes first).
int parse(std::vector<std::string> args) {
  // The name goes in before any pointer is taken, since an insertion moves the strings and would
  // leave earlier pointers dangling.
  args.insert(args.begin(), "zd_am");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(&a[0]);
  // The closing null is the usual end of an argv and is not counted: the count passed is
  // args.size().
  argv.push_back(nullptr);
  return zd_am_parse_command_line(static_cast<int>(args.size()), argv.data());
}

class Options : public ::testing::Test {
 protected:
  // The reset comes both before and after, so a test neither inherits settings nor leaves its own
  // to tests outside this fixture.
  void SetUp() override { zd_am_settings_reset(); }
  void TearDown() override { zd_am_settings_reset(); }
  std::string WriteFile(const std::string &name, const std::string &text) {
    std::string path = dir_ + "/" + name;
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return path;
  }
  TempDir tmp_;
  // Must stay declared after tmp_: members are initialised in declaration order, and this one
  // copies the path of the directory made there.
  const std::string dir_ = tmp_.path;
};

// A level of n sets the n lowest bits, so 3 gives 7 and 5 gives 0x1f. Levels below 0 count as 0,
// and from 8 upwards the mask stays at 255.
TEST(DebugLevel, MaskFollowsLevel) {
  const struct {
    int level, mask;
  } cases[] = {{-1, 0}, {0, 0}, {1, 1}, {3, 7}, {5, 0x1f}, {7, 127}, {8, 255}, {9, 255}, {100, 255}};
  for (const auto &c : cases) EXPECT_EQ(zd_am_level_to_mask(c.level), c.mask) << c.level;
}

// The expectations are functions rather than values because the globals must be read after the
// parse, not while the table is built. Numbers out of range are pulled to the nearest limit (-c
// 5000 becomes 1000), except for -q, where 0 or less gives the default of 10000.
TEST_F(Options, CommandLineSettings) {
  const struct {
    std::vector<std::string> args;
    std::function<bool()> holds;
    const char *what;
  } cases[] = {
      {{"-v", "9"}, [] { return zorq_log_mask == 255; }, "-v 9"},
      {{"-v", "0"}, [] { return zorq_log_mask == 0; }, "-v 0"},
      {{"-v", "-1"}, [] { return zorq_log_mask == 0; }, "-v -1"},
      {{"-v", "3"}, [] { return zorq_log_mask == 7; }, "-v 3"},
      {{"-v", "loud"}, [] { return zd_am_debug_level == 0 && zorq_log_mask == 0; }, "-v text"},
      {{"-c", "1"}, [] { return zorq_log_file_count == 2; }, "-c 1"},
      {{"-c", "5000"}, [] { return zorq_log_file_count == 1000; }, "-c 5000"},
      {{"-c", "0x10"}, [] { return zorq_log_file_count == 16; }, "-c hex"},
      {{"-M", "0"}, [] { return zorq_log_file_MB == 1; }, "-M 0"},
      {{"-M", "200"}, [] { return zorq_log_file_MB == 100; }, "-M 200"},
      {{"-q", "0"}, [] { return zorq_log_queue_size == 10000; }, "-q 0"},
      {{"-q", "-5"}, [] { return zorq_log_queue_size == 10000; }, "-q -5"},
      {{"-q", "200"}, [] { return zorq_log_queue_size == 200; }, "-q 200"},
      {{"-q", "010"}, [] { return zorq_log_queue_size == 10; }, "-q is decimal"},
      {{"-P", "0x10"}, [] { return zorq_running_platform == 16; }, "-P hex"},
      {{"-P", "010"}, [] { return zorq_running_platform == 8; }, "-P octal"},
      {{"-L", "4096"}, [] { return zorq_mem_limit == 4096; }, "-L"},
      {{"-V"}, [] { return zd_am_exit_timeout == 20 && zorq_running_on_zdva == 1; }, "-V"},
      {{"-R"}, [] { return zorq_rthook_support == 1; }, "-R"},
      {{"-F"}, [] { return zd_am_fips_requested; }, "-F"},
      {{"-n"}, [] { return !zd_am_run_as_daemon; }, "-n"},
      {{"-f", "/x/y.ini"}, [] { return std::string(zorq_ini_file) == "/x/y.ini"; }, "-f takes its argument"},
      // Read after the change into the working directory: kept absolute.
      {{"-f", "y.ini"}, [] { return std::string(zorq_ini_file) == Cwd() + "/y.ini"; }, "-f relative"},
      {{"-g", "/logs"}, [] { return zorq_log_path && std::string(zorq_log_path) == "/logs"; }, "-g"},
      {{"-o", "zorq_max_event=0,debug_level=7"}, [] { return zorq_max_event == 0 && zorq_log_mask == 127; }, "-o"},
      {{"-v", "2", "-o", "debug_level=4", "-v", "6"}, [] { return zd_am_debug_level == 6; }, "in order"},
  };
  for (const auto &c : cases) {
    // Without this a case could pass on what an earlier one left: "-v -1" expects the same mask of
    // 0 that "-v 0" has just set.
    zd_am_settings_reset();
    EXPECT_EQ(parse(c.args), -1) << c.what;
    EXPECT_TRUE(c.holds()) << c.what;
  }
}

TEST_F(Options, ClampsWarn) {
  // Has to exist before the parse, as the warnings are written while the options are read.
  LogCapture log;
  EXPECT_EQ(parse({"-c", "1", "-M", "200"}), -1);
  EXPECT_TRUE(
      log.Has("zorq_log_file_count set too low or out of bounds, has been reset to the minimum log file count"));
  EXPECT_TRUE(log.Has("zorq_log_file_MB set too high, has been reset to the maximum log file MB"));
  EXPECT_TRUE(log.Has("log_count_check")) << "the function name is part of the line";
}

TEST_F(Options, EndingOptions) {
  // Usage and unknown or incomplete options end with 0; so does -s, whatever
  // its argument and even when the states file cannot be mapped.
  const std::vector<std::vector<std::string>> zero = {{"-h"}, {"-x"}, {"-v"}, {"-s", "anything"}};
  // No file can be created below a directory that does not exist, so the mapping fails for the -s
  // case.
  ZORQStates::GetInstance()->SetFilePath("/nonexistent-dir/zd_am.shm");
  for (const auto &args : zero) EXPECT_EQ(parse(args), 0) << args[0];
  ZORQStates::GetInstance()->SetFilePath(ZORQPrefix::GetInstance()->GetLinuxSHMPath());

  // -s before -d: the default working directory.
  ZORQStates::GetInstance()->SetFilePath(dir_ + "/states.shm");
  // Options act in the order given: -s stores the working directory known at that moment, so a -d
  // behind it comes too late. With the two swapped, below, dir_ is stored.
  EXPECT_EQ(parse({"-s", "x", "-d", dir_}), 0);
  EXPECT_EQ(ZORQStates::GetInstance()->GetWorkingFolder(), ZORQPrefix::GetInstance()->GetWorkDir());
  EXPECT_EQ(parse({"-d", dir_, "-s", "x"}), 0);
  EXPECT_EQ(ZORQStates::GetInstance()->GetWorkingFolder(), dir_);
  ZORQStates::GetInstance()->SetFilePath(ZORQPrefix::GetInstance()->GetLinuxSHMPath());
}

TEST_F(Options, WorkingDirectory) {
  std::string fresh = dir_ + "/new";
  EXPECT_EQ(parse({"-d", fresh}), -1);
  struct stat st;
  // Asserted rather than expected, because st holds nothing usable when stat fails.
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(zd_am_workdir, fresh);

  // A directory that cannot be made or written ends with 1.
  std::string file = WriteFile("plain", "x");
  testing::internal::CaptureStdout();
  // The parent of "sub" is a regular file, so the directory cannot be made by any user, root
  // included. A mere lack of permission would not stop root.
  EXPECT_EQ(parse({"-d", file + "/sub"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "fail to write directory " + file + "/sub, exit.\n");
}

// Pairs are read from left to right, and the first malformed piece ends the reading while the
// pairs before it stand. In ",zorq_log_file_MB=0" the empty first piece ends it, so the size keeps
// its default of 10 instead of being raised to the minimum of 1.
TEST_F(Options, OptionString) {
  const struct {
    const char *text;
    std::function<bool()> holds;
  } cases[] = {
      {"zorq_max_event=0,debug_level=7", [] { return zorq_max_event == 0 && zorq_log_mask == 127; }},
      // Unknown a is skipped, b lacks a value: c is never read.
      {"a=1,zorq_max_event=7,b,zorq_mem_limit=3", [] { return zorq_max_event == 7 && zorq_mem_limit != 3; }},
      {"=5,zorq_max_event=9", [] { return zorq_max_event != 9; }},
      // An empty piece or a doubled "=" ends the string as well.
      {",,zorq_max_event=9", [] { return zorq_max_event != 9; }},
      {",zorq_log_file_MB=0", [] { return zorq_log_file_MB == 10; }},
      {"zorq_max_event==9,zorq_mem_limit=3", [] { return zorq_max_event != 9 && zorq_mem_limit != 3; }},
      {"zorq_thread_pool_mode=5", [] { return zorq_thread_pool_mode_ini == 0; }},
      {"zorq_thread_pool_mode=2", [] { return zorq_thread_pool_mode_ini == 2; }},
      {"zorq_core_file_count=-3", [] { return zorq_core_file_count == 0; }},
      {"zorq_bt_file_count=50", [] { return zorq_bt_file_count == 10; }},
      {"zorq_gdb_bt_file_count=0x4", [] { return zorq_gdb_bt_file_count == 4; }},
      {"zorq_exit_timeout=0", [] { return zd_am_exit_timeout == 0; }},
      {"zorq_log_file_count=1,zorq_log_file_MB=101",
       [] { return zorq_log_file_count == 2 && zorq_log_file_MB == 100; }},
      {"zorq_sync_process_tp_cnt=3,zorq_sync_file_tp_cnt=4,zorq_async_common_tp_cnt=5",
       [] { return zorq_sync_process_tp_cnt == 3 && zorq_sync_file_tp_cnt == 4 && zorq_async_common_tp_cnt == 5; }},
      {"zorq_mem_limit=12\n", [] { return zorq_mem_limit == 12; }},
  };
  for (const auto &c : cases) {
    zd_am_settings_reset();
    zd_am_parse_option_string(c.text);
    EXPECT_TRUE(c.holds()) << c.text;
  }
  zd_am_parse_option_string(nullptr);  // nothing happens

  // Only the first 511 characters count: a pair cut there has no value.
  std::string pad;
  while (pad.size() < 495) pad += "x=1,";
  zd_am_settings_reset();
  zd_am_parse_option_string((pad + "zorq_max_event=1234").c_str());
  EXPECT_EQ(pad.size() + strlen("zorq_max_event=1234") > 511, true);
  EXPECT_NE(zorq_max_event, 1234);
  // 480 is a multiple of 4, so the padding still ends in a comma. With the 19 characters of the
  // pair the string is 499 long and is read whole.
  std::string shortpad = pad.substr(0, 480);
  zd_am_parse_option_string((shortpad + "zorq_max_event=1234").c_str());
  EXPECT_EQ(zorq_max_event, 1234);
}

// A negative limit would drop every droppable event: the default instead.
TEST_F(Options, NegativeMaxEventIsTheDefaultWithAWarning) {
  // Read right after the reset in SetUp, so it holds the default.
  const int fallback = zorq_max_event;
  const struct {
    const char *text;
    int want;
    bool warned;
  } cases[] = {{"zorq_max_event=-1", fallback, true},
               {"zorq_max_event=0x80000000", fallback, true},
               {"zorq_max_event=0", 0, false},
               {"zorq_max_event=7", 7, false}};
  for (const auto &c : cases) {
    zd_am_settings_reset();
    // A new capture for each case: a warning from an earlier case must not be found in one that
    // expects none.
    LogCapture log;
    zd_am_parse_option_string(c.text);
    EXPECT_EQ(zorq_max_event, c.want) << c.text;
    EXPECT_EQ(log.Has("has been reset to the default 5000"), c.warned) << c.text;
  }
}

// A pool without threads would hold its events for ever; one of more than
// 256 would start them all at once (the mode-2 pools are exclusive).
TEST_F(Options, PoolSizesAreKeptWithinOneAnd256WithAWarning) {
  // 4294967295 is -1 when taken as a 32-bit int, which is why it ends at the minimum of 1 and not
  // at the maximum of 256.
  struct Case {
    const char *value;
    int want;
    const char *warning;  // none when the value stands
  } cases[] = {
      {"0", 1, "set too low or out of bounds, has been reset to the minimum thread count 1"},
      {"-5", 1, "set too low or out of bounds, has been reset to the minimum thread count 1"},
      {"1", 1, nullptr},
      {"256", 256, nullptr},
      {"257", 256, "set too high, has been reset to the maximum thread count 256"},
      {"100000", 256, "set too high, has been reset to the maximum thread count 256"},
      {"4294967295", 1, "set too low or out of bounds, has been reset to the minimum thread count 1"},
  };
  for (const Case &c : cases) {
    zd_am_settings_reset();
    LogCapture log;
    // All three pools get the same value in one string, so each bound is checked on every pool and
    // a value out of range must warn three times.
    std::string text = std::string("zorq_sync_process_tp_cnt=") + c.value + ",zorq_sync_file_tp_cnt=" + c.value +
                       ",zorq_async_common_tp_cnt=" + c.value;
    zd_am_parse_option_string(text.c_str());
    EXPECT_EQ(zorq_sync_process_tp_cnt, c.want) << c.value;
    EXPECT_EQ(zorq_sync_file_tp_cnt, c.want) << c.value;
    EXPECT_EQ(zorq_async_common_tp_cnt, c.want) << c.value;
    if (!c.warning) {
      EXPECT_EQ(log.Count("has been reset to the"), 0u) << c.value;
      // The checks below need a warning text: a null pointer must not reach the string built from
      // it.
      continue;
    }
    EXPECT_EQ(log.Count(c.warning), 3u) << c.value;
    EXPECT_TRUE(log.Has(std::string("[zd_am/4] | zorq_async_common_tp_cnt ") + c.warning)) << c.value;
  }
}

// The file's values differ from those of the options, so the winner shows: -v 3 alone would give a
// mask of 7 and -V a timeout of 20. The lines in between, an empty "main=" among them, do not stop
// the reading, as the last line still takes effect.
TEST_F(Options, IniFileMainLinesWinOverOptions) {
  std::string ini = WriteFile("zd_am.ini",
                              "main=zorq_max_event=0,debug_level=7\n"
                              "/opt/zd_agent/lib/libzorq_x.so=key=value\n"
                              "no equals sign here\n"
                              "main=\n"
                              "main=zorq_exit_timeout=2\n");
  EXPECT_EQ(parse({"-v", "3", "-V", "-f", ini}), -1);
  // Parsing only notes the path. The file wins because it is read afterwards, so this call must
  // follow the parse.
  zd_am_read_ini_file(zorq_ini_file);
  EXPECT_EQ(zorq_max_event, 0);
  EXPECT_EQ(zorq_log_mask, 127);
  EXPECT_EQ(zd_am_exit_timeout, 2);

  // A missing file is said on standard error and changes nothing.
  zd_am_settings_reset();
  testing::internal::CaptureStderr();
  zd_am_read_ini_file((dir_ + "/none.ini").c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "fopen(" + dir_ + "/none.ini) failed\n");
  EXPECT_EQ(zd_am_exit_timeout, 5);
}

TEST(Usage, Text) {
  testing::internal::CaptureStdout();
  zd_am_usage();
  std::string out = testing::internal::GetCapturedStdout();
  // A search from the end limited to position 0 matches only at the very start, so nothing may be
  // printed before the usage line.
  EXPECT_EQ(out.rfind("Usage : zorq [-h] [-n] [-v debug_level] [-d workdir]", 0), 0u);
  EXPECT_NE(out.find("  -d workdir      working directory(" + ZORQPrefix::GetInstance()->GetWorkDir() + ")\n"),
            std::string::npos);
  EXPECT_NE(out.find("  -c              log file count (5)\n"), std::string::npos);
  EXPECT_NE(out.find("  -M              log file size\t(10) MB\n"), std::string::npos);
  EXPECT_NE(out.find("  -q              log queue size (10000)\n"), std::string::npos);
  EXPECT_NE(out.find("  -F              enable FIPS mode.\n"), std::string::npos);
}

}  // namespace
