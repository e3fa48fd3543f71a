// Stand-in of the command handler (module 0x132000) for the daemon's
// start-up and main loop: it answers the reload-all-configuration event and,
// on the state-ready event, does what its argument string asks. Arguments,
// "key=value" pairs separated by ",":
//   record=<file>     append one line per call: "<call>[ 0x<event>]", and
//                     "ready:<what>" when acting on the state-ready event
//   on_ready=<what>   on the state-ready event: none (default), stop (ask
//                     the daemon to exit), restart (a thread-pool mode
//                     change), reload (reload module reload_id), crash,
//                     reason_crash (leave restart reason 3, then crash)
//   reload_id=<id>    module id for on_ready=reload (0x47D000)
//   once=<file>       act on the state-ready event only while the file does
//                     not exist, and create it when acting
//   stop_sleep=<s>    stop sleeps that many seconds first
//   publish=0         do not publish configuration (default 1: on the
//                     reload-all-configuration event, and with loaded=1 also
//                     on scan control's loaded event 0x11900C, it publishes
//                     through the dispatcher a global configuration, then the
//                     host's VM configuration with one scan configuration)
//   loaded=1          register for 0x11900C
//   vm=<id>           the VM id of the VM configuration
//   from_agent=<n>    conf_from_agent of both (default 0)
//   features=<hex>    the global configuration's enabled_features (default
//                     the AM flag alone)
// Lock order: no locks; the handlers run in the sender's thread.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "zorq_config.h"
#include "zorq_dispatch.h"
#include "zorq_event.h"
#include "zorq_log.h"
#include "zorq_module_ops.h"
#include "zorq_module_table.h"
#include "zorq_states.h"
#include "zorq_stub_args.h"

namespace {

struct Probe {
  std::string record;
  std::string on_ready = "none";
  std::string once;
  uint32_t reload_id = 0x47D000;
  int stop_sleep = 0;
  bool publish = true;
  bool loaded = false;
  std::string vm = "0000-0000-0000";
  int from_agent = 0;
  uint64_t features = ZORQ_FEATURE_AM;
};

// The agent's configuration as the command handler re-applies it: lent to
// the dispatcher for one synchronous publish each.
void publish_config(const Probe *p) {
  if (!p->publish) return;
  zorq_global_config *g = zorq_event_new_global_config(0);
  zorq_vm_config *vc = zorq_event_new_vm_config(p->vm.c_str(), 1);
  zorq_am_config *c = zorq_event_new_am_config();
  if (g && vc && c) {
    g->xelo_enable = 0;
    g->max_quarantined_space_mb = 512;
    g->max_quarantined_file_size_b = 64 * 1024 * 1024;
    g->max_file_scan_size_mb = 0;
    g->conf_from_agent = p->from_agent;
    g->enabled_features = p->features;
    zorq_send_lent_payload(0x119000, ZORQ_MODULE_ID_CMD_HANDLER, 0x11900D, 0, g, sizeof *g);
    c->active_action_enable = 0;
    c->hash_flags = ZORQ_AM_HASH_ENABLED | ZORQ_AM_HASH_SHA1 | ZORQ_AM_HASH_SHA256;
    vc->am_configs[0] = c;
    c = nullptr;
    vc->conf_from_agent = p->from_agent;
    vc->assignment.manual_scan_index = 0;
    vc->assignment.schedule_scan_index = 0;
    for (auto &h : vc->assignment.realtime_scan_index) h = 0;
    zorq_send_lent_payload(0x119000, ZORQ_MODULE_ID_CMD_HANDLER, 0x11900E, 0, vc, sizeof *vc);
  }
  zorq_event_free_am_config(c);
  zorq_event_free_vm_config(vc);
  zorq_event_free_global_config(g);
}

void note(const Probe *p, const char *call, uint32_t event_id = 0) {
  if (!p || p->record.empty()) return;
  char line[96];
  int n = event_id ? snprintf(line, sizeof(line), "%s 0x%08x\n", call, event_id)
                   : snprintf(line, sizeof(line), "%s\n", call);
  int fd = open(p->record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line, static_cast<size_t>(n)) < 0) {
  }
  close(fd);
}

// Sends an event without result to the daemon core, as the command handler
// does; payload (malloc'd or none) passes to the event.
void send_main(uint32_t event_id, void *payload, size_t size) {
  uint32_t src =
      event_id == ZORQ_EVENT_MAIN_RELOAD_MODULE ? (uint32_t)ZORQ_MODULE_ID_MAIN : (uint32_t)ZORQ_MODULE_ID_CMD_HANDLER;
  zorq_send_owned_payload(ZORQ_MODULE_ID_MAIN, src, event_id, 0, payload, size, free, false);
}

