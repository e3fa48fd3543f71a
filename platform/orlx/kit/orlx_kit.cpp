#include "orlx_kit.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "orlx_api.h"
#include "zorq_file_attrs.h"
#include "zorq_fileat.h"
#include "zorq_fileat_lease.h"
#include "zorq_log.h"

namespace {

std::atomic<int> g_freed{0};

// The engine's time record, as get attributes fills it.
struct Times {
  uint32_t size;
  uint32_t flags;
  int64_t create, access, write;
};

// What became of a removal of the open file, as the real-time object
// keeps it: emptying after a failed one only when the file system refused
// to remove the name that still is the scanned file.
enum Removal { kNotTried, kRefusedByFileSystem, kFailed };

// Reads of a file are served from one block read ahead, at most this
// large: the engine reads an object's first bytes again and again (its
// type, then its scan), and a small file is read whole by one call.
const size_t kReadAhead = 64 * 1024;

struct Kit {
  bool memory = false;
  int fd = -1;
  std::string path;
  std::vector<uint8_t> data;
  bool removed = false;
  Removal removal = kNotTried;
  // The position is the object's own (reads and writes say where), so a
  // seek costs no call.
  uint64_t pos = 0;
  // The size as the open found it, until the object itself changes the
  // file; then it is asked again.
  bool size_known = false;
  uint64_t size = 0;
  // The file's bytes from ahead_at on: ahead_len of them in a block of
  // ahead_room, never filled before it is read into.
  std::unique_ptr<uint8_t[]> ahead;
  size_t ahead_room = 0, ahead_len = 0;
  uint64_t ahead_at = 0;
  int fail_code[kKitSlots] = {};
  int fail_after[kKitSlots] = {};
  int fail_times[kKitSlots] = {};  // 0: every call from then on
  int calls[kKitSlots] = {};
  uint32_t most_read = 0;
};

Kit *kit(void *h) { return static_cast<Kit *>(h); }

// The forced failure of a slot, or 0.
int forced(Kit *k, OrlxKitSlot s) {
  int n = k->calls[s]++;
  if (!k->fail_code[s] || n < k->fail_after[s]) return 0;
  if (k->fail_times[s] && n >= k->fail_after[s] + k->fail_times[s]) return 0;
  return k->fail_code[s];
}

// The open file is never written or emptied when it has more than one
// name, nor after a removal that failed otherwise than by the file
// system's refusal (a forced failure included). A line says why not.
bool may_write(Kit *k, const char *what) {
  struct stat st;
  if (k->memory || k->fd < 0 || fstat(k->fd, &st) != 0) return true;
  if (st.st_nlink > 1) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "%s(%s) refused: %s; it is never written in place", what, k->path.c_str(),
             zorq_fileat_why(kZorqFileatManyNames));
    return false;
  }
  if (k->removal == kFailed) {
    ZORQ_LOG(ZORQ_LOG_NOTICE,
             "%s(%s) refused: its removal failed, and not because the file system refused it; the file is left as "
             "it is",
             what, k->path.c_str());
    return false;
  }
  return true;
}

// What the object wrote makes what it knew of the file old.
void changed(Kit *k) {
  k->size_known = false;
  k->ahead_len = 0;
}

int file_size(Kit *k, uint64_t *size) {
  if (k->memory) {
    *size = k->data.size();
    return 0;
  }
  if (k->fd < 0) return -1;
  if (!k->size_known) {
    struct stat st;
    if (fstat(k->fd, &st) < 0) return -1;
    k->size = static_cast<uint64_t>(st.st_size);
    k->size_known = true;
  }
  *size = k->size;
  return 0;
}

int get_size(void *h, uint32_t *size) {
  Kit *k = kit(h);
  if (int f = forced(k, kKitGetSize)) return f;
  uint64_t n = 0;
  if (!size || file_size(k, &n) != 0) return -1;
  *size = static_cast<uint32_t>(n);
  return 0;
}

int seek(void *h, long offset, uint32_t *position, int whence) {
  Kit *k = kit(h);
  if (int f = forced(k, kKitSeek)) return f;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
  if (!k->memory && k->fd < 0) return -1;
  uint64_t end = 0;
  if (whence == SEEK_END && file_size(k, &end) != 0) return -1;
  const long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<long>(k->pos) : static_cast<long>(end);
  if (base + offset < 0) return -1;
  k->pos = static_cast<uint64_t>(base + offset);
  if (position) *position = static_cast<uint32_t>(k->pos);
  return 0;
}

