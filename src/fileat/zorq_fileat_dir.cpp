/*
 * Opens a directory by absolute or relative path, and lists a directory descriptor already held
 * without moving its offset.
 */
#include "zorq_fileat_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "zorq_fileat.h"

int zorq_fileat_open_dir_here(const std::string &path, int *fd) {
  *fd = -1;
  if (!path.empty() && path[0] == '/') return zorq_fileat_open_dir(path, fd);
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return -ENOENT;
  ZorqFileatHow how;
  how.relative = true;
  how.dots = true;
  how.last = O_RDONLY | O_DIRECTORY | O_NONBLOCK;
  return zorq_fileat_walk(p, how, fd, nullptr);
}

int zorq_fileat_list(int dir, std::vector<std::string> *names, std::vector<ino_t> *inos, std::vector<char> *regular) {
  names->clear();
  if (inos) inos->clear();
  if (regular) regular->clear();
  // A new open of the same directory: a dup would share the caller's offset.
  int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR *d = fdopendir(fd);
  if (!d) {
    // Saved first, as close may overwrite errno; fd is still ours until fdopendir succeeds.
    int e = errno;
    close(fd);
    return -e;
  }
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on error; only a cleared errno tells them apart.
    errno = 0;
    struct dirent *e = readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names->push_back(e->d_name);
    if (inos) inos->push_back(e->d_ino);
#if defined(DT_REG)
    // Some file systems report DT_UNKNOWN, so 0 does not prove the entry is not regular.
    if (regular) regular->push_back(e->d_type == DT_REG ? 1 : 0);
#else
    if (regular) regular->push_back(0);
#endif
  }
  closedir(d);
  // After a read error the entries gathered so far stay in the vectors.
  return -err;
}
