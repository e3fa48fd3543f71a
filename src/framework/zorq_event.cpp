// Event records, the dispatch context and its pools, and sending.
#include "zorq_event.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "zorq_log.h"
#include "zorq_record_alloc.h"
#include "zorq_time.h"

extern "C" {
int zorq_thread_pool_mode = 1;
int zorq_thread_pool_mode_ini = 0;
int zorq_sync_process_tp_cnt = 8;
int zorq_sync_file_tp_cnt = 8;
int zorq_async_common_tp_cnt = 16;
int zorq_max_event = 5000;
int zorq_mem_limit = 0x20000000;
uint64_t zorq_started_time_us = 0;
int zorq_fips_mode_on = 0;
int zorq_running_on_zdva = 0;
}

// GLib's queues and pools synchronise through futexes that the thread
// sanitizer does not see; the hand-over of an event is made visible to it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define ZORQ_TSAN_ACQUIRE(p) __tsan_acquire(p)
#define ZORQ_TSAN_RELEASE(p) __tsan_release(p)
#else
#define ZORQ_TSAN_ACQUIRE(p) ((void)(p))
#define ZORQ_TSAN_RELEASE(p) ((void)(p))
#endif

namespace {

_zorq_ctx *g_ctx = nullptr;
std::mutex g_ctx_once;
zorq_event_deliver_func g_deliver = nullptr;

// Read at every send: the context made once, without a call.
_zorq_ctx *ctx_or_abort() {
  _zorq_ctx *ctx = __atomic_load_n(&g_ctx, __ATOMIC_ACQUIRE);
  if (!ctx) ctx = init_zorq_ctx();
  if (!ctx) abort();
  return ctx;
}

void dtor_entry_free(gpointer p) { g_free(p); }

// An exclusive pool starts its threads at once; when the host refuses one,
// GLib hands back the pool with the threads it got and the error. The pool
// is kept: each push starts a missing thread when the host allows it again.
GThreadPool *new_pool(int threads) {
  GError *err = nullptr;
  GThreadPool *pool = g_thread_pool_new(zorq_event_handler, nullptr, threads, TRUE, &err);
  if (err || !pool) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "Create thread pool of %d threads failed: %s", threads, err ? err->message : "");
    if (err) g_error_free(err);
  }
  return pool;
}

// Handling steps of this thread in progress (synchronous sends and pool
// steps, nested ones included): a drain cannot wait for them.
// Read at every send: the initial-exec model spares the lookup a shared
// library's thread-local variables otherwise cost (this library is loaded
// with the program, never opened later).
thread_local int t_handling __attribute__((tls_model("initial-exec"))) = 0;

// Drain epochs, under ctx_mutex: each send counts its handling step in the
// epoch in force when it began, and the step, when it ends, takes itself
// off that same epoch, which travels with it (a local of the synchronous
// send; the lowest bit of the address pushed to a pool). A drain switches
// the epoch and waits for the old one's count to reach 0. Drains run one at
// a time, and one that gave up is finished by the next before it switches,
// so the epoch a drain switches to is always empty. Counted per send, not
// per event, and in 64 bits: one event sent any number of times at once
// leaves the counts exact.
int g_epoch = 0;
int64_t g_epoch_steps[2] = {0, 0};
int g_drain_waiters = 0;
pthread_cond_t g_drained = PTHREAD_COND_INITIALIZER;
std::mutex g_drain_one;

struct HandlingScope {
  HandlingScope() { ++t_handling; }
  ~HandlingScope() { --t_handling; }
};

// A lowered limit takes threads out of an exclusive pool. GLib keeps only a
// couple of such threads for later and ends the rest, so a pool whose limit
// goes up and down at alternate sends would start and end threads all the
// time; room for every thread the mode-1 pools can give up keeps them
// waiting instead, to be taken back when the limit rises.
void keep_lowered_threads() {
  const int room = (ZORQ_POOL_SYNC_MAX - ZORQ_POOL_SYNC_MIN) + (ZORQ_POOL_ASYNC_MAX - ZORQ_POOL_ASYNC_MIN);
  int now = g_thread_pool_get_max_unused_threads();
  if (now >= 0 && now < room) g_thread_pool_set_max_unused_threads(room);
}

}  // namespace

