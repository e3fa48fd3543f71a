// The command socket and its requests, through a client written from the
// wire tables (wire_client.py) and raw sockets.
#include <errno.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <dlfcn.h>
#include <atomic>
#include <future>

#include "cmd_fixture.h"

namespace {
// Above 0: so many of the next thread starts fail, as at the system's limit.
std::atomic<int> g_fail_thread_starts{0};
}  // namespace

// Stands in front of the C library's thread start for this process.
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
  using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (g_fail_thread_starts.load() > 0 && g_fail_thread_starts.fetch_sub(1) > 0) return EAGAIN;
  return real(thread, attr, start, arg);
}

namespace {

int Connect(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendRequest(int fd, int code, const std::string &body, const char *vm = "0000-0000-0000") {
  ZdAmRqHdr h = {};
  h.version = 1;
  h.seq = 77;
  h.code = code;
  snprintf(h.vm_id, sizeof(h.vm_id), "%s", vm);
  h.data_len = static_cast<uint32_t>(body.size());
  std::string all(reinterpret_cast<const char *>(&h), sizeof(h));
  all += body;
  return send(fd, all.data(), all.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(all.size());
}

// A refused peer may be cut before its request is out: a send that meets
// the closed end counts as sent, the close is checked next.
bool SendOrMeetClose(int fd, int code, const std::string &body) {
  if (SendRequest(fd, code, body)) return true;
  return errno == EPIPE || errno == ECONNRESET;
}

// The peer closed without a byte of response.
// Code 10 (ready) on fd, answered whole with rc 0.
void ExpectReadyAnswered(int fd) {
  ASSERT_TRUE(SendRequest(fd, 10, ""));
  ZdAmRspHdr rsp;
  EXPECT_EQ(recv(fd, &rsp, sizeof(rsp), MSG_WAITALL), static_cast<ssize_t>(sizeof(rsp)));
  EXPECT_EQ(rsp.rc, 0);
}

bool ClosedByPeer(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char c;
  return recv(fd, &c, 1, 0) <= 0;
}

class CmdSocket : public CmdHandler {
 protected:
  void SetUp() override {
    CmdHandlerTesting::SetTimeouts(1000, 2000, 0);
    CmdHandler::SetUp();
  }
};

}  // namespace

TEST_F(CmdSocket, WireCasesFromOutside) {
  LogCapture log;  // before any module thread reads the log mask
  StartListener();
  struct stat st;
  ASSERT_EQ(stat(Socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char *c :
       {"codes", "pieces", "short_header", "short_body", "huge", "no_nul", "stall", "idle", "vm_ids", "bodies"})
    EXPECT_EQ(Client(c), 0) << c;
  EXPECT_TRUE(log.Has("[AMCMDIPC] unexpected type code -2147483648"));
  EXPECT_TRUE(log.Has("[AMCMDIPC] request read body failed"));
  EXPECT_TRUE(log.Has("[AMCMDIPC] agent/log disconnect"));
  EXPECT_TRUE(WaitUntil([] { return cmd_handler_active_threads().empty(); }));
  // Nothing of the refused bodies was stored.
  EXPECT_FALSE(FileExists("amgblcfg.xml"));
  EXPECT_TRUE(dispatcher_.Events(0x11900D).empty());
  EXPECT_TRUE(dispatcher_.Events(0x11900E).empty());
}

// A body over the limit is read and dropped: the request gets its refusal
// and the connection serves the next one.
TEST_F(CmdSocket, ABodyOverTheLimitIsAnsweredAndTheConnectionStaysInStep) {
  LogCapture log;
  CmdHandlerTesting::SetMaxBody(4096);
  StartListener();
  ASSERT_EQ(mkdir("../guests/vm1", 0700), 0);
  const std::string doc = "<AmSecurityConfig>" + std::string(4096, ' ') + "</AmSecurityConfig>";
  struct Row {
    int code;
    const char *line;  // "" for no document line
  } rows[] = {{2, "[AMCMDIPC] vm configuration is not a readable document: not stored, not applied"},
              {1, "[AMCMDIPC] global configuration is not a readable document: not stored, not applied"},
              {19, ""}};
  int fd = Connect(Socket());
  ASSERT_GE(fd, 0);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.code);
    log.Clear();
    ASSERT_TRUE(SendRequest(fd, r.code, doc, "vm1"));
    ZdAmRspHdr rsp;
    ASSERT_EQ(recv(fd, &rsp, sizeof(rsp), MSG_WAITALL), static_cast<ssize_t>(sizeof(rsp)));
    EXPECT_EQ(rsp.seq, 77u);
    EXPECT_EQ(rsp.rc, -1);
    EXPECT_EQ(rsp.length, 0u);
    EXPECT_TRUE(log.Has("request body of " + std::to_string(doc.size()) + " bytes refused: larger than 64 MiB"));
    if (*r.line) {
      EXPECT_TRUE(log.HasMessage(r.line)) << log.Text();
    }
    // The next request on the connection is read as one.
    ASSERT_TRUE(SendRequest(fd, 10, ""));
    ASSERT_EQ(recv(fd, &rsp, sizeof(rsp), MSG_WAITALL), static_cast<ssize_t>(sizeof(rsp)));
    EXPECT_EQ(rsp.rc, 0);
    std::string reply(rsp.length, '\0');
    ASSERT_EQ(recv(fd, &reply[0], reply.size(), MSG_WAITALL), static_cast<ssize_t>(reply.size()));
    EXPECT_EQ(reply.rfind("<ZdvaStatus", 0), 0u) << reply;
  }
  close(fd);
  EXPECT_FALSE(FileExists("../guests/vm1/amvmcfg.xml"));
  EXPECT_FALSE(FileExists("amgblcfg.xml"));
  EXPECT_TRUE(dispatcher_.Events(0x11900D).empty());
  EXPECT_TRUE(dispatcher_.Events(0x11900E).empty());
  CmdHandlerTesting::SetMaxBody(0);
}

TEST_F(CmdSocket, RegistryHoldsTheRunningCode) {
  StartListener();
  ASSERT_EQ(mkdir("../guests/vm1", 0700), 0);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  dispatcher_.On(0x11900E, [gate](_zorq_event *, void **, size_t *) {
    gate.wait();
    return 0;
  });
  int fd = Connect(Socket());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendRequest(fd, 2, "<AmSecurityConfig/>", "vm1"));
  ASSERT_TRUE(WaitUntil([] {
    auto m = cmd_handler_active_threads();
    return m.size() == 1 && m.begin()->second.code == 2;
  }));
  EXPECT_EQ(std::string(cmd_handler_active_threads().begin()->second.name).rfind("CMDFD_", 0), 0u);
  release.set_value();
  ZdAmRspHdr rsp;
  ASSERT_EQ(recv(fd, &rsp, sizeof(rsp), MSG_WAITALL), static_cast<ssize_t>(sizeof(rsp)));
  EXPECT_EQ(rsp.seq, 77u);
  EXPECT_EQ(rsp.rc, 0);
  EXPECT_EQ(rsp.length, 0u);
  close(fd);
  EXPECT_TRUE(WaitUntil([] { return cmd_handler_active_threads().empty(); }));
  EXPECT_EQ(ReadFile("../guests/vm1/amvmcfg.xml"), "<AmSecurityConfig/>");
}

