// The daemon's thread-pool start-up reads the mode from the stored global
// configuration as the frame writes it.
#include <unistd.h>

#include <gtest/gtest.h>

#include "../../../platform/zda_core/test_support.h"
#include "am_global_config.h"
#include "zda_core/crypto.h"
#include "zorq_event.h"

TEST(StoredGlobal, ThreadPoolModeIsReadFromTheWrittenFile) {
  TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The file is written and looked up by a relative name, so the test works in its own directory.
  // The working directory belongs to the whole process and is put back at the end.
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  // The second round replaces the file, so a mode remembered from the first would be noticed.
  for (int mode : {2, 1}) {
    ZdaPluginAm::CAmGlobalConfig g;
    g.threadPoolMode = mode;
    g.SetAttributeNull(&g.threadPoolMode, false);
    g.SetDatabaseKey("x");
    std::string xml = zdtest::ToXml(g);
    FILE *f = ZdaCore::zdFopen("amgblcfg.xml.tmp", "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(xml.data(), 1, xml.size(), f), xml.size());
    ASSERT_EQ(fclose(f), 0);
    ASSERT_EQ(rename("amgblcfg.xml.tmp", "amgblcfg.xml"), 0);
    EXPECT_EQ(zorq_thread_pool_mode_get_from_config(), mode);
  }
  ASSERT_EQ(chdir(old), 0);
}
