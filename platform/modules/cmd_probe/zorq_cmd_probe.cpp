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
//   stop_sleep=<s>    stop records "stop_sleep", then sleeps that many
//                     seconds (signals do not cut it short)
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
//   config_id=<n>     the scan configuration's id (default 1)
//   xelo=<n>          the global configuration's cloud switch (default 0)
//   qtn_space_mb=<n>  quarantine space (default 512)
//   qtn_file_b=<n>    largest quarantined file in bytes (default 64 MB)
//   max_scan_mb=<n>   largest scanned file (default 0)
//   active_action=<n> active_action_enable (default 0)
//   action1=<n>, action2=<n>  first and second action for every malware
//                     type (default 2 quarantine, then 0 deny)
//   hash=0            no file hashing (default on, SHA-1 and SHA-256)
//   md5=1             MD5 as well
//   query=<profile>   on the state-ready event, before on_ready, ask scan
//                     control for the VM's configuration id of that profile
//                     (0x47D008) and record "query <vm> <profile> <answer>"
//   restore_gate=<f>  once the file exists, ask scan control to restore the
//                     last quarantine id a scan result brought (0x47D009) and
//                     record "restore <id> rc=<answer>"
// It records one line per scan result (0x132006), quarantine-full notice
// (0x13200A) and cloud-server notice (0x13200C), and releases the notice
// once more, as the command handler does.
// Lock order: the probe's last_id_mutex only, never held across a send.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "zorq_config.h"
#include "zorq_dispatch.h"
#include "zorq_event.h"
#include "zorq_log.h"
#include "zorq_module_ops.h"
#include "zorq_module_table.h"
#include "zorq_scan.h"
#include "zorq_scanctrl_records.h"
#include "zorq_states.h"
#include "zorq_stub_args.h"
#include "zorq_stub_record.h"
#include "zorq_time.h"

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
  int config_id = 1;
  int xelo = 0;
  int qtn_space_mb = 512;
  int qtn_file_b = 64 * 1024 * 1024;
  uint32_t max_scan_mb = 0;
  int active_action = 0;
  int action1 = 2;
  int action2 = 0;
  bool hash = true;
  bool md5 = false;
  int query = 0;
  std::string restore_gate;
  pthread_t gate_thread;
  bool gate_running = false;
  std::atomic<bool> stopping{false};
  pthread_mutex_t last_id_mutex = PTHREAD_MUTEX_INITIALIZER;
  std::string last_quarantine_id;
};

// The agent's configuration as the command handler re-applies it: lent to
// the dispatcher for one synchronous publish each.
void publish_config(const Probe *p) {
  if (!p->publish) return;
  zorq_global_config *g = zorq_event_new_global_config(0);
  zorq_vm_config *vc = zorq_event_new_vm_config(p->vm.c_str(), 1);
  zorq_am_config *c = zorq_event_new_am_config();
  if (g && vc && c) {
    g->xelo_enable = p->xelo;
    g->max_quarantined_space_mb = p->qtn_space_mb;
    g->max_quarantined_file_size_b = p->qtn_file_b;
    g->max_file_scan_size_mb = p->max_scan_mb;
    g->conf_from_agent = p->from_agent;
    g->enabled_features = p->features;
    zorq_send_lent_payload(ZORQ_MODULE_ID_DISPATCHER, ZORQ_MODULE_ID_CMD_HANDLER, ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG,
                           0, g, sizeof *g);
    c->config_id = p->config_id;
    c->active_action_enable = static_cast<int16_t>(p->active_action);
    c->action_1st = static_cast<int16_t>(p->action1);
    c->action_2nd = static_cast<int16_t>(p->action2);
    memset(c->action_1st_by_type, p->action1, sizeof c->action_1st_by_type);
    memset(c->action_2nd_by_type, p->action2, sizeof c->action_2nd_by_type);
    c->hash_flags = p->hash ? ZORQ_AM_HASH_ENABLED | ZORQ_AM_HASH_SHA1 | ZORQ_AM_HASH_SHA256 : 0;
    if (p->hash && p->md5) c->hash_flags |= ZORQ_AM_HASH_MD5;
    vc->am_configs[0] = c;
    c = nullptr;
    vc->conf_from_agent = p->from_agent;
    vc->assignment.manual_scan_index = 0;
    vc->assignment.schedule_scan_index = 0;
    for (auto &h : vc->assignment.realtime_scan_index) h = 0;
    zorq_send_lent_payload(ZORQ_MODULE_ID_DISPATCHER, ZORQ_MODULE_ID_CMD_HANDLER, ZORQ_EVENT_DISPATCHER_VM_CONFIG, 0,
                           vc, sizeof *vc);
  }
  zorq_event_free_am_config(c);
  zorq_event_free_vm_config(vc);
  zorq_event_free_global_config(g);
}