_zorq_event *zorq_event_alloc(size_t payload_size) {
  // Made and freed for every file: see zorq_zeroed_malloc.
  _zorq_event *ev = static_cast<_zorq_event *>(zorq_zeroed_malloc(sizeof(_zorq_event)));
  if (!ev) return nullptr;
  if (sem_init(&ev->sem1.sem, 0, 0) != 0) {
    free(ev);
    return nullptr;
  }
  if (sem_init(&ev->sem2.sem, 0, 0) != 0) {
    sem_destroy(&ev->sem1.sem);
    free(ev);
    return nullptr;
  }
  if (payload_size) {
    ev->data = calloc(1, payload_size);
    if (!ev->data) {
      sem_destroy(&ev->sem2.sem);
      sem_destroy(&ev->sem1.sem);
      free(ev);
      return nullptr;
    }
    ev->data_size = payload_size;
  }
  // Nobody else sees the event yet: a store, not a locked add. Sending it
  // hands it over through the context's mutex or a pool's queue.
  __atomic_store_n(&ev->ref_count, 1, __ATOMIC_RELAXED);
  ev->reserved = 100;
  return ev;
}

void zorq_event_retain(_zorq_event *event) { __atomic_add_fetch(&event->ref_count, 1, __ATOMIC_SEQ_CST); }

int zorq_event_release(_zorq_event *event) {
  if (__atomic_sub_fetch(&event->ref_count, 1, __ATOMIC_SEQ_CST) != 0) return 1;
  if (event->data) (event->data_free ? event->data_free : free)(event->data);
  if (event->result) (event->result_free ? event->result_free : free)(event->result);
  sem_destroy(&event->sem1.sem);
  sem_destroy(&event->sem2.sem);
  free(event);
  return 0;
}

_zorq_ctx *init_zorq_ctx() {
  std::lock_guard<std::mutex> once(g_ctx_once);
  // The daemon creates it once; a second call hands out the same context.
  if (g_ctx) return g_ctx;
  _zorq_ctx *ctx = static_cast<_zorq_ctx *>(calloc(1, sizeof(_zorq_ctx)));
  if (!ctx) return nullptr;
  if (pthread_mutex_init(&ctx->ctx_mutex, nullptr) != 0) {
    free(ctx);
    return nullptr;
  }
  if (pthread_mutex_init(&ctx->dtor_mutex, nullptr) != 0) {
    pthread_mutex_destroy(&ctx->ctx_mutex);
    free(ctx);
    return nullptr;
  }
  if (pthread_mutex_init(&ctx->hold_mutex, nullptr) != 0) {
    pthread_mutex_destroy(&ctx->dtor_mutex);
    pthread_mutex_destroy(&ctx->ctx_mutex);
    free(ctx);
    return nullptr;
  }
  if (pthread_cond_init(&ctx->hold_cond, nullptr) != 0) {
    pthread_mutex_destroy(&ctx->hold_mutex);
    pthread_mutex_destroy(&ctx->dtor_mutex);
    pthread_mutex_destroy(&ctx->ctx_mutex);
    free(ctx);
    return nullptr;
  }
  ctx->processing = 1;
  if (zorq_thread_pool_mode == 1) {
    keep_lowered_threads();
    ctx->pool_sync = new_pool(ZORQ_POOL_SYNC_MIN);
    ctx->pool_async = new_pool(ZORQ_POOL_ASYNC_MIN);
  } else {
    // Also when the sizes were set other than through the daemon's options.
    zorq_sync_process_tp_cnt = zorq_pool_size_check("zorq_sync_process_tp_cnt", zorq_sync_process_tp_cnt);
    zorq_sync_file_tp_cnt = zorq_pool_size_check("zorq_sync_file_tp_cnt", zorq_sync_file_tp_cnt);
    zorq_async_common_tp_cnt = zorq_pool_size_check("zorq_async_common_tp_cnt", zorq_async_common_tp_cnt);
    ctx->pool_sync_process = new_pool(zorq_sync_process_tp_cnt);
    ctx->pool_sync_file = new_pool(zorq_sync_file_tp_cnt);
    ctx->pool_async_common = new_pool(zorq_async_common_tp_cnt);
  }
  ctx->pool_single = new_pool(1);
  ctx->main_queue = g_async_queue_new();
  ctx->seq = 0;
  ctx->dtor_table = g_hash_table_new_full(g_int_hash, g_int_equal, dtor_entry_free, dtor_entry_free);
  __atomic_store_n(&g_ctx, ctx, __ATOMIC_RELEASE);
  return ctx;
}

