// The configuration, status and event documents: their element paths and
// attributes against golden listings, the fixtures through a read and a
// write, kinds, defaults and the strict UTF-8 setters.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "../../../platform/zda_core/test_support.h"
#include "am_events.h"
#include "am_global_config.h"
#include "am_status.h"
#include "am_vm_config.h"
#include "zda_core/zda_core_testing.h"

using namespace ZdaPluginAm;
using zdtest::FromXml;
using zdtest::ToXml;

namespace {

// The macro has to be a string literal, as it is joined to the next one at compile time.
const std::string kDir = ZD_TEST_SOURCE_DIR "/tests/Modules/zorq_cmd_handler/model";

// The name serves as the trace label and picks the golden file. make returns a new object that the
// caller owns.
struct Root {
  const char *name;
  std::function<ZdaCore::XMLObject *()> make;
};

// A new entry needs its own listing under data/: "AmStatus" is checked against
// golden_AmStatus.txt.
const Root kRoots[] = {
    {"AmSecurityConfig", [] { return new CAmVmConfig; }},
    {"AmGlobalConfig", [] { return new CAmGlobalConfig; }},
    {"AmStatus", [] { return new CAmStatus; }},
    {"ZdvaStatus", [] { return new CZdvaStatus; }},
    {"Request", [] { return new CAmRequest; }},
    {"ScanSettings", [] { return new CAmScanSetting; }},
    {"AntiMalwareEvents", [] { return new CSqlAmEvents; }},
    {"AntiMalwareMolvaneEvents", [] { return new CSqlMolvaneEvents; }},
    {"ApplicationControlEvents", [] { return new CSqlAcEvents; }},
    {"IntegrityMonitoringEvents", [] { return new CSqlImEvents; }},
};

// Copies by length, so a NUL inside the text would not cut it short.
std::string Utf8(const wxString &s) {
  wxScopedCharBuffer b = s.utf8_str();
  return std::string(b.data(), b.length());
}

}  // namespace

// Works in two passes for each root. The first writes an object with everything marked present and
// checks its paths and defaults against the golden listing. The second reads a document the script
// made into a fresh object, writes it again and checks which attributes took the value.
TEST(Documents, EveryRootMatchesItsGoldenListingAndKinds) {
  TempDir dir;
  for (const Root &r : kRoots) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<ZdaCore::XMLObject> o(r.make());
    // Without this, attributes that were never set would be missing from the listing.
    ZdaCore::Testing::MarkAllPresent(*o, true);
    std::string listing = dir.Path("listing.xml"), big = dir.Path("big.xml"), back = dir.Path("back.xml");
    WriteFile(listing, ToXml(*o));
    EXPECT_EQ(zdtest::Xmllint(listing), 0);
    std::string gold = kDir + "/data/golden_" + r.name + ".txt";
    // Besides checking, the script writes big.xml, which the second pass reads; hence ASSERT here,
    // where the xmllint check can go on after a failure.
    ASSERT_EQ(zdtest::Run("python3 " + kDir + "/check_listing.py defaults " + gold + " " + listing + " " + big), 0);

    // 4294967296 fits no int and is no bool: those stay absent.
    std::unique_ptr<ZdaCore::XMLObject> fresh(r.make());
    // Silences wxWidgets log messages until the end of this iteration, while values that do not
    // fit are being read.
    wxLogNull quiet;
    // The read as a whole still has to succeed when single values do not fit.
    ASSERT_EQ(FromXml(*fresh, ReadFile(big)), 0);
    WriteFile(back, ToXml(*fresh));
    EXPECT_EQ(zdtest::Run("python3 " + kDir + "/check_listing.py kinds " + gold + " " + back), 0);
  }
}

