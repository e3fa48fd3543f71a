/*
 * Drives the shared state file through one process-wide instance that plays monitor, worker and
 * print tool in turn, and checks the result by reading the file with ordinary system calls. A test
 * picks a process type, maps the file with InitStates or InitSharedMem, acts, and compares what
 * pread returns with what was written through the mapping. The role matters because the monitor
 * zeroes the file while the worker keeps what it finds. Since the instance outlives a test, it
 * must be unmapped before the role changes and again at the end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "scancache.h"
#include "zorq_log.h"
#include "zorq_states.h"
#include "zorq_test_support.h"

namespace {

class StatesTest : public ::testing::Test {
 protected:
  // Only the path is set here; nothing is mapped until a test chooses a process type and
  // initialises, which UnmappedCallsFail relies on.
  void SetUp() override {
    path_ = tmp_.Path("zd_am.shm");
    s_ = ZORQStates::GetInstance();
    s_->SetFilePath(path_);
  }
  void TearDown() override {
    // Runs even where the test never mapped the file or has already unmapped it, so DeinitStates
    // has to accept being called with nothing mapped.
    s_->DeinitStates();
  }
  // What another process mapping the file sees.
  zorq_state_file ReadFile() {
    zorq_state_file f{};
    int fd = open(path_.c_str(), O_RDONLY);
    // EXPECT is used because a fatal ASSERT can't appear in a function that returns a value; after
    // a failure the caller compares against the zeroed struct.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, &f, sizeof(f), 0), (ssize_t)sizeof(f));
    close(fd);
    return f;
  }
  void WriteGarbage() {
    int fd = open(path_.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    unsigned char junk[sizeof(zorq_state_file)];
    memset(junk, 0xAB, sizeof(junk));
    ASSERT_EQ(write(fd, junk, sizeof(junk)), (ssize_t)sizeof(junk));
    close(fd);
  }

  TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.path;
  std::string path_;
  ZORQStates *s_ = nullptr;
};

TEST_F(StatesTest, MonitorCreatesOwnerOnlyFileOfFullSizeAndZeroesIt) {
  // With the umask cleared, mode 0600 can only come from the mode the code itself asks for. The
  // old mask is put back before the first assertion, so a failure doesn't leave it changed for
  // later tests.
  mode_t old = umask(0);
  s_->SetProcessType(ZORQStates::PROCESS_TYPE_MONITOR);
  bool ok = s_->InitStates();
  umask(old);
  ASSERT_TRUE(ok);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 164);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  zorq_state_file f = ReadFile();
  const unsigned char *b = reinterpret_cast<const unsigned char *>(&f);
  for (size_t i = 0; i < sizeof(f); ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST_F(StatesTest, MonitorZeroesWhatItFindsAndWorkerKeepsIt) {
  WriteGarbage();
  s_->SetProcessType(ZORQStates::PROCESS_TYPE_WORKER);
  ASSERT_TRUE(s_->InitStates());
  // Four junk bytes of 0xAB read as one 32-bit word give 0xABABABAB, so the worker mapped the file
  // without clearing it.
  EXPECT_EQ(ReadFile().restart_reason, 0xABABABABu);
  s_->DeinitStates();

  s_->SetProcessType(ZORQStates::PROCESS_TYPE_MONITOR);
  ASSERT_TRUE(s_->InitStates());
  EXPECT_EQ(ReadFile().restart_reason, 0u);
}

TEST_F(StatesTest, WorkerWithoutMonitorExtendsShortFile) {
  int fd = open(path_.c_str(), O_RDWR | O_CREAT, 0600);
  // One byte is present but shorter than the structure, so the worker must grow the file itself,
  // with no monitor run before it.
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
  s_->SetProcessType(ZORQStates::PROCESS_TYPE_WORKER);
  ASSERT_TRUE(s_->InitStates());
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 164);
  EXPECT_TRUE(s_->SetRestartReason(ZORQ_RESTART_REASON_FD_LEAKS));  // the last page is backed
  // FD_LEAKS has the value 4 and counters are indexed by reason minus one, hence slot 3.
  EXPECT_EQ(ReadFile().restart_count[3], 1u);
}

TEST_F(StatesTest, SymbolicLinkAtThePathIsRefused) {
  std::string target = dir_ + "/elsewhere";
  int fd = open(target.c_str(), O_RDWR | O_CREAT, 0600);
  close(fd);
  // The link leads to an existing empty file, so the refusal is due to the link itself and not to
  // a missing target.
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  s_->SetProcessType(ZORQStates::PROCESS_TYPE_MONITOR);
  EXPECT_FALSE(s_->InitStates());
  EXPECT_EQ(s_->GetStateFile(), nullptr);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);  // neither extended nor zeroed through the link
}

TEST_F(StatesTest, MissingDirectoryFails) {
  // Replaces the path given in SetUp; the parent directories don't exist and are not created on
  // the way.
  s_->SetFilePath(dir_ + "/no/such/dir/zd_am.shm");
  s_->SetProcessType(ZORQStates::PROCESS_TYPE_WORKER);
  EXPECT_FALSE(s_->InitStates());
}

TEST_F(StatesTest, RestartReasonsAndCounters) {
  s_->SetProcessType(ZORQStates::PROCESS_TYPE_MONITOR);
  ASSERT_TRUE(s_->InitStates());

  EXPECT_TRUE(s_->SetRestartReason(ZORQ_RESTART_REASON_CHANGE_THREAD_POOL));
  EXPECT_TRUE(s_->SetRestartReason(ZORQ_RESTART_REASON_CHANGE_THREAD_POOL));
  EXPECT_TRUE(s_->SetRestartReason(ZORQ_RESTART_REASON_OOM));
  zorq_state_file f = ReadFile();
  // The reason word holds just the latest call, OOM with value 1, while the counters add up: one
  // OOM in slot 0 and two thread pool changes in slot 2.
  EXPECT_EQ(f.restart_reason, 1u);
  EXPECT_EQ(f.restart_count[0], 1u);
  EXPECT_EQ(f.restart_count[2], 2u);

  EXPECT_TRUE(s_->SetRestartReason(ZORQ_RESTART_REASON_CHANGE_THREAD_POOL));
  // Reading the reason also resets it, so the second call finds none. The counters are untouched
  // by this.
  EXPECT_EQ(s_->GetAndClearRestartReason(), ZORQ_RESTART_REASON_CHANGE_THREAD_POOL);
  EXPECT_EQ(s_->GetAndClearRestartReason(), ZORQ_RESTART_REASON_NONE);

  // Values outside 1..4 clear the reason and count nothing.
  for (int bad : {0, 7}) {
    // A valid reason is stored first, so the zero read back below proves that the bad value
    // cleared it. Each of the two rounds also adds one to the IPC hang counter.
    ASSERT_TRUE(s_->SetRestartReason(ZORQ_RESTART_REASON_IPC_HANG));
    EXPECT_TRUE(s_->SetRestartReason(static_cast<ZORQ_RESTART_REASON>(bad)));
    EXPECT_EQ(ReadFile().restart_reason, 0u) << bad;
  }
  // A word no reason has, written by another process, is no reason (and is
  // read as a plain integer: the sanitizer build checks the enum load).
  for (uint32_t word : {0xFFFFFFFFu, 5u}) {
    int fd = open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // 144 is the byte offset of restart_reason in the file. The write goes past the instance, as
    // another process's would, and is seen through the mapping.
    ASSERT_EQ(pwrite(fd, &word, sizeof word, 144), (ssize_t)sizeof word);
    close(fd);
    EXPECT_EQ(s_->GetAndClearRestartReason(), ZORQ_RESTART_REASON_NONE) << word;
    EXPECT_EQ(ReadFile().restart_reason, 0u) << word;
  }
  zorq_restart_reason_count_t c;
  ASSERT_TRUE(s_->GetRestartReasonCount(c));
  // Totals over the whole test: one OOM, two IPC hangs from the loop, three thread pool changes
  // and no descriptor leak. The bad values and the foreign words added nothing.
  EXPECT_EQ(c.count[0], 1u);
  EXPECT_EQ(c.count[1], 2u);
  EXPECT_EQ(c.count[2], 3u);
  EXPECT_EQ(c.count[3], 0u);
}

TEST_F(StatesTest, UnmappedCallsFail) {
  zorq_restart_reason_count_t c;
  EXPECT_FALSE(s_->SetRestartReason(ZORQ_RESTART_REASON_OOM));
  EXPECT_EQ(s_->GetAndClearRestartReason(), ZORQ_RESTART_REASON_NONE);
  EXPECT_FALSE(s_->GetRestartReasonCount(c));
}

// The worker's caches write their counters into the file, and stop doing so
// once it is unmapped.
TEST_F(StatesTest, WorkerPublishesLiveCacheStatistics) {
  // The monitor runs first to create a zeroed file; the worker then maps that same file and fills
  // in its caches' numbers.
  s_->SetProcessType(ZORQStates::PROCESS_TYPE_MONITOR);
  ASSERT_TRUE(s_->InitStates());
  s_->DeinitStates();

  s_->SetProcessType(ZORQStates::PROCESS_TYPE_WORKER);
  ASSERT_TRUE(s_->InitStates());
  zorq_state_file f = ReadFile();
  // Capacities are published as soon as the worker maps the file, before any look-up or
  // configuration.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.cache[i].max, 100000u) << i;

  scancache_config_s cfg{7, 5, 6};
  scancache_cfg(&cfg);
  _zorq_file_attr_basic attr{};
  // The entry was never added, so this look-up counts as one query and one miss.
  scancache_get("vm", SCANCACHE_TYPE_AM_RT, "/a", &attr, nullptr, 0, nullptr, nullptr);
  f = ReadFile();
  EXPECT_EQ(f.cache[SCANCACHE_TYPE_AM].max, 5u);
  EXPECT_EQ(f.cache[SCANCACHE_TYPE_AM_S].max, 100000u);  // "AM-S" keeps its own capacity
  EXPECT_EQ(f.cache[SCANCACHE_TYPE_AM_RT].max, 6u);
  EXPECT_EQ(f.cache[SCANCACHE_TYPE_IM].max, 7u);
  EXPECT_EQ(f.cache[SCANCACHE_TYPE_AM_RT].query, 1u);
  EXPECT_EQ(f.cache[SCANCACHE_TYPE_AM_RT].miss, 1u);

  s_->DeinitStates();
  // This look-up happens with the file unmapped. The cache must no longer write through the old
  // mapping, and the count in the file stays at 1.
  scancache_get("vm", SCANCACHE_TYPE_AM_RT, "/a", &attr, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(ReadFile().cache[SCANCACHE_TYPE_AM_RT].query, 1u);
}

TEST_F(StatesTest, PrintToolShowsEveryBlockAndCounter) {
  s_->SetProcessType(ZORQStates::PROCESS_TYPE_MONITOR);
  ASSERT_TRUE(s_->InitStates());
  // Writes straight into the mapping; block 2 is the one printed as AM-RT below.
  s_->GetStateFile()->cache[2].hit = 42;
  ASSERT_TRUE(s_->SetRestartReason(ZORQ_RESTART_REASON_FD_LEAKS));
  s_->DeinitStates();

  s_->SetProcessType(ZORQStates::PROCESS_TYPE_PRINT);
  // The print role attaches with InitSharedMem and leaves the contents alone, so the values the
  // monitor stored are still there to print.
  ASSERT_TRUE(s_->InitSharedMem());
  ::testing::internal::CaptureStdout();
  s_->PrintStates();
  // The added newline lets the first printed line match too, as the search below ties each name to
  // the start of a line.
  std::string out = "\n" + ::testing::internal::GetCapturedStdout();
  for (const char *name : {"AM:\t max=0 ", "AM-S:\t", "AM-RT:\t", "IM:\t"})
    EXPECT_NE(out.find(std::string("\n") + name), std::string::npos) << name << "\n" << out;
  EXPECT_NE(out.find("AM-RT:\t max=0 \tsize=0 \tadd=0 \texpire=0 \tevict=0 \tcollision=0\n  \t query=0 \thit=42 \tmiss=0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Restart reason (4) count:\n\tOut of memory: 0\n\tIPC command hang: 0\n"
                     "\tChange thread pool mode: 0\n\tFD leaks: 1\n"),
            std::string::npos)
      << out;
}

// The monitor has no log thread: its lines go straight to its log file.
TEST_F(StatesTest, MonitorLinesGoToItsLogFile) {
  std::string log = dir_ + "/zd_am.log";
  // Allocated with strdup because the global is released with free below; it is then reset so that
  // no later test sees a dangling path.
  zorq_watchdog_log_path = strdup(log.c_str());
  s_->SetProcessType(ZORQStates::PROCESS_TYPE_MONITOR);
  ASSERT_TRUE(s_->InitStates());
  ASSERT_TRUE(s_->SetRestartReason(ZORQ_RESTART_REASON_OOM));
  free(zorq_watchdog_log_path);
  zorq_watchdog_log_path = nullptr;
  FILE *f = fopen(log.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof(buf), f)) text += buf;
  fclose(f);
  EXPECT_NE(text.find("[zd_am-M/2] | [DAEMON] Update restart count for OOM, count=1 [zorq_states:"), std::string::npos)
      << text;
  EXPECT_NE(text.find(":SetRestartReason] | zorq_states:"), std::string::npos) << text;
}

}  // namespace
