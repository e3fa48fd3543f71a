// Conversion of the global and VM documents into records, the scan-cache
// registries it fills and the suspicious-object list files (checked with
// a decoder written apart from the writer).
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "../../platform/zda_core/test_support.h"
#include "scancache.h"
#include "scancache_policy.h"
#include "zorq_cmd_brisel.h"
#include "zorq_cmd_convert.h"
#include "zorq_cmd_convert_testing.h"
#include "zorq_log.h"

using namespace ZdaPluginAm;

namespace {

// Feeds XML documents to the converters and checks the records, the process-wide settings and the
// files that come out. The fixture moves into a temporary directory, because list files are
// written under relative names, and resets the settings that outlive a conversion. Vm and Global
// wrap a fragment in a complete document, parse it and return the record in an owning pointer,
// null when the conversion refuses it. Most tests then run a table of rows, each a small document
// with its expected values. The list tests at the end also call the file writer directly.
const std::string kDir = ZD_TEST_SOURCE_DIR "/tests/Modules/zorq_cmd_handler";
// One character for each hour of a week, 7 times 24, with '1' for an hour that is on.
const std::string kOnes(168, '1');

// The records hold nested allocations, so they go back through their own free functions. Holding
// them in unique_ptr also frees them when an ASSERT leaves a test early.
struct GlobalFree {
  void operator()(zorq_global_config *c) const { zorq_event_free_global_config(c); }
};
struct VmFree {
  void operator()(zorq_vm_config *c) const { zorq_event_free_vm_config(c); }
};
using GlobalPtr = std::unique_ptr<zorq_global_config, GlobalFree>;
using VmPtr = std::unique_ptr<zorq_vm_config, VmFree>;

// Keeps each test in its own directory and clears the time-out, its custom override and the CPU
// label, which are process-wide and would otherwise carry over from the test before.
class Convert : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(chdir(dir_.path.c_str()), 0);
    zorq_log_mask = 0xFF;
    zorq_ipc_conn_timeout_reset();
    zorq_custom_ipc_conn_timeout_set(0);
    zorq_cpu_label_reset();
  }
  // Leaves the temporary directory before dir_ is destroyed with the fixture.
  void TearDown() override { ASSERT_EQ(chdir(old_), 0); }

  // Returns null when the conversion fails; a document that does not parse is reported by its own
  // expectation. The tenant is always 7, which the scan-cache test relies on when it looks up a
  // policy.
  VmPtr Vm(const std::string &body, const char *id = "vm-1") {
    CAmVmConfig doc;
    EXPECT_EQ(zdtest::FromXml(doc, "<AmSecurityConfig tenantId=\"7\">" + body + "</AmSecurityConfig>"), 0);
    return VmPtr(convert_vm_config(id, doc, 1));
  }
  // Includes a server list in each document, because a configuration without one is refused, as
  // GlobalValues shows. A caller that does not care about the list files may leave changed out.
  GlobalPtr Global(const std::string &attrs, const std::string &body = "", int *changed = nullptr) {
    CAmGlobalConfig doc;
    EXPECT_EQ(zdtest::FromXml(doc, "<AmGlobalConfig " + attrs + "><XeloSetting feldmarkServers=\"s1\"/>" + body +
                                       "</AmGlobalConfig>"),
              0);
    int local = 0;
    return GlobalPtr(convert_global_config(doc, 1, changed ? changed : &local));
  }

  TempDir dir_;
  char old_[4096];
  LogCapture log_;
};

// Schedule 1 takes the first hour text and schedule 2 the second. A text may be shorter than a
// week or empty.
std::string Schedules(const std::string &a, const std::string &b = "") {
  return "<Schedules><Schedule id=\"1\" items=\"" + a + "\"/><Schedule id=\"2\" items=\"" + b + "\"/></Schedules>";
}
// Makes configurations with ids 1 to n, so the one at position i has id i + 1 and a test can work
// back from id to position.
std::string Configs(int n, const std::string &attrs = "") {
  std::string s = "<AntiMalwares>";
  for (int i = 1; i <= n; ++i) s += "<AntiMalware id=\"" + std::to_string(i) + "\" " + attrs + "/>";
  return s + "</AntiMalwares>";
}
// An assignment of type 0, the type that claims hours of the week for a configuration by priority
// and schedule.
std::string Rt(int id, int prio, int sched) {
  return "<AntiMalwareAssignment antiMalwareId=\"" + std::to_string(id) +
         "\" antiMalwareType=\"0\" antiMalwareRealTimePriority=\"" + std::to_string(prio) +
         "\" antiMalwareRealTimeScheduleId=\"" + std::to_string(sched) + "\"/>";
}

}  // namespace

TEST_F(Convert, RealTimeHoursGoToTheLowestPriorityFirstOnATie) {
  // On for hours 0 to 83 and off for 84 to 167, so the two hours checked below, 0 and 100, lie on
  // either side.
  std::string half(84, '1');
  half += std::string(84, '0');
  // The rows fit one rule: a free hour counts as priority 127, and an assignment takes an hour
  // only with a strictly lower number. That is why 127 claims nothing and a tie stays where it
  // was. Values are limited to -128 to 127 and not cut to eight bits: 300 would be cut to 44 and
  // claim the hour, and -200 to 56 and lose it to 50. In the last row configuration 1 holds hour
  // 0, but its schedule is off at hour 100, which configuration 2 takes.
  struct Row {
    const char *what;
    std::string assignments;
    int hour0, hour100;  // configuration index (before compaction) that holds the hour, -1 none
  } rows[] = {
      {"lower wins", Rt(1, 5, 1) + Rt(2, 3, 1), 1, 1},
      {"tie stays with the first", Rt(1, 4, 1) + Rt(2, 4, 1), 0, 0},
      {"127 claims nothing", Rt(1, 127, 1), -1, -1},
      {"above 127 claims nothing either", Rt(1, 300, 1), -1, -1},
      {"-200 is -128, not 56: a later 50 does not take the hour", Rt(1, -200, 1) + Rt(2, 50, 1), 0, 0},
      {"a schedule's off hours stay free", Rt(1, 5, 2) + Rt(2, 9, 1), 0, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    VmPtr vm = Vm(Schedules(kOnes, half) + "<AntiMalwareAssignments>" + r.assignments + "</AntiMalwareAssignments>" +
                  Configs(2));
    ASSERT_TRUE(vm);
    // After compaction the kept configurations are renumbered from 0.
    auto id_at = [&](int h) {
      // Goes through config_id to get back to the position in the document, as the stored index
      // counts kept configurations. A negative index means no configuration and must not be used
      // on the array.
      int ix = vm->assignment.realtime_scan_index[h];
      return ix < 0 ? -1 : vm->am_configs[ix]->config_id - 1;
    };
    EXPECT_EQ(id_at(0), r.hour0);
    EXPECT_EQ(id_at(100), r.hour100);
  }
}

// The text "111" covers hours 0 to 2; the 165 hours after it have no character and must come out
// unassigned.
TEST_F(Convert, ShortHourTextsLeaveTheMissingHoursOff) {
  VmPtr vm = Vm(Schedules("111") + "<AntiMalwareAssignments>" + Rt(1, 1, 1) + "</AntiMalwareAssignments>" + Configs(1));
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->assignment.realtime_scan_index[2], 0);
  for (int h = 3; h < 168; ++h) EXPECT_EQ(vm->assignment.realtime_scan_index[h], -1) << h;
}

