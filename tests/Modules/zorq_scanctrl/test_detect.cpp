// Engine reports handed straight to the process-file callback, as the
// engine would, and the verdict table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scanctrl.h"
#include "scanctrl_callbacks.h"
#include "scanctrl_detect.h"
#include "scanctrl_scan.h"
#include "scanctrl_scanfile.h"
#include "zorq_scan.h"
#include "zorq_test_support.h"

namespace {

// Feeds hand-built engine reports to the process-file callback and checks what it leaves in the
// scan result: detection names, chosen actions, counters and errors. Report builds a fresh control
// block for each call, but results gather in the one r_ that the context points to, so a test
// wanting a clean start for each table row calls TearDown and SetUp itself. Further tests cover
// the archive path text, the verdict drawn from a finished result, the extension search and the
// advanced file information callback.
class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    scanctrl_args_reset();
    r_ = zorq_event_new_scan_result();
    r_->path = strdup("/data/file");
    r_->scan_flags = 1;
    r_->aggressiveness_level = -100;
    r_->aux724 = 2;
    r_->aux728 = 1;
    memset(r_->action_1st_by_type, 0, sizeof r_->action_1st_by_type);
    memset(r_->action_2nd_by_type, 25, sizeof r_->action_2nd_by_type);
    // With these tables a detection gets first action 0 and second action 25 unless a test changes
    // them. An override of 255 means none is set, so a list entry keeps the action from its own
    // record.
    memset(r_->action_overrides, 255, sizeof r_->action_overrides);
    ctx_ = {r_, nullptr};
  }
  void TearDown() override { zorq_event_free_scan_result(r_); }

  // One report at time 1 of an object at layer, with these detections.
  int Report(int status, int layer, const char *name, std::vector<NQ_DETECTION_RECORD> recs = {},
             uint16_t vi_size = sizeof(NQVIRUSINFO), int level = 0, int *action_out = nullptr) {
    NQPFCB p;
    memset(&p, 0, sizeof p);
    p.pfcb_Status = status;
    p.pfcb_CompressLayer = layer;
    p.pfcb_Context = &ctx_;
    // Names start at index 1 and cover the layers outside the member itself: layer 1 leaves the
    // array empty, layer 2 fills one entry. The bound keeps a large layer from writing past the
    // array.
    for (int i = 1; i < layer && i <= NQ_MAX_LAYER; ++i) p.pfcb_NameInArchive[i] = "outer.zqa";
    p.pfcb_FileName = "member.com";
    // The records are chained through the vector's own elements. The links hold because recs is a
    // private copy that is not resized before the callback returns.
    for (size_t i = 0; i + 1 < recs.size(); ++i) recs[i].dr_Next = &recs[i + 1];
    NQVIRUSINFO vi;
    memset(&vi, 0, sizeof vi);
    // The size is a parameter so that a test can claim a structure too small to hold the detection
    // list.
    vi.vi_Size = vi_size;
    vi.vi_Count = static_cast<uint16_t>(recs.size());
    vi.vi_Level = level;
    vi.vi_Name = name;
    vi.vi_Detections = recs.empty() ? nullptr : recs.data();
    // Virus information goes along with a positive status alone; clean reports (0) and errors
    // (negative) carry none.
    p.pfcb_VirusInfo = status > 0 ? &vi : nullptr;
    int action = NQ_ACTION_NONE;
    int rc = sctrl_process_file(0, &p, NQ_TIME_SCANNED, &action);
    if (action_out) *action_out = action;
    return rc;
  }
  // Kind 0 is a pattern detection, 1 a CDF entry and 2 a UDF entry. The name is kept as a pointer,
  // so it must outlive the report; the callers pass literals.
  static NQ_DETECTION_RECORD Rec(uint16_t kind, const char *long_name, uint16_t action = 0) {
    NQ_DETECTION_RECORD d;
    memset(&d, 0, sizeof d);
    d.dr_Valid = 1;
    d.dr_Kind = kind;
    d.dr_LongName = long_name;
    d.dr_Action = action;
    memset(d.dr_SHA1, 0xAB, sizeof d.dr_SHA1);
    return d;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const zorq_scan_virus_info *v = r_->virus_list; v; v = v->next) out.push_back(v->name);
    return out;
  }

  zorq_scan_result *r_ = nullptr;
  sctrl_scan_context ctx_{};
};

