// The real-time scan module's core: request path, configuration, verdict
// cache and deferred queue.
//
// Lock order: core lock, then the deferred-object guard, then a queue lock
// or the cache lock. The request path takes only the guard (briefly), the
// queue lock and the cache lock, never the core lock.
#ifndef AMSCAN_CORE_H
#define AMSCAN_CORE_H

#include <glib.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zorq_config.h"
#include "zorq_event.h"
#include "zorq_lock.h"
#include "zorq_lrucache.h"
#include "zorq_scan.h"

struct AMScanCacheKey {
  std::string path;
  uint64_t size = 0;
  uint64_t time = 0;
  static AMScanCacheKey GenerateCacheKey(const char *path, uint64_t size, uint64_t time) {
    AMScanCacheKey k;
    k.path = path ? path : "";
    k.size = size;
    k.time = time;
    return k;
  }
  static void DumpAMScanCacheNode(AMScanCacheKey &key, std::string &value, std::string &out);
};

// A look-up key that borrows its path.
struct AMScanCacheKeyView {
  std::string_view path;
  uint64_t size;
  uint64_t time;
};

// Size, then time, then the path bytes (a prefix first): the numbers decide
// most comparisons before any text is read.
struct AMScanKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A &a, const B &b) const {
    if (a.size != b.size) return a.size < b.size;
    if (a.time != b.time) return a.time < b.time;
    return std::string_view(a.path) < std::string_view(b.path);
  }
};

class AMScanCacheMap
    : public ZORQLruCache<AMScanCacheKey, std::string,
                          std::map<AMScanCacheKey, ZORQCacheNode<AMScanCacheKey, std::string> *, AMScanKeyLess>> {
 public:
  AMScanCacheMap() : ZORQLruCache(10000, 0) {}
  // IsCacheExist without building a key: no path is copied.
  bool Hit(const AMScanCacheKeyView &key) {
    ScopeLock l(&m_lock);
    auto it = m_index.find(key);
    if (it == m_index.end()) return false;
    m_list.MoveNewest(it->second);
    return true;
  }
};

// First in, first out, each key at most once. The events wait in a ring in
// arrival order; an open-addressing hash index (linear probing) holds each
// queued event under its key's hash and its place in arrival order. Taking
// an event only moves the ring's head: a slot whose place is behind the head
// counts as free, and the next pushes reuse it or drop it when the index is
// rebuilt. The consumer thus touches the ring alone, as a plain queue does,
// and memory is taken only when the ring or the index grows.
class UniqueQueue {
 public:
  UniqueQueue() = default;
  UniqueQueue(const UniqueQueue &) = delete;
  UniqueQueue &operator=(const UniqueQueue &) = delete;
  virtual ~UniqueQueue() = default;
  // 0, -2 key present, -1 out of memory (nothing kept). Caller holds the lock.
  virtual int Push(_zorq_event *item);
  virtual _zorq_event *Pop();
  virtual bool empty() const { return count_ == 0; }
  virtual uint64_t size() const { return count_; }
  static const char *getPath(_zorq_event *event);

  // An event's key, taken before the lock.
  struct Key {
    std::string_view text;  // borrowed from the event
    size_t hash;
    explicit Key(_zorq_event *item) : text(getPath(item)), hash(std::hash<std::string_view>()(text)) {}
  };
  int Push(_zorq_event *item, const Key &key);
  // Warms the key's index slot before the lock is taken; any thread may call it.
  void Prefetch(const Key &key) const {
    const Slot *base = index_base_.load(std::memory_order_relaxed);
    if (base)
      __builtin_prefetch(base + (static_cast<uint32_t>(key.hash) & index_mask_.load(std::memory_order_relaxed)));
  }

 private:
  struct Slot {
    uint32_t hash;      // the key hash's low half: home slot and first test
    uint32_t seq;       // the low half of the event's place in arrival order
    _zorq_event *item;  // null: never used since the last rebuild
  };
  // Still queued: its place is within [head, head + count). Only then may its
  // event be read (a taken one may be gone).
  bool Live(const Slot &s) const { return static_cast<uint32_t>(s.seq - static_cast<uint32_t>(head_)) < count_; }
  bool GrowRing();
  bool Rebuild();

