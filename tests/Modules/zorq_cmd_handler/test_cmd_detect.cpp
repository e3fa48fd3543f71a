// Detection events: scan results and behaviour reports as agent documents,
// checked as tinyxml2 and xmllint read them.
#include <functional>
#include <map>

#include <tinyxml2.h>
#include <wx/mstream.h>

#include "evt_fixture.h"

namespace {

// Stands for an attribute that is missing, so that it differs from one present with an empty
// value.
const char *kAbsent = "<absent>";

// Serializes an event into memory and returns the bytes as a string, sized from the stream's
// length because the stream adds no NUL.
std::string Xml(ZdaCore::XMLObject &o) {
  wxMemoryOutputStream out;
  o.ToXML(out, 0, false);
  std::string s(out.GetLength(), '\0');
  out.CopyTo(&s[0], s.size());
  return s;
}

// Reads only the root element and its attributes, with entities already resolved by tinyxml2. The
// element's name is kept under "<element>", a key no attribute can have. A document that does not
// parse gives an empty map, so each lookup in it then returns kAbsent.
std::map<std::string, std::string> Attrs(const std::string &xml) {
  std::map<std::string, std::string> m;
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return m;
  m["<element>"] = doc.RootElement()->Name();
  for (const tinyxml2::XMLAttribute *a = doc.RootElement()->FirstAttribute(); a; a = a->Next()) m[a->Name()] = a->Value();
  return m;
}

std::string Get(const std::map<std::string, std::string> &m, const std::string &k) {
  auto it = m.find(k);
  return it == m.end() ? kAbsent : it->second;
}

// A quarantined detection of a manual scan, every field set.
struct Detection {
  // The pointers in r lead into this same object, to path and v, so a copy of a Detection would
  // still point at the original. Tests build one in place and change its fields.
  zorq_scan_result r;
  zorq_scan_virus_info v;
  std::string path = "/data/dir/file.bin";
  Detection() {
    memset(&r, 0, sizeof(r));
    memset(&v, 0, sizeof(v));
    snprintf(r.vm_id, sizeof(r.vm_id), "vm-1");
    r.profile_type = 2;
    r.scan_type = 2;
    // A case that assigns a new path must set r.path again, since the assignment may move the
    // text.
    r.path = &path[0];
    r.am_config_id = 1;
    // The document numbers actions differently: here 2 comes out as scanAction1 3 and 0 as
    // scanAction2 1. The edge cases below show where the result also depends on the profile and
    // the configuration id.
    r.action_1st = 2;
    r.action_2nd = 0;
    r.action_1st_error = 0;
    r.action_2nd_error = 9;
    r.quarantine_id = const_cast<char *>("Q1");
    r.quarantine_size = 100;
    r.quarantine_type = 1;
    r.file_size = 68;
    r.true_type = 7;
    r.sub_true_type = 8;
    // Written as an unsigned 32-bit number, so -1 appears as 4294967295.
    r.engine_type = -1;
    snprintf(r.engine_version, sizeof(r.engine_version), "1.2");
    snprintf(r.pattern_version, sizeof(r.pattern_version), "3.4");
    r.orlx_detection_level = 3;
    r.aggressiveness_level = 2;
    r.process_pid = 42;
    // A list of one. Tests with more detections extend it through v.next.
    r.virus_list = r.virus_last = &v;
    r.n_virus_info = 1;
    snprintf(v.name, sizeof(v.name), "EICAR_TEST_FILE");
    v.major_type = 5;
    // The document carries this divided by a million, as 3000. Neither this value nor the next
    // fits in a signed 32-bit integer.
    v.ctime = 3000000000LL;
    v.mtime = 4000000000LL;
  }
  // Converts the first detection and reads the result back from its XML. EXPECT is used because
  // ASSERT cannot stand in a function that returns a value.
  std::map<std::string, std::string> Convert() {
    ZdaPluginAm::CSqlAmEvent e;
    ZdAm_VmId vm;
    EXPECT_EQ(convert_am_event(&r, &v, vm, e), 0);
    EXPECT_STREQ(vm, "vm-1");
    return Attrs(Xml(e));
  }
};

TEST(AmEvent, AllFieldsOfAQuarantinedDetection) {
  Detection d;
  auto a = d.Convert();
  // Covers the fields set in the constructor, and also the optional ones left null, which must be
  // missing from the document and not be there as empty text.
  std::map<std::string, std::string> want = {
      {"<element>", "AntiMalwareEvent"}, {"amConfigId", "1"},       {"malwareName", "EICAR_TEST_FILE"},
      {"infectedFilePath", "/data/dir/file.bin"}, {"infectedFileBaseName", "file.bin"},
      {"scanType", "1"},  {"scanResultAction1", "0"}, {"scanResultAction2", "9"}, {"scanAction1", "3"},
      {"scanAction2", "1"}, {"quarantineFileId", "Q1"}, {"quarantineFileSizeBytes", "100"},
      {"quarantineType", "1"}, {"virusMajorType", "5"}, {"engineType", "4294967295"}, {"engineVersion", "1.2"},
      {"patternVersion", "3.4"}, {"creationTime", "3000"}, {"modificationTime", "4000"},
      {"orlxDetectionLevel", "3"}, {"detectionAggressivenessLevel", "2"}, {"processPid", "42"},
      {"infectedFileSize", "68"}, {"infectedFileTrueType", "7"}, {"infectedFileSubTrueType", "8"},
      {"remoteAccess", "false"}, {"errorCode", "0"}, {"containerId", kAbsent}, {"fileMD5", kAbsent},
      {"processImagePath", kAbsent}, {"uuid", kAbsent}, {"eventId", kAbsent},
  };
  for (auto &kv : want) EXPECT_EQ(Get(a, kv.first), kv.second) << kv.first;
  EXPECT_NE(Get(a, "recordTime"), kAbsent);
  // recordTime is in thousandths of the unit of detectionTime, so dividing by 1000 has to give the
  // same moment. If either were absent, stoll would throw on the marker text.
  EXPECT_EQ(std::stoll(Get(a, "recordTime")) / 1000, std::stoll(Get(a, "detectionTime")));
}

TEST(AmEvent, EdgeCases) {
  // Each case changes a fresh Detection through set and lists only the attributes that matter to
  // it; the others are not checked.
  struct Case {
    const char *what;
    std::function<void(Detection &)> set;
    std::map<std::string, std::string> want;
  };
  // Some cases are single lines. An aggressiveness of 0 is replaced by the detection level 3, -100
  // gives an empty value, and 123456 is cut to its first four characters, 1234. A 64-byte malware
  // name without a NUL must come out whole, with nothing read past it.
  std::vector<Case> cases = {
      {"member of a compressed file",
       [](Detection &d) { d.v.inner_name = const_cast<char *>("|inner.txt"); },
       {{"infectedFilePath", "/data/dir/file.bin|inner.txt"}, {"infectedFileBaseName", "file.bin"}}},
      {"dos name over a shortened local path",
       [](Detection &d) {
         // The offset 6 skips "/mnt/c", which leaves "/Users/a.exe"; with "C:" in front the result
         // is "C:/Users/a.exe".
         d.path = "/mnt/c/Users/a.exe";
         d.r.path = &d.path[0];
         d.r.path_style = 1;
         // Three bytes, so that the NUL is copied as well.
         memcpy(d.r.dos_name, "C:", 3);
         d.r.dos_name_offset = 6;
       },
       {{"infectedFilePath", "C:/Users/a.exe"}, {"infectedFileBaseName", "a.exe"}, {"remoteAccess", "false"}}},
      {"remote access keeps the whole path",
       [](Detection &d) {
         // The same offset of 6 as above is ignored for this origin: "C:" goes before the complete
         // local path.
         d.r.access_origin = 2;
         d.r.path_style = 1;
         memcpy(d.r.dos_name, "C:", 3);
         d.r.dos_name_offset = 6;
       },
       {{"infectedFilePath", "C:/data/dir/file.bin"}, {"remoteAccess", "true"}}},
      {"offset past the path is clamped",
       [](Detection &d) {
         d.r.path_style = 1;
         memcpy(d.r.dos_name, "C:", 3);
         // The path is shorter than 999, so nothing of it is left after "C:". The base name still
         // comes from the local path.
         d.r.dos_name_offset = 999;
       },
       {{"infectedFilePath", "C:"}, {"infectedFileBaseName", "file.bin"}}},
      {"negative offset skips nothing",
       [](Detection &d) {
         // dos_name is still all zeros, so no prefix is added, and the negative offset must not
         // move the start before the path.
         d.r.path_style = 1;
         d.r.dos_name_offset = -4;
       },
       {{"infectedFilePath", "/data/dir/file.bin"}}},
      {"dos name without its NUL",
       [](Detection &d) { memcpy(d.r.dos_name, "ABCDE", 5); },
       {{"infectedFilePath", "ABCDE/data/dir/file.bin"}}},
      {"name of 64 bytes without NUL", [](Detection &d) { memset(d.v.name, 'N', 64); },
       {{"malwareName", std::string(64, 'N')}}},
      {"no path", [](Detection &d) { d.r.path = nullptr; },
       {{"infectedFilePath", kAbsent}, {"infectedFileBaseName", kAbsent}}},
      {"real-time deny", [](Detection &d) {
         // For a real-time profile action 0 becomes 5. The manual case after this one has the same
         // action and gives 1.
         d.r.profile_type = 1;
         d.r.action_1st = 0;
       }, {{"scanAction1", "5"}, {"scanType", "0"}}},
      {"manual deny", [](Detection &d) { d.r.action_1st = 0; }, {{"scanAction1", "1"}}},
      {"unconfigured deny and code 5",
       [](Detection &d) {
         // With configuration id -1 action 0 gives 5 even though the profile is manual, and code 5
         // gives 0. With a valid id code 5 gives 6, as the next case shows.
         d.r.am_config_id = -1;
         d.r.action_1st = 0;
         d.r.action_2nd = 5;
       },
       {{"scanAction1", "5"}, {"scanAction2", "0"}, {"amConfigId", "-1"}}},
      {"configured code 5 and unknown codes", [](Detection &d) {
         // An action code without a counterpart in the document, like 26 here, becomes 0.
         d.r.action_1st = 5;
         d.r.action_2nd = 26;
       }, {{"scanAction1", "6"}, {"scanAction2", "0"}}},
      {"scheduled scan", [](Detection &d) { d.r.profile_type = 3; }, {{"scanType", "2"}}},
      {"incremental integrity scan",
       [](Detection &d) {
         // This pair of values is reported with scanType 1, the same as the manual scan.
         d.r.scan_type = 3;
         d.r.profile_type = 5;
       },
       {{"scanType", "1"}}},
      {"aggressiveness -100 is empty but present", [](Detection &d) { d.r.aggressiveness_level = -100; },
       {{"detectionAggressivenessLevel", ""}}},
      {"aggressiveness 0 is the detection level", [](Detection &d) { d.r.aggressiveness_level = 0; },
       {{"detectionAggressivenessLevel", "3"}}},
      {"aggressiveness of more than 4 characters", [](Detection &d) { d.r.aggressiveness_level = 123456; },
       {{"detectionAggressivenessLevel", "1234"}}},
      {"cleaned member keeps no quarantine",
       [](Detection &d) {
         // Status 2 with max_layer 1 makes the detection's own actions and results count, not
         // those of the whole file. Action 3 gives 4, action 4 gives 2, and result 7 is taken from
         // v. The quarantine fields are left out although r still has Q1.
         d.r.scan_status = 2;
         d.r.max_layer = 1;
         d.v.action_1st = 3;
         d.v.action_2nd = 4;
         d.v.result_2nd = 7;
         d.r.error_code = 11;
       },
       {{"scanResultAction1", "0"}, {"scanResultAction2", "7"}, {"scanAction1", "4"}, {"scanAction2", "2"},
        {"errorCode", "11"}, {"quarantineFileId", kAbsent}, {"quarantineType", kAbsent}}},
      {"second action deleted the member",
       [](Detection &d) {
         d.r.scan_status = 2;
         d.r.max_layer = 1;
         d.v.action_1st = 2;
         // The first action has a result of 6 and the second one of 0, so the quarantine of the
         // whole file is dropped here as well.
         d.v.result_1st = 6;
         d.v.action_2nd = 4;
       },
       {{"scanResultAction1", "6"}, {"scanResultAction2", "0"}, {"scanAction2", "2"}, {"quarantineFileId", kAbsent}}},
      {"member rule not met at the top action",
       [](Detection &d) {
         d.r.scan_status = 2;
         d.r.max_layer = 1;
         // This one field switches the rule off: scanAction1 is 3, from the action 2 in r, and not
         // 4, from the action 3 in v. The quarantine id is therefore kept.
         d.r.top_action_status = 1;
         d.v.action_1st = 3;
       },
       {{"scanAction1", "3"}, {"quarantineFileId", "Q1"}}},
      {"optional texts",
       [](Detection &d) {
         // These pointers are null in a plain Detection, where the matching attributes are absent.
         // Set, each must appear under its own name.
         d.r.container_id = const_cast<char *>("c1");
         d.r.file_md5 = const_cast<char *>("m");
         d.r.file_sha1 = const_cast<char *>("s1");
         d.r.file_sha256 = const_cast<char *>("s2");
         d.v.detected_sha1 = const_cast<char *>("d1");
         d.r.process_image_path = const_cast<char *>("/bin/p");
         d.r.process_chain_info = const_cast<char *>("[]");
       },
       {{"containerId", "c1"}, {"fileMD5", "m"}, {"fileSHA1", "s1"}, {"fileSHA256", "s2"}, {"detectedSHA1", "d1"},
        {"processImagePath", "/bin/p"}, {"processChainInfo", "[]"}}},
  };
  for (Case &c : cases) {
    // Built anew for every case, so no change carries over to the next.
    Detection d;
    c.set(d);
    auto a = d.Convert();
    for (auto &kv : c.want) EXPECT_EQ(Get(a, kv.first), kv.second) << c.what << ": " << kv.first;
  }
}

// A behaviour report with every pointer set.
struct Report {
  // The texts are string literals or belong to the test, so whatever a case points target at must
  // outlive the Report.
  zorq_bm_report_event_t b;
  Report() {
    memset(&b, 0, sizeof(b));
    snprintf(b.vm_id, sizeof(b.vm_id), "vm-2");
    b.am_config_id = 4;
    b.malware_name = const_cast<char *>("BM_X");
    // No file is expected at this path, so the size stays absent and error 2 is logged unless a
    // case sets another target.
    b.target = const_cast<char *>("/no/such/target");
    b.target_type = 1;
    b.action = 0;
    b.action_result = 2;
    b.uid = 1000;
    b.gid = 123456789;
    // Cut to four characters in the document, as 9876.
    b.aggressiveness_level = 98765;
    b.obj_launch_time = -5;
    b.target_mtime = 77;
    // The name and the two versions are copied without a NUL, 16, 16 and 20 characters. The
    // conversion has to give them back in full and stop there.
    memcpy(b.process_name, "procname_16bytes", 16);
    memcpy(b.engine_version, "0123456789abcdef", 16);
    memcpy(b.pattern_version, "01234567890123456789", 20);
  }
  std::map<std::string, std::string> Convert() {
    ZdaPluginAm::CSqlMolvaneEvent e;
    ZdAm_VmId vm;
    EXPECT_EQ(convert_bm_event(&b, vm, e), 0);
    EXPECT_STREQ(vm, "vm-2");
    return Attrs(Xml(e));
  }
};

TEST(BmEvent, Cases) {
  TempDir dir;
  std::string target = dir.path + "/target.bin";
  WriteFile(target, std::string(1234, 'x'));
  // A link at the name: the size is never the one of what it leads to.
  std::string link = dir.path + "/link.bin";
  // The link leads to the 1234-byte file, so a size that followed it would show up as 1234.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  struct Case {
    const char *what;
    std::function<void(Report &)> set;
    std::map<std::string, std::string> want;
    std::string line = "";  // the log line when the size stays absent, else "failed: 2"
  };
  // The lambdas capture target and link by reference; both strings live until the loop is done.
  std::vector<Case> cases = {
      {"a file target that exists",
       [&](Report &r) { r.b.target = &target[0]; },
       {{"<element>", "AntiMalwareMolvaneEvent"}, {"malwareName", "BM_X"}, {"targetFileBaseName", "target.bin"},
        {"targetFileSize", "1234"}, {"scanAction", "5"}, {"scanResultAction", "2"}, {"scanType", "0"},
        {"userSid", "1000"}, {"groupId", "123456789"}, {"detectionAggressivenessLevel", "9876"},
        {"objProcessLaunchTime", "-5"}, {"modificationTime", "77"}, {"processName", "procname_16bytes"},
        {"engineVersion", "0123456789abcdef"}, {"patternVersion", "01234567890123456789"},
        {"amConfigId", "4"}, {"targetType", "1"}}},
      {"no name", [](Report &r) { r.b.malware_name = nullptr; },
       {{"malwareName", "KV_MALWARE_BEHAVIOR"}, {"targetFileSize", kAbsent}, {"targetFileBaseName", "target"}}},
      {"a target that is not a file",
       [&](Report &r) {
         r.b.target = &target[0];
         // For a type other than 1 the target is passed on as plain text. What belongs to a file
         // is left out, even the SHA1 and the modification time that are set here.
         r.b.target_type = 2;
         r.b.target_sha1 = const_cast<char *>("t1");
       },
       {{"target", target}, {"targetType", "2"}, {"targetFileBaseName", kAbsent}, {"targetFileSize", kAbsent},
        {"targetSHA1", kAbsent}, {"objProcessPid", kAbsent}, {"modificationTime", kAbsent}}},
      {"a link at the target's name",
       [&](Report &r) { r.b.target = &link[0]; },
       {{"targetFileBaseName", "link.bin"}, {"targetFileSize", kAbsent}},
       "[CmdHdlr] stat(" + link + ") refused: the name is a link"},
      {"other actions", [](Report &r) { r.b.action = 5; }, {{"scanAction", "6"}}},
      {"no texts at all",
       [](Report &r) {
         // With neither text present the conversion still succeeds and names no target. The log
         // line expected below then has nothing between its parentheses.
         r.b.malware_name = nullptr;
         r.b.target = nullptr;
       },
       {{"target", kAbsent}, {"infectedFilePath", kAbsent}, {"sectionId", kAbsent}}},
  };
  for (Case &c : cases) {
    LogCapture log;
    Report r;
    c.set(r);
    auto a = r.Convert();
    for (auto &kv : c.want) EXPECT_EQ(Get(a, kv.first), kv.second) << c.what << ": " << kv.first;
    // The log is checked only for a file target whose size is missing. A case without a line of
    // its own must have failed with error 2, that is, no such file.
    if (Get(a, "targetType") == "1" && Get(a, "targetFileSize") == kAbsent) {
      const std::string line =
          c.line.empty() ? "[CmdHdlr] stat(" + std::string(r.b.target ? r.b.target : "") + ") failed: 2" : c.line;
      EXPECT_TRUE(log.Has(line)) << c.what;
    }
  }
}

