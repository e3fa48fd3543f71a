// The file a path names, for root programs among hostile users: one walk
// serves every open, creation, removal and rename on behalf of a path, in
// the daemon, its modules, the stand-ins and the tools. It goes from "/" one
// directory descriptor at a time and holds the nearest directories it went
// through, so ".." goes back along them (an older one let go is opened
// again from below only when it is still the same directory).
// It keeps the controllers of the path walked so far, those who could
// have chosen what it names: root, then at each name looked up in a
// directory everyone who may write that directory (its owner, its group
// when group-writable, anyone when other-writable, everyone an ACL lets
// add or remove entries; in a sticky one, for an entry that is a
// directory, only that entry's owner and the directory's), and the maker
// of every link followed; the set never shrinks. A crossing, a link or a
// mount point (at the last name only for a caller that opens through it),
// is taken only when every controller is root, the caller (the user the
// program runs as) or the owner of what the crossing reaches.
// A link is read between two looks at it that must agree. A walk follows at
// most 40 links and takes at most 4096 names in all. A change is then made
// inside the held directory only, on the name that is still the scanned
// file. Portable calls: openat, fstatat, readlinkat, unlinkat, renameat;
// where the system has an open that itself refuses every link and mount
// point on the way (openat2 on Linux), names that are no crossing are
// passed in one look, and the controllers are built only when a crossing
// must be judged.
#ifndef ZORQ_FILEAT_H
#define ZORQ_FILEAT_H

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

// Links a walk follows at most.
constexpr int kZorqFileatMostLinks = 40;
// Names a walk takes at most, those of the links' texts and every "." and
// ".." included.
constexpr int kZorqFileatMostNames = 4096;

// The walk's own refusals: never a value a file system call returns.
constexpr int kZorqFileatNotPlain = -4001;        // not an absolute path of plain names
constexpr int kZorqFileatUntrusted = -4002;       // a link someone else could have put there
constexpr int kZorqFileatTooManyLinks = -4003;    // more than kZorqFileatMostLinks
constexpr int kZorqFileatTooManyNames = -4004;    // more than kZorqFileatMostNames
constexpr int kZorqFileatChanged = -4005;         // a link changed while it was read
constexpr int kZorqFileatLastIsLink = -4006;      // the last name is a link
constexpr int kZorqFileatNotRegular = -4007;      // no regular file at the last name
constexpr int kZorqFileatNotSame = -4008;         // the name is no longer the scanned file
constexpr int kZorqFileatManyNames = -4009;       // the file has more than one name
constexpr int kZorqFileatOthersFile = -4010;      // another user's file in an output's place
constexpr int kZorqFileatNulInName = -4021;       // a name holding a NUL byte
constexpr int kZorqFileatMountUntrusted = -4022;  // a mount point someone else could have chosen the way to

// What one request's walks have taken so far: the links at an output's or
// input's last name share the walk's budget.
struct ZorqFileatBudget {
  int links = 0;
  int names = 0;
};

// What a walk takes and where it ends. By default an absolute path of
// plain names, walked to the directory of its last name.
struct ZorqFileatHow {
  bool relative = false;  // a path without a leading "/" starts at the current directory
  bool dots = false;      // "." and ".." in the path go as in a link's text (else kZorqFileatNotPlain)
  // Open flags (O_ACCMODE, O_APPEND, O_NONBLOCK, O_DIRECTORY) of the last
  // name, which a link there then leads to under the same rule; -1 stops at
  // its directory.
  int last = -1;
  bool create = false;  // the last name itself (not a link's target) made 0600 when missing
};

// A path as a user or a setting spells it: relative to the current
// directory, "." and ".." allowed.
inline ZorqFileatHow zorq_fileat_as_spelled() {
  ZorqFileatHow how;
  how.relative = true;
  how.dots = true;
  return how;
}

// The walk itself. 0 with *fd open (the last name's, or its directory's
// with *leaf), or a refusal above, or -errno of the file system (-ENOENT
// when a name is gone, -ENOTDIR when a file stands where a directory
// should, or a link's text ends in "/" and names no directory).
// kZorqFileatUntrusted and kZorqFileatMountUntrusted also give in
// *link_owner a controller who is neither root, the caller nor the owner of
// what the crossing reaches (0 when none can be named: anyone may write a
// directory on the way).
int zorq_fileat_walk(const std::string &path, const ZorqFileatHow &how, int *fd, std::string *leaf,
                     uid_t *link_owner = nullptr);

// The same, counting links and names in *budget, shared with the walks
// before it of the same request.
int zorq_fileat_walk_within(const std::string &path, const ZorqFileatHow &how, int *fd, std::string *leaf,
                            uid_t *link_owner, ZorqFileatBudget *budget);

// Opens the directory of an absolute path of plain names by the walk above
// and gives the last name. 0 with *dir open (the caller closes it), or the
// walk's code.
int zorq_fileat_open_parent(const std::string &path, int *dir, std::string *leaf);

