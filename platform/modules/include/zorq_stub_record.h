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

#include <string>

#include "zorq_file.h"
#include "zorq_fileat.h"

// Appends line and a newline with one write, so that lines of several
// modules and threads never mix. The record is opened by the safe writer:
// never through a link at its name, never a FIFO or a second name.
inline void zorq_stub_append_line(const std::string &file, const std::string &line) {
  if (file.empty()) return;
  int fd = zorq_open_for_write(file.c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) return;
  std::string l = line + "\n";
  const char *p = l.data();
  size_t left = l.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
}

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
