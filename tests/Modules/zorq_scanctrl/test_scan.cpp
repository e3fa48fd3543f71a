// The scan road end to end inside the module: requests in through
// receive_event, the engine stand-in scanning, verdicts and scan-result
// events out.
#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "dt_table.h"
#include "scanctrl_topn.h"
#include "zorq_xelo.h"

#include "scan_road_fixture.h"

namespace {

using Road = ScanRoad;

// Follows one detection through both outputs: the verdict handed back to the sender (action 3,
// deny) and the result sent as an event, which must agree on status 2.
TEST_F(Road, TestFileIsDetectedDeniedAndReported) {
  Configure();
  std::string path = File("eicar.com", kEicar);
  Verdict v = Send(Request(path));
  EXPECT_EQ(v.rc, 0);
  EXPECT_EQ(v.action, 3);
  EXPECT_EQ(v.data.status, 2);
  EXPECT_EQ(v.data.scanned, 1);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  const zorq_scan_result *r = sent[0];
  EXPECT_EQ(r->scan_status, 2);
  ASSERT_EQ(r->n_virus_info, 1);
  EXPECT_STREQ(r->virus_list->name, "EICAR_TEST_FILE");
  EXPECT_EQ(r->virus_list->major_type, 3);
  EXPECT_EQ(r->virus_list->detect_type, 2);
  // Null because the file itself was detected; a member of an archive would be named here.
  EXPECT_EQ(r->virus_list->inner_name, nullptr);
  EXPECT_EQ(r->engine_type, 0x48000228);
  EXPECT_TRUE(std::regex_match(r->engine_version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+")))
      << r->engine_version;
  EXPECT_STREQ(r->pattern_version, "10.001.00");
  EXPECT_STREQ(r->path, path.c_str());
  EXPECT_EQ(r->tag, 0x1234u);
  EXPECT_EQ(r->am_config_id, 7);
  EXPECT_EQ(r->action_1st, 0);
  EXPECT_EQ(r->action_1st_error, 0);
  // The configuration is used during the scan, but the result that is sent must no longer refer to
  // it.
  EXPECT_EQ(r->am_config_ref, nullptr);
}

// A clean file is answered through the verdict alone: action 1, and no event.
TEST_F(Road, CleanFileGivesStatusOneAndNoEvent) {
  Configure();
  Verdict v = Send(Request(File("clean.txt", "nothing to see here\n")));
  EXPECT_EQ(v.rc, 0);
  EXPECT_EQ(v.data.status, 1);
  EXPECT_EQ(v.action, 1);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(Road, ScanModeDecidesWhichRealTimeEventsAreScanned) {
  Configure([](zorq_am_config *c) { c->scan_mode = 1; });  // open only
  std::string path = File("dirty.com", kEicar);
  // The third argument is the kind of file event, here 2, a close. Open-only mode skips it with
  // status 14 although the content would be detected.
  Verdict close = Send(Request(path, 1, 2));
  EXPECT_EQ(close.data.status, 14);
  EXPECT_EQ(close.action, 2);
  EXPECT_EQ(close.data.scanned, 0);
  EXPECT_FALSE(EngineScanned());
  EXPECT_TRUE(Sent().empty());

  // Kind 3 passes the open-only mode and is counted as an open in the ranking below.
  Verdict dirty = Send(Request(path, 1, 3));
  EXPECT_EQ(dirty.data.status, 2);
  EXPECT_EQ(dirty.action, 3);
  EXPECT_EQ(dirty.data.cpu_limit, 0);
  EXPECT_EQ(Sent().size(), 1u);
  // Only the scanned real-time request is ranked among the scanned files.
  ZORQTopNScannedFilesValue ranked;
  EXPECT_TRUE(topNScannedFiles.GetCacheValue(path, ranked));
  EXPECT_EQ(ranked.openCount, 1u);
  EXPECT_EQ(ranked.closeCount, 0u);
}

class RoadAudit : public ScanRoad {
  void ExtraArgs() override { args_ = "audit_performance=1"; }
};

TEST_F(RoadAudit, TimesOfEachScanAreLogged) {
  Configure();
  LogCapture log;
  Send(Request(File("t.com", kEicar)));
  // 4660 is 0x1234 in decimal, the request tag that the first test reads back from its result.
  EXPECT_TRUE(log.Has("[SCAN] (4660) time:("));
}

// With a limit of 1 MB, a file of exactly 1048576 bytes is scanned and one of 1048577 is skipped
// with status 8 and error -89.
TEST_F(Road, SizeLimitIsInclusive) {
  Configure();
  sctrl_set_max_file_scan_size(1);
  zorq_scan_result *at = Scan(File("at.bin", std::string(1048576, 'a')));
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->scan_status, 1);
  zorq_event_free_scan_result(at);

  // Starts with the test string and is padded with spaces to one byte over the limit, so the
  // missing detection shows that the content was not scanned.
  std::string over = std::string(kEicar) + std::string(1048577 - strlen(kEicar), ' ');
  zorq_scan_result *r = Scan(File("over.com", over));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->scan_status, 8);
  EXPECT_EQ(r->file_size, 1048577u);
  EXPECT_EQ(r->n_virus_info, 0);
  ASSERT_EQ(r->n_error_info, 1);
  EXPECT_EQ(r->error_list->code, -89);
  EXPECT_EQ(r->nr_other_error, 1);
  zorq_event_free_scan_result(r);
}

// Zero and everything from 2048 up give the ceiling of 2147483648 bytes, which is 2048 * 1048576.
// The row for 2047 is the last one below it, 2146435072 bytes.
TEST(ScanSizeLimit, MegabytesToBytes) {
  const struct {
    uint32_t mb;
    uint64_t bytes;
  } rows[] = {
      {0, 2147483648ull}, {1, 1048576}, {2047, 2047ull * 1048576}, {2048, 2147483648ull}, {4000, 2147483648ull}};
  for (const auto &row : rows) EXPECT_EQ(sctrl_scan_size_limit(row.mb), row.bytes) << row.mb;
  // The setter returns the former value, so the second call both restores the old limit and proves
  // that 5 had been stored.
  uint32_t before = sctrl_set_max_file_scan_size(5);
  EXPECT_EQ(sctrl_set_max_file_scan_size(before), 5u);
}

TEST_F(Road, EmptyFileWithoutFileObjectIsSkippedWithoutAskingItsSize) {
  Configure();
  std::string path = File("empty", "");
  // The last argument, false, leaves the file object out of the request.
  Verdict v = Send(Request(path, 2, 1, 0, false));
  EXPECT_EQ(v.data.status, 8);
  EXPECT_FALSE(EngineScanned());
}

// A request with no file object: the engine reads the file its path names
// through root's links only, never by the path; root's detected file behind
// another user's link is not scanned, and nothing is changed.
TEST_F(Road, WithoutFileObjectTheFileIsOpenedThroughRootsLinksOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
  Configure();
  ASSERT_EQ(mkdir((cwd_.path + "/root").c_str(), 0700), 0);
  const std::string evil = File("root/evil.com", kEicar);
  ASSERT_EQ(symlink((cwd_.path + "/root").c_str(), (cwd_.path + "/users").c_str()), 0);
  // lchown changes the link itself and not the directory it points to, so both links lead to the
  // same file and differ only in their owner.
  ASSERT_EQ(lchown((cwd_.path + "/users").c_str(), 4321, 4321), 0);
  ASSERT_EQ(symlink("root", (cwd_.path + "/roots").c_str()), 0);
  auto request = [&](const std::string &via) {
    zorq_scan_request *q = Request(cwd_.path + "/" + via + "/evil.com", 2, 1, 0, false);
    // The size is stated in the request, as there is no file object to go with it.
    q->size = strlen(kEicar);
    return q;
  };
  LogCapture log;
  // The foreign link gives status 3 and a log line; root's link to the same file, next, gives the
  // detection.
  EXPECT_EQ(Send(request("users")).data.status, 3);
  EXPECT_TRUE(log.Has("/users/evil.com) refused: a link on the way")) << log.Text();
  EXPECT_EQ(Send(request("roots")).data.status, 2);
  EXPECT_EQ(ReadFile(evil), kEicar);
}

TEST_F(Road, NetworkDirectoryIsSkippedUnlessConfigured) {
  Configure([](zorq_am_config *c) { c->cfg_scan_network_directory = 0; });
  zorq_scan_request *q = Request(File("remote.com", kEicar));
  // The file is local and would be detected; this field alone makes it count as a network file,
  // and the configuration then skips it with status 8.
  q->access_origin = ZORQ_SCAN_ACCESS_REMOTE;
  EXPECT_EQ(Send(q).data.status, 8);
}

TEST_F(Road, BadRequests) {
  Configure();
  LogCapture log;
  Verdict none = Send(nullptr);
  EXPECT_EQ(none.rc, 12);
  EXPECT_TRUE(log.Has("Couldn't load scan request."));

  // An empty path is refused like a missing request, with code 12, and the action is -1, not one
  // of the verdicts a scan gives.
  Verdict nothing = Send(Request(""));
  EXPECT_EQ(nothing.rc, 12);
  EXPECT_EQ(nothing.action, -1);
  EXPECT_FALSE(EngineScanned());

  zorq_scan_request *q = Request(File("p.txt", "x"), 7);
  EXPECT_EQ(Send(q).rc, 12);
  EXPECT_TRUE(log.Has("sctrl_am_get_config_info_by_uuid(): unknown profile type: 7"));

  // A VM id without its NUL: the result's last byte is forced.
  zorq_scan_request *q2 = Request(File("v.txt", "x"));
  memset(q2->vm_id, 'A', sizeof q2->vm_id);
  EXPECT_EQ(Send(q2).rc, 12);
  EXPECT_TRUE(log.Has("can not found vm."));

  // An asynchronous request is accepted with 0, but the engine has not scanned by the time the
  // call returns.
  zorq_scan_request *async = Request(File("a.com", kEicar), 1, 1, SCTRL_OPT_ASYNC);
  EXPECT_EQ(Send(async).rc, 0);
  EXPECT_FALSE(EngineScanned());
}

TEST_F(Road, WithoutDispatchResultTheResultIsSentAnyway) {
  Configure();
  LogCapture log;
  // The last argument, 5, makes the dispatch result invalid, as the log line confirms. With no
  // place for a verdict, even a clean result goes out as an event, unlike in
  // CleanFileGivesStatusOneAndNoEvent.
  Verdict v = Send(Request(File("c.txt", "clean")), ZORQ_EVENT_SCANENGINE_SCAN_FILE, 5);
  EXPECT_EQ(v.rc, 0);
  EXPECT_TRUE(log.Has("Invalid EventDispatchResult, file="));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->scan_status, 1);
}

TEST_F(Road, ProcessChainOverTheThresholdIsDroppedAndTheResultSent) {
  Configure();
  final_xdr_wave_fields_enabled = 1;
  // A threshold of 0 makes any process chain too large. The test's own pid gives the module a live
  // process to build the chain from.
  final_process_chain_info_size_threshold_kb = 0;
  zorq_scan_request *q = Request(File("p.com", kEicar));
  q->pid = static_cast<int32_t>(getpid());
  LogCapture log;
  Verdict v = Send(q);
  // Switched off before the checks, since a failing ASSERT leaves the test at once and would keep
  // the switch on for later tests.
  final_xdr_wave_fields_enabled = 0;
  EXPECT_EQ(v.action, 3);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->process_pid, getpid());
  EXPECT_EQ(sent[0]->process_chain_info, nullptr);
  EXPECT_TRUE(log.Has("[CmdHdlr] Process chain size exceeds threshold, dropping it"));
}

