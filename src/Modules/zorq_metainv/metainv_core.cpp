// The metadata inventory module (0x419000): answers the metadata client's
// file and name queries through the inventory engine and its credential
// cache, keeps the hash size limit and reports the engine's counters.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>

#include "metainv_core.h"
#include "zdinveng.h"
#include "zorq_arg_number.h"
#include "zorq_config.h"
#include "zorq_dispatch.h"
#include "zorq_event.h"
#include "zorq_log.h"
#include "zorq_module_ops.h"
#include "zorq_module_table.h"
#include "zorq_option_pairs.h"
#include "zorq_time.h"

// Read by the inventory engine at its initialisation.
extern "C" {
// parse_arg sets both values, so Init has to call it before zdinv_init.
__attribute__((visibility("default"))) uint32_t process_info_table_enable_from_parse = 1;
__attribute__((visibility("default"))) uint32_t process_info_table_debug = 0;
}

namespace {

// In bytes: 128 * 1048576, that is 128 MiB.
constexpr uint64_t kDefaultHashLimit = 134217728;
// A VM configuration that claims more entries than this has no qualifying index at all, so
// OnVmConfig ends at the default limit.
constexpr int kMaxAmConfigs = 1024;

// Module settings, one set per process.
uint32_t procinfo_table_enable = 1;
uint32_t procinfo_table_capacity = 20000;
char procfs_path[1024] = "/proc";

void parse_arg(const char *args) {
  // Each init starts from the defaults: what one argument string leaves out
  // does not come from the last.
  procinfo_table_enable = process_info_table_enable_from_parse = 1;
  procinfo_table_capacity = 20000;
  process_info_table_debug = 0;
  snprintf(procfs_path, sizeof(procfs_path), "%s", "/proc");
  // A null argument string is read as an empty one and leaves the defaults. Unknown keys are
  // ignored, and a key given again overwrites its earlier value.
  zorq_for_each_option_pair(args ? args : "", [](const std::string &key, const std::string &text) {
    const char *name = key.c_str(), *value = text.c_str();
    if (!strcmp(name, "procinfo_table_enable")) {
      // The module's own value and the one exported to the engine are set together so that they
      // cannot differ.
      procinfo_table_enable = process_info_table_enable_from_parse = zorq_arg_unsigned32(value);
    } else if (!strcmp(name, "procinfo_table_capacity")) {
      procinfo_table_capacity = zorq_arg_unsigned32(value);
    } else if (!strcmp(name, "procfs_path")) {
      // A path over 1023 characters is cut to fit the buffer and stays terminated.
      snprintf(procfs_path, sizeof(procfs_path), "%s", value);
    } else if (!strcmp(name, "debug")) {
      process_info_table_debug = zorq_arg_unsigned32(value);
    }
  });
  ZORQ_LOG(ZORQ_LOG_NOTICE, "procinfo_table_enable=%d", (int)procinfo_table_enable);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "procinfo_table_capacity=%d", (int)procinfo_table_capacity);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "procfs_path=%s", procfs_path);
}

// Engine levels 0 to 4 index the map, so 1 becomes ZORQ_LOG_ERR. Anything outside, such as -1 or
// 7, is logged as debug instead of reading past the array.
int level_of(int engine_level) {
  static const int map[] = {ZORQ_LOG_CRIT, ZORQ_LOG_ERR, ZORQ_LOG_WARN, ZORQ_LOG_INFO, ZORQ_LOG_DEBUG};
  return engine_level >= 0 && engine_level < 5 ? map[engine_level] : ZORQ_LOG_DEBUG;
}

extern "C" void ZDInvLogCallback(int level, unsigned int line, const char *function, const char *file,
                                 const char *message) {
  int l = level_of(level);
  // Null strings are replaced by empty ones because printf-style %s must not be given a null
  // pointer.
  ZORQ_LOG(l, "[ZDINVENG] %s | %s:%u:%s", message ? message : "", file ? file : "", line, function ? function : "");
}

// Static storage keeps the record valid after Init returns, whether or not the engine holds on to
// its address.
const zdinv_init_record kEngineRecord = {HashHelper, FileTypeHelper, ~0ull};

