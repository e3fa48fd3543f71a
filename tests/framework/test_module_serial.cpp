#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "module_fixture.h"

using Lines = std::vector<std::string>;

TEST_F(ModuleTest, OrderOfTheLifecycleAndTheDumpFile) {
  source_.Add("CORE", kFakeC, "libzorq_fake_c.so", Rec());
  source_.Add("CORE", kFakeA, "libzorq_fake_a.so", Rec());
  source_.Add("TEST", kFakeB, "libzorq_fake_b.so", Rec());
  source_.Add("AM", 0x600500, "libzorq_fake_missing.so");  // not active: never opened
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ASSERT_TRUE(mm->Init());
  ASSERT_TRUE(mm->InitAllModules());
  ASSERT_TRUE(mm->StartAllModules());
  EXPECT_EQ(ReadFile("modules.dmp"),
            "[STARTED] MID=0x00600100\n[STARTED] MID=0x00600200\n[STARTED] MID=0x00600300\n"
            "[STOPPED] MID=0x00600500\n");
  EXPECT_TRUE(mm->ActiveModulesReady());
  EXPECT_TRUE(mm->IsModuleStarted(kFakeB));
  EXPECT_FALSE(mm->IsModuleStarted(0x600500));
  EXPECT_FALSE(mm->IsModuleStarted(0x123));

  EXPECT_EQ(SendSync(kFakeB, 0x600201), 0);
  mm->StopAllModules();
  EXPECT_EQ(ReadFile("modules.dmp"),
            "[STOPPED] MID=0x00600100\n[STOPPED] MID=0x00600200\n[STOPPED] MID=0x00600300\n"
            "[STOPPED] MID=0x00600500\n");
  EXPECT_EQ(SendSync(kFakeB, 0x600202), 0);  // stopped: discarded
  mm->ReleaseAllModules();
  EXPECT_EQ(Calls(), (Lines{
                         "init 0x00600100", "init 0x00600200", "init 0x00600300",
                         "start 0x00600100", "start 0x00600200", "start 0x00600300",
                         "receive 0x00600200 0x00600201",
                         "notify_stop 0x00600300", "notify_stop 0x00600200", "notify_stop 0x00600100",
                         "stop 0x00600300", "stop 0x00600200", "stop 0x00600100",
                         "destroy 0x00600300", "destroy 0x00600200", "destroy 0x00600100",
                     }));
}

TEST_F(ModuleTest, LoadFailuresLeaveTheModuleUnloaded) {
  LogCapture log;
  source_.Add("CORE", kFakeA, "libzorq_fake_a.so", Rec());
  source_.Add("CORE", kFakeBadId, "libzorq_fake_badid.so", Rec());
  source_.Add("CORE", 0x600500, "libzorq_fake_c.so", Rec());  // higher id: never reached
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ASSERT_TRUE(mm->Init());
  EXPECT_FALSE(mm->InitAllModules());
  EXPECT_TRUE(log.Has("[zd_am/2] | [MODULE] Module ID of " + ModulePath("libzorq_fake_badid.so") +
                      " mismatched: 0x00600400, 0x00600401 | "));
  EXPECT_TRUE(ModuleMgrTesting::IsModuleLoaded(kFakeA));
  EXPECT_FALSE(ModuleMgrTesting::IsModuleLoaded(kFakeBadId));
  EXPECT_FALSE(ModuleMgrTesting::IsModuleLoaded(0x600500));
  EXPECT_EQ(Calls(), Lines{"init 0x00600100"});  // the wrong library's init never ran

  // A missing library and a failing init.
  TestSource other;
  other.Add("CORE", kFakeB, "libzorq_fake_b.so", Rec("fail_init=1"));
  other.Add("CORE", kFakeC, "libzorq_nothing_here.so");
  mm->CleanUpModuleInstanceMap();
  ModuleMgrTesting::SetModuleSource(&other);
  ASSERT_TRUE(mm->Init());
  EXPECT_FALSE(mm->InitAllModules());
  EXPECT_TRUE(log.Has("[MODULE] Load module " + ModulePath("libzorq_fake_b.so") + " failed"));
  EXPECT_FALSE(ModuleMgrTesting::IsModuleLoaded(kFakeB));
  EXPECT_FALSE(mm->ReloadModule(kFakeC));
  EXPECT_TRUE(log.Has("[MODULE] Open shared object " + ModulePath("libzorq_nothing_here.so") + " failed: "));
}

