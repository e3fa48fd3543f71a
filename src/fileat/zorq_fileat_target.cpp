#include "zorq_fileat_target.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace {

// "/dev/fd/N" or "/proc/self/fd/N": the descriptor N of the caller, which
// nobody else can change. A walk cannot take these names where the system
// makes them links that lead to no name at all ("pipe:[...]").
bool own_descriptor(const std::string &path, int *n) {
  static const char *const kPrefixes[] = {"/dev/fd/", "/proc/self/fd/"};
  for (const char *prefix : kPrefixes) {
    const size_t len = strlen(prefix);
    if (path.compare(0, len, prefix) != 0 || path.size() == len || path.size() > len + 9) continue;
    long v = 0;
    for (size_t i = len; i < path.size(); ++i) {
      if (path[i] < '0' || path[i] > '9') return false;
      v = v * 10 + (path[i] - '0');
    }
    *n = static_cast<int>(v);
    return true;
  }
  return false;
}

}  // namespace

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
  ZorqFileatHow walk = how;
  walk.last = -1;
  walk.create = false;
  std::string cur = path;
  // Everyone who could have put one of the links at the last name there.
  std::vector<uid_t> makers;
  int links = 0;
  int dir = -1;
  std::string leaf;
  uid_t reached = 0;
  for (;;) {
    int n = -1;
    if (own_descriptor(cur, &n)) {
      int fd = fcntl(n, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return -errno;
      struct stat st;
      if (fstat(fd, &st) != 0) {
        int rc = -errno;
        close(fd);
        return rc;
      }
      t->fd = fd;
      t->exists = true;
      t->st = st;
      reached = st.st_uid;
      break;
    }
    int rc = zorq_fileat_walk(cur, walk, &dir, &leaf, link_owner);
    if (rc != 0) return rc;
    struct stat st;
    if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      rc = errno == ENOENT ? 0 : -errno;
      // Nothing there yet: what the text reaches is the directory it would
      // be made in.
      if (rc == 0 && fstat(dir, &st) != 0) rc = -errno;
      if (rc != 0) {
        close(dir);
        return rc;
      }
      reached = st.st_uid;
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      t->exists = true;
      t->st = st;
      reached = st.st_uid;
      break;
    }
    std::string text;
    uid_t who[2] = {0, 0};
    rc = ++links > kZorqFileatMostLinks ? kZorqFileatTooManyLinks : zorq_fileat_judge_link(dir, leaf, &text, who);
    close(dir);
    dir = -1;
    if (rc == kZorqFileatUntrusted && link_owner) *link_owner = who[0];
    if (rc != 0) return rc;
    makers.push_back(who[0]);
    makers.push_back(who[1]);
    // A relative text goes on from the link's own directory, as the
    // system would take it; its "." and ".." go back along the walk.
    cur = text[0] == '/' ? text : cur.substr(0, cur.rfind('/') + 1) + text;
    walk.dots = true;
  }
  for (uid_t who : makers) {
    if (who == 0 || who == reached) continue;
    if (dir >= 0) close(dir);
    t->clear();
    if (link_owner) *link_owner = who;
    return kZorqFileatUntrusted;
  }
  t->dir = dir;
  t->leaf = leaf;
  t->path = cur;
  return 0;
}

int zorq_fileat_target_open(ZorqFileatTarget *t, int flags) {
  if (t->fd >= 0) {
    int fd = t->fd;
    t->fd = -1;
    return fd;
  }
  if (t->dir < 0 || !t->exists) return -ENOENT;
  int fd = zorq_fileat_openat(t->dir, t->leaf.c_str(), flags & (O_ACCMODE | O_NOCTTY | O_APPEND));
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
  int fl = fcntl(fd, F_GETFL);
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
