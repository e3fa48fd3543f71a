// The file a path names, for a root daemon among hostile users: one walk
// serves every open on behalf of a path and every change of a file by its
// name. It goes from "/" one directory descriptor at a time; a link met on
// the way (never the last name) is followed only when root owns it, or when
// its owner also owns the directory it leads to (looked at on that
// directory's descriptor once reached); at most 40 links a walk; ".." in a
// link's text goes back along the path walked so far. A change is then made
// inside the held directory only, on the name that is still the scanned
// file. Portable calls only: openat, fstatat, readlinkat, unlinkat.
#ifndef ZORQ_FILEAT_H
#define ZORQ_FILEAT_H

#include <sys/stat.h>

#include <string>

// Links a walk follows at most.
constexpr int kZorqFileatMostLinks = 40;

// Opens the directory of an absolute path by the walk above and gives the
// last component. 0 with *dir open (the caller closes it), or -errno:
// -EINVAL for a path that is not absolute or holds "." or "..", -ENOENT
// when a name is gone, -ENOTDIR when a file stands where a directory
// should, -EXDEV for a link the walk does not follow, -EMLINK past 40
// links, -EAGAIN when a link changed while it was read.
int zorq_fileat_open_parent(const std::string &path, int *dir, std::string *leaf);

// Opens the regular file path names, by the same walk, the last name never
// followed (-ELOOP for a link there; -ENXIO for no regular file), with
// flags (O_RDONLY or O_RDWR) and never waiting on a FIFO swapped in. 0 with
// *fd open, blocking (the caller closes it), or -errno.
int zorq_fileat_open_file(const std::string &path, int flags, int *fd);

// 0 when leaf of dir, not followed, is the regular file of st (its device
// and inode); -ENOENT when there is no such name; -ESTALE when the name is
// another file, a link or no regular file; another -errno on failure.
int zorq_fileat_same(int dir, const std::string &leaf, const struct stat &st);

// Removes leaf of dir only when it is the file of st. 0, or the -errno of
// the check or of the removal.
int zorq_fileat_unlink_same(int dir, const std::string &leaf, const struct stat &st);

// True when rc is the walk's own refusal (a link it does not follow, too
// many links, a link at the last name, a changed link, no plain path)
// rather than what the file system answered.
bool zorq_fileat_refused(int rc);

// Why a check or walk above failed, for a log line.
const char *zorq_fileat_why(int rc);

#endif
