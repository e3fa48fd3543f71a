// The deferred-scan queue: keys, capacity, workers and the object's
// lifetime under concurrent requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "amscan_core.h"
#include "amscan_fakes.h"
#include "zorq_config.h"
#include "zorq_test_support.h"

namespace {

void free_scan_request(void *p) { zorq_event_free_scan_request(static_cast<zorq_scan_request *>(p)); }

zorq_module_operations *Ops() { return amscan_operations(); }

struct Module {
  void *ctx;
  explicit Module(const char *args) {
    FakeBus::Install();
    AmscanTesting::FlushCache();
    AmscanTesting::SetPlatform(1);
    ctx = Ops()->init(args);
  }
  ~Module() {
    Ops()->notify_stop(ctx);
    Ops()->destroy(ctx);
    AmscanTesting::SetPlatform(0);
    zorq_event_set_deliver(nullptr);
  }
  int Global(bool am, int32_t deferred) {
    zorq_global_config g;
    memset(&g, 0, sizeof(g));
    g.enabled_features = am ? ZORQ_FEATURE_AM : 0;
    g.write_deferred_scan = deferred;
    return Publish(Ops(), ctx, ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, &g, sizeof(g), nullptr, 0);
  }
};

void ResetWaits() {
  auto &w = DeferredScan::waits;
  w.rest = 0;
  w.rest_done = 0;
  w.pause = 0;
  w.pause_steps = 0;
}

// A queued event as the request path builds it: it owns its request copy.
_zorq_event *QueuedEvent(const char *path, const char *alt = nullptr) {
  _zorq_event *e = zorq_event_alloc(0);
  e->dest_id = ZORQ_MODULE_ID_SCANCTRL;
  e->event_id = ZORQ_EVENT_SCANENGINE_SCAN_FILE;
  zorq_scan_request *r = zorq_event_new_scan_request();
  r->profile_type = 1;
  r->path = strdup(path);
  if (alt) r->alt_path = strdup(alt);
  e->data = r;
  e->data_size = sizeof(*r);
  e->data_free = free_scan_request;
  e->result = EventDispatchResultCreate(1);
  e->result_size = sizeof(EventDispatchResult);
  e->result_free = EventDispatchResultFree;
  return e;
}

TEST(AmscanQueue, KeysCapacityAndRollback) {
  Module m("deferred_scan_workers=0,deferred_scan_queue_size=4");
  ASSERT_EQ(0, m.Global(true, 1));
  std::vector<_zorq_event *> refused;
  auto enq = [&](_zorq_event *e) {
    int rc = AmscanTesting::Enqueue(m.ctx, e);
    if (rc != 0) refused.push_back(e);
    return rc;
  };
  EXPECT_EQ(0, enq(QueuedEvent("/a")));
  EXPECT_EQ(-2, enq(QueuedEvent("/a")));
  EXPECT_EQ(0, enq(QueuedEvent("/a", "/alt1")));  // the alternative path is the key
  EXPECT_EQ(0, enq(QueuedEvent("/a", "/alt2")));
  // Out of memory while the key is in: the key leaves with the event.
  DeferredScan::fail_next_push = 2;
  EXPECT_EQ(-1, enq(QueuedEvent("/b")));
  EXPECT_EQ(0, enq(QueuedEvent("/b")));
  EXPECT_EQ(-3, enq(QueuedEvent("/c")));  // capacity + 1
  _zorq_event *first = AmscanTesting::Dequeue(m.ctx);
  ASSERT_NE(nullptr, first);
  EXPECT_STREQ("/a", static_cast<zorq_scan_request *>(first->data)->path);
  zorq_event_release(first);
  EXPECT_EQ(0, enq(QueuedEvent("/a")));  // taken: the key is free again
  uint64_t w[5];
  ASSERT_TRUE(AmscanTesting::DeferredMetrics(m.ctx, w));
  EXPECT_EQ(1u, w[0]);
  EXPECT_EQ(1u, w[1]);
  EXPECT_EQ(1u, w[2]);
  EXPECT_EQ(4u, w[3]);
  for (auto *e : refused) zorq_event_release(e);
  // The four still queued are released by the object's destruction (ASan).
}

// The queue against a plain model (a list and a set of keys) over a long run
// of pushes and pops: the ring and the index grow several times, probe runs
// wrap around the table's end and are shifted on every taken event.
TEST(AmscanQueue, OrderAndUniquenessMatchAModel) {
  std::vector<_zorq_event *> events;
  for (int i = 0; i < 3000; ++i)
    events.push_back(i % 3 ? QueuedEvent(("/m/" + std::to_string(i % 1500)).c_str())
                           : QueuedEvent("/m/x", ("/alt/" + std::to_string(i % 1500)).c_str()));
  UniqueQueue q;
  std::deque<_zorq_event *> model;
  std::set<std::string> keys;
  std::mt19937 rng(7);
  for (int step = 0; step < 60000; ++step) {
    // Phases that fill up, then drain, then hover.
    int phase = (step / 5000) % 3;
    bool push = phase == 0 ? rng() % 10 < 8 : phase == 1 ? rng() % 10 < 2 : rng() % 2 == 0;
    if (push) {
      _zorq_event *e = events[rng() % events.size()];
      bool queued = std::find(model.begin(), model.end(), e) != model.end();
      if (queued) continue;  // an event is queued once, as the request path does
      std::string key = UniqueQueue::getPath(e);
      int want = keys.count(key) ? -2 : 0;
      ASSERT_EQ(want, q.Push(e)) << "step " << step << " key " << key;
      if (want == 0) {
        model.push_back(e);
        keys.insert(key);
      }
    } else {
      _zorq_event *got = q.Pop();
      _zorq_event *want = model.empty() ? nullptr : model.front();
      ASSERT_EQ(want, got) << "step " << step;
      if (want) {
        model.pop_front();
        keys.erase(UniqueQueue::getPath(want));
      }
    }
    ASSERT_EQ(model.size(), q.size());
  }
  while (q.Pop()) {
  }
  for (auto *e : events) zorq_event_release(e);
}

TEST(AmscanQueue, WorkersScanTheCopyWithDeferredBitAndCacheIt) {
  TempDir dir;
  std::string file = dir / "later";
  WriteFile(file, "content");
  Module m("deferred_scan_workers=1,_deferred_scan_pause_interval=1000,_deferred_scan_rest_interval=1000");
  ASSERT_EQ(0, m.Global(true, 1));
  zorq_file_common_t *rec = ZORQFileCommonAlloc();
  rec->request->profile_type = 1;
  rec->request->path = strdup(file.c_str());
  rec->request->size = 7;
  rec->request->file_time = 5;
  int v;
  EXPECT_EQ(0, Publish(Ops(), m.ctx, 0x1191C1, rec, sizeof(*rec), &v));
  EXPECT_EQ(2, v);  // answered at once
  ASSERT_TRUE(WaitUntil([] { return FakeBus::Get().Scans() == 1; }));
  {
    std::lock_guard<std::mutex> l(FakeBus::Get().mu);
    uint32_t opt = FakeBus::Get().scan_options[0];
    EXPECT_TRUE(opt & ZORQ_SCAN_OPTION_DEFERRED);
    EXPECT_FALSE(opt & ZORQ_SCAN_OPTION_ASYNC_COPY);
    EXPECT_TRUE(FakeBus::Get().scanned_had_ioplugin[0]);
  }
  // The worker's allow filled the cache: the next open is answered by it.
  ASSERT_TRUE(WaitUntil([] { return AmscanTesting::CacheSize() == 1; }));
  EXPECT_EQ(0, Publish(Ops(), m.ctx, 0x11908C, rec, sizeof(*rec), &v));
  EXPECT_EQ(1, v);
  ZORQFileCommonFree(rec);
}

// A worker waiting out a long pause on an empty queue takes an event as
// soon as it is queued, and a stop ends the wait at once.
TEST(AmscanQueue, WaitingWorkerTakesANewEventAtOnce) {
  TempDir dir;
  std::string file = dir / "soon";
  WriteFile(file, "content");
  ResetWaits();
  Module m("deferred_scan_workers=1,_deferred_scan_pause_interval=600000000,_deferred_scan_rest_interval=0");
  ASSERT_EQ(0, m.Global(true, 1));
  ASSERT_TRUE(WaitUntil([] { return DeferredScan::waits.pause.load() > 0; }));  // the worker is in its wait
  zorq_file_common_t *rec = ZORQFileCommonAlloc();
  rec->request->profile_type = 1;
  rec->request->path = strdup(file.c_str());
  int v;
  EXPECT_EQ(0, Publish(Ops(), m.ctx, 0x1191C1, rec, sizeof(*rec), &v));
  EXPECT_EQ(2, v);
  EXPECT_TRUE(WaitUntil([] { return FakeBus::Get().Scans() == 1; }));
  ZORQFileCommonFree(rec);
}

// Intervals too large for the clock (what "-1" reads as, and one whose
// nanoseconds pass the clock's end once added to now) wait until a wake-up
// or the stop: each worker stays in one wait. The other worker's looks at
// the queue, every 5 ms of its pause, are the clock of the test.
TEST(AmscanQueue, HugeIntervalsWaitInsteadOfSpinning) {
  for (const char *interval : {"18446744073709551615", "9223372036854775"}) {
    SCOPED_TRACE(interval);
    auto &w = DeferredScan::waits;
    ResetWaits();
    std::string args = std::string("deferred_scan_workers=2,_deferred_scan_pause_interval=") + interval +
                       ",_deferred_scan_rest_interval=" + interval;
    Module m(args.c_str());
    ASSERT_EQ(0, m.Global(true, 1));
    ASSERT_TRUE(WaitUntil([&] { return w.pause_steps.load() >= 40 || w.pause.load() > 1000; }));
    EXPECT_EQ(2u, w.pause.load());
    // A worker takes the event and rests after it until the stop.
    ASSERT_EQ(0, AmscanTesting::Enqueue(m.ctx, QueuedEvent("/huge/a")));
    ASSERT_TRUE(WaitUntil([&] { return w.rest.load() == 1 || w.pause.load() > 1000; }));
    uint64_t steps = w.pause_steps.load();
    ASSERT_TRUE(WaitUntil([&] { return w.pause_steps.load() >= steps + 40 || w.pause.load() > 1000; }));
    EXPECT_EQ(0u, w.rest_done.load());
    EXPECT_EQ(2u, w.pause.load());
    // The stop ends both waits (the module's destruction joins the workers).
    Ops()->notify_stop(m.ctx);
    EXPECT_TRUE(WaitUntil([&] { return w.rest_done.load() == 1; }));
  }
}

TEST(AmscanQueue, NoCopyNoNameOrNoObjectLeavesThePublishersRequest) {
  Module m("deferred_scan_workers=0");
  ASSERT_EQ(0, m.Global(true, 1));
  zorq_file_common_t *rec = ZORQFileCommonAlloc();
  rec->request->profile_type = 1;
  rec->request->path = strdup("/x");
  FakeBus::Get().copy_fail = true;
  LogCapture log;
  int v;
  EXPECT_EQ(0, Publish(Ops(), m.ctx, 0x11908C, rec, sizeof(*rec), &v));
  EXPECT_EQ(2, v);
  EXPECT_TRUE(log.Has("[AMSCAN] Failed to allocate duplicated scan request data"));
  EXPECT_STREQ("/x", rec->request->path);  // still the publisher's (ASan would see a free)
  // Neither path nor alternative path: forwarded, not queued.
  FakeBus::Get().copy_fail = false;
  free(rec->request->path);
  rec->request->path = nullptr;
  EXPECT_EQ(0, Publish(Ops(), m.ctx, 0x11908C, rec, sizeof(*rec), &v));
  EXPECT_EQ(1u, FakeBus::Get().Scans());
  ZORQFileCommonFree(rec);
}

// The deferred object is dropped and made again while opens keep coming:
// every open is answered once, either by its own synchronous scan or at once
// for a deferred one, and nothing is scanned that was not asked for. A
// verdict that is not an allow keeps the verdict cache out of the count.
TEST(AmscanQueue, ObjectReplacedWhileRequestsEnqueue) {
  Module m("deferred_scan_workers=1,_deferred_scan_pause_interval=1000,_deferred_scan_rest_interval=0");
  ASSERT_EQ(0, m.Global(true, 1));
  FakeBus::Get().scan_action = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, scanned_now{0}, deferred{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        zorq_file_common_t *rec = ZORQFileCommonAlloc();
        rec->request->profile_type = 1;
        rec->request->path = strdup(("/r" + std::to_string(t) + "_" + std::to_string(i % 50)).c_str());
        int v = -1;
        int rc = Publish(Ops(), m.ctx, 0x11908C, rec, sizeof(*rec), &v);
        ++sent;
        if (rc == 0 && v == 3)
          ++scanned_now;
        else if (rc == 0 && v == 2)
          ++deferred;
        else
          ++other;
        ZORQFileCommonFree(rec);
      }
    });
  for (int i = 0; i < 20; ++i) {
    m.Global(true, i % 2);
    int seen = sent.load();
    ASSERT_TRUE(WaitUntil([&] { return sent.load() >= seen + 8; }));  // opens meet this object
  }
  stop = true;
  for (auto &t : threads) t.join();

  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(sent.load(), scanned_now.load() + deferred.load());
  EXPECT_GT(scanned_now.load(), 0);
  EXPECT_GT(deferred.load(), 0);
  size_t sync_scans = 0, worker_scans = 0;
  {
    FakeBus &b = FakeBus::Get();
    std::lock_guard<std::mutex> l(b.mu);
    for (size_t k = 0; k < b.scanned.size(); ++k) {
      bool by_worker = b.scan_options[k] & ZORQ_SCAN_OPTION_DEFERRED;
      (by_worker ? worker_scans : sync_scans)++;
      EXPECT_EQ(b.scanned[k].rfind("/r", 0), 0u) << b.scanned[k];
    }
  }
  // Each synchronous answer is one scan; a deferred open is scanned at most
  // once (a duplicate, a full queue or a dropped object may spare it).
  EXPECT_EQ(sync_scans, (size_t)scanned_now.load());
  EXPECT_LE(worker_scans, (size_t)deferred.load());

  // The object the last configuration made still takes and scans work.
  TempDir dir;
  std::string file = dir / "last";
  WriteFile(file, "content");
  zorq_file_common_t *rec = ZORQFileCommonAlloc();
  rec->request->profile_type = 1;
  rec->request->path = strdup(file.c_str());
  int v = -1;
  EXPECT_EQ(0, Publish(Ops(), m.ctx, 0x11908C, rec, sizeof(*rec), &v));
  EXPECT_EQ(2, v);
  EXPECT_TRUE(WaitUntil([&] {
    FakeBus &b = FakeBus::Get();
    std::lock_guard<std::mutex> l(b.mu);
    return std::find(b.scanned.begin(), b.scanned.end(), file) != b.scanned.end();
  }));
  ZORQFileCommonFree(rec);
}

