// Stand-in for the network filter driver's device node "/dev/zda", preloaded
// into the loader: it answers the two configuration requests as told by the
// environment and records what was handed over.
//   ZDA_DEVICE_DIR     where "requests" (one line per request) and
//                      "config.bin" (the configuration handed over) go;
//                      unset: the stand-in stays out of the way
//   ZDA_DEVICE_SET_RC  answer to the set request (default 0)
//   ZDA_DEVICE_CLR_RC  answer to the clear request (default 0)
//   ZDA_DEVICE_ERRNO   errno that goes with an answer of -1 (default EINVAL)
//   ZDA_DEVICE_ABSENT  set: the device cannot be opened (ENOENT)
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zorq_file.h"
#include "zorq_file_output.h"

namespace {

const char *const kDevice = "/dev/zda";
const unsigned long kClear = 0x0A000000ul;
const unsigned long kSet = 0x0100F800ul;

struct request_arg {
  uint64_t addr;
  uint64_t zero0;
  uint32_t length;
  uint32_t zero1;
};

int device_fd = -1;

const char *record_dir() {
  const char *d = getenv("ZDA_DEVICE_DIR");
  return d && *d ? d : nullptr;
}

template <typename F>
F next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int open_device(int flags) {
  if (getenv("ZDA_DEVICE_ABSENT")) {
    errno = ENOENT;
    return -1;
  }
  if ((flags & O_ACCMODE) != O_RDWR) {
    errno = EACCES;
    return -1;
  }
  auto real_open = next<int (*)(const char *, int, ...)>("open");
  device_fd = real_open("/dev/null", O_RDWR | O_CLOEXEC);
  return device_fd;
}

void record(const char *fmt, ...) {
  std::string path = std::string(record_dir()) + "/requests";
  FILE *f = zorq_fopen_for_write(path.c_str(), "a");
  if (!f) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f, fmt, ap);
  va_end(ap);
  fclose(f);
}

int answer(const char *var) {
  const char *v = getenv(var);
  int rc = v ? atoi(v) : 0;
  if (rc == -1) {
    const char *e = getenv("ZDA_DEVICE_ERRNO");
    errno = e ? atoi(e) : EINVAL;
  }
  return rc;
}

int handle(unsigned long code, request_arg *arg) {
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  if (code == kClear) {
    record("CLR addr=%llu length=%u zero=%llu,%u\n", (unsigned long long)arg->addr, arg->length,
           (unsigned long long)arg->zero0, arg->zero1);
    return answer("ZDA_DEVICE_CLR_RC");
  }
  if (code == kSet) {
    record("SET length=%u zero=%llu,%u\n", arg->length, (unsigned long long)arg->zero0, arg->zero1);
    std::string path = std::string(record_dir()) + "/config.bin";
    zorq_write_output(path, std::string(reinterpret_cast<const char *>(uintptr_t(arg->addr)), arg->length));
    return answer("ZDA_DEVICE_SET_RC");
  }
  record("UNKNOWN code=0x%lx\n", code);
  errno = ENOTTY;
  return -1;
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = mode_t(va_arg(ap, int));
    va_end(ap);
  }
  if (record_dir() && strcmp(path, kDevice) == 0) return open_device(flags);
  return next<int (*)(const char *, int, ...)>("open")(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = mode_t(va_arg(ap, int));
    va_end(ap);
  }
  if (record_dir() && strcmp(path, kDevice) == 0) return open_device(flags);
  return next<int (*)(const char *, int, ...)>("open64")(path, flags, mode);
}

int __open_2(const char *path, int flags) {
  if (record_dir() && strcmp(path, kDevice) == 0) return open_device(flags);
  return next<int (*)(const char *, int)>("__open_2")(path, flags);
}

int ioctl(int fd, unsigned long code, ...) {
  va_list ap;
  va_start(ap, code);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (device_fd >= 0 && fd == device_fd) return handle(code, static_cast<request_arg *>(arg));
  return next<int (*)(int, unsigned long, ...)>("ioctl")(fd, code, arg);
}

int close(int fd) {
  if (fd == device_fd) device_fd = -1;
  return next<int (*)(int)>("close")(fd);
}
}
