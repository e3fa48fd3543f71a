// The open that never waits for a lease: a leased file is refused at once
// (the break begun), every other outcome is the waiting open's.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "zorq_fileat.h"
#include "zorq_fileat_lease.h"
#include "zorq_fileat_testing.h"
#include "zorq_test_support.h"

namespace {

// A process of its own holding a write lease on a file, SIGIO ignored so
// that the break notice neither ends it nor makes it let go; it lets go
// when told.
class LeaseHolder {
 public:
  explicit LeaseHolder(const std::string &path) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(go[1]);
      signal(SIGIO, SIG_IGN);
      int fd = open(path.c_str(), O_RDWR);
      char ok = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      char c;
      if (read(go[0], &c, 1) == 1) fcntl(fd, F_SETLEASE, F_UNLCK);
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      if (read(go[0], &c, 1) < 0) _exit(1);  // until the test ends
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    ready_ = ready[0];
    go_ = go[1];
    char ok = 'n';
    held_ = pid_ > 0 && read(ready_, &ok, 1) == 1 && ok == 'y';
  }
  ~LeaseHolder() {
    if (go_ >= 0) close(go_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (ready_ >= 0) close(ready_);
  }
  bool held() const { return held_; }
  // Lets go of the lease; returns once it has.
  bool Release() {
    char c = 'g';
    return write(go_, &c, 1) == 1 && read(ready_, &c, 1) == 1;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1, go_ = -1;
  bool held_ = false;
};

class Lease : public ::testing::Test {
 protected:
  TempDir t_;
  std::string file_ = t_ / "f";
  void SetUp() override { WriteFile(file_, "leased bytes"); }
};

TEST_F(Lease, ALeasedFileIsRefusedAtOnceAndOpensOnceTheLeaseIsGone) {
  LeaseHolder holder(file_);
  if (!holder.held()) GTEST_SKIP() << "no leases on this file system";
  int fd = -1;
  // A waiting open would have waited out the break and got the file.
  EXPECT_EQ(zorq_fileat_open_file_nowait(file_, &fd), -EWOULDBLOCK);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(zorq_fileat_open_file_nowait(file_, &fd), -EWOULDBLOCK) << "still breaking";
  ASSERT_TRUE(holder.Release());
  struct stat st;
  ASSERT_EQ(zorq_fileat_open_file_nowait(file_, &fd, &st), 0);
  EXPECT_EQ(st.st_size, 12);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "handed over as opened, with no call to change it";
  char buf[32] = {};
  EXPECT_EQ(read(fd, buf, sizeof buf), 12);
  close(fd);
}

TEST_F(Lease, RefusesWhatTheWaitingOpenRefuses) {
  ASSERT_EQ(mkfifo((t_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(file_.c_str(), (t_ / "link").c_str()), 0);
  ASSERT_EQ(mkdir((t_ / "dir").c_str(), 0700), 0);
  struct Case {
    const char *name;
    int rc;
  } cases[] = {
      {"fifo", kZorqFileatNotRegular}, {"link", kZorqFileatLastIsLink},
      {"dir", kZorqFileatNotRegular},  {"missing", -ENOENT},
      {"f/under", -ENOTDIR},
  };
  for (const Case &c : cases) {
    int fd = -1;
    EXPECT_EQ(zorq_fileat_open_file_nowait(t_ / c.name, &fd), c.rc) << c.name;
    EXPECT_EQ(fd, -1) << c.name;
    int wfd = -1;
    EXPECT_EQ(zorq_fileat_open_file(t_ / c.name, O_RDONLY, &wfd), c.rc) << c.name << ": as the waiting open";
    if (wfd >= 0) close(wfd);
  }
  int fd = -1;
  EXPECT_EQ(zorq_fileat_open_file_nowait("relative/f", &fd), kZorqFileatNotPlain);
}

// The waiting open hands the descriptor over as opened, by each of its
// roads, and a read or write that meets EAGAIN (a file under a mandatory
// lock) is made again until the bytes come.
TEST_F(Lease, TheOpenKeepsTheDescriptorNonBlockingAndItsReadsWaitOutEagain) {
  ASSERT_EQ(symlink(t_.path.c_str(), (t_ / "via").c_str()), 0);
  struct Case {
    const char *name;
    std::string path;
    bool portable;
  } cases[] = {{"plain", file_, false}, {"through a link", t_ / "via/f", false}, {"name by name", file_, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    zorq_fileat_force_portable(c.portable);
    int fd = -1;
    ASSERT_EQ(zorq_fileat_open_file(c.path, O_RDONLY, &fd), 0);
    zorq_fileat_force_portable(false);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    char buf[8] = {};
    zorq_fileat_force_busy(3);
    EXPECT_EQ(zorq_fileat_pread_waiting(fd, buf, 6, 0), 6);
    EXPECT_EQ(std::string(buf, 6), "leased");
    // At the position, which then moves past the bytes waited for.
    zorq_fileat_force_busy(2);
    EXPECT_EQ(zorq_fileat_read_waiting(fd, buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "leased");
    EXPECT_EQ(zorq_fileat_read_waiting(fd, buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), " bytes");
    close(fd);
  }
  int fd = -1;
  ASSERT_EQ(zorq_fileat_open_file(file_, O_RDWR, &fd), 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  zorq_fileat_force_busy(2);
  EXPECT_EQ(zorq_fileat_pwrite_waiting(fd, "L", 1, 0), 1);
  close(fd);
  EXPECT_EQ(zorq_fileat_force_busy(0), 0);
  EXPECT_EQ(ReadFile(file_), "Leased bytes");
}

}  // namespace
