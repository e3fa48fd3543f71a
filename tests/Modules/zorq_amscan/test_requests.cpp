// The request path, configuration and registration of the real-time scan
// module, against an in-process bus with a scripted scan control.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "../common/option_pair_cases.h"
#include "amscan_core.h"
#include "amscan_fakes.h"
#include "zorq_config.h"
#include "zorq_test_support.h"

namespace {

// Calls the module's operations table directly, without a module manager. Module installs FakeBus
// and runs init, FileEvent builds a record, and Publish delivers an event and hands back the
// return code and the verdict. Scans the module asks for end at FakeBus, whose scan_action scripts
// the answer and whose counters, registered ids and statuses the tests compare. Cache, platform
// and time source are reached through AmscanTesting without a context, so they are shared between
// tests and Module resets them. File events are published only after Global has switched AM on.
zorq_module_operations *Ops() { return amscan_operations(); }

// The bus goes in before init and is detached after destroy, so events sent at either end of the
// module's life still reach the fake. Only one Module should live at a time, since its destructor
// resets state that others share.
struct Module {
  void *ctx;
  explicit Module(const char *args = "") {
    FakeBus::Install();
    // The cache outlives a context, so entries of an earlier test could otherwise answer opens
    // here and spoil the scan counts.
    AmscanTesting::FlushCache();
    AmscanTesting::SetPlatform(1);
    ctx = Ops()->init(args);
  }
  ~Module() {
    Ops()->notify_stop(ctx);
    Ops()->destroy(ctx);
    AmscanTesting::SetPlatform(0);
    AmscanTesting::SetLocalTimeSource(nullptr);
    zorq_event_set_deliver(nullptr);
  }
  // A configuration event carries no verdict, so only the return code comes back. The cpu value
  // picks the set of hook events in AmscanRegistration: 1 gives the full Linux set, 3 the smaller
  // EL one.
  int Global(bool am, int32_t deferred, int32_t cpu = 1) {
    zorq_global_config g;
    memset(&g, 0, sizeof(g));
    g.enabled_features = am ? ZORQ_FEATURE_AM : 0;
    g.write_deferred_scan = deferred;
    g.cpu_label_code = cpu;
    return Publish(Ops(), ctx, ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, &g, sizeof(g), nullptr, 0);
  }
};

// A file event as a hook module builds it; the record owns its request.
struct FileEvent {
  zorq_file_common_t *rec;
  // The strings are copied with strdup, so a caller may pass a temporary, as the eviction test
  // does with "/f" plus a number. The default size and time are the same for each event, which
  // leaves the path as the only part of the cache key that differs.
  FileEvent(const char *path, uint64_t size = 10, uint64_t time = 100, const char *image = "/bin/cat") {
    rec = ZORQFileCommonAlloc();
    rec->request->profile_type = ZORQ_SCAN_PROFILE_REALTIME;
    rec->request->path = strdup(path);
    rec->request->size = size;
    rec->request->file_time = time;
    if (image) rec->request->process_image_path = strdup(image);
  }
  ~FileEvent() { ZORQFileCommonFree(rec); }
};

struct Row {
  const char *name;
  uint32_t id;
  bool deferred_on;
  int setup;  // 0 plain, 1 cached first, 2 network directory, 3 container, 4 no request, 5 no payload
  // Here -1 means the module wrote no action into the result.
  int verdict;
  // Counts the warm-up open of setup 1 too. "scan event skips the cache" expects 2, the warm-up
  // plus its own scan, while "open cached" expects 1, the warm-up alone.
  size_t scans;
};

TEST(AmscanRequest, VerdictPerEventAndShape) {
  const Row rows[] = {
      {"scan event forwarded", 0x119005, false, 0, 3, 1},
      {"scan event skips the cache", 0x119005, false, 1, 3, 2},
      {"open forwarded", 0x11908C, false, 0, 3, 1},
      {"open cached", 0x11908C, false, 1, 1, 1},
      {"network directory", 0x11908C, false, 2, 1, 0},
      {"container write", 0x11908D, false, 3, 2, 0},
      {"container rule only for its event", 0x11908C, false, 3, 3, 1},
      {"open deferred", 0x11908C, true, 0, 2, 0},
      {"1191C1 deferred", 0x1191C1, true, 0, 2, 0},
      {"1191C0 never deferred", 0x1191C0, true, 0, 3, 1},
      {"no request", 0x11908C, false, 4, -1, 0},
      {"no payload", 0x11908C, false, 5, -1, 0},
      {"no payload scan event", 0x119005, false, 5, -1, 0},
      {"ignored sync id", ZORQ_EVENT_AMSCAN_MS_SYNC, false, 0, -1, 0},
      {"ignored 119101", 0x119101, false, 0, -1, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // No workers: a deferred copy stays queued.
    Module m(row.deferred_on ? "deferred_scan_workers=0" : "");
    ASSERT_EQ(0, m.Global(true, row.deferred_on ? 1 : 0));
    // With scan control scripted to deny, a verdict of 1 cannot come from it: it has to come from
    // the cache or from the network directory rule.
    FakeBus::Get().scan_action = 3;
    FileEvent f(row.setup == 3 ? "/var/lib/docker/overlay2/x/layer" : "/tmp/f", 10, 100,
                row.setup == 3 ? "/usr/bin/dockerd" : "/bin/cat");
    if (row.setup == 2) f.rec->request->access_origin = ZORQ_SCAN_ACCESS_REMOTE;
    // Event 0x119005 carries the bare request, the hook events the whole record around it, so
    // payload and size have to change together.
    bool is_request = row.id == 0x119005;
    void *payload = is_request ? static_cast<void *>(f.rec->request) : f.rec;
    size_t size = is_request ? sizeof(zorq_scan_request) : sizeof(zorq_file_common_t);
    if (row.setup == 1) {
      FakeBus::Get().scan_action = 1;
      int v;
      // The warm-up goes out as an open event even for the 0x119005 row, because the cache has to
      // hold this file before that row can show that it is passed over.
      Publish(Ops(), m.ctx, row.id == 0x119005 ? 0x11908C : row.id, row.id == 0x119005 ? f.rec : payload,
              row.id == 0x119005 ? sizeof(zorq_file_common_t) : size, &v);
      ASSERT_EQ(1, v);
      FakeBus::Get().scan_action = 3;
    }
    // The request is taken out of the record only while the event is published. Without putting it
    // back, the record's destructor could no longer free it.
    zorq_scan_request *keep = f.rec->request;
    if (row.setup == 4) f.rec->request = nullptr;
    if (row.setup == 5) payload = nullptr;
    int verdict;
    EXPECT_EQ(0, Publish(Ops(), m.ctx, row.id, payload, payload ? size : 0, &verdict));
    f.rec->request = keep;
    EXPECT_EQ(row.verdict, verdict);
    EXPECT_EQ(row.scans, FakeBus::Get().Scans());
  }
}

TEST(AmscanRequest, ResultsThatAreNotTypeOneAreLoggedAndUntouched) {
  Module m;
  m.Global(true, 0);
  FileEvent f("/tmp/net");
  // Remote access is allowed without a scan, so the module has a verdict of 1 to write, and the
  // result's type is the only thing that stops it.
  f.rec->request->access_origin = ZORQ_SCAN_ACCESS_REMOTE;
  LogCapture log;
  int v;
  EXPECT_EQ(0, Publish(Ops(), m.ctx, 0x11908C, f.rec, sizeof(*f.rec), &v, 5));
  EXPECT_EQ(-1, v);
  EXPECT_TRUE(log.Has("[AMSCAN]  SetAction to an invalid event dispatch result"));
  // Type 0 stands for an event with no result at all, which logs a different line from a result of
  // the wrong type.
  EXPECT_EQ(0, Publish(Ops(), m.ctx, 0x11908C, f.rec, sizeof(*f.rec), &v, 0));
  EXPECT_TRUE(log.Has("[AMSCAN] SetAction to a NULL recv_data"));
  // A short record is no record, and a short request no request: nothing
  // past the payload is read (ASan).
  EXPECT_EQ(0, Publish(Ops(), m.ctx, 0x11908C, f.rec, 100, &v));
  EXPECT_EQ(-1, v);
  // The block is exactly 100 bytes, so that a read of any field beyond them leaves the allocation
  // and ASan reports it.
  void *short_request = malloc(100);
  memcpy(short_request, f.rec->request, 100);
  EXPECT_EQ(0, Publish(Ops(), m.ctx, 0x119005, short_request, 100, &v));
  EXPECT_EQ(-1, v);
  free(short_request);
  EXPECT_EQ(0u, FakeBus::Get().Scans());
}

TEST(AmscanCache, OnlyRealtimeAllowsAreCachedByPathSizeAndTime) {
  Module m;
  m.Global(true, 0);
  auto open = [&](const char *path, uint64_t size, uint64_t time, int action, int16_t profile = 1) {
    FakeBus::Get().scan_action = action;
    FileEvent f(path, size, time);
    f.rec->request->profile_type = profile;
    int v;
    Publish(Ops(), m.ctx, 0x11908C, f.rec, sizeof(*f.rec), &v);
    return v;
  };
  // Each action differs from the one before, so a verdict cached by mistake would show up as the
  // wrong answer in the next call.
  EXPECT_EQ(3, open("/a", 1, 1, 3));
  EXPECT_EQ(2, open("/a", 1, 1, 2));
  EXPECT_EQ(1, open("/a", 1, 1, 1, 2));  // manual profile: allowed, not cached
  EXPECT_EQ(0u, AmscanTesting::CacheSize());
  EXPECT_EQ(1, open("/a", 1, 1, 1));
  size_t scans = FakeBus::Get().Scans();
  EXPECT_EQ(1, open("/a", 1, 1, 3));  // hit: scan control not asked
  EXPECT_EQ(scans, FakeBus::Get().Scans());
  // Each of these changes one part of the key while "/a" with size 1 and time 1 is still cached as
  // allowed. A lookup that ignored that part would answer 1 instead of 3.
  EXPECT_EQ(3, open("/a", 2, 1, 3));   // size changed
  EXPECT_EQ(3, open("/a", 1, 2, 3));   // time changed
  EXPECT_EQ(3, open("/ab", 1, 1, 3));  // longer path
  // A configuration empties the cache and purges the kernel's.
  int purges = FakeBus::Get().purges;
  Publish(Ops(), m.ctx, ZORQ_EVENT_DISPATCHER_PATTERN_UPDATE, nullptr, 0, nullptr, 0);
  EXPECT_EQ(0u, AmscanTesting::CacheSize());
  EXPECT_EQ(purges + 1, FakeBus::Get().purges);
}

TEST(AmscanCache, KeyOrderAndEviction) {
  struct {
    const char *pa;
    uint64_t sa, ta;
    const char *pb;
    uint64_t sb, tb;
    bool less;
  } rows[] = {
      {"/z", 1, 9, "/a", 2, 0, true},   // size first
      {"/z", 1, 1, "/a", 1, 2, true},   // then time
      {"/a", 1, 1, "/ab", 1, 1, true},  // prefix first
      {"/ab", 1, 1, "/a", 1, 1, false}, {"/a", 1, 1, "/a", 1, 1, false},
  };
  // The order is strict: equal keys are not less than each other, and a later part counts only
  // when the earlier ones tie. In the first row size 1 against 2 decides, although the time 9
  // against 0 and the path would both say otherwise.
  for (auto &r : rows)
    EXPECT_EQ(r.less, AmscanTesting::KeyLess(r.pa, r.sa, r.ta, r.pb, r.sb, r.tb)) << r.pa << " " << r.pb;

  Module m;
  m.Global(true, 0);
  FakeBus::Get().scan_action = 1;
  int v;
  auto open = [&](int i) {
    FileEvent f(("/f" + std::to_string(i)).c_str());
    Publish(Ops(), m.ctx, 0x11908C, f.rec, sizeof(*f.rec), &v);
  };
  // Fills the cache to its limit of 10000 entries, /f0 to /f9999, so the next new path must push
  // one out.
  for (int i = 0; i < 10000; ++i) open(i);
  open(0);  // a hit refreshes the first: the second is now the oldest
  open(10000);
  EXPECT_EQ(10000u, AmscanTesting::CacheSize());
  // Denials are not cached, so these two checks leave the entries alone: /f0 still answers 1 from
  // the cache, while /f1 was pushed out by /f10000 and gets the scripted 3.
  FakeBus::Get().scan_action = 3;
  FileEvent f0("/f0"), f1("/f1");
  Publish(Ops(), m.ctx, 0x11908C, f0.rec, sizeof(*f0.rec), &v);
  EXPECT_EQ(1, v);
  Publish(Ops(), m.ctx, 0x11908C, f1.rec, sizeof(*f1.rec), &v);
  EXPECT_EQ(3, v);
}

TEST(AmscanContainer, ImageAndStorageRules) {
  // The options add to the built-in rules, as the docker rows still match. A repeated
  // containerStorage replaces the earlier one, which is why /srv/images no longer counts.
  Module m("containerStorage=/srv/images,containerStorage=/srv/store,containerImg=/opt/ce");
  // Storage matches by prefix on the text of the path, so a path with a "." or ".." component is
  // refused outright: /var/lib/docker/overlay2/../../../etc/passwd begins with the storage
  // directory but leads to /var/etc/passwd.
  struct {
    const char *path;
    bool match;
  } storage[] = {
      {"/var/lib/docker/overlay2/abc/file", true},
      {"/var/tmp/container_images_storage/x", true},
      {"/var/tmp/container_images_storage_x/f", false},  // not at a "/" boundary
      {"/var/lib/docker/overlay2/../../../etc/passwd", false},
      {"/var/lib/docker/overlay2/a/./b", false},
      {"/srv/store/f", true},  // the later pair wins
      {"/srv/images/f", false},
      {"/tmp/x", false},
  };
  for (auto &s : storage) EXPECT_EQ(s.match, AmscanTesting::MatchContainerStorage(m.ctx, s.path)) << s.path;
  EXPECT_TRUE(AmscanTesting::MatchContainerImage(m.ctx, "/usr/bin/dockerd"));
  EXPECT_TRUE(AmscanTesting::MatchContainerImage(m.ctx, "/opt/ce"));
  // An image has to match as a whole, not as a prefix.
  EXPECT_FALSE(AmscanTesting::MatchContainerImage(m.ctx, "/usr/bin/dockerd2"));
}

// Numbers read as unsigned decimals (the modules' one reader): what each
// odd value gives, and where an empty value ends the string.
TEST(AmscanArgs, NumbersAndBrokenPairs) {
  // A number is read from its leading digits, so 2x gives 2 and x7 gives 0. A minus sign wraps: -1
  // as a queue size becomes 18446744073709551615. Values are kept in 64 bits, so 4294967296 as a
  // worker count is not cut to 0 but exceeds 1024 and falls back to the default 1. An empty key or
  // value ends parsing, and the pairs after it keep their defaults.
  struct {
    const char *args;
    std::vector<std::string> lines;
  } rows[] = {
      {nullptr, {"deferred_scan_workers=1", "deferred_scan_queue_size=16384", "deferred_scan_enable=-1"}},
      {"deferred_scan_workers=4,deferred_scan_workers=6", {"deferred_scan_workers=6"}},
      {"deferred_scan_workers=2x", {"deferred_scan_workers=2"}},
      {"deferred_scan_workers=x7", {"deferred_scan_workers=0"}},
      // A worker is a thread started at once: no count beyond what can run.
      {"deferred_scan_workers=-1",
       {"[AMSCAN] deferred_scan_workers=-1 refused: more than 1024 worker threads", "deferred_scan_workers=1"}},
      {"deferred_scan_workers=4294967296", {"deferred_scan_workers=1"}},
      {"deferred_scan_workers=1024", {"deferred_scan_workers=1024"}},
      {"deferred_scan_queue_size=-1", {"deferred_scan_queue_size=18446744073709551615"}},
      {"deferred_scan_queue_size=4294967296", {"deferred_scan_queue_size=4294967296"}},
      {"_deferred_scan_pause_interval=-1", {"_deferred_scan_pause_interval=18446744073709551615"}},
      {"_deferred_scan_rest_interval=2x", {"_deferred_scan_rest_interval=2"}},
      {"deferred_scan_enable=0,deferred_scan_enable=-1", {"deferred_scan_enable=-1"}},
      {"deferred_scan_enable=4294967296", {"deferred_scan_enable=4294967296"}},
      {"isContainerCheckEnabled=-1", {"isContainerCheckEnabled=-1"}},
      {"deferred_scan_workers=,deferred_scan_queue_size=5",
       {"deferred_scan_workers=1", "deferred_scan_queue_size=16384"}},
      {"deferred_scan_workers", {"deferred_scan_workers=1"}},
      {"a=1,=2,deferred_scan_workers=3", {"deferred_scan_workers=1"}},
      {"deferred_scan_enable=0", {"deferred_scan_enable=0"}},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.args ? r.args : "(null)");
    // Opened before init, because init itself logs the settings it ended up with, and those lines
    // are all this test looks at.
    LogCapture log;
    void *ctx = Ops()->init(r.args);
    for (const std::string &line : r.lines) EXPECT_TRUE(log.HasMessage(line)) << line;
    Ops()->destroy(ctx);
  }
  // A pair is kept up to 511 characters: 13 for "containerImg=", 1 for the slash and 497 of the
  // 600 x's. The second check shows that not one more gets through.
  std::string longarg = "containerImg=/" + std::string(600, 'x');
  LogCapture log;
  void *ctx = Ops()->init(longarg.c_str());
  EXPECT_TRUE(log.Has("containerImg=/" + std::string(497, 'x')));
  EXPECT_FALSE(log.Has("containerImg=/" + std::string(498, 'x')));
  Ops()->destroy(ctx);
}

TEST(AmscanArgs, SharedOptionPairRule) {
  for (const OptionPairCase &c : kOptionPairCases) {
    std::string args = OptionPairArgs(c, "deferred_scan_workers=6");
    LogCapture log;
    void *ctx = Ops()->init(args.c_str());
    // The value 6 differs from the default 1, so the logged number tells whether the parser
    // reached the pair or had stopped before it.
    EXPECT_TRUE(log.Has(c.applies ? "deferred_scan_workers=6" : "deferred_scan_workers=1")) << args;
    Ops()->destroy(ctx);
  }
}

TEST(AmscanGlobal, StateTable) {
  // One call of Global and the state expected after it. The steps of a row run on the same module,
  // so each one starts from what the last left behind.
  struct Step {
    bool am;
    int32_t deferred;
    bool seen, running, object;
  };
  struct {
    const char *name;
    const char *args;
    std::vector<Step> steps;
  } rows[] = {
      {"follows the switch",
       "",
       {{true, 1, true, true, true},
        {true, 1, true, true, true},
        {true, 0, true, false, false},
        {false, 0, false, false, false},
        {true, 1, true, true, true}}},
      {"argument 0 wins", "deferred_scan_enable=0", {{true, 1, true, false, false}}},
      {"argument 1 wins", "deferred_scan_enable=1", {{true, 0, true, true, true}}},
      {"AM off first changes nothing", "", {{false, 1, false, false, false}}},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    Module m(r.args);
    for (auto &s : r.steps) {
      EXPECT_EQ(0, m.Global(s.am, s.deferred));
      auto st = AmscanTesting::GetState(m.ctx);
      EXPECT_EQ(s.seen, st.am_seen_on);
      EXPECT_EQ(s.running, st.deferred_running);
      EXPECT_EQ(s.object, st.has_deferred);
    }
  }
  Module m;
  int purges = FakeBus::Get().purges;
  // Without a payload the event fails before anything is purged, unlike a VM configuration, which
  // purges even when it cannot be applied.
  EXPECT_EQ(-1, Publish(Ops(), m.ctx, ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, nullptr, 0, nullptr, 0));
  EXPECT_EQ(purges, FakeBus::Get().purges);
  // This flag is global to the process, so the state is read into st and the flag put back before
  // the checks. While it is set, no deferred object is made although the configuration asks for
  // one.
  zorq_running_on_zdva = 1;
  EXPECT_EQ(0, m.Global(true, 1));
  auto st = AmscanTesting::GetState(m.ctx);
  zorq_running_on_zdva = 0;
  EXPECT_TRUE(st.am_seen_on);
  EXPECT_FALSE(st.has_deferred);
}

int g_hour_cell = 0;
// Stands in for the local clock. A cell counts hours from Sunday midnight: 30 gives weekday 30 /
// 24 = 1 and hour 30 % 24 = 6, Monday 06:00, and 31 is the hour after it.
bool AtCell(struct tm *t) {
  memset(t, 0, sizeof(*t));
  t->tm_wday = g_hour_cell / 24;
  t->tm_hour = g_hour_cell % 24;
  return true;
}

TEST(AmscanRegistration, PerPlatformLevelAndHour) {
  const std::set<uint32_t> base = {0x11900D, 0x11900E, 0x119010, 0x119005, 0x11900F, 0x119011};
  const std::set<uint32_t> linux_ids = {0x11908D, 0x11908C, 0x11908F, 0x119101, 0x1191C0, 0x1191C1, 0x1191C2, 0x1191C3};
  const std::set<uint32_t> el_ids = {0x11908C, 0x11908F, 0x1191C0, 0x1191C1};
  auto with = [&](std::set<uint32_t> a, const std::set<uint32_t> &b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  zorq_vm_config vm;
  memset(&vm, 0, sizeof(vm));
  strcpy(vm.vm_id, ZORQ_HOST_VM_ID);
  // In this table -1 means no real-time configuration for that hour, and any other value used here
  // is an index into am_configs. Only cell 30 is on.
  for (auto &c : vm.assignment.realtime_scan_index) c = -1;
  vm.assignment.realtime_scan_index[30] = 0;  // Monday 06:00
  zorq_am_config am;
  memset(&am, 0, sizeof(am));
  am.exception_proc_list = const_cast<char *>("a,,b");
  zorq_am_config *list[] = {&am};
  vm.n_am_config = 1;
  vm.am_configs = list;

  struct {
    const char *name;
    int platform;
    int32_t cpu;
    // With AM off the VM configuration adds no hook events, but the status still follows the hour:
    // cell 30 reports 0x11918D as it does with AM on.
    bool am;
    int cell;
    std::set<uint32_t> ids;
    // Zero means that no status is checked for the row.
    uint32_t status;
  } rows[] = {
      {"linux on", 1, 1, true, 30, with(base, linux_ids), 0x11918D},
      {"linux off", 1, 1, true, 31, base, 0x11918E},
      {"EL on", 1, 3, true, 30, with(base, el_ids), 0x11918D},
      {"AM off keeps registration", 1, 1, false, 30, base, 0x11918D},
      {"appliance", 2, 1, true, 30, with(base, {0x119080, 0x119083}), 0},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    Module m;
    // Module's constructor has set platform 1 and run init by now, so the row's platform takes
    // effect from start onwards.
    AmscanTesting::SetPlatform(r.platform);
    AmscanTesting::ResetApplianceRegistration();
    AmscanTesting::SetLocalTimeSource(AtCell);
    g_hour_cell = r.cell;
    Ops()->start(m.ctx);
    m.Global(r.am, 0, r.cpu);
    EXPECT_EQ(0, Publish(Ops(), m.ctx, ZORQ_EVENT_DISPATCHER_VM_CONFIG, &vm, sizeof(vm), nullptr, 0));
    EXPECT_EQ(r.ids, FakeBus::Get().registered);
    if (r.status) {
      // The status may come after Publish has returned, so it is waited for, while the registered
      // ids are compared at once. The predicate gives up the bus mutex on each return, which lets
      // the lock below take it.
      ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> l(FakeBus::Get().mu);
        return !FakeBus::Get().statuses.empty();
      }));
      std::lock_guard<std::mutex> l(FakeBus::Get().mu);
      EXPECT_EQ(r.status, FakeBus::Get().statuses.back());
    }
  }
  // Real time on at level 1, then off at level 3: nothing of level 1 stays.
  Module m;
  AmscanTesting::SetLocalTimeSource(AtCell);
  Ops()->start(m.ctx);
  g_hour_cell = 30;
  m.Global(true, 0, 1);
  Publish(Ops(), m.ctx, ZORQ_EVENT_DISPATCHER_VM_CONFIG, &vm, sizeof(vm), nullptr, 0);
  // The level changes while the full set is registered. Removing only the ids of level 3 would
  // leave 0x11908D, 0x119101, 0x1191C2 and 0x1191C3 behind.
  m.Global(true, 0, 3);
  g_hour_cell = 31;
  Publish(Ops(), m.ctx, ZORQ_EVENT_DISPATCHER_VM_CONFIG, &vm, sizeof(vm), nullptr, 0);
  EXPECT_EQ(base, FakeBus::Get().registered);

  // Bad configurations leave the registration as it was.
  vm.n_am_config = 2000;
  EXPECT_EQ(-1, Publish(Ops(), m.ctx, ZORQ_EVENT_DISPATCHER_VM_CONFIG, &vm, sizeof(vm), nullptr, 0));
  vm.n_am_config = 1;
  list[0] = nullptr;
  LogCapture log;
  EXPECT_EQ(-1, Publish(Ops(), m.ctx, ZORQ_EVENT_DISPATCHER_VM_CONFIG, &vm, sizeof(vm), nullptr, 0));
  EXPECT_TRUE(log.Has("[AMSCAN] Failed to parse am config from VM config"));
  EXPECT_EQ(base, FakeBus::Get().registered);
}