void record_line(const Probe *p, const std::string &line) {
  if (p) zorq_stub_append_line(p->record, line);
}

void note(const Probe *p, const char *call, uint32_t event_id = 0) {
  char id[16] = "";
  if (event_id) snprintf(id, sizeof id, " 0x%08x", event_id);
  record_line(p, std::string(call) + id);
}

std::string text_of(const char *s) { return s ? s : "(null)"; }

// The int a synchronous send brought back, or INT32_MIN without one.
int32_t int_answer(zorq_event_result &r) {
  int32_t v = INT32_MIN;
  if (r.data && r.size >= sizeof v) memcpy(&v, r.data, sizeof v);
  if (r.data) r.free(r.data);
  return v;
}

// Sends an event without result to the daemon core, as the command handler
// does; payload (malloc'd or none) passes to the event.
void send_main(uint32_t event_id, void *payload, size_t size) {
  uint32_t src =
      event_id == ZORQ_EVENT_MAIN_RELOAD_MODULE ? (uint32_t)ZORQ_MODULE_ID_MAIN : (uint32_t)ZORQ_MODULE_ID_CMD_HANDLER;
  zorq_send_owned_payload(ZORQ_MODULE_ID_MAIN, src, event_id, 0, payload, size, free, false);
}

void send_query(Probe *p) {
  zorq_vm_profile_query q = {};
  snprintf(q.uuid, sizeof q.uuid, "%s", p->vm.c_str());
  q.profile = p->query;
  zorq_event_result r = {nullptr, 0, nullptr};
  zorq_send_lent_payload(ZORQ_MODULE_ID_SCANCTRL, ZORQ_MODULE_ID_CMD_HANDLER, ZORQ_EVENT_SCANENGINE_QUERY_VM_CONFIG, 0,
                         &q, sizeof q, &r);
  record_line(p, "query " + p->vm + " " + std::to_string(p->query) + " " + std::to_string(int_answer(r)));
}

void on_ready(Probe *p) {
  if (p->query) send_query(p);
  if (!p->once.empty()) {
    if (!zorq_stub_create_once(p->once)) return;  // acted already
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
    else if (k == "config_id")
      p->config_id = atoi(v.c_str());
    else if (k == "xelo")
      p->xelo = atoi(v.c_str());
    else if (k == "qtn_space_mb")
      p->qtn_space_mb = atoi(v.c_str());
    else if (k == "qtn_file_b")
      p->qtn_file_b = atoi(v.c_str());
    else if (k == "max_scan_mb")
      p->max_scan_mb = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 0));
    else if (k == "active_action")
      p->active_action = atoi(v.c_str());
    else if (k == "action1")
      p->action1 = atoi(v.c_str());
    else if (k == "action2")
      p->action2 = atoi(v.c_str());
    else if (k == "hash")
      p->hash = v != "0";
    else if (k == "md5")
      p->md5 = v == "1";
    else if (k == "query")
      p->query = atoi(v.c_str());
    else if (k == "restore_gate")
      p->restore_gate = v;
  });
  note(p, "init");
  return p;
}

