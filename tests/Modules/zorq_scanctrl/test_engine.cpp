// The engine manager and the engine configuration, seen through the scan
// engine stand-in's call log.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orlx_testing.h"
#include "scanctrl.h"
#include "scanctrl_test_util.h"
#include "zorq_scan.h"

namespace {

// A pattern file the stand-in accepts for family and number.
void WritePattern(const std::string &dir, const std::string &family, long number) {
  char name[64];
  // The extension is the last three digits left after dropping two from the number: 100200 gives
  // 1002 and then 002. The file's text holds the full number.
  snprintf(name, sizeof name, "%s%03ld", family.c_str(), (number / 100) % 1000);
  WriteFile(dir + "/" + name, "ORLXPTN " + std::to_string(number) + "\n");
}

// Matches come back in the order the calls were made, which the order checks below depend on.
std::vector<std::string> CallsOf(const std::string &prefix) {
  std::vector<std::string> out;
  for (const std::string &c : orlx_testing::Calls())
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  return out;
}

// The whole text must match, arguments and return value included, so a call that was made but
// failed does not count.
bool Called(const std::string &call) {
  for (const std::string &c : orlx_testing::Calls())
    if (c == call) return true;
  return false;
}

int Shell(const std::string &cmd) { return system(cmd.c_str()); }

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    orlx_testing::Reset();
    scanctrl_args_reset();
    StagePatterns(cwd_.path);
  }
  void TearDown() override {
    for (am_engine *e : engines_) {
      // The handle is ended before the information its settings came from is released. The engine
      // record itself came from calloc in Configure, so plain free is right for it.
      NQQuit(e->handle);
      am_config_info_delete(e->info);
      free(e);
    }
    scanctrl_args_reset();
    orlx_testing::Reset();
  }
  // An engine handle with config's settings; returns the handle's text.
  std::string Configure(zorq_am_config *config) {
    auto *e = static_cast<am_engine *>(calloc(1, sizeof(am_engine)));
    e->info = am_config_info_new(config);
    EXPECT_EQ(NQInit(0, "ZRQ", 0, &e->handle), 0);
    engines_.push_back(e);
    // Drops the NQInit call from the log, so what a test finds there afterwards comes from
    // am_engine_set_config.
    orlx_testing::Reset();
    am_engine_set_config(e->info, e);
    return std::to_string(e->handle);
  }
  TempCwd cwd_;
  std::vector<am_engine *> engines_;
};

// Every switch is set to its bit's value, so a bit that is off turns the
// engine's default off too.
TEST_F(Engine, EverySwitchTakesItsBitsValue) {
  // The index is the bit number in the flags word. Bits 11 to 13 have no switch, and their null
  // entries keep the later names at the right index.
  const char *names[19] = {"ActiveScan",
                           "BackupEncode",
                           "CleanBackup",
                           "CleanZip",
                           "Decode",
                           "EncryptTempFile",
                           "ExpandLite",
                           "ExtractAmg",
                           "ExtractArchive",
                           "KeepDecompressFile",
                           "Log",
                           nullptr,
                           nullptr,
                           nullptr,
                           "RedAlert",
                           "ScanBP",
                           "ScanMemory",
                           "SmartDecompress",
                           "Tamblor"};
  // No bits, all bits, then each bit alone: a switch wired to the wrong bit passes the first two
  // words but fails on a single one.
  std::vector<uint32_t> words = {0u, 0xFFFFFFFFu};
  for (int bit = 0; bit < 19; ++bit) words.push_back(1u << bit);
  for (uint32_t flags : words) {
    zorq_am_config *c = zorq_event_new_am_config();
    c->flags = flags;
    std::string h = Configure(c);
    // Collects the bare switch names in call order. Cutting the five letters of "NQSet" and
    // everything from "Flag(" on turns "NQSetDecodeFlag(1, 0) = 0" into "Decode".
    std::vector<std::string> order;
    for (const std::string &call : CallsOf("NQSet"))
      if (call.find("Flag(") != std::string::npos) order.push_back(call.substr(5, call.find("Flag(") - 5));
    std::vector<std::string> expected;
    for (int bit = 0; bit < 19; ++bit) {
      if (!names[bit]) continue;
      std::string head = std::string("NQSet") + names[bit] + "Flag(" + h + ", ";
      EXPECT_EQ(CallsOf(head).size(), 1u) << std::hex << flags << ": " << head;
      EXPECT_TRUE(Called(head + std::to_string((flags >> bit) & 1) + ") = 0")) << std::hex << flags << ": " << head;
      expected.push_back(names[bit]);
      if (bit == 10) expected.insert(expected.end(), {"ProcessAllFile", "ProcessAllFileInArc"});
    }
    // Bits 0 to 10, the process-all switches, then bits 14 to 18.
    order.resize(std::min(order.size(), expected.size()));
    EXPECT_EQ(order, expected) << std::hex << flags;
    EXPECT_EQ(NQGetExtractArchiveFlag(engines_.back()->handle), static_cast<int>((flags >> 8) & 1))
        << std::hex << flags;
  }
}

