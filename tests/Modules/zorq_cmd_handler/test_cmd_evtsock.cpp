// The event socket client on the wire, through the python listener written
// from the header table: types, sockets, VM ids, seq, connecting, resends,
// the queue of events the agent could not take, and the peer check.
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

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
    const char *vm;    // nullptr: none (is_global)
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
    EvtSockTesting::Reset();
    zdam_evt_start();
    unlink(path.c_str());
    p.make();
    log.Clear();
    EXPECT_LE(zdam_agentSysEvent("a"), 0);
    // The next event waits behind the first and has the queue's thread try
    // again at once.
    EXPECT_LE(zdam_agentSysEvent("b"), 0);
    ASSERT_TRUE(WaitUntil([] { return EvtSockTesting::DrainTries() >= 1; }));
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

TEST_F(EvtSock, ClosedAgentGetsTheEventAnewWithoutAGap) {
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
  EXPECT_EQ(w[1].seq, w[0].seq + 1);  // numbered once written whole: the agent sees no gap
  EXPECT_TRUE(log.Has("evt_sync() write evt_hdr failed") || log.Has("evt_sync() write evt_body failed")) << log.Text();
}

TEST_F(EvtSock, QueuedEventsGoFirstInOrderOnce) {
  LogCapture log;
  for (const char *t : {"q1", "q2", "q3"}) EXPECT_LE(zdam_agentSysEvent(t), 0);
  EXPECT_EQ(EvtSockTesting::Queued("am"), 3u);
  // The queue's thread retries every second and reports a failing drain
  // once, not every try.
  ASSERT_TRUE(WaitUntil([] { return EvtSockTesting::DrainTries() >= 3; }));
  EXPECT_EQ(log.Count("queued events not sent"), 1u) << log.Text();
  EXPECT_EQ(log.Count("amsocket connect failed"), 2u) << log.Text();  // the first send, and the first try
  StartPy();
  ASSERT_GT(zdam_acEvent(&kVm, "ac1", 3), 0);  // the other socket's queue is empty
  // A new event waits behind the queued ones, and the queue's thread sends
  // it after them.
  EXPECT_LE(zdam_agentSysEvent("new"), 0);
  std::vector<WireEvent> w = WaitWire(5);
  std::vector<std::string> am;
  for (const WireEvent &e : w)
    if (e.socket == "am") am.push_back(e.body);
  EXPECT_EQ(am, (std::vector<std::string>{"q1", "q2", "q3", "new"}));
  ASSERT_TRUE(WaitUntil([] { return EvtSockTesting::Queued("am") == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return log.Has("[AMEVENTIPC] 4 queued events written to the agent's socket"); }))
      << log.Text();
}

TEST_F(EvtSock, QueueThreadSendsWithoutANewEvent) {
  EXPECT_LE(zdam_acEvent(&kVm, "x", 1), 0);
  StartPy();
  std::vector<WireEvent> w = WaitWire(1);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].socket, "ac");
  EXPECT_EQ(w[0].body, "x");
}

// A full queue keeps the state notices: a notice takes the place of the
// oldest other event; another event finds no room and is dropped.
TEST_F(EvtSock, FullQueueKeepsTheNoticesAndCountsWhatWasDropped) {
  LogCapture log;
  zdam_evt_stop();  // nothing is taken out of the queue meanwhile
  EvtSockTesting::SetQueueBounds(3, 0);
  std::vector<std::function<int()>> steps = {
      [] { return zdam_agentEvent(&kVm, "9001|1|0", "am"); },  // [N1]
      [] { return zdam_rtimEvent(&kVm, "D1", 2); },            // [N1 D1]
      [] { return zdam_imEvent2(&kVm, 20, "D2", 2); },         // [N1 D1 D2]
      [] { return zdam_rtimEvent(&kVm, "D3", 2); },            // full: D3 dropped
      [] { return zdam_agentEvent(&kVm, "9002|1|0", "am"); },  // D1 makes room
      [] { return zdam_im_scan_complete(&kVm); },              // D2 makes room
  };
  for (auto &send : steps) EXPECT_LE(send(), 0);
  EXPECT_EQ(EvtSockTesting::Queued("am"), 3u);
  EXPECT_EQ(EvtSockTesting::Dropped(), 3u);
  // One line a second at most, counting what it leaves out.
  EXPECT_TRUE(log.Has("[AMEVENTIPC] event queue of am full (3 events, ")) << log.Text();
  EXPECT_TRUE(log.Has("event_code: 15, uuid: vm-7 dropped (1 dropped, 1 since the last line)")) << log.Text();
  EvtSockTesting::SetQueueBounds(10, 5);  // bytes bound too
  EXPECT_LE(zdam_acEvent(&kVm, "123456", 6), 0);
  EXPECT_EQ(EvtSockTesting::Dropped(), 4u);
  zdam_evt_start();
  StartPy();
  std::vector<WireEvent> w = WaitWire(3);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].body, "9001|1|0");
  EXPECT_EQ(w[1].body, "9002|1|0");
  EXPECT_EQ(w[2].type, 4);
  zdam_evt_destroy();
  EXPECT_TRUE(log.Has("[AMEVENTIPC] 4 events never sent (4 dropped, 0 still queued)")) << log.Text();
  EXPECT_EQ(EvtSockTesting::Queued("am"), 0u);
}

