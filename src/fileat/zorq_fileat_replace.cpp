// Acting on a file that a name of a held directory still names: whether
// its owner alone could have named it so, and a new file put in its place
// that carries what the old one let others do, and nothing more.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "zorq_file_attrs.h"
#include "zorq_file_attrs_testing.h"
#include "zorq_fileat.h"

#if defined(__linux__)
#include <sys/xattr.h>
#endif
#if defined(__sun)
#include <dirent.h>
#include <sys/acl.h>
#endif
#if defined(__has_include)
#if __has_include(<sys/random.h>) && !defined(ZORQ_FILEAT_PORTABLE)
#include <sys/random.h>
#define ZORQ_HAVE_GETRANDOM 1
#endif
#endif

#ifndef ENOATTR
#define ENOATTR ENODATA
#endif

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

// -errno of the call just failed, with what the step was for.
int failed(std::string *why, const char *what) {
  const int e = errno ? errno : EIO;
  if (why) *why = std::string(what) + ": " + strerror(e);
  return -e;
}

// Bytes no other user can foresee: a name made of them cannot be made first.
bool system_random(unsigned char *buf, size_t n) {
  size_t got = 0;
#ifdef ZORQ_HAVE_GETRANDOM
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // ENOSYS on an old kernel: the device below
    got += static_cast<size_t>(r);
  }
  if (got == n) return true;
#endif
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
  while (ok && got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0)
      ok = false;
    else
      got += static_cast<size_t>(r);
  }
  close(fd);
  return ok && got == n;
}

std::atomic<bool (*)(unsigned char *, size_t)> g_random{system_random};

bool random_bytes(unsigned char *buf, size_t n) { return g_random.load()(buf, n); }

// Names that are no plain extended attribute of the file's own: the ACLs
// (carried apart), and file capabilities, which a rewritten file loses as
// it loses the set-id bits.
bool carried_apart(const char *name) {
  return strcmp(name, "system.posix_acl_access") == 0 || strcmp(name, "system.posix_acl_default") == 0 ||
         strcmp(name, "security.capability") == 0;
}

#if defined(__linux__)
const char kAccessAcl[] = "system.posix_acl_access";

