// The asynchronous log: GLib's default handler copies each line into a
// message and queues it; one log thread writes the queue in batches into the
// process's log file, rotates it by size and copies the lines of listed
// guests into their own files.
#include "zorq_file.h"
#include "zorq_fileat.h"
#include "zorq_log.h"
#include "zorq_log_testing.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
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

// Each on a cache line of its own: loggers change one while the log thread
// changes another.
alignas(64) volatile int g_log_new_count = 0;
alignas(64) volatile int g_log_delete_count = 0;
alignas(64) volatile int g_log_error_count = 0;
alignas(64) volatile int q_drop_len = 0;
}

// The log's own lines carry level 5 in their text and go through the direct
// write, never through the queue.
#define ZORQ_LOG_SELF(file, fmt, ...) \
  zorq_log_log((file), "[zd_am/5] | " fmt " | %s:%d:%s", ##__VA_ARGS__, "zorq_log", __LINE__, __func__)

namespace {

const size_t kTagLen = 48;
const size_t kTextLen = 2048;
// The longest line: text, tag and domain are bounded, the rest is numbers.
const size_t kLineMax = kTextLen + 2 * kTagLen + 256;

// Every message block starts with this head, out of the caller's sight.
struct BlockHead {
  size_t pooled;  // 1: a pool-sized block
  size_t pad;
};
BlockHead *head_of(zorq_log_message *m) { return reinterpret_cast<BlockHead *>(m) - 1; }

// The message queue: a ring of slots. A push takes the next slot with one
// atomic step, so that loggers never wait for each other or for the log
// thread; the log thread takes every filled slot in order, from an array it
// can read ahead in. Its length is GLib's: items minus waiting readers, so
// at most 0 while the log thread waits on an empty queue. A push wakes the
// thread only when it sleeps and no wake-up is on its way yet, so a burst
// of lines costs one wake-up, not one per line.
struct LogQueue {
  std::atomic<zorq_log_message *> *slots;
  size_t mask;  // capacity - 1, a power of two less one
  alignas(64) std::atomic<uint64_t> tail{0};
  alignas(64) std::atomic<int> count{0};  // taken slots not yet emptied
  std::atomic<int> waiting{0};
  uint64_t head = 0;  // the log thread's (fini's once it has ended)
  alignas(64) std::atomic<uint64_t> written{0};  // head once its lines are in the file
  std::mutex mu;      // with cv: the log thread's sleep
  std::condition_variable cv;
  bool woken = false;
  bool kick = false;  // ends a wait without a message (hold, stop)
  LogQueue *replaced = nullptr;  // the smaller queue this one replaced, kept
};

// Slots for a queue of size messages, with room for loggers that pass the
// length test at the same moment.
size_t queue_capacity(int size) {
  size_t want = static_cast<size_t>(size > 0 ? size : 1) + 256, cap = 1024;
  while (cap < want && cap < (size_t(1) << 22)) cap <<= 1;
  return cap;
}

LogQueue *queue_new(size_t capacity) {
  LogQueue *q = new (std::nothrow) LogQueue;
  std::atomic<zorq_log_message *> *slots = new (std::nothrow) std::atomic<zorq_log_message *>[capacity];
  if (!q || !slots) {
    delete q;
    delete[] slots;
    return NULL;
  }
  for (size_t i = 0; i < capacity; ++i) slots[i].store(NULL, std::memory_order_relaxed);
  q->slots = slots;
  q->mask = capacity - 1;
  return q;
}

LogQueue *log_queue = NULL;  // atomic; never freed (a replaced one hangs off its successor)
GThread *log_thread = NULL;  // atomic
std::atomic<unsigned> log_thread_tid{0};
zorq_log_info *log_main_info = NULL;  // the log thread's own
class LineBatch;
LineBatch *log_batch = NULL;  // the log thread's lines not yet written

// After a batch the thread looks again every millisecond for a while
// without asking to be woken, so that busy loggers never pay for waking it.
const auto kPollPause = std::chrono::milliseconds(1);
const int kPollRounds = 50;

// getpid() is a system call; the process id changes only at fork.
std::atomic<unsigned> cached_pid{0};
unsigned current_pid() {
  unsigned p = cached_pid.load(std::memory_order_relaxed);
  if (!p) {
    p = static_cast<unsigned>(getpid());
    cached_pid.store(p, std::memory_order_relaxed);
  }
  return p;
}
void after_fork_in_child() { cached_pid.store(static_cast<unsigned>(getpid()), std::memory_order_relaxed); }
[[maybe_unused]] const int fork_hook = pthread_atfork(NULL, NULL, after_fork_in_child);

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
    hold_parked = 1;
    hold_cond.notify_all();
    while (hold_req) hold_cond.wait(lock);
    hold_parked = 0;
    hold_cond.notify_all();
  }
}

