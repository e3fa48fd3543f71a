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
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "orlx_kit.h"
#include "zorq_fileat.h"
#include "zorq_fileat_dir.h"
#include "zorq_fileat_lease.h"

// The builder of the real-time module, looked up once for a run of files
// (a scan): the module's library is held loaded while the run lasts, so
// the builder stays valid even if the module manager unloads the module
// meanwhile; it goes when the run ends.
class ZorqStubFileObjects {
 public:
  ZorqStubFileObjects() {
    Dl_info self;
    if (dladdr(reinterpret_cast<void *>(&ZorqStubFileObjects::anchor), &self) && self.dli_fname) {
      std::string lib = self.dli_fname;
      lib = lib.substr(0, lib.rfind('/') + 1) + "libzorq_amscan.so";
      lib_ = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    }
    if (lib_) build_ = reinterpret_cast<Builder>(dlsym(lib_, "CreateAmscanIOPlugin"));
  }
  ~ZorqStubFileObjects() {
    if (lib_) dlclose(lib_);  // the module manager keeps it loaded while it is a module
  }
  ZorqStubFileObjects(const ZorqStubFileObjects &) = delete;
  ZorqStubFileObjects &operator=(const ZorqStubFileObjects &) = delete;

  // 0 with *io (and the open file's status in *st), or the walk's -errno
  // with none (zorq_fileat_why says why).
  int open(const std::string &path, const std::string &image, NQIOPlugIn **io, struct stat *st) const {
    *io = nullptr;
    int fd = -1;
    int rc = zorq_fileat_open_file(path, O_RDWR, &fd, st);
    if (rc == -EACCES || rc == -EROFS || rc == -ETXTBSY || rc == -EPERM || rc == -EWOULDBLOCK)
      rc = zorq_fileat_open_file(path, O_RDONLY, &fd, st);
    if (rc != 0) return rc;
    *io = build(fd, path, image);
    return *io ? 0 : -ENOMEM;
  }

  // The same for name in the directory held at dir, a directory a walk
  // reached, whose path is path, after a look at the name (seen, not
  // followed) found a regular file: opened from the descriptor, never
  // following a link at the name, and left non-blocking as it was opened.
  // The object's own status (its first, which it keeps) must then be the
  // regular file the look saw: a FIFO, a device or another file swapped in
  // meanwhile is never read. 0 with *io, or -errno or the walk's code.
  // Without wait, a leased file gives -EWOULDBLOCK at once (its break
  // begun) instead of being waited for until its lease is broken.
  int open_at(int dir, const std::string &name, const std::string &path, const struct stat &seen,
              const std::string &image, NQIOPlugIn **io, bool wait = true) const {
    *io = nullptr;
    int (*open_name)(int, const char *, int) =
        wait ? +[](int d, const char *n, int f) { return zorq_fileat_openat(d, n, f); } : zorq_fileat_openat_nowait;
    int fd = open_name(dir, name.c_str(), O_RDWR | O_NONBLOCK);
    if (fd == -EACCES || fd == -EROFS || fd == -ETXTBSY || fd == -EPERM || fd == -EWOULDBLOCK)
      fd = open_name(dir, name.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd == -ELOOP || fd == -EMLINK) return kZorqFileatLastIsLink;
    if (fd < 0) return fd;
    NQIOPlugIn *o = build(fd, path, image);
    if (!o) return -ENOMEM;
    // The status block: device at 16, inode at 24, mode at 32.
    unsigned char block[104];
    uint32_t length = sizeof block;
    uint64_t dev = 0, ino = 0;
    uint32_t mode = 0;
    int rc = o->get_attr_ex ? o->get_attr_ex(o->handle, 0x1000, block, &length) : -1;
    if (rc == 0) {
      memcpy(&dev, block + 16, sizeof dev);
      memcpy(&ino, block + 24, sizeof ino);
      memcpy(&mode, block + 32, sizeof mode);
      if (!S_ISREG(mode))
        rc = kZorqFileatNotRegular;
      else if (dev != static_cast<uint64_t>(seen.st_dev) || ino != static_cast<uint64_t>(seen.st_ino))
        rc = kZorqFileatNotSame;
    } else {
      rc = -EIO;
    }
    if (rc != 0) {
      o->free(o);
      return rc;
    }
    *io = o;
    return 0;
  }

  // The same for a name the listing of dir gave as a regular file of inode
  // ino, with no look before: opened without waiting for a lease, in one
  // look that never crosses a mount point (-EXDEV when one is there), and
  // taken only when its status (*opened) is that regular file of dir's
  // device (st_dev). -ENOSYS where the system has no such open.
  int open_listed(int dir, const std::string &name, const std::string &path, dev_t st_dev, ino_t ino,
                  const std::string &image, NQIOPlugIn **io, struct stat *opened) const {
    *io = nullptr;
    int fd = zorq_fileat_openat_nowait_unmounted(dir, name.c_str(), O_RDWR | O_NONBLOCK);
    if (fd == -EACCES || fd == -EROFS || fd == -ETXTBSY || fd == -EPERM || fd == -EWOULDBLOCK)
      fd = zorq_fileat_openat_nowait_unmounted(dir, name.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd == -ELOOP || fd == -EMLINK) return kZorqFileatLastIsLink;
    if (fd < 0) return fd;
    int rc = fstat(fd, opened) != 0                                      ? -errno
             : !S_ISREG(opened->st_mode)                                 ? kZorqFileatNotRegular
             : opened->st_dev != st_dev || opened->st_ino != ino ? kZorqFileatNotSame
                                                                         : 0;
    if (rc != 0) {
      close(fd);
      return rc;
    }
    *io = build(fd, path, image);
    return *io ? 0 : -ENOMEM;
  }

 private:
  typedef NQIOPlugIn *(*Builder)(const char *, const char *, int32_t, int32_t, int, const char *);
  static void anchor() {}
  // The object over fd, which it owns from then on (closed when there is
  // none).
  NQIOPlugIn *build(int fd, const std::string &path, const std::string &image) const {
    if (!build_) return orlx_kit_fd(fd, path.c_str());
    NQIOPlugIn *o = build_(path.c_str(), image.empty() ? nullptr : image.c_str(), 0, 0, fd, nullptr);
    if (!o) close(fd);
    return o;
  }
  void *lib_ = nullptr;
  Builder build_ = nullptr;
};

// One file's object, the builder looked up for it alone.
inline int zorq_stub_file_object(const std::string &path, const std::string &image, NQIOPlugIn **io, struct stat *st) {
  return ZorqStubFileObjects().open(path, image, io, st);
}

#endif
