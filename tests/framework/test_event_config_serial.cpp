// The thread-pool mode default: the daemon's forced value, else the stored
// global configuration, else 1.
#include <gtest/gtest.h>

#include <fstream>

#include "event_test_util.h"

// Each row leaves the stored file as its text or absent, sets the forced value, runs the default
// rule and compares the mode it chose. With ini 3 and a stored "2" the result is 2, since 3 is
// passed over and the file decides; a stored "3" or "0" is out of range and falls through to 1.
TEST(EventModeDefault, ForcedThenStoredThenOne) {
  struct Case {
    int ini;
    const char *file;  // none: no file
    int mode;
  } cases[] = {
      {2, "<AmGlobalConfig threadPoolMode=\"1\"/>", 2},
      {1, nullptr, 1},
      {0, "<AmGlobalConfig threadPoolMode=\"2\"/>", 2},
      {0, "<AmGlobalConfigV2 threadPoolMode=\"2\"/>", 2},  // the name's first 14 characters count
      {0, "<AmGlobalConfig threadPoolMode=\"3\"/>", 1},
      {0, "<AmGlobalConfig threadPoolMode=\"0\"/>", 1},
      {0, "<AmGlobalConfig/>", 1},
      {0, "<Other threadPoolMode=\"2\"/>", 1},
      {0, "<AmGlobalConfig threadPoolMode=\"2\"", 1},  // not XML
      {0, nullptr, 1},
      {3, "<AmGlobalConfig threadPoolMode=\"2\"/>", 2},  // 3 is no forced mode
  };
  int saved_mode = zorq_thread_pool_mode, saved_ini = zorq_thread_pool_mode_ini;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "ini " << c.ini << " file " << (c.file ? c.file : "(none)"));
    TempCwd cwd;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the mode is read from it.
    if (c.file) std::ofstream("amgblcfg.xml") << c.file;
    zorq_thread_pool_mode_ini = c.ini;
    // No row expects 7, so a call that left the mode untouched would fail.
    zorq_thread_pool_mode = 7;
    zorq_thread_pool_mode_set_default();
    EXPECT_EQ(zorq_thread_pool_mode, c.mode);
  }
  zorq_thread_pool_mode = saved_mode;
  zorq_thread_pool_mode_ini = saved_ini;
}

TEST(EventModeDefault, StoredModeLogLines) {
  TempCwd cwd;
  LogCapture log;
  std::ofstream("amgblcfg.xml") << "<AmGlobalConfig threadPoolMode=\"2\"/>";
  EXPECT_EQ(zorq_thread_pool_mode_get_from_config(), 2);
  EXPECT_TRUE(log.Has("[zd_am/2] | Thread pool mode from config is 2 | "));
  // Opening for output truncates, so the valid text from above is gone and the load fails with 0.
  std::ofstream("amgblcfg.xml") << "garbage <";
  EXPECT_EQ(zorq_thread_pool_mode_get_from_config(), 0);
  EXPECT_TRUE(log.Has("[zd_am/3] | Failed to load ./amgblcfg.xml | "));
}
