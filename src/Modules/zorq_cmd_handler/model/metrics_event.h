// The metrics report, root "MetricsEvent": integrity monitoring, sensor,
// application control, scanning, the platform (process, event pools,
// command channel, real-time hook, event provider, configuration) and the
// metadata inventory.
//
// A CMetricsEvent holds its whole tree of 503 element objects by value
// (sizeof is 92656 bytes, about 90 KiB, on x86_64 LP64): build it on the heap
// (std::unique_ptr), never on a command thread's stack, which is smaller on
// the target than on Linux.
#ifndef ZDA_METRICS_EVENT_H
#define ZDA_METRICS_EVENT_H

#include "am_events.h"
#include "zda_model_base.h"

namespace ZdaPluginAm {

// Members, registrations and setters of a table, for the classes that are
// not one ZDA_CLASS.
#define ZDA_MEMBERS(TABLE) TABLE(ZDA_DECL_A, ZDA_DECL_C)
// A table states each row once, and handing it different row macros turns the same rows into
// different code, so a row added to a table is declared and registered together. The registrations
// come out as statements in row order, which is why this belongs in a constructor body and needs
// no semicolon after it.
#define ZDA_REGISTER(TABLE) TABLE(ZDA_REG_A, ZDA_REG_C)
#define ZDA_SETTERS(TABLE) TABLE(ZDA_SET_A, ZDA_SKIP_C)

// ---- items whose element name is given at run time ----

#define ZDA_MetricsItemPerf(A, C) \
  A(I64, count, 0, _)             \
  A(I64, totalTimeInUs, 0, _)
// The element name belongs to the instance here, not to the class, so one type can serve under
// many names. ElementName is therefore an ordinary method, while the classes with a fixed name
// make it static. Call initElementName before the object is written, because a new instance has an
// empty name.
class CMetricsItemPerf : public ZdaCore::XMLObject {
 public:
  ZDA_MEMBERS(ZDA_MetricsItemPerf)
  CMetricsItemPerf() { ZDA_REGISTER(ZDA_MetricsItemPerf) }
  // The override compiles only because the base destructor is virtual, so deleting an item through
  // an XMLObject pointer also runs the destructors of the derived parts, name_ included.
  ~CMetricsItemPerf() override {}
  // Strict UTF-8; NULL or invalid gives "". Registers and marks nothing.
  void initElementName(const char *name) { SetUtf8(name_, name); }
  // The pointer refers to the text held by name_. It stops being valid when the item is destroyed
  // or initElementName is called again, so a caller that needs the name for longer must copy it.
  const wchar_t *ElementName() const { return name_.wx_str(); }
  // Derived classes inherit this override, so a CMetricsLinuxItemPerf or a
  // CProviderLinuxPluginMetricsEvent reports the name set through initElementName without any code
  // of its own.
  const wchar_t *GetElementName() const override { return ElementName(); }
  // Stores both values as given and replaces what was there, with no adding up, so the caller
  // passes running totals and not increments. Zero counts as a value: after SetMetrics(0, 0) both
  // attributes are 0 and not null, which differs from never having called it.
  void SetMetrics(long long c, long long t) {
    count = c;
    // The attribute is identified by the address of its member, so the pointer must be to this
    // object's own field. Assigning the field does not touch the null mark, so each assignment is
    // paired with this call.
    SetAttributeNull(&count, false);
    totalTimeInUs = t;
    SetAttributeNull(&totalTimeInUs, false);
  }

