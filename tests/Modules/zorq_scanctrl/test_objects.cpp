// Scan-control objects: restart, clean-up, the purge per new object, and
// stop's wait for objects still in use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <stdlib.h>
#include <string.h>
#include "module_fixture.h"

#include <algorithm>

#include "orlx_testing.h"
#include "scanctrl.h"
#include "scanctrl_test_util.h"

namespace {

// In-process stand-in of the real-time hook module: counts what arrives.
std::atomic<int> g_purges{0}, g_unloaded{0};
int hook_token;
void *hook_init(const char *) { return &hook_token; }
int hook_start(void *) { return 0; }
uint32_t hook_id() { return SCANCTRL_RTHOOK_ID; }
// Counts the two events the tests ask about and answers 0 to everything, leaving the out pointers
// untouched. The counters are atomic because the unloaded notice is delivered asynchronously, so
// tests wait for it instead of reading it at once.
int hook_receive(void *, _zorq_event *ev, void **, size_t *) {
  if (ev->event_id == ZORQ_EVENT_RTSCAN_PURGE_ALL_CACHE) ++g_purges;
  if (ev->event_id == ZORQ_EVENT_RTSCAN_SCANCTRL_UNLOADED) ++g_unloaded;
  return 0;
}
zorq_module_operations g_hook = {hook_init,    nullptr, hook_start, hook_start, nullptr,
                                 hook_receive, hook_id, nullptr,    nullptr};

// In-process stand-in of the prevalence service: answers its version.
uint32_t prevalence_id() { return 0x44B000; }
// Answers only event 0x44B001; any other id succeeds without an answer. The text goes out as a
// heap copy, and its size counts the terminator: "2.5.17" is 6 characters, so 7 bytes.
int prevalence_receive(void *, _zorq_event *ev, void **out, size_t *size) {
  if (ev->event_id != 0x44B001) return 0;
  *out = strdup("2.5.17");
  *size = 7;
  return 0;
}
zorq_module_operations g_prevalence = {hook_init,          nullptr,       hook_start, hook_start, nullptr,
                                       prevalence_receive, prevalence_id, nullptr,    nullptr};

class Objects : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    StagePatterns(cwd_.path);
    g_purges = 0;
    g_unloaded = 0;
    sctrl_is_going_to_stop = 0;
    ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(SCANCTRL_RTHOOK_ID, &g_hook));
    ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(0x44B000, &g_prevalence));
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  }
  // m_ is null when the test destroyed the manager itself; without that convention it would be
  // destroyed twice.
  void TearDown() override {
    if (m_) scanctrl_zorq_module_destroy(m_);
    scanctrl_args_reset();
    sctrl_is_going_to_stop = 0;
    ModuleTest::TearDown();
  }
  void Init(const char *args) {
    scanctrl_args_reset();
    m_ = static_cast<_sctrl_manager *>(scanctrl_zorq_module_init(args));
    ASSERT_NE(m_, nullptr);
  }
  // Makes a new current object and retires the previous one. Returns 0 or one of the
  // SCTRL_RESTART_ codes, on which the tests check that the old object stays current.
  int Restart() {
    pthread_mutex_lock(&sctrl_mutex);
    int rc = scanctrl_restart_sctrl(m_);
    pthread_mutex_unlock(&sctrl_mutex);
    return rc;
  }
  // Takes the current object for a scan. Each take adds one to the object's thread count and needs
  // its own sctrl_obj_release.
  _sctrl_obj *Take() {
    pthread_mutex_lock(&sctrl_mutex);
    _sctrl_obj *o = sctrl_obj_take_locked(m_);
    pthread_mutex_unlock(&sctrl_mutex);
    return o;
  }
  // Ends the retired objects that no scan holds and frees their slots; a release alone does not do
  // that.
  void Clean() {
    pthread_mutex_lock(&sctrl_mutex);
    sctrl_manager_clean(m_);
    pthread_mutex_unlock(&sctrl_mutex);
  }
  void CheckState() {
    pthread_mutex_lock(&sctrl_mutex);
    sctrl_manager_check_state(m_);
    pthread_mutex_unlock(&sctrl_mutex);
  }
  int Working() {
    pthread_mutex_lock(&sctrl_mutex);
    int n = m_->working_objs;
    pthread_mutex_unlock(&sctrl_mutex);
    return n;
  }
  _sctrl_manager *m_ = nullptr;
};

