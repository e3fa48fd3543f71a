// Scan control's module operations, its arguments and the quarantine
// scheduler.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <new>

#include "dt_table.h"
#include "sapscan.h"
#include "scanctrl.h"
#include "scanctrl_events.h"
#include "scanctrl_scanfile.h"
#include "scanctrl_topn.h"
#include "zorq_event.h"
#include "zorq_log.h"
#include "zorq_xelo.h"

extern "C" {
// The linked cloud client, when there is one.
zorq_xelo_operations *get_xelo_operations(void) __attribute__((weak));
}

namespace {

// How parse_arg prints an argument once parsing is done: not at all, with %d or with %u. It has no
// effect on how the value is stored.
enum ArgLog { kLogNone, kLogSigned, kLogUnsigned };

// One configurable argument: the key looked up in the argument text, the global it fills and its
// default. The global is reached through an untyped pointer, so it must be exactly 32 bits wide.
// log_name is separate because some lines print a name that differs from the key.
struct ArgRow {
  const char *key;
  void *value;  // int32_t or uint32_t
  int32_t def;
  ArgLog log;
  const char *log_name;  // the name the line carries
};

// The one list behind reset, parsing and logging: a new argument needs a row here and a new count
// in the assertion below. The last value of a row may be null only with kLogNone, since the other
// kinds print it.
const ArgRow kArgs[] = {
    {"max_objs", &sctrl_max_objs, 8, kLogNone, nullptr},
    {"mmap_threshold", &sctrl_mmap_threshold, 4096, kLogSigned, "mmap_threshold"},
    {"audit_performance", &sctrl_audit_performance, 0, kLogSigned, "audit_performance"},
    {"extract_file_count", &sctrl_extract_file_count, -1, kLogSigned, "extract_file_count"},
    {"extract_file_ratio", &sctrl_extract_file_ratio, -1, kLogSigned, "extract_file_radio"},
    {"extract_file_size", &sctrl_extract_file_size, -1, kLogSigned, "extract_file_size"},
    {"active_content_quick", &sctrl_active_content_quick, 0, kLogSigned, "active_content_quick"},
    {"debug_kvdt", &sctrl_debug_kvdt, 0, kLogSigned, "sctrl_debug_kvdt"},
    {"virus_info_count", &sctrl_virus_info_count, 0x7FFFFFFF, kLogSigned, "virus_info_count"},
    {"object_info_count", &sctrl_object_info_count, 0x7FFFFFFF, kLogSigned, "object_info_count"},
    {"error_info_count", &sctrl_error_info_count, 0x7FFFFFFF, kLogSigned, "error_info_count"},
    {"debug_read_unit", &sctrl_debug_read_unit, 0x7FFFFFFF, kLogSigned, "debug_read_unit"},
    {"orlx_paging_enable", &sctrl_orlx_paging_enable, 1, kLogSigned, "orlx_paging_enable"},
    {"nqapix_enable", &sctrl_nqapix_enable, -1, kLogSigned, "nqapix_enable"},
    {"nqapix_telemetry_enable", &sctrl_nqapix_telemetry_enable, 1, kLogSigned, "nqapix_telemetry_enable"},
    {"nqapix_telemetry_thread_count", &sctrl_nqapix_telemetry_thread_count, 3, kLogSigned,
     "nqapix_telemetry_thread_count"},
    {"nqapix_telemetry_stop_timeout", &sctrl_nqapix_telemetry_stop_timeout, 3, kLogSigned,
     "nqapix_telemetry_stop_timeout"},
    {"filetype_cache_enable", &sctrl_filetype_cache_enable, 0, kLogSigned, "filetype_cache_enable"},
    {"xelo_try_update", &sctrl_xelo_try_update, 1, kLogSigned, "xelo_try_update"},
    {"xelo_ipresolve_mode", &sctrl_xelo_ipresolve_mode, 0, kLogSigned, "xelo_ipresolve_mode"},
    {"deep_scan_enable", &sctrl_deep_scan_enable, 1, kLogSigned, "deep_scan_enable"},
    {"hypersensitive_mode_enabled", &sctrl_hypersensitive_mode_enabled, -1, kLogSigned, "hypersensitive_mode_enabled"},
    {"suspicious_trigger_type", &sctrl_suspicious_trigger_type, 0, kLogUnsigned, "suspicious_trigger_type"},
    {"xdr_wave_fields_enabled", &sctrl_xdr_wave_fields_enabled, -1, kLogSigned, "xdr_wave_fields_enabled_level"},
    {"process_chain_info_size_threshold_kb", &sctrl_process_chain_info_size_threshold_kb, 0, kLogUnsigned,
     "process_chain_info_size_threshold_kb"},
};
static_assert(sizeof(kArgs) / sizeof(kArgs[0]) == 25, "25 keys");

// Copies the bits, so one int32_t path serves signed and unsigned globals alike. A value of -1 put
// into a uint32_t row is read there, and logged with %u, as 4294967295.
void set_arg(const ArgRow &r, int32_t v) { memcpy(r.value, &v, sizeof v); }
int32_t get_arg(const ArgRow &r) {
  int32_t v;
  memcpy(&v, r.value, sizeof v);
  return v;
}

// Gives the globals their defaults while the library is being loaded, so they hold usable values
// even if init is called with no argument text.
struct ArgDefaults {
  ArgDefaults() { scanctrl_args_reset(); }
} g_arg_defaults;

// The scheduler's timer: only the scheduler and stop touch it.
pthread_mutex_t m_timer_mutex = PTHREAD_MUTEX_INITIALIZER;
// Left on the default clock, CLOCK_REALTIME, which is the one wall_deadline reads. Changing only
// one of the two would make the timed waits end at the wrong moment.
pthread_cond_t m_timer_cond = PTHREAD_COND_INITIALIZER;
pthread_t m_threadScheduler;
// True only while m_threadScheduler names a thread that still has to be joined. Stop tests it
// first, because joining an unset thread handle is undefined.
bool m_scheduler_running = false;

struct StaticSetup {
  StaticSetup() { ZORQ_LOG(4, "[SCAN] *** scanctrl_so_loaded() ***\n"); }
  ~StaticSetup() { ZORQ_LOG(4, "[SCAN] *** scanctrl_so_unloading() ***\n"); }
} g_static_setup;

// An absolute time, as pthread_cond_timedwait expects, not a duration. It must be computed anew
// for each wait.
timespec wall_deadline(int seconds) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += seconds;
  return ts;
}