// A process of its own holding a write lease on a file, the break notice
// ignored; it lets go when told, or ends with the test.
class LeaseHolder {
 public:
  explicit LeaseHolder(const std::string &path) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(go[1]);
      signal(SIGIO, SIG_IGN);
      int fd = open(path.c_str(), O_RDWR);
      char ok = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      char c;
      if (read(go[0], &c, 1) == 1) fcntl(fd, F_SETLEASE, F_UNLCK);
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      if (read(go[0], &c, 1) < 0) _exit(1);
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    ready_ = ready[0];
    go_ = go[1];
    char ok = 'n';
    held_ = pid_ > 0 && read(ready_, &ok, 1) == 1 && ok == 'y';
  }
  ~LeaseHolder() {
    if (go_ >= 0) close(go_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (ready_ >= 0) close(ready_);
  }
  bool held() const { return held_; }
  bool Release() {
    char c = 'g';
    return write(go_, &c, 1) == 1 && read(ready_, &c, 1) == 1;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1, go_ = -1;
  bool held_ = false;
};

bool Scanned(const std::string &path) {
  FakeBus &b = FakeBus::Get();
  std::lock_guard<std::mutex> l(b.mu);
  return std::find(b.scanned.begin(), b.scanned.end(), path) != b.scanned.end();
}

// The break time of the system is far longer than these tests: a file stays
// leased as long as its holder keeps it.
struct LeaseWait {
  explicit LeaseWait(int64_t us) { DeferredScan::lease_wait_us = us; }
  ~LeaseWait() { DeferredScan::lease_wait_us = -1; }
};

// A leased file never holds the worker: it goes back in the queue, the file
// behind it is scanned, and it is scanned once its lease is gone. While it
// waits its key is still queued and it counts against the capacity.
TEST(AmscanQueue, LeasedFileWaitsOutsideTheOrderAndIsScannedOnceFree) {
  FakeBus::Get().Reset();
  TempDir dir;
  const std::string leased = dir / "leased", plain = dir / "plain", third = dir / "third";
  WriteFile(leased, "leased");
  WriteFile(plain, "plain");
  WriteFile(third, "third");
  LeaseHolder holder(leased);
  if (!holder.held()) GTEST_SKIP() << "no leases here";
  LeaseWait wait(200000);
  Module m(
      "deferred_scan_workers=1,deferred_scan_queue_size=2,_deferred_scan_pause_interval=1000,"
      "_deferred_scan_rest_interval=1000");
  ASSERT_EQ(0, m.Global(true, 1));
  LogCapture log;
  std::vector<_zorq_event *> refused;
  auto enq = [&](_zorq_event *e) {
    int rc = AmscanTesting::Enqueue(m.ctx, e);
    if (rc != 0) refused.push_back(e);
    return rc;
  };
  EXPECT_EQ(0, enq(QueuedEvent(leased.c_str())));
  EXPECT_EQ(0, enq(QueuedEvent(plain.c_str())));
  ASSERT_TRUE(WaitUntil([&] { return Scanned(plain); }));
  EXPECT_FALSE(Scanned(leased));
  EXPECT_TRUE(log.Has("[AMSCAN] " + leased + " is leased, back in the queue until its lease is broken"));
  EXPECT_EQ(-2, enq(QueuedEvent(leased.c_str()))) << "still queued";
  EXPECT_EQ(0, enq(QueuedEvent(third.c_str())));
  ASSERT_TRUE(WaitUntil([&] { return Scanned(third); }));
  uint64_t w[5];
  ASSERT_TRUE(AmscanTesting::DeferredMetrics(m.ctx, w));
  EXPECT_EQ(1u, w[3]) << "the leased one waits";
  ASSERT_TRUE(holder.Release());
  EXPECT_TRUE(WaitUntil([&] { return Scanned(leased); }));
  EXPECT_FALSE(log.Has("still leased"));
  for (auto *e : refused) zorq_event_release(e);
}

// A file that stays leased is tried a bounded number of times and then
// given up with a line; a parked file still waiting when the queue goes is
// released with it.
TEST(AmscanQueue, FileThatStaysLeasedIsGivenUpWithALine) {
  FakeBus::Get().Reset();
  TempDir dir;
  const std::string leased = dir / "leased", plain = dir / "plain";
  WriteFile(leased, "leased");
  WriteFile(plain, "plain");
  LeaseHolder holder(leased);
  if (!holder.held()) GTEST_SKIP() << "no leases here";
  LogCapture log;
  {
    LeaseWait wait(0);
    Module m("deferred_scan_workers=1,_deferred_scan_pause_interval=1000,_deferred_scan_rest_interval=1000");
    ASSERT_EQ(0, m.Global(true, 1));
    ASSERT_EQ(0, AmscanTesting::Enqueue(m.ctx, QueuedEvent(leased.c_str())));
    ASSERT_EQ(0, AmscanTesting::Enqueue(m.ctx, QueuedEvent(plain.c_str())));
    EXPECT_TRUE(WaitUntil([&] {
      return log.Has("[AMSCAN] " + leased + " still leased after " + std::to_string(DeferredScan::kMostLeaseTries) +
                     " tries, not scanned");
    }));
    EXPECT_TRUE(WaitUntil([&] { return Scanned(plain); }));
    EXPECT_FALSE(Scanned(leased));
  }
  log.Clear();
  {
    LeaseWait wait(3600ll * 1000000);
    Module m("deferred_scan_workers=1,_deferred_scan_pause_interval=1000,_deferred_scan_rest_interval=1000");
    ASSERT_EQ(0, m.Global(true, 1));
    ASSERT_EQ(0, AmscanTesting::Enqueue(m.ctx, QueuedEvent(leased.c_str())));
    ASSERT_TRUE(WaitUntil([&] { return log.Has("[AMSCAN] " + leased + " is leased"); }));
    // Destroyed with the leased file parked: released unscanned (ASan).
  }
  EXPECT_FALSE(Scanned(leased));
}

// The synchronous real-time road without a file-access object would have
// scan control open the file by its name and wait out the lease in the
// publisher's thread: the publisher is answered "unknown" at once and the
// file goes to the deferred queue, or, where none runs, is left with a line.
TEST(AmscanQueue, LeasedFileOnTheSynchronousRoadIsAnsweredAtOnce) {
  FakeBus::Get().Reset();
  TempDir dir;
  const std::string leased = dir / "leased";
  WriteFile(leased, "leased");
  LeaseHolder holder(leased);
  if (!holder.held()) GTEST_SKIP() << "no leases here";
  LeaseWait wait(100000);
  LogCapture log;
  for (bool queue : {false, true}) {
    SCOPED_TRACE(queue ? "deferred queue" : "no queue");
    Module m("deferred_scan_workers=1,_deferred_scan_pause_interval=1000,_deferred_scan_rest_interval=1000");
    ASSERT_EQ(0, m.Global(true, queue ? 1 : 0));
    zorq_file_common_t *rec = ZORQFileCommonAlloc();
    rec->request->profile_type = 1;
    rec->request->path = strdup(leased.c_str());
    int v = -1;
    EXPECT_EQ(0, Publish(Ops(), m.ctx, 0x1191C0, rec, sizeof(*rec), &v));
    EXPECT_EQ(2, v);
    EXPECT_EQ(0u, FakeBus::Get().Scans()) << "not scanned in the publisher's thread";
    if (!queue) {
      EXPECT_TRUE(log.Has("[AMSCAN] " + leased + " is leased, answered unknown"));
    }
    if (queue) {
      ASSERT_TRUE(WaitUntil([&] { return log.Has("[AMSCAN] " + leased + " is leased, back in the queue"); }));
      ASSERT_TRUE(holder.Release());
      EXPECT_TRUE(WaitUntil([&] { return Scanned(leased); }));
    }
    ZORQFileCommonFree(rec);
  }
}

// A thousand leased files ahead of another user's file cost the worker one
// look each: the other file is scanned while every leased one still waits.
TEST(AmscanQueue, ThousandLeasedFilesDoNotHoldTheFileBehindThem) {
  FakeBus::Get().Reset();
  TempDir dir;
  const int n = 1000;
  std::vector<std::string> leased;
  for (int i = 0; i < n; ++i) {
    leased.push_back(dir / ("l" + std::to_string(i)));
    WriteFile(leased.back(), "x");
  }
  const std::string other = dir / "other";
  WriteFile(other, "other");
  pid_t holder = -1;
  const bool held = HoldLeasesAs(getuid(), getgid(), leased, &holder);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{holder};
  if (!held) GTEST_SKIP() << "no thousand leases here";
  LeaseWait wait(3600ll * 1000000);
  Module m("deferred_scan_workers=1,_deferred_scan_pause_interval=1000,_deferred_scan_rest_interval=1000");
  ASSERT_EQ(0, m.Global(true, 1));
  for (const std::string &f : leased) ASSERT_EQ(0, AmscanTesting::Enqueue(m.ctx, QueuedEvent(f.c_str())));
  ASSERT_EQ(0, AmscanTesting::Enqueue(m.ctx, QueuedEvent(other.c_str())));
  ASSERT_TRUE(WaitUntil([&] { return Scanned(other); }));
  EXPECT_EQ(1u, FakeBus::Get().Scans()) << "no leased file was scanned";
  uint64_t w[5];
  ASSERT_TRUE(AmscanTesting::DeferredMetrics(m.ctx, w));
  EXPECT_EQ(static_cast<uint64_t>(n), w[3]) << "all leased files still queued";
}

// A file that is not leased is held open through the synchronous scan: no
// user can take the write lease meanwhile that scan control's own open by
// the name would have had to wait for.
TEST(AmscanQueue, SynchronousScanHoldsTheFileSoNoLeaseCanBeTaken) {
  FakeBus::Get().Reset();
  TempDir dir;
  const std::string file = dir / "free";
  WriteFile(file, "free");
  Module m("deferred_scan_workers=1");
  ASSERT_EQ(0, m.Global(true, 0));
  zorq_file_common_t *rec = ZORQFileCommonAlloc();
  rec->request->profile_type = 1;
  rec->request->path = strdup(file.c_str());
  {
    std::lock_guard<std::mutex> l(FakeBus::Get().mu);
    FakeBus::Get().hold_scans = true;
  }
  int v = -1;
  std::thread publisher([&] { Publish(Ops(), m.ctx, 0x1191C0, rec, sizeof(*rec), &v); });
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> l(FakeBus::Get().mu);
    return FakeBus::Get().scans_held == 1;
  }));
  // Another process asks for a write lease while the scan runs.
  fflush(nullptr);
  pid_t taker = fork();
  if (taker == 0) {
    signal(SIGIO, SIG_IGN);
    int fd = open(file.c_str(), O_RDWR);
    _exit(fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 0 : errno == EAGAIN ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(taker, &status, 0), taker);
  FakeBus::Get().Release();
  publisher.join();
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the lease was refused (EAGAIN)";
  EXPECT_EQ(1, v);
  ZORQFileCommonFree(rec);
}

}  // namespace
