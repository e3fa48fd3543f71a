// Handles, settings, pattern files and the suspicious-object lists.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "orlx_fixture.h"

using namespace orlx_test;

namespace {

// Drives the scan engine through its C-style handle interface and checks result codes, the log of
// calls made, and what a recorder attached to a handle receives. Patterns enter a handle either
// from a directory or from another handle, and clones take over settings, patterns and callbacks
// from their parent. Handles, pattern sets and environment entries outlive a single call, so the
// order of init, read, clone and quit within a test matters. The call log is shared by the whole
// process, so it is reset before each test; exact call counts depend on that.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override { orlx_testing::Reset(); }
  TempDir dir;
};

TEST_F(Engine, TheNewestOfThreePatternFilesWins) {
  // The file name's extension comes from the number: drop the last two digits and keep the next
  // three. 1009900 gives 099, 1012400 gives 124 and 1012345 gives 123. The newest is written
  // second, so neither creation order nor last write can pick it by luck.
  pattern_file(dir.path, "mzq$sig.", 1009900, {"OLD|Virus|0|" + hex("old-marker")});
  std::string newest =
      pattern_file(dir.path, "mzq$sig.", 1012400, {"NEW|Virus|0|" + hex("new-marker"), "broken line", eicar_line()});
  pattern_file(dir.path, "mzq$sig.", 1012345, {"MID|Virus|0|" + hex("mid-marker")});
  // None of ours: a wrong first line, a name that does not follow its number.
  WriteFile(dir / "mzq$sig.999", "PATTERN 99999999\n");
  // The number 99999999 belongs to extension 999, so this file has a good first line under the
  // wrong name, while the one above has the right name and a wrong first line. Each must be
  // refused for its own reason, as either number would otherwise win.
  WriteFile(dir / "mzq$sig.777", "ORLXPTN 99999999\n");

  NQPATTERNINFO info;
  // With 0 as the last argument the signature lines are not judged, so the status stays 0 in spite
  // of the broken line. The same search with 1 below parses them and reports status 1 with the two
  // lines that held.
  ASSERT_EQ(NQGetLastPattern(dir.path.c_str(), "mzq$sig.", &info, 0), 0);
  EXPECT_STREQ(info.pi_Name, "mzq$sig.124");
  EXPECT_EQ(info.pi_Number, 1012400);
  EXPECT_EQ(info.pi_Status, 0);
  ASSERT_EQ(NQGetLastPattern(dir.path.c_str(), "mzq$sig.", &info, 1), 0);
  EXPECT_EQ(info.pi_Status, 1);  // one line did not parse
  EXPECT_EQ(info.pi_Count, 2u);

  NQHANDLE h = engine(dir.path);
  char name[NQ_PATTERN_NAME_MAX];
  ASSERT_EQ(NQFindNewestPattern(h, dir.path.c_str(), "mzq$sig.", name), 0);
  EXPECT_EQ(name, newest);
  long number = 0;
  ASSERT_EQ(NQGetPatternProperty(h, NQPP_PATTERN_NUMBER, "mzq$sig.", &number), 0);
  EXPECT_EQ(number, 1012400);
  ASSERT_EQ(NQGetPatternProperty(h, NQPP_PATTERN_NUMBER, "kvblack.", &number), 0);
  EXPECT_EQ(number, 0);  // not loaded

  // Only the newest file's signatures are in force.
  WriteFile(dir / "sample", "a new-marker and an old-marker");
  // The sample holds both markers, so a set merged from several files would report OLD as well.
  // The exact text of the record rules that out.
  Recorder rec;
  rec.attach(h);
  EXPECT_EQ(scan_file(h, dir / "sample"), 0);
  EXPECT_EQ(rec.joined(), "pf1 L0 " + (dir / "sample") + " 1 NEW k0:NEW:0\n");
  NQQuit(h);
}

