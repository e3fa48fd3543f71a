// The monitor process: pid file, double fork, the restart loop with its
// throttle and clean-up command, and TERM/USR1/USR2 forwarding.
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "zd_am_main.h"
#include "zorq_file.h"
#include "zorq_fileat.h"
#include "zorq_log.h"
#include "zorq_prefix.h"
#include "zorq_states.h"
#include "zorq_time.h"

pid_t zd_am_monitor_pid = 0;

// The monitor writes its lines straight into the log file, one open and
// close per line: it has no log thread.
#define MON_LOG(level, fmt, ...)                                                                                 \
  do {                                                                                                           \
    if (zorq_watchdog_log_path && zorq_log_enabled(level)) {                                                     \
      FILE *mon_f_ = zorq_fopen_for_write(zorq_watchdog_log_path, "a");                                          \
      if (mon_f_) {                                                                                              \
        zorq_log_log(mon_f_, "[zd_am-M/%d] | " fmt " | %s:%d:%s", (int)(level), ##__VA_ARGS__, "main", __LINE__, \
                     __func__);                                                                                  \
        fclose(mon_f_);                                                                                          \
      }                                                                                                          \
    }                                                                                                            \
  } while (0)

namespace {

volatile sig_atomic_t g_running = 1;
volatile sig_atomic_t g_term_count = 0;
int g_loop_counter = 0;
zd_am_start_ring g_ring = {{0, 0, 0, 0, 0, 0, 0, 0}, 0};

// Signals the handlers took, logged later by the loop: a handler only
// records and forwards.
struct SignalNote {
  int signo;
  pid_t sender;
  int term_count;  // after this signal
  int running;
};
enum { kNotes = 32 };
SignalNote g_notes[kNotes];
volatile sig_atomic_t g_notes_written = 0;  // advanced by the handlers only
int g_notes_read = 0;

void record_note(int signo, pid_t sender) {
  int i = __atomic_fetch_add(&g_notes_written, 1, __ATOMIC_SEQ_CST);
  if (i - g_notes_read >= kNotes) return;  // the loop is far behind; drop
  SignalNote &n = g_notes[i % kNotes];
  n.signo = signo;
  n.sender = sender;
  n.term_count = g_term_count;
  n.running = g_running;
}

void pass_term_signal(int signo, siginfo_t *info, void *) {
  pid_t sender = info ? info->si_pid : 0;
  // The group-wide TERM sent below comes back to the monitor itself.
  if (sender == getpid()) return;
  g_term_count = g_term_count + 1;
  g_running = 0;
  record_note(signo, sender);
  kill(0, SIGTERM);
}

void pass_signal(int signo, siginfo_t *info, void *) {
  pid_t sender = info ? info->si_pid : 0;
  if (sender == getpid()) return;
  record_note(signo, sender);
  kill(0, signo);
}

void log_signal_notes() {
  int written = __atomic_load_n(&g_notes_written, __ATOMIC_SEQ_CST);
  if (written - g_notes_read > kNotes) g_notes_read = written - kNotes;
  for (; g_notes_read < written; ++g_notes_read) {
    const SignalNote &n = g_notes[g_notes_read % kNotes];
    if (n.signo == SIGTERM) {
      MON_LOG(ZORQ_LOG_CRIT, "[DAEMON] signal:%d doing %X/%X/%X time:%d is_running:%d", n.signo, (unsigned)getpid(),
              (unsigned)zd_am_monitor_pid, (unsigned)n.sender, n.term_count, n.running);
    } else {
      MON_LOG(ZORQ_LOG_WARN, "[DAEMON] pass_signal:%d doing %X/%X/%X is_running:%d", n.signo, (unsigned)getpid(),
              (unsigned)zd_am_monitor_pid, (unsigned)n.sender, n.running);
      MON_LOG(ZORQ_LOG_WARN, "[DAEMON] pass_signal: %d to child", n.signo);
    }
  }
}

void log_blocked(const sigset_t &old, int signo, const char *name) {
  if (sigismember(&old, signo))
    MON_LOG(ZORQ_LOG_WARN, "%s is BLOCK.", name);
  else
    MON_LOG(ZORQ_LOG_WARN, "%s is NOT BLOCK.", name);
}

// Returns false when a handler or the mask could not be set.
bool daemon_handle_signal() {
  const struct {
    int signo;
    void (*handler)(int, siginfo_t *, void *);
  } table[] = {{SIGTERM, pass_term_signal}, {SIGUSR1, pass_signal}, {SIGUSR2, pass_signal}};
  for (const auto &t : table) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = t.handler;
    sa.sa_flags = SA_SIGINFO;  // no SA_RESTART: a signal ends the wait
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, t.signo);
    if (sigaction(t.signo, &sa, nullptr) != 0) {
      MON_LOG(ZORQ_LOG_ERR, "sigaction() %s ", strerror(errno));
      return false;
    }
  }
  sigset_t block, unblock, old;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGTERM);
  sigaddset(&unblock, SIGUSR1);
  sigaddset(&unblock, SIGUSR2);
  if (sigprocmask(SIG_BLOCK, &block, &old) != 0 || sigprocmask(SIG_UNBLOCK, &unblock, nullptr) != 0) {
    MON_LOG(ZORQ_LOG_ERR, "sigprocmask() %s ", strerror(errno));
    return false;
  }
  log_blocked(old, SIGCHLD, "SIGCHLD");
  log_blocked(old, SIGTERM, "SIGTERM");
  log_blocked(old, SIGINT, "SIGINT");
  log_blocked(old, SIGUSR1, "SIGUSR1");
  log_blocked(old, SIGUSR2, "SIGUSR2");
  return true;
}

