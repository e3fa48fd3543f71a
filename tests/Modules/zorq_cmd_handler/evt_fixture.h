// Listeners of the event sockets for the tests: the python listener written
// from the header table (evt_listener.py) and the stand-in agent's
// `listen`, each a child process of this test, in the fixture's root (the
// parent of the module's working directory).
#ifndef EVT_FIXTURE_H
#define EVT_FIXTURE_H

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "cmd_fixture.h"
#include "zorq_cmd_events.h"
#include "zorq_cmd_events_testing.h"

// One event as the python listener decoded it.
struct WireEvent {
  std::string socket;
  // JsonNumber returns -1 for a key it does not find, the same value these fields start with, so
  // -1 here means the line did not carry that number.
  long version = -1, seq = -1, type = -1, length = -1, flags = -1, bytes = -1, cut = -1;
  std::string vm;  // the 48 bytes
  std::string body;
};

// Looks for the quoted key, a colon and exactly one space, the spacing Python's json module writes
// by default; a line spaced otherwise gives -1. The first match counts, and strtol stops at the
// comma or brace after the digits.
inline long JsonNumber(const std::string &line, const char *key) {
  std::string k = std::string("\"") + key + "\": ";
  size_t p = line.find(k);
  return p == std::string::npos ? -1 : strtol(line.c_str() + p + k.size(), nullptr, 10);
}

// Takes the text up to the next quote without undoing escapes, so it suits values that hold no
// quotes or backslashes. A missing key and an empty value both give "".
inline std::string JsonText(const std::string &line, const char *key) {
  std::string k = std::string("\"") + key + "\": \"";
  size_t p = line.find(k);
  if (p == std::string::npos) return "";
  p += k.size();
  return line.substr(p, line.find('"', p) - p);
}

// Takes two digits per byte: "4a00" gives 'J' and a NUL, and the NUL stays in the string. A single
// digit left at the end is dropped.
inline std::string FromHex(const std::string &h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(strtol(h.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

// A child process with its standard output in a file.
class Child {
 public:
  ~Child() { Stop(); }
  // True means only that the fork worked. If the program cannot be executed, the child ends with
  // status 127, which Exited reports later. One pid is held, so stop a running child before
  // starting another.
  bool Start(const std::vector<std::string> &argv, const std::string &out, const std::string &err = "") {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that crashed
      // Appending keeps what an earlier child wrote to the same file, so readers see the lines of
      // all runs within one test.
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      if (!err.empty()) {
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(e, 2);
      }
      std::vector<char *> a;
      for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
      a.push_back(nullptr);
      execvp(a[0], a.data());
      // Leaves without running the exit handlers or flushing the stdio buffers copied from the
      // test process by fork.
      _exit(127);
    }
    return pid_ > 0;
  }
  // The exit status once the child ended by itself.
  bool Exited(int *status = nullptr) {
    // A child never started or already reaped counts as exited, and *status is then left
    // untouched.
    if (pid_ <= 0) return true;
    int st;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
    pid_ = -1;
    // This is the raw wait status, to be read with WIFEXITED and WEXITSTATUS.
    if (status) *status = st;
    return true;
  }
  void Stop() {
    // Needed before kill, where a pid of -1 would address every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Reaps the child and waits without a limit, so the child has to end on SIGTERM.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class EvtHandler : public CmdHandler {
 protected:
  void SetUp() override {
    setlocale(LC_CTYPE, "C.UTF-8");
    EvtSockTesting::Reset();
    CmdHandler::SetUp();
    // root_ is set by the base SetUp, so this has to follow it.
    out_ = root_ + "/out";
    ASSERT_EQ(mkdir(out_.c_str(), 0700), 0);
  }
  void TearDown() override {
    // The listeners go first, then the modules, and only then are the event settings put back, so
    // the next test in this process does not inherit them.
    py_.Stop();
    agent_.Stop();
    CmdHandler::TearDown();
    EvtSockTesting::Reset();
    EvtSockTesting::SetQueueBounds(0, 0);
    EvtSockTesting::SetTimeoutMs(0);
    EvtSockTesting::SetConnectDeadline(-1);
    setlocale(LC_CTYPE, "C");
  }

  void StartPy(const std::vector<std::string> &extra = {}) {
    // A ready file left by an earlier listener would end the wait below at once.
    unlink((out_ + "/ready").c_str());
    std::vector<std::string> argv = {"python3", std::string(ZD_TEST_SOURCE_DIR) +
                                                    "/tests/Modules/zorq_cmd_handler/evt_listener.py",
                                     root_, out_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(py_.Start(argv, out_ + "/py.out"));
    ASSERT_TRUE(WaitUntil([&] { return FileExists(out_ + "/ready"); }));
  }
  std::vector<WireEvent> Wire() const {
    std::vector<WireEvent> out;
    std::istringstream in(ReadFile(out_ + "/events.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
      WireEvent e;
      e.socket = JsonText(line, "socket");
      e.cut = JsonNumber(line, "cut");
      e.version = JsonNumber(line, "version");
      e.seq = JsonNumber(line, "seq");
      e.type = JsonNumber(line, "type");
      e.length = JsonNumber(line, "length");
      e.flags = JsonNumber(line, "flags");
      e.bytes = JsonNumber(line, "bytes");
      e.vm = FromHex(JsonText(line, "vm"));
      // A line with a cut value gets no body; otherwise the body is in a file of its own, named by
      // socket and sequence number.
      if (e.cut < 0) e.body = ReadFile(out_ + "/" + e.socket + "-" + std::to_string(e.seq) + ".body");
      out.push_back(e);
    }
    return out;
  }
  // Rereads the whole event file at each poll. The outcome of the wait is not passed on: the
  // result may hold fewer than n events after a timeout, or more, so callers check the size.
  std::vector<WireEvent> WaitWire(size_t n) const {
    std::vector<WireEvent> w;
    WaitUntil([&] {
      w = Wire();
      return w.size() >= n;
    });
    return w;
  }

  // The stand-in agent's listener; its lines go to out/agent.out.
  void StartAgent(const std::vector<std::string> &extra = {}) {
    // Removes the socket nodes of an earlier listener, since the wait below would take an old
    // event_socket_ac for the new one.
    unlink((root_ + "/event_socket_am").c_str());
    unlink((root_ + "/event_socket_ac").c_str());
    std::vector<std::string> argv = {std::string(ZD_TEST_BINARY_DIR) + "/platform/agent/zd_agent_cli", "-w",
                                     root_ + "/work", "listen"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(agent_.Start(argv, out_ + "/agent.out", out_ + "/agent.err"));
    ASSERT_TRUE(WaitUntil([&] {
      struct stat st;
      return stat((root_ + "/event_socket_ac").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }));
  }
  std::vector<std::string> AgentLines() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(out_ + "/agent.out"));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

  std::string out_;
  Child py_, agent_;
};

#endif
