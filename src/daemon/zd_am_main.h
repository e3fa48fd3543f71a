// The daemon program: its settings and options, the monitor process, the
// main loop with its signals, and the exports that loaded modules bind to.
#ifndef ZD_AM_MAIN_H
#define ZD_AM_MAIN_H

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

struct _zorq_ctx;

// Every default of the program's settings and exports, written once: the
// definitions and the reset of zd_am_testing.h both take them from here.
struct zd_am_defaults {
  int debug_level = 5;
  int exit_timeout = 5;  // seconds; -V makes it 20
  int core_file_count = 3;
  int bt_file_count = 10;
  int gdb_bt_file_count = 10;
  bool run_as_daemon = true;
  bool fips_requested = false;
  int running = 1;
  int hook_fd = -1;
  int is_daemon = 0;
  unsigned char rthook_support = 0;
  int running_platform = 0;
  int log_queue_size = 10000;    // -q below 1 gives this
  int usage_log_file_count = 5;  // the defaults the usage text prints
  int usage_log_file_MB = 10;
};
constexpr zd_am_defaults kZdAmDefaults{};

// Exported variables of the program; modules bind to them by name.
extern "C" {
extern int zorq_rtscan_hook_fd;
extern int zorq_bm_hook_fd;
extern int zorq_fanotify_hook_fd;
extern int zorq_is_daemon;
extern unsigned char zorq_rthook_support;
extern int zorq_running_platform;
extern char *zorq_ini_file;

int zorq_main_send_event(uint32_t event_id, uint32_t dest, bool sync);
}

std::string zorq_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Settings of the program (not exported).
extern int zd_am_debug_level;       // 5
extern int zd_am_exit_timeout;      // seconds, 5 (20 with -V)
extern int zorq_core_file_count;    // 3, 0..10
extern int zorq_bt_file_count;      // 10, 0..10
extern int zorq_gdb_bt_file_count;  // 10, 0..10
extern std::string zd_am_workdir;   // the path table's work dir
extern bool zd_am_run_as_daemon;    // true; -n clears it
extern bool zd_am_fips_requested;   // -F
extern volatile int zd_am_running;  // 1 until a stop request
extern _zorq_ctx *zd_am_ctx;        // the dispatch context, from start-up step 13
extern pid_t zd_am_monitor_pid;     // recorded by the monitor code

// Debug level to log mask: 0 at or below 0, 2^level - 1 for 1..7, 255 from 8.
int zd_am_level_to_mask(int level);
// Recomputes zorq_log_mask (and the system logger's mask) from the level.
void zd_am_apply_debug_level();

// USR1 (+1) and USR2 (-1): the level is not bounded, the mask is.
void zd_am_change_debug_level(int delta);

// The option string of -o and of the ini file's "main" lines.
void zd_am_parse_option_string(const char *text);
// Reads the ini file: its "main" lines are applied as option strings. A
// missing file is no error; false (with a line on standard error) for one
// that is no regular file or that someone else could have written.
bool zd_am_read_ini_file(const char *path);

// Parses the command line. Returns -1 to go on with the start-up, else the
// status the process ends with (usage, -s, an unwritable -d).
int zd_am_parse_command_line(int argc, char **argv);
void zd_am_usage();

// OpenSSL set-up and clean-up. crypto_init is false when the FIPS mode was
// asked for and cannot be had.
bool crypto_init();
void crypto_term();

// The start-up of main, through the main loop and the shutdown.
int zd_am_main(int argc, char **argv);

