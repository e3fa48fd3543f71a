// The start-up of zd_am, from the options through the modules to the main
// loop and the shutdown.
#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "zd_am_main.h"
#include "zorq_agent_version.h"
#include "zorq_dispatch.h"
#include "zorq_event.h"
#include "zorq_feature.h"
#include "zorq_healthcheck.h"
#include "zorq_log.h"
#include "zorq_module.h"
#include "zorq_prefix.h"
#include "zorq_states.h"
#include "zorq_time.h"

namespace {

const char *kVersion = "1.1.0.1739";

// A start-up failure once the log runs: its line must reach the file before
// the process ends.
int startup_failed() {
  zorq_log_fini();
  return 1;
}

// A failure once modules are loaded: they stop and unload here, in order and
// while the log still runs, not in the exit processing, where the libraries'
// own static objects may already be gone. Handling is released first: the
// stop sends synchronously, and a held send never returns.
int modules_failed() {
  zorq_event_thread_resume();
  ModuleMgr *mm = ModuleMgr::GetInstance();
  mm->StopAllModules();
  mm->ReleaseAllModules();
  return startup_failed();
}

}  // namespace

namespace {

int run_main(int argc, char **argv) {
  // 1. Program state.
  zorq_started_time_us = ZORQTimeGetTimeStampNS() / 1000;
  setlocale(LC_CTYPE, "");
  ZORQPrefix::GetInstance()->Init();
  zd_am_workdir = ZORQPrefix::GetInstance()->GetWorkDir();
  zd_am_running = 1;

  // 2. Options.
  int rc = zd_am_parse_command_line(argc, argv);
  if (rc >= 0) return rc;

  // 3. The working directory holds the mapping that names the modules: a
  // start-up that cannot enter it cannot go on.
  zorq_log_key_init();
  if (!zd_am_enter_dir(zd_am_workdir.c_str())) {
    fprintf(stderr, "chdir(%s) failed: %s\n", zd_am_workdir.c_str(), strerror(errno));
    return 1;
  }
  if (!zd_am_workdir_trusted()) return 1;
  if (!zd_am_read_ini_file(zorq_ini_file)) return 1;
  // Checked before the first fork, so that the launcher itself fails.
  if (!zd_am_log_dir_usable()) return 1;
  if (!zd_am_run_as_daemon && !zd_am_take_instance_lock(false)) return 1;

  // 4. Monitor and worker.
  if (zd_am_run_as_daemon && do_daemon(zd_am_workdir.c_str()) != 0) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "daemon error. exit");
    return 1;
  }

  // 5. Signals; the threads made from here on inherit the block.
  (void)zd_am_install_signals();  // a failing one skips the rest, silently
  zd_am_mask_signals_for_startup();
  if (!zd_am_start_signal_worker()) fprintf(stderr, "signal worker thread could not be started\n");

  // 6. Thread-pool mode; the real-time hooks' init script.
  zorq_thread_pool_mode_set_default();
  if (zorq_rthook_support) {
    std::string cmd = ZORQPrefix::GetInstance()->GetInitFile() + " stopAll";
    if (system(cmd.c_str())) {
    }
  }

  // 7. The log.
  zd_am_apply_debug_level();
  zorq_log_init();

  // 8. OpenSSL.
  if (!crypto_init()) return startup_failed();

  // 9.
  ZORQ_LOG(ZORQ_LOG_INFO, "Log setting: %dMB*%d, queue size =%d", zorq_log_file_MB, zorq_log_file_count,
           zorq_log_queue_size);
  ZORQ_LOG(ZORQ_LOG_CRIT, "Pid (%u/%u) using parameter dir = %s", (unsigned)getpid(), (unsigned)getppid(),
           zd_am_workdir.c_str());
  ZORQ_LOG(ZORQ_LOG_CRIT, "zorq_version=%s, zorq_running_platform=%d, zorq_rthook_support=%d, zorq_thread_pool_mode=%d",
           kVersion, zorq_running_platform, (int)zorq_rthook_support, zorq_thread_pool_mode);
  ZORQ_LOG(ZORQ_LOG_CRIT, "zorq_sync_process_tp_cnt=%d, zorq_sync_file_tp_cnt=%d, zorq_async_common_tp_cnt=%d",
           zorq_sync_process_tp_cnt, zorq_sync_file_tp_cnt, zorq_async_common_tp_cnt);

  // 10. The states file, as the worker.
  ZORQStates *states = ZORQStates::GetInstance();
  states->SetProcessType(ZORQStates::PROCESS_TYPE_WORKER);
  states->SetWorkingFolder(zd_am_workdir.c_str());
  if (!states->InitStates()) return startup_failed();

  // 11. Version and feature mapping.
  AgentVersion::GetInstance()->ReadAgentVersionFromFile();
  FeatureMgr *fm = FeatureMgr::GetInstance();
  fm->Init(static_cast<ZDA_RUNNING_PLATFORM>(zorq_running_platform), zorq_rthook_support != 0);
  if (!fm->LoadFeatureSetMappingFile()) return startup_failed();
  fm->ParseArgumentFile(zorq_ini_file);
  fm->Dump();

  // 12. - 15. Modules, with event handling held while they initialise.
  ModuleMgr *mm = ModuleMgr::GetInstance();
  if (!mm->Init()) return startup_failed();
  zd_am_ctx = init_zorq_ctx();
  if (!zd_am_ctx) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "memory allocation error, exit");
    return startup_failed();
  }
  zorq_event_thread_stop();
  if (!mm->InitAllModules()) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "Init plugins failed, abort");
    return modules_failed();
  }
  zorq_event_thread_resume();
  if (!mm->StartAllModules()) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "Start plugins failed, abort");
    return modules_failed();
  }

  // 16. - 19. The command handler gets the stored configuration and starts
  // serving; then the health check.
  EventDispatchDump();
  if (zorq_main_send_event(ZORQ_EVENT_CMD_HANDLER_RELOAD_CONFIG, ZORQ_MODULE_ID_CMD_HANDLER, true) != 0) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "Reload all config failed");
    return modules_failed();
  }
  ZORQ_LOG(ZORQ_LOG_CRIT, "Reload all config done");
  if (zorq_main_send_event(ZORQ_EVENT_DISPATCHER_STATE_READY, ZORQ_MODULE_ID_DISPATCHER, false) != 0) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "Notify state ready failed");
    return modules_failed();
  }
  if (InitHCEngine() != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Init HC engine failed");
    return modules_failed();
  }
  ZORQ_LOG(ZORQ_LOG_CRIT, "Change ZORQ state ready done");

  // 20. From now on only this thread takes the stop and level signals, and
  // only while its loop waits (ZdAmSignalWindow): every other thread, also
  // one started later from this one, keeps them blocked.
  zd_am_signals_to_main_thread();

  // 21.
  srand(static_cast<unsigned>(time(nullptr)));
  ZORQ_LOG(ZORQ_LOG_NOTICE, "Random number generator initialized successfully.");

  // 22.
  main_runloop(zd_am_ctx);
  zd_am_shutdown();
  return 0;
}

}  // namespace

int zd_am_main(int argc, char **argv) {
  int rc = run_main(argc, argv);
  // Every way out of main runs the exit processing, which stops and forgets
  // the modules: no signal may send into them meanwhile.
  zd_am_stop_signal_worker();
  return rc;
}
