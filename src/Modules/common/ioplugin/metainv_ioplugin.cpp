// The metadata variant of the engine's file-access object: read-only, over
// one descriptor, 72 bytes (no slots after get attributes).
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zorq_fileat.h"
#include "zorq_fileat_lease.h"
#include "zorq_ioplugin.h"
#include "zorq_log.h"

namespace {

long fd_of(void *handle) { return reinterpret_cast<intptr_t>(handle); }

int io_get_size(void *handle, uint32_t *size) {
  struct stat st;
  int rc = fstat(static_cast<int>(fd_of(handle)), &st);
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "fstat(%ld) = %d", fd_of(handle), rc);
    return -1;
  }
  // The slot carries 32 bits: a larger size is a failure, not its low half.
  if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) return -1;
  if (size) *size = static_cast<uint32_t>(st.st_size);
  return 0;
}

int io_seek(void *handle, long offset, uint32_t *position, int whence) {
  off_t rc = lseek(static_cast<int>(fd_of(handle)), offset, whence);
  // A position past 32 bits cannot be handed back whole.
  if (rc < 0 || static_cast<uint64_t>(rc) > UINT32_MAX) {
    ZORQ_LOG(ZORQ_LOG_ERR, "lseek() = %d", static_cast<int>(rc));
    return -1;
  }
  if (position) *position = static_cast<uint32_t>(rc);
  return 0;
}

int io_read(void *handle, void *buffer, uint32_t length, uint32_t *count) {
  // The descriptor is non-blocking as opened: a file under a mandatory
  // lock is waited for, as a lease is.
  ssize_t rc = zorq_fileat_read_waiting(static_cast<int>(fd_of(handle)), buffer, length);
  if (rc < 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "read() = %d", static_cast<int>(rc));
    return -1;
  }
  if (count) *count = static_cast<uint32_t>(rc);
  return 0;
}

int io_write(void *handle, const void *data, uint32_t length, uint32_t *count) {
  ssize_t rc = write(static_cast<int>(fd_of(handle)), data, length);
  if (rc < 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "write() = %d", static_cast<int>(rc));
    return -1;
  }
  if (count) *count = static_cast<uint32_t>(rc);
  return 0;
}

// This object only reads: a change asked of it is refused, never reported
// done.
int io_set_size(void *handle, uint32_t) {
  ZORQ_LOG(ZORQ_LOG_NOTICE, "set size refused: the metadata file-access object (%ld) is read-only", fd_of(handle));
  return -1;
}
int io_replace(void *handle, void *) {
  ZORQ_LOG(ZORQ_LOG_NOTICE, "replace refused: the metadata file-access object (%ld) is read-only", fd_of(handle));
  return -1;
}
int io_get_attr(void *, int, FILETIMEDATA *) { return 0; }

}  // namespace

NQIOPlugIn *CreateMetaInvIOPlugin(const char *path) {
  if (!path) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Invalid parameter");
    return nullptr;
  }
  // Through root's links only, never waiting on a FIFO, a regular file only
  // (a device cannot feed the digests without end).
  int fd = -1;
  int rc = zorq_fileat_open_file(path, O_RDONLY, &fd);
  if (rc == kZorqFileatNotRegular) {
    ZORQ_LOG(ZORQ_LOG_ERR, "%s is not a regular file, skip", path);
    return nullptr;
  }
  if (zorq_fileat_refused(rc)) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "open(%s) refused: %s", path, zorq_fileat_why(rc));
    return nullptr;
  }
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "open(%s) failed", path);
    return nullptr;
  }
  // Only the first 72 bytes of the layout exist in this variant.
  auto *io = static_cast<NQIOPlugIn *>(calloc(1, NQIO_PLUGIN_SIZE_WORD));
  if (!io) {
    close(fd);
    return nullptr;
  }
  io->size = NQIO_PLUGIN_SIZE_WORD;
  io->handle = reinterpret_cast<void *>(static_cast<intptr_t>(fd));
  io->get_size = io_get_size;
  io->seek = io_seek;
  io->read = io_read;
  io->write = io_write;
  io->set_size = io_set_size;
  io->replace = io_replace;
  io->get_attr = io_get_attr;
  return io;
}

void FreeMetaInvIOPlugin(NQIOPlugIn *object) {
  if (!object) return;
  long fd = fd_of(object->handle);
  if (fd >= 0) close(static_cast<int>(fd));
  free(object);
}