// Of three configurations the assignments name only the second. It moves from position 1 to
// position 0, the freed slots are null, and the manual, scheduled and hourly indexes are all
// rewritten to 0 to follow it.
TEST_F(Convert, CompactionKeepsOnlyTheUsedConfiguration) {
  VmPtr vm = Vm(Schedules(kOnes) +
                "<AntiMalwareAssignments><AntiMalwareAssignment antiMalwareId=\"2\" antiMalwareType=\"1\"/>"
                "<AntiMalwareAssignment antiMalwareId=\"2\" antiMalwareType=\"2\"/>" +
                Rt(2, 1, 1) + "</AntiMalwareAssignments>" + Configs(3));
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->n_am_config, 1);
  EXPECT_EQ(vm->am_configs[0]->config_id, 2);
  EXPECT_EQ(vm->am_configs[1], nullptr);
  EXPECT_EQ(vm->am_configs[2], nullptr);
  EXPECT_EQ(vm->assignment.manual_scan_index, 0);
  EXPECT_EQ(vm->assignment.schedule_scan_index, 0);
  for (int h = 0; h < 168; ++h) EXPECT_EQ(vm->assignment.realtime_scan_index[h], 0);
}

// Each row must give a null record and name its cause in the log, which is cleared between rows so
// that an earlier line cannot satisfy a later one.
TEST_F(Convert, BadVmDocumentsFailAndFreeWhatWasBuilt) {
  struct Row {
    const char *what;
    std::string body;
    const char *line;
  } rows[] = {
      {"an id that names no configuration",
       "<AntiMalwareAssignments><AntiMalwareAssignment antiMalwareId=\"9\" antiMalwareType=\"1\"/>"
       "</AntiMalwareAssignments>" +
           Configs(2),
       "Get object index failed"},
      {"a schedule that does not exist",
       "<AntiMalwareAssignments>" + Rt(1, 1, 5) + "</AntiMalwareAssignments>" + Configs(1),
       "get_hour_of_week() failed"},
      {"128 configurations", Configs(128), "128"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    log_.Clear();
    EXPECT_FALSE(Vm(r.body));
    EXPECT_TRUE(log_.Has(r.line));
  }
  // The count one below the refused 128 is accepted, although none of these configurations is
  // assigned.
  EXPECT_TRUE(Vm(Configs(127)));
}

// Document actions map to record actions as 1 to 25 (pass), 2 to 4 (delete), 3 to 2 (quarantine),
// 4 to 3 (clean) and 5 to 0; a number outside the table, such as 9, gives 255. Configuration 1
// uses custom actions and configuration 2 the recommended ones, and both are assigned so that
// compaction keeps them.
TEST_F(Convert, ActionsCustomAndRecommended) {
  VmPtr vm =
      Vm("<AntiMalwareAssignments><AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"1\"/>"
         "<AntiMalwareAssignment antiMalwareId=\"2\" antiMalwareType=\"2\"/></AntiMalwareAssignments>"
         "<AntiMalwares><AntiMalware id=\"1\" scanAction=\"2\" scanCustomAction1=\"4\" scanCustomAction2=\"2\" "
         "scanCustomActionForVirus=\"4\" scanCustomActionForTrojan=\"3\" scanCustomActionForGeneric=\"9\" "
         "scanCustomActionForOtherThreat=\"1\" scanCustomActionForOrlxLevel1=\"4\" "
         "scanCustomActionForOrlxLevel2=\"5\" unScannableFileAction=\"1\"/>"
         "<AntiMalware id=\"2\" scanAction=\"1\" scanCustomActionForGeneric=\"4\"/></AntiMalwares>");
  ASSERT_TRUE(vm);
  zorq_am_config *c = vm->am_configs[0];
  // scanAction 2 selects the custom actions and clears this flag; scanAction 1 sets it in the
  // second configuration.
  EXPECT_EQ(c->active_action_enable, 0);
  EXPECT_EQ(c->action_1st, 3);  // clean
  EXPECT_EQ(c->action_2nd, 4);  // delete
  EXPECT_EQ(c->action_1st_by_type[2], 3);
  EXPECT_EQ(c->action_1st_by_type[3], 3);
  EXPECT_EQ(c->action_2nd_by_type[2], 2);  // quarantine after clean
  EXPECT_EQ(c->action_1st_by_type[1], 2);
  // Only clean gets a follow-up in these per-type pairs, since cleaning can fail. Quarantine
  // stands alone, with 255 for no second action.
  EXPECT_EQ(c->action_2nd_by_type[1], 255);
  EXPECT_EQ(c->action_1st_by_type[6], 25);  // none becomes pass
  EXPECT_EQ(c->action_1st_by_type[0], 25);
  EXPECT_EQ(c->action_1st_by_type[7], 25);
  EXPECT_EQ(c->action_1st_by_type[9], 255);
  // The same pairing holds for the levels: level 1 has clean followed by quarantine, level 2 has 0
  // with no second action.
  EXPECT_EQ(c->action_orlx_aggressive_level[0], 3);
  EXPECT_EQ(c->action2_orlx_aggressive_level[0], 2);
  EXPECT_EQ(c->action_orlx_aggressive_level[1], 0);
  EXPECT_EQ(c->action2_orlx_aggressive_level[1], 255);
  EXPECT_EQ(c->action_other, 25);
  EXPECT_EQ(c->action_generic, 255);

  // With recommended actions the general pair is pass, while type 6 still gets clean and then
  // quarantine.
  zorq_am_config *r = vm->am_configs[1];
  EXPECT_EQ(r->active_action_enable, 1);
  EXPECT_EQ(r->action_1st, 25);
  EXPECT_EQ(r->action_2nd, 25);
  EXPECT_EQ(r->action_1st_by_type[6], 3);
  EXPECT_EQ(r->action_2nd_by_type[6], 2);
  EXPECT_EQ(r->action_1st_by_type[0], 25);  // the allocator's default
  // Only the first level quarantines; the other three pass, and none has a second action.
  const uint8_t orlx[4] = {2, 25, 25, 25};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r->action_orlx_aggressive_level[i], orlx[i]);
    EXPECT_EQ(r->action2_orlx_aggressive_level[i], 255);
  }
}