// The value of name on fd into *v; false with errno (ENODATA when absent).
bool get_xattr(int fd, const char *name, std::vector<char> *v) {
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t n = fgetxattr(fd, name, nullptr, 0);
    if (n < 0) return false;
    v->resize(static_cast<size_t>(n) + 1);
    n = fgetxattr(fd, name, v->data(), v->size());
    if (n >= 0) {
      v->resize(static_cast<size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;  // grown in between: asked again
  }
  errno = ERANGE;
  return false;
}

// The list of names on fd; false with errno. No support is an empty list.
bool list_xattrs(int fd, std::vector<char> *names) {
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t n = flistxattr(fd, nullptr, 0);
    if (n < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) n = 0;
    if (n < 0) return false;
    names->resize(static_cast<size_t>(n) + 1);
    if (n == 0) {
      names->clear();
      return true;
    }
    n = flistxattr(fd, names->data(), names->size());
    if (n >= 0) {
      names->resize(static_cast<size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  errno = ERANGE;
  return false;
}

int carry_xattrs(int from, int to, std::string *why) {
  std::vector<char> names, value, there;
  if (!list_xattrs(from, &names)) return failed(why, "the extended attributes of the file replaced cannot be listed");
  for (size_t at = 0; at < names.size();) {
    const char *name = names.data() + at;
    at += strlen(name) + 1;
    if (!*name || carried_apart(name)) continue;
    if (!get_xattr(from, name, &value)) {
      if (errno == ENOATTR) continue;  // removed meanwhile
      return failed(why, (std::string("the extended attribute ") + name + " cannot be read").c_str());
    }
    // A label the new file was given already as it stands is not set again.
    if (get_xattr(to, name, &there) && there == value) continue;
    if (fsetxattr(to, name, value.data(), value.size(), 0) != 0)
      return failed(why, (std::string("the new file cannot take the extended attribute ") + name).c_str());
  }
  return 0;
}

// The access ACL of from, or none: whatever the directory's default ACL gave
// the new file goes.
int carry_acl(int from, int to, std::string *why) {
  std::vector<char> acl;
  if (from >= 0 && get_xattr(from, kAccessAcl, &acl)) {
    if (fsetxattr(to, kAccessAcl, acl.data(), acl.size(), 0) != 0)
      return failed(why, "the new file cannot take the ACL of the file it replaces");
    return 0;
  }
  if (from >= 0 && errno != ENOATTR && errno != ENOTSUP && errno != EOPNOTSUPP)
    return failed(why, "the ACL of the file replaced cannot be read");
  if (fremovexattr(to, kAccessAcl) != 0 && errno != ENOATTR && errno != ENOTSUP && errno != EOPNOTSUPP)
    return failed(why, "the ACL the new file took from its directory cannot be removed");
  return 0;
}
#elif defined(__sun)
// The attribute files of from's attribute directory, copied whole; the
// views of the system attributes are the file system's own.
int copy_attr_file(int from_dir, int to_dir, const char *name) {
  int in = openat(from_dir, name, O_RDONLY | O_NOFOLLOW);
  if (in < 0) return errno == ENOENT ? 0 : -1;
  int out = openat(to_dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  int rc = out < 0 ? -1 : 0;
  char buf[8192];
  while (rc == 0) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) rc = -1;
      break;
    }
    for (ssize_t done = 0; done < n && rc == 0;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        rc = -1;
      else
        done += w;
    }
  }
  const int e = errno;
  close(in);
  if (out >= 0) close(out);
  errno = e;
  return rc;
}

int carry_xattrs(int from, int to, std::string *why) {
  int ad = openat(from, ".", O_RDONLY | O_XATTR);
  if (ad < 0) return errno == EINVAL || errno == ENOTSUP ? 0 : failed(why, "the extended attributes cannot be read");
  DIR *d = fdopendir(ad);
  if (!d) {
    close(ad);
    return failed(why, "the extended attributes cannot be read");
  }
  int td = -1, rc = 0;
  while (struct dirent *e = readdir(d)) {
    const char *name = e->d_name;
    if (!strcmp(name, ".") || !strcmp(name, "..") || !strcmp(name, "SUNWattr_ro") || !strcmp(name, "SUNWattr_rw"))
      continue;
    if (td < 0 && (td = openat(to, ".", O_RDONLY | O_XATTR)) < 0) {
      rc = failed(why, "the new file cannot take extended attributes");
      break;
    }
    if (copy_attr_file(dirfd(d), td, name) != 0) {
      rc = failed(why, (std::string("the new file cannot take the extended attribute ") + name).c_str());
      break;
    }
  }
  if (td >= 0) close(td);
  closedir(d);
  return rc;
}

// Every file of ZFS has an ACL of entries (ACEs), trivial or not: the old
// file's whole list replaces what the new one inherited. UFS keeps ACL
// entries of the older kind.
int carry_acl(int from, int to, std::string *why) {
  if (from < 0) return 0;  // a mode alone: set by the chmod before
  int n = facl(from, ACE_GETACLCNT, 0, nullptr);
  if (n >= 0) {
    std::vector<ace_t> aces(static_cast<size_t>(n));
    if (n > 0 && facl(from, ACE_GETACL, n, aces.data()) < 0)
      return failed(why, "the ACL of the file replaced cannot be read");
    if (n > 0 && facl(to, ACE_SETACL, n, aces.data()) != 0)
      return failed(why, "the new file cannot take the ACL of the file it replaces");
    return 0;
  }
  n = facl(from, GETACLCNT, 0, nullptr);
  if (n < 0)
    return errno == ENOSYS || errno == ENOTSUP ? 0 : failed(why, "the ACL of the file replaced cannot be read");
  std::vector<aclent_t> ents(static_cast<size_t>(n));
  if (n > 0 && facl(from, GETACL, n, ents.data()) < 0)
    return failed(why, "the ACL of the file replaced cannot be read");
  if (n > 0 && facl(to, SETACL, n, ents.data()) != 0)
    return failed(why, "the new file cannot take the ACL of the file it replaces");
  return 0;
}
#else
int carry_xattrs(int, int, std::string *) { return 0; }
int carry_acl(int, int, std::string *) { return 0; }
#endif

// Owner and group, then the permission bits alone: the chown goes first,
// since a chown may clear bits the mode then sets.
int owner_and_mode(int to, uid_t uid, gid_t gid, mode_t mode, std::string *why) {
  struct stat now;
  if (fstat(to, &now) != 0) return failed(why, "the new file cannot be looked at");
  if ((now.st_uid != uid || now.st_gid != gid) && fchown(to, uid, gid) != 0)
    return failed(why, "the new file cannot take the owner and group of the file it replaces");
  if (fchmod(to, mode & 0777) != 0) return failed(why, "the new file cannot take the permission bits");
  return 0;
}

// A new file, filled, given its attributes by attrs, then put at leaf of
// dir as zorq_fileat_replace_from says.
int put_in_place(int dir, const std::string &leaf, const struct stat *same,
                 const std::function<int(int fd, std::string *why)> &attrs, const std::function<int(int fd)> &fill,
                 std::string *why) {
  std::string temp;
  int fd = zorq_file_new_name(dir, ".zorq_new.", O_WRONLY | O_CLOEXEC, 0600, &temp);
  if (fd < 0) return fd;  // the caller says which open failed
  int rc = fill(fd);
  if (rc != 0 && why) *why = "the new content was not written";
  if (rc == 0) rc = attrs(fd, why);
  if (close(fd) != 0 && rc == 0) rc = failed(why, "the new file cannot be closed");
  if (rc == 0) {
    if (same) {
      // Looked at again just before: the name may have been given to
      // another file meanwhile, which then stays.
      rc = zorq_fileat_same(dir, leaf, *same);
      if (rc != 0 && why) *why = zorq_fileat_why(rc);
      if (rc == 0 && renameat(dir, temp.c_str(), dir, leaf.c_str()) != 0)
        rc = failed(why, "the new file cannot take the name");
    } else if (linkat(dir, temp.c_str(), dir, leaf.c_str(), 0) != 0) {
      rc = failed(why, errno == EEXIST ? "another file took its name" : "the new file cannot take the name");
    }
  }
  if (rc != 0 || !same) unlinkat(dir, temp.c_str(), 0);
  return rc;
}

}  // namespace

