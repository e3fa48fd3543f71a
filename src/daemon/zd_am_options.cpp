// Command line, option string and ini file of zd_am.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "zd_am_main.h"
#include "zd_am_testing.h"
#include "zorq_event.h"
#include "zorq_file.h"
#include "zorq_fileat.h"
#include "zorq_fileat_dir.h"
#include "zorq_log.h"
#include "zorq_option_pairs.h"
#include "zorq_prefix.h"
#include "zorq_states.h"

int zd_am_debug_level = kZdAmDefaults.debug_level;
int zd_am_exit_timeout = kZdAmDefaults.exit_timeout;
int zorq_core_file_count = kZdAmDefaults.core_file_count;
int zorq_bt_file_count = kZdAmDefaults.bt_file_count;
int zorq_gdb_bt_file_count = kZdAmDefaults.gdb_bt_file_count;
std::string zd_am_workdir;
bool zd_am_run_as_daemon = kZdAmDefaults.run_as_daemon;
bool zd_am_fips_requested = kZdAmDefaults.fips_requested;
volatile int zd_am_running = kZdAmDefaults.running;
_zorq_ctx *zd_am_ctx = nullptr;

namespace {

// The framework settings as they stood when the program was loaded.
struct FrameworkDefaults {
  int log_mask = zorq_log_mask;
  int log_queue_size = zorq_log_queue_size;
  int log_file_count = zorq_log_file_count;
  int log_file_MB = zorq_log_file_MB;
  int mem_limit = zorq_mem_limit;
  int max_event = zorq_max_event;
  int pool_mode_ini = zorq_thread_pool_mode_ini;
  int sync_process = zorq_sync_process_tp_cnt;
  int sync_file = zorq_sync_file_tp_cnt;
  int async_common = zorq_async_common_tp_cnt;
} g_defaults;

const int kLogCountMin = 2, kLogCountMax = 1000;
// More than any ini file holds; a bigger one is read only this far.
const size_t kIniFileMax = 1 << 20;
const int kLogMBMin = 1, kLogMBMax = 100;

// Values are read as unsigned with their prefix's base and kept as the
// 32-bit int they wrap to, so "-3" reads as -3.
int prefixed_number(const char *text) { return static_cast<int>(strtoul(text, nullptr, 0)); }

void log_count_check() {
  if (zorq_log_file_count < kLogCountMin) {
    zorq_log_file_count = kLogCountMin;
    ZORQ_LOG(ZORQ_LOG_WARN,
             "zorq_log_file_count set too low or out of bounds, has been reset to the minimum log file count");
  } else if (zorq_log_file_count > kLogCountMax) {
    zorq_log_file_count = kLogCountMax;
    ZORQ_LOG(ZORQ_LOG_WARN, "zorq_log_file_count set too high, has been reset to the maximum log file count");
  }
}

void log_MB_check() {
  if (zorq_log_file_MB < kLogMBMin) {
    zorq_log_file_MB = kLogMBMin;
    ZORQ_LOG(ZORQ_LOG_WARN, "zorq_log_file_MB set too low or out of bounds, has been reset to the minimum log file MB");
  } else if (zorq_log_file_MB > kLogMBMax) {
    zorq_log_file_MB = kLogMBMax;
    ZORQ_LOG(ZORQ_LOG_WARN, "zorq_log_file_MB set too high, has been reset to the maximum log file MB");
  }
}

int pool_size_check(const char *key, int v) { return zorq_pool_size_check(key, v); }

// A negative limit would count every droppable event as over it: every
// scan result would be dropped and no detection would reach the agent.
int max_event_check(int v) {
  if (v >= 0) return v;
  ZORQ_LOG(ZORQ_LOG_WARN, "zorq_max_event set out of bounds (%d), has been reset to the default %d", v,
           g_defaults.max_event);
  return g_defaults.max_event;
}

int file_count_clamp(int v) { return v < 0 ? 0 : v > 10 ? 10 : v; }

// -f: a relative path names a file of the directory the program was started
// in, not of the working directory the start-up changes into.
void set_ini_file(const char *path) {
  free(zorq_ini_file);
  std::string full = path;
  if (path[0] != '/' && path[0] != '\0') {
    char *cwd = getcwd(nullptr, 0);
    if (cwd) full = std::string(cwd) + "/" + path;
    free(cwd);
  }
  zorq_ini_file = strdup(full.c_str());
}

void set_log_path(const char *dir) {
  free(zorq_log_path);
  zorq_log_path = strdup(dir);
}

void print_states() {
  ZORQStates *st = ZORQStates::GetInstance();
  st->SetProcessType(ZORQStates::PROCESS_TYPE_PRINT);
  st->SetWorkingFolder(zd_am_workdir.c_str());
  if (st->InitSharedMem()) {
    st->PrintStates();
    st->DeinitSharedMem();
  }
}

// What stands at path's last name, not followed, looked at in its
// directory held by the walk; false when nothing.
bool look_at_name(const std::string &path, struct stat *st) {
  const ZorqFileatHow how = zorq_fileat_as_spelled();
  int dir = -1;
  std::string leaf;
  if (zorq_fileat_walk(path, how, &dir, &leaf) != 0) return false;
  bool there = fstatat(dir, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
  close(dir);
  return there;
}

// The absolute name of the directory held at fd, as the system gives the
// current one; false when it cannot.
bool held_dir_name(int fd, std::string *out) {
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) return false;
  char buf[PATH_MAX];
  bool ok = fchdir(fd) == 0 && getcwd(buf, sizeof buf) != nullptr;
  if (fchdir(here) != 0) ok = false;
  close(here);
  if (ok) *out = buf;
  return ok;
}

// -d: created when missing; the daemon cannot run where it cannot write.
// Reached by the walk (a link on the way only under its rule) and kept as
// the absolute name of the directory reached: the start-up changes into
// it, and the monitor does again from there.
bool use_workdir(const char *dir) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  int fd = -1;
  if (zorq_fileat_open_dir_here(path, &fd) == -ENOENT) {
    const ZorqFileatHow how = zorq_fileat_as_spelled();
    int parent = -1;
    std::string leaf;
    if (zorq_fileat_walk(path, how, &parent, &leaf) == 0) {
      mkdirat(parent, leaf.c_str(), 0755);
      close(parent);
    }
    zorq_fileat_open_dir_here(path, &fd);
  }
  std::string abs;
  bool ok = fd >= 0 && faccessat(fd, ".", W_OK, 0) == 0 && held_dir_name(fd, &abs);
  if (fd >= 0) close(fd);
  if (!ok) {
    printf("fail to write directory %s, exit.\n", dir);
    return false;
  }
  zd_am_workdir = abs;
  return true;
}

