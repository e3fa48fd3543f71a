/*
 * Checks how the configuration records are created, copied, compared, released and dumped. Most
 * tests start from FullAmConfig, which fills a fresh record with heap texts and returns it in a
 * smart pointer, so leaving a test also runs the release code. Copies are then changed, or outlive
 * their source, to show what is shared and what is owned. Ownership mistakes surface through the
 * sanitizers rather than through an expectation, while log texts are captured and matched. VM and
 * global records are freed by hand, as no smart pointer is defined for them.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>

#include "records_support.h"
#include "zorq_config.h"

namespace {

// Goes through the library's own release function rather than free(), so the texts hanging off the
// record go with it. Text stored in an owned field must therefore come from the heap.
struct AmConfigDeleter {
  void operator()(zorq_am_config *c) const { zorq_event_free_am_config(c); }
};
using AmConfigPtr = std::unique_ptr<zorq_am_config, AmConfigDeleter>;

// The result of the allocation is used unchecked, so call this before a FailingAlloc is in force,
// as the tests below do. The path_* fields are left at their defaults, which the copy and dump
// tests rely on.
AmConfigPtr FullAmConfig() {
  AmConfigPtr c(zorq_event_new_am_config());
  c->config_id = 7;
  c->extlist_Process = Dup("exe,dll");
  c->extlist_ArchProcessBlock = Dup("zip");
  c->scan_dir_list = Dup("/srv");
  c->exception_dir_list = Dup("/tmp");
  c->text248 = Dup("a");
  c->text256 = Dup("b");
  c->text264 = Dup("c");
  c->mime_typelist_Process = Dup("text/plain");
  c->cfg_orlx_rule_exclusion = Dup("rule1");
  // Same text as the field above but a separate allocation, so the equality test can change one of
  // the two without touching the other.
  c->cfg_orlx_rule_exclusion2 = Dup("rule1");
  c->bmConfig.path_exclusion = Dup("/opt");
  return c;
}

}  // namespace

TEST(RecordsConfig, AmConfigDefaults) {
  AmConfigPtr c(zorq_event_new_am_config());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->flags, 0x6215Bu);
  // The largest 32-bit signed value, 2147483647.
  EXPECT_EQ(c->extract_file_size, 0x7FFFFFFF);
  EXPECT_EQ(c->extract_file_count, 10);
  EXPECT_EQ(c->scanlayer_decompress, 20);
  EXPECT_EQ(c->scanlayer_msg, 5);
  EXPECT_EQ(c->cfg_greyarea, 255);
  EXPECT_EQ(c->cfg_product_id, 2);
  EXPECT_EQ(c->memory_decompress_size, 409600u);
  EXPECT_EQ(c->action_1st, 25);
  EXPECT_EQ(c->action_other, 0);
  EXPECT_EQ(c->cfg_scan_network_directory, 1);
  EXPECT_EQ(c->cpu_usage_level, 3);
  EXPECT_EQ(c->list_option, 1);
  EXPECT_EQ(c->scan_mode, 3);
  EXPECT_EQ(c->cfg_orlx_aggressive_level, 4);
  EXPECT_EQ(c->overwrite_cdf_act, 255);
  EXPECT_EQ(c->overwrite_udf_act, 255);
  // Both tables have 17 entries; index 16 is the last one, which the equality test later changes
  // to prove that the comparison reaches the end.
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(c->action_1st_by_type[i], 25) << i;
    EXPECT_EQ(c->action_2nd_by_type[i], 25) << i;
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(c->action_orlx_aggressive_level[i], 25) << i;
    EXPECT_EQ(c->action2_orlx_aggressive_level[i], 25) << i;
  }
  EXPECT_STREQ(c->path_hospital, "./nqapi/hospital");
  EXPECT_STREQ(c->path_tmp, "./nqapi/tmp");
  EXPECT_STREQ(c->path_extract, "./nqapi/extract");
  EXPECT_STREQ(c->path_log, "./nqapi/log");
  EXPECT_EQ(c->hash_flags, 0);
  EXPECT_EQ(c->bmConfig.enabled, 0);
}

TEST(RecordsConfig, VmConfigIdAndIndexes) {
  const std::string long_id(60, 'x');
  zorq_vm_config *vm = zorq_event_new_vm_config(long_id.c_str(), 0);
  ASSERT_TRUE(vm);
  // Of the 60 characters 47 are kept. Building a std::string reads up to the terminator, so this
  // also proves that the shortened id is still terminated.
  EXPECT_EQ(std::string(vm->vm_id), long_id.substr(0, 47));
  EXPECT_EQ(vm->n_am_config, 0);
  EXPECT_EQ(vm->am_configs, nullptr);
  EXPECT_EQ(vm->assignment.schedule_scan_index, -1);
  EXPECT_EQ(vm->assignment.manual_scan_index, -1);
  // ASSERT rather than EXPECT, so that a wrong default stops at the first bad slot instead of
  // reporting up to 168 failures.
  for (int h = 0; h < 168; ++h) ASSERT_EQ(vm->assignment.realtime_scan_index[h], -1) << h;
  zorq_event_free_vm_config(vm);

  // A full record frees its configurations (empty slots skipped), sensor
  // text and exclusions; LSan checks nothing is left.
  vm = zorq_event_new_vm_config(ZORQ_HOST_VM_ID, 3);
  ASSERT_TRUE(vm);
  EXPECT_STREQ(vm->vm_id, "0000-0000-0000");
  EXPECT_EQ(vm->n_am_config, 3);
  // release() hands the record to the VM record. With get() the temporary pointer would free it at
  // the end of this statement, and freeing the VM record would do so again. Slot 1 stays unset,
  // which leaves a hole between two used slots.
  vm->am_configs[0] = FullAmConfig().release();
  vm->am_configs[2] = zorq_event_new_am_config();
  vm->sensor.filtering_rules_override = Dup("rules");
  vm->kernel_exclude_folder = Dup("/a|/b");
  vm->kernel_exclude_process_all = Dup("/bin/x");
  zorq_event_free_vm_config(vm);
  zorq_event_free_vm_config(nullptr);

  // This struct lives on the stack, so the call may release only the text inside it. It returns
  // its argument and clears the pointer, leaving nothing that a second release could free again.
  zorq_sensor_config s{};
  s.filtering_rules_override = Dup("r");
  EXPECT_EQ(zorq_event_free_sensor_config(&s), &s);
  EXPECT_EQ(s.filtering_rules_override, nullptr);
}

TEST(RecordsConfig, GlobalConfigOwnsServersTextsAndSecrets) {
  zorq_global_config *g = zorq_event_new_global_config(2);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->n_xelo_server, 2);
  ASSERT_TRUE(g->xelo_servers);
  // Slots start out null and are filled by the caller; the record then owns the strings put there.
  EXPECT_EQ(g->xelo_servers[0], nullptr);
  g->xelo_servers[0] = Dup("https://a");
  g->xelo_servers[1] = Dup("https://b");
  g->proxy_auth_pass = Dup("secret");
  g->agent_harden_password = Dup("harden");
  g->database_key = Dup("dbkey");
  g->fyq_device_key = Dup("dev");
  g->fyq_server_key = Dup("srv");
  g->fyq_hardcode_device_key = Dup("hard");
  g->manager_guid = Dup("guid");
  g->vantor_proxy.host = Dup("p");
  g->vantor_proxy.password = Dup("vp");
  g->zdm_proxy.user = Dup("u");
  g->zdm_proxy.password = Dup("zp");
  g->sys_root_ca = Dup("ca");
  g->enabled_features = ZORQ_FEATURE_AM | ZORQ_FEATURE_SENSOR;
  // 0x201 has bits 0 and 9 set, so the two features together occupy bits 53 and 62 of the mask. A
  // mask cut to 32 bits would lose both.
  EXPECT_EQ(g->enabled_features >> 53, 0x201u);
  zorq_event_free_global_config(g);
  zorq_event_free_global_config(nullptr);

  // With no servers there is no array at all, so code walking the servers has to go by the count.
  g = zorq_event_new_global_config(0);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->xelo_servers, nullptr);
  zorq_event_free_global_config(g);
}

TEST(RecordsConfig, CopySurvivesItsSourceAndFillsMissingPaths) {
  AmConfigPtr src = FullAmConfig();
  // The three paths are overwritten without a free because the record only borrows them. Two of
  // them are filled in again by the copy; path_extract is not.
  src->path_tmp = nullptr;
  src->path_log = nullptr;
  src->path_extract = nullptr;
  zorq_am_config *copy = zorq_am_config_copy(src.get());
  ASSERT_TRUE(copy);
  // Different addresses show that the text was duplicated, not shared.
  EXPECT_NE(copy->extlist_Process, src->extlist_Process);
  EXPECT_STREQ(copy->path_tmp, "./nqapi/tmp");
  EXPECT_STREQ(copy->path_log, "./nqapi/log");
  EXPECT_EQ(copy->path_extract, nullptr);  // copied unchanged
  // Frees the source and its texts before the copy is read, so a pointer still shared between the
  // two would be a use after free in the checks below.
  src.reset();
  EXPECT_STREQ(copy->extlist_Process, "exe,dll");
  EXPECT_STREQ(copy->extlist_ArchProcessBlock, "zip");
  EXPECT_STREQ(copy->text256, "b");
  EXPECT_STREQ(copy->bmConfig.path_exclusion, "/opt");
  EXPECT_STREQ(copy->cfg_orlx_rule_exclusion2, "rule1");
  EXPECT_EQ(copy->config_id, 7);
  zorq_event_free_am_config(copy);

  LogCapture log;
  EXPECT_EQ(zorq_am_config_copy(nullptr), nullptr);
  EXPECT_TRUE(log.HasMessage("zorq_am_config_t_copy(): pold_config is NULL."));
}

TEST(RecordsConfig, CopyFailingPartWayLeavesNothingBehind) {
  AmConfigPtr src = FullAmConfig();
  LogCapture log;
  // The source holds eleven heap texts besides the record, so a copy allocating each of them runs
  // out at every limit from 0 to 7. Limit 0 fails on the very first allocation; the higher ones
  // leave a partly built copy that has to be undone.
  for (int allow = 0; allow < 8; ++allow) {
    FailingAlloc fail(allow);
    EXPECT_EQ(zorq_am_config_copy(src.get()), nullptr) << allow;
  }
  EXPECT_TRUE(log.HasMessage("zorq_am_config_t_copy(): calloc() failed."));
}

// Each row makes one change to a copy and states whether it still counts as equal. The rows marked
// true pin down the fields the comparison ignores, so comparing one of those as well would break
// this test.
TEST(RecordsConfig, EqualityCountsOnlyTheComparedFields) {
  struct Case {
    const char *what;
    std::function<void(zorq_am_config *)> change;
    bool equal;
  } cases[] = {
      {"nothing", [](zorq_am_config *) {}, true},
      {"config_id", [](zorq_am_config *c) { c->config_id = 8; }, false},
      {"list_allow_blank_item", [](zorq_am_config *c) { c->list_allow_blank_item = 1; }, false},
      {"extlist_Process text", [](zorq_am_config *c) { c->extlist_Process[0] = 'X'; }, false},
      {"scan_dir_list NULL", [](zorq_am_config *c) { free(c->scan_dir_list), c->scan_dir_list = nullptr; }, false},
      {"exception_file_list set", [](zorq_am_config *c) { c->exception_file_list = Dup("/x"); }, false},
      {"text at 248", [](zorq_am_config *c) { c->text248[0] = 'z'; }, false},
      {"text at 264", [](zorq_am_config *c) { c->text264[0] = 'z'; }, false},
      {"mime list", [](zorq_am_config *c) { c->mime_typelist_Process[0] = 'X'; }, false},
      {"rule exclusion", [](zorq_am_config *c) { c->cfg_orlx_rule_exclusion[0] = 'X'; }, false},
      {"rule exclusion enabled", [](zorq_am_config *c) { c->cfg_orlx_rule_exclusion_enabled = 1; }, false},
      {"prevention level", [](zorq_am_config *c) { c->cfg_orlx_prevention_level = 3; }, false},
      {"aggressive level", [](zorq_am_config *c) { c->cfg_orlx_aggressive_level = 1; }, false},
      {"soSubmissionEnabled", [](zorq_am_config *c) { c->soSubmissionEnabled = 1; }, false},
      {"second level action", [](zorq_am_config *c) { c->action2_orlx_aggressive_level[3] = 255; }, false},
      {"udf override", [](zorq_am_config *c) { c->overwrite_udf_act = 1; }, false},
      {"hash flags", [](zorq_am_config *c) { c->hash_flags = ZORQ_AM_HASH_ENABLED; }, false},
      {"hash size", [](zorq_am_config *c) { c->maxHashFileSizeMB = 64; }, false},
      {"bm path exclusion", [](zorq_am_config *c) { c->bmConfig.path_exclusion[0] = 'X'; }, false},
      {"flags", [](zorq_am_config *c) { c->flags ^= SFLAG_EXTRACT_ARCHIVE; }, false},
      {"action table", [](zorq_am_config *c) { c->action_2nd_by_type[16] = 1; }, false},
      {"scan mode", [](zorq_am_config *c) { c->scan_mode = 1; }, false},
      {"engine path address, same text",
       [](zorq_am_config *c) {
         // Engine paths are compared by address: the text matches the default, yet the records
         // differ. The array is static because the pointer outlives the lambda, and the record
         // never frees it.
         static const char other[] = "./nqapi/tmp";
         c->path_tmp = other;
       },
       false},
      {"proc wildcard", [](zorq_am_config *c) { c->exception_proc_wildcard_enabled = 1; }, false},
      {"ArchProcessBlock", [](zorq_am_config *c) { c->extlist_ArchProcessBlock[0] = 'X'; }, true},
      {"text at 256", [](zorq_am_config *c) { c->text256[0] = 'z'; }, true},
      {"second rule exclusion copy", [](zorq_am_config *c) { c->cfg_orlx_rule_exclusion2[0] = 'X'; }, true},
      {"bm levels", [](zorq_am_config *c) { c->bmConfig.detection_level = 3, c->bmConfig.prevention_level = 2; }, true},
      {"bm switches", [](zorq_am_config *c) { c->bmConfig.enabled = 1, c->bmConfig.action = 255; }, true},
  };
  AmConfigPtr base = FullAmConfig();
  for (const auto &k : cases) {
    // A fresh copy for each row keeps changes from piling up. The first row, which changes
    // nothing, proves that an untouched copy equals its source.
    AmConfigPtr other(zorq_am_config_copy(base.get()));
    k.change(other.get());
    EXPECT_EQ(zorq_am_config_t_equal(base.get(), other.get()), k.equal) << k.what;
    // Run both ways round so that a null text is met once on the left and once on the right.
    EXPECT_EQ(zorq_am_config_t_equal(other.get(), base.get()), k.equal) << k.what;
  }

  LogCapture log;
  AmConfigPtr other(zorq_am_config_copy(base.get()));
  other->scan_mode = 9;
  EXPECT_FALSE(zorq_am_config_t_equal(base.get(), other.get()));
  // A difference in scan_mode is reported with the flags message, and the newline belongs to the
  // expected text.
  EXPECT_TRUE(log.HasMessage("zorq_am_config_t_equal(): flags are not equal!\n"));
  EXPECT_FALSE(zorq_am_config_t_equal(nullptr, base.get()));
  EXPECT_TRUE(log.HasMessage("[AmConfig] zorq_am_config_t_equal(): a is NULL."));
  EXPECT_FALSE(zorq_am_config_t_equal(base.get(), nullptr));
  EXPECT_TRUE(log.HasMessage("[AmConfig] zorq_am_config_t_equal(): b is NULL."));
}

TEST(RecordsConfig, DumpAtDebugOnlyWithExactLabels) {
  AmConfigPtr c = FullAmConfig();
  {
    // 0x7f leaves bit 0x80 clear, the bit that lets debug lines through. The block ends this
    // capture before the next one begins.
    LogCapture quiet(0x7f);  // debug off
    dump_am_config(c.get());
    EXPECT_TRUE(quiet.Lines().empty());
  }
  LogCapture log;
  dump_am_config(c.get());
  auto m = log.Messages();
  // Has to stop the test when it fails, since front(), back() and m[1] below need a filled list.
  ASSERT_GE(m.size(), 60u);
  // With 64-bit pointers the longer text takes about 48 characters plus the terminator, so 64
  // bytes are enough.
  char head[64], tail[64];
  snprintf(head, sizeof(head), "[AmConfig] -->dump_am_config(%p)", (void *)c.get());
  snprintf(tail, sizeof(tail), "[AmConfig] <--dump_am_config(%p)", (void *)c.get());
  EXPECT_EQ(m.front(), head);
  EXPECT_EQ(m.back(), tail);
  EXPECT_EQ(m[1], "[AmConfig] ==config_id = 7");
  // Labels are matched with their uneven spacing. The default flags 0x6215B print as eight digits,
  // 0006215B, and single flag bits follow as 1 or 0.
  for (const char *line : {
           "[AmConfig] ==flags =  0006215B",
           "[AmConfig] ==SFLAG_EXTRACT_ARCHIVE =  1",
           "[AmConfig] ==SFLAG_PROCESS_ALL_FILE =  0",
           "[AmConfig] ==cfg_product_id = 00000002",
           "[AmConfig] ==cfg_orlx_detection_level= 2",
           "[AmConfig] ==ORLX rule exclusion enabled = 0",
           "[AmConfig] ==exception_file_list = (null)",
           "[AmConfig] ==extlist_Process = exe,dll",
           "[AmConfig] ==path_tmp = ./nqapi/tmp",
           "[AmConfig] ==cpu_usage_level = 3",
           "[AmConfig] ==config->cfg_scanole = 1",
           "[AmConfig] ==BM path exclusion = /opt",
       })
    EXPECT_TRUE(log.HasMessage(line)) << line;
  EXPECT_TRUE(log.Has(":dump_am_config"));
}
