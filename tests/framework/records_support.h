// Shared by the record tests: a log capture, a failing allocator and a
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

// Collects every log line while alive, with the mask given.
class LogCapture {
 public:
  explicit LogCapture(int mask = 0xff) : old_mask_(zorq_log_mask) {
    zorq_log_mask = mask;
    old_ = g_log_set_default_handler(&LogCapture::Handler, this);
  }
  ~LogCapture() {
    g_log_set_default_handler(old_, nullptr);
    zorq_log_mask = old_mask_;
  }
  // The message part of every line ("[zd_am/<n>] | <message> | <src>").
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto &l : lines_) {
      size_t a = l.find(" | "), b = l.rfind(" | ");
      out.push_back(a == std::string::npos || b == a ? l : l.substr(a + 3, b - a - 3));
    }
    return out;
  }
  bool Has(const std::string &message) const {
    for (const auto &m : Messages())
      if (m == message) return true;
    return false;
  }
  bool HasContaining(const std::string &part) const {
    for (const auto &l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  const std::vector<std::string> &Lines() const { return lines_; }

 private:
  static void Handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer self) {
    static_cast<LogCapture *>(self)->lines_.push_back(message);
  }
  int old_mask_;
  GLogFunc old_;
  std::vector<std::string> lines_;
};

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