// No agent: what waits for it is no failure, what finds no room is; once
// the drops stop, their total is written while the module runs on.
TEST_F(EvtSock, QueuedIsNoFailureAndABurstOfDropsIsSummedUp) {
  LogCapture log;
  EvtSockTesting::SetQueueBounds(3, 0);
  std::vector<int> rc;
  for (int i = 0; i < 10; ++i) rc.push_back(zdam_rtimEvent(&kVm, "D", 1));
  EXPECT_EQ(rc, (std::vector<int>{0, 0, 0, -1, -1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(log.Count(" dropped (1 dropped, 1 since the last line)"), 1u) << log.Text();
  ASSERT_TRUE(WaitUntil([&] {
    return log.Has("[AMEVENTIPC] 7 events dropped in a burst (7 dropped, 6 since the last line)");
  })) << log.Text();
  EXPECT_EQ(EvtSockTesting::Queued("am"), 3u);
  // A later burst is summed up on its own.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(zdam_rtimEvent(&kVm, "E", 1), -1);
  ASSERT_TRUE(WaitUntil([&] { return log.Has("[AMEVENTIPC] 3 events dropped in a burst (10 dropped, "); }))
      << log.Text();
  // Queued while the module stops: abandoned, so a failure.
  zdam_evt_stop();
  EvtSockTesting::SetQueueBounds(10, 0);
  EXPECT_EQ(zdam_rtimEvent(&kVm, "F", 1), -1);
}

// Neither a sender nor the queue's thread waits on an agent that takes
// nothing once the module stops. The send time-out is longer than any wait
// here: only the stop can end the write.
TEST_F(EvtSock, StopAbandonsWritesTheAgentDoesNotRead) {
  LogCapture log;
  EvtSockTesting::SetTimeoutMs(600000);
  StartAgent({"--never-read"});
  std::string big(8 << 20, 'b');  // more than the socket takes
  std::atomic<bool> sender_done{false};
  std::atomic<int> sender_rc{1};
  std::thread sender([&] {
    sender_rc = zdam_rtimEvent(&kVm, big.data(), static_cast<int>(big.size()));
    sender_done = true;
  });
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFile(out_ + "/agent.err").find("am connection accepted") != std::string::npos; }));
  // Behind the waiting write, these wait in the queue.
  std::string mib(1 << 20, 'q');
  for (int i = 0; i < 3; ++i) EXPECT_LE(zdam_rtimEvent(&kVm, mib.data(), static_cast<int>(mib.size())), 0);
  EXPECT_EQ(EvtSockTesting::Queued("am"), 3u);
  ASSERT_FALSE(sender_done.load()) << log.Text();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    zdam_evt_stop();
    stopped = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return stopped && sender_done; })) << log.Text();
  stopper.join();
  sender.join();
  EXPECT_LE(sender_rc.load(), 0);
  EXPECT_TRUE(log.Has("[AMEVENTIPC] sending of 3 queued events abandoned at stop")) << log.Text();
  // The big one did not fit the queue when it came back.
  EXPECT_TRUE(log.Has("[AMEVENTIPC] 4 events never sent (1 dropped, 3 still queued)")) << log.Text();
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
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        setresuid(nobody->pw_uid, nobody->pw_uid, 0) != 0 || listen(fd, 4) != 0)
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
