// Fills a metrics report the way the metrics command does: the same
// members and setters, every attribute that command gives a value to, and
// the pools of thread-pool mode 1. Values are distinct and `seed`-based.
#ifndef ZD_TEST_METRICS_FILL_H
#define ZD_TEST_METRICS_FILL_H

#include "metrics_event.h"

namespace zdtest {

// One counter runs through the whole report: most numbers are taken from v, which then moves on,
// so the same seed gives the same report and neighbouring fields differ. Adding, removing or
// reordering steps changes the values after them.
struct MetricsFiller {
  long long v;
  explicit MetricsFiller(long long seed) : v(seed) {}

// Each numeric macro assigns a value and then clears the null mark, as assigning alone does not.
// An int wraps at 100000, so v = 100005 gives 5.
#define ZD_FILL_INT(o, n)               \
  o.n = static_cast<int>(v++ % 100000); \
  o.SetAttributeNull(&o.n, false);
// The factor soon carries values past 32 bits, so a narrowed field would show: v = 3000 gives
// 3000009000.
#define ZD_FILL_I64(o, n) \
  o.n = v++ * 1000003;    \
  o.SetAttributeNull(&o.n, false);
// An odd v gives true, so consecutive bools alternate.
#define ZD_FILL_BOOL(o, n) \
  o.n = (v++ & 1) != 0;    \
  o.SetAttributeNull(&o.n, false);
// Text entries are only emptied; neither their null mark nor v changes. Texts that should have a
// value get it from a setter afterwards.
#define ZD_FILL_TEXTC(o, n) o.n.clear();
#define ZD_FILL_TEXT(o, n) o.n.clear();
// Expands to nothing, so such an attribute keeps its state and takes no value from v.
#define ZD_FILL_I64F(o, n)
// Pastes the kind k onto ZD_FILL_ and ignores d and s. It writes to whatever is called target,
// which is why each block in Fill binds a reference of that name.
#define ZD_FILL_A(k, n, d, s) ZD_FILL_##k(target, n)

