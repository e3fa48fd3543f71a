#include "zorq_fileat.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__) && defined(__has_include)
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#else
#define ZORQ_FILEAT_PORTABLE 1
#endif
#endif

#include <algorithm>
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

#if defined(__linux__) && defined(SYS_openat2) && !defined(ZORQ_FILEAT_PORTABLE)
// An open that the system itself refuses to take through any link on the
// way (and at the last name, with O_NOFOLLOW): what opening the names one
// by one reaches when none of them is a link, in one look. A descriptor,
// or -1 with errno.
int open_plain(int at, const char *rel, int flags) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, at, rel, &how, sizeof how));
}

// Whether this system has it: an older kernel, or a filter that refuses
// the call, has not.
bool plain_opens() {
  static const bool here = [] {
    int fd = open_plain(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
  }();
  return here;
}

// The directory the plain names of rel lead to from at, in one look; -1
// when it cannot be reached so (a link or a missing name on the way).
// search: a descriptor only to look up names in (the *at calls).
int jump(int at, const std::string &rel, bool search) {
  return open_plain(at, rel.c_str(), (search ? O_PATH : O_RDONLY | O_NONBLOCK) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}
#else
int open_plain(int, const char *, int) {
  errno = ENOSYS;
  return -1;
}
bool plain_opens() { return false; }
int jump(int, const std::string &, bool) { return -1; }
#endif

// The directories walked into, from "/": ".." closes the last one. "/" is
// opened only once something needs it rather than the names in it.
class Held {
 public:
  Held() = default;
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  ~Held() { clear(); }
  void start() {
    clear();
    dirs_.push_back({kUnopened, 0});
  }
  // Whether the last directory is "/", not opened yet: a name in it is
  // then opened by its absolute path.
  bool at_unopened_root() const { return dirs_.back().fd == kUnopened; }
  // The last directory opened, "/" now if that is it: 0 or -errno.
  int ready() {
    if (dirs_.back().fd != kUnopened) return 0;
    int fd = open_root();
    if (fd < 0) return fd;
    dirs_.back().fd = fd;
    return 0;
  }
  // After ready().
  int top() const { return dirs_.back().fd; }
  // names: how many names of the walk led to it from the last directory
  // (more than one when passed in one look: those between are not held).
  void push(int fd, int names = 1) { dirs_.push_back({fd, names}); }
  // False when the directory above the last was passed in one look and is
  // not held, so ".." cannot go back along the walk.
  bool up() {
    if (dirs_.size() == 1) return true;  // ".." of "/" is "/"
    if (dirs_.back().names > 1) return false;
    close(dirs_.back().fd);
    dirs_.pop_back();
    return true;
  }
  // The last descriptor, taken from the walk (after ready()).
  int take() {
    int fd = dirs_.back().fd;
    dirs_.pop_back();
    return fd;
  }
  void clear() {
    for (const Dir &d : dirs_)
      if (d.fd >= 0) close(d.fd);
    dirs_.clear();
  }

 private:
  static constexpr int kUnopened = -1;
  struct Dir {
    int fd;
    int names;
  };
  std::vector<Dir> dirs_;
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

namespace {

// zorq_fileat_openat, and when st the state of what it opened (st_mode 0
// when that cannot be told); with whole, that path opened by open_plain
// instead (never made).
int open_leaf(int dir, const char *leaf, int flags, mode_t mode, struct stat *st, const char *whole = nullptr) {
  // Non-blocking, so that a FIFO never holds the open; a leased file
  // answers EWOULDBLOCK to such an open while its lease is broken, so a
  // read-only open is tried again until the break time has passed.
  const int f = flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  struct timespec end = {0, 0};
  long wait = 1;
  for (;;) {
    int fd = whole ? open_plain(AT_FDCWD, whole, f & ~O_CREAT) : openat(dir, leaf, f, mode);
    if (fd >= 0) {
      struct stat own;
      if (!st && (flags & O_NONBLOCK)) return fd;
      if (!st) st = &own;
      if (fstat(fd, st) != 0) st->st_mode = 0;
      if (!(flags & O_NONBLOCK) && S_ISREG(st->st_mode)) {
#ifdef __linux__
        const int fl = f;  // F_SETFL takes the status flags of these only
#else
        const int fl = fcntl(fd, F_GETFL);
#endif
        if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      }
      return fd;
    }
    int err = errno;
    // Opened for writing, the caller may rather read (a read lease never
    // stands in the way of that).
    if ((err != EWOULDBLOCK && err != EAGAIN) || (flags & O_ACCMODE) != O_RDONLY) return -err;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (end.tv_sec == 0) {
      end = now;
      end.tv_sec += lease_break_seconds() + 1;
    }
    if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec)) return -err;
    nap_ms(wait);
    if (wait < 100) wait *= 2;
  }
}

}  // namespace

int zorq_fileat_openat(int dir, const char *leaf, int flags, mode_t mode) {
  return open_leaf(dir, leaf, flags, mode, nullptr);
}

namespace {

// Splits path into the first steps of a walk, by how, the next one last
// in *todo; 0 or a code.
int plan(const std::string &path, const ZorqFileatHow &how, std::vector<Step> *todo, std::string *leaf) {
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
  if (leaf) *leaf = parts.back();
  todo->reserve(parts.size() + 8);
  for (size_t i = parts.size(); i-- > 0;) {
    if (i + 1 == parts.size() && how.last < 0) continue;
    todo->emplace_back();
    Step &s = todo->back();
    s.name = std::move(parts[i]);
    if (i + 1 == parts.size()) {
      s.last = true;
      s.create = how.create;
    }
  }
  return 0;
}

bool dots(const std::string &name) { return name[0] == '.' && (name.size() == 1 || (name.size() == 2 && name[1] == '.')); }

bool plain_name(const Step &s) { return !s.check_owner && !s.last && !dots(s.name); }

// Whether path is "/" and names, none of them empty, "." or "..", and
// not too many (nor a NUL in it, which a name ends at); *slash: where the
// last name starts, less one.
bool plain_path(const std::string &path, size_t *slash) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/' || path.find('\0') != std::string::npos) return false;
  int names = 0;
  for (size_t at = 0; at < path.size();) {
    const size_t end = path.find('/', at + 1);
    const size_t len = (end == std::string::npos ? path.size() : end) - at - 1;
    if (len == 0 || (path[at + 1] == '.' && (len == 1 || (len == 2 && path[at + 2] == '.')))) return false;
    if (++names > kZorqFileatMostNames) return false;
    *slash = at;
    if (end == std::string::npos) break;
    at = end;
  }
  return true;
}

// One walk; jumps: whether plain names of directories may be passed in
// one look (first: from the start, else after the first link); search:
// whether a directory given back is only to look up names in. *again when
// a ".." would go back above such a look.
int walk(const std::string &path, const ZorqFileatHow &how, int *fd_out, std::string *leaf, uid_t *link_owner,
         bool jumps, bool first, bool search, bool *again) {
  *fd_out = -1;
  *again = false;
  // Off after a look that failed, until the next link is followed: the
  // names are then opened one by one up to what stopped it.
  bool jump_now = jumps && first;
  // The directory of an absolute path of plain names, the common case,
  // in one look at once.
  size_t slash = 0;
  if (jump_now && how.last < 0 && plain_path(path, &slash) && slash > 0) {
    int fd = jump(AT_FDCWD, path.substr(0, slash), search);
    if (fd >= 0) {
      if (leaf) leaf->assign(path, slash + 1, std::string::npos);
      *fd_out = fd;
      return 0;
    }
    jump_now = false;
  }
  std::vector<Step> todo;  // the next step last
  int rc = plan(path, how, &todo, leaf);
  if (rc != 0) return rc;
  Held held;
  held.start();
  int links = 0;
  int names = static_cast<int>(todo.size());
  int opened = -1;  // the last name's, once opened
  std::string rel;
  while (!todo.empty()) {
    if (jump_now && plain_name(todo.back())) {
      const bool from_root = held.at_unopened_root();
      rel.assign(from_root ? "/" : "");
      size_t n = 0;
      for (auto it = todo.rbegin(); it != todo.rend() && plain_name(*it); ++it, ++n) {
        if (n) rel += '/';
        rel += it->name;
      }
      int next = jump(from_root ? AT_FDCWD : held.top(), rel, search);
      if (next >= 0) {
        held.push(next, static_cast<int>(n));
        todo.resize(todo.size() - n);
        continue;
      }
      jump_now = false;
    }
    Step s = std::move(todo.back());
    todo.pop_back();
    if (s.check_owner) {
      if (opened < 0 && (rc = held.ready()) != 0) return rc;
      struct stat st;
      if (fstat(opened >= 0 ? opened : held.top(), &st) != 0) {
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
    if (dots(s.name)) {
      if (s.name.size() == 2 && !held.up()) {
        *again = true;
        return kZorqFileatNotPlain;
      }
      if (!s.last) continue;
      // What is reached is opened as the last name would be.
      s.name = ".";
      s.create = false;
    }
    if (!s.last) {
      int next = held.at_unopened_root() ? open_dir_at(AT_FDCWD, "/" + s.name) : open_dir_at(held.top(), s.name);
      if (next >= 0) {
        held.push(next);
        continue;
      }
    } else {
      if ((rc = held.ready()) != 0) return rc;
      // Reached through a link at the last name: what it leads to is
      // judged before it is opened (a device is never opened for a link
      // that is refused), and must be what is then opened.
      struct stat pre;
      bool judged = false;
      if (std::any_of(todo.begin(), todo.end(), [](const Step &t) { return t.check_owner; }) &&
          fstatat(held.top(), s.name.c_str(), &pre, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(pre.st_mode)) {
        for (const Step &t : todo) {
          if (!t.check_owner) continue;
          for (uid_t who : t.owners) {
            if (who == 0 || who == pre.st_uid) continue;
            if (link_owner) *link_owner = who;
            return kZorqFileatUntrusted;
          }
        }
        judged = true;
      }
      int next = zorq_fileat_openat(held.top(), s.name.c_str(), how.last | (s.create ? O_CREAT : 0), 0600);
      if (next >= 0) {
        struct stat now;
        if (judged && (fstat(next, &now) != 0 || now.st_dev != pre.st_dev || now.st_ino != pre.st_ino)) {
          close(next);
          return kZorqFileatChanged;
        }
        opened = next;
        continue;
      }
      errno = -next;
    }
    int err = errno;
    if (err != ELOOP && err != EMLINK && err != ENOTDIR) return -err;
    if ((rc = held.ready()) != 0) return rc;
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
    if (check.owners[0] != 0 || check.owners[1] != 0) todo.push_back(check);
    // A link at the last name leads to what is opened in its place, never
    // made there.
    if (s.last && parts.empty()) parts.push_back(".");
    for (size_t i = parts.size(); i-- > 0;) {
      todo.emplace_back();
      todo.back().name = std::move(parts[i]);
      todo.back().last = s.last && i + 1 == parts.size();
    }
    if (text[0] == '/') held.start();
    jump_now = jumps;
  }
  if (opened >= 0) {
    *fd_out = opened;
    return 0;
  }
  if ((rc = held.ready()) != 0) return rc;
  *fd_out = held.take();
  return 0;
}

}  // namespace

namespace {

int walk_again(const std::string &path, const ZorqFileatHow &how, int *fd_out, std::string *leaf, uid_t *link_owner,
               bool search, bool first = true) {
  bool again = false;
  int rc = walk(path, how, fd_out, leaf, link_owner, plain_opens(), first, search, &again);
  // Nothing is made before the last name, after which no ".." comes: the
  // walk is taken again from the start, every directory held.
  if (again) rc = walk(path, how, fd_out, leaf, link_owner, false, false, search, &again);
  return rc;
}

// The directory of the last name, only to look up names in; first: as
// for walk.
int search_parent(const std::string &path, int *dir, std::string *leaf, bool first = true) {
  return walk_again(path, ZorqFileatHow(), dir, leaf, nullptr, true, first);
}

}  // namespace

int zorq_fileat_walk(const std::string &path, const ZorqFileatHow &how, int *fd_out, std::string *leaf,
                     uid_t *link_owner) {
  return walk_again(path, how, fd_out, leaf, link_owner, false);
}

int zorq_fileat_open_parent(const std::string &path, int *dir, std::string *leaf) {
  return zorq_fileat_walk(path, ZorqFileatHow(), dir, leaf);
}

int zorq_fileat_open_file(const std::string &path, int flags, int *fd, struct stat *out) {
  *fd = -1;
  struct stat before, own;
  struct stat &st = out ? *out : own;
  size_t slash = 0;
  bool first = true;
  // An absolute path of plain names, the common case, looked at and opened
  // whole, the open refused by the system at any link on the way or at
  // the last name; every other outcome is left to the walk below, which
  // tells why.
  if (plain_opens() && plain_path(path, &slash) && fstatat(AT_FDCWD, path.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(before.st_mode)) {
    int f = open_leaf(-1, nullptr, flags & O_ACCMODE, 0, &st, path.c_str());
    if (f >= 0 && S_ISREG(st.st_mode)) {
      *fd = f;
      return 0;
    }
    if (f >= 0) close(f);
    if (f == -EWOULDBLOCK) return f;  // leased, and already waited out
    first = f != -ELOOP;              // a link on the way: no look at the directory whole either
  }
  int dir = -1;
  std::string leaf;
  int rc = search_parent(path, &dir, &leaf, first);
  if (rc != 0) return rc;
  // Looked at first: a device or FIFO is never opened at all.
  int f = -1;
  if (fstatat(dir, leaf.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
    rc = -errno;
  else if (S_ISLNK(before.st_mode))
    rc = kZorqFileatLastIsLink;
  else if (!S_ISREG(before.st_mode))
    rc = kZorqFileatNotRegular;
  else if ((f = open_leaf(dir, leaf.c_str(), flags & O_ACCMODE, 0, &st)) < 0)
    rc = f == -ELOOP || f == -EMLINK ? kZorqFileatLastIsLink : f;
  else if (!S_ISREG(st.st_mode))
    rc = kZorqFileatNotRegular;
  close(dir);
  if (rc != 0) {
    if (f >= 0) close(f);
    return rc;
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
  int rc = search_parent(path, &dir, &leaf);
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