// One event type hands the result back to the sender, who must free it; the other gives none.
// Neither sends a scan-result event, although the file is detected.
TEST_F(Road, ResultsGoWhereTheEventSays) {
  Configure();
  std::string path = File("r.com", kEicar);
  Verdict attached = Send(Request(path), ZORQ_EVENT_COMMON_SCAN_FILE, 0);
  ASSERT_NE(attached.result, nullptr);
  EXPECT_EQ(attached.result->scan_status, 2);
  zorq_event_free_scan_result(attached.result);
  Verdict dropped = Send(Request(path), ZORQ_EVENT_COMMON_SCAN_FILE_NO_RESULT, 0);
  EXPECT_EQ(dropped.result, nullptr);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(Road, UnsuitableExtensionIsBlockedBeforeTheEngine) {
  Configure();
  // The content is text but the name ends in ".exe". The mismatch is reported as a detection of
  // its own with status 13, and the test string inside is never looked at.
  zorq_scan_result *r = Scan(File("notes.exe", kEicar), SCTRL_OPT_CHECK_TYPE | SCTRL_OPT_BLOCK_UNSUITABLE);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->scan_status, 13);
  EXPECT_EQ(Names(r), std::vector<std::string>{"KV_BLOCK_UNSUITABLE_EXTENSION"});
  EXPECT_EQ(r->virus_list->detect_type, 13);
  EXPECT_EQ(r->virus_list->major_type, 9);
  EXPECT_FALSE(EngineScanned());
  zorq_event_free_scan_result(r);

  zorq_scan_result *fits = Scan(File("notes.txt", "plain words"), SCTRL_OPT_CHECK_TYPE | SCTRL_OPT_BLOCK_UNSUITABLE);
  EXPECT_EQ(fits->scan_status, 1);
  EXPECT_STREQ(fits->text568, "text/plain");
  zorq_event_free_scan_result(fits);
}

