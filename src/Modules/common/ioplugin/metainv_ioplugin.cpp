// The metadata file-access object: read access for hashing and typing.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zorq_ioplugin.h"
#include "zorq_log.h"

namespace {

long fd_of(void *handle) { return reinterpret_cast<intptr_t>(handle); }

int meta_getsize(void *handle, uint32_t *size) {
  struct stat st;
  int rc = fstat(static_cast<int>(fd_of(handle)), &st);
  if (rc != 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    ZORQ_LOG(ZORQ_LOG_ERR, "fstat(%ld) = %d", fd_of(handle), rc);
    return -1;
  }
  if (size) *size = static_cast<uint32_t>(st.st_size);
  return 0;
}

int meta_seek(void *handle, long offset, uint32_t *position, int whence) {
  off_t rc = lseek(static_cast<int>(fd_of(handle)), offset, whence);
  if (rc < 0 || static_cast<uint64_t>(rc) > UINT32_MAX) {
    ZORQ_LOG(ZORQ_LOG_ERR, "lseek() = %d", static_cast<int>(rc));
    return -1;
  }
  if (position) *position = static_cast<uint32_t>(rc);
  return 0;
}

int meta_read(void *handle, void *buffer, uint32_t length, uint32_t *count) {
  ssize_t rc = read(static_cast<int>(fd_of(handle)), buffer, length);
  if (rc < 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "read() = %d", static_cast<int>(rc));
    return -1;
  }
  if (count) *count = static_cast<uint32_t>(rc);
  return 0;
}

int meta_write(void *handle, const void *data, uint32_t length, uint32_t *count) {
  ssize_t rc = write(static_cast<int>(fd_of(handle)), data, length);
  if (rc < 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "write() = %d", static_cast<int>(rc));
    return -1;
  }
  if (count) *count = static_cast<uint32_t>(rc);
  return 0;
}

int meta_setsize(void *, uint32_t) { return 0; }
int meta_replace(void *, void *) { return 0; }
int meta_getattr(void *, int, FILETIMEDATA *) { return 0; }

}  // namespace

NQIOPlugIn *CreateMetaInvIOPlugin(const char *path) {
  if (!path) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Invalid parameter");
    return nullptr;
  }
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "open(%s) failed", path);
    return nullptr;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  // Only the first 72 bytes are the metadata variant's; the rest stays zero.
  auto *o = static_cast<NQIOPlugIn *>(calloc(1, sizeof(NQIOPlugIn)));
  if (!o) {
    close(fd);
    return nullptr;
  }
  o->size = NQIO_PLUGIN_SIZE_WORD;
  o->handle = reinterpret_cast<void *>(static_cast<intptr_t>(fd));
  o->get_size = meta_getsize;
  o->seek = meta_seek;
  o->read = meta_read;
  o->write = meta_write;
  o->set_size = meta_setsize;
  o->replace = meta_replace;
  o->get_attr = meta_getattr;
  return o;
}

void FreeMetaInvIOPlugin(NQIOPlugIn *object) {
  if (!object) return;
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(object->handle));
  if (fd >= 0) close(fd);
  free(object);
}