// The pid file's directory, held by the walk (root's links on the way
// followed under its rule): every look, creation and removal of the file
// is made in it, by name. 0 or the walk's code.
int pid_dir(const std::string &path, int *dir, std::string *leaf) {
  return zorq_fileat_open_parent_here(path, dir, leaf);
}

// What stands at the pid file's name, not followed; false when nothing.
bool look_pidfile(const std::string &path, struct stat *st) {
  int dir = -1;
  std::string leaf;
  if (pid_dir(path, &dir, &leaf) != 0) return false;
  bool there = fstatat(dir, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
  close(dir);
  return there;
}

// The pid in the pid file, read by the safe reader (a regular file only,
// never waiting on a FIFO), and the file's state; false when none can be
// read.
bool read_pidfile(const std::string &path, unsigned *pid, struct stat *st = nullptr) {
  struct stat own;
  std::string text;
  int fd = zorq_open_for_read(path.c_str(), st ? st : &own);
  if (fd < 0) return false;
  bool ok = zorq_read_all(fd, st ? *st : own, 64, text);
  close(fd);
  return ok && sscanf(text.c_str(), "%u", pid) == 1;
}

// Removes the pid file's name: only while it is the file of st when st is
// given. True when removed.
bool remove_pidfile(const std::string &path, const struct stat *st) {
  int dir = -1;
  std::string leaf;
  if (pid_dir(path, &dir, &leaf) != 0) return false;
  bool removed = st ? zorq_fileat_unlink_same(dir, leaf, *st) == 0 : unlinkat(dir, leaf.c_str(), 0) == 0;
  close(dir);
  return removed;
}

int check_pidfile() {
  ZORQPrefix *p = ZORQPrefix::GetInstance();
  std::string pidfile = p->GetPidFile(), name = p->GetProcessName();
  g_set_prgname(name.c_str());
  // The monitor would fail to create it after the launcher returned 0.
  struct stat lst;
  if (look_pidfile(pidfile, &lst) && !S_ISREG(lst.st_mode)) {
    const char *what = S_ISLNK(lst.st_mode) ? "a symbolic link" : "not a regular file";
    fprintf(stderr, "pid file %s is %s, exit.\n", pidfile.c_str(), what);
    MON_LOG(ZORQ_LOG_CRIT, "pid file %s is %s, exit.", pidfile.c_str(), what);
    return 1;
  }
  // The pid file first, so that a running daemon is named by its pid; the
  // lock then also finds one the pid file does not name (a -n daemon, an
  // orphaned worker).
  if (!look_pidfile(pidfile, &lst)) {
    MON_LOG(ZORQ_LOG_CRIT, "No pidfile found");
    return zd_am_take_instance_lock(true) ? 0 : 1;
  }
  MON_LOG(ZORQ_LOG_CRIT, "Error: %.128s present, %s is probably already running.", pidfile.c_str(), name.c_str());
  unsigned pid = 0;
  if (!read_pidfile(pidfile, &pid)) {
    MON_LOG(ZORQ_LOG_CRIT, "Could not read pid from pidfile %s", pidfile.c_str());
    return zd_am_take_instance_lock(true) ? 0 : 1;
  }
  if (real_zd_am(static_cast<pid_t>(pid)) && static_cast<pid_t>(pid) != getpid()) {
    MON_LOG(ZORQ_LOG_CRIT, "Error: %.128s (%u) is running.", pidfile.c_str(), pid);
    MON_LOG(ZORQ_LOG_CRIT, "another %s process is already running, exiting", name.c_str());
    fprintf(stderr, "another %s process is already running, exiting\n", name.c_str());
    return 1;
  }
  MON_LOG(ZORQ_LOG_CRIT, "Process %d not running, r_code= %d", (int)pid, 0);
  return zd_am_take_instance_lock(true) ? 0 : 1;
}

// Replaces a stale pid file and writes the monitor's pid. False when
// another instance owns the file or it cannot be written.
bool init_pidfile() {
  ZORQPrefix *p = ZORQPrefix::GetInstance();
  std::string pidfile = p->GetPidFile();
  g_set_prgname(p->GetProcessName().c_str());
  struct stat st;
  if (look_pidfile(pidfile, &st)) {
    MON_LOG(ZORQ_LOG_CRIT, "Error: %.128s present, zd_am is probably already running.", pidfile.c_str());
    unsigned pid = 0;
    bool read = read_pidfile(pidfile, &pid, &st);
    if (read && real_zd_am(static_cast<pid_t>(pid)) && static_cast<pid_t>(pid) != getpid()) {
      MON_LOG(ZORQ_LOG_CRIT, "Error: %.128s (%u) is running.", pidfile.c_str(), pid);
      MON_LOG(ZORQ_LOG_CRIT, "Application %.128s exit!", g_get_prgname());
      return false;
    }
    // The file read, not one put at the name since.
    remove_pidfile(pidfile, read ? &st : nullptr);
    MON_LOG(ZORQ_LOG_CRIT, "Error: %.128s (%u) is not running, and delete the file.", pidfile.c_str(), pid);
  }
  // Exclusive creation: of two monitors starting at once only one owns it.
  int dir = -1;
  std::string leaf;
  int rc = pid_dir(pidfile, &dir, &leaf);
  int fd = rc != 0 ? -1 : openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const char *why = rc != 0 ? zorq_fileat_why(rc) : fd < 0 ? strerror(errno) : nullptr;
  if (fd < 0) {
    if (dir >= 0) close(dir);
    MON_LOG(ZORQ_LOG_CRIT, "Create pid file %s failed: %s", pidfile.c_str(), why);
    MON_LOG(ZORQ_LOG_CRIT, "Application %.128s exit!", g_get_prgname());
    return false;
  }
  char text[32];
  int n = snprintf(text, sizeof text, "%d\n", (int)getpid());
  bool ok = write(fd, text, static_cast<size_t>(n)) == n;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    MON_LOG(ZORQ_LOG_CRIT, "Write pid file %s failed: %s", pidfile.c_str(), strerror(errno));
    unlinkat(dir, leaf.c_str(), 0);
    MON_LOG(ZORQ_LOG_CRIT, "Application %.128s exit!", g_get_prgname());
  }
  close(dir);
  return ok;
}

