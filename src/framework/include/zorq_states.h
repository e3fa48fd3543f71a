// The states file shared by the monitor and the worker: the statistics of
// the four scan caches, the last restart reason and the restart counters.
// The records are read in place by both processes (and by the print tool),
// in the machine's byte order; this header stays free of GLib.
#ifndef ZORQ_STATES_H
#define ZORQ_STATES_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "scancache.h"

enum ZORQ_RESTART_REASON {
  ZORQ_RESTART_REASON_NONE = 0,
  ZORQ_RESTART_REASON_OOM = 1,
  ZORQ_RESTART_REASON_IPC_HANG = 2,
  ZORQ_RESTART_REASON_CHANGE_THREAD_POOL = 3,
  ZORQ_RESTART_REASON_FD_LEAKS = 4,
};
enum { ZORQ_RESTART_REASON_MAX = 4 };

// Names of the reasons, indexed by value ("None" ... "FD leaks").
extern "C" const char *const zorq_restart_reason_string[ZORQ_RESTART_REASON_MAX + 1];

// The counters of reasons 1 to 4, in that order.
struct zorq_restart_reason_count_t {
  uint32_t count[ZORQ_RESTART_REASON_MAX];
};
static_assert(sizeof(zorq_restart_reason_count_t) == 16, "restart counters are 16 bytes");

enum { ZORQ_STATE_CACHE_BLOCKS = 4 };

// The whole file: 164 bytes.
struct zorq_state_file {
  scancache_stats cache[ZORQ_STATE_CACHE_BLOCKS];  // "AM", "AM-S", "AM-RT", "IM"
  uint32_t restart_reason;
  uint32_t restart_count[ZORQ_RESTART_REASON_MAX];  // reasons 1 to 4
};
static_assert(sizeof(zorq_state_file) == 164, "zorq_state_file is 164 bytes");
static_assert(offsetof(zorq_state_file, cache) == 0, "AM block at 0");
static_assert(offsetof(zorq_state_file, cache) + sizeof(scancache_stats) == 36, "AM-S block at 36");
static_assert(offsetof(zorq_state_file, cache) + 2 * sizeof(scancache_stats) == 72, "AM-RT block at 72");
static_assert(offsetof(zorq_state_file, cache) + 3 * sizeof(scancache_stats) == 108, "IM block at 108");
static_assert(offsetof(zorq_state_file, restart_reason) == 144, "restart reason at 144");
static_assert(offsetof(zorq_state_file, restart_count) == 148, "restart counters at 148");

class ZORQStates {
 public:
  enum PROCESS_TYPE {
    PROCESS_TYPE_PRINT = 0,  // the print option of zd_am
    PROCESS_TYPE_MONITOR = 1,
    PROCESS_TYPE_WORKER = 2,
  };

  static ZORQStates *GetInstance();
  virtual ~ZORQStates();

  // Records 0, 1 or 2 (a PROCESS_TYPE); other values are ignored.
  void SetProcessType(int type) {
    if (type >= PROCESS_TYPE_PRINT && type <= PROCESS_TYPE_WORKER) process_type_ = static_cast<PROCESS_TYPE>(type);
  }
  PROCESS_TYPE GetProcessType() const { return process_type_; }
  void SetWorkingFolder(const char *dir);
  std::string GetWorkingFolder() const { return working_folder_; }

  // The file to map; the path table's states file unless set. Tests point it
  // at a file of their own. Takes effect at the next InitSharedMem.
  void SetFilePath(const std::string &path) { file_path_ = path; }
  std::string GetFilePath() const { return file_path_; }

  bool InitSharedMem();
  void DeinitSharedMem();
  bool InitStates();
  void DeinitStates();

  bool SetRestartReason(ZORQ_RESTART_REASON reason);
  ZORQ_RESTART_REASON GetAndClearRestartReason();
  bool GetRestartReasonCount(zorq_restart_reason_count_t &out);
  void PrintStates();

  // The mapped file, or none when unmapped.
  zorq_state_file *GetStateFile() { return shm_; }

  void Logger(int level, int line, const char *function, const char *file, const char *fmt, ...)
      __attribute__((format(printf, 6, 7)));

  ZORQStates(const ZORQStates &) = delete;
  ZORQStates &operator=(const ZORQStates &) = delete;

 private:
  ZORQStates();

  int fd_;
  std::string working_folder_;
  std::string file_path_;
  zorq_state_file *shm_;
  PROCESS_TYPE process_type_;
  bool stats_attached_;
};

#endif