void on_ready(Probe *p) {
  if (!p->once.empty()) {
    int fd = open(p->once.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;  // acted already
    close(fd);
  }
  note(p, ("ready:" + p->on_ready).c_str());
  if (p->on_ready == "stop") {
    send_main(ZORQ_EVENT_MAIN_EXIT, nullptr, 0);
  } else if (p->on_ready == "restart") {
    ZORQ_LOG(ZORQ_LOG_CRIT, "cmd_handler - Thread pool mode changed from %u to %u", 1u, 2u);
    send_main(ZORQ_EVENT_MAIN_THREAD_POOL_MODE_CHANGE, nullptr, 0);
  } else if (p->on_ready == "reload") {
    auto *id = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    if (!id) return;
    *id = p->reload_id;
    send_main(ZORQ_EVENT_MAIN_RELOAD_MODULE, id, sizeof(uint32_t));
  } else if (p->on_ready == "crash") {
    raise(SIGSEGV);
  } else if (p->on_ready == "reason_crash") {
    ZORQStates::GetInstance()->SetRestartReason(ZORQ_RESTART_REASON_CHANGE_THREAD_POOL);
    raise(SIGSEGV);
  }
}

void *probe_init(const char *args) {
  auto *p = new Probe;
  zorq_stub_for_each_arg(args, [&](const std::string &k, const std::string &v) {
    if (k == "record")
      p->record = v;
    else if (k == "on_ready")
      p->on_ready = v;
    else if (k == "once")
      p->once = v;
    else if (k == "reload_id")
      p->reload_id = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 0));
    else if (k == "stop_sleep")
      p->stop_sleep = atoi(v.c_str());
    else if (k == "publish")
      p->publish = v != "0";
    else if (k == "loaded")
      p->loaded = v == "1";
    else if (k == "vm")
      p->vm = v;
    else if (k == "from_agent")
      p->from_agent = atoi(v.c_str());
    else if (k == "features")
      p->features = strtoull(v.c_str(), nullptr, 16);
  });
  note(p, "init");
  return p;
}

void probe_destroy(void *h) {
  auto *p = static_cast<Probe *>(h);
  note(p, "destroy");
  delete p;
}

int on_reload_config(void *h, _zorq_event *, void **, size_t *) {
  ZORQ_LOG(ZORQ_LOG_NOTICE, "%s() - reload all config: doing", "probe_receive");
  publish_config(static_cast<Probe *>(h));
  ZORQ_LOG(ZORQ_LOG_NOTICE, "%s() - reload all config: done", "probe_receive");
  return 0;
}

int on_scanctrl_loaded(void *h, _zorq_event *, void **, size_t *) {
  publish_config(static_cast<Probe *>(h));
  return 0;
}

int on_state_ready(void *h, _zorq_event *, void **, size_t *) {
  ZORQ_LOG(ZORQ_LOG_NOTICE, "%s() - get state ready event", "probe_receive");
  on_ready(static_cast<Probe *>(h));
  return 0;
}

const zorq_module_event_row kEvents[] = {
    {ZORQ_EVENT_CMD_HANDLER_RELOAD_CONFIG, on_reload_config, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_DISPATCHER_STATE_READY, on_state_ready, ZORQ_PAYLOAD_NONE, 0, true, 1, 1},
    {0x11900C, on_scanctrl_loaded, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {0, nullptr, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
};
// With loaded=1: the state-ready row and scan control's loaded event.
const zorq_dispatch_entry kLoadedRows[] = {{ZORQ_EVENT_DISPATCHER_STATE_READY, 1, 1, 0}, {0x11900C, 2, 0, 0}};

int probe_start(void *h) {
  auto *p = static_cast<Probe *>(h);
  note(p, "start");
  if (p->loaded)
    ZORQDispatchEventRegister(ZORQ_MODULE_ID_CMD_HANDLER, 2, const_cast<zorq_dispatch_entry *>(kLoadedRows));
  else
    zorq_module_table_register(kEvents, ZORQ_MODULE_ID_CMD_HANDLER);
  return 0;
}

int probe_stop(void *h) {
  auto *p = static_cast<Probe *>(h);
  if (p->stop_sleep > 0) sleep(static_cast<unsigned>(p->stop_sleep));
  note(p, "stop");
  zorq_module_table_unregister(kEvents, ZORQ_MODULE_ID_CMD_HANDLER);
  return 0;
}

void probe_notify_stop(void *h) { note(static_cast<Probe *>(h), "notify_stop"); }

// The event is lent for the call.
int probe_receive(void *h, _zorq_event *ev, void **out_result, size_t *out_size) {
  note(static_cast<Probe *>(h), "receive", ev->event_id);
  return zorq_module_table_receive(kEvents, ZORQ_MODULE_ID_CMD_HANDLER, h, ev, out_result, out_size);
}

uint32_t probe_id() { return ZORQ_MODULE_ID_CMD_HANDLER; }
void probe_crash() {}

zorq_module_operations g_ops = {probe_init,    probe_destroy, probe_start, probe_stop,       probe_id,
                                probe_receive, probe_id,      probe_crash, probe_notify_stop};

}  // namespace

extern "C" __attribute__((visibility("default"))) zorq_module_operations *get_zorq_operations(void) { return &g_ops; }
