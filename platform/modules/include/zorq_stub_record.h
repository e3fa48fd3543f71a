// What the stand-in modules share to record what they were sent: lines
// appended to a record file, payloads as hexadecimal text, and the VM id a
// payload starts with.
#ifndef ZORQ_STUB_RECORD_H
#define ZORQ_STUB_RECORD_H

#include <ctype.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>

// Appends line and a newline with one write, so that lines of several
// modules and threads never mix.
inline void zorq_stub_append_line(const std::string &file, const std::string &line) {
  if (file.empty()) return;
  int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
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

// Reads the whole file; false when it cannot be read.
inline bool zorq_stub_read_file(const std::string &path, std::string &out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

#endif
