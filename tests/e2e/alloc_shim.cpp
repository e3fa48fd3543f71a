// Preloaded into the daemon by the tests: block allocation fails as on a
// full file system (ENOSPC, the default) or with the error number in
// ZD_FALLOCATE_ERRNO (22: a file system without preallocation, as ZFS);
// with ZD_PWRITE_ERRNO set, every positioned write fails with that number.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>

namespace {
int env_errno(const char *name, int fallback) {
  const char *v = getenv(name);
  return v && *v ? atoi(v) : fallback;
}
}  // namespace

extern "C" {
int posix_fallocate(int, off_t, off_t) { return env_errno("ZD_FALLOCATE_ERRNO", ENOSPC); }
int posix_fallocate64(int, off_t, off_t) { return env_errno("ZD_FALLOCATE_ERRNO", ENOSPC); }

ssize_t pwrite(int fd, const void *buf, size_t n, off_t at) {
  if (int e = env_errno("ZD_PWRITE_ERRNO", 0)) {
    errno = e;
    return -1;
  }
  using Real = ssize_t (*)(int, const void *, size_t, off_t);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pwrite"));
  return real ? real(fd, buf, n, at) : -1;
}
ssize_t pwrite64(int fd, const void *buf, size_t n, off_t at) { return pwrite(fd, buf, n, at); }
}