// The scheduler thread: waits up to 600 seconds, then has the module send itself a quarantine size
// event, and repeats. Only a timeout leads to an event; any other wait result, or the stop flag,
// ends the thread. The size is not calculated here, so this thread never takes the quarantine lock
// itself.
void *schedulerFunc(void *) {
  ZORQ_LOG(7, ">>> check quarantine dir scheduler func");
  int rc = 0;
  for (;;) {
    pthread_mutex_lock(&m_timer_mutex);
    timespec deadline = wall_deadline(600);
    // Checked under the timer lock: stop sets the flag before it signals, so
    // a stop that comes before this wait is never missed.
    rc = sctrl_is_going_to_stop.load() ? EINTR : 0;
    while (rc == 0) {
      rc = pthread_cond_timedwait(&m_timer_cond, &m_timer_mutex, &deadline);
      if (rc == 0) break;  // signalled
    }
    // Released before the event is sent, so that stop can take the lock and signal without waiting
    // for the send.
    pthread_mutex_unlock(&m_timer_mutex);
    if (rc != ETIMEDOUT || sctrl_is_going_to_stop.load()) break;
    ZORQ_LOG(7, "schedule check quarantine dir size...");
    if (zorq_send_no_payload(SCANCTRL_MODULE_ID, SCANCTRL_MODULE_ID, ZORQ_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC, 0,
                             false) == -1)
      ZORQ_LOG(4, "schedule alloc for zorq_event_t failed");
    if (sctrl_is_going_to_stop.load()) break;
  }
  ZORQ_LOG(7, "<<<check quarantine dir scheduler func rc=%d", rc);
  return nullptr;
}

