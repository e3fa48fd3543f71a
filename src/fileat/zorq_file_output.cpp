// A file written whole on behalf of a path: a new file beside the name,
// renamed over it at the end, carrying what the file it replaces let
// others do and nothing more.
#include "zorq_file_output.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "zorq_file_attrs.h"
#include "zorq_fileat.h"

namespace {

// What stands at leaf of dir, not followed: 0 with *st, 1 when nothing
// does, or -errno.
int look(int dir, const std::string &leaf, struct stat *st) {
  if (fstatat(dir, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  return errno == ENOENT ? 1 : -errno;
}

// What stands at leaf of dir may be replaced by an output: 0 or a code.
int place_free(int dir, const std::string &leaf) {
  struct stat st;
  int rc = look(dir, leaf, &st);
  if (rc == 1) return 0;
  return rc < 0 ? rc : zorq_fileat_output_place(&st);
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Gives to the attributes of the file at leaf of dir, when one stands there
// and may be replaced, and tells what stood there (*was, or *none). The
// file is opened by its name, never followed and never waited on, and
// known by its device and inode as it was looked at.
int carry_from_place(int dir, const std::string &leaf, int to, struct stat *was, bool *none) {
  int rc = look(dir, leaf, was);
  *none = rc == 1;
  if (rc != 0) return rc == 1 ? 0 : rc;
  if ((rc = zorq_fileat_output_place(was)) != 0) return rc;
  int from = openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (from < 0) return errno == ENOENT || errno == ELOOP ? kZorqFileatNotSame : -errno;
  struct stat st;
  if (fstat(from, &st) != 0)
    rc = -errno;
  else if (!S_ISREG(st.st_mode) || !same_file(st, *was))
    rc = kZorqFileatNotSame;
  else
    rc = zorq_file_carry_attrs(from, to);
  close(from);
  return rc;
}

}  // namespace

ZorqFileatOutput::~ZorqFileatOutput() { abort(); }

void ZorqFileatOutput::abort() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (dir_ >= 0) {
    if (!temp_.empty()) unlinkat(dir_, temp_.c_str(), 0);
    close(dir_);
  }
  dir_ = -1;
  temp_.clear();
}

int ZorqFileatOutput::open(const std::string &path, const ZorqFileatHow &how, mode_t mode) {
  abort();
  ZorqFileatHow parent = how;
  parent.last = -1;
  parent.create = false;
  int dir = -1;
  std::string leaf;
  int rc = zorq_fileat_walk(path, parent, &dir, &leaf);
  if (rc != 0) return rc;
  rc = open_at(dir, leaf, mode);
  close(dir);
  return rc;
}

int ZorqFileatOutput::open_at(int dir, const std::string &leaf, mode_t mode) {
  abort();
  if (leaf.find('\0') != std::string::npos) return kZorqFileatNulInName;
  dir_ = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dir_ < 0) return -errno;
  leaf_ = leaf;
  int rc = place_free(dir_, leaf_);
  if (rc == 0) {
    // A name of its own beside the output, random, so that no one can
    // make it first; a name someone made anyway is never taken.
    rc = zorq_file_new_name(dir_, "." + leaf_.substr(0, 200) + ".", O_WRONLY | O_CLOEXEC, mode, &temp_);
    if (rc >= 0) {
      fd_ = rc;
      rc = fchmod(fd_, mode) == 0 ? 0 : -errno;
    }
  }
  if (rc != 0) abort();
  return rc;
}

int ZorqFileatOutput::commit() {
  if (fd_ < 0 || dir_ < 0) return -EBADF;
  int rc = fsync(fd_) == 0 ? 0 : -errno;
  // The file replaced gives its attributes; a name that changed between
  // that look and the next is looked at again, a few times at most.
  struct stat was;
  bool none = true;
  for (int tries = 0; rc == 0; ++tries) {
    rc = carry_from_place(dir_, leaf_, fd_, &was, &none);
    if (rc != 0) break;
    struct stat now;
    int at = look(dir_, leaf_, &now);
    if (at < 0)
      rc = at;
    else if ((at == 1) == none && (none || same_file(now, was)))
      break;
    else if (tries == 3)
      rc = kZorqFileatNotSame;
  }
  if (close(fd_) != 0 && rc == 0) rc = -errno;
  fd_ = -1;
  if (rc == 0 && renameat(dir_, temp_.c_str(), dir_, leaf_.c_str()) != 0) rc = -errno;
  if (rc == 0) temp_.clear();
  abort();
  return rc;
}

int zorq_write_output(const std::string &path, const std::string &data, mode_t mode) {
  ZorqFileatOutput out;
  const ZorqFileatHow how = zorq_fileat_as_spelled();
  int rc = out.open(path, how, mode);
  if (rc != 0) return rc;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(out.fd(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;  // the new file goes with out
    done += static_cast<size_t>(n);
  }
  return out.commit();
}
