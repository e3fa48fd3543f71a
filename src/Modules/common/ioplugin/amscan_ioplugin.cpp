// The real-time file-access object: the engine reads, cleans and deletes the
// file only through these slots.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <string>

#include "orlx_api.h"
#include "zorq_file_attrs.h"
#include "zorq_fileat.h"
#include "zorq_fileat_lease.h"
#include "zorq_ioplugin.h"
#include "zorq_log.h"
#include "zorq_record_alloc.h"
#include "zorq_time.h"

namespace {

// What became of a removal of the open file: the file is emptied after a
// failed one only when the file system refused to remove the name that
// still is the scanned file (immutable, read-only, a mount point), never
// after a name that changed or a refusal of the walk.
enum Removal { kNotTried = 0, kRefusedByFileSystem, kFailed };

// Small reads of the file are served from one block read ahead, at most
// this large.
const size_t kReadAhead = 64 * 1024;
// The data-type check, the MIME check and the engine all read the first
// bytes: the first block holds this many, so the engine's own read of the
// whole file goes straight into its buffer instead of being copied again
// from the block. A read at least this large never goes through the block.
const size_t kFirstBlock = 4096;

// One block kept per thread for the next file's object: a fresh block per
// file is a cold one, and the free of a large one makes the allocator
// consolidate.
struct SpareBlock {
  unsigned char *block = nullptr;
  size_t room = 0;
  ~SpareBlock() { free(block); }
};
thread_local SpareBlock t_spare;

void take_spare(unsigned char **block, size_t *room) {
  *block = t_spare.block;
  *room = t_spare.room;
  t_spare.block = nullptr;
  t_spare.room = 0;
}

void give_back(unsigned char *block, size_t room) {
  if (!block) return;
  if (t_spare.block) {
    free(block);
    return;
  }
  t_spare.block = block;
  t_spare.room = room;
}

struct AmscanIOHandle {
  int fd;
  char *path;
  int32_t number1;
  int32_t number2;
  char *text1;
  char *text2;
  int removal;  // Removal
  // The object's own position: reads and writes say where, so a seek costs
  // no call and the descriptor's offset is never moved.
  uint64_t pos;
  // The file's status as the open or the last look at it found it, until
  // the object itself changes the file: the size the engine is told, which
  // bounds what it reads.
  struct stat st;
  bool st_known;
  // The file's bytes from ahead_at on: ahead_len of them in a block of
  // ahead_room, never filled before it is read into.
  unsigned char *ahead;
  size_t ahead_room, ahead_len;
  uint64_t ahead_at;
};

// What CreateAmscanIOPlugin hands out: the object first, so the block is
// freed through the object's address; the path's bytes follow it.
struct AmscanIOObject {
  NQIOPlugIn object;
  AmscanIOHandle handle;
};

// The file's status, looked at again; false with errno.
bool look(AmscanIOHandle *h) {
  if (h->fd < 0) {
    errno = EBADF;
    return false;
  }
  if (fstat(h->fd, &h->st) != 0) {
    h->st_known = false;
    return false;
  }
  h->st_known = true;
  return true;
}

// The status the object knows, looked at only when it knows none.
bool status(AmscanIOHandle *h) { return h->st_known || look(h); }

// What the object wrote makes what it knew of the file old.
void changed(AmscanIOHandle *h) {
  h->st_known = false;
  h->ahead_len = 0;
}

// Up to length bytes of the file at the object's position, through the
// block read ahead; fewer only at the end of the file. -1 on an error
// before any byte.
ssize_t read_file(AmscanIOHandle *h, unsigned char *out, size_t length) {
  size_t done = 0;
  while (done < length) {
    const uint64_t at = h->pos + done;
    if (at >= h->ahead_at && at < h->ahead_at + h->ahead_len) {
      const size_t from = static_cast<size_t>(at - h->ahead_at);
      const size_t n = std::min(length - done, h->ahead_len - from);
      memcpy(out + done, h->ahead + from, n);
      done += n;
      continue;
    }
    const bool sized = h->st_known;
    const uint64_t size = sized ? static_cast<uint64_t>(h->st.st_size) : 0;
    ssize_t n;
    if (length - done >= kFirstBlock || (sized && at >= size)) {
      // Straight into the caller's buffer: a large read, or one at the end,
      // which keeps the block for what comes back to it.
      n = zorq_fileat_pread_waiting(h->fd, out + done, length - done, at);
    } else {
      // As much as the file holds from here, up to the block's size.
      const size_t block = at == 0 ? kFirstBlock : kReadAhead;
      size_t want = sized ? static_cast<size_t>(std::min<uint64_t>(block, size - at)) : block;
      if (want < length - done) want = length - done;
      if (want > h->ahead_room) {
        if (!h->ahead) take_spare(&h->ahead, &h->ahead_room);
      }
      if (want > h->ahead_room) {
        const size_t size = std::max(want, kReadAhead);
        auto *room = static_cast<unsigned char *>(malloc(size));
        if (!room) return done ? static_cast<ssize_t>(done) : -1;
        free(h->ahead);
        h->ahead = room;
        h->ahead_room = size;
      }
      n = zorq_fileat_pread_waiting(h->fd, h->ahead, want, at);
      h->ahead_len = n > 0 ? static_cast<size_t>(n) : 0;
      h->ahead_at = at;
      if (n > 0) continue;
    }
    if (n < 0 && !done) return -1;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Whether the open file may be written or emptied through its descriptor:
// never a file of more than one name (its other names are someone's too),
// nor one whose removal failed for another reason than the file system's
// refusal. A line says why not.
bool may_write(AmscanIOHandle *h, const char *what) {
  struct stat st;
  if (h->fd < 0 || fstat(h->fd, &st) != 0) return true;  // the call itself fails
  if (st.st_nlink > 1) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "%s(%s) refused: %s; it is never written in place", what, h->path,
             zorq_fileat_why(kZorqFileatManyNames));
    return false;
  }
  if (h->removal == kFailed) {
    ZORQ_LOG(ZORQ_LOG_NOTICE,
             "%s(%s) refused: its removal failed, and not because the file system refused it; the file is left as "
             "it is",
             what, h->path);
    return false;
  }
  return true;
}

char *dup_or_none(const char *s) { return s ? strdup(s) : nullptr; }

int ioplugin_getsize(void *handle, uint32_t *size) {
  auto *h = static_cast<AmscanIOHandle *>(handle);
  int rc = h && status(h) ? 0 : -1;
  // A size beyond 32 bits cannot be told to the engine truthfully.
  if (rc != 0 || static_cast<uint64_t>(h->st.st_size) > UINT32_MAX) {
    ZORQ_LOG(ZORQ_LOG_ERR, "fstat(%d) = %d", h ? h->fd : -1, rc);
    return -1;
  }
  if (size) *size = static_cast<uint32_t>(h->st.st_size);
  return 0;
}

int ioplugin_seek(void *handle, long offset, uint32_t *position, int whence) {
  auto *h = static_cast<AmscanIOHandle *>(handle);
  long long to = -1;
  if (h && h->fd >= 0) {
    if (whence == SEEK_SET)
      to = offset;
    else if (whence == SEEK_CUR)
      to = static_cast<long long>(h->pos) + offset;
    else if (whence == SEEK_END && status(h))
      to = static_cast<long long>(h->st.st_size) + offset;
  }
  if (to < 0 || static_cast<unsigned long long>(to) > UINT32_MAX) {
    ZORQ_LOG(ZORQ_LOG_ERR, "lseek() = %d", -1);
    return -1;
  }
  h->pos = static_cast<uint64_t>(to);
  if (position) *position = static_cast<uint32_t>(to);
  return 0;
}

int ioplugin_read(void *handle, void *buffer, uint32_t length, uint32_t *count) {
  auto *h = static_cast<AmscanIOHandle *>(handle);
  ssize_t rc = h && h->fd >= 0 && buffer ? read_file(h, static_cast<unsigned char *>(buffer), length) : -1;
  if (rc < 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "read() = %d", static_cast<int>(rc));
    return -1;
  }
  h->pos += static_cast<uint64_t>(rc);
  if (count) *count = static_cast<uint32_t>(rc);
  return 0;
}