// Whether another type claims an extension is learnt again whenever the
// data-type table changes, between scans of the same kind of file too.
TEST_F(Road, UnsuitableExtensionFollowsTheTableInUse) {
  Configure();
  const std::string exe = File("words.exe", "plain words");
  // The columns are separated by tabs and the last one lists the claimed extensions between
  // semicolons, here "com" alone.
  const std::string table = File("dt.ini", "[DataTypeTable]\n7\t-1\tapplication/octet-stream\t*\t;com;\n");
  struct Step {
    const char *table;  // the override file, or null: the built-in rows
    int status;
  };
  // The built-in executable row claims "exe"; the override gives it "com" only.
  const Step steps[] = {{nullptr, 13}, {nullptr, 13}, {"override", 1}, {"override", 1}, {nullptr, 13}};
  // Each table is used twice in a row, so an answer remembered from the scan before is tested as
  // well; the last step checks that going back to the built-in rows blocks "exe" again.
  for (const Step &s : steps) {
    if (s.table)
      InitDataTypeTable(table.c_str());
    else
      ResetDataTypeTable();
    zorq_scan_result *r = Scan(exe, SCTRL_OPT_CHECK_TYPE | SCTRL_OPT_BLOCK_UNSUITABLE);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->scan_status, s.status) << (s.table ? s.table : "built-in rows");
    zorq_event_free_scan_result(r);
  }
  // The table is shared by the whole process, so later tests must get the built-in rows back.
  ResetDataTypeTable();
}