void cleanup_core_dumps() {
  ZORQPrefix *p = ZORQPrefix::GetInstance();
  char cmd[PATH_MAX + 128];
  snprintf(cmd, sizeof cmd, "ZORQ_CORE_MAX='%d' ZORQ_BT_MAX='%d' ZORQ_GDB_BT_MAX='%d' %s%s.cleanup",
           zorq_core_file_count, zorq_bt_file_count, zorq_gdb_bt_file_count, p->GetBinDir().c_str(),
           p->GetProcessName().c_str());
  FILE *f = popen(cmd, "r");
  if (!f) {
    int e = errno;
    MON_LOG(ZORQ_LOG_WARN, "Error running '%s': %s (%d)", cmd, strerror(e), e);
    return;
  }
  char buf[256];
  while (fread(buf, 1, sizeof buf, f) > 0) {
  }
  pclose(f);
}

[[noreturn]] void end_monitor(int status) {
  MON_LOG(ZORQ_LOG_CRIT, "Monitor process %d(%X) end.", (int)getpid(), (unsigned)getpid());
  ZORQStates::GetInstance()->DeinitStates();
  fini_pidfile();
  free(zorq_watchdog_log_path);
  zorq_watchdog_log_path = nullptr;
  exit(status);
}

void reopen_std_streams() {
  int in = open("/dev/null", O_RDONLY);
  int out = open("/dev/null", O_WRONLY);
  if (in >= 0) dup2(in, STDIN_FILENO);
  if (out >= 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
  }
  if (in > STDERR_FILENO) close(in);
  if (out > STDERR_FILENO) close(out);
}

