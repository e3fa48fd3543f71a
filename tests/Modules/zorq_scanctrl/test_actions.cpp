// Actions after a detection: both actions and their results, both cleaning
// methods, suspicious-object copies and the engine's reports inside archives.
#include <gtest/gtest.h>

#include "orlx_api.h"
#include "orlx_kit.h"
#include "qtn_fixture.h"
#include "scanctrl_action.h"

namespace {

// Bytes the test pattern can clean, split like the test string.
std::string Cleanable() { return std::string("ZQ-CLEANABLE-") + "SAMPLE-BYTES"; }

std::string Hex(const std::string &s) {
  static const char d[] = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// Runs actions on results the tests fill in themselves, so no scan is needed first. SetUp opens an
// engine handle and loads two patterns from the working directory; Take then passes a result, a
// pair of actions and a file access object to the action code. The caller of Take frees the result
// and the file access object, and TearDown closes the handle.
class Actions : public QtnTest {
 protected:
  void SetUp() override {
    QtnTest::SetUp();
    // One row is marked noclean and the other is not, which gives the tests one detection whose
    // cleaning fails with -81 and one whose cleaning succeeds.
    WriteFile("mzq$sig.001", "ORLXPTN 1000100\nEICAR_TEST_FILE|Test_Virus|0|" + Hex(Eicar()) +
                                 "|noclean\nZQ_CLEANABLE|Virus|0|" + Hex(Cleanable()) + "|\n");
    ASSERT_EQ(NQInit(0, "ZRQ", 0, &h_), 0);
    ASSERT_EQ(NQSetPatternPath(h_, "."), 0);
    NQPATTERNINFO info;
    ASSERT_GE(NQReadVirusPattern(h_, 0, "mzq$sig.", &info), 0);
    orlx_testing::Reset();
  }
  void TearDown() override {
    NQQuit(h_);
    QtnTest::TearDown();
  }
  zorq_scan_result *Take(const std::string &path, uint8_t a1, uint8_t a2, NQIOPlugIn *io) {
    zorq_scan_result *r = Result(path);
    r->action_1st = a1;
    r->action_2nd = a2;
    // Both errors start at 12345, so a 0 read later proves that the action code stored it.
    r->action_1st_error = r->action_2nd_error = 12345;
    EXPECT_EQ(sctrl_engine_take_action_local(io, h_, r), 0);
    return r;
  }
  // Passes the number of matching lines through the shell's exit status, so it is exact only up to
  // 255. The text stands in single quotes and must not contain one.
  static int GrepCount(const std::string &text, const std::string &file) {
    return Sh("exit $(grep -c -F '" + text + "' " + file + ")");
  }
  NQHANDLE h_ = 0;
};

TEST_F(Actions, CleanSucceedsWithBothMethodsAndNoSecondAction) {
  for (uint16_t method : {0, 1}) {
    const std::string path = Data("clean" + std::to_string(method));
    WriteFile(path, "before " + Cleanable() + " after");
    NQIOPlugIn *io = orlx_kit_file(path.c_str());
    ASSERT_NE(io, nullptr);
    zorq_scan_result *r = Result(path);
    // Selects the cleaning method. Both values must lead to the same outcome, which the checks
    // below compare field by field.
    r->scan_type = method;
    r->action_1st = 3;
    // A second action that would quarantine the file is set on purpose: the null quarantine_id
    // below then shows that it did not run after a successful clean.
    r->action_2nd = 2;
    ASSERT_EQ(sctrl_engine_take_action_local(io, h_, r), 0);
    io->free(io);
    EXPECT_EQ(r->action_1st_error, 0) << method;
    EXPECT_EQ(r->action_2nd_error, 0) << method;
    EXPECT_EQ(r->quarantine_id, nullptr) << method;
    EXPECT_EQ(GrepCount(Cleanable(), path), 0) << method;
    // Cleaning overwrites the bytes and does not cut them out, so the length stays the same.
    EXPECT_EQ(ReadFile(path).size(), std::string("before " + Cleanable() + " after").size()) << method;
    EXPECT_EQ(Sh("test -z \"$(ls -A nqapi/tmp)\""), 0) << "temporary files stay behind";
    zorq_event_free_scan_result(r);
  }
}

// Cleaning in place never writes a file of more than one name: a new file
// takes the scanned name and the other names keep their bytes. A user's
// second name of root's file is not cleaned at all: root's file stays as it
// was, and a line says why.
TEST_F(Actions, CleanInPlaceOfAFileOfMoreThanOneNameIsAReplacement) {
  const std::string body = "before " + Cleanable() + " after";
  struct stat before, after;
  WriteFile(Data("c"), body);
  ASSERT_EQ(link(Data("c").c_str(), Data("c.other").c_str()), 0);
  // The inode is remembered because a replacement gives the name a new one, while a clean in place
  // would keep it.
  ASSERT_EQ(stat(Data("c").c_str(), &before), 0);
  NQIOPlugIn *io = orlx_kit_file(Data("c").c_str());
  ASSERT_NE(io, nullptr);
  LogCapture log;
  zorq_scan_result *r = Take(Data("c"), 3, 0, io);
  io->free(io);
  EXPECT_EQ(r->action_1st_error, 0);
  zorq_event_free_scan_result(r);
  EXPECT_TRUE(log.Has(Data("c") + " has 2 names: cleaned by replacement, not in place")) << log.Text();
  EXPECT_EQ(GrepCount(Cleanable(), Data("c")), 0);
  EXPECT_EQ(ReadFile(Data("c")).size(), body.size());
  // The second name still leads to the old inode, so it must show the uncleaned bytes.
  EXPECT_EQ(ReadFile(Data("c.other")), body);
  ASSERT_EQ(stat(Data("c").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);

  // The skip stands here and not at the top so that the replacement above is also checked without
  // root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  ASSERT_EQ(mkdir(Data("r").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Data("u").c_str(), 0755), 0);
  WriteFile(Data("r/f"), body, 0600);
  ASSERT_EQ(link(Data("r/f").c_str(), Data("u/f").c_str()), 0);
  // Makes the directory of the second name belong to neither root nor the file's owner, which is
  // the condition the refusal names. The link has to exist before.
  ASSERT_EQ(chown(Data("u").c_str(), 4321, 4321), 0);
  ASSERT_EQ(stat(Data("r/f").c_str(), &before), 0);
  for (uint16_t method : {0, 1}) {
    SCOPED_TRACE(method);
    io = orlx_kit_file(Data("u/f").c_str());
    ASSERT_NE(io, nullptr);
    log.Clear();
    r = Result(Data("u/f"));
    r->scan_type = method;
    r->action_1st = 3;
    r->action_2nd = 0;
    ASSERT_EQ(sctrl_engine_take_action_local(io, h_, r), 0);
    io->free(io);
    EXPECT_NE(r->action_1st_error, 0);
    zorq_event_free_scan_result(r);
    EXPECT_TRUE(log.Has("replace(" + Data("u/f") + ") refused: the file has more than one name, and someone other "
                        "than root or its owner could have given it this one"))
        << log.Text();
    ASSERT_EQ(stat(Data("r/f").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Still two links on the same inode: neither name was taken away or pointed to a new file.
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(ReadFile(Data("r/f")), body);
    // With two directories ls prints a heading for each and a blank line between them. The greps
    // drop those and the expected f, so whatever is left is a forgotten temporary file.
    EXPECT_EQ(Sh("test -z \"$(ls -A nqapi/tmp " + Data("u") + " | grep -v '^f$' | grep -v ':$' | grep .)\""), 0);
  }
}

TEST_F(Actions, FailedCleanThenQuarantine) {
  const std::string path = Data("eicar.com");
  WriteFile(path, Eicar());
  NQIOPlugIn *io = orlx_kit_file(path.c_str());
  // Clean first, quarantine second. The failed clean is what starts the second action, which moves
  // the file into the quarantine directory under its id plus ".qtn".
  zorq_scan_result *r = Take(path, 3, 2, io);
  io->free(io);
  EXPECT_EQ(r->action_1st_error, -81);  // the test string cannot be cleaned
  EXPECT_EQ(r->action_2nd_error, 0);
  ASSERT_NE(r->quarantine_id, nullptr);
  // 0 stands for a file moved away; the copy kept by a pass with submission gets 1.
  EXPECT_EQ(r->quarantine_type, 0);
  EXPECT_GT(r->quarantine_size, 0u);
  EXPECT_TRUE(FileExists(QDir() + r->quarantine_id + ".qtn"));
  EXPECT_FALSE(FileExists(path));
  zorq_event_free_scan_result(r);
}

TEST_F(Actions, OutcomesKeepTheirLowByteAndFailuresStayFailures) {
  // Only the low byte is stored, read as signed: 300 is 256 + 44 and gives 44, and 65441 is
  // 0xFFA1, whose low byte 0xA1 gives -95. The low byte of 256 and 512 is 0, which would look like
  // success, so these become -1.
  struct Row {
    uint32_t outcome;
    int32_t stored;
  } rows[] = {{0, 0}, {300, 44}, {256, -1}, {65441, -95}, {static_cast<uint32_t>(-95), -95}, {512, -1}};
  for (const Row &row : rows) EXPECT_EQ(sctrl_action_outcome(row.outcome), row.stored) << row.outcome;

  // A delete whose replace answers 300 or 256, then deny.
  for (int code : {300, 256}) {
    WriteFile(Data("d"), "x");
    NQIOPlugIn *io = orlx_kit_file(Data("d").c_str());
    // The delete goes through the file object's replace call, so a forced answer there becomes the
    // outcome of the first action.
    orlx_kit_fail(io, kKitReplace, code);
    zorq_scan_result *r = Take(Data("d"), 4, 0, io);
    io->free(io);
    // The same rule as above, now through the whole action. Both stored values are nonzero, so the
    // first action counts as failed and deny runs second with 0.
    EXPECT_EQ(r->action_1st_error, code == 300 ? 44 : -1);
    EXPECT_EQ(r->action_2nd_error, 0);
    zorq_event_free_scan_result(r);
  }
}

TEST_F(Actions, WithoutAFileAccessObjectTheActionFailsAndTheSecondRuns) {
  // Quarantine, clean and delete all need the file object and fail with -1 without it. Deny does
  // not, so as second action it still succeeds.
  for (uint8_t a1 : {2, 3, 4}) {
    LogCapture log;
    zorq_scan_result *r = Take(Data("none"), a1, 0, nullptr);
    EXPECT_EQ(r->action_1st_error, -1) << int(a1);
    EXPECT_EQ(r->action_2nd_error, 0) << int(a1);
    EXPECT_TRUE(log.Has("sctrl_engine_take_action_local() iolpugin == NULL")) << int(a1);
    zorq_event_free_scan_result(r);
  }
}

TEST_F(Actions, WriteFaultInTheCopyBackLeavesTheOriginalBytes) {
  const std::string path = Data("w");
  // With 3000 bytes on either side of the 25-byte mark the file has 6025 bytes, enough for the
  // copy-back to reach a third block.
  const std::string body = std::string(3000, 'a') + Cleanable() + std::string(3000, 'b');
  WriteFile(path, body);
  WriteFile(cwd_.Path("kept"), body);
  NQIOPlugIn *io = orlx_kit_file(path.c_str());
  orlx_kit_fail(io, kKitWrite, -9, 2, 1);  // the third block of the copy-back, once
  zorq_scan_result *r = Take(path, 3, 0, io);
  io->free(io);
  EXPECT_EQ(r->action_1st_error, -9);
  // cmp is 0 only if length and every byte agree with the copy put aside before the action.
  EXPECT_EQ(Sh("cmp -s " + path + " " + cwd_.Path("kept")), 0);
  EXPECT_EQ(Sh("test -z \"$(ls -A nqapi/tmp)\""), 0);
  zorq_event_free_scan_result(r);
}

TEST_F(Actions, PassWithSubmissionKeepsOneCopyPerObject) {
  const std::string path = Data("susp");
  WriteFile(path, "suspicious body");
  NQIOPlugIn *io = orlx_kit_file(path.c_str());
  zorq_scan_result *r = Result(path);
  r->action_1st = 25;
  // A copy is made here because submission is on and the level is above 1. The loop at the end
  // takes away one condition at a time.
  r->so_submission_enabled = 1;
  r->orlx_detection_level = 2;
  ASSERT_EQ(sctrl_engine_take_action_local(io, h_, r), 0);
  EXPECT_EQ(r->action_1st_error, 0);
  ASSERT_NE(r->quarantine_id, nullptr);
  EXPECT_EQ(r->quarantine_type, 1);
  EXPECT_GT(r->quarantine_size, 0u);
  EXPECT_TRUE(FileExists(path)) << "a copy leaves the file";
  EXPECT_TRUE(FileExists(QDir() + r->quarantine_id + ".qtn"));
  auto calls = vostral_testing::Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("ttl=43200"), std::string::npos) << calls[0];
  // The level and the virus name of the result are handed on to the cache.
  EXPECT_NE(calls[0].find("level=2 virus=EICAR_TEST_FILE"), std::string::npos) << calls[0];
  zorq_event_free_scan_result(r);

  // The same object again: the cache keeps it, nothing new is written.
  r = Result(path);
  r->action_1st = 25;
  r->so_submission_enabled = 1;
  r->orlx_detection_level = 2;
  ASSERT_EQ(sctrl_engine_take_action_local(io, h_, r), 0);
  EXPECT_EQ(r->action_1st_error, 0);
  // Null id and size 0 mean that no copy was written, and yet the action itself counts as done.
  EXPECT_EQ(r->quarantine_id, nullptr);
  EXPECT_EQ(r->quarantine_size, 0u);
  zorq_event_free_scan_result(r);

  // Submission off or level 1: nothing asked.
  for (int level : {1, 3}) {
    // Level 1 runs with submission on and level 3 with it off, so each round fails on one
    // condition alone.
    r = Result(path);
    r->action_1st = 25;
    r->so_submission_enabled = level == 3 ? 0 : 1;
    r->orlx_detection_level = level;
    ASSERT_EQ(sctrl_engine_take_action_local(io, h_, r), 0);
    EXPECT_EQ(r->quarantine_id, nullptr);
    zorq_event_free_scan_result(r);
  }
  // One call for the first copy and one for the repeat; the two rounds above added none.
  EXPECT_EQ(vostral_testing::Calls().size(), 2u);
  // The same file object served every round, so it can only be freed here.
  io->free(io);
}

TEST_F(Actions, UnknownCacheAnswersAndBadNamesGiveUp) {
  const std::string path = Data("susp");
  WriteFile(path, "suspicious body");
  NQIOPlugIn *io = orlx_kit_file(path.c_str());
  char id[SCTRL_QTN_ID_SIZE];
  // Starts at 9 so that the 0 below shows the call has set it.
  uint64_t size = 9;
  zorq_scan_result *r = Result(path);
  // An answer the code does not know counts as "keep no copy": the call returns 0, the size is 0
  // and the quarantine directory stays empty.
  vostral_testing::ForceAnswer(0xE0000002u);
  EXPECT_EQ(quarantine_file(io, r, id, &size, 1), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(Sh("test -z \"$(ls -A " + QDir() + ")\""), 0);
  zorq_event_free_scan_result(r);
  io->free(io);
}

TEST_F(Actions, ArchiveReportsDecideWhatTheEngineDoesNext) {
  zorq_scan_result *r = Result("/data/archive.zqar");
  // The callbacks read this through pfcb_Context, so the order of the two pointers must match what
  // they expect: the result first, then the file.
  struct {
    zorq_scan_result *result;
    NQIOPlugIn *file;
  } ctx = {r, nullptr};  // the scan's callback context
  NQPFCB pfcb;
  memset(&pfcb, 0, sizeof pfcb);
  pfcb.pfcb_Context = &ctx;
  // Plays the engine's part: fills the control block and calls the first-action callback for time
  // 2, the second-action callback otherwise. The pair holds the return code and the action as the
  // callback left it, which is what the engine does next.
  auto report = [&](int time, int layer, int status, int action) {
    pfcb.pfcb_CompressLayer = layer;
    pfcb.pfcb_Status = status;
    int a = action;
    int rc = time == 2 ? sctrl_action_callback(h_, &pfcb, &a) : sctrl_action2_callback(h_, &pfcb, &a);
    return std::make_pair(rc, a);
  };
  // Members cleaned by the engine: counted, no failure.
  r->action_1st = 3;
  r->action_2nd = 2;
  EXPECT_EQ(report(2, 1, 0, 3), std::make_pair(0, 3));
  EXPECT_EQ(report(2, 2, 0, 3), std::make_pair(0, 3));
  EXPECT_EQ(r->nr_cleaned_in_archive, 2);
  EXPECT_EQ(r->nr_action_error, 0);
  EXPECT_EQ(r->virus_last->action_1st, 3);
  EXPECT_EQ(r->virus_last->result_1st, 0);
  // A failed clean with quarantine second stops the scan.
  EXPECT_EQ(report(2, 1, -81, 3), std::make_pair(static_cast<int>(NQ_RC_STOP), 25));
  EXPECT_EQ(r->nr_action_error, 1);
  EXPECT_EQ(r->virus_last->result_1st, -81);
  EXPECT_EQ(report(2, 1, 0, 3), std::make_pair(0, 25)) << "after a failure the engine passes";

  // What follows a failed report, by configured actions. A failed clean with delete second returns
  // 1 and asks for the delete (4); if that delete is what failed, the engine is told to pass (25).
  // A second action of 0 also passes but counts a deny. Quarantine first ends in a pass as well.
  struct Row {
    uint8_t a1, a2;
    int failed_action, rc, told;
    int deny;
  } rows[] = {
      {3, 0, 3, 0, 25, 1}, {3, 25, 3, 0, 25, 0}, {3, 4, 3, 1, 4, 0}, {3, 4, 4, 0, 25, 0}, {2, 3, 3, 0, 25, 0},
  };
  for (const Row &row : rows) {
    // The counters must start at 0 for each row, since an earlier failure alone already makes the
    // callback answer 25.
    r->nr_action_error = 0;
    r->nr_action_deny = 0;
    r->action_1st = row.a1;
    r->action_2nd = row.a2;
    EXPECT_EQ(report(2, 1, -1, row.failed_action), std::make_pair(row.rc, row.told))
        << int(row.a1) << "/" << int(row.a2) << " failed " << row.failed_action;
    EXPECT_EQ(r->nr_action_deny, row.deny);
  }
  // The scanned file itself: its status is kept, a failure passes.
  r->nr_action_error = 0;
  EXPECT_EQ(report(2, 0, -5, 3), std::make_pair(0, 25));
  EXPECT_EQ(r->top_action_status, -5);
  EXPECT_EQ(r->nr_action_error, 1);
  // Second-action reports.
  r->nr_action_error = 0;
  r->nr_cleaned_in_archive = 0;
  EXPECT_EQ(report(3, 1, 0, 4), std::make_pair(0, 4));
  EXPECT_EQ(r->nr_cleaned_in_archive, 1);
  EXPECT_EQ(r->virus_last->action_2nd, 4);
  // The failed second action is stored by its low byte, 300 as 44, and counted as an error, while
  // the action told to the engine stays 4.
  EXPECT_EQ(report(3, 1, 300, 4), std::make_pair(0, 4));
  EXPECT_EQ(r->virus_last->result_2nd, 44);
  EXPECT_EQ(r->nr_action_error, 1);
  zorq_event_free_scan_result(r);

  // Without a detection record nothing is recorded.
  zorq_scan_result *bare = zorq_event_new_scan_result();
  EXPECT_EQ(sctrl_scan_set_action_result(bare, 2, 3, 0), -1);
  zorq_event_free_scan_result(bare);
}

TEST_F(Actions, BackupAndSaveFile) {
  WriteFile(cwd_.Path("src"), std::string(5000, 's'));
  // These are writable arrays because the call puts the real file name in place of the X
  // characters; the test then reads the file by that name.
  char t1[] = "./nqapi/tmp/b.XXXXXX";
  ASSERT_EQ(backup_file(cwd_.Path("src").c_str(), t1), 0);
  EXPECT_EQ(ReadFile(t1), std::string(5000, 's'));
  char t2[] = "./nqapi/tmp/s.XXXXXX";
  ASSERT_EQ(save_file("abc", 3, t2), 0);
  EXPECT_EQ(ReadFile(t2), "abc");
  char t3[] = "./nqapi/tmp/m.XXXXXX";
  // A missing source and, further down, a missing target directory both end in -1.
  EXPECT_EQ(backup_file(cwd_.Path("missing").c_str(), t3), -1);
  char t4[] = "./nope/s.XXXXXX";
  EXPECT_EQ(save_file("abc", 3, t4), -1);
}

}  // namespace
