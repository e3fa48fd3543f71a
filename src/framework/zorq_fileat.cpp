#include "zorq_fileat.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <vector>

namespace {

// One step of a walk: a name to enter (or to open, at the end), or, after a
// link that is not root's, the owner what was reached must have.
struct Step {
  std::string name;
  bool last = false;    // opened with the walk's last flags
  bool create = false;  // and made when missing
  bool check_owner = false;
  uid_t owner = 0;
};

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
  if (static_cast<size_t>(n) >= sizeof buf) return -ENAMETOOLONG;
  if (fstatat(dir, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 || !same_link(*st, after) ||
      static_cast<off_t>(n) != st->st_size)
    return -EAGAIN;
  if (n == 0) return -ENOENT;
  text->assign(buf, static_cast<size_t>(n));
  return 0;
}

// Splits path into the first steps of a walk, by how; 0 or -errno.
int plan(const std::string &path, const ZorqFileatHow &how, std::deque<Step> *todo, std::string *leaf) {
  if (path.empty() || path.back() == '/') return -EINVAL;
  std::vector<std::string> parts;
  if (path[0] != '/') {
    if (!how.relative) return -EINVAL;
    // From the current directory: its own names, none of them a link.
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return -errno;
    split_into(cwd, &parts);
  }
  const size_t own = parts.size();
  split_into(path, &parts);
  if (parts.size() == own) return -EINVAL;
  if (how.last < 0 && (parts.back() == "." || parts.back() == "..")) return -EINVAL;  // no name in a directory
  for (size_t i = own; i < parts.size(); ++i)
    if (!how.dots && (parts[i] == "." || parts[i] == "..")) return -EINVAL;
  for (size_t i = 0; i < parts.size(); ++i) {
    Step s;
    s.name = parts[i];
    if (i + 1 == parts.size()) {
      if (how.last < 0) break;
      s.last = true;
      s.create = how.create;
    }
    todo->push_back(s);
  }
  if (leaf) *leaf = parts.back();
  return 0;
}

}  // namespace

int zorq_fileat_walk(const std::string &path, const ZorqFileatHow &how, int *fd_out, std::string *leaf,
                     uid_t *link_owner) {
  *fd_out = -1;
  std::deque<Step> todo;
  int rc = plan(path, how, &todo, leaf);
  if (rc != 0) return rc;
  std::vector<std::string> walked;
  int fd = open_root();
  if (fd < 0) return fd;
  int links = 0;
  while (!todo.empty()) {
    Step s = todo.front();
    todo.pop_front();
    if (s.check_owner) {
      struct stat st;
      if (fstat(fd, &st) != 0 || st.st_uid != s.owner) {
        close(fd);
        if (link_owner) *link_owner = s.owner;
        return -EXDEV;
      }
      continue;
    }
    if (s.name == "." || s.name == "..") {
      if (s.name == "..") {
        if (!walked.empty()) walked.pop_back();
        close(fd);
        fd = reopen_walked(walked);
        if (fd < 0) return fd;
      }
      if (s.last) {
        // What is reached is opened as the last name would be.
        s.name = ".";
        s.create = false;
      } else {
        continue;
      }
    }
    int next = s.last ? openat(fd, s.name.c_str(), how.last | (s.create ? O_CREAT : 0) | O_NOFOLLOW | O_CLOEXEC,
                               0600)
                      : open_dir_at(fd, s.name);
    if (next >= 0) {
      close(fd);
      fd = next;
      if (!s.last) walked.push_back(s.name);
      continue;
    }
    int err = errno;
    if (err != ELOOP && err != EMLINK && err != ENOTDIR) {
      close(fd);
      return -err;
    }
    std::string text;
    struct stat lst;
    rc = read_link(fd, s.name, &text, &lst);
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
    if (++links > kZorqFileatMostLinks) {
      close(fd);
      return -EMLINK;
    }
    std::vector<std::string> names;
    split_into(text, &names);
    if (lst.st_uid != 0) {
      Step check;
      check.check_owner = true;
      check.owner = lst.st_uid;
      todo.push_front(check);
    }
    // A link at the last name leads to what is opened in its place, never
    // made there.
    if (s.last && names.empty()) names.push_back(".");
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      Step n;
      n.name = *it;
      n.last = s.last && it == names.rbegin();
      todo.push_front(n);
    }
    if (text[0] == '/') {
      close(fd);
      walked.clear();
      fd = open_root();
      if (fd < 0) return fd;
    }
  }
  *fd_out = fd;
  return 0;
}

int zorq_fileat_open_parent(const std::string &path, int *dir, std::string *leaf) {
  return zorq_fileat_walk(path, ZorqFileatHow(), dir, leaf);
}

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
  rc = f < 0 ? (errno == EMLINK ? -ELOOP : -errno) : 0;
  close(dir);
  if (rc != 0) return rc;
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
