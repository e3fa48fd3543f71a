// Shared scan configurations and per-VM records.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "scanctrl.h"
#include "scanctrl_test_util.h"
#include "zorq_scan.h"
#include "zorq_test_support.h"

namespace {

// Checks how comma lists become arrays, how those arrays feed configuration information and
// real-time filters, and how the managers keep configurations and VM records. The early tests
// build records directly and need no module. The Shared tests start one, add a configuration under
// sctrl_mutex, put the returned information into a VM's slots, call update_vm_config and then add
// the VM. The reference count of each information and the lengths of the two manager lists show
// whether records were shared, updated or released.
std::vector<std::string> Items(char **a) {
  std::vector<std::string> v;
  for (int i = 0; a && a[i]; ++i) v.push_back(a[i]);
  return v;
}

// Items turns a null array and an empty one into the same empty vector, so the expected result
// carries a separate flag for whether an array exists.
struct SplitCase {
  std::string text;
  int allow_blank;
  bool array;  // false: no array at all
  std::vector<std::string> items;
};

TEST(ConfigLists, CommaRules) {
  // These two sit on either side of the length limit: 1023 bytes still split into one item, while
  // 1024 give no array. Putting a short item in front of the long one does not rescue the text;
  // the whole split is refused.
  const std::string k1023(1023, 'x'), k1024(1024, 'x');
  // With blanks off, the number of commas decides. Two still separate a and b, three become one
  // literal comma inside the single item "a,b", and four give "a," followed by b. With blanks on,
  // a lone comma yields one blank item, not two, and an empty text still yields no array.
  const SplitCase cases[] = {
      {"a,b", 0, true, {"a", "b"}}, {"a,,b", 0, true, {"a", "b"}},
      {"a,,,b", 0, true, {"a,b"}},  {"a,,,,b", 0, true, {"a,", "b"}},
      {"a,", 1, true, {"a", ""}},   {"a,", 0, true, {"a"}},
      {",", 1, true, {""}},         {",", 0, false, {}},
      {",a", 1, true, {"", "a"}},   {",a", 0, true, {"a"}},
      {"", 1, false, {}},           {k1023, 0, true, {k1023}},
      {k1024, 0, false, {}},        {"a," + k1024, 0, false, {}},
      {"a,a", 0, true, {"a", "a"}},  // duplicates stay
  };
  for (const SplitCase &c : cases) {
    char **a = am_config_strsplit(c.text.c_str(), c.allow_blank, "SCAN");
    std::string shown = c.text.size() > 20 ? c.text.substr(0, 20) + "..." : c.text;
    EXPECT_EQ(a != nullptr, c.array) << shown << " blank=" << c.allow_blank;
    EXPECT_EQ(Items(a), c.items) << shown << " blank=" << c.allow_blank;
    // The caller owns the array and its strings. g_strfreev accepts null, so the refused cases
    // need no branch of their own.
    g_strfreev(a);
  }
}

TEST(ConfigLists, InformationIsBuiltWhenAListCannotBeSplit) {
  zorq_am_config *c = zorq_event_new_am_config();
  // One byte past the longest text that splits, so this list fails while the others in the same
  // record must still be built.
  c->scan_dir_list = strdup(std::string(1024, 'd').c_str());
  c->exception_file_list = strdup("/tmp/a,/tmp/b");
  c->mime_typelist_Process = strdup("");
  c->list_option = 3;
  LogCapture log;
  // The test does not free c after this call; the one release is am_config_info_delete on the
  // information. The Shared tests differ, because adding to the manager stores a copy and leaves
  // the record with the caller.
  _scanctrl_am_config_info *info = am_config_info_new(c);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(am_config_info_check(info), nullptr);
  EXPECT_EQ(info->scan_dir_array, nullptr);
  EXPECT_EQ(info->mime_typelist_Process, nullptr);
  EXPECT_EQ(Items(info->exception_file_list), (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
  EXPECT_EQ(info->exception_dir_list, nullptr);  // absent text: no array
  EXPECT_EQ(info->list_options, 3u);
  EXPECT_TRUE(log.Has("am_config_strsplit() failed"));
  EXPECT_TRUE(log.Has("[SCAN] add exception_file_list(1)[/tmp/b]"));
  am_config_info_delete(info);
}

TEST(ConfigLists, RealTimeFilterCopiesTheSplitLists) {
  zorq_am_config *c = zorq_event_new_am_config();
  c->extlist_Process = strdup("exe,com");
  c->exception_dir_list = strdup("/tmp");
  c->cfg_scan_network_directory = 0;
  _scanctrl_am_config_info *info = am_config_info_new(c);
  zorq_rtscan_filter *f = generate_rtscan_filter(info, false);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->include_ext.count, 2);
  EXPECT_STREQ(f->include_ext.items[1], "com");
  // Equal text would not reveal a shared string, so the pointers are compared. The filter and the
  // information are freed separately below, and a string held by both would be freed twice.
  EXPECT_NE(f->include_ext.items[0], info->extlist_Process[0]);  // copies
  EXPECT_EQ(f->include_dir.count, 0);
  EXPECT_EQ(f->include_dir.items, nullptr);
  EXPECT_EQ(f->exclude_dir.count, 1);
  EXPECT_EQ(f->exclude_proc.count, 0);
  // The sense is inverted on the way: the configuration says whether to scan network directories,
  // the filter says whether not to, so 0 becomes 1.
  EXPECT_EQ(f->cfg_not_scan_network_directory, 1);
  zorq_event_free_rtscan_filter(f);
  am_config_info_delete(info);
}

TEST(ConfigLists, RealTimeConfigurationOfAVm) {
  zorq_am_config *c = zorq_event_new_am_config();
  c->extlist_Process = strdup("exe,com");
  _scanctrl_am_config_info *info = am_config_info_new(c);
  struct Case {
    int8_t hour_index;  // slot 30; every other slot -1
    int32_t sensor_activity;
    uint32_t options;
  } cases[] = {{0, 0, ZORQ_RTSCAN_OPT_REALTIME}, {-1, 1, ZORQ_RTSCAN_OPT_SENSOR}, {-1, 0, 0}};
  // A real-time slot holding 0 is a valid index and turns on the real-time option. With every slot
  // at -1, the sensor setting alone gives the sensor option, and with neither the options stay 0.
  for (const Case &k : cases) {
    zorq_vm_config *vm = zorq_event_new_vm_config("vm-7", 2);
    // Filling every byte with 0xFF makes each index -1, which stands for no configuration. Zero
    // would not do, as it names the first filter.
    memset(&vm->assignment, -1, sizeof vm->assignment);
    vm->assignment.realtime_scan_index[30] = k.hour_index;
    vm->assignment.manual_scan_index = 1;
    vm->sensor.sensor_activity_enabled = k.sensor_activity;
    _scanctrl_am_config_info *infos[2] = {info, nullptr};  // the second one empty
    zorq_rtscan_config *rc = generate_rtscan_config(vm, infos);
    ASSERT_NE(rc, nullptr);
    EXPECT_STREQ(rc->vm_id, "vm-7");
    EXPECT_EQ(rc->n_filters, 2);
    ASSERT_NE(rc->filters[0], nullptr);
    // Items stops at a null entry, so this comparison also needs the copied array to end with one.
    EXPECT_EQ(Items(rc->filters[0]->include_ext.items), (std::vector<std::string>{"exe", "com"}));
    // An empty information keeps its place as a null filter. Were it dropped, later filters would
    // move down and the VM's indexes would name the wrong ones.
    EXPECT_EQ(rc->filters[1], nullptr);
    EXPECT_EQ(rc->realtime_index[30], k.hour_index);
    EXPECT_EQ(rc->realtime_index[31], -1);  // widened with its sign
    EXPECT_EQ(rc->manual_index, 1);
    EXPECT_EQ(rc->scheduled_index, -1);
    EXPECT_EQ(rc->options, k.options) << int(k.hour_index) << " " << k.sensor_activity;
    rtscan_config_delete(rc);
    // The array passed in has two entries, so a count of 1025 has to be refused before anything
    // walks it. The true count is put back before the record is freed.
    vm->n_am_config = 1025;
    EXPECT_EQ(generate_rtscan_config(vm, infos), nullptr);
    vm->n_am_config = 2;
    zorq_event_free_vm_config(vm);
  }
  am_config_info_delete(info);
}

// A context with one object, so added configurations get their engines
// from the current object.
class Shared : public ::testing::Test {
 protected:
  void SetUp() override {
    StagePatterns(cwd_.path);
    scanctrl_args_reset();
    m_ = static_cast<_sctrl_manager *>(scanctrl_zorq_module_init(""));
    ASSERT_NE(m_, nullptr);
    pthread_mutex_lock(&sctrl_mutex);
    // The patterns must be staged and the arguments reset before the module starts its object, and
    // the restart runs with sctrl_mutex held, as the additions in Add do.
    ASSERT_EQ(scanctrl_restart_sctrl(m_), 0);
    pthread_mutex_unlock(&sctrl_mutex);
  }
  void TearDown() override { scanctrl_zorq_module_destroy(m_); }
  // The decompress number is the one thing that varies, so two calls with the same number give
  // separate records with equal contents. The caller frees the record after Add.
  static zorq_am_config *Config(int decompress) {
    zorq_am_config *c = zorq_event_new_am_config();
    c->scanlayer_decompress = decompress;
    c->extlist_Process = strdup("exe,com");
    return c;
  }
  _scanctrl_am_config_info *Add(zorq_am_config *c) {
    pthread_mutex_lock(&sctrl_mutex);
    _scanctrl_am_config_info *i = scanctrl_am_config_add(m_->m_pconfig_manager, c);
    pthread_mutex_unlock(&sctrl_mutex);
    return i;
  }
  // A VM whose manual, scheduled and every real-time slot name info.
  _scanctrl_vm *Vm(const char *id, _scanctrl_am_config_info *info, bool every_hour = true) {
    _scanctrl_vm *vm = scanctrl_am_vm_new();
    strncpy(vm->uuid, id, sizeof vm->uuid);
    vm->manual = info;
    vm->schedule = info;
    if (every_hour)
      for (auto &s : vm->realtime) s = info;
    // The slots above are filled by plain pointer assignment, which counts nothing. The references
    // are taken here, so this call has to follow the last assignment.
    update_vm_config(vm);
    return vm;
  }
  int Configs() { return static_cast<int>(g_list_length(m_->m_pconfig_manager->m_configlist)); }
  int Vms() { return static_cast<int>(g_list_length(m_->m_pvm_manager->m_vmlist)); }
  TempCwd cwd_;
  _sctrl_manager *m_ = nullptr;
};

TEST_F(Shared, EqualConfigurationsShareOneInformation) {
  zorq_am_config *a = Config(5), *b = Config(5), *c = Config(6);
  _scanctrl_am_config_info *ia = Add(a), *ib = Add(b), *ic = Add(c);
  EXPECT_EQ(ia, ib);
  EXPECT_NE(ia, ic);
  EXPECT_EQ(Configs(), 2);
  EXPECT_EQ(ia->ref, 1);     // the engine's; adding takes none of the caller's
  EXPECT_NE(ia->config, a);  // a private copy
  zorq_event_free_am_config(a);
  zorq_event_free_am_config(b);
  zorq_event_free_am_config(c);
  // The caller's records are gone by now, so a stored pointer into them would no longer be
  // readable.
  EXPECT_EQ(ia->config->scanlayer_decompress, 5);
}

TEST_F(Shared, AConfigurationReSentUnchangedBuildsNoSecondEngine) {
  zorq_am_config *c = Config(5);
  c->cfg_spyware = 0;
  c->cfg_greyarea = 7;  // the engine gets 0, and so does the stored copy
  _scanctrl_am_config_info *first = Add(c);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->config->cfg_greyarea, 0);
  // The incoming record was written with 7 while the stored copy holds 0. Comparing those two
  // values directly would find a difference and build a second engine, raising the count below to
  // 2.
  _scanctrl_am_config_info *again = Add(c);
  EXPECT_EQ(again, first);
  EXPECT_EQ(am_engine_manager_count(m_->objs[m_->current_index]->engine_manager), 1);
  zorq_event_free_am_config(c);
}

TEST_F(Shared, EveryFilledSlotHoldsOneReference) {
  zorq_am_config *c = Config(5);
  _scanctrl_am_config_info *info = Add(c);
  zorq_event_free_am_config(c);
  _scanctrl_vm *vm = Vm("vm-1", info);
  EXPECT_EQ(info->ref, 168 + 2 + 1);  // the slots and the engine
  // A new id makes the manager keep the very record it was given. The caller must not delete it
  // afterwards; removing it by id, in either case of letters, releases its 170 references.
  EXPECT_EQ(scanctrl_am_vm_add(m_->m_pvm_manager, vm), vm);
  ASSERT_EQ(scanctrl_am_vm_remove(m_->m_pvm_manager, "VM-1"), 0);
  EXPECT_EQ(info->ref, 1);
  EXPECT_EQ(Vms(), 0);
  EXPECT_EQ(Configs(), 1);  // the sweep removes it, not the VM's deletion
}

TEST_F(Shared, AnIdDifferingInCaseUpdatesOneRecord) {
  zorq_am_config *c5 = Config(5), *c6 = Config(6);
  _scanctrl_am_config_info *i5 = Add(c5), *i6 = Add(c6);
  zorq_event_free_am_config(c5);
  zorq_event_free_am_config(c6);
  _scanctrl_vm *first = Vm("vm-a", i5);
  ASSERT_EQ(scanctrl_am_vm_add(m_->m_pvm_manager, first), first);
  // Leaves the real-time slots empty, so the update also has to clear the ones that the first
  // record had filled.
  _scanctrl_vm *second = Vm("VM-A", i6, false);
  _scanctrl_vm *kept = scanctrl_am_vm_add(m_->m_pvm_manager, second);
  EXPECT_EQ(kept, first);
  EXPECT_EQ(Vms(), 1);
  EXPECT_STREQ(kept->uuid, "VM-A");
  EXPECT_EQ(kept->manual, i6);
  EXPECT_EQ(kept->realtime[100], nullptr);
  scanctrl_am_vm_delete(second);  // the caller's record releases its own references
  EXPECT_EQ(i5->ref, 1);
  // Before the deletion above i6 stood at 5: two slots in the kept record, two in the caller's and
  // one for the engine. i5 lost all 170 slot references in the update and keeps the engine's.
  EXPECT_EQ(i6->ref, 3);
  // With the last argument true the search minds case, and the kept record now carries the newer
  // spelling.
  EXPECT_EQ(scanctrl_am_vm_find(m_->m_pvm_manager, "vm-a", true), nullptr);
  EXPECT_EQ(scanctrl_am_vm_find(m_->m_pvm_manager, "VM-A", true), kept);
}

TEST_F(Shared, IdsWithoutNulStayWithinTheirBytes) {
  _scanctrl_vm *a = scanctrl_am_vm_new(), *b = scanctrl_am_vm_new();
  // The id fills its field to the last byte, so comparing, copying and logging must be bounded by
  // the field's size and cannot rely on a terminator.
  memset(a->uuid, 'q', sizeof a->uuid);
  memset(b->uuid, 'Q', sizeof b->uuid);
  EXPECT_EQ(scanctrl_am_vm_equal(a, b), 1);
  LogCapture log;
  ASSERT_EQ(scanctrl_am_vm_add(m_->m_pvm_manager, a), a);
  EXPECT_EQ(scanctrl_am_vm_add(m_->m_pvm_manager, b), a);
  EXPECT_TRUE(log.Has("pvm is found. " + std::string(48, 'Q')));
  scanctrl_am_vm_delete(b);
}

TEST_F(Shared, EmptySlotsAndWrongTagsChangeNothing) {
  _scanctrl_vm *vm = scanctrl_am_vm_new();
  strcpy(vm->uuid, ZORQ_HOST_VM_ID);
  update_vm_config(vm);  // every slot empty
  ASSERT_EQ(scanctrl_am_vm_add(m_->m_pvm_manager, vm), vm);
  LogCapture log;
  // A zeroed record on the stack carries no type tag. Deletion has to stop at the tag check, since
  // this memory did not come from the heap.
  _scanctrl_vm bad = {};
  EXPECT_EQ(scanctrl_am_vm_delete(&bad), nullptr);
  EXPECT_EQ(scanctrl_am_vm_add(nullptr, vm), nullptr);
  EXPECT_EQ(scanctrl_am_vm_add(m_->m_pvm_manager, nullptr), nullptr);
  _scanctrl_am_config_manager fake = {};
  zorq_am_config *c = Config(1);
  EXPECT_EQ(scanctrl_am_config_add(&fake, c), nullptr);
  EXPECT_EQ(scanctrl_am_config_add(m_->m_pconfig_manager, nullptr), nullptr);
  scanctrl_am_config_manager_delete(&fake);
  zorq_event_free_am_config(c);
  EXPECT_TRUE(log.Has("ERROR scanctrl_am_vm_delete()"));
  EXPECT_TRUE(log.Has("ERROR zorq_am_vm_add(): pvm_manager type error."));
  EXPECT_TRUE(log.Has("scanctrl_am_vm_t_add(): pvm_in is NULL."));
  EXPECT_TRUE(log.Has("ERROR zorq_am_config_t_add(): pconfig_manager type error."));
  EXPECT_TRUE(log.Has("zorq_am_config_t_add(): pconfig is NULL."));
  EXPECT_TRUE(log.Has("scanctrl_am_config_manager_check() failed."));
  // After all the refusals the lists are as they were: the host's record alone, and no
  // configuration.
  EXPECT_EQ(Vms(), 1);
  EXPECT_EQ(Configs(), 0);
  EXPECT_EQ(am_config_info_ref_inc(nullptr), 0);
}

}  // namespace
