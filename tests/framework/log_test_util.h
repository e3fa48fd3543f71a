// Temporary directories, whole-file reads and captured log lines for the
// log, cipher and feature tests.
#ifndef LOG_TEST_UTIL_H
#define LOG_TEST_UTIL_H

#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Owns a unique directory under /tmp and removes it with its contents on destruction. A copy would
// share the path, and the first of the two to go would delete the directory under the other.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/zd_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string &path, const std::string &data, mode_t mode = 0644) {
  {
    // The inner block closes the stream, so the data is written out before the mode changes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  // Sets the exact mode, which creation alone would leave to the umask.
  chmod(path.c_str(), mode);
}

inline bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Collects every line that reaches GLib's default handler.
struct LogCapture {
  std::vector<std::string> lines;
  GLogFunc old_fn;
  gpointer old_data = NULL;
  static void handler(const gchar *, GLogLevelFlags, const gchar *text, gpointer self) {
    static_cast<LogCapture *>(self)->lines.push_back(text ? text : "");
  }
  // GLib holds this object's address until the destructor runs, so the object must stay where it
  // was built.
  LogCapture() { old_fn = g_log_set_default_handler(handler, this); }
  ~LogCapture() { g_log_set_default_handler(old_fn, old_data); }
  bool has(const std::string &part) const {
    for (const auto &l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

#endif
