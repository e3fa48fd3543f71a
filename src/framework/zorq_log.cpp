// The asynchronous log: GLib's default handler copies each line into a
// message and queues it; one log thread writes the queue in batches into the
// process's log file, rotates it by size and copies the lines of listed
// guests into their own files.
#include "zorq_file.h"
#include "zorq_log.h"
#include "zorq_log_testing.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "zorq_prefix.h"

extern "C" {
int zorq_log_mask = 0x1f;
int zorq_log_queue_size = 10000;
int zorq_log_file_count = 5;
int zorq_log_file_MB = 10;
volatile int zorq_log_stop = 1;
char *zorq_log_path = NULL;
char *zorq_watchdog_log_path = NULL;
long zorq_log_size_unit = 1048576;

const char *ZORQ_LOG_DOM0 = "DOM0";
const char *zorq_log_prinames[8] = {"DEBUG", "INFO", "NOTICE", "WARNING", "ERR", "CRIT", "ALERT", "EMERG"};

volatile int g_log_new_count = 0;
volatile int g_log_delete_count = 0;
volatile int g_log_error_count = 0;
volatile int q_drop_len = 0;
}

// The log's own lines carry level 5 in their text and go through the direct
// write, never through the queue.
#define ZORQ_LOG_SELF(file, fmt, ...) \
  zorq_log_log((file), "[zd_am/5] | " fmt " | %s:%d:%s", ##__VA_ARGS__, "zorq_log", __LINE__, __func__)

// GLib's queue locks are invisible to the thread sanitizer: tell it that a
// message pushed by one thread is handed to the one that pops it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define ZORQ_HANDOFF_PUSH(p) __tsan_release(p)
#define ZORQ_HANDOFF_POP(p) __tsan_acquire(p)
#else
#define ZORQ_HANDOFF_PUSH(p) ((void)(p))
#define ZORQ_HANDOFF_POP(p) ((void)(p))
#endif

namespace {

const size_t kTagLen = 48;
const size_t kTextLen = 2048;

GAsyncQueue *log_queue = NULL;
GThread *log_thread = NULL;  // atomic
std::atomic<unsigned> log_thread_tid{0};
zorq_log_info *log_main_info = NULL;  // the log thread's own
char log_wake_token;  // queued by fini to end a timed pop at once

pthread_key_t tag_key;
pthread_once_t tag_once = PTHREAD_ONCE_INIT;

std::mutex hold_mu;
std::condition_variable hold_cond;
int hold_req = 0, hold_parked = 0, thread_alive = 0;

// Guest list, touched by the log thread only.
char *uuid_contents = NULL;
char **uuid_filter = NULL;
bool uuid_loaded = false;
struct timespec uuid_mtime = {0, 0};

// Counters wrap from INT_MAX to 1, never through 0 or negative values.
int counter_next(volatile int *p) {
  int old, nv;
  old = __atomic_load_n(p, __ATOMIC_RELAXED);
  do {
    nv = (old >= INT_MAX || old < 0) ? 1 : old + 1;
  } while (!__atomic_compare_exchange_n(p, &old, nv, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  return nv;
}

int counter_get(volatile int *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

// Never destroyed: the log thread may still write while the process exits.
const std::string &process_name() {
  static const std::string *name = new std::string(ZORQPrefix::GetInstance()->GetProcessName());
  return *name;
}

const char *log_dir() { return zorq_log_path ? zorq_log_path : "."; }

std::string log_file_path(const char *name, int index) {
  char *p = index > 0 ? g_strdup_printf("%s/%s-%02d.log", log_dir(), name, index)
                      : g_strdup_printf("%s/%s.log", log_dir(), name);
  std::string s(p);
  g_free(p);
  return s;
}

void make_tag_key() { pthread_key_create(&tag_key, free); }

void drop_guest_list() {
  free(uuid_contents);
  uuid_contents = NULL;
  g_strfreev(uuid_filter);
  uuid_filter = NULL;
  uuid_loaded = false;
}

bool in_guest_list(const char *uuid) {
  if (!uuid_filter) return false;
  for (char **l = uuid_filter; *l; ++l)
    if (strcmp(*l, uuid) == 0) return true;
  return false;
}

void park_if_held() {
  std::unique_lock<std::mutex> lock(hold_mu);
  if (hold_req) {
    // The wake-up of the hold request must not take a place in the queue.
    while (g_async_queue_remove(log_queue, &log_wake_token)) {
    }
    hold_parked = 1;
    hold_cond.notify_all();
    while (hold_req) hold_cond.wait(lock);
    hold_parked = 0;
    hold_cond.notify_all();
  }
}

void flush_guest(gpointer, gpointer value, gpointer) {
  zorq_log_info *info = static_cast<zorq_log_info *>(value);
  if (info->file) fflush(info->file);
}

}  // namespace

extern "C" {

unsigned get_thread_ID(void) {
  static thread_local unsigned tid = 0;
  static thread_local pid_t owner = 0;  // a forked child must not keep its parent's id
  if (!tid || owner != getpid()) {
    owner = getpid();
#ifdef SYS_gettid
    tid = static_cast<unsigned>(syscall(SYS_gettid));
#else
    tid = static_cast<unsigned>(pthread_self());
#endif
  }
  return tid;
}

void zorq_log_key_init(void) { pthread_once(&tag_once, make_tag_key); }

void zorq_log_set_uuid(const char *uuid) {
  zorq_log_key_init();
  char *buf = static_cast<char *>(pthread_getspecific(tag_key));
  if (!buf) {
    buf = static_cast<char *>(calloc(1, kTagLen));
    if (!buf) return;
    int rc = pthread_setspecific(tag_key, buf);
    if (rc != 0) {
      ZORQ_LOG(ZORQ_LOG_CRIT, "pthread_setspecific(): %s", strerror(rc));
      free(buf);
      return;
    }
  }
  if (!uuid) uuid = "";
  if (buf[0] && strcmp(buf, uuid) != 0) ZORQ_LOG(ZORQ_LOG_NOTICE, "thread uuid change '%s' -> '%s'", buf, uuid);
  g_strlcpy(buf, uuid, kTagLen);
}

const char *zorq_log_get_uuid(void) {
  zorq_log_key_init();
  const char *buf = static_cast<const char *>(pthread_getspecific(tag_key));
  if (!buf) return NULL;
  for (const char *p = buf; *p; ++p)
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '-') return NULL;
  return buf;
}

zorq_log_message *zorq_log_message_new(const char *domain, int level, const char *text) {
  zorq_log_message *m = static_cast<zorq_log_message *>(calloc(1, sizeof(zorq_log_message)));
  if (!m) {
    counter_next(&g_log_error_count);
    return NULL;
  }
  m->level = level;
  gettimeofday(&m->time, NULL);
  const char *tag = zorq_log_get_uuid();
  bool failed = false;
  if (tag && !(m->uuid = strndup(tag, kTagLen))) failed = true;
  if (domain && !(m->domain = strndup(domain, kTagLen))) failed = true;
  if (text && !(m->text = strndup(text, kTextLen))) failed = true;
  if (failed) {
    free(m->uuid);
    free(m->domain);
    free(m->text);
    free(m);
    counter_next(&g_log_error_count);
    return NULL;
  }
  m->pid = static_cast<unsigned>(getpid());
  m->tid = get_thread_ID();
  m->sequence = counter_next(&g_log_new_count);
  return m;
}

void zorq_log_message_delete(zorq_log_message *m) {
  if (!m) return;
  free(m->uuid);
  free(m->domain);
  free(m->text);
  free(m);
  counter_next(&g_log_delete_count);
}

void zorq_log_format_log(FILE *file, const zorq_log_message *m, int to_stdout, FILE *second) {
  if (!m) return;
  // Lines come in bursts within one second: the date is made once per second.
  static thread_local time_t stamp_sec = -1;
  static thread_local char stamp[64];
  time_t t = m->time.tv_sec;
  if (t != stamp_sec) {
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(stamp, sizeof stamp, "%F %R:%S", &tm);
    stamp_sec = t;
  }
  // Text, tag and domain are bounded, so the line always fits.
  char line[kTextLen + 2 * kTagLen + 256];
  int n = snprintf(line, sizeof line - 1, "%s.%06ld: %s | %X:%X:%d:%s:%s", stamp, static_cast<long>(m->time.tv_usec),
                   m->text ? m->text : "", m->pid, m->tid, m->sequence, m->uuid ? m->uuid : "",
                   m->domain ? m->domain : "");
  if (n < 0) return;
  if (static_cast<size_t>(n) > sizeof line - 2) n = sizeof line - 2;
  for (int i = 0; i < n; ++i)
    if (line[i] == '\r' || line[i] == '\n') line[i] = ' ';
  line[n++] = '\n';
  if (file) fwrite(line, 1, n, file);
  if (to_stdout) fwrite(line, 1, n, stdout);
  if (second) fwrite(line, 1, n, second);
}

FILE *zorq_log_log(FILE *file, const char *fmt, ...) {
  char text[kTextLen + 1];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  zorq_log_message *m = zorq_log_message_new("log", 5, text);
  if (!m) return file;
  zorq_log_format_log(file, m, 1, NULL);
  zorq_log_message_delete(m);
  return file;
}

int zorq_log_open(zorq_log_info *info) {
  if (!info || !info->name) return -1;
  std::string path = log_file_path(info->name, 0);
  info->file = zorq_fopen_for_write(path.c_str(), "a");
  if (!info->file) {
    fprintf(stderr, ">> ERROR fopen %s failed.\n", path.c_str());
    return -1;
  }
  fprintf(stderr, "fopen %s ok.\n", path.c_str());
  return 0;
}

void zorq_log_close(zorq_log_info *info) {
  if (info && info->file) {
    fclose(info->file);
    info->file = NULL;
  }
}

zorq_log_info *zorq_log_info_new(const char *name, const char *uuid) {
  if (!name) return NULL;
  zorq_log_info *info = static_cast<zorq_log_info *>(calloc(1, sizeof(zorq_log_info)));
  if (!info) return NULL;
  info->name = strdup(name);
  info->uuid = uuid ? strdup(uuid) : NULL;
  if (!info->name || (uuid && !info->uuid)) {
    free(info->name);
    free(info->uuid);
    free(info);
    return NULL;
  }
  info->file_count = zorq_log_file_count;
  info->size_MB = zorq_log_file_MB;
  zorq_log_open(info);
  return info;
}

void zorq_log_info_delete(zorq_log_info *info) {
  if (!info) return;
  zorq_log_close(info);
  free(info->name);
  free(info->uuid);
  free(info);
}

void zorq_log_rotate(zorq_log_info *info) {
  if (!info) return;
  const char *n = info->name;
  if (!info->file) {
    fprintf(stderr, ">> ERROR Check log rotate %s %d/%d drop:%d\n", n, info->rotation_count, info->file_count,
            counter_get(&q_drop_len));
    return;
  }
  ZORQ_LOG_SELF(info->file, "Check log rotate %s %d/%d drop:%d %d/%d/%d", n, info->rotation_count,
                info->file_count, counter_get(&q_drop_len), counter_get(&g_log_new_count),
                counter_get(&g_log_delete_count), counter_get(&g_log_error_count));
  std::string path = log_file_path(n, 0);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    ZORQ_LOG_SELF(info->file, "zorq_log_rotate() - stat %s", path.c_str());
    return;
  }
  if (st.st_size < static_cast<off_t>(info->size_MB) * zorq_log_size_unit) return;
  if (info->file_count < 2) {
    ZORQ_LOG_SELF(info->file, "Disable log rotate because log count = %d", zorq_log_file_count);
    return;
  }
  if (info->rotation_count + 1 < info->file_count - 1)
    info->rotation_count++;
  else
    info->rotation_count = info->file_count - 1;
  for (int i = info->file_count - 1; i >= 1; --i) {
    std::string src = log_file_path(n, i - 1), dst = log_file_path(n, i);
    if (access(src.c_str(), F_OK) != 0) {
      int e = errno;
      ZORQ_LOG_SELF(info->file, "acceess file %s failed (%d) %s", src.c_str(), e, strerror(e));
      continue;
    }
    if (access(dst.c_str(), F_OK) == 0 && unlink(dst.c_str()) != 0) {
      int e = errno;
      ZORQ_LOG_SELF(info->file, "delete file %s failed (%d) %s", dst.c_str(), e, strerror(e));
      continue;
    }
    if (rename(src.c_str(), dst.c_str()) == 0) {
      ZORQ_LOG_SELF(info->file, "mv %s -> %s success", src.c_str(), dst.c_str());
    } else {
      int e = errno;
      ZORQ_LOG_SELF(info->file, "mv %s -> %s failed (%d) %s", src.c_str(), dst.c_str(), e, strerror(e));
    }
  }
  FILE *old = info->file;
  info->file = NULL;
  if (zorq_log_open(info) != 0)
    info->file = old;  // keep writing into the rotated file rather than lose lines
  else
    fclose(old);
}

void zorq_log_monitor(FILE *file) {
  if (!file) return;
  std::string path = process_name() + "-guest.ini";
  const char *p = path.c_str();
  struct stat st;
  if (stat(p, &st) != 0) {
    if (uuid_loaded) {
      int old = static_cast<int>(uuid_mtime.tv_sec);
      drop_guest_list();
      uuid_mtime.tv_sec = 0;
      uuid_mtime.tv_nsec = 0;
      ZORQ_LOG_SELF(file, ">> LOG: %s modifytime changed! %d -> %d done", p, old, 0);
    }
    return;
  }
  if (st.st_mtim.tv_sec == uuid_mtime.tv_sec && st.st_mtim.tv_nsec == uuid_mtime.tv_nsec) return;
  int old = static_cast<int>(uuid_mtime.tv_sec), now = static_cast<int>(st.st_mtim.tv_sec);
  ZORQ_LOG_SELF(file, ">> LOG: %s modifytime changed! %d -> %d", p, old, now);
  // Never through a link, never waiting on a FIFO.
  int fd = zorq_open_for_read(p, nullptr);
  if (fd < 0) {
    drop_guest_list();
    uuid_mtime = st.st_mtim;
    return;
  }
  size_t size = static_cast<size_t>(st.st_size);
  char *text = static_cast<char *>(malloc(size + 1));
  size_t got = 0;
  if (text && size > 0) {
    ssize_t n = read(fd, text, size);
    got = n > 0 ? static_cast<size_t>(n) : 0;
  }
  close(fd);
  // A read that does not deliver the whole file, an empty one included,
  // keeps the old list and time: the next second tries again.
  if (!text || size == 0 || got != size) {
    ZORQ_LOG_SELF(file, ">> LOG: fread(%s) error %d", p, static_cast<int>(got));
    free(text);
    return;
  }
  text[size] = '\0';
  ZORQ_LOG_SELF(file, ">> LOG: %s", text);
  drop_guest_list();
  uuid_contents = text;
  uuid_filter = g_strsplit(text, "\n", -1);
  uuid_loaded = true;
  uuid_mtime = st.st_mtim;
  ZORQ_LOG_SELF(file, ">> LOG: %s modifytime changed! %d -> %d done", p, old, now);
}

GHashTable *zorq_log_guest_table_new(void) {
  // The key is the record's own copy of the id, freed with the record.
  return g_hash_table_new_full(g_str_hash, g_str_equal, NULL,
                               reinterpret_cast<GDestroyNotify>(zorq_log_info_delete));
}

void zorq_log_handle_message(zorq_log_info *info, GHashTable *table, const zorq_log_message *m) {
  static int written = 0;  // log thread only
  FILE *main_file = info ? info->file : NULL;
  zorq_log_info *guest = NULL;
  const char *uuid = m->uuid;
  if (uuid && !isalnum(static_cast<unsigned char>(uuid[0]))) {
    ZORQ_LOG_SELF(main_file, ">> BUG below message should be fixed: (%s) ", uuid);
  } else if (uuid && table && in_guest_list(uuid)) {
    guest = static_cast<zorq_log_info *>(g_hash_table_lookup(table, uuid));
    if (!guest) {
      std::string name = process_name() + "-guest-" + uuid;
      guest = zorq_log_info_new(name.c_str(), uuid);
      if (guest && !guest->file) {
        zorq_log_info_delete(guest);  // tried again with the next message
        guest = NULL;
      }
      if (guest) {
        g_hash_table_insert(table, guest->uuid, guest);
        ZORQ_LOG_SELF(main_file, ">>create log for %s", uuid);
      } else {
        ZORQ_LOG_SELF(main_file, ">>ERROR zorq_log_info_new..., use am_log instead!");
      }
    }
  }
  written = (written >= INT_MAX || written < 0) ? 1 : written + 1;
  zorq_log_format_log(main_file, m, 1, guest ? guest->file : NULL);
  if (written % 1000 == 1) {
    if (guest) zorq_log_rotate(guest);
    zorq_log_rotate(info);
  }
}

gpointer zorq_log_mainloop(gpointer) {
  log_thread_tid.store(get_thread_ID());
  zorq_log_info *main_info = zorq_log_info_new(process_name().c_str(), NULL);
  GHashTable *table = zorq_log_guest_table_new();
  fprintf(stderr, "--> %s()\n", __func__);
  if (main_info && table) {
    log_main_info = main_info;
    std::vector<gpointer> batch;
    gint64 last_check = 0;
    int remaining = 0;
    for (;;) {
      // Measured again once stopping: what was queued before the stop
      // request is written, even when the thread had not yet begun.
      if (__atomic_load_n(&zorq_log_stop, __ATOMIC_ACQUIRE) == 1 &&
          (remaining = g_async_queue_length(log_queue)) <= 0)
        break;
      park_if_held();
      gint64 now = g_get_real_time() / G_USEC_PER_SEC;
      if (now > last_check) {
        zorq_log_monitor(main_info->file);
        last_check = now;
      }
      gpointer first = g_async_queue_timeout_pop(log_queue, G_USEC_PER_SEC);
      if (!first) continue;
      batch.clear();
      batch.push_back(first);
      int more = g_async_queue_length(log_queue);
      if (more > 0) {
        g_async_queue_lock(log_queue);
        for (int i = 0; i < more; ++i) {
          gpointer p = g_async_queue_try_pop_unlocked(log_queue);
          if (!p) break;
          batch.push_back(p);
        }
        g_async_queue_unlock(log_queue);
      }
      remaining = g_async_queue_length(log_queue);
      if (more + remaining >= zorq_log_queue_size / 2)
        ZORQ_LOG_SELF(main_info->file, ">>log queue = %d/%d/%d drop:%d %d/%d", more, remaining, zorq_log_queue_size,
                      counter_get(&q_drop_len), counter_get(&g_log_new_count),
                      counter_get(&g_log_delete_count));
      for (gpointer p : batch) {
        if (p == &log_wake_token) continue;
        ZORQ_HANDOFF_POP(p);
        zorq_log_message *m = static_cast<zorq_log_message *>(p);
        zorq_log_handle_message(main_info, table, m);
        zorq_log_message_delete(m);
      }
      if (main_info->file) fflush(main_info->file);
      g_hash_table_foreach(table, flush_guest, NULL);
    }
  }
  log_main_info = NULL;
  log_thread_tid.store(0);
  if (table) g_hash_table_destroy(table);
  zorq_log_info_delete(main_info);
  fprintf(stderr, "<-- %s()\n", "zorq_log_mainloop");
  {
    std::lock_guard<std::mutex> lock(hold_mu);
    thread_alive = 0;
  }
  hold_cond.notify_all();
  return NULL;
}

void zorq_log_handler(const gchar *domain, GLogLevelFlags level, const gchar *text, gpointer) {
  if (domain && g_ascii_strcasecmp(domain, "GLib") == 0 && get_thread_ID() == log_thread_tid.load()) {
    ZORQ_LOG_SELF(log_main_info ? log_main_info->file : NULL, ">> Log from log module: %s", text ? text : "none");
    return;
  }
  zorq_log_message *m = zorq_log_message_new(domain, static_cast<int>(level), text);
  if (!m) return;
  GAsyncQueue *q = static_cast<GAsyncQueue *>(g_atomic_pointer_get(&log_queue));
  if (!q || !g_atomic_pointer_get(&log_thread)) {
    zorq_log_message_delete(m);  // nobody would ever write or free it
    return;
  }
  int n = g_async_queue_length(q);
  if (n < 1 || n < zorq_log_queue_size) {
    ZORQ_HANDOFF_PUSH(m);
    g_async_queue_push(q, m);
  } else {
    counter_next(&q_drop_len);
    zorq_log_message_delete(m);
  }
}

void zorq_log_init(void) {
  if (g_atomic_pointer_get(&log_thread)) return;
  if (!zorq_log_path) zorq_log_path = strdup(".");
  process_name();
  zorq_log_key_init();
  __atomic_store_n(&zorq_log_stop, 0, __ATOMIC_RELEASE);
  if (!log_queue) {
    GAsyncQueue *q = g_async_queue_new();
    if (!q) fprintf(stderr, "ERROR g_async_queue_new()\n");
    g_atomic_pointer_set(&log_queue, q);
  }
  {
    std::lock_guard<std::mutex> lock(hold_mu);
    thread_alive = 1;
  }
  GError *err = NULL;
  GThread *t = g_thread_try_new("zorq_log", zorq_log_mainloop, NULL, &err);
  if (!t) {
    fprintf(stderr, "g_thread_create: %s\n", err ? err->message : strerror(errno));
    exit(-1);
  }
  g_atomic_pointer_set(&log_thread, t);
  g_log_set_default_handler(zorq_log_handler, const_cast<char *>("zd_am"));
}

void zorq_log_fini(void) {
  GThread *t = static_cast<GThread *>(g_atomic_pointer_get(&log_thread));
  g_atomic_pointer_set(&log_thread, NULL);
  __atomic_store_n(&zorq_log_stop, 1, __ATOMIC_RELEASE);
  {
    std::lock_guard<std::mutex> lock(hold_mu);
    hold_req = 0;
  }
  hold_cond.notify_all();
  if (t) {
    if (log_queue) g_async_queue_push(log_queue, &log_wake_token);
    g_thread_join(t);
  }
  if (log_queue) {
    g_async_queue_lock(log_queue);
    gpointer p;
    while ((p = g_async_queue_try_pop_unlocked(log_queue)) != NULL)
      if (p != &log_wake_token) {
        ZORQ_HANDOFF_POP(p);
        zorq_log_message_delete(static_cast<zorq_log_message *>(p));
      }
    g_async_queue_unlock(log_queue);
  }
  free(zorq_log_path);
  zorq_log_path = NULL;
}

void zorq_log_hold(int on) {
  std::unique_lock<std::mutex> lock(hold_mu);
  if (on) {
    hold_req = 1;
    // Ends a timed pop on an empty queue; pushed under the lock, so the
    // thread finds it when it parks.
    if (!hold_parked && log_queue && g_atomic_pointer_get(&log_thread)) g_async_queue_push(log_queue, &log_wake_token);
    while (!hold_parked && thread_alive && g_atomic_pointer_get(&log_thread)) hold_cond.wait(lock);
  } else {
    hold_req = 0;
    hold_cond.notify_all();
    while (hold_parked) hold_cond.wait(lock);
  }
}

}  // extern "C"
