// Helpers of the event tests: log capture, a temporary working directory,
// waiting on a condition, and an in-process module that counts.
#ifndef EVENT_TEST_UTIL_H
#define EVENT_TEST_UTIL_H

#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zorq_event.h"
#include "zorq_log.h"
#include "zorq_module.h"
#include "zorq_time.h"

class LogCapture {
 public:
  LogCapture() {
    saved_mask_ = zorq_log_mask;
    zorq_log_mask = 0xff;
    Current() = this;
    id_ = g_log_set_handler(nullptr, G_LOG_LEVEL_MASK, Handler, nullptr);
  }
  ~LogCapture() {
    g_log_remove_handler(nullptr, id_);
    Current() = nullptr;
    zorq_log_mask = saved_mask_;
  }
  bool Has(const std::string &text) {
    std::lock_guard<std::mutex> l(mutex_);
    for (auto &line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  size_t Count(const std::string &text) {
    std::lock_guard<std::mutex> l(mutex_);
    size_t n = 0;
    for (auto &line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mutex_);
    lines_.clear();
  }

 private:
  static LogCapture *&Current() {
    static LogCapture *c = nullptr;
    return c;
  }
  static void Handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
    LogCapture *c = Current();
    if (!c) return;
    std::lock_guard<std::mutex> l(c->mutex_);
    c->lines_.push_back(message);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
  guint id_ = 0;
  int saved_mask_ = 0;
};

// A fresh directory made the working directory for the test's life.
class TempCwd {
 public:
  TempCwd() {
    char tmpl[] = "/tmp/zd_event_XXXXXX";
    dir_ = mkdtemp(tmpl);
    char buf[4096];
    old_ = getcwd(buf, sizeof(buf));
    if (chdir(dir_.c_str()) != 0) abort();
  }
  ~TempCwd() {
    if (chdir(old_.c_str()) != 0) abort();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

 private:
  std::string dir_, old_;
};

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for a condition that the code under test brings about; the cap only
// keeps a broken build from hanging.
inline bool WaitUntil(const std::function<bool()> &cond) {
  for (int i = 0; i < 60000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

inline int32_t Inflight() {
  _zorq_ctx *ctx = get_zorq_ctx();
  pthread_mutex_lock(&ctx->ctx_mutex);
  int32_t n = ctx->inflight;
  pthread_mutex_unlock(&ctx->ctx_mutex);
  return n;
}

#endif
