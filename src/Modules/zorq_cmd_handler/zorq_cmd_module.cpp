// The module face: operations, the event table, the main thread and the
// pattern links.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zorq_cmd_convert.h"
#include "zorq_cmd_events.h"
#include "zorq_cmd_handler.h"
#include "zorq_cmd_handler_testing.h"
#include "zorq_event.h"
#include "zorq_fileat_dir.h"
#include "zorq_log.h"
#include "zorq_module_ops.h"
#include "zorq_module_table.h"
#include "zorq_option_pairs.h"

namespace {

pthread_t th_cmd_handler;
bool th_started = false;
pthread_mutex_t g_th_mutex = PTHREAD_MUTEX_INITIALIZER;
unsigned custom_ipc_conn_timeout = 0;
struct Context {
  int unused;
};

#define RECV_FN "cmd_handler_module_receive_event"

void *cmd_handler_main_thread(void *) {
  ZORQ_LOG(ZORQ_LOG_INFO, "%s()\n", "cmd_handler_main_thread");
  build_pattern_softlinks();
  am_cmd_handler();
  return nullptr;
}

int on_reload(void *, _zorq_event *, void **, size_t *) {
  ZORQ_LOG(ZORQ_LOG_NOTICE, "%s() - reload all config: doing", RECV_FN);
  zdam_reload();
  ZORQ_LOG(ZORQ_LOG_NOTICE, "%s() - reload all config: done", RECV_FN);
  return 0;
}

int on_state_ready(void *, _zorq_event *, void **, size_t *) {
  ZORQ_LOG(ZORQ_LOG_INFO, "%s() - get state ready event", RECV_FN);
  pthread_mutex_lock(&g_th_mutex);
  if (th_started) {  // a second listener would unlink the first's socket
    pthread_mutex_unlock(&g_th_mutex);
    ZORQ_LOG(ZORQ_LOG_WARN, "cmd_handler - state ready again: cmd_handler_main_thread runs already");
    return 0;
  }
  int rc = pthread_create(&th_cmd_handler, nullptr, cmd_handler_main_thread, nullptr);
  if (rc == 0) {
    th_started = true;
    ZORQ_LOG(ZORQ_LOG_CRIT, "Create cmd_handler_main_thread to accept IPC commands");
  } else {
    ZORQ_LOG(ZORQ_LOG_CRIT, "Can not create cmd_handler_main_thread");
  }
  pthread_mutex_unlock(&g_th_mutex);
  return rc;
}

int handle_check_cmd_thread_status(void *, _zorq_event *ev, void **, size_t *) { return cmd_check_thread_status(ev); }

// The agent's event side takes the event alone.
template <int (*F)(_zorq_event *)>
int on_event(void *, _zorq_event *ev, void **, size_t *) {
  return F(ev);
}

// Each row logs its text, then runs its handler.
struct LoggedRow {
  uint32_t id;
  const char *text;
  zorq_event_handler_func handler;
};
const LoggedRow kLogged[] = {
    {0x132001, "scan vm started", on_event<handle_agent_event>},
    {0x132002, "scan vm paused", on_event<handle_agent_event>},
    {0x132003, "scan vm resumed", on_event<handle_agent_event>},
    {0x132004, "scan vm stopped", on_event<handle_agent_event>},
    {0x132005, "scan vm stalled", on_event<handle_agent_event>},
    {0x132006, "scan vm result", on_event<handle_am_event>},
    {0x132009, "scan direcotory depth exceeded", on_event<handle_agent_event>},
    {0x13200A, "scan quarantine full", on_event<handle_qtn_full_event>},
    {0x13200B, "health check category common event", on_event<handle_hc_cat_common_event>},
    {0x13200C, "xelo connection event", on_event<handle_xelo_connection_event>},
    {0x13200D, "get notifications event", on_event<handle_zdam_get_notification_event>},
    {0x13200F, "get ac notifications event", on_event<handle_ac_event>},
    {0x132010, "get ac inv report event", on_event<handle_ac_inv_report>},
    {0x132011, "get rtim report event", on_event<handle_rtim_report>},
    {0x132012, "get bm report event", on_event<handle_bm_report>},
    {0x132013, "get check cmd thread status event", handle_check_cmd_thread_status},
    {0x132014, "get ImBaselineScanCompleted event", on_event<handle_im_event>},
    {0x132015, "get ImScanForChangesComplete event", on_event<handle_im_event>},
    {0x132016, "get IMEventFQ event", on_event<handle_im_event>},
    {0x132017, "get ImPartialBaselineScanCompleted event", on_event<handle_im_event>},
    {0x132018, "get suspicious event", on_event<handle_suspicious_event>},
};

int logged(void *h, _zorq_event *ev, void **r, size_t *s) {
  for (const LoggedRow &row : kLogged)
    if (row.id == ev->event_id) {
      ZORQ_LOG(ZORQ_LOG_INFO, "%s() - %s", RECV_FN, row.text);
      int rc = row.handler(h, ev, r, s);
      return ev->event_id == 0x132013 ? rc : 0;
    }
  return 0;
}

#define ROW(id, size) \
  { id, logged, (size) ? ZORQ_PAYLOAD_SIZE : ZORQ_PAYLOAD_NONE, size, false, 0, 0 }
const zorq_module_event_row kEvents[] = {
    {0x11900C, on_reload, ZORQ_PAYLOAD_NONE, 0, true, 2, 1},
    {0x119016, on_state_ready, ZORQ_PAYLOAD_NONE, 0, true, 1, 1},
    {0x13200E, on_reload, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {0xFFFFC07, on_reload, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    ROW(0x132001, 104),
    ROW(0x132002, 104),
    ROW(0x132003, 104),
    ROW(0x132004, 104),
    ROW(0x132005, 104),
    ROW(0x132006, 1032),
    ROW(0x132009, 104),
    ROW(0x13200A, 80),
    ROW(0x13200B, 16),
    ROW(0x13200C, 24),
    ROW(0x13200D, 16),
    ROW(0x13200F, 0),
    ROW(0x132010, 32),
    ROW(0x132011, 0),
    ROW(0x132012, 352),
    ROW(0x132013, 0),
    ROW(0x132014, 0),
    ROW(0x132015, 0),
    ROW(0x132016, 0),
    ROW(0x132017, 0),
    ROW(0x132018, 224),
    {0, nullptr, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
};
#undef ROW

void parse_args(const char *args) {
  custom_ipc_conn_timeout = 0;
  if (!args) return;
  zorq_for_each_option_pair(args, [](const std::string &key, const std::string &value) {
    if (key == "custom_ipc_conn_timeout")
      custom_ipc_conn_timeout = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 10));
  });
}

void *cmd_handler_module_init(const char *args) {
  am_cmd_handler_stop = 0;
  th_started = false;
  parse_args(args);
  zorq_custom_ipc_conn_timeout_set(static_cast<int>(custom_ipc_conn_timeout));
  return calloc(1, sizeof(Context));
}

void cmd_handler_module_destroy(void *context) {
  zdam_evt_destroy();
  free(context);
}

int cmd_handler_module_start(void *) {
  printf("%s()\n", "cmd_handler_module_start");
  zdam_evt_start();
  zorq_module_table_register(kEvents, ZORQ_MODULE_ID_CMD_HANDLER);
  return 0;
}

int cmd_handler_module_stop(void *) {
  printf("%s()\n", "cmd_handler_module_stop");
  zorq_module_table_unregister(kEvents, ZORQ_MODULE_ID_CMD_HANDLER);
  // Stop also without notify_stop: the listener must end before the unload.
  cmd_handler_set_stop();
  // Events still queued for the agent are given up, never waited for.
  zdam_evt_stop();
  pthread_mutex_lock(&g_th_mutex);
  if (th_started) {
    pthread_join(th_cmd_handler, nullptr);
    th_started = false;
  }
  pthread_mutex_unlock(&g_th_mutex);
  // Connection threads run module code: none may outlive the unload.
  cmd_handler_stop_connections(5000);
  return 0;
}

uint32_t cmd_handler_module_id() { return ZORQ_MODULE_ID_CMD_HANDLER; }

void cmd_handler_module_notify_stop(void *) {
  am_cmd_handler_stop = 1;
  zdam_evt_notify_stop();
}

int cmd_handler_module_receive_event(void *h, _zorq_event *ev, void **r, size_t *s) {
  // The cloud client leaves its reference of 0x13200C to us: its handler
  // releases it, and so must a refusal.
  if (ev->event_id == 0x13200C && !(ev->data && ev->data_size >= sizeof(zorq_xelo_connection))) {
    int rc = zorq_module_table_receive(kEvents, ZORQ_MODULE_ID_CMD_HANDLER, h, ev, r, s);
    zorq_event_release(ev);
    return rc;
  }
  return zorq_module_table_receive(kEvents, ZORQ_MODULE_ID_CMD_HANDLER, h, ev, r, s);
}

zorq_module_operations cmd_handler_module_ope = {
    cmd_handler_module_init,       cmd_handler_module_destroy,       cmd_handler_module_start, cmd_handler_module_stop,
    cmd_handler_module_id,         cmd_handler_module_receive_event, cmd_handler_module_id,    nullptr,
    cmd_handler_module_notify_stop};

// A link of the working directory (held at dir) into ../patterns: made by
// an earlier pass.
bool is_pattern_link(int dir, const char *name) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
  char target[128];
  ssize_t n = readlinkat(dir, name, target, 127);
  if (n < 0) return false;
  target[n] = 0;
  return strncmp(target, "../patterns", 11) == 0;
}

}  // namespace

