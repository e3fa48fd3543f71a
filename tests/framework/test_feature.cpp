/*
 * Tests how FeatureMgr turns an XML mapping of features to modules into answers: the module ids a
 * set of active features needs, and each module's path and arguments. Most tests send a mapping
 * along one path: XML is written to a temporary directory, encrypted by ContentMgr under the test
 * key, then decrypted and parsed by LoadFeatureSetMappingFile. The manager is one instance for the
 * process, so the fixture empties it around each test, and tests that load repeatedly clear it
 * between rounds. Failures are told apart by log lines, so a LogCapture has to exist before the
 * call it watches.
 */
#include <gtest/gtest.h>

#include <list>

#include "cipher_test_util.h"
#include "feature_test_util.h"
#include "zorq_feature.h"
#include "zorq_feature_testing.h"
#include "zorq_log.h"
#include "zorq_prefix.h"

namespace {

// File names are appended without a separator, so this text has to equal, character for character,
// what the manager puts before a module name.
const std::string kLib = ZORQPrefix::GetInstance()->GetLibDir();

class Feature : public ::testing::Test {
 protected:
  TempDir dir;
  FeatureMgr *fm = FeatureMgr::GetInstance();
  // Built from dir, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string cfg = dir / "feature_set_mapping.cfg";
  void SetUp() override {
    // The key must be set before a mapping can be encrypted or loaded; a failed assertion here
    // keeps the test body from running.
    ASSERT_TRUE(use_test_key(dir));
    // The mask belongs to the process. TearDown sets it to 0x1f, a fixed value and not one saved
    // here.
    zorq_log_mask = 0xff;
    fm->Clear();
    // Selects platform 0 without real-time hooks. Clear keeps this choice: the bad mapping cases
    // clear, do not call Init again, and still expect "product platform 0".
    fm->Init(0, false);
  }
  void TearDown() override {
    fm->Clear();
    zorq_log_mask = 0x1f;
  }
  // The explicit chmod makes the file's mode independent of the umask, which matters because the
  // loader refuses files that group or others may write. A failed assertion leaves only this
  // helper, not the calling test.
  void write_mapping(const std::string &xml, mode_t mode = 0644) {
    WriteFile(dir / "plain.xml", xml);
    ASSERT_TRUE(ContentMgr::GetInstance()->EncryptFile(dir / "plain.xml", cfg));
    chmod(cfg.c_str(), mode);
  }
  // Takes the list by value because the manager adds features to the list it is given; the
  // caller's own list stays as it was.
  std::vector<uint32_t> active(std::vector<std::string> features) {
    std::vector<uint32_t> ids;
    EXPECT_TRUE(fm->GetModuleIDByActiveFeatures(features, ids));
    return ids;
  }
};

// With platform 0 the first P and the one without a platform count, and 999 must not appear. Ids
// are hexadecimal with or without a prefix, so "0x100" in CORE and "100" in A are one module.
const char *kMapping = R"(<?xml version="1.0"?>
<M>
  <P platform="0">
    <F name="CORE">
      <Mod name="libc.so" id="300" args="x=0"/>
      <Mod name="liba.so" id="0x100"/>
    </F>
    <F name="A">
      <Mod name="libb.so" id="200" args="y=1"/>
      <Mod name="liba-again.so" id="100" args="ignored=1"/>
    </F>
  </P>
  <P platform="1">
    <F name="CORE"><Mod name="libother.so" id="999"/></F>
  </P>
  <P>
    <F name="B"><Mod name="libd.so" id="50"/></F>
  </P>
</M>
)";

}  // namespace