void queue_kick(LogQueue *q) {
  {
    std::lock_guard<std::mutex> lock(q->mu);
    q->kick = true;
  }
  q->cv.notify_all();
}

int queue_length(LogQueue *q) { return q->count.load() - q->waiting.load(); }

// Pushes m unless the queue is full (the drop rule of the handler).
bool queue_push(LogQueue *q, zorq_log_message *m) {
  int n = queue_length(q);
  if (!(n < 1 || n < zorq_log_queue_size)) return false;
  if (q->count.fetch_add(1) >= static_cast<int>(q->mask + 1)) {  // no slot left: full all the same
    q->count.fetch_sub(1);
    return false;
  }
  uint64_t t = q->tail.fetch_add(1);
  q->slots[t & q->mask].store(m, std::memory_order_seq_cst);
  if (q->waiting.load()) {
    std::lock_guard<std::mutex> lock(q->mu);
    if (q->woken) return true;
    q->woken = true;
    q->cv.notify_one();
  }
  return true;
}

bool queue_ready(LogQueue *q) { return q->slots[q->head & q->mask].load() != NULL; }

// Moves every filled slot, oldest first, into out; stops at a slot taken
// but not yet filled. With wait, sleeps until a message comes, a kick or one
// second passed. False when nothing was taken.
bool queue_take(LogQueue *q, std::vector<zorq_log_message *> &out, bool wait) {
  if (wait && !queue_ready(q)) {
    std::unique_lock<std::mutex> lock(q->mu);
    if (!q->kick) {
      q->woken = false;
      q->waiting.store(1);
      q->cv.wait_for(lock, std::chrono::seconds(1), [q] { return queue_ready(q) || q->kick; });
      q->waiting.store(0);
    }
    q->kick = false;
  }
  int taken = 0;
  for (;; ++taken, ++q->head) {
    std::atomic<zorq_log_message *> &slot = q->slots[q->head & q->mask];
    zorq_log_message *m = slot.load(std::memory_order_acquire);
    if (!m) break;
    slot.store(NULL, std::memory_order_relaxed);
    out.push_back(m);
  }
  if (!taken) return false;
  q->count.fetch_sub(taken);
  return true;
}

// Takes everything queued and frees it.
void queue_discard(LogQueue *q) {
  std::vector<zorq_log_message *> rest;
  queue_take(q, rest, false);
  for (zorq_log_message *m : rest) zorq_log_message_delete(m);
}

// Lines of one batch bound for the main log and standard output, written
// with one call per stream when full and at the end of the batch. Whatever
// else is written to those streams is preceded by a flush, so the order of
// lines stays as if each had been written on its own.
class LineBatch {
 public:
  explicit LineBatch(zorq_log_info *info) : info_(info), buf_(new (std::nothrow) char[kSize]) {}
  bool ok() const { return buf_ != NULL; }
  ~LineBatch() { delete[] buf_; }
  char *room() {
    if (used_ + kLineMax > kSize) flush();
    return buf_ + used_;
  }
  void commit(size_t n) { used_ += n; }
  void flush() {
    if (!used_) return;
    if (info_->file) fwrite(buf_, 1, used_, info_->file);
    fwrite(buf_, 1, used_, stdout);
    used_ = 0;
  }

 private:
  static const size_t kSize = 256 * 1024;
  zorq_log_info *info_;
  char *buf_;
  size_t used_ = 0;
};

