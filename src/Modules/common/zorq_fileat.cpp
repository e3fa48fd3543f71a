#include "zorq_fileat.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <vector>

int zorq_fileat_open_parent(const std::string &path, int *dir, std::string *leaf) {
  *dir = -1;
  if (path.empty() || path[0] != '/' || path.back() == '/') return -EINVAL;
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string c = path.substr(at, end - at);
    if (c == "." || c == "..") return -EINVAL;
    if (!c.empty()) parts.push_back(c);
    at = end + 1;
  }
  if (parts.empty()) return -EINVAL;
  int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    close(fd);
    if (next < 0) return err == ELOOP ? -ENOTDIR : -err;  // a link is no directory here
    fd = next;
  }
  *dir = fd;
  *leaf = parts.back();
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

const char *zorq_fileat_why(int rc) {
  switch (rc) {
    case -EINVAL: return "not an absolute path of plain names";
    case -ENOENT: return "no such file or directory";
    case -ENOTDIR: return "a directory of the path is a link or no directory";
    case -ESTALE: return "the name is no longer the scanned file";
    default: return strerror(-rc);
  }
}