// Each row sets a few attributes on one configuration and checks how values outside their range
// are brought back, through a function that looks at the converted record. Where a value is
// replaced with a warning, the row also names the log line.
TEST_F(Convert, ScanConfigurationValues) {
  struct Row {
    const char *what;
    std::string attrs;
    std::function<void(const zorq_am_config &)> check;
    const char *line;  // a log line that must appear, or ""
  } rows[] = {
      {"cpuLimit 0 with cpuUsage 2 gives 50", "cpuUsage=\"2\" cpuLimit=\"0\"",
       [](const zorq_am_config &c) {
         EXPECT_EQ(c.cpu_usage_level, 2);
         // A limit of 0 counts as not given and is derived from the usage level: level 2 gives 50
         // and level 1, in the next row, gives 20.
         EXPECT_EQ(c.cpu_limit, 50);
       },
       ""},
      {"cpuLimit 256 is like 0", "cpuUsage=\"1\" cpuLimit=\"256\"",
       [](const zorq_am_config &c) { EXPECT_EQ(c.cpu_limit, 20); }, ""},
      {"cpuUsage 7 is level 3", "cpuUsage=\"7\" cpuLimit=\"30\"",
       [](const zorq_am_config &c) {
         // A usage above the known levels becomes 3. The limit was given, so it stays 30 and is
         // not derived from the level.
         EXPECT_EQ(c.cpu_usage_level, 3);
         EXPECT_EQ(c.cpu_limit, 30);
       },
       ""},
      {"extraction count -5", "scanCompressedNumberOfFiles=\"-5\"",
       [](const zorq_am_config &c) { EXPECT_EQ(c.extract_file_count, 0); }, ""},
      {"extraction count 0", "scanCompressedNumberOfFiles=\"0\"",
       [](const zorq_am_config &c) { EXPECT_EQ(c.extract_file_count, 10); }, ""},
      {"2047 MB fits", "scanCompressedSmaller=\"2047\"",
       [](const zorq_am_config &c) { EXPECT_EQ(c.extract_file_size, 2047 * 1048576); }, ""},
      {"2048 MB keeps the default", "scanCompressedSmaller=\"2048\"",
       [](const zorq_am_config &c) { EXPECT_EQ(c.extract_file_size, 0x7FFFFFFF); }, ""},
      {"5000 MB keeps the default", "scanCompressedSmaller=\"5000\"",
       [](const zorq_am_config &c) { EXPECT_EQ(c.extract_file_size, 0x7FFFFFFF); }, ""},
      {"negative MB keeps the default", "scanCompressedSmaller=\"-1\"",
       [](const zorq_am_config &c) { EXPECT_EQ(c.extract_file_size, 0x7FFFFFFF); }, ""},
      {"detectionLevel 0 gives 2", "detectionLevel=\"0\" preventionLevel=\"1\"",
       [](const zorq_am_config &c) {
         // The detection level is corrected to 2 first, and the prevention level of 1 is then
         // within it and stays.
         EXPECT_EQ(c.cfg_orlx_detection_level, 2);
         EXPECT_EQ(c.cfg_orlx_prevention_level, 1);
       },
       "GetDetectionLevel out of valid range, set to default 2"},
      {"preventionLevel 3 above detectionLevel 2 gives 2", "detectionLevel=\"2\" preventionLevel=\"3\"",
       [](const zorq_am_config &c) { EXPECT_EQ(c.cfg_orlx_prevention_level, 2); },
       "GetPreventionLevel out of valid range, set to default 2"},
      {"ORLX level 9 gives 2", "enableOrlxDetection=\"true\" orlxDetectionLevel=\"9\"",
       [](const zorq_am_config &c) { EXPECT_EQ(c.cfg_orlx_aggressive_level, 2); },
       "GetORLXDetectionLevel out of valid range, set to default 2"},
      {"ORLX off gives 0", "enableOrlxDetection=\"false\" orlxDetectionLevel=\"3\"",
       [](const zorq_am_config &c) { EXPECT_EQ(c.cfg_orlx_aggressive_level, 0); }, ""},
      {"behaviour levels", "quarveEnabled=\"true\" bmDetectionLevel=\"3\" bmPreventionLevel=\"3\"",
       [](const zorq_am_config &c) {
         EXPECT_EQ(c.bmConfig.enabled, 1);
         // Equal levels are allowed here, so both stay 3. No action was given, which shows as 255
         // with action_set at 0.
         EXPECT_EQ(c.bmConfig.detection_level, 3);
         EXPECT_EQ(c.bmConfig.prevention_level, 3);
         EXPECT_EQ(c.bmConfig.action, 255);
         EXPECT_EQ(c.bmConfig.action_set, 0);
       },
       ""},
      {"files to scan 1", "filesToScan=\"1\"",
       [](const zorq_am_config &c) {
         // Scanning all files excludes the other two choices, so the bits at positions 0 and 17
         // must be clear.
         EXPECT_TRUE(c.flags & SFLAG_PROCESS_ALL_FILE);
         EXPECT_FALSE(c.flags & 1u);
         EXPECT_FALSE(c.flags & (1u << 17));
       },
       ""},
      {"files to scan 3 takes the extension list", "filesToScan=\"3\" scanFileExtList=\"20\"",
       [](const zorq_am_config &c) { EXPECT_STREQ(c.extlist_Process, "exe;com"); }, ""},
      {"lists by id; an unknown id leaves NULL", "scanDirList=\"30\" excludedScanFileList=\"99\"",
       [](const zorq_am_config &c) {
         // A list id that is not in the document leaves a null list and the conversion goes on,
         // unlike an assignment that names an unknown configuration, which fails the whole
         // document.
         EXPECT_STREQ(c.scan_dir_list, "/opt");
         EXPECT_EQ(c.exception_file_list, nullptr);
       },
       ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    log_.Clear();
    // The configuration is assigned, because compaction would drop an unused one and am_configs[0]
    // would be null. The two lists are present in every row, though only some rows refer to them.
    VmPtr vm =
        Vm("<AntiMalwareAssignments><AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"1\"/>"
           "</AntiMalwareAssignments><AntiMalwares><AntiMalware id=\"1\" " +
           r.attrs +
           "/></AntiMalwares><ScanFileExtLists><ScanFileExtList id=\"20\" items=\"exe;com\"/>"
           "</ScanFileExtLists><ScanDirectoryLists><ScanDirectoryList id=\"30\" items=\"/opt\"/>"
           "</ScanDirectoryLists>");
    ASSERT_TRUE(vm);
    r.check(*vm->am_configs[0]);
    if (*r.line) {
      EXPECT_TRUE(log_.Has(r.line));
    }
  }
}

// Converts several documents in turn. The order matters, because the time-out lives outside the
// record and one conversion can leave it for the next.
TEST_F(Convert, GlobalValues) {
  int changed = 0;
  GlobalPtr g = Global(
      "threadPoolMode=\"5\" eventSourceMode=\"3\" timeoutZdamCommandChannel=\"0\" hostName=\"h\" "
      "zdmProxyIDForGlobal=\"2\" vantorProxyIDForGlobal=\"9\"",
      "<ProxyConfigurations><ProxyConfiguration id=\"2\" host=\"p\" port=\"8080\" type=\"3\" "
      "user=\"u\" password=\"pw\"/></ProxyConfigurations>",
      &changed);
  ASSERT_TRUE(g);
  // Mode 5 falls back to 0, and the event source mode 3 falls back to -1.
  EXPECT_EQ(g->thread_pool_mode, 0);
  EXPECT_EQ(g->event_source_mode, -1);
  EXPECT_EQ(zorq_ipc_conn_timeout_get(), 600);  // 0 would count every command thread as hung
  EXPECT_STREQ(g->host_name, "h");
  EXPECT_EQ(g->host_guid, nullptr);
  // Proxy id 2 is found in the document, and its user and password turn authentication on.
  EXPECT_EQ(g->zdm_proxy.enabled, 1);
  EXPECT_EQ(g->zdm_proxy.type, 3);
  EXPECT_EQ(g->zdm_proxy.port, 8080);
  EXPECT_EQ(g->zdm_proxy.auth, 1);
  EXPECT_STREQ(g->zdm_proxy.password, "pw");
  // Id 9 has no proxy element. That proxy stays disabled and an error is logged, but the record is
  // still built.
  EXPECT_EQ(g->vantor_proxy.enabled, 0);
  EXPECT_TRUE(log_.Has("ERROR convert_global_config() invalid proxy setting"));
  // There were no suspicious objects before and there are none now, so no list file changed.
  EXPECT_EQ(changed, 0);

  g = Global("threadPoolMode=\"2\" eventSourceMode=\"-1\" timeoutZdamCommandChannel=\"30\"");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->thread_pool_mode, 2);
  EXPECT_EQ(g->event_source_mode, -1);
  EXPECT_EQ(zorq_ipc_conn_timeout_get(), 30);
  g = Global("timeoutZdamCommandChannel=\"-4\"");
  // The negative value is not taken, so the 30 set by the conversion before it still holds.
  EXPECT_EQ(zorq_ipc_conn_timeout_get(), 30);
  zorq_custom_ipc_conn_timeout_set(45);
  g = Global("timeoutZdamCommandChannel=\"30\"");
  // A custom time-out takes precedence: the document asks for 30 and the result is 45.
  EXPECT_EQ(zorq_ipc_conn_timeout_get(), 45);

  // No server list at all is refused unless the global server is in use.
  CAmGlobalConfig bare;
  ASSERT_EQ(zdtest::FromXml(bare, "<AmGlobalConfig/>"), 0);
  int ch = 0;
  // The only document here converted without any server setting, so no record is returned.
  EXPECT_EQ(convert_global_config(bare, 0, &ch), nullptr);
  EXPECT_TRUE(log_.Has("invalid global_config: no feldmark servers"));
  CAmGlobalConfig global_only;
  ASSERT_EQ(zdtest::FromXml(global_only,
                            "<AmGlobalConfig><XeloSetting useGlobalScanServer=\"true\" "
                            "globalScanServer=\"g.example\"/></AmGlobalConfig>"),
            0);
  GlobalPtr go(convert_global_config(global_only, 0, &ch));
  ASSERT_TRUE(go);
  EXPECT_STREQ(go->xelo_global_server, "g.example");
  // The record carries the second argument of convert_global_config, which is 0 here and 1 in the
  // Global helper.
  EXPECT_EQ(go->from_agent, 0);
}

