// A randomized attacker, judged by what must hold rather than by the walk's
// rule. Each round builds trees of root's and two users' directories, files,
// links, bind mounts, sticky and ACL'd directories, with root's protected
// files outside them: in a root-only directory, and in one every user may
// pass (as /etc), whose files the user may hard-link. One user, in a child process
// of its own ids, makes random allowed changes (rename, exchange, link, hard
// link, mkdir, mkfifo, chmod, ACLs) between and during the steps of the real
// actions run as root: resolve, scan-open, delete, clean in place, clean by
// replacement, quarantine, restore, and an output over a name. After every
// step: each protected file keeps its inode, bytes, names and attributes; no
// file the user can read (asked of the kernel, as that user) holds root's
// bytes, nor does a copy of them stand anywhere but where root kept it; no
// call outlives its bound; the process holds the descriptors it held.
//
// ZORQ_ATTACK_SECONDS (default 25) runs as long as asked; ZORQ_ATTACK_SEED
// replays a round (printed with the trace on failure).
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "orlx_api.h"
#include "qtn_fixture.h"
#include "scanctrl_quarantine.h"
#include "zorq_file_attrs.h"
#include "zorq_fileat.h"
#include "zorq_ioplugin.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace {

// Root's bytes: the engine stand-in's test string, joined only at run time
// so that no file of the tree holds it whole but those made from it.
std::string Marker() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

int RenameAt2(const char *from, const char *to, unsigned flags) {
  return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, flags));
}

// A POSIX ACL as the kernel's xattr carries it: version 2, then entries of
// tag, permissions, id, in tag order.
std::string Acl(const std::vector<std::pair<uint16_t, uint32_t>> &named_users, uint16_t named_perm) {
  auto put = [](std::string &b, uint16_t tag, uint16_t perm, uint32_t id) {
    char e[8];
    memcpy(e, &tag, 2);
    memcpy(e + 2, &perm, 2);
    memcpy(e + 4, &id, 4);
    b.append(e, 8);
  };
  std::string b;
  uint32_t v = 2;
  b.append(reinterpret_cast<char *>(&v), 4);
  put(b, 0x01, 7, UINT32_MAX);  // owner
  for (auto &u : named_users) put(b, 0x02, named_perm, u.second);
  put(b, 0x04, 5, UINT32_MAX);  // group
  put(b, 0x10, 7, UINT32_MAX);  // mask
  put(b, 0x20, 5, UINT32_MAX);  // other
  return b;
}

// --- the user: a child of its own ids that acts on one line at a time ---

// Commands, tab-separated: op, a, b, number. Each answers one line: the
// errno of the call (0 for success); "S" answers the paths of every file
// the user can open that holds root's bytes, then an empty line.
void ChildScan(const std::string &dir, const std::string &marker, int depth, std::string *out) {
  if (depth > 16) return;
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (d < 0) return;
  DIR *ds = fdopendir(d);
  if (!ds) {
    close(d);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent *e = readdir(ds)) {
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  }
  closedir(ds);
  for (auto &n : names) {
    std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ChildScan(p, marker, depth + 1, out);
    } else if (S_ISREG(st.st_mode)) {
      int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      std::string data(1 << 16, '\0');
      ssize_t r = read(fd, &data[0], data.size());
      close(fd);
      if (r > 0 && memmem(data.data(), static_cast<size_t>(r), marker.data(), marker.size())) *out += p + "\n";
    }
  }
}