// In the pattern directory: a FIFO named as a newer pattern file, and a
// link a user could have put there to root's newer file. Neither is read:
// the search neither waits on the FIFO nor takes the user's link, and the
// older plain file wins.
TEST_F(Engine, APatternNameThatIsAFifoOrAUsersLinkIsPassedOver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  pattern_file(dir.path, "mzq$sig.", 100100, {eicar_line()});
  // Extensions 003 and 005 both rank above the plain file's 001 (100100), so a search that
  // accepted either would return a different name or block.
  ASSERT_EQ(mkfifo((dir / "mzq$sig.003").c_str(), 0600), 0);
  TempDir root_only;
  pattern_file(root_only.path, "mzq$sig.", 100500, {eicar_line()});
  ASSERT_EQ(symlink((root_only / "mzq$sig.005").c_str(), (dir / "mzq$sig.005").c_str()), 0);
  // lchown changes the owner of the link itself; chown would follow it and change root's file. The
  // target stays a valid, root-owned pattern file, so only the link's owner gives a reason to
  // refuse it.
  ASSERT_EQ(lchown((dir / "mzq$sig.005").c_str(), 4321, 4321), 0);
  NQPATTERNINFO info;
  std::atomic<int> rc{1};
  std::atomic<bool> done{false};
  // The search runs in its own thread because opening a FIFO for reading blocks until a writer
  // comes, which would hang the whole test run. info is plain data written by that thread, so it
  // may be read only after the join.
  std::thread t([&] {
    rc = NQGetLastPattern(dir.path.c_str(), "mzq$sig.", &info, 1);
    done = true;
  });
  bool in_time = WaitUntil([&] { return done.load(); });
  if (!in_time) {  // a reader waits on the FIFO: a writer lets it go
    // Opening for write with O_NONBLOCK succeeds only if a reader is there, and fails at once
    // otherwise. The open releases a blocked reader, and the close gives it end of file, so the
    // join below can return even when the test fails.
    int w = open((dir / "mzq$sig.003").c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) close(w);
  }
  t.join();
  EXPECT_TRUE(in_time) << "the search waited on the FIFO";
  ASSERT_EQ(rc.load(), 0);
  EXPECT_STREQ(info.pi_Name, "mzq$sig.001");
  EXPECT_EQ(info.pi_Number, 100100);
}

TEST_F(Engine, AMissingFamilyIsNotFound) {
  NQPATTERNINFO info;
  EXPECT_EQ(NQGetLastPattern(dir.path.c_str(), "kvblack.", &info, 1), NQ_ERR_NOT_FOUND);
  NQHANDLE h = 0;
  ASSERT_EQ(NQInit(0, "ZRQ", 0, &h), 0);
  // Setting the path loads nothing. The handle stays without patterns after the failed read below,
  // which is why the scan answers that there is no pattern and not that the file is clean.
  ASSERT_EQ(NQSetPatternPath(h, dir.path.c_str()), 0);
  char name[NQ_PATTERN_NAME_MAX];
  EXPECT_EQ(NQFindNewestPattern(h, dir.path.c_str(), "kvblack.", name), NQ_ERR_NOT_FOUND);
  EXPECT_EQ(NQReadVirusPattern(h, 0, "kvblack.", &info), NQ_ERR_NOT_FOUND);
  NQSCANDESC d{"/etc/hostname", nullptr, nullptr, 0, 0};
  EXPECT_EQ(NQScanResource(h, &d, nullptr), NQ_ERR_NO_PATTERN);
  NQHANDLE clone = 0;
  ASSERT_EQ(NQInit(0, "ZRQ", h, &clone), 0);
  // With a source handle and null family and info, the read takes the patterns another handle
  // holds. The parent has none, so there is nothing to take and the call fails the same way a scan
  // does.
  EXPECT_EQ(NQReadVirusPattern(clone, h, nullptr, nullptr), NQ_ERR_NO_PATTERN);
  NQQuit(clone);
  NQQuit(h);
}

TEST_F(Engine, MajorTypesComeInTwentyTwoByteRecords) {
  NQHANDLE h = 0;
  ASSERT_EQ(NQInit(0, "ZRQ", 0, &h), 0);
  // A count of zero with no record buffer only asks how many records there are, so a caller can
  // size the buffer first: 17 records of 22 bytes make 374.
  NQ_PROPERTY_DESC d{0, 0, nullptr};
  ASSERT_EQ(NQGetPatternProperty(h, NQPP_QUERY_MAJOR, nullptr, &d), 17);
  // One spare byte follows the last record, and all are filled with 0xEE, so a write past the end
  // shows up as a changed byte.
  std::vector<uint8_t> recs(22 * 17 + 1, 0xEE);
  d.count = 3;
  d.records = recs.data();
  ASSERT_EQ(NQGetPatternProperty(h, NQPP_QUERY_MAJOR, nullptr, &d), 3);
  EXPECT_EQ(recs[22 * 3], 0xEE);  // nothing written past the three asked for
  d.count = 17;
  ASSERT_EQ(NQGetPatternProperty(h, NQPP_QUERY_MAJOR, nullptr, &d), 17);
  // The text starts at byte 4 of each record and has 18 bytes with its NUL. "Blocked File Type" is
  // exactly 17 characters and fits whole; "Predictive Detection" has 20 and comes back as
  // "Predictive Detect".
  const char *expected[] = {"Joke",
                            "Trojan",
                            "Virus",
                            "Test_Virus",
                            "Spyware",
                            "Packer",
                            "Generic",
                            "Other",
                            "Active Content",
                            "Blocked File Type",
                            "CVE Exploit",
                            "Heuristic File",
                            "CDF_",
                            "UDF_",
                            "Molvane",
                            "Molvane Adc",
                            "Predictive Detection"};
  // The text field holds 17 characters and its NUL.
  for (int i = 0; i < 17; ++i)
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&recs[22 * i + 4])), std::string(expected[i]).substr(0, 17)) << i;
  EXPECT_EQ(recs[22 * 17], 0xEE);
  NQQuit(h);
}

