// The event socket client on the wire, through the python listener written
// from the header table: types, sockets, VM ids, seq, connecting, resends,
// the queue of events the agent could not take, and the peer check.
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <functional>

#include "evt_fixture.h"

namespace {

ZdAm_VmId kVm = "vm-7";

class EvtSock : public EvtHandler {};

TEST_F(EvtSock, SendFunctionsAsTheTableSays) {
  StartPy();
  ZdaPluginAm::CSqlAmEvent am;
  am.SetMalwareName("X");
  ZdaPluginAm::CSqlMolvaneEvent bm;
  ZdaPluginAm::CAmObject im;
  const char data[] = {1, 2, 3};
  struct Row {
    std::function<int()> send;
    long type;
    const char *socket;
    const char *vm;  // nullptr: none (is_global)
    std::string body;  // "*": any non-empty
  };
  std::vector<Row> rows = {
      {[] { return zdam_agentEvent(&kVm, "9001|1|0", "am"); }, 1, "am", "vm-7", "9001|1|0"},
      {[] { return zdam_agentEvent(&kVm, "x", "other"); }, 1, "am", "vm-7", "x"},
      {[] { return zdam_agentSysEvent("9013|s|t"); }, 1, "am", nullptr, "9013|s|t"},
      {[&] { return zdam_amEvent(&kVm, am); }, 2, "am", "vm-7", "*"},
      {[&] { return zdam_imEvents(&kVm, im); }, 3, "am", "vm-7", "*"},
      {[] { return zdam_im_scan_complete(&kVm); }, 4, "am", "vm-7", ""},
      {[&] { return zdam_acEvent(&kVm, data, 3); }, 7, "ac", "vm-7", std::string(data, 3)},
      {[] { return zdam_ac_scan_complete(&kVm); }, 8, "ac", "vm-7", ""},
      {[&] { return zdam_rtimEvent(&kVm, data, 3); }, 15, "am", "vm-7", std::string(data, 3)},
      {[&] { return zdam_bmEvent(&kVm, bm); }, 17, "am", "vm-7", "*"},
      {[&] { return zdam_imEvent2(&kVm, 20, data, 2); }, 20, "am", "vm-7", std::string(data, 2)},
      {[] { return zdam_suspiciousEvent(&kVm, "{}"); }, 22, "am", "vm-7", "{}"},
      {[] { return zdam_ac_inv_report(nullptr, 5, nullptr, 0); }, 5, "am", nullptr, ""},
  };
  for (Row &r : rows) EXPECT_GT(r.send(), 0) << r.type;
  std::vector<WireEvent> w = WaitWire(rows.size());
  ASSERT_EQ(w.size(), rows.size());
  // One counter for both sockets: in send order, each one higher.
  std::sort(w.begin(), w.end(), [](const WireEvent &a, const WireEvent &b) { return a.seq < b.seq; });
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].type);
    const WireEvent &e = w[i];
    EXPECT_EQ(e.seq, w[0].seq + static_cast<long>(i));
    EXPECT_EQ(e.version, 1);
    EXPECT_EQ(e.type, rows[i].type);
    EXPECT_EQ(e.socket, rows[i].socket);
    std::string want_vm(48, '\0');
    if (rows[i].vm) memcpy(&want_vm[0], rows[i].vm, strlen(rows[i].vm));
    EXPECT_EQ(e.vm, want_vm);
    EXPECT_EQ(e.flags, rows[i].vm ? 0 : 0x80000000L);
    EXPECT_EQ(e.length, static_cast<long>(e.body.size()));
    EXPECT_EQ(e.bytes, 68 + e.length);  // a header-only event is 68 bytes
    if (rows[i].body == "*")
      EXPECT_EQ(e.body.substr(0, 1), "<");
    else
      EXPECT_EQ(e.body, rows[i].body);
  }
}

TEST_F(EvtSock, NoListenerFailsAtOnceAndEveryTimeAgain) {
  LogCapture log;
  struct Place {
    const char *what;
    std::function<void()> make;
  };
  std::string path = root_ + "/event_socket_am";
  std::vector<Place> places = {
      {"missing", [] {}},
      {"regular file", [&] { WriteFile(path, "x", 0600); }},
      {"dead socket",
       [&] {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un a = {};
         a.sun_family = AF_UNIX;
         snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
         close(fd);
       }},
  };
  for (Place &p : places) {
    SCOPED_TRACE(p.what);
    unlink(path.c_str());
    p.make();
    log.Clear();
    EXPECT_LE(zdam_agentSysEvent("a"), 0);
    EXPECT_LE(zdam_agentSysEvent("b"), 0);
    EXPECT_EQ(log.Count("amsocket connect failed errno="), 2u) << log.Text();
    EXPECT_EQ(log.Count("Could not send event - event_code: 1"), 2u);
    EXPECT_FALSE(log.Has("retry connect"));
  }
}

