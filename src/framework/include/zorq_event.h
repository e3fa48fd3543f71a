// Events between modules: allocation and reference counting, the process's
// dispatch context with its thread pools and main queue, synchronous and
// asynchronous sending, the thread-pool mode and a few helpers of the same
// unit (GUID text, quoted command lines).
#ifndef ZORQ_EVENT_H
#define ZORQ_EVENT_H

#include <glib.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "zorq_event_record.h"

typedef uint32_t ZORQ_MODULE_ID;
typedef uint32_t ZORQ_EVENT_ID;

// Handled count and sum of waits (microseconds) of one pool; atomic.
struct zorq_pool_stat {
  volatile long count;
  volatile long wait_us;
};

// One entry of the destructor table (24 bytes).
struct zorq_event_destructor_t {
  uint32_t event_id;
  zorq_free_func data_free;
  zorq_free_func result_free;
};

struct _zorq_ctx {
  uint32_t processing;  // 1 released, 0 held
  pthread_mutex_t hold_mutex;
  pthread_cond_t hold_cond;
  GThreadPool *pool_sync;    // mode 1
  GThreadPool *pool_async;   // mode 1
  GThreadPool *pool_single;  // both modes
  GAsyncQueue *main_queue;   // events to the daemon core, each with its own reference
  uint16_t seq;
  pthread_mutex_t ctx_mutex;  // guards seq and inflight
  GHashTable *dtor_table;
  pthread_mutex_t dtor_mutex;
  int32_t inflight;
  volatile int dropped;
  zorq_pool_stat stat_async;
  zorq_pool_stat stat_sync;
  zorq_pool_stat stat_single;
  zorq_pool_stat stat_async_common;
  zorq_pool_stat stat_sync_process;
  zorq_pool_stat stat_sync_file;
  GThreadPool *pool_sync_process;  // mode 2
  GThreadPool *pool_sync_file;     // mode 2
  GThreadPool *pool_async_common;  // mode 2
};

// Least and greatest threads of the mode-1 pools, and their growth step.
enum {
  ZORQ_POOL_SYNC_MIN = 8,
  ZORQ_POOL_SYNC_MAX = 64,
  ZORQ_POOL_ASYNC_MIN = 8,
  ZORQ_POOL_ASYNC_MAX = 32,
  ZORQ_POOL_STEP = 8,
  // Greatest thread count of a mode-2 pool: each pool starts all its
  // threads at once, so a larger count would take the host's thread ids.
  ZORQ_POOL_SIZE_MAX = 256,
};

// The pool an asynchronous event goes to.
enum zorq_pool_kind {
  ZORQ_POOL_SYNC = 0,
  ZORQ_POOL_ASYNC,
  ZORQ_POOL_SINGLE,
  ZORQ_POOL_SYNC_PROCESS,
  ZORQ_POOL_SYNC_FILE,
  ZORQ_POOL_ASYNC_COMMON,
};