int ioplugin_write(void *handle, const void *data, uint32_t length, uint32_t *count) {
  auto *h = static_cast<AmscanIOHandle *>(handle);
  if (h && !may_write(h, "write")) return -1;
  if (h) changed(h);
  ssize_t rc = h ? zorq_fileat_pwrite_waiting(h->fd, data, length, h->pos) : -1;
  if (rc < 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "write() = %d", static_cast<int>(rc));
    return -1;
  }
  h->pos += static_cast<uint64_t>(rc);
  if (count) *count = static_cast<uint32_t>(rc);
  return 0;
}

int ioplugin_setsize(void *handle, uint32_t size) {
  auto *h = static_cast<AmscanIOHandle *>(handle);
  if (h && !may_write(h, "ftruncate")) return -1;
  if (h) changed(h);
  int rc = h ? ftruncate(h->fd, size) : -1;
  if (rc != 0) {
    printf("ftruncate() = %d\n", rc);
    return -1;
  }
  return 0;
}

// The name the open file has now, or false. A deleted file has none.
bool linked_name(int fd, std::string &out) {
  char buf[1024];
  if (!zorq_ioplugin_fd_name(fd, buf, sizeof(buf))) return false;
  out = buf;
  return true;
}

// A directory held open, reached from "/" through root's links only, and a
// name in it.
struct Place {
  int dir = -1;
  std::string leaf;
  std::string where;  // the whole path, for the log
  Place() = default;
  Place(const Place &) = delete;
  Place &operator=(const Place &) = delete;
  ~Place() {
    if (dir >= 0) close(dir);
  }
  int Open(const std::string &path) {
    if (dir >= 0) close(dir);
    where = path;
    return zorq_fileat_open_parent(path, &dir, &leaf);
  }
};

