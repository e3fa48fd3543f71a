#include "zorq_fileat_target.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

void ZorqFileatTarget::clear() {
  if (dir >= 0) close(dir);
  if (fd >= 0) close(fd);
  dir = fd = -1;
  leaf.clear();
  path.clear();
  exists = false;
  st = {};
}

int zorq_fileat_target(const std::string &path, const ZorqFileatHow &how, ZorqFileatTarget *t, uid_t *link_owner) {
  t->clear();
  int n = -1;
  if (zorq_fileat_own_descriptor(path, &n)) {
    int fd = fcntl(n, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (fstat(fd, &t->st) != 0) {
      int rc = -errno;
      close(fd);
      t->clear();
      return rc;
    }
    t->fd = fd;
    t->exists = true;
    t->path = path;
    return 0;
  }
  ZorqFileatReach reach;
  int dir = -1;
  std::string leaf;
  int rc = zorq_fileat_walk_reach(path, how, &dir, &leaf, &reach, link_owner);
  if (rc != 0) return rc;
  t->fd = reach.own;
  t->dir = dir;
  t->leaf = leaf;
  t->path = reach.path;
  t->exists = reach.exists;
  t->st = reach.st;
  return 0;
}

int zorq_fileat_target_open(ZorqFileatTarget *t, int flags) {
  if (t->fd >= 0) {
    int fd = t->fd;
    t->fd = -1;
    return fd;
  }
  if (t->dir < 0 || !t->exists) return -ENOENT;
  // Opened non-blocking and looked at once, then made blocking in one call:
  // these callers read and write it as a plain file (or a FIFO with a peer).
  const int opened = (flags & (O_ACCMODE | O_NOCTTY | O_APPEND)) | O_NONBLOCK;
  int fd = zorq_fileat_openat(t->dir, t->leaf.c_str(), opened);
  if (fd < 0) return fd == -ELOOP || fd == -EMLINK ? kZorqFileatNotSame : fd;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int rc = -errno;
    close(fd);
    return rc;
  }
  if (st.st_dev != t->st.st_dev || st.st_ino != t->st.st_ino || (st.st_mode & S_IFMT) != (t->st.st_mode & S_IFMT)) {
    close(fd);
    return kZorqFileatNotSame;
  }
#ifdef __linux__
  const int fl = opened | O_NOFOLLOW | O_CLOEXEC;  // F_SETFL takes the status flags of these only
#else
  const int fl = fcntl(fd, F_GETFL);
#endif
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

int zorq_fileat_target_read(const std::string &path, const ZorqFileatHow &how, struct stat *st, uid_t *link_owner) {
  ZorqFileatTarget t;
  int rc = zorq_fileat_target(path, how, &t, link_owner);
  if (rc != 0) return rc;
  if (!t.exists) return -ENOENT;
  if (!S_ISREG(t.st.st_mode)) return kZorqFileatNotRegular;
  int fd = zorq_fileat_target_open(&t, O_RDONLY | O_NOCTTY);
  if (fd >= 0 && st) *st = t.st;
  return fd;
}