extern "C" {

// Framework settings; the daemon sets them from its options and ini file.
extern int zorq_thread_pool_mode;      // 1 or 2
extern int zorq_thread_pool_mode_ini;  // forced by the daemon's option string; 0 none
extern int zorq_sync_process_tp_cnt;
extern int zorq_sync_file_tp_cnt;
extern int zorq_async_common_tp_cnt;
extern int zorq_max_event;  // in-flight limit for droppable events; 0 = no limit
extern int zorq_mem_limit;
extern uint64_t zorq_started_time_us;
extern int zorq_fips_mode_on;
extern int zorq_running_on_zdva;

_zorq_event *zorq_event_alloc(size_t payload_size);
void zorq_event_retain(_zorq_event *event);
// 0 when this was the last reference and the event is freed, else 1.
int zorq_event_release(_zorq_event *event);

// Both return 0, also for a dropped or undelivered event.
int send_zorq_event_sync(_zorq_event *event);
int send_zorq_event_async(_zorq_event *event);
void zorq_event_handler(void *event, void *user_data);

// The last step of handling: where the bus hands every event. The module
// manager registers itself when it is built; with none, events go nowhere.
typedef int (*zorq_event_deliver_func)(_zorq_event *event, void **out_result, size_t *out_size);
void zorq_event_set_deliver(zorq_event_deliver_func deliver);

_zorq_ctx *init_zorq_ctx();
_zorq_ctx *get_zorq_ctx();
int zorq_event_thread_stop();
int zorq_event_thread_resume();

int set_zorq_event_destructor(uint32_t event_id, zorq_free_func data_free, zorq_free_func result_free);
zorq_event_destructor_t *get_zorq_event_destructor(uint32_t event_id);
int clear_zorq_event_destructor(uint32_t event_id);

// Waits until every handling step begun before the call has ended, so that
// every event queued or being handled then is released (its destructors
// have run); at most timeout_ms (a negative one: no limit). False when the
// time ran out, and at once when the caller is inside a handling step (its
// own pool may hold the rest behind it) or handling is held. Steps begun
// during the wait are not waited for.
bool zorq_event_drain(int timeout_ms);
// The same, ending (false) also as soon as *cancel is set and
// zorq_event_drain_wake is called: a wait that the stop cuts short.
bool zorq_event_drain_unless(int timeout_ms, const std::atomic<bool> *cancel);
// Wakes every drain, so that one whose cancel flag is set ends.
void zorq_event_drain_wake();
// True when no handling step is in progress anywhere (so none is queued
// either) and the caller is in none: what a drain would find at once.
bool zorq_event_idle();

// A pool size within 1..ZORQ_POOL_SIZE_MAX, with a warning naming the key
// when the value had to be changed.
int zorq_pool_size_check(const char *key, int size);

// 0 nothing changed, 1 grown, 2 shrunk, 3 at its greatest with work queued.
int zorq_thread_pool_adjust(GThreadPool *pool, int min, int max);

bool zorq_thread_pool_mode_valid(int mode);
bool zorq_thread_pool_mode_set(int mode);
bool zorq_thread_pool_mode_changed(int mode);
bool zorq_event_source_mode_valid(int mode);
void zorq_thread_pool_mode_set_default();
// The mode kept in "./amgblcfg.xml"; 0 when there is none.
int zorq_thread_pool_mode_get_from_config();

// Pops the main queue (what the daemon's main loop consumes); none after
// timeout_us. The caller owns the queue's reference of the event.
_zorq_event *zorq_event_main_queue_pop(uint64_t timeout_us);

char *zorq_gen_guid();
int zorq_gen_cmdline(char *buf, size_t size, const char *dir, const char *name, const char *const *args,
                     const char *extra);
int escape_snprintf(char *buf, size_t size, const char *text);
}

// One way to send. Each helper allocates the event, fills it, sends it and
// releases the sender's reference; the name says who owns the payload. sync
// returns after the destination handled the event; else it is queued. With
// result given (synchronous sends only), the result the destination attached
// passes to the caller, who frees it with result->free. ZORQ_SEND_OK when
// sent (the send itself always reports 0, also for an event nobody takes),
// ZORQ_SEND_NO_EVENT when no event could be allocated; no other failure
// ever gives that value, so a caller can say which one it met.
enum { ZORQ_SEND_OK = 0, ZORQ_SEND_NO_EVENT = -1 };

// What a synchronous send hands back; all none when there was no result.
struct zorq_event_result {
  void *data;
  size_t size;
  zorq_free_func free;  // never none when data is set
};

// An event without payload.
int zorq_send_no_payload(uint32_t dest_id, uint32_t src_id, uint32_t event_id, uint32_t flags, bool sync,
                         zorq_event_result *result = nullptr);
// payload is lent for one synchronous send (it may live on the caller's
// stack): the event is detached from it before its release and never frees
// it. A destination that keeps the event beyond its handling must copy it.
int zorq_send_lent_payload(uint32_t dest_id, uint32_t src_id, uint32_t event_id, uint32_t flags, void *payload,
                           size_t size, zorq_event_result *result = nullptr);
// payload passes to the event, also when the send fails: payload_free (none
// means free()) runs at the event's last release.
int zorq_send_owned_payload(uint32_t dest_id, uint32_t src_id, uint32_t event_id, uint32_t flags, void *payload,
                            size_t size, zorq_free_func payload_free, bool sync, zorq_event_result *result = nullptr);

// The pool an asynchronous event with these flags goes to in this mode.
zorq_pool_kind zorq_event_route(int mode, uint32_t flags);
// The statistics an asynchronous event with these flags is counted under.
zorq_pool_stat *zorq_event_stat_for(_zorq_ctx *ctx, int mode, uint32_t flags);
// Whole microseconds between two wall-clock stamps; 0 when the clock went back.
uint64_t zorq_event_wait_us(uint64_t send_ns, uint64_t handle_ns);

#endif