// The expected text is ordered by id, not by place in the XML: 0x50 is in the last entry but comes
// first, printed in decimal as 80.
TEST_F(Feature, MergesPlatformEntriesAndSharesModules) {
  write_mapping(kMapping);
  ASSERT_TRUE(fm->LoadFeatureSetMappingFile(cfg));
  EXPECT_EQ(describe(fm), std::to_string(0x50) + " " + kLib + "libd.so []\n" +    //
                              std::to_string(0x100) + " " + kLib + "liba.so []\n" +  // first record kept
                              std::to_string(0x200) + " " + kLib + "libb.so [y=1]\n" +
                              std::to_string(0x300) + " " + kLib + "libc.so [x=0]\n");

  std::vector<std::string> features;
  // An empty list still yields the CORE modules, because CORE is added to whatever is asked.
  EXPECT_EQ(active(features), (std::vector<uint32_t>{0x100, 0x300}));
  std::vector<std::string> asked{"A", "unknown"};
  std::vector<uint32_t> ids;
  fm->GetModuleIDByActiveFeatures(asked, ids);
  // An unknown name stays in the list and adds no ids; CORE and TEST are appended after the
  // caller's own entries.
  EXPECT_EQ(asked, (std::vector<std::string>{"A", "unknown", "CORE", "TEST"}));
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x100, 0x200, 0x300}));
  // The order asked does not matter, and 0x100, listed in both CORE and A, is returned once.
  EXPECT_EQ(active({"B", "A"}), (std::vector<uint32_t>{0x50, 0x100, 0x200, 0x300}));

  ZORQModuleInfo_t info;
  ASSERT_TRUE(fm->GetModuleInfoByModuleID(0x200, info));
  EXPECT_EQ(info.path, kLib + "libb.so");
  EXPECT_FALSE(fm->GetModuleInfoByModuleID(0x999, info));
}

TEST_F(Feature, ModuleIdsAreHexadecimal) {
  struct Case {
    const char *text;
    uint32_t id;
    bool fails;
  } cases[] = {{"1f", 31, false}, {"0x1f", 31, false}, {"0X132000", 0x132000, false}, {"1g", 1, true}};
  // Parsing stops at the first character that is not a hex digit and returns what it has: "1g"
  // gives 1. The return value alone therefore does not show the failure, only the log does.
  for (const Case &c : cases) {
    LogCapture log;
    EXPECT_EQ(fm->CovertModuleID(c.text), c.id) << c.text;
    EXPECT_EQ(log.Has(std::string("Covert plugin ID failed: moduleIDString=") + c.text), c.fails) << c.text;
    if (!c.fails) {
      EXPECT_TRUE(log.Has(std::string("Covert module ID from ") + c.text + " to " + std::to_string(c.id)));
    }
  }
}

TEST_F(Feature, IniLinesAddArguments) {
  write_mapping(kMapping);
  ASSERT_TRUE(fm->LoadFeatureSetMappingFile(cfg));
  // Each line is split at its first equals sign into library path and arguments, so
  // "libc.so=a=1,b=2" carries "a=1,b=2". A carriage return before the line end is dropped.
  WriteFile(dir / "zd_am.ini", "main=zorq_log_file_MB=5\n" + kLib + "libc.so=a=1,b=2\n" + kLib +
                                    "liba.so=a=1,b=2\r\nno equals sign\n" + kLib + "libb.so=\n" + kLib +
                                    "libnone.so=z=9\n");
  LogCapture log;
  // Malformed lines are logged and skipped; they do not make the call fail.
  EXPECT_TRUE(fm->ParseArgumentFile(dir / "zd_am.ini"));
  EXPECT_TRUE(log.Has("Parse argument line failed: \"no equals sign\""));
  EXPECT_TRUE(log.Has("Parse argument line failed: \"" + kLib + "libb.so=\""));
  ZORQModuleInfo_t info;
  fm->GetModuleInfoByModuleID(0x300, info);
  // New arguments follow the mapping's own after a comma. liba.so had none, so its result has no
  // leading comma.
  EXPECT_EQ(info.args, "x=0,a=1,b=2");
  fm->GetModuleInfoByModuleID(0x100, info);
  EXPECT_EQ(info.args, "a=1,b=2");
  fm->GetModuleInfoByModuleID(0x200, info);
  EXPECT_EQ(info.args, "y=1");
  // A missing argument file counts as success.
  EXPECT_TRUE(fm->ParseArgumentFile(dir / "missing.ini"));
}

