/*
 * Tests the log from the text of one line to the files on disk: formatting, sequence numbers and
 * tags, rotation, and what the log thread writes or drops. Some tests handle messages directly,
 * without the thread; others start it with zorq_log_init, send through g_log and stop it with
 * zorq_log_fini before reading the whole file. Settings and counters are globals of the process,
 * so the fixture sets the former anew and tests compare the latter with earlier values. Holding
 * the log thread gives the queue tests a known state.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <time.h>

#include <regex>
#include <thread>

#include "zorq_test_support.h"
#include "zorq_log.h"
#include "zorq_log_testing.h"

namespace {

// The memory stream fills in buf and len reliably only on a flush or close, so the stream is
// closed before they are read. The buffer is the caller's to free.
std::string format_line(const zorq_log_message *m) {
  char *buf = NULL;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  zorq_log_format_log(f, m, 0, NULL);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

class LogFiles : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    // Must come from the heap, because TearDown hands it to free. After zorq_log_fini it is null,
    // which free accepts.
    zorq_log_path = strdup(dir.path.c_str());
    zorq_log_file_count = 5;
    zorq_log_file_MB = 1;
    // Shrinks the unit from a megabyte to 1024 bytes, so a size setting of 1 is exceeded by the
    // 2048-byte files the rotation tests prepare.
    zorq_log_size_unit = 1024;
    zorq_log_queue_size = 10000;
  }
  void TearDown() override {
    free(zorq_log_path);
    zorq_log_path = NULL;
  }
  // Index 0 is the current file, zd_am.log; 3 gives zd_am-03.log.
  std::string main_log(int i = 0) const {
    char name[32];
    if (i == 0)
      snprintf(name, sizeof name, "zd_am.log");
    else
      snprintf(name, sizeof name, "zd_am-%02d.log", i);
    return dir / name;
  }
  // Hands n messages to the message step; any 1000 in a row meet exactly
  // one size check.
  static void feed(zorq_log_info *info, GHashTable *table, int n) {
    for (int i = 0; i < n; ++i) {
      char text[64];
      snprintf(text, sizeof text, "[zd_am/5] | line %d | t:1:f", i);
      zorq_log_message *m = zorq_log_message_new(NULL, G_LOG_LEVEL_MESSAGE, text);
      zorq_log_handle_message(info, table, m);
      // Handling a message does not take ownership of it, so the feeder frees it.
      zorq_log_message_delete(m);
    }
  }
};

}  // namespace

TEST(LogLine, CarriesCreationTimeIdsTagAndDomainOnOneLine) {
  // The tag belongs to the thread that sets it, so a thread of its own keeps "vm-1" off messages
  // of other tests.
  std::thread([] {
    zorq_log_set_uuid("vm-1");
    zorq_log_message *m = zorq_log_message_new("dom", G_LOG_LEVEL_MESSAGE, "a\r\nb\nc");
    ASSERT_NE(m, nullptr);
    struct tm tm = {};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 6;
    tm.tm_min = 7;
    tm.tm_sec = 8;
    // Lets mktime work out whether daylight saving applies, so the local hour stays 6 in whatever
    // time zone the test runs.
    tm.tm_isdst = -1;
    m->time.tv_sec = mktime(&tm);
    m->time.tv_usec = 42;
    char ids[64];
    snprintf(ids, sizeof ids, "%X:%X:%d", (unsigned)getpid(), get_thread_ID(), m->sequence);
    // Each carriage return and each newline becomes one space, so "a\r\nb\nc" turns into "a  b c"
    // and the message stays on one line.
    EXPECT_EQ(format_line(m), "2024-03-05 06:07:08.000042: a  b c | " + std::string(ids) + ":vm-1:dom\n");
    zorq_log_message_delete(m);
  }).join();
}

// The numbers of a line at the edges of their widths, against printf.
TEST(LogLine, NumbersAreWrittenAsPrintfWouldWriteThem) {
  // The values sit where the width changes: 9 and 10, 99 and 100, 0xF and 0x10, the largest 32-bit
  // ids. Microseconds are padded to six digits, so 42 becomes 000042, and a negative sequence
  // keeps its sign.
  struct {
    long usec;
    int seq;
    unsigned pid, tid;
  } cases[] = {
      {0, 1, 1, 0},       {9, 9, 0xF, 0x10},      {42, 10, 0xABC, 0xFFFF},         {999999, 99, 0x7FFFFFFF, 1},
      {100000, 100, 0xFFFFFFFFu, 0x12345678}, {123456, 2147483647, 0x80000000u, 0xDEADBEEF}, {7, -5, 2, 3},
  };
  zorq_log_message *m = zorq_log_message_new("d", G_LOG_LEVEL_MESSAGE, "t");
  ASSERT_NE(m, nullptr);
  char stamp[64];
  struct tm tm;
  time_t sec = m->time.tv_sec;
  localtime_r(&sec, &tm);
  strftime(stamp, sizeof stamp, "%F %R:%S", &tm);
  // One message serves all cases; only the fields under test change, so the time stamp made above
  // stays valid.
  for (const auto &c : cases) {
    m->time.tv_usec = c.usec;
    m->sequence = c.seq;
    m->pid = c.pid;
    m->tid = c.tid;
    char want[256];
    snprintf(want, sizeof want, "%s.%06ld: t | %X:%X:%d::d\n", stamp, c.usec, c.pid, c.tid, c.seq);
    EXPECT_EQ(format_line(m), want) << c.usec << " " << c.seq;
  }
  zorq_log_message_delete(m);
}

TEST(LogLine, MissingFieldsAreEmptyAndLongTextIsCut) {
  std::string longtext(5000, 'x');
  zorq_log_message *m = zorq_log_message_new(NULL, 0, longtext.c_str());
  ASSERT_NE(m, nullptr);
  // Text is cut at 2048 characters when the message is created, not when it is written.
  EXPECT_EQ(strlen(m->text), 2048u);
  std::string line = format_line(m);
  EXPECT_TRUE(std::regex_search(line, std::regex(": x{2048} \\| [0-9A-F]+:[0-9A-F]+:[0-9]+::\n$"))) << line;
  zorq_log_message_delete(m);
  m = zorq_log_message_new(NULL, 0, NULL);
  // A null text prints as nothing, which leaves two spaces before the bar; the missing tag and
  // domain leave two bare colons.
  EXPECT_TRUE(std::regex_search(format_line(m), std::regex(":  \\| [0-9A-F]+:[0-9A-F]+:[0-9]+::\n$")));
  zorq_log_message_delete(m);
}

TEST(LogLine, SequenceAndCountersWrapToOne) {
  // The counters are the process's: later tests compare them.
  struct Restore {
    int made = g_log_new_count, freed = g_log_delete_count;
    // Runs even if the test ends early. Both messages are made and freed in here, so putting back
    // the two counts together keeps them in step for the test that compares them.
    ~Restore() {
      g_log_new_count = made;
      g_log_delete_count = freed;
    }
  } restore;
  // The first message takes INT_MAX and the next takes 1, so a sequence number does not become
  // zero or negative by overflow.
  g_log_new_count = INT_MAX - 1;
  g_log_delete_count = INT_MAX;
  zorq_log_message *a = zorq_log_message_new(NULL, 0, "a");
  zorq_log_message *b = zorq_log_message_new(NULL, 0, "b");
  EXPECT_EQ(a->sequence, INT_MAX);
  EXPECT_EQ(b->sequence, 1);
  zorq_log_message_delete(a);
  EXPECT_EQ(g_log_delete_count, 1);
  zorq_log_message_delete(b);
  EXPECT_EQ(g_log_delete_count, 2);
}

TEST(LogTag, OnlyLettersDigitsAndDashesAreHandedOut) {
  struct Case {
    const char *set;  // nullptr: never set
    const char *want; // nullptr: none
  } cases[] = {
      {nullptr, nullptr},   {"0000-0000-0000", "0000-0000-0000"}, {"", ""},
      {"-lead", "-lead"},   {"a b", nullptr},                     {"../x", nullptr},
  };
  for (const Case &c : cases) {
    // A new thread for each case starts without a tag, so a refused tag cannot be hidden by one
    // set earlier. An empty tag comes back as an empty string, unlike one never set, which gives
    // null.
    std::thread([&c] {
      if (c.set) zorq_log_set_uuid(c.set);
      const char *got = zorq_log_get_uuid();
      if (c.want)
        EXPECT_STREQ(got, c.want) << c.set;
      else
        EXPECT_EQ(got, nullptr) << (c.set ? c.set : "(unset)");
    }).join();
  }
  std::thread([] {
    zorq_log_set_uuid(std::string(60, 'a').c_str());
    // An overlong tag is shortened, not refused: 60 letters become 47.
    EXPECT_EQ(strlen(zorq_log_get_uuid()), 47u);
  }).join();
}

TEST_F(LogFiles, RotationShiftsTheChainOfFive) {
  const char *marks[] = {"A", "B", "C", "D", "E"};
  // Each file starts with its own letter, by which it can be followed through the renames. Only
  // the current file is over the limit.
  for (int i = 0; i < 5; ++i) WriteFile(main_log(i), std::string(marks[i]) + std::string(i == 0 ? 2048 : 10, '.') + "\n");
  zorq_log_info *info = zorq_log_info_new("zd_am", NULL);
  ASSERT_NE(info->file, nullptr);
  GHashTable *table = zorq_log_guest_table_new();
  // A thousand messages meet one size check, so exactly one rotation is due.
  feed(info, table, 1000);
  EXPECT_EQ(info->rotation_count, 1);
  // The lines go through a stdio stream, so the log is closed down before its files are read.
  zorq_log_info_delete(info);
  g_hash_table_destroy(table);
  EXPECT_EQ(ReadFile(main_log(1))[0], 'A');
  EXPECT_EQ(ReadFile(main_log(2))[0], 'B');
  EXPECT_EQ(ReadFile(main_log(3))[0], 'C');
  EXPECT_EQ(ReadFile(main_log(4))[0], 'D');  // the old -04 is gone
  EXPECT_FALSE(FileExists(main_log(5)));
  std::string current = ReadFile(main_log(0)), rotated = ReadFile(main_log(1));
  EXPECT_NE(current[0], 'A');
  // The moves are told in the file that is being rotated away.
  EXPECT_NE(rotated.find("mv " + main_log(0) + " -> " + main_log(1) + " success"), std::string::npos);
  EXPECT_NE(rotated.find("mv " + main_log(3) + " -> " + main_log(4) + " success"), std::string::npos);
  // The check can fall anywhere in the feed, so the lines may be split between the two files; only
  // their sum is fixed.
  EXPECT_EQ(count_of(rotated + current, "| line "), 1000u);
}

TEST_F(LogFiles, RotationStartsAChainAndToleratesGaps) {
  WriteFile(main_log(0), std::string(2048, 'A') + "\n");
  zorq_log_info *info = zorq_log_info_new("zd_am", NULL);
  feed(info, NULL, 1000);
  zorq_log_info_delete(info);
  std::string rotated = ReadFile(main_log(1));
  EXPECT_EQ(rotated[0], 'A');
  // The missing members of the chain are logged and passed over, and the current file is still
  // moved to -01.
  EXPECT_NE(rotated.find("acceess file " + main_log(3) + " failed (2)"), std::string::npos);
  EXPECT_FALSE(FileExists(main_log(2)));
}

TEST_F(LogFiles, CountOfOneNeverRotates) {
  zorq_log_file_count = 1;
  WriteFile(main_log(0), std::string(2048, 'A') + "\n");
  zorq_log_info *info = zorq_log_info_new("zd_am", NULL);
  feed(info, NULL, 2000);
  zorq_log_info_delete(info);
  EXPECT_FALSE(FileExists(main_log(1)));
  std::string text = ReadFile(main_log(0));
  EXPECT_EQ(text[0], 'A');
  // Two thousand messages meet two checks, and each one reports that rotation is off. The file is
  // over the limit, yet it keeps its old content and every new line.
  EXPECT_EQ(count_of(text, "Disable log rotate because log count = 1"), 2u);
  EXPECT_EQ(count_of(text, "| line "), 2000u);
}

TEST_F(LogFiles, SmallFileIsNotRotated) {
  // The check falls anywhere in the 1000 lines (the counter is the
  // process's), so the limit is one the whole feed stays under.
  zorq_log_size_unit = 1024 * 1024;
  // A line here takes roughly 80 bytes, so the feed comes to about 80 KB: under the 1 MB limit,
  // but far over the fixture's usual one.
  zorq_log_info *info = zorq_log_info_new("zd_am", NULL);
  feed(info, NULL, 1000);
  zorq_log_info_delete(info);
  EXPECT_FALSE(FileExists(main_log(1)));
  EXPECT_NE(ReadFile(main_log(0)).find("Check log rotate zd_am 0/5 drop:"), std::string::npos);
}

TEST_F(LogFiles, FullQueueDropsTheNewMessageAndLoggingRecovers) {
  // Set before zorq_log_init, so the log thread starts with the small queue.
  zorq_log_queue_size = 4;
  zorq_log_init();
  zorq_log_hold(1);
  // The drop count runs on through the process, so only its growth is compared.
  int dropped = q_drop_len;
  // With the thread held nothing leaves the queue: messages 0 to 3 fill its four places and
  // message 4 is the one dropped.
  for (int i = 0; i < 5; ++i) g_log(NULL, G_LOG_LEVEL_MESSAGE, "queued-%d|", i);
  EXPECT_EQ(q_drop_len, dropped + 1);
  zorq_log_hold(0);
  zorq_log_hold(1);  // parks again only after writing what was queued
  g_log(NULL, G_LOG_LEVEL_MESSAGE, "recovered|");
  EXPECT_EQ(q_drop_len, dropped + 1);
  zorq_log_hold(0);
  std::string path = main_log(0);
  zorq_log_fini();
  std::string text = ReadFile(path);
  for (int i = 0; i < 4; ++i) EXPECT_NE(text.find("queued-" + std::to_string(i) + "|"), std::string::npos) << i;
  EXPECT_EQ(text.find("queued-4|"), std::string::npos);
  EXPECT_NE(text.find("recovered|"), std::string::npos);
}

// The log thread writes a batch at once; its own lines still stand right
// before the message they are about.
TEST_F(LogFiles, OwnLinesKeepTheirPlaceInABatch) {
  zorq_log_init();
  // Holding the thread lets all three messages gather, so they are written as one batch.
  zorq_log_hold(1);
  g_log(NULL, G_LOG_LEVEL_MESSAGE, "first|");
  std::thread([] {
    // The setter accepts a leading dash; the complaint comes only when the message is written. Set
    // in a separate thread, the tag stays off the first and last messages.
    zorq_log_set_uuid("-bad");
    g_log(NULL, G_LOG_LEVEL_MESSAGE, "tagged|");
  }).join();
  g_log(NULL, G_LOG_LEVEL_MESSAGE, "last|");
  zorq_log_hold(0);
  std::string path = main_log(0);
  zorq_log_fini();
  std::string text = ReadFile(path);
  size_t first = text.find("first|"), bug = text.find(">> BUG below message should be fixed: (-bad)"),
         tagged = text.find("tagged|"), last = text.find("last|");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(bug, std::string::npos);
  ASSERT_NE(tagged, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(first, bug);
  EXPECT_LT(bug, tagged);
  // The first newline after the complaint must also be the last one before the tagged text, so no
  // other line can stand between them.
  EXPECT_EQ(text.find('\n', bug), text.rfind('\n', tagged));  // adjacent lines
  EXPECT_LT(tagged, last);
}

TEST_F(LogFiles, FiniWritesEverythingQueuedAndLaterMessagesAreFreed) {
  zorq_log_init();
  for (int i = 0; i < 300; ++i) g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zd_am/2] | burst %d | t:1:f", i);
  std::string path = main_log(0);
  zorq_log_fini();
  EXPECT_EQ(count_of(ReadFile(path), "| burst "), 300u);
  EXPECT_EQ(zorq_log_path, nullptr);
  g_log(NULL, G_LOG_LEVEL_MESSAGE, "after fini");
  // Equal counts mean that every message made in this process so far was freed, including the one
  // logged after the stop. A test that leaks a message makes this fail.
  EXPECT_EQ(g_log_new_count, g_log_delete_count);
}

// A last line before an exit that skips the log's stop: everything logged
// before the sync is in the file when it returns, and a log thread that
// cannot write keeps the caller no longer than its bound.
TEST_F(LogFiles, SyncWritesWhatCameBeforeItWithinItsBound) {
  zorq_log_init();
  std::string path = main_log(0);
  for (int i = 0; i < 300; ++i) g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zd_am/2] | before %d | t:1:f", i);
  // Returns 1 once everything queued before the call is written. The bound is generous so that a
  // slow machine does not fail the test.
  EXPECT_EQ(zorq_log_sync(60000), 1);
  EXPECT_EQ(count_of(ReadFile(path), "| before "), 300u);
  zorq_log_hold(1);
  g_log(NULL, G_LOG_LEVEL_MESSAGE, "held|");
  // The held thread cannot write, so the short bound runs out and the call returns 0. The message
  // stays queued and is written after the hold ends.
  EXPECT_EQ(zorq_log_sync(10), 0);
  EXPECT_EQ(ReadFile(path).find("held|"), std::string::npos);
  zorq_log_hold(0);
  EXPECT_EQ(zorq_log_sync(60000), 1);
  EXPECT_NE(ReadFile(path).find("held|"), std::string::npos);
  zorq_log_fini();
}

TEST_F(LogFiles, DirectWriteGoesToTheGivenFileWithTheLogDomain) {
  std::string path = dir / "monitor.log";
  FILE *f = fopen(path.c_str(), "a");
  // Writes straight to the given file without zorq_log_init having been called, and hands the same
  // file back.
  EXPECT_EQ(zorq_log_log(f, "[zd_am-M/%d] | No pidfile found | %s:%d:%s", 2, "main", 7, "f"), f);
  fclose(f);
  // Matches the entire file, so it also proves that exactly one line was written. The empty place
  // before "log" is the missing tag.
  EXPECT_TRUE(std::regex_match(ReadFile(path),
                               std::regex("[0-9-]+ [0-9:]+\\.[0-9]{6}: \\[zd_am-M/2\\] \\| No pidfile found \\| "
                                          "main:7:f \\| [0-9A-F]+:[0-9A-F]+:[0-9]+::log\n")));
}