// Looks for the cloud client in two places: the weakly linked function first, then the shared
// library. Having neither is no error for init: xelo_ops stays null and the module runs without
// it. The operations may also be set while the handle is null, so callers test both.
void bind_xelo(_sctrl_manager *m) {
  zorq_xelo_operations *ops = get_xelo_operations ? get_xelo_operations() : nullptr;
  if (!ops) {
    void *lib = dlopen("libzorq_xelo.so", RTLD_NOW);
    if (!lib) {
      const char *err = dlerror();
      ZORQ_LOG(2, "[SCAN] %s", err ? err : "dlopen(libzorq_xelo.so) failed");
    } else {
      // Kept even if the look-up below fails, so that destroy can close the library in every case.
      m->xelo_lib = lib;
      ZORQ_LOG(2, "[SCAN] dlopen(libzorq_xelo.so) success %p", lib);
      // Clears an older error. A null from dlsym is not proof of failure, so the dlerror call
      // after it decides, and a stale message would be taken for a missing symbol.
      dlerror();
      void *sym = dlsym(lib, "get_xelo_operations");
      const char *err = dlerror();
      if (err) {
        ZORQ_LOG(2, "%s", err);
      } else {
        ops = sym ? reinterpret_cast<get_xelo_operations_func>(sym)() : nullptr;
        if (!ops) ZORQ_LOG(2, "initialization Xelo module error");
      }
    }
  }
  if (!ops) {
    ZORQ_LOG(2, "[SCAN] Xelo is not supporterd.");
    return;
  }
  m->xelo_ops = ops;
  _xelo_init_option option = {scanctrl_send_purge_cache_event, sctrl_xelo_try_update, sctrl_xelo_ipresolve_mode};
  m->xelo_handle = ops->zorq_xelo_init ? ops->zorq_xelo_init(&option) : nullptr;
  if (!m->xelo_handle) ZORQ_LOG(2, "initialization Xelo module error");
}

zorq_module_operations scanctrl_zorq_module_ope = {
    scanctrl_zorq_module_init,
    scanctrl_zorq_module_destroy,
    scanctrl_zorq_module_start,
    scanctrl_zorq_module_stop,
    scanctrl_zorq_module_interested_event,
    scanctrl_zorq_module_receive_event,
    scanctrl_zorq_module_id,
    nullptr,
    // The slot takes no answer; the operation's own 0 is for direct callers.
    [](void *handle) { scanctrl_zorq_module_notify_stop(handle); },
};

}  // namespace

void scanctrl_args_reset(void) {
  for (const ArgRow &r : kArgs) set_arg(r, r.def);
}

// Reads "key=value" pairs split at commas, from a copy because strtok_r writes into its input.
// Text past 511 characters is cut off. An unknown key is skipped, but a pair without a key, an
// equals sign or a value ends the parsing: in "max_objs=4,bad,debug_kvdt=1" only max_objs is set.
// Of a repeated key the last one counts.
void parse_arg(const char *args) {
  if (!args) return;
  char buf[512];
  snprintf(buf, sizeof buf, "%s", args);
  char *save = nullptr;
  for (char *pair = strtok_r(buf, ",", &save); pair; pair = strtok_r(nullptr, ",", &save)) {
    char *eq = strchr(pair, '=');
    if (!eq || eq == pair || eq[1] == '\0') break;
    *eq = '\0';
    for (const ArgRow &r : kArgs)
      if (strcmp(r.key, pair) == 0) {
        set_arg(r, atoi(eq + 1));
        break;
      }
  }
  // Runs even when no pair was read. A value out of range becomes the maximum, not the nearest
  // limit: max_objs=0 gives SCANCTRL_MAX_OBJS. Loops over the object table rely on this bound.
  if (sctrl_max_objs < 1 || sctrl_max_objs > SCANCTRL_MAX_OBJS) sctrl_max_objs = SCANCTRL_MAX_OBJS;
  if (sctrl_xelo_ipresolve_mode < 0 || sctrl_xelo_ipresolve_mode > 2) sctrl_xelo_ipresolve_mode = 0;
  for (const ArgRow &r : kArgs) {
    if (r.log == kLogSigned)
      ZORQ_LOG(5, "%s=%d", r.log_name, get_arg(r));
    else if (r.log == kLogUnsigned)
      ZORQ_LOG(5, "%s=%u", r.log_name, static_cast<uint32_t>(get_arg(r)));
  }
}