TEST_F(Road, MimeTypeInExcludeAndBlockListsIsBlocked) {
  Configure([](zorq_am_config *c) {
    // "text/plain" matches both lists, through the wildcard here and exactly in the block list;
    // blocking wins over excluding.
    c->mime_typelist_ProcessExclude = strdup("text/*");
    c->mime_typelist_ProcessBlock = strdup("text/plain");
  });
  zorq_scan_result *r = Scan(File("m.txt", "words"), SCTRL_OPT_CHECK_TYPE);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->scan_status, 11);
  EXPECT_EQ(Names(r), std::vector<std::string>{"KV_BLOCKED_MIME_TYPE"});
  EXPECT_FALSE(EngineScanned());
  zorq_event_free_scan_result(r);
}

// Engine reports scripted through the test patterns.
TEST_F(Road, CorruptExecutableMarkersAloneSkipTheFile) {
  Configure();
  zorq_scan_result *r = Scan(File("pe.exe", kPacpMark));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->scan_status, 8);
  EXPECT_EQ(r->action_1st, 25);
  EXPECT_EQ(r->action_2nd, 255);
  EXPECT_EQ(r->n_virus_info, 0);
  EXPECT_EQ(r->corrupt_pe, 1);
  zorq_event_free_scan_result(r);
}