char *put_text(char *p, const char *s, size_t max) {
  if (!s) return p;
  size_t n = strnlen(s, max);
  memcpy(p, s, n);
  return p + n;
}

char *put_hex(char *p, unsigned v) {
  char tmp[8];
  int n = 0;
  do {
    tmp[n++] = "0123456789ABCDEF"[v & 0xf];
    v >>= 4;
  } while (v);
  while (n) *p++ = tmp[--n];
  return p;
}

const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes exactly width digits of v (v < 10^width).
char *put_digits(char *p, unsigned v, int width) {
  char *d = p + width;
  for (; d - p >= 2; v /= 100) {
    d -= 2;
    memcpy(d, kDigitPairs + 2 * (v % 100), 2);
  }
  if (d > p) *--d = static_cast<char>('0' + v % 10);
  return p + width;
}

char *put_dec(char *p, int v) {
  unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
  if (v < 0) *p++ = '-';
  int width = 1;
  for (unsigned t = u; t >= 10; t /= 10) ++width;
  return put_digits(p, u, width);
}

// One message's line, "\n" included, into out (kLineMax bytes of room);
// returns its length. The form is "%s.%06ld: %s | %X:%X:%d:%s:%s" with the
// local date and time, and no CR or LF left inside.
size_t format_line(char *out, const zorq_log_message *m) {
  // Lines come in bursts within one second: the date is made once per second.
  struct Stamp {
    time_t sec = -1;
    size_t len = 0;
    char text[64];
  };
  static thread_local Stamp stamp;
  Stamp &st = stamp;
  time_t t = m->time.tv_sec;
  if (t != st.sec) {
    struct tm tm;
    localtime_r(&t, &tm);
    st.len = strftime(st.text, sizeof st.text, "%F %R:%S", &tm);
    st.sec = t;
  }
  char *p = out;
  memcpy(p, st.text, st.len);
  p += st.len;
  long us = static_cast<long>(m->time.tv_usec);
  if (us >= 0 && us < 1000000) {
    *p++ = '.';
    p = put_digits(p, static_cast<unsigned>(us), 6);
  } else {
    p += snprintf(p, 32, ".%06ld", us);
  }
  *p++ = ':';
  *p++ = ' ';
  p = put_text(p, m->text, kTextLen);
  memcpy(p, " | ", 3);
  p += 3;
  p = put_hex(p, m->pid);
  *p++ = ':';
  p = put_hex(p, m->tid);
  *p++ = ':';
  p = put_dec(p, m->sequence);
  *p++ = ':';
  p = put_text(p, m->uuid, kTagLen);
  *p++ = ':';
  p = put_text(p, m->domain, kTagLen);
  for (char *c = out; (c = static_cast<char *>(memchr(c, '\n', p - c))) != NULL;) *c = ' ';
  for (char *c = out; (c = static_cast<char *>(memchr(c, '\r', p - c))) != NULL;) *c = ' ';
  *p++ = '\n';
  return static_cast<size_t>(p - out);
}

