// The module face: its argument string, the pattern links, stop.
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "../common/option_pair_cases.h"
#include "cmd_fixture.h"

// Runs the command module through its operations table and its event entry. The argument tests
// call init, read the parsed timeout back and pair each init with a destroy. The link tests work
// in the current directory, where build_pattern_softlinks makes links to the entries of
// ../patterns, and compare its return value, the links on disk and the captured log. The last two
// tests stop the modules without a listener and send events that lack their payload. Paths are
// relative, so the working directory set before a test matters.
TEST(CmdModuleArgs, CustomIpcConnTimeout) {
  struct Case {
    std::string args;
    unsigned want;
  } cases[] = {
      {"custom_ipc_conn_timeout=120", 120},
      {"a=1,custom_ipc_conn_timeout=120", 120},
      {"custom_ipc_conn_timeout", 0},
      {"", 0},
      {"=5,custom_ipc_conn_timeout=9", 0},                           // a pair without key ends the parse
      {std::string(500, 'a') + "=1,custom_ipc_conn_timeout=77", 0},  // cut at 511
      {std::string(470, 'a') + "=1,custom_ipc_conn_timeout=77", 77},
      {std::string(482, 'a') + "=1,custom_ipc_conn_timeout=1234", 12},  // the value cut too
  };
  // 511 characters of the arguments survive. After 482 letters, "=1," and the 24 characters of the
  // key with its "=", 509 are used, so two digits of 1234 remain and the value is 12. After 500
  // letters the key itself is cut and the value stays 0.
  zorq_module_operations *ops = CmdHandlerTesting::Operations();
  for (const Case &c : cases) {
    void *h = ops->init(c.args.c_str());
    ASSERT_NE(h, nullptr);
    // The long strings differ near their end, so a failure prints them from position 460. The
    // arguments over 40 characters are all longer than that, which substr needs.
    EXPECT_EQ(CmdHandlerTesting::CustomIpcConnTimeout(), c.want) << c.args.substr(c.args.size() > 40 ? 460 : 0);
    ops->destroy(h);
  }
  // The last case left 12, so a 0 here also shows that the value does not carry over into the next
  // init.
  void *h = ops->init(nullptr);
  EXPECT_EQ(CmdHandlerTesting::CustomIpcConnTimeout(), 0u);
  ops->destroy(h);
  EXPECT_EQ(ops->module_id(), 0x132000u);
  EXPECT_EQ(ops->interested_event(), 0x132000u);
  EXPECT_EQ(ops->crash, nullptr);
}