// The configuration at index, when the index qualifies and it exists.
const zorq_am_config *config_at(const zorq_vm_config *vm, int index, bool *qualifies) {
  *qualifies = vm->n_am_config >= 0 && vm->n_am_config <= kMaxAmConfigs && index >= 0 && index < vm->n_am_config;
  // *qualifies speaks of the index alone. With 3 configurations, index 3 does not qualify; index 2
  // does, even when am_configs or its entry is null and the result is nullptr. OnVmConfig relies
  // on telling these two cases apart.
  if (!*qualifies || !vm->am_configs) return nullptr;
  return vm->am_configs[index];
}

// The cast comes before the multiplication so that the product is formed in 64 bits: 4096 MB gives
// 4294967296, one more than 32 bits can hold.
uint64_t limit_of(const zorq_am_config *c) {
  // 0 means never set: the default stays.
  return c->maxHashFileSizeMB ? static_cast<uint64_t>(c->maxHashFileSizeMB) * 1048576ull : kDefaultHashLimit;
}

// The h_ functions adapt the table's plain function pointers to member calls. The cast holds
// because ReceiveEvent passes its own this as the table's handle.
int h_query(void *h, _zorq_event *ev, void **, size_t *) { return static_cast<MetaInvCore *>(h)->OnQuery(ev); }
int h_credential(void *h, _zorq_event *ev, void **, size_t *) {
  return static_cast<MetaInvCore *>(h)->OnCredential(ev);
}
int h_vm_config(void *h, _zorq_event *ev, void **, size_t *) { return static_cast<MetaInvCore *>(h)->OnVmConfig(ev); }
int h_metrics(void *h, _zorq_event *ev, void **, size_t *) { return static_cast<MetaInvCore *>(h)->OnMetrics(ev); }
// Takes known events that need no work here, so that they do not reach h_other and its warning.
int h_nothing(void *, _zorq_event *, void **, size_t *) { return 0; }
int h_other(void *, _zorq_event *ev, void **, size_t *) {
  ZORQ_LOG(ZORQ_LOG_WARN, "[METAINV] Unsupported event: %x", ev->event_id);
  return 0;
}