TEST_F(ModuleTest, FailedStartStaysLoadedAndItsEventsAreDiscarded) {
  LogCapture log;
  source_.Add("CORE", kFakeA, "libzorq_fake_a.so", Rec("start_rc=1"));
  source_.Add("CORE", kFakeB, "libzorq_fake_b.so", Rec());
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ASSERT_TRUE(mm->Init());
  ASSERT_TRUE(mm->InitAllModules());
  EXPECT_FALSE(mm->StartAllModules());
  EXPECT_TRUE(log.Has("[zd_am/3] | [MODULE] Start module " + ModulePath("libzorq_fake_a.so") + " failed | "));
  EXPECT_FALSE(ModuleTest::Called("start 0x00600200"));  // the first failure ends the start
  EXPECT_NE(access("modules.dmp", F_OK), 0);
  EXPECT_TRUE(ModuleMgrTesting::IsModuleLoaded(kFakeA));
  EXPECT_FALSE(mm->IsModuleStarted(kFakeA));

  log.Clear();
  EXPECT_EQ(SendSync(kFakeA, 0x600101), 0);
  EXPECT_FALSE(Called("receive 0x00600100 0x00600101"));
  EXPECT_FALSE(log.Has("0x00600100"));
  EXPECT_FALSE(mm->ActiveModulesReady());
  EXPECT_TRUE(log.Has("[MODULE] module " + ModulePath("libzorq_fake_a.so") + " not ready"));
  EXPECT_TRUE(log.Has("[MODULE] module " + ModulePath("libzorq_fake_b.so") + " not ready"));
}

TEST_F(ModuleTest, FeaturesFollowAndUnloadWaitsForADeliveryInProgress) {
  std::string gate = cwd_.Path("gate");
  source_.Add("CORE", kFakeB, "libzorq_fake_b.so", Rec());
  source_.Add("AM", kFakeA, "libzorq_fake_a.so", Rec("gate=" + gate));
  source_.Add("AM", kFakeC, "libzorq_fake_c.so", Rec());
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ASSERT_TRUE(mm->Init());
  ASSERT_TRUE(mm->InitAllModules());
  ASSERT_TRUE(mm->StartAllModules());
  EXPECT_FALSE(mm->IsModuleStarted(kFakeA));

  std::vector<std::string> features{"AM"};
  ASSERT_TRUE(mm->ReactToActiveFeatures(features));
  EXPECT_EQ(features, (std::vector<std::string>{"AM", "CORE", "TEST"}));
  EXPECT_TRUE(mm->IsModuleStarted(kFakeA));
  EXPECT_TRUE(mm->IsModuleStarted(kFakeC));
  EXPECT_EQ(ReadFile("modules.dmp"),
            "[STARTED] MID=0x00600100\n[STARTED] MID=0x00600200\n[STARTED] MID=0x00600300\n");

  // A slow delivery into A; then AM is turned off.
  std::thread slow([] { SendSync(kFakeA, 0x600111); });
  ASSERT_TRUE(WaitUntil([&] { return Called("receive 0x00600100 0x00600111"); }));
  std::atomic<bool> reacted{false};
  std::thread off([&] {
    std::vector<std::string> none;
    mm->ReactToActiveFeatures(none);
    reacted = true;
  });
  // C (higher id) goes first; A then waits for its delivery.
  ASSERT_TRUE(WaitUntil([&] { return Called("destroy 0x00600300") && Called("stop 0x00600100"); }));
  // Meanwhile B keeps receiving and the manager still answers.
  for (uint32_t e = 0x600201; e <= 0x600203; ++e) EXPECT_EQ(SendSync(kFakeB, e), 0);
  EXPECT_TRUE(mm->IsModuleStarted(kFakeB));
  EXPECT_FALSE(reacted.load());
  EXPECT_FALSE(Called("destroy 0x00600100"));

  std::ofstream(gate) << "";
  slow.join();
  off.join();
  Lines c = Calls();
  auto at = [&](const std::string &s) { return std::find(c.begin(), c.end(), s) - c.begin(); };
  EXPECT_LT(at("receive 0x00600200 0x00600203"), at("receive-end 0x00600100 0x00600111"));
  EXPECT_LT(at("receive-end 0x00600100 0x00600111"), at("destroy 0x00600100"));
  EXPECT_LT(at("destroy 0x00600300"), at("notify_stop 0x00600100"));
  EXPECT_FALSE(ModuleMgrTesting::IsModuleLoaded(kFakeA));
  EXPECT_TRUE(mm->IsModuleStarted(kFakeB));  // CORE stays
  EXPECT_EQ(ReadFile("modules.dmp"),
            "[STOPPED] MID=0x00600100\n[STARTED] MID=0x00600200\n[STOPPED] MID=0x00600300\n");
}

