// The file-access object a hook stand-in hands with a scan request: the
// real-time module's, through the builder it exports, when that module is
// loaded beside the stand-in, over the file opened read-write (read-only
// when writing is not allowed), never through a link at its last name;
// else the engine kit's. None when the file cannot be opened.
#ifndef ZORQ_STUB_FILE_OBJECT_H
#define ZORQ_STUB_FILE_OBJECT_H

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "orlx_kit.h"

inline NQIOPlugIn *zorq_stub_file_object(const std::string &path, const std::string &image) {
  typedef NQIOPlugIn *(*Builder)(const char *, const char *, int32_t, int32_t, int, const char *);
  Dl_info self;
  void *h = nullptr;
  if (dladdr(reinterpret_cast<void *>(&zorq_stub_file_object), &self) && self.dli_fname) {
    std::string lib = self.dli_fname;
    lib = lib.substr(0, lib.rfind('/') + 1) + "libzorq_amscan.so";
    h = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
  }
  Builder build = h ? reinterpret_cast<Builder>(dlsym(h, "CreateAmscanIOPlugin")) : nullptr;
  NQIOPlugIn *io = nullptr;
  if (build) {
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(fd);
      fd = -1;
    }
    if (fd >= 0) {
      int fl = fcntl(fd, F_GETFL);
      if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      io = build(path.c_str(), image.empty() ? nullptr : image.c_str(), 0, 0, fd, nullptr);
      if (!io) close(fd);
    }
  }
  if (h) dlclose(h);  // the module manager keeps it loaded
  return io ? io : orlx_kit_file(path.c_str());
}

#endif
