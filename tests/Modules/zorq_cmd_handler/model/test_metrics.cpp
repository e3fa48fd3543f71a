// The metrics report: its 503-element tree against a golden listing and
// xmllint counts, run-time names, setters, kinds and round trips.
#include <limits.h>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "../../../platform/zda_core/test_support.h"
#include "metrics_event.h"
#include "metrics_fill.h"
#include "zda_core/zda_core_testing.h"

using namespace ZdaPluginAm;
using zdtest::FromXml;
using zdtest::ToXml;

namespace {

// ZD_TEST_SOURCE_DIR has to be a string literal, since it is joined with the rest of the path at
// compile time. The golden data and the checking script are thus read from the source tree,
// whatever the working directory.
const std::string kDir = ZD_TEST_SOURCE_DIR "/tests/Modules/zorq_cmd_handler/model";

// Evaluates expr with xmllint through a shell, by way of a temporary output file, and returns the
// output without its trailing newlines. Both arguments stand between single quotes in the command,
// so neither may contain one. Error output is dropped, so a failed evaluation and an empty string
// both come back as "". Counts are returned as text, which is why callers compare with "0" or
// "503".
std::string XPath(const std::string &file, const std::string &expr) {
  TempDir d;
  std::string out = d.Path("o");
  zdtest::Run("xmllint --xpath '" + expr + "' '" + file + "' > '" + out + "' 2>/dev/null");
  std::string r = ReadFile(out);
  while (!r.empty() && r.back() == '\n') r.pop_back();
  return r;
}

}  // namespace

TEST(Metrics, AFreshReportHoldsTheWholeTreeAndOnlyThePlatformName) {
  auto r = std::make_unique<CMetricsEvent>();
  // Starts at a failing value, so that the 0 expected below can only have come from ToXml.
  int rc = -1;
  std::string xml = ToXml(*r, true, &rc);
  EXPECT_EQ(rc, 0);
  // rfind with position 0 looks at the start of the text and nowhere else, so this is a prefix
  // test: the declaration and the root tag must follow each other without white space.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><MetricsEvent>", 0), 0u);
  TempDir dir;
  std::string f = dir.Path("fresh.xml");
  WriteFile(f, xml);
  // This has to stop the test on a malformed document: XPath hides xmllint's errors, and the
  // counts below would then fail with an empty text that explains nothing.
  ASSERT_EQ(zdtest::Xmllint(f), 0);
  EXPECT_EQ(XPath(f, "count(//*)"), "503");
  EXPECT_EQ(XPath(f, "count(//@*)"), "1");
  EXPECT_EQ(XPath(f, "string(/MetricsEvent/Platform/@name)"), "Solaris");
  // The path goes through Sync and Async, their groups and then the event types. A file group has
  // 12 types, a process group 13 and a network group 4, so 2 x (12 + 13 + 4) = 58. Below them each
  // type holds seven items, from Am to Vantor, which gives 58 x 7 = 406.
  EXPECT_EQ(XPath(f, "count(/MetricsEvent/Platform/EventProvider/*/*/*)"), "58");
  EXPECT_EQ(XPath(f, "count(/MetricsEvent/Platform/EventProvider/*/*/*/*)"), "406");
  // Two different elements share the tag AM: one under the root with two children, and one under
  // Platform whose single child is OdsScan. The full paths below keep them apart.
  EXPECT_EQ(XPath(f, "count(//AM)"), "2");
  EXPECT_EQ(XPath(f, "count(/MetricsEvent/AM/*)"), "2");
  EXPECT_EQ(XPath(f, "count(/MetricsEvent/AM/scanConfiguration)"), "1");
  EXPECT_EQ(XPath(f, "count(/MetricsEvent/Platform/AM/*)"), "1");
  EXPECT_EQ(XPath(f, "count(/MetricsEvent/Platform/AM/OdsScan)"), "1");
}