// The stop's passes: without an object the first pass leaves; an object no
// scan holds is ended by the first pass's clean-up, which still logs the
// pending line and waits once before the second pass finds none.
TEST_F(Objects, StopPassesByTheObjectsLeft) {
  struct Case {
    const char *name;
    int restarts;
    size_t pending;
  };
  // Two restarts leave a retired and a current object, yet only one pending line is expected,
  // since a single clean-up pass ends both.
  const Case cases[] = {{"no object", 0, 0}, {"one object", 1, 1}, {"a retired and the current object", 2, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Init("");
    LogCapture log;  // before the scheduler runs, which logs under the mask
    ASSERT_EQ(scanctrl_zorq_module_start(m_), 0);
    for (int i = 0; i < c.restarts; ++i) ASSERT_EQ(Restart(), 0);
    EXPECT_EQ(scanctrl_zorq_module_stop(m_), 0);
    EXPECT_EQ(log.Count("SCTRL module stop pending..."), c.pending);
    EXPECT_TRUE(log.Has("SCTRL module has stopped."));
    EXPECT_EQ(Working(), 0);
    // Waits for the notice before the manager goes, so that a late one cannot be counted in the
    // next case.
    EXPECT_TRUE(WaitUntil([] { return g_unloaded.load() == 1 && Inflight() == 0; }));
    scanctrl_zorq_module_destroy(m_);
    m_ = nullptr;
    g_unloaded = 0;
    sctrl_is_going_to_stop = 0;
  }
}

TEST_F(Objects, StopWaitsUntilTheLastScanReleasesItsObject) {
  Init("");
  ASSERT_EQ(Restart(), 0);
  _sctrl_obj *held = Take();
  ASSERT_NE(held, nullptr);
  std::atomic<bool> stopped{false};
  LogCapture log;
  // The stop blocks while an object is held, so it runs on its own thread and this one stays free
  // to do the releases.
  std::thread stopper([&] {
    scanctrl_zorq_module_stop(m_);
    stopped = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return log.Has("SCTRL module stop pending..."); }));
  EXPECT_FALSE(stopped.load());
  EXPECT_EQ(Take(), held);  // taken again while stopping: a scan may still start
  sctrl_obj_release(held);
  // The second of the two holds is given back from another thread: holds are counted, not tied to
  // the thread that took them.
  std::thread([&] { sctrl_obj_release(held); }).join();
  stopper.join();
  EXPECT_TRUE(WaitUntil([] { return Inflight() == 0; }));  // the unloaded notice, before the capture ends
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(Working(), 0);
  // With no object left the index may lie outside the table, so it is checked before it is used.
  EXPECT_EQ(m_->current_index < SCANCTRL_MAX_OBJS ? m_->objs[m_->current_index] : nullptr, nullptr);
}

TEST_F(Objects, OneSlotRestartsOnlyOnce) {
  Init("max_objs=1");
  EXPECT_EQ(Restart(), 0);
  LogCapture log;
  // The new object needs a free slot while the old one still has its own, so a table of one can
  // never replace its object.
  EXPECT_EQ(Restart(), SCTRL_RESTART_TABLE_FULL);
  EXPECT_TRUE(log.Has("SCTRL Object table is full. (Couldn't restart now)"));
  EXPECT_TRUE(log.Has("ERROR scanctrl_restart_sctrl()"));
  EXPECT_EQ(Working(), 1);
}

TEST_F(Objects, HeldRetiredObjectKeepsItsSlotUntilReleasedAndCleaned) {
  Init("max_objs=2");
  ASSERT_EQ(Restart(), 0);
  _sctrl_obj *held = Take();
  ASSERT_EQ(Restart(), 0);
  EXPECT_EQ(held->shutdown, 1);
  EXPECT_EQ(Restart(), SCTRL_RESTART_TABLE_FULL);
  Clean();  // still held: nothing ended
  EXPECT_EQ(Restart(), SCTRL_RESTART_TABLE_FULL);
  sctrl_obj_release(held);
  EXPECT_EQ(Restart(), SCTRL_RESTART_TABLE_FULL);
  Clean();
  EXPECT_EQ(Working(), 1);
  EXPECT_EQ(Restart(), 0);
  // The first object had slot 0 and the second slot 1; the clean-up emptied slot 0, so the third
  // goes there.
  EXPECT_EQ(m_->current_index, 0);
}

TEST_F(Objects, TwoQuickRestartsDuringAScanEndTheIntermediateAtOnce) {
  Init("");
  ASSERT_EQ(Restart(), 0);
  _sctrl_obj *scanning = Take();
  ASSERT_EQ(Restart(), 0);
  ASSERT_EQ(Restart(), 0);
  // Slot 0 is retired but held by the scan, slot 1 is retired and unused, slot 2 is current. The
  // clean-up may therefore end only slot 1.
  EXPECT_EQ(Working(), 3);
  EXPECT_EQ(m_->current_index, 2);
  Clean();
  EXPECT_EQ(Working(), 2);
  EXPECT_EQ(m_->objs[0], scanning);
  EXPECT_EQ(m_->objs[1], nullptr);
  sctrl_obj_release(scanning);
  Clean();
  EXPECT_EQ(Working(), 1);
  EXPECT_EQ(m_->objs[0], nullptr);
}