// B's events wait in the single-thread pool behind one that A holds, each
// with a payload only B's code frees: B, unloaded first, stays mapped until
// every one is released, and its destroy comes after them all.
TEST_F(ModuleTest, UnloadReleasesQueuedEventsBeforeTheModulesCodeGoes) {
  LogCapture log;
  const int kQueued = 200;
  std::string gate = cwd_.Path("gate");
  ASSERT_NO_FATAL_FAILURE(QueueBehindAHeldEvent(gate, kQueued));
  ModuleMgr *mm = ModuleMgr::GetInstance();

  std::thread stop([mm] {
    mm->StopAllModules();
    mm->ReleaseAllModules();
  });
  ASSERT_TRUE(WaitUntil([&] { return log.Has("events in flight to be released") || Called("destroy 0x00600200"); }));
  EXPECT_FALSE(Called("destroy 0x00600200"));
  EXPECT_TRUE(ModuleMgrTesting::IsModuleLoaded(kFakeB));
  std::ofstream(gate) << "";
  stop.join();

  Lines c = Calls();
  auto destroy_b = std::find(c.begin(), c.end(), "destroy 0x00600200");
  ASSERT_NE(destroy_b, c.end());
  EXPECT_EQ(std::count(c.begin(), destroy_b, "free 0x00600200"), kQueued);
  EXPECT_LT(destroy_b - c.begin(), std::find(c.begin(), c.end(), "destroy 0x00600100") - c.begin());
  EXPECT_EQ(Inflight(), 0);
}

// A reload waits a while for the events in flight with the module still
// running: with B's events stuck behind one that A holds, B's reload is put
// off and B runs on untouched. Once they are released a reload goes
// through, and B's destroy comes after the last of them.
TEST_F(ModuleTest, ReloadWithEventsStillQueuedKeepsTheRunningInstance) {
  LogCapture log;
  const int kQueued = 50;
  std::string gate = cwd_.Path("gate");
  ASSERT_NO_FATAL_FAILURE(QueueBehindAHeldEvent(gate, kQueued));
  ModuleMgr *mm = ModuleMgr::GetInstance();
  const size_t calls = Calls().size();

  EXPECT_FALSE(mm->ReloadModule(kFakeB));
  EXPECT_TRUE(log.Has("[MODULE] Reload module " + ModulePath("libzorq_fake_b.so") +
                      " put off: events in flight not released, the running instance is kept"))
      << log.Text();
  EXPECT_TRUE(mm->IsModuleStarted(kFakeB));
  EXPECT_EQ(Calls().size(), calls) << "B neither notified, stopped nor destroyed";

  std::ofstream(gate) << "";
  ASSERT_TRUE(WaitUntil([] { return Inflight() == 0; }));
  EXPECT_TRUE(mm->ReloadModule(kFakeB));
  EXPECT_TRUE(log.Has("[MODULE] Reload module(" + ModulePath("libzorq_fake_b.so") + "(6291968)) done"));
  Lines c = Calls();
  auto destroy_b = std::find(c.begin(), c.end(), "destroy 0x00600200");
  ASSERT_NE(destroy_b, c.end());
  EXPECT_EQ(std::count(c.begin(), destroy_b, "free 0x00600200"), kQueued);
}

