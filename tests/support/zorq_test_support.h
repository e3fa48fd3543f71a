// What the tests share: one log capture, temporary directories, whole-file
// reads and writes, waiting on a condition, a user of the test's own, and the
// knob that lets users hard-link others' files.
#ifndef ZORQ_TEST_SUPPORT_H
#define ZORQ_TEST_SUPPORT_H

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Collects every line that reaches GLib's default log handler while it
// lives, with zorq_log_mask set to mask. Lines come from any thread (the
// event pools log). An inner capture takes the lines until it ends.
// Hands one line to the current capture; the GLib handler calls it.
void zorq_test_capture_line(const char *text);

class LogCapture {
 public:
  explicit LogCapture(int mask = 0xff);
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  // Whole lines ("[zd_am/<n>] | <message> | <src>"), in arrival order.
  std::vector<std::string> Lines() const;
  // The message part of each line.
  std::vector<std::string> Messages() const;
  // Every line, each ended by "\n".
  std::string Text() const;
  // Some line contains part.
  bool Has(const std::string &part) const;
  // Some line's message part is exactly message.
  bool HasMessage(const std::string &message) const;
  size_t Count(const std::string &part) const;
  void Clear();

 private:
  friend void zorq_test_capture_line(const char *text);
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  int saved_mask_;
  LogCapture *outer_;
  void *saved_handler_;
  void *saved_data_;
};

// A fresh directory under /tmp, removed with all it holds unless kept.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string Path(const std::string &name) const { return path + "/" + name; }
  std::string operator/(const std::string &name) const { return Path(name); }
  // Leaves the directory in place (for inspection after a failure).
  void Keep() { keep_ = true; }

  const std::string path;

 private:
  bool keep_ = false;
};

// A TempDir that is the working directory for its life: tests that start
// modules or the daemon's loop write their run files (modules.dmp, ...) there.
class TempCwd : public TempDir {
 public:
  TempCwd();
  ~TempCwd();

 private:
  std::string old_;
};

// Whole file, or "" when it cannot be read.
std::string ReadFile(const std::string &path);
// Replaces the file with data, then sets its mode.
void WriteFile(const std::string &path, const std::string &data, mode_t mode = 0644);
bool FileExists(const std::string &path);

// Waits for a condition the code under test brings about; the cap (a
// minute) only keeps a broken build from hanging.
bool WaitUntil(const std::function<bool()> &cond);

// An unprivileged user made for one test (root only) and removed with it:
// what it plants beside root's files is what an attacker would.
class TestUser {
 public:
  TestUser() = default;
  TestUser(const TestUser &) = delete;
  TestUser &operator=(const TestUser &) = delete;
  ~TestUser();
  // Why no user can be made here (not root, useradd or userdel missing),
  // or "" when one can: the reason to skip on.
  static std::string CannotMake();
  // Makes the user <prefix><pid>, unique to this process; false when
  // useradd fails or leaves no passwd entry.
  bool Make(const std::string &prefix);
  // Removes the user made; false when userdel fails. The destructor removes
  // a user still there.
  bool Remove();
  const std::string &name() const { return name_; }
  uid_t uid = 0;
  gid_t gid = 0;

 private:
  std::string name_;
  bool made_ = false;
};

// fs.protected_hardlinks at 0 while it lives, so that any user may give
// another's file a second name; its old value is put back at the end, also
// when the test fails. open: whether the system took the 0.
// A child of the given ids that takes a write lease on each of files and
// keeps them, ignoring the break notice, until it is killed. *pid is the
// child (the caller kills and waits for it); true once all are held.
bool HoldLeasesAs(uid_t uid, gid_t gid, const std::vector<std::string> &files, pid_t *pid);

struct HardLinksOpen {
  HardLinksOpen();
  ~HardLinksOpen();
  HardLinksOpen(const HardLinksOpen &) = delete;
  HardLinksOpen &operator=(const HardLinksOpen &) = delete;
  const std::string knob = "/proc/sys/fs/protected_hardlinks";
  std::string was;  // "" when the knob cannot be read
  bool open = false;
};

#endif