  // Uses one step of v: at v = 10 the pairs are (10, 30) and (11, 50).
  void Groups(ZdaPluginAm::CProviderCommonMetrics &g) {
    g.SetMetrics(v, v * 3);
    g.SetOtherNsMetrics(v + 1, v * 5);
    ++v;
  }
  // Uses eight steps of v, seven for the items and one for the event. From v = 10, Am gets (10,
  // 70) and (12, 110), and the event itself, at v = 17, gets (17, 221) and (20, 289).
  void Event(ZdaPluginAm::CProviderLinuxPluginMetricsEvent &e) {
    for (ZdaPluginAm::CMetricsLinuxItemPerf *i : {&e.Am, &e.Ac, &e.Im, &e.Sensor, &e.MetaInv, &e.BmEngine, &e.Vantor}) {
      i->SetMetrics(v, v * 7);
      i->SetOtherNsMetrics(v + 2, v * 11);
      ++v;
    }
    e.SetMetrics(v, v * 13);
    e.SetOtherNsMetrics(v + 3, v * 17);
    ++v;
  }
  void Fill(ZdaPluginAm::CMetricsEvent &r, const char *engineMetrics, const char *engineTelemetry) {
    using namespace ZdaPluginAm;
    // v does not move between the two times, so they lie exactly 500000 microseconds apart
    // whatever the seed.
    r.startTimeInUs = 1700000000000000LL + v;
    r.SetAttributeNull(&r.startTimeInUs, false);
    r.currentTimeInUs = 1700000000500000LL + v;
    r.SetAttributeNull(&r.currentTimeInUs, false);
    r.ZdspState = 0;
    r.SetAttributeNull(&r.ZdspState, false);
    {
      CIMMetricsEvent &target = r.IM;
      // The setter follows the list because a text entry in the list clears its member and would
      // wipe a value set earlier.
      ZDA_IMMetricsEvent(ZD_FILL_A, ZDA_SKIP_C) target.SetIMEngine("im-engine 1.2");
    }
    {
      CMetaInvMetricsEvent &target = r.MetaInv;
      ZDA_MetaInvMetricsEvent(ZD_FILL_A, ZDA_SKIP_C) target.SetEngineVersion("6.0.1001");
      target.SetProcessTableVersion("pt-42");
    }
    r.Sensor.SetMetricsReport("{\"events\":12,\"dropped\":0}");
    // Sync and async share the filling code, but v has moved on in between, so mixing up the two
    // branches would show.
    FillDelivery(r.Platform.EventProvider.Sync.FileEvents, r.Platform.EventProvider.Sync.ProcessEvents,
                 r.Platform.EventProvider.Sync.NetworkEvents);
    FillDelivery(r.Platform.EventProvider.Async.FileEvents, r.Platform.EventProvider.Async.ProcessEvents,
                 r.Platform.EventProvider.Async.NetworkEvents);
    {
      CAcMetricsEvent &target = r.AC;
      ZDA_AcMetricsEvent(ZD_FILL_A, ZDA_SKIP_C) target.SetACEngine("ac-engine 3");
      // These five go back to null after the list has run; before it, an entry for one of them
      // could mark it as present again. The casts give the braced list a single element type.
      for (const void *m : {(const void *)&target.evtPreCreateProcessEx, (const void *)&target.acProcessHashCount,
                            (const void *)&target.acFileHashCount, (const void *)&target.ctrlDropFileEvtReportQueueFull,
                            (const void *)&target.ctrlDropProcessEvtReportQueueFull})
        target.SetAttributeNull(m, true);
    }
    {
      CPlatformSpecifiedProcessStatusMetricsEvent &target = r.Platform.ProcessStatus;
      // As with the AC members, the null mark has to come after the list.
      ZDA_ProcessStatus(ZD_FILL_A, ZDA_SKIP_C) target.SetAttributeNull(&target.fdLeaksRestartCount, true);
    }
    CPlatformSpecifiedThreadPoolEvent &tp = r.Platform.ThreadPoolEvent;
    {
      CPlatformSpecifiedThreadPoolEvent &target = tp;
      ZDA_ThreadPoolEventAttrs(ZD_FILL_A, ZDA_SKIP_C)
    }
    // The three pools are filled in turn from the running counter, so their numbers differ unless
    // an int wraps.
    for (CPlatformSpecifiedThreadPoolObject *p : {&tp.syncThreadPool, &tp.asyncThreadPool, &tp.singleThreadPool}) {
      CPlatformSpecifiedThreadPoolObject &target = *p;
      ZDA_ThreadPoolObject(ZD_FILL_A, ZDA_SKIP_C)
    }
    {
      CPlatformSpecifiedIPCStatusEvent &target = r.Platform.IPCStatus;
      ZDA_IPCStatus(ZD_FILL_A, ZDA_SKIP_C)
    }
    CRTScanConfigurationMetrics &rt = r.AM.scanConfiguration.realtimeScan;
    rt.scanEnabled = true;
    rt.SetAttributeNull(&rt.scanEnabled, false);
    rt.SetScanSchedule("1111111100000000111111110000000011111111");
    rt.behaviorMonitor.quarveEnabled = true;
    rt.behaviorMonitor.SetAttributeNull(&rt.behaviorMonitor.quarveEnabled, false);
    // False but marked as present, which is not the same as an attribute left null.
    rt.behaviorMonitor.quarveReportEnabled = false;
    rt.behaviorMonitor.SetAttributeNull(&rt.behaviorMonitor.quarveReportEnabled, false);
    rt.machineLearning.kaltrixFileScanEnabled = true;
    rt.machineLearning.SetAttributeNull(&rt.machineLearning.kaltrixFileScanEnabled, false);
    CTelemetryMetricsEvent &tel = r.Platform.Telemetry;
    tel.SetTopNScannedFiles("[{\"path\":\"/usr/lib/a.so\",\"count\":12}]");
    tel.SetTopNBusyProcess("[{\"pid\":2211,\"name\":\"java\"}]");
    tel.SetTopNDirPath("[\"/var/tmp\",\"/export/home\"]");
    {
      CODScanLinuxMetricsEvent &target = r.Platform.AM.OdsScan;
      ZDA_ODScanLinuxMetricsEvent(ZD_FILL_A, ZDA_SKIP_C)
    }
    CNqapiEngineMetrics &ne = r.AM.nqapi.nqapiEngine;
    ne.scanFlag = 3;
    ne.SetAttributeNull(&ne.scanFlag, false);
    ne.disableReason = 0;
    ne.SetAttributeNull(&ne.disableReason, false);
    ne.telemetryEnable = 1;
    ne.SetAttributeNull(&ne.telemetryEnable, false);
    ne.SetMetrics(engineMetrics);
    ne.SetTelemetry(engineTelemetry);
  }

  void FillDelivery(ZdaPluginAm::CProviderLinuxFileMetricsEvent &f, ZdaPluginAm::CProviderLinuxProcMetricsEvent &p,
                    ZdaPluginAm::CProviderLinuxNetMetricsEvent &n) {
// Relies on a variable named g, so each block below binds its own group to that name before
// expanding its event list.
#define ZD_FILL_EVT(e) Event(g.e);
    {
      auto &g = f;
      Groups(g);
      ZDA_FILE_EVENTS(ZD_FILL_EVT)
    }
    {
      auto &g = p;
      Groups(g);
      ZDA_PROC_EVENTS(ZD_FILL_EVT)
    }
    {
      auto &g = n;
      Groups(g);
      ZDA_NET_EVENTS(ZD_FILL_EVT)
    }
#undef ZD_FILL_EVT
  }
};

}  // namespace zdtest

#endif