// Arguments come first because the telemetry start and the table dump below read them. Returns the
// manager as the handle for the other operations, or null on failure. No scan object is made here.
void *scanctrl_zorq_module_init(const char *args) {
  parse_arg(args);
  sctrl_do_start_telemetry(sctrl_nqapix_telemetry_thread_count, sctrl_nqapix_telemetry_enable);
  InitDataTypeTable("./dt.ini");
  if (sctrl_debug_kvdt) DumpDataTypeTable("./dt_kvdt.dbg");
  sctrl_sapscan_bind();
  am_engine_sap_init();

  _sctrl_manager *m = new (std::nothrow) _sctrl_manager();
  if (!m) {
    ZORQ_LOG(3, "[SCAN] SCTRL initialization failed.");
    ResetDataTypeTable();
    return nullptr;
  }
  m->working_objs = 0;
  // One past the last valid slot, which means that no object is current: sctrl_obj_take_locked
  // returns null until a restart has put one in place.
  m->current_index = SCANCTRL_MAX_OBJS;
  m->max_objs = static_cast<uint16_t>(sctrl_max_objs);
  m->shutdown = 0;
  m->m_pconfig_manager = scanctrl_am_config_manager_new();
  m->m_pvm_manager = scanctrl_am_vm_manager_new();
  bind_xelo(m);
  if (!m->m_pconfig_manager || !m->m_pvm_manager) {
    ZORQ_LOG(3, "%s failed.",
             !m->m_pconfig_manager ? "scanctrl_am_config_manager_new()" : "scanctrl_am_vm_manager_new()");
    // Destroy copes with a half-built manager: it tests each pointer before releasing it, and the
    // object table is still empty.
    scanctrl_zorq_module_destroy(m);
    return nullptr;
  }
  // Before the usage count, so that files left by an interrupted quarantine are not counted as
  // used space.
  quarantine_remove_leftovers();
  quarantine_check_usage();
  m->m_pconfig_manager->manager = m;
  m->m_pvm_manager->manager = m;
  m->xelo_enable = 0;
  ZORQ_LOG(7, "SCTRL module has initialized.");
  return m;
}

// Returns 0, 3 for a null handle or 4 when the scheduler thread cannot be created. By then the
// event table is registered and the loaded notice sent.
int scanctrl_zorq_module_start(void *handle) {
  m_scheduler_running = false;
  auto *m = static_cast<_sctrl_manager *>(handle);
  if (!m) {
    ZORQ_LOG(3, "[SCAN] scanctrl_zorq_module_start(): sctrl_M is null.");
    return 3;
  }
  pthread_mutex_lock(&sctrl_mutex);
  m->shutdown = 0;
  pthread_mutex_unlock(&sctrl_mutex);
  zorq_module_table_register(scanctrl_event_table, SCANCTRL_MODULE_ID);
  scanctrl_loaded();
  int rc = pthread_create(&m_threadScheduler, nullptr, schedulerFunc, nullptr);
  if (rc != 0) {
    ZORQ_LOG(3, "[SCAN] pthread_create() schedule failed: rc=%d", rc);
    return 4;
  }
  m_scheduler_running = true;
  ZORQ_LOG(7, "SCTRL module has started.");
  return 0;
}

// Only raises the flag. A scheduler already waiting is not woken by it; the signal comes from
// stop.
int scanctrl_zorq_module_notify_stop(void *) {
  sctrl_is_going_to_stop = 1;
  return 0;
}