// Finds the open file by name: at its path when the path still names it,
// else at its linked name when the path is gone and that name does. Only
// what is found this way is ever changed, inside the held directory, and
// only when nobody but root or the file's owner could have given it that
// name. 0, or the reason (-errno or the walk's code) the path gave.
int locate_open_file(AmscanIOHandle *h, const struct stat &open_st, Place &at, bool &moved) {
  moved = false;
  int rc = at.Open(h->path);
  if (rc == 0) rc = zorq_fileat_same(at.dir, at.leaf, open_st);
  if (rc == -ENOENT) {
    std::string link;
    if (!linked_name(h->fd, link) || link == h->path) return rc;
    Place other;
    if (other.Open(link) != 0 || zorq_fileat_same(other.dir, other.leaf, open_st) != 0) return rc;
    std::swap(at.dir, other.dir);
    std::swap(at.leaf, other.leaf);
    std::swap(at.where, other.where);
    moved = true;
    rc = 0;
  }
  if (rc != 0) return rc;
  struct stat now;  // the links it has now
  if (fstat(h->fd, &now) != 0) return -errno;
  return zorq_fileat_named_by_owner(at.dir, now);
}

void close_handle(AmscanIOHandle *h) {
  if (h->fd >= 0) close(h->fd);
  h->fd = -1;
  changed(h);
}

const char *why_refused(int why) {
  return why == kZorqFileatManyNames
             ? "the file has more than one name, and someone other than root or its owner could have given it this one"
             : zorq_fileat_why(why);
}