// Up to length bytes of the file at the object's position, through the
// block read ahead; fewer only at the end of the file.
ssize_t read_file(Kit *k, uint8_t *out, size_t length) {
  size_t done = 0;
  while (done < length) {
    const uint64_t at = k->pos + done;
    if (at >= k->ahead_at && at < k->ahead_at + k->ahead_len) {
      const size_t from = static_cast<size_t>(at - k->ahead_at);
      const size_t n = std::min(length - done, k->ahead_len - from);
      memcpy(out + done, k->ahead.get() + from, n);
      done += n;
      continue;
    }
    ssize_t n;
    uint64_t size = 0;
    const bool sized = file_size(k, &size) == 0;
    if (length - done >= kReadAhead || (sized && at >= size)) {
      // Straight into the caller's buffer: a large read, or one at the
      // end, which keeps the block read ahead for what comes back to it.
      n = zorq_fileat_pread_waiting(k->fd, out + done, length - done, at);
    } else {
      // As much as the file holds from here, up to the block's size.
      size_t want = sized ? static_cast<size_t>(std::min<uint64_t>(kReadAhead, size - at)) : kReadAhead;
      if (want < length - done) want = length - done;
      if (want > k->ahead_room) {
        k->ahead.reset(new uint8_t[want]);
        k->ahead_room = want;
      }
      n = zorq_fileat_pread_waiting(k->fd, k->ahead.get(), want, at);
      k->ahead_len = n > 0 ? static_cast<size_t>(n) : 0;
      k->ahead_at = at;
      if (n > 0) continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !done) return -1;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int read_slot(void *h, void *buffer, uint32_t length, uint32_t *count) {
  Kit *k = kit(h);
  if (int f = forced(k, kKitRead)) return f;
  if (!buffer || !count) return -1;
  if (k->most_read && length > k->most_read) length = k->most_read;
  if (k->memory) {
    uint64_t left = k->pos < k->data.size() ? k->data.size() - k->pos : 0;
    uint32_t n = static_cast<uint32_t>(left < length ? left : length);
    if (n) memcpy(buffer, k->data.data() + k->pos, n);
    k->pos += n;
    *count = n;
    return 0;
  }
  ssize_t n = k->fd < 0 ? -1 : read_file(k, static_cast<uint8_t *>(buffer), length);
  if (n < 0) return -1;
  k->pos += static_cast<uint64_t>(n);
  *count = static_cast<uint32_t>(n);
  return 0;
}

int write_slot(void *h, const void *data, uint32_t length, uint32_t *count) {
  Kit *k = kit(h);
  if (int f = forced(k, kKitWrite)) return f;
  if (!data || !count) return -1;
  if (k->memory) {
    if (k->data.size() < k->pos + length) k->data.resize(k->pos + length);
    memcpy(k->data.data() + k->pos, data, length);
    k->pos += length;
    *count = length;
    return 0;
  }
  if (!may_write(k, "write")) return -1;
  changed(k);
  ssize_t n = k->fd < 0 ? -1 : zorq_fileat_pwrite_waiting(k->fd, data, length, k->pos);
  if (n < 0) return -1;
  k->pos += static_cast<uint64_t>(n);
  *count = static_cast<uint32_t>(n);
  return 0;
}

int set_size(void *h, uint32_t size) {
  Kit *k = kit(h);
  if (int f = forced(k, kKitSetSize)) return f;
  if (k->memory) {
    k->data.resize(size);
    return 0;
  }
  if (!may_write(k, "ftruncate")) return -1;
  changed(k);
  return k->fd >= 0 && ftruncate(k->fd, size) == 0 ? 0 : -1;
}

// Reads the whole resource through the engine.
int resource_content(void *resource, std::vector<uint8_t> *out) {
  RESOURCE *r = static_cast<RESOURCE *>(resource);
  if (NQLseekResource(r, 0, SEEK_SET) < 0) return -72;
  uint8_t buf[1024];
  for (;;) {
    unsigned short n = 0;
    if (NQReadResource(r, buf, sizeof buf, &n) < 0) return -96;
    if (!n) return 0;
    out->insert(out->end(), buf, buf + n);
  }
}

// The open file at its path's name in the directory the walk holds, when
// the name is still that file and nobody but root or its owner could have
// given it the name: 0 with *dir, or the reason.
int locate(Kit *k, struct stat *st, int *dir, std::string *leaf) {
  *dir = -1;
  if (k->fd < 0 || fstat(k->fd, st) != 0) return -EBADF;
  int rc = zorq_fileat_open_parent(k->path, dir, leaf);
  if (rc == 0) rc = zorq_fileat_same(*dir, *leaf, *st);
  if (rc == 0) rc = zorq_fileat_named_by_owner(*dir, *st);
  if (rc != 0 && *dir >= 0) {
    close(*dir);
    *dir = -1;
  }
  return rc;
}

const char *why_refused(int rc) {
  return rc == kZorqFileatManyNames
             ? "the file has more than one name, and someone other than root or its owner could have given it this one"
             : zorq_fileat_why(rc);
}

int replace(void *h, void *resource) {
  Kit *k = kit(h);
  if (int f = forced(k, kKitReplace)) {
    if (!resource) k->removal = kFailed;
    return f;
  }
  if (!resource) {
    if (k->memory) {
      k->data.clear();
      k->removed = true;
      return 0;
    }
    // The open file only, at its path's name in the directory the walk
    // holds: never whatever the path names by now.
    k->removal = kFailed;
    struct stat st;
    int dir = -1;
    std::string leaf;
    int rc = locate(k, &st, &dir, &leaf);
    if (rc == 0) {
      rc = unlinkat(dir, leaf.c_str(), 0) == 0 ? 0 : -errno;
      if (rc == -EPERM || rc == -EROFS || rc == -EBUSY) k->removal = kRefusedByFileSystem;
    }
    if (dir >= 0) close(dir);
    if (rc != 0) {
      ZORQ_LOG(ZORQ_LOG_NOTICE, "unlink(%s) refused: %s; the file is left as it is", k->path.c_str(), why_refused(rc));
      return -1;
    }
    close(k->fd);
    k->fd = -1;
    return 0;
  }
  if (k->memory) {
    std::vector<uint8_t> content;
    if (int rc = resource_content(resource, &content)) return rc;
    k->data.swap(content);
    k->pos = 0;
    return 0;
  }
  // A new file takes the scanned file's name; the scanned file itself, and
  // any other name it has, stays as it was.
  struct stat st;
  int dir = -1;
  std::string leaf;
  std::string why;
  int rc = locate(k, &st, &dir, &leaf);
  if (rc == 0) {
    auto fill = [resource](int out) {
      std::vector<uint8_t> content;
      if (int r = resource_content(resource, &content)) return r;
      size_t done = 0;
      while (done < content.size()) {
        ssize_t n = write(out, content.data() + done, content.size() - done);
        if (n <= 0) return -97;
        done += static_cast<size_t>(n);
      }
      return 0;
    };
    rc = zorq_fileat_replace_from(dir, leaf, &st, k->fd, fill, &why);
  }
  if (dir >= 0) close(dir);
  if (rc == -72 || rc == -96 || rc == -97) return rc;
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "replace(%s) refused: %s; the file is left as it is", k->path.c_str(),
             why.empty() ? why_refused(rc) : why.c_str());
    return -95;
  }
  close(k->fd);
  k->fd = -1;
  return 0;
}