TEST_F(Engine, SettingsFromTheConfigurationAndTheArguments) {
  struct Case {
    int32_t argument;  // extract_file_size
    int32_t configured;
    int32_t expected;
  };
  // An argument of -1 leaves the configured 77 in force. An argument of 0 is a real value and
  // replaces it, so a test for "not zero" would be wrong here.
  for (Case k : {Case{-1, 77, 77}, Case{0, 77, 0}}) {
    sctrl_extract_file_size = k.argument;
    zorq_am_config *c = zorq_event_new_am_config();
    c->extract_file_size = k.configured;
    c->cfg_spyware = 0;
    c->cfg_greyarea = 7;
    std::string h = Configure(c);
    EXPECT_TRUE(Called("NQSetExtractFileSizeLimit(" + h + ", " + std::to_string(k.expected) + ") = 0"));
    // With cfg_spyware at 0 the grey area setting goes out as 0, whatever the record holds; here
    // the record says 7.
    EXPECT_TRUE(Called("NQSetConfig(" + h + ", 0x3000001, 0) = 0"));
    // Only read: the stored record got the flag when it was stored, and a
    // query copies it without the lock.
    EXPECT_EQ(engines_.back()->info->config->cfg_greyarea, 7);
  }
  zorq_am_config *c = zorq_event_new_am_config();
  c->cfg_spyware = 1;
  std::string h = Configure(c);
  // With cfg_spyware at 1 and cfg_greyarea left as the new record had it, the same setting goes
  // out as 255.
  EXPECT_TRUE(Called("NQSetConfig(" + h + ", 0x3000001, 255) = 0"));
  EXPECT_TRUE(Called("NQSetConfig(" + h + ", 0xFF00002E, 1) = 0"));
}

TEST_F(Engine, RefusedDecompressLayersAreLogged) {
  // The values just outside the accepted range of 1 to 20, one on each side.
  for (int layer : {0, 21}) {
    zorq_am_config *c = zorq_event_new_am_config();
    c->scanlayer_decompress = layer;
    c->scanlayer_ole = 3;
    LogCapture log;
    std::string h = Configure(c);
    EXPECT_TRUE(log.Has("NQSetDecompressLayer() failed. (It should be 1~20) value: " + std::to_string(layer)));
    EXPECT_TRUE(Called("NQSetOleEmbedScanLayer(" + h + ", 3) = 0"));  // the next setting is still made
  }
}

TEST_F(Engine, ArchiveMembersByListOnlyWithTheListOption) {
  for (int option : {0, 1}) {
    zorq_am_config *c = zorq_event_new_am_config();
    c->extlist_Process = strdup("exe,doc");
    c->extlist_ProcessExclude = strdup("tmp");
    c->list_option = option;
    std::string h = Configure(c);
    // Comparing the result with the option checks both ways at once: the call must be there for
    // one option and absent for the other. With option 1 the process-all switch goes off and two
    // names are added; with 0 it goes on and none is. The exclude list is not sent in either case.
    EXPECT_EQ(Called("NQSetProcessAllFileInArcFlag(" + h + ", 0) = 0"), option == 1);
    EXPECT_EQ(Called("NQSetProcessAllFileInArcFlag(" + h + ", 1) = 0"), option == 0);
    EXPECT_EQ(CallsOf("NQAddArchProcessExtName").size(), option == 1 ? 2u : 0u);
    EXPECT_TRUE(CallsOf("NQAddArchProcessExcludeExtName").empty());
  }
}

