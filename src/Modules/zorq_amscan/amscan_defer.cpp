// The deferred-scan queue and its workers.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <utility>

#include "amscan_core.h"
#include "zorq_amscan.h"
#include "zorq_dispatch.h"
#include "zorq_fileat.h"
#include "zorq_fileat_lease.h"
#include "zorq_ioplugin.h"
#include "zorq_log.h"

// The pool hands tasks over through futexes the thread sanitizer does not
// see; the hand-over of the object is made visible to it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define AMSCAN_TSAN_ACQUIRE(p) __tsan_acquire(p)
#define AMSCAN_TSAN_RELEASE(p) __tsan_release(p)
#else
#define AMSCAN_TSAN_ACQUIRE(p) ((void)(p))
#define AMSCAN_TSAN_RELEASE(p) ((void)(p))
#endif

std::atomic<int> DeferredScan::fail_next_push{0};
std::atomic<int64_t> DeferredScan::lease_wait_us{-1};
DeferredScan::WaitCounts DeferredScan::waits;

// The alternate path wins over the plain one. The text is borrowed from the event, and an event
// without a request or path gets the empty key, so only one such event can be queued at a time.
const char *UniqueQueue::getPath(_zorq_event *event) {
  auto *r = static_cast<zorq_scan_request *>(event ? event->data : nullptr);
  if (!r) return "";
  if (r->alt_path) return r->alt_path;
  return r->path ? r->path : "";
}

// Runs only when the ring is full, or at the first push. On failure the old ring stays as it was.
bool UniqueQueue::GrowRing() {
  size_t size = ring_.empty() ? 64 : ring_.size() * 2;
  if (size > (size_t(1) << 30)) return false;
  std::vector<_zorq_event *> grown;
  try {
    grown.resize(size);
  } catch (const std::bad_alloc &) {
    return false;
  }
  // An event keeps its arrival number but not its cell: growing from 64 to 128, number 70 moves
  // from cell 6 to cell 70, while 130 stays at cell 2.
  for (uint64_t s = head_; s != head_ + count_; ++s) grown[s & (size - 1)] = ring_[s & (ring_.size() - 1)];
  ring_.swap(grown);
  return true;
}

// A new index with the queued events' slots only, sized for four times as
// many (at least 128 slots): the taken events' slots go.
bool UniqueQueue::Rebuild() {
  // With 31 events queued 128 slots are enough (32 * 4), with 32 the size becomes 256. The old
  // index is replaced only after the new one is complete, so a failure loses nothing.
  size_t size = 128;
  while (size < (count_ + 1) * 4) size *= 2;
  if (size > (size_t(1) << 32)) return false;
  std::vector<Slot> fresh;
  try {
    fresh.assign(size, Slot{0, 0, nullptr});
  } catch (const std::bad_alloc &) {
    return false;
  }
  size_t mask = size - 1;
  for (const Slot &old : index_) {
    if (!old.item || !Live(old)) continue;
    // The stored hash gives the home slot, so no event is read. Queued keys already differ, so the
    // first null slot will do.
    size_t i = old.hash & mask;
    while (fresh[i].item) i = (i + 1) & mask;
    fresh[i] = old;
  }
  index_.swap(fresh);
  used_ = count_;
  since_rebuild_ = 0;
  // Prefetch may pair an old mask with a new base, or see an array already freed. That is
  // harmless, since the address is only a hint and is never read through.
  index_mask_.store(mask, std::memory_order_relaxed);
  index_base_.store(index_.data(), std::memory_order_relaxed);
  return true;
}

// Looks for a duplicate first, then makes room, and writes last: each step that can fail comes
// before the slot and ring cell are filled, so a failed push leaves the queued events unchanged.
int UniqueQueue::Push(_zorq_event *item, const Key &key) {
  if (DeferredScan::fail_next_push.load(std::memory_order_relaxed) && DeferredScan::fail_next_push.exchange(0))
    return -1;
  uint32_t h = static_cast<uint32_t>(key.hash);
  size_t free_slot = SIZE_MAX, end = SIZE_MAX;
  if (!index_.empty()) {
    size_t mask = index_.size() - 1, i = h & mask;
    // Only a null slot ends the search. A taken slot must be stepped over, because the same key
    // may still be queued behind it. The loop ends because at most half the slots are ever in use.
    for (; index_[i].item; i = (i + 1) & mask) {
      // This test must come before the path comparison below, which reads the event: a taken event
      // may already be released.
      if (!Live(index_[i])) {
        if (free_slot == SIZE_MAX) free_slot = i;
      } else if (index_[i].hash == h && key.text == getPath(index_[i].item)) {
        return -2;
      }
    }
    end = i;
  }
  if (count_ == ring_.size() && !GrowRing()) return -1;
  // Half used, or the arrival numbers' window at its bound (taken slots that
  // pushes keep reusing would otherwise never go).
  bool half = free_slot == SIZE_MAX && (used_ + 1) * 2 > index_.size();
  // With 128 slots, the push that would use a 65th forces a rebuild. The empty index of a new
  // queue meets the same test (2 > 0), so the first push builds it.
  if (half || since_rebuild_ >= (uint64_t(1) << 30)) {
    if (!Rebuild()) return -1;
    size_t mask = index_.size() - 1;
    // The earlier positions belong to the old index. The key is known to be absent and no taken
    // slots remain, so the first null slot is the place.
    for (end = h & mask; index_[end].item; end = (end + 1) & mask) {
    }
    free_slot = SIZE_MAX;
  }
  uint64_t seq = head_ + count_;
  size_t at = free_slot != SIZE_MAX ? free_slot : end;
  // Only a null slot raises the use count; a reused slot was counted when it was first filled.
  if (at == end) ++used_;
  index_[at] = Slot{h, static_cast<uint32_t>(seq), item};
  ring_[seq & (ring_.size() - 1)] = item;
  ++count_;
  ++since_rebuild_;
  return 0;
}

