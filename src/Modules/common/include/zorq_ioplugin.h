// The scan engine's file-access object over an open file: the real-time
// variant (twelve slots, replace and delete included) and the smaller
// metadata variant (eight slots, read-only use).
#ifndef ZORQ_IOPLUGIN_H
#define ZORQ_IOPLUGIN_H

#include <stdint.h>

#include "nqio_plugin.h"

// The engine's time record filled by get attributes.
struct FILETIMEDATA {
  uint32_t size;   // at least 32
  uint32_t flags;  // 7 when the three times are valid
  int64_t creation_time;
  int64_t access_time;
  int64_t write_time;
};
static_assert(sizeof(FILETIMEDATA) == 32, "time record is 32 bytes");

enum {
  ZORQ_IOPLUGIN_ATTR_STAT = 0x1000,  // 104-byte status block
  ZORQ_IOPLUGIN_ATTR_TIMES = 1,      // 72-byte times block
  ZORQ_IOPLUGIN_ATTR_UNSUPPORTED = 8,
};

// A new real-time object over path, or none (logged). descriptor -1 opens
// the file the path names through root's links only (zorq_fileat), a
// regular file, read-only, never waiting on a FIFO; a path that needs any
// other link is refused with "open(<path>) refused: <why>". Another
// descriptor passes to the object unchecked. The texts are copied. The
// object is freed through its free slot.
// Replace and delete change the file only inside its directory reached by
// the same walk, and only while the name there is the open file (its
// device and inode); anything else is refused with a line (-1 for a
// delete, -95 for a replace), -2 only for a file with no name left.
// The real-time module exports the builder under its plain name.
extern "C" __attribute__((visibility("default"))) NQIOPlugIn *CreateAmscanIOPlugin(const char *path, const char *text1,
                                                                                   int32_t number1, int32_t number2,
                                                                                   int descriptor, const char *text2);
void FreeAmscanIOPlugin(NQIOPlugIn *object);

// The metadata object over the file path names, opened as the real-time
// builder opens it: passed to the caller, who frees it with
// FreeMetaInvIOPlugin. None when path is not a readable regular file or
// needs a link the walk does not follow.
NQIOPlugIn *CreateMetaInvIOPlugin(const char *path);
void FreeMetaInvIOPlugin(NQIOPlugIn *object);

// The current name of an open descriptor, read from its /proc link; empty
// when it cannot be read or the file was deleted.
bool zorq_ioplugin_fd_name(int fd, char *out, size_t size);

#endif