class Detect : public EvtHandler {
 protected:
  // Returns the result of sending. That is 0 even when the handler turns the payload down, as the
  // short result below shows, so a refusal has to be looked for in the log.
  int Send(uint32_t id, void *payload, size_t size) {
    return zorq_send_lent_payload(0x132000, 0x47D000, id, 0, payload, size);
  }
  // Goes through a file, so that a failing xmllint gives a marker text and not an empty value. The
  // UTF-8 locale is set for the characters outside ASCII. Just one newline is removed, which keeps
  // any that belongs to the value itself.
  std::string XPath(const std::string &file, const std::string &expr) {
    std::string out = out_ + "/xpath.out";
    std::string cmd = "LC_ALL=C.UTF-8 xmllint --xpath '" + expr + "' '" + file + "' >'" + out + "' 2>/dev/null";
    if (system(cmd.c_str()) != 0) return "<xmllint failed>";
    std::string s = ReadFile(out);
    if (!s.empty() && s.back() == '\n') s.pop_back();  // xmllint ends the value with one
    return s;
  }
};

TEST_F(Detect, OneEventPerDetectionSkippingPacp) {
  StartPy();
  Detection d;
  zorq_scan_virus_info v2, v3;
  memset(&v2, 0, sizeof(v2));
  memset(&v3, 0, sizeof(v3));
  snprintf(v2.name, sizeof(v2.name), "PACP_SKIPPED");
  snprintf(v3.name, sizeof(v3.name), "THIRD");
  // n_virus_info is still 1 and virus_last still points at v, yet THIRD is expected to arrive, so
  // the walk follows the next pointers and not the count.
  d.v.next = &v2;
  v2.next = &v3;
  ASSERT_EQ(Send(0x132006, &d.r, sizeof(d.r)), 0);
  ZdAm_VmId none = "vm-1";
  // Had the PACP entry been sent, the third message would be THIRD and not this marker.
  ASSERT_GT(zdam_agentEvent(&none, "end", "am"), 0);  // a marker after the last detection
  std::vector<WireEvent> w = WaitWire(3);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(Get(Attrs(w[0].body), "malwareName"), "EICAR_TEST_FILE");
  EXPECT_EQ(Get(Attrs(w[1].body), "malwareName"), "THIRD");
  EXPECT_EQ(w[2].body, "end");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(w[i].type, 2);
    // The length of 5 takes in the NUL after the id, which a comparison with a plain literal would
    // miss.
    EXPECT_EQ(w[i].vm.substr(0, 5), std::string("vm-1\0", 5));
  }
}