int UniqueQueue::Push(_zorq_event *item) { return Push(item, Key(item)); }

_zorq_event *UniqueQueue::Pop() {
  if (count_ == 0) return nullptr;
  _zorq_event *e = ring_[head_ & (ring_.size() - 1)];
  // Moving the head is what frees the index slot: for number 5 with the head at 6, the 32-bit
  // difference wraps to 4294967295, which is never below the count.
  ++head_;
  --count_;
  return e;
}

DeferredScan::DeferredScan(uint64_t workers, uint64_t capacity, uint64_t pause_us, uint64_t rest_us)
    : workers_(workers), capacity_(capacity), pause_(pause_us), rest_(rest_us) {
  // With no thread limit, each pushed task gets a thread of its own. Every task is a loop that
  // runs until the stop, so a limit below the worker count would leave some never started.
  pool_ = g_thread_pool_new(worker, this, -1, FALSE, nullptr);
  if (!pool_) return;
  // Pairs with the acquire at the start of worker, and so must come before the first push.
  AMSCAN_TSAN_RELEASE(this);
  for (uint64_t i = 0; i < workers_; ++i) {
    {
      // Counted before the push, since a worker may finish and count itself down before the push
      // returns.
      std::lock_guard<std::mutex> l(sleep_lock_);
      ++live_workers_;
    }
    if (!g_thread_pool_push(pool_, GINT_TO_POINTER(1), nullptr)) {
      std::lock_guard<std::mutex> l(sleep_lock_);
      --live_workers_;
    }
  }
}

DeferredScan::~DeferredScan() {
  running_.store(false);
  {
    // A worker checks the flag and falls asleep under this lock, so taking it here means the
    // wake-up cannot slip in between the two.
    std::lock_guard<std::mutex> l(sleep_lock_);
    sleep_cond_.notify_all();
  }
  if (pool_) g_thread_pool_free(pool_, FALSE, TRUE);
  {
    std::unique_lock<std::mutex> l(sleep_lock_);
    sleep_cond_.wait(l, [this] { return live_workers_ == 0; });
  }
  while (_zorq_event *e = Dequeue()) CleanUpScanEvent(e);
  for (const Parked &p : parked_) CleanUpScanEvent(p.event);
}

// The key is hashed and its slot warmed before the lock, to keep the hold short. Parked files
// count towards the capacity, and fullness is tested first, so a duplicate arriving at a full
// queue is counted as full.
int DeferredScan::Enqueue(_zorq_event *event) {
  Key key(event);
  Prefetch(key);
  std::lock_guard<QueueLock> l(queue_lock_);
  if (count_ + parked_.size() >= capacity_) {
    ++full_drops_;
    return -3;
  }
  // Parked files have left the index, so Push cannot see them. The path is copied for this look-up
  // only while something is parked.
  if (!parked_keys_.empty()) {
    bool parked = false;
    try {
      parked = parked_keys_.count(std::string(key.text)) != 0;
    } catch (const std::bad_alloc &) {
      ++memory_drops_;
      return -1;
    }
    if (parked) {
      ++duplicate_drops_;
      return -2;
    }
  }
  // Once this succeeds and the lock is dropped, a worker may take and release the event, so
  // neither it nor the key may be used afterwards.
  int rc = Push(event, key);
  if (rc == -2) ++duplicate_drops_;
  if (rc == -1) ++memory_drops_;
  return rc;
}

_zorq_event *DeferredScan::Dequeue() {
  std::lock_guard<QueueLock> l(queue_lock_);
  return Pop();
}

