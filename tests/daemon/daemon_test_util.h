/*
 * Captures GLib's default log output for a test: the static handler appends each message to the
 * one registered instance, under a mutex, until the destructor restores the previous handler, so
 * two captures must not overlap.
 */
#ifndef DAEMON_TEST_UTIL_H
#define DAEMON_TEST_UTIL_H

#include <glib.h>

#include <mutex>
#include <string>

// Collects every GLib log line of the process while it lives.
class LogCapture {
 public:
  LogCapture() {
    // Registered before the handler goes in, so the first message already finds its target.
    Instance() = this;
    previous_ = g_log_set_default_handler(&LogCapture::Handler, nullptr);
  }
  ~LogCapture() {
    g_log_set_default_handler(previous_, nullptr);
    Instance() = nullptr;
  }
  std::string Text() {
    std::lock_guard<std::mutex> l(mutex_);
    return text_;
  }
  bool Has(const std::string &s) { return Text().find(s) != std::string::npos; }

 private:
  static LogCapture *&Instance() {
    static LogCapture *instance = nullptr;
    return instance;
  }
  static void Handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
    LogCapture *c = Instance();
    if (!c || !message) return;
    std::lock_guard<std::mutex> l(c->mutex_);
    c->text_ += message;
    c->text_ += "\n";
  }
  GLogFunc previous_;
  std::mutex mutex_;
  std::string text_;
};

#endif