TEST_F(Detect, PathsAsXmllintReadsThem) {
  StartPy();
  struct Case {
    std::string path, want;
  };
  // Each byte that is not valid UTF-8 or not allowed in XML becomes one question mark, so the two
  // bytes of the cut sequence at the end give two. Some literals are split because a hex escape
  // would otherwise swallow the letter after it. The tab must be sent as a character reference,
  // since an XML parser turns a raw one in an attribute into a space.
  std::vector<Case> cases = {
      {"/caf\xc3\xa9", "/caf\xc3\xa9"},   {"/bad\xff" "byte", "/bad?byte"}, {"/a&<\"'>b", "/a&<\"'>b"},
      {"/ctl\x01x", "/ctl?x"},            {"/cut\xc3" "a", "/cut?a"},          {"/tab\tx", "/tab\tx"},
      {"/end\xe2\x82", "/end??"},
  };
  for (Case &c : cases) {
    Detection d;
    d.path = c.path;
    d.r.path = &d.path[0];
    // The Detection goes out of scope after each round, before the messages are awaited, so the
    // test depends on Send being done with the payload when it returns.
    ASSERT_EQ(Send(0x132006, &d.r, sizeof(d.r)), 0);
  }
  std::vector<WireEvent> w = WaitWire(cases.size());
  ASSERT_EQ(w.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // The body of a message is found by its sequence number. Messages are expected in the order of
    // sending, so index i of both lists belongs together.
    std::string file = out_ + "/am-" + std::to_string(w[i].seq) + ".body";
    std::string cmd = "xmllint --noout '" + file + "'";
    EXPECT_EQ(system(cmd.c_str()), 0) << w[i].body;
    EXPECT_EQ(XPath(file, "string(/AntiMalwareEvent/@infectedFilePath)"), cases[i].want) << w[i].body;
  }
}