TEST_F(Road, FailedCloudQueryIsUnscannableAndReported) {
  Configure();
  // Static because the callback below is a plain function pointer and its lambda can capture
  // nothing; cleared so that a repeated run starts empty.
  static std::vector<int> calls;
  calls.clear();
  zorq_xelo_operations ops = {};
  ops.zorq_xelo_freeback_query_fail = [](void *, int failed) { calls.push_back(failed); };
  zorq_xelo_operations *saved = m_->xelo_ops;
  // The table lives on this test's stack and has one entry set, so the saved pointer is put back
  // right after the request.
  m_->xelo_ops = &ops;
  Verdict v = Send(Request(File("cloud.bin", kCloudMark)));
  m_->xelo_ops = saved;
  EXPECT_EQ(v.data.status, 4);
  EXPECT_EQ(calls, std::vector<int>{1});
  EXPECT_EQ(v.action, 3);  // action_other deny
}

// A checksum error leaves no trace in the outcome: the file counts as clean and error_code stays
// 0.
TEST_F(Road, ChecksumErrorsCountClean) {
  Configure();
  zorq_scan_result *r = Scan(File("crc.bin", kCrcMark));
  EXPECT_EQ(r->scan_status, 1);
  EXPECT_EQ(r->nr_clean, 1);
  EXPECT_EQ(r->error_code, 0);
  zorq_event_free_scan_result(r);
}

// The same content is active content (status 12, type 8) when the option asks for it, and an
// ordinary detection with status 2 otherwise.
TEST_F(Road, OfficeMacroIsActiveContentOnlyWhenAsked) {
  Configure();
  zorq_scan_result *asked = Scan(File("macro.doc", kMacroMark), SCTRL_OPT_ACTIVE_CONTENT);
  EXPECT_EQ(asked->scan_status, 12);
  EXPECT_EQ(Names(asked), std::vector<std::string>{"GenericMac"});
  EXPECT_EQ(asked->virus_list->major_type, 8);
  zorq_event_free_scan_result(asked);
  zorq_scan_result *plain = Scan(File("macro2.doc", kMacroMark));
  EXPECT_EQ(plain->scan_status, 2);
  zorq_event_free_scan_result(plain);
}

class RoadAssessment : public ScanRoad {
  void ExtraArgs() override { args_ = "nqapix_enable=3"; }
};

TEST_F(RoadAssessment, PredictiveDetectionPassesInAssessmentMode) {
  Configure();
  // Makes the module take in the argument nqapix_enable=3. Since 3 is 1 + 2, the bit tested next
  // is set; without it the scan below would not run in assessment mode.
  on_nqapix_config_change(nullptr);
  ASSERT_EQ(sctrl_nqapix_switch() & 2u, 2u);
  zorq_scan_result *r = Scan(File("nqx.bin", kNqxMark));
  EXPECT_EQ(r->scan_status, 2);
  // The detection is still reported with status 2 and its name, but 25 in both places means that
  // the file is let through.
  EXPECT_EQ(r->action_1st, 25);
  EXPECT_EQ(r->action_2nd, 25);
  EXPECT_STREQ(r->virus_list->name, "NQX_Predict");
  zorq_event_free_scan_result(r);
}

class RoadOneRecord : public ScanRoad {
  void ExtraArgs() override { args_ = "virus_info_count=1"; }
};

// The argument virus_info_count=1 limits the list and not the counter: two infected members give
// nr_virus 2 and one record.
TEST_F(RoadOneRecord, SecondDetectionCountsButIsNotRecorded) {
  Configure();
  zorq_scan_result *r = Scan(File("two.zqa", Zqar({{"a.com", kEicar}, {"b.com", kEicar}})));
  EXPECT_EQ(r->nr_virus, 2);
  EXPECT_EQ(r->n_virus_info, 1);
  zorq_event_free_scan_result(r);
}

