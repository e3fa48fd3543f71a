#include "zorq_fileat.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <vector>

namespace {

// One step of a walk: a name to enter (or to open, at the end), or, after a
// link that not only root could have put at its name, those who could and
// who must own what was reached.
struct Step {
  std::string name;
  bool last = false;    // opened with the walk's last flags
  bool create = false;  // and made when missing
  bool check_owner = false;
  uid_t owners[2] = {0, 0};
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

// A directory on the way; one the caller may search but not read is held
// for searching only, where the system can.
int open_dir_at(int at, const std::string &name) {
  int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
#if defined(O_SEARCH)
  if (fd < 0 && errno == EACCES) fd = openat(at, name.c_str(), O_SEARCH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
#elif defined(O_PATH)
  if (fd < 0 && errno == EACCES) fd = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
#endif
  return fd;
}

// The directories walked into, from "/": ".." closes the last one.
class Held {
 public:
  Held() = default;
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  ~Held() { clear(); }
  int start() {
    clear();
    int fd = open_root();
    if (fd >= 0) fds_.push_back(fd);
    return fd < 0 ? fd : 0;
  }
  int top() const { return fds_.back(); }
  void push(int fd) { fds_.push_back(fd); }
  void up() {
    if (fds_.size() > 1) {
      close(fds_.back());
      fds_.pop_back();
    }
  }
  // The last descriptor, taken from the walk.
  int take() {
    int fd = fds_.back();
    fds_.pop_back();
    return fd;
  }
  void clear() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

bool same_link(const struct stat &a, const struct stat &b) {
  return S_ISLNK(a.st_mode) && S_ISLNK(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_uid == b.st_uid && a.st_nlink == b.st_nlink && a.st_size == b.st_size &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads the link name of dir, between two looks at it that must agree, so
// a link swapped meanwhile is seen. 0 with its text and status, or a code.
int read_link(int dir, const std::string &name, std::string *text, struct stat *st) {
  struct stat after;
  if (fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (!S_ISLNK(st->st_mode)) return kZorqFileatChanged;  // a link at the open, something else now
  char buf[PATH_MAX];
  ssize_t n = readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n < 0) return errno == EINVAL ? kZorqFileatChanged : -errno;  // no longer a link
  if (static_cast<size_t>(n) >= sizeof buf) return -ENAMETOOLONG;
  // A link's text never changes in place, so the same link at both looks
  // read the text it has; its size is not compared, as /proc gives none.
  if (fstatat(dir, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 || !same_link(*st, after))
    return kZorqFileatChanged;
  if (n == 0) return -ENOENT;
  text->assign(buf, static_cast<size_t>(n));
  return 0;
}

// Who could have put the link of lst into dir: 0 with the two who must be
// root or own what it reaches, or kZorqFileatUntrusted when anyone at all
// could have.
int link_makers(int dir, const struct stat &lst, uid_t owners[2]) {
  struct stat dst;
  if (fstat(dir, &dst) != 0) return -errno;
  // A directory others may write: in a plain one they may rename any link
  // into place; in a sticky one they may add a second name of any link.
  if ((dst.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (!(dst.st_mode & S_ISVTX) || lst.st_nlink > 1))
    return kZorqFileatUntrusted;
  owners[0] = dst.st_uid;
  // A link of more than one name may have been put here by another than
  // its owner, who is then not asked.
  owners[1] = lst.st_nlink == 1 ? lst.st_uid : 0;
  return 0;
}

// The system's lease break time: how long an open may wait for a lease
// holder, who is then broken.
int lease_break_seconds() {
  static int seconds = [] {
    int s = 45;
    FILE *f = fopen("/proc/sys/fs/lease-break-time", "re");
    if (f) {
      if (fscanf(f, "%d", &s) != 1 || s < 0 || s > 3600) s = 45;
      fclose(f);
    }
    return s;
  }();
  return seconds;
}

void nap_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

int zorq_fileat_openat(int dir, const char *leaf, int flags, mode_t mode) {
  // Non-blocking, so that a FIFO never holds the open; a leased file
  // answers EWOULDBLOCK to such an open while its lease is broken, so a
  // read-only open is tried again until the break time has passed.
  const int f = flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  struct timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += lease_break_seconds() + 1;
  long wait = 1;
  for (;;) {
    int fd = openat(dir, leaf, f, mode);
    if (fd >= 0) {
      if (!(flags & O_NONBLOCK)) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
          int fl = fcntl(fd, F_GETFL);
          if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        }
      }
      return fd;
    }
    int err = errno;
    // Opened for writing, the caller may rather read (a read lease never
    // stands in the way of that).
    if ((err != EWOULDBLOCK && err != EAGAIN) || (flags & O_ACCMODE) != O_RDONLY) return -err;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec)) return -err;
    nap_ms(wait);
    if (wait < 100) wait *= 2;
  }
}

namespace {

// Splits path into the first steps of a walk, by how; 0 or a code. *names
// counts what the cwd adds.
int plan(const std::string &path, const ZorqFileatHow &how, std::deque<Step> *todo, std::string *leaf) {
  if (path.empty() || path.back() == '/') return kZorqFileatNotPlain;
  std::vector<std::string> parts;
  if (path[0] != '/') {
    if (!how.relative) return kZorqFileatNotPlain;
    // From the current directory: its own names, none of them a link.
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return -errno;
    split_into(cwd, &parts);
  }
  const size_t own = parts.size();
  split_into(path, &parts);
  if (parts.size() == own) return kZorqFileatNotPlain;
  if (how.last < 0 && (parts.back() == "." || parts.back() == "..")) return kZorqFileatNotPlain;  // no name
  for (size_t i = own; i < parts.size(); ++i)
    if (!how.dots && (parts[i] == "." || parts[i] == "..")) return kZorqFileatNotPlain;
  if (parts.size() > static_cast<size_t>(kZorqFileatMostNames)) return kZorqFileatTooManyNames;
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
  Held held;
  rc = held.start();
  if (rc != 0) return rc;
  int links = 0;
  int names = static_cast<int>(todo.size());
  int opened = -1;  // the last name's, once opened
  while (!todo.empty()) {
    Step s = todo.front();
    todo.pop_front();
    const int at = opened >= 0 ? opened : held.top();
    if (s.check_owner) {
      struct stat st;
      if (fstat(at, &st) != 0) {
        rc = -errno;
        if (opened >= 0) close(opened);
        return rc;
      }
      for (uid_t who : s.owners) {
        if (who == 0 || who == st.st_uid) continue;
        if (opened >= 0) close(opened);
        if (link_owner) *link_owner = who;
        return kZorqFileatUntrusted;
      }
      continue;
    }
    if (s.name == "." || s.name == "..") {
      if (s.name == "..") held.up();
      if (!s.last) continue;
      // What is reached is opened as the last name would be.
      s.name = ".";
      s.create = false;
    }
    if (!s.last) {
      int next = open_dir_at(held.top(), s.name);
      if (next >= 0) {
        held.push(next);
        continue;
      }
    } else {
      int next = zorq_fileat_openat(held.top(), s.name.c_str(), how.last | (s.create ? O_CREAT : 0), 0600);
      if (next >= 0) {
        opened = next;
        continue;
      }
      errno = -next;
    }
    int err = errno;
    if (err != ELOOP && err != EMLINK && err != ENOTDIR) return -err;
    std::string text;
    struct stat lst;
    rc = read_link(held.top(), s.name, &text, &lst);
    if (rc == kZorqFileatChanged && err == ENOTDIR) {
      struct stat now;
      if (fstatat(held.top(), s.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(now.st_mode) &&
          !S_ISDIR(now.st_mode))
        rc = -ENOTDIR;  // a file, not a link, where a directory should be
    }
    if (rc != 0) return rc;
    if (++links > kZorqFileatMostLinks) return kZorqFileatTooManyLinks;
    Step check;
    check.check_owner = true;
    rc = link_makers(held.top(), lst, check.owners);
    if (rc != 0) {
      if (link_owner) *link_owner = lst.st_uid;
      return rc;
    }
    std::vector<std::string> parts;
    split_into(text, &parts);
    names += static_cast<int>(parts.size());
    if (names > kZorqFileatMostNames) return kZorqFileatTooManyNames;
    if (check.owners[0] != 0 || check.owners[1] != 0) todo.push_front(check);
    // A link at the last name leads to what is opened in its place, never
    // made there.
    if (s.last && parts.empty()) parts.push_back(".");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      Step n;
      n.name = *it;
      n.last = s.last && it == parts.rbegin();
      todo.push_front(n);
    }
    if (text[0] == '/') {
      rc = held.start();
      if (rc != 0) return rc;
    }
  }
  *fd_out = opened >= 0 ? opened : held.take();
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
    return S_ISLNK(before.st_mode) ? kZorqFileatLastIsLink : kZorqFileatNotRegular;
  }
  int f = zorq_fileat_openat(dir, leaf.c_str(), flags & O_ACCMODE);
  close(dir);
  if (f < 0) return f == -ELOOP || f == -EMLINK ? kZorqFileatLastIsLink : f;
  if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(f);
    return kZorqFileatNotRegular;
  }
  *fd = f;
  return 0;
}

int zorq_fileat_open_dir(const std::string &path, int *fd) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  ZorqFileatHow how;
  how.dots = true;
  how.last = O_RDONLY | O_DIRECTORY | O_NONBLOCK;
  if (p == "/") {
    *fd = open_root();
    return *fd < 0 ? *fd : 0;
  }
  return zorq_fileat_walk(p, how, fd, nullptr);
}

int zorq_fileat_lstat(const std::string &path, struct stat *st) {
  int dir = -1;
  std::string leaf;
  int rc = zorq_fileat_open_parent(path, &dir, &leaf);
  if (rc != 0) return rc;
  rc = fstatat(dir, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
  close(dir);
  return rc;
}

int zorq_fileat_same(int dir, const std::string &leaf, const struct stat &st) {
  struct stat now;
  if (fstatat(dir, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (!S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return kZorqFileatNotSame;
  return 0;
}

int zorq_fileat_unlink_same(int dir, const std::string &leaf, const struct stat &st) {
  int rc = zorq_fileat_same(dir, leaf, st);
  if (rc != 0) return rc;
  return unlinkat(dir, leaf.c_str(), 0) == 0 ? 0 : -errno;
}

int zorq_fileat_output_place(const struct stat *st) {
  if (!st) return 0;
  if (S_ISLNK(st->st_mode)) return kZorqFileatLastIsLink;
  if (!S_ISREG(st->st_mode)) return kZorqFileatNotRegular;
  if (st->st_nlink > 1) return kZorqFileatManyNames;
  if (st->st_uid != 0 && st->st_uid != geteuid()) return kZorqFileatOthersFile;
  return 0;
}

namespace {

// What stands at leaf of dir may be replaced by an output: 0 or a code.
int place_free(int dir, const std::string &leaf) {
  struct stat st;
  if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -errno;
  return zorq_fileat_output_place(&st);
}

}  // namespace

ZorqFileatOutput::~ZorqFileatOutput() { abort(); }

void ZorqFileatOutput::abort() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (dir_ >= 0) {
    if (!temp_.empty()) unlinkat(dir_, temp_.c_str(), 0);
    close(dir_);
  }
  dir_ = -1;
  temp_.clear();
}

int ZorqFileatOutput::open(const std::string &path, const ZorqFileatHow &how, mode_t mode) {
  abort();
  ZorqFileatHow parent = how;
  parent.last = -1;
  parent.create = false;
  int rc = zorq_fileat_walk(path, parent, &dir_, &leaf_);
  if (rc != 0) return rc;
  rc = place_free(dir_, leaf_);
  if (rc != 0) {
    abort();
    return rc;
  }
  // A name of its own beside the output; a name someone else made first
  // is never taken.
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = "." + leaf_.substr(0, 200) + ".";
    unsigned seed = static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(clock()) ^
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)) ^ static_cast<unsigned>(tries * 7919);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    seed ^= static_cast<unsigned>(ts.tv_nsec);
    for (int i = 0; i < 8; ++i) {
      seed = seed * 1103515245u + 12345u;
      name += kLetters[(seed >> 16) % (sizeof kLetters - 1)];
    }
    int fd = openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      fd_ = fd;
      temp_ = name;
      if (fchmod(fd_, mode) != 0) {
        rc = -errno;
        abort();
        return rc;
      }
      return 0;
    }
    if (errno != EEXIST) {
      rc = -errno;
      abort();
      return rc;
    }
  }
  abort();
  return -EEXIST;
}

int ZorqFileatOutput::commit() {
  if (fd_ < 0 || dir_ < 0) return -EBADF;
  int rc = 0;
  if (fsync(fd_) != 0) rc = -errno;
  if (close(fd_) != 0 && rc == 0) rc = -errno;
  fd_ = -1;
  if (rc == 0) rc = place_free(dir_, leaf_);  // looked at again: something may have come meanwhile
  if (rc == 0 && renameat(dir_, temp_.c_str(), dir_, leaf_.c_str()) != 0) rc = -errno;
  if (rc == 0) temp_.clear();
  abort();
  return rc;
}

bool zorq_fileat_refused(int rc) { return (rc <= kZorqFileatNotPlain && rc >= kZorqFileatOthersFile) || rc == -ENOTDIR; }

const char *zorq_fileat_why(int rc) {
  switch (rc) {
    case kZorqFileatNotPlain: return "not an absolute path of plain names";
    case kZorqFileatUntrusted:
      return "a link on the way could have been put there by someone who owns neither it nor what it leads to";
    case kZorqFileatTooManyLinks: return "more than 40 links on the way";
    case kZorqFileatTooManyNames: return "more than 4096 names on the way";
    case kZorqFileatChanged: return "a link on the way changed while it was read";
    case kZorqFileatLastIsLink: return "the name is a link";
    case kZorqFileatNotRegular: return "not a regular file";
    case kZorqFileatNotSame: return "the name is no longer the scanned file";
    case kZorqFileatManyNames: return "the file has more than one name";
    case kZorqFileatOthersFile: return "a file of another user";
    case -ENOENT: return "no such file or directory";
    case -ENOTDIR: return "a name on the way is no directory";
    default: return rc < 0 && rc > -4096 ? strerror(-rc) : "unknown error";
  }
}

int zorq_fileat_judge_link(int dir, const std::string &name, std::string *text, uid_t makers[2]) {
  struct stat lst;
  int rc = read_link(dir, name, text, &lst);
  if (rc != 0) return rc;
  rc = link_makers(dir, lst, makers);
  if (rc == kZorqFileatUntrusted) makers[0] = makers[1] = lst.st_uid;
  return rc;
}
