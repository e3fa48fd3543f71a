// What the stand-in modules share to record what they were sent: lines
// appended to a record file, payloads as hexadecimal text, the VM id a
// payload starts with, and the gate files a test drives them with. Every
// file is reached by the walk of zorq_fileat.
#ifndef ZORQ_STUB_RECORD_H
#define ZORQ_STUB_RECORD_H

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "zorq_file.h"
#include "zorq_fileat.h"

// A record is opened by the safe writer at its first line (never through
// a link at its name, never a FIFO or a second name) and then held open, so
// that a line costs what an outside component's log line would: one write,
// appending, so that lines of several modules and threads never mix. Before
// a line the name is looked at once (not followed): a record removed,
// renamed or replaced since, or given a second name, is opened again by the
// safe writer, which makes it anew or refuses it. Within a span (a scan's
// run of lines, see ZorqStubRecordSpan) only the span's first line looks.
struct ZorqStubRecords {
  struct Held {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    int spans = 0;        // spans open on it
    bool looked = false;  // the name was looked at within the open spans
  };
  std::mutex mu;
  bool closed = false;  // the library is going away: a line opens and closes again
  std::vector<Held> held;

  Held &of(const std::string &path) {
    for (Held &h : held)
      if (h.path == path) return h;
    held.emplace_back();
    held.back().path = path;
    return held.back();
  }
};

// The records of this library (its own, whatever others hold), in storage
// of the library that is never destroyed: a thread still writing while the
// library's statics go finds them closed, not gone. What they hold is
// released then.
__attribute__((visibility("hidden"))) inline ZorqStubRecords &zorq_stub_records() {
  alignas(ZorqStubRecords) static unsigned char storage[sizeof(ZorqStubRecords)];
  static ZorqStubRecords *records = new (storage) ZorqStubRecords();
  static struct Closer {
    ~Closer() {
      std::lock_guard<std::mutex> l(records->mu);
      for (ZorqStubRecords::Held &h : records->held)
        if (h.fd >= 0) close(h.fd);
      std::vector<ZorqStubRecords::Held>().swap(records->held);
      records->closed = true;
    }
  } closer;
  return *records;
}

// Whether the name still is the regular file of one name held open.
inline bool zorq_stub_record_current(const ZorqStubRecords::Held &h) {
  struct stat st;
  return fstatat(AT_FDCWD, h.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         st.st_dev == h.dev && st.st_ino == h.ino;
}

// The whole of size bytes at text to fd, normally by one write.
inline void zorq_stub_write_all(int fd, const char *text, size_t size) {
  const char *p = text;
  size_t left = size;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Appends size bytes at text, whole lines each ending in a newline, to the
// record file names, by one write.
inline void zorq_stub_append_text(const std::string &file, const char *text, size_t size) {
  if (file.empty()) return;
  ZorqStubRecords &r = zorq_stub_records();
  std::lock_guard<std::mutex> l(r.mu);
  if (r.closed) {
    int fd = zorq_open_for_write(file.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) return;
    zorq_stub_write_all(fd, text, size);
    close(fd);
    return;
  }
  ZorqStubRecords::Held &h = r.of(file);
  if (h.fd >= 0 && !(h.spans > 0 && h.looked) && !zorq_stub_record_current(h)) {
    close(h.fd);
    h.fd = -1;
  }
  if (h.fd < 0) {
    h.fd = zorq_open_for_write(file.c_str(), O_WRONLY | O_APPEND);
    struct stat st;
    if (h.fd >= 0 && fstat(h.fd, &st) != 0) {
      close(h.fd);
      h.fd = -1;
    }
    if (h.fd < 0) return;
    h.dev = st.st_dev;
    h.ino = st.st_ino;
  }
  h.looked = h.spans > 0;
  zorq_stub_write_all(h.fd, text, size);
}

// Appends line and a newline to the record file names.
inline void zorq_stub_append_line(const std::string &file, const std::string &line) {
  if (file.empty()) return;
  const std::string text = line + "\n";
  zorq_stub_append_text(file, text.data(), text.size());
}

// A run of lines to one record (a scan's verdicts) that nobody is to
// remove or rename meanwhile: the name is looked at before its first line
// only. Spans of several threads may overlap.
class ZorqStubRecordSpan {
 public:
  explicit ZorqStubRecordSpan(const std::string &file) : file_(file) {
    if (file_.empty()) return;
    ZorqStubRecords &r = zorq_stub_records();
    std::lock_guard<std::mutex> l(r.mu);
    if (r.closed) return;
    ZorqStubRecords::Held &h = r.of(file_);
    if (h.spans++ == 0) h.looked = false;
  }
  ~ZorqStubRecordSpan() {
    if (file_.empty()) return;
    ZorqStubRecords &r = zorq_stub_records();
    std::lock_guard<std::mutex> l(r.mu);
    if (r.closed) return;
    ZorqStubRecords::Held &h = r.of(file_);
    if (h.spans > 0 && --h.spans == 0) h.looked = false;
  }
  ZorqStubRecordSpan(const ZorqStubRecordSpan &) = delete;
  ZorqStubRecordSpan &operator=(const ZorqStubRecordSpan &) = delete;

 private:
  std::string file_;
};

// The directory of path's last name, held by the walk (a relative path
// from the current directory); 0 or the walk's code.
inline int zorq_stub_parent(const std::string &path, int *dir, std::string *leaf) {
  return path.empty() ? -ENOENT : zorq_fileat_open_parent_here(path, dir, leaf);
}

// Whether something stands at a gate file's name (not followed).
inline bool zorq_stub_gate_present(const std::string &path) {
  int dir = -1;
  std::string leaf;
  if (zorq_stub_parent(path, &dir, &leaf) != 0) return false;
  struct stat st;
  bool there = fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  close(dir);
  return there;
}

// Removes the name of a gate file in its held directory.
inline void zorq_stub_gate_remove(const std::string &path) {
  int dir = -1;
  std::string leaf;
  if (zorq_stub_parent(path, &dir, &leaf) != 0) return;
  unlinkat(dir, leaf.c_str(), 0);
  close(dir);
}

// Makes the file path names when nothing stands there: true for the one
// caller that made it.
inline bool zorq_stub_create_once(const std::string &path) {
  int dir = -1;
  std::string leaf;
  if (zorq_stub_parent(path, &dir, &leaf) != 0) return false;
  int fd = openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  close(dir);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Lower-case hexadecimal of size bytes; "" for none.
inline std::string zorq_stub_hex(const void *data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  if (!data) return out;
  const auto *b = static_cast<const unsigned char *>(data);
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

// The VM id text a payload starts with (48 bytes, NUL-terminated within
// them, printable), else "-".
inline std::string zorq_stub_payload_vm(const void *data, uint64_t size) {
  if (!data || size < 48) return "-";
  const char *p = static_cast<const char *>(data);
  const void *nul = memchr(p, 0, 48);
  if (!nul || nul == p) return "-";
  size_t n = static_cast<size_t>(static_cast<const char *>(nul) - p);
  for (size_t i = 0; i < n; ++i)
    if (!isgraph(static_cast<unsigned char>(p[i]))) return "-";
  return std::string(p, n);
}

// Reads the whole file, by the safe reader; false when it cannot be read.
inline bool zorq_stub_read_file(const std::string &path, std::string &out) {
  return zorq_read_file(path.c_str(), size_t{1} << 30, out);
}

#endif