TEST_F(Detect, ShortOrMissingResultSendsNothing) {
  LogCapture log;
  StartPy();
  Detection d;
  // The size given is smaller than the record, so the handler must refuse it by size before it
  // uses the fields.
  EXPECT_EQ(Send(0x132006, &d.r, 1000), 0);
  EXPECT_EQ(zorq_send_no_payload(0x132000, 0x47D000, 0x132006, 0, true), 0);
  EXPECT_EQ(zorq_send_no_payload(0x132000, 0x47D000, 0x132012, 0, true), 0);
  // One refusal for each of the three sends, the last of which goes to the behaviour report id.
  EXPECT_EQ(log.Count("refused"), 3u) << log.Text();
  ASSERT_GT(zdam_agentSysEvent("end"), 0);
  std::vector<WireEvent> w = WaitWire(1);
  ASSERT_EQ(w.size(), 1u);
  // The marker was sent last and is the first message to arrive, so none of the refused ones
  // reached the wire.
  EXPECT_EQ(w[0].body, "end");
}

TEST_F(Detect, BehaviourReportSentAsType17) {
  LogCapture log;
  StartPy();
  Report r;
  // The event is built by hand and passed straight to the handler, which makes the handler's own
  // return value visible. Its data points at the report on the stack.
  _zorq_event *ev = zorq_event_alloc(0);
  ev->data = &r.b;
  ev->data_size = sizeof(r.b);
  EXPECT_EQ(handle_bm_report(ev), 0);
  // The size still claims a full report, so the null pointer alone has to be enough for the
  // refusal.
  ev->data = nullptr;
  EXPECT_EQ(handle_bm_report(ev), -1);
  EXPECT_TRUE(log.Has("Receive BM report error: invalid event format"));
  // With data already null, the event goes back as empty as it was allocated and no longer refers
  // to the local report.
  ev->data_size = 0;
  zorq_event_release(ev);
  std::vector<WireEvent> w = WaitWire(1);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].type, 17);
  EXPECT_EQ(w[0].vm.substr(0, 5), std::string("vm-2\0", 5));
  std::string file = out_ + "/am-" + std::to_string(w[0].seq) + ".body";
  EXPECT_EQ(system(("xmllint --noout '" + file + "'").c_str()), 0);
  EXPECT_EQ(XPath(file, "string(/AntiMalwareMolvaneEvent/@malwareName)"), "BM_X");
  EXPECT_FALSE(log.Has("zdam_bmEvent("));
}

}  // namespace
