// Acting on a file by its name without following a path another user can
// change: the directory is reached from "/" one component at a time, never
// through a link, and held open; the name is then checked and changed
// inside that directory only.
#ifndef ZORQ_FILEAT_H
#define ZORQ_FILEAT_H

#include <sys/stat.h>

#include <string>

// Opens the directory of an absolute path from "/" without following any
// link and gives the last component. 0 with *dir open (the caller closes
// it), or -errno: -EINVAL for a path that is not absolute or holds "." or
// "..", -ENOENT when a directory is gone, -ENOTDIR when a link or a file
// stands where a directory was.
int zorq_fileat_open_parent(const std::string &path, int *dir, std::string *leaf);

// 0 when leaf of dir, not followed, is the regular file of st (its device
// and inode); -ENOENT when there is no such name; -ESTALE when the name is
// another file, a link or no regular file; another -errno on failure.
int zorq_fileat_same(int dir, const std::string &leaf, const struct stat &st);

// Removes leaf of dir only when it is the file of st. 0, or the -errno of
// the check or of the removal.
int zorq_fileat_unlink_same(int dir, const std::string &leaf, const struct stat &st);

// Why a check or walk above failed, for a log line.
const char *zorq_fileat_why(int rc);

#endif