// -2 only when the path names nothing and the file has no name left; a
// path that names another file or a link, or whose directory is reached
// only through a link the walk does not follow, is a refusal (-1).
int refused_or_gone(AmscanIOHandle *h, int why, const char *what) {
  struct stat now;
  const bool gone = why == -ENOENT && h->fd >= 0 && fstat(h->fd, &now) == 0 && now.st_nlink == 0;
  if (gone) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "unlink(%s) failed: %s(%d)", h->path, strerror(ENOENT), ENOENT);
    return -2;
  }
  ZORQ_LOG(ZORQ_LOG_NOTICE, "%s(%s) refused: %s; the file is left as it is", what, h->path, why_refused(why));
  return -1;
}

// The descriptor is closed only once the file is removed: a caller whom
// the file system refused the removal may still empty it through the
// descriptor.
int amscan_unlink(AmscanIOHandle *h) {
  h->removal = kFailed;
  struct stat open_st;
  if (h->fd < 0 || fstat(h->fd, &open_st) != 0) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "unlink(%s) refused: %s; the file is left as it is", h->path,
             "the scanned file is not open");
    return -1;
  }
  Place at;
  bool moved = false;
  int rc = locate_open_file(h, open_st, at, moved);
  if (rc != 0) return refused_or_gone(h, rc, "unlink");
  rc = zorq_fileat_unlink_same(at.dir, at.leaf, open_st);
  if (rc == 0) {
    close_handle(h);
    return 0;
  }
  if (rc == -EPERM || rc == -EROFS || rc == -EBUSY) h->removal = kRefusedByFileSystem;
  if (zorq_fileat_refused(rc))  // the name changed under the removal: never "already gone"
    ZORQ_LOG(ZORQ_LOG_NOTICE, "unlink(%s) refused: %s; the file is left as it is", at.where.c_str(),
             zorq_fileat_why(rc));
  else if (moved)
    ZORQ_LOG(ZORQ_LOG_NOTICE, "unlink(%s(org_path=%s)) failed: %s(%d)", at.where.c_str(), h->path, strerror(-rc), -rc);
  else
    ZORQ_LOG(ZORQ_LOG_NOTICE, "unlink(%s) failed: %s(%d)", h->path, strerror(-rc), -rc);
  return -1;
}

// The engine's resource into the new file: 0, -96 or -97.
int copy_resource(RESOURCE *res, int out) {
  char buf[1024];
  for (;;) {
    unsigned short count = 0;
    int r = NQReadResource(res, buf, sizeof(buf), &count);
    if (r < 0) {
      ZORQ_LOG(ZORQ_LOG_ERR, "NQReadResource() failed: %d", r);
      return -96;
    }
    if (count == 0) return 0;
    ssize_t w = write(out, buf, count);
    if (w != static_cast<ssize_t>(count)) {
      ZORQ_LOG(ZORQ_LOG_ERR, "write(%d) = %d failed: %s", out, static_cast<int>(w), strerror(errno));
      return -97;
    }
  }
}

