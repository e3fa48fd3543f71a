// The deferred-scan queue and its workers.
#include <chrono>
#include <new>

#include "amscan_core.h"
#include "zorq_amscan.h"
#include "zorq_dispatch.h"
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

const char *UniqueQueue::getPath(_zorq_event *event) {
  auto *r = static_cast<zorq_scan_request *>(event ? event->data : nullptr);
  if (!r) return "";
  if (r->alt_path) return r->alt_path;
  return r->path ? r->path : "";
}

UniqueQueue::KeySet::node_type UniqueQueue::MakeKeyNode(_zorq_event *item) {
  KeySet one;
  one.emplace(getPath(item));
  return one.extract(one.begin());
}

int UniqueQueue::PushNode(_zorq_event *item, KeySet::node_type &node) {
  if (keys_.find(std::string_view(node.value())) != keys_.end()) return -2;
  KeySet::iterator in = keys_.end();
  try {
    int fail = DeferredScan::fail_next_push.exchange(0);
    if (fail == 1) throw std::bad_alloc();
    in = keys_.insert(std::move(node)).position;
    if (fail == 2) throw std::bad_alloc();
    queue_.push_back(item);
  } catch (const std::bad_alloc &) {
    // The key must not outlive its refused event, or the file is never
    // queued again.
    if (in != keys_.end()) node = keys_.extract(in);
    return -1;
  }
  ++count_;
  return 0;
}

_zorq_event *UniqueQueue::PopNode(KeySet::node_type &node) {
  if (queue_.empty()) return nullptr;
  _zorq_event *e = queue_.front();
  queue_.pop_front();
  auto it = keys_.find(std::string_view(getPath(e)));
  if (it != keys_.end()) node = keys_.extract(it);
  --count_;
  return e;
}

int UniqueQueue::Push(_zorq_event *item) {
  KeySet::node_type node;
  try {
    node = MakeKeyNode(item);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return PushNode(item, node);
}

_zorq_event *UniqueQueue::Pop() {
  KeySet::node_type node;
  return PopNode(node);
}

DeferredScan::DeferredScan(uint64_t workers, uint64_t capacity, uint64_t pause_us, uint64_t rest_us)
    : workers_(workers), capacity_(capacity), pause_(pause_us), rest_(rest_us) {
  pool_ = g_thread_pool_new(worker, this, -1, FALSE, nullptr);
  if (!pool_) return;
  AMSCAN_TSAN_RELEASE(this);
  for (uint64_t i = 0; i < workers_; ++i) {
    {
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
    std::lock_guard<std::mutex> l(sleep_lock_);
    sleep_cond_.notify_all();
  }
  if (pool_) g_thread_pool_free(pool_, FALSE, TRUE);
  {
    std::unique_lock<std::mutex> l(sleep_lock_);
    sleep_cond_.wait(l, [this] { return live_workers_ == 0; });
  }
  while (_zorq_event *e = Dequeue()) CleanUpScanEvent(e);
}

int DeferredScan::Enqueue(_zorq_event *event) {
  // The key's node is made and, when refused, freed outside the lock.
  KeySet::node_type node;
  bool made = true;
  try {
    node = MakeKeyNode(event);
  } catch (const std::bad_alloc &) {
    made = false;
  }
  std::lock_guard<std::mutex> l(queue_lock_);
  if (count_ >= capacity_) {
    ++full_drops_;
    return -3;
  }
  int rc = made ? PushNode(event, node) : -1;
  if (rc == -2) ++duplicate_drops_;
  if (rc == -1) ++memory_drops_;
  return rc;
}

_zorq_event *DeferredScan::Dequeue() {
  KeySet::node_type node;  // freed after the lock is released
  std::lock_guard<std::mutex> l(queue_lock_);
  return PopNode(node);
}

void DeferredScan::StopDeferScan() {
  running_.store(false);
  std::lock_guard<std::mutex> l(sleep_lock_);
  sleep_cond_.notify_all();
}

int DeferredScan::GetMetrics(uint64_t *words) {
  std::lock_guard<std::mutex> l(queue_lock_);
  words[0] = full_drops_;
  words[1] = memory_drops_;
  words[2] = duplicate_drops_;
  words[3] = count_;
  words[4] = sent_.load();
  return 0;
}

void DeferredScan::CleanUpScanEvent(_zorq_event *event) {
  if (event) zorq_event_release(event);
}

// Deadlines on the monotonic clock: a wall clock stepped back would stall
// the workers for as long as it stepped.
void DeferredScan::SleepAfterProcessQueue() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(rest_);
  std::unique_lock<std::mutex> l(sleep_lock_);
  sleep_cond_.wait_until(l, deadline, [this] { return !running_.load(); });
}

void DeferredScan::SleepWithEmptyQueue() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(pause_);
  std::unique_lock<std::mutex> l(sleep_lock_);
  while (running_.load() && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> q(queue_lock_);
      if (count_ != 0) return;
    }
    // Nothing signals an enqueue: look again at short steps until the deadline.
    auto step = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    sleep_cond_.wait_until(l, step);
  }
}

void DeferredScan::worker(gpointer, gpointer user) {
  auto *self = static_cast<DeferredScan *>(user);
  AMSCAN_TSAN_ACQUIRE(self);
  while (self->running_.load()) {
    _zorq_event *e = self->Dequeue();
    if (e) {
      self->SendToScan(e);
      CleanUpScanEvent(e);
      self->SleepAfterProcessQueue();
    } else {
      self->SleepWithEmptyQueue();
    }
  }
  std::lock_guard<std::mutex> l(self->sleep_lock_);
  --self->live_workers_;
  self->sleep_cond_.notify_all();
}

void DeferredScan::SendToScan(_zorq_event *event) {
  auto *r = static_cast<zorq_scan_request *>(event->data);
  if (!r) return;
  if (AmscanCore::IsEventInScanCache(event, r->path, r->size, r->file_time)) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] Skip send %s to scan due to cache hit", r->path);
    return;
  }
  const char *target = nullptr;
  if (r->alt_path && !(r->flags & ZORQ_SCAN_FLAG_NO_OPEN_ALT_PATH))
    target = r->alt_path;
  else if (r->path && !(r->flags & ZORQ_SCAN_FLAG_NO_OPEN_PATH) && !(r->option & ZORQ_SCAN_OPTION_NO_OPEN_PATH))
    target = r->path;
  if (target) {
    if (r->ioplugin && r->ioplugin->free) r->ioplugin->free(r->ioplugin);
    r->ioplugin = CreateAmscanIOPlugin(target, r->process_image_path, r->pid, r->proc_attr, -1, nullptr);
  }
  if (!r->ioplugin) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] Fail to create ioplugin for %s(%s)", r->path ? r->path : "",
             r->alt_path ? r->alt_path : "");
    return;
  }
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] Send %s(%s) to scan", r->path ? r->path : "", r->alt_path ? r->alt_path : "");
  r->option &= ~ZORQ_SCAN_OPTION_ASYNC_COPY;
  r->option |= ZORQ_SCAN_OPTION_DEFERRED;
  send_zorq_event_sync(event);
  AmscanCore::UpdateScanCacheByEvent(event, r);
  sent_.fetch_add(1);
}