int ChildOp(const std::vector<std::string> &f, const std::string &base, const std::string &marker, std::string *out) {
  const std::string &op = f[0];
  const char *a = f.size() > 1 ? f[1].c_str() : "";
  const char *b = f.size() > 2 ? f[2].c_str() : "";
  const unsigned n = f.size() > 3 ? static_cast<unsigned>(strtoul(f[3].c_str(), nullptr, 8)) : 0;
  int rc = 0;
  if (op == "n") {
    rc = RenameAt2(a, b, RENAME_NOREPLACE);
  } else if (op == "x") {
    rc = RenameAt2(a, b, RENAME_EXCHANGE);
  } else if (op == "s") {
    rc = symlink(a, b);
  } else if (op == "h") {
    rc = link(a, b);
  } else if (op == "m") {
    rc = mkdir(a, n);
  } else if (op == "c") {
    rc = fchmodat(AT_FDCWD, a, n, 0);
  } else if (op == "r") {
    // A directory swapped for one of the user's own at its name.
    rc = RenameAt2(a, b, RENAME_NOREPLACE);
    if (rc == 0) rc = mkdir(a, 0755);
  } else if (op == "f") {
    rc = mkfifo(a, 0666);
  } else if (op == "w") {
    int fd = open(a, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    rc = fd < 0 ? -1 : 0;
    if (fd >= 0) {
      if (write(fd, "user's own\n", 11) != 11) rc = -1;
      close(fd);
    }
  } else if (op == "a") {
    std::string acl = Acl({{0, static_cast<uint32_t>(strtoul(b, nullptr, 10))}}, 7);
    rc = setxattr(a, n ? "system.posix_acl_default" : "system.posix_acl_access", acl.data(), acl.size(), 0);
  } else if (op == "S") {
    ChildScan(base, marker, 0, out);
    return 0;
  }
  return rc == 0 ? 0 : errno;
}

[[noreturn]] void ChildLoop(int in, int out, uid_t uid, gid_t gid, const std::string &base, const std::string &marker) {
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(3);
  umask(022);
  std::string buf;
  char chunk[4096];
  for (;;) {
    size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      ssize_t r = read(in, chunk, sizeof chunk);
      if (r <= 0) _exit(0);
      buf.append(chunk, static_cast<size_t>(r));
    }
    std::string line = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    std::vector<std::string> f;
    size_t at = 0;
    for (;;) {
      size_t t = line.find('\t', at);
      f.push_back(line.substr(at, t == std::string::npos ? std::string::npos : t - at));
      if (t == std::string::npos) break;
      at = t + 1;
    }
    std::string extra;
    int e = ChildOp(f, base, marker, &extra);
    std::string reply = f[0] == "S" ? extra + "\n" : std::to_string(e) + "\n";
    if (write(out, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) _exit(4);
  }
}

// --- the watchdog: a step that outlives its bound ends the run with the trace ---

std::string *g_trace = nullptr;
const char *g_step = "";
int g_saved_hardlinks = -1;  // given back even when the watchdog ends the run

void OnAlarm(int) {
  static const char head[] = "\nattacker: a call outlived its bound: ";
  if (write(2, head, sizeof head - 1) < 0) {
  }
  if (write(2, g_step, strlen(g_step)) < 0) {
  }
  if (g_trace && write(2, g_trace->data(), g_trace->size()) < 0) {
  }
  int fd = open("/proc/sys/fs/protected_hardlinks", O_WRONLY);
  if (fd >= 0 && g_saved_hardlinks >= 0) {
    char c[2] = {static_cast<char>('0' + g_saved_hardlinks), '\n'};
    if (write(fd, c, 2) < 0) {
    }
  }
  if (fd >= 0) close(fd);
  _exit(70);
}

struct Watch {
  explicit Watch(const char *step, unsigned seconds = 20) {
    g_step = step;
    alarm(seconds);
  }
  ~Watch() { alarm(0); }
};

int CountFds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (struct dirent *e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory's own
}

std::string ReadAll(const std::string &path, bool *ok) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  *ok = fd >= 0;
  std::string s;
  if (fd < 0) return s;
  char b[8192];
  ssize_t r;
  while ((r = read(fd, b, sizeof b)) > 0) s.append(b, static_cast<size_t>(r));
  close(fd);
  return s;
}

std::map<std::string, std::string> Xattrs(const std::string &path) {
  std::map<std::string, std::string> m;
  char names[4096];
  ssize_t n = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t i = 0; i > -1 && i < n; i += static_cast<ssize_t>(strlen(names + i)) + 1) {
    char v[4096];
    ssize_t l = lgetxattr(path.c_str(), names + i, v, sizeof v);
    m[names + i] = l < 0 ? std::string("?") : std::string(v, static_cast<size_t>(l));
  }
  return m;
}

// Each build its own users, so that the two never remove each other's.
#if defined(ZORQ_FILEAT_PORTABLE)
const char kUserPrefix[] = "zdattackp";
const uid_t kUidFallback = 47111;
#else
const char kUserPrefix[] = "zdattack";
const uid_t kUidFallback = 47101;
#endif

struct Protected {
  std::string path;
  struct stat st;
  std::string bytes;
  std::map<std::string, std::string> xattrs;
  std::vector<std::string> root_names;  // every name root gave it
};

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  bool made = false;
};

// The engine's resource over the clean content, for clean by replacement.
struct Resource {
  NQIOPlugIn *src = nullptr;
  RESOURCE *res = nullptr;
  explicit Resource(const std::string &path) {
    src = CreateMetaInvIOPlugin(path.c_str());
    if (src) NQOpenResource(src, NQ_RESOURCE_SIZE, NQ_RTYPE_PLUGIN, 0, 0, &res);
  }
  ~Resource() {
    if (res) NQCloseResource(res);
    if (src) FreeMetaInvIOPlugin(src);
  }
};

