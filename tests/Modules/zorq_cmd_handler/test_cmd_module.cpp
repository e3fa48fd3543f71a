// The module face: its argument string, the pattern links, stop.
#include <chrono>

#include "../common/option_pair_cases.h"
#include "cmd_fixture.h"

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
  zorq_module_operations *ops = CmdHandlerTesting::Operations();
  for (const Case &c : cases) {
    void *h = ops->init(c.args.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(CmdHandlerTesting::CustomIpcConnTimeout(), c.want) << c.args.substr(c.args.size() > 40 ? 460 : 0);
    ops->destroy(h);
  }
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
    std::string args = OptionPairArgs(c, "custom_ipc_conn_timeout=120");
    void *h = ops->init(args.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(CmdHandlerTesting::CustomIpcConnTimeout(), c.applies ? 120u : 0u) << args;
    ops->destroy(h);
  }
}

class CmdModule : public CmdHandler {};

TEST_F(CmdModule, PatternLinks) {
  ASSERT_EQ(build_pattern_softlinks(), 0);  // no ../patterns: nothing to do
  ASSERT_EQ(mkdir("../patterns", 0700), 0);
  for (const char *p : {"p1", "p2", "p3"}) WriteFile(std::string("../patterns/") + p, p);
  ASSERT_EQ(symlink("../patterns/gone", "p1"), 0);  // stale
  ASSERT_EQ(symlink("../elsewhere", "other"), 0);   // not ours
  WriteFile("plain", "x");
  LogCapture log;
  ASSERT_EQ(build_pattern_softlinks(), 0);
  char t[128];
  for (const char *p : {"p1", "p2", "p3"}) {
    ssize_t n = readlink(p, t, sizeof(t) - 1);
    ASSERT_GT(n, 0) << p;
    EXPECT_EQ(std::string(t, static_cast<size_t>(n)), std::string("../patterns/") + p);
  }
  EXPECT_TRUE(log.Has("remove existing symbolic link=./p1"));
  ssize_t n = readlink("other", t, sizeof(t) - 1);
  EXPECT_EQ(std::string(t, static_cast<size_t>(n > 0 ? n : 0)), "../elsewhere");
  EXPECT_EQ(ReadFile("plain"), "x");

  // A regular file in a pattern's place stays, and the pass ends with -1.
  ASSERT_EQ(unlink("p2"), 0);
  WriteFile("p2", "mine");
  EXPECT_EQ(build_pattern_softlinks(), -1);
  EXPECT_EQ(ReadFile("p2"), "mine");
  EXPECT_TRUE(log.Has("newpath=./p2 symlink() failed, rc=-1"));
}

TEST_F(CmdModule, StopWithoutStateReady) {
  auto t0 = std::chrono::steady_clock::now();
  ModuleMgr::GetInstance()->StopAllModules();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST_F(CmdModule, EventTableLogsAndIgnores) {
  LogCapture log;
  for (uint32_t id : {0x132009u, 0x132006u, 0x132018u, 0x132011u, 0x132099u})
    EXPECT_EQ(zorq_send_no_payload(0x132000, 0x232000, id, 0, true), 0) << std::hex << id;
  // Rows with a payload size refuse a missing payload before their handler.
  EXPECT_TRUE(log.Has("Event 0x00132009 to module 0x00132000: payload of 0 bytes, 104 expected, refused"));
  EXPECT_TRUE(log.Has("Event 0x00132006 to module 0x00132000: payload of 0 bytes, 1032 expected, refused"));
  EXPECT_TRUE(log.Has("Event 0x00132018 to module 0x00132000: payload of 0 bytes, 224 expected, refused"));
  EXPECT_FALSE(log.Has("cmd_handler_module_receive_event() - scan vm result"));
  EXPECT_TRUE(log.Has("cmd_handler_module_receive_event() - get rtim report event"));
  EXPECT_EQ(zorq_send_no_payload(0x132000, 0x100400, 0x13200E, 0, true), 0);
  EXPECT_TRUE(log.Has("cmd_handler_module_receive_event() - reload all config: doing"));
  EXPECT_TRUE(log.Has("[AMCMDIPC] could not load global config"));
  EXPECT_TRUE(log.Has("cmd_handler_module_receive_event() - reload all config: done"));
}