// The log file, opened as the log thread and the monitor open it: a link or
// a special file in its place would leave the daemon running with no log
// anywhere, and the monitor's standard error goes nowhere.
bool log_file_usable(const std::string &log) {
  std::string refused;
  struct stat lst;
  int fd = -1;
  if (look_at_name(log, &lst) && !S_ISREG(lst.st_mode))  // named as what it is
    refused = S_ISLNK(lst.st_mode) ? "symbolic link" : "not a regular file";
  else
    fd = zorq_open_for_write(log.c_str(), O_WRONLY | O_APPEND, &refused);
  if (fd < 0) {
    fprintf(stderr, "log file %s: %s, exit.\n", log.c_str(), refused.c_str());
    return false;
  }
  close(fd);
  return true;
}

// Why nobody but root or the daemon's user may be let to add, remove or
// rename names in the directory held at fd (its owner, or anyone its group
// and other bits, where the system shows its ACL's grants, let write), or
// null when that holds.
const char *dir_others_may_write(int fd, std::string *why) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = strerror(errno);
    return why->c_str();
  }
  return zorq_settings_trusted(st, why) ? nullptr : why->c_str();
}

}  // namespace

bool zd_am_workdir_trusted() {
  // The monitor, the log thread and the command handler make and replace
  // names here as root: a directory someone else may write lets them put
  // their own files, FIFOs and links where the daemon's go.
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string why;
  const char *refused = fd < 0 ? strerror(errno) : dir_others_may_write(fd, &why);
  if (fd >= 0) close(fd);
  if (refused) {
    fprintf(stderr, "working directory %s: %s, exit.\n", zd_am_workdir.c_str(), refused);
    return false;
  }
  return true;
}

bool zd_am_enter_dir(const char *dir) {
  int fd = -1;
  int rc = dir ? zorq_fileat_open_dir_here(dir, &fd) : -EINVAL;
  if (rc != 0) {
    errno = zorq_fileat_refused(rc) ? ELOOP : -rc;
    return false;
  }
  bool ok = fchdir(fd) == 0;
  int e = errno;
  close(fd);
  errno = e;
  return ok;
}

