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

#include <stdio.h>
#include <sys/time.h>

extern "C" {
extern int zorq_log_mask;

// Settings the daemon's options change before zorq_log_init.
extern int zorq_log_queue_size;       // most messages held in the queue (10000)
extern int zorq_log_file_count;       // files of one rotation chain, current one included (5)
extern int zorq_log_file_MB;          // size at which a file is rotated (10)
extern volatile int zorq_log_stop;    // 0 while the log thread runs
extern char *zorq_log_path;           // log directory, malloc'd; "." when unset at init
extern char *zorq_watchdog_log_path;  // the monitor's log file

extern const char *ZORQ_LOG_DOM0;         // "DOM0"
extern const char *zorq_log_prinames[8];  // "DEBUG" ... "EMERG"

// Diagnostic counters, changed only by compare-and-swap.
extern volatile int g_log_new_count;     // messages created; source of sequence numbers
extern volatile int g_log_delete_count;  // messages freed
extern volatile int g_log_error_count;   // message creations that failed
extern volatile int q_drop_len;          // messages dropped at a full queue

// One queued message.
typedef struct _zorq_log_message {
  int level;            // GLib level flags of the call
  struct timeval time;  // creation time
  char *uuid;           // creating thread's tag, or NULL
  char *domain;         // GLib log domain, or NULL
  char *text;           // message text, or NULL
  unsigned pid;
  unsigned tid;
  int sequence;
} zorq_log_message;

// One open log file: the main log (uuid NULL) or a guest's copy.
typedef struct _zorq_log_info {
  char *uuid;
  char *name;  // base name; the file is "<zorq_log_path>/<name>.log"
  int rotation_count;
  int file_count;
  int size_MB;
  FILE *file;
} zorq_log_info;

void zorq_log_key_init(void);
void zorq_log_init(void);
// Stops the log thread after it has written everything queued.
void zorq_log_fini(void);
// Waits at most timeout_ms until every line logged before the call is in
// the log file, for a last line before an exit that skips the stop above.
// 1 when written; 0 when the time ran out or the log thread ended first.
int zorq_log_sync(int timeout_ms);
void zorq_log_set_uuid(const char *uuid);
// The thread's tag when it holds only letters, digits and "-", else NULL.
const char *zorq_log_get_uuid(void);

void zorq_log_handler(const gchar *domain, GLogLevelFlags level, const gchar *text, gpointer user_data);
// Direct write of one line to file (may be NULL) and to standard output.
FILE *zorq_log_log(FILE *file, const char *fmt, ...) G_GNUC_PRINTF(2, 3);

zorq_log_message *zorq_log_message_new(const char *domain, int level, const char *text);
void zorq_log_message_delete(zorq_log_message *message);
void zorq_log_format_log(FILE *file, const zorq_log_message *message, int to_stdout, FILE *second);

zorq_log_info *zorq_log_info_new(const char *name, const char *uuid);
void zorq_log_info_delete(zorq_log_info *info);
int zorq_log_open(zorq_log_info *info);
void zorq_log_close(zorq_log_info *info);
void zorq_log_rotate(zorq_log_info *info);
// Reloads the guest list ("<process>-guest.ini" of the working directory)
// when its modification time changed; lines go to file.
void zorq_log_monitor(FILE *file);
// Guest id -> zorq_log_info, owned by the table.
GHashTable *zorq_log_guest_table_new(void);
void zorq_log_handle_message(zorq_log_info *info, GHashTable *table, const zorq_log_message *message);
gpointer zorq_log_mainloop(gpointer unused);
unsigned get_thread_ID(void);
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
  // Tests and a configuration change set the mask while pool threads log.
  return level >= 0 && level < 32 &&
         (static_cast<unsigned>(__atomic_load_n(&zorq_log_mask, __ATOMIC_RELAXED)) & (1u << level)) != 0;
}

// ZORQ_LOG_AS names the function explicitly (used where __func__ is not the
// name the line must carry).
#define ZORQ_LOG_AS(level, func, fmt, ...)                                                               \
  do {                                                                                                   \
    if (zorq_log_enabled(level)) {                                                                       \
      constexpr const char *zorq_log_src_ = zorq_log_detail::base_name(__FILE__);                        \
      g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zd_am/%d] | " fmt " | %.*s:%d:%s", (int)(level), ##__VA_ARGS__, \
            zorq_log_detail::stem_len(zorq_log_src_), zorq_log_src_, __LINE__, (func));                  \
    }                                                                                                    \
  } while (0)

#define ZORQ_LOG(level, fmt, ...) ZORQ_LOG_AS(level, __func__, fmt, ##__VA_ARGS__)

#endif
