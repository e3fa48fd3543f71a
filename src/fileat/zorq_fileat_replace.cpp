// Acting on a file that a name of a held directory still names: whether
// its owner alone could have named it so, and a new file put in its place.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "zorq_fileat.h"

int zorq_fileat_named_by_owner(int dir, const struct stat &st) {
  if (st.st_nlink <= 1) return 0;
  struct stat dst;
  if (fstat(dir, &dst) != 0) return -errno;
  // In a directory others may write, sticky or not, anyone may add a name
  // of any file they reach.
  if ((dst.st_mode & (S_IWGRP | S_IWOTH)) != 0) return kZorqFileatManyNames;
  if (dst.st_uid != 0 && dst.st_uid != st.st_uid) return kZorqFileatManyNames;
  return 0;
}

namespace {

std::atomic<unsigned> g_seq{0};

// A new file of its own name in dir, never a name someone made first.
int create_new(int dir, std::string *name) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    char buf[40];
    snprintf(buf, sizeof buf, ".zorq_new.%08x.%08x", static_cast<unsigned>(getpid()), g_seq++);
    int fd = openat(dir, buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *name = buf;
      return fd;
    }
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

}  // namespace

int zorq_fileat_replace(int dir, const std::string &leaf, const struct stat *same, const struct stat &like,
                        const std::function<int(int fd)> &fill) {
  std::string temp;
  int fd = create_new(dir, &temp);
  if (fd < 0) return fd;
  int rc = fill(fd);
  if (rc == 0) {
    if (fchown(fd, like.st_uid, like.st_gid) != 0 && errno != EPERM) rc = -errno;
  }
  if (rc == 0 && fchmod(fd, like.st_mode & 0777) != 0) rc = -errno;
  if (close(fd) != 0 && rc == 0) rc = -errno;
  if (rc == 0) {
    if (same) {
      // Looked at again just before: the name may have been given to
      // another file meanwhile, which then stays.
      rc = zorq_fileat_same(dir, leaf, *same);
      if (rc == 0 && renameat(dir, temp.c_str(), dir, leaf.c_str()) != 0) rc = -errno;
    } else if (linkat(dir, temp.c_str(), dir, leaf.c_str(), 0) != 0) {
      rc = -errno;
    }
  }
  if (rc != 0 || !same) unlinkat(dir, temp.c_str(), 0);
  return rc;
}
