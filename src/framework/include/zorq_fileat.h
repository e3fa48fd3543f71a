// The file a path names, for a root daemon among hostile users: one walk
// serves every open on behalf of a path and every change of a file by its
// name. It goes from "/" one directory descriptor at a time; a link met on
// the way (at the last name only for a caller that opens through it) is
// followed only when root owns it, or when its owner also owns what it
// leads to (looked at on the descriptor once reached); at most 40 links a
// walk; a link is read between two looks at it that must agree; ".." in a
// link's text goes back along the path walked so far. A change is then made
// inside the held directory only, on the name that is still the scanned
// file. Portable calls only: openat, fstatat, readlinkat, unlinkat.
#ifndef ZORQ_FILEAT_H
#define ZORQ_FILEAT_H

#include <sys/stat.h>

#include <string>

// Links a walk follows at most.
constexpr int kZorqFileatMostLinks = 40;

// What a walk takes and where it ends. By default an absolute path of
// plain names, walked to the directory of its last name.
struct ZorqFileatHow {
  bool relative = false;  // a path without a leading "/" starts at the current directory
  bool dots = false;      // "." and ".." in the path go as in a link's text (else -EINVAL)
  // Open flags (O_ACCMODE, O_APPEND, O_NONBLOCK) of the last name, which a
  // link there then leads to under the same rule; -1 stops at its directory.
  int last = -1;
  bool create = false;  // the last name itself (not a link's target) made 0600 when missing
};

// The walk itself. 0 with *fd open (the last name's, or its directory's
// with *leaf), or -errno as zorq_fileat_open_parent; -EXDEV also gives the
// refused link's owner in *link_owner.
int zorq_fileat_walk(const std::string &path, const ZorqFileatHow &how, int *fd, std::string *leaf,
                     uid_t *link_owner = nullptr);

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