namespace {

// In-process modules of the reload tests: the holder keeps each event it
// receives until its gate opens, whatever the stop; the stop sender's
// notify_stop queues one event to the holder, with a payload that its own
// destructor frees. Both note their calls in one list.
constexpr uint32_t kHolder = 0x700600, kStopSender = 0x700700;
std::mutex g_hold_mutex;
std::condition_variable g_hold_cv;
bool g_hold_open = true;
std::mutex g_notes_mutex;
Lines g_notes;

void Note(const std::string &s) {
  std::lock_guard<std::mutex> l(g_notes_mutex);
  g_notes.push_back(s);
}
Lines Notes() {
  std::lock_guard<std::mutex> l(g_notes_mutex);
  return g_notes;
}
void SetHoldOpen(bool open) {
  {
    std::lock_guard<std::mutex> l(g_hold_mutex);
    g_hold_open = open;
  }
  g_hold_cv.notify_all();
}
void FreeNoted(void *p) {
  free(p);
  Note("free");
}

int token;
int zero(void *) { return 0; }
zorq_module_operations g_holder = {
    [](const char *) -> void * { return &token; },
    nullptr,
    zero,
    zero,
    nullptr,
    [](void *, _zorq_event *, void **, size_t *) {
      std::unique_lock<std::mutex> l(g_hold_mutex);
      g_hold_cv.wait(l, [] { return g_hold_open; });
      return 0;
    },
    [] { return kHolder; },
    nullptr,
    nullptr};
zorq_module_operations g_stop_sender = {
    [](const char *) -> void * {
      Note("init");
      return &token;
    },
    [](void *) { Note("destroy"); },
    zero,
    zero,
    nullptr,
    [](void *, _zorq_event *, void **, size_t *) { return 0; },
    [] { return kStopSender; },
    nullptr,
    [](void *) {
      zorq_send_owned_payload(kHolder, kStopSender, 0x700601, ZORQ_EVENT_FLAG_SINGLE, malloc(8), 8, FreeNoted, false);
    }};

}  // namespace

// What the module's own stop queued is still in flight when the reload's
// second wait runs out: the stopped instance is kept, not destroyed, and a
// later reload destroys it after that event is released.
TEST_F(ModuleTest, ReloadKeepsTheStoppedInstanceWhileWhatItsStopSentIsQueued) {
  LogCapture log;
  {
    std::lock_guard<std::mutex> l(g_notes_mutex);
    g_notes.clear();
  }
  ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(kHolder, &g_holder));
  ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(kStopSender, &g_stop_sender));
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ASSERT_TRUE(mm->Init());
  ASSERT_TRUE(mm->InitAllModules());
  ASSERT_TRUE(mm->StartAllModules());

  SetHoldOpen(false);
  EXPECT_FALSE(mm->ReloadModule(kStopSender));
  EXPECT_TRUE(log.Has("[MODULE] Unload module [in-process 0x00700700] put off: events in flight not released, the "
                      "stopped instance is kept"))
      << log.Text();
  EXPECT_FALSE(mm->IsModuleStarted(kStopSender));
  EXPECT_TRUE(ModuleMgrTesting::IsModuleLoaded(kStopSender));
  EXPECT_EQ(Notes(), Lines{"init"});

  SetHoldOpen(true);
  ASSERT_TRUE(WaitUntil([] { return Inflight() == 0; }));
  EXPECT_TRUE(mm->ReloadModule(kStopSender));
  EXPECT_TRUE(mm->IsModuleStarted(kStopSender));
  EXPECT_EQ(Notes(), (Lines{"init", "free", "destroy", "init"}));
}