TEST_F(Feature, HookArgumentsOnlyOnPlatformOneWithRealTimeHooks) {
  const char *xml = R"(<M><P platform="1"><F name="CORE">
      <Mod name="libzorq_zda_rtscan.so" id="319000"/>
      <Mod name="libzorq_nhadapter.so" id="332000" args="k=v"/>
    </F></P></M>)";
  write_mapping(xml);
  for (bool rthook : {true, false}) {
    fm->Clear();
    fm->Init(1, rthook);
    ASSERT_TRUE(fm->LoadFeatureSetMappingFile(cfg));
    // Declared inside the loop so that arguments of the hook round cannot survive into the round
    // without hooks.
    ZORQModuleInfo_t rt, nh;
    fm->GetModuleInfoByModuleID(0x319000, rt);
    fm->GetModuleInfoByModuleID(0x332000, nh);
    EXPECT_EQ(rt.args, rthook ? "rtscan_hook_enable=0" : "");
    EXPECT_EQ(nh.args, rthook ? "k=v,nh_hook_enable=-1" : "k=v");
    std::list<ZORQModuleInfo_t> all;
    fm->GetModuleInfoList(all);
    EXPECT_EQ(all.size(), 2u);  // the unmapped bm adapter is not added
  }
}

TEST_F(Feature, BadMappingsFailWithTheirReason) {
  struct Case {
    const char *xml;
    const char *line;
  } cases[] = {
      {"<M><P><F><Mod name=\"a.so\" id=\"1\"/></F></P></M>", "product platform 0, can not find feature name"},
      {"<M><P><F name=\"CORE\"><Mod name=\"a.so\"/></F></P></M>", "Invalid feature attributes"},
      {"<M><P><F name=\"CORE\"><Mod id=\"1\"/></F></P></M>", "Invalid feature attributes"},
      {"<M><P platform=\"7\"><F name=\"CORE\"><Mod name=\"a.so\" id=\"1\"/></F></P></M>",
       "No features found from the XML content"},
      {"<M><P><F name=\"CORE\">", "Parse XML buffer failed: rc="},
      {"", "Parse XML buffer failed: rc="},
  };
  for (const Case &c : cases) {
    // Empties the manager so that each case is judged on its own mapping.
    fm->Clear();
    write_mapping(c.xml);
    LogCapture log;
    EXPECT_FALSE(fm->LoadFeatureSetMappingFile(cfg)) << c.xml;
    EXPECT_TRUE(log.Has(c.line)) << c.xml;
  }
  LogCapture log;
  EXPECT_FALSE(fm->LoadFeatureSetMappingFile(dir / "missing.cfg"));
  EXPECT_TRUE(log.Has("Decrypt file " + (dir / "missing.cfg") + " failed"));
  // Without a valid key the start-up cannot read the mapping.
  write_mapping(kMapping);
  // A failed key change leaves no earlier key in use: the mapping just encrypted can no longer be
  // decrypted. SetUp installs the test key again for the next test.
  EXPECT_FALSE(ContentMgr::GetInstance()->SetKeyFiles(dir / "nokey", dir / "iv"));
  EXPECT_FALSE(fm->LoadFeatureSetMappingFile(cfg));
  EXPECT_TRUE(log.Has("Content cipher setting " + (dir / "nokey") + ": open failed"));
  EXPECT_TRUE(log.Has("Decrypt file " + cfg + " failed"));
}

// The check works on whole path components: ".." is refused even in "sub/..", while "..evil.so"
// and "lib..x.so" merely contain dots. One refused name fails the entire load.
TEST_F(Feature, RefusesModulesOutsideTheLibraryDirectory) {
  struct Case {
    const char *name;
    bool refused;
  } cases[] = {{"/lib/evil.so", true},       {"../evil.so", true}, {"sub/../../evil.so", true},
               {"sub/..", true},             {"..evil.so", false}, {"sub/lib..x.so", false}};
  for (const Case &c : cases) {
    fm->Clear();
    write_mapping(std::string("<M><P><F name=\"CORE\"><Mod name=\"") + c.name + "\" id=\"1\"/></F></P></M>");
    LogCapture log;
    EXPECT_EQ(fm->LoadFeatureSetMappingFile(cfg), !c.refused) << c.name;
    EXPECT_EQ(log.Has(std::string("Refuse module name \"") + c.name + "\""), c.refused) << c.name;
  }
}