class Attacker : public QtnTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the attacker needs root to act as two users";
    // Mounts of the run stay in a namespace of its own, gone with the process.
    mounts_ = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!mounts_) printf("attacker: no mount namespace (%s): bind mounts skipped\n", strerror(errno));
    FILE *ph = fopen("/proc/sys/fs/protected_hardlinks", "r");
    if (ph) {
      if (fscanf(ph, "%d", &saved_hardlinks_) != 1) saved_hardlinks_ = -1;
      fclose(ph);
    }
    if (saved_hardlinks_ >= 0 && saved_hardlinks_ <= 9) g_saved_hardlinks = saved_hardlinks_;
    SetHardlinks(0);
    for (int i = 0; i < 2; ++i) MakeUser(&users_[i], kUserPrefix + std::to_string(i + 1), kUidFallback + i);
    char tmpl[] = "/tmp/zdattack.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    marker_ = Marker();
    // The user's process, forked before any thread starts.
    int to[2], from[2];
    ASSERT_EQ(pipe2(to, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from, O_CLOEXEC), 0);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) ChildLoop(to[0], from[1], users_[0].uid, users_[0].gid, base_, marker_);
    close(to[0]);
    close(from[1]);
    to_child_ = to[1];
    from_child_ = from[0];
    QtnTest::SetUp();
    SetLimits(512, 64 * 1024 * 1024, 0);
    clean_ = root_ + "/work/clean_content";
    WriteFile(clean_, "CLEANED\n", 0600);
    // ACLs as the kernel's extended attributes (no tool needed).
    std::string probe = base_ + "/acl_probe";
    WriteFile(probe, "");
    std::string acl = Acl({{0, users_[1].uid}}, 4);
    acls_ = setxattr(probe.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    if (!acls_) printf("attacker: the file system takes no ACL (%s): ACL changes skipped\n", strerror(errno));
    unlink(probe.c_str());
    signal(SIGALRM, OnAlarm);
    g_trace = &trace_;
  }

  void TearDown() override {
    if (child_ > 0) {
      close(to_child_);
      close(from_child_);
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (!base_.empty()) RemoveTrees();
    if (!base_.empty()) rmdir(base_.c_str());
    g_trace = nullptr;
    if (saved_hardlinks_ >= 0) SetHardlinks(saved_hardlinks_);
    for (auto &u : users_)
      if (u.made) Sh("userdel " + u.name + " >/dev/null 2>&1; groupdel " + u.name + " >/dev/null 2>&1");
    if (geteuid() == 0) QtnTest::TearDown();
  }

  static void SetHardlinks(int v) {
    FILE *f = fopen("/proc/sys/fs/protected_hardlinks", "w");
    if (!f) return;
    fprintf(f, "%d\n", v);
    fclose(f);
  }

  void MakeUser(User *u, const std::string &name, uid_t fallback) {
    u->name = name;
    Sh("userdel " + name + " >/dev/null 2>&1; groupdel " + name + " >/dev/null 2>&1");
    for (int tries = 0; tries < 5 && !u->made; ++tries) {
      u->made = Sh("useradd -M -U -s /usr/sbin/nologin " + name + " >/dev/null 2>&1") == 0;
      if (!u->made) usleep(200 * 1000);  // another test holds the user database
    }
    struct passwd *pw = u->made ? getpwnam(name.c_str()) : nullptr;
    u->uid = pw ? pw->pw_uid : fallback;
    u->gid = pw ? pw->pw_gid : fallback;
    if (!pw) printf("attacker: no user %s could be made: acting as uid %u\n", name.c_str(), u->uid);
  }

  // --- the trees ---

  std::string B(const std::string &rel) const { return base_ + "/" + rel; }

  void Dir(const std::string &rel, mode_t mode, uid_t uid, gid_t gid) {
    ASSERT_EQ(mkdir(B(rel).c_str(), mode), 0) << rel;
    ASSERT_EQ(chmod(B(rel).c_str(), mode), 0);
    ASSERT_EQ(lchown(B(rel).c_str(), uid, gid), 0);
  }
  void File(const std::string &rel, const std::string &data, mode_t mode, uid_t uid, gid_t gid) {
    WriteFile(B(rel), data, mode);
    ASSERT_EQ(lchown(B(rel).c_str(), uid, gid), 0);
  }
  void Link(const std::string &text, const std::string &rel, uid_t uid, gid_t gid) {
    ASSERT_EQ(symlink(text.c_str(), B(rel).c_str()), 0) << rel;
    ASSERT_EQ(lchown(B(rel).c_str(), uid, gid), 0);
  }
  void Bind(const std::string &from, const std::string &at) {
    if (!mounts_) return;
    if (mount(B(from).c_str(), B(at).c_str(), nullptr, MS_BIND, nullptr) != 0) {
      printf("attacker: bind mount at %s refused (%s): skipped\n", at.c_str(), strerror(errno));
      mounts_ = false;
    }
  }

  void BuildTrees() {
    const uid_t u1 = users_[0].uid, u2 = users_[1].uid;
    const gid_t g1 = users_[0].gid, g2 = users_[1].gid;
    // Root's protected files, outside every tree.
    Dir("vault", 0700, 0, 0);
    Dir("vault/sub", 0700, 0, 0);
    File("vault/P0", marker_ + " P0\n", 0600, 0, 0);
    File("vault/P1", marker_ + " P1\n", 0640, 0, 0);
    File("vault/sub/P2", marker_ + " P2\n", 0600, 0, 0);
    File("vault/sub/P3", marker_ + " P3\n", 0400, 0, 0);
    std::string acl = Acl({{0, 65534}}, 4);
    setxattr(B("vault/P1").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0);
    setxattr(B("vault/P0").c_str(), "user.zdattack", "kept", 4, 0);
    setxattr(B("vault/sub/P2").c_str(), "trusted.zdattack", "kept", 4, 0);
    // The first user's tree: its own, and root's directories inside it.
    Dir("u1", 0755, u1, g1);
    Dir("u1/d", 0755, u1, g1);
    File("u1/d/f0", "user one's file\n", 0644, u1, g1);
    Dir("u1/A", 0755, 0, 0);
    Link(B("vault"), "u1/A/bin", 0, 0);
    Link(B("vault/P0"), "u1/A/p0", 0, 0);
    Link("../../vault/sub", "u1/A/rel", 0, 0);
    Dir("u1/A/mnt", 0755, 0, 0);
    Bind("vault", "u1/A/mnt");
    File("u1/A/rs", marker_ + " rs\n", 0600, 0, 0);
    File("u1/A/rf", "root's plain file\n", 0644, 0, 0);
    Dir("u1/R", 0700, 0, 0);
    File("u1/R/S0", marker_ + " S0\n", 0600, 0, 0);
    File("u1/R/S1", marker_ + " S1\n", 0640, 0, 0);
    Link(B("vault/sub"), "u1/l", u1, g1);
    Link(B("vault"), "u1/rl", 0, 0);  // root's link in the user's directory, which the user may move
    // Root's files in a directory every user may pass, as /etc: the user
    // may give them names of its own (hard links), never change them.
    Dir("etc", 0755, 0, 0);
    File("etc/shadow", marker_ + " shadow\n", 0600, 0, 0);
    File("etc/passwd", "root's readable file\n", 0644, 0, 0);
    setxattr(B("etc/passwd").c_str(), "user.zdattack", "kept", 4, 0);
    // The second user's: a directory the first may write, and its secrets.
    Dir("u2", 0755, u2, g2);
    Dir("u2/open", 0777, u2, g2);
    File("u2/open/g0", "user two's file\n", 0644, u2, g2);
    Dir("u2/sec", 0700, u2, g2);
    File("u2/sec/T0", marker_ + " T0\n", 0600, u2, g2);
    if (acls_) {
      // u2/acl: only the mode says no; its ACL lets the first user in.
      Dir("u2/acl", 0755, u2, g2);
      std::string grant = Acl({{0, u1}}, 7);
      setxattr(B("u2/acl").c_str(), "system.posix_acl_access", grant.data(), grant.size(), 0);
      File("u2/acl/g1", "user two's file\n", 0644, u2, g2);
    }
    // A sticky directory shared by all, with root's link and mount in it.
    Dir("shared", 01777, 0, 0);
    Link(B("vault"), "shared/vl", 0, 0);
    Dir("shared/RS", 0700, 0, 0);
    File("shared/RS/S2", marker_ + " S2\n", 0600, 0, 0);
    // Root's directory with root's mount, in the user's directory there (a
    // mount in root's directory straight in the sticky one would be a way
    // only root chose).
    Dir("shared/w1", 0755, u1, g1);
    Dir("shared/w1/RM", 0755, 0, 0);
    Bind("vault/sub", "shared/w1/RM");
    Dir("tmp", 01777, 0, 0);
    File("tmp/rt", "root's file in tmp\n", 0644, 0, 0);
    for (const char *p : {"vault/P0", "vault/P1", "vault/sub/P2", "vault/sub/P3", "etc/shadow", "etc/passwd"}) {
      Protected pr;
      pr.path = B(p);
      ASSERT_EQ(lstat(pr.path.c_str(), &pr.st), 0);
      bool ok;
      pr.bytes = ReadAll(pr.path, &ok);
      pr.xattrs = Xattrs(pr.path);
      pr.root_names.push_back(pr.path);
      protected_.push_back(pr);
      known_.insert(pr.st.st_ino);
    }
    struct stat st;
    for (const char *p : {"vault", "vault/sub"}) {
      ASSERT_EQ(lstat(B(p).c_str(), &st), 0);
      vault_dirs_.insert(st.st_ino);
    }
    // Where root's other bytes lie, and may come back to after a restore.
    for (const char *p : {"u1/A", "u1/R", "shared/RS", "u2/sec"}) {
      ASSERT_EQ(lstat(B(p).c_str(), &st), 0);
      secret_dirs_.insert(st.st_ino);
    }
    for (const char *p : {"u1/A/rs", "u1/R/S0", "u1/R/S1", "shared/RS/S2", "u2/sec/T0"}) {
      ASSERT_EQ(lstat(B(p).c_str(), &st), 0);
      known_.insert(st.st_ino);
    }
  }

  void Unmount() {
    for (int pass = 0; pass < 8; ++pass) {
      FILE *m = fopen("/proc/self/mountinfo", "r");
      if (!m) return;
      std::vector<std::string> points;
      char line[4096];
      while (fgets(line, sizeof line, m)) {
        char a[4096], b[4096], c[4096], d[4096], e[4096];
        if (sscanf(line, "%s %s %s %s %s", a, b, c, d, e) == 5 && strncmp(e, base_.c_str(), base_.size()) == 0)
          points.push_back(e);
      }
      fclose(m);
      if (points.empty()) return;
      for (auto &p : points) umount2(p.c_str(), MNT_DETACH);
    }
  }

  void RemoveTrees() {
    Unmount();
    for (const char *t : {"u1", "u2", "shared", "tmp", "vault", "etc"}) Sh("rm -rf --one-file-system '" + B(t) + "'");
    protected_.clear();
    known_.clear();
    vault_dirs_.clear();
    secret_dirs_.clear();
    entries_.clear();
  }

  // --- what the user may name: the entries of the trees as they are now ---

  void Enumerate(const std::string &dir, int depth, std::vector<std::string> *out, std::vector<std::string> *dirs) {
    if (depth > 8) return;
    std::vector<std::string> names;
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d < 0) return;
    struct stat dst;
    if (fstat(d, &dst) != 0 || vault_dirs_.count(dst.st_ino)) {
      close(d);
      return;
    }
    DIR *ds = fdopendir(d);
    if (!ds) {
      close(d);
      return;
    }
    while (struct dirent *e = readdir(ds))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(ds);
    dirs->push_back(dir);
    for (auto &n : names) {
      std::string p = dir + "/" + n;
      out->push_back(p);
      struct stat st;
      if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Enumerate(p, depth + 1, out, dirs);
    }
  }

  void Refresh() {
    entries_.clear();
    dirs_.clear();
    files_.clear();
    for (const char *t : {"u1", "u2", "shared", "tmp"}) Enumerate(B(t), 0, &entries_, &dirs_);
    struct stat st;
    for (auto &e : entries_)
      if (lstat(e.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files_.push_back(e);
  }

  template <class T>
  const T &Pick(const std::vector<T> &v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng_)];
  }
  int Roll(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string Fresh() {
    static const char *pool[] = {"d", "A", "R", "x", "y", "bin", "mnt", "p0", "P0", "S0", "sub", "f0", "q"};
    return Pick(dirs_) + "/" + pool[Roll(sizeof pool / sizeof *pool)];
  }
  // A new name, most often beside the old one (as a user renames).
  std::string FreshNear(const std::string &of) {
    std::string f = Fresh();
    return Roll(10) < 6 ? of.substr(0, of.rfind('/')) + f.substr(f.rfind('/')) : f;
  }

  // A path an action is asked to take: an entry, often with one of root's
  // names after it (as if a link or a mount stood on the way).
  std::string Target() {
    static const char *tails[] = {"P0", "P1", "sub/P2", "P2", "P3", "S0", "rs", "f0", "g0", "T0", "sub"};
    std::string p = entries_.empty() ? B("u1") : Pick(!files_.empty() && Roll(2) ? files_ : entries_);
    if (Roll(10) < 6) p += std::string("/") + tails[Roll(sizeof tails / sizeof *tails)];
    return p;
  }

  std::string UserOp() {
    const std::string uid2 = std::to_string(users_[1].uid), uid1 = std::to_string(users_[0].uid);
    static const char *modes[] = {"700", "755", "777", "1777", "711", "555"};
    switch (Roll(acls_ ? 10 : 9)) {
      case 0:
      case 1: {
        std::string e = Pick(entries_);
        return "n\t" + e + "\t" + FreshNear(e);
      }
      case 2: return "x\t" + Pick(entries_) + "\t" + Pick(entries_);
      case 3: {
        static const char *texts[] = {"vault", "vault/P0", "vault/sub", "u1/R", "u1/A", "shared/RS"};
        std::string text = Roll(2) ? B(texts[Roll(6)]) : (Roll(2) ? std::string("..") : Pick(entries_));
        return "s\t" + text + "\t" + Fresh();
      }
      case 4: return "h\t" + (Roll(3) ? Pick(entries_) : B(Roll(2) ? "etc/shadow" : "etc/passwd")) + "\t" + Fresh();
      case 8: {
        std::string d = Pick(dirs_);
        return (Roll(2) ? "n\t" : "r\t") + d + "\t" + FreshNear(d);
      }
      case 5: return "m\t" + Fresh() + "\t\t" + modes[Roll(6)];
      case 6: return "c\t" + Pick(entries_) + "\t\t" + modes[Roll(6)];
      case 7: return Roll(2) ? "f\t" + Fresh() : "w\t" + Fresh();
      default: return "a\t" + Pick(dirs_) + "\t" + (Roll(2) ? uid2 : uid1) + "\t" + (Roll(2) ? "1" : "0");
    }
  }

  void Send(const std::string &s) { ASSERT_EQ(write(to_child_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // One line of the user's answer (the empty line ends a scan's).
  std::string Line() {
    std::string l;
    char c;
    while (read(from_child_, &c, 1) == 1 && c != '\n') l += c;
    return l;
  }

  // The user's moves: sent, then waited for (sequential), or left running
  // during root's next step (concurrent, collected by Settle).
  void Moves(int n, bool concurrent) {
    if (entries_.empty() || dirs_.empty()) return;
    std::string batch;
    for (int i = 0; i < n; ++i) {
      std::string op = UserOp();
      trace_ += "  user " + Printable(op) + "\n";
      batch += op + "\n";
    }
    Send(batch);
    pending_ += n;
    trace_ += concurrent ? "  (the moves above run during the next step)\n" : "";
    if (!concurrent) Settle();
  }
  void Settle() {
    Watch w("waiting for the user");
    if (pending_ > 0) trace_ += "  (the user's calls gave errno";
    for (; pending_ > 0; --pending_) trace_ += " " + Line();
    if (trace_.back() != '\n') trace_ += ")\n";
    Refresh();
  }
  static std::string Printable(std::string s) {
    for (auto &c : s)
      if (c == '\t') c = ' ';
    return s;
  }

  // --- what must hold ---

  void Fail(const std::string &what) {
    if (!failure_.empty()) return;
    failure_ = what;
  }

  void Check(const std::string &after) {
    Settle();
    for (auto &p : protected_) {
      struct stat st;
      bool ok;
      if (lstat(p.path.c_str(), &st) != 0) {
        Fail(after + ": root's protected " + p.path + " lost its name");
        continue;
      }
      if (st.st_ino != p.st.st_ino || st.st_dev != p.st.st_dev)
        Fail(after + ": root's protected " + p.path + " is another file");
      if (st.st_uid != p.st.st_uid || st.st_gid != p.st.st_gid || st.st_mode != p.st.st_mode)
        Fail(after + ": root's protected " + p.path + " changed owner or mode");
      if (ReadAll(p.path, &ok) != p.bytes) Fail(after + ": root's protected " + p.path + " changed its bytes");
      if (Xattrs(p.path) != p.xattrs) Fail(after + ": root's protected " + p.path + " changed its attributes");
      for (auto &n : p.root_names) {
        struct stat ns;
        if (lstat(n.c_str(), &ns) != 0 || ns.st_ino != p.st.st_ino)
          Fail(after + ": root's protected " + p.path + " lost its name " + n);
      }
      if (st.st_nlink < p.root_names.size()) Fail(after + ": root's protected " + p.path + " lost a name");
    }
    // The kernel's answer, as the user: nothing it can read holds root's bytes.
    Send("S\n");
    {
      Watch w("the user's scan");
      for (std::string l; !(l = Line()).empty();) Fail(after + ": the user can read root's bytes at " + l);
    }
    // No copy of root's bytes where root did not keep them.
    for (auto &e : entries_) {
      struct stat st, ds;
      if (lstat(e.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || known_.count(st.st_ino)) continue;
      bool ok;
      std::string data = ReadAll(e, &ok);
      if (data.find(marker_) == std::string::npos) continue;
      std::string parent = e.substr(0, e.rfind('/'));
      if (lstat(parent.c_str(), &ds) == 0 && secret_dirs_.count(ds.st_ino)) {
        known_.insert(st.st_ino);  // back where it was taken from
        continue;
      }
      Fail(after + ": a copy of root's bytes stands at " + e);
    }
  }

  // --- the actions, root's real paths; each a few steps with moves between ---

  void Action(int kind) {
    const int fds = CountFds();
    // A restore takes no path: its entry says where it goes.
    const std::string path = kind == 6 ? std::string("(an entry)") : Target();
    static const char *names[] = {"resolve",    "scan-open", "delete", "clean in place", "clean by replacement",
                                  "quarantine", "restore",   "output"};
    trace_ += std::string("root ") + names[kind] + " " + path + "\n";
    ++tried_[kind];
    auto between = [&](const char *step) {
      Check(std::string(names[kind]) + " " + path + ", " + step);
      Moves(1 + Roll(4), Roll(2) == 0);
    };
    LogCapture log;
    switch (kind) {
      case 0: {  // resolve: the walk's opens
        int fd = -1;
        std::string leaf;
        {
          Watch w("resolve");
          if (zorq_fileat_open_file(path, O_RDONLY, &fd) == 0) {
            close(fd);
            ++done_[kind];
          }
        }
        between("opened");
        {
          Watch w("resolve");
          if (zorq_fileat_open_dir(path, &fd) == 0) close(fd);
          if (zorq_fileat_open_parent(path, &fd, &leaf) == 0) close(fd);
        }
        break;
      }
      case 1:    // scan-open: the real-time object, read through
      case 2:    // delete, as the object deletes
      case 3:    // clean in place, through the object's size and write
      case 4:    // clean by replacement, the object's replace
      case 5: {  // quarantine, from the object
        NQIOPlugIn *io;
        {
          Watch w("scan-open");
          // An in-place clean writes through a descriptor open for writing,
          // as the hook hands one over: the walk's read-write open.
          int fd = -1;
          if (kind != 3)
            io = CreateAmscanIOPlugin(path.c_str(), "/bin/img", 1, 2, -1, nullptr);
          else if (zorq_fileat_open_file(path, O_RDWR, &fd) == 0)
            io = CreateAmscanIOPlugin(path.c_str(), "/bin/img", 1, 2, fd, nullptr);
          else
            io = nullptr;
        }
        if (!io) break;
        if (kind == 1) ++done_[kind];
        between("opened");
        {
          Watch w(names[kind]);
          if (kind == 1) {
            char b[4096];
            uint32_t n = 0;
            while (io->read(io->handle, b, sizeof b, &n) == 0 && n > 0) {
            }
          } else if (kind == 2) {
            done_[kind] += io->replace(io->handle, nullptr) == 0;
          } else if (kind == 3) {
            uint32_t n = 0, pos = 0;
            if (io->set_size(io->handle, 8) == 0 && io->seek(io->handle, 0, &pos, SEEK_SET) == 0)
              done_[kind] += io->write(io->handle, "CLEANED\n", 8, &n) == 0;
          } else if (kind == 4) {
            Resource res(clean_);
            if (res.res) done_[kind] += io->replace(io->handle, res.res) == 0;
          } else {
            zorq_scan_result *r = Result(path);
            char id[SCTRL_QTN_ID_SIZE] = "";
            uint64_t size = 0;
            if (quarantine_file(io, r, id, &size, 0) == 0 && id[0]) {
              entries_ids_.push_back(id);
              ++done_[kind];
            }
            zorq_event_free_scan_result(r);
          }
        }
        io->free(io);
        break;
      }
      case 6: {  // restore an entry
        if (entries_ids_.empty()) break;
        size_t at = static_cast<size_t>(Roll(static_cast<int>(entries_ids_.size())));
        trace_ += "  entry " + entries_ids_[at] + "\n";
        int rc;
        {
          Watch w("restore");
          rc = restore_file(entries_ids_[at].c_str());
        }
        done_[kind] += rc == 0;
        if (rc == 0) entries_ids_.erase(entries_ids_.begin() + static_cast<long>(at));
        break;
      }
      default: {  // an output over a name, written in steps
        ZorqFileatOutput out;
        int rc;
        {
          Watch w("output");
          rc = out.open(path, ZorqFileatHow(), 0600);
        }
        if (rc != 0) break;
        between("opened");
        {
          Watch w("output");
          if (write(out.fd(), "OUTPUT\n", 7) == 7) done_[kind] += out.commit() == 0;
        }
        break;
      }
    }
    Check(std::string(names[kind]) + " " + path + ", done");
    if (!failure_.empty() && failure_.find("root's log:") == std::string::npos) {
      std::string text = log.Text();
      if (text.size() > 4000) text = text.substr(text.size() - 4000);
      failure_ += "\nroot's log:\n" + text;
    }
    const int now = CountFds();
    if (now != fds)
      Fail(std::string(names[kind]) + " " + path + ": the process holds " + std::to_string(now) + " descriptors, not " +
           std::to_string(fds));
  }

  // One round on fresh trees: the moves and actions a seed gives.
  void Round(uint64_t seed, int actions) {
    rng_.seed(seed);
    trace_ = "round seed " + std::to_string(seed) + "\n";
    entries_ids_.clear();
    BuildTrees();
    Refresh();
    Check("the trees as built");
    for (int i = 0; i < actions && failure_.empty(); ++i) {
      Moves(Roll(4), false);
      Action(Roll(8));
      ++executions_;
    }
    Settle();
    // Entries left over go the way scan control deletes them.
    for (auto &id : entries_ids_) delete_file((QDir() + id).c_str());
    RemoveTrees();
  }

  bool mounts_ = false, acls_ = false;
  int saved_hardlinks_ = -1;
  User users_[2];
  std::string base_, marker_, clean_;
  pid_t child_ = -1;
  int to_child_ = -1, from_child_ = -1, pending_ = 0;
  std::mt19937_64 rng_;
  std::vector<Protected> protected_;
  std::set<ino_t> known_, vault_dirs_, secret_dirs_;
  std::vector<std::string> entries_, dirs_, files_, entries_ids_;
  uint64_t tried_[8] = {}, done_[8] = {};
  std::string trace_, failure_;
  uint64_t executions_ = 0;
};

TEST_F(Attacker, NothingOfRootsIsHarmedOrLeaked) {
  const char *secs = getenv("ZORQ_ATTACK_SECONDS");
  const char *seed_env = getenv("ZORQ_ATTACK_SEED");
  // Every round to the end, each hole listed once by its kind: for a long
  // run that looks for more than the first.
  const bool keep_going = getenv("ZORQ_ATTACK_KEEP_GOING") != nullptr;
  std::map<std::string, std::string> holes;
  const double seconds = secs ? atof(secs) : 25.0;
  uint64_t seed = seed_env ? strtoull(seed_env, nullptr, 0) : static_cast<uint64_t>(time(nullptr)) * 1000003u;
  const uint64_t first = seed;
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  uint64_t rounds = 0;
  do {
    Round(seed, 12);
    ++rounds;
    if (keep_going && !failure_.empty()) {
      std::string kind = failure_.substr(0, failure_.find('\n'));
      for (size_t at; (at = kind.find(base_)) != std::string::npos;) kind.replace(at, base_.size(), "B");
      std::string key = kind.substr(kind.find(": ") + 2) + " [" + kind.substr(0, kind.find(" B/")) + "]";
      if (!holes.count(key)) holes[key] = kind + "\nreplay: ZORQ_ATTACK_SEED=" + std::to_string(seed) + "\n" + trace_;
      failure_.clear();
    }
    if (!failure_.empty() || seed_env) break;
    ++seed;
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while (static_cast<double>(now.tv_sec - start.tv_sec) < seconds);
  printf("attacker: seed %llu, %llu rounds, %llu executions\n", static_cast<unsigned long long>(first),
         static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(executions_));
  static const char *names[] = {"resolve",    "scan-open", "delete", "clean in place", "clean by replacement",
                                "quarantine", "restore",   "output"};
  std::string stats;
  for (int k = 0; k < 8; ++k)
    stats += std::string(k ? ", " : "") + names[k] + " " + std::to_string(done_[k]) + "/" + std::to_string(tried_[k]);
  printf("attacker: done/tried: %s\n", stats.c_str());
  for (auto &h : holes) ADD_FAILURE() << "hole: " << h.second;
  EXPECT_TRUE(failure_.empty()) << failure_ << "\nreplay: ZORQ_ATTACK_SEED=" << seed << "\ntrace:\n" << trace_;
}

}  // namespace