// The engine-extension element fills the four words at 184 to 196 of the
// record, read here from its bytes by a decoder of its own.
TEST_F(Convert, EngineExtensionWordsAt184To196) {
  // One attribute is set per row, so two words that changed places, or one at a wrong offset,
  // would fail even where the sum of the flags is right.
  struct Row {
    const char *attr;
    const char *words;  // the four words at 184, 188, 192, 196
  } rows[] = {
      {"", "0 0 0 0"},
      {"scanEnabled=\"true\"", "1 0 0 0"},
      {"enableNqapixAssessmentMode=\"true\"", "0 1 0 0"},
      {"whiteParentProcessEnabled=\"true\"", "0 0 1 0"},
      {"fetchPatternWithNewXuid=\"true\"", "0 0 0 1"},
  };
  for (const Row &r : rows) {
    GlobalPtr g = Global("", std::string("<NqapiXSetting ") + r.attr + "/>");
    ASSERT_TRUE(g) << r.attr;
    // Dumps the raw bytes of the record, pointers included; only the 16 bytes from offset 184 on
    // are read back.
    WriteFile("record.bin", std::string(reinterpret_cast<const char *>(g.get()), sizeof(*g)));
    // The '=' in the format keeps the machine's byte order and takes out padding, so the four
    // integers are read back to back. The script exits with 0 only when all four match.
    EXPECT_EQ(zdtest::Run("python3 -c \"import struct,sys; w=struct.unpack_from('=4i', open('record.bin','rb').read(), "
                          "184); sys.exit(0 if ' '.join(map(str,w))==sys.argv[1] else 1)\" '" +
                          std::string(r.words) + "'"),
              0)
        << r.attr;
  }
}