TEST_F(Reports, ListAndPatternChoice) {
  const struct {
    const char *what;
    uint8_t global_first;  // first action of "Other", which the pattern falls to
    uint8_t udf_over, cdf_over;
    std::vector<NQ_DETECTION_RECORD> recs;
    const char *name;
    int type, a1, a2;
  } rows[] = {
      {"UDF with a pattern: UDF", 2, 255, 255, {Rec(0, "PAT"), Rec(2, "UDF_ENTRY", 4)}, "UDF_ENTRY", 13, 4, 25},
      {"UDF override", 2, 3, 255, {Rec(2, "UDF_ENTRY", 4), Rec(0, "PAT")}, "UDF_ENTRY", 13, 3, 25},
      {"pattern passes, CDF hit: CDF", 25, 255, 2, {Rec(0, "PAT"), Rec(1, "CDF_ENTRY", 0)}, "CDF_ENTRY", 12, 2, 25},
      {"pattern acts, CDF hit: pattern", 0, 255, 2, {Rec(0, "PAT"), Rec(1, "CDF_ENTRY", 0)}, "PAT", 17, 0, 25},
      {"CDF alone", 25, 255, 255, {Rec(1, "CDF_ENTRY", 4)}, "CDF_ENTRY", 12, 4, 25},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    // A new result for each row, because the virus list and its counters would otherwise carry
    // over from the row before.
    TearDown();
    SetUp();
    r_->action_1st_by_type[7] = row.global_first;
    r_->action_overrides[9] = row.udf_over;
    r_->action_overrides[8] = row.cdf_over;
    EXPECT_EQ(Report(1, 0, "VNAME", row.recs), 0);
    ASSERT_EQ(Names(), std::vector<std::string>{row.name});
    EXPECT_EQ(r_->virus_list->major_type, row.type);
    EXPECT_EQ(r_->action_1st, row.a1);
    EXPECT_EQ(r_->action_2nd, row.a2);
    EXPECT_EQ(r_->nr_virus, 1);
    EXPECT_EQ(r_->detected, 1);
    // Type 17 is the pattern's outcome and carries no digest, although its record had one. List
    // entries keep theirs, written as 40 hexadecimal digits from the 20 bytes.
    bool list = row.type != 17;
    EXPECT_EQ(r_->virus_list->detected_sha1 != nullptr, list);
    if (list) {
      EXPECT_STREQ(r_->virus_list->detected_sha1, "abababababababababababababababababababab");
    }
  }
}

TEST_F(Reports, EveryDetectionEventIsDumpedBeforeTheChoice) {
  LogCapture log;
  Report(1, 0, "VNAME", {Rec(0, "PAT"), Rec(2, "UDF_ENTRY", 4)});
  std::string ab;  // the records' digest, 0xAB bytes
  for (int i = 0; i < 20; ++i) ab += "ab";
  const std::string dumped[] = {
      "UDF detection event: virus(VNAME/UDF_ENTRY) malware(UDF_DETECTION/13) action(4/25) level=-1 detectedSHA1=" +
          ab + " target=/data/file",
      "CDF detection event: no matched, target=/data/file",
      "GLOBAL detection event: virus(VNAME/PAT) malware(/17) action(0/25) level=0 detectedSHA1= target=/data/file",
  };
  std::vector<std::string> lines = log.Lines();
  // Each search starts just after the line found before it, so the test fails if the events are
  // dumped in another order, even with every line present.
  size_t at = 0;
  for (const std::string &want : dumped) {
    SCOPED_TRACE(want);
    auto it = std::find_if(lines.begin() + static_cast<long>(at), lines.end(), [&](const std::string &l) {
      // The separators on both sides make the event fill its whole field; a longer text that
      // merely contains it does not match.
      return l.find("| " + want + " |") != std::string::npos;
    });
    ASSERT_NE(it, lines.end());
    EXPECT_NE(it->find(":dump_virus_detection_events"), std::string::npos) << *it;
    at = static_cast<size_t>(it - lines.begin()) + 1;
  }
  auto final_line = std::find_if(lines.begin() + static_cast<long>(at), lines.end(), [](const std::string &l) {
    return l.find("Final detection event (UDF): virus(VNAME/UDF_ENTRY)") != std::string::npos;
  });
  EXPECT_NE(final_line, lines.end()) << "the choice after the dump";
}