// Once the stop has begun nothing comes back: following the active
// features, a reload or a load is refused with a line. Also a request that
// reaches the manager while the release waits for the events in flight,
// with the lock let go, ends at once without touching a module.
TEST_F(ModuleTest, NothingIsLoadedOrStartedOnceTheStopHasBegun) {
  LogCapture log;
  std::string gate = cwd_.Path("gate");
  source_.Add("AM", kFakeC, "libzorq_fake_c.so", Rec());
  ASSERT_NO_FATAL_FAILURE(QueueBehindAHeldEvent(gate, 20));
  ModuleMgr *mm = ModuleMgr::GetInstance();
  std::thread stop([mm] {
    mm->StopAllModules();
    mm->ReleaseAllModules();
  });
  ASSERT_TRUE(WaitUntil([&] { return log.Has("events in flight to be released"); }));
  std::atomic<bool> reacted{false};
  std::thread react([&] {
    std::vector<std::string> am{"AM"};
    mm->ReactToActiveFeatures(am);
    reacted = true;
  });
  const bool returned = WaitUntil([&] { return reacted.load(); });
  std::ofstream(gate) << "";
  react.join();
  stop.join();
  EXPECT_TRUE(returned) << "it waited for the release";
  EXPECT_TRUE(log.Has("[MODULE] Active features not followed: the modules are stopping"));

  std::vector<std::string> am{"AM"};
  EXPECT_TRUE(mm->ReactToActiveFeatures(am));
  EXPECT_EQ(log.Count("[MODULE] Active features not followed: the modules are stopping"), 2u);
  EXPECT_FALSE(mm->ReloadModule(kFakeA));
  EXPECT_TRUE(log.Has("[MODULE] Reload module " + ModulePath("libzorq_fake_a.so") +
                      " refused: the modules are stopping"));
  EXPECT_FALSE(mm->InitAllModules());
  EXPECT_TRUE(log.Has("[MODULE] Load module " + ModulePath("libzorq_fake_a.so") +
                      " refused: the modules are stopping"));
  EXPECT_FALSE(log.Has("due to feature is on"));
  for (uint32_t id : {kFakeA, kFakeB, kFakeC}) EXPECT_FALSE(ModuleMgrTesting::IsModuleLoaded(id)) << id;
  Lines c = Calls();
  EXPECT_EQ(std::count(c.begin(), c.end(), "init 0x00600100"), 1);
  EXPECT_EQ(std::count(c.begin(), c.end(), "init 0x00600200"), 1);
  EXPECT_EQ(std::count(c.begin(), c.end(), "init 0x00600300"), 0);
}

// The release at exit waits for deliveries and events in flight only until
// its deadline: a module still busy then is left loaded, with a line, the
// instances a delivery may still use are kept, and what was still queued is
// released later with its module's code in place.
TEST_F(ModuleTest, ReleaseAtExitEndsByItsDeadline) {
  LogCapture log;
  const int kQueued = 20;
  std::string gate = cwd_.Path("gate");
  ASSERT_NO_FATAL_FAILURE(QueueBehindAHeldEvent(gate, kQueued));
  ModuleMgr *mm = ModuleMgr::GetInstance();
  std::atomic<bool> done{false};
  std::thread exit_release([&] {
    mm->CleanUpModuleInstanceMap();
    done = true;
  });
  const bool ended = WaitUntil([&] { return done.load(); });
  std::ofstream(gate) << "";
  exit_release.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(log.Has("[MODULE] Release at exit: module " + ModulePath("libzorq_fake_b.so") +
                      " left loaded, events in flight not released"))
      << log.Text();
  EXPECT_TRUE(log.Has("[MODULE] Release at exit: module " + ModulePath("libzorq_fake_a.so") +
                      " left loaded, deliveries into it still in progress"));
  EXPECT_TRUE(log.Has("[MODULE] Release at exit: module instances kept, 1 deliveries still in progress"));
  ASSERT_TRUE(WaitUntil([] { return Inflight() == 0; }));
  Lines c = Calls();
  EXPECT_EQ(std::count(c.begin(), c.end(), "free 0x00600200"), kQueued);
  EXPECT_FALSE(Called("destroy 0x00600200"));
  EXPECT_FALSE(Called("destroy 0x00600100"));
}