// A comma ends an entry and does not open a new one, so "a,,b," gives three entries with an empty
// one in the middle, "," gives one empty entry, and an empty text gives none. Blanks around a name
// are kept.
TEST_F(Convert, ServerListsAreCutAtCommas) {
  struct Row {
    const char *text;
    std::vector<std::string> want;
  } rows[] = {
      {"a,,b,", {"a", "", "b"}}, {"one", {"one"}}, {"", {}}, {",", {""}}, {" x , y", {" x ", " y"}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text);
    // Calls the parser on a bare record, so the record is freed by hand at the end of each round.
    zorq_global_config *g = zorq_event_new_global_config(0);
    ASSERT_EQ(parse_xelo_servers(g, r.text), 0);
    ASSERT_EQ(g->n_xelo_server, static_cast<int>(r.want.size()));
    for (size_t i = 0; i < r.want.size(); ++i) EXPECT_STREQ(g->xelo_servers[i], r.want[i].c_str());
    if (!r.want.empty()) {
      // The slot after the last server is null, so the list can be walked without its count. This
      // is not checked for an empty list.
      EXPECT_EQ(g->xelo_servers[r.want.size()], nullptr);
    }
    zorq_event_free_global_config(g);
  }
}

// Names must match exactly, so "am" sets nothing, like an unknown name. The second feature has
// state 0 and adds no bit; in the AC row it also repeats the first name and must not clear the bit
// already set.
TEST_F(Convert, FeatureNamesSetTheirMasks) {
  struct Row {
    const char *name;
    uint64_t mask;
  } rows[] = {{"AC", ZORQ_FEATURE_AC},
              {"AM", ZORQ_FEATURE_AM},
              {"DPI", ZORQ_FEATURE_DPI},
              {"FW", ZORQ_FEATURE_FW},
              {"ICAP", ZORQ_FEATURE_ICAP},
              {"IM", ZORQ_FEATURE_IM},
              {"LI", ZORQ_FEATURE_LI},
              {"RELAY", ZORQ_FEATURE_RELAY},
              {"SAP", ZORQ_FEATURE_SAP},
              {"DVQ", ZORQ_FEATURE_DVQ},
              {"SENSOR", ZORQ_FEATURE_SENSOR},
              {"am", 0},
              {"XYZ", 0}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    GlobalPtr g = Global("", std::string("<Features><Feature id=\"1\" name=\"") + r.name +
                                 "\" state=\"1\"/><Feature id=\"2\" name=\"AC\" state=\"0\"/></Features>");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->enabled_features, r.mask);
  }
}

// The CPU label is process-wide: a global conversion sets it and each later VM conversion reads
// it. "EL" has code 3 and turns monitoring off, although the VM document asks for it.
TEST_F(Convert, AnExtremeLowCpuLabelTurnsBehaviourMonitoringOffInLaterVmConversions) {
  const std::string vm =
      "<AntiMalwareAssignments><AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"1\"/>"
      "</AntiMalwareAssignments>" +
      Configs(1, "quarveEnabled=\"true\"");
  EXPECT_EQ(Vm(vm)->am_configs[0]->bmConfig.enabled, 1);
  GlobalPtr g = Global("cpuUsage=\"EL\"");
  EXPECT_EQ(g->cpu_label_code, 3);
  EXPECT_STREQ(g->cpu_usage, "EL");
  EXPECT_EQ(Vm(vm)->am_configs[0]->bmConfig.enabled, 0);
  // Repeated to show that the first VM conversion did not use up the label.
  EXPECT_EQ(Vm(vm)->am_configs[0]->bmConfig.enabled, 0);
  g = Global("cpuUsage=\"L\"");
  EXPECT_EQ(g->cpu_label_code, 2);
  // A label of "L" lets the VM document's own setting through again.
  EXPECT_EQ(Vm(vm)->am_configs[0]->bmConfig.enabled, 1);
  g = Global("");
  // A document without the attribute does not leave "L" in place but goes back to "UL", code 1.
  EXPECT_EQ(g->cpu_label_code, 1);
  EXPECT_EQ(zorq_cpu_label_get(), "UL");
}