// A VM configuration that cannot be applied (no payload, more configurations
// than a VM takes, a negative count, a missing one) still empties both
// caches, then fails with the line; the module has no real-time
// configuration until the next one, and the registration stays.
TEST(AmscanVMConfig, UnusableConfigurationsTakeTheFailureRoad) {
  zorq_am_config am;
  memset(&am, 0, sizeof(am));
  std::vector<zorq_am_config *> list(1025, &am);
  // The limit is tested from both sides: 1024 configurations apply, 1025 do not. For the missing
  // one the count is 2 and the second pointer is null.
  struct {
    const char *name;
    bool payload;
    int32_t count;
    bool missing;
    bool applies;
  } rows[] = {
      {"no payload", false, 1, false, false},           {"1025 configurations", true, 1025, false, false},
      {"negative count", true, -1, false, false},       {"a missing configuration", true, 2, true, false},
      {"1024 configurations", true, 1024, false, true},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    Module m;
    AmscanTesting::SetLocalTimeSource(AtCell);
    g_hour_cell = 30;
    Ops()->start(m.ctx);
    ASSERT_EQ(0, m.Global(true, 0));
    zorq_vm_config vm;
    memset(&vm, 0, sizeof(vm));
    strcpy(vm.vm_id, ZORQ_HOST_VM_ID);
    vm.n_am_config = 1;
    vm.am_configs = list.data();
    // A good configuration and one cached file come first, so that the checks below can see both
    // being lost.
    ASSERT_EQ(0, Publish(Ops(), m.ctx, ZORQ_EVENT_DISPATCHER_VM_CONFIG, &vm, sizeof(vm), nullptr, 0));
    ASSERT_TRUE(AmscanTesting::GetState(m.ctx).has_rtconfig);
    FileEvent f("/tmp/cached");
    int v;
    Publish(Ops(), m.ctx, 0x11908C, f.rec, sizeof(*f.rec), &v);
    ASSERT_EQ(1u, AmscanTesting::CacheSize());
    std::set<uint32_t> registered = FakeBus::Get().registered;
    int purges = FakeBus::Get().purges;

    vm.n_am_config = r.count;
    if (r.missing) list[1] = nullptr;
    LogCapture log;
    int rc = r.payload ? Publish(Ops(), m.ctx, ZORQ_EVENT_DISPATCHER_VM_CONFIG, &vm, sizeof(vm), nullptr, 0)
                       : Publish(Ops(), m.ctx, ZORQ_EVENT_DISPATCHER_VM_CONFIG, nullptr, 0, nullptr, 0);
    // The list is shared by the rows, so the null entry must be filled again before the next one
    // runs.
    list[1] = &am;
    EXPECT_EQ(r.applies ? 0 : -1, rc);
    // The purge and the emptied cache are expected of the row that applies as well; only the
    // return code, the log line and has_rtconfig tell success from failure.
    EXPECT_EQ(purges + 1, FakeBus::Get().purges);
    EXPECT_EQ(0u, AmscanTesting::CacheSize());
    EXPECT_EQ(!r.applies, log.Has("[AMSCAN] Failed to parse am config from VM config"));
    EXPECT_EQ(r.applies, AmscanTesting::GetState(m.ctx).has_rtconfig);
    EXPECT_EQ(registered, FakeBus::Get().registered);
  }
}