TEST(CmdModuleArgs, SharedOptionPairRule) {
  zorq_module_operations *ops = CmdHandlerTesting::Operations();
  for (const OptionPairCase &c : kOptionPairCases) {
    // 120 differs from the default 0, so an applied pair can be told from an ignored one.
    std::string args = OptionPairArgs(c, "custom_ipc_conn_timeout=120");
    void *h = ops->init(args.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(CmdHandlerTesting::CustomIpcConnTimeout(), c.applies ? 120u : 0u) << args;
    ops->destroy(h);
  }
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class CmdModule : public CmdHandler {};

TEST_F(CmdModule, PatternLinks) {
  ASSERT_EQ(build_pattern_softlinks(), 0);  // no ../patterns: nothing to do
  ASSERT_EQ(mkdir("../patterns", 0700), 0);
  for (const char *p : {"p1", "p2", "p3"}) WriteFile(std::string("../patterns/") + p, p);
  // symlink() fails on a name that exists, so the pass has to remove this link before it can make
  // p1 anew.
  ASSERT_EQ(symlink("../patterns/gone", "p1"), 0);  // stale
  ASSERT_EQ(symlink("../elsewhere", "other"), 0);   // not ours
  WriteFile("plain", "x");
  LogCapture log;
  ASSERT_EQ(build_pattern_softlinks(), 0);
  char t[128];
  for (const char *p : {"p1", "p2", "p3"}) {
    ssize_t n = readlink(p, t, sizeof(t) - 1);
    ASSERT_GT(n, 0) << p;
    // readlink() writes no terminating NUL, so the text is built from the returned length.
    EXPECT_EQ(std::string(t, static_cast<size_t>(n)), std::string("../patterns/") + p);
  }
  EXPECT_TRUE(log.Has("remove existing symbolic link=./p1"));
  ssize_t n = readlink("other", t, sizeof(t) - 1);
  EXPECT_EQ(std::string(t, static_cast<size_t>(n > 0 ? n : 0)), "../elsewhere");
  EXPECT_EQ(ReadFile("plain"), "x");

  // A regular file in a pattern's place stays, and the pass ends with -1.
  ASSERT_EQ(unlink("p2"), 0);
  // The link p2 had to go first, or this write could pass through it into ../patterns/p2.
  WriteFile("p2", "mine");
  EXPECT_EQ(build_pattern_softlinks(), -1);
  EXPECT_EQ(ReadFile("p2"), "mine");
  EXPECT_TRUE(log.Has("newpath=./p2 symlink() failed, rc=-1"));
}

// What the engine would read through a link must be root's and written by
// no one else, in a directory that only root may write.
TEST_F(CmdModule, PatternLinksOnlyToRootsFilesInRootsDirectory) {
  ASSERT_EQ(mkdir("../patterns", 0755), 0);
  WriteFile("../patterns/mzq$sig.100", "good");
  // chmod sets the exact mode, whatever the umask left at creation.
  ASSERT_EQ(chmod("../patterns/mzq$sig.100", 0644), 0);
  struct Row {
    const char *name;
    // The ASSERT macros return from the lambda alone, so a failed setup is reported and the
    // remaining rows are still made.
    std::function<void(const std::string &)> make;
    bool root_only;  // needs root to give the file away
  };
  // Each row breaks one condition: write permission for the group (0664) or for others (0646), a
  // link even though its target is the accepted file, a directory, a FIFO, and a foreign owner.
  const Row refused[] = {
      {"mzq$sig.101",
       [](const std::string &p) {
         WriteFile(p, "x");
         ASSERT_EQ(chmod(p.c_str(), 0664), 0);
       },
       false},
      {"mzq$sig.102",
       [](const std::string &p) {
         WriteFile(p, "x");
         ASSERT_EQ(chmod(p.c_str(), 0646), 0);
       },
       false},
      {"mzq$sig.103", [](const std::string &p) { ASSERT_EQ(symlink("mzq$sig.100", p.c_str()), 0); }, false},
      {"mzq$sig.104", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, false},
      {"mzq$sig.105", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, false},
      {"mzq$sig.106",
       [](const std::string &p) {
         WriteFile(p, "");
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const Row &r : refused)
    if (!r.root_only || geteuid() == 0) r.make(std::string("../patterns/") + r.name);
  LogCapture log;
  // Refused entries do not fail the pass; a refused directory does, as the loop at the end expects
  // -1.
  EXPECT_EQ(build_pattern_softlinks(), 0);
  char t[128];
  EXPECT_GT(readlink("mzq$sig.100", t, sizeof t), 0);
  for (const Row &r : refused) {
    struct stat st;
    // lstat does not follow links, so a link left dangling would be found too.
    EXPECT_NE(lstat(r.name, &st), 0) << r.name;
    // Without root this file was not created, so there is no log line to look for.
    if (r.root_only && geteuid() != 0) continue;
    EXPECT_TRUE(log.Has(std::string("pattern link ./") + r.name + " not made: ../patterns/" + r.name +
                        " is no regular file of root's that only root may write"))
        << r.name;
  }

  // A patterns directory others may write: no link at all, and those of an
  // earlier pass are gone.
  for (mode_t m : {0775, 0757, 01777}) {
    // The trace prints the mode in decimal: 509 for 0775, 495 for 0757 and 1023 for 01777.
    SCOPED_TRACE(m);
    ASSERT_EQ(chmod("../patterns", m), 0);
    // Drops the message of the previous mode, which would satisfy the check below.
    log.Clear();
    EXPECT_EQ(build_pattern_softlinks(), -1);
    struct stat st;
    EXPECT_NE(lstat("mzq$sig.100", &st), 0);
    EXPECT_TRUE(log.Has("pattern links not made: ../patterns may be written by others than root"));
    // With the mode restored the pass makes the link again, so the next round starts with one to
    // remove.
    ASSERT_EQ(chmod("../patterns", 0755), 0);
    ASSERT_EQ(build_pattern_softlinks(), 0);
    ASSERT_EQ(lstat("mzq$sig.100", &st), 0);
  }
}

TEST_F(CmdModule, StopWithoutStateReady) {
  auto t0 = std::chrono::steady_clock::now();
  // No listener was started here, so the stop has nothing to wait for and must return within a
  // second.
  ModuleMgr::GetInstance()->StopAllModules();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST_F(CmdModule, EventTableLogsAndIgnores) {
  LogCapture log;
  for (uint32_t id : {0x132009u, 0x132006u, 0x132018u, 0x132011u, 0x132099u})
    EXPECT_EQ(zorq_send_no_payload(0x132000, 0x232000, id, 0, true), 0) << std::hex << id;
  // Rows with a payload size refuse a missing payload before their handler.
  EXPECT_TRUE(log.Has("Event 0x00132009 to module 0x00132000: payload of 0 bytes, 104 expected, refused"));
  // The send still returned 0 for the refused rows, so the refusal shows in the log alone.
  EXPECT_TRUE(log.Has("Event 0x00132006 to module 0x00132000: payload of 0 bytes, 1032 expected, refused"));
  EXPECT_TRUE(log.Has("Event 0x00132018 to module 0x00132000: payload of 0 bytes, 224 expected, refused"));
  // The absence of this line shows that the size check came before the handler.
  EXPECT_FALSE(log.Has("cmd_handler_module_receive_event() - scan vm result"));
  EXPECT_TRUE(log.Has("cmd_handler_module_receive_event() - get rtim report event"));
  EXPECT_EQ(zorq_send_no_payload(0x132000, 0x100400, 0x13200E, 0, true), 0);
  EXPECT_TRUE(log.Has("cmd_handler_module_receive_event() - reload all config: doing"));
  // The reload meets a missing configuration and still runs to its "done" line.
  EXPECT_TRUE(log.Has("[AMCMDIPC] could not load global config"));
  EXPECT_TRUE(log.Has("cmd_handler_module_receive_event() - reload all config: done"));
}
