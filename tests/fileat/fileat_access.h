// What the kernel lets a user do with a file, asked as that user, and an
// access ACL written in the kernel's own form (not by the code under
// test), for the tests of what replaces and what writes a file.
#ifndef FILEAT_ACCESS_H
#define FILEAT_ACCESS_H

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace fileat_test {

// Whether uid (in gid only) may open path with flags, as the kernel
// answers that user. A fork of the test changes its own ids.
inline bool MayOpenAs(uid_t uid, gid_t gid, const std::string &path, int flags) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    int fd = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY);
    _exit(fd >= 0 ? 0 : 1);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return false;
  return WEXITSTATUS(st) == 0;
}

// One entry of a POSIX ACL as the kernel keeps it in
// system.posix_acl_access: tag, permission bits (r 4, w 2, x 1), id.
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};
const uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
const uint32_t kNoId = 0xffffffffu;

// The xattr value: version 2, then each entry little-endian, in the
// kernel's order (by tag, then id).
inline std::string AclBytes(const std::vector<AclEntry> &entries) {
  std::string out;
  auto put = [&out](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const AclEntry &e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

// An ACL of owner rw, group group_perm, named user uid user_perm, other
// none: as an access ACL of a file or the default ACL of a directory.
inline std::string UserAcl(uid_t uid, uint16_t user_perm, uint16_t group_perm) {
  return AclBytes({{kUserObj, 6, kNoId},
                   {kUser, user_perm, uid},
                   {kGroupObj, group_perm, kNoId},
                   {kMask, static_cast<uint16_t>(user_perm | group_perm), kNoId},
                   {kOther, 0, kNoId}});
}

inline bool SetXattr(const std::string &path, const char *name, const std::string &value) {
  return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// The value of name on path, or "<absent>".
inline std::string GetXattr(const std::string &path, const char *name) {
  char buf[4096];
  ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string("<absent>") : std::string(buf, static_cast<size_t>(n));
}

// Why ACLs and user attributes cannot be tried in dir, or "".
inline std::string NoAclsIn(const std::string &dir) {
  const std::string probe = dir + "/.acl_probe";
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return "cannot make a file in " + dir;
  close(fd);
  std::string why;
  if (!SetXattr(probe, "user.zd_probe", "1"))
    why = "the file system of " + dir + " takes no user attributes";
  else if (!SetXattr(probe, "system.posix_acl_access", UserAcl(0, 4, 4)))
    why = "the file system of " + dir + " takes no ACLs";
  unlink(probe.c_str());
  return why;
}

}  // namespace fileat_test

#endif