  std::vector<_zorq_event *> ring_;  // a power of two long (at most 2^30), or empty; seq s at s & (size - 1)
  uint64_t head_ = 0;                // seq of the oldest event
  std::vector<Slot> index_;          // a power of two long (at most 2^32), or empty
  size_t used_ = 0;                  // slots not null
  // Pushes since the last rebuild: at most 2^30, which with at most 2^30
  // queued keeps a taken slot's low half of seq out of the queued window.
  uint64_t since_rebuild_ = 0;
  // Copies of the index's place for Prefetch, which runs without the lock.
  std::atomic<const Slot *> index_base_{nullptr};
  std::atomic<size_t> index_mask_{0};

 protected:
  uint64_t count_ = 0;
};

// The queue lock is held for a few dozen nanoseconds: a waiter spins a little
// before it sleeps, which saves the futex round trips of a plain mutex.
class QueueLock {
 public:
  QueueLock() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~QueueLock() { pthread_mutex_destroy(&m_); }
  QueueLock(const QueueLock &) = delete;
  QueueLock &operator=(const QueueLock &) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

class DeferredScan : public UniqueQueue {
 public:
  // Throws nothing; check ok() after construction.
  DeferredScan(uint64_t workers, uint64_t capacity, uint64_t pause_us, uint64_t rest_us);
  ~DeferredScan() override;
  bool ok() const { return pool_ != nullptr; }

  // 0 queued (the queue owns the event), -1 out of memory, -2 duplicate,
  // -3 full; otherwise the caller keeps the event.
  int Enqueue(_zorq_event *event);
  // The oldest event (the caller owns it) or none.
  _zorq_event *Dequeue();
  bool IsEnable() const { return running_.load(); }
  void StopDeferScan();
  int GetMetrics(uint64_t *words);
  uint64_t GetUsecsWhenEmpty() const { return pause_; }
  uint64_t GetUsecsAfterScan() const { return rest_; }
  static void CleanUpScanEvent(_zorq_event *event);

  // A leased file is opened again once the lease break time (and this
  // margin) has passed since it was found leased, at most this many times
  // in all; then it is given up with a line.
  static constexpr unsigned kMostLeaseTries = 4;
  static constexpr int kLeaseMarginSeconds = 1;

  // Test hook: an allocation failure inside the next Push.
  static std::atomic<int> fail_next_push;
  // Test hook: microseconds a leased file waits before it is tried again,
  // in place of the break time (negative: the break time).
  static std::atomic<int64_t> lease_wait_us;
  // Test hook: the workers' waits in every object, counted (rest waits
  // begun and ended, pause waits begun and their steps).
  struct WaitCounts {
    std::atomic<uint64_t> rest{0}, rest_done{0}, pause{0}, pause_steps{0};
  };
  static WaitCounts waits;

 private:
  // A file found leased: out of the queue's order until its break time
  // has passed, its key still queued, so that no worker waits on it.
  struct Parked {
    std::chrono::steady_clock::time_point due;
    _zorq_event *event;
    unsigned tries;  // opens found it leased so far
  };

  static void worker(gpointer data, gpointer user);
  // The next event to scan: a parked one whose time has come, else the
  // oldest queued; *tries the opens that found it leased. Queue lock held.
  _zorq_event *TakeNext(unsigned *tries);
  // Anything to take now. Queue lock held.
  bool HasWork() const;
  // True when the event is done with (the caller releases it), false when
  // it was parked and is the queue's again.
  bool SendToScan(_zorq_event *event, unsigned tries);
  bool Park(_zorq_event *event, unsigned tries);
  void SleepAfterProcessQueue();
  void SleepWithEmptyQueue();