TEST_F(EvtSock, NoBodyWithALengthIsRefused) {
  LogCapture log;
  StartPy();
  EXPECT_EQ(zdam_rtimEvent(&kVm, nullptr, 5), -1);
  EXPECT_TRUE(log.Has("no body but length 5, nothing sent"));
  EXPECT_EQ(EvtSockTesting::Queued("am"), 0u);
  ASSERT_GT(zdam_rtimEvent(&kVm, nullptr, 0), 0);  // a header alone is fine
  std::vector<WireEvent> w = WaitWire(1);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].bytes, 68);
}

TEST_F(EvtSock, FullBacklogIsRetriedThenGivenUp) {
  LogCapture log;
  StartPy({"--full"});
  EXPECT_LE(zdam_agentSysEvent("a"), 0);
  EXPECT_TRUE(log.Has("[AMEVENTIPC] retry connect to amsocket 1 seconds left") ||
              log.Has("[AMEVENTIPC] retry connect to amsocket 0 seconds left"))
      << log.Text();
  EXPECT_TRUE(log.Has("[AMEVENTIPC] amsocket connect failed errno=11"));
}

TEST_F(EvtSock, ClosedAgentGetsTheEventAnewWithAHigherSeq) {
  LogCapture log;
  StartPy({"--close-after", "1"});
  ASSERT_GT(zdam_agentSysEvent("first"), 0);
  ASSERT_EQ(WaitWire(1).size(), 1u);
  // The listener closed the connection; the next write fails and the
  // event goes again on a new one.
  ASSERT_TRUE(WaitUntil([&] {
    int fd = -1;
    {
      // Our cached descriptor sees the peer gone.
      fd = zdam_evt_connect("am");
    }
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }));
  ASSERT_GT(zdam_agentSysEvent("second"), 0);
  std::vector<WireEvent> w = WaitWire(2);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].body, "second");
  EXPECT_EQ(w[1].seq, w[0].seq + 2);  // the failed try took one
  EXPECT_TRUE(log.Has("evt_sync() write evt_hdr failed") || log.Has("evt_sync() write evt_body failed"))
      << log.Text();
}

TEST_F(EvtSock, QueuedEventsGoFirstInOrderOnce) {
  LogCapture log;
  for (const char *t : {"q1", "q2", "q3"}) EXPECT_LE(zdam_agentSysEvent(t), 0);
  EXPECT_EQ(EvtSockTesting::Queued("am"), 3u);
  // The listener's tick reports a failed try once, whatever the tries.
  zdam_evt_drain_tick();
  usleep(1100 * 1000);
  zdam_evt_drain_tick();
  EXPECT_EQ(log.Count("queued events not sent"), 1u) << log.Text();
  StartPy();
  ASSERT_GT(zdam_acEvent(&kVm, "ac1", 3), 0);  // the other socket's queue is empty
  ASSERT_GT(zdam_agentSysEvent("new"), 0);
  std::vector<WireEvent> w = WaitWire(5);
  std::vector<std::string> am;
  for (const WireEvent &e : w)
    if (e.socket == "am") am.push_back(e.body);
  EXPECT_EQ(am, (std::vector<std::string>{"q1", "q2", "q3", "new"}));
  EXPECT_EQ(EvtSockTesting::Queued("am"), 0u);
}

TEST_F(EvtSock, TickDrainsWithoutANewEvent) {
  EXPECT_LE(zdam_acEvent(&kVm, "x", 1), 0);
  StartPy();
  zdam_evt_drain_tick();
  std::vector<WireEvent> w = WaitWire(1);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].socket, "ac");
  EXPECT_EQ(w[0].body, "x");
}

TEST_F(EvtSock, FullQueueDropsAndCountsAtDestroy) {
  LogCapture log;
  EvtSockTesting::SetQueueBounds(2, 0);
  for (int i = 0; i < 4; ++i) EXPECT_LE(zdam_agentSysEvent("e"), 0);
  EXPECT_EQ(EvtSockTesting::Queued("am"), 2u);
  EXPECT_EQ(log.Count("[AMEVENTIPC] event queue of am full"), 2u);
  EvtSockTesting::SetQueueBounds(10, 5);  // bytes bound too
  EXPECT_LE(zdam_agentSysEvent("123456"), 0);
  EXPECT_EQ(log.Count("[AMEVENTIPC] event queue of am full"), 3u);
  zdam_evt_destroy();
  EXPECT_TRUE(log.Has("[AMEVENTIPC] 5 events never sent (3 dropped, 2 still queued)")) << log.Text();
  EXPECT_EQ(EvtSockTesting::Queued("am"), 0u);
}

TEST_F(EvtSock, PeerOfAnotherUidIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  struct passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  LogCapture log;
  std::string path = root_ + "/event_socket_am";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The credentials a peer sees are those of listen().
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || setresuid(nobody->pw_uid, nobody->pw_uid, 0) != 0 ||
        listen(fd, 4) != 0)
      _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_LE(zdam_agentSysEvent("secret"), 0);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(log.Has("[AMEVENTIPC] amsocket peer uid=" + std::to_string(nobody->pw_uid))) << log.Text();
  EXPECT_TRUE(log.Has("Could not send event"));
}

}  // namespace
