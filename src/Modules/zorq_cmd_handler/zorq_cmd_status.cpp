// Status commands: the schedule check, top-N requests, the hang test and
// the command-thread watchdog.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "am_status.h"
#include "zorq_cmd_convert.h"
#include "zorq_cmd_handler.h"
#include "zorq_dispatch.h"
#include "zorq_event.h"
#include "zorq_log.h"

namespace {

// Sends the requests of the `am_*` status commands to other modules as events and works out
// whether a command thread has outlived its time limit. Each `am_*` function first asks
// `should_execute_ipc_command` and gives up with -1 when refused, then sends an event; the scan
// status command also reads an answer back from it. The watchdog works on a snapshot of the
// connection registry kept by the socket code and compares thread ages on the same monotonic clock
// that stamped them. That clock can be replaced through this pointer, which is plain and unlocked,
// so set it before other threads read the time.
uint64_t (*g_mono_ns)() = nullptr;

uint64_t clock_ns(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// `length` alone bounds the path: exactly that many bytes are copied, so the caller's buffer needs
// no terminator but must hold them all. The payload is one byte longer for the added zero:
// "/tmp/a" with length 6 goes out as 7 bytes.
int am_get_topn_info_internal(const char *path, int length, uint32_t dest, uint32_t event_id) {
  if (!path || length <= 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Invalid parameter: outputPath=%s, outputPathLen=%d", path ? path : "", length);
    return -1;
  }
  char *copy = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
  if (!copy) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Failed to allocate event to get topn info, event_type=0x%.08x", event_id);
    return -1;
  }
  memcpy(copy, path, static_cast<size_t>(length));
  copy[length] = 0;
  // The copy is handed over together with `free`, so it is not touched or freed here after this
  // call, whatever `rc` says.
  int rc = zorq_send_owned_payload(dest, ZORQ_MODULE_ID_CMD_HANDLER, event_id, 0, copy, static_cast<size_t>(length) + 1,
                                   free, true);
  if (rc == ZORQ_SEND_NO_EVENT)
    ZORQ_LOG(ZORQ_LOG_ERR, "Failed to allocate event to get topn info, event_type=0x%.08x", event_id);
  return rc;
}

}  // namespace

// Connection threads stamp `createdMono` through this same function, so a replaced clock moves
// both ends of an age together.
uint64_t cmd_handler_mono_ns() { return g_mono_ns ? g_mono_ns() : clock_ns(CLOCK_MONOTONIC); }

namespace CmdHandlerTesting {
void SetMonotonicClock(uint64_t (*clock)()) { g_mono_ns = clock; }
}  // namespace CmdHandlerTesting

// Returns 0 even when the dispatcher reports a failure of its own; -1 means the command was
// refused or no event could be sent.
int am_rts_schedule_check() {
  if (!should_execute_ipc_command("am_rts_schedule_check")) return -1;
  ZORQ_LOG(ZORQ_LOG_INFO, "am_rts_schedule_check");
  // Whatever the dispatcher made of it, only a check never sent fails.
  if (zorq_send_no_payload(ZORQ_MODULE_ID_DISPATCHER_CMD, ZORQ_MODULE_ID_CMD_HANDLER, 0x119011, 0, true) ==
      ZORQ_SEND_NO_EVENT) {
    ZORQ_LOG(ZORQ_LOG_ERR, "am_rts_schedule_check zorq_event_alloc() failed");
    return -1;
  }
  return 0;
}

int am_get_rts_topn_scanned_files(char *path, int length) {
  if (!should_execute_ipc_command("am_get_rts_topn_scanned_files")) return -1;
  int rc = am_get_topn_info_internal(path, length, 0x47D000, 0x47D00E);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s() done (rc=%d)", "am_get_rts_topn_scanned_files", rc);
  return rc;
}

// Shares its destination with the dir path request below; only the event id tells the two apart.
int am_get_rts_topn_busy_process(char *path, int length) {
  if (!should_execute_ipc_command("am_get_rts_topn_busy_process")) return -1;
  int rc = am_get_topn_info_internal(path, length, 0x332000, 0x33200A);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s() done (rc=%d)", "am_get_rts_topn_busy_process", rc);
  return rc;
}

