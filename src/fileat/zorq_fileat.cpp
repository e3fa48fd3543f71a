#include "zorq_fileat.h"
#include "zorq_fileat_dir.h"
#include "zorq_fileat_target.h"
#include "zorq_fileat_testing.h"

#include <grp.h>
#include <pwd.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif
#if defined(__sun)
#include <sys/acl.h>
#endif
#if defined(__linux__) && defined(__has_include)
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#else
#define ZORQ_FILEAT_PORTABLE 1
#endif
#endif

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {

// Directories one walk holds open at once: the nearest ones; an older one
// is closed and, when ".." goes back to it, opened again from the one below
// it and taken only when it is still the same directory.
constexpr int kWindow = 48;

// ---------------------------------------------------------------------------
// Who could have chosen what the path walked so far names.

// Root is always one of them, never listed.
struct Controllers {
  bool everyone = false;
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
  void user(uid_t u) {
    if (u != 0 && std::find(users.begin(), users.end(), u) == users.end()) users.push_back(u);
  }
  void group(gid_t g) {
    if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
  }
};

#if defined(__linux__)
constexpr const char *kPosixAcl = "system.posix_acl_access";

uint32_t le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

ssize_t acl_bytes(int fd, void *buf, size_t size) {
  ssize_t n = fgetxattr(fd, kPosixAcl, buf, size);
  if (n < 0 && errno == EBADF) {  // held for searching only
    char p[48];
    snprintf(p, sizeof p, "/proc/self/fd/%d", fd);
    n = getxattr(p, kPosixAcl, buf, size);
  }
  return n;
}
#endif

// The system's ACL of a directory, read from its descriptor.
int system_acl(int fd, const struct stat &st, ZorqFileatAclWriters *w) {
#if defined(__linux__)
  // With an ACL of named entries the group bits are its mask: no entry
  // grants writing that they do not.
  if (!(st.st_mode & S_IWGRP)) return 0;
  ssize_t n = acl_bytes(fd, nullptr, 0);
  if (n < 0) return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP ? 0 : -errno;
  std::vector<unsigned char> buf(static_cast<size_t>(n) + 64);
  n = acl_bytes(fd, buf.data(), buf.size());
  if (n < 0) return errno == ENODATA ? 0 : -errno;
  if (n < 4 || (n - 4) % 8 != 0 || le32(buf.data()) != 2) {
    w->unknown = true;
    return 0;
  }
  const size_t count = static_cast<size_t>(n - 4) / 8;
  unsigned mask = 7;
  for (size_t i = 0; i < count; ++i) {
    const unsigned char *e = buf.data() + 4 + 8 * i;
    if ((e[0] | e[1] << 8) == 0x10) mask = e[2] | e[3] << 8;  // ACL_MASK
  }
  for (size_t i = 0; i < count; ++i) {
    const unsigned char *e = buf.data() + 4 + 8 * i;
    const unsigned tag = e[0] | e[1] << 8, perm = (e[2] | e[3] << 8) & mask;
    if (!(perm & 2)) continue;
    if (tag == 0x02) w->users.push_back(static_cast<uid_t>(le32(e + 4)));   // ACL_USER
    if (tag == 0x08) w->groups.push_back(static_cast<gid_t>(le32(e + 4)));  // ACL_GROUP
  }
  return 0;
#elif defined(__sun)
  // An ACL of more than the entries the mode bits make is read entry by
  // entry; one that cannot be read counts as anyone's.
  int n = facl(fd, ACE_GETACLCNT, 0, nullptr);
  if (n < 0) {
    if (errno != ENOSYS && errno != ENOTSUP) return -errno;
    n = facl(fd, GETACLCNT, 0, nullptr);  // a file system of POSIX-draft ACLs
    if (n < 0) return -errno;
    if (n > MIN_ACL_ENTRIES) w->unknown = true;
    return 0;
  }
  std::vector<ace_t> aces(static_cast<size_t>(n));
  if (n > 0 && facl(fd, ACE_GETACL, n, aces.data()) < 0) {
    w->unknown = true;
    return 0;
  }
  const uint32_t changes = ACE_ADD_FILE | ACE_ADD_SUBDIRECTORY | ACE_DELETE_CHILD | ACE_WRITE_ACL | ACE_WRITE_OWNER;
  for (const ace_t &a : aces) {
    if (a.a_type != ACE_ACCESS_ALLOWED_ACE_TYPE || (a.a_flags & ACE_INHERIT_ONLY_ACE) || !(a.a_access_mask & changes))
      continue;
    if (a.a_flags & ACE_EVERYONE)
      w->everyone = true;
    else if (a.a_flags & ACE_OWNER)
      w->users.push_back(st.st_uid);
    else if (a.a_flags & ACE_GROUP)
      w->groups.push_back(st.st_gid);
    else if (a.a_flags & ACE_IDENTIFIER_GROUP)
      w->groups.push_back(static_cast<gid_t>(a.a_who));
    else
      w->users.push_back(static_cast<uid_t>(a.a_who));
  }
  return 0;
#else
  (void)fd;
  (void)st;
  (void)w;
  return 0;
#endif
}

std::atomic<ZorqFileatAclProbe> g_acl_probe{nullptr};

// Whether reading the ACL of a directory of state d needs its descriptor;
// where the mode bits already show that no entry can grant writing, the
// system's read does not look at it.
bool acl_needs_fd(const struct stat &d) {
  if (g_acl_probe.load()) return true;
#if defined(__linux__)
  return (d.st_mode & S_IWGRP) != 0;
#elif defined(__sun)
  (void)d;
  return true;
#else
  (void)d;
  return false;
#endif
}

// The writers the ACL of the directory d (open as fd) adds; w->unknown
// when it cannot be told.
void acl_of(int fd, const struct stat &d, ZorqFileatAclWriters *w) {
  ZorqFileatAclProbe probe = g_acl_probe.load();
  if ((probe ? probe(fd, d, w) : system_acl(fd, d, w)) != 0) w->unknown = true;
}

// Whether d's writers are its mode bits' alone: in a sticky directory, for
// an entry that is a directory, only its own owner and d's owner could
// have put it there.
bool sticky_for(const struct stat &d, bool entry_dir) { return (d.st_mode & S_ISVTX) && entry_dir; }

// Everyone who may add or remove an entry of the directory d joins c; acl:
// what d's ACL adds, unless sticky_for.
void add_writers(const struct stat &d, bool entry_dir, uid_t entry_owner, const ZorqFileatAclWriters *acl,
                 Controllers *c) {
  c->user(d.st_uid);
  if (sticky_for(d, entry_dir)) {
    c->user(entry_owner);
    return;
  }
  if (d.st_mode & S_IWGRP) c->group(d.st_gid);
  if (d.st_mode & S_IWOTH) c->everyone = true;
  if (acl->unknown || acl->everyone) c->everyone = true;
  for (uid_t u : acl->users) c->user(u);
  for (gid_t g : acl->groups) c->group(g);
}

// The same for a directory open as fd that the walk does not hold.
void writers_of(int fd, const struct stat &d, bool entry_dir, uid_t entry_owner, Controllers *c) {
  ZorqFileatAclWriters w;
  if (!sticky_for(d, entry_dir)) acl_of(fd, d, &w);
  add_writers(d, entry_dir, entry_owner, &w, c);
}

// The caller's effective user, asked of the system once, and only when a
// user must be told from it.
class Caller {
 public:
  bool is(uid_t u) {
    if (!known_) {
      uid_ = geteuid();
      known_ = true;
    }
    return u == uid_;
  }

 private:
  uid_t uid_ = 0;
  bool known_ = false;
};

std::mutex g_users_lock;  // the system's user list is read by one at a time

// Whether every member of group g passes ok; *bad: one who does not.
template <class Ok>
bool group_within(gid_t g, const Ok &ok, uid_t *bad) {
  std::vector<char> buf(16384);
  struct group gr, *found = nullptr;
  if (getgrgid_r(g, &gr, buf.data(), buf.size(), &found) == 0 && found) {
    for (char **m = gr.gr_mem; m && *m; ++m) {
      struct passwd pw, *who = nullptr;
      char pbuf[4096];
      if (getpwnam_r(*m, &pw, pbuf, sizeof pbuf, &who) != 0 || !who) {
        *bad = 0;  // a member the system cannot name: anyone
        return false;
      }
      if (!ok(pw.pw_uid)) {
        *bad = pw.pw_uid;
        return false;
      }
    }
  }
  std::lock_guard<std::mutex> hold(g_users_lock);
  bool within = true;
  setpwent();
  while (struct passwd *p = getpwent()) {
    if (p->pw_gid == g && !ok(p->pw_uid)) {
      *bad = p->pw_uid;
      within = false;
      break;
    }
  }
  endpwent();
  return within;
}

// 0 when every controller is root, the caller, or reached (the owner of
// what the crossing reaches); else refused with *who one who is none of
// them (0 when none can be named).
int judge(const Controllers &c, uid_t reached, uid_t *who, int refusal) {
  Caller caller;
  auto ok = [&](uid_t u) { return u == 0 || u == reached || caller.is(u); };
  for (uid_t u : c.users) {
    if (ok(u)) continue;
    if (who) *who = u;
    return refusal;
  }
  if (c.everyone) {
    if (who) *who = 0;
    return refusal;
  }
  for (gid_t g : c.groups) {
    uid_t bad = 0;
    if (group_within(g, ok, &bad)) continue;
    if (who) *who = bad;
    return refusal;
  }
  return 0;
}

// ---------------------------------------------------------------------------

// One step of a walk: a name to enter (or to open, at the end), or, after
// a link, the controllers its crossing must be judged by, once what it
// reaches is known.
struct Step {
  std::string name;
  bool last = false;      // opened with the walk's last flags
  bool create = false;    // and made when missing
  bool must_dir = false;  // the text it came from ended in "/"
  int check = -1;         // the snapshot to judge by
};

void split_into(const std::string &text, std::vector<std::string> *out) {
  out->reserve(out->size() + static_cast<size_t>(std::count(text.begin(), text.end(), '/')) + 1);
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
int open_dir_at(int at, const char *name) {
  int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
#if defined(O_SEARCH)
  if (fd < 0 && errno == EACCES) fd = openat(at, name, O_SEARCH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
#elif defined(O_PATH)
  if (fd < 0 && errno == EACCES) fd = openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
#endif
  return fd;
}

// Set by the test seam: the walk as where the system has no open that
// refuses crossings by itself.
std::atomic<bool> g_portable{false};

#if defined(__linux__) && defined(SYS_openat2) && !defined(ZORQ_FILEAT_PORTABLE)
// An open that the system itself refuses to take through any link or
// mount point on the way (and at the last name, with O_NOFOLLOW): what
// opening the names one by one reaches when none of them is a crossing,
// in one look. A descriptor, or -1 with errno (ELOOP at a link, EXDEV at
// a mount point).
int open_plain(int at, const char *rel, int flags) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  return static_cast<int>(syscall(SYS_openat2, at, rel, &how, sizeof how));
}

// Whether this system has it: an older kernel, or a filter that refuses
// the call, has not.
bool plain_opens() {
  if (g_portable.load(std::memory_order_relaxed)) return false;
  static const bool here = [] {
    int fd = open_plain(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
  }();
  return here;
}

// The directory the plain names of rel lead to from at, in one look; -1
// when it cannot be reached so (a crossing or a missing name on the way).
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

// Whether the open fd (of st) is the root of a mount on the directory of
// parent, though both may be of one device.
bool mount_root(int fd, const struct stat &st, const struct stat &parent) {
  if (st.st_dev != parent.st_dev) return true;
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT) && !defined(ZORQ_FILEAT_PORTABLE)
  if (!plain_opens()) return false;  // as the target: the device tells
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
  (void)fd;
#endif
  return false;
}

// Whether dir (a directory the walk holds) lists name as an inode other
// than ino: then what is open at name is mounted there, though of the
// same device (a bind mount). false when the listing cannot be read
// (held for searching only): the device alone tells then. A name gone from
// the listing counts as a mount point, to be judged.
bool listed_as_other(int dir, const std::string &name, ino_t ino) {
  int fd = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  DIR *d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  rewinddir(d);  // the dup shares the held descriptor's offset
  bool other = true;
  while (struct dirent *e = readdir(d)) {
    if (name == e->d_name) {
      other = e->d_ino != ino;
      break;
    }
  }
  closedir(d);
  return other;
}

// The directories walked into, from "/", nearest last, with the
// controllers of the path: built only when a crossing must be judged (or a
// directory is let go), from the descriptors held.
class Held {
 public:
  Held() = default;
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  ~Held() { clear(); }
  Controllers set;

  // From "/" again; what was walked before stays among the controllers.
  int start() {
    int rc = lv_.empty() ? 0 : fold_all();
    clear();
    lv_.reserve(16);
    lv_.emplace_back();
    return rc;
  }
  // Whether the last directory is "/", not opened yet: a name in it is
  // then opened by its absolute path.
  bool at_unopened_root() const { return lv_.size() == 1 && lv_[0].fd < 0; }
  // The last directory opened, "/" now if that is it: 0 or -errno.
  int ready() { return open_unopened(lv_.size() - 1); }
  // After ready().
  int top() const { return lv_.back().fd; }
  // The state of the last directory; 0 or -errno.
  int top_stat(struct stat *st) {
    int rc = stat_of(lv_.size() - 1);
    if (rc == 0) *st = lv_.back().st;
    return rc;
  }
  // passed: the names of a look that reached fd from the last directory,
  // when more than one (those between are not held); st: fd's, when known.
  int push(int fd, std::vector<std::string> passed = {}, const struct stat *st = nullptr) {
    lv_.emplace_back();
    Level &n = lv_.back();
    n.fd = fd;
    n.passed = std::move(passed);
    if (st) {
      n.st = *st;
      n.known = true;
    }
    ++open_;
    // The oldest held directory let go, once what was looked up in it
    // has joined the controllers.
    for (size_t i = 0; open_ > kWindow && i + 1 < lv_.size(); ++i) {
      if (lv_[i].fd < 0) continue;
      int rc = fold(i);
      if (rc == 0) rc = stat_of(i);
      if (rc != 0) return rc;
      close(lv_[i].fd);
      lv_[i].fd = -1;
      --open_;
    }
    return 0;
  }
  // "..": back to the directory before the last. 1 when that one was
  // passed in one look and is not held, so the walk must go again name by
  // name; 0; or a code.
  int up() {
    if (lv_.size() == 1) return 0;  // ".." of "/" is "/"
    Level &t = lv_.back();
    if (!t.passed.empty()) return 1;
    const size_t p = lv_.size() - 2;
    int rc = fold(p);
    if (rc != 0) return rc;
    Level &b = lv_[p];
    if (b.fd < 0 && b.known) {
      // Let go before: its ".." now, taken only when it is the one left.
      int fd = open_dir_at(t.fd, "..");
      if (fd < 0) return -errno;
      struct stat st;
      if (fstat(fd, &st) != 0 || st.st_dev != b.st.st_dev || st.st_ino != b.st.st_ino) {
        close(fd);
        return kZorqFileatChanged;
      }
      b.fd = fd;
      ++open_;
    }
    close(t.fd);
    --open_;
    lv_.pop_back();
    lv_.back().folded = false;  // what it looks up next is another name
    folded_below_ = std::min(folded_below_, lv_.size() - 1);
    return 0;
  }
  // A crossing at an entry of the last directory: everything walked joins
  // the controllers, the entry's directory's writers too. 0 or a code.
  int crossing(bool entry_dir, uid_t entry_owner) {
    int rc = fold_all();
    if (rc == 0) rc = stat_of(lv_.size() - 1);
    if (rc == 0) rc = writers(lv_.size() - 1, entry_dir, entry_owner, &set);
    return rc;
  }
  // Where mount points show only by their device: whether the entry name
  // of the last directory, open as st, is mounted there from the same
  // device. Its listing is read only when a crossing there would be
  // judged, i.e. someone besides root and the caller could have chosen the
  // way to it.
  bool same_device_mount(const std::string &name, const struct stat &st) {
    if (!others_chose(S_ISDIR(st.st_mode), st.st_uid) || ready() != 0) return false;
    return listed_as_other(lv_.back().fd, name, st.st_ino);
  }
  // The last descriptor, taken from the walk (after ready()).
  int take() {
    int fd = lv_.back().fd;
    lv_.back().fd = -1;
    --open_;
    return fd;
  }
  void clear() {
    for (const Level &d : lv_)
      if (d.fd >= 0) close(d.fd);
    lv_.clear();
    open_ = 0;
    folded_below_ = 0;
  }

 private:
  struct Level {
    int fd = -1;
    bool known = false;  // st is its state
    struct stat st;
    bool acl_read = false;  // acl is what its ACL adds, read once per walk
    ZorqFileatAclWriters acl;
    std::vector<std::string> passed;
    bool folded = false;  // the name looked up in it has joined the controllers
  };

  // Whether anyone but root and the caller (a group or anyone counts so)
  // is among the controllers of the path to the entry of the last
  // directory; true when that cannot be told.
  bool others_chose(bool entry_dir, uid_t entry_owner) {
    Caller caller;
    auto other = [&caller](uid_t u) { return u != 0 && !caller.is(u); };
    auto others = [&other](const Controllers &c) {
      return c.everyone || !c.groups.empty() || std::any_of(c.users.begin(), c.users.end(), other);
    };
    if (others(set)) return true;
    if (fold_all() != 0 || stat_of(lv_.size() - 1) != 0) return true;
    if (others(set)) return true;
    // The last directory's writers, looked at without joining them.
    Controllers last;
    if (writers(lv_.size() - 1, entry_dir, entry_owner, &last) != 0) return true;
    return others(last);
  }

  // The writers of held directory i (known) for an entry join c, its ACL
  // read at most once a walk; "/" is opened for it only when the read
  // needs a descriptor. 0 or -errno.
  int writers(size_t i, bool entry_dir, uid_t entry_owner, Controllers *c) {
    Level &l = lv_[i];
    if (!l.acl_read && !sticky_for(l.st, entry_dir)) {
      if (l.fd < 0 && acl_needs_fd(l.st)) {
        int rc = open_unopened(i);
        if (rc != 0) return rc;
      }
      acl_of(l.fd, l.st, &l.acl);
      l.acl_read = true;
    }
    add_writers(l.st, entry_dir, entry_owner, &l.acl, c);
    return 0;
  }

  // Only "/" is ever held unopened; the others let go are opened again
  // only by up().
  int open_unopened(size_t i) {
    if (i != 0 || lv_[i].fd >= 0) return 0;
    int fd = open_root();
    if (fd < 0) return fd;
    lv_[i].fd = fd;
    ++open_;
    return 0;
  }

  int stat_of(size_t i) {
    Level &l = lv_[i];
    if (l.known) return 0;
    // Only "/" is ever not open before it is known: looked at by name.
    if (l.fd < 0 ? stat("/", &l.st) != 0 : fstat(l.fd, &l.st) != 0) return -errno;
    l.known = true;
    return 0;
  }

  int fold_all() {
    for (size_t i = folded_below_; i + 1 < lv_.size(); ++i) {
      int rc = fold(i);
      if (rc != 0) return rc;
    }
    folded_below_ = lv_.empty() ? 0 : lv_.size() - 1;
    return 0;
  }

  // The writers of directory i for the name looked up in it; the
  // directories a look passed are opened again, one name at a time, and
  // must lead to the one it reached.
  int fold(size_t i) {
    if (lv_[i].folded || i + 1 >= lv_.size()) return 0;
    int rc = stat_of(i);
    if (rc == 0) rc = stat_of(i + 1);
    if (rc != 0) return rc;
    if (lv_[i + 1].passed.empty()) {
      if ((rc = writers(i, true, lv_[i + 1].st.st_uid, &set)) != 0) return rc;
    } else {
      if ((rc = open_unopened(i)) != 0) return rc;
      const Level &d = lv_[i], &e = lv_[i + 1];
      int at = d.fd, own = -1;
      struct stat at_st = d.st;
      for (size_t k = 0; k + 1 < e.passed.size(); ++k) {
        int fd = open_dir_at(at, e.passed[k].c_str());
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
          if (fd >= 0) close(fd);
          if (own >= 0) close(own);
          return kZorqFileatChanged;
        }
        writers_of(at, at_st, true, st.st_uid, &set);
        if (own >= 0) close(own);
        own = at = fd;
        at_st = st;
      }
      struct stat last;
      const bool same = fstatat(at, e.passed.back().c_str(), &last, AT_SYMLINK_NOFOLLOW) == 0 &&
                        last.st_dev == e.st.st_dev && last.st_ino == e.st.st_ino;
      if (same) writers_of(at, at_st, true, e.st.st_uid, &set);
      if (own >= 0) close(own);
      if (!same) return kZorqFileatChanged;
    }
    lv_[i].folded = true;
    return 0;
  }

  std::vector<Level> lv_;
  int open_ = 0;
  size_t folded_below_ = 0;  // every level below it is folded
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
  if (fstatat(dir, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 || !same_link(*st, after)) return kZorqFileatChanged;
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
  if ((dst.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (!(dst.st_mode & S_ISVTX) || lst.st_nlink > 1))
    return kZorqFileatUntrusted;
  owners[0] = dst.st_uid;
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

// What a walk needs beyond how: for the walk's own callers.
struct Inner {
  bool search = false;       // a directory given back is only to look up names in
  bool follow_last = false;  // a link at the last name (how.last < 0) followed, to what is there (or missing)
  ZorqFileatBudget *budget = nullptr;
  ZorqFileatReach *reach = nullptr;  // with follow_last
  // The last name (how.last >= 0) must be a regular file, looked at before
  // it is opened and never a link; *last_st: what was opened.
  bool regular_last = false;
  struct stat *last_st = nullptr;
};

// Splits path into the first steps of a walk, by how, the next one last
// in *todo; 0 or a code.
int plan(const std::string &path, const ZorqFileatHow &how, const Inner &in, std::vector<Step> *todo, std::string *leaf,
         int *names) {
  if (path.find('\0') != std::string::npos) return kZorqFileatNulInName;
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
  *names += static_cast<int>(parts.size());
  if (*names > kZorqFileatMostNames) return kZorqFileatTooManyNames;
  if (leaf) *leaf = parts.back();
  todo->reserve(parts.size() + 8);
  for (size_t i = parts.size(); i-- > 0;) {
    if (i + 1 == parts.size() && how.last < 0 && !in.follow_last) continue;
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

bool dots(const std::string &name) {
  return name[0] == '.' && (name.size() == 1 || (name.size() == 2 && name[1] == '.'));
}

bool plain_name(const Step &s) { return s.check < 0 && !s.last && !dots(s.name); }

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

// The directory name of held's last one, opened; *mount when it is a
// mount point there (what is open is the root mounted on it), with *st
// when known. A descriptor, or -1 with errno.
int open_entry(Held &held, const std::string &name, bool *mount, struct stat *st, bool *known) {
  *mount = false;
  *known = false;
  const bool from_root = held.at_unopened_root();
  const std::string whole = from_root ? "/" + name : std::string();
  const int at = from_root ? AT_FDCWD : held.top();
  const char *rel = from_root ? whole.c_str() : name.c_str();
  if (plain_opens()) {
    int fd = open_plain(at, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
#if defined(O_PATH)
    if (fd < 0 && errno == EACCES) fd = open_plain(at, rel, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
#endif
    if (fd >= 0 || errno != EXDEV) return fd;
    fd = open_dir_at(at, rel);
    if (fd < 0) return -1;
    *mount = true;
    return fd;
  }
  int fd = open_dir_at(at, rel);
  if (fd < 0) return -1;
  struct stat parent;
  int rc = held.top_stat(&parent);
  if (rc != 0 || fstat(fd, st) != 0) {
    close(fd);
    errno = rc != 0 ? -rc : errno;
    return -1;
  }
  *known = true;
  *mount = st->st_dev != parent.st_dev || held.same_device_mount(name, *st);
  return fd;
}

// One walk; jumps: whether plain names of directories may be passed in
// one look (first: from the start, else after the first crossing). *again
// when a ".." would go back above such a look.
int walk(const std::string &path, const ZorqFileatHow &how, const Inner &in, int *fd_out, std::string *leaf,
         uid_t *link_owner, bool jumps, bool first, bool *again) {
  *fd_out = -1;
  *again = false;
  ZorqFileatBudget own_budget;
  ZorqFileatBudget &budget = in.budget ? *in.budget : own_budget;
  // Off after a look that failed, until the next crossing: the names are
  // then opened one by one up to what stopped it.
  bool jump_now = jumps && first;
  // The directory of an absolute path of plain names, the common case,
  // in one look at once.
  size_t slash = 0;
  if (jump_now && how.last < 0 && !in.follow_last && plain_path(path, &slash) && slash > 0) {
    int fd = jump(AT_FDCWD, path.substr(0, slash), in.search);
    if (fd >= 0) {
      if (leaf) leaf->assign(path, slash + 1, std::string::npos);
      *fd_out = fd;
      return 0;
    }
    jump_now = false;
  }
  std::vector<Step> todo;  // the next step last
  int rc = plan(path, how, in, &todo, leaf, &budget.names);
  if (rc != 0) return rc;
  Held held;
  held.start();
  std::vector<Controllers> snapshots;  // the controllers at each crossing
  int opened = -1;                     // the last name's, once opened
  bool peeked = false;                 // follow_last: the last name is no link
  struct stat peek = {};
  bool peek_exists = false;
  std::string reach_path;  // follow_last: the path of what is reached
  if (in.follow_last) reach_path = path;
  auto fail = [&](int code) {
    if (opened >= 0) close(opened);
    opened = -1;
    return code;
  };
  // Every crossing still to be judged is judged by the owner of what was
  // reached; a device or FIFO is never opened on a refused crossing's behalf.
  auto judge_pending = [&](uid_t reached) {
    for (const Step &t : todo) {
      if (t.check < 0) continue;
      int r = judge(snapshots[static_cast<size_t>(t.check)], reached, link_owner, kZorqFileatUntrusted);
      if (r != 0) return r;
    }
    return 0;
  };
  std::string rel;
  while (!todo.empty()) {
    if (jump_now && plain_name(todo.back())) {
      const bool from_root = held.at_unopened_root();
      rel.assign(from_root ? "/" : "");
      std::vector<std::string> passed;
      for (auto it = todo.rbegin(); it != todo.rend() && plain_name(*it); ++it) {
        if (!passed.empty()) rel += '/';
        rel += it->name;
        passed.push_back(it->name);
      }
      int next = jump(from_root ? AT_FDCWD : held.top(), rel, in.search);
      if (next >= 0) {
        todo.resize(todo.size() - passed.size());
        if (passed.size() == 1) passed.clear();
        if ((rc = held.push(next, std::move(passed))) != 0) return fail(rc);
        continue;
      }
      jump_now = false;
    }
    Step s = std::move(todo.back());
    todo.pop_back();
    if (s.check >= 0) {
      struct stat st;
      if (opened >= 0) {
        if (fstat(opened, &st) != 0) return fail(-errno);
      } else if (peeked) {
        st = peek;
        if (!peek_exists && (rc = held.top_stat(&st)) != 0) return fail(rc);
      } else {
        if ((rc = held.ready()) != 0 || (rc = held.top_stat(&st)) != 0) return fail(rc);
      }
      rc = judge(snapshots[static_cast<size_t>(s.check)], st.st_uid, link_owner, kZorqFileatUntrusted);
      if (rc != 0) return fail(rc);
      continue;
    }
    if (dots(s.name)) {
      if (s.name.size() == 2) {
        rc = held.up();
        if (rc == 1) {
          *again = true;
          return kZorqFileatNotPlain;
        }
        if (rc != 0) return rc;
      }
      if (!s.last) continue;
      // What is reached is opened as the last name would be.
      s.name = ".";
      s.create = false;
    }
    int err = 0;
    if (!s.last) {
      bool mount = false, known = false;
      struct stat st;
      int next = open_entry(held, s.name, &mount, &st, &known);
      if (next >= 0) {
        if (mount) {
          // A mount point: the root mounted there decides, as the one it
          // reaches, and the directory holding it as for any directory.
          if (!known && fstat(next, &st) != 0) {
            rc = -errno;
            close(next);
            return rc;
          }
          known = true;
          rc = held.crossing(true, st.st_uid);
          if (rc == 0) rc = judge(held.set, st.st_uid, link_owner, kZorqFileatMountUntrusted);
          if (rc != 0) {
            close(next);
            return rc;
          }
          jump_now = jumps;
        }
        if ((rc = held.push(next, {}, known ? &st : nullptr)) != 0) return rc;
        continue;
      }
      err = errno;
    } else if (in.follow_last) {
      if ((rc = held.ready()) != 0) return rc;
      struct stat st;
      if (fstatat(held.top(), s.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return -errno;
        peek_exists = false;
      } else if (S_ISLNK(st.st_mode)) {
        err = ELOOP;
      } else {
        if (s.must_dir && !S_ISDIR(st.st_mode)) return -ENOTDIR;
        peek_exists = true;
        peek = st;
      }
      if (err == 0) {
        if (s.must_dir && !peek_exists) return -ENOENT;
        peeked = true;
        if (leaf) *leaf = s.name;
        continue;
      }
    } else {
      if ((rc = held.ready()) != 0) return rc;
      // Reached through a link at the last name: what it leads to is
      // judged before it is opened, and must be what is then opened.
      struct stat pre;
      bool judged = false;
      if (std::any_of(todo.begin(), todo.end(), [](const Step &t) { return t.check >= 0; }) &&
          fstatat(held.top(), s.name.c_str(), &pre, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(pre.st_mode)) {
        if ((rc = judge_pending(pre.st_uid)) != 0) return rc;
        judged = true;
      }
      if (in.regular_last && !judged) {
        if (fstatat(held.top(), s.name.c_str(), &pre, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
        if (S_ISLNK(pre.st_mode)) return kZorqFileatLastIsLink;
        if (!S_ISREG(pre.st_mode)) return kZorqFileatNotRegular;  // a device or FIFO is never opened
      }
      int flags = how.last | (s.create ? O_CREAT : 0) | (s.must_dir ? O_DIRECTORY : 0);
      struct stat now, dir;
      int next = open_leaf(held.top(), s.name.c_str(), flags, 0600, &now);
      if (next < 0 && in.regular_last) return next == -ELOOP || next == -EMLINK ? kZorqFileatLastIsLink : next;
      if (next >= 0) {
        if (now.st_mode == 0 || (judged && (now.st_dev != pre.st_dev || now.st_ino != pre.st_ino))) {
          close(next);
          return kZorqFileatChanged;
        }
        if (in.regular_last && !S_ISREG(now.st_mode)) {
          close(next);
          return kZorqFileatNotRegular;
        }
        if (in.last_st) *in.last_st = now;
        // A mount at the last name (a file or a directory mounted on it).
        if (s.name != "." && held.top_stat(&dir) == 0 &&
            (mount_root(next, now, dir) || (!plain_opens() && held.same_device_mount(s.name, now)))) {
          rc = held.crossing(S_ISDIR(now.st_mode), now.st_uid);
          if (rc == 0) rc = judge(held.set, now.st_uid, link_owner, kZorqFileatMountUntrusted);
          if (rc != 0) {
            close(next);
            return rc;
          }
        }
        opened = next;
        continue;
      }
      err = -next;
    }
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
    if (++budget.links > kZorqFileatMostLinks) return kZorqFileatTooManyLinks;
    // Everyone who could have put the link at its name, and its maker.
    if ((rc = held.crossing(false, lst.st_uid)) != 0) return rc;
    held.set.user(lst.st_uid);
    snapshots.push_back(held.set);
    const int check = static_cast<int>(snapshots.size()) - 1;
    std::vector<std::string> parts;
    split_into(text, &parts);
    budget.names += static_cast<int>(parts.size());
    if (budget.names > kZorqFileatMostNames) return kZorqFileatTooManyNames;
    const bool dir_text = text.back() == '/' || s.must_dir;
    if (s.last && in.follow_last) {
      reach_path = text[0] == '/' ? text : reach_path.substr(0, reach_path.rfind('/') + 1) + text;
      int n = -1;
      if (in.reach && zorq_fileat_own_descriptor(text, &n)) {
        // The caller's own descriptor, which nobody else can change.
        int fd = fcntl(n, F_DUPFD_CLOEXEC, 0);
        struct stat st;
        if (fd < 0) return -errno;
        if (fstat(fd, &st) != 0) {
          rc = -errno;
          close(fd);
          return rc;
        }
        rc = judge(snapshots[static_cast<size_t>(check)], st.st_uid, link_owner, kZorqFileatUntrusted);
        if (rc == 0) rc = judge_pending(st.st_uid);
        if (rc != 0) {
          close(fd);
          return rc;
        }
        in.reach->own = fd;
        in.reach->exists = true;
        in.reach->st = st;
        in.reach->path = reach_path;
        return 0;
      }
    }
    todo.emplace_back();
    todo.back().check = check;
    // A link at the last name leads to what is opened in its place, never
    // made there.
    if (s.last && parts.empty()) parts.push_back(".");
    for (size_t i = parts.size(); i-- > 0;) {
      todo.emplace_back();
      todo.back().name = std::move(parts[i]);
      todo.back().last = s.last && i + 1 == parts.size();
      todo.back().must_dir = todo.back().last && dir_text;
    }
    if (text[0] == '/' && (rc = held.start()) != 0) return rc;
    jump_now = jumps;
  }
  if (opened >= 0) {
    *fd_out = opened;
    return 0;
  }
  if ((rc = held.ready()) != 0) return rc;
  if (in.reach) {
    in.reach->exists = peek_exists;
    in.reach->st = peek;
    in.reach->path = reach_path;
  }
  *fd_out = held.take();
  return 0;
}

int walk_again(const std::string &path, const ZorqFileatHow &how, const Inner &in, int *fd_out, std::string *leaf,
               uid_t *link_owner, bool first = true) {
  bool again = false;
  ZorqFileatBudget before = in.budget ? *in.budget : ZorqFileatBudget();
  int rc = walk(path, how, in, fd_out, leaf, link_owner, plain_opens(), first, &again);
  // Nothing is made before the last name, after which no ".." comes: the
  // walk is taken again from the start, every directory held.
  if (again) {
    if (in.budget) *in.budget = before;
    rc = walk(path, how, in, fd_out, leaf, link_owner, false, false, &again);
  }
  return rc;
}

// The directory of the last name, only to look up names in; first: as
// for walk.
int search_parent(const std::string &path, int *dir, std::string *leaf, bool first = true) {
  Inner in;
  in.search = true;
  return walk_again(path, ZorqFileatHow(), in, dir, leaf, nullptr, first);
}

}  // namespace

bool zorq_fileat_own_descriptor(const std::string &path, int *n) {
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

int zorq_fileat_walk(const std::string &path, const ZorqFileatHow &how, int *fd_out, std::string *leaf,
                     uid_t *link_owner) {
  return walk_again(path, how, Inner(), fd_out, leaf, link_owner);
}

int zorq_fileat_walk_within(const std::string &path, const ZorqFileatHow &how, int *fd, std::string *leaf,
                            uid_t *link_owner, ZorqFileatBudget *budget) {
  Inner in;
  in.budget = budget;
  return walk_again(path, how, in, fd, leaf, link_owner);
}

int zorq_fileat_walk_reach(const std::string &path, const ZorqFileatHow &how, int *dir, std::string *leaf,
                           ZorqFileatReach *reach, uid_t *link_owner) {
  *reach = ZorqFileatReach();
  Inner in;
  in.follow_last = true;
  in.reach = reach;
  ZorqFileatHow h = how;
  h.last = -1;
  h.create = false;
  return walk_again(path, h, in, dir, leaf, link_owner);
}

int zorq_fileat_open_parent(const std::string &path, int *dir, std::string *leaf) {
  return zorq_fileat_walk(path, ZorqFileatHow(), dir, leaf);
}

int zorq_fileat_open_file(const std::string &path, int flags, int *fd, struct stat *out) {
  // Left non-blocking as opened: no call per file to change it, and a read
  // of a file under a mandatory lock answers EAGAIN rather than hold the
  // thread (its readers wait for it as for a lease).
  *fd = -1;
  struct stat before, own;
  struct stat &st = out ? *out : own;
  size_t slash = 0;
  bool first = true;
  // An absolute path of plain names, the common case, looked at and opened
  // whole, the open refused by the system at any crossing on the way or at
  // the last name; every other outcome is left to the walk below, which
  // tells why.
  if (plain_opens() && plain_path(path, &slash) && fstatat(AT_FDCWD, path.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(before.st_mode)) {
    int f = open_leaf(-1, nullptr, (flags & O_ACCMODE) | O_NONBLOCK, 0, &st, path.c_str());
    if (f >= 0 && S_ISREG(st.st_mode)) {
      *fd = f;
      return 0;
    }
    if (f >= 0) close(f);
    if (f == -EWOULDBLOCK) return f;     // leased, and already waited out
    first = f != -ELOOP && f != -EXDEV;  // a crossing on the way: no look at the directory whole either
  }
  ZorqFileatHow how;
  how.last = (flags & O_ACCMODE) | O_NONBLOCK;
  Inner in;
  in.regular_last = true;
  in.last_st = &st;
  return walk_again(path, how, in, fd, nullptr, nullptr, first);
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

ZorqFileatAclProbe zorq_fileat_set_acl_probe(ZorqFileatAclProbe probe) { return g_acl_probe.exchange(probe); }

int zorq_fileat_held_most() { return kWindow; }

void zorq_fileat_force_portable(bool on) { g_portable.store(on); }

int zorq_fileat_same(int dir, const std::string &leaf, const struct stat &st) {
  if (leaf.find('\0') != std::string::npos) return kZorqFileatNulInName;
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

bool zorq_fileat_refused(int rc) {
  return (rc <= kZorqFileatNotPlain && rc >= kZorqFileatOthersFile) || rc == kZorqFileatNulInName ||
         rc == kZorqFileatMountUntrusted || rc == -ENOTDIR;
}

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
    case kZorqFileatNulInName: return "a name holds a NUL byte";
    case kZorqFileatMountUntrusted:
      return "a mount point on the way could have been chosen by someone who owns neither it nor what it leads to";
    case -ENOENT: return "no such file or directory";
    case -ENOTDIR: return "a name on the way is no directory";
    default: return rc < 0 && rc > -4096 ? strerror(-rc) : "unknown error";
  }
}

bool zorq_fileat_mounted_at(int dir, const struct stat &dir_st, const std::string &name, const struct stat &st,
                            ino_t listed) {
  if (st.st_dev != dir_st.st_dev) return true;
  // A mount point is listed as the directory or file it covers.
  if (listed != 0) return listed != st.st_ino;
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT) && !defined(ZORQ_FILEAT_PORTABLE)
  if (!g_portable.load(std::memory_order_relaxed)) {
    struct statx sx;
    if (statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && sx.stx_ino == st.st_ino)
      return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  return listed_as_other(dir, name, st.st_ino);
}

int zorq_fileat_openat_nowait_unmounted(int dir, const char *leaf, int flags) {
  if (!plain_opens()) return -ENOSYS;
  // One name of the directory, looked through once: none empty, "." or
  // "..", nor with a slash.
  size_t n = 0;
  for (; leaf[n]; ++n)
    if (leaf[n] == '/') return -EINVAL;
  if (n == 0 || (leaf[0] == '.' && (n == 1 || (n == 2 && leaf[1] == '.')))) return -EINVAL;
  int fd = open_plain(dir, leaf, (flags & ~O_CREAT) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return fd;
  return errno == EAGAIN ? -EWOULDBLOCK : -errno;
}

int zorq_fileat_judge_link(int dir, const std::string &name, std::string *text, uid_t makers[2]) {
  struct stat lst;
  int rc = read_link(dir, name, text, &lst);
  if (rc != 0) return rc;
  rc = link_makers(dir, lst, makers);
  if (rc == kZorqFileatUntrusted) makers[0] = makers[1] = lst.st_uid;
  return rc;
}