_zorq_ctx *get_zorq_ctx() {
  _zorq_ctx *ctx = __atomic_load_n(&g_ctx, __ATOMIC_ACQUIRE);
  return ctx ? ctx : init_zorq_ctx();
}

// processing changes under hold_mutex and is also read without it (the
// handling step's fast path), so it is stored atomically.
int zorq_event_thread_stop() {
  _zorq_ctx *ctx = ctx_or_abort();
  pthread_mutex_lock(&ctx->hold_mutex);
  __atomic_store_n(&ctx->processing, 0, __ATOMIC_SEQ_CST);
  pthread_mutex_unlock(&ctx->hold_mutex);
  return 0;
}

int zorq_event_thread_resume() {
  _zorq_ctx *ctx = ctx_or_abort();
  pthread_mutex_lock(&ctx->hold_mutex);
  __atomic_store_n(&ctx->processing, 1, __ATOMIC_SEQ_CST);
  pthread_cond_broadcast(&ctx->hold_cond);
  pthread_mutex_unlock(&ctx->hold_mutex);
  return 0;
}

zorq_pool_kind zorq_event_route(int mode, uint32_t flags) {
  if (mode == 1) {
    if (flags & ZORQ_EVENT_FLAG_SINGLE) return ZORQ_POOL_SINGLE;
    if (flags & ZORQ_EVENT_FLAG_ASYNC) return ZORQ_POOL_ASYNC;
    return ZORQ_POOL_SYNC;
  }
  switch (flags & 0x3C) {
    case ZORQ_EVENT_FLAG_SYNC_PROCESS: return ZORQ_POOL_SYNC_PROCESS;
    case ZORQ_EVENT_FLAG_SYNC_FILE: return ZORQ_POOL_SYNC_FILE;
    case ZORQ_EVENT_FLAG_ASYNC: return ZORQ_POOL_ASYNC_COMMON;
    default: return ZORQ_POOL_SINGLE;
  }
}

zorq_pool_stat *zorq_event_stat_for(_zorq_ctx *ctx, int mode, uint32_t flags) {
  if (mode == 1) {
    // Counted by flag, not by the pool it ran in: 0x4 with 0x8 shows as async.
    if (flags & ZORQ_EVENT_FLAG_ASYNC) return &ctx->stat_async;
    if (flags & ZORQ_EVENT_FLAG_SINGLE) return &ctx->stat_single;
    return &ctx->stat_sync;
  }
  switch (flags & 0x3C) {
    case ZORQ_EVENT_FLAG_SYNC_PROCESS: return &ctx->stat_sync_process;
    case ZORQ_EVENT_FLAG_SYNC_FILE: return &ctx->stat_sync_file;
    case ZORQ_EVENT_FLAG_ASYNC: return &ctx->stat_async_common;
    default: return &ctx->stat_single;
  }
}

uint64_t zorq_event_wait_us(uint64_t send_ns, uint64_t handle_ns) {
  // Wall-clock stamps: a clock stepped back would otherwise wrap to a huge wait.
  return handle_ns > send_ns ? ZORQTimeNsToUs(handle_ns - send_ns) : 0;
}

int zorq_thread_pool_adjust(GThreadPool *pool, int min, int max) {
  if (!pool) return 0;
  int n = g_thread_pool_get_max_threads(pool);
  if (g_thread_pool_unprocessed(pool) > 0) {
    if (n >= max) return 3;
    int want = n + ZORQ_POOL_STEP < max ? n + ZORQ_POOL_STEP : max;
    g_thread_pool_set_max_threads(pool, want, nullptr);
    return 1;
  }
  if (n <= min) return 0;
  int want = n - ZORQ_POOL_STEP > min ? n - ZORQ_POOL_STEP : min;
  g_thread_pool_set_max_threads(pool, want, nullptr);
  return 2;
}