// Inside a handling step the queue behind it cannot be waited for: a reload
// from there leaves the running module as it is; a module switched off
// there is unloaded without waiting, its library stays mapped, and the next
// drain outside any step closes it.
TEST_F(ModuleTest, InsideAHandlingStepNothingWaitsForTheQueue) {
  LogCapture log;
  source_.Add("AM", kFakeA, "libzorq_fake_a.so", Rec());
  static zorq_module_operations reloader = {
      [](const char *) -> void * { return &reloader; },
      nullptr,
      [](void *) { return 0; },
      [](void *) { return 0; },
      nullptr,
      [](void *, _zorq_event *ev, void **, size_t *) {
        EXPECT_FALSE(zorq_event_drain(-1));
        if (ev->event_id == 0x700501) return ModuleMgr::GetInstance()->ReloadModule(kFakeA) ? 1 : 0;
        std::vector<std::string> none;
        ModuleMgr::GetInstance()->ReactToActiveFeatures(none);
        return 0;
      },
      [] { return 0x700500u; },
      nullptr,
      nullptr};
  ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(0x700500, &reloader));
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ASSERT_TRUE(mm->Init());
  ASSERT_TRUE(mm->InitAllModules());
  ASSERT_TRUE(mm->StartAllModules());
  std::vector<std::string> am{"AM"};
  ASSERT_TRUE(mm->ReactToActiveFeatures(am));
  ASSERT_TRUE(mm->IsModuleStarted(kFakeA));

  EXPECT_EQ(SendSync(0x700500, 0x700501), 0);
  EXPECT_TRUE(mm->IsModuleStarted(kFakeA));
  EXPECT_TRUE(log.Has("[MODULE] Reload module " + ModulePath("libzorq_fake_a.so") +
                      " put off: events in flight not released, the running instance is kept"));
  EXPECT_FALSE(Called("notify_stop 0x00600100"));

  EXPECT_EQ(SendSync(0x700500, 0x700502), 0);
  EXPECT_FALSE(ModuleMgrTesting::IsModuleLoaded(kFakeA));
  EXPECT_TRUE(log.Has("[MODULE] Library of " + ModulePath("libzorq_fake_a.so") +
                      " kept until the events in flight are released"));
  EXPECT_TRUE(zorq_event_drain(-1));
  am = {"AM"};
  ASSERT_TRUE(mm->ReactToActiveFeatures(am));
  EXPECT_TRUE(mm->ReloadModule(kFakeA));
  EXPECT_EQ(log.Count("kept until the events in flight are released"), 1u);
}

TEST_F(ModuleTest, ReloadAndDelivery) {
  LogCapture log;
  source_.Add("CORE", kFakeA, "libzorq_fake_a.so", Rec());
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ASSERT_TRUE(mm->Init());
  ASSERT_TRUE(mm->InitAllModules());
  ASSERT_TRUE(mm->StartAllModules());
  EXPECT_FALSE(mm->ReloadModule(0x47d000));
  EXPECT_TRUE(log.Has("[zd_am/3] | [MODULE] Invalid module ID (0x0047d000) requested | "));
  EXPECT_TRUE(mm->IsModuleStarted(kFakeA));
  EXPECT_TRUE(mm->ReloadModule(kFakeA));
  EXPECT_TRUE(mm->IsModuleStarted(kFakeA));
  EXPECT_EQ(Calls(), (Lines{"init 0x00600100", "start 0x00600100", "notify_stop 0x00600100", "stop 0x00600100",
                            "destroy 0x00600100", "init 0x00600100", "start 0x00600100"}));

  _zorq_event ev = {};
  ev.dest_id = 0x100400;
  void *out = nullptr;
  size_t size = 0;
  EXPECT_EQ(mm->HandleEvent(&ev, &out, &size), -1);
  EXPECT_TRUE(log.Has("[zd_am/4] | Event to module ID 0x00100400 is not found, skipped | "));
}

