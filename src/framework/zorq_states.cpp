#include "zorq_states.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scancache.h"
#include "zorq_file.h"
#include "zorq_log.h"
#include "zorq_prefix.h"

extern "C" const char *const zorq_restart_reason_string[ZORQ_RESTART_REASON_MAX + 1] = {
    "None", "OOM", "IPC hang", "Change Thread Pool", "FD leaks"};

namespace {
const char *const kCacheNames[ZORQ_STATE_CACHE_BLOCKS] = {"AM", "AM-S", "AM-RT", "IM"};

// Zeroes from the file's end up to the record's size, so that the blocks
// exist; what the file already holds (a live worker's counters) is kept.
int write_missing_bytes(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  const off_t want = static_cast<off_t>(sizeof(zorq_state_file));
  static const char zeros[sizeof(zorq_state_file)] = {};
  for (off_t at = st.st_size; at < want;) {
    ssize_t n = pwrite(fd, zeros, static_cast<size_t>(want - at), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    at += n;
  }
  return fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
}

// 0 or an errno value. File systems without preallocation (ZFS among them)
// refuse it with EINVAL: there the bytes are written instead.
int allocate_whole(int fd) {
  int rc = posix_fallocate(fd, 0, sizeof(zorq_state_file));
  if (rc == EINVAL || rc == EOPNOTSUPP || rc == ENOTSUP) rc = write_missing_bytes(fd);
  return rc;
}
}  // namespace

#define STATES_LOG(level, fmt, ...) Logger((level), __LINE__, __func__, "zorq_states", fmt, ##__VA_ARGS__)

ZORQStates *ZORQStates::GetInstance() {
  static ZORQStates instance;
  return &instance;
}

ZORQStates::ZORQStates()
    : fd_(-1),
      working_folder_(ZORQPrefix::GetInstance()->GetWorkDir()),
      file_path_(ZORQPrefix::GetInstance()->GetUnixSHMPath()),
      shm_(nullptr),
      process_type_(PROCESS_TYPE_PRINT),
      stats_attached_(false) {}

ZORQStates::~ZORQStates() {
  // The caches may outlive this object (both are static); never leave them
  // writing into an unmapped block.
  if (stats_attached_)
    for (int i = 0; i < ZORQ_STATE_CACHE_BLOCKS; ++i) scancache_cfgstats(static_cast<scancache_type_t>(i), nullptr);
  if (shm_) munmap(shm_, sizeof(zorq_state_file));
  if (fd_ >= 0) close(fd_);
}

void ZORQStates::SetWorkingFolder(const char *dir) {
  if (dir) working_folder_ = dir;
}

bool ZORQStates::InitSharedMem() {
  if (shm_) return true;
  const char *path = file_path_.c_str();
  // Owner-only, a regular file of one link, and never through a symbolic
  // link planted at the path.
  std::string why;
  int fd = zorq_open_for_write(path, O_RDWR, &why);
  if (fd < 0) {
    int e = errno;
    STATES_LOG(ZORQ_LOG_ERR, "Open %s failed: %s(%d)", path, why.c_str(), e);
    return false;
  }
  // The monitor acts on what the file says (the restart reason): a file of
  // another user's, or one others may write, is never taken.
  struct stat st;
  if (fstat(fd, &st) != 0 || !zorq_settings_trusted(st, &why)) {
    if (why.empty()) why = strerror(errno);
    STATES_LOG(ZORQ_LOG_ERR, "Open %s failed: refused, %s(%d)", path, why.c_str(), EACCES);
    close(fd);
    return false;
  }
  // Every block of the file is allocated before it is mapped: a store into a
  // hole of a sparse file on a full file system would fault (SIGBUS).
  int rc = allocate_whole(fd);
  if (rc != 0) {
    STATES_LOG(ZORQ_LOG_CRIT, "Allocate %s failed: %s(%d)", path, strerror(rc), rc);
    close(fd);
    return false;
  }
  void *p = mmap(nullptr, sizeof(zorq_state_file), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    int e = errno;
    STATES_LOG(ZORQ_LOG_ERR, "mmap %s failed: fd=%d, %s(%d)", path, fd, strerror(e), e);
    close(fd);
    return false;
  }
  fd_ = fd;
  shm_ = static_cast<zorq_state_file *>(p);
  STATES_LOG(ZORQ_LOG_CRIT, "Init shared memory successfully");
  return true;
}

void ZORQStates::DeinitSharedMem() {
  if (stats_attached_) {
    for (int i = 0; i < ZORQ_STATE_CACHE_BLOCKS; ++i) scancache_cfgstats(static_cast<scancache_type_t>(i), nullptr);
    stats_attached_ = false;
  }
  if (shm_) {
    munmap(shm_, sizeof(zorq_state_file));
    shm_ = nullptr;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  STATES_LOG(ZORQ_LOG_CRIT, "Deinit shared memory successfully");
}

bool ZORQStates::InitStates() {
  if (!InitSharedMem()) {
    STATES_LOG(ZORQ_LOG_ERR, "Init ZORQ states failed");
    return false;
  }
  if (process_type_ == PROCESS_TYPE_MONITOR) {
    // Each monitor starts its counters afresh.
    memset(shm_, 0, sizeof(zorq_state_file));
  } else if (process_type_ == PROCESS_TYPE_WORKER) {
    for (int i = 0; i < ZORQ_STATE_CACHE_BLOCKS; ++i)
      scancache_cfgstats(static_cast<scancache_type_t>(i), &shm_->cache[i]);
    stats_attached_ = true;
  }
  STATES_LOG(ZORQ_LOG_ERR, "Init ZORQ states successfully");
  return true;
}

void ZORQStates::DeinitStates() {
  DeinitSharedMem();
  STATES_LOG(ZORQ_LOG_CRIT, "Deinit ZORQ states successfully");
}

bool ZORQStates::SetRestartReason(ZORQ_RESTART_REASON reason) {
  if (!shm_) {
    STATES_LOG(ZORQ_LOG_ERR, "Invalid shared memory address");
    return false;
  }
  unsigned r = static_cast<unsigned>(reason);
  if (r >= 1 && r <= ZORQ_RESTART_REASON_MAX) {
    shm_->restart_reason = r;
    uint32_t n = ++shm_->restart_count[r - 1];
    STATES_LOG(ZORQ_LOG_CRIT, "Update restart count for %s, count=%d", zorq_restart_reason_string[r], (int)n);
  } else {
    shm_->restart_reason = ZORQ_RESTART_REASON_NONE;
  }
  return true;
}

ZORQ_RESTART_REASON ZORQStates::GetAndClearRestartReason() {
  if (!shm_) {
    STATES_LOG(ZORQ_LOG_ERR, "Invalid shared memory address");
    return ZORQ_RESTART_REASON_NONE;
  }
  // The word is whatever the file holds: only a known value is a reason.
  uint32_t r = shm_->restart_reason;
  shm_->restart_reason = ZORQ_RESTART_REASON_NONE;
  if (r > ZORQ_RESTART_REASON_MAX) return ZORQ_RESTART_REASON_NONE;
  return static_cast<ZORQ_RESTART_REASON>(r);
}

bool ZORQStates::GetRestartReasonCount(zorq_restart_reason_count_t &out) {
  if (!shm_) {
    STATES_LOG(ZORQ_LOG_ERR, "Invalid shared memory address");
    return false;
  }
  for (int i = 0; i < ZORQ_RESTART_REASON_MAX; ++i) out.count[i] = shm_->restart_count[i];
  return true;
}

void ZORQStates::PrintStates() {
  if (!shm_) {
    STATES_LOG(ZORQ_LOG_ERR, "Can not access shared memory");
    return;
  }
  for (int i = 0; i < ZORQ_STATE_CACHE_BLOCKS; ++i) {
    const scancache_stats &s = shm_->cache[i];
    STATES_LOG(ZORQ_LOG_DEBUG, "%s:\t max=%d \tsize=%d \tadd=%d \texpire=%d \tevict=%d \tcollision=%d", kCacheNames[i],
               (int)s.max, (int)s.size, (int)s.add, (int)s.expire, (int)s.evict, (int)s.collision);
    STATES_LOG(ZORQ_LOG_DEBUG, "  \t query=%d \thit=%d \tmiss=%d", (int)s.query, (int)s.hit, (int)s.miss);
  }
  STATES_LOG(ZORQ_LOG_DEBUG, "Restart reason (%d) count:", (int)shm_->restart_reason);
  STATES_LOG(ZORQ_LOG_DEBUG, "\tOut of memory: %d", (int)shm_->restart_count[0]);
  STATES_LOG(ZORQ_LOG_DEBUG, "\tIPC command hang: %d", (int)shm_->restart_count[1]);
  STATES_LOG(ZORQ_LOG_DEBUG, "\tChange thread pool mode: %d", (int)shm_->restart_count[2]);
  STATES_LOG(ZORQ_LOG_DEBUG, "\t%s: %d", zorq_restart_reason_string[ZORQ_RESTART_REASON_FD_LEAKS],
             (int)shm_->restart_count[3]);
}

void ZORQStates::Logger(int level, int line, const char *function, const char *file, const char *fmt, ...) {
  if (process_type_ != PROCESS_TYPE_PRINT && !zorq_log_enabled(level)) return;
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  switch (process_type_) {
    case PROCESS_TYPE_MONITOR: {
      if (!zorq_watchdog_log_path) return;
      FILE *f = zorq_fopen_for_write(zorq_watchdog_log_path, "a");
      if (!f) return;
      zorq_log_log(f, "[zd_am-M/%d] | [DAEMON] %s [%s:%d:%s] | %s:%d:%s", level, msg, file, line, function,
                   "zorq_states", __LINE__, __func__);
      fclose(f);
      break;
    }
    case PROCESS_TYPE_WORKER:
      g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zd_am/%d] | %s [%s:%d:%s] | %s:%d:%s", level, msg, file, line, function,
            "zorq_states", __LINE__, __func__);
      break;
    default:
      printf("%s\n", msg);
      fflush(stdout);
      break;
  }
}