TEST_F(Reports, RuleDetectionLevelsTakeTheirOwnActions) {
  // The first four overrides are the first actions of levels 1 to 4, and the next four are the
  // second actions. Level 2 therefore reads first[1] = 3 and second[1] = 2. Levels -1 and 5 lie
  // outside the range and fall back to type 7 with the 0 and 25 from the tables.
  const uint8_t first[4] = {2, 3, 4, 0}, second[4] = {0, 2, 25, 4};
  memcpy(r_->action_overrides, first, 4);
  memcpy(r_->action_overrides + 4, second, 4);
  const struct {
    int level, type, a1, a2;
  } rows[] = {{1, 10, 2, 0}, {2, 11, 3, 2}, {4, 11, 0, 4}, {-1, 7, 0, 25}, {5, 7, 0, 25}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.level);
    // Just the detections are dropped between rows. The actions and the level stay in r_, so each
    // report has to overwrite what the previous row left.
    zorq_event_free_virus_info(r_);
    r_->detected_sha1 = nullptr;
    Report(1, 0, "RULE", {Rec(0, nullptr)}, sizeof(NQVIRUSINFO), row.level);
    ASSERT_NE(r_->virus_last, nullptr);
    EXPECT_STREQ(r_->virus_last->name, "RULE");
    EXPECT_EQ(r_->virus_last->major_type, row.type);
    EXPECT_EQ(r_->action_1st, row.a1);
    EXPECT_EQ(r_->action_2nd, row.a2);
    EXPECT_EQ(r_->orlx_detection_level, row.level);
  }
}

TEST_F(Reports, ActiveActionsComeFromTheEngine) {
  // The tables from SetUp would give 0 and 25, so a first action of 25 shows that they were not
  // consulted.
  r_->active_action_enable = 1;
  Report(1, 0, "UNKNOWN_TO_ENGINE", {Rec(0, nullptr)});
  // The property query fails on this handle: pass, pass.
  EXPECT_EQ(r_->action_1st, 25);
  EXPECT_EQ(r_->action_2nd, 25);
}

TEST_F(Reports, CleanMemberAfterListHitStaysClean) {
  r_->scan_flags |= SCTRL_OPT_ERROR_PATH;
  Report(1, 1, "VNAME", {Rec(1, "CDF_ENTRY", 2)});
  // The second member is clean but arrives with the same result that already holds a hit. It may
  // raise nr_clean and nothing else; the earlier detection must not be charged to it.
  EXPECT_EQ(Report(0, 1, nullptr), 0);
  EXPECT_EQ(Names(), std::vector<std::string>{"CDF_ENTRY"});
  EXPECT_EQ(r_->nr_virus, 1);
  EXPECT_EQ(r_->nr_clean, 1);
  for (const auto &slot : r_->detections) EXPECT_EQ(slot.name, nullptr);
}

TEST_F(Reports, MalformedReports) {
  // No name anywhere: an empty record name.
  Report(1, 0, nullptr, {Rec(0, nullptr)});
  EXPECT_EQ(Names(), std::vector<std::string>{""});
  // Virus information too small for its list: nothing recorded, clean.
  Report(1, 0, "SMALL", {Rec(0, "X")}, 27);
  // The one entry comes from the nameless report above. The undersized report adds no entry and is
  // counted as clean, although its status said detected.
  EXPECT_EQ(r_->n_virus_info, 1);
  EXPECT_EQ(r_->nr_clean, 1);
  // Without virus information at all.
  NQPFCB p;
  memset(&p, 0, sizeof p);
  p.pfcb_Status = 1;
  p.pfcb_Context = &ctx_;
  int action = -1;
  EXPECT_EQ(sctrl_process_file(0, &p, 1, &action), 0);
  EXPECT_EQ(r_->nr_clean, 2);
  // No context.
  p.pfcb_Context = nullptr;
  // Without a context, or without a control block, there is no result to write to; the callback
  // still returns 0 so the engine carries on.
  EXPECT_EQ(sctrl_process_file(0, &p, 1, &action), 0);
  EXPECT_EQ(sctrl_process_file(0, nullptr, 1, &action), 0);
}