TEST_F(Objects, OnePurgePerNewObjectOnceTheOldOnesAreGone) {
  Init("");
  ASSERT_EQ(Restart(), 0);
  CheckState();
  // The second check must add nothing: the purge for this object has already been sent.
  CheckState();
  EXPECT_EQ(g_purges.load(), 1);
  _sctrl_obj *scanning = Take();
  ASSERT_EQ(Restart(), 0);
  CheckState();  // two live objects: not yet
  EXPECT_EQ(g_purges.load(), 1);
  sctrl_obj_release(scanning);
  Clean();
  CheckState();
  CheckState();
  EXPECT_EQ(g_purges.load(), 2);
}

TEST_F(Objects, WithoutItsMainPatternARestartFailsAndTheCurrentObjectStays) {
  Init("");
  ASSERT_EQ(Restart(), 0);
  _sctrl_obj *current = m_->objs[m_->current_index];
  ASSERT_EQ(unlink(cwd_.Path("mzq$sig.001").c_str()), 0);
  LogCapture log;
  EXPECT_EQ(Restart(), SCTRL_RESTART_CREATE_FAILED);
  EXPECT_TRUE(log.Has("Create new SCTRL object failed. (unable to restart)"));
  EXPECT_EQ(m_->objs[m_->current_index], current);
  EXPECT_EQ(current->shutdown, 0);
  EXPECT_EQ(Working(), 1);
}

TEST_F(Objects, ARestartBuildsConfiguredEnginesAndRecordsTheVersions) {
  // Works on a copy in the test's directory, because the restart writes the engine versions into
  // the file.
  WriteFile(cwd_.Path("engines.xml"), ReadFile(std::string(ZD_TEST_SOURCE_DIR) + "/data/engines.xml"));
  Init("");
  ASSERT_EQ(Restart(), 0);
  zorq_am_config *c = zorq_event_new_am_config();
  c->flags = SFLAG_ACTIVE_SCAN;
  c->scanlayer_ole = 4;
  pthread_mutex_lock(&sctrl_mutex);
  _scanctrl_am_config_info *info = scanctrl_am_config_add(m_->m_pconfig_manager, c);
  pthread_mutex_unlock(&sctrl_mutex);
  zorq_event_free_am_config(c);
  ASSERT_NE(info, nullptr);
  // Drops the calls recorded so far, so the searches below can only find those of the second
  // restart.
  orlx_testing::Reset();
  ASSERT_EQ(Restart(), 0);  // the new object makes its own engine for every listed configuration
  am_engine *e = am_engine_manager_find_engine(m_->objs[m_->current_index]->engine_manager, info);
  ASSERT_NE(e, nullptr);
  // No clean-up has run, so the retired object is still in slot 0 and its engine can be compared
  // with the new one.
  EXPECT_NE(e, am_engine_manager_find_engine(m_->objs[0]->engine_manager, info));
  std::string h = std::to_string(e->handle);
  auto calls = orlx_testing::Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "NQSetActiveScanFlag(" + h + ", 1) = 0"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "NQSetOleEmbedScanLayer(" + h + ", 4) = 0"), calls.end());
  uint32_t v[4];
  NQGetVersion(v);
  std::string f = cwd_.Path("engines.xml");
  // xmllint reads the attribute back independently of the module's own code. The shell's test
  // makes system() return 0 only when the two texts are equal.
  EXPECT_EQ(system(("test \"$(xmllint --xpath 'string(//*[@soname=\"liborlx.so\"]/@version)' " + f +
                    ")\" = " + sctrl_engine_version_text(v[0], v[1], v[3]))
                       .c_str()),
            0);
  EXPECT_EQ(
      system(
          ("test \"$(xmllint --xpath 'string(//*[@soname=\"libkvufe.so\"]/@version)' " + f + ")\" = 2.5.17").c_str()),
      0);
}

TEST_F(Objects, DestroyLeavesAnObjectAScanStillHolds) {
  Init("");
  ASSERT_EQ(Restart(), 0);
  _sctrl_obj *held = Take();
  LogCapture log;
  scanctrl_zorq_module_destroy(m_);
  m_ = nullptr;
  EXPECT_TRUE(log.Has("still used by 1 threads, left in place"));
  EXPECT_EQ(held->threads, 1u);  // not freed: ASan would report the read
  sctrl_obj_release(held);
  // The manager is gone, so the test ends the object itself once its last hold is released.
  sctrl_do_end(held);
}

}  // namespace
