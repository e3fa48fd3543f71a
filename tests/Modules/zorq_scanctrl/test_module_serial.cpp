// The scan control library as the module manager loads it, beside the
// dispatcher stand-in and the real-time hook stand-in.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "module_fixture.h"
#include "vantorUtil.h"
#include "zorq_dispatcher_stub.h"

namespace {

constexpr uint32_t kScanctrl = 0x47D000, kRtHook = 0x319000;

class ScanctrlModule : public ModuleTest {
 protected:
  template <typename F>
  F Fn(const char *name) {
    void *lib = dlopen(ModulePath("libzorq_dispatcher.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(lib, nullptr);
    F f = lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
    if (lib) dlclose(lib);
    return f;
  }
  std::string hook_record_ = cwd_.Path("hook.log");
};

TEST_F(ScanctrlModule, StartRegistersAnnouncesAndStopNotifiesTheHook) {
  source_.Add("CORE", kDispatcher, "libzorq_dispatcher.so");
  // Started before scan control (lower id), so registered before the
  // loaded event is published.
  source_.Add("CORE", kRtHook, "libzorq_rthook_probe.so", "record=" + hook_record_ + ",register=0x11900C");
  source_.Add("CORE", kScanctrl, "libzorq_scanctrl.so", "max_objs=2");
  LogCapture log;
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ASSERT_TRUE(mm->Init());
  ASSERT_TRUE(mm->InitAllModules());
  ASSERT_TRUE(mm->StartAllModules());
  EXPECT_TRUE(ModuleMgrTesting::IsModuleLoaded(kScanctrl));

  auto entry = Fn<zorq_dispatcher_stub_entry_fn>(ZORQ_DISPATCHER_STUB_ENTRY);
  ASSERT_NE(entry, nullptr);
  for (uint32_t id : {0x119009u, 0x11900Au, 0x11900Du, 0x11900Eu, 0x11900Fu, 0x119010u}) {
    zorq_dispatch_entry e = {};
    ASSERT_EQ(entry(kScanctrl, id, &e), 1) << std::hex << id;
    EXPECT_EQ(e.event_id, id);
    EXPECT_EQ(e.word1, 2u);
    EXPECT_EQ(e.word2, 0u);
  }
  zorq_dispatch_entry none = {};
  EXPECT_EQ(entry(kScanctrl, 0x11900C, &none), 0);
  EXPECT_TRUE(
      WaitUntil([&] { return ReadFile(hook_record_).find("receive 0x00319000 0x0011900c") != std::string::npos; }));
  EXPECT_TRUE(log.Has("scanctrl - scanctrl_loaded() ok"));
  EXPECT_TRUE(log.Has("SCTRL module has started."));
  // The cloud client is linked: its table is bound and its context made.
  EXPECT_FALSE(log.Has("[SCAN] Xelo is not supporterd."));
  EXPECT_FALSE(log.Has("initialization Xelo module error"));

  // The unloaded notice is asynchronous and the hook stops right after scan
  // control, so whether it arrives is left to the in-process tests.
  mm->StopAllModules();
  EXPECT_EQ(ReadFile(hook_record_).find("0x00319003"), std::string::npos);  // no object, no purge
  EXPECT_TRUE(log.Has("scanctrl - scanctrl_unloaded() ok"));
  EXPECT_TRUE(log.Has("SCTRL module has stopped."));
  EXPECT_EQ(entry(kScanctrl, 0x119009, &none), 0);
}

TEST_F(ScanctrlModule, PrevalenceStandInAnswersAndRecords) {
  std::string rec = cwd_.Path("vantor.log"), xml = cwd_.Path("rating.xml");
  WriteFile(xml, "<Result><Prevalence>12</Prevalence><Filename>a.exe</Filename></Result>");
  source_.Add("CORE", 0x44B000, "libzorq_vantor_probe.so", "version=4.2.7,rating=" + xml + ",record=" + rec);
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ASSERT_TRUE(mm->Init());
  ASSERT_TRUE(mm->InitAllModules());
  ASSERT_TRUE(mm->StartAllModules());
  std::string v;
  EXPECT_TRUE(VantorUtil::GetInstance()->GetVersion(v));
  EXPECT_EQ(v, "4.2.7");
  VantorXMLResult r;
  EXPECT_TRUE(VantorUtil::GetInstance()->GetFileRating(r, "abc", nullptr, nullptr));
  EXPECT_EQ(r.prevalence, 12u);
  EXPECT_EQ(r.filename, "a.exe");
  NQIOPlugIn io = {};
  EXPECT_TRUE(VantorUtil::GetInstance()->SendVantorFeedbackRequest("/tmp/f", &io));
  EXPECT_EQ(ReadFile(rec), "version\nrating 616263" + std::string(162, '0') + "\nfeedback /tmp/f plugin=1\n");
  mm->StopAllModules();
}

}  // namespace
