/*
 * Tests how modules register for events and receive them, at three levels. A recorder registered
 * under the dispatcher's id captures the events that the client calls send, so their layout and
 * ownership can be examined. The result records are then created, validated and freed without any
 * module running. Last, the module manager loads a dispatcher library with fake modules, and the
 * tests publish to them and query the library through functions looked up by name. Modules have to
 * be initialised and started before anything is sent.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include "module_fixture.h"
#include "zorq_dispatch.h"
#include "zorq_dispatcher_stub.h"
#include "zorq_event.h"
#include "zorq_exclusion_records.h"

namespace {

// An in-process stand-in at the dispatcher's id that keeps what it was sent.
struct Seen {
  uint32_t src, event_id, is_sync;
  // Copied while the event is being received, because the sender may detach its data before the
  // test looks.
  std::vector<unsigned char> payload;
  const void *data;
  uint64_t data_size;
};
// Guards g_seen and g_kept, since an event that is not synchronous can arrive while the test
// thread is looking.
std::mutex g_mutex;
std::vector<Seen> g_seen;
std::vector<_zorq_event *> g_kept;  // retained, to look at after the call

// Just its address is used, as a non-null handle for the recorder.
int token;
void *rec_init(const char *) { return &token; }
int rec_start(void *) { return 0; }
uint32_t rec_id() { return kDispatcher; }
int rec_receive(void *, _zorq_event *ev, void **, size_t *) {
  std::lock_guard<std::mutex> l(g_mutex);
  const auto *p = static_cast<const unsigned char *>(ev->data);
  // A null data pointer gives an empty payload, whatever data_size says.
  g_seen.push_back({ev->src_id, ev->event_id, ev->is_sync,
                    std::vector<unsigned char>(p, p + (p ? ev->data_size : 0)), ev->data, ev->data_size});
  // Keeps the event alive after delivery so that tests can inspect it; TearDown gives back this
  // reference.
  zorq_event_retain(ev);
  g_kept.push_back(ev);
  return 0;
}
zorq_module_operations g_rec = {rec_init, nullptr, rec_start, rec_start, nullptr, rec_receive, rec_id, nullptr,
                                nullptr};

class DispatchClient : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ModuleMgr *mm = ModuleMgr::GetInstance();
    // Registration comes before the init and start calls so that the recorder takes part in both.
    ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(kDispatcher, &g_rec));
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
  }
  void TearDown() override {
    // A late delivery would still append to g_kept, and the loop below takes no lock, so nothing
    // may be in flight by then.
    WaitUntil([] { return Inflight() == 0; });
    for (auto *ev : g_kept) zorq_event_release(ev);
    g_kept.clear();
    g_seen.clear();
    ModuleTest::TearDown();
  }
};

// Copies the value out with memcpy, so the offset needs no alignment. There is no bounds check:
// off + sizeof(T) must lie within the payload.
template <typename T>
T At(const std::vector<unsigned char> &b, size_t off) {
  T v;
  memcpy(&v, b.data() + off, sizeof(T));
  return v;
}

}  // namespace

TEST_F(DispatchClient, RegisterAndUnregisterTables) {
  LogCapture log;
  zorq_dispatch_entry table[2] = {{0x119005, 2, 0, 0}, {0x119010, 2, 0, 0}};
  // A count of 0, a module id of 0 and a null table are each refused before an event is sent, so
  // g_seen stays empty.
  EXPECT_EQ(ZORQDispatchEventRegister(0x132000, 0, table), -1);
  EXPECT_EQ(ZORQDispatchEventRegister(0, 2, table), -1);
  EXPECT_EQ(ZORQDispatchEventRegister(0x132000, 2, nullptr), -1);
  EXPECT_TRUE(log.Has("[zd_am/3] | Invalid parameter, moduleID=0x00132000 | "));
  EXPECT_TRUE(g_seen.empty());

  EXPECT_EQ(ZORQDispatchEventRegister(0x132000, 2, table), 0);
  // The request is synchronous, so it has been recorded by the time the call returns and needs no
  // wait.
  ASSERT_EQ(g_seen.size(), 1u);
  const Seen &r = g_seen[0];
  EXPECT_EQ(r.event_id, 0x119017u);
  EXPECT_EQ(r.src, 0x132000u);
  EXPECT_EQ(r.is_sync, 1u);
  // The 16 bytes are the module id at 0, the count at 4 and an 8-byte pointer at 8. That pointer
  // is the caller's own table, not a copy.
  ASSERT_EQ(r.payload.size(), 16u);
  EXPECT_EQ(At<uint32_t>(r.payload, 0), 0x132000u);
  EXPECT_EQ(At<uint32_t>(r.payload, 4), 2u);
  EXPECT_EQ(At<const void *>(r.payload, 8), static_cast<const void *>(table));
  EXPECT_EQ(g_kept[0]->data, nullptr);  // detached: it lived on the caller's stack
  EXPECT_EQ(g_kept[0]->data_size, 0u);

  // Unlike registering, unregistering accepts count 0 with a null list; a module id of 0 is still
  // refused and sends nothing.
  EXPECT_EQ(ZORQDispatchEventUnregister(0x132000, 0, nullptr), 0);
  EXPECT_EQ(ZORQDispatchEventUnregister(0, 0, nullptr), -1);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[1].event_id, 0x119018u);
  EXPECT_EQ(At<uint32_t>(g_seen[1].payload, 0), 0x132000u);
  EXPECT_EQ(At<uint32_t>(g_seen[1].payload, 4), 0u);
  EXPECT_EQ(At<const void *>(g_seen[1].payload, 8), nullptr);
  EXPECT_EQ(g_kept[1]->data, nullptr);
}

TEST_F(DispatchClient, LegacyRequestsAndDump) {
  EXPECT_EQ(EventDispatchRegister(0x24b000, 0x119005, 3, 1, 7), 0);
  EXPECT_EQ(EventDispatchUnregister(0x24b000), 0);
  EventDispatchDump();
  // These requests may arrive after the calls return. The recorder fills both vectors under one
  // lock, so once three entries are seen here, g_kept is complete too.
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> l(g_mutex);
    return g_seen.size() == 3;
  }));
  ASSERT_EQ(g_seen[0].payload.size(), 20u);
  EXPECT_EQ(g_seen[0].event_id, 0x119001u);
  // In the payload the event id comes before the module id, the reverse of the argument order.
  uint32_t want[5] = {0x119005, 0x24b000, 3, 1, 7};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(At<uint32_t>(g_seen[0].payload, 4 * i), want[i]) << i;
  EXPECT_NE(g_kept[0]->data, nullptr);  // owned by the event
  EXPECT_EQ(g_seen[1].event_id, 0x119002u);
  ASSERT_EQ(g_seen[1].payload.size(), 4u);
  EXPECT_EQ(At<uint32_t>(g_seen[1].payload, 0), 0x24b000u);
  EXPECT_EQ(g_seen[2].event_id, 0x119003u);
  EXPECT_EQ(g_seen[2].src, 0x100400u);
  EXPECT_EQ(g_seen[2].is_sync, 0u);
}

TEST(DispatchResult, CreateValidateFree) {
  struct Case {
    int type;
    // Types 3 and 0 have no data block: their size is 0 and data is null, yet they are valid for
    // their own type.
    uint32_t size;
  } cases[] = {{1, 12}, {5, 36}, {6, 16824}, {3, 0}, {0, 0}};
  for (const auto &c : cases) {
    EventDispatchResult *r = EventDispatchResultCreate(c.type);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->size, c.size);
    EXPECT_EQ(r->data != nullptr, c.size != 0);
    EXPECT_TRUE(IsValidEventDispatchResult(r, c.type)) << c.type;
    EXPECT_FALSE(IsValidEventDispatchResult(r, c.type == 5 ? 6 : 5)) << c.type;
    EventDispatchResultFree(r);
  }
  EventDispatchResult *r = EventDispatchResultCreate(1);
  // Type 1 has size 12, so a record claiming 16 no longer validates.
  r->size = 16;
  EXPECT_FALSE(IsValidEventDispatchResult(r, 1));
  EventDispatchResultFree(r);
  // For types 7 and -1 a record is still created and has to be freed, but it does not validate
  // even against its own type.
  r = EventDispatchResultCreate(7);
  EXPECT_FALSE(IsValidEventDispatchResult(r, 7));
  EventDispatchResultFree(r);
  r = EventDispatchResultCreate(-1);
  EXPECT_FALSE(IsValidEventDispatchResult(r, -1));
  EventDispatchResultFree(r);
  EXPECT_FALSE(IsValidEventDispatchResult(nullptr, 1));
  EventDispatchResultFree(nullptr);

  // The metrics block's owned texts go with it (the leak check sees any left).
  r = EventDispatchResultCreate(6);
  // Each text comes from strdup because the block takes ownership. The last offset, 16816, leaves
  // exactly 8 bytes before the block's end at 16824.
  for (size_t off : {448, 712, 16504, 16528, 16552, 16760, 16768, 16776, 16784, 16808, 16816})
    zorq_metrics_set_text(r->data, off, strdup("text"));
  EventDispatchResultFree(r);

  void *n = EventDispatchNotifyDataAlloc();
  ASSERT_NE(n, nullptr);
  static_cast<EventDispatchNotifyData *>(n)->data = malloc(3);
  EventDispatchNotifyDataFree(n);
}

// The dispatcher stand-in library with two fake modules registering with it.
class Dispatcher : public ModuleTest {
 protected:
  template <typename F>
  F Fn(const char *name) {
    // RTLD_NOLOAD finds the copy that the module manager already loaded, with its live state, so
    // Fn works after Init and not before.
    void *lib = dlopen(ModulePath("libzorq_dispatcher.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(lib, nullptr);
    F f = lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
    // Drops just the reference taken above; the function pointer stays usable while the manager
    // keeps the library loaded.
    if (lib) dlclose(lib);
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
};

TEST_F(Dispatcher, PublishesToRegisteredModulesAndFillsTheMetrics) {
  source_.Add("CORE", kDispatcher, "libzorq_dispatcher.so");
  // The configuration text tells each fake which events to register for and at which offset to put
  // its text; the same two offsets are read back below.
  source_.Add("CORE", kFakeA, "libzorq_fake_a.so", Rec("register=0x119010;0x119016,metrics_off=16760"));
  source_.Add("CORE", kFakeB, "libzorq_fake_b.so", Rec("register=0x119010,metrics_off=16808"));
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ASSERT_TRUE(mm->Init());
  ASSERT_TRUE(mm->InitAllModules());
  ASSERT_TRUE(mm->StartAllModules());
  auto registered = Fn<zorq_dispatcher_stub_registered_fn>(ZORQ_DISPATCHER_STUB_REGISTERED);
  auto entry = Fn<zorq_dispatcher_stub_entry_fn>(ZORQ_DISPATCHER_STUB_ENTRY);
  auto delivered = Fn<zorq_dispatcher_stub_delivered_fn>(ZORQ_DISPATCHER_STUB_DELIVERED);
  auto hooks = Fn<zorq_dispatcher_stub_count_fn>(ZORQ_DISPATCHER_STUB_HOOKS_DISABLED);
  ASSERT_TRUE(registered && entry && delivered && hooks);

  uint32_t mods[4] = {};
  ASSERT_EQ(registered(0x119010, mods, 4), 2);
  EXPECT_EQ(mods[0], kFakeA);
  EXPECT_EQ(mods[1], kFakeB);
  EXPECT_EQ(registered(0x119016, mods, 4), 1);
  zorq_dispatch_entry e = {};
  ASSERT_EQ(entry(kFakeA, 0x119010, &e), 1);
  EXPECT_EQ(e.word1, 2u);

  // A synchronous publish: both modules have filled their part on return.
  _zorq_event *ev = zorq_event_alloc(0);
  ev->dest_id = kDispatcher;
  ev->src_id = 0x132000;
  ev->event_id = 0x119010;
  EventDispatchResult *r = EventDispatchResultCreate(ZORQ_DISPATCH_RESULT_TYPE_METRICS);
  ev->result = r;
  // This is the size of the record itself, not of the metrics block it points to.
  ev->result_size = sizeof(*r);
  ev->result_free = EventDispatchResultFree;
  send_zorq_event_sync(ev);
  ASSERT_NE(zorq_metrics_text(r->data, 16760), nullptr);
  EXPECT_STREQ(zorq_metrics_text(r->data, 16760), "fake 0x00600100");
  EXPECT_STREQ(zorq_metrics_text(r->data, 16808), "fake 0x00600200");
  // The fakes fill the sender's record in place, and the event still holds it for release.
  EXPECT_EQ(ev->result, r);
  zorq_event_release(ev);  // frees both texts, the block and the record
  EXPECT_EQ(delivered(0x119010, kFakeA), 1u);
  EXPECT_EQ(delivered(0x119010, kFakeB), 1u);
  EXPECT_TRUE(Called("receive 0x00600100 0x00119010"));

  // Registering again replaces; count 0 removes all of a module's entries.
  zorq_dispatch_entry again = {0x119010, 1, 1, 0};
  ASSERT_EQ(ZORQDispatchEventRegister(kFakeA, 1, &again), 0);
  // Still 2, not 3: the new entry took the place of the old one, as word2 confirms.
  EXPECT_EQ(registered(0x119010, mods, 4), 2);
  ASSERT_EQ(entry(kFakeA, 0x119010, &e), 1);
  EXPECT_EQ(e.word2, 1u);
  // A list removes just the ids it names: 0x119016 loses its one module while 0x119010 keeps both.
  uint32_t one = 0x119016;
  ASSERT_EQ(ZORQDispatchEventUnregister(kFakeA, 1, &one), 0);
  EXPECT_EQ(registered(0x119016, mods, 4), 0);
  EXPECT_EQ(registered(0x119010, mods, 4), 2);

  // Shutdown: hooks are disabled first, then the modules unregister in stop.
  mm->StopAllModules();
  // Stopping does not unload the library, so its query functions can still be called here.
  EXPECT_EQ(hooks(), 1u);
  EXPECT_EQ(registered(0x119010, mods, 4), 0);
}

// Excluded process paths are kept for inspection and, with record=, written
// one line each; the record is lent with size 0 and freed by its sender's
// destructor.
TEST_F(Dispatcher, KeepsAndRecordsExcludedPaths) {
  std::string file = cwd_.Path("dispatcher.rec");
  source_.Add("CORE", kDispatcher, "libzorq_dispatcher.so", "record=" + file);
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ASSERT_TRUE(mm->Init());
  ASSERT_TRUE(mm->InitAllModules());
  ASSERT_TRUE(mm->StartAllModules());
  auto exclusion = Fn<zorq_dispatcher_stub_exclusion_fn>(ZORQ_DISPATCHER_STUB_EXCLUSION);
  ASSERT_TRUE(exclusion);
  for (const char *path : {"/opt/demo/bin/tool", "/usr/bin/a b"}) {
    auto *rec = new zorq_exclusion_path;
    rec->type = 0;
    rec->paths.insert(path);
    // The record holds a C++ container, so it travels with its own deleter; the loop does not
    // touch it after sending.
    ASSERT_EQ(zorq_send_owned_payload(kDispatcher, 0x24B000, ZORQ_EVENT_DISPATCHER_SET_EXCLUSION_PATH, 0, rec, 0,
                                      bm_exclusion_delete, true),
              0);
  }
  // Starts at 9 so that the 0 expected below must have been written by the call.
  uint32_t type = 9;
  char path[64] = {};
  // Index 1 is the second path, counting from 0, while the return value is the total kept.
  ASSERT_EQ(exclusion(1, &type, path, sizeof(path)), 2);
  EXPECT_EQ(type, 0u);
  EXPECT_STREQ(path, "/usr/bin/a b");
  // Read before the modules stop, so each line must reach the file as its path is handled. The
  // path with a space is written unquoted.
  EXPECT_EQ(ReadFile(file), "exclusion 0 /opt/demo/bin/tool\nexclusion 0 /usr/bin/a b\n");
  mm->StopAllModules();
}
