// What a path names when a link at its last name is followed too: the
// place of an output written on a command, or of a file read on one (a
// compiled filter file, a preload). The one walk of zorq_fileat.h takes
// the directories and each link at the last name, under the same rule and
// the same budget of links and names, before anything a link leads to is
// opened, so a device or a FIFO that a link leads to is never opened on a
// refused link's behalf.
#ifndef ZORQ_FILEAT_TARGET_H
#define ZORQ_FILEAT_TARGET_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "zorq_fileat.h"

// The link name of dir, read between two looks at it that must agree, and
// who could have put it there: 0 with its text and the two who must be root
// or own what the text reaches (0 for nobody to ask), kZorqFileatUntrusted
// when anyone could have (both then the link's owner), kZorqFileatChanged
// when it is no longer a link or changed while read, or -errno.
int zorq_fileat_judge_link(int dir, const std::string &name, std::string *text, uid_t makers[2]);

// "/dev/fd/N" or "/proc/self/fd/N": the descriptor N of the caller, which
// nobody else can change. A walk cannot take these names where the system
// makes them links that lead to no name at all ("pipe:[...]").
bool zorq_fileat_own_descriptor(const std::string &path, int *n);

// What a link at the last name led to, for zorq_fileat_walk_reach: what
// stands at the name, not followed (exists, st), or own, a duplicate of the
// caller's own descriptor that a link there named; path: the text walked
// last, as a path.
struct ZorqFileatReach {
  int own = -1;
  bool exists = false;
  struct stat st = {};
  std::string path;
};

// The walk to the directory of path's last name, each link there followed
// under the walk's rule (a dangling one judged against the directory the
// name would be made in; a text ending in "/" must name a directory).
// 0 with *dir and *leaf (no link; *dir -1 when reach->own is set), or the
// walk's code.
int zorq_fileat_walk_reach(const std::string &path, const ZorqFileatHow &how, int *dir, std::string *leaf,
                           ZorqFileatReach *reach, uid_t *link_owner = nullptr);

// Where a path leads. Either dir is held with leaf, the final name (no
// link; missing when !exists), and path its text for a walk again; or fd
// is a duplicate of the caller's own descriptor that the path names
// ("/dev/fd/N", "/proc/self/fd/N", as /dev/stdout leads on some systems).
struct ZorqFileatTarget {
  ZorqFileatTarget() = default;
  ZorqFileatTarget(const ZorqFileatTarget &) = delete;
  ZorqFileatTarget &operator=(const ZorqFileatTarget &) = delete;
  ~ZorqFileatTarget() { clear(); }
  void clear();

  int dir = -1;
  std::string leaf;
  std::string path;
  int fd = -1;
  bool exists = false;  // st holds what stands at leaf, not followed (or what fd is)
  struct stat st = {};
};

// path as the walk takes it (how.relative, how.dots; how.last and
// how.create are not used). 0 with *t filled, or the walk's code; for
// kZorqFileatUntrusted *link_owner is the one who could have put a link
// there and owns neither it nor what it leads to. A link whose text names
// nothing (a dangling one) is judged against the directory the name would
// be made in.
int zorq_fileat_target(const std::string &path, const ZorqFileatHow &how, ZorqFileatTarget *t,
                       uid_t *link_owner = nullptr);

// Opens what t names (it must exist) with flags (an access mode, maybe
// O_NOCTTY), never following a link, never waiting on a FIFO without a
// peer (-ENXIO for writing), and only when it is still the file t looked
// at (kZorqFileatNotSame otherwise). t.fd is handed over as it is. The
// descriptor, blocking once it is known to be the file looked at, or a code.
int zorq_fileat_target_open(ZorqFileatTarget *t, int flags);

// Both of the above for a file read on a command: the regular file path
// leads to, opened read-only (nothing else there is ever opened). The
// descriptor with *st, or a code: -ENOENT when nothing is there,
// kZorqFileatNotRegular for anything but a regular file, the walk's code.
int zorq_fileat_target_read(const std::string &path, const ZorqFileatHow &how, struct stat *st,
                            uid_t *link_owner = nullptr);

#endif