TEST(AmscanConfig, StringListsAndRecord) {
  // Empty items between separators are dropped, so "a,,b" gives two. A text of nothing but
  // separators still gives one empty item, not an empty list.
  struct {
    const char *text;
    std::vector<std::string> items;
  } rows[] = {{"a,,b", {"a", "b"}}, {"", {""}}, {",,", {""}}, {"x", {"x"}}};
  for (auto &r : rows) {
    int32_t n = -1;
    char **l = AmscanConfigCopyStringList(r.text, &n);
    ASSERT_NE(nullptr, l);
    std::vector<std::string> got(l, l + n);
    EXPECT_EQ(r.items, got) << r.text;
    // The list is freed with the count it was returned with, so n must stay unchanged until here.
    AmscanConfigFreeStringList(l, n);
  }
  zorq_am_config am;
  memset(&am, 0, sizeof(am));
  am.exception_proc_list = const_cast<char *>("p1,,p2");
  am.extlist_Process = const_cast<char *>("");
  zorq_rtscan_filter *f = AmscanConfigGenerateFilter(&am);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(2, f->exclude_proc.count);
  EXPECT_EQ(1, f->include_ext.count);
  // A field left null in the configuration gives a count of 0 and no array, whereas a list that is
  // set has at least one item.
  EXPECT_EQ(0, f->include_dir.count);
  EXPECT_EQ(nullptr, f->include_dir.items);
  EXPECT_EQ(1, f->cfg_not_scan_network_directory);
  AmscanConfigFreeFilter(f);
}

