// A fake daemon module for tests. Its id is built in (ZORQ_FAKE_ID, and
// ZORQ_FAKE_REPORTED_ID is what module_id() answers); its behaviour comes
// from its argument string, "key=value" pairs separated by ",":
//   record=<file>     append one line per call: "<call> 0x<id>[ 0x<event>]"
//   fail_init=1       init fails
//   start_rc=<n>      what start returns
//   gate=<file>       receive_event waits until the file exists
//   report=<text>     receive_event reports a copy of text through its outputs
//   metrics_off=<n>   receive_event puts a text at that offset of a type-6 result
//   register=<id>;..  start registers these event ids with the dispatcher,
//                     stop unregisters all of them
// Its events come from its arguments, so unlike every other module it has no
// static event table (zorq_module_table.h). Lock order: no locks.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zorq_dispatch.h"
#include "zorq_module_ops.h"
#include "zorq_stub_args.h"

namespace {

struct Fake {
  std::string record;
  std::string gate;
  std::string report;
  long metrics_off = -1;
  int start_rc = 0;
  std::vector<uint32_t> events;
};

void note(const Fake *f, const char *call, uint32_t event_id = 0) {
  if (!f || f->record.empty()) return;
  char line[96];
  int n = event_id ? snprintf(line, sizeof(line), "%s 0x%08x 0x%08x\n", call, (unsigned)ZORQ_FAKE_ID, event_id)
                   : snprintf(line, sizeof(line), "%s 0x%08x\n", call, (unsigned)ZORQ_FAKE_ID);
  int fd = open(f->record.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return;
  // One write per line, so lines of several modules and threads never mix.
  if (write(fd, line, static_cast<size_t>(n)) < 0) {
  }
  close(fd);
}

void *fake_init(const char *args) {
  auto *f = new Fake;
  bool fail = false;
  zorq_stub_for_each_arg(args, [&](const std::string &k, const std::string &v) {
    if (k == "record")
      f->record = v;
    else if (k == "fail_init")
      fail = v == "1";
    else if (k == "start_rc")
      f->start_rc = atoi(v.c_str());
    else if (k == "gate")
      f->gate = v;
    else if (k == "report")
      f->report = v;
    else if (k == "metrics_off")
      f->metrics_off = strtol(v.c_str(), nullptr, 0);
    else if (k == "register") {
      size_t p = 0;
      while (p < v.size()) {
        size_t semi = v.find(';', p);
        f->events.push_back(static_cast<uint32_t>(strtoul(v.substr(p, semi - p).c_str(), nullptr, 0)));
        p = semi == std::string::npos ? v.size() : semi + 1;
      }
    }
  });
  note(f, fail ? "init-failed" : "init");
  if (fail) {
    delete f;
    return nullptr;
  }
  return f;
}

void fake_destroy(void *h) {
  auto *f = static_cast<Fake *>(h);
  note(f, "destroy");
  delete f;
}

int fake_start(void *h) {
  auto *f = static_cast<Fake *>(h);
  note(f, "start");
  if (f->start_rc == 0 && !f->events.empty()) {
    std::vector<zorq_dispatch_entry> table;
    for (uint32_t id : f->events) table.push_back({id, 2, 0, 0});
    ZORQDispatchEventRegister(ZORQ_FAKE_ID, static_cast<uint32_t>(table.size()), table.data());
  }
  return f->start_rc;
}

int fake_stop(void *h) {
  auto *f = static_cast<Fake *>(h);
  note(f, "stop");
  if (!f->events.empty()) ZORQDispatchEventUnregister(ZORQ_FAKE_ID, 0, nullptr);
  return 0;
}

void fake_notify_stop(void *h) { note(static_cast<Fake *>(h), "notify_stop"); }

// The event is lent; a reported text passes to the caller through the outputs.
int fake_receive(void *h, _zorq_event *ev, void **out_result, size_t *out_size) {
  auto *f = static_cast<Fake *>(h);
  note(f, "receive", ev->event_id);
  if (!f->gate.empty()) {
    while (access(f->gate.c_str(), F_OK) != 0) usleep(1000);
    note(f, "receive-end", ev->event_id);
  }
  if (f->metrics_off >= 0) {
    auto *r = static_cast<EventDispatchResult *>(ev->result);
    if (IsValidEventDispatchResult(r, ZORQ_DISPATCH_RESULT_TYPE_METRICS)) {
      char text[32];
      snprintf(text, sizeof(text), "fake 0x%08x", (unsigned)ZORQ_FAKE_ID);
      free(zorq_metrics_text(r->data, static_cast<size_t>(f->metrics_off)));
      zorq_metrics_set_text(r->data, static_cast<size_t>(f->metrics_off), strdup(text));
    }
  }
  if (!f->report.empty()) {
    *out_result = strdup(f->report.c_str());
    *out_size = f->report.size() + 1;
  }
  return 0;
}

uint32_t fake_interested() { return ZORQ_FAKE_ID; }
uint32_t fake_module_id() { return ZORQ_FAKE_REPORTED_ID; }
void fake_crash() {}

zorq_module_operations g_ops = {fake_init,    fake_destroy,   fake_start, fake_stop,       fake_interested,
                                fake_receive, fake_module_id, fake_crash, fake_notify_stop};

}  // namespace

extern "C" __attribute__((visibility("default"))) zorq_module_operations *get_zorq_operations(void) { return &g_ops; }