// Waits for the worker. True when it was reaped (status filled), false
// when the monitor is to go back to the top of its loop or end.
enum WaitOutcome { kReaped, kRecheck, kFailed };
WaitOutcome wait_worker(pid_t child, int *status) {
  for (;;) {
    log_signal_notes();
    if (g_term_count > 2) return kRecheck;
    pid_t r = waitpid(child, status, 0);
    if (r == child) {
      log_signal_notes();
      return kReaped;
    }
    if (r < 0 && errno == EINTR) {
      log_signal_notes();
      MON_LOG(ZORQ_LOG_WARN, "[DAEMON] Waiting for child process interrupted - Try again");
      continue;
    }
    MON_LOG(ZORQ_LOG_CRIT, "Error waiting for child process %s", strerror(errno));
    return kFailed;
  }
}

// The wait before a restart, to a deadline of its own: a TERM ends it at
// once (a service manager's stop must not wait up to 64 seconds), a level
// signal only interrupts it. The running flag is tested with the signals
// held and the sleep lets them in atomically, so a TERM that comes between
// the two still ends the sleep.
void restart_delay(long delay_ms) {
  struct timespec start, deadline;
  clock_gettime(CLOCK_MONOTONIC, &start);
  ZORQTimeAddUs(deadline, start, ZORQTimeMsToUs(static_cast<u64>(delay_ms < 0 ? 0 : delay_ms)));
  sigset_t held, open;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGUSR1);
  sigaddset(&held, SIGUSR2);
  sigprocmask(SIG_BLOCK, &held, &open);
  sigdelset(&open, SIGTERM);
  sigdelset(&open, SIGUSR1);
  sigdelset(&open, SIGUSR2);
  while (g_running == 1) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) break;
    struct timespec left = {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
      left.tv_sec -= 1;
      left.tv_nsec += 1000000000L;
    }
    if (pselect(0, nullptr, nullptr, nullptr, &left, &open) < 0 && errno == EINTR) log_signal_notes();
  }
  sigprocmask(SIG_UNBLOCK, &held, nullptr);
  log_signal_notes();
}

}  // namespace