 private:
  // Empty until initElementName fills it. It is not a row of the table, so it is never registered
  // as an attribute and serves as the element's name alone.
  wxString name_;
};

#define ZDA_MetricsLinuxItemPerf(A, C) \
  A(I64, otherNsCount, 0, _)           \
  A(I64, otherNsTotalTimeInUs, 0, _)
// The base constructor runs first, so count and totalTimeInUs are registered ahead of the two
// attributes added here. Naming and SetMetrics come from the base unchanged.
class CMetricsLinuxItemPerf : public CMetricsItemPerf {
 public:
  ZDA_MEMBERS(ZDA_MetricsLinuxItemPerf)
  CMetricsLinuxItemPerf() { ZDA_REGISTER(ZDA_MetricsLinuxItemPerf) }
  ~CMetricsLinuxItemPerf() override {}
  // Works on the second pair alone. SetMetrics and this method do not call each other, so a caller
  // with both kinds of figures must call both; after SetMetrics(5, 40) on a new item, otherNsCount
  // and otherNsTotalTimeInUs still have their initial null marks.
  void SetOtherNsMetrics(long long c, long long t) {
    otherNsCount = c;
    SetAttributeNull(&otherNsCount, false);
    otherNsTotalTimeInUs = t;
    SetAttributeNull(&otherNsTotalTimeInUs, false);
  }
};

// One event type of the event provider, with its seven consuming modules.
#define ZDA_PLUGIN_ITEMS(X) X(Am) X(Ac) X(Im) X(Sensor) X(BmEngine) X(MetaInv) X(Vantor)
// Each item is a member held by value, so it is created and destroyed with its parent and must
// never be deleted on its own.
#define ZDA_ITEM_DECL(n) CMetricsLinuxItemPerf n;
// The member's identifier is also its element name: the row X(Sensor) gives a member Sensor
// written as element "Sensor". Renaming a member therefore changes the report that its readers
// see. This expands to two statements, so it cannot be the body of an if without braces.
#define ZDA_ITEM_NAME(n) \
  n.initElementName(#n); \
  AddChild(&n);
// Carries four counters of its own, inherited from the base classes, next to the seven child
// items. The two levels are independent: setting a child's figures does not change the parent's,
// so the caller must fill in both. The item has no name until the event group that owns it calls
// initElementName.
class CProviderLinuxPluginMetricsEvent : public CMetricsLinuxItemPerf {
 public:
  ZDA_PLUGIN_ITEMS(ZDA_ITEM_DECL)
  CProviderLinuxPluginMetricsEvent() { ZDA_PLUGIN_ITEMS(ZDA_ITEM_NAME) }
  // Members are destroyed before base classes, so the seven items are already gone when the
  // XMLObject destructor runs. The addresses passed to AddChild are dead by then, and the base
  // destructor may not follow them.
  ~CProviderLinuxPluginMetricsEvent() override {}
};

// The limits and current levels are INT, while the two running totals are I64. The width matters
// for times in microseconds: a signed 32-bit total would overflow after about 2147 seconds,
// roughly 36 minutes.
#define ZDA_ThreadPoolObject(A, C)   \
  A(INT, minAllowedThreads, 0, _)    \
  A(INT, maxAllowedThreads, 0, _)    \
  A(INT, currentThreads, 0, _)       \
  A(INT, unprocessedDataCount, 0, _) \
  A(I64, totalDequeueCount, 0, _)    \
  A(I64, totalDequeueTimeInUs, 0, _)
// Unlike the item classes above, this one has no SetMetrics. Code that fills a pool assigns each
// field and then calls SetAttributeNull with that field's address and false; doing only the first
// leaves the null mark as it was.
class CPlatformSpecifiedThreadPoolObject : public ZdaCore::XMLObject {
 public:
  ZDA_MEMBERS(ZDA_ThreadPoolObject)
  CPlatformSpecifiedThreadPoolObject() { ZDA_REGISTER(ZDA_ThreadPoolObject) }
  ~CPlatformSpecifiedThreadPoolObject() override {}
  void initElementName(const char *name) { SetUtf8(name_, name); }
  const wchar_t *ElementName() const { return name_.wx_str(); }
  const wchar_t *GetElementName() const override { return ElementName(); }

 private:
  wxString name_;
};

// Classes of the schema that nothing builds.
#define ZDA_ScanCommonMetrics(A, C) \
  A(I64, totalFileScanCount, 0, _)  \
  A(I64, totalFileScanTimeInUs, 0, _)
class CScanCommonMetrics : public ZdaCore::XMLObject {
 public:
  ZDA_MEMBERS(ZDA_ScanCommonMetrics)
  CScanCommonMetrics() { ZDA_REGISTER(ZDA_ScanCommonMetrics) }
  ~CScanCommonMetrics() override {}
  void initElementName(const char *name) { SetUtf8(name_, name); }
  const wchar_t *ElementName() const { return name_.wx_str(); }
  const wchar_t *GetElementName() const override { return ElementName(); }
  void SetMetrics(long long count, long long timeInUs) {
    totalFileScanCount = count;
    SetAttributeNull(&totalFileScanCount, false);
    totalFileScanTimeInUs = timeInUs;
    SetAttributeNull(&totalFileScanTimeInUs, false);
  }

 private:
  wxString name_;
};

// Row macro for setters that fill a whole table at once. It relies on a parameter called a_ plus
// the attribute name: the row count becomes count = a_count; followed by SetAttributeNull(&count,
// false);. The other columns are ignored. A row added to the table without a matching parameter
// fails to compile, which keeps table and setter in step.
#define ZDA_SET_ARG(k, n, d, s) \
  n = a_##n;                    \
  SetAttributeNull(&n, false);
#define ZDA_MetricsCacheItemPerf(A, C) \
  A(I64, count, 0, _)                  \
  A(I64, totalSizeInBytes, 0, _)       \
  A(I64, numOfCacheHit, 0, _)          \
  A(I64, numOfCacheCheck, 0, _)        \
  A(I64, numOfCacheDroppedItem, 0, _)  \
  A(I64, cacheHitRate, 0, _)
// The figures are stored independently of each other. In particular cacheHitRate is not worked out
// from numOfCacheHit and numOfCacheCheck, so whoever fills the item must compute it, choose its
// scale and deal with a check count of zero.
class CMetricsCacheItemPerf : public ZdaCore::XMLObject {
 public:
  ZDA_MEMBERS(ZDA_MetricsCacheItemPerf)
  CMetricsCacheItemPerf() { ZDA_REGISTER(ZDA_MetricsCacheItemPerf) }
  ~CMetricsCacheItemPerf() override {}
  void initElementName(const char *name) { SetUtf8(name_, name); }
  const wchar_t *ElementName() const { return name_.wx_str(); }
  const wchar_t *GetElementName() const override { return ElementName(); }
  // The six parameters have the same type, so two swapped arguments compile without complaint and
  // end up under the wrong names. Keep calls in the order count, size, hits, checks, dropped,
  // rate. The call replaces the six values and marks them all as not null, so there is no partial
  // update through this method.
  void SetMetrics(long long a_count, long long a_totalSizeInBytes, long long a_numOfCacheHit,
                  long long a_numOfCacheCheck, long long a_numOfCacheDroppedItem, long long a_cacheHitRate) {
    // Expands to one assignment and one SetAttributeNull call per table row, six pairs here. The
    // second macro is for child elements, of which this table has none.
    ZDA_MetricsCacheItemPerf(ZDA_SET_ARG, ZDA_SKIP_C)
  }

 private:
  wxString name_;
};

#define ZDA_MetricsFilteringItemPerf(A, C)      \
  A(I64, activeFilteringCount, 0, _)            \
  A(I64, totalFilteredCount, 0, _)              \
  A(I64, processActTotalFilteredCount, 0, _)    \
  A(I64, fileActTotalFilteredCount, 0, _)       \
  A(I64, registryActTotalFilteredCount, 0, _)   \
  A(I64, connectionActTotalFilteredCount, 0, _) \
  A(I64, dnsQueryActTotalFilteredCount, 0, _)   \
  A(I64, portlistenActTotalFilteredCount, 0, _) \
  A(I64, userAccountActTotalFilteredCount, 0, _)
// totalFilteredCount is an attribute like the others and is not the sum of the per-activity
// counts; nothing here checks that they agree. A new kind of activity needs a row in the table and
// a parameter in SetMetrics.
class CMetricsFilteringItemPerf : public ZdaCore::XMLObject {
 public:
  ZDA_MEMBERS(ZDA_MetricsFilteringItemPerf)
  CMetricsFilteringItemPerf() { ZDA_REGISTER(ZDA_MetricsFilteringItemPerf) }
  ~CMetricsFilteringItemPerf() override {}
  void initElementName(const char *name) { SetUtf8(name_, name); }
  const wchar_t *ElementName() const { return name_.wx_str(); }
  const wchar_t *GetElementName() const override { return ElementName(); }
  // Nine arguments of one type, matched by position. The parameter list alone decides which
  // argument goes where, because the body pairs each field with its parameter by name; reordering
  // the table rows is harmless to callers, but reordering these parameters is not.
  void SetMetrics(long long a_activeFilteringCount, long long a_totalFilteredCount,
                  long long a_processActTotalFilteredCount, long long a_fileActTotalFilteredCount,
                  long long a_registryActTotalFilteredCount, long long a_connectionActTotalFilteredCount,
                  long long a_dnsQueryActTotalFilteredCount, long long a_portlistenActTotalFilteredCount,
                  long long a_userAccountActTotalFilteredCount) {
    ZDA_MetricsFilteringItemPerf(ZDA_SET_ARG, ZDA_SKIP_C)
  }

 private:
  wxString name_;
};

// ---- event provider ----

// The totals of one event group. It keeps the frame's empty element name:
// a stray instance is refused by the writer.
#define ZDA_ProviderCommonMetrics(A, C) \
  A(I64, totalCount, 0, _)              \
  A(I64, totalTimeInUs, 0, _)           \
  A(I64, otherNsTotalCount, 0, _)       \
  A(I64, otherNsTotalTimeInUs, 0, _)
// Base for the event groups made by ZDA_PROVIDER_GROUP, which supply the element name. The
// attributes are called totalCount and totalTimeInUs here, not count and totalTimeInUs as in
// CMetricsItemPerf, so code that reads both kinds of element must look for both spellings.
class CProviderCommonMetrics : public ZdaCore::XMLObject {
 public:
  ZDA_MEMBERS(ZDA_ProviderCommonMetrics)
  CProviderCommonMetrics() { ZDA_REGISTER(ZDA_ProviderCommonMetrics) }
  ~CProviderCommonMetrics() override {}
  // The totals are taken from the caller and not gathered from the events in the group. If
  // fileOpened gets a count of 3 and fileDeleted a count of 2, totalCount stays as it was until
  // the caller passes 5 itself.
  void SetMetrics(long long c, long long t) {
    totalCount = c;
    SetAttributeNull(&totalCount, false);
    totalTimeInUs = t;
    SetAttributeNull(&totalTimeInUs, false);
  }
  // Separate from SetMetrics so that either pair can be filled alone; the pair that is not passed
  // keeps both its values and its null marks.
  void SetOtherNsMetrics(long long c, long long t) {
    otherNsTotalCount = c;
    SetAttributeNull(&otherNsTotalCount, false);
    otherNsTotalTimeInUs = t;
    SetAttributeNull(&otherNsTotalTimeInUs, false);
  }
};

#define ZDA_EVT_DECL(n) CProviderLinuxPluginMetricsEvent n;
// Names the event after its member and attaches it to the group. By this time the event's own
// constructor has already named and attached its seven module items, so the subtree below it is
// complete.
#define ZDA_EVT_NAME(n)  \
  n.initElementName(#n); \
  AddChild(&n);
// Builds a group class from an event list. The list is itself a macro, applied once to declare the
// members and once in the constructor to name and attach them, so both follow the same order. The
// four totals are registered first, by the base constructor. The class name and the element name
// are given separately, since the element name is what goes into the report.
#define ZDA_PROVIDER_GROUP(cls, elem, EVENTS)                                \
  class cls : public CProviderCommonMetrics {                                \
   public:                                                                   \
    EVENTS(ZDA_EVT_DECL)                                                     \
    cls() { EVENTS(ZDA_EVT_NAME) }                                           \
    ~cls() override {}                                                       \
    static const wchar_t *ElementName() { return elem; }                     \
    const wchar_t *GetElementName() const override { return ElementName(); } \
  };

// One name here is a member, an element name and a subtree of eight elements: the event itself and
// its seven module items. The twelve events therefore make 96 elements below each FileEvents
// element.
#define ZDA_FILE_EVENTS(X)                                                                                    \
  X(fileCreated)                                                                                              \
  X(fileTryOpen) X(fileOpened) X(fileModified) X(fileTryDelete) X(fileDeleted) X(fileTryChmod) X(fileChmoded) \
      X(fileTryChown) X(fileChowned) X(fileTryRename) X(fileRenamed)
// Thirteen entries. procCommon gets the same structure as the others, with its own counters and
// module items, and nothing here adds the other process events into it.
#define ZDA_PROC_EVENTS(X)                                                                                     \
  X(procCommon)                                                                                                \
  X(procCreatePre) X(procCreatePost) X(procClonePre) X(procClonePost) X(procTerminatePre) X(procTerminatePost) \
      X(procMmapPre) X(procMmapPost) X(procModifyPre) X(procModifyMemPre) X(procModifyRegsPre) X(procModifyProcPre)
// These lists drive the size of the report. With 12 file, 13 process and 4 network events, one
// delivery mode holds 29 * 8 = 232 event elements, 3 groups and its own element, 236 in all. Sync
// and Async together make 472 of the 503 objects, so one more event name adds 16.
#define ZDA_NET_EVENTS(X) X(netDnsQueryPre) X(netConnectPre) X(netListenPost) X(netAcceptPost)
// The groups are defined before the delivery classes because those hold them by value and need the
// complete types. The same class is used below both Sync and Async, so an event is told apart by
// its path and not by its name.
ZDA_PROVIDER_GROUP(CProviderLinuxFileMetricsEvent, L"FileEvents", ZDA_FILE_EVENTS)
ZDA_PROVIDER_GROUP(CProviderLinuxProcMetricsEvent, L"ProcessEvents", ZDA_PROC_EVENTS)
ZDA_PROVIDER_GROUP(CProviderLinuxNetMetricsEvent, L"NetworkEvents", ZDA_NET_EVENTS)

#define ZDA_ProviderLinuxDelivery(A, C)            \
  C(CProviderLinuxFileMetricsEvent, FileEvents)    \
  C(CProviderLinuxProcMetricsEvent, ProcessEvents) \
  C(CProviderLinuxNetMetricsEvent, NetworkEvents)
ZDA_CLASS(CProviderLinuxSyncMetrics, ZdaCore::XMLObject, L"Sync", ZDA_ProviderLinuxDelivery)
ZDA_CLASS(CProviderLinuxAsyncMetrics, ZdaCore::XMLObject, L"Async", ZDA_ProviderLinuxDelivery)

#define ZDA_PlatformSpecifiedProvider(A, C) \
  C(CProviderLinuxSyncMetrics, Sync)        \
  C(CProviderLinuxAsyncMetrics, Async)
ZDA_CLASS(CPlatformSpecifiedProviderMetricsEvent, ZdaCore::XMLObject, L"EventProvider", ZDA_PlatformSpecifiedProvider)

// ---- platform ----

#define ZDA_TelemetryMetricsEvent(A, C)              \
  A(TEXTC, topNScannedFiles, _, SetTopNScannedFiles) \
  A(TEXTC, topNBusyProcess, _, SetTopNBusyProcess)   \
  A(TEXTC, topNDirPath, _, SetTopNDirPath)
ZDA_CLASS(CTelemetryMetricsEvent, ZdaCore::XMLObject, L"Telemetry", ZDA_TelemetryMetricsEvent)

#define ZDA_ProcessStatus(A, C)                   \
  A(INT, pid, 0, _)                               \
  A(INT, ppid, 0, _)                              \
  A(INT, threads, 0, _)                           \
  A(INT, virtualMemSizeInKb, 0, _)                \
  A(INT, virtualMemMaxSizeInKb, 0, _)             \
  A(INT, physicalMemSizeInKb, 0, _)               \
  A(INT, physicalMemMaxSizeInKb, 0, _)            \
  A(INT, heapMemLimitSizeInKb, 0, _)              \
  A(INT, heapMemAllocatedSizeInKb, 0, _)          \
  A(INT, heapMemAllocatedMaxSizeInKb, 0, _)       \
  A(INT, heapMemAllocatedInUsedSizeInKb, 0, _)    \
  A(INT, heapMemFreedSizeInKb, 0, _)              \
  A(INT, outOfMemRestartCount, 0, _)              \
  A(INT, cmdThreadHangedRestartCount, 0, _)       \
  A(INT, threadPoolModeChangedRestartCount, 0, _) \
  A(INT, fdLeaksRestartCount, 0, _)               \
  A(TEXT, cpuLabel, _, _)
ZDA_CLASS(CPlatformSpecifiedProcessStatusMetricsEvent, ZdaCore::XMLObject, L"ProcessStatus", ZDA_ProcessStatus)

// The six pools are named and registered before the attributes.
#define ZDA_ThreadPoolEventAttrs(A, C)  \
  A(INT, maxConcurrentEventCount, 0, _) \
  A(INT, concurrentEventCount, 0, _)    \
  A(INT, dropEventCount, 0, _)          \
  A(INT, mode, 0, _)
#define ZDA_THREAD_POOLS(X) \
  X(syncThreadPool)         \
  X(asyncThreadPool) X(singleThreadPool) X(syncProcessThreadPool) X(syncFileThreadPool) X(asyncCommonThreadPool)
#define ZDA_POOL_DECL(n) CPlatformSpecifiedThreadPoolObject n;
#define ZDA_POOL_NAME(n) \
  n.initElementName(#n); \
  AddChild(&n);
class CPlatformSpecifiedThreadPoolEvent : public ZdaCore::XMLObject {
 public:
  // Pools are held by value, which means they are fully constructed, with their six attributes
  // registered, before the constructor body below takes their addresses.
  ZDA_THREAD_POOLS(ZDA_POOL_DECL)
  ZDA_MEMBERS(ZDA_ThreadPoolEventAttrs)
  CPlatformSpecifiedThreadPoolEvent() {
    // Each pool's element is named after its member, for example "syncFileThreadPool". The pools
    // share one class, so without this step they would have the same empty name and could not be
    // told apart.
    ZDA_THREAD_POOLS(ZDA_POOL_NAME)
    ZDA_REGISTER(ZDA_ThreadPoolEventAttrs)
  }
  ~CPlatformSpecifiedThreadPoolEvent() override {}
  static const wchar_t *ElementName() { return L"ThreadPoolEvent"; }
  const wchar_t *GetElementName() const override { return ElementName(); }
};

#define ZDA_IPCStatus(A, C)           \
  A(INT, numOfActiveCmdThreads, 0, _) \
  A(INT, numOfActiveCmdThreadsOverTimeout, 0, _)
// Filled in by assigning the fields and clearing their null marks. The element name given here is
// repeated as the member name in the platform's table; the two are spelled separately, so a rename
// has to touch both.
ZDA_CLASS(CPlatformSpecifiedIPCStatusEvent, ZdaCore::XMLObject, L"IPCStatus", ZDA_IPCStatus)

#define ZDA_RealTimeHook(A, C)               \
  A(TEXT, kernelVersion, _, _)               \
  A(INT, realTimeHookSupported, 0, _)        \
  A(INT, realTimeHookEnabled, 0, _)          \
  A(INT, kspFound, 0, _)                     \
  A(INT, realTimeHookInstalled, 0, _)        \
  A(INT, realTimeHookState, 0, _)            \
  A(TEXT, realTimeHookRegEvents, _, _)       \
  A(INT, nativeHookEnabled, 0, _)            \
  A(INT, nativeHookFanotifySupported, 0, _)  \
  A(INT, nativeHookFanotifyInstalled, 0, _)  \
  A(INT, nativeHookFanotifyState, 0, _)      \
  A(TEXT, nativeHookFanotifyRegEvents, _, _) \
  A(INT, nativeHookEBPFRunning, 0, _)        \
  A(INT, nativeHookEBPFPatterns, 0, _)       \
  A(INT, nativeHookEBPFLoadedPatterns, 0, _) \
  A(INT, driverOffline, 0, _)                \
  A(INT, driverFallback, 0, _)               \
  A(TEXT, drvLivepatchKvhookStatus, _, _)    \
  A(TEXT, sysLivepatchKvhookStatus, _, _)
ZDA_CLASS(CPlatformSpecifiedRealTimeHookEvent, ZdaCore::XMLObject, L"RealTimeHook", ZDA_RealTimeHook)

#define ZDA_BmMetrics(A, C) A(TEXT, metricsReport, _, _)
ZDA_CLASS(CPlatformSpecifiedBmMetricsEvent, ZdaCore::XMLObject, L"Bm", ZDA_BmMetrics)

#define ZDA_LinuxContainerConfig(A, C) A(INT, containerProtection, 0, _)
ZDA_CLASS(CLinuxContainerConfigMetrics, ZdaCore::XMLObject, L"Container", ZDA_LinuxContainerConfig)

#define ZDA_LinuxKernelExclusion(A, C) \
  A(TEXT, file, _, _)                  \
  A(TEXT, dir, _, _)                   \
  A(TEXT, process, _, _)               \
  A(TEXT, fileAll, _, _)               \
  A(TEXT, dirAll, _, _)                \
  A(TEXT, processAll, _, _)
ZDA_CLASS(CLinuxKernelExclusion, ZdaCore::XMLObject, L"KernelExclusion", ZDA_LinuxKernelExclusion)

#define ZDA_PlatformConfig(A, C)             \
  C(CLinuxContainerConfigMetrics, Container) \
  C(CLinuxKernelExclusion, KernelExclusion)
ZDA_CLASS(CPlatformSpecifiedConfigMetrics, ZdaCore::XMLObject, L"Config", ZDA_PlatformConfig)

// ---- scanning ----

#define ZDA_BMConfigurationMetrics(A, C) \
  A(BOOL, quarveEnabled, false, _)       \
  A(BOOL, quarveReportEnabled, false, _)
ZDA_CLASS(CBMConfigurationMetrics, ZdaCore::XMLObject, L"behaviorMonitor", ZDA_BMConfigurationMetrics)

#define ZDA_MLConfigurationMetrics(A, C) A(BOOL, kaltrixFileScanEnabled, false, _)
ZDA_CLASS(CMLConfigurationMetrics, ZdaCore::XMLObject, L"machineLearning", ZDA_MLConfigurationMetrics)

// Children are registered before the attributes.
#define ZDA_RTScanConfigurationAttrs(A, C)    \
  C(CBMConfigurationMetrics, behaviorMonitor) \
  C(CMLConfigurationMetrics, machineLearning) \
  A(BOOL, scanEnabled, false, _)              \
  A(TEXTC, scanSchedule, _, SetScanSchedule)
ZDA_CLASS(CRTScanConfigurationMetrics, ZdaCore::XMLObject, L"realtimeScan", ZDA_RTScanConfigurationAttrs)

#define ZDA_ScanConfigurationMetrics(A, C) C(CRTScanConfigurationMetrics, realtimeScan)
ZDA_CLASS(CScanConfigurationMetrics, ZdaCore::XMLObject, L"scanConfiguration", ZDA_ScanConfigurationMetrics)

#define ZDA_NqapiEngineMetrics(A, C)   \
  A(INT, scanFlag, 0, _)               \
  A(INT, disableReason, 0, _)          \
  A(INT, telemetryEnable, 0, _)        \
  A(TEXTC, metrics, _, SetMetrics)     \
  A(TEXTC, telemetry, _, SetTelemetry) \
  A(TEXT, psmetric, _, _)
ZDA_CLASS(CNqapiEngineMetrics, ZdaCore::XMLObject, L"nqapiEngine", ZDA_NqapiEngineMetrics)

#define ZDA_CommonNqapiMetrics(A, C) C(CNqapiEngineMetrics, nqapiEngine)
ZDA_CLASS(CCommonNqapiMetrics, ZdaCore::XMLObject, L"nqapi", ZDA_CommonNqapiMetrics)

#define ZDA_AmMetricsEvent(A, C)                  \
  C(CScanConfigurationMetrics, scanConfiguration) \
  C(CCommonNqapiMetrics, nqapi)
ZDA_CLASS(CAmMetricsEvent, ZdaCore::XMLObject, L"AM", ZDA_AmMetricsEvent)

#define ZDA_ODScanLinuxMetricsEvent(A, C) \
  A(BOOL, mtOdsEnabled, false, _)         \
  A(INT, numOfThreadScanCount, 0, _)      \
  A(INT, numOfQueuedTask, 0, _)           \
  A(INT, numOfBypassScan, 0, _)
ZDA_CLASS(CODScanLinuxMetricsEvent, ZdaCore::XMLObject, L"OdsScan", ZDA_ODScanLinuxMetricsEvent)

#define ZDA_PlatformAm(A, C) C(CODScanLinuxMetricsEvent, OdsScan)
ZDA_CLASS(CPlatformSpecifiedAMMetricsEvent, ZdaCore::XMLObject, L"AM", ZDA_PlatformAm)

// "name" is "Solaris" on every build: the agent reads it.
#define ZDA_PlatformSpecified(A, C)                             \
  A(TEXT, name, _, _)                                           \
  C(CPlatformSpecifiedAMMetricsEvent, AM)                       \
  C(CTelemetryMetricsEvent, Telemetry)                          \
  C(CPlatformSpecifiedProviderMetricsEvent, EventProvider)      \
  C(CPlatformSpecifiedProcessStatusMetricsEvent, ProcessStatus) \
  C(CPlatformSpecifiedThreadPoolEvent, ThreadPoolEvent)         \
  C(CPlatformSpecifiedIPCStatusEvent, IPCStatus)                \
  C(CPlatformSpecifiedRealTimeHookEvent, RealTimeHook)          \
  C(CPlatformSpecifiedBmMetricsEvent, Bm)                       \
  C(CPlatformSpecifiedConfigMetrics, Config)
class CPlatformSpecifiedMetricsEvent : public ZdaCore::XMLObject {
 public:
  // Written out by hand instead of with ZDA_CLASS because the constructor has to do more than
  // register the table. The AM child here is CPlatformSpecifiedAMMetricsEvent, with the OdsScan
  // figures; the root's AM section is the different class CAmMetricsEvent, although both elements
  // are called "AM".
  ZDA_MEMBERS(ZDA_PlatformSpecified)
  CPlatformSpecifiedMetricsEvent() {
    // Goes before the value is set, since SetAttributeNull below refers to the attribute by the
    // address of name and the table is what registers it.
    ZDA_REGISTER(ZDA_PlatformSpecified)
    SetUtf8(name, "Solaris");
    // SetUtf8 fills the text but leaves the null mark alone. Clearing it here makes the name
    // present in a newly built report, with no action by the code that fills the rest.
    SetAttributeNull(&name, false);
  }
  ~CPlatformSpecifiedMetricsEvent() override {}
  static const wchar_t *ElementName() { return L"Platform"; }
  const wchar_t *GetElementName() const override { return ElementName(); }
};

// ---- application control ----

#define ZDA_AcMetricsEvent(A, C)                     \
  A(INT, inventoryBuildStatus, 0, _)                 \
  A(I64, inventoryScanTimeStart, 0, _)               \
  A(I64, inventoryScanTimeEnd, 0, _)                 \
  A(I64, inventoryDriveVisited, 0, _)                \
  A(I64, inventoryAdsVisited, 0, _)                  \
  A(I64, inventoryCloudFileVisited, 0, _)            \
  A(I64, inventoryFolderVisited, 0, _)               \
  A(I64, inventoryItemsVisited, 0, _)                \
  A(I64, inventoryItemsInventoried, 0, _)            \
  A(I64, inventoryBytesInventoried, 0, _)            \
  A(I64, inventoryAborted, 0, _)                     \
  A(I64, inventoryHashError, 0, _)                   \
  A(I64, inventoryStoreItemError, 0, _)              \
  A(I64, importCount, 0, _)                          \
  A(I64, importSuccess, 0, _)                        \
  A(I64, importFail, 0, _)                           \
  A(I64, inventoryReportSent, 0, _)                  \
  A(I64, inventoryReportError, 0, _)                 \
  A(I64, eventReportSent, 0, _)                      \
  A(I64, eventReportError, 0, _)                     \
  A(I64, eventReportDedup, 0, _)                     \
  A(I64, eventReportDropped, 0, _)                   \
  A(I64, eventReportInQueue, 0, _)                   \
  A(I64, evtPreCreateProcess, 0, _)                  \
  A(I64, evtPreCreateProcessEx, 0, _)                \
  A(I64, evtPreCreateProcessHandled, 0, _)           \
  A(I64, evtPreMmapProcess, 0, _)                    \
  A(I64, evtPreMmapProcessHandled, 0, _)             \
  A(I64, evtPreCreateProcessWithCmdLine, 0, _)       \
  A(I64, acProcessAllowCache, 0, _)                  \
  A(I64, acProcessAllowBuilding, 0, _)               \
  A(I64, acProcessAllowImportingRuleset, 0, _)       \
  A(I64, acProcessAllow, 0, _)                       \
  A(I64, acProcessBlock, 0, _)                       \
  A(I64, acProcessBlockUnrecognized, 0, _)           \
  A(I64, acProcessAllowUnrecognizedDetectOnly, 0, _) \
  A(I64, acProcessErrorHash, 0, _)                   \
  A(I64, acProcessErrorSid, 0, _)                    \
  A(I64, acProcessErrorFileInfo, 0, _)               \
  A(I64, acProcessErrorLongPath, 0, _)               \
  A(I64, acProcessHashCount, 0, _)                   \
  A(I64, evtFilePreCreate, 0, _)                     \
  A(I64, evtFilePreCreateHandled, 0, _)              \
  A(I64, evtFilePostClose, 0, _)                     \
  A(I64, evtFilePostChmod, 0, _)                     \
  A(I64, evtFileRename, 0, _)                        \
  A(I64, evtFileCloudFileIgnore, 0, _)               \
  A(I64, evtFileRemoteFileIgnore, 0, _)              \
  A(I64, evtFileCloudFileExecution, 0, _)            \
  A(I64, evtFileRemoteFileExecution, 0, _)           \
  A(I64, evtFileNotInterestedFile, 0, _)             \
  A(I64, acFileAllowCache, 0, _)                     \
  A(I64, acFileAllowBuilding, 0, _)                  \
  A(I64, acFileAllowImportingRuleset, 0, _)          \
  A(I64, acFileAllow, 0, _)                          \
  A(I64, acFileBlock, 0, _)                          \
  A(I64, acFileUnrecognizedLockdown, 0, _)           \
  A(I64, acFileUnrecognizedDetectOnly, 0, _)         \
  A(I64, acFileDrift, 0, _)                          \
  A(I64, acFileErrorHash, 0, _)                      \
  A(I64, acFileProcessImgPath, 0, _)                 \
  A(I64, acFileErrorFileInfo, 0, _)                  \
  A(I64, acFileHashCount, 0, _)                      \
  A(I64, evtFilePreCreateFromContainer, 0, _)        \
  A(I64, evtFilePostCloseFromContainer, 0, _)        \
  A(I64, evtFilePostChmodFromContainer, 0, _)        \
  A(I64, evtFilePostRenameFromContainer, 0, _)       \
  A(I64, evtPreCreateProcessFromContainer, 0, _)     \
  A(I64, evtPreMmapProcessFromContainer, 0, _)       \
  A(I64, ctrlInterpreterMatched, 0, _)               \
  A(I64, ctrlMsiInstallationMatched, 0, _)           \
  A(I64, ctrlNotInFixedDriveForWL, 0, _)             \
  A(I64, ctrlDropFileEvtReportQueueFull, 0, _)       \
  A(I64, ctrlDropProcessEvtReportQueueFull, 0, _)    \
  A(TEXTC, acengine, _, SetACEngine)                 \
  A(I64, engStart, 0, _)                             \
  A(I64, engStartError, 0, _)                        \
  A(I64, engStop, 0, _)                              \
  A(I64, engStopError, 0, _)                         \
  A(I64, engStoreItem, 0, _)                         \
  A(I64, engStoreItemError, 0, _)                    \
  A(I64, engAppCtl, 0, _)                            \
  A(I64, engAppCtlError, 0, _)                       \
  A(I64, engGetInventory, 0, _)                      \
  A(I64, engGetInventoryError, 0, _)                 \
  A(I64, engSetRuleset, 0, _)                        \
  A(I64, engSetRulesetError, 0, _)                   \
  A(I64, engGetMetrics, 0, _)                        \
  A(I64, engGetMetricsError, 0, _)                   \
  A(I64, engSetConfig, 0, _)                         \
  A(I64, engSetConfigError, 0, _)                    \
  A(I64, engPurgeDb, 0, _)                           \
  A(I64, engPurgeDbError, 0, _)                      \
  A(I64, engFlushDbBuffer, 0, _)                     \
  A(I64, engFlushDbBufferError, 0, _)                \
  A(BOOL, acScanSuccess, false, _)                   \
  A(I64, acScanRetries, 0, _)                        \
  A(I64, acScanFailedDirs, 0, _)
// Derives from CAmObject, whereas the other sections of the root derive directly from
// ZdaCore::XMLObject; the base constructor runs first, so anything it registers precedes this
// table. The fields are I64 except for inventoryBuildStatus (INT), acScanSuccess (BOOL) and
// acengine, a TEXTC row, which is the kind that names its own setter, here SetACEngine. The same
// class also serves as the item type of the list that follows.
ZDA_CLASS(CAcMetricsEvent, CAmObject, L"AC", ZDA_AcMetricsEvent)
ZDA_LIST(CAcMetricsEvents, CAcMetricsEvent, L"AcMetricsEvents")

// ---- root sections ----

#define ZDA_IMMetricsEvent(A, C)    \
  A(I64, evtPostClose, 0, _)        \
  A(I64, evtPostRename, 0, _)       \
  A(I64, evtPostDelete, 0, _)       \
  A(I64, evtPostCHOWN, 0, _)        \
  A(I64, evtPostCHMOD, 0, _)        \
  A(I64, evtQFullDropped, 0, _)     \
  A(I64, evtDedupDropped, 0, _)     \
  A(I64, filterExtension, 0, _)     \
  A(I64, filterFolder, 0, _)        \
  A(I64, filterExclusion, 0, _)     \
  A(I64, ctrlSendReport, 0, _)      \
  A(I64, ctrlSendReportError, 0, _) \
  A(I64, scanSuccess, 0, _)         \
  A(I64, scanRetries, 0, _)         \
  A(I64, scanFailedDirs, 0, _)      \
  A(TEXTC, imengine, _, SetIMEngine)
ZDA_CLASS(CIMMetricsEvent, ZdaCore::XMLObject, L"IM", ZDA_IMMetricsEvent)

#define ZDA_SensorMetricsEvent(A, C) A(TEXTC, metricsReport, _, SetMetricsReport)
ZDA_CLASS(CSensorMetricsEvent, ZdaCore::XMLObject, L"Sensor", ZDA_SensorMetricsEvent)

#define ZDA_MetaInvMetricsEvent(A, C)                      \
  A(TEXTC, engineVersion, _, SetEngineVersion)             \
  A(I64, numOfCacheQuery, 0, _)                            \
  A(I64, numOfCacheMiss, 0, _)                             \
  A(I64, numOfCacheHit, 0, _)                              \
  A(I64, numOfCachePartialHit, 0, _)                       \
  A(I64, numOfCacheOutOfDate, 0, _)                        \
  A(I64, numOfCacheNodeWipeOut, 0, _)                      \
  A(I64, numOfFileTypeCacheHit, 0, _)                      \
  A(I64, numOfFileTypeCacheMiss, 0, _)                     \
  A(I64, numOfFileTypeCacheOutOfDate, 0, _)                \
  A(I64, numOfFileTypeCacheNodeWipeOut, 0, _)              \
  A(I64, numOfFileTypeHelpFuncCalled, 0, _)                \
  A(TEXTC, processTableVersion, _, SetProcessTableVersion) \
  A(I64, numOfProcessClone, 0, _)                          \
  A(I64, numOfProcessCreate, 0, _)                         \
  A(I64, numOfProcessNode, 0, _)                           \
  A(I64, numOfProcessQuery, 0, _)                          \
  A(I64, numOfProcessQueryMiss, 0, _)                      \
  A(I64, numOfProcessMemError, 0, _)                       \
  A(I64, numOfProcessTerminateNotRecv, 0, _)               \
  A(I64, numOfProcessTerminateNotFound, 0, _)              \
  A(I64, numOfProcessEventBypass, 0, _)                    \
  A(I64, numOfProcessActive, 0, _)                         \
  A(I64, numOfProcessInfoTableRebuild, 0, _)               \
  A(I64, numOfHelpFuncCalled, 0, _)                        \
  A(I64, numOfWaitInHashCalculation, 0, _)
ZDA_CLASS(CMetaInvMetricsEvent, ZdaCore::XMLObject, L"MetaInv", ZDA_MetaInvMetricsEvent)

#define ZDA_MetricsEvent(A, C)                \
  A(I64, ZdspState, 0, _)                     \
  A(I64, startTimeInUs, 0, _)                 \
  A(I64, currentTimeInUs, 0, _)               \
  C(CIMMetricsEvent, IM)                      \
  C(CSensorMetricsEvent, Sensor)              \
  C(CAcMetricsEvent, AC)                      \
  C(CAmMetricsEvent, AM)                      \
  C(CPlatformSpecifiedMetricsEvent, Platform) \
  C(CMetaInvMetricsEvent, MetaInv)
ZDA_CLASS(CMetricsEvent, ZdaCore::XMLObject, L"MetricsEvent", ZDA_MetricsEvent)
ZDA_LIST(CMetricsEvents, CMetricsEvent, L"MetricsEvents")

}  // namespace ZdaPluginAm

#endif