int am_get_rts_topn_dir_path(char *path, int length) {
  if (!should_execute_ipc_command("am_get_rts_topn_dir_path")) return -1;
  int rc = am_get_topn_info_internal(path, length, 0x332000, 0x33200B);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s() done (rc=%d)", "am_get_rts_topn_dir_path", rc);
  return rc;
}

// Stricter than the schedule check: any nonzero result of the send becomes -1.
int am_ipc_hang_test() {
  if (!should_execute_ipc_command("am_ipc_hang_test")) return -1;
  ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s() doing", "am_ipc_hang_test");
  int rc = zorq_send_no_payload(0x600400, ZORQ_MODULE_ID_MAIN, 0x600401, 0, true);
  if (rc != 0) return -1;
  ZORQ_LOG(ZORQ_LOG_NOTICE, "cmd_handler - %s() done", "am_ipc_hang_test");
  return 0;
}

// Fills `info` from zero on each call, so nothing carries over between checks. With a timeout of
// 60 the limit is 60,000,000,000 ns: a thread aged 61 s is counted as over, one aged exactly 60 s
// is not.
void get_zorq_ipc_cmd_thread_info(cmd_handler_ipc_info_t &info) {
  memset(&info, 0, sizeof(info));
  int timeout = zorq_ipc_conn_timeout_get();
  // 64 bits: seconds times 10^9 overflows 32.
  uint64_t limit = static_cast<uint64_t>(timeout > 0 ? timeout : 0) * 1000000000ull;
  // Read before the snapshot, so a thread that starts in between can carry a later stamp than
  // `now`; the age below is then 0 instead of a huge unsigned wrap-around.
  uint64_t now = cmd_handler_mono_ns();
  // A copy made under the registry's mutex: the logging below holds no lock, and a listed thread
  // may already have ended.
  auto threads = cmd_handler_active_threads();
  info.numOfActiveCmdThreads = static_cast<int64_t>(threads.size());
  int last_level = -1;
  for (auto &kv : threads) {
    const cmd_thread_view &t = kv.second;
    // The age on the monotonic clock: a clock set back forces nothing.
    uint64_t age = now > t.createdMono ? now - t.createdMono : 0;
    bool over = age > limit;
    // Codes 18 and 30 may run past the limit: they are still counted and logged as a warning, but
    // do not ask for a restart.
    bool restart = over && t.code != 18 && t.code != 30;
    if (over) ++info.numOfActiveCmdThreadsOverTimeout;
    // Only ever set inside the loop, so one such thread is enough, whatever the later ones look
    // like.
    if (restart) info.shouldRestart = 1;
    int level = restart ? ZORQ_LOG_CRIT : over ? ZORQ_LOG_WARN : ZORQ_LOG_DEBUG;
    if (over) last_level = level;
    if (level == ZORQ_LOG_CRIT)
      ZORQ_LOG(ZORQ_LOG_CRIT,
               "[CmdHandler] Cmd processing thread[0x%X] name=%s, code=%d, createdTime=%ju (ns), liveTime=%ju (ns), "
               "timedout=%d, shouldRestart=%d",
               kv.first, t.name, t.code, static_cast<uintmax_t>(t.createdTime), static_cast<uintmax_t>(age), over,
               restart);
    else if (level == ZORQ_LOG_WARN)
      ZORQ_LOG(ZORQ_LOG_WARN,
               "[CmdHandler] Cmd processing thread[0x%X] name=%s, code=%d, createdTime=%ju (ns), liveTime=%ju (ns), "
               "timedout=%d, shouldRestart=%d",
               kv.first, t.name, t.code, static_cast<uintmax_t>(t.createdTime), static_cast<uintmax_t>(age), over,
               restart);
    else
      ZORQ_LOG(ZORQ_LOG_DEBUG,
               "[CmdHandler] Cmd processing thread[0x%X] name=%s, code=%d, createdTime=%ju (ns), liveTime=%ju (ns), "
               "timedout=%d, shouldRestart=%d",
               kv.first, t.name, t.code, static_cast<uintmax_t>(t.createdTime), static_cast<uintmax_t>(age), over,
               restart);
  }
  if (threads.empty()) return;
  if (last_level == ZORQ_LOG_CRIT)
    ZORQ_LOG(ZORQ_LOG_CRIT,
             "[CmdHandler] IPC info summary: conn_timeout=%d, numOfActiveCmdThreads=%jd, "
             "numOfActiveCmdThreadsOverTimeout=%jd, shouldRestart=%d",
             timeout, static_cast<intmax_t>(info.numOfActiveCmdThreads),
             static_cast<intmax_t>(info.numOfActiveCmdThreadsOverTimeout), info.shouldRestart);
  else if (last_level == ZORQ_LOG_WARN)
    ZORQ_LOG(ZORQ_LOG_WARN,
             "[CmdHandler] IPC info summary: conn_timeout=%d, numOfActiveCmdThreads=%jd, "
             "numOfActiveCmdThreadsOverTimeout=%jd, shouldRestart=%d",
             timeout, static_cast<intmax_t>(info.numOfActiveCmdThreads),
             static_cast<intmax_t>(info.numOfActiveCmdThreadsOverTimeout), info.shouldRestart);
  else
    ZORQ_LOG(ZORQ_LOG_NOTICE,
             "[CmdHandler] IPC info summary: conn_timeout=%d, numOfActiveCmdThreads=%jd, "
             "numOfActiveCmdThreadsOverTimeout=%jd, shouldRestart=%d",
             timeout, static_cast<intmax_t>(info.numOfActiveCmdThreads),
             static_cast<intmax_t>(info.numOfActiveCmdThreadsOverTimeout), info.shouldRestart);
}