// The table is passed around without a length, so the row with id 0 and a null handler must stay
// last.
const zorq_module_event_row kEvents[] = {
    {ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, h_nothing, ZORQ_PAYLOAD_NONE, 0, true, 2, 0},
    {ZORQ_EVENT_DISPATCHER_VM_CONFIG, h_vm_config, ZORQ_PAYLOAD_NONE, 0, true, 2, 0},
    {ZORQ_EVENT_DISPATCHER_GET_METRICS, h_metrics, ZORQ_PAYLOAD_NONE, 0, true, 2, 0},
    {ZORQ_EVENT_METAINV_QUERY, h_query, ZORQ_PAYLOAD_SIZE, sizeof(zorq_metainv_query), false, 0, 0},
    {ZORQ_EVENT_METAINV_QUERY_CREDENTIAL, h_credential, ZORQ_PAYLOAD_POINTER, 0, false, 0, 0},
    {0x119102, h_nothing, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {0x119104, h_nothing, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {0x119108, h_nothing, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {0x34B003, h_nothing, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {0x34B004, h_nothing, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {0x34B005, h_nothing, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_METAINV_QUERY_PROCESS, h_nothing, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {0x419004, h_nothing, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_METAINV_QUERY_PROCESS_TABLE, h_nothing, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {0, nullptr, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
};

}  // namespace

// Runs under the core lock and does nothing on a core that is already active: the new arguments
// are then not even parsed. If the engine fails to start, state_ is not set to 1, so ReceiveEvent
// keeps refusing events.
int MetaInvCore::Init(const char *args) {
  ScopeLock l(&lock_);
  if (state_ == 1) {
    ZORQ_LOG(ZORQ_LOG_WARN, "[METAINV] Metainv has initialized");
    return 0;
  }
  if (args && strlen(args) > 511) ZORQ_LOG(ZORQ_LOG_WARN, "[METAINV] Argument string cut at 511 characters");
  parse_arg(args);
  // Registered before zdinv_init so that messages from the engine's own start reach the log too.
  zdinv_register_log_cb(ZDInvLogCallback);
  int rc = zdinv_init(&kEngineRecord);
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[METAINV] Engine initialized failed: rc=%d", rc);
    return -1;
  }
  ZORQ_LOG(ZORQ_LOG_NOTICE, "[METAINV] Engine initialized successfully");
  cache_.Init();
  active_calls_ = 0;
  // Set last: ReceiveEvent lets events in on this value, and by then the engine and the cache are
  // both up.
  state_ = 1;
  return 0;
}

// May be called twice, by metainv_notify_stop and then by metainv_stop; the second call finds
// state_ at 0 and returns at once.
int MetaInvCore::Stop() {
  ScopeLock l(&lock_);
  if (state_ != 1) {
    ZORQ_LOG(ZORQ_LOG_WARN, "[METAINV] Metainv has stopped");
    return 0;
  }
  // ReceiveEvent tests state_ and counts itself in under this same lock, so from here on
  // active_calls_ can only fall.
  state_ = 0;
  // Handlers never take the core lock once counted in, so they can leave
  // while it is held here; one that does not leave within a second is left
  // behind rather than let the stop hang.
  timespec deadline;
  // The monotonic clock is not moved by changes of the wall clock, which could otherwise stretch
  // or cut short the wait.
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // Ten tries of 100 ms make up the one second. The count is read before each sleep, so a core
  // with no handler inside stops without sleeping.
  for (int retry = 0; retry < 10; ++retry) {
    int n = zorq_atomic_read_32(&active_calls_);
    if (n == 0) {
      ZORQ_LOG(ZORQ_LOG_WARN, "[METAINV] All threads leaves successfully, retry=%d", retry);
      break;
    }
    ZORQ_LOG(ZORQ_LOG_DEBUG, "[METAINV] Waiting for threads(%d) to leave, retry=%d", n, retry);
    // Each try ends 100 ms after the last one: an interrupted sleep
    // resumes towards the same moment.
    ZORQTimeAddUs(deadline, deadline, 100000);
    ZORQTimeSleepUntilMonotonic(deadline);
    if (retry == 9)
      ZORQ_LOG(ZORQ_LOG_ERR, "[METAINV] Forced to stop, still %d working threads", zorq_atomic_read_32(&active_calls_));
  }
  // Torn down after the wait because OnCredential uses the cache and OnQuery the engine. The
  // metrics are dumped while the engine is still initialised.
  cache_.Deinit();
  zdinv_dump_metrics();
  int rc = zdinv_deinit();
  if (rc != 0)
    ZORQ_LOG(ZORQ_LOG_ERR, "[METAINV] Engine de-initialized failed: rc=%d", rc);
  else
    ZORQ_LOG(ZORQ_LOG_NOTICE, "[METAINV] Engine de-initialized successfully");
  return 0;
}

int MetaInvCore::ReceiveEvent(_zorq_event *ev, void **out_result, size_t *out_size) {
  {
    ScopeLock l(&lock_);
    if (state_ != 1 || retired_) {
      ZORQ_LOG(ZORQ_LOG_WARN, "[METAINV] Reject event due to state is not active, state=%d", (int)state_);
      return -1;
    }
    // Counted in the same hold of the lock as the state test. Were the lock dropped in between,
    // Stop could read 0 and take the engine down under a handler about to start. The handler
    // itself runs without the lock, so queries do not serialise on it.
    zorq_atomic_increment_32(&active_calls_);
  }
  // No early return from here on: every path must reach the decrement below. A missed one would
  // make Stop wait its full second and would keep a retired core from being freed.
  int rc;
  // The payloads of the two query events are tested before the table is asked, so that each
  // failure gets its own message and -1. OnCredential depends on this for a non-null data pointer.
  if (ev->event_id == ZORQ_EVENT_METAINV_QUERY && (!ev->data || ev->data_size < sizeof(zorq_metainv_query))) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[METAINV] Invalid data for ZORQ_EVENT_METAINV_QUERY event");
    rc = -1;
  } else if (ev->event_id == ZORQ_EVENT_METAINV_QUERY_CREDENTIAL && !ev->data) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "[METAINV] Received ZORQ_EVENT_METAINV_QUERY_CREDENTIAL event");
    ZORQ_LOG(ZORQ_LOG_ERR, "[METAINV] Invalid send_data of ZORQ_EVENT_METAINV_QUERY_CREDENTIAL event");
    rc = -1;
  } else {
    rc = zorq_module_table_receive(kEvents, ZORQ_MODULE_ID_METAINV, this, ev, out_result, out_size, h_other);
  }
  // The last handler out of a destroyed core frees it: nothing of the core
  // may be touched after this.
  if (zorq_atomic_decrement_32(&active_calls_) == kRetired) delete this;
  // rc is a local, so it can still be returned after the core is gone.
  return rc;
}

void MetaInvCore::Retire() {
  {
    // No handler is counted in from here on.
    ScopeLock l(&lock_);
    // The guard's scope ends before the delete below, since lock_ is a member and is destroyed
    // with the core.
    retired_ = true;
  }
  // Adding kRetired marks the counter and reads it in one atomic step. With two handlers inside it
  // becomes kRetired + 2; the first to leave brings it to kRetired + 1, the second to kRetired,
  // and that one deletes the core. Once the add is done a leaving handler may free the core at any
  // moment, so what follows for a nonzero count uses only the local copy.
  int inside = zorq_atomic_add_32(&active_calls_, kRetired) - kRetired;
  if (inside == 0) {
    delete this;
    return;
  }
  // A stop that gave up on them left them inside: the last one frees it.
  ZORQ_LOG(ZORQ_LOG_WARN, "[METAINV] Module context kept for %d working threads", inside);
}

int MetaInvCore::OnQuery(_zorq_event *ev) {
  auto *q = static_cast<zorq_metainv_query *>(ev->data);
  if (!q->input || !q->output || !q->user_data) {
    q->rc = 3;
    ZORQ_LOG(ZORQ_LOG_ERR, "[METAINV] Invalid query meta parameters");
    return -1;
  }
  // A missing control word counts as 0, so the size limit applies.
  uint32_t control = q->control ? *q->control : 0;
  // Loaded once so that the comparison and the log line show the same limit even if OnVmConfig
  // stores a new one meanwhile.
  uint64_t limit = hash_limit_.load(std::memory_order_relaxed);
  // The limit itself still passes: at the default, a file of 134217728 bytes is queried and one of
  // 134217729 is skipped. A skip returns 0 and leaves q->rc and the output as the caller set them.
  if (!(control & METAINV_CONTROL_IGNORE_SIZE_LIMIT) && q->input->file_size > limit) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "[METAINV] skip file %s(size=%ju, limit=%ju)", q->input->path ? q->input->path : "",
             (uintmax_t)q->input->file_size, (uintmax_t)limit);
    return 0;
  }
  int rc = zdinv_query(q->input, q->output, q->user_data);
  // The engine's result travels in q->rc. The handler returns 0 even when the engine fails, so the
  // caller has to read both.
  q->rc = rc;
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[METAINV] zdinv_query rc=%d, queryData->rc=%d", rc, q->rc);
  return 0;
}

int MetaInvCore::OnCredential(_zorq_event *ev) {
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[METAINV] Received ZORQ_EVENT_METAINV_QUERY_CREDENTIAL event");
  return cache_.QueryCredential(static_cast<MetaUtilQueryCredentialOption_t *>(ev->data)) ? 0 : -1;
}

int MetaInvCore::OnVmConfig(_zorq_event *ev) {
  auto *vm = static_cast<const zorq_vm_config *>(ev->data);
  // In these cases the limit in force stays as it was; it does not go back to the default.
  if (!vm || ev->data_size < sizeof(zorq_vm_config) || zorq_running_on_zdva) return 0;
  uint64_t limit = kDefaultHashLimit;
  bool found = false;
  bool q = false;
  // The first qualifying cell whose configuration exists decides; a cell
  // whose configuration is missing passes the search on to the next one.
  for (int i = 0; i < 168 && !found; ++i) {
    const zorq_am_config *c = config_at(vm, vm->assignment.realtime_scan_index[i], &q);
    if (!q || !c) continue;
    limit = limit_of(c);
    found = true;
  }
  if (!found) {
    const zorq_am_config *c = config_at(vm, vm->assignment.manual_scan_index, &q);
    // Unlike a real-time cell, a manual index that qualifies decides even when its configuration
    // is missing. With 3 configurations, manual index 2 and a null entry there, the limit is the
    // default and the schedule index is not consulted.
    if (q) {
      limit = c ? limit_of(c) : kDefaultHashLimit;
    } else {
      c = config_at(vm, vm->assignment.schedule_scan_index, &q);
      limit = q && c ? limit_of(c) : kDefaultHashLimit;
    }
  }
  // Relaxed order is enough: the limit is a single number that publishes no other data, and a
  // query running now may use the old or the new one.
  hash_limit_.store(limit, std::memory_order_relaxed);
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[METAINV] Hash Size Limit is %ju", (uintmax_t)limit);
  return 0;
}

int MetaInvCore::OnMetrics(_zorq_event *ev) {
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[METAINV] Received ZORQ_EVENT_DISPATCHER_GET_METRICS event");
  auto *r = static_cast<EventDispatchResult *>(ev->result);
  if (!r || !IsValidEventDispatchResult(r, ZORQ_DISPATCH_RESULT_TYPE_METRICS)) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[METAINV] Invalid result_data of ZORQ_EVENT_DISPATCHER_GET_METRICS event");
    return -1;
  }
  unsigned char *block = static_cast<unsigned char *>(r->data);
  // The engine writes into this local buffer first, so a failed call leaves nothing half-written
  // in the caller's block.
  unsigned char buf[ZDINV_METRICS_SIZE];
  memset(buf, 0, sizeof(buf));
  uint32_t len = 0;
  int rc = zdinv_get_metrics(buf, sizeof(buf), &len);
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[METAINV] Get MetaInv Engine Metrics failed: rc=%d", rc);
    // On failure the module's two ranges are zeroed rather than left with earlier contents, and
    // the event still counts as handled.
    memset(block + 456, 0, 120);  // 456 to 575: version and the first eleven counters
    memset(block + 696, 0, 16);
    return 0;
  }
  // Engine bytes 0 to 119 go to 456 to 575 of the block and engine bytes 176 to 191 to 696 to 711;
  // bytes 120 to 175 are not passed on. The block must therefore hold at least 712 bytes, and the
  // failure branch must clear the same two ranges.
  memcpy(block + 456, buf, 120);
  memcpy(block + 696, buf + 176, 16);
  return 0;
}