// Converting a VM document also registers, under the VM id, which policy each scan type uses, and
// stores the policies themselves by tenant and policy id. The second part checks the text form of
// a configuration that leaves out settings on which two configurations may differ.
TEST_F(Convert, ScanCacheRegistriesAndNormalisedKeys) {
  VmPtr vm =
      Vm(Schedules(kOnes) + "<AntiMalwareAssignments>" + Rt(1, 1, 1) +
             "<AntiMalwareAssignment antiMalwareId=\"2\" antiMalwareType=\"1\"/>"
             "<AntiMalwareAssignment antiMalwareId=\"3\" antiMalwareType=\"2\"/></AntiMalwareAssignments>"
             "<AntiMalwares><AntiMalware id=\"1\" name=\"a\" scanAction=\"1\" cpuUsage=\"1\"/>"
             "<AntiMalware id=\"2\" name=\"b\" scanAction=\"2\" cpuUsage=\"3\" scanDirList=\"5\"/>"
             "<AntiMalware id=\"3\" scanCompressed=\"true\"/></AntiMalwares>"
             "<ScanCachePolicyAssignment amScheduled=\"11\" amOnDemand=\"12\" im=\"13\" amRealTime=\"14\"/>"
             "<ScanCachePolicys><ScanCachePolicy id=\"14\" expiryTimeSecs=\"60\" useUSN=\"true\" includes=\"/a\"/>"
             "</ScanCachePolicys>",
         "vm-cache");
  ASSERT_TRUE(vm);
  struct Row {
    scancache_type_t type;
    // The numbers 11 to 14 are all different, so a policy filed under the wrong scan type shows
    // up.
    uint32_t policy;
  } rows[] = {{SCANCACHE_TYPE_AM_RT, 14}, {SCANCACHE_TYPE_AM, 12}, {SCANCACHE_TYPE_AM_S, 11}, {SCANCACHE_TYPE_IM, 13}};
  for (const Row &r : rows) {
    scancache_vmconfig_s *c = scancache_vm_cfg_get("vm-cache", r.type);
    // Looked up by VM id and type. Only policy 14 has an element of its own in the document, yet
    // the other three types are registered with their ids too.
    ASSERT_NE(c, nullptr) << r.type;
    EXPECT_EQ(c->policy, r.policy);
    EXPECT_EQ(c->tenant, 7u);
    // Each successful get is paired with a put, which hands the entry back to the registry.
    scancache_vm_cfg_put(c);
  }
  // The policy is found under tenant 7, the tenant that Vm writes into its documents.
  scancache_policy_s *p = scancache_policy_get(7, 14);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->expiry, 60u);
  EXPECT_TRUE(p->use_usn());
  EXPECT_EQ(p->includes, "/a");
  scancache_policy_put(p);

  // Configurations 1 and 2 differ only in removed attributes: one text.
  CAmVmConfig doc;
  ASSERT_EQ(zdtest::FromXml(doc,
                            "<AmSecurityConfig><AntiMalwares>"
                            "<AntiMalware id=\"1\" name=\"a\" scanAction=\"1\" cpuUsage=\"1\" cpuLimit=\"5\"/>"
                            "<AntiMalware id=\"2\" name=\"b\" scanAction=\"2\" cpuUsage=\"3\" scanDirList=\"5\" "
                            "cpuLimit=\"5\"/>"
                            "<AntiMalware id=\"3\" cpuLimit=\"5\" scanCompressed=\"true\"/>"
                            "</AntiMalwares></AmSecurityConfig>"),
            0);
  std::string k1 = normalise_am_config(*doc.AntiMalwares.at(0));
  // Of the first configuration only cpuLimit is left; id, name, scanAction and cpuUsage are gone,
  // and in the second scanDirList as well.
  EXPECT_EQ(k1, "<AntiMalware cpuLimit=\"5\"/>");
  EXPECT_EQ(normalise_am_config(*doc.AntiMalwares.at(1)), k1);
  // scanCompressed stays in the text, so a configuration that differs in it gets a different one.
  EXPECT_NE(normalise_am_config(*doc.AntiMalwares.at(2)), k1);
  // The element itself keeps what the copy dropped.
  EXPECT_TRUE(doc.AntiMalwares.at(0)->AttributeWasParsed(&doc.AntiMalwares.at(0)->id));
}

// Covers the parts of the record outside the scan configurations, including a document with an
// empty configuration list, which is still a valid VM record.
TEST_F(Convert, VmRecordSensorAndKernelExclusions) {
  VmPtr vm =
      Vm("<AntiMalwares/><SensorDataSetting sensorIndicatorEnabled=\"true\" activityDataFormat=\"3\"/>"
         "<KernelExclusionHiddenSetting kenelExcludeFolder=\"/a|/b\" excludeProcessAll=\"/bin/x\"/>",
         "vm-2");
  ASSERT_TRUE(vm);
  EXPECT_STREQ(vm->vm_id, "vm-2");
  EXPECT_EQ(vm->n_am_config, 0);
  EXPECT_EQ(vm->sensor.sensor_indicator_enabled, 1);
  EXPECT_EQ(vm->sensor.activity_data_format, 3);
  // Absent texts are not uniform: this one is an empty string, while the absent file exclusion
  // below is null, so readers must treat them differently.
  EXPECT_STREQ(vm->sensor.filtering_rules_override, "");
  EXPECT_STREQ(vm->kernel_exclude_folder, "/a|/b");
  EXPECT_EQ(vm->kernel_exclude_file, nullptr);
  EXPECT_STREQ(vm->kernel_exclude_process_all, "/bin/x");
  EXPECT_TRUE(log_.Has("folder kernel_exclusion: /a|/b"));
  EXPECT_TRUE(log_.Has("process kernel_exclusion for all: /bin/x"));
}

// ---- suspicious-object list files ----