bool zd_am_log_dir_usable() {
  ZORQPrefix *prefix = ZORQPrefix::GetInstance();
  if (zorq_log_path) {
    // Reached by the walk, as the log file then is.
    const char *why = nullptr;
    int fd = -1;
    int rc = zorq_fileat_open_dir_here(zorq_log_path, &fd);
    if (rc == -ENOTDIR)
      why = "not a directory";
    else if (rc != 0)
      why = zorq_fileat_refused(rc) ? zorq_fileat_why(rc) : strerror(-rc);
    else if (faccessat(fd, ".", W_OK | X_OK, 0) != 0)
      why = strerror(errno);
    std::string others;
    if (!why) why = dir_others_may_write(fd, &others);
    if (fd >= 0) close(fd);
    if (why) {
      fprintf(stderr, "log directory %s: %s, exit.\n", zorq_log_path, why);
      return false;
    }
    return log_file_usable(prefix->GetLogFile(zorq_log_path));
  }
  // Without -g the log thread writes into the working directory, entered by
  // now; the monitor into the path table's. Each is checked where it lies.
  std::string dir = zd_am_workdir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string worker_log = prefix->GetLogFile(dir.c_str()), monitor_log = prefix->GetLogFile(nullptr);
  if (!log_file_usable(worker_log)) return false;
  if (!zd_am_run_as_daemon || monitor_log == worker_log) return true;
  // The monitor's log lies in the path table's working directory: judged as
  // the working directory is.
  const std::string monitor_dir = monitor_log.substr(0, monitor_log.rfind('/') + 1);
  int fd = -1;
  std::string others;
  const char *why = nullptr;
  int rc = zorq_fileat_open_dir_here(monitor_dir, &fd);
  if (rc == 0) why = dir_others_may_write(fd, &others);
  if (fd >= 0) close(fd);
  if (why) {
    fprintf(stderr, "log directory %s: %s, exit.\n", monitor_dir.c_str(), why);
    return false;
  }
  return log_file_usable(monitor_log);
}

void zd_am_settings_reset() {
  const zd_am_defaults &d = kZdAmDefaults;
  zd_am_debug_level = d.debug_level;
  zd_am_exit_timeout = d.exit_timeout;
  zorq_core_file_count = d.core_file_count;
  zorq_bt_file_count = d.bt_file_count;
  zorq_gdb_bt_file_count = d.gdb_bt_file_count;
  zd_am_workdir = ZORQPrefix::GetInstance()->GetWorkDir();
  zd_am_run_as_daemon = d.run_as_daemon;
  zd_am_fips_requested = d.fips_requested;
  zd_am_running = d.running;
  zorq_log_mask = g_defaults.log_mask;
  zorq_log_queue_size = g_defaults.log_queue_size;
  zorq_log_file_count = g_defaults.log_file_count;
  zorq_log_file_MB = g_defaults.log_file_MB;
  zorq_mem_limit = g_defaults.mem_limit;
  zorq_max_event = g_defaults.max_event;
  zorq_thread_pool_mode_ini = g_defaults.pool_mode_ini;
  zorq_sync_process_tp_cnt = g_defaults.sync_process;
  zorq_sync_file_tp_cnt = g_defaults.sync_file;
  zorq_async_common_tp_cnt = g_defaults.async_common;
  zorq_rtscan_hook_fd = d.hook_fd;
  zorq_bm_hook_fd = d.hook_fd;
  zorq_fanotify_hook_fd = d.hook_fd;
  zorq_is_daemon = d.is_daemon;
  zorq_running_platform = d.running_platform;
  zorq_running_on_zdva = 0;
  zorq_rthook_support = d.rthook_support;
  free(zorq_log_path);
  zorq_log_path = nullptr;
  free(zorq_ini_file);
  zorq_ini_file = strdup(ZORQPrefix::GetInstance()->GetConfigIni().c_str());
}

int zd_am_level_to_mask(int level) {
  if (level <= 0) return 0;
  if (level >= 8) return 255;
  return (1 << level) - 1;
}

void zd_am_apply_debug_level() {
  __atomic_store_n(&zorq_log_mask, zd_am_level_to_mask(zd_am_debug_level), __ATOMIC_RELAXED);
  setlogmask(zorq_log_mask);
}

void zd_am_parse_option_string(const char *text) {
  if (!text) return;
  zorq_for_each_option_pair(text, [](const std::string &k, const std::string &value) {
    int v = prefixed_number(value.c_str());
    const char *key = k.c_str();
    if (!strcmp(key, "debug_level")) {
      zd_am_debug_level = v;
      zd_am_apply_debug_level();
    } else if (!strcmp(key, "zorq_mem_limit")) {
      zorq_mem_limit = v;
    } else if (!strcmp(key, "zorq_max_event")) {
      zorq_max_event = max_event_check(v);
    } else if (!strcmp(key, "zorq_log_file_count")) {
      zorq_log_file_count = v;
      log_count_check();
    } else if (!strcmp(key, "zorq_log_file_MB")) {
      zorq_log_file_MB = v;
      log_MB_check();
    } else if (!strcmp(key, "zorq_thread_pool_mode")) {
      zorq_thread_pool_mode_ini = v >= 0 && v <= 2 ? v : 0;
    } else if (!strcmp(key, "zorq_sync_process_tp_cnt")) {
      zorq_sync_process_tp_cnt = pool_size_check(key, v);
    } else if (!strcmp(key, "zorq_sync_file_tp_cnt")) {
      zorq_sync_file_tp_cnt = pool_size_check(key, v);
    } else if (!strcmp(key, "zorq_async_common_tp_cnt")) {
      zorq_async_common_tp_cnt = pool_size_check(key, v);
    } else if (!strcmp(key, "zorq_exit_timeout")) {
      zd_am_exit_timeout = v;
    } else if (!strcmp(key, "zorq_core_file_count")) {
      zorq_core_file_count = file_count_clamp(v);
    } else if (!strcmp(key, "zorq_bt_file_count")) {
      zorq_bt_file_count = file_count_clamp(v);
    } else if (!strcmp(key, "zorq_gdb_bt_file_count")) {
      zorq_gdb_bt_file_count = file_count_clamp(v);
    }
  });
}