// A worker finishes the event in hand before it sees the flag. Events still waiting stay here
// until the destructor releases them.
void DeferredScan::StopDeferScan() {
  running_.store(false);
  std::lock_guard<std::mutex> l(sleep_lock_);
  sleep_cond_.notify_all();
}

// The caller provides room for five words.
int DeferredScan::GetMetrics(uint64_t *words) {
  std::lock_guard<QueueLock> l(queue_lock_);
  words[0] = full_drops_;
  words[1] = memory_drops_;
  words[2] = duplicate_drops_;
  words[3] = count_ + parked_.size();
  words[4] = sent_.load();
  return 0;
}

void DeferredScan::CleanUpScanEvent(_zorq_event *event) {
  if (event) zorq_event_release(event);
}

namespace {

// Now plus us on the monotonic clock, the interval saturated at a century:
// a huge interval waits until a wake-up or the stop and never wraps into
// the past. A century also stays inside the wall clock's range, which a C++
// library without a monotonic timed wait converts the deadline to.
std::chrono::steady_clock::time_point DeadlineAfterUs(uint64_t us) {
  // About 3.15e15 microseconds, which still fits a signed 64-bit count of nanoseconds. Uncapped,
  // the largest uint64_t would turn into -1 in the cast.
  constexpr uint64_t kMostUs = 100ull * 365 * 24 * 3600 * 1000000;
  return std::chrono::steady_clock::now() +
         std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(us < kMostUs ? us : kMostUs));
}

}  // namespace

// Deadlines on the monotonic clock: a wall clock stepped back would stall
// the workers for as long as it stepped.
void DeferredScan::SleepAfterProcessQueue() {
  auto deadline = DeadlineAfterUs(rest_);
  std::unique_lock<std::mutex> l(sleep_lock_);
  waits.rest.fetch_add(1, std::memory_order_relaxed);
  // The condition sends early or spurious wake-ups back to sleep; only the stop cuts the rest
  // short.
  sleep_cond_.wait_until(l, deadline, [this] { return !running_.load(); });
  waits.rest_done.fetch_add(1, std::memory_order_relaxed);
}

void DeferredScan::SleepWithEmptyQueue() {
  auto deadline = DeadlineAfterUs(pause_);
  std::unique_lock<std::mutex> l(sleep_lock_);
  waits.pause.fetch_add(1, std::memory_order_relaxed);
  while (running_.load() && std::chrono::steady_clock::now() < deadline) {
    {
      // The queue lock is taken inside the sleep lock here, so no code may take the sleep lock
      // while holding the queue lock.
      std::lock_guard<QueueLock> q(queue_lock_);
      if (HasWork()) return;
    }
    // Nothing signals an enqueue: look again at short steps until the deadline.
    auto step = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    // A pause of 150000 microseconds is thus split into about 30 steps, and a new event is noticed
    // within roughly 5 ms. A spurious wake-up only causes an earlier look.
    sleep_cond_.wait_until(l, step);
    waits.pause_steps.fetch_add(1, std::memory_order_relaxed);
  }
}

void DeferredScan::worker(gpointer, gpointer user) {
  auto *self = static_cast<DeferredScan *>(user);
  AMSCAN_TSAN_ACQUIRE(self);
  while (self->running_.load()) {
    unsigned tries = 0;
    _zorq_event *e;
    {
      std::lock_guard<QueueLock> l(self->queue_lock_);
      e = self->TakeNext(&tries);
    }
    if (!e) {
      self->SleepWithEmptyQueue();
    } else if (self->SendToScan(e, tries)) {
      CleanUpScanEvent(e);
      self->SleepAfterProcessQueue();
    }
    // A parked file cost the engine nothing: the next one is taken at once.
  }
  // Must stay the last use of the object: once the count is zero and the lock released, the
  // destructor may go on.
  std::lock_guard<std::mutex> l(self->sleep_lock_);
  --self->live_workers_;
  self->sleep_cond_.notify_all();
}

bool DeferredScan::HasWork() const {
  return count_ != 0 || (!parked_.empty() && parked_.front().due <= std::chrono::steady_clock::now());
}

_zorq_event *DeferredScan::TakeNext(unsigned *tries) {
  // Due files go ahead of the ring, so a steady flow of new events cannot hold them back. Looking
  // at the front is enough because files are parked in turn with the same wait.
  if (!parked_.empty() && parked_.front().due <= std::chrono::steady_clock::now()) {
    Parked p = parked_.front();
    parked_.pop_front();
    // The key is read from the event, so it goes before the event is handed out. From here on the
    // same path can be queued again, even while this event is being scanned.
    parked_keys_.erase(getPath(p.event));
    *tries = p.tries;
    return p.event;
  }
  *tries = 0;
  return Pop();
}