TEST(Metrics, TreeMatchesTheGoldenListingAndKinds) {
  TempDir dir;
  auto r = std::make_unique<CMetricsEvent>();
  // A fresh report would write just the platform name. Marking the attributes present makes the
  // unset ones appear too, so the listing can be compared with the golden file.
  ZdaCore::Testing::MarkAllPresent(*r, true);
  std::string listing = dir.Path("listing.xml"), big = dir.Path("big.xml"), back = dir.Path("back.xml");
  WriteFile(listing, ToXml(*r));
  ASSERT_EQ(zdtest::Xmllint(listing), 0);
  std::string gold = kDir + "/data/golden_MetricsEvent.txt";
  // The first run compares the listing with the golden file and also leaves a document at big,
  // which is read into a second report below. The second run checks the kinds on what that report
  // writes, so the values have passed through both the reader and the writer.
  ASSERT_EQ(zdtest::Run("python3 " + kDir + "/check_listing.py defaults " + gold + " " + listing + " " + big), 0);
  auto fresh = std::make_unique<CMetricsEvent>();
  wxLogNull quiet;
  ASSERT_EQ(FromXml(*fresh, ReadFile(big)), 0);
  WriteFile(back, ToXml(*fresh));
  EXPECT_EQ(zdtest::Run("python3 " + kDir + "/check_listing.py kinds " + gold + " " + back), 0);

  // The structure the golden listing fixes, checked once more from the tree.
  EXPECT_EQ(r->AC.Attributes().size(), 100u);
  EXPECT_STREQ(r->AC.Attributes()[0].name, L"eventId");
  EXPECT_STREQ(r->AC.Attributes()[1].name, L"recordTime");
  // The // step counts descendants at any depth, so the two halves must agree in their groups,
  // event types and items together.
  EXPECT_EQ(XPath(listing, "count(/MetricsEvent/Platform/EventProvider/Sync//*)"),
            XPath(listing, "count(/MetricsEvent/Platform/EventProvider/Async//*)"));
}

TEST(Metrics, AFilledReportIsWellFormedAndRoundTripsByteForByte) {
  // The text collects what an attribute value cannot hold as it stands: quotes, markup characters,
  // a control character, and the newline, tab and carriage return that an XML parser would turn
  // into spaces unless they are written as character references. The space after \x01 also ends
  // the hex escape; an e directly behind it would be taken as another digit.
  const char *engine = "line 1\nline \"2\" <b> & \x01 end\ttab\r";
  auto r = std::make_unique<CMetricsEvent>();
  zdtest::MetricsFiller(1).Fill(*r, engine, nullptr);
  // Set after Fill, so that its values cannot replace them. The two ends of the 64-bit range show
  // whether the sign or any digit is lost in writing.
  r->MetaInv.numOfCacheHit = LLONG_MIN;
  r->MetaInv.numOfCacheMiss = LLONG_MAX;
  r->AC.acScanSuccess = true;
  int rc = -1;
  std::string xml = ToXml(*r, true, &rc);
  ASSERT_EQ(rc, 0);
  TempDir dir;
  std::string f = dir.Path("filled.xml");
  WriteFile(f, xml);
  ASSERT_EQ(zdtest::Xmllint(f), 0);
  EXPECT_EQ(XPath(f, "count(//*)"), "503");
  EXPECT_EQ(XPath(f, "string(/MetricsEvent/MetaInv/@numOfCacheHit)"), "-9223372036854775808");
  EXPECT_EQ(XPath(f, "string(/MetricsEvent/MetaInv/@numOfCacheMiss)"), "9223372036854775807");
  EXPECT_EQ(XPath(f, "string(/MetricsEvent/AM/nqapi/nqapiEngine/@telemetry)"), "");
  // string() gives "" for an empty attribute and for an absent one alike, so the count is what
  // tells them apart: telemetry is present but empty, psmetric is not written.
  EXPECT_EQ(XPath(f, "count(/MetricsEvent/AM/nqapi/nqapiEngine/@telemetry)"), "1");
  EXPECT_EQ(XPath(f, "count(/MetricsEvent/AM/nqapi/nqapiEngine/@psmetric)"), "0");
  // The multi-line engine text survives, its control character replaced.
  EXPECT_EQ(zdtest::Run("python3 -c \"import sys,xml.etree.ElementTree as E;"
                        "v=E.parse(sys.argv[1]).find('AM/nqapi/nqapiEngine').get('metrics');"
                        "sys.exit(0 if v=='line 1\\nline \\\"2\\\" <b> & \\ufffd end\\ttab\\r' else 1)\" '" +
                        f + "'"),
            0);
  // Absent what nothing fills.
  for (const char *p : {"/MetricsEvent/Platform/RealTimeHook", "/MetricsEvent/Platform/Bm",
                        "/MetricsEvent/Platform/Config/Container", "/MetricsEvent/Platform/Config/KernelExclusion"})
    EXPECT_EQ(XPath(f, std::string("count(") + p + "/@*)"), "0") << p;
  EXPECT_EQ(XPath(f, "count(/MetricsEvent/Platform/ProcessStatus/@fdLeaksRestartCount)"), "0");
  EXPECT_EQ(XPath(f, "count(/MetricsEvent/Platform/ProcessStatus/@cpuLabel)"), "0");
  // AC has 100 attributes in its table, so seven of them stay absent after the fill.
  EXPECT_EQ(XPath(f, "count(/MetricsEvent/AC/@*)"), "93");
  EXPECT_EQ(XPath(f, "count(/MetricsEvent/Platform/ThreadPoolEvent/syncProcessThreadPool/@*)"), "0");
  EXPECT_EQ(XPath(f, "count(/MetricsEvent/Platform/ThreadPoolEvent/syncThreadPool/@*)"), "6");

  // Comparing the second writing with the first also covers absence: an attribute that came back
  // as present with a zero or empty value would lengthen the text.
  auto back = std::make_unique<CMetricsEvent>();
  ASSERT_EQ(FromXml(*back, xml), 0);
  EXPECT_EQ(ToXml(*back, true), xml);
  EXPECT_EQ(back->Platform.EventProvider.Async.NetworkEvents.netAcceptPost.Vantor.count,
            r->Platform.EventProvider.Async.NetworkEvents.netAcceptPost.Vantor.count);
}