bool zd_am_read_ini_file(const char *path) {
  struct stat st;
  std::string why, text;
  int fd = zorq_open_for_read(path, &st, &why);
  if (fd < 0 && errno == ENOENT) {
    // No ini file is no error: the defaults and the options hold.
    fprintf(stderr, "fopen(%s) failed\n", path ? path : "(null)");
    return true;
  }
  bool ok = fd >= 0 && zorq_settings_trusted(st, &why) && zorq_read_all(fd, st, kIniFileMax, text, &why);
  if (fd >= 0) close(fd);
  if (!ok) {
    fprintf(stderr, "Refuse ini file %s: %s\n", path ? path : "(null)", why.c_str());
    return false;
  }
  if (text.empty()) return true;
  FILE *f = fmemopen(&text[0], text.size(), "r");
  if (!f) return true;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    char *eq = strchr(line, '=');
    if (!eq) continue;
    *eq = '\0';
    const char *value = eq + 1;
    // The value keeps its line end; the number reader stops before it.
    if (!strcmp(line, "main") && *value) zd_am_parse_option_string(value);
  }
  fclose(f);
  return true;
}

void zd_am_usage() {
  printf(
      "Usage : zorq [-h] [-n] [-v debug_level] [-d workdir] [-g logdir] [-c log file count] [-M log file size]  "
      "[-m module_name] [-m module_name] ...\n");
  printf("Options(default)\n");
  printf("  -h              print help\n");
  printf("  -n              no daemon\n");
  printf("  -s              print stats\n");
  printf("  -v              debug level 0(off) ~ 8(verbose)\n");
  printf("  -d workdir      working directory(%s)\n", ZORQPrefix::GetInstance()->GetWorkDir().c_str());
  printf("  -g logdir\t\t  log directory\n");
  printf("  -c              log file count (%d)\n", kZdAmDefaults.usage_log_file_count);
  printf("  -M              log file size\t(%d) MB\n", kZdAmDefaults.usage_log_file_MB);
  printf("  -q              log queue size (%d)\n", kZdAmDefaults.log_queue_size);
  printf("  -F              enable FIPS mode.\n");
  fflush(stdout);
}

int zd_am_parse_command_line(int argc, char **argv) {
  // A full rescan: the parser may run more than once (tests).
#ifdef __GLIBC__
  optind = 0;
#else
  optind = 1;
#endif
  int c;
  while ((c = getopt(argc, argv, "v:d:P:L:nhf:VRFs:o:g:M:c:q:")) != -1) {
    switch (c) {
      case 'v':
        zd_am_debug_level = atoi(optarg);
        zd_am_apply_debug_level();
        break;
      case 'd':
        if (!use_workdir(optarg)) return 1;
        break;
      case 'P': zorq_running_platform = prefixed_number(optarg); break;
      case 'L': zorq_mem_limit = prefixed_number(optarg); break;
      case 'n': zd_am_run_as_daemon = false; break;
      case 'f': set_ini_file(optarg); break;
      case 'V':
        zorq_running_on_zdva = 1;
        zd_am_exit_timeout = 20;
        break;
      case 'R': zorq_rthook_support = 1; break;
      case 'F': zd_am_fips_requested = true; break;
      case 's': print_states(); return 0;
      case 'o': zd_am_parse_option_string(optarg); break;
      case 'g': set_log_path(optarg); break;
      case 'M':
        zorq_log_file_MB = prefixed_number(optarg);
        log_MB_check();
        break;
      case 'c':
        zorq_log_file_count = prefixed_number(optarg);
        log_count_check();
        break;
      case 'q':
        zorq_log_queue_size = static_cast<int>(strtol(optarg, nullptr, 10));
        if (zorq_log_queue_size < 1) zorq_log_queue_size = kZdAmDefaults.log_queue_size;
        break;
      case 'h':
      default: zd_am_usage(); return 0;
    }
  }
  return -1;
}