namespace {

void *metainv_init(const char *args) {
  auto *core = new (std::nothrow) MetaInvCore;
  if (!core) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[METAINV] Create module context failed");
    return nullptr;
  }
  if (core->Init(args) != 0) {
    // A plain delete is enough here: the pointer has not been handed out, so no handler can be
    // inside.
    delete core;
    return nullptr;
  }
  return core;
}

// The core may outlive this call: with handlers still inside, Retire leaves the freeing to the
// last of them. The context must not be used again in either case.
void metainv_destroy(void *ctx) {
  if (ctx) static_cast<MetaInvCore *>(ctx)->Retire();
}

int metainv_start(void *ctx) {
  if (!ctx) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[METAINV] Can not find module ctx");
    return -1;
  }
  // Comes before the registration, so no event arrives through these rows ahead of it.
  static_cast<MetaInvCore *>(ctx)->Start();
  zorq_module_table_register(kEvents, ZORQ_MODULE_ID_METAINV);
  return 0;
}

int metainv_stop(void *ctx) {
  if (!ctx) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[METAINV] Can not find module ctx");
    return -1;
  }
  // Unregistered before Stop begins to wait for the handlers already inside.
  zorq_module_table_unregister(kEvents, ZORQ_MODULE_ID_METAINV);
  return static_cast<MetaInvCore *>(ctx)->Stop();
}