// The cleaned content never goes into the scanned file: a new file with
// its owner, group and permission bits takes its name, and a file of more
// than one name keeps its other names as they were.
int amscan_replace(AmscanIOHandle *h, void *resource) {
  auto *res = static_cast<RESOURCE *>(resource);
  long lrc = NQLseekResource(res, 0, 0);
  if (lrc < 0) {
    ZORQ_LOG(ZORQ_LOG_INFO, "NQLseekResource() failed: %d", static_cast<int>(lrc));
    return -72;
  }
  struct stat open_st;
  if (h->fd < 0 || fstat(h->fd, &open_st) != 0) {
    ZORQ_LOG(ZORQ_LOG_INFO, " fstat() failed: %d", -1);
    return -72;
  }
  Place at;
  bool moved = false;
  int found = locate_open_file(h, open_st, at, moved);
  if (found != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "replace(%s) refused: %s; the file is left as it is", h->path, why_refused(found));
    return -95;
  }
  // The new content goes to the path: over the scanned file in the
  // directory held above, or, for a file renamed while open, at the path's
  // own name, which must still be free.
  Place to;
  const Place *dest = &at;
  if (moved) {
    int rc = to.Open(h->path);
    if (rc != 0) {
      ZORQ_LOG(ZORQ_LOG_ERR, "replace(%s) refused: %s; the file is left as it is", h->path, zorq_fileat_why(rc));
      return -95;
    }
    dest = &to;
  }
  // The new file carries what the scanned one let others do, read from
  // its descriptor; where it cannot, nothing is put in place.
  std::string why;
  auto fill = [res](int out) { return copy_resource(res, out); };
  int rc = zorq_fileat_replace_from(dest->dir, dest->leaf, moved ? nullptr : &open_st, h->fd, fill, &why);
  if (rc == -96 || rc == -97) return rc;  // the original stays as it was
  if (rc != 0) {
    if (zorq_fileat_refused(rc) || rc == -EEXIST || !why.empty())
      ZORQ_LOG(ZORQ_LOG_ERR, "replace(%s) refused: %s; the file is left as it is", h->path,
               !why.empty() ? why.c_str() : zorq_fileat_why(rc));
    else
      ZORQ_LOG(ZORQ_LOG_ERR, "open(%s) failed: %s", h->path, strerror(-rc));
    return -95;
  }
  if (moved) zorq_fileat_unlink_same(at.dir, at.leaf, open_st);
  close_handle(h);
  return 0;
}

int ioplugin_replace(void *handle, void *resource) {
  auto *h = static_cast<AmscanIOHandle *>(handle);
  if (!h) return -99;
  int rc;
  if (resource) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "ioplugin_replace() - amscan_replace(): doing");
    rc = amscan_replace(h, resource);
    ZORQ_LOG(ZORQ_LOG_NOTICE, "ioplugin_replace() - amscan_replace(): done = %d", rc);
  } else {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "ioplugin_replace() - amscan_delete(): doing");
    rc = amscan_unlink(h);
    ZORQ_LOG(ZORQ_LOG_NOTICE, "ioplugin_replace() - amscan_delete(): done = %d", rc);
  }
  return rc;
}

int ioplugin_getattr(void *handle, int kind, FILETIMEDATA *times) {
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] >> ioplugin_getattr()");
  auto *h = static_cast<AmscanIOHandle *>(handle);
  if (!h || !times || h->fd < 0) return -99;
  if (kind != 1) {
    ZORQ_LOG(ZORQ_LOG_ERR, "NQIOPlugInGetAttrFunc(%d) failed: NO_SUPP_ERR(%d)", kind, -91);
    ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] << ioplugin_getattr()");
    return -91;
  }
  if (!look(h)) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "fstat(%d) failed: %s(%d)\n", h->fd, strerror(errno), errno);
    return -1;
  }
  const struct stat &st = h->st;
  if (times->size < sizeof(FILETIMEDATA)) {
    ZORQ_LOG(ZORQ_LOG_ERR, "pfd->size (%ju) < sizeof(FILETIMEDATA) (%ju)", (uintmax_t)times->size,
             (uintmax_t)sizeof(FILETIMEDATA));
    return -99;
  }
  u64 a, m, c;
  ZORQTimeStatToNs(st, a, m, c);
  times->creation_time = static_cast<int64_t>(ZORQTimeNsToSec(c));
  times->access_time = static_cast<int64_t>(ZORQTimeNsToSec(a));
  times->write_time = static_cast<int64_t>(ZORQTimeNsToSec(m));
  times->flags = 7;
  ZORQ_LOG(ZORQ_LOG_DEBUG, "LastAccessTime:%jd LastWriteTime:%jd CreateTime:%jd", (intmax_t)times->access_time,
           (intmax_t)times->write_time, (intmax_t)times->creation_time);
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[AMSCAN] << ioplugin_getattr()");
  return 0;
}

template <class T>
void put(unsigned char *block, size_t off, T v) {
  memcpy(block + off, &v, sizeof(v));
}

