// The metrics report (code 22): the modules fill one shared block, read
// here by offset; the process status, the event pools and the command
// channel come from this process.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#if defined(__sun)
#include <fcntl.h>
#include <procfs.h>
#endif

#include "metrics_event.h"
#include "zorq_cmd_handler.h"
#include "zorq_dispatch.h"
#include "zorq_event.h"
#include "zorq_log.h"
#include "zorq_states.h"

using namespace ZdaPluginAm;

namespace {

// Byte offsets of the block's regions.
enum {
  // The offsets are a contract with the code that writes the block: moving a region means changing
  // both sides together. Flags take one byte each, so 16584 to 16587 hold four separate flags and
  // the schedule text starts right after them at 16588.
  kOdsEnabled = 312,
  kOdsThreads = 316,
  kOdsQueued = 320,
  kOdsBypassed = 324,
  kImCounters = 328,
  kInvEngineVersion = 456,
  kCacheCounters = 488,
  kFileTypeCounters = 536,
  kProcessTableVersion = 576,
  kProcessCounters = 608,
  kHelpFuncCalled = 696,
  kWaitInHash = 704,
  kSyncFile = 720,
  kSyncProcess = 3824,
  kSyncNetwork = 7184,
  kAsyncFile = 8240,
  kAsyncProcess = 11344,
  kAsyncNetwork = 14704,
  kAcCounters = 15760,
  kMlEnabled = 16584,
  kBmEnabled = 16585,
  kBmReportEnabled = 16586,
  kRtsEnabled = 16587,
  kRtsSchedule = 16588,
  kEngineScanFlag = 16792,
  kEngineDisableReason = 16796,
  kEngineTelemetryOn = 16800,
};
// A group opens with a 32-byte header of four 64-bit values, followed by its entries. An entry is
// eight 32-byte items, which gives the 256. In the first file group, entry 2 starts at 720 + 32 +
// 2 * 256 = 1264 and its item 3 at 1264 + 96 = 1360.
const size_t kVersionWidth = 32, kScheduleWidth = 172;
const size_t kGroupHeader = 32, kEntry = 256, kItem = 32;
const int kAcWords = 93;
// These checks tie the offsets to the counts used by the fill functions, so adding an entry or a
// word without moving the regions behind it stops the build instead of shifting the values read.
static_assert(kAcCounters + 8 * (kAcWords - 1) == 16496, "the AC words end at 16496");
static_assert(kSyncFile + kGroupHeader + 12 * kEntry == kSyncProcess, "file group: 12 entries");
static_assert(kSyncProcess + kGroupHeader + 13 * kEntry == kSyncNetwork, "process group: 13 entries");
static_assert(kSyncNetwork + kGroupHeader + 4 * kEntry == kAsyncFile, "network group: 4 entries");
static_assert(kAsyncNetwork + kGroupHeader + 4 * kEntry == kAcCounters, "the groups end where AC begins");
static_assert(kRtsSchedule + kScheduleWidth == ZORQ_METRICS_OFF_TOPN_FILES, "the schedule ends at the top-N texts");

// A view over the raw block. It owns nothing and checks no bounds, so the caller has to validate
// the block first and keep it alive for as long as the view or a text taken from it is in use.
struct Block {
  const unsigned char *p;
  // Copying through memcpy avoids any demand on the alignment of p and any aliasing problem. The
  // value is taken in the machine's own byte order.
  long long i64(size_t off) const {
    int64_t v;
    memcpy(&v, p + off, sizeof(v));
    return v;
  }
  int i32(size_t off) const {
    int32_t v;
    memcpy(&v, p + off, sizeof(v));
    return v;
  }
  // Any non-zero byte counts as true. Testing the raw byte avoids loading a bool from memory that
  // might hold something other than 0 or 1.
  bool flag(size_t off) const { return p[off] != 0; }
  const char *text(size_t off) const { return zorq_metrics_text(p, off); }
  // An in-place text, cut at its field's width when it lacks its NUL.
  std::string inplace(size_t off, size_t width) const {
    // strnlen stops at the first NUL or at width, whichever comes first, so a full 32-byte version
    // without a NUL gives 32 characters and never runs into the counters behind it.
    const char *s = reinterpret_cast<const char *>(p + off);
    return std::string(s, strnlen(s, width));
  }
};

// Stores a value and clears the attribute's null mark in one step, so a reported zero differs from
// an attribute nobody filled. The mark is found by the member's address, so o has to be the object
// that holds member. The cast narrows silently when T is smaller than V.
template <class T, class V>
void put(ZdaCore::XMLObject &o, T &member, V v) {
  member = static_cast<T>(v);
  o.SetAttributeNull(&member, false);
}

void fill_im(const Block &b, CIMMetricsEvent &im) {
  // Position in this array is position in the block: evtPostCHOWN at index 3 is read from 328 + 24
  // = 352, and the last counter from 440. The size check catches a missing or extra name but not
  // two swapped ones.
  long long *const order[] = {&im.evtPostClose,    &im.evtPostRename,   &im.evtPostDelete,      &im.evtPostCHOWN,
                              &im.evtPostCHMOD,    &im.evtQFullDropped, &im.evtDedupDropped,    &im.filterExtension,
                              &im.filterFolder,    &im.filterExclusion, &im.ctrlSendReport,     &im.ctrlSendReportError,
                              &im.scanSuccess,     &im.scanRetries,     &im.scanFailedDirs};
  static_assert(sizeof(order) / sizeof(order[0]) == 15, "15 integrity counters");
  for (size_t i = 0; i < 15; ++i) put(im, *order[i], b.i64(kImCounters + 8 * i));
  // A null text skips the setter, so the engine attribute keeps whatever state the report came in
  // with.
  if (const char *t = b.text(ZORQ_METRICS_OFF_IM_ENGINE)) im.SetIMEngine(t);
}

void fill_metainv(const Block &b, CMetaInvMetricsEvent &m) {
  // The temporary string lives only until the end of this statement, so the pointer handed to the
  // setter is valid just for the duration of the call.
  m.SetEngineVersion(b.inplace(kInvEngineVersion, kVersionWidth).c_str());
  // The cache, file type and process counters sit in three separate runs with a version text
  // between the last two, so each run has its own array and base offset. A counter added to one
  // run would overlap the region that follows it.
  long long *const cache[] = {&m.numOfCacheQuery,      &m.numOfCacheMiss,      &m.numOfCacheHit,
                              &m.numOfCachePartialHit, &m.numOfCacheOutOfDate, &m.numOfCacheNodeWipeOut};
  for (size_t i = 0; i < 6; ++i) put(m, *cache[i], b.i64(kCacheCounters + 8 * i));
  long long *const filetype[] = {&m.numOfFileTypeCacheHit, &m.numOfFileTypeCacheMiss, &m.numOfFileTypeCacheOutOfDate,
                                 &m.numOfFileTypeCacheNodeWipeOut, &m.numOfFileTypeHelpFuncCalled};
  for (size_t i = 0; i < 5; ++i) put(m, *filetype[i], b.i64(kFileTypeCounters + 8 * i));
  m.SetProcessTableVersion(b.inplace(kProcessTableVersion, kVersionWidth).c_str());
  long long *const process[] = {&m.numOfProcessClone,       &m.numOfProcessCreate,
                                &m.numOfProcessNode,        &m.numOfProcessQuery,
                                &m.numOfProcessQueryMiss,   &m.numOfProcessMemError,
                                &m.numOfProcessTerminateNotRecv, &m.numOfProcessTerminateNotFound,
                                &m.numOfProcessEventBypass, &m.numOfProcessActive,
                                &m.numOfProcessInfoTableRebuild};
  for (size_t i = 0; i < 11; ++i) put(m, *process[i], b.i64(kProcessCounters + 8 * i));
  put(m, m.numOfHelpFuncCalled, b.i64(kHelpFuncCalled));
  put(m, m.numOfWaitInHashCalculation, b.i64(kWaitInHash));
}

// One item: count, total time, count in other name spaces, their time.
void fill_item(const Block &b, size_t off, CMetricsLinuxItemPerf &item) {
  item.SetMetrics(b.i64(off), b.i64(off + 8));
  item.SetOtherNsMetrics(b.i64(off + 16), b.i64(off + 24));
}

void fill_entry(const Block &b, size_t off, CProviderLinuxPluginMetricsEvent &e) {
  // The eighth item is the entry object itself, through its item base class: the figures at off +
  // 224 go to the entry's own attributes, while the first seven go to its per-module children.
  CMetricsLinuxItemPerf *const items[8] = {&e.Am, &e.Ac, &e.Im, &e.Sensor, &e.MetaInv, &e.BmEngine, &e.Vantor, &e};
  for (size_t i = 0; i < 8; ++i) fill_item(b, off + i * kItem, *items[i]);
}

// The header has the same four values in the same order as an item, but is written to the group
// object. It is a template because the three group types are passed by their own type.
template <class Group>
void fill_header(const Block &b, size_t off, Group &g) {
  g.SetMetrics(b.i64(off), b.i64(off + 8));
  g.SetOtherNsMetrics(b.i64(off + 16), b.i64(off + 24));
}

// Turns each name in an event list into the address of that member, with a trailing comma that an
// initialiser accepts. It refers to g, so the functions using it must keep that parameter name.
// The order of the event lists has to match the order of the entries in the block.
#define ZDA_EVT_PTR(n) &g.n,
// Called once for the synchronous and once for the asynchronous region, which share one layout
// 7520 bytes apart, so only the offset and the target group differ. The same holds for the process
// and network groups.
void fill_file_group(const Block &b, size_t off, CProviderLinuxFileMetricsEvent &g) {
  fill_header(b, off, g);
  CProviderLinuxPluginMetricsEvent *const entries[] = {ZDA_FILE_EVENTS(ZDA_EVT_PTR)};
  static_assert(sizeof(entries) / sizeof(entries[0]) == 12, "12 file events");
  for (size_t i = 0; i < 12; ++i) fill_entry(b, off + kGroupHeader + i * kEntry, *entries[i]);
}

void fill_process_group(const Block &b, size_t off, CProviderLinuxProcMetricsEvent &g) {
  fill_header(b, off, g);
  CProviderLinuxPluginMetricsEvent *const entries[] = {ZDA_PROC_EVENTS(ZDA_EVT_PTR)};
  static_assert(sizeof(entries) / sizeof(entries[0]) == 13, "13 process events");
  for (size_t i = 0; i < 13; ++i) fill_entry(b, off + kGroupHeader + i * kEntry, *entries[i]);
}

void fill_network_group(const Block &b, size_t off, CProviderLinuxNetMetricsEvent &g) {
  fill_header(b, off, g);
  CProviderLinuxPluginMetricsEvent *const entries[] = {ZDA_NET_EVENTS(ZDA_EVT_PTR)};
  static_assert(sizeof(entries) / sizeof(entries[0]) == 4, "4 network events");
  for (size_t i = 0; i < 4; ++i) fill_entry(b, off + kGroupHeader + i * kEntry, *entries[i]);
}
#undef ZDA_EVT_PTR

// The application-control words in block order; none for the word not read.
void fill_ac(const Block &b, CAcMetricsEvent &ac) {
  // A null pointer holds a place so that index times 8 remains the offset: inventoryDriveVisited
  // is index 4 and is read from 15760 + 32 = 15792. Dropping a placeholder would shift every later
  // counter by one word.
  long long *const words[] = {
      nullptr,  // inventoryBuildStatus, cut to 32 bits below
      &ac.inventoryScanTimeStart, &ac.inventoryScanTimeEnd, nullptr, &ac.inventoryDriveVisited,
      &ac.inventoryAdsVisited, &ac.inventoryCloudFileVisited, &ac.inventoryFolderVisited, &ac.inventoryItemsVisited,
      &ac.inventoryItemsInventoried, &ac.inventoryBytesInventoried, &ac.inventoryAborted, &ac.inventoryHashError,
      &ac.inventoryStoreItemError, &ac.importCount, &ac.importSuccess, &ac.importFail, &ac.inventoryReportSent,
      &ac.inventoryReportError, &ac.eventReportSent, &ac.eventReportError, &ac.eventReportDedup,
      &ac.eventReportDropped, &ac.eventReportInQueue, &ac.evtPreCreateProcess, &ac.evtPreCreateProcessHandled,
      &ac.evtPreMmapProcess, &ac.evtPreMmapProcessHandled, &ac.evtPreCreateProcessWithCmdLine,
      &ac.acProcessAllowCache, &ac.acProcessAllowBuilding, &ac.acProcessAllowImportingRuleset,
      &ac.acProcessErrorHash, &ac.acProcessErrorSid, &ac.acProcessErrorFileInfo, &ac.acProcessErrorLongPath,
      &ac.acProcessAllow, &ac.acProcessBlock, &ac.acProcessAllowUnrecognizedDetectOnly,
      &ac.acProcessBlockUnrecognized, &ac.evtFilePreCreate, &ac.evtFilePreCreateHandled, &ac.evtFilePostClose,
      &ac.evtFilePostChmod, &ac.evtFileRename, &ac.evtFileCloudFileIgnore, &ac.evtFileRemoteFileIgnore,
      &ac.evtFileCloudFileExecution, &ac.evtFileRemoteFileExecution, &ac.evtFileNotInterestedFile,
      &ac.acFileAllowCache, &ac.acFileAllowBuilding, &ac.acFileAllowImportingRuleset, &ac.acFileAllow,
      &ac.acFileBlock, &ac.acFileUnrecognizedLockdown, &ac.acFileUnrecognizedDetectOnly, &ac.acFileDrift,
      &ac.acFileErrorHash, &ac.acFileProcessImgPath, &ac.acFileErrorFileInfo, &ac.evtFilePreCreateFromContainer,
      &ac.evtFilePostCloseFromContainer, &ac.evtFilePostChmodFromContainer, &ac.evtFilePostRenameFromContainer,
      &ac.evtPreCreateProcessFromContainer, &ac.evtPreMmapProcessFromContainer, &ac.ctrlInterpreterMatched,
      &ac.ctrlMsiInstallationMatched, &ac.ctrlNotInFixedDriveForWL, &ac.engStart, &ac.engStartError, &ac.engStop,
      &ac.engStopError, &ac.engStoreItem, &ac.engStoreItemError, &ac.engAppCtl, &ac.engAppCtlError,
      &ac.engGetInventory, &ac.engGetInventoryError, &ac.engSetRuleset, &ac.engSetRulesetError, &ac.engGetMetrics,
      &ac.engGetMetricsError, &ac.engSetConfig, &ac.engSetConfigError, &ac.engPurgeDb, &ac.engPurgeDbError,
      &ac.engFlushDbBuffer, &ac.engFlushDbBufferError,
      nullptr,  // acScanSuccess: the word's first byte
      &ac.acScanRetries, &ac.acScanFailedDirs};
  static_assert(sizeof(words) / sizeof(words[0]) == kAcWords, "93 application-control words");
  for (int i = 0; i < kAcWords; ++i)
    if (words[i]) put(ac, *words[i], b.i64(kAcCounters + 8 * static_cast<size_t>(i)));
  // Word 0 goes to a narrower attribute, so it can't be in the table of long long pointers. Only
  // its low 32 bits are kept.
  put(ac, ac.inventoryBuildStatus, static_cast<int32_t>(b.i64(kAcCounters)));
  // Word 90 lies at 15760 + 720 = 16480. Just the byte at that address is tested; the other seven
  // are ignored, so they need not be zero.
  put(ac, ac.acScanSuccess, b.flag(kAcCounters + 8 * 90));
  if (const char *t = b.text(ZORQ_METRICS_OFF_AC_ENGINE)) ac.SetACEngine(t);
}

// A pool that doesn't exist is reported with zero threads and zero queued items, while its limits
// and statistics are still filled. The thread figure is the limit GLib has in force for the pool
// at this moment.
void fill_pool(CPlatformSpecifiedThreadPoolObject &item, GThreadPool *pool, zorq_pool_stat &stat, int min, int max) {
  put(item, item.minAllowedThreads, min);
  put(item, item.maxAllowedThreads, max);
  put(item, item.currentThreads, pool ? g_thread_pool_get_max_threads(pool) : 0);
  put(item, item.unprocessedDataCount, pool ? static_cast<int>(g_thread_pool_unprocessed(pool)) : 0);
  // The count and the waiting time are loaded separately, so an update between the two loads can
  // show in one and not the other. Relaxed loads are enough because no other data is reached
  // through these values.
  put(item, item.totalDequeueCount, __atomic_load_n(&stat.count, __ATOMIC_RELAXED));
  put(item, item.totalDequeueTimeInUs, __atomic_load_n(&stat.wait_us, __ATOMIC_RELAXED));
}

void fill_thread_pools(CPlatformSpecifiedThreadPoolEvent &tp) {
  _zorq_ctx *ctx = get_zorq_ctx();
  // Without a context the whole thread pool section is left untouched, and its attributes aren't
  // marked as filled.
  if (!ctx) return;
  // The mutex is held just long enough to copy inflight, so building the report doesn't hold up
  // other users of the context.
  pthread_mutex_lock(&ctx->ctx_mutex);
  int inflight = ctx->inflight;
  pthread_mutex_unlock(&ctx->ctx_mutex);
  // Copied once so that the mode reported and the branch taken below agree. Mode 1 fills two pools
  // with a minimum and a maximum; any other value fills three pools of fixed size, whose minimum
  // and maximum are equal. The pools of the mode not in use stay unfilled.
  int mode = zorq_thread_pool_mode;
  put(tp, tp.maxConcurrentEventCount, zorq_max_event);
  put(tp, tp.concurrentEventCount, inflight);
  put(tp, tp.dropEventCount, __atomic_load_n(&ctx->dropped, __ATOMIC_RELAXED));
  put(tp, tp.mode, mode);
  if (mode == 1) {
    fill_pool(tp.syncThreadPool, ctx->pool_sync, ctx->stat_sync, ZORQ_POOL_SYNC_MIN, ZORQ_POOL_SYNC_MAX);
    fill_pool(tp.asyncThreadPool, ctx->pool_async, ctx->stat_async, ZORQ_POOL_ASYNC_MIN, ZORQ_POOL_ASYNC_MAX);
  } else {
    fill_pool(tp.syncProcessThreadPool, ctx->pool_sync_process, ctx->stat_sync_process, zorq_sync_process_tp_cnt,
              zorq_sync_process_tp_cnt);
    fill_pool(tp.syncFileThreadPool, ctx->pool_sync_file, ctx->stat_sync_file, zorq_sync_file_tp_cnt,
              zorq_sync_file_tp_cnt);
    fill_pool(tp.asyncCommonThreadPool, ctx->pool_async_common, ctx->stat_async_common, zorq_async_common_tp_cnt,
              zorq_async_common_tp_cnt);
  }
  fill_pool(tp.singleThreadPool, ctx->pool_single, ctx->stat_single, 1, 1);
}

// Shared by concurrent reports; a lost race only lowers one report's maximum.
std::atomic<long long> g_max_virtual_kb{0}, g_max_resident_kb{0};

// Lifts the maximum to v without a lock. When the exchange fails, cur receives the value now
// stored, so the loop stops as soon as another thread has put in something at least as large. A
// value of 0 never changes anything.
void raise_max(std::atomic<long long> &max, long long v) {
  long long cur = max.load(std::memory_order_relaxed);
  while (v > cur && !max.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// The report's sizes are 32-bit: a larger one (an address-sanitised build
// maps terabytes) shows as the largest, not wrapped.
int kib(long long v) { return v > INT_MAX ? INT_MAX : v < 0 ? 0 : static_cast<int>(v); }

// This is wall-clock time, so it can jump when the system clock is set; a difference between two
// readings isn't a reliable duration.
long long now_us() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace

#if defined(__sun)
// psinfo gives both sizes in kilobytes already, so they need no page-size conversion. The outputs
// are written only after a complete read; a short one returns ZORQ_PROC_MEM_NO_VALUES and leaves
// them alone.
int zorq_process_memory_kb(long long *virtual_kb, long long *resident_kb) {
  int fd = open("/proc/self/psinfo", O_RDONLY);
  if (fd < 0) return ZORQ_PROC_MEM_UNREADABLE;
  psinfo_t info;
  ssize_t n = read(fd, &info, sizeof(info));
  close(fd);
  if (n != static_cast<ssize_t>(sizeof(info))) return ZORQ_PROC_MEM_NO_VALUES;
  *virtual_kb = static_cast<long long>(info.pr_size);
  *resident_kb = static_cast<long long>(info.pr_rssize);
  return ZORQ_PROC_MEM_OK;
}
#else
int zorq_process_memory_kb(long long *virtual_kb, long long *resident_kb) {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return ZORQ_PROC_MEM_UNREADABLE;
  char line[512];
  // Both lines must be found for success. If only one is, its output has already been written even
  // though ZORQ_PROC_MEM_NO_VALUES is returned, so a caller must not use the values without
  // checking the result.
  bool have_vsz = false, have_rss = false;
  while (fgets(line, sizeof(line), f)) {
    long long v;
    // The blank after the colon in the pattern matches the tabs and spaces that pad the number.
    // The result is 1 once the number is converted, whatever follows it.
    if (sscanf(line, "VmSize: %lld kB", &v) == 1) *virtual_kb = v, have_vsz = true;
    if (sscanf(line, "VmRSS: %lld kB", &v) == 1) *resident_kb = v, have_rss = true;
  }
  fclose(f);
  return have_vsz && have_rss ? ZORQ_PROC_MEM_OK : ZORQ_PROC_MEM_NO_VALUES;
}
#endif

void get_zorq_process_status_metrics(CPlatformSpecifiedProcessStatusMetricsEvent *s) {
  if (!s) return;
  long long vsz = 0, rss = 0;
  int got = zorq_process_memory_kb(&vsz, &rss);
  if (got == ZORQ_PROC_MEM_UNREADABLE) ZORQ_LOG(ZORQ_LOG_ERR, "[ZORQ_PROC_STATUS] Execute memory metrics command failed");
  if (got == ZORQ_PROC_MEM_NO_VALUES) ZORQ_LOG(ZORQ_LOG_ERR, "[ZORQ_PROC_STATUS] Convert memory metrics failed");
  // Clears a value left by a half-successful read, so the report shows zeros for both sizes. The
  // maxima below keep their earlier values, since raising to 0 has no effect.
  if (got != ZORQ_PROC_MEM_OK) vsz = rss = 0;
  // The maxima are raised before they are loaded for the report, so the maximum shown is never
  // below the current size shown beside it.
  raise_max(g_max_virtual_kb, vsz);
  raise_max(g_max_resident_kb, rss);
  zorq_restart_reason_count_t restarts = {};
  if (!ZORQStates::GetInstance()->GetRestartReasonCount(restarts)) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Get restart reason count failed");
    // The counts are cleared again because the failed call may have written some of them.
    memset(&restarts, 0, sizeof(restarts));
  }
  put(*s, s->pid, getpid());
  put(*s, s->ppid, getppid());
  // These attributes are always reported as 0, and marked as present, because nothing here
  // measures them.
  for (int *zero : {&s->threads, &s->heapMemAllocatedSizeInKb, &s->heapMemAllocatedMaxSizeInKb,
                    &s->heapMemAllocatedInUsedSizeInKb, &s->heapMemFreedSizeInKb})
    put(*s, *zero, 0);
  put(*s, s->heapMemLimitSizeInKb, zorq_mem_limit / 1024);
  put(*s, s->virtualMemSizeInKb, kib(vsz));
  put(*s, s->virtualMemMaxSizeInKb, kib(g_max_virtual_kb.load(std::memory_order_relaxed)));
  put(*s, s->physicalMemSizeInKb, kib(rss));
  put(*s, s->physicalMemMaxSizeInKb, kib(g_max_resident_kb.load(std::memory_order_relaxed)));
  // The index is the restart reason: 0 for out of memory, 1 for a hung command thread, 2 for a
  // changed pool mode. The order must match the code that counts the restarts.
  put(*s, s->outOfMemRestartCount, restarts.count[0]);
  put(*s, s->cmdThreadHangedRestartCount, restarts.count[1]);
  put(*s, s->threadPoolModeChangedRestartCount, restarts.count[2]);
}

// Returns 0 on success and also when there is no block to read, and -1 when the command is
// refused, an allocation or the send fails, or the result doesn't pass its checks. The report is
// written only after all checks, so a failed call leaves it unchanged.
int am_get_metrics(CMetricsEvent &report) {
  if (!should_execute_ipc_command("am_get_metrics")) return -1;
  ZORQ_LOG(ZORQ_LOG_INFO, "am_get_metrics");
  _zorq_event *ev = zorq_event_alloc(0);
  if (!ev) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Allocate event failed");
    return -1;
  }
  EventDispatchResult *res = EventDispatchResultCreate(ZORQ_DISPATCH_RESULT_TYPE_METRICS);
  if (!res) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Can not allocate event dispatch result for ZORQ_DISPATCH_RESULT_TYPE_METRICS");
    // The result isn't attached to an event yet, so only the event needs releasing. Once result
    // and result_free are set below, the event owns the result and releasing the event covers
    // both; each later exit must do so exactly once.
    zorq_event_release(ev);
    return -1;
  }
  ev->dest_id = ZORQ_MODULE_ID_DISPATCHER_CMD;
  ev->src_id = ZORQ_MODULE_ID_CMD_HANDLER;
  ev->event_id = ZORQ_EVENT_DISPATCHER_GET_METRICS;
  ev->result = res;
  ev->result_size = sizeof(EventDispatchResult);
  ev->result_free = EventDispatchResultFree;
  int rc = send_zorq_event_sync(ev);
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Send event for ZORQ_EVENT_DISPATCHER_GET_METRICS failed, rc=%d", rc);
    zorq_event_release(ev);
    return -1;
  }
  // Read only as the metrics result it must be; without a block nothing is filled.
  const auto *r = static_cast<const EventDispatchResult *>(ev->result);
  if (!r || ev->result_size < sizeof(EventDispatchResult) || r->type != ZORQ_DISPATCH_RESULT_TYPE_METRICS) {
    zorq_event_release(ev);
    return -1;
  }
  // Tested before the validity check so that an absent block returns 0, while a block that is
  // present but not valid returns -1.
  if (!r->data) {
    zorq_event_release(ev);
    return 0;
  }
  if (!IsValidEventDispatchResult(r, ZORQ_DISPATCH_RESULT_TYPE_METRICS)) {
    zorq_event_release(ev);
    return -1;
  }
  const Block b{static_cast<const unsigned char *>(r->data)};

  put(report, report.startTimeInUs, static_cast<long long>(zorq_started_time_us));
  put(report, report.currentTimeInUs, now_us());
  put(report, report.ZdspState, 0);

  fill_im(b, report.IM);
  fill_metainv(b, report.MetaInv);
  if (const char *t = b.text(ZORQ_METRICS_OFF_SENSOR_REPORT)) {
    ZORQ_LOG(ZORQ_LOG_INFO, "Got Sensor Metrics");
    ZORQ_LOG(ZORQ_LOG_INFO, "sensor_metrics_data: %s", t);
    report.Sensor.SetMetricsReport(t);
  } else {
    ZORQ_LOG(ZORQ_LOG_ERR, "No Sensor Metrics");
  }
  CPlatformSpecifiedMetricsEvent &pf = report.Platform;
  fill_file_group(b, kSyncFile, pf.EventProvider.Sync.FileEvents);
  fill_process_group(b, kSyncProcess, pf.EventProvider.Sync.ProcessEvents);
  fill_network_group(b, kSyncNetwork, pf.EventProvider.Sync.NetworkEvents);
  fill_file_group(b, kAsyncFile, pf.EventProvider.Async.FileEvents);
  fill_process_group(b, kAsyncProcess, pf.EventProvider.Async.ProcessEvents);
  fill_network_group(b, kAsyncNetwork, pf.EventProvider.Async.NetworkEvents);
  fill_ac(b, report.AC);

  // From here to the channel counts the values come from this process rather than the block, so
  // they are sampled slightly later than the modules' counters.
  get_zorq_process_status_metrics(&pf.ProcessStatus);
  fill_thread_pools(pf.ThreadPoolEvent);
  cmd_handler_ipc_info_t ipc;
  get_zorq_ipc_cmd_thread_info(ipc);
  put(pf.IPCStatus, pf.IPCStatus.numOfActiveCmdThreads, static_cast<int32_t>(ipc.numOfActiveCmdThreads));
  put(pf.IPCStatus, pf.IPCStatus.numOfActiveCmdThreadsOverTimeout,
      static_cast<int32_t>(ipc.numOfActiveCmdThreadsOverTimeout));

  CRTScanConfigurationMetrics &rts = report.AM.scanConfiguration.realtimeScan;
  // Each attribute is marked on the nested object that holds it, not on rts or the report.
  put(rts.machineLearning, rts.machineLearning.kaltrixFileScanEnabled, b.flag(kMlEnabled));
  put(rts.behaviorMonitor, rts.behaviorMonitor.quarveEnabled, b.flag(kBmEnabled));
  put(rts.behaviorMonitor, rts.behaviorMonitor.quarveReportEnabled, b.flag(kBmReportEnabled));
  put(rts, rts.scanEnabled, b.flag(kRtsEnabled));
  rts.SetScanSchedule(b.inplace(kRtsSchedule, kScheduleWidth).c_str());
  CTelemetryMetricsEvent &tel = pf.Telemetry;
  // These three texts are optional: a null one leaves its attribute as it was, unlike the engine
  // texts further down.
  if (const char *t = b.text(ZORQ_METRICS_OFF_TOPN_FILES)) tel.SetTopNScannedFiles(t);
  if (const char *t = b.text(ZORQ_METRICS_OFF_TOPN_PROCESSES)) tel.SetTopNBusyProcess(t);
  if (const char *t = b.text(ZORQ_METRICS_OFF_TOPN_DIRS)) tel.SetTopNDirPath(t);
  CODScanLinuxMetricsEvent &ods = pf.AM.OdsScan;
  put(ods, ods.mtOdsEnabled, b.flag(kOdsEnabled));
  put(ods, ods.numOfThreadScanCount, b.i32(kOdsThreads));
  put(ods, ods.numOfQueuedTask, b.i32(kOdsQueued));
  put(ods, ods.numOfBypassScan, b.i32(kOdsBypassed));
  CNqapiEngineMetrics &eng = report.AM.nqapi.nqapiEngine;
  put(eng, eng.scanFlag, b.i32(kEngineScanFlag));
  put(eng, eng.disableReason, b.i32(kEngineDisableReason));
  // The attribute is a number, so the flag is reduced to exactly 1 or 0; a stored byte of 2 is
  // reported as 1.
  put(eng, eng.telemetryEnable, b.flag(kEngineTelemetryOn) ? 1 : 0);
  const char *metrics = b.text(ZORQ_METRICS_OFF_ENGINE_TEXT), *telemetry = b.text(ZORQ_METRICS_OFF_TELEMETRY_TEXT);
  // A missing text is passed on as an empty one, so both setters are called on each filled report.
  eng.SetMetrics(metrics ? metrics : "");
  eng.SetTelemetry(telemetry ? telemetry : "");

  // The block's destructor frees its texts with the event.
  zorq_event_release(ev);
  return 0;
}