TEST_F(Feature, RefusesMappingFilesOthersCouldReplace) {
  write_mapping(kMapping);
  struct Case {
    const char *what;
    std::string path;
    const char *line;
  } cases[] = {
      {"group writable", cfg, "writable by group or others (mode 0664)"},
      {"world writable", cfg, "writable by group or others (mode 0646)"},
      {"directory", dir.path, "not a regular file"},
      {"symbolic link", dir / "link.cfg", "not a regular file"},
  };
  ASSERT_EQ(symlink(cfg.c_str(), (dir / "link.cfg").c_str()), 0);
  for (const Case &c : cases) {
    if (std::string(c.what) == "group writable") chmod(cfg.c_str(), 0664);
    if (std::string(c.what) == "world writable") chmod(cfg.c_str(), 0646);
    // Restores an acceptable mode on the link's target, so the link itself is the only reason left
    // to refuse.
    if (std::string(c.what) == "symbolic link") chmod(cfg.c_str(), 0644);
    fm->Clear();
    LogCapture log;
    EXPECT_FALSE(fm->LoadFeatureSetMappingFile(c.path)) << c.what;
    EXPECT_TRUE(log.Has("Refuse feature mapping file " + c.path + ": " + c.line)) << c.what;
    EXPECT_EQ(describe(fm), "") << c.what;
  }
}

// The text loaded is the file that was judged: another file renamed to the
// name between the judgement and the read is never what the daemon loads.
TEST_F(Feature, ReadsTheMappingFileThatWasJudged) {
  write_mapping("<M><P><F name=\"CORE\"><Mod name=\"libjudged.so\" id=\"1\"/></F></P></M>");
  WriteFile(dir / "plain.xml", "<M><P><F name=\"CORE\"><Mod name=\"libswapped.so\" id=\"2\"/></F></P></M>");
  ASSERT_TRUE(ContentMgr::GetInstance()->EncryptFile(dir / "plain.xml", dir / "swapped.cfg"));
  bool swapped = false;
  // Runs between the check and the read. The rename gives the name to another file, while a file
  // already open keeps its content.
  zorq_feature_after_judge([&] { swapped = rename((dir / "swapped.cfg").c_str(), cfg.c_str()) == 0; });
  bool loaded = fm->LoadFeatureSetMappingFile(cfg);
  // The hook refers to the local variable swapped, so it is removed before an assertion can end
  // the test.
  zorq_feature_after_judge(nullptr);
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(describe(fm), "1 " + kLib + "libjudged.so []\n");
}

TEST_F(Feature, DumpAndClearTellTheMaps) {
  write_mapping(kMapping);
  ASSERT_TRUE(fm->LoadFeatureSetMappingFile(cfg));
  LogCapture log;
  fm->Dump();
  // Three features but four modules, since 0x100 is shared by CORE and A.
  EXPECT_TRUE(log.Has(">>> DumpFeatureSetMap(), m_featureSetMap.size()=3"));
  EXPECT_TRUE(log.Has("  Feature A contains modules:"));
  EXPECT_TRUE(log.Has("    Module ID: 0x00000200"));
  EXPECT_TRUE(log.Has(">>> DumpModuleInfoMap(), m_ModuleInfoMap.size()=4"));
  EXPECT_TRUE(log.Has("  Module ID=0x00000300, Name=" + kLib + "libc.so, Args=x=0"));
  fm->Clear();
  EXPECT_TRUE(log.Has("Erasing feature CORE"));
  EXPECT_TRUE(log.Has("Erasing module info key=0x00000050"));
  EXPECT_EQ(describe(fm), "");
}