int ioplugin_getattr_ex(void *handle, uint32_t kinds, void *buffer, uint32_t *length) {
  auto *h = static_cast<AmscanIOHandle *>(handle);
  if (!h || !length || (!buffer && *length)) return -99;
  auto *out = static_cast<unsigned char *>(buffer);
  uint32_t room = *length, used = 0;
  // Looked at once for the blocks asked together.
  const struct stat &st = h->st;
  bool have_st = false;
  auto need_stat = [&]() {
    if (have_st) return true;
    if (!look(h)) {
      ZORQ_LOG(ZORQ_LOG_NOTICE, "fstat(%d) failed: %s(%d)\n", h->fd, strerror(errno), errno);
      return false;
    }
    have_st = true;
    return true;
  };
  if (kinds & ZORQ_IOPLUGIN_ATTR_STAT) {
    if (room - used < 104) {
      ZORQ_LOG(ZORQ_LOG_NOTICE, "ioplugin_getattr_ex(%d) failed: buffer too small(%d<%d)\n", h->fd,
               static_cast<int>(room - used), 104);
      return -1;
    }
    if (!need_stat()) return -1;
    u64 a, m, c;
    ZORQTimeStatToNs(st, a, m, c);
    unsigned char *b = out + used;
    put<uint64_t>(b, 0, 0x1000);
    put<uint32_t>(b, 8, 88);
    put<uint64_t>(b, 16, st.st_dev);
    put<uint64_t>(b, 24, st.st_ino);
    put<uint32_t>(b, 32, st.st_mode);
    put<uint32_t>(b, 36, static_cast<uint32_t>(st.st_nlink));
    put<uint32_t>(b, 40, st.st_uid);
    put<uint32_t>(b, 44, st.st_gid);
    put<uint64_t>(b, 48, st.st_rdev);
    put<uint64_t>(b, 56, static_cast<uint64_t>(st.st_size));
    put<int64_t>(b, 64, st.st_blksize);
    put<uint64_t>(b, 72, static_cast<uint64_t>(st.st_blocks));
    put<uint64_t>(b, 80, c);
    put<uint64_t>(b, 88, m);
    put<uint64_t>(b, 96, a);
    used += 104;
  }
  if (kinds & ZORQ_IOPLUGIN_ATTR_TIMES) {
    if (room - used < 72) {
      ZORQ_LOG(ZORQ_LOG_NOTICE, "ioplugin_getattr_ex(%d) failed: buffer too small(%d<%d)\n", h->fd,
               static_cast<int>(room - used), 72);
      return -1;
    }
    if (!need_stat()) return -1;
    u64 a, m, c;
    ZORQTimeStatToNs(st, a, m, c);
    unsigned char *b = out + used;
    put<uint64_t>(b, 0, 1);
    put<uint32_t>(b, 8, 56);
    put<uint32_t>(b, 12, 0);
    put<uint32_t>(b, 16, st.st_mode);
    put<uint64_t>(b, 24, c);
    put<uint64_t>(b, 32, m);
    put<uint64_t>(b, 40, a);
    put<uint64_t>(b, 48, static_cast<uint64_t>(st.st_size));
    put<uint32_t>(b, 64, st.st_uid);
    put<uint32_t>(b, 68, st.st_gid);
    used += 72;
  }
  if (kinds & ZORQ_IOPLUGIN_ATTR_UNSUPPORTED) return -54;
  *length = used;
  return 0;
}

int ioplugin_ioctl(void *handle, unsigned long request, void *argument) {
  auto *h = static_cast<AmscanIOHandle *>(handle);
  ZORQ_LOG(ZORQ_LOG_DEBUG, "ioplugin_ioctl() - request = 0x%x, argp = 0x%x", static_cast<unsigned>(request),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(argument)));
  int rc = h ? ioctl(h->fd, request, argument) : -1;
  ZORQ_LOG(ZORQ_LOG_DEBUG, "ioplugin_ioctl() - rc = %d", rc);
  return rc;
}

}  // namespace

