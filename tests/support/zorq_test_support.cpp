/*
 * Gives tests log capture and helpers that mostly undo their changes in destructors. A log line
 * goes from GLib's handler through zorq_test_capture_line to the capture in g_current. Captures
 * are chained through outer_, so they must end in the reverse order of their creation. A temporary
 * directory that cannot be made or entered aborts the process, while the file and user helpers
 * report failure by their result or ignore it.
 */
#include "zorq_test_support.h"

#include <glib.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "zorq_log.h"

namespace {

// Guards the current capture: a pool thread may be inside the handler while
// the capture ends.
std::mutex g_current_mutex;
LogCapture *g_current = nullptr;

}  // namespace

void zorq_test_capture_line(const char *text) {
  // Held until the line is stored: the destructor needs this mutex to unlink the capture, so the
  // object cannot go away during the push. The order is always this mutex first, then the
  // capture's own.
  std::lock_guard<std::mutex> l(g_current_mutex);
  if (!g_current) return;
  std::lock_guard<std::mutex> lines(g_current->mutex_);
  g_current->lines_.push_back(text ? text : "");
}

namespace {
void glib_handler(const gchar *, GLogLevelFlags, const gchar *text, gpointer) { zorq_test_capture_line(text); }
}  // namespace

LogCapture::LogCapture(int mask) : saved_mask_(zorq_log_mask), saved_data_(nullptr) {
  __atomic_store_n(&zorq_log_mask, mask, __ATOMIC_RELAXED);
  {
    std::lock_guard<std::mutex> l(g_current_mutex);
    outer_ = g_current;
    g_current = this;
  }
  // Installed after g_current is set, so the first line already has a target. GLib returns the old
  // handler but not its user data, so saved_data_ stays null.
  saved_handler_ = reinterpret_cast<void *>(g_log_set_default_handler(glib_handler, nullptr));
}

LogCapture::~LogCapture() {
  g_log_set_default_handler(reinterpret_cast<GLogFunc>(saved_handler_), saved_data_);
  {
    std::lock_guard<std::mutex> l(g_current_mutex);
    g_current = outer_;
  }
  __atomic_store_n(&zorq_log_mask, saved_mask_, __ATOMIC_RELAXED);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> l(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const auto &line : Lines()) {
    size_t a = line.find(" | "), b = line.rfind(" | ");
    // Cutting between the first and last separator keeps any " | " inside the message. For
    // "[zd_am/6] | hi | x.c", a is 9 and b is 14, so two characters from 12 give "hi". A line with
    // fewer than two separators is returned whole.
    out.push_back(a == std::string::npos || b == a ? line : line.substr(a + 3, b - a - 3));
  }
  return out;
}

std::string LogCapture::Text() const {
  std::string out;
  for (const auto &line : Lines()) out += line + "\n";
  return out;
}

bool LogCapture::Has(const std::string &part) const { return Count(part) > 0; }

bool LogCapture::HasMessage(const std::string &message) const {
  for (const auto &m : Messages())
    if (m == message) return true;
  return false;
}

size_t LogCapture::Count(const std::string &part) const {
  std::lock_guard<std::mutex> l(mutex_);
  size_t n = 0;
  // Adds one per matching line, however often part occurs in it.
  for (const auto &line : lines_) n += line.find(part) != std::string::npos;
  return n;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> l(mutex_);
  lines_.clear();
}

namespace {
std::string make_temp_dir() {
  char tmpl[] = "/tmp/zd_test_XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  return tmpl;
}
}  // namespace

TempDir::TempDir() : path(make_temp_dir()) {}

TempDir::~TempDir() {
  if (keep_) return;
  // With an error code remove_all reports failure here instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

TempCwd::TempCwd() {
  char buf[4096];
  if (!getcwd(buf, sizeof(buf)) || chdir(path.c_str()) != 0) abort();
  old_ = buf;
}

// Runs before the TempDir base destructor, so the process has left the directory by the time it is
// removed.
TempCwd::~TempCwd() {
  if (chdir(old_.c_str()) != 0) abort();
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string &path, const std::string &data, mode_t mode) {
  {
    // The inner scope closes the stream, so the data is written out before the mode changes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  chmod(path.c_str(), mode);
}

bool FileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

bool WaitUntil(const std::function<bool()> &cond) {
  for (int i = 0; i < 60000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last check, for a condition that came true during the final sleep.
  return cond();
}

TestUser::~TestUser() {
  if (!Remove()) fprintf(stderr, "userdel %s failed\n", name_.c_str());
}

std::string TestUser::CannotMake() {
  if (geteuid() != 0) return "needs root";
  if (system("command -v useradd >/dev/null && command -v userdel >/dev/null") != 0)
    return "useradd or userdel missing";
  return "";
}

bool TestUser::Make(const std::string &prefix) {
  name_ = prefix + std::to_string(getpid() % 100000);
  if (system(("useradd -M -N -s /bin/false " + name_ + " >/dev/null").c_str()) != 0) return false;
  // Set before the lookup, so the user is still removed if getpwnam finds no entry.
  made_ = true;
  struct passwd *pw = getpwnam(name_.c_str());
  if (!pw) return false;
  uid = pw->pw_uid;
  gid = pw->pw_gid;
  return true;
}

bool TestUser::Remove() {
  if (!made_) return true;
  // Cleared first, so a failed userdel is not tried again by the destructor.
  made_ = false;
  return system(("userdel " + name_ + " >/dev/null 2>&1").c_str()) == 0;
}

HardLinksOpen::HardLinksOpen() {
  was = ReadFile(knob);
  if (was.empty()) return;
  std::ofstream(knob) << "0\n";
  // Reading the value back shows whether the write took effect, as the stream's own errors are not
  // checked.
  open = ReadFile(knob) == "0\n";
}

HardLinksOpen::~HardLinksOpen() {
  if (!was.empty()) std::ofstream(knob) << was;
}

bool HoldLeasesAs(uid_t uid, gid_t gid, const std::vector<std::string> &files, pid_t *pid) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  fflush(nullptr);
  *pid = fork();
  if (*pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(ready[0]);
    // Breaking a lease sends SIGIO, whose default action would end the child and drop its leases.
    signal(SIGIO, SIG_IGN);
    // The group goes first, because after setuid to an ordinary user the process may no longer
    // change it.
    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
    char ok = 'y';
    for (const std::string &f : files) {
      // The descriptor is left open on purpose, since closing it would give up the lease.
      int fd = open(f.c_str(), O_RDWR);
      if (fd < 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) ok = 'n';
    }
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  // With the parent's write end closed, a child that exits early makes the read return 0 instead
  // of blocking forever.
  close(ready[1]);
  char ok = 'n';
  bool held = *pid > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
  close(ready[0]);
  return held;
}
