// Stand-in of the real-time hook (module 0x319000). It records each call as
// the fake modules do ("<call> 0x00319000[ 0x<event>]") and answers the
// duplicate-request event 0x319006 with a deep copy of the request: its own
// texts and no file-access object, which the asker owns and frees with
// zorq_event_free_scan_request. Arguments, "key=value" pairs separated by ",":
//   record=<file>   append one line per call
//   copy_fail=1     withhold the copy
//   register=<id>;..  start registers these ids, stop unregisters all
// Lock order: no locks.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zorq_dispatch.h"
#include "zorq_module_ops.h"
#include "zorq_scan.h"
#include "zorq_stub_args.h"
#include "zorq_stub_record.h"

namespace {

const uint32_t kId = 0x319000;
const uint32_t kDuplicate = 0x319006;

struct Hook {
  std::string record;
  bool copy_fail = false;
  std::vector<uint32_t> events;
};

void note(const Hook *h, const char *call, uint32_t event_id = 0) {
  if (!h || h->record.empty()) return;
  char line[96];
  if (event_id)
    snprintf(line, sizeof(line), "%s 0x%08x 0x%08x", call, kId, event_id);
  else
    snprintf(line, sizeof(line), "%s 0x%08x", call, kId);
  zorq_stub_append_line(h->record, line);
}

char *dup(const char *s) { return s ? strdup(s) : nullptr; }

// A copy sharing nothing with the source, or none.
zorq_scan_request *copy_request(const zorq_scan_request *src) {
  zorq_scan_request *c = zorq_event_new_scan_request();
  if (!c) return nullptr;
  memcpy(c, src, sizeof(*c));
  c->ioplugin = nullptr;
  c->path = dup(src->path);
  c->path_extra = dup(src->path_extra);
  c->alt_path = dup(src->alt_path);
  c->container_id = dup(src->container_id);
  c->process_image_path = dup(src->process_image_path);
  c->text304 = dup(src->text304);
  c->text312 = dup(src->text312);
  if ((src->path && !c->path) || (src->path_extra && !c->path_extra) || (src->alt_path && !c->alt_path) ||
      (src->container_id && !c->container_id) || (src->process_image_path && !c->process_image_path) ||
      (src->text304 && !c->text304) || (src->text312 && !c->text312)) {
    zorq_event_free_scan_request(c);
    return nullptr;
  }
  return c;
}

void *hook_init(const char *args) {
  auto *h = new Hook;
  zorq_stub_for_each_arg(args, [&](const std::string &k, const std::string &v) {
    if (k == "record") h->record = v;
    if (k == "copy_fail") h->copy_fail = v == "1";
    if (k == "register") {
      size_t p = 0;
      while (p < v.size()) {
        size_t semi = v.find(';', p);
        h->events.push_back(static_cast<uint32_t>(strtoul(v.substr(p, semi - p).c_str(), nullptr, 0)));
        p = semi == std::string::npos ? v.size() : semi + 1;
      }
    }
  });
  note(h, "init");
  return h;
}

void hook_destroy(void *p) {
  note(static_cast<Hook *>(p), "destroy");
  delete static_cast<Hook *>(p);
}

int hook_start(void *p) {
  auto *h = static_cast<Hook *>(p);
  note(h, "start");
  if (!h->events.empty()) {
    std::vector<zorq_dispatch_entry> table;
    for (uint32_t id : h->events) table.push_back({id, 2, 0, 0});
    ZORQDispatchEventRegister(kId, static_cast<uint32_t>(table.size()), table.data());
  }
  return 0;
}

int hook_stop(void *p) {
  auto *h = static_cast<Hook *>(p);
  note(h, "stop");
  if (!h->events.empty()) ZORQDispatchEventUnregister(kId, 0, nullptr);
  return 0;
}

void hook_notify_stop(void *p) { note(static_cast<Hook *>(p), "notify_stop"); }

// The event is lent; the copy passes to the asker through the outputs.
int hook_receive(void *p, _zorq_event *ev, void **out_result, size_t *out_size) {
  auto *h = static_cast<Hook *>(p);
  note(h, "receive", ev->event_id);
  if (ev->event_id != kDuplicate || h->copy_fail) return 0;
  auto *src = static_cast<const zorq_scan_request *>(ev->data);
  if (!src || ev->data_size < sizeof(*src)) return -1;
  zorq_scan_request *c = copy_request(src);
  if (!c) return -1;
  *out_result = c;
  *out_size = sizeof(*c);
  return 0;
}

uint32_t hook_id() { return kId; }
void hook_crash() {}

zorq_module_operations g_ops = {hook_init,    hook_destroy, hook_start, hook_stop,       hook_id,
                                hook_receive, hook_id,      hook_crash, hook_notify_stop};

}  // namespace

extern "C" __attribute__((visibility("default"))) zorq_module_operations *get_zorq_operations(void) { return &g_ops; }
