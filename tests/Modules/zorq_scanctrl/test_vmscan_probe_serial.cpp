// Scan control beside the VM scan stand-in, as the module manager loads
// them: a manual scan of the host walks the configuration's directory, and
// what a stopping scan control answers without scanning is counted so.
// Scan control's stop flag is never cleared, so this binary holds one test.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "module_fixture.h"
#include "scanctrl_test_util.h"
#include "zorq_config.h"
#include "zorq_dispatch.h"
#include "zorq_scanctrl_records.h"
#include "zorq_vmscan_records.h"

namespace {

constexpr uint32_t kVmScan = 0x232000, kCmd = 0x132000;
const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

class WithVmScanProbe : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    StagePatterns(cwd_.path);
    ASSERT_EQ(mkdir(tree_.c_str(), 0700), 0);
    source_.Add("CORE", kDispatcher, "libzorq_dispatcher.so");
    source_.Add("CORE", kVmScan, "libzorq_vmscan_probe.so", "record=" + probe_);
    source_.Add("CORE", ZORQ_MODULE_ID_SCANCTRL, "libzorq_scanctrl.so");
    ModuleMgr *mm = ModuleMgr::GetInstance();
    ASSERT_TRUE(mm->Init());
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
  }
  void TearDown() override {
    ModuleMgr::GetInstance()->StopAllModules();
    ModuleTest::TearDown();
  }
  // The global configuration, then the host's: one configuration that scans
  // the tree and only denies, so the files stay for the next scan.
  void Configure() {
    zorq_global_config *g = zorq_event_new_global_config(0);
    g->conf_from_agent = 1;
    zorq_send_lent_payload(ZORQ_MODULE_ID_DISPATCHER, kCmd, ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, 0, g, sizeof *g);
    zorq_event_free_global_config(g);
    zorq_vm_config *vc = zorq_event_new_vm_config(ZORQ_HOST_VM_ID, 1);
    zorq_am_config *c = zorq_event_new_am_config();
    c->config_id = 4;
    c->scan_dir_list = strdup(tree_.c_str());
    c->active_action_enable = 0;
    memset(c->action_1st_by_type, 0, sizeof c->action_1st_by_type);
    memset(c->action_2nd_by_type, 25, sizeof c->action_2nd_by_type);
    c->action_other = 0;
    vc->am_configs[0] = c;
    vc->conf_from_agent = 1;
    vc->assignment.manual_scan_index = 0;
    vc->assignment.schedule_scan_index = 0;
    for (auto &h : vc->assignment.realtime_scan_index) h = 0;
    zorq_send_lent_payload(ZORQ_MODULE_ID_DISPATCHER, kCmd, ZORQ_EVENT_DISPATCHER_VM_CONFIG, 0, vc, sizeof *vc);
    zorq_event_free_vm_config(vc);
  }
  // A manual anti-malware scan of the host; the record's end line of it.
  std::string ScanHost() {
    size_t ends = Count(ReadFile(probe_), "scan 0000-0000-0000 end");
    zorq_scan_start rec = {};
    snprintf(rec.vm_id, sizeof rec.vm_id, "%s", ZORQ_HOST_VM_ID);
    rec.profile_type = 2;
    rec.scan_type = 2;
    zorq_send_lent_payload(kVmScan, kCmd, 0x232001, 0, &rec, sizeof rec);
    EXPECT_TRUE(WaitUntil([&] { return Count(ReadFile(probe_), "scan 0000-0000-0000 end") > ends; }))
        << ReadFile(probe_);
    std::string all = ReadFile(probe_);
    size_t at = all.rfind("scan 0000-0000-0000 end");
    return at == std::string::npos ? "" : all.substr(at, all.find('\n', at) - at);
  }
  static size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  // Scan control's notice that the stop has begun, as the module manager
  // gives it before any module's stop.
  static void NotifyScanctrlStop() {
    void *lib = dlopen(ModulePath("libzorq_scanctrl.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto get = reinterpret_cast<zorq_module_operations *(*)()>(dlsym(lib, "get_zorq_operations"));
    ASSERT_NE(get, nullptr);
    get()->notify_stop(nullptr);  // the flag is module-wide; the handle is not read
    dlclose(lib);
  }

  std::string probe_ = cwd_.Path("vmscan.rec"), tree_ = cwd_.Path("tree");
};

TEST_F(WithVmScanProbe, FilesAStoppingScanControlSkipsAreNotScannedNorClean) {
  WriteFile(tree_ + "/clean.txt", "nothing to see\n");
  WriteFile(tree_ + "/eicar.com", kEicar);
  Configure();
  EXPECT_EQ(ScanHost(), "scan 0000-0000-0000 end reason=0 files=2 detections=1 not_scanned=0");
  std::string rec = ReadFile(probe_);
  EXPECT_NE(rec.find("verdict " + tree_ + "/clean.txt action=1 status=1\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("verdict " + tree_ + "/eicar.com action=3 status=2\n"), std::string::npos) << rec;

  NotifyScanctrlStop();
  // Answered without a scan: no file counts as scanned, none as clean.
  EXPECT_EQ(ScanHost(), "scan 0000-0000-0000 end reason=0 files=0 detections=0 not_scanned=2");
  rec = ReadFile(probe_);
  for (const char *name : {"/clean.txt", "/eicar.com"})
    EXPECT_NE(rec.find("verdict " + tree_ + name + " not scanned action=0 status=0\n"), std::string::npos) << rec;
}

}  // namespace
