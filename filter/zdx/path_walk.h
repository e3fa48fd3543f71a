// The walk from a path to the name it ends in, one name at a time through
// held directories, as the compiler's outputs and its preload are reached:
// in a sticky or world-writable directory a link is followed only when the
// caller or the directory's owner owns it.
#ifndef ZDX_PATH_WALK_H
#define ZDX_PATH_WALK_H

#include <sys/stat.h>

#include <string>

namespace zdx {

// A directory on the way, held open so that what was checked is what gets
// used. One that may be searched but not read is kept by its path instead.
class dir_ref {
 public:
  dir_ref() = default;
  dir_ref(const dir_ref &) = delete;
  dir_ref &operator=(const dir_ref &) = delete;
  ~dir_ref() { reset(-1, std::string()); }

  bool open_start(bool root);
  // Into the subdirectory name (which was seen not to be a link).
  bool enter(const std::string &name);
  void take(dir_ref &other);
  void copy_from(const dir_ref &other);
  bool valid() const { return fd_ >= 0 || !path_.empty(); }
  void clear() { reset(-1, std::string()); }

  int at() const;
  std::string arg(const std::string &name) const { return fd_ >= 0 ? name : join(name); }
  std::string join(const std::string &name) const;
  int stat_self(struct stat *st) const;

 private:
  void reset(int fd, const std::string &path);
  int fd_ = -1;
  std::string path_;
};

// Where a path leads: a name in a directory. The name is absent, or seen
// (st) as no link; or, with follow_last, a link whose target names nothing
// the walk can reach but the kernel still does (/dev/stdout to a pipe).
struct path_target {
  dir_ref dir;
  std::string name;
  bool exists = false;       // st holds what the name is
  bool follow_last = false;  // open name as a link the kernel alone can follow
  struct stat st = {};
  int err = 0;
  std::string refused;  // the link that was not followed
};

void resolve_path(const std::string &path, path_target &t);

// A new file of its own in the directory (prefix and six random letters),
// never one that was there; mode 0600, read and write.
int create_temp(const dir_ref &dir, const char *prefix, std::string &name);

// Whether what an opened descriptor (or a name) shows may take the caller's
// output: the caller's own, and of a kind that is written. Empty when it
// may; else what it is ("a FIFO of another user").
std::string output_refusal(const struct stat &st);

}  // namespace zdx

#endif