TEST(Metrics, TextSettersGiveEmptyButPresentForNullAndInvalidUtf8) {
  // Pairs an attribute's written name with a call of its setter, so that one loop can put the same
  // inputs through setters of unrelated classes.
  struct Setter {
    const char *attr;
    std::function<void(CMetricsEvent &, const char *)> set;
  } setters[] = {
      {"imengine", [](CMetricsEvent &r, const char *s) { r.IM.SetIMEngine(s); }},
      {"metricsReport", [](CMetricsEvent &r, const char *s) { r.Sensor.SetMetricsReport(s); }},
      {"engineVersion", [](CMetricsEvent &r, const char *s) { r.MetaInv.SetEngineVersion(s); }},
      {"processTableVersion", [](CMetricsEvent &r, const char *s) { r.MetaInv.SetProcessTableVersion(s); }},
      {"acengine", [](CMetricsEvent &r, const char *s) { r.AC.SetACEngine(s); }},
      {"scanSchedule", [](CMetricsEvent &r, const char *s) { r.AM.scanConfiguration.realtimeScan.SetScanSchedule(s); }},
      {"metrics", [](CMetricsEvent &r, const char *s) { r.AM.nqapi.nqapiEngine.SetMetrics(s); }},
      {"telemetry", [](CMetricsEvent &r, const char *s) { r.AM.nqapi.nqapiEngine.SetTelemetry(s); }},
      {"topNScannedFiles", [](CMetricsEvent &r, const char *s) { r.Platform.Telemetry.SetTopNScannedFiles(s); }},
      {"topNBusyProcess", [](CMetricsEvent &r, const char *s) { r.Platform.Telemetry.SetTopNBusyProcess(s); }},
      {"topNDirPath", [](CMetricsEvent &r, const char *s) { r.Platform.Telemetry.SetTopNDirPath(s); }},
  };
  for (const Setter &s : setters) {
    // The second input is an overlong encoding of the slash, which UTF-8 forbids; the third ends
    // in the middle of a two-byte character. For the third the valid "ok" must go as well: the
    // text is dropped whole, not cut at the bad byte.
    for (const char *bad : {static_cast<const char *>(nullptr), "\xE0\x80\xAF", "ok\xC3"}) {
      SCOPED_TRACE(std::string(s.attr) + (bad ? " invalid" : " null"));
      auto r = std::make_unique<CMetricsEvent>();
      // A good value goes in first, so that a setter which merely ignored bad input would be
      // caught by its leftover text.
      s.set(*r, "before");
      s.set(*r, bad);
      std::string xml = ToXml(*r);
      // The leading space keeps the name from matching the tail of a longer attribute name.
      EXPECT_NE(xml.find(std::string(" ") + s.attr + "=\"\""), std::string::npos);
      EXPECT_EQ(xml.find("before"), std::string::npos);
    }
  }
}

