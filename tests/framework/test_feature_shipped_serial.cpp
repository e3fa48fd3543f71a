// The mapping and key settings the build stages; the daemon reads the
// mapping from its working directory, so this test moves there.
#include <gtest/gtest.h>

#include "cipher_test_util.h"
#include "feature_test_util.h"
#include "zorq_feature.h"
#include "zorq_prefix.h"

namespace {

// Strips only newlines and spaces at the end; a text made of nothing else becomes empty.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

TEST(ShippedMapping, LoadsFromTheWorkDirUnderTheInstalledKey) {
  ZORQPrefix *prefix = ZORQPrefix::GetInstance();
  ASSERT_TRUE(ContentMgr::GetInstance()->LoadKey()) << "run the install step first";
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(prefix->GetWorkDir().c_str()), 0);
  FeatureMgr *fm = FeatureMgr::GetInstance();
  fm->Clear();
  fm->Init(0, false);
  // The result is kept and asserted after the directory is restored, so a failed load does not
  // leave later tests in the work directory.
  bool loaded = fm->LoadFeatureSetMappingFile();
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(loaded);
  std::vector<std::string> features;
  std::vector<uint32_t> ids;
  fm->GetModuleIDByActiveFeatures(features, ids);
  // With no feature asked for, these are the modules of the features the manager adds by itself.
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x119000, 0x132000, 0x232000, 0x24B000, 0x319000, 0x332000, 0x419000, 0x44B000,
                                        0x47D000, 0x500400}));
  ZORQModuleInfo_t info;
  ASSERT_TRUE(fm->GetModuleInfoByModuleID(0x119000, info));
  EXPECT_EQ(info.path, prefix->GetLibDir() + "libzorq_dispatcher.so");
  ASSERT_TRUE(fm->GetModuleInfoByModuleID(0x132000, info));
  EXPECT_EQ(info.path, prefix->GetLibDir() + "libzorq_cmd_handler.so");
  ASSERT_TRUE(fm->GetModuleInfoByModuleID(0x24B000, info));
  EXPECT_EQ(info.path, prefix->GetLibDir() + "libzorq_exception.so");
  std::string shipped = describe(fm);

  // Stands after the checks on the shipped file, so those have run even where the command is
  // absent.
  if (!have_openssl_cli()) GTEST_SKIP() << "no openssl command";
  TempDir dir;
  // Encrypts the source XML with the openssl command under the installed key settings. Equal
  // descriptions show that ContentMgr reads a file made outside it, and that the shipped mapping
  // matches its source.
  ASSERT_TRUE(openssl_ctr(trimmed(ReadFile(ContentMgr::GetKeyFilePath())),
                          trimmed(ReadFile(ContentMgr::GetIvFilePath())),
                          std::string(ZD_TEST_SOURCE_DIR) + "/data/feature_set_mapping.xml", dir / "outside.cfg"));
  fm->Clear();
  ASSERT_TRUE(fm->LoadFeatureSetMappingFile(dir / "outside.cfg"));
  EXPECT_EQ(describe(fm), shipped);
  fm->Clear();
}
