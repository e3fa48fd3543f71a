// The file-access object a hook stand-in hands with a scan request, over the
// file the path names through root's links only (the modules' own walk,
// zorq_fileat), opened read-write (read-only when writing is not allowed):
// the real-time module's, through the builder it exports, when that module
// is loaded beside the stand-in, else the engine kit's over the same
// descriptor. Both change the file only through the same walk. When the
// file cannot be opened so, there is no object and the file is not to be
// scanned: nothing else opens it by its path.
#ifndef ZORQ_STUB_FILE_OBJECT_H
#define ZORQ_STUB_FILE_OBJECT_H

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "orlx_kit.h"
#include "zorq_fileat.h"

// 0 with *io (and the open file's status in *st), or the walk's -errno with
// none (zorq_fileat_why says why).
inline int zorq_stub_file_object(const std::string &path, const std::string &image, NQIOPlugIn **io,
                                 struct stat *st) {
  typedef NQIOPlugIn *(*Builder)(const char *, const char *, int32_t, int32_t, int, const char *);
  *io = nullptr;
  int fd = -1;
  int rc = zorq_fileat_open_file(path, O_RDWR, &fd, st);
  if (rc == -EACCES || rc == -EROFS || rc == -ETXTBSY || rc == -EPERM || rc == -EWOULDBLOCK)
    rc = zorq_fileat_open_file(path, O_RDONLY, &fd, st);
  if (rc != 0) return rc;
  Dl_info self;
  void *h = nullptr;
  if (dladdr(reinterpret_cast<void *>(&zorq_stub_file_object), &self) && self.dli_fname) {
    std::string lib = self.dli_fname;
    lib = lib.substr(0, lib.rfind('/') + 1) + "libzorq_amscan.so";
    h = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
  }
  Builder build = h ? reinterpret_cast<Builder>(dlsym(h, "CreateAmscanIOPlugin")) : nullptr;
  if (build) {
    *io = build(path.c_str(), image.empty() ? nullptr : image.c_str(), 0, 0, fd, nullptr);
    if (!*io) close(fd);
  } else {
    *io = orlx_kit_fd(fd, path.c_str());
  }
  if (h) dlclose(h);  // the module manager keeps it loaded
  return *io ? 0 : -ENOMEM;
}

#endif