TEST_F(CmdSocket, ForeignPeerRefused) {
  LogCapture log;  // before any module thread reads the log mask
  StartListener();
  if (geteuid() != 0) {
    CmdHandlerTesting::SetAllowedUid(geteuid() + 1);
    int fd = Connect(Socket());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendOrMeetClose(fd, 10, ""));
    EXPECT_TRUE(ClosedByPeer(fd, 5000));
    close(fd);
    CmdHandlerTesting::SetAllowedUid(static_cast<uid_t>(-1));
    return;
  }
  // As root: a real foreign user, let through the file mode on purpose.
  ASSERT_EQ(chmod(Socket().c_str(), 0666), 0);
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(chmod((root_ + "/work").c_str(), 0755), 0);
  struct passwd *nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
    int fd = Connect(Socket());
    if (fd < 0) _exit(4);
    if (!SendOrMeetClose(fd, 10, "")) _exit(5);
    _exit(ClosedByPeer(fd, 5000) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(log.Has("refused"));
}

TEST_F(CmdSocket, StopEndsOpenConnections) {
  CmdHandlerTesting::SetTimeouts(60000, 60000, 0);
  StartListener();
  int idle = Connect(Socket());
  ASSERT_GE(idle, 0);
  int half = Connect(Socket());
  ASSERT_TRUE(SendRequest(half, 10, ""));  // one served, then idle
  ZdAmRspHdr rsp;
  ASSERT_EQ(recv(half, &rsp, sizeof(rsp), MSG_WAITALL), static_cast<ssize_t>(sizeof(rsp)));
  ASSERT_TRUE(WaitUntil([] { return cmd_handler_active_threads().size() == 2; }));
  auto t0 = std::chrono::steady_clock::now();
  ModuleMgr::GetInstance()->StopAllModules();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_TRUE(cmd_handler_active_threads().empty());
  EXPECT_TRUE(ClosedByPeer(idle, 1000));
  EXPECT_FALSE(FileExists(Socket()));
  close(idle);
  close(half);
}