// Monitor process (daemon mode).
int do_daemon(const char *workdir);
// One daemon per installation: an exclusive lock on the file beside the pid
// file, taken by the launcher (daemon mode) or by -n and inherited by the
// monitor and every worker, so that it is held while any of them lives.
// False, with the line of an instance already running (to the monitor's
// log in daemon mode, else to standard error), when another holds it.
bool zd_am_take_instance_lock(bool daemon_mode);
// -g names a directory the log can be written in (or none was given), and
// the log file there, or in the working directory without -g, is a regular
// file or can be made one; else a line on standard error. A log directory
// that anyone but root or the daemon's user may write is refused too.
bool zd_am_log_dir_usable();
// The current directory, entered as the working directory, may be written
// by nobody but root or the daemon's user (its owner, its group and other
// bits); else "working directory <dir>: <why>, exit." on standard error.
bool zd_am_workdir_trusted();
// Changes into dir, reached by the walk of zorq_fileat (a link on the way
// only under its rule); false with errno (ELOOP for the walk's refusals).
bool zd_am_enter_dir(const char *dir);
bool real_zd_am(pid_t pid);
void fini_pidfile();
// In a worker that found itself reparented (its monitor is gone): removes
// the pid file when it still names that monitor, which can no longer do it.
void fini_orphan_pidfile();

// How the monitor treats a reaped worker.
enum zd_am_restart_action {
  ZD_AM_RESTART = 0,     // start a new worker
  ZD_AM_END = 1,         // plain exit without a restart reason
  ZD_AM_END_KILLED = 2,  // killed by SIGKILL
};
// status as waitpid gives it; reason as GetAndClearRestartReason gave it.
zd_am_restart_action zd_am_restart_decision(int status, int reason);

// The last eight start times of the worker (seconds) and the next slot.
struct zd_am_start_ring {
  int64_t start[8];
  int next;
};
enum { ZD_AM_THROTTLE_WINDOW = 512 };
// Starts within the last 512 seconds before now; with k of them (1..7) the
// next start waits *delay_ms = 1000 * 2^(k-1), with k > 7 the monitor ends.
int zd_am_throttle(const zd_am_start_ring *ring, int64_t now, long *delay_ms);
// Records a start at now.
void zd_am_record_start(zd_am_start_ring *ring, int64_t now);

// Main loop and shutdown (worker).
int main_runloop(_zorq_ctx *ctx);
void *main_exit(void *);
void zd_am_shutdown();
// The work of INT and TERM: the stop begins, and the stop event goes to the
// main loop.
void shutdown_process();
// The stop begins (the first call counts): the module manager's BeginStop,
// and the time the exit watchdog's limit counts from.
void zd_am_begin_stop();
// That time (CLOCK_MONOTONIC, ns), 0 before.
int64_t zd_am_stop_begun_ns();
// A thread nobody joins, with the stop and level signals blocked;
// pthread_create's result.
int zd_am_start_detached(void *(*body)(void *));

// Signals (worker). Installs the handlers in order; false at the first one
// that could not be installed (the rest are skipped).
bool zd_am_install_signals();
// Before the first thread: blocks the stop and level signals (every thread
// made later inherits that) and unblocks the fatal ones.
void zd_am_mask_signals_for_startup();
// After the start-up: the main thread takes the fatal signals, and the stop
// and level ones inside a ZdAmSignalWindow.
void zd_am_signals_to_main_thread();
// INT, TERM, USR1 and USR2: the signals blocked at start-up (the table of
// zd_am_signals.cpp) that the main thread takes once it is done.
void zd_am_stop_level_signals(sigset_t *set);
// From now on a ZdAmSignalWindow lets the main thread take them.
void zd_am_open_signal_windows();
// The main thread takes the stop and level signals only while it holds one
// of these, around its wait for the next event. Everywhere else they stay
// blocked in it, so that every thread it starts (a module's after a reload,
// a pool's grown by its send, the exit watchdog) inherits the block, and no
// signal cuts its shutdown short. Does nothing before the start-up is done.
class ZdAmSignalWindow {
 public:
  ZdAmSignalWindow();
  ~ZdAmSignalWindow();
  ZdAmSignalWindow(const ZdAmSignalWindow &) = delete;
  ZdAmSignalWindow &operator=(const ZdAmSignalWindow &) = delete;

 private:
  bool open_;
};
// The thread that does the work of INT, TERM, USR1 and USR2.
bool zd_am_start_signal_worker();
// Ends that work before the process's exit processing empties the module
// map: a TERM from then on sends nothing.
void zd_am_stop_signal_worker();

#endif