bool DeferredScan::Park(_zorq_event *event, unsigned tries) {
  int64_t us = lease_wait_us.load();
  // A break time of 45 seconds gives 46000000 microseconds.
  if (us < 0) us = (static_cast<int64_t>(zorq_fileat_lease_break_seconds()) + kLeaseMarginSeconds) * 1000000;
  auto due = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  std::lock_guard<QueueLock> l(queue_lock_);
  try {
    parked_keys_.insert(getPath(event));
  } catch (const std::bad_alloc &) {
    return false;
  }
  try {
    parked_.push_back(Parked{due, event, tries});
  } catch (const std::bad_alloc &) {
    // A key left without its parked file would make Enqueue refuse that path as a duplicate from
    // then on.
    parked_keys_.erase(getPath(event));
    return false;
  }
  return true;
}

namespace {

// The lines the builder gives for a file it cannot open.
void log_open_failure(const char *path, int rc) {
  if (rc == kZorqFileatNotRegular)
    ZORQ_LOG(ZORQ_LOG_DEBUG, "%s is not a regular file, skip", path);
  else if (zorq_fileat_refused(rc))
    ZORQ_LOG(ZORQ_LOG_NOTICE, "open(%s) refused: %s", path, zorq_fileat_why(rc));
  else if (rc == -ENOENT)
    ZORQ_LOG(ZORQ_LOG_DEBUG, "stat(%s) failed: %d(%s)", path, -rc, strerror(-rc));
  else
    ZORQ_LOG(ZORQ_LOG_DEBUG, "open(%s) failed", path);
}

}  // namespace

bool DeferredScan::SendToScan(_zorq_event *event, unsigned tries) {
  auto *r = static_cast<zorq_scan_request *>(event->data);
  if (!r) return true;
  // Checked again because the event may have waited long enough for another scan of the same path,
  // size and time to fill the cache.
  if (AmscanCore::IsEventInScanCache(event, r->path, r->size, r->file_time)) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] Skip send %s to scan due to cache hit", r->path);
    return true;
  }
  // The alternate path is preferred unless its flag forbids opening it; the plain path needs both
  // its flag and its option clear. With no target, the request goes on with the plugin it already
  // carries, if any.
  const char *target = nullptr;
  if (r->alt_path && !(r->flags & ZORQ_SCAN_FLAG_NO_OPEN_ALT_PATH))
    target = r->alt_path;
  else if (r->path && !(r->flags & ZORQ_SCAN_FLAG_NO_OPEN_PATH) && !(r->option & ZORQ_SCAN_OPTION_NO_OPEN_PATH))
    target = r->path;
  if (target) {
    // Never waiting for a lease: one user's leased file would hold the
    // worker that serves every other user's files for the break time.
    int fd = -1;
    int rc = zorq_fileat_open_file_nowait(target, &fd);
    // A new event has tries 0 and is parked with 1, 2 and 3. The fourth open finds 3 + 1 not below
    // 4 and gives up, which counts as done.
    if (rc == -EWOULDBLOCK) {
      if (tries + 1 < kMostLeaseTries && Park(event, tries + 1)) {
        ZORQ_LOG(ZORQ_LOG_INFO, "[AMSCAN] %s is leased, back in the queue until its lease is broken", target);
        return false;
      }
      ZORQ_LOG(ZORQ_LOG_NOTICE, "[AMSCAN] %s still leased after %u tries, not scanned", target, tries + 1);
      return true;
    }
    // Replaced only once the open has been answered, so a parked event keeps its plugin. Clearing
    // the pointer makes a failed open end at the null test below instead of using a freed plugin.
    if (r->ioplugin && r->ioplugin->free) r->ioplugin->free(r->ioplugin);
    r->ioplugin = nullptr;
    if (rc != 0) {
      log_open_failure(target, rc);
    } else {
      r->ioplugin = CreateAmscanIOPlugin(target, r->process_image_path, r->pid, r->proc_attr, fd, nullptr);
      if (!r->ioplugin) close(fd);
    }
  }
  if (!r->ioplugin) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] Fail to create ioplugin for %s(%s)", r->path ? r->path : "",
             r->alt_path ? r->alt_path : "");
    return true;
  }
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] Send %s(%s) to scan", r->path ? r->path : "", r->alt_path ? r->alt_path : "");
  // Both option bits must be set before the send. It is synchronous because the worker releases
  // the event as soon as this method returns.
  r->option &= ~ZORQ_SCAN_OPTION_ASYNC_COPY;
  r->option |= ZORQ_SCAN_OPTION_DEFERRED;
  send_zorq_event_sync(event);
  AmscanCore::UpdateScanCacheByEvent(event, r);
  // Skipped, given-up and unopenable files return earlier, so the metric counts only events really
  // sent.
  sent_.fetch_add(1);
  return true;
}