int get_attr(void *h, int kind, struct FILETIMEDATA *times) {
  Kit *k = kit(h);
  if (int f = forced(k, kKitGetAttr)) return f;
  Times *t = reinterpret_cast<Times *>(times);
  if (!t || t->size < sizeof(Times)) return -99;
  if (kind != 1) return -91;
  struct stat st;
  memset(&st, 0, sizeof st);
  if (!k->memory && (k->fd < 0 || fstat(k->fd, &st) < 0)) return -1;
  t->flags = 7;
  t->create = st.st_ctime;
  t->access = st.st_atime;
  t->write = st.st_mtime;
  return 0;
}

// Kind 0x1000 only: the 104-byte status block of the file-access objects
// (device at 16, inode at 24, mode at 32, links at 36, owner at 40, group
// at 44, size at 56); the memory object
// reports the process's own owner and 0600. Fails with the get-attributes
// slot.
int get_attr_ex(void *h, uint32_t kinds, void *buffer, uint32_t *length) {
  Kit *k = kit(h);
  if (int f = forced(k, kKitGetAttr)) return f;
  if (!(kinds & 0x1000u)) return -54;
  if (!buffer || !length || *length < 104) return -1;
  struct stat st;
  memset(&st, 0, sizeof st);
  if (k->memory) {
    st.st_mode = S_IFREG | 0600;
    st.st_nlink = 1;
    st.st_uid = geteuid();
    st.st_gid = getegid();
    st.st_size = static_cast<off_t>(k->data.size());
  } else if (k->fd < 0 || fstat(k->fd, &st) < 0) {
    return -1;
  } else {
    // The size the object tells from now on, as a fresh open would.
    k->size = static_cast<uint64_t>(st.st_size);
    k->size_known = true;
  }
  unsigned char *b = static_cast<unsigned char *>(buffer);
  memset(b, 0, 104);
  auto put32 = [&](size_t off, uint32_t v) { memcpy(b + off, &v, sizeof v); };
  auto put64 = [&](size_t off, uint64_t v) { memcpy(b + off, &v, sizeof v); };
  put64(0, 0x1000);
  put32(8, 88);
  put64(16, static_cast<uint64_t>(st.st_dev));
  put64(24, static_cast<uint64_t>(st.st_ino));
  put32(32, static_cast<uint32_t>(st.st_mode));
  put32(36, static_cast<uint32_t>(st.st_nlink));
  put32(40, static_cast<uint32_t>(st.st_uid));
  put32(44, static_cast<uint32_t>(st.st_gid));
  put64(56, static_cast<uint64_t>(st.st_size));
  *length = 104;
  return 0;
}
int ioctl_slot(void *, unsigned long, void *) { return -1; }