TEST_F(Reports, ErrorsAndTheirCounters) {
  const struct {
    int code, layer;
    uint32_t flags;
    int rc, unscannable, nr_error, records;
  } rows[] = {
      {-92, 1, SCTRL_OPT_ERROR_PATH, 0, 1, 0, 1},
      {-66, 0, SCTRL_OPT_ERROR_PATH, 0, 1, 0, 0},
      {-13, 1, 0, 14, 0, 1, 0},  // no error path asked: no record, the code still set
      {-13, 2, SCTRL_OPT_ERROR_PATH, 14, 0, 1, 1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.code);
    TearDown();
    SetUp();
    r_->scan_flags |= row.flags;
    EXPECT_EQ(Report(row.code, row.layer, nullptr), row.rc);
    EXPECT_EQ(r_->error_code, row.code);
    EXPECT_EQ(r_->nr_unscannable, row.unscannable);
    EXPECT_EQ(r_->nr_error, row.nr_error);
    EXPECT_EQ(r_->n_error_info, row.records);
    if (row.records) {
      EXPECT_EQ(r_->error_list->code, row.code);
    }
  }
}

TEST_F(Reports, ArchiveMembersSteerTheEngine) {
  const struct {
    uint8_t a1, a2;
    int action, quarantine, deny;
  } rows[] = {{2, 3, 3, 0, 0}, {2, 25, -1, 1, 0}, {3, 25, 3, 0, 0}, {4, 25, 4, 0, 0}, {0, 25, -1, 0, 1}};
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << int(row.a1) << "/" << int(row.a2));
    TearDown();
    SetUp();
    r_->action_1st_by_type[7] = row.a1;  // "Other"
    r_->action_2nd_by_type[7] = row.a2;
    int action = 0;
    Report(1, 1, "V", {Rec(0, nullptr)}, sizeof(NQVIRUSINFO), 0, &action);
    EXPECT_EQ(action, row.action);
    EXPECT_EQ(r_->nr_action_quarantine, row.quarantine);
    EXPECT_EQ(r_->nr_action_deny, row.deny);
    EXPECT_EQ(r_->nr_virus_in_compressed_file, 1);
  }
  // r_ still has the last row's actions, 0 and 25, which gave -1 in the loop. A recorded action
  // error changes the answer for the same detection to 25.
  r_->nr_action_error = 1;
  int action = 0;
  Report(1, 1, "V", {Rec(0, nullptr)}, sizeof(NQVIRUSINFO), 0, &action);
  EXPECT_EQ(action, 25);
}

TEST(PfcbPath, BoundedAndWithinTheNameArray) {
  std::string big(5000, 'n');
  NQPFCB p;
  memset(&p, 0, sizeof p);
  p.pfcb_CompressLayer = 3;
  p.pfcb_NameInArchive[1] = "a.zqa";
  p.pfcb_NameInArchive[2] = big.c_str();
  p.pfcb_FileName = "x.com";
  // The buffer is 16 bytes longer than the limit and filled with Z, so a write past the limit
  // shows up as a changed byte.
  char buf[SCTRL_PFCB_PATH_SIZE + 16];
  memset(buf, 'Z', sizeof buf);
  sctrl_pfcb_path(&p, buf, false);
  EXPECT_EQ(strlen(buf), static_cast<size_t>(SCTRL_PFCB_PATH_SIZE - 1));
  EXPECT_EQ(std::string(buf, 8), "(a.zqa(n");
  EXPECT_EQ(buf[SCTRL_PFCB_PATH_SIZE], 'Z');

  // Each layer opens one parenthesis before its name, and all of them close at the end: two
  // archives and the member make three pairs. The true argument below leaves out the archives and
  // keeps a single pair.
  p.pfcb_NameInArchive[2] = "b.zqa";
  sctrl_pfcb_path(&p, buf, false);
  EXPECT_STREQ(buf, "(a.zqa(b.zqa(x.com)))");
  sctrl_pfcb_path(&p, buf, true);
  EXPECT_STREQ(buf, "(x.com)");
  p.pfcb_FileName = nullptr;
  p.pfcb_NameInArchive[1] = nullptr;
  sctrl_pfcb_path(&p, buf, false);
  // A null name prints as nothing but keeps its parentheses, so the depth can still be read from
  // the text.
  EXPECT_STREQ(buf, "((b.zqa()))");
  p.pfcb_CompressLayer = 0;
  sctrl_pfcb_path(&p, buf, false);
  EXPECT_STREQ(buf, "");
  // Layers past the name array read no further than its end.
  p.pfcb_CompressLayer = 500;
  sctrl_pfcb_path(&p, buf, false);
  EXPECT_LT(strlen(buf), static_cast<size_t>(SCTRL_PFCB_PATH_SIZE));
}