bool zd_am_take_instance_lock(bool daemon_mode) {
  static int lock_fd = -1;  // held for the life of the process and its children
  if (lock_fd >= 0) return true;
  ZORQPrefix *p = ZORQPrefix::GetInstance();
  std::string path = p->GetPidFile() + ".lock", name = p->GetProcessName();
  std::string why;
  int fd = zorq_open_for_write(path.c_str(), O_RDWR, &why);
  if (fd < 0) {
    fprintf(stderr, "lock file %s: %s, exit.\n", path.c_str(), why.c_str());
    if (daemon_mode) MON_LOG(ZORQ_LOG_CRIT, "lock file %s: %s, exit.", path.c_str(), why.c_str());
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) {
      if (daemon_mode) {
        MON_LOG(ZORQ_LOG_CRIT, "Error: %.128s is locked, %s is probably already running.", path.c_str(), name.c_str());
        MON_LOG(ZORQ_LOG_CRIT, "another %s process is already running, exiting", name.c_str());
      }
      fprintf(stderr, "another %s process is already running, exiting\n", name.c_str());
    } else {
      fprintf(stderr, "lock file %s: %s, exit.\n", path.c_str(), strerror(e));
    }
    return false;
  }
  lock_fd = fd;
  return true;
}

zd_am_restart_action zd_am_restart_decision(int status, int reason) {
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? ZD_AM_END_KILLED : ZD_AM_RESTART;
  return reason >= 1 && reason <= ZORQ_RESTART_REASON_MAX ? ZD_AM_RESTART : ZD_AM_END;
}

int zd_am_throttle(const zd_am_start_ring *ring, int64_t now, long *delay_ms) {
  int k = 0;
  for (int64_t t : ring->start)
    if (t > now - ZD_AM_THROTTLE_WINDOW) ++k;
  *delay_ms = k >= 1 && k <= 7 ? 1000L << (k - 1) : 0;
  return k;
}

void zd_am_record_start(zd_am_start_ring *ring, int64_t now) {
  ring->start[ring->next] = now;
  ring->next = (ring->next + 1) % 8;
}