namespace {

// The send's drain epoch.
int begin_send(_zorq_ctx *ctx, _zorq_event *event, int32_t *inflight_now) {
  event->send_ns = ZORQTimeGetTimeStampNS();
  zorq_event_retain(event);
  pthread_mutex_lock(&ctx->ctx_mutex);
  ctx->inflight += 1;
  ctx->seq = static_cast<uint16_t>(ctx->seq + 1);
  event->seq = ctx->seq;
  const int epoch = g_epoch;
  g_epoch_steps[epoch] += 1;
  *inflight_now = ctx->inflight;
  pthread_mutex_unlock(&ctx->ctx_mutex);
  return epoch;
}

// What a pool carries for one send: the event's address (an event is at
// least 2-aligned, zorq_event_record.h) with the send's epoch in bit 0.
gpointer pool_item(_zorq_event *event, int epoch) {
  return reinterpret_cast<gpointer>(reinterpret_cast<uintptr_t>(event) | static_cast<uintptr_t>(epoch & 1));
}

// After the step's release: its destructors have run.
void end_inflight(_zorq_ctx *ctx, int epoch) {
  pthread_mutex_lock(&ctx->ctx_mutex);
  ctx->inflight -= 1;
  g_epoch_steps[epoch] -= 1;
  if (g_epoch_steps[epoch] == 0 && g_drain_waiters > 0) pthread_cond_broadcast(&g_drained);
  pthread_mutex_unlock(&ctx->ctx_mutex);
}

void handle_event(_zorq_ctx *ctx, _zorq_event *event, uint64_t handle_ns, int epoch);

}  // namespace

int send_zorq_event_sync(_zorq_event *event) {
  _zorq_ctx *ctx = ctx_or_abort();
  event->is_sync = 1;
  int32_t now;
  HandlingScope in_step;
  const int epoch = begin_send(ctx, event, &now);
  // Handling begins in the sender's thread the moment the send is
  // recorded: the stamp of sending is also the stamp of handling.
  handle_event(ctx, event, event->send_ns, epoch);
  return 0;
}

int send_zorq_event_async(_zorq_event *event) {
  _zorq_ctx *ctx = ctx_or_abort();
  event->is_sync = 0;
  int32_t now;
  const int epoch = begin_send(ctx, event, &now);
  if (zorq_max_event != 0 && now > zorq_max_event && (event->flags & ZORQ_EVENT_FLAG_DROPPABLE)) {
    zorq_event_release(event);
    end_inflight(ctx, epoch);
    zorq_atomic_increment_32(&ctx->dropped);
    return 0;
  }
  GThreadPool *pool = nullptr;
  switch (zorq_event_route(zorq_thread_pool_mode, event->flags)) {
    case ZORQ_POOL_SYNC:
      pool = ctx->pool_sync;
      zorq_thread_pool_adjust(pool, ZORQ_POOL_SYNC_MIN, ZORQ_POOL_SYNC_MAX);
      break;
    case ZORQ_POOL_ASYNC:
      pool = ctx->pool_async;
      zorq_thread_pool_adjust(pool, ZORQ_POOL_ASYNC_MIN, ZORQ_POOL_ASYNC_MAX);
      break;
    case ZORQ_POOL_SINGLE: pool = ctx->pool_single; break;
    case ZORQ_POOL_SYNC_PROCESS: pool = ctx->pool_sync_process; break;
    case ZORQ_POOL_SYNC_FILE: pool = ctx->pool_sync_file; break;
    case ZORQ_POOL_ASYNC_COMMON: pool = ctx->pool_async_common; break;
  }
  // The mode changed after the pools were made: the single-thread pool exists in both.
  if (!pool) pool = ctx->pool_single;
  ZORQ_TSAN_RELEASE(event);
  g_thread_pool_push(pool, pool_item(event, epoch), nullptr);
  return 0;
}

void zorq_event_handler(void *p, void * /*user_data*/) {
  const uintptr_t item = reinterpret_cast<uintptr_t>(p);
  _zorq_event *event = reinterpret_cast<_zorq_event *>(item & ~static_cast<uintptr_t>(1));
  ZORQ_TSAN_ACQUIRE(event);
  _zorq_ctx *ctx = ctx_or_abort();
  HandlingScope in_step;
  handle_event(ctx, event, ZORQTimeGetTimeStampNS(), static_cast<int>(item & 1));
}