TEST_F(ModuleTest, ArgumentStringsFillTheArgumentMap) {
  std::string longv(597, 'x');
  source_.Add("CORE", kFakeA, "libzorq_fake_a.so", "a=1,b,c=3");
  source_.Add("CORE", kFakeB, "libzorq_fake_b.so", "k=" + longv + ",z=1");
  source_.Add("CORE", kFakeC, "libzorq_fake_c.so", "p=1=2,q=,r=3");
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ASSERT_TRUE(mm->Init());
  struct Case {
    std::string file, key;
    bool found;
    std::string value;
  } cases[] = {
      {"libzorq_fake_a.so", "a", true, "1"},  {"libzorq_fake_a.so", "c", false, ""},
      {"libzorq_fake_b.so", "k", true, std::string(509, 'x')}, {"libzorq_fake_b.so", "z", false, ""},
      {"libzorq_fake_c.so", "p", true, "1"},  {"libzorq_fake_c.so", "r", false, ""},
      {"libzorq_nothing.so", "a", false, ""},
  };
  for (const auto &c : cases) {
    std::string v;
    EXPECT_EQ(mm->GetConfigIni(ModulePath(c.file), c.key, v), c.found) << c.file << " " << c.key;
    if (c.found) {
      EXPECT_EQ(v, c.value) << c.file << " " << c.key;
    }
  }
}

namespace {
int g_inits = 0;
void *counted_init(const char *) {
  ++g_inits;
  return &g_inits;
}
int ok_start(void *) { return 0; }
int ok_receive(void *, _zorq_event *, void **, size_t *) { return 0; }
uint32_t seam_id() { return 0x700300; }
}  // namespace

TEST_F(ModuleTest, TableWithoutARequiredOperationIsRejected) {
  LogCapture log;
  struct Case {
    const char *missing;
    zorq_module_operations ops;
  };
  // Static: the manager keeps the last table until the fixture cleans up.
  static Case cases[] = {
      {"stop", {counted_init, nullptr, ok_start, nullptr, nullptr, ok_receive, seam_id, nullptr, nullptr}},
      {"start", {counted_init, nullptr, nullptr, ok_start, nullptr, ok_receive, seam_id, nullptr, nullptr}},
      {"receive_event", {counted_init, nullptr, ok_start, ok_start, nullptr, nullptr, seam_id, nullptr, nullptr}},
      {"init", {nullptr, nullptr, ok_start, ok_start, nullptr, ok_receive, seam_id, nullptr, nullptr}},
      {"module_id", {counted_init, nullptr, ok_start, ok_start, nullptr, ok_receive, nullptr, nullptr, nullptr}},
  };
  ModuleMgr *mm = ModuleMgr::GetInstance();
  for (auto &c : cases) {
    g_inits = 0;
    ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(0x700300, &c.ops));
    EXPECT_FALSE(mm->InitAllModules()) << c.missing;
    EXPECT_FALSE(ModuleMgrTesting::IsModuleLoaded(0x700300)) << c.missing;
    EXPECT_EQ(g_inits, 0) << c.missing;
  }
  EXPECT_TRUE(log.Has("[MODULE] Module ID of [in-process 0x00700300] mismatched: 0x00700300, 0x00000000"));

  // The complete table loads, starts and receives.
  static zorq_module_operations full = {counted_init, nullptr, ok_start, ok_start, nullptr, ok_receive, seam_id,
                                 nullptr, nullptr};
  ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(0x700300, &full));
  EXPECT_TRUE(mm->InitAllModules());
  EXPECT_TRUE(mm->StartAllModules());
  EXPECT_TRUE(mm->IsModuleStarted(0x700300));
  EXPECT_EQ(g_inits, 1);
}

