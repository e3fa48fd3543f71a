// The one logging entry of the system. Every line reaches GLib's log entry
// with the framework's form "[zd_am/<level>] | <message> | <src>:<line>:<func>";
// the text is formatted only when the level's bit is set in zorq_log_mask.
#ifndef ZORQ_LOG_H
#define ZORQ_LOG_H

#include <glib.h>

// Levels of the framework (bit (1 << level) of zorq_log_mask).
enum {
  ZORQ_LOG_CRIT = 2,
  ZORQ_LOG_ERR = 3,
  ZORQ_LOG_WARN = 4,
  ZORQ_LOG_NOTICE = 5,
  ZORQ_LOG_INFO = 6,
  ZORQ_LOG_DEBUG = 7,
};

extern "C" {
extern int zorq_log_mask;
}

namespace zorq_log_detail {
constexpr const char *base_name(const char *p) {
  const char *b = p;
  for (; *p; ++p)
    if (*p == '/') b = p + 1;
  return b;
}
// Length of the name without its extension: lines carry "zorq_prefix", not
// "zorq_prefix.cpp".
constexpr int stem_len(const char *b) {
  int n = 0, dot = -1;
  for (; b[n]; ++n)
    if (b[n] == '.') dot = n;
  return dot < 0 ? n : dot;
}
}  // namespace zorq_log_detail

inline bool zorq_log_enabled(int level) {
  return level >= 0 && level < 32 && (static_cast<unsigned>(zorq_log_mask) & (1u << level)) != 0;
}

// ZORQ_LOG_AS names the function explicitly (used where __func__ is not the
// name the line must carry).
#define ZORQ_LOG_AS(level, func, fmt, ...)                                              \
  do {                                                                                  \
    if (zorq_log_enabled(level)) {                                                      \
      constexpr const char *zorq_log_src_ = zorq_log_detail::base_name(__FILE__);       \
      g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zd_am/%d] | " fmt " | %.*s:%d:%s", (int)(level), \
            ##__VA_ARGS__, zorq_log_detail::stem_len(zorq_log_src_), zorq_log_src_,     \
            __LINE__, (func));                                                          \
    }                                                                                   \
  } while (0)

#define ZORQ_LOG(level, fmt, ...) ZORQ_LOG_AS(level, __func__, fmt, ##__VA_ARGS__)

#endif