namespace {

// Waits on g_drained until cond holds or the deadline passes (none: no
// limit); false on the deadline. ctx_mutex is held.
template <typename Cond>
bool wait_drained(_zorq_ctx *ctx, const struct timespec *deadline, Cond cond, const std::atomic<bool> *cancel) {
  while (!cond()) {
    if (cancel && cancel->load()) return false;
    if (!deadline) {
      pthread_cond_wait(&g_drained, &ctx->ctx_mutex);
    } else if (pthread_cond_timedwait(&g_drained, &ctx->ctx_mutex, deadline) == ETIMEDOUT) {
      return cond();
    }
  }
  return true;
}

}  // namespace

bool zorq_event_drain(int timeout_ms) { return zorq_event_drain_unless(timeout_ms, nullptr); }

void zorq_event_drain_wake() {
  _zorq_ctx *ctx = __atomic_load_n(&g_ctx, __ATOMIC_ACQUIRE);
  if (!ctx) return;
  // Under the mutex: a drain tests its flag under it before it sleeps.
  pthread_mutex_lock(&ctx->ctx_mutex);
  pthread_cond_broadcast(&g_drained);
  pthread_mutex_unlock(&ctx->ctx_mutex);
}

bool zorq_event_drain_unless(int timeout_ms, const std::atomic<bool> *cancel) {
  _zorq_ctx *ctx = __atomic_load_n(&g_ctx, __ATOMIC_ACQUIRE);
  if (!ctx) return true;
  if (t_handling > 0) return false;
  if (__atomic_load_n(&ctx->processing, __ATOMIC_SEQ_CST) == 0) return false;
  struct timespec until;
  const struct timespec *deadline = nullptr;
  if (timeout_ms >= 0) {
    // The condition's clock is the wall clock: a step of the clock only
    // makes this wait shorter or longer, never wrong.
    ZORQTimeUpdateAddAbsTimeWithUs(until, ZORQTimeMsToUs(static_cast<u64>(timeout_ms)));
    deadline = &until;
  }
  std::lock_guard<std::mutex> one(g_drain_one);
  pthread_mutex_lock(&ctx->ctx_mutex);
  ++g_drain_waiters;
  // A drain that gave up left its epoch unfinished: it ends first, so that
  // the epoch switched to below is empty.
  const int other = g_epoch ^ 1;
  bool ok = wait_drained(
      ctx, deadline, [other] { return g_epoch_steps[other] == 0; }, cancel);
  int64_t pending = 0;
  int old = g_epoch;
  if (ok) {
    g_epoch ^= 1;
    pending = g_epoch_steps[old];
  }
  pthread_mutex_unlock(&ctx->ctx_mutex);
  if (pending > 0) ZORQ_LOG(ZORQ_LOG_NOTICE, "Wait for %lld events in flight to be released", (long long)pending);
  pthread_mutex_lock(&ctx->ctx_mutex);
  if (ok)
    ok = wait_drained(
        ctx, deadline, [old] { return g_epoch_steps[old] == 0; }, cancel);
  --g_drain_waiters;
  pthread_mutex_unlock(&ctx->ctx_mutex);
  return ok;
}

bool zorq_event_idle() {
  _zorq_ctx *ctx = __atomic_load_n(&g_ctx, __ATOMIC_ACQUIRE);
  if (!ctx) return true;
  if (t_handling > 0) return false;
  pthread_mutex_lock(&ctx->ctx_mutex);
  bool idle = ctx->inflight == 0;
  pthread_mutex_unlock(&ctx->ctx_mutex);
  return idle;
}

int zorq_pool_size_check(const char *key, int size) {
  // A pool without threads would hold its events for ever.
  if (size < 1) {
    ZORQ_LOG(ZORQ_LOG_WARN, "%s set too low or out of bounds, has been reset to the minimum thread count 1", key);
    return 1;
  }
  if (size > ZORQ_POOL_SIZE_MAX) {
    ZORQ_LOG(ZORQ_LOG_WARN, "%s set too high, has been reset to the maximum thread count %d", key, ZORQ_POOL_SIZE_MAX);
    return ZORQ_POOL_SIZE_MAX;
  }
  return size;
}