void free_slot(NQIOPlugIn *io) {
  if (!io) return;
  Kit *k = kit(io->handle);
  if (k->fd >= 0) close(k->fd);
  delete k;
  delete io;
  ++g_freed;
}

NQIOPlugIn *make(Kit *k) {
  NQIOPlugIn *io = new NQIOPlugIn();
  io->size = NQIO_PLUGIN_SIZE_WORD;
  io->handle = k;
  io->get_size = get_size;
  io->seek = seek;
  io->read = read_slot;
  io->write = write_slot;
  io->set_size = set_size;
  io->replace = replace;
  io->get_attr = get_attr;
  io->get_attr_ex = get_attr_ex;
  io->free = free_slot;
  io->ioctl = ioctl_slot;
  return io;
}

}  // namespace

NQIOPlugIn *orlx_kit_file(const char *path) {
  if (!path) return nullptr;
  int fd = -1;
  struct stat st;
  int rc = zorq_fileat_open_file(path, O_RDWR, &fd, &st);
  if (rc == -EACCES || rc == -EROFS || rc == -ETXTBSY || rc == -EPERM || rc == -EWOULDBLOCK)
    rc = zorq_fileat_open_file(path, O_RDONLY, &fd, &st);
  if (rc != 0) return nullptr;
  Kit *k = new Kit();
  k->fd = fd;
  k->path = path;
  k->size = static_cast<uint64_t>(st.st_size);
  k->size_known = true;
  return make(k);
}

NQIOPlugIn *orlx_kit_fd(int fd, const char *path) {
  if (fd < 0) return nullptr;
  if (!path) {
    close(fd);
    return nullptr;
  }
  Kit *k = new Kit();
  k->fd = fd;
  k->path = path;
  // Reads go on from where the descriptor was.
  off_t at = lseek(fd, 0, SEEK_CUR);
  k->pos = at > 0 ? static_cast<uint64_t>(at) : 0;
  return make(k);
}

NQIOPlugIn *orlx_kit_memory(const void *data, size_t size) {
  Kit *k = new Kit();
  k->memory = true;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  if (p) k->data.assign(p, p + size);
  return make(k);
}

std::string orlx_kit_memory_content(const NQIOPlugIn *io) {
  const Kit *k = static_cast<const Kit *>(io->handle);
  return std::string(k->data.begin(), k->data.end());
}

bool orlx_kit_memory_removed(const NQIOPlugIn *io) { return static_cast<const Kit *>(io->handle)->removed; }

void orlx_kit_fail(NQIOPlugIn *io, OrlxKitSlot slot, int code, int after, int times) {
  Kit *k = kit(io->handle);
  k->fail_times[slot] = times;
  k->fail_code[slot] = code;
  k->fail_after[slot] = after;
  k->calls[slot] = 0;
}

void orlx_kit_short_reads(NQIOPlugIn *io, uint32_t most) { kit(io->handle)->most_read = most; }

int orlx_kit_free_count() { return g_freed.load(); }