TEST(Verdict, Table) {
  // r1 is the outcome of the first action, where -1 means it failed and the second action decides.
  // For status 2 with 3, then 2, a failed clean falls to quarantine and gives 3; with 25 as the
  // second action it gives 1. The send flag is read from sctrl_reserved[0].
  const struct {
    int status, a1, a2, r1, kind;
    int action;
    bool send;
  } rows[] = {
      {2, 2, 0, 0, 1, 3, true},     // quarantined
      {2, 0, 25, 0, 1, 3, true},    // denied
      {2, 2, 25, -1, 1, 1, true},   // quarantine failed, then pass
      {2, 2, 0, -1, 1, 3, true},    // quarantine failed, then deny
      {2, 3, 2, 0, 1, 1, true},     // cleaned
      {2, 3, 2, -1, 1, 3, true},    // clean failed, quarantine
      {2, 3, 25, -1, 1, 1, true},   // clean failed, pass
      {2, 25, 25, 0, 1, 1, true},   // passed
      {4, 0, 25, 0, 1, 3, true},    // unscannable under deny
      {4, 2, 25, 0, 1, 3, true},    // unscannable under quarantine
      {4, 3, 25, 0, 1, 1, false},   // unscannable under clean
      {0, 0, 0, 0, 1, 2, false},    // no status
      {3, 25, 25, 0, 1, 2, false},  // failed
      {14, 0, 0, 0, 2, 2, false},   // close not scanned
      {14, 0, 0, 0, 1, 1, false},   // open not scanned
      {1, 0, 0, 0, 1, 1, false},    {5, 0, 0, 0, 1, 1, false},  {9, 0, 0, 0, 1, 1, false},
      {10, 0, 0, 0, 1, 1, false},   {11, 0, 0, 0, 1, 1, false}, {13, 0, 0, 0, 1, 1, false},
  };
  for (const auto &row : rows) {
    zorq_scan_result *r = zorq_event_new_scan_result();
    r->scan_status = row.status;
    r->action_1st = static_cast<uint8_t>(row.a1);
    r->action_2nd = static_cast<uint8_t>(row.a2);
    r->action_1st_error = row.r1;
    r->event_kind = static_cast<uint16_t>(row.kind);
    // Starting at 1 means that the rows expecting 2 or 3 prove the function wrote the action.
    int action = 1;
    scanctrl_determine_send_dispatch_result(r, &action);
    EXPECT_EQ(action, row.action) << "status " << row.status << " a1 " << row.a1 << " r1 " << row.r1;
    EXPECT_EQ(r->sctrl_reserved[0] != 0, row.send) << "status " << row.status << " a1 " << row.a1;
    zorq_event_free_scan_result(r);
  }
}

// An extension matches together with the semicolons around it, so "ex" is not found inside
// ";exe;". An empty extension matches where two semicolons stand side by side, which is why it is
// found in ";;exe;" alone.
TEST(ExtensionList, EnclosedAndCaseBlind) {
  EXPECT_EQ(sctrl_extension_in_list(";exe;com;", "EXE"), 1);
  EXPECT_EQ(sctrl_extension_in_list(";exe;com;", "ex"), 0);
  EXPECT_EQ(sctrl_extension_in_list(";exe;com;", ""), 0);
  EXPECT_EQ(sctrl_extension_in_list(";;exe;", ""), 1);
  EXPECT_EQ(sctrl_extension_in_list(";exe;", std::string(70, 'e').c_str()), 0);
  EXPECT_EQ(sctrl_extension_in_list(nullptr, "exe"), 0);
}

}  // namespace

namespace {

TEST_F(Reports, PasswordProtectedArchiveIsUnscannable) {
  NQAFI_PW_PROTECT flag = {1};
  NQAFI_SHA1 sha = {};
  // The password entry sits second in the chain, behind a digest, so the callback has to follow
  // the links to find it.
  _NQAFIH second = {AFI_PW_PROTECT_ID, sizeof flag, 0, 0, &flag, nullptr};
  _NQAFIH first = {AFI_SHA1_ID, sizeof sha, 0, 0, &sha, &second};
  r_->true_type = 1;
  r_->sub_true_type = 6;
  EXPECT_EQ(sctrl_adv_file_info_callback(0, &first, &ctx_), 0);
  EXPECT_EQ(r_->error_code, -92);
  EXPECT_EQ(r_->nr_unscannable, 1);
  // With the error code already set, a second report adds nothing.
  EXPECT_EQ(sctrl_adv_file_info_callback(0, &second, &ctx_), 0);
  EXPECT_EQ(r_->nr_unscannable, 1);
}

}  // namespace