TEST(Documents, FixturesAreUnchangedByAReadAndAWrite) {
  TempDir dir;
  struct Fixture {
    const char *file;
    std::function<ZdaCore::XMLObject *()> make;
  } fixtures[] = {
      {"full_AmSecurityConfig.xml", [] { return new CAmVmConfig; }},
      {"full_AmGlobalConfig.xml", [] { return new CAmGlobalConfig; }},
  };
  for (const Fixture &f : fixtures) {
    SCOPED_TRACE(f.file);
    std::string in = kDir + "/data/" + f.file;
    std::unique_ptr<ZdaCore::XMLObject> o(f.make());
    ASSERT_EQ(FromXml(*o, ReadFile(in)), 0);
    std::string out = dir.Path("out.xml");
    WriteFile(out, ToXml(*o));
    EXPECT_EQ(zdtest::Xmllint(out), 0);
    // Compares content and not layout: canonical XML sorts attributes and unifies quoting, and
    // --noblanks drops blank text nodes, so <a y="1" x="2"/> equals the same element with x first.
    // The <( ) syntax needs bash, hence the explicit call. cmp -s prints nothing and answers
    // through its exit status.
    EXPECT_EQ(zdtest::Run("bash -c \"cmp -s <(xmllint --noblanks --c14n '" + in + "') <(xmllint --noblanks --c14n '" +
                          out + "')\""),
              0);
  }
  // The round trip shows only that the text came back. These checks look at the values the objects
  // hold after the read.
  CAmGlobalConfig g;
  ASSERT_EQ(FromXml(g, ReadFile(kDir + "/data/full_AmGlobalConfig.xml")), 0);
  EXPECT_EQ(Utf8(g.sysRootCA),
            "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUFAKE\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_EQ(g.ProxyConfigurations.Children().size(), 2u);
  ASSERT_EQ(g.Features.Children().size(), 3u);
  CAmVmConfig vm;
  ASSERT_EQ(FromXml(vm, ReadFile(kDir + "/data/full_AmSecurityConfig.xml")), 0);
  EXPECT_EQ(vm.AntiMalwares.size(), 3u);
  // Reads the list once through the base class and once through the derived class. If the derived
  // class had an items member of its own that hid the base one, filling just one of them would
  // fail here.
  EXPECT_EQ(vm.ScanDirectoryLists.at(1)->ZdaCore::CIdNameItemsObject::items, "/opt/d1;/var/d1");
  EXPECT_EQ(vm.ScanDirectoryLists.at(1)->items, "/opt/d1;/var/d1");
}

// Each case is a lambda run by the loop at the end. A failed ASSERT returns from its lambda only,
// so the later cases still run, and the trace names the case that failed.
TEST(Documents, EdgeCasesOfTheDocuments) {
  struct Case {
    const char *what;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"levels default to -1, processMemoryScan true, amsi action 1",
       [] {
         CAmVmConfig vm;
         // Only id is given, so every level checked below comes from the defaults.
         ASSERT_EQ(FromXml(vm,
                           "<AmSecurityConfig><AntiMalwares><AntiMalware id=\"1\"/></AntiMalwares>"
                           "<ProcessMemoryScanSetting/></AmSecurityConfig>"),
                   0);
         CAmConfig *c = vm.AntiMalwares.at(0);
         for (int v : {c->detectionLevel, c->preventionLevel, c->mlDetectionLevel, c->mlPreventionLevel,
                       c->bmDetectionLevel, c->bmPreventionLevel, c->amsiDetectionLevel, c->amsiPreventionLevel,
                       c->pmsDetectionLevel, c->pmsPreventionLevel})
           EXPECT_EQ(v, -1);
         // Tells a default of -1 from a -1 written in the document.
         EXPECT_FALSE(c->AttributeWasParsed(&c->detectionLevel));
         EXPECT_TRUE(c->processMemoryScan);
         EXPECT_EQ(c->scanCustomActionForAmsiScriptScan, 1);
         const CAmProcessMemoryScanSetting &p = vm.ProcessMemoryScanSetting;
         EXPECT_EQ(p.processMemoryScanDeferTimeInSecond, -1);
         EXPECT_EQ(p.orlxProcessMemoryScanTimeoutInSecond, -1);
         EXPECT_EQ(p.processMemoryScanScanIntervalInMilliSecond, -1);
         EXPECT_EQ(p.processMemoryScanQueueSize, -1);
         EXPECT_FALSE(p.manualProcessMemoryScanEnabled);
       }},
      {"global defaults: check times 1, delete backup true",
       [] {
         CAmGlobalConfig g;
         ASSERT_EQ(FromXml(g, "<AmGlobalConfig/>"), 0);
         EXPECT_EQ(g.XeloSetting.feldmarkServerCheckTimes, 1);
         EXPECT_TRUE(g.ScanOptionSetting.enableDeleteActionBackup);
         EXPECT_EQ(g.timeoutZdamCommandChannel, 0);
       }},
      {"equal ids are kept in document order",
       [] {
         CAmVmConfig vm;
         // Both entries have id 4, so a container keyed by id would lose one. at() counts
         // positions and not ids.
         ASSERT_EQ(FromXml(vm,
                           "<AmSecurityConfig><ScanFileLists><ScanFileList id=\"4\" items=\"first\"/>"
                           "<ScanFileList id=\"4\" items=\"second\"/></ScanFileLists></AmSecurityConfig>"),
                   0);
         ASSERT_EQ(vm.ScanFileLists.size(), 2u);
         EXPECT_EQ(vm.ScanFileLists.at(0)->items, "first");
         EXPECT_EQ(vm.ScanFileLists.at(1)->items, "second");
       }},
      {"an absent skipFileSystemTypeListForOnDemandScan is not parsed",
       [] {
         CAmGlobalConfig g;
         // One of two sibling attributes is given, so the parsed mark is shown to belong to the
         // single attribute and not to the element.
         ASSERT_EQ(FromXml(g,
                           "<AmGlobalConfig><ScanOptionSetting skipFileSystemTypeListForRTScan=\"nfs\"/>"
                           "</AmGlobalConfig>"),
                   0);
         CAmScanOptionSetting &s = g.ScanOptionSetting;
         EXPECT_FALSE(s.AttributeWasParsed(&s.skipFileSystemTypeListForOnDemandScan));
         EXPECT_TRUE(s.skipFileSystemTypeListForOnDemandScan.empty());
         EXPECT_TRUE(s.AttributeWasParsed(&s.skipFileSystemTypeListForRTScan));
         // The setter is enough to make the attribute appear when written, although it was not in
         // the document that was read.
         s.SetSkipODSFileSystemType("nfs,smbfs");
         EXPECT_NE(ToXml(s).find("skipFileSystemTypeListForOnDemandScan=\"nfs,smbfs\""), std::string::npos);
       }},
      {"two suspicious objects in document order",
       [] {
         CAmGlobalConfig g;
         // Id 2 comes before id 1, so sorting by id would show. The times are the two ends of the
         // signed 64-bit range, which catches narrowing or overflow in the parser.
         ASSERT_EQ(
             FromXml(
                 g,
                 "<AmGlobalConfig><SuspiciousObjects><SuspiciousObject id=\"2\" expireTime=\"-9223372036854775808\"/>"
                 "<SuspiciousObject id=\"1\" expireTime=\"9223372036854775807\"/></SuspiciousObjects>"
                 "</AmGlobalConfig>"),
             0);
         ASSERT_EQ(g.SuspiciousObjects.size(), 2u);
         EXPECT_EQ(g.SuspiciousObjects.at(0)->id, 2);
         EXPECT_EQ(g.SuspiciousObjects.at(0)->expireTime, LLONG_MIN);
         EXPECT_EQ(g.SuspiciousObjects.at(1)->expireTime, LLONG_MAX);
       }},
      {"AntiMalwareEvent has 52 attributes and, without eventId, starts with recordTime",
       [] {
         CSqlAmEvent ev;
         EXPECT_EQ(ev.virusMajorType, -1);
         EXPECT_EQ(ev.infectedFileTrueType, -1);
         EXPECT_EQ(ev.infectedFileSubTrueType, -1);
         EXPECT_EQ(ev.objProcessIntegrityLevel, -1);
         EXPECT_EQ(ev.Attributes().size(), 52u);
         EXPECT_TRUE(ev.Attributes()[0].flag);
         ZdaCore::Testing::MarkAllPresent(ev, false);
         ev.SetAttributeNull(&ev.eventId, true);
         // rfind with position 0 can match only at the start, so this is a prefix test. It also
         // fixes the order of the first attributes once eventId is left out.
         EXPECT_EQ(ToXml(ev).rfind("<AntiMalwareEvent recordTime=\"0\" amConfigId=\"0\" uuid=\"\"", 0), 0u);
       }},
      {"molvane event: 50 attributes, SetCVE(NULL) empty but present",
       [] {
         CSqlMolvaneEvent ev;
         EXPECT_EQ(ev.Attributes().size(), 50u);
         // A value is set first, so a null that was simply ignored would leave CVE-1 behind. The
         // exact match then shows that the attribute is written empty and the others are not
         // written.
         ev.SetCVE("CVE-1");
         ev.SetCVE(nullptr);
         EXPECT_EQ(ToXml(ev), "<AntiMalwareMolvaneEvent cve=\"\"/>");
       }},
      {"AmStatus as the status command fills it never has moduleStatus",
       [] {
         CAmStatus st;
         st.flag = true;
         st.scanStatus = 2;
         st.scanType = 1;
         st.driverFallback = true;
         // Members marked here but not assigned above, such as imScanStatus, are written with
         // their defaults. Comparing the whole element proves that moduleStatus is absent, as it
         // is not in this list.
         for (const void *m : {(const void *)&st.flag, (const void *)&st.scanStatus, (const void *)&st.scanType,
                               (const void *)&st.imScanStatus, (const void *)&st.imScanType,
                               (const void *)&st.rcScanStatus, (const void *)&st.sapAdapterOutOfDate,
                               (const void *)&st.driverOfflineReason, (const void *)&st.driverFallback})
           st.SetAttributeNull(m, false);
         EXPECT_EQ(ToXml(st),
                   "<AmStatus flag=\"true\" scanStatus=\"2\" scanType=\"1\" imScanStatus=\"0\" "
                   "imScanType=\"0\" rcScanStatus=\"0\" sapAdapterOutOfDate=\"false\" "
                   "driverOfflineReason=\"0\" driverFallback=\"true\"/>");
       }},
      {"three application-control events, defaults kept",
       [] {
         CSqlAcEvents l;
         // The element without attributes has to yield an event with defaults and keep its place,
         // or the third event would not be at position 2.
         ASSERT_EQ(FromXml(l,
                           "<ApplicationControlEvents><ApplicationControlEvent source=\"3\"/>"
                           "<ApplicationControlEvent/><ApplicationControlEvent filePath=\"/x\"/>"
                           "</ApplicationControlEvents>"),
                   0);
         ASSERT_EQ(l.size(), 3u);
         EXPECT_EQ(l.at(0)->source, 3);
         EXPECT_EQ(l.at(1)->source, 0);
         EXPECT_EQ(l.at(2)->filePath, "/x");
       }},
      {"secret setters and SetPassword assign and mark present",
       [] {
         CAmGlobalConfig g;
         g.SetDatabaseKey("$crypto$00");
         // Passes the member its own, still empty, value: the attribute must be written even
         // though its text does not change.
         g.SetAgentHardenPassword(g.agentHardenPassword);
         ZdaCore::CProxyConfiguration p;
         p.SetPassword("pw");
         EXPECT_EQ(ToXml(p), "<ProxyConfiguration password=\"pw\"/>");
         std::string x = ToXml(g);
         // The key was set first but is expected second, so the order written follows the class
         // and not the order of the calls.
         EXPECT_NE(x.find("agentHardenPassword=\"\" databaseKey=\"$crypto$00\""), std::string::npos) << x;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.check();
  }
}

// A value is empty exactly when Python's strict decoding refuses it.
TEST(Documents, SettersAreAsStrictAsPython) {
  // No entry may be empty, because its blank line would vanish in Python's split() and the counts
  // would differ. None may contain a NUL either, because the setter takes a C string and would
  // stop there.
  const std::vector<std::string> seqs = {
      "plain",
      "\xC3\xA9",
      "\xC0\xAF",
      "\xC1\xBF",
      "\xE0\x80\xAF",
      "\xE0\x9F\xBF",
      "\xE0\xA0\x80",
      "\xED\x9F\xBF",
      "\xED\xA0\x80",
      "\xED\xBF\xBF",
      "\xEE\x80\x80",
      "\xEF\xBF\xBF",
      "\xF0\x8F\xBF\xBF",
      "\xF0\x90\x80\x80",
      "\xF4\x8F\xBF\xBF",
      "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80",
      "\xF8\x88\x80\x80\x80",
      "\xC3",
      "\xE2\x82",
      "\xF0\x9F\x98",
      "a\x80",
      "\xBF",
      "\xFE",
      "\xFF",
      "\xC3\xA9\xC3",
      "x\xE2\x82\xACy",
      "\xF0\x9F\x98\x80",
      "\x7F",
      "\x01\x1F",
  };
  TempDir dir;
  std::string hex;
  for (const std::string &s : seqs) {
    // unsigned char matters: where char is signed, a byte above 0x7f would be sign-extended, and
    // the three-byte buffer would hold "ff" for it.
    for (unsigned char c : s) {
      char b[3];
      snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    hex += '\n';
  }
  WriteFile(dir.Path("in.txt"), hex);
  // Python acts as the reference, writing one line per input: the bytes in hex if strict decoding
  // accepts them, or "-", which can never be hex. chr(10) spares a backslash escape inside the
  // shell's double quotes.
  ASSERT_EQ(zdtest::Run("python3 -c \"import sys\n"
                        "out=[]\n"
                        "for l in open(sys.argv[1]).read().split():\n"
                        "  b=bytes.fromhex(l)\n"
                        "  try: out.append(b.decode('utf-8').encode('utf-8').hex())\n"
                        "  except UnicodeDecodeError: out.append('-')\n"
                        "open(sys.argv[2],'w').write(chr(10).join(out))\" '" +
                        dir.Path("in.txt") + "' '" + dir.Path("out.txt") + "'"),
            0);
  std::string expect = ReadFile(dir.Path("out.txt"));
  std::vector<std::string> want;
  size_t pos = 0;
  // join leaves no newline at the end, so the last field runs to the end of the text and pos then
  // passes it. For "61\n-" the fields start at 0 and 3, and pos = 5 ends the loop.
  while (pos <= expect.size()) {
    size_t nl = expect.find('\n', pos);
    if (nl == std::string::npos) nl = expect.size();
    want.push_back(expect.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // Results are matched to inputs by index, which makes sense only if the counts agree.
  ASSERT_EQ(want.size(), seqs.size());
  for (size_t i = 0; i < seqs.size(); ++i) {
    SCOPED_TRACE(i);
    CSqlAmEvent ev;
    // With an earlier value in place, a setter that refuses bad input but keeps the old text fails
    // the test.
    ev.SetMalwareName("before");
    ev.SetMalwareName(seqs[i].c_str());
    std::string got = Utf8(ev.malwareName);
    std::string gh;
    for (unsigned char c : got) {
      char b[3];
      snprintf(b, sizeof b, "%02x", c);
      gh += b;
    }
    if (want[i] == "-")
      EXPECT_EQ(got, "");
    else
      EXPECT_EQ(gh, want[i]);
    // The attribute is still written when the value was refused: bad input empties it but does not
    // make it absent.
    EXPECT_NE(ToXml(ev).find("malwareName="), std::string::npos);
  }
  CSqlAmEvent ev;
  // Null is treated like refused input, giving an empty attribute that is present.
  ev.SetMalwareName(nullptr);
  EXPECT_EQ(ToXml(ev), "<AntiMalwareEvent malwareName=\"\"/>");
}