int zorq_file_carry_attrs(int from, int to, std::string *why) {
  struct stat st;
  if (fstat(from, &st) != 0) return failed(why, "the file replaced cannot be looked at");
  // What the directory gave goes first, so that it takes no room the old
  // file's attributes need.
  int rc = carry_acl(-1, to, why);
  if (rc == 0) rc = carry_xattrs(from, to, why);
  if (rc == 0) rc = owner_and_mode(to, st.st_uid, st.st_gid, st.st_mode, why);
  // After the mode: a chmod may rewrite or drop entries of an ACL.
  if (rc == 0) rc = carry_acl(from, to, why);
  return rc;
}

int zorq_file_plain_attrs(int to, uid_t uid, gid_t gid, mode_t mode, std::string *why) {
  int rc = owner_and_mode(to, uid, gid, mode, why);
  if (rc == 0) rc = carry_acl(-1, to, why);
  return rc;
}

void zorq_file_set_random_for_testing(bool (*source)(unsigned char *buf, size_t n)) {
  g_random.store(source ? source : system_random);
}

int zorq_file_new_name(int dir, const std::string &prefix, int flags, mode_t mode, std::string *name) {
  static const char kHex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char bytes[8];
    if (!random_bytes(bytes, sizeof bytes)) return -EIO;
    std::string n = prefix;
    for (unsigned char b : bytes) {
      n += kHex[b >> 4];
      n += kHex[b & 15];
    }
    int fd = openat(dir, n.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd >= 0) {
      *name = n;
      return fd;
    }
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

int zorq_fileat_replace_from(int dir, const std::string &leaf, const struct stat *same, int from,
                             const std::function<int(int fd)> &fill, std::string *why) {
  return put_in_place(
      dir, leaf, same, [from](int to, std::string *w) { return zorq_file_carry_attrs(from, to, w); }, fill, why);
}

int zorq_fileat_replace(int dir, const std::string &leaf, const struct stat *same, const struct stat &like,
                        const std::function<int(int fd)> &fill) {
  if (!same) {
    return put_in_place(
        dir, leaf, nullptr,
        [&like](int to, std::string *w) {
          return zorq_file_plain_attrs(to, like.st_uid, like.st_gid, like.st_mode, w);
        },
        fill, nullptr);
  }
  // The attributes come from the file itself, opened by its name and known
  // by its device and inode: never from whatever took the name.
  int from = openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (from < 0) return errno == ELOOP || errno == ENOENT ? kZorqFileatNotSame : -errno;
  struct stat st;
  int rc = fstat(from, &st) != 0                                                            ? -errno
           : !S_ISREG(st.st_mode) || st.st_dev != same->st_dev || st.st_ino != same->st_ino ? kZorqFileatNotSame
                                                                                            : 0;
  if (rc == 0) rc = zorq_fileat_replace_from(dir, leaf, same, from, fill);
  close(from);
  return rc;
}