namespace {

// Takes the digest from the sha1sum tool, independent of the program's own code, and strips the
// line end. It leaves the files "content" and "sum" in the given directory.
std::string Sha1Of(const std::string &dir, const std::string &content) {
  WriteFile(dir + "/content", content);
  zdtest::Run("sha1sum '" + dir + "/content' | cut -c1-40 > '" + dir + "/sum'");
  std::string s = ReadFile(dir + "/sum");
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// toupper needs a value in the range of unsigned char, hence the inner cast.
std::string Upper(std::string s) {
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Raises the characters at even positions, so letters of both cases can occur within one digest.
std::string Mixed(std::string s) {
  for (size_t i = 0; i < s.size(); i += 2) s[i] = static_cast<char>(toupper(static_cast<unsigned char>(s[i])));
  return s;
}

// Writes one object element without escaping its texts, so a rule name must not contain quotes or
// markup characters.
std::string Obj(int id, const std::string &rule, const std::string &crc, const std::string &sha1, int action, int src,
                const std::string &expire) {
  return "<SuspiciousObject id=\"" + std::to_string(id) + "\" ruleName=\"" + rule + "\" filterCRC=\"" + crc +
         "\" sha1=\"" + sha1 + "\" detectedAction=\"" + std::to_string(action) + "\" sourceType=\"" +
         std::to_string(src) + "\" expireTime=\"" + expire + "\"/>";
}

}  // namespace

// Objects of source type 0 go to the CDF file and all others to the UDF file. The eight objects
// cover the limits of each field, and a decoder that shares no code with the writer reads the
// files back, so a mistake in the layout cannot cancel itself out.
TEST_F(Convert, ListFilesMatchAnOutsideDecoder) {
  std::string sum = Sha1Of(dir_.path, "suspicious sample\n");
  ASSERT_EQ(sum.size(), 40u);
  // The CRC is read as plain hexadecimal: "1a2B" is 6699, a "0x" prefix, a leading blank or an
  // empty text gives 0, and nine F digits stop at 4294967295. The digest is read in either case; a
  // short one is filled with zeros, "zz" becomes a zero byte and a 41st character is dropped.
  // Expiry times reach both ends of the signed 64-bit range.
  std::string objs =
      "<SuspiciousObjects>" + Obj(1, "EICAR rule exactly twenty", "1a2B", sum, 3, 0, "9223372036854775807") +
      Obj(2, "upper", "0x1A", Upper(sum), 6, 1, "-9223372036854775808") + Obj(3, "mixed", "", Mixed(sum), 1, 2, "0") +
      Obj(4, "short", "ff", sum.substr(0, 4), 5, 0, "17") + Obj(5, "odd", " 7", "zz" + sum.substr(2), 4, 3, "-1") +
      Obj(6, "", "FFFFFFFFF", sum.substr(0, 39), 2, 1, "5") + Obj(7, "l", "0", sum + "f", 2, 1, "6") +
      Obj(8, "e", "0", "", 2, 1, "7") + "</SuspiciousObjects>";
  int changed = 0;
  ASSERT_TRUE(Global("", objs, &changed));
  EXPECT_EQ(changed, 1);
  // The rule name is cut to 16 characters, "EICAR rule exact". Actions use the same mapping as
  // scan actions, so 3 becomes 2 and 5 becomes 0.
  std::string cdf =
      "[{\"filter_crc\": 6699, \"source_type\": 0, \"detected_action\": 2, "
      "\"expire_time\": 9223372036854775807, \"sha1\": \"" +
      sum +
      "\", \"rule_name\": \"EICAR rule exact\"},"
      "{\"filter_crc\": 255, \"source_type\": 0, \"detected_action\": 0, \"expire_time\": 17, "
      "\"sha1\": \"" +
      sum.substr(0, 4) + std::string(36, '0') + "\", \"rule_name\": \"short\"}]";
  // Action 6 is outside the mapping and becomes 255. In the 39-character digest the last digit has
  // no partner and fills the upper half of its byte, which gives a final 0.
  std::string udf =
      "[{\"filter_crc\": 0, \"source_type\": 1, \"detected_action\": 255, "
      "\"expire_time\": -9223372036854775808, \"sha1\": \"" +
      sum +
      "\", \"rule_name\": \"upper\"},"
      "{\"filter_crc\": 0, \"source_type\": 2, \"detected_action\": 25, \"expire_time\": 0, "
      "\"sha1\": \"" +
      sum +
      "\", \"rule_name\": \"mixed\"},"
      "{\"filter_crc\": 0, \"source_type\": 3, \"detected_action\": 3, \"expire_time\": -1, "
      "\"sha1\": \"00" +
      sum.substr(2) +
      "\", \"rule_name\": \"odd\"},"
      "{\"filter_crc\": 4294967295, \"source_type\": 1, \"detected_action\": 4, \"expire_time\": 5, "
      "\"sha1\": \"" +
      sum.substr(0, 39) +
      "0\", \"rule_name\": \"\"},"
      "{\"filter_crc\": 0, \"source_type\": 1, \"detected_action\": 4, \"expire_time\": 6, "
      "\"sha1\": \"" +
      sum +
      "\", \"rule_name\": \"l\"},"
      "{\"filter_crc\": 0, \"source_type\": 1, \"detected_action\": 4, \"expire_time\": 7, "
      "\"sha1\": \"" +
      std::string(40, '0') + "\", \"rule_name\": \"e\"}]";
  WriteFile("cdf.json", cdf);
  WriteFile("udf.json", udf);
  EXPECT_EQ(zdtest::Run("python3 " + kDir + "/brisel_decode.py BriselListCDF.dat cdf.json"), 0);
  EXPECT_EQ(zdtest::Run("python3 " + kDir + "/brisel_decode.py BriselListUDF.dat udf.json"), 0);
  struct stat st;
  ASSERT_EQ(stat("BriselListCDF.dat", &st), 0);
  // No permission bits for group or others: the list is for its owner alone.
  EXPECT_EQ(st.st_mode & 077, 0u);

  // The same document again: nothing changes, no ".tmp" is left.
  ASSERT_EQ(system("cp BriselListCDF.dat cdf.before && cp BriselListUDF.dat udf.before"), 0);
  changed = 0;
  // changed was set to 0 by hand, so a value of 1 would mean that an unchanged list was taken for
  // a new one.
  ASSERT_TRUE(Global("", objs, &changed));
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(zdtest::Run("cmp -s BriselListCDF.dat cdf.before && cmp -s BriselListUDF.dat udf.before"), 0);
  EXPECT_NE(access("BriselListCDF.tmp", F_OK), 0);
  EXPECT_NE(access("BriselListUDF.tmp", F_OK), 0);

  // No objects: both ".dat" removed, once.
  ASSERT_TRUE(Global("", "", &changed));
  EXPECT_EQ(changed, 1);
  EXPECT_NE(access("BriselListCDF.dat", F_OK), 0);
  EXPECT_NE(access("BriselListUDF.dat", F_OK), 0);
  changed = 0;
  ASSERT_TRUE(Global("", "", &changed));
  // With nothing left to remove, a second empty document reports no change.
  EXPECT_EQ(changed, 0);
}

TEST_F(Convert, AStaleTmpNeitherKeepsNorRestoresAList) {
  // A crash left "BriselListCDF.tmp" equal to ".dat"; the list is now empty.
  std::vector<brisel_config> one(1);
  // Zeroed as raw memory, so that padding, if the structure has any, has fixed bytes too.
  memset(one.data(), 0, sizeof(brisel_config));
  int changed = 0;
  ASSERT_EQ(write_brisel_list_data("BriselListCDF.tmp", "BriselListCDF.dat", one, &changed), 0);
  ASSERT_EQ(system("cp BriselListCDF.dat BriselListCDF.tmp"), 0);
  changed = 0;
  // The empty list must remove the current file and the stale copy: the copy may not count as
  // proof that nothing changed, nor be put in place of the list.
  ASSERT_EQ(write_brisel_list_data("BriselListCDF.tmp", "BriselListCDF.dat", {}, &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_NE(access("BriselListCDF.dat", F_OK), 0);
  EXPECT_NE(access("BriselListCDF.tmp", F_OK), 0);
}

// One object for each file, in two versions that differ in their rule names, so both lists have
// something to write. Names that are not plain files of their own are then put in the way, first
// at ".dat" and then at ".tmp".
TEST_F(Convert, UnwritableListFilesKeepTheOldListAndTheOtherIsStillWritten) {
  std::string objs = "<SuspiciousObjects>" + Obj(1, "c", "1", "", 1, 0, "1") + Obj(2, "u", "2", "", 1, 1, "1") +
                     "</SuspiciousObjects>";
  int changed = 0;
  ASSERT_TRUE(Global("", objs, &changed));
  // Kept as a valid older list, which the last loop puts back before each write.
  ASSERT_EQ(system("cp BriselListCDF.dat cdf.old"), 0);
  std::string objs2 = "<SuspiciousObjects>" + Obj(1, "c2", "1", "", 1, 0, "1") + Obj(2, "u2", "2", "", 1, 1, "1") +
                      "</SuspiciousObjects>";

  // ".dat" no regular file (a directory here): the CDF list cannot be
  // written, the UDF list still is.
  ASSERT_EQ(unlink("BriselListCDF.dat"), 0);
  ASSERT_EQ(mkdir("BriselListCDF.dat", 0700), 0);
  changed = 0;
  log_.Clear();
  // The conversion still returns a record: a list that cannot be written is logged and does not
  // fail the document.
  ASSERT_TRUE(Global("", objs2, &changed));
  EXPECT_EQ(changed, 1);  // the UDF list changed
  EXPECT_TRUE(log_.Has("[write_brisel_list_data] Open file BriselListCDF.dat failed: not a regular file"));
  ASSERT_EQ(rmdir("BriselListCDF.dat"), 0);

  std::vector<brisel_config> one(1);
  memset(one.data(), 0, sizeof(brisel_config));
  // A sentinel: a write that went through the symbolic link or the second name would change this
  // text.
  WriteFile("target", "keep");
  struct Row {
    const char *what;
    std::function<void(const char *)> make;
  };
  const Row places[] = {
      {"a symbolic link", [](const char *n) { ASSERT_EQ(symlink("target", n), 0); }},
      {"a second name of another file", [](const char *n) { ASSERT_EQ(link("target", n), 0); }},
      {"a FIFO", [](const char *n) { ASSERT_EQ(mkfifo(n, 0600), 0); }},
  };
  struct stat st;
  // At ".dat": refused, nothing written into it, nothing put over it.
  for (const Row &r : places) {
    SCOPED_TRACE(r.what);
    r.make("BriselListCDF.dat");
    struct stat lst;
    ASSERT_EQ(lstat("BriselListCDF.dat", &lst), 0);
    // A FIFO with a reader: a write into it would not wait.
    int reader = S_ISFIFO(lst.st_mode) ? open("BriselListCDF.dat", O_RDONLY | O_NONBLOCK) : -1;
    changed = 0;
    // The error is reported by a negative return, and changed stays 0, as the list was not
    // replaced.
    EXPECT_LT(write_brisel_list_data("BriselListCDF.tmp", "BriselListCDF.dat", one, &changed), 0);
    EXPECT_EQ(changed, 0);
    char byte;
    if (reader >= 0) {
      // With no data in the FIFO, read returns 0 or -1; a single byte written into it would make
      // this 1.
      EXPECT_LE(read(reader, &byte, 1), 0) << "written into it";
      close(reader);
    }
    EXPECT_EQ(ReadFile("target"), "keep");
    ASSERT_EQ(lstat("BriselListCDF.dat", &lst), 0);
    // A regular file with one link would be a new file put over the name. The hard link is regular
    // as well but has two links, so it passes.
    EXPECT_FALSE(S_ISREG(lst.st_mode) && lst.st_nlink == 1) << "replaced";
    ASSERT_EQ(unlink("BriselListCDF.dat"), 0);
  }
  // At ".tmp", the earlier way's name: not followed, not written, left;
  // the list is written in place.
  for (const Row &r : places) {
    SCOPED_TRACE(r.what);
    r.make("BriselListCDF.tmp");
    // The old list has a named rule and the new one is all zeros, so the contents differ and
    // changed must become 1.
    ASSERT_EQ(system("cp cdf.old BriselListCDF.dat"), 0);
    changed = 0;
    EXPECT_EQ(write_brisel_list_data("BriselListCDF.tmp", "BriselListCDF.dat", one, &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(ReadFile("target"), "keep");
    EXPECT_EQ(lstat("BriselListCDF.tmp", &st), 0);
    ASSERT_EQ(lstat("BriselListCDF.dat", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Four bytes ahead of one record of 64 bytes, so the whole list is there and nothing of the
    // older file is left behind it.
    EXPECT_EQ(st.st_size, 4 + 64);
    ASSERT_EQ(unlink("BriselListCDF.tmp"), 0);
  }
}

// A file size limit stands in for a full disk. One record makes a file of 68 bytes, which is
// written first; 100 records need 6404 bytes, well above the limit of 1000, so the second write
// fails part of the way.
TEST_F(Convert, AFullDiskKeepsTheOldListAndReturnsTheError) {
  std::vector<brisel_config> big(100);
  memset(big.data(), 0, big.size() * sizeof(brisel_config));
  int changed = 0;
  ASSERT_EQ(write_brisel_list_data("BriselListUDF.tmp", "BriselListUDF.dat", {big[0]}, &changed), 0);
  ASSERT_EQ(system("cp BriselListUDF.dat udf.old"), 0);
  struct rlimit old_lim;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_lim), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
  // the write fails with EFBIG instead, and that is the error expected back.
  void (*old_sig)(int) = signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again.
  struct rlimit lim = {1000, old_lim.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  changed = 0;
  int rc = write_brisel_list_data("BriselListUDF.tmp", "BriselListUDF.dat", big, &changed);
  // Limit and signal handler are put back before the first expectation, since both are
  // process-wide and would affect other files written by the tests.
  setrlimit(RLIMIT_FSIZE, &old_lim);
  signal(SIGXFSZ, old_sig);
  EXPECT_EQ(rc, -EFBIG);
  EXPECT_EQ(changed, 0);
  // The old list is unchanged byte for byte, and the partly written temporary file is gone.
  EXPECT_EQ(zdtest::Run("cmp -s BriselListUDF.dat udf.old"), 0);
  EXPECT_NE(access("BriselListUDF.tmp", F_OK), 0);
  EXPECT_TRUE(log_.Has("Write BriselListUDF.tmp failed, delete it."));
}