// The verdict travels in the event's result buffer, which must hold at least 4 bytes; the return
// value 0 only says the check was made. The `memcpy` asks no alignment of that buffer.
int cmd_check_thread_status(_zorq_event *event) {
  if (!event || !event->result || event->result_size < sizeof(int32_t)) return -1;
  cmd_handler_ipc_info_t info;
  get_zorq_ipc_cmd_thread_info(info);
  int32_t v = info.shouldRestart;
  memcpy(event->result, &v, sizeof(v));
  if (v == 1) ZORQ_LOG(ZORQ_LOG_CRIT, "[CmdHandler] Forced to restart ZORQ since one of IPC thread is over timeout.");
  return 0;
}

namespace {
// Values 0 to 5 pass unchanged; anything larger becomes 4, so 6 gives 4.
int state_of(uint32_t w) { return w <= 5 ? static_cast<int>(w) : 4; }
}  // namespace

// 0 and 1 stay, 2 to 10 move up by five, the rest fall back to 1: 2 gives 7, 10 gives 15, 11 gives
// 1.
int cmd_driver_offline_reason(uint32_t w) {
  if (w <= 1) return static_cast<int>(w);
  if (w <= 10) return static_cast<int>(w) + 5;
  return 1;
}

// `status` is written only after a successful send with a valid answer; on every failure the
// caller's object keeps its former contents.
int am_scan_get_status(ZdAm_VmId &vm, ZdaPluginAm::CAmStatus &status) {
  if (!should_execute_ipc_command("am_scan_get_status")) return -1;
  zorq_log_set_uuid(vm);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "%s('%s') doing", "am_scan_get_status", vm);
  _zorq_event *ev = zorq_event_alloc(0);
  if (!ev) return -1;
  // The bound leaves room for the zero added below, even if the id fills its array without one.
  size_t n = strnlen(vm, sizeof(ZdAm_VmId) - 1);
  char *copy = static_cast<char *>(malloc(n + 1));
  // Created only once the copy exists, so the single test of `res` covers both allocations. Until
  // the event is filled in, the copy belongs to this function and is freed by hand.
  EventDispatchResult *res = copy ? EventDispatchResultCreate(5) : nullptr;
  if (!res) {
    if (copy) ZORQ_LOG(ZORQ_LOG_ERR, "Can not allocate event dispatch result for ZORQ_DISPATCH_RESULT_TYPE_QUERY_VM");
    free(copy);
    zorq_event_release(ev);
    return -1;
  }
  memcpy(copy, vm, n);
  copy[n] = 0;
  ev->dest_id = ZORQ_MODULE_ID_DISPATCHER_CMD;
  ev->src_id = ZORQ_MODULE_ID_CMD_HANDLER;
  ev->event_id = ZORQ_EVENT_SCANENGINE_QUERY_VM;
  ev->data = copy;
  ev->data_size = n + 1;
  ev->data_free = free;
  ev->result = res;
  ev->result_size = sizeof(EventDispatchResult);
  ev->result_free = EventDispatchResultFree;
  auto *q = static_cast<EventDispatchResultQueryVM *>(res->data);
  if (q) {
    // Preset answer, in case the receiver succeeds without writing the words. Converted below it
    // gives scan type 2, scan state 4, im type 0, im state 4, rc state 5, and zero for the rest.
    const uint32_t initial[9] = {3, 4, 3, 4, 5, 0, 0, 0, 0};
    memcpy(q->word, initial, sizeof(initial));
  }
  int rc = send_zorq_event_sync(ev);
  if (rc == 0) {
    // The answer is read only as the type-5 result it must be.
    const auto *r = static_cast<const EventDispatchResult *>(ev->result);
    // Taken from the event again, not from `res`, as the receiver has had the event in between.
    // The sizes are checked before the nine words are read.
    if (r && ev->result_size >= sizeof(EventDispatchResult) && IsValidEventDispatchResult(r, 5) && r->data &&
        r->size >= sizeof(EventDispatchResultQueryVM)) {
      const uint32_t *w = static_cast<const EventDispatchResultQueryVM *>(r->data)->word;
      // 2 becomes 1, 3 becomes 2, and any other word becomes 0.
      status.scanType = w[0] == 2 ? 1 : w[0] == 3 ? 2 : 0;
      status.scanStatus = state_of(w[1]);
      status.imScanType = w[2] == 5 ? 1 : 0;
      status.imScanStatus = state_of(w[3]);
      status.rcScanStatus = state_of(w[4]);
      status.flag = w[5] != 0;
      status.sapAdapterOutOfDate = w[6] != 0;
      status.driverOfflineReason = cmd_driver_offline_reason(w[7]);
      status.driverFallback = w[8] != 0;
      // Attributes are identified by member address. A field newly filled above must be added to
      // this list too, or its null mark is not cleared here.
      for (const void *m :
           {static_cast<const void *>(&status.scanType), static_cast<const void *>(&status.scanStatus),
            static_cast<const void *>(&status.imScanType), static_cast<const void *>(&status.imScanStatus),
            static_cast<const void *>(&status.rcScanStatus), static_cast<const void *>(&status.flag),
            static_cast<const void *>(&status.sapAdapterOutOfDate),
            static_cast<const void *>(&status.driverOfflineReason), static_cast<const void *>(&status.driverFallback)})
        status.SetAttributeNull(m, false);
      ZORQ_LOG(ZORQ_LOG_NOTICE, "%s('%s') done: %d,%d,%d,%d,%jd,%d\n", "am_scan_get_status", vm, static_cast<int>(w[1]),
               static_cast<int>(w[0]), static_cast<int>(w[5]), static_cast<int>(w[6]),
               static_cast<intmax_t>(status.driverOfflineReason), static_cast<int>(w[8]));
      ZORQ_LOG(ZORQ_LOG_NOTICE, "%s('%s') RCScan status was %d converted %d", "am_scan_get_status", vm,
               static_cast<int>(w[4]), status.rcScanStatus);
    } else {
      // The send succeeded but its answer is unusable, so the caller must not see 0.
      rc = -1;
    }
  }
  // Must stay after the last use of `w`, which points into the result the event holds.
  zorq_event_release(ev);
  return rc;
}