// The same for a path as it is spelled (zorq_fileat_as_spelled).
inline int zorq_fileat_open_parent_here(const std::string &path, int *dir, std::string *leaf) {
  return zorq_fileat_walk(path, zorq_fileat_as_spelled(), dir, leaf);
}

// Opens the regular file path names, by the same walk, the last name never
// followed (kZorqFileatLastIsLink; kZorqFileatNotRegular for no regular
// file), with flags (O_RDONLY or O_RDWR) and never waiting on a FIFO
// swapped in. A lease on the file is waited out by a read-only open, at
// most the system's lease break time; one for writing gives -EWOULDBLOCK.
// 0 with *fd open and left non-blocking as it was opened (the caller
// closes it; its reads and writes may answer EAGAIN for a file under a
// mandatory lock: zorq_fileat_pread_waiting waits for that), and when st is
// given the open file's status as the open found it; or the walk's code.
int zorq_fileat_open_file(const std::string &path, int flags, int *fd, struct stat *st = nullptr);

// Opens the directory path names, for reading its entries: "." and ".."
// and a trailing "/" are allowed, and a link at the last name is followed
// under the walk's rule. 0 with *fd, or the walk's code.
int zorq_fileat_open_dir(const std::string &path, int *fd);

// The state of what path names, the last name not followed (a link is
// reported as a link), by the walk. 0 with *st, or the walk's code.
int zorq_fileat_lstat(const std::string &path, struct stat *st);

// leaf of dir (or the file at dir itself, opened by name) with flags (and
// O_CREAT's mode), never following a link there, waiting out a lease as
// zorq_fileat_open_file does. The descriptor, or -errno.
int zorq_fileat_openat(int dir, const char *leaf, int flags, mode_t mode = 0600);

// 0 when leaf of dir, not followed, is the regular file of st (its device
// and inode); -ENOENT when there is no such name; kZorqFileatNotSame when
// the name is another file, a link or no regular file; another -errno.
int zorq_fileat_same(int dir, const std::string &leaf, const struct stat &st);

// Removes leaf of dir only when it is the file of st. 0, or the code of the
// check or the -errno of the removal.
int zorq_fileat_unlink_same(int dir, const std::string &leaf, const struct stat &st);

// Whether nobody but root or the owner of the file of st could have given
// it its name in dir: a file of one name, or one of more names in a
// directory that only its owner may write, who is root or the file's owner.
// Anywhere else someone may have linked another's file there, and root
// then never acts on it by that name. 0, kZorqFileatManyNames or -errno.
int zorq_fileat_named_by_owner(int dir, const struct stat &st);

// Puts a new file at leaf of dir, never writing into the file there: made
// O_EXCL under a name of its own (of a fixed, short length) in dir, given
// the owner, group and permission bits of like (never set-user-ID,
// set-group-ID or sticky; a chown the caller may not make is skipped),
// filled by fill, then renamed over leaf only when leaf is still the
// regular file of same, or, with same nullptr, linked at leaf only when the
// name is free. Whatever fails, the new file is removed and leaf is left as
// it was. 0, fill's own non-zero result, kZorqFileatNotSame, or -errno.
int zorq_fileat_replace(int dir, const std::string &leaf, const struct stat *same, const struct stat &like,
                        const std::function<int(int fd)> &fill);

// A file written whole on behalf of a path: made O_EXCL under a name of its
// own in the held directory of the path's last name and renamed over it at
// commit. What stands at that name must be missing, or a regular file of
// one name that is root's or the caller's; a link, another user's file, a
// second name of a file, a FIFO or a device is never written (refused with
// a reason, before and again at the rename). Destroyed without commit, the
// new file is removed.
class ZorqFileatOutput {
 public:
  ZorqFileatOutput() = default;
  ZorqFileatOutput(const ZorqFileatOutput &) = delete;
  ZorqFileatOutput &operator=(const ZorqFileatOutput &) = delete;
  ~ZorqFileatOutput();
  // path: as the walk takes it (how: relative, dots); mode: of the new file.
  // 0 with fd() open for writing, or a code.
  int open(const std::string &path, const ZorqFileatHow &how, mode_t mode = 0600);
  int fd() const { return fd_; }
  // The same for leaf of dir, a directory already reached by the walk
  // (dir is duplicated, not taken).
  int open_at(int dir, const std::string &leaf, mode_t mode = 0600);
  // Flushes and renames into place; 0 or a code. The descriptor is closed.
  int commit();
  void abort();

 private:
  int dir_ = -1;
  int fd_ = -1;
  std::string leaf_, temp_;
};

// Whether a file of st may be replaced or written by the caller: missing
// (nullptr) or a regular file of one name, root's or the caller's. 0 or a
// code.
int zorq_fileat_output_place(const struct stat *st);

// True when rc is the walk's own refusal rather than what the file system
// answered.
bool zorq_fileat_refused(int rc);

// Why a check or walk above failed, for a log line.
const char *zorq_fileat_why(int rc);

#endif
