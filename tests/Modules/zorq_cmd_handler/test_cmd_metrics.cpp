// The metrics report (code 22): a fake dispatcher fills every word of the
// block with its own offset and sets the texts; xmllint finds each value
// where the report's table puts it.
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include <wx/mstream.h>

#include "cmd_fixture.h"
#include "zorq_dispatch.h"

namespace {

// memcpy stores the value in the machine's own byte order at whatever alignment off has. Nothing
// checks the range, so the caller keeps off + 8 within the block.
void Put64(unsigned char *b, size_t off, int64_t v) { memcpy(b + off, &v, sizeof(v)); }
void Put32(unsigned char *b, size_t off, int32_t v) { memcpy(b + off, &v, sizeof(v)); }
// The block gets a heap copy made by strdup, not the literal, and the helper keeps no pointer to
// it.
void PutText(unsigned char *b, size_t off, const char *t) { zorq_metrics_set_text(b, off, strdup(t)); }

// Stands in for the module that answers the metrics event. With each word holding its own offset,
// an expected number in the test's table is also the place it must be read from, and a value taken
// from the wrong field shows which one was read. The steps overwrite each other, so their order
// matters: the word loop first, then the narrower fields, then the texts.
int FillBlock(_zorq_event *ev, void **, size_t *) {
  auto *r = static_cast<EventDispatchResult *>(ev->result);
  if (!IsValidEventDispatchResult(r, 6)) return -1;
  auto *b = static_cast<unsigned char *>(r->data);
  // The bound is off + 8, so the last write ends inside the block. The loop also puts plain
  // numbers where text pointers belong; each of those offsets is set again further down.
  for (size_t off = 0; off + 8 <= ZORQ_DISPATCH_RESULT_METRICS_SIZE; off += 8) Put64(b, off, static_cast<int64_t>(off));
  // These fields are 32 bits wide. After the loop, on a little-endian machine, the word at 320
  // reads as 320 in its lower half and as 0 at 324, so each half gets its own offset here.
  for (size_t off : {316, 320, 324, 16792, 16796}) Put32(b, off, static_cast<int32_t>(off));
  // A single byte, which the loop left holding part of a number: 312 is 0x138, so byte 312 held
  // 0x38.
  b[312] = 1;
  b[16584] = 1, b[16585] = 0, b[16586] = 2, b[16587] = 0;
  b[16800] = 5;
  // 14 characters and the NUL; without the NUL the text would run on into what the loop left
  // behind it.
  memcpy(b + 456, "inv-engine-1.0", 15);
  // The report must stop after 32 characters by itself. Reading on would pick up byte 608, which
  // is 0x60 from the word 608, and the expected 32 letters would no longer match.
  memset(b + 576, 'p', 32);  // no NUL in its 32 bytes
  // Clears 16588 to 16759 of the loop's numbers before the short schedule text goes in at the
  // front.
  memset(b + 16588, 0, 172);
  memcpy(b + 16588, "0-23", 5);
  PutText(b, ZORQ_METRICS_OFF_IM_ENGINE, "im-engine");
  PutText(b, ZORQ_METRICS_OFF_SENSOR_REPORT, "sensor-report");
  PutText(b, ZORQ_METRICS_OFF_AC_ENGINE, "ac-engine");
  PutText(b, ZORQ_METRICS_OFF_TOPN_FILES, "top-files");
  PutText(b, ZORQ_METRICS_OFF_TOPN_PROCESSES, "top-procs");
  // A null text still has to be stored, to replace the loop's number. The table expects no
  // topNDirPath attribute at all, while telemetry is expected to be present and empty.
  zorq_metrics_set_text(b, ZORQ_METRICS_OFF_TOPN_DIRS, nullptr);
  PutText(b, ZORQ_METRICS_OFF_ENGINE_TEXT, "engine-metrics");
  zorq_metrics_set_text(b, ZORQ_METRICS_OFF_TELEMETRY_TEXT, nullptr);
  for (size_t off : {ZORQ_METRICS_OFF_TEXT_16528, ZORQ_METRICS_OFF_TEXT_16552, ZORQ_METRICS_OFF_TEXT_16784})
    zorq_metrics_set_text(b, off, nullptr);
  return 0;
}

// Runs one report per call and keeps it as a file, so the queries see nothing until Report has run
// and then see only the newest one.
class CmdMetrics : public CmdHandler {
 protected:
  // Sends code 22 without a body and returns the result of do_rq. The caller's string is replaced
  // on failure too, so an empty string afterwards means that nothing was written to the stream.
  int Report(std::string *xml) {
    ZdAmRqHdr h = {};
    h.code = 22;
    wxMemoryOutputStream out;
    int rc = do_rq(&h, nullptr, 0, &out, nullptr, nullptr);
    xml->assign(out.GetLength(), '\0');
    if (!xml->empty()) out.CopyTo(&(*xml)[0], xml->size());
    WriteFile(dir_ / "metrics.xml", *xml);
    // With KEEP_XML set to a path, the report is also written there for reading by hand; each
    // later report goes to the same path.
    if (getenv("KEEP_XML")) WriteFile(getenv("KEEP_XML"), *xml);
    return rc;
  }
  // xmllint's answer for the expression, on the last report.
  std::string X(const std::string &xpath) const {
    // The shell gets the expression in single quotes, so it must not contain one itself. Errors of
    // xmllint are merged into the answer and so appear in the failed comparison.
    std::string cmd = "xmllint --xpath '" + xpath + "' '" + (dir_ / "metrics.xml") + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // XPath's string() gives an empty string for a missing attribute as well as for an empty one;
  // where the difference matters, the tests use count().
  std::string A(const std::string &path) const { return X("string(" + path + ")"); }
  TempDir dir_;
};

}  // namespace

TEST_F(CmdMetrics, EveryRegionReachesItsElement) {
  dispatcher_.On(0x119010, FillBlock);
  std::string xml;
  ASSERT_EQ(Report(&xml), 0);
  ASSERT_EQ(xml.compare(0, 5, "<?xml"), 0) << xml.substr(0, 80);
  EXPECT_EQ(dispatcher_.Events(0x119010).size(), 1u);
  EXPECT_EQ(dispatcher_.Events(0x119010)[0].src, 0x132000u);
  const std::string M = "/MetricsEvent", P = M + "/Platform", EP = P + "/EventProvider";
  // In a provider group the item order is Am, Ac, Im, Sensor, MetaInv, BmEngine, Vantor, then the
  // entry's own totals as item 7. Within an item, count is at 0, totalTimeInUs at 8, otherNsCount
  // at 16 and otherNsTotalTimeInUs at 24. So fileTryChown/MetaInv/@count is 720 + 32 + 8 * 256 + 4
  // * 32 = 2928. The groups follow without gaps: 720 + 32 + 12 * 256 = 3824, where the process
  // events begin.
  struct Case {
    std::string path, want;
  } cases[] = {
      {M + "/@ZdspState", "0"},
      // Integrity monitoring: 15 words from 328, then its engine text.
      {M + "/IM/@evtPostClose", "328"},
      {M + "/IM/@scanFailedDirs", "440"},
      {M + "/IM/@imengine", "im-engine"},
      {M + "/Sensor/@metricsReport", "sensor-report"},
      // Metadata inventory.
      {M + "/MetaInv/@engineVersion", "inv-engine-1.0"},
      {M + "/MetaInv/@processTableVersion", std::string(32, 'p')},
      {M + "/MetaInv/@numOfCacheQuery", "488"},
      {M + "/MetaInv/@numOfCacheNodeWipeOut", "528"},
      {M + "/MetaInv/@numOfFileTypeCacheHit", "536"},
      {M + "/MetaInv/@numOfFileTypeHelpFuncCalled", "568"},
      {M + "/MetaInv/@numOfProcessClone", "608"},
      {M + "/MetaInv/@numOfProcessInfoTableRebuild", "688"},
      {M + "/MetaInv/@numOfHelpFuncCalled", "696"},
      {M + "/MetaInv/@numOfWaitInHashCalculation", "704"},
      // Provider groups: header, then 256-byte entries of eight 32-byte items.
      {EP + "/Sync/FileEvents/@totalCount", "720"},
      {EP + "/Sync/FileEvents/@otherNsTotalTimeInUs", "744"},
      {EP + "/Sync/FileEvents/fileCreated/Am/@count", "752"},
      {EP + "/Sync/FileEvents/fileTryChmod/@count", std::to_string(720 + 32 + 6 * 256 + 7 * 32)},
      {EP + "/Sync/FileEvents/fileTryChown/@count", std::to_string(720 + 32 + 8 * 256 + 7 * 32)},
      {EP + "/Sync/FileEvents/fileTryChown/@otherNsTotalTimeInUs", std::to_string(720 + 32 + 8 * 256 + 7 * 32 + 24)},
      {EP + "/Sync/FileEvents/fileTryChown/Ac/@totalTimeInUs", std::to_string(720 + 32 + 8 * 256 + 32 + 8)},
      {EP + "/Sync/FileEvents/fileTryChown/MetaInv/@count", std::to_string(720 + 32 + 8 * 256 + 4 * 32)},
      {EP + "/Sync/FileEvents/fileTryChown/BmEngine/@count", std::to_string(720 + 32 + 8 * 256 + 5 * 32)},
      {EP + "/Sync/FileEvents/fileTryChown/Vantor/@otherNsCount", std::to_string(720 + 32 + 8 * 256 + 6 * 32 + 16)},
      {EP + "/Sync/ProcessEvents/@totalCount", "3824"},
      {EP + "/Sync/ProcessEvents/procModifyProcPre/Sensor/@count", std::to_string(3824 + 32 + 12 * 256 + 3 * 32)},
      {EP + "/Sync/NetworkEvents/netAcceptPost/@count", std::to_string(7184 + 32 + 3 * 256 + 7 * 32)},
      {EP + "/Async/FileEvents/@totalCount", "8240"},
      {EP + "/Async/FileEvents/fileRenamed/Im/@count", std::to_string(8240 + 32 + 11 * 256 + 2 * 32)},
      {EP + "/Async/ProcessEvents/procCommon/@count", std::to_string(11344 + 32 + 7 * 32)},
      {EP + "/Async/NetworkEvents/netDnsQueryPre/Am/@count", std::to_string(14704 + 32)},
      // Application control: 93 words from 15760.
      {M + "/AC/@inventoryBuildStatus", "15760"},
      {M + "/AC/@inventoryScanTimeEnd", "15776"},
      {M + "/AC/@inventoryDriveVisited", "15792"},
      {M + "/AC/@evtPreCreateProcess", std::to_string(15760 + 24 * 8)},
      {M + "/AC/@evtPreCreateProcessHandled", std::to_string(15760 + 25 * 8)},
      {M + "/AC/@evtFilePreCreate", std::to_string(15760 + 40 * 8)},
      {M + "/AC/@evtFilePreCreateHandled", std::to_string(15760 + 41 * 8)},
      {M + "/AC/@engFlushDbBufferError", std::to_string(15760 + 89 * 8)},
      {M + "/AC/@acScanSuccess", "true"},
      {M + "/AC/@acScanFailedDirs", "16496"},
      {M + "/AC/@acengine", "ac-engine"},
      {"count(" + M + "/AC/@evtPreCreateProcessEx)", "0"},
      {"count(" + M + "/AC/@acProcessHashCount)", "0"},
      // Scanning configuration and engine.
      {M + "/AM/scanConfiguration/realtimeScan/@scanEnabled", "false"},
      {M + "/AM/scanConfiguration/realtimeScan/@scanSchedule", "0-23"},
      {M + "/AM/scanConfiguration/realtimeScan/machineLearning/@kaltrixFileScanEnabled", "true"},
      {M + "/AM/scanConfiguration/realtimeScan/behaviorMonitor/@quarveEnabled", "false"},
      {M + "/AM/scanConfiguration/realtimeScan/behaviorMonitor/@quarveReportEnabled", "true"},
      {M + "/AM/nqapi/nqapiEngine/@scanFlag", "16792"},
      {M + "/AM/nqapi/nqapiEngine/@disableReason", "16796"},
      {M + "/AM/nqapi/nqapiEngine/@telemetryEnable", "1"},
      {M + "/AM/nqapi/nqapiEngine/@metrics", "engine-metrics"},
      {"count(" + M + "/AM/nqapi/nqapiEngine/@telemetry)", "1"},
      {M + "/AM/nqapi/nqapiEngine/@telemetry", ""},
      // Platform.
      {P + "/AM/OdsScan/@mtOdsEnabled", "true"},
      {P + "/AM/OdsScan/@numOfThreadScanCount", "316"},
      {P + "/AM/OdsScan/@numOfQueuedTask", "320"},
      {P + "/AM/OdsScan/@numOfBypassScan", "324"},
      {P + "/Telemetry/@topNScannedFiles", "top-files"},
      {P + "/Telemetry/@topNBusyProcess", "top-procs"},
      {"count(" + P + "/Telemetry/@topNDirPath)", "0"},
      {P + "/IPCStatus/@numOfActiveCmdThreads", "0"},
      {P + "/IPCStatus/@numOfActiveCmdThreadsOverTimeout", "0"},
      {P + "/ProcessStatus/@pid", std::to_string(getpid())},
      {P + "/ProcessStatus/@ppid", std::to_string(getppid())},
      {P + "/ProcessStatus/@heapMemLimitSizeInKb", std::to_string(zorq_mem_limit / 1024)},
      {"count(" + P + "/ProcessStatus/@fdLeaksRestartCount)", "0"},
  };
  for (const Case &c : cases) {
    // A count() expression is passed as it is, since wrapping is meant for plain attribute paths.
    std::string expr = c.path.compare(0, 6, "count(") == 0 ? c.path : "string(" + c.path + ")";
    EXPECT_EQ(X(expr), c.want) << c.path;
  }
}

TEST_F(CmdMetrics, ProcessStatusMatchesProc) {
  std::string xml;
  dispatcher_.On(0x119010, FillBlock);
  // Reads one value in kB from the status file of the test process: getpid() runs here, not in the
  // shell. Gives -1 if the value can't be read.
  auto awk = [](const char *key) {
    std::string cmd = "awk '/^" + std::string(key) + ":/ {print $2}' /proc/" + std::to_string(getpid()) + "/status";
    FILE *p = popen(cmd.c_str(), "r");
    long long v = -1;
    if (p) {
      if (fscanf(p, "%lld", &v) != 1) v = -1;
      pclose(p);
    }
    // INT_MAX kB is about 2 TiB, which the address space of a sanitizer build can exceed; capping
    // both sides alike keeps them comparable.
    return std::min(v, static_cast<long long>(INT_MAX));  // the report's 32 bits
  };
  // Memory use can grow or shrink during the report, so it is read before and after, and the
  // bounds take the smaller and the larger reading.
  long long vsz0 = awk("VmSize"), rss0 = awk("VmRSS");
  ASSERT_EQ(Report(&xml), 0);
  long long vsz1 = awk("VmSize"), rss1 = awk("VmRSS");
  const std::string PS = "/MetricsEvent/Platform/ProcessStatus/@";
  long long vsz = atoll(A(PS + "virtualMemSizeInKb").c_str()), rss = atoll(A(PS + "physicalMemSizeInKb").c_str());
  // KiB, read between the two awk reads; the slack is for a thread stack
  // that module threads may map meanwhile.
  EXPECT_GE(vsz, std::min(vsz0, vsz1) - 65536);
  EXPECT_LE(vsz, std::max(vsz0, vsz1) + 65536);
  EXPECT_GE(rss, std::min(rss0, rss1) - 8192);
  EXPECT_LE(rss, std::max(rss0, rss1) + 8192);
  EXPECT_GE(atoll(A(PS + "virtualMemMaxSizeInKb").c_str()), vsz);
  EXPECT_GE(atoll(A(PS + "physicalMemMaxSizeInKb").c_str()), rss);
  long long kb_v = 0, kb_r = 0;
  EXPECT_EQ(zorq_process_memory_kb(&kb_v, &kb_r), ZORQ_PROC_MEM_OK);
}

TEST_F(CmdMetrics, ThreadPoolsByMode) {
  dispatcher_.On(0x119010, FillBlock);
  const std::string T = "/MetricsEvent/Platform/ThreadPoolEvent";
  // The mode is a global, so its value is kept to be put back after the last case.
  int saved = zorq_thread_pool_mode;
  // Empty bounds mean that the pool must not appear in that mode. Mode 1 has pools that may grow,
  // such as 8 to 64 threads; in mode 2 minimum and maximum are the same configured count.
  struct Case {
    int mode;
    std::string pool;
    std::string min, max;
  } cases[] = {
      {1, "syncThreadPool", "8", "64"},
      {1, "asyncThreadPool", "8", "32"},
      {1, "singleThreadPool", "1", "1"},
      {1, "syncProcessThreadPool", "", ""},
      {2, "syncProcessThreadPool", std::to_string(zorq_sync_process_tp_cnt), std::to_string(zorq_sync_process_tp_cnt)},
      {2, "syncFileThreadPool", std::to_string(zorq_sync_file_tp_cnt), std::to_string(zorq_sync_file_tp_cnt)},
      {2, "asyncCommonThreadPool", std::to_string(zorq_async_common_tp_cnt), std::to_string(zorq_async_common_tp_cnt)},
      {2, "singleThreadPool", "1", "1"},
      {2, "syncThreadPool", "", ""},
      {2, "asyncThreadPool", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.pool);
    zorq_thread_pool_mode = c.mode;
    std::string xml;
    ASSERT_EQ(Report(&xml), 0);
    EXPECT_EQ(A(T + "/@mode"), std::to_string(c.mode));
    EXPECT_EQ(A(T + "/" + c.pool + "/@minAllowedThreads"), c.min);
    EXPECT_EQ(A(T + "/" + c.pool + "/@maxAllowedThreads"), c.max);
  }
  zorq_thread_pool_mode = saved;
}

// A missing block still gives a successful, sparse report; a wrong type, a wrong size or a stopped
// handler gives -1 and no output.
TEST_F(CmdMetrics, ResultWithoutBlockOrOfAnotherType) {
  // A module took the block away: the report with nothing filled.
  dispatcher_.On(0x119010, [](_zorq_event *ev, void **, size_t *) {
    auto *r = static_cast<EventDispatchResult *>(ev->result);
    EventDispatchResultMetricsFree(r->data);
    // The block was just freed, so the pointer must not stay in the result for later code to use
    // or free again.
    r->data = nullptr;
    return 0;
  });
  std::string empty;
  EXPECT_EQ(Report(&empty), 0);
  EXPECT_EQ(X("count(/MetricsEvent/@startTimeInUs)"), "0");
  // The pid doesn't come from the block, yet it is left out as well when there is none.
  EXPECT_EQ(X("count(//ProcessStatus/@pid)"), "0");
  dispatcher_.On(0x119010, [](_zorq_event *ev, void **, size_t *) {
    static_cast<EventDispatchResult *>(ev->result)->type = 5;
    return 0;
  });
  std::string xml;
  EXPECT_EQ(Report(&xml), -1);
  EXPECT_EQ(xml, "");
  dispatcher_.On(0x119010, [](_zorq_event *ev, void **, size_t *) {
    // The type stays right here and only the size is wrong: the fields reach beyond offset 16800,
    // far past 36 bytes.
    static_cast<EventDispatchResult *>(ev->result)->size = 36;
    return 0;
  });
  EXPECT_EQ(Report(&xml), -1);
  cmd_handler_set_stop();
  EXPECT_EQ(Report(&xml), -1);
  // The flag is global and would outlast this test, so it is cleared for those that follow.
  am_cmd_handler_stop = 0;
  EXPECT_EQ(xml, "");
}