// unlinkat(), but the memory of a large file is given back by another
// thread: the name goes at once, while the file stays open here and is
// closed, and only then freed, out of the log thread's way.
int unlink_later(int dir, const char *leaf) {
  // Neither waits for a writer (a FIFO) or a lease holder nor follows a
  // link; anything but a plain file is just unlinked.
  int fd = openat(dir, leaf, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  int rc = unlinkat(dir, leaf, 0);
  if (fd < 0) return rc;
  if (rc != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return rc;
  }
  try {
    std::thread([fd] { close(fd); }).detach();
  } catch (const std::system_error &) {
    close(fd);
  }
  return 0;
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
  if (!tid || owner != static_cast<pid_t>(current_pid())) {
    owner = static_cast<pid_t>(current_pid());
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

}  // extern "C"

namespace {

// A message and its three strings are one block. Blocks of the usual size
// are kept for reuse when freed: the log thread frees what other threads
// allocated, in bursts, which otherwise has the allocator lock, shrink and
// grow its heap at every batch. The address sanitizer gets plain blocks, so
// that it still sees every use of a freed message.
const size_t kPoolBlock = 512;
const size_t kPoolKeep = 4096;  // most free blocks kept
#if defined(__SANITIZE_ADDRESS__)
const bool kPooling = false;
#else
const bool kPooling = true;
#endif

struct BlockPool {
  std::mutex mu;
  std::vector<void *> free_blocks;
};
BlockPool &block_pool() {
  static BlockPool *pool = [] {
    BlockPool *p = new BlockPool;  // never destroyed: logging may go on at exit
    p->free_blocks.reserve(kPoolKeep);
    return p;
  }();
  return *pool;
}

// Each logging thread keeps a few free blocks of its own and trades them
// with the pool in handfuls, so that threads logging at once do not meet at
// the pool's lock for every line. A thread's blocks go back when it ends.
struct BlockCache {
  static const int kMax = 64, kTrade = 32;
  int n = 0;
  void *blocks[kMax];
};
pthread_key_t cache_key;
pthread_once_t cache_once = PTHREAD_ONCE_INIT;

void cache_return(void *c) {
  BlockCache *cache = static_cast<BlockCache *>(c);
  BlockPool &p = block_pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    while (cache->n > 0 && p.free_blocks.size() < kPoolKeep) p.free_blocks.push_back(cache->blocks[--cache->n]);
  }
  while (cache->n > 0) free(cache->blocks[--cache->n]);
  free(cache);
}
void make_cache_key() { pthread_key_create(&cache_key, cache_return); }

BlockCache *thread_cache() {
  pthread_once(&cache_once, make_cache_key);
  BlockCache *c = static_cast<BlockCache *>(pthread_getspecific(cache_key));
  if (!c) {
    c = static_cast<BlockCache *>(malloc(sizeof(BlockCache)));
    if (!c) return NULL;
    c->n = 0;
    if (pthread_setspecific(cache_key, c) != 0) {
      free(c);
      return NULL;
    }
  }
  return c;
}

void *block_get(size_t size) {
  bool pooled = kPooling && size + sizeof(BlockHead) <= kPoolBlock;
  BlockHead *h = NULL;
  if (pooled) {
    BlockCache *c = thread_cache();
    if (c && c->n == 0) {
      BlockPool &p = block_pool();
      std::lock_guard<std::mutex> lock(p.mu);
      while (c->n < BlockCache::kTrade && !p.free_blocks.empty()) {
        c->blocks[c->n++] = p.free_blocks.back();
        p.free_blocks.pop_back();
      }
    }
    if (c && c->n > 0) h = static_cast<BlockHead *>(c->blocks[--c->n]);
  }
  if (!h) h = static_cast<BlockHead *>(malloc(pooled ? kPoolBlock : size + sizeof(BlockHead)));
  if (!h) return NULL;
  h->pooled = pooled;
  return h + 1;
}

// Frees n blocks at once into the pool, keeping what it has room for.
void blocks_put(zorq_log_message *const *ms, size_t n) {
  if (!kPooling) {
    for (size_t i = 0; i < n; ++i) free(head_of(ms[i]));
    return;
  }
  BlockPool &p = block_pool();
  std::lock_guard<std::mutex> lock(p.mu);
  for (size_t i = 0; i < n; ++i) {
    BlockHead *h = head_of(ms[i]);
    if (h->pooled && p.free_blocks.size() < kPoolKeep)
      p.free_blocks.push_back(h);
    else
      free(h);
  }
}

// Frees one block, into the thread's own cache when it can.
void block_put(zorq_log_message *m) {
  BlockHead *h = head_of(m);
  if (!kPooling || !h->pooled) {
    free(h);
    return;
  }
  BlockCache *c = thread_cache();
  if (!c) {
    blocks_put(&m, 1);
    return;
  }
  if (c->n == BlockCache::kMax) {
    BlockPool &p = block_pool();
    std::lock_guard<std::mutex> lock(p.mu);
    while (c->n > BlockCache::kMax - BlockCache::kTrade) {
      void *b = c->blocks[--c->n];
      if (p.free_blocks.size() < kPoolKeep)
        p.free_blocks.push_back(b);
      else
        free(b);
    }
  }
  c->blocks[c->n++] = h;
}

}  // namespace

extern "C" {

zorq_log_message *zorq_log_message_new(const char *domain, int level, const char *text) {
  const char *tag = zorq_log_get_uuid();
  size_t tag_len = tag ? strnlen(tag, kTagLen) : 0, domain_len = domain ? strnlen(domain, kTagLen) : 0,
         text_len = text ? strnlen(text, kTextLen) : 0;
  size_t size =
      sizeof(zorq_log_message) + (tag ? tag_len + 1 : 0) + (domain ? domain_len + 1 : 0) + (text ? text_len + 1 : 0);
  char *block = static_cast<char *>(block_get(size));
  if (!block) {
    counter_next(&g_log_error_count);
    return NULL;
  }
  zorq_log_message *m = reinterpret_cast<zorq_log_message *>(block);
  memset(m, 0, sizeof *m);
  m->level = level;
  gettimeofday(&m->time, NULL);
  char *p = block + sizeof *m;
  auto copy = [&p](const char *s, size_t n) {
    char *d = p;
    memcpy(d, s, n);
    d[n] = '\0';
    p += n + 1;
    return d;
  };
  if (tag) m->uuid = copy(tag, tag_len);
  if (domain) m->domain = copy(domain, domain_len);
  if (text) m->text = copy(text, text_len);
  m->pid = current_pid();
  m->tid = get_thread_ID();
  m->sequence = counter_next(&g_log_new_count);
  return m;
}

void zorq_log_message_delete(zorq_log_message *m) {
  if (!m) return;
  block_put(m);
  counter_next(&g_log_delete_count);
}

void zorq_log_format_log(FILE *file, const zorq_log_message *m, int to_stdout, FILE *second) {
  if (!m) return;
  char line[kLineMax];
  size_t n = format_line(line, m);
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
  ZORQ_LOG_SELF(info->file, "Check log rotate %s %d/%d drop:%d %d/%d/%d", n, info->rotation_count, info->file_count,
                counter_get(&q_drop_len), counter_get(&g_log_new_count), counter_get(&g_log_delete_count),
                counter_get(&g_log_error_count));
  std::string path = log_file_path(n, 0);
  // The log directory is held once, by the walk: every look, removal and
  // rename below is made in it, by name, whoever else may write it.
  const ZorqFileatHow how = zorq_fileat_as_spelled();
  int dir = -1;
  std::string leaf;
  struct stat st;
  if (zorq_fileat_walk(path, how, &dir, &leaf) != 0 || fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (dir >= 0) close(dir);
    ZORQ_LOG_SELF(info->file, "zorq_log_rotate() - stat %s", path.c_str());
    return;
  }
  if (st.st_size < static_cast<off_t>(info->size_MB) * zorq_log_size_unit || info->file_count < 2) {
    if (info->file_count < 2 && st.st_size >= static_cast<off_t>(info->size_MB) * zorq_log_size_unit)
      ZORQ_LOG_SELF(info->file, "Disable log rotate because log count = %d", zorq_log_file_count);
    close(dir);
    return;
  }
  if (info->rotation_count + 1 < info->file_count - 1)
    info->rotation_count++;
  else
    info->rotation_count = info->file_count - 1;
  auto last_name = [](const std::string &p) { return p.substr(p.rfind('/') + 1); };
  for (int i = info->file_count - 1; i >= 1; --i) {
    std::string src = log_file_path(n, i - 1), dst = log_file_path(n, i);
    const std::string from = last_name(src), to = last_name(dst);
    struct stat at;
    if (fstatat(dir, from.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      ZORQ_LOG_SELF(info->file, "acceess file %s failed (%d) %s", src.c_str(), e, strerror(e));
      continue;
    }
    if (fstatat(dir, to.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && unlink_later(dir, to.c_str()) != 0) {
      int e = errno;
      ZORQ_LOG_SELF(info->file, "delete file %s failed (%d) %s", dst.c_str(), e, strerror(e));
      continue;
    }
    if (renameat(dir, from.c_str(), dir, to.c_str()) == 0) {
      ZORQ_LOG_SELF(info->file, "mv %s -> %s success", src.c_str(), dst.c_str());
    } else {
      int e = errno;
      ZORQ_LOG_SELF(info->file, "mv %s -> %s failed (%d) %s", src.c_str(), dst.c_str(), e, strerror(e));
    }
  }
  close(dir);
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
  // Looked at by the walk, at its name: a link there is what the read below
  // refuses.
  struct stat st;
  const ZorqFileatHow how = zorq_fileat_as_spelled();
  int dir = -1;
  std::string leaf;
  bool there = zorq_fileat_walk(path, how, &dir, &leaf) == 0 && fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (dir >= 0) close(dir);
  if (!there) {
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

// GLib calls it through a void * pointer.
static void guest_info_delete(gpointer info) { zorq_log_info_delete(static_cast<zorq_log_info *>(info)); }

GHashTable *zorq_log_guest_table_new(void) {
  // The key is the record's own copy of the id, freed with the record.
  return g_hash_table_new_full(g_str_hash, g_str_equal, NULL, guest_info_delete);
}

}  // extern "C"

namespace {

// The message step; with a batch, the main log's and standard output's copy
// of the line joins the batch instead of being written at once.
void handle_message(zorq_log_info *info, GHashTable *table, const zorq_log_message *m, LineBatch *batch) {
  static int written = 0;  // log thread only
  FILE *main_file = info ? info->file : NULL;
  zorq_log_info *guest = NULL;
  const char *uuid = m->uuid;
  if (uuid && !isalnum(static_cast<unsigned char>(uuid[0]))) {
    if (batch) batch->flush();
    ZORQ_LOG_SELF(main_file, ">> BUG below message should be fixed: (%s) ", uuid);
  } else if (uuid && table && in_guest_list(uuid)) {
    guest = static_cast<zorq_log_info *>(g_hash_table_lookup(table, uuid));
    if (!guest) {
      if (batch) batch->flush();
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
  if (batch) {
    char *line = batch->room();
    size_t n = format_line(line, m);
    batch->commit(n);
    if (guest && guest->file) fwrite(line, 1, n, guest->file);
  } else {
    zorq_log_format_log(main_file, m, 1, guest ? guest->file : NULL);
  }
  if (written % 1000 == 1) {
    if (batch) batch->flush();
    if (guest) zorq_log_rotate(guest);
    zorq_log_rotate(info);
  }
}

}  // namespace

extern "C" {

void zorq_log_handle_message(zorq_log_info *info, GHashTable *table, const zorq_log_message *m) {
  handle_message(info, table, m, NULL);
}

gpointer zorq_log_mainloop(gpointer) {
  log_thread_tid.store(get_thread_ID());
  zorq_log_info *main_info = zorq_log_info_new(process_name().c_str(), NULL);
  GHashTable *table = zorq_log_guest_table_new();
  LogQueue *q = static_cast<LogQueue *>(g_atomic_pointer_get(&log_queue));
  fprintf(stderr, "--> %s()\n", __func__);
  if (main_info && table && q) {
    log_main_info = main_info;
    LineBatch buffered(main_info);
    // Without the memory for a batch every line is written on its own.
    LineBatch *lines = buffered.ok() ? &buffered : NULL;
    std::vector<zorq_log_message *> batch;
    log_batch = lines;
    gint64 last_check = 0;
    int idle = 0;
    for (;;) {
      // Measured again once stopping: what was queued before the stop
      // request is written, even when the thread had not yet begun.
      if (__atomic_load_n(&zorq_log_stop, __ATOMIC_ACQUIRE) == 1 && queue_length(q) <= 0) break;
      park_if_held();
      gint64 now = g_get_real_time() / G_USEC_PER_SEC;
      if (now > last_check) {
        zorq_log_monitor(main_info->file);
        last_check = now;
      }
      batch.clear();
      if (!queue_take(q, batch, idle >= kPollRounds)) {
        if (idle < kPollRounds) {
          ++idle;
          std::this_thread::sleep_for(kPollPause);
        }
        continue;
      }
      idle = 0;
      int more = static_cast<int>(batch.size()) - 1;
      int remaining = queue_length(q);
      if (more + remaining >= zorq_log_queue_size / 2)
        ZORQ_LOG_SELF(main_info->file, ">>log queue = %d/%d/%d drop:%d %d/%d", more, remaining, zorq_log_queue_size,
                      counter_get(&q_drop_len), counter_get(&g_log_new_count), counter_get(&g_log_delete_count));
      for (size_t i = 0; i < batch.size(); ++i) {
        // The messages were written by other threads: fetch the next ones
        // while this one is formatted.
        if (i + 2 < batch.size()) {
          __builtin_prefetch(batch[i + 2]);
          __builtin_prefetch(reinterpret_cast<char *>(batch[i + 2]) + 64);
          __builtin_prefetch(reinterpret_cast<char *>(batch[i + 2]) + 128);
        }
        handle_message(main_info, table, batch[i], lines);
        counter_next(&g_log_delete_count);
      }
      blocks_put(batch.data(), batch.size());
      if (lines) lines->flush();
      if (main_info->file) fflush(main_info->file);
      g_hash_table_foreach(table, flush_guest, NULL);
      q->written.store(q->head, std::memory_order_release);
    }
  }
  log_batch = NULL;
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
    if (log_batch) log_batch->flush();
    ZORQ_LOG_SELF(log_main_info ? log_main_info->file : NULL, ">> Log from log module: %s", text ? text : "none");
    return;
  }
  zorq_log_message *m = zorq_log_message_new(domain, static_cast<int>(level), text);
  if (!m) return;
  LogQueue *q = static_cast<LogQueue *>(g_atomic_pointer_get(&log_queue));
  if (!q || !g_atomic_pointer_get(&log_thread)) {
    zorq_log_message_delete(m);  // nobody would ever write or free it
    return;
  }
  if (!queue_push(q, m)) {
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
  // A queue too small for the size now set is replaced (it is empty between
  // a stop and a start); the old one stays, as a logger may still hold it.
  LogQueue *replaced = NULL;
  if (log_queue && log_queue->mask + 1 < queue_capacity(zorq_log_queue_size)) {
    replaced = log_queue;
    g_atomic_pointer_set(&log_queue, NULL);
  }
  if (!log_queue) {
    LogQueue *q = queue_new(queue_capacity(zorq_log_queue_size));
    if (q)
      q->replaced = replaced;  // never freed, but still reachable
    else
      fprintf(stderr, "ERROR g_async_queue_new()\n");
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
  LogQueue *q = static_cast<LogQueue *>(g_atomic_pointer_get(&log_queue));
  if (t) {
    if (q) queue_kick(q);
    g_thread_join(t);
  }
  if (q) {
    queue_discard(q);
    std::lock_guard<std::mutex> lock(q->mu);
    q->kick = false;
  }
  free(zorq_log_path);
  zorq_log_path = NULL;
}

int zorq_log_sync(int timeout_ms) {
  // Not the thread handle: a stop already asked for still drains the queue,
  // and what it writes counts.
  LogQueue *q = static_cast<LogQueue *>(g_atomic_pointer_get(&log_queue));
  if (!q) return 0;
  const uint64_t target = q->tail.load();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    if (q->written.load(std::memory_order_acquire) >= target) return 1;
    {
      std::lock_guard<std::mutex> lock(hold_mu);
      if (!thread_alive) return q->written.load(std::memory_order_acquire) >= target;
    }
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(kPollPause);
  }
}

void zorq_log_hold(int on) {
  std::unique_lock<std::mutex> lock(hold_mu);
  if (on) {
    hold_req = 1;
    // Ends a wait on an empty queue.
    LogQueue *q = static_cast<LogQueue *>(g_atomic_pointer_get(&log_queue));
    if (!hold_parked && q && g_atomic_pointer_get(&log_thread)) queue_kick(q);
    while (!hold_parked && thread_alive && g_atomic_pointer_get(&log_thread)) hold_cond.wait(lock);
  } else {
    hold_req = 0;
    hold_cond.notify_all();
    while (hold_parked) hold_cond.wait(lock);
  }
}

}  // extern "C"