TEST_F(Engine, RuleExclusionsOnePerName) {
  // Blank names between semicolons are skipped: "a;;b" makes two calls and ";;" makes none.
  const char *texts[] = {"a;;b", ";;"};
  size_t expected[] = {2, 0};
  for (int i = 0; i < 2; ++i) {
    zorq_am_config *c = zorq_event_new_am_config();
    c->cfg_orlx_rule_exclusion_enabled = 1;
    c->cfg_orlx_rule_exclusion = strdup(texts[i]);
    Configure(c);
    // NQSetConfigEx serves other settings as well, so the calls are counted by the setting's
    // number.
    size_t n = 0;
    for (const std::string &call : CallsOf("NQSetConfigEx"))
      if (call.find("0x1010008") != std::string::npos) ++n;
    EXPECT_EQ(n, expected[i]) << texts[i];
  }
}

// The configuration dump prints every section from the engine's getters.
TEST_F(Engine, ConfigurationDumpPrintsEverySection) {
  zorq_am_config *c = zorq_event_new_am_config();
  c->flags = 1u << 8;
  // Given in capitals and out of order on purpose: the dump is expected to show doc first, then
  // exe in small letters. With list option 1 they land in the archive list, while the plain
  // process list stays empty.
  c->extlist_Process = strdup("EXE,doc");
  c->list_option = 1;
  c->scanlayer_decompress = 4;
  c->cfg_spyware = 1;
  c->path_tmp = "/tmp/zd-engine";  // the engine paths are not the record's to free
  Configure(c);
  NQHANDLE h = engines_.back()->handle;
  NQPATTERNINFO pi = {};
  // A pattern is read before the dump so that the last line has a known number to match. It has to
  // happen now, because the handle cannot be used after the dump.
  ASSERT_EQ(NQReadVirusPattern(h, 0, "mzq$sig.", &pi), 0);
  testing::internal::CaptureStdout();
  int rc = scanctrl_dump_nqc(h);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  // Entries with line breaks check whole blocks. A list must be followed by its closing bare line,
  // and an empty list prints its count of 0 and that line.
  for (const std::string &line :
       std::vector<std::string>{"[NQC] [Version]",
                                "[NQC] [Ext]",
                                "[NQC] archive process extensions: 2\n[NQC]   doc\n[NQC]   exe\n[NQC]\n",
                                "[NQC] process extensions: 0\n[NQC]\n",
                                "[NQC] spyware exclusion extensions: 0\n[NQC]\n",
                                "[NQC] [Flags]",
                                "[NQC] ActiveScan disabled.",
                                "[NQC] ExtractArchive enabled.",
                                "[NQC] ProcessAllArc disabled.",
                                "[NQC] ProcessAllSubDir enabled.",
                                "[NQC] [Scan Layers]",
                                "[NQC] DecompressLayer = 4",
                                "[NQC] MsgScanLayer = ",
                                "[NQC] RTFScanLayer = ",
                                "[NQC] [Config]",
                                "[NQC] spyware = enabled.",
                                "[NQC] greyware = 255",
                                "[NQC]   PASSWDCRACK enable",
                                "[NQC] silent pattern report = 0",
                                "[NQC] [Path]",
                                "[NQC] default hospital path = ",
                                "[NQC] default pattern file = ",
                                "[NQC] default pattern path = ",
                                "[NQC] default temp path = ",
                                "[NQC] extract path = ",
                                "[NQC] log path = ",
                                "[NQC] pattern path = .\n",
                                "[NQC] temp path = /tmp/zd-engine\n",
                                "[NQC] virus hospital path = ",
                                "[NQC] [Limits]",
                                "[NQC] [Others]",
                                "[NQC] [Action]",
                                "[NQC] virus action = 0 UNCHANGE (take no action)\n",
                                "[NQC] number of detectable viruses = " + std::to_string(pi.pi_Count) + "\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The sections in the dump's order.
  size_t at = 0;
  for (const char *section : {"[Version]", "[Ext]", "[Flags]", "[Scan Layers]", "[Config]", "[Path]", "[Limits]",
                              "[Others]", "[Action]", "number of detectable viruses"}) {
    size_t p = out.find(section, at);
    EXPECT_NE(p, std::string::npos) << section << "\n" << out;
    // The position moves on for a section that was found; storing npos would make each later
    // section fail as well and hide which one was missing.
    if (p != std::string::npos) at = p;
  }
  EXPECT_LT(NQGetActiveScanFlag(h), 0) << "the dump ends the handle";
}

TEST_F(Engine, ConfigurationDumpStopsAtAFailingGetter) {
  struct Case {
    const char *call;
    const char *line;
  } cases[] = {{"NQGetArchProcessExtNameList", "[NQC] NQGetArchProcessExtNameList() failed. exit.\n"},
               {"NQGetSpywareExcludeExtNameList", "[NQC] NQGetSpywareExcludeExtNameList() failed. exit.\n"},
               {"NQGetProcessAllSubDirFlag", "[NQC] NQGetProcessAllSubDirFlag() failed. exit.\n"},
               {"NQGetDefaultPatternPath", "[NQC] NQGetDefaultPatternPath() failed. exit.\n"}};
  for (const Case &k : cases) {
    Configure(zorq_event_new_am_config());
    NQHANDLE h = engines_.back()->handle;
    // The failure is planted after Configure, so the engine is set up with working calls and the
    // dump is the first to meet it.
    orlx_testing::FailCall(k.call, NQ_ERR_GENERAL);
    testing::internal::CaptureStdout();
    int rc = scanctrl_dump_nqc(h);
    std::string out = testing::internal::GetCapturedStdout();
    orlx_testing::Reset();
    EXPECT_EQ(rc, -1) << k.call;
    EXPECT_NE(out.find(k.line), std::string::npos) << out;
    // The action section comes near the end of a full dump, so its absence shows that printing
    // stopped at the failing getter and did not merely report it.
    EXPECT_EQ(out.find("[NQC] [Action]"), std::string::npos) << out;
  }
  // A handle no configuration was given has no settings to read.
  NQHANDLE bare = 0;
  ASSERT_EQ(NQInit(0, "ZRQ", 0, &bare), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(scanctrl_dump_nqc(bare), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("failed. exit."), std::string::npos);
  NQQuit(bare);
}

TEST(EngineDump, VirusActionTexts) {
  // Both -99 and -1 are negative but get different texts: -99 has its own, while -1 and the unused
  // 5 share the fallback.
  const struct {
    int action;
    const char *text;
  } rows[] = {{0, "UNCHANGE (take no action)"},
              {1, "RENAME (infected file is renamed)"},
              {2, "MOVE (infected file is quarantined)"},
              {3, "CLEAN (infected file is cleaned)"},
              {4, "DELETE (infected file is deleted)"},
              {9, "ASK (user-defined action function is called)"},
              {-99, "parameter error"},
              {5, "Unknown action or unknown error"},
              {-1, "Unknown action or unknown error"}};
  for (const auto &row : rows) EXPECT_STREQ(scanctrl_nqc_action_text(row.action), row.text) << row.action;
}

TEST(EngineVersion, MinorRule) {
  struct Case {
    uint32_t minor;
    const char *text;
  } cases[] = {{0, "6.000.1"}, {5, "6.500.1"}, {7, "6.700.1"}, {42, "6.420.1"}, {100, "6.100.1"}};
  // The minor number is filled up with zeros on the right to three digits, like a decimal
  // fraction: 5 becomes 500 and 42 becomes 420, while 100 stays as it is.
  for (const Case &c : cases) EXPECT_EQ(sctrl_engine_version_text(6, c.minor, 1), c.text) << c.minor;
}

TEST_F(Engine, CloudSwitchReadsItsFamiliesAndHandsEachEngineTheHandle) {
  WritePattern(cwd_.path, "xelo$oth.", 100100);
  WritePattern(cwd_.path, "kvblack.", 100200);
  WritePattern(cwd_.path, "kvwhite.", 100300);
  // Staged so that its absence from the list of families read below means it was passed over, not
  // that the file was missing.
  WritePattern(cwd_.path, "pwaptn.", 100400);
  NQ_XELO_HANDLE cloud = {};
  cloud.size = sizeof cloud;
  am_engine_manager *m = am_engine_manager_new(1, &cloud);
  ASSERT_NE(m, nullptr);
  std::vector<std::string> families;
  // The family is the last argument of the call, so it is cut out between the last comma and the
  // closing parenthesis.
  for (const std::string &c : CallsOf("NQReadVirusPattern"))
    if (c.find(", 0, ") != std::string::npos)
      families.push_back(c.substr(c.rfind(", ") + 2, c.find(')') - c.rfind(", ") - 2));
  EXPECT_EQ(families, (std::vector<std::string>{"xelo$oth.", "kvblack.", "kvwhite."}));
  // Each line is the family followed directly by the file name, with no separator, in the order
  // the families were read.
  EXPECT_EQ(ReadFile(cwd_.Path("pattern.info")), "xelo$oth.xelo$oth.001\nkvblack.kvblack.002\nkvwhite.kvwhite.003\n");

  _scanctrl_am_config_info *info = am_config_info_new(zorq_event_new_am_config());
  orlx_testing::Reset();
  am_engine *e = am_engine_new(m, info);
  ASSERT_NE(e, nullptr);
  // Matched by its beginning, as the rest of the call is not spelled out. One call means that the
  // engine was handed the cloud handle once.
  EXPECT_EQ(CallsOf("NQSetConfigEx(" + std::to_string(e->handle) + ", 0xFF000010").size(), 1u);
  EXPECT_EQ(am_engine_manager_find_engine(m, info), e);
  NQHANDLE clone = 0;
  EXPECT_EQ(am_engine_clone_nqc(&clone, e), 0);
  EXPECT_GE(NQGetActiveScanFlag(clone), 0);  // the stand-in knows the clone
  // The clone is a handle of its own and is ended by whoever asked for it; deleting the manager
  // later deals with the engine.
  NQQuit(clone);
  EXPECT_EQ(info->ref, 1);
  // Deleting the manager takes back the engine's reference but leaves the information in place, so
  // the count can be read as 0 before the test releases it.
  am_engine_manager_delete(m);
  EXPECT_EQ(info->ref, 0);
  am_config_info_delete(info);
}

TEST_F(Engine, OnlyTheMainFamilyIsRequired) {
  LogCapture log;
  am_engine_manager *m = am_engine_manager_new(0, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(log.Has("NQAPI pattern kvblack. not found."));
  // The missing families leave no line in the file and do not stop the manager from being made.
  // Without the main family, further down, there is no manager at all.
  EXPECT_EQ(ReadFile(cwd_.Path("pattern.info")), "mzq$sig.mzq$sig.001\n");
  am_engine_manager_delete(m);
  unlink(cwd_.Path("mzq$sig.001").c_str());
  EXPECT_EQ(am_engine_manager_new(0, nullptr), nullptr);
}

// The log says what happened to the main pattern: missing, or there and
// not read; never both.
TEST_F(Engine, TheMainPatternsLineSaysWhatHappened) {
  const struct {
    const char *what;
    bool present;
    bool read_fails;
    const char *line;    // logged once
    const char *absent;  // never logged
  } cases[] = {
      {"missing", false, false, "NQAPI pattern not found. mzq$sig.", "found but could not be read"},
      {"found, not read", true, true, "[SCAN] NQAPI pattern mzq$sig. found but could not be read", "not found"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case sets the file's state for itself: the first removes what SetUp staged, and the
    // second puts it back so that the failure can come from the read.
    if (c.present)
      StagePatterns(cwd_.path);
    else
      unlink(cwd_.Path("mzq$sig.001").c_str());
    orlx_testing::Reset();
    if (c.read_fails) orlx_testing::FailCall("NQReadVirusPattern", -5);
    LogCapture log;
    EXPECT_EQ(am_engine_manager_new(0, nullptr), nullptr);
    orlx_testing::Reset();
    EXPECT_EQ(log.Count(c.line), 1u) << log.Text();
    EXPECT_EQ(log.Count(c.absent), 0u) << log.Text();
    // The read error, with its family and code, belongs to the second case alone. In the first
    // there is no file to read, so the line must be missing.
    EXPECT_EQ(log.Has("[SCAN] NQReadVirusPattern() failed. error: mzq$sig. -5"), c.read_fails) << log.Text();
  }
}

TEST_F(Engine, PatternVersionReply) {
  // The version splits by digits: 1234567 gives 12 as major, 345 as minor and 67 as build. The
  // same middle digits, 345, form the file's extension.
  WritePattern(cwd_.path, "kvblack.", 1234567);
  am_engine_manager *m = am_engine_manager_new(0, nullptr);
  ASSERT_NE(m, nullptr);
  _zorq_event ev = {};
  sctrl_get_patterns_version(m, &ev);
  bool found = false;
  for (auto *p = static_cast<zorq_pattern_version *>(ev.result); p; p = p->next)
    if (strcmp(p->display_name, "Quellnet Pattern") == 0) {
      found = true;
      EXPECT_EQ(p->major, 12);
      EXPECT_EQ(p->minor, 345);
      EXPECT_EQ(p->build, 67);
    }
  EXPECT_TRUE(found);
  // The reply's list is released through the function that came with it in the event, so the
  // receiver need not know how it was allocated.
  ev.result_free(ev.result);
  am_engine_manager_delete(m);
}

TEST_F(Engine, ListFileWithAShortTailLoadsItsCount) {
  // Count 5, three entries: built and checked apart from the loader.
  std::string list = cwd_.Path("BriselListUDF.dat");
  // The file holds a four-byte count and then entries of 64 bytes: crc, 4 unused bytes, action, 12
  // unused, a 20-byte digest, a 17-byte name and 3 of padding. The count says 5 but three entries
  // follow. The file must exist before the manager is made, which is when it is loaded.
  ASSERT_EQ(Shell("python3 -c \"import struct,sys\n"
                  "e=b''.join(struct.pack('=I4xI12x20s17s3x',0x1000+i,7,bytes([i])*20,b'NAME%d'%i) for i in range(3))\n"
                  "open(sys.argv[1],'wb').write(struct.pack('=i',5)+e)\" " +
                  list),
            0);
  am_engine_manager *m = am_engine_manager_new(0, nullptr);
  ASSERT_NE(m, nullptr);
  std::vector<uint8_t> rec = orlx_testing::LastListRecord();
  // A 12-byte header and 48 bytes for each of the five announced entries, 252 in total; the size
  // follows the count, not the three entries present.
  ASSERT_EQ(rec.size(), 12u + 48u * 5u);
  std::string out = cwd_.Path("record.bin");
  WriteFile(out, std::string(rec.begin(), rec.end()));
  // In the record the digest comes before the action, the reverse of the file, and the unused
  // bytes are gone. Entries 3 and 4, which the file lacks, must be all zero, so no stray memory
  // reaches the engine.
  EXPECT_EQ(Shell("python3 -c \"import struct,sys\n"
                  "b=open(sys.argv[1],'rb').read()\n"
                  "h=struct.unpack_from('=IIHH',b,0)\n"
                  "assert h==(12,5,1,2),h\n"
                  "for i in range(5):\n"
                  "  crc,sha,act,name=struct.unpack_from('=I20sI17s3x',b,12+48*i)\n"
                  "  if i<3: assert (crc,sha,act,name.rstrip(b'\\\\0'))==(0x1000+i,bytes([i])*20,7,b'NAME%d'%i),i\n"
                  "  else: assert b[12+48*i:60+48*i]==bytes(48),i\" " +
                  out),
            0);
  am_engine_manager_delete(m);
}

TEST_F(Engine, ListCountsThatCannotFitAreRefused) {
  NQHANDLE h = 0;
  ASSERT_EQ(NQInit(0, "ZRQ", 0, &h), 0);
  // One count is negative. The other is positive, but multiplied by the 48 bytes of an entry it no
  // longer fits in 32 bits.
  for (int32_t n : {-1, 0x7FFFFFFF}) {
    WriteFile(cwd_.Path("list.dat"), std::string(reinterpret_cast<const char *>(&n), 4));
    orlx_testing::Reset();
    EXPECT_LT(load_brisel_list(h, cwd_.Path("list.dat").c_str(), 1), 0) << n;
    // The refusal has to come before the engine is called, not from the engine.
    EXPECT_TRUE(CallsOf("NQLoadBriselList").empty());
  }
  // A list that does not exist is no error and gives 0. A file of two bytes is one, because it
  // ends inside the four-byte count.
  EXPECT_EQ(load_brisel_list(h, cwd_.Path("absent.dat").c_str(), 1), 0);
  WriteFile(cwd_.Path("short.dat"), "ab");
  EXPECT_LT(load_brisel_list(h, cwd_.Path("short.dat").c_str(), 1), 0);
  NQQuit(h);
}

}  // namespace
