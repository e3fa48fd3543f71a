// Status commands and the command-thread watchdog: connections held in a
// blocked command, an injected monotonic clock.
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <future>

#include "cmd_fixture.h"
#include "zorq_cmd_convert.h"
#include "zorq_dispatch.h"

#include <wx/mstream.h>

namespace {

// Runs status commands against fake modules and checks the events they cause, the text they return
// and the verdict on slow command threads. The thread tests send a request over a Unix socket,
// leave its command waiting in a fake module, move g_now and then ask for the check through an
// event. The other tests call do_rq directly, with no listener. g_now counts nanoseconds, is
// shared by the tests of the process and is not set back between them, so a test adds to it and
// does not count on a start value.
std::atomic<uint64_t> g_now{1000000000ull};
uint64_t FakeClock() { return g_now.load(); }

// Returns a connected descriptor that the caller closes, or -1 when the connection fails. A path
// longer than sun_path is cut by snprintf and still terminated.
int Connect(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 ? fd : -1;
}

// Header and body leave in one send call, and no answer is read, so the command may stay blocked
// behind it. MSG_NOSIGNAL turns a closed peer into a failed assertion here; without it SIGPIPE
// would end the whole test process. A failed ASSERT_EQ returns from this helper only, not from the
// calling test.
void Send(int fd, int code, const std::string &body = "") {
  ZdAmRqHdr h = {};
  h.code = code;
  h.data_len = static_cast<uint32_t>(body.size());
  std::string all(reinterpret_cast<const char *>(&h), sizeof(h));
  all += body;
  ASSERT_EQ(send(fd, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
}

// Asks the command handler module for its verdict on the running commands. The verdict comes back
// in the caller's four-byte result buffer, and the return code of HandleEvent goes separately to
// rc_out, so a test can tell "nothing is over time" from "the check failed".
int32_t CheckThreads(int *rc_out) {
  _zorq_event *ev = zorq_event_alloc(0);
  ev->dest_id = 0x132000;
  ev->event_id = 0x132013;
  // The buffer starts as zero, so memcpy below reads a defined value even when the handler writes
  // nothing.
  ev->result = calloc(1, 4);
  ev->result_size = 4;
  int rc = ModuleMgr::GetInstance()->HandleEvent(ev, nullptr, nullptr);
  int32_t v;
  memcpy(&v, ev->result, 4);
  free(ev->result);
  // The buffer belongs to this function and is already freed, so the event must not carry its
  // pointer into the release.
  ev->result = nullptr;
  ev->result_size = 0;
  zorq_event_release(ev);
  *rc_out = rc;
  return v;
}

class CmdStatus : public CmdHandler {
 protected:
  std::string Args() const override { return "custom_ipc_conn_timeout=1"; }
  void SetUp() override {
    ASSERT_TRUE(hang_.Register());
    ASSERT_TRUE(rcscan_.Register());
    ASSERT_TRUE(khook_.Register());
    ASSERT_TRUE(scanctrl_.Register());
    CmdHandler::SetUp();
    // Set before a test starts its listener, so that the start of a command and the later check
    // read the same clock.
    CmdHandlerTesting::SetMonotonicClock(FakeClock);
    // The time-out comes from the argument once a global configuration is converted.
    std::string doc = "<AmGlobalConfig><XeloSetting feldmarkServers=\"s\"/></AmGlobalConfig>";
    ASSERT_EQ(cmd_set_global_config(doc.data(), doc.size(), nullptr), 0);
    ASSERT_EQ(zorq_ipc_conn_timeout_get(), 1);
  }
  void TearDown() override {
    // Opens the gate before the base class tears down, because a command thread may still be
    // waiting in a blocked handler. A promise takes its value once, which fits the single TearDown
    // of a fixture.
    release_.set_value();
    CmdHandler::TearDown();
    CmdHandlerTesting::SetMonotonicClock(nullptr);
  }
  // Makes the module's handler for this event wait until TearDown sets release_. get_future may be
  // called once for a promise, so a test can call Block once; a second call would throw. The
  // lambda holds its own copy of the shared future.
  void Block(FakeModule &m, uint32_t event) {
    std::shared_future<void> gate = release_.get_future().share();
    m.On(event, [gate](_zorq_event *, void **, size_t *) {
      gate.wait();
      return 0;
    });
  }
  FakeModule hang_{0x600400}, rcscan_{0x54B000}, khook_{0x332000}, scanctrl_{0x47D000};
  std::promise<void> release_;
};

}  // namespace

TEST_F(CmdStatus, WatchdogForcesRestartOnlyForUnexemptCodes) {
  StartListener();
  Block(hang_, 0x600401);
  int fd = Connect(Socket());
  ASSERT_GE(fd, 0);
  Send(fd, 39);
  // The command runs on another thread. Moving the clock before the command is listed could give
  // it the later start time, and it would then never look old.
  ASSERT_TRUE(WaitUntil([] {
    auto m = cmd_handler_active_threads();
    return m.size() == 1 && m.begin()->second.code == 39;
  }));
  int rc = 0;
  EXPECT_EQ(CheckThreads(&rc), 0);  // not over the time-out yet
  EXPECT_EQ(rc, 0);
  // Two seconds against a time-out of 1, so the same command that gave 0 above now gives 1.
  g_now += 2000000000ull;
  LogCapture log;
  EXPECT_EQ(CheckThreads(&rc), 1);
  EXPECT_TRUE(log.Has("[CmdHandler] Forced to restart ZORQ since one of IPC thread is over timeout."));
  EXPECT_TRUE(log.Has("code=39"));
  // A clock set back counts nothing.
  g_now = 1;
  // The start time is now later than the clock. A plain unsigned difference would wrap to a huge
  // age and ask for a restart; the expected answer is 0.
  EXPECT_EQ(CheckThreads(&rc), 0);
  close(fd);
}

// Code 18 waits in its module for five seconds, well past the time-out of 1, and the check still
// answers 0, where code 39 gave 1 after two seconds.
TEST_F(CmdStatus, RecommendationScanIsExempt) {
  StartListener();
  Block(rcscan_, 0x54B001);
  int fd = Connect(Socket());
  Send(fd, 18, "request");
  ASSERT_TRUE(WaitUntil([] {
    auto m = cmd_handler_active_threads();
    return m.size() == 1 && m.begin()->second.code == 18;
  }));
  g_now += 5000000000ull;
  int rc = 0;
  EXPECT_EQ(CheckThreads(&rc), 0);
  close(fd);
}

// Two bytes cannot hold the 32-bit verdict, so the handler must refuse with -1 and not write past
// the buffer.
TEST_F(CmdStatus, ThreadCheckWithoutResultBuffer) {
  _zorq_event *ev = zorq_event_alloc(0);
  ev->dest_id = 0x132000;
  ev->event_id = 0x132013;
  ev->result = calloc(1, 2);
  ev->result_size = 2;
  EXPECT_EQ(ModuleMgr::GetInstance()->HandleEvent(ev, nullptr, nullptr), -1);
  free(ev->result);
  ev->result = nullptr;
  ev->result_size = 0;
  zorq_event_release(ev);
}

// Codes 36, 37 and 38 each turn a path in the request body into one event for a module. The same
// header is then sent with no body, to show that a missing path is refused.
TEST_F(CmdStatus, TopNAndScheduleCheck) {
  struct Case {
    int code;
    FakeModule *dest;
    uint32_t event;
  } cases[] = {{36, &scanctrl_, 0x47D00E}, {37, &khook_, 0x33200A}, {38, &khook_, 0x33200B}};
  for (const Case &c : cases) {
    ZdAmRqHdr h = {};
    h.code = c.code;
    std::string body = "/tmp/out";  // not NUL-terminated in the request
    h.data_len = static_cast<uint32_t>(body.size());
    EXPECT_EQ(do_rq(&h, &body[0], body.size(), nullptr, nullptr, nullptr), 0) << c.code;
    auto ev = c.dest->Events(c.event);
    ASSERT_EQ(ev.size(), 1u) << c.code;
    // The payload is nine bytes: the eight characters of the path and a terminator that the
    // handler adds, since data_len covers the eight characters alone.
    EXPECT_EQ(ev[0].payload, std::string("/tmp/out", 9));
    EXPECT_EQ(ev[0].src, 0x132000u);
    h.data_len = 0;
    EXPECT_EQ(do_rq(&h, nullptr, 0, nullptr, nullptr, nullptr), -1) << c.code;
    // The count is still 1 from the first call, so the refused request sent no event.
    EXPECT_EQ(c.dest->Events(c.event).size(), 1u) << c.code;
  }
  // Code 23 needs neither a body nor an output stream, and its event goes to the dispatcher.
  ZdAmRqHdr h = {};
  h.code = 23;
  EXPECT_EQ(do_rq(&h, nullptr, 0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(dispatcher_.Events(0x119011).size(), 1u);
}

namespace {

// Sends code 7 for a fixed VM id and returns what was written to the stream, or an empty string
// when nothing was. The answer is decided by the handler a test has put on dispatcher_ before the
// call.
std::string Status(uint32_t word7, bool answer, int *rc) {
  ZdAmRqHdr h = {};
  h.code = 7;
  snprintf(h.vm_id, sizeof(h.vm_id), "%s", "0000-0000-0000");
  wxMemoryOutputStream out;
  (void)word7;
  (void)answer;
  *rc = do_rq(&h, nullptr, 0, &out, nullptr, nullptr);
  std::string text(out.GetLength(), '\0');
  if (!text.empty()) out.CopyTo(&text[0], text.size());
  return text;
}

}  // namespace

TEST_F(CmdStatus, VmStatusDefaultsAndDriverReason) {
  int rc = 0;
  // Nobody answers: the initial words, converted.
  EXPECT_EQ(Status(0, false, &rc),
            "<AmStatus flag=\"false\" scanStatus=\"4\" scanType=\"2\" imScanStatus=\"4\" imScanType=\"0\" "
            "rcScanStatus=\"5\" sapAdapterOutOfDate=\"false\" driverOfflineReason=\"0\" driverFallback=\"false\"/>");
  EXPECT_EQ(rc, 0);
  auto sent = dispatcher_.Events(0x119009);
  ASSERT_EQ(sent.size(), 1u);
  // Fourteen characters and the terminator make the 15 bytes of the payload.
  EXPECT_EQ(sent[0].payload, std::string("0000-0000-0000", 15));
  struct Case {
    uint32_t word;
    int want;
  } cases[] = {{0, 0}, {1, 1}, {2, 7}, {10, 15}, {11, 1}};
  // The word is translated, not copied: 2 and 10 come out five higher, as 7 and 15, 0 and 1 stay
  // as they are, and 11 comes out as 1.
  for (const Case &c : cases) {
    uint32_t w = c.word;
    // The handler fills word 7 of the result that came with the event and leaves the other words
    // as the sender set them. Each round installs a handler with its own copy of the word.
    dispatcher_.On(0x119009, [w](_zorq_event *ev, void **, size_t *) {
      auto *r = static_cast<EventDispatchResult *>(ev->result);
      static_cast<EventDispatchResultQueryVM *>(r->data)->word[7] = w;
      return 0;
    });
    std::string xml = Status(0, true, &rc);
    EXPECT_NE(xml.find("driverOfflineReason=\"" + std::to_string(c.want) + "\""), std::string::npos) << w << xml;
  }
  // A result of another type is never read.
  dispatcher_.On(0x119009, [](_zorq_event *ev, void **, size_t *) {
    static_cast<EventDispatchResult *>(ev->result)->type = 6;
    return 0;
  });
  // A wrong type differs from no answer: no answer gives the default document and 0, a wrong type
  // gives no text and -1.
  EXPECT_EQ(Status(0, true, &rc), "");
  EXPECT_EQ(rc, -1);
}
