// The real-time scan library as the module manager loads it, beside the
// dispatcher, kernel-hook and real-time hook stand-ins and an in-process
// scan control that scripts its verdicts.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>

#include "kernelhook_probe.h"
#include "module_fixture.h"
#include "zorq_config.h"
#include "zorq_dispatch.h"
#include "zorq_scan.h"

namespace {

// Loads the real scan library through the module manager and drives it end to end: the kernel-hook
// probe publishes a file event, the library asks scan control, and the verdict comes back as the
// return value of publish_. Start brings the modules up and finds the probe's publish function;
// Configure has to follow before a test publishes, since it turns the feature on. Scan control is
// registered in-process, so sc_receive writes into the one ScriptedScanControl that the tests
// read, and its mutex covers deferred scans that arrive while a test is looking.
constexpr uint32_t kAmscan = 0x500400, kScanctrl = 0x47D000, kKernelHook = 0x332000, kRtHook = 0x319000;

struct ScriptedScanControl {
  std::mutex mu;
  std::vector<std::string> scanned;
  // Grows across tests, because Start clears only scanned. The indexes of the two vectors need not
  // match, so read the latest entry with back().
  std::vector<uint32_t> options;
  static ScriptedScanControl &Get() {
    static ScriptedScanControl s;
    return s;
  }
  // Takes mu itself, so a caller that already holds it would deadlock.
  size_t Count(const std::string &path) {
    std::lock_guard<std::mutex> l(mu);
    return static_cast<size_t>(std::count(scanned.begin(), scanned.end(), path));
  }
};

void *sc_init(const char *) { return &ScriptedScanControl::Get(); }
void sc_destroy(void *) {}
int sc_start(void *) { return 0; }
int sc_stop(void *) { return 0; }
uint32_t sc_id() { return kScanctrl; }
void sc_crash() {}
void sc_notify_stop(void *) {}
// Denies files whose name has "eicar" in it, allows the others.
int sc_receive(void *h, _zorq_event *e, void **, size_t *) {
  if (e->event_id != 0x47D00C) return 0;
  auto *s = static_cast<ScriptedScanControl *>(h);
  auto *r = static_cast<zorq_scan_request *>(e->data);
  std::string path = r && r->path ? r->path : "";
  {
    std::lock_guard<std::mutex> l(s->mu);
    s->scanned.push_back(path);
    s->options.push_back(r ? r->option : 0);
  }
  auto *res = static_cast<EventDispatchResult *>(e->result);
  // The search covers the whole path, so a directory with "eicar" in its name would deny too. Only
  // a valid result of type 1 gets an action: 3 denies, 1 allows.
  if (IsValidEventDispatchResult(res, 1)) res->action = path.find("eicar") != std::string::npos ? 3 : 1;
  return 0;
}
// Filled by position, with sc_id in two slots, so the entries must follow the member order of
// zorq_module_operations.
zorq_module_operations g_sc_ops = {sc_init,    sc_destroy, sc_start, sc_stop,       sc_id,
                                   sc_receive, sc_id,      sc_crash, sc_notify_stop};

class AmscanModule : public ModuleTest {
 protected:
  void Start(const std::string &amscan_args) {
    ScriptedScanControl::Get().scanned.clear();
    source_.Add("CORE", kDispatcher, "libzorq_dispatcher.so");
    source_.Add("CORE", kRtHook, "libzorq_rthook_probe.so");
    source_.Add("CORE", kKernelHook, "libzorq_kernelhook_probe.so", "record=" + hook_record_);
    source_.Add("CORE", kAmscan, "libzorq_amscan.so", amscan_args);
    ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(kScanctrl, &g_sc_ops));
    ModuleMgr *mm = ModuleMgr::GetInstance();
    ASSERT_TRUE(mm->Init());
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
    ASSERT_TRUE(ModuleMgrTesting::IsModuleLoaded(kAmscan));
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so the symbol
    // comes from the instance the module manager started and not from a second load. The dlclose
    // below drops just this extra reference; publish_ stays usable while the manager keeps the
    // library loaded.
    void *lib = dlopen(ModulePath("libzorq_kernelhook_probe.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    publish_ = reinterpret_cast<zorq_kernelhook_probe_publish_fn>(dlsym(lib, ZORQ_KERNELHOOK_PROBE_PUBLISH));
    dlclose(lib);
    ASSERT_NE(publish_, nullptr);
  }
  // What the command handler publishes: the global, then the host's VM
  // configuration with real time on in every hour.
  void Configure(int32_t deferred) {
    zorq_global_config g;
    memset(&g, 0, sizeof(g));
    g.enabled_features = ZORQ_FEATURE_AM;
    g.write_deferred_scan = deferred;
    g.cpu_label_code = 1;
    zorq_send_lent_payload(kDispatcher, 0x132000, 0x11900D, 0, &g, sizeof(g));
    zorq_am_config am;
    memset(&am, 0, sizeof(am));
    zorq_am_config *list[] = {&am};
    zorq_vm_config vm;
    // Zeroing sets each realtime_scan_index cell to 0, the index of am_configs[0], which is what
    // turns every hour on.
    memset(&vm, 0, sizeof(vm));
    strcpy(vm.vm_id, ZORQ_HOST_VM_ID);
    vm.n_am_config = 1;
    vm.am_configs = list;
    zorq_send_lent_payload(kDispatcher, 0x132000, 0x11900E, 0, &vm, sizeof(vm));
  }
  void TearDown() override {
    ModuleMgr::GetInstance()->StopAllModules();
    ModuleTest::TearDown();
  }
  std::string hook_record_ = cwd_.Path("hook.log");
  zorq_kernelhook_probe_publish_fn publish_ = nullptr;
};

TEST_F(AmscanModule, OpenEventsAreAllowedCachedAndDenied) {
  Start("");
  LogCapture log;
  Configure(0);
  std::string clean = cwd_.Path("clean.txt"), eicar = cwd_.Path("eicar.com");
  WriteFile(clean, "nothing to see");
  WriteFile(eicar, "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
  // The first open asks scan control and the second is answered from the cache, hence two verdicts
  // of 1 but a Count of 1. Given 0 as the event, the probe sends 0x11908c, as the hook log below
  // shows.
  EXPECT_EQ(1, publish_(clean.c_str(), 0));
  EXPECT_EQ(1, publish_(clean.c_str(), 0));
  EXPECT_EQ(3, publish_(eicar.c_str(), 0));
  EXPECT_EQ(1u, ScriptedScanControl::Get().Count(clean));
  EXPECT_TRUE(log.Has("[AMSCAN] Hit AMRT cache, skip scanning, target=" + clean));
  std::string rec = ReadFile(hook_record_);
  EXPECT_NE(rec.find("verdict " + clean + " event=0x11908c action=1"), std::string::npos);
  EXPECT_NE(rec.find("verdict " + eicar + " event=0x11908c action=3"), std::string::npos);
  EXPECT_NE(rec.find("purge 0x00332009"), std::string::npos);
}

TEST_F(AmscanModule, DeferredEventsAnswerUnknownAndAreScannedLater) {
  Start("_deferred_scan_pause_interval=1000,_deferred_scan_rest_interval=1000");
  Configure(1);
  std::string f = cwd_.Path("later.txt");
  WriteFile(f, "data");
  EXPECT_EQ(2, publish_(f.c_str(), 0x1191C1));
  // Verdict 2 came back before the scan was done, so the count has to be polled.
  EXPECT_TRUE(WaitUntil([&] { return ScriptedScanControl::Get().Count(f) == 1; }));
  // Taken only after the wait, because Count locks the same mutex. Path and option are pushed
  // under one lock, so once the path is seen its option is there too.
  std::lock_guard<std::mutex> l(ScriptedScanControl::Get().mu);
  uint32_t opt = ScriptedScanControl::Get().options.back();
  EXPECT_TRUE(opt & ZORQ_SCAN_OPTION_DEFERRED);
  EXPECT_FALSE(opt & ZORQ_SCAN_OPTION_ASYNC_COPY);
}

// Through the dispatcher as the command handler publishes them: a VM
// configuration without a payload, or with more configurations than a VM
// takes, still purges the kernel hook's cache and fails with the line.
TEST_F(AmscanModule, UnusableVMConfigurationsStillPurge) {
  Start("");
  Configure(0);
  auto purges = [&] {
    std::string rec = ReadFile(hook_record_);
    size_t n = 0;
    for (size_t at = rec.find("purge 0x00332009"); at != std::string::npos; at = rec.find("purge 0x00332009", at + 1))
      ++n;
    return n;
  };
  // Configure has already caused purges, so the checks below count from here.
  size_t before = purges();
  LogCapture log;
  zorq_send_lent_payload(kDispatcher, 0x132000, 0x11900E, 0, nullptr, 0);
  EXPECT_EQ(before + 1, purges());
  EXPECT_EQ(1u, log.Count("[AMSCAN] Failed to parse am config from VM config"));
  zorq_am_config am;
  memset(&am, 0, sizeof(am));
  // Each entry is a valid pointer, so the count alone, one above 1024, makes the configuration
  // unusable.
  std::vector<zorq_am_config *> list(1025, &am);
  zorq_vm_config vm;
  memset(&vm, 0, sizeof(vm));
  strcpy(vm.vm_id, ZORQ_HOST_VM_ID);
  vm.n_am_config = 1025;
  vm.am_configs = list.data();
  zorq_send_lent_payload(kDispatcher, 0x132000, 0x11900E, 0, &vm, sizeof(vm));
  EXPECT_EQ(before + 2, purges());
  EXPECT_EQ(2u, log.Count("[AMSCAN] Failed to parse am config from VM config"));
}

}  // namespace
