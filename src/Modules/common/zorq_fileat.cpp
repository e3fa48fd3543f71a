/*
 * Opens files by absolute path while following links itself, one directory descriptor at a time
 * from "/". A link owned by root is followed freely; one owned by anyone else counts only if the
 * directory it leads to has the same owner as the link. The parent opener checks the path and
 * feeds its directory names to the walk, and the file opener then opens the last name as a regular
 * file. Two helpers check a name against a file seen earlier. Failures travel as negative errno
 * values, which the last two functions sort and explain.
 */
#include "zorq_fileat.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <vector>

namespace {

// One step of a walk: a name to enter, or, after a link that is not root's,
// the owner the directory reached must have.
struct Step {
  std::string name;
  bool check_owner = false;
  uid_t owner = 0;
};

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and "/" gives nothing. Names are added
// to what out already holds.
void split_into(const std::string &text, std::vector<std::string> *out) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out->push_back(text.substr(at, end - at));
    at = end + 1;
  }
}

int open_root() {
  int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

// O_NOFOLLOW makes a link fail here instead of being followed, which hands it to walk. The callers
// read errno straight after the call.
int open_dir_at(int at, const std::string &name) {
  return openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// The directory of the names walked so far, from "/" again (after a ".."
// of a link); each was a directory, not a link, when the walk entered it.
int reopen_walked(const std::vector<std::string> &walked) {
  int fd = open_root();
  for (const std::string &name : walked) {
    if (fd < 0) return fd;
    int next = open_dir_at(fd, name);
    int err = errno;
    close(fd);
    if (next < 0) return err == ELOOP || err == EMLINK ? -EAGAIN : -err;  // changed under the walk
    fd = next;
  }
  return fd;
}

bool same_link(const struct stat &a, const struct stat &b) {
  // A link removed and made again can get the same inode number, so owner, size and change time
  // are compared too.
  return S_ISLNK(a.st_mode) && S_ISLNK(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_uid == b.st_uid && a.st_size == b.st_size && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads the link name of dir, between two looks at it that must agree, so
// a link swapped meanwhile is seen. 0 with its text and status, or -errno.
int read_link(int dir, const std::string &name, std::string *text, struct stat *st) {
  struct stat after;
  if (fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (!S_ISLNK(st->st_mode)) return -EAGAIN;  // a link at the open, something else now
  char buf[PATH_MAX];
  ssize_t n = readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n < 0) return -errno;
  // readlinkat cuts a long text without an error and adds no NUL, so a full buffer may be a cut
  // one.
  if (static_cast<size_t>(n) >= sizeof buf) return -ENAMETOOLONG;
  if (fstatat(dir, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 || !same_link(*st, after) ||
      static_cast<off_t>(n) != st->st_size)
    return -EAGAIN;
  if (n == 0) return -ENOENT;
  text->assign(buf, static_cast<size_t>(n));
  return 0;
}

// The walk of a list of directory names from "/": 0 with *dir, or -errno.
int walk(std::deque<Step> todo, int *dir) {
  *dir = -1;
  std::vector<std::string> walked;
  int fd = open_root();
  if (fd < 0) return fd;
  int links = 0;
  while (!todo.empty()) {
    Step s = todo.front();
    todo.pop_front();
    // This step comes up once the names of its link are used up, so fd is then the directory the
    // link led to.
    if (s.check_owner) {
      struct stat st;
      if (fstat(fd, &st) != 0 || st.st_uid != s.owner) {
        close(fd);
        return -EXDEV;
      }
      continue;
    }
    if (s.name == ".") continue;
    if (s.name == "..") {
      // walked holds real directories and no links, so dropping its last name gives the true
      // parent; at "/" a ".." stays at "/".
      if (!walked.empty()) walked.pop_back();
      close(fd);
      fd = reopen_walked(walked);
      if (fd < 0) return fd;
      continue;
    }
    int next = open_dir_at(fd, s.name);
    if (next >= 0) {
      close(fd);
      fd = next;
      walked.push_back(s.name);
      continue;
    }
    int err = errno;
    // With O_DIRECTORY and O_NOFOLLOW together a link can also fail as ENOTDIR, so all three
    // errors go on to read_link, which tells a link from a file.
    if (err != ELOOP && err != EMLINK && err != ENOTDIR) {
      close(fd);
      return -err;
    }
    std::string text;
    struct stat lst;
    int rc = read_link(fd, s.name, &text, &lst);
    if (rc == -EAGAIN && err == ENOTDIR) {
      struct stat now;
      if (fstatat(fd, s.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(now.st_mode) &&
          !S_ISDIR(now.st_mode))
        rc = -ENOTDIR;  // a file, not a link, where a directory should be
    }
    if (rc != 0) {
      close(fd);
      return rc;
    }
    // The count covers the whole walk, so links that point at each other end here instead of
    // looping.
    if (++links > kZorqFileatMostLinks) {
      close(fd);
      return -EMLINK;
    }
    std::vector<std::string> names;
    split_into(text, &names);
    // The check is pushed before the names and so ends up behind them: a link of uid 1000 reading
    // "a/b", with "c" still to walk, leaves a, b, check 1000, c.
    if (lst.st_uid != 0) {
      Step check;
      check.check_owner = true;
      check.owner = lst.st_uid;
      todo.push_front(check);
    }
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      Step n;
      n.name = *it;
      todo.push_front(n);
    }
    // A relative text goes on from fd, the directory that holds the link; an absolute one starts
    // again at "/".
    if (text[0] == '/') {
      close(fd);
      walked.clear();
      fd = open_root();
      if (fd < 0) return fd;
    }
  }
  *dir = fd;
  return 0;
}

}  // namespace

// On 0 the caller owns *dir. The leaf is not looked at: "/x" gives "/" and "x", whether or not x
// exists.
int zorq_fileat_open_parent(const std::string &path, int *dir, std::string *leaf) {
  *dir = -1;
  if (path.empty() || path[0] != '/' || path.back() == '/') return -EINVAL;
  std::vector<std::string> parts;
  split_into(path, &parts);
  if (parts.empty()) return -EINVAL;
  for (const std::string &c : parts)
    if (c == "." || c == "..") return -EINVAL;
  std::deque<Step> todo;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Step s;
    s.name = parts[i];
    todo.push_back(s);
  }
  int rc = walk(todo, dir);
  if (rc == 0) *leaf = parts.back();
  return rc;
}

// Of flags, just the access mode is used. On 0 the caller owns a blocking descriptor.
int zorq_fileat_open_file(const std::string &path, int flags, int *fd) {
  *fd = -1;
  int dir = -1;
  std::string leaf;
  int rc = zorq_fileat_open_parent(path, &dir, &leaf);
  if (rc != 0) return rc;
  // Looked at first: a device or FIFO is never opened at all.
  struct stat before, st;
  if (fstatat(dir, leaf.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    rc = -errno;
    close(dir);
    return rc;
  }
  if (S_ISLNK(before.st_mode) || !S_ISREG(before.st_mode)) {
    close(dir);
    return S_ISLNK(before.st_mode) ? -ELOOP : -ENXIO;
  }
  int f = openat(dir, leaf.c_str(), (flags & O_ACCMODE) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // Some systems report a link under O_NOFOLLOW as EMLINK, which here would read as too many links
  // on the way.
  rc = f < 0 ? (errno == EMLINK ? -ELOOP : -errno) : 0;
  close(dir);
  if (rc != 0) return rc;
  // The name may have been replaced since the first look, so the opened file itself is checked
  // again.
  if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(f);
    return -ENXIO;
  }
  int fl = fcntl(f, F_GETFL);
  if (fl < 0 || fcntl(f, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    rc = -errno;
    close(f);
    return rc;
  }
  *fd = f;
  return 0;
}

// Device and inode decide; a file rewritten in place still counts as the same.
int zorq_fileat_same(int dir, const std::string &leaf, const struct stat &st) {
  struct stat now;
  if (fstatat(dir, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (!S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return -ESTALE;
  return 0;
}

int zorq_fileat_unlink_same(int dir, const std::string &leaf, const struct stat &st) {
  int rc = zorq_fileat_same(dir, leaf, st);
  if (rc != 0) return rc;
  return unlinkat(dir, leaf.c_str(), 0) == 0 ? 0 : -errno;
}

// True for paths turned down by the rules of the walk, false for ordinary failures such as -ENOENT
// or -EACCES.
bool zorq_fileat_refused(int rc) {
  return rc == -EINVAL || rc == -ENOTDIR || rc == -EXDEV || rc == -EMLINK || rc == -EAGAIN || rc == -ELOOP;
}

const char *zorq_fileat_why(int rc) {
  switch (rc) {
    case -EINVAL: return "not an absolute path of plain names";
    case -ENOENT: return "no such file or directory";
    case -ENOTDIR: return "a name on the way is no directory";
    case -EXDEV: return "a link on the way is neither root's nor its directory's owner's";
    case -EMLINK: return "more than 40 links on the way";
    case -EAGAIN: return "a link on the way changed while it was read";
    case -ELOOP: return "the name is a link";
    case -ENXIO: return "not a regular file";
    case -ESTALE: return "the name is no longer the scanned file";
    default: return strerror(-rc);
  }
}
