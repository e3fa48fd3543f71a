// Runs the installed zd_am on the staging root as an operator would and
// watches what it writes. The pid file and the states file have fixed
// paths under the root, so these tests run one at a time.
#ifndef DAEMON_HARNESS_H
#define DAEMON_HARNESS_H

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

inline std::string Root() { return ZD_ROOT; }
inline std::string Binary() { return Root() + "/opt/zd_agent/zd_am"; }
inline std::string LibDir() { return Root() + "/opt/zd_agent/lib/"; }
inline std::string PidFile() { return Root() + "/var/opt/zd_agent/am/zd_am.pid"; }
inline std::string StatesFile() { return Root() + "/var/opt/zd_agent/am/zd_am.shm"; }

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// Counts what's occurrences in a file that only grows, as Count over the
// whole file would, reading only the bytes appended since the last call: a
// poll of a record tens of megabytes long would otherwise read all of it
// every time. A file that got shorter is counted again from its start.
class AppendedCount {
 public:
  AppendedCount(std::string path, std::string what) : path_(std::move(path)), what_(std::move(what)) {}
  size_t operator()() {
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return n_;
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_size < at_ || st.st_ino != ino_)) {
      at_ = 0;
      n_ = 0;
      carry_.clear();
      ino_ = st.st_ino;
    }
    char buf[1 << 16];
    for (ssize_t got; (got = pread(fd, buf, sizeof buf, at_)) > 0;) {
      at_ += got;
      std::string text = carry_ + std::string(buf, static_cast<size_t>(got));
      size_t after = 0;  // where the last match ended: no match overlaps it
      for (size_t p = text.find(what_); p != std::string::npos; p = text.find(what_, p + what_.size())) {
        ++n_;
        after = p + what_.size();
      }
      // A match that starts in the kept bytes ends in the next ones.
      const size_t keep = what_.empty() ? 0 : what_.size() - 1;
      carry_ = text.substr(std::max(after, text.size() > keep ? text.size() - keep : 0));
    }
    close(fd);
    return n_;
  }

 private:
  std::string path_, what_, carry_;
  off_t at_ = 0;
  ino_t ino_ = 0;
  size_t n_ = 0;
};