// Deliveries look the map up without the lock: once Init has run, neither a
// second Init nor an added module may change it.
TEST_F(ModuleTest, MapChangeAfterInitIsRefused) {
  LogCapture log;
  source_.Add("CORE", kFakeA, "libzorq_fake_a.so", Rec());
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ASSERT_TRUE(mm->Init());
  static zorq_module_operations full = {counted_init, nullptr, ok_start, ok_start, nullptr, ok_receive, seam_id,
                                        nullptr, nullptr};
  EXPECT_FALSE(ModuleMgrTesting::RegisterModuleOperations(0x700300, &full));
  source_.Add("CORE", kFakeB, "libzorq_fake_b.so", Rec());
  EXPECT_FALSE(mm->Init());
  EXPECT_EQ(log.Count("[MODULE] Module map is fixed after Init, change refused"), 2u);
  ASSERT_TRUE(mm->InitAllModules());
  ASSERT_TRUE(mm->StartAllModules());
  EXPECT_EQ(ReadFile("modules.dmp"), "[STARTED] MID=0x00600100\n");

  // Emptied at exit, the map refuses every delivery (a signal or a pool
  // thread sending during the exit processing finds nothing to look up)...
  mm->CleanUpModuleInstanceMap();
  log.Clear();
  _zorq_event *ev = zorq_event_alloc(0);
  void *out = nullptr;
  size_t size = 0;
  EXPECT_EQ(mm->DeliverEvent(kFakeA, ev, &out, &size), -1);
  EXPECT_FALSE(log.Has("is not found")) << "refused before the look-up";
  // ...until it is filled again.
  EXPECT_TRUE(ModuleMgrTesting::RegisterModuleOperations(0x700300, &full));
  EXPECT_EQ(mm->DeliverEvent(kFakeA, ev, &out, &size), -1);
  EXPECT_TRUE(log.Has("Event to module ID 0x00600100 is not found, skipped"));
  zorq_event_release(ev);
}

namespace {

// An in-process module whose stop and destroy each wait, as a module waits
// for its connection threads, until a thread of its own has had an answer
// from the manager to a question asked after the wait began. Bounded: a
// manager that holds its lock meanwhile only makes the wait run out.
constexpr uint32_t kAskedModule = 0x700800;
std::mutex g_ask_mutex;
std::condition_variable g_ask_cv;
int g_phase = 0;     // 1 in the stop's wait, 2 in the destroy's
int g_answered = 0;  // the phase the asker last had an answer in
std::atomic<bool> g_quit{false};

void WaitForAnAnswer(int phase, const char *what) {
  std::unique_lock<std::mutex> l(g_ask_mutex);
  g_phase = phase;
  g_ask_cv.notify_all();
  bool answered = g_ask_cv.wait_for(l, std::chrono::seconds(10), [phase] { return g_answered == phase; });
  Note(std::string(what) + (answered ? " answered" : " never answered"));
}

zorq_module_operations g_asked = {[](const char *) -> void * { return &token; },
                                  [](void *) { WaitForAnAnswer(2, "destroy"); },
                                  zero,
                                  [](void *) {
                                    WaitForAnAnswer(1, "stop");
                                    return 0;
                                  },
                                  nullptr,
                                  [](void *, _zorq_event *, void **, size_t *) { return 0; },
                                  [] { return kAskedModule; },
                                  nullptr,
                                  nullptr};

}  // namespace

// No step of the stop waits, holding the manager's lock, for a thread that
// asks the manager something: the module's stop and destroy each see their
// thread answered, for every question it may ask.
TEST_F(ModuleTest, TheStopWaitsForNoThreadWhileItHoldsTheLock) {
  {
    std::lock_guard<std::mutex> l(g_notes_mutex);
    g_notes.clear();
  }
  g_phase = g_answered = 0;
  g_quit = false;
  ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(kAskedModule, &g_asked));
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ASSERT_TRUE(mm->Init());
  ASSERT_TRUE(mm->InitAllModules());
  ASSERT_TRUE(mm->StartAllModules());
  std::thread asker([mm] {
    while (!g_quit.load()) {
      int phase;
      {
        std::lock_guard<std::mutex> l(g_ask_mutex);
        phase = g_phase;
      }
      // Each asks the way a command, the cloud client or a configuration does.
      std::vector<std::string> features;
      mm->ActiveModulesReady();
      mm->IsModuleStarted(kAskedModule);
      mm->ReactToActiveFeatures(features);
      mm->WriteModuleDumpFile();
      std::lock_guard<std::mutex> l(g_ask_mutex);
      if (phase > 0 && g_answered < phase) {
        g_answered = phase;
        g_ask_cv.notify_all();
      }
    }
  });
  mm->StopAllModules();
  mm->ReleaseAllModules();
  g_quit = true;
  asker.join();
  EXPECT_EQ(Notes(), (Lines{"stop answered", "destroy answered"}));
  EXPECT_FALSE(ModuleMgrTesting::IsModuleLoaded(kAskedModule));
}