namespace {

void handle_event(_zorq_ctx *ctx, _zorq_event *event, uint64_t handle_ns, int epoch) {
  event->handle_ns = handle_ns;
  if (event->is_sync == 0) {
    zorq_pool_stat *st = zorq_event_stat_for(ctx, zorq_thread_pool_mode, event->flags);
    zorq_atomic_add_64(&st->wait_us, static_cast<long>(zorq_event_wait_us(event->send_ns, event->handle_ns)));
    zorq_atomic_increment_64(&st->count);
  }

  // Released, as nearly always: the flag says so without the mutex. A send
  // that finds it held waits as before, testing it under the mutex.
  if (__atomic_load_n(&ctx->processing, __ATOMIC_SEQ_CST) == 0) {
    pthread_mutex_lock(&ctx->hold_mutex);
    while (__atomic_load_n(&ctx->processing, __ATOMIC_SEQ_CST) == 0)
      pthread_cond_wait(&ctx->hold_cond, &ctx->hold_mutex);
    pthread_mutex_unlock(&ctx->hold_mutex);
  }

  if (event->dest_id == ZORQ_MODULE_ID_MAIN) {
    zorq_event_retain(event);
    ZORQ_TSAN_RELEASE(event);
    g_async_queue_push(ctx->main_queue, event);
  }

  void *out_result = nullptr;
  size_t out_size = 0;
  zorq_event_deliver_func deliver = __atomic_load_n(&g_deliver, __ATOMIC_ACQUIRE);
  if (deliver) deliver(event, &out_result, &out_size);
  // A pre-attached result wins and what the module reported is ignored: it
  // stays the module's (it may be static or still in use there).
  if (!event->result) {
    event->result = out_result;
    event->result_size = out_size;
  }

  zorq_event_release(event);
  end_inflight(ctx, epoch);
}

}  // namespace

void zorq_event_set_deliver(zorq_event_deliver_func deliver) {
  __atomic_store_n(&g_deliver, deliver, __ATOMIC_RELEASE);
}

int set_zorq_event_destructor(uint32_t event_id, zorq_free_func data_free, zorq_free_func result_free) {
  _zorq_ctx *ctx = ctx_or_abort();
  int rc = 0;
  pthread_mutex_lock(&ctx->dtor_mutex);
  auto *entry = static_cast<zorq_event_destructor_t *>(g_hash_table_lookup(ctx->dtor_table, &event_id));
  if (!entry) {
    entry = static_cast<zorq_event_destructor_t *>(g_try_malloc0(sizeof(*entry)));
    auto *key = static_cast<uint32_t *>(g_try_malloc(sizeof(uint32_t)));
    if (!entry || !key) {
      g_free(entry);
      g_free(key);
      rc = -1;
    } else {
      entry->event_id = event_id;
      *key = event_id;
      g_hash_table_insert(ctx->dtor_table, key, entry);
    }
  }
  if (entry && rc == 0) {
    if (data_free) entry->data_free = data_free;
    if (result_free) entry->result_free = result_free;
  }
  pthread_mutex_unlock(&ctx->dtor_mutex);
  return rc;
}

zorq_event_destructor_t *get_zorq_event_destructor(uint32_t event_id) {
  _zorq_ctx *ctx = ctx_or_abort();
  pthread_mutex_lock(&ctx->dtor_mutex);
  auto *entry = static_cast<zorq_event_destructor_t *>(g_hash_table_lookup(ctx->dtor_table, &event_id));
  pthread_mutex_unlock(&ctx->dtor_mutex);
  return entry;
}

int clear_zorq_event_destructor(uint32_t event_id) {
  _zorq_ctx *ctx = ctx_or_abort();
  pthread_mutex_lock(&ctx->dtor_mutex);
  g_hash_table_remove(ctx->dtor_table, &event_id);
  pthread_mutex_unlock(&ctx->dtor_mutex);
  return 0;
}

_zorq_event *zorq_event_main_queue_pop(uint64_t timeout_us) {
  _zorq_ctx *ctx = ctx_or_abort();
  auto *ev = static_cast<_zorq_event *>(g_async_queue_timeout_pop(ctx->main_queue, timeout_us));
  if (ev) ZORQ_TSAN_ACQUIRE(ev);
  return ev;
}
