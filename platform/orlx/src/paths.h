// The engine's files named by a caller's path (a file to scan, a backup
// container, a pattern file): reached by the walk of zorq_fileat, a link
// on the way only under its rule, a relative path from the current
// directory, never waiting on a FIFO.
#ifndef ORLX_PATHS_H
#define ORLX_PATHS_H

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "zorq_fileat.h"

namespace orlx {

// The directory of path's last name, held: 0 or the walk's code.
inline int held_parent(const char *path, int *dir, std::string *leaf) {
  return zorq_fileat_open_parent_here(path, dir, leaf);
}

// path's last name, never followed, opened with flags (O_CREAT's mode
// 0600); a regular file only unless creating. The descriptor or -1.
inline int open_by_walk(const char *path, int flags) {
  int dir = -1;
  std::string leaf;
  if (held_parent(path, &dir, &leaf) != 0) return -1;
  int fd = zorq_fileat_openat(dir, leaf.c_str(), flags, 0600);
  close(dir);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

// Removes path's last name in its held directory.
inline void unlink_by_walk(const char *path) {
  int dir = -1;
  std::string leaf;
  if (held_parent(path, &dir, &leaf) != 0) return;
  unlinkat(dir, leaf.c_str(), 0);
  close(dir);
}

}  // namespace orlx

#endif