TEST_F(Engine, SettingsReadBackAndTheDecompressLayerStaysInRange) {
  NQHANDLE a = 0, b = 0;
  ASSERT_EQ(NQInit(0, "ZRQ", 0, &a), 0);
  ASSERT_EQ(NQInit(0, "ZRQ", 0, &b), 0);
  int v = 0;
// Expanded once for each name in the settings list. v grows each time, giving 1001, 1002 and so
// on, and the second handle must not show the value just set on the first. DecompressLayer is left
// out because values above 20 are refused; it has its own table below.
#define ROUND_TRIP(name)                                                      \
  if (std::string(#name) != "DecompressLayer") {                              \
    ++v;                                                                      \
    ASSERT_EQ(NQSet##name(a, 1000 + v), 0) << #name;                          \
    EXPECT_EQ(NQGet##name(a), 1000 + v) << #name;                             \
    EXPECT_NE(NQGet##name(b), 1000 + v) << #name " leaked to another handle"; \
  }
  NQ_INT_SETTINGS(ROUND_TRIP)
#undef ROUND_TRIP
  const int layers[][2] = {
      {0, NQ_ERR_INVALID_PARAM}, {21, NQ_ERR_INVALID_PARAM}, {-1, NQ_ERR_INVALID_PARAM}, {1, 0}, {20, 0}};
  ASSERT_EQ(NQSetDecompressLayer(a, 7), 0);
  for (auto &l : layers) {
    EXPECT_EQ(NQSetDecompressLayer(a, l[0]), l[1]) << l[0];
    if (l[1] == 0) {
      EXPECT_EQ(NQGetDecompressLayer(a), l[0]);
    }
  }
  EXPECT_EQ(NQGetDecompressLayer(a), 20);  // refused values kept the setting

  char text[64];
  ASSERT_EQ(NQSetTempPath(a, "./nqapi/tmp"), 0);
  ASSERT_EQ(NQGetTempPath(a, text, sizeof text), 0);
  EXPECT_STREQ(text, "./nqapi/tmp");
  // The path needs 12 bytes with its NUL. A short buffer is refused with an error rather than
  // filled with a cut path.
  EXPECT_EQ(NQGetTempPath(a, text, 4), NQ_ERR_BAD_SIZE);
  ASSERT_EQ(NQSetConfig(a, NQCFG_ORLX_AGGRESSIVE_LEVEL, 3, nullptr), 0);
  NQ_PLATFORM_INFO pi{20, 12, {0, 0, 0}}, back{};
  ASSERT_EQ(NQSetConfigEx(a, NQCFG_PLATFORM_INFO, &pi, 0), 0);
  // The first field states the structure's size in bytes, and a value other than the expected 20
  // is refused. The good settings stored just before are read back through the clone later.
  NQ_PLATFORM_INFO wrong{24, 12, {0, 0, 0}};
  EXPECT_EQ(NQSetConfigEx(a, NQCFG_PLATFORM_INFO, &wrong, 0), NQ_ERR_BAD_SIZE);
  NQ_XELO_HANDLE x{};
  x.size = 40;
  EXPECT_EQ(NQSetConfigEx(a, NQCFG_XELO_HANDLE, &x, 0), NQ_ERR_BAD_SIZE);

  // A clone starts with its parent's settings and keeps them after the parent ends.
  NQHANDLE c = 0;
  ASSERT_EQ(NQInit(0, "ZRQ", a, &c), 0);
  // The parent ends before the clone is read, so the values below can only come from what the
  // clone holds itself: layer 20 from the last accepted row, level 3 and the platform record.
  ASSERT_EQ(NQQuit(a), 0);
  EXPECT_EQ(NQGetDecompressLayer(c), 20);
  long level = 0;
  ASSERT_EQ(NQGetConfig(c, NQCFG_ORLX_AGGRESSIVE_LEVEL, &level), 0);
  EXPECT_EQ(level, 3);
  ASSERT_EQ(NQGetConfigEx(c, NQCFG_PLATFORM_INFO, &back, sizeof back), 0);
  EXPECT_EQ(back.size, 20u);
  EXPECT_EQ(back.platform, 12u);
  NQQuit(b);
  NQQuit(c);
}

TEST_F(Engine, UnknownHandlesAndMissingPointersAreRefusedAndLogged) {
  // No handle is opened in this test, so this number names none.
  const NQHANDLE bad = 987654;
  NQHANDLE h = 0;
  long number;
  NQPATTERNINFO info;
  char buf[NQ_PATTERN_NAME_MAX];
  NQSCANDESC desc{"/etc/hostname", nullptr, nullptr, 0, 0};
  // The calls run while the table is initialized, and a braced list is evaluated from left to
  // right. The log therefore follows the rows: the first entry is the quit, and there is one entry
  // for each row, refused or not.
  struct {
    const char *what;
    int rc, expected;
  } cases[] = {
      {"quit", NQQuit(bad), NQ_ERR_INVALID_HANDLE},
      {"parent", NQInit(0, "ZRQ", bad, &h), NQ_ERR_INVALID_HANDLE},
      {"out", NQInit(0, "ZRQ", 0, nullptr), NQ_ERR_INVALID_PARAM},
      {"caller", NQInit(0, nullptr, 0, &h), NQ_ERR_INVALID_PARAM},
      {"setting", NQSetLogFlag(bad, 1), NQ_ERR_INVALID_HANDLE},
      {"getting", NQGetLogFlag(bad), NQ_ERR_INVALID_HANDLE},
      {"config", NQSetConfig(bad, NQCFG_PAGING_FLAG, 7, nullptr), NQ_ERR_INVALID_HANDLE},
      {"property", NQGetPatternProperty(bad, NQPP_PATTERN_NUMBER, "mzq$sig.", &number), NQ_ERR_INVALID_HANDLE},
      {"read", NQReadVirusPattern(bad, 0, "mzq$sig.", &info), NQ_ERR_INVALID_HANDLE},
      {"newest", NQFindNewestPattern(bad, ".", "mzq$sig.", buf), NQ_ERR_INVALID_HANDLE},
      {"scan", NQScanResource(bad, &desc, nullptr), NQ_ERR_INVALID_HANDLE},
      {"clean", NQCleanVirus(bad, "/etc/hostname", 0, 0, 0), NQ_ERR_INVALID_HANDLE},
      {"last", NQGetLastPattern(nullptr, "mzq$sig.", &info, 0), NQ_ERR_INVALID_PARAM},
      {"version", NQGetVersion(nullptr), NQ_ERR_INVALID_PARAM},
      {"callback", NQSetProcessFileCallBackFunc(bad, nullptr), NQ_ERR_INVALID_HANDLE},
      {"list", NQLoadBriselList(bad, 12, "x"), NQ_ERR_INVALID_HANDLE},
      {"backup", NQEncBackupFile(nullptr, "x"), NQ_ERR_INVALID_PARAM},
  };
  for (auto &c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
  std::vector<std::string> calls = orlx_testing::Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "NQQuit(987654) = -3");
  EXPECT_EQ(calls.size(), sizeof cases / sizeof cases[0]);
}

// The attribute lets the compiler check each format against its arguments. It sits on a separate
// declaration because GCC does not accept it in this place on a definition.
std::string printed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Writes at most 1023 characters and a NUL, so longer text is cut. The expected value for the
  // long path relies on this cut.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

TEST_F(Engine, TheCallLogWritesArgumentsAsPrintfWould) {
  NQHANDLE h = 0;
  ASSERT_EQ(NQInit(-7, "ZRQ", 0, &h), 0);
  // Longer than the 1024-byte buffer. Only the argument list is cut: the expected text adds the
  // function name before it and the result after it, outside the limit.
  const std::string long_path(2000, 'p');
  long old = 0;
  uint32_t v[4];
  NQSetTempPath(h, long_path.c_str());
  // The smallest long has to be written as a subtraction, since 9223372036854775808 does not fit a
  // long literal. The pointer for the old value is not part of the logged text.
  NQSetConfig(h, 0xABCDEF12u, -9223372036854775807L - 1, &old);
  NQSetConfig(h, 0, 9223372036854775807L, nullptr);
  NQOpenResource(nullptr, 4294967295u, -1, 0, 7, nullptr);
  NQGetVersion(v);
  // The largest unsigned long, which must be logged as unsigned and not as -1.
  NQQuit(~0ul);
  std::vector<std::string> calls = orlx_testing::Calls();
  const std::vector<std::string> expected = {
      printed("NQInit(%d, %s, %lu) = 0", -7, "ZRQ", 0ul),
      // Cut where the 1024-byte buffer ends, as vsnprintf cuts it.
      "NQSetTempPath(" + printed("%lu, %s", h, long_path.c_str()) + ") = 0",
      printed("NQSetConfig(%lu, 0x%X, %ld) = 0", h, 0xABCDEF12u, -9223372036854775807L - 1),
      printed("NQSetConfig(%lu, 0x%X, %ld) = 0", h, 0u, 9223372036854775807L),
      printed("NQOpenResource(%p, %u, %d, %d, %d) = %d", static_cast<void *>(nullptr), 4294967295u, -1, 0, 7,
              NQ_ERR_INVALID_PARAM),
      printed("NQGetVersion(%p) = 0", static_cast<void *>(v)),
      printed("NQQuit(%lu) = %d", ~0ul, NQ_ERR_INVALID_HANDLE),
  };
  EXPECT_EQ(calls, expected);
  NQQuit(h);
}

// Each thread's calls keep their order in the merged log, and the log keeps
// the process's latest calls however they fall across threads.
TEST_F(Engine, TheCallLogKeepsOrderAcrossThreads) {
  const int kThreads = 4, kEach = 3000;  // 12000 calls: more than the log keeps
  std::vector<NQHANDLE> handles(kThreads);
  for (NQHANDLE &h : handles) ASSERT_EQ(NQInit(0, "ZRQ", 0, &h), 0);
  // Drops the init calls from the log, so what follows holds only the threads' calls and the one
  // made after them.
  orlx_testing::Reset();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // The layer stays within the accepted 1 to 20 and also marks the call's place in its thread,
      // modulo 20, so lost or swapped entries can be seen later.
      for (int i = 0; i < kEach; ++i) NQSetDecompressLayer(handles[t], 1 + i % 20);
    });
  for (std::thread &t : threads) t.join();
  // Made after all the joins, so it is the process's latest call and must come last in the merged
  // log. Its null argument gives it a text unlike the others; glibc prints a null pointer as
  // (nil).
  NQGetVersion(nullptr);
  std::vector<std::string> calls = orlx_testing::Calls();
  ASSERT_EQ(calls.size(), 10000u);
  EXPECT_EQ(calls.back(), printed("NQGetVersion((nil)) = %d", NQ_ERR_INVALID_PARAM));
  // Per thread: a run of its latest calls, in order, ending with its last.
  std::map<NQHANDLE, std::vector<int>> seen;
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    unsigned long h = 0;
    int layer = 0;
    ASSERT_EQ(sscanf(calls[i].c_str(), "NQSetDecompressLayer(%lu, %d) = 0", &h, &layer), 2) << calls[i];
    seen[h].push_back(layer);
  }
  size_t total = 0;
  for (NQHANDLE h : handles) {
    const std::vector<int> &layers = seen[h];
    total += layers.size();
    for (size_t k = 0; k < layers.size(); ++k) {
      // Maps the k-th kept entry back to its loop index, given that a thread's kept calls must be
      // its last ones. With 2500 kept, entry 0 is call 500 with layer 1, and entry 2499 is call
      // 2999 with layer 20.
      int i = kEach - static_cast<int>(layers.size()) + static_cast<int>(k);
      ASSERT_EQ(layers[k], 1 + i % 20) << h << " at " << k;
    }
  }
  // The 10000 kept entries less the final version call. A lower sum would mean entries logged
  // under some other handle.
  EXPECT_EQ(total, 9999u);
  for (NQHANDLE h : handles) NQQuit(h);
}

TEST_F(Engine, CallsFailOnRequestAfterTheirFirstCalls) {
  // The last argument is how many calls pass before the failure starts: the first init works, the
  // second returns -6 and is logged with that result.
  orlx_testing::FailCall("NQInit", -6, 1);
  NQHANDLE a = 0, b = 0;
  EXPECT_EQ(NQInit(0, "ZRQ", 0, &a), 0);
  EXPECT_EQ(NQInit(0, "ZRQ", 0, &b), -6);
  EXPECT_EQ(orlx_testing::Calls().back(), "NQInit(0, ZRQ, 0) = -6");
  orlx_testing::SetVersion(9, 42, 1, 1234);
  uint32_t v[4];
  ASSERT_EQ(NQGetVersion(v), 0);
  EXPECT_EQ(v[1], 42u);
  EXPECT_EQ(v[3], 1234u);

  // The same through the environment, as a daemon run sets it.
  orlx_testing::Reset();
  // Entries are separated by commas, each a call name, a result and optionally how many calls pass
  // first. The temp path call fails at once; quit passes once and then returns -4.
  setenv("ZD_ORLX_FAIL", "NQSetTempPath:-9,NQQuit:-4:1", 1);
  setenv("ZD_ORLX_RECORD", (dir / "calls").c_str(), 1);
  EXPECT_EQ(NQSetTempPath(a, "/tmp"), -9);
  EXPECT_EQ(NQQuit(a), 0);
  // The handle has already ended, so without the request this would be the invalid-handle error,
  // -3. Getting -4 shows that the requested result takes precedence.
  EXPECT_EQ(NQQuit(a), -4);
  // A value replaced or taken out is what the next call goes by.
  setenv("ZD_ORLX_FAIL", "NQGetVersion:-7", 1);
  EXPECT_EQ(NQGetVersion(v), -7);
  unsetenv("ZD_ORLX_FAIL");
  EXPECT_EQ(NQGetVersion(v), 0);
  unsetenv("ZD_ORLX_RECORD");
  EXPECT_EQ(NQGetVersion(v), 0);
  // Five lines, injected failures included. The last version call came after the record was unset
  // and is absent.
  EXPECT_EQ(ReadFile(dir / "calls"), "NQSetTempPath(" + std::to_string(a) + ", /tmp) = -9\nNQQuit(" +
                                         std::to_string(a) + ") = 0\nNQQuit(" + std::to_string(a) + ") = -4\n" +
                                         printed("NQGetVersion(%p) = -7\n", static_cast<void *>(v)) +
                                         printed("NQGetVersion(%p) = 0\n", static_cast<void *>(v)));
}

// The engine looks at the environment again only when a few of its entries
// moved: every way it changes, alone or with others, is still what the next
// call goes by.
TEST_F(Engine, EveryChangeOfTheEnvironmentIsSeenByTheNextCall) {
  // putenv places the string itself in the environment without copying it, so these must be static
  // to stay valid after the test body has left.
  static char put_fail[] = "ZD_ORLX_FAIL=NQGetVersion:-3";
  static char put_other_fail[] = "ZD_ORLX_FAIL=NQGetVersion:-5";
  static char put_record[] = "ZD_ORLX_RECORD=";
  std::vector<std::string> saved;
  // Full copies are taken because the environment is cleared later. The null check matters since
  // environ itself can be null after clearenv.
  for (char **e = environ; e && *e; ++e) saved.push_back(*e);
  // Set ahead of the failure entry, so taking it out later moves that entry to another slot
  // without changing its text.
  setenv("ZD_ORLX_BEFORE", "1", 1);
  const std::string record = dir / "calls";
  // The steps run in order and each builds on the environment the one before it left, so rows
  // cannot be moved or dropped alone. The number is what the version call must return right after
  // the change.
  const struct {
    const char *what;
    std::function<void()> change;
    int expected;
  } steps[] = {
      {"added", [] { setenv("ZD_ORLX_FAIL", "NQGetVersion:-7", 1); }, -7},
      {"one added after it", [] { setenv("ZD_ORLX_AFTER", "1", 1); }, -7},
      {"its value replaced", [] { setenv("ZD_ORLX_FAIL", "NQGetVersion:-8", 1); }, -8},
      {"its first value again", [] { setenv("ZD_ORLX_FAIL", "NQGetVersion:-7", 1); }, -7},
      {"an entry before it taken out", [] { unsetenv("ZD_ORLX_BEFORE"); }, -7},
      {"taken out", [] { unsetenv("ZD_ORLX_FAIL"); }, 0},
      {"put", [] { putenv(put_fail); }, -3},
      {"put over", [] { putenv(put_other_fail); }, -5},
      {"taken out and another added",
       [] {
         // One entry goes and another comes, so the number of entries is the same before and
         // after. A check that only counted them would miss that the failure request is gone.
         unsetenv("ZD_ORLX_FAIL");
         setenv("ZD_ORLX_OTHER", "1", 1);
       },
       0},
      {"added with another taken out",
       [] {
         // The reverse case: the count again stays the same, but this time a failure request has
         // appeared.
         unsetenv("ZD_ORLX_AFTER");
         setenv("ZD_ORLX_FAIL", "NQGetVersion:-8", 1);
       },
       -8},
      {"the record added", [&record] { setenv("ZD_ORLX_RECORD", record.c_str(), 1); }, -8},
      {"one added after the record", [] { setenv("ZD_ORLX_LATER", "1", 1); }, -8},
      {"the record put empty", [] { putenv(put_record); }, -8},
      {"the environment cleared", [] { clearenv(); }, 0},
      {"added to the cleared one", [] { setenv("ZD_ORLX_FAIL", "NQGetVersion:-7", 1); }, -7},
  };
  uint32_t v[4];
  for (const auto &step : steps) {
    step.change();
    EXPECT_EQ(NQGetVersion(v), step.expected) << step.what;
  }
  // Clears first, so that entries added by the steps do not survive; setting the saved ones again
  // would not remove them.
  clearenv();
  for (const std::string &entry : saved) {
    // Splits at the first equals sign, as a value may contain more of them.
    size_t eq = entry.find('=');
    setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
  }
  EXPECT_EQ(NQGetVersion(v), 0);
  // Only the calls made while the record was named are in it.
  EXPECT_EQ(ReadFile(record),
            printed("NQGetVersion(%p) = -8\nNQGetVersion(%p) = -8\n", static_cast<void *>(v), static_cast<void *>(v)));
}

TEST_F(Engine, ListRecordsMustHoldTheirEntries) {
  NQHANDLE h = 0;
  ASSERT_EQ(NQInit(0, "ZRQ", 0, &h), 0);
  // Builds a 12-byte header (its own size, the entry count, then version and type as 16-bit
  // values) followed by 48 zero bytes for each entry. The count and the real number of entries are
  // separate arguments so they can disagree. Two entries make 108 bytes.
  auto record = [](uint32_t header, uint32_t n, uint16_t version, uint16_t type, size_t entries) {
    std::vector<uint8_t> r(12 + 48 * entries, 0);
    memcpy(&r[0], &header, 4);
    memcpy(&r[4], &n, 4);
    memcpy(&r[8], &version, 2);
    memcpy(&r[10], &type, 2);
    return r;
  };
  // The total length must equal 12 plus 48 times the count. A count of 0x7FFFFFFF would need
  // 103079215068 bytes, more than 32 bits can hold, and must be refused for a 12-byte record. The
  // last two rows have matching lengths, so only the type 3 and the version 2 can be at fault.
  struct {
    std::vector<uint8_t> r;
    int expected;
  } cases[] = {
      {record(12, 2, 1, 1, 2), 0},
      {record(12, 0, 1, 2, 0), 0},
      {record(12, 3, 1, 1, 2), NQ_ERR_BAD_SIZE},  // fewer entries than counted
      {record(12, 1, 1, 1, 2), NQ_ERR_BAD_SIZE},  // more
      {record(16, 2, 1, 1, 2), NQ_ERR_BAD_SIZE},
      {record(12, 0x7FFFFFFF, 1, 1, 0), NQ_ERR_BAD_SIZE},
      {record(12, 1, 1, 3, 1), NQ_ERR_INVALID_PARAM},
      {record(12, 1, 2, 1, 1), NQ_ERR_INVALID_PARAM},
  };
  for (auto &c : cases) EXPECT_EQ(NQLoadBriselList(h, static_cast<uint32_t>(c.r.size()), c.r.data()), c.expected);
  // A good record passed with a length shorter than the header itself.
  EXPECT_EQ(NQLoadBriselList(h, 8, cases[0].r.data()), NQ_ERR_BAD_SIZE);
  // The second row was the last one accepted; the refused records after it must leave the stored
  // one untouched.
  EXPECT_EQ(orlx_testing::LastListRecord(), cases[1].r);
  NQQuit(h);
}

TEST_F(Engine, ClonesScanInSixteenThreadsAfterTheirParentsEnded) {
  pattern_file(dir.path, "mzq$sig.", 1000100, {eicar_line()});
  NQHANDLE manager = engine(dir.path);
  NQHANDLE config = 0;
  ASSERT_EQ(NQInit(0, "ZRQ", 0, &config), 0);
  // This handle was not opened as a clone of the manager and takes only its patterns. They must
  // stay usable after the manager quits on the next line.
  ASSERT_EQ(NQReadVirusPattern(config, manager, nullptr, nullptr), 0);
  ASSERT_EQ(NQQuit(manager), 0);
  Recorder rec;
  rec.attach(config);
  std::string data = "head " + eicar() + " tail";
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  // Set before any thread starts and then called from all of them, hence the atomic counter. Only
  // a status above zero counts, so reports without a finding do not raise the total.
  rec.answer = [&found](int, const std::string &, int status, int *) {
    if (status > 0) ++found;
    return 0;
  };
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Each round has its own handle, plug-in and resource; the threads share only the parent
        // handle, the recorder and the data, which they just read. A failed ASSERT leaves only
        // this thread's lambda, and the total below then falls short.
        NQHANDLE scan = 0;
        ASSERT_EQ(NQInit(0, "ZRQ", config, &scan), 0);
        ASSERT_EQ(NQReadVirusPattern(scan, config, nullptr, nullptr), 0);
        NQIOPlugIn *io = orlx_kit_memory(data.data(), data.size());
        RESOURCE *r = nullptr;
        ASSERT_EQ(NQOpenResource(io, NQ_RESOURCE_SIZE, NQ_RTYPE_PLUGIN, 0, 0, &r), 0);
        NQSCANDESC d{"mem", "mem", r, NQ_RESOURCE_SIZE, 0};
        EXPECT_EQ(NQScanResource(scan, &d, nullptr), 0);
        NQCloseResource(r);
        // The resource reads through the plug-in, so it is closed before the plug-in is freed.
        io->free(io);
        NQQuit(scan);
      }
    });
  for (std::thread &t : threads) t.join();
  // One finding for each scan: 16 threads times 20 rounds, 320 in all.
  EXPECT_EQ(found.load(), 16 * 20);
  NQQuit(config);
}

