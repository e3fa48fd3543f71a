// Opening the files the daemon writes and reads.
#include "zorq_file.h"

#include "zorq_fileat.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>
#if defined(__sun)
#include <sys/acl.h>
#endif

#include <vector>

namespace {

void say(std::string *why, const std::string &text) {
  if (why) *why = text;
}

int refuse(int fd, int err, std::string *why, const std::string &text) {
  if (fd >= 0) close(fd);
  say(why, text);
  errno = err;
  return -1;
}

// open() with O_NOFOLLOW fails with ELOOP on a link in the last place.
std::string open_error(int e) { return e == ELOOP ? "symbolic link" : strerror(e); }

// Back to blocking reads and writes once the file is known to be regular.
void clear_nonblock(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// A descriptor opened for reading kept only when it is a regular file, then
// set back to blocking; otherwise closed.
int regular_for_read(int fd, struct stat *st, std::string *why) {
  struct stat s;
  if (fstat(fd, &s) != 0) {
    int e = errno;
    return refuse(fd, e, why, strerror(e));
  }
  if (!S_ISREG(s.st_mode)) return refuse(fd, EINVAL, why, "not a regular file");
  clear_nonblock(fd);
  if (st) *st = s;
  return fd;
}

// Whether an entry of the file's ACL lets someone other than its owner
// write it where the permission bits do not show it. On Linux the group
// bits are the ACL's mask, which bounds every entry but the owner's; on
// ZFS an ACL's entries stand beside the bits.
bool acl_lets_others_write(int fd, const struct stat &st) {
#if defined(__sun)
  int n = facl(fd, ACE_GETACLCNT, 0, nullptr);
  if (n <= 0) return false;  // no ACL of entries (UFS: bounded by the mask)
  std::vector<ace_t> aces(static_cast<size_t>(n));
  if (facl(fd, ACE_GETACL, n, aces.data()) < 0) return true;
  for (const ace_t &a : aces) {
    if (a.a_type != ACE_ACCESS_ALLOWED_ACE_TYPE || !(a.a_access_mask & (ACE_WRITE_DATA | ACE_APPEND_DATA))) continue;
    const bool owner = (a.a_flags & ACE_OWNER) != 0 ||
                       ((a.a_flags & (ACE_GROUP | ACE_EVERYONE | ACE_IDENTIFIER_GROUP)) == 0 && a.a_who == st.st_uid);
    if (!owner) return true;
  }
  return false;
#else
  (void)fd;
  (void)st;
  return false;
#endif
}

// A descriptor opened for writing kept only when it is a regular file of one
// link (a hard link would let the daemon change another file of the same
// owner) and, when own_only, root's or ours and writable by nobody else (a
// file another user may write is no record of ours); then set back to
// blocking and emptied if asked. Otherwise closed.
int regular_for_write(int fd, bool truncate, bool own_only, std::string *why) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    return refuse(fd, e, why, strerror(e));
  }
  if (!S_ISREG(st.st_mode)) return refuse(fd, EINVAL, why, "not a regular file");
  if (st.st_nlink > 1) return refuse(fd, EMLINK, why, "more than one link");
  if (own_only && st.st_uid != 0 && st.st_uid != geteuid())
    return refuse(fd, EACCES, why, "a file of user " + std::to_string(st.st_uid));
  if (own_only && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return refuse(fd, EACCES, why, std::string("writable by group or others (mode ") + mode + ")");
  }
  if (own_only && acl_lets_others_write(fd, st)) return refuse(fd, EACCES, why, "writable by others through its ACL");
  clear_nonblock(fd);
  if (truncate && ftruncate(fd, 0) != 0) {
    int e = errno;
    return refuse(fd, e, why, strerror(e));
  }
  return fd;
}

// Opens for writing by open_fd (truncating, or appending for an "a" mode) and
// wraps the descriptor in a stream; a failed wrap closes it.
FILE *fopen_with(int (*open_fd)(const char *, int, std::string *), const char *path, const char *mode,
                 std::string *why) {
  bool append = mode && mode[0] == 'a';
  int fd = open_fd(path, O_WRONLY | (append ? O_APPEND : O_TRUNC), why);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, append ? "a" : "w");
  if (!f) {
    int e = errno;
    refuse(fd, e, why, strerror(e));
  }
  return f;
}

// The whole file opened for reading by open_fd, read up to limit bytes.
bool read_with(int (*open_fd)(const char *, struct stat *, std::string *), const char *path, size_t limit,
               std::string &out, std::string *why) {
  struct stat st;
  int fd = open_fd(path, &st, why);
  if (fd < 0) return false;
  bool ok = zorq_read_all(fd, st, limit, out, why);
  int e = errno;
  close(fd);
  errno = e;
  return ok;
}