// The archive rule: what happens to the whole file after its members.
TEST_F(Road, ArchiveRule) {
  const struct {
    const char *what;
    uint8_t member_action;  // first action of the test virus type
    std::vector<Member> members;
    // Expected action_1st, action_2nd and action_1st_error for the whole file, in that order.
    int a1, a2, r1;
    int verdict;
  } rows[] = {
      // The quarantine refuses (-77): this fixture sets no quarantine limits.
      {"member to quarantine", 2, {{"x.com", kEicar}}, 2, 0, -77, 3},
      {"member to deny", 0, {{"x.com", kEicar}}, 0, 25, 0, 3},
      {"member error", 25, {{"x.com", kEicar}, {"e.bin", kErrorMark}}, 2, 0, -77, 3},
  };
  // In the last row the detected member is let through by action 25, yet the file goes to
  // quarantine because of the second member's error. That error adds no virus record, so
  // n_virus_info is 1 in each row.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    uint8_t a = row.member_action;
    Configure([a](zorq_am_config *c) {
      // Gives each row a configuration id of its own: 102, 100 and 125.
      c->config_id = 100 + a;
      c->action_1st_by_type[3] = a;
    });
    std::string path = File(std::string(row.what) + ".zqa", Zqar(row.members));
    zorq_scan_result *r = Scan(path);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->scan_status, 2);
    EXPECT_EQ(r->max_layer, 1);
    EXPECT_EQ(r->action_1st, row.a1);
    EXPECT_EQ(r->action_2nd, row.a2);
    EXPECT_EQ(r->action_1st_error, row.r1);
    ASSERT_EQ(r->n_virus_info, 1);
    EXPECT_STREQ(r->virus_list->inner_name, "(x.com)");
    // Starts at 1, the action of a clean file, so the expected 3 can come only from the call.
    int action = 1;
    scanctrl_determine_send_dispatch_result(r, &action);
    EXPECT_EQ(action, row.verdict);
    zorq_event_free_scan_result(r);
    // Drops the host's configuration, with the module lock held, so that the next row's Configure
    // does not meet the old one.
    pthread_mutex_lock(&sctrl_mutex);
    scanctrl_am_vm_remove(m_->m_pvm_manager, ZORQ_HOST_VM_ID);
    pthread_mutex_unlock(&sctrl_mutex);
  }
}

TEST_F(Road, MembersOfNestedArchivesAreNamedByTheirPath) {
  Configure();
  std::string inner = Zqar({{"in.com", kEicar}});
  zorq_scan_result *r = Scan(File("nest.zqa", Zqar({{"clean.txt", "fine"}, {"sub.zqa", inner}})), SCTRL_OPT_ERROR_PATH);
  ASSERT_EQ(r->n_virus_info, 1);
  // Each layer adds a pair of brackets, so a member two archives deep is written inside its
  // container. The short form below keeps the innermost name alone.
  EXPECT_STREQ(r->virus_list->inner_name, "(sub.zqa(in.com))");
  EXPECT_EQ(r->max_layer, 2);
  EXPECT_EQ(r->nr_virus_in_compressed_file, 1);
  zorq_event_free_scan_result(r);
  zorq_scan_result *s = Scan(File("nest2.zqa", Zqar({{"sub.zqa", inner}})), SCTRL_OPT_SHORT_PATH);
  EXPECT_STREQ(s->virus_list->inner_name, "(in.com)");
  zorq_event_free_scan_result(s);
}

// The archive switch of the configuration reaches the engine: with it off
// the members of an archive are not extracted, so none is detected.
TEST_F(Road, ArchiveMembersAreScannedOnlyWithExtractionOn) {
  const struct {
    bool extract;
    int status;
  } rows[] = {{true, 2}, {false, 1}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.extract ? "extraction on" : "extraction off");
    bool extract = row.extract;
    Configure([extract](zorq_am_config *c) {
      c->config_id = extract ? 201 : 202;
      if (extract)
        c->flags |= SFLAG_EXTRACT_ARCHIVE;
      else
        c->flags &= ~SFLAG_EXTRACT_ARCHIVE;
    });
    zorq_scan_result *r = Scan(File(extract ? "on.zqa" : "off.zqa", Zqar({{"x.com", kEicar}})));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->scan_status, row.status);
    // With extraction off the outer file is scanned as it stands and counts as clean, so the virus
    // list must be empty too.
    EXPECT_EQ(r->n_virus_info, row.status == 2 ? 1 : 0);
    zorq_event_free_scan_result(r);
    pthread_mutex_lock(&sctrl_mutex);
    scanctrl_am_vm_remove(m_->m_pvm_manager, ZORQ_HOST_VM_ID);
    pthread_mutex_unlock(&sctrl_mutex);
  }
}