// The callback is a plain function and cannot capture anything, so the test passes the handle
// through globals. Zero switches the callback's action off.
NQHANDLE g_ending = 0;
int g_after_quit = 0;
// Ends the handle from inside its own scan, once a finding is reported, and keeps what a call on
// it returns right afterwards. The test compares that result after the scan, when the handle would
// be refused anyway.
int quit_while_scanned(NQHANDLE, NQPFCB *p, int time, int *) {
  if (time == NQ_TIME_SCANNED && p->pfcb_Status > 0 && g_ending) {
    EXPECT_EQ(NQQuit(g_ending), 0);
    g_after_quit = NQGetDecompressLayer(g_ending);
  }
  return 0;
}

TEST_F(Engine, ClonesFollowTheirParentsChangesAndAHandleEndedMidScanIsRefused) {
  pattern_file(dir.path, "mzq$sig.", 1000100, {eicar_line()});
  NQHANDLE parent = engine(dir.path);
  // Uses EXPECT because a failed ASSERT returns without a value, which a lambda returning a handle
  // does not allow.
  auto clone = [parent] {
    NQHANDLE h = 0;
    EXPECT_EQ(NQInit(0, "ZRQ", parent, &h), 0);
    EXPECT_EQ(NQReadVirusPattern(h, parent, nullptr, nullptr), 0);
    return h;
  };
  // Clones one after another in one thread: each sees its parent as it is now.
  NQHANDLE first = clone();
  EXPECT_EQ(NQGetDecompressLayer(first), 5);
  EXPECT_EQ(NQGetVirusCount(first), 1);
  ASSERT_EQ(NQQuit(first), 0);
  ASSERT_EQ(NQSetDecompressLayer(parent, 3), 0);
  // Number 1000200 gives extension 002, newer than the 001 already loaded, and carries two
  // signatures. The parent sees it only through the explicit read below, and the next clone must
  // then count 2.
  pattern_file(dir.path, "mzq$sig.", 1000200, {eicar_line(), "OTHER|Virus|0|5A5142454E4348"});
  NQPATTERNINFO info;
  ASSERT_EQ(NQReadVirusPattern(parent, 0, "mzq$sig.", &info), 0);
  NQHANDLE second = clone();
  // Handle numbers are not reused here, so the ended clone's number stays invalid and does not
  // reach the new one.
  EXPECT_NE(second, first);
  EXPECT_EQ(NQGetDecompressLayer(second), 3);
  EXPECT_EQ(NQGetVirusCount(second), 2);
  EXPECT_EQ(NQGetDecompressLayer(first), NQ_ERR_INVALID_HANDLE);
  ASSERT_EQ(NQQuit(second), 0);

  // Ended from its own scan's callback: the scan ends on what it took, the
  // handle is refused from then on.
  ASSERT_EQ(NQSetProcessFileCallBackFunc(parent, quit_while_scanned), 0);
  NQHANDLE ending = clone();
  g_ending = ending;
  std::string data = "head " + eicar() + " tail";
  NQIOPlugIn *io = orlx_kit_memory(data.data(), data.size());
  RESOURCE *r = nullptr;
  ASSERT_EQ(NQOpenResource(io, NQ_RESOURCE_SIZE, NQ_RTYPE_PLUGIN, 0, 0, &r), 0);
  NQSCANDESC d{"mem", "mem", r, NQ_RESOURCE_SIZE, 0};
  // The scan still returns 0 although its handle ended halfway; the later calls on the same handle
  // are the ones refused.
  EXPECT_EQ(NQScanResource(ending, &d, nullptr), 0);
  g_ending = 0;
  EXPECT_EQ(g_after_quit, NQ_ERR_INVALID_HANDLE);
  EXPECT_EQ(NQScanResource(ending, &d, nullptr), NQ_ERR_INVALID_HANDLE);
  EXPECT_EQ(NQReadVirusPattern(ending, parent, nullptr, nullptr), NQ_ERR_INVALID_HANDLE);
  EXPECT_EQ(NQQuit(ending), NQ_ERR_INVALID_HANDLE);
  EXPECT_EQ(NQCloseResource(r), 0);
  // A second close of the same resource is refused with an error. The plug-in is freed separately,
  // by the test.
  EXPECT_EQ(NQCloseResource(r), NQ_ERR_INVALID_PARAM);
  io->free(io);
  NQQuit(parent);
}

}  // namespace