TEST(Metrics, EdgeCasesOfTheRunTimeNames) {
  struct Case {
    const char *what;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"naming twice leaves the second name; null leaves it empty",
       [] {
         CMetricsLinuxItemPerf i;
         i.initElementName("first");
         i.initElementName("second");
         EXPECT_STREQ(i.GetElementName(), L"second");
         EXPECT_STREQ(i.ElementName(), L"second");
         EXPECT_EQ(ToXml(i), "<second/>");
         i.initElementName(nullptr);
         EXPECT_STREQ(i.GetElementName(), L"");
         CPlatformSpecifiedThreadPoolObject p;
         // The byte 0xFF cannot occur in UTF-8. The name becomes empty, as it does for null, and
         // is not shortened to "pool".
         p.initElementName("pool\xFF");
         EXPECT_STREQ(p.GetElementName(), L"");
       }},
      {"SetMetrics leaves the other-namespace pair absent",
       [] {
         CMetricsLinuxItemPerf i;
         i.initElementName("Am");
         i.SetMetrics(3, 4);
         EXPECT_EQ(ToXml(i), "<Am count=\"3\" totalTimeInUs=\"4\"/>");
         // The second setter adds its pair to the same object; the 3 and 4 set before must still
         // be written.
         i.SetOtherNsMetrics(5, 6);
         EXPECT_EQ(ToXml(i), "<Am count=\"3\" totalTimeInUs=\"4\" otherNsCount=\"5\" otherNsTotalTimeInUs=\"6\"/>");
       }},
      {"SetMetrics(nullptr) writes an empty metrics attribute",
       [] {
         CNqapiEngineMetrics e;
         e.SetMetrics(nullptr);
         EXPECT_EQ(ToXml(e), "<nqapiEngine metrics=\"\"/>");
       }},
      {"groups without totals still write their event types",
       [] {
         CProviderLinuxFileMetricsEvent f;
         CProviderLinuxProcMetricsEvent p;
         CProviderLinuxNetMetricsEvent n;
         // The counts are in the order of g: file, process, network. ChildObjects gives the direct
         // children, which here are the event types and not the items below them.
         size_t want[] = {12, 13, 4};
         ZdaCore::XMLObject *g[] = {&f, &p, &n};
         for (int k = 0; k < 3; ++k) EXPECT_EQ(g[k]->ChildObjects().size(), want[k]);
         std::string x = ToXml(p);
         EXPECT_EQ(x.rfind("<ProcessEvents><procCommon><Am/><Ac/><Im/><Sensor/><BmEngine/><MetaInv/><Vantor/>"
                           "</procCommon><procCreatePre>",
                           0),
                   0u)
             << x;
       }},
      {"unnamed items are refused by the writer, never written as <>",
       [] {
         wxLogNull quiet;
         // Without initElementName the item has no tag to write. Its metrics are set, which must
         // not be enough: the writer returns an empty text and a nonzero rc.
         CMetricsLinuxItemPerf i;
         i.SetMetrics(1, 2);
         int rc = 0;
         EXPECT_EQ(ToXml(i, false, &rc), "");
         EXPECT_NE(rc, 0);
         CProviderCommonMetrics stray;
         EXPECT_EQ(ToXml(stray, false, &rc), "");
         EXPECT_NE(rc, 0);
       }},
      {"the six pools in order whatever was filled",
       [] {
         CPlatformSpecifiedThreadPoolEvent t;
         t.singleThreadPool.minAllowedThreads = 1;
         // SetAttributeNull finds the attribute by the address of its field, so the address must
         // be that of a member of the same object. False marks it as not null, and it is written.
         t.singleThreadPool.SetAttributeNull(&t.singleThreadPool.minAllowedThreads, false);
         t.mode = 1;
         t.SetAttributeNull(&t.mode, false);
         EXPECT_EQ(ToXml(t),
                   "<ThreadPoolEvent mode=\"1\"><syncThreadPool/><asyncThreadPool/>"
                   "<singleThreadPool minAllowedThreads=\"1\"/><syncProcessThreadPool/>"
                   "<syncFileThreadPool/><asyncCommonThreadPool/></ThreadPoolEvent>");
       }},
      {"classes that nothing builds have their setters",
       [] {
         CMetricsCacheItemPerf c;
         c.initElementName("cache");
         // Distinct numbers in the order of the parameters make any swapped pair visible in the
         // text.
         c.SetMetrics(1, 2, 3, 4, 5, 6);
         EXPECT_EQ(ToXml(c),
                   "<cache count=\"1\" totalSizeInBytes=\"2\" numOfCacheHit=\"3\" numOfCacheCheck=\"4\" "
                   "numOfCacheDroppedItem=\"5\" cacheHitRate=\"6\"/>");
         CMetricsFilteringItemPerf f;
         f.initElementName("filter");
         f.SetMetrics(1, 2, 3, 4, 5, 6, 7, 8, 9);
         EXPECT_NE(ToXml(f).find("userAccountActTotalFilteredCount=\"9\""), std::string::npos);
         CScanCommonMetrics s;
         s.initElementName("scan");
         s.SetMetrics(7, 8);
         EXPECT_EQ(ToXml(s), "<scan totalFileScanCount=\"7\" totalFileScanTimeInUs=\"8\"/>");
       }},
      {"reading matches children by their run-time names",
       [] {
         CProviderLinuxPluginMetricsEvent e;
         e.initElementName("fileOpened");
         // Vantor stands before Am here, and Zz belongs to no member. The children are matched by
         // name whatever their order, the unknown one is passed over without an error, and Ac,
         // which is missing, keeps its 0.
         ASSERT_EQ(FromXml(e,
                           "<fileOpened count=\"9\"><Vantor count=\"2\"/><Am count=\"1\"/><Zz count=\"5\"/>"
                           "</fileOpened>"),
                   0);
         EXPECT_EQ(e.count, 9);
         EXPECT_EQ(e.Am.count, 1);
         EXPECT_EQ(e.Vantor.count, 2);
         EXPECT_EQ(e.Ac.count, 0);
       }},
      {"a MetricsEvents list of two gives two reports",
       [] {
         CMetricsEvents l;
         ASSERT_EQ(FromXml(l,
                           "<MetricsEvents><MetricsEvent ZdspState=\"1\"/><MetricsEvent ZdspState=\"2\">"
                           "<Platform name=\"x\"/></MetricsEvent></MetricsEvents>"),
                   0);
         ASSERT_EQ(l.size(), 2u);
         EXPECT_EQ(l.at(0)->ZdspState, 1);
         // The first report has no Platform element and keeps the name its constructor gave it.
         // The second shows that a name which is read replaces that default.
         EXPECT_EQ(l.at(0)->Platform.name, "Solaris");
         EXPECT_EQ(l.at(1)->Platform.name, "x");
         CAcMetricsEvents a;
         ASSERT_EQ(FromXml(a, "<AcMetricsEvents><AC acScanSuccess=\"true\"/></AcMetricsEvents>"), 0);
         ASSERT_EQ(a.size(), 1u);
         EXPECT_TRUE(a.at(0)->acScanSuccess);
       }},
  };
  // An ASSERT inside a check returns from that lambda and not from the test, so the remaining
  // cases still run. The trace adds the case's description to its failures.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.check();
  }
}