// The script text is harmless: without the option the same document is clean, so status 12 comes
// from the embedded script being there at all.
TEST_F(Road, JavaScriptEmbeddedInADocumentIsActiveContent) {
  Configure();
  std::string doc = Zqar({{"macro.js", "var a = 1;", 1}});
  zorq_scan_result *asked = Scan(File("doc.zqa", doc), SCTRL_OPT_OLE_JS);
  EXPECT_EQ(asked->scan_status, 12);
  EXPECT_EQ(Names(asked), std::vector<std::string>{"KV_ACTIVE_CONTENT_JAVASCRIPT_OLE_EMBED"});
  zorq_event_free_scan_result(asked);
  zorq_scan_result *plain = Scan(File("doc2.zqa", doc));
  EXPECT_EQ(plain->scan_status, 1);
  zorq_event_free_scan_result(plain);
}

TEST_F(Road, ObjectInformationOfMembers) {
  Configure();
  zorq_scan_result *r = Scan(File("objs.zqa", Zqar({{"dir/a.TXT", "words"}, {"x.y/noext", "words"}})));
  std::vector<std::string> names, exts;
  for (const zorq_scan_object_info *o = r->obj_info_list; o; o = o->next) {
    names.push_back(o->name ? o->name : "-");
    // Despite its name, file_name holds the extension, in its original case. For "x.y/noext" it is
    // empty, since the dot belongs to the directory.
    exts.push_back(o->file_name ? o->file_name : "-");
  }
  // The scanned file itself first, without a name.
  EXPECT_EQ(names, (std::vector<std::string>{"-", "(dir/a.TXT)", "(x.y/noext)"}));
  EXPECT_EQ(exts, (std::vector<std::string>{"zqa", "TXT", ""}));
  zorq_event_free_scan_result(r);
}

}  // namespace

namespace {

TEST_F(ScanRoad, RetiredObjectScansWithItsOwnEngine) {
  _scanctrl_am_config_info *info = Configure();
  pthread_mutex_lock(&sctrl_mutex);
  // Taken and restarted under one hold of the lock. The reference keeps the old object alive while
  // the restart puts a new one in its place.
  _sctrl_obj *old_obj = sctrl_obj_take_locked(m_);
  ASSERT_NE(old_obj, nullptr);
  ASSERT_EQ(scanctrl_restart_sctrl(m_), 0);  // the held object retires
  pthread_mutex_unlock(&sctrl_mutex);
  am_engine *own = am_engine_manager_find_engine(old_obj->engine_manager, info);
  ASSERT_NE(own, nullptr);
  // After the restart the configuration points to the new object's engine, so a scan that used
  // info->engine would pick the wrong one.
  ASSERT_NE(info->engine, own);

  std::string path = File("old.com", kEicar);
  // sctrl_do_scan is called directly, past receive_event, so the test fills in the VM id, profile
  // type and path itself.
  zorq_scan_result *r = zorq_event_new_scan_result();
  strcpy(r->vm_id, ZORQ_HOST_VM_ID);
  r->profile_type = 2;
  r->path = strdup(path.c_str());
  NQIOPlugIn *io = orlx_kit_file(path.c_str());
  // Clears the recorded calls, so the search below sees this scan's calls alone.
  orlx_testing::Reset();
  EXPECT_EQ(sctrl_do_scan(io, old_obj, nullptr, r), 0);
  EXPECT_EQ(r->scan_status, 2);
  bool cloned_from_own = false;
  // The closing bracket is part of the text, so that handle 1 does not also match handle 12.
  std::string want = "NQInit(0, ZRQ, " + std::to_string(own->handle) + ")";
  for (const std::string &c : orlx_testing::Calls())
    if (c.compare(0, want.size(), want) == 0) cloned_from_own = true;
  EXPECT_TRUE(cloned_from_own) << want;
  io->free(io);
  zorq_event_free_scan_result(r);
  // Gives back the reference from sctrl_obj_take_locked, after the last use of the old engine.
  sctrl_obj_release(old_obj);
}

}  // namespace

