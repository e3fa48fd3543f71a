#include "zorq_fileat_lease.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "zorq_fileat.h"
#include "zorq_fileat_testing.h"

int zorq_fileat_open_file_nowait(const std::string &path, int *fd, struct stat *st) {
  *fd = -1;
  int dir = -1;
  std::string leaf;
  int rc = zorq_fileat_open_parent(path, &dir, &leaf);
  if (rc != 0) return rc;
  // Looked at first: a device or FIFO is never opened at all.
  struct stat before, own;
  struct stat &got = st ? *st : own;
  int f = -1;
  if (fstatat(dir, leaf.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
    rc = -errno;
  else if (S_ISLNK(before.st_mode))
    rc = kZorqFileatLastIsLink;
  else if (!S_ISREG(before.st_mode))
    rc = kZorqFileatNotRegular;
  else if ((f = openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) < 0)
    rc = errno == ELOOP ? kZorqFileatLastIsLink : errno == EAGAIN ? -EWOULDBLOCK : -errno;
  else if (fstat(f, &got) != 0)
    rc = -errno;
  else if (!S_ISREG(got.st_mode))
    rc = kZorqFileatNotRegular;  // swapped between the look and the open
  close(dir);
  if (rc != 0) {
    if (f >= 0) close(f);
    return rc;
  }
  // Left non-blocking as opened: a read of a file under a mandatory lock
  // answers EAGAIN rather than hold the thread, and the file objects wait
  // for it as an open waits for a lease.
  *fd = f;
  return 0;
}

int zorq_fileat_openat_nowait(int dir, const char *leaf, int flags) {
  int f = openat(dir, leaf, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (f >= 0) return f;
  return errno == EAGAIN ? -EWOULDBLOCK : -errno;
}

// Read each time: the setting may change while the daemon runs, and it is
// wanted only for a file found leased.
int zorq_fileat_lease_break_seconds() {
  int s = 45;
  FILE *f = fopen("/proc/sys/fs/lease-break-time", "re");
  if (f) {
    if (fscanf(f, "%d", &s) != 1 || s < 0 || s > 3600) s = 45;
    fclose(f);
  }
  return s;
}

namespace {

std::atomic<int> g_busy{0};  // calls still to answer EAGAIN

// Whether this call is one of them (errno EAGAIN then).
bool forced_busy() {
  if (g_busy.load(std::memory_order_relaxed) <= 0 || g_busy.fetch_sub(1) <= 0) return false;
  errno = EAGAIN;
  return true;
}

// call until it answers anything but EAGAIN (or EINTR), a file under a
// mandatory lock waited for as a lease is: at most the lease break time
// and a second, then -1 with errno EAGAIN.
template <class Call>
ssize_t waiting(Call call) {
  struct timespec end = {0, 0};
  long wait_ms = 1;
  for (;;) {
    ssize_t n = forced_busy() ? -1 : call();
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (end.tv_sec == 0) {
      end = now;
      end.tv_sec += zorq_fileat_lease_break_seconds() + 1;
    }
    if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec)) {
      errno = EAGAIN;
      return -1;
    }
    struct timespec nap = {wait_ms / 1000, (wait_ms % 1000) * 1000000L};
    while (nanosleep(&nap, &nap) != 0 && errno == EINTR) {
    }
    if (wait_ms < 100) wait_ms *= 2;
  }
}

}  // namespace

ssize_t zorq_fileat_pread_waiting(int fd, void *buf, size_t len, uint64_t at) {
  return waiting([&] { return pread(fd, buf, len, static_cast<off_t>(at)); });
}

ssize_t zorq_fileat_pwrite_waiting(int fd, const void *buf, size_t len, uint64_t at) {
  return waiting([&] { return pwrite(fd, buf, len, static_cast<off_t>(at)); });
}

ssize_t zorq_fileat_read_waiting(int fd, void *buf, size_t len) {
  ssize_t n;
  while ((n = forced_busy() ? -1 : read(fd, buf, len)) < 0 && errno == EINTR) {
  }
  if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
  // Rare: waited for at the position, which then moves past what was read.
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return -1;
  n = zorq_fileat_pread_waiting(fd, buf, len, static_cast<uint64_t>(at));
  if (n > 0 && lseek(fd, at + n, SEEK_SET) < 0) return -1;
  return n;
}

int zorq_fileat_force_busy(int n) {
  const int left = g_busy.exchange(n);
  return left > 0 ? left : 0;
}