inline bool Alive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  // A zombie left to a parent that never reaps is gone for our purposes.
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Runs the staged agent client against workdir, as an operator would, its
// output in out_dir/cli.out and cli.err (appended, or replaced). Its exit
// status, or -1.
inline int RunAgentCli(const std::string &workdir, const std::string &args, const std::string &out_dir,
                       bool append = true) {
  const char *to = append ? ">>" : ">";
  std::string cmd = Root() + "/opt/zd_agent/zd_agent_cli -w '" + workdir + "' " + args + " " + to + "'" + out_dir +
                    "/cli.out' 2" + to + "'" + out_dir + "/cli.err'";
  int st = system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Starts the staged agent client with args (the listener, say), its output
// appended to out and err; it dies with the test. The pid, or -1.
inline pid_t SpawnAgentCli(const std::vector<std::string> &args, const std::string &out, const std::string &err) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!freopen(out.c_str(), "a", stdout) || !freopen(err.c_str(), "a", stderr)) _exit(126);
    std::string cli = Root() + "/opt/zd_agent/zd_agent_cli";
    std::vector<char *> argv{const_cast<char *>(cli.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(cli.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// The standard test file the engine detects, joined at run time so that no
// file of the source tree holds it.
inline std::string EicarText() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

// Adds to the engine's patterns in the working directory dir a signature
// of the test's own, which the engine can clean.
inline void AddCleanableSignature(const std::string &dir, const std::string &name, const std::string &sig) {
  std::string hex;
  for (unsigned char ch : sig) {
    char b[3];
    snprintf(b, sizeof b, "%02X", ch);
    hex += b;
  }
  std::ofstream(dir + "/mzq$sig.001", std::ios::app) << name << "|Test_Virus|0|" << hex << "\n";
}

// The demo's documents, as the agent sends them.
inline std::string DemoDir() { return std::string(ZD_TEST_SOURCE_DIR) + "/data/demo/"; }
// The demo's VM document with scan as its scan directory, written to doc.
inline bool WriteDemoVmDocument(const std::string &scan, const std::string &doc) {
  return system(("sed 's#@SCAN_DIR@#" + scan + "#' '" + DemoDir() + "AmSecurityConfig.xml' >'" + doc + "'").c_str()) ==
         0;
}
// A VM document whose manual scan of items (one or more directories)
// denies whatever it detects, written to doc.
inline void WriteDenyingScanDocument(const std::string &items, const std::string &doc) {
  std::ofstream(doc) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     << "<AmSecurityConfig tenantId=\"1\">\n"
                     << "  <AntiMalwareAssignments>\n"
                     << "    <AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"1\"/>\n"
                     << "  </AntiMalwareAssignments>\n"
                     << "  <AntiMalwares>\n"
                     << "    <AntiMalware id=\"1\" name=\"Manual\" scanDirList=\"1\" scanAction=\"2\" "
                        "scanCustomAction1=\"5\" scanCustomAction2=\"5\" scanCustomActionForVirus=\"5\"/>\n"
                     << "  </AntiMalwares>\n"
                     << "  <ScanDirectoryLists>\n"
                     << "    <ScanDirectoryList id=\"1\" name=\"Scanned\" items=\"" << items << "\"/>\n"
                     << "  </ScanDirectoryLists>\n"
                     << "</AmSecurityConfig>\n";
}

// Polls until cond holds or the time is up; no test asserts a duration.
template <class F>
bool WaitFor(F cond, int seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// The 32-bit word at an offset of the states file, read with od.
inline long StatesWord(int offset) {
  std::string cmd = "od -An -t u4 -j " + std::to_string(offset) + " -N 4 '" + StatesFile() + "'";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  long v = -1;
  if (fscanf(p, "%ld", &v) != 1) v = -1;
  pclose(p);
  return v;
}

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(Binary().c_str(), X_OK), 0) << "install the build first (make build)";
    char tmpl[] = "/tmp/zd_am_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The working directory beside "guests", as the installer lays them
    // out: a VM's document is stored in guests/<vm>.
    base_ = tmpl;
    // Searchable, as /tmp/<dir> is: tests open what lies below to their
    // users by the modes of their own directories.
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    dir_ = base_ + "/am";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base_ + "/guests").c_str(), 0700), 0);
    std::string mapping = Root() + "/var/opt/zd_agent/am/feature_set_mapping_probe.cfg";
    ASSERT_EQ(system(("cp '" + mapping + "' '" + dir_ + "/feature_set_mapping.cfg'").c_str()), 0);
    unlink(PidFile().c_str());
    unlink(StatesFile().c_str());
  }

  void TearDown() override {
    if (listener_ > 0) {  // the agent's listener goes first, as an agent would
      kill(listener_, SIGTERM);
      waitpid(listener_, nullptr, 0);
    }
    pid_t monitor = MonitorPid();
    if (monitor > 0 && Alive(monitor)) {
      kill(-monitor, SIGKILL);  // its whole group
      kill(monitor, SIGKILL);   // the group is its parent's, made by setsid
    }
    // Also a worker that never became ready (one that hangs in its start-up).
    WorkerPid();
    for (pid_t w : workers_)
      if (Alive(w)) kill(w, SIGKILL);
    // A killed process holds the instance lock until it is gone: the next
    // test would find the daemon "already running".
    WaitFor(
        [&] {
          if (monitor > 0 && Alive(monitor)) return false;
          for (pid_t w : workers_)
            if (Alive(w)) return false;
          return true;
        },
        30);
    unlink(PidFile().c_str());
    if (!HasFailure()) {
      if (system(("rm -rf '" + base_ + "'").c_str()) != 0) {
      }
    } else {
      fprintf(stderr, "kept %s for inspection\n", base_.c_str());
    }
  }

  std::string Log() const { return ReadFile(dir_ + "/zd_am.log"); }

  // Copies files of the installed working directory into the test's.
  bool CopyShipped(std::initializer_list<const char *> names) const {
    std::string cmd = "cp";
    for (const char *n : names) cmd += " '" + Root() + "/var/opt/zd_agent/am/" + n + "'";
    return system((cmd + " '" + dir_ + "/'").c_str()) == 0;
  }
  std::string ProbeRecord() const { return ReadFile(dir_ + "/probe.rec"); }
  std::string CleanupRecord() const { return ReadFile(dir_ + "/cleanup.rec"); }

  // The ini file: extra "main" options and the probe's arguments.
  void WriteIni(const std::string &main_options, const std::string &probe_args) {
    std::ofstream out(dir_ + "/zd_am.ini");
    out << "main=debug_level=7" << (main_options.empty() ? "" : ",") << main_options << "\n";
    out << LibDir() << "libzorq_cmd_probe.so=record=" << dir_ << "/probe.rec" << (probe_args.empty() ? "" : ",")
        << probe_args << "\n";
  }

  // Starts zd_am with the working and log directory (log_dir_ set) and the
  // ini file of the test, plus extra arguments (later ones win); returns its
  // pid. Its
  // standard output and error are appended to stdout.log and stderr.log of
  // the test's directory; env_ is added to its environment, and it starts in
  // cwd_ when that is set.
  pid_t Spawn(const std::vector<std::string> &extra) {
    if (access((dir_ + "/zd_am.ini").c_str(), F_OK) != 0) WriteIni("", "");
    std::vector<std::string> args = {Binary(), "-d", dir_, "-f", dir_ + "/zd_am.ini"};
    if (log_dir_) args.insert(args.begin() + 3, {"-g", dir_});
    args.insert(args.end(), extra.begin(), extra.end());
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("ZD_CLEANUP_RECORD", (dir_ + "/cleanup.rec").c_str(), 1);
      setenv("ZD_HC_RECORD", (dir_ + "/hc.rec").c_str(), 1);
      for (const auto &kv : env_) setenv(kv.first.c_str(), kv.second.c_str(), 1);
      if (!cwd_.empty() && chdir(cwd_.c_str()) != 0) _exit(127);
      int out = open((dir_ + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int err = open((dir_ + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  // Runs to the end and gives the exit status (-1 when it would not end).
  int Run(const std::vector<std::string> &extra) {
    pid_t pid = Spawn(extra);
    int status = 0;
    bool done = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120);
    if (!done) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Once the command socket is up: the demo's global document and the host's
  // VM document at vm_doc, as the agent sends them; the client's output goes
  // to out_dir.
  void ConfigureAsDemo(const std::string &vm_doc, const std::string &out_dir) {
    ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
    ASSERT_EQ(RunAgentCli(dir_, "global-config '" + DemoDir() + "AmGlobalConfig.xml'", out_dir), 0) << Log();
    ASSERT_EQ(RunAgentCli(dir_, "-v 0000-0000-0000 vm-config '" + vm_doc + "'", out_dir), 0) << Log();
  }

  // Starts under the monitor (with extra arguments) and waits until the
  // first worker is ready.
  // A second start in the same directory counts only its own ready line.
  void StartUnderMonitor(const std::vector<std::string> &extra = {}) {
    AppendedCount ready(dir_ + "/zd_am.log", "Change ZORQ state ready done");
    const size_t before = ready();
    ASSERT_EQ(Run(extra), 0) << "the launching process returns at once";
    ASSERT_TRUE(WaitFor([&] { return ready() > before; })) << Log();
    ASSERT_TRUE(WaitFor([&] { return MonitorPid() > 0; }));
    ASSERT_GT(WorkerPid(), 0);
  }

  // SIGTERM to the monitor, then waits until it has ended.
  void StopUnderMonitor() {
    const pid_t m = MonitorPid();
    ASSERT_GT(m, 0);
    ASSERT_EQ(kill(m, SIGTERM), 0);
    ASSERT_TRUE(WaitMonitorEnd()) << Log();
  }

  pid_t MonitorPid() const {
    std::string text = ReadFile(PidFile());
    return text.empty() ? -1 : static_cast<pid_t>(atoi(text.c_str()));
  }

  // The latest worker, from the monitor's "fork child process <pid>:" line.
  pid_t WorkerPid() {
    std::string log = Log();
    const std::string key = "[DAEMON] fork child process ";
    size_t p = log.rfind(key);
    if (p == std::string::npos) return -1;
    pid_t pid = static_cast<pid_t>(strtol(log.c_str() + p + key.size(), nullptr, 16));
    workers_.push_back(pid);
    return pid;
  }

  // Waits until the monitor has ended: its own last line written and the
  // process gone, so a start right after finds no instance still running.
  // An earlier monitor's last line in the same log does not count.
  bool WaitMonitorEnd() {
    const pid_t monitor = MonitorPid();
    if (monitor <= 0)
      return WaitFor([&] {
        return Log().find("Monitor process ") != std::string::npos && Log().find(") end.") != std::string::npos;
      });
    const std::string last = "Monitor process " + std::to_string(monitor) + "(";
    // The log is read once the monitor is gone: a stop that takes a while
    // would otherwise read a long log many times over.
    return WaitFor([&] {
      if (Alive(monitor)) return false;
      const std::string log = Log();
      const size_t p = log.find(last);
      return p != std::string::npos && log.find(") end.", p) != std::string::npos;
    });
  }

  std::string Stdout() const { return ReadFile(dir_ + "/stdout.log"); }
  std::string Stderr() const { return ReadFile(dir_ + "/stderr.log"); }

  std::string base_, dir_;
  std::vector<pid_t> workers_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string cwd_;
  bool log_dir_ = true;  // -g names the test's directory
  pid_t listener_ = -1;  // an agent listener the test started, if any
};

}  // namespace e2e

#endif
