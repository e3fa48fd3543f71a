// The walk to an output or preload name: held directories, links followed
// only as the kernel's protected-link rule would.
#include "path_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <deque>

namespace zdx {

// EACCES still counts as success: the directory is then known by path alone. In that case the
// current directory needs ".", since an empty path without a descriptor reads as not valid. With a
// descriptor its path stays empty, so joined names come out as "out/log", not "./out/log".
bool dir_ref::open_start(bool root) {
  int fd = open(root ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno != EACCES) return false;
  reset(fd, root ? "/" : fd < 0 ? "." : "");
  return true;
}

// O_NOFOLLOW makes the open fail if the name became a link after it was checked. The old
// descriptor is needed for openat, so reset closes it only afterwards; on failure the object is
// unchanged.
bool dir_ref::enter(const std::string &name) {
  std::string path = join(name);
  int fd = openat(at(), arg(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno != EACCES) return false;
  reset(fd, path);
  return true;
}

void dir_ref::take(dir_ref &other) {
  reset(other.fd_, other.path_);
  // Ownership moves, so other must not close the descriptor too. Its path stays, and valid() may
  // still be true for it.
  other.fd_ = -1;
}

void dir_ref::copy_from(const dir_ref &other) { reset(other.fd_ >= 0 ? dup(other.fd_) : -1, other.path_); }

// Pairs with arg(): a held descriptor goes with the bare name, AT_FDCWD with the joined path.
// Mixing the two would look in the wrong directory.
int dir_ref::at() const { return fd_ >= 0 ? fd_ : AT_FDCWD; }

std::string dir_ref::join(const std::string &name) const {
  if (path_.empty()) return name;
  return path_ == "/" ? "/" + name : path_ + "/" + name;
}

int dir_ref::stat_self(struct stat *st) const { return fd_ >= 0 ? fstat(fd_, st) : stat(path_.c_str(), st); }

void dir_ref::reset(int fd, const std::string &path) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  path_ = path;
}

namespace {

// The kernel's rule for protected links: in a sticky or world-writable
// directory only a link of the caller or of the directory's owner is
// followed, so that nobody can plant one for root to go through.
bool may_follow(const dir_ref &dir, const struct stat &link) {
  struct stat d;
  if (dir.stat_self(&d) != 0) return false;
  if (!(d.st_mode & (S_ISVTX | S_IWOTH))) return true;
  // In a root-owned /tmp of mode 1777, a link of user 1000 is followed for user 1000 but not for
  // root; a link of root is followed for both.
  return link.st_uid == geteuid() || link.st_uid == d.st_uid;
}

bool read_link(const dir_ref &dir, const std::string &name, std::string &target) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlinkat(dir.at(), dir.arg(name).c_str(), &buf[0], buf.size());
    if (n < 0) return false;
    // readlinkat cuts off silently, so a full buffer may hold only part of the target. Only a
    // shorter result is accepted; otherwise the buffer doubles, up to 65536 bytes.
    if (size_t(n) < buf.size()) {
      target.assign(buf, 0, size_t(n));
      return true;
    }
    if (buf.size() >= 65536) {
      errno = ENAMETOOLONG;
      return false;
    }
    buf.resize(buf.size() * 2);
  }
}

// Puts the names in front of those still waiting, so a link target is walked before the rest of
// the path. Empty pieces vanish: "/a//b/" gives a and b. ".." stays an ordinary name for enter().
void split_into(const std::string &path, std::deque<std::string> &rest) {
  std::deque<std::string> parts;
  size_t a = 0;
  while (a <= path.size()) {
    size_t b = path.find('/', a);
    if (b == std::string::npos) b = path.size();
    if (b > a) parts.push_back(path.substr(a, b - a));
    a = b + 1;
  }
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

}  // namespace

// Expects a fresh t, as old results are not cleared. An absent last name is no error: err stays 0
// and exists false, so the caller can create it.
void resolve_path(const std::string &path, path_target &t) {
  std::deque<std::string> rest;
  split_into(path, rest);
  if (rest.empty() || !t.dir.open_start(!path.empty() && path[0] == '/')) {
    t.err = path.empty() ? ENOENT : rest.empty() ? EISDIR : errno;
    return;
  }
  // The last link whose target names nothing but the kernel still reaches
  // something that is no file (/dev/stdout to "pipe:[...]").
  dir_ref magic;
  std::string magic_name;
  struct stat magic_st = {};
  for (int hops = 0; !rest.empty();) {
    const std::string name = rest.front();
    rest.pop_front();
    const bool last = rest.empty();
    struct stat st;
    if (fstatat(t.dir.at(), t.dir.arg(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      t.err = errno;
      if (t.err != ENOENT || !last) return;
      t.err = 0;
      if (magic.valid()) {
        t.dir.take(magic);
        t.name = magic_name;
        t.follow_last = true;
        t.exists = true;
        t.st = magic_st;
      } else {
        t.name = name;
      }
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!may_follow(t.dir, st)) {
        t.refused = t.dir.join(name);
        t.err = EACCES;
        return;
      }
      std::string target;
      // Counts links over the whole walk, so a loop ends at the 41st with ELOOP.
      if (++hops > 40) {
        t.err = ELOOP;
        return;
      }
      if (!read_link(t.dir, name, target)) {
        t.err = errno;
        return;
      }
      if (target.empty()) {
        t.err = ENOENT;
        return;
      }
      // Only the latest link can be the fallback. If its slashless target turns out to exist as a
      // name, the walk ends there and the copy goes unused.
      magic.clear();
      struct stat ts;
      if (last && target.find('/') == std::string::npos && fstatat(t.dir.at(), t.dir.arg(name).c_str(), &ts, 0) == 0 &&
          !S_ISREG(ts.st_mode) && !S_ISDIR(ts.st_mode)) {
        magic.copy_from(t.dir);
        magic_name = name;
        magic_st = ts;
      }
      split_into(target, rest);
      if (target[0] == '/' && !t.dir.open_start(true)) {
        t.err = errno;
        return;
      }
      continue;
    }
    if (last) {
      t.name = name;
      t.exists = true;
      t.st = st;
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      t.err = ENOTDIR;
      return;
    }
    if (!t.dir.enter(name)) {
      t.err = errno;
      return;
    }
  }
}

int create_temp(const dir_ref &dir, const char *prefix, std::string &name) {
  static const char digits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t x = uint64_t(ts.tv_nsec) ^ uint64_t(ts.tv_sec) << 20 ^ uint64_t(getpid()) << 40;
  for (int tries = 0; tries < 100; tries++) {
    name = prefix;
    for (int k = 0; k < 6; k++) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      // The upper bits are used because the low bits of such a generator repeat quickly. O_EXCL,
      // not the letters, guarantees a new file; a name already taken just leads to the next try.
      name += digits[(x >> 33) % 62];
    }
    int fd = openat(dir.at(), dir.arg(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

std::string output_refusal(const struct stat &st) {
  // Root's own (/dev/null, say) is no other user's to any caller.
  if (st.st_uid == geteuid() || st.st_uid == 0) return std::string();
  const char *kind = S_ISREG(st.st_mode)                          ? "a file"
                     : S_ISFIFO(st.st_mode)                       ? "a FIFO"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                     : S_ISSOCK(st.st_mode)                       ? "a socket"
                     : S_ISDIR(st.st_mode)                        ? "a directory"
                                                                  : "a special file";
  return std::string(kind) + " of another user";
}

}  // namespace zdx