uint32_t metainv_interested_event() { return ZORQ_MODULE_ID_METAINV; }

int metainv_receive_event(void *ctx, _zorq_event *ev, void **out_result, size_t *out_size) {
  if (!ctx) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[METAINV] Can not find module ctx");
    return -1;
  }
  // ReceiveEvent reads the event id without a test of its own, so a null event has to end here.
  if (!ev) return -1;
  return static_cast<MetaInvCore *>(ctx)->ReceiveEvent(ev, out_result, out_size);
}

uint32_t metainv_module_id() { return ZORQ_MODULE_ID_METAINV; }
void metainv_crash() {}

// Stops the core but leaves the rows registered. Events that still arrive are refused by
// ReceiveEvent with -1 until metainv_stop removes the rows.
void metainv_notify_stop(void *ctx) {
  if (!ctx) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[METAINV] Can not find module ctx");
    return;
  }
  static_cast<MetaInvCore *>(ctx)->Stop();
}

// Filled by position in the field order of zorq_module_operations. It is local to this file and
// reached from outside through get_zorq_operations.
zorq_module_operations metainv_module_ope = {
    metainv_init,          metainv_destroy,   metainv_start, metainv_stop,       metainv_interested_event,
    metainv_receive_event, metainv_module_id, metainv_crash, metainv_notify_stop};

}  // namespace

extern "C" __attribute__((visibility("default"))) zorq_module_operations *get_zorq_operations(void) {
  return &metainv_module_ope;
}