bool zorq_ioplugin_fd_name(int fd, char *out, size_t size) {
  if (fd < 0 || !out || size < 2) return false;
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  if (n <= 0) return false;
  out[n] = '\0';
  static const char kDeleted[] = " (deleted)";
  size_t dl = sizeof(kDeleted) - 1;
  if (static_cast<size_t>(n) >= dl && memcmp(out + n - dl, kDeleted, dl) == 0) return false;
  return out[0] == '/';
}

NQIOPlugIn *CreateAmscanIOPlugin(const char *path, const char *text1, int32_t number1, int32_t number2, int descriptor,
                                 const char *text2) {
  if (!path) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Invalid parameter");
    return nullptr;
  }
  int fd = descriptor;
  struct stat opened = {};
  bool known = false;
  if (fd == -1) {
    // The file the path names through root's links only, never a FIFO
    // waited on: a user's link never brings another file into the scan.
    int rc = zorq_fileat_open_file(path, O_RDONLY, &fd, &opened);
    if (rc == kZorqFileatNotRegular) {
      ZORQ_LOG(ZORQ_LOG_DEBUG, "%s is not a regular file, skip", path);
      return nullptr;
    }
    if (zorq_fileat_refused(rc)) {
      ZORQ_LOG(ZORQ_LOG_NOTICE, "open(%s) refused: %s", path, zorq_fileat_why(rc));
      return nullptr;
    }
    if (rc == -ENOENT) {
      ZORQ_LOG(ZORQ_LOG_DEBUG, "stat(%s) failed: %d(%s)", path, -rc, strerror(-rc));
      return nullptr;
    }
    if (rc != 0) {
      ZORQ_LOG(ZORQ_LOG_DEBUG, "open(%s) failed", path);
      return nullptr;
    }
    known = true;
  }
  // The object, its handle and the path in one block, freed as one: one
  // allocation a file instead of three.
  const size_t path_size = strlen(path) + 1;
  auto *whole = static_cast<AmscanIOObject *>(zorq_zeroed_malloc(sizeof(AmscanIOObject) + path_size));
  NQIOPlugIn *o = whole ? &whole->object : nullptr;
  AmscanIOHandle *h = whole ? &whole->handle : nullptr;
  if (whole) {
    h->fd = fd;
    h->path = static_cast<char *>(memcpy(whole + 1, path, path_size));
    h->number1 = number1;
    h->number2 = number2;
    h->text1 = dup_or_none(text1);
    h->text2 = dup_or_none(text2);
    h->st = opened;
    h->st_known = known;
  }
  if (!whole || (text1 && !h->text1) || (text2 && !h->text2)) {
    if (descriptor == -1 && fd >= 0) close(fd);
    if (h) {
      free(h->text1);
      free(h->text2);
    }
    free(whole);
    return nullptr;
  }
  o->size = NQIO_PLUGIN_SIZE_WORD;
  o->handle = h;
  o->get_size = ioplugin_getsize;
  o->seek = ioplugin_seek;
  o->read = ioplugin_read;
  o->write = ioplugin_write;
  o->set_size = ioplugin_setsize;
  o->replace = ioplugin_replace;
  o->get_attr = ioplugin_getattr;
  o->get_attr_ex = ioplugin_getattr_ex;
  o->free = FreeAmscanIOPlugin;
  o->ioctl = ioplugin_ioctl;
  return o;
}

void FreeAmscanIOPlugin(NQIOPlugIn *object) {
  if (!object) return;
  // The handle lives in the object's block; the path in it too.
  auto *h = static_cast<AmscanIOHandle *>(object->handle);
  if (h) {
    if (h->fd >= 0) close(h->fd);
    free(h->text1);
    free(h->text2);
    give_back(h->ahead, h->ahead_room);
  }
  free(object);
}