namespace {

// Root's (or the daemon's own user's), and written by no one else: what
// the engine reads as a pattern must be so, and so must the directory
// that holds it, or anyone who may write there chooses the pattern.
bool only_root_writes(const struct stat &st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

// The working directory and the patterns directory are each held by the
// walk; links are looked at, removed and made inside the held directory.
// Links are made only to root's regular files of a patterns directory that
// only root may write.
int build_pattern_softlinks() {
  int here = -1;
  std::vector<std::string> names;
  if (zorq_fileat_open_dir_here(".", &here) != 0) return 0;
  if (zorq_fileat_list(here, &names) == 0) {
    for (const std::string &name : names) {
      std::string p = "./" + name;
      if (p.size() > 127) continue;
      if (is_pattern_link(here, name.c_str())) {
        unlinkat(here, name.c_str(), 0);
        ZORQ_LOG(ZORQ_LOG_DEBUG, "remove existing symbolic link=%s", p.c_str());
      }
    }
  }
  int patterns = -1;
  if (zorq_fileat_open_dir_here("../patterns", &patterns) != 0 || zorq_fileat_list(patterns, &names) != 0) {
    if (patterns >= 0) close(patterns);
    close(here);
    return 0;
  }
  struct stat dst;
  if (fstat(patterns, &dst) != 0 || !only_root_writes(dst)) {
    ZORQ_LOG(ZORQ_LOG_ERR, "pattern links not made: ../patterns may be written by others than root (owner %u, mode %o)",
             static_cast<unsigned>(dst.st_uid), static_cast<unsigned>(dst.st_mode & 07777));
    close(patterns);
    close(here);
    return -1;
  }
  int rc = 0;
  for (const std::string &name : names) {
    std::string o = "../patterns/" + name, n = "./" + name;
    if (o.size() > 127) continue;  // names that do not fit get no link
    const char *oldpath = o.c_str(), *newpath = n.c_str();
    struct stat st;
    if (fstatat(patterns, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        !only_root_writes(st)) {
      ZORQ_LOG(ZORQ_LOG_WARN, "pattern link %s not made: %s is no regular file of root's that only root may write",
               newpath, oldpath);
      continue;
    }
    int r = symlinkat(oldpath, here, name.c_str());
    if (r == 0) {
      ZORQ_LOG(ZORQ_LOG_DEBUG, "oldpath=%s, newpath=%s symlink() succeeded", oldpath, newpath);
      continue;
    }
    int err = errno;
    ZORQ_LOG(ZORQ_LOG_ERR, "%s(%d), oldpath=%s, newpath=%s symlink() failed, rc=%d", strerror(err), err, oldpath,
             newpath, r);
    rc = r;
    break;
  }
  close(patterns);
  close(here);
  return rc;
}

namespace CmdHandlerTesting {
zorq_module_operations *Operations() { return &cmd_handler_module_ope; }
unsigned CustomIpcConnTimeout() { return custom_ipc_conn_timeout; }
}  // namespace CmdHandlerTesting

extern "C" __attribute__((visibility("default"))) zorq_module_operations *get_zorq_operations(void) {
  return &cmd_handler_module_ope;
}