bool real_zd_am(pid_t pid) {
  int rc = kill(pid, 0);
  if (rc != 0) {
    MON_LOG(ZORQ_LOG_CRIT, "Process %d not running, r_code= %d", (int)pid, rc);
    return false;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/cmdline", (unsigned)pid);
  FILE *f = fopen(path, "r");
  if (!f) {
    MON_LOG(ZORQ_LOG_CRIT, "Process %d not running due to unexist %s", (int)pid, path);
    return false;
  }
  std::string want = ZORQPrefix::GetInstance()->GetAMCmdLine();
  // The whole program path (the first argument), not just its first bytes:
  // "/opt/zd_agent/zd_am_other" is another program.
  char arg0[PATH_MAX + 1];
  memset(arg0, 0, sizeof arg0);
  size_t n = fread(arg0, 1, PATH_MAX, f);
  fclose(f);
  bool same = n > 0 && want == arg0;
  if (!same) {
    // Started through a relative path: the executable itself tells.
    char exe[64], target[PATH_MAX + 1];
    snprintf(exe, sizeof exe, "/proc/%u/exe", (unsigned)pid);
    ssize_t len = readlink(exe, target, PATH_MAX);
    char *real = realpath(want.c_str(), nullptr);
    if (len > 0 && real) {
      target[len] = '\0';
      same = strcmp(target, real) == 0;
    }
    free(real);
  }
  if (same) MON_LOG(ZORQ_LOG_CRIT, "Process %d is zd_am", (int)pid);
  return same;
}

void fini_pidfile() {
  std::string pidfile = ZORQPrefix::GetInstance()->GetPidFile();
  pid_t self = getpid();
  if (self == zd_am_monitor_pid) {
    unsigned pid = 0;
    struct stat st;
    if (!read_pidfile(pidfile, &pid, &st)) pid = 0;
    if (static_cast<pid_t>(pid) == self) {
      remove_pidfile(pidfile, &st);
      MON_LOG(ZORQ_LOG_CRIT, "Pid %X/%X delete pid file.", (unsigned)self, (unsigned)zd_am_monitor_pid);
    } else {
      MON_LOG(ZORQ_LOG_CRIT, "Pid %X/%X should not delete pid file (%d).", (unsigned)self, (unsigned)zd_am_monitor_pid,
              (int)pid);
    }
  } else {
    ZORQ_LOG_AS(ZORQ_LOG_CRIT, __func__, "Pid %X/%X try to delete pid file, but it's child.", (unsigned)self,
                (unsigned)zd_am_monitor_pid);
  }
}

void fini_orphan_pidfile() {
  std::string pidfile = ZORQPrefix::GetInstance()->GetPidFile();
  unsigned pid = 0;
  struct stat st;
  // The instance lock, inherited from the monitor, is still held here: no
  // new monitor can have written the file meanwhile.
  if (zd_am_monitor_pid <= 0 || !read_pidfile(pidfile, &pid, &st) || static_cast<pid_t>(pid) != zd_am_monitor_pid)
    return;
  if (remove_pidfile(pidfile, &st))
    ZORQ_LOG(ZORQ_LOG_CRIT, "Pid %X/%X monitor is gone, delete pid file.", (unsigned)getpid(),
             (unsigned)zd_am_monitor_pid);
}

int do_daemon(const char *workdir) {
  zorq_is_daemon = 1;
  closefrom(3);
  if (!zd_am_enter_dir(workdir)) {
    fprintf(stderr, "chdir(%s) failed: %s\n", workdir, strerror(errno));
    return 1;
  }
  ZORQPrefix *prefix = ZORQPrefix::GetInstance();
  free(zorq_watchdog_log_path);
  zorq_watchdog_log_path = strdup(prefix->GetLogFile(zorq_log_path).c_str());
  MON_LOG(ZORQ_LOG_CRIT, "[DAEMON] do_daemon is doing %s", zorq_watchdog_log_path);

  if (check_pidfile() != 0) return 1;
  // The states file must be whole before the first fork, so that the
  // launcher, not a monitor nobody waits for, reports a failure.
  ZORQStates *states = ZORQStates::GetInstance();
  states->SetProcessType(ZORQStates::PROCESS_TYPE_MONITOR);
  states->SetWorkingFolder(workdir);
  if (!states->InitSharedMem()) {
    fprintf(stderr, "states file %s cannot be used, see %s, exit.\n", states->GetFilePath().c_str(),
            zorq_watchdog_log_path);
    return 1;
  }
  states->DeinitSharedMem();

  MON_LOG(ZORQ_LOG_NOTICE, "[DAEMON] First fork()");
  fflush(nullptr);  // or the child repeats what the parent buffered
  pid_t pid = fork();
  if (pid < 0) {
    MON_LOG(ZORQ_LOG_ERR, "[DAEMON] (1) pid <0 Unable to fork: %s", strerror(errno));
    end_monitor(0);
  }
  if (pid > 0) {
    MON_LOG(ZORQ_LOG_NOTICE, "[DAEMON] (1) We're the parent - exit and let the child keep chugging.");
    exit(0);
  }

  setsid();
  if (!zd_am_enter_dir(workdir)) end_monitor(0);
  if (!states->InitStates()) end_monitor(0);

  MON_LOG(ZORQ_LOG_NOTICE, "[DAEMON] Second fork()");
  fflush(nullptr);
  pid = fork();
  if (pid < 0) {
    MON_LOG(ZORQ_LOG_ERR, "[DAEMON] (1) pid <0 Unable to fork: %s", strerror(errno));
    end_monitor(0);
  }
  if (pid > 0) {
    MON_LOG(ZORQ_LOG_NOTICE, "[DAEMON] (2) We're the parent - exit and let the child keep chugging.");
    exit(0);
  }

  zd_am_monitor_pid = getpid();
  if (!daemon_handle_signal()) exit(0);
  reopen_std_streams();
  if (!init_pidfile()) {
    ZORQStates::GetInstance()->DeinitStates();
    exit(1);
  }

  for (;;) {
    if (g_running != 1) break;
    MON_LOG(ZORQ_LOG_CRIT, "[DAEMON] do restart trashing control %d.", g_loop_counter++);
    cleanup_core_dumps();

    int64_t now = static_cast<int64_t>(time(nullptr));
    long delay_ms = 0;
    int k = zd_am_throttle(&g_ring, now, &delay_ms);
    if (k > 7) {
      MON_LOG(ZORQ_LOG_CRIT,
              "[DAEMON] Too many restarts in too short of a time, exiting (%d restarts in less than %d seconds)", k,
              (int)ZD_AM_THROTTLE_WINDOW);
      break;
    }
    if (delay_ms > 0) {
      MON_LOG(ZORQ_LOG_CRIT, "[DAEMON] Delaying %ldms before restart %d", delay_ms, k);
      restart_delay(delay_ms);
    }
    zd_am_record_start(&g_ring, now);
    // A TERM during the delay ends the monitor before it starts a worker.
    if (g_running != 1) break;

    MON_LOG(ZORQ_LOG_NOTICE, "[DAEMON] fork child is doing (%d)", (int)g_running);
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
      MON_LOG(ZORQ_LOG_CRIT, "[DAEMON] Unable to fork child %s", strerror(errno));
      break;
    }
    if (child == 0) {
      MON_LOG(ZORQ_LOG_CRIT, "[DAEMON] fork child process %X:%X:%X is_running:%d", (unsigned)getpid(),
              (unsigned)getppid(), (unsigned)zd_am_monitor_pid, (int)g_running);
      free(zorq_watchdog_log_path);
      zorq_watchdog_log_path = nullptr;
      // Until the worker installs its own handlers, a TERM must neither run
      // the monitor's forwarding here nor be lost: hold it pending.
      sigset_t hold;
      sigemptyset(&hold);
      sigaddset(&hold, SIGTERM);
      sigaddset(&hold, SIGINT);
      sigaddset(&hold, SIGUSR1);
      sigaddset(&hold, SIGUSR2);
      sigprocmask(SIG_BLOCK, &hold, nullptr);
      signal(SIGTERM, SIG_DFL);
      signal(SIGUSR1, SIG_DFL);
      signal(SIGUSR2, SIG_DFL);
      return 0;
    }
    MON_LOG(ZORQ_LOG_CRIT, "[DAEMON] Monitor process %X:%X:%X is_running:%d", (unsigned)getpid(), (unsigned)getppid(),
            (unsigned)zd_am_monitor_pid, (int)g_running);

    int status = 0;
    WaitOutcome w = wait_worker(child, &status);
    if (w == kRecheck) continue;
    if (w == kFailed) break;
    MON_LOG(ZORQ_LOG_CRIT, "[DAEMON] Child process exited with status %d", status);
    // Read and cleared after every worker, so that a reason left by one
    // that then crashed never restarts a later one.
    ZORQ_RESTART_REASON reason = states->GetAndClearRestartReason();
    zd_am_restart_action action = zd_am_restart_decision(status, reason);
    if (action == ZD_AM_END_KILLED) {
      MON_LOG(ZORQ_LOG_CRIT, "[DAEMON] Child process terminated by force kill");
      break;
    }
    if (action == ZD_AM_END) break;
    if (WIFSIGNALED(status))
      MON_LOG(ZORQ_LOG_CRIT, "[DAEMON] Child process terminated by signal: %d", WTERMSIG(status));
    else
      MON_LOG(ZORQ_LOG_CRIT, "[DAEMON] Restart child process due to %s detected", zorq_restart_reason_string[reason]);
  }
  end_monitor(0);
}