void probe_destroy(void *h) {
  auto *p = static_cast<Probe *>(h);
  note(p, "destroy");
  p->stopping = true;
  if (p->gate_running) pthread_join(p->gate_thread, nullptr);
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

// What the command handler turns into agent events, as one line each.
int on_scan_result(void *h, _zorq_event *ev, void **, size_t *) {
  auto *p = static_cast<Probe *>(h);
  const auto *r = static_cast<const zorq_scan_result *>(ev->data);
  char vm[ZORQ_VM_ID_LEN + 1] = {};
  memcpy(vm, r->vm_id, strnlen(r->vm_id, ZORQ_VM_ID_LEN));
  std::string line = "scan_result vm=" + std::string(vm) + " path=" + text_of(r->path) +
                     " status=" + std::to_string(r->scan_status) + " detections=[";
  for (const zorq_scan_virus_info *v = r->virus_list; v; v = v->next) {
    char name[sizeof v->name + 1] = {};
    memcpy(name, v->name, strnlen(v->name, sizeof v->name));
    line += std::string(v == r->virus_list ? "" : ";") + name + ":" + std::to_string(v->detect_type) + ":" +
            std::to_string(v->action_1st) + "/" + std::to_string(v->action_2nd) + ":" + std::to_string(v->result_1st) +
            "/" + std::to_string(v->result_2nd);
  }
  char engine[16];
  snprintf(engine, sizeof engine, "0x%08x", static_cast<uint32_t>(r->engine_type));
  char engine_version[sizeof r->engine_version + 1] = {}, pattern_version[sizeof r->pattern_version + 1] = {};
  memcpy(engine_version, r->engine_version, strnlen(r->engine_version, sizeof r->engine_version));
  memcpy(pattern_version, r->pattern_version, strnlen(r->pattern_version, sizeof r->pattern_version));
  line += "] quarantine=" + text_of(r->quarantine_id) + ":" + std::to_string(r->quarantine_size) + ":" +
          std::to_string(r->quarantine_type) + " engine=" + engine + ":" + engine_version + ":" + pattern_version +
          " file_md5=" + text_of(r->file_md5) + " file_sha1=" + text_of(r->file_sha1) +
          " file_sha256=" + text_of(r->file_sha256);
  record_line(p, line);
  if (r->quarantine_id && *r->quarantine_id) {
    pthread_mutex_lock(&p->last_id_mutex);
    p->last_quarantine_id = r->quarantine_id;
    pthread_mutex_unlock(&p->last_id_mutex);
  }
  return 0;
}

// The quarantine-full notice: VM id (48), i32 VM-limit flag, u64 used kB,
// u64 limit MB, u64 refused file size, at 0, 48, 56, 64 and 72.
constexpr size_t kQtnFullSize = 80;

int on_qtn_full(void *h, _zorq_event *ev, void **, size_t *) {
  const auto *b = static_cast<const unsigned char *>(ev->data);
  char vm[49] = {};
  memcpy(vm, b, strnlen(reinterpret_cast<const char *>(b), 48));
  int32_t is_vm;
  uint64_t used, limit, size;
  memcpy(&is_vm, b + 48, sizeof is_vm);
  memcpy(&used, b + 56, sizeof used);
  memcpy(&limit, b + 64, sizeof limit);
  memcpy(&size, b + 72, sizeof size);
  char line[160];
  snprintf(line, sizeof line, "qtn_full vm=%s is_vm=%d used_kb=%" PRIu64 " limit_mb=%" PRIu64 " file_size=%" PRIu64, vm,
           is_vm, used, limit, size);
  record_line(static_cast<Probe *>(h), line);
  return 0;
}

// The sender never releases the notice: its reference passes to us.
int on_xelo_connection(void *h, _zorq_event *ev, void **, size_t *) {
  const auto *c = static_cast<const zorq_xelo_connection *>(ev->data);
  record_line(static_cast<Probe *>(h), "xelo_connection connected=" + std::to_string(c->connected) +
                                           " url=" + text_of(c->url) + " text=" + text_of(c->message));
  zorq_event_release(ev);
  return 0;
}

void *restore_gate_main(void *arg) {
  auto *p = static_cast<Probe *>(arg);
  while (!p->stopping.load()) {
    if (zorq_stub_gate_present(p->restore_gate)) {
      pthread_mutex_lock(&p->last_id_mutex);
      std::string id = p->last_quarantine_id;
      pthread_mutex_unlock(&p->last_id_mutex);
      char *copy = strdup(id.c_str());
      if (!copy) return nullptr;
      zorq_event_result r = {nullptr, 0, nullptr};
      zorq_send_owned_payload(ZORQ_MODULE_ID_SCANCTRL, ZORQ_MODULE_ID_CMD_HANDLER,
                              ZORQ_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, 0, copy, id.size() + 1, free, true, &r);
      record_line(p, "restore " + id + " rc=" + std::to_string(int_answer(r)));
      return nullptr;
    }
    usleep(20000);
  }
  return nullptr;
}

int on_state_ready(void *h, _zorq_event *, void **, size_t *) {
  ZORQ_LOG(ZORQ_LOG_NOTICE, "%s() - get state ready event", "probe_receive");
  on_ready(static_cast<Probe *>(h));
  return 0;
}

const zorq_module_event_row kEvents[] = {
    {ZORQ_EVENT_CMD_HANDLER_RELOAD_CONFIG, on_reload_config, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_DISPATCHER_STATE_READY, on_state_ready, ZORQ_PAYLOAD_NONE, 0, true, 1, 1},
    {ZORQ_EVENT_DISPATCHER_SCANENGINE_LOADED, on_scanctrl_loaded, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {0x132006, on_scan_result, ZORQ_PAYLOAD_SIZE, sizeof(zorq_scan_result), false, 0, 0},
    {0x13200A, on_qtn_full, ZORQ_PAYLOAD_SIZE, kQtnFullSize, false, 0, 0},
    {0x13200C, on_xelo_connection, ZORQ_PAYLOAD_SIZE, sizeof(zorq_xelo_connection), false, 0, 0},
    {0, nullptr, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
};
// With loaded=1: the state-ready row and scan control's loaded event.
const zorq_dispatch_entry kLoadedRows[] = {{ZORQ_EVENT_DISPATCHER_STATE_READY, 1, 1, 0},
                                           {ZORQ_EVENT_DISPATCHER_SCANENGINE_LOADED, 2, 0, 0}};

int probe_start(void *h) {
  auto *p = static_cast<Probe *>(h);
  note(p, "start");
  if (p->loaded)
    ZORQDispatchEventRegister(ZORQ_MODULE_ID_CMD_HANDLER, 2, const_cast<zorq_dispatch_entry *>(kLoadedRows));
  else
    zorq_module_table_register(kEvents, ZORQ_MODULE_ID_CMD_HANDLER);
  if (!p->restore_gate.empty() && !p->gate_running) {
    p->stopping = false;
    p->gate_running = pthread_create(&p->gate_thread, nullptr, restore_gate_main, p) == 0;
  }
  return 0;
}

int probe_stop(void *h) {
  auto *p = static_cast<Probe *>(h);
  if (p->stop_sleep > 0) {
    // Said first, so that a test knows the slow stop has begun; the whole
    // time is slept, whatever signals arrive meanwhile.
    note(p, "stop_sleep");
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += p->stop_sleep;
    ZORQTimeSleepUntilMonotonic(deadline);
  }
  note(p, "stop");
  p->stopping = true;
  if (p->gate_running) pthread_join(p->gate_thread, nullptr);
  p->gate_running = false;
  zorq_module_table_unregister(kEvents, ZORQ_MODULE_ID_CMD_HANDLER);
  return 0;
}

void probe_notify_stop(void *h) { note(static_cast<Probe *>(h), "notify_stop"); }

// The event is lent for the call.
int probe_receive(void *h, _zorq_event *ev, void **out_result, size_t *out_size) {
  note(static_cast<Probe *>(h), "receive", ev->event_id);
  // A cloud-server notice is released once more even when its payload is refused.
  auto refused = [](void *, _zorq_event *e, void **, size_t *) {
    if (e->event_id == 0x13200C) zorq_event_release(e);
    return -1;
  };
  return zorq_module_table_receive(kEvents, ZORQ_MODULE_ID_CMD_HANDLER, h, ev, out_result, out_size, nullptr, refused);
}

uint32_t probe_id() { return ZORQ_MODULE_ID_CMD_HANDLER; }
void probe_crash() {}

zorq_module_operations g_ops = {probe_init,    probe_destroy, probe_start, probe_stop,       probe_id,
                                probe_receive, probe_id,      probe_crash, probe_notify_stop};

}  // namespace

extern "C" __attribute__((visibility("default"))) zorq_module_operations *get_zorq_operations(void) { return &g_ops; }