// At the cap a connection waits in the backlog; it is served once an idle
// connection's thread is taken back, the longest idle first, and never
// more threads serve than the cap.
TEST_F(CmdSocket, AtTheCapAWaitingConnectionTakesAnIdleOnesThread) {
  LogCapture log;
  CmdHandlerTesting::SetServingCap(2, 50);
  StartListener();
  int older = Connect(Socket());
  ASSERT_TRUE(WaitUntil([] { return cmd_handler_active_threads().size() == 1; }));
  int newer = Connect(Socket());
  ASSERT_TRUE(WaitUntil([] { return cmd_handler_active_threads().size() == 2; }));
  std::atomic<bool> done{false};
  std::atomic<size_t> most{0};
  std::thread watch([&] {
    while (!done) {
      most = std::max(most.load(), cmd_handler_active_threads().size());
      usleep(1000);
    }
  });
  int fd = Connect(Socket());
  ASSERT_GE(fd, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectReadyAnswered(fd));
  done = true;
  watch.join();
  EXPECT_LE(most.load(), 2u);
  EXPECT_TRUE(ClosedByPeer(older, 1000));
  struct pollfd p = {newer, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);  // still served
  EXPECT_TRUE(log.Has("[AMCMDIPC] 2 command threads busy, connections wait: 1 idle connections closed for them"))
      << log.Text();
  EXPECT_FALSE(log.Has("agent/log disconnect"));
  for (int f : {older, newer, fd}) close(f);
  CmdHandlerTesting::SetServingCap(0, 0);
}

// A thread that cannot be started leaves the connection waiting for one,
// never closed.
TEST_F(CmdSocket, NoThreadForAConnectionLeavesItWaiting) {
  LogCapture log;
  StartListener();
  g_fail_thread_starts = 3;
  int fd = Connect(Socket());
  ASSERT_GE(fd, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectReadyAnswered(fd));
  g_fail_thread_starts = 0;
  EXPECT_EQ(log.Count("[AMCMDIPC] could not start a thread for fd="), 1u) << log.Text();
  EXPECT_TRUE(log.Has("it waits for one"));
  close(fd);
}

TEST_F(CmdSocket, SecondStateReadyKeepsTheListener) {
  StartListener();
  struct stat a, b;
  ASSERT_EQ(stat(Socket().c_str(), &a), 0);
  EXPECT_EQ(zorq_send_no_payload(0x132000, 0x119000, 0x119016, 0, true), 0);
  ASSERT_EQ(stat(Socket().c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(Client("pieces"), 0);
}

TEST_F(CmdSocket, GateRefusesDuringShutdown) {
  LogCapture log;
  StartListener();
  CmdHandlerTesting::Operations()->notify_stop(nullptr);
  EXPECT_FALSE(should_execute_ipc_command("am_get_zdva_status"));
  EXPECT_TRUE(log.Has("cmd_handler - Ingore am_get_zdva_status() since ZORQ is not at ready state"));
}