namespace {

// A scanned real-time file enters the top-N table with its dump line.
TEST_F(ScanRoad, RankedFilesAreDumpedOnePerNode) {
  Configure();
  // The table is shared by the process; without this, entries of earlier tests would change the
  // size and the node number.
  topNScannedFiles.FlushCache();
  std::string path = File("ranked.txt", "plain words\n");
  Send(Request(path, 1, 1));
  Send(Request(path, 1, 2));
  LogCapture log;
  topNScannedFiles.DumpCache();
  EXPECT_TRUE(log.Has("[LRUCache] Dump start, size=1"));
  // Both requests share one node because they name the same path. The size is 12: eleven
  // characters and the newline.
  EXPECT_TRUE(log.Has("[NODE 0] file[" + path + "] size[12] openCount[1] closeCount[1]")) << log.Text();
  EXPECT_TRUE(log.Has("[LRUCache] Dump end"));
  topNScannedFiles.FlushCache();
}

// After the configuration look-up the scan needs the module lock no more:
// another thread holds it from the look-up on, and the scan still ends.
struct LockAfterLookUp {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, go = false, held = false, done = false, done_while_held = false;
};
LockAfterLookUp *g_lock_probe = nullptr;

// Runs inside the scanning thread's log call and stops it there until the other thread holds the
// module lock. The scan must have released that lock before it logs this text, or both threads
// would wait for each other.
void lock_probe_handler(const gchar *, GLogLevelFlags, const gchar *text, gpointer) {
  LockAfterLookUp *p = g_lock_probe;
  if (!p || !text || !strstr(text, "Use config_id=")) return;
  std::unique_lock<std::mutex> l(p->mu);
  // Only the first matching line stops the scan; later ones pass straight through.
  if (!p->armed) return;
  p->armed = false;
  p->go = true;
  p->cv.notify_all();
  p->cv.wait(l, [p] { return p->held; });
}

TEST_F(ScanRoad, ScanNeedsTheModuleLockOnlyForTheLookUp) {
  Configure();
  LockAfterLookUp probe;
  probe.armed = true;
  g_lock_probe = &probe;
  // The module lock is taken first and the probe's mutex inside it only.
  std::thread holder([&probe] {
    {
      // The inner block releases the probe's mutex before the module lock is taken, which keeps
      // the lock order.
      std::unique_lock<std::mutex> l(probe.mu);
      probe.cv.wait(l, [&probe] { return probe.go; });
    }
    pthread_mutex_lock(&sctrl_mutex);
    std::unique_lock<std::mutex> l(probe.mu);
    probe.held = true;
    probe.cv.notify_all();
    // Generous: a scan that waits for the lock never ends while it is held.
    probe.done_while_held = probe.cv.wait_for(l, std::chrono::seconds(30), [&probe] { return probe.done; });
    l.unlock();
    pthread_mutex_unlock(&sctrl_mutex);
  });
  int saved_mask = zorq_log_mask;
  // The look-up line must reach the handler whatever the current log level; the store is atomic
  // because other threads may read the mask.
  __atomic_store_n(&zorq_log_mask, 0xff, __ATOMIC_RELAXED);
  GLogFunc saved = g_log_set_default_handler(lock_probe_handler, nullptr);

  std::string path = File("locked.com", kEicar);
  zorq_scan_result *r = zorq_event_new_scan_result();
  strcpy(r->vm_id, ZORQ_HOST_VM_ID);
  r->profile_type = 2;
  r->path = strdup(path.c_str());
  NQIOPlugIn *io = orlx_kit_file(path.c_str());
  // Cannot block on the holder thread, which is still waiting for go; that is set during the scan
  // below.
  pthread_mutex_lock(&sctrl_mutex);
  _sctrl_obj *obj = sctrl_obj_take_locked(m_);
  pthread_mutex_unlock(&sctrl_mutex);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(sctrl_do_scan(io, obj, nullptr, r), 0);
  {
    std::lock_guard<std::mutex> l(probe.mu);
    probe.done = true;
    probe.cv.notify_all();
  }
  // After the join the flags can be read without the mutex, and the probe on this stack has no
  // other user.
  holder.join();
  g_log_set_default_handler(saved, nullptr);
  __atomic_store_n(&zorq_log_mask, saved_mask, __ATOMIC_RELAXED);
  // The probe is about to go out of scope; a null pointer makes the handler return at once.
  g_lock_probe = nullptr;
  EXPECT_TRUE(probe.held);
  EXPECT_TRUE(probe.done_while_held);
  EXPECT_EQ(r->scan_status, 2);
  sctrl_obj_release(obj);
  io->free(io);
  zorq_event_free_scan_result(r);
}

}  // namespace