  std::atomic<bool> running_{true};
  GThreadPool *pool_ = nullptr;
  QueueLock queue_lock_;
  uint64_t workers_, capacity_, pause_, rest_;
  uint64_t full_drops_ = 0, memory_drops_ = 0, duplicate_drops_ = 0;
  std::deque<Parked> parked_;                    // under the queue lock, in the order parked
  std::unordered_set<std::string> parked_keys_;  // their keys
  std::atomic<uint64_t> sent_{0};
  std::condition_variable sleep_cond_;
  std::mutex sleep_lock_;
  // Workers still in their loop, under sleep_lock_: the destructor's own
  // proof that none touches the object any more.
  uint64_t live_workers_ = 0;
};

class AmscanCore {
 public:
  AmscanCore();
  virtual ~AmscanCore();

  bool ParseArg(const char *args);
  int RecvEvent(_zorq_event *event);
  void StopDeferScan();

  int HandleGlobalConfig(_zorq_event *event);
  int HandleVMConfig(_zorq_event *event);
  void RegisterEvents();
  void SendRealtimeStatus();
  static void SendKernelCachePurgeEvent();

  static bool IsEventInScanCache(_zorq_event *event, const char *path, uint64_t size, uint64_t time);
  static void UpdateScanCacheByEvent(_zorq_event *event, zorq_scan_request *request);
  bool IsMatchContainerProcessImagePath(const char *image) const;
  bool IsMatchContainerStoragePath(const char *path) const;

  static AMScanCacheMap &Cache();

  // Borrows the deferred object: none, or one that stays alive until
  // ReleaseDeferred.
  DeferredScan *AcquireDeferred();
  void ReleaseDeferred();

  uint8_t am_seen_on = 0;
  uint8_t am_enabled = 0;
  uint8_t deferred_running = 0;
  LockMutex core_lock;
  int64_t deferred_scan_enable = -1;
  uint64_t deferred_scan_workers = 1;
  uint64_t deferred_scan_queue_size = 16384;
  uint64_t deferred_scan_pause_interval = 150000;
  uint64_t deferred_scan_rest_interval = 10000;
  int64_t isContainerCheckEnabled = 1;
  std::vector<std::string> containerImg;
  std::vector<std::string> containerStorage;
  zorq_rtscan_config *rt_config = nullptr;
  uint32_t cpu_level = 1;

  bool HasDeferred();

 private:
  void DoScan(_zorq_event *event, zorq_scan_request *request, bool deferrable);
  // d is held by the caller for the whole step.
  void SendToDeferScan(DeferredScan *d, _zorq_event *fwd, _zorq_event *event, zorq_scan_request *request);
  void FileEventPath(_zorq_event *event, bool container, bool deferrable);
  // Whether the file is leased: an open now would wait for the break.
  // Otherwise *held is the file opened (or -1), for the caller to close.
  static bool Leased(const char *path, int *held);
  // Hands the request to the deferred queue when one runs (the publisher
  // is answered "unknown"); false when none does.
  bool DeferIfQueueRuns(_zorq_event *event, zorq_scan_request *request);
  int Metrics(_zorq_event *event);
  // Deletes the deferred object once no request holds it. Core lock held.
  void DropDeferred();
  bool CreateDeferred();

  std::mutex defer_guard_;
  std::condition_variable defer_idle_;
  DeferredScan *deferred_ = nullptr;
  int defer_refs_ = 0;
};

enum { AMSCAN_PLATFORM_LINUX = 1, AMSCAN_PLATFORM_APPLIANCE = 2 };

void SetAction(_zorq_event *event, int action);
int amscan_platform();
bool amscan_local_time(struct tm *out);

// The real-time configuration record builders.
zorq_rtscan_config *AmscanConfigGenerateFromVMConfig(const zorq_vm_config *vm);
zorq_rtscan_filter *AmscanConfigGenerateFilter(const zorq_am_config *am);
char **AmscanConfigCopyStringList(const char *text, int32_t *out_count);
void AmscanConfigFree(zorq_rtscan_config *config);
void AmscanConfigFreeFilter(zorq_rtscan_filter *filter);
void AmscanConfigFreeStringList(char **array, int32_t count);
void AmscanConfigDump(const zorq_rtscan_config *config);

#endif