// A walk's code as this family's errno and text: the walk's own refusals
// are ELOOP. -1 with errno and *why.
int walk_error(int rc, uid_t owner, std::string *why) {
  switch (rc) {
    case kZorqFileatUntrusted:
      return refuse(-1, ELOOP, why, "symbolic link of user " + std::to_string(owner) + " to what another owns");
    case kZorqFileatTooManyLinks: return refuse(-1, ELOOP, why, "more than 40 symbolic links");
    case kZorqFileatChanged: return refuse(-1, ELOOP, why, "symbolic link changed while it was read");
    case kZorqFileatLastIsLink: return refuse(-1, ELOOP, why, "symbolic link");
    default:
      if (zorq_fileat_refused(rc)) return refuse(-1, ELOOP, why, zorq_fileat_why(rc));
      return refuse(-1, -rc, why, open_error(-rc));
  }
}

ZorqFileatHow how_for(int last, bool create) {
  ZorqFileatHow how;
  how.relative = true;
  how.dots = true;
  how.last = last;
  how.create = create;
  return how;
}

// The one walk, a link at the last name followed under its rule too. The
// descriptor, or -1 with errno and *why.
int walk_root_links(const char *path, int flags, bool create, std::string *why) {
  if (!path) return refuse(-1, EINVAL, why, "no path");
  if (!*path) return refuse(-1, ENOENT, why, strerror(ENOENT));
  int fd = -1;
  uid_t owner = 0;
  int rc = zorq_fileat_walk(path, how_for(flags | O_NONBLOCK | O_NOCTTY, create), &fd, nullptr, &owner);
  return rc == 0 ? fd : walk_error(rc, owner, why);
}

// The one walk to the last name's directory, then that name opened never
// following a link there. The descriptor, or -1 with errno and *why.
int walk_no_last_link(const char *path, int flags, bool create, std::string *why) {
  if (!path) return refuse(-1, EINVAL, why, "no path");
  if (!*path) return refuse(-1, ENOENT, why, strerror(ENOENT));
  int dir = -1;
  uid_t owner = 0;
  std::string leaf;
  int rc = zorq_fileat_walk(path, how_for(-1, false), &dir, &leaf, &owner);
  if (rc != 0) return walk_error(rc, owner, why);
  int fd = zorq_fileat_openat(dir, leaf.c_str(), flags | O_NONBLOCK | (create ? O_CREAT : 0), 0600);
  // A FIFO without a reader answers a non-blocking open for writing with
  // ENXIO: said as what it is.
  struct stat st;
  bool special = fd == -ENXIO && fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode);
  close(dir);
  if (special) return refuse(-1, EINVAL, why, "not a regular file");
  return fd >= 0 ? fd : walk_error(fd == -EMLINK ? -ELOOP : fd, 0, why);
}

}  // namespace

int zorq_open_for_read_root_links(const char *path, struct stat *st, std::string *why) {
  int fd = walk_root_links(path, O_RDONLY, false, why);
  if (fd < 0) return -1;
  return regular_for_read(fd, st, why);
}

bool zorq_read_file_root_links(const char *path, size_t limit, std::string &out, std::string *why) {
  return read_with(zorq_open_for_read_root_links, path, limit, out, why);
}

int zorq_open_for_write_root_links(const char *path, int flags, std::string *why) {
  // A name that is no link is made when missing; a link's target must be
  // there already.
  int fd = walk_root_links(path, flags & (O_ACCMODE | O_APPEND), true, why);
  if (fd < 0) return -1;
  // Root's output never goes into a user's file, whoever's link leads there.
  return regular_for_write(fd, (flags & O_TRUNC) != 0, true, why);
}

FILE *zorq_fopen_for_write_root_links(const char *path, const char *mode, std::string *why) {
  return fopen_with(zorq_open_for_write_root_links, path, mode, why);
}

int zorq_open_for_write(const char *path, int flags, std::string *why) {
  bool truncate = (flags & O_TRUNC) != 0;
  int fd = walk_no_last_link(path, flags & ~O_TRUNC, true, why);
  if (fd < 0) return -1;
  return regular_for_write(fd, truncate, true, why);
}

FILE *zorq_fopen_for_write(const char *path, const char *mode, std::string *why) {
  return fopen_with(zorq_open_for_write, path, mode, why);
}

int zorq_open_for_read(const char *path, struct stat *st, std::string *why) {
  // Non-blocking, or a FIFO would keep the open waiting for a writer.
  int fd = walk_no_last_link(path, O_RDONLY, false, why);
  if (fd < 0) return -1;
  return regular_for_read(fd, st, why);
}

bool zorq_settings_trusted(const struct stat &st, std::string *why) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    say(why, "not owned by root or the daemon's user (owner " + std::to_string(st.st_uid) + ")");
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    say(why, std::string("writable by group or others (mode ") + mode + ")");
    return false;
  }
  return true;
}

bool zorq_read_file(const char *path, size_t limit, std::string &out, std::string *why) {
  return read_with(zorq_open_for_read, path, limit, out, why);
}

bool zorq_read_all(int fd, const struct stat &st, size_t limit, std::string &out, std::string *why) {
  size_t want = static_cast<size_t>(st.st_size) < limit ? static_cast<size_t>(st.st_size) : limit;
  out.assign(want, '\0');
  size_t got = 0;
  while (got < want) {
    ssize_t n = read(fd, &out[got], want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      say(why, strerror(errno));
      out.clear();
      return false;
    }
    if (n == 0) break;  // shrunk meanwhile
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}