TEST(AmscanMetrics, DeferredCountersAndZeroWords) {
  // With no workers nothing leaves the queue, and with room for one the second event finds it
  // full. Both are still answered with 2, so only the counters tell them apart.
  Module m("deferred_scan_workers=0,deferred_scan_queue_size=1");
  m.Global(true, 1);
  FileEvent a("/q/a"), b("/q/b");
  int v;
  Publish(Ops(), m.ctx, 0x11908C, a.rec, sizeof(*a.rec), &v);
  EXPECT_EQ(2, v);
  Publish(Ops(), m.ctx, 0x11908C, b.rec, sizeof(*b.rec), &v);  // full
  EXPECT_EQ(2, v);
  EventDispatchResult *r = EventDispatchResultCreate(ZORQ_DISPATCH_RESULT_TYPE_METRICS);
  // Filled with ones beforehand, so a word that reads 0 afterwards was written by the module and
  // not merely left alone.
  memset(r->data, 0xff, 7 * sizeof(uint64_t));
  _zorq_event *e = zorq_event_alloc(0);
  e->event_id = ZORQ_EVENT_DISPATCHER_GET_METRICS;
  e->result = r;
  EXPECT_EQ(0, Ops()->receive_event(m.ctx, e, nullptr, nullptr));
  uint64_t w[7];
  memcpy(w, r->data, sizeof(w));
  EXPECT_EQ(1u, w[0]);
  EXPECT_EQ(0u, w[2]);
  EXPECT_EQ(1u, w[3]);
  EXPECT_EQ(0u, w[5]);
  EXPECT_EQ(0u, w[6]);
  // The test frees the result itself, so it is detached before the event is released.
  e->result = nullptr;
  zorq_event_release(e);
  EventDispatchResultFree(r);
  int bad;
  // A result of type 1 has no room for metrics, so the request fails instead of writing into it.
  EXPECT_EQ(-1, Publish(Ops(), m.ctx, ZORQ_EVENT_DISPATCHER_GET_METRICS, nullptr, 0, &bad, 1));
}

}  // namespace
