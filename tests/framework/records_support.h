// Shared by the record tests: a failing allocator and a
// stand-in of the real-time file-access object whose free slot counts calls.
#ifndef RECORDS_SUPPORT_H
#define RECORDS_SUPPORT_H

#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "nqio_plugin.h"
#include "zorq_log.h"
#include "zorq_record_alloc.h"
#include "zorq_test_support.h"

// Lets the first `allow` record allocations succeed, then fails every one,
// until destroyed.
class FailingAlloc {
 public:
  explicit FailingAlloc(int allow) {
    left_ = allow;
    zorq_record_calloc = &FailingAlloc::Calloc;
  }
  ~FailingAlloc() { zorq_record_calloc = calloc; }

 private:
  static void *Calloc(size_t n, size_t size) { return left_-- > 0 ? calloc(n, size) : nullptr; }
  static inline int left_ = 0;
};

// The real-time variant of the engine's file-access object (96 bytes) with a
// free slot that counts its calls and releases the object.
struct FakeIoPlugin {
  static inline int frees = 0;
  static void Free(NQIOPlugIn *io) {
    ++frees;
    free(io);
  }
  static NQIOPlugIn *Make() {
    auto *io = static_cast<NQIOPlugIn *>(calloc(1, sizeof(NQIOPlugIn)));
    io->size = NQIO_PLUGIN_SIZE_WORD;
    io->free = &FakeIoPlugin::Free;
    return io;
  }
};

inline char *Dup(const char *s) { return s ? strdup(s) : nullptr; }

#endif