// Ends the scheduler first, then the event registration, then waits for scans to let go of their
// objects. It returns 0 even if some are still held when the wait runs out; destroy deals with
// those.
int scanctrl_zorq_module_stop(void *handle) {
  auto *m = static_cast<_sctrl_manager *>(handle);
  if (!m) return 3;
  sctrl_is_going_to_stop = 1;
  if (m_scheduler_running) {
    // Signalling under the lock means the scheduler is either already waiting and gets the signal,
    // or has yet to test the flag and sees it set.
    pthread_mutex_lock(&m_timer_mutex);
    pthread_cond_signal(&m_timer_cond);
    pthread_mutex_unlock(&m_timer_mutex);
    pthread_join(m_threadScheduler, nullptr);
    m_scheduler_running = false;
  }
  zorq_module_table_unregister(scanctrl_event_table, SCANCTRL_MODULE_ID);
  int rc = zorq_send_no_payload(SCANCTRL_RTHOOK_ID, SCANCTRL_MODULE_ID, ZORQ_EVENT_RTSCAN_SCANCTRL_UNLOADED, 0, false);
  if (rc != 0)
    ZORQ_LOG(2, "scanctrl - scanctrl_unloaded() failed: %d", rc);
  else
    ZORQ_LOG(5, "scanctrl - scanctrl_unloaded() ok");

  pthread_mutex_lock(&sctrl_mutex);
  // At most 60 passes with 59 waits of up to one second between them. Objects are marked again on
  // each pass because the wait gives up sctrl_mutex, and the table may change meanwhile. The last
  // release of a marked object broadcasts sctrl_cond, so a wait can end early.
  for (int pass = 1;; ++pass) {
    m->shutdown = 1;
    for (int i = 0; i < m->max_objs; ++i)
      if (m->objs[i]) m->objs[i]->shutdown = 1;
    if (m->working_objs == 0) break;
    sctrl_manager_clean(m);
    // The count is read again at the top of the next pass, after the wait.
    if (pass >= 60) break;
    ZORQ_LOG(7, "SCTRL module stop pending...");
    timespec deadline = wall_deadline(1);
    pthread_cond_timedwait(&sctrl_cond, &sctrl_mutex, &deadline);
  }
  pthread_mutex_unlock(&sctrl_mutex);

  if (m->xelo_ops && m->xelo_handle && m->xelo_ops->zorq_xelo_stop) m->xelo_ops->zorq_xelo_stop(m->xelo_handle);
  topNScannedFiles.FlushCache();
  ZORQ_LOG(7, "SCTRL module has stopped.");
  return 0;
}

// Undoes init, and also serves as its failure path. The handle is invalid afterwards.
void scanctrl_zorq_module_destroy(void *handle) {
  auto *m = static_cast<_sctrl_manager *>(handle);
  if (!m) {
    ZORQ_LOG(3, "[SCAN] scanctrl_zorq_module_destroy(): sctrl_M is null.");
    return;
  }
  sctrl_do_stop_telemetry(sctrl_nqapix_telemetry_stop_timeout);
  pthread_mutex_lock(&sctrl_mutex);
  for (int i = 0; i < m->max_objs && i < SCANCTRL_MAX_OBJS; ++i) {
    _sctrl_obj *obj = m->objs[i];
    if (!obj) continue;
    // An object a scan still holds after stop gave up keeps its engines:
    // leaking them at exit is better than freeing them under the scan.
    if (obj->threads != 0) {
      ZORQ_LOG(3, "[SCAN] destroy: object %d still used by %u threads, left in place", i, obj->threads);
      continue;
    }
    sctrl_do_end(obj);
    m->objs[i] = nullptr;
    --m->working_objs;
  }
  pthread_mutex_unlock(&sctrl_mutex);
  if (m->m_pvm_manager) scanctrl_am_vm_manager_delete(m->m_pvm_manager);
  if (m->m_pconfig_manager) scanctrl_am_config_manager_delete(m->m_pconfig_manager);
  // Must come before dlclose: when the client was loaded from the library, its functions are
  // unmapped with it.
  if (m->xelo_handle && m->xelo_ops && m->xelo_ops->zorq_xelo_fini) m->xelo_ops->zorq_xelo_fini(m->xelo_handle);
  if (m->xelo_lib) dlclose(m->xelo_lib);
  delete m;
  topNScannedFiles.FlushCache();
  am_engine_sap_fini();
  ResetDataTypeTable();
  ZORQ_LOG(7, "SCTRL module has destroyed.");
}

uint32_t scanctrl_zorq_module_interested_event(void) { return SCANCTRL_MODULE_ID; }
uint32_t scanctrl_zorq_module_id(void) { return SCANCTRL_MODULE_ID; }

// Kind 1 is logged as VIRUS, 2 as ERROR and any other value as UNKNOWN. A null text is printed as
// empty.
void sctrl_scan_report(uint8_t kind, const char *text) {
  ZORQ_LOG(7, "[Scan Report][%s] %s", kind == 1 ? "VIRUS" : kind == 2 ? "ERROR" : "UNKNOWN", text ? text : "");
}

zorq_module_operations *scanctrl_operations(void) { return &scanctrl_zorq_module_ope; }
