// A fake daemon module for tests. Its id is built in (ZORQ_FAKE_ID, and
// ZORQ_FAKE_REPORTED_ID is what module_id() answers); its behaviour comes
// from its argument string, "key=value" pairs separated by ",":
//   record=<file>     append one line per call: "<call> 0x<id>[ 0x<event>]";
//                     variants built with ZORQ_FAKE_DETAIL write each received
//                     event whole: "receive 0x<id> 0x<event> src=0x<src>
//                     vm=<vm|-> size=<n> data=<hex>" (vm: the text the payload
//                     starts with, when it holds one within 48 bytes)
//   fail_init=1       init fails
//   start_rc=<n>      what start returns
//   gate=<file>       receive_event waits until the file exists (only for the
//                     block= events when there are any)
//   block=<event>     hold this event until the gate file exists; repeatable.
//                     A stop or notify_stop lets held events go
//   answer=<event>:<form>  what the event gets as its result; repeatable:
//                     int:<n> (4-byte signed), text:<file> (its bytes, size
//                     without a NUL), ntext:<file> (NUL-terminated, size all
//                     ones), bytes:<file> (exactly its bytes), empty (a buffer
//                     of size 0) or none
//   report=<text>     receive_event reports a copy of text through its outputs
//   metrics_off=<n>   receive_event puts a text at that offset of a type-6 result
//   register=<id>;..  start registers these event ids with the dispatcher,
//                     stop unregisters all of them
//   emit=<trigger>:<dest>:<event>:<n>  on receiving <trigger>, send <n>
//                     events to <dest> through the single-thread pool, each
//                     with a payload whose destructor is this library's and
//                     appends "free 0x<id>" to the record
// Its events come from its arguments, so unlike every other module it has no
// static event table (zorq_module_table.h). Lock order: no locks.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "zorq_dispatch.h"
#include "zorq_event.h"
#include "zorq_module_ops.h"
#include "zorq_stub_args.h"
#include "zorq_stub_record.h"

#ifndef ZORQ_FAKE_DETAIL
#define ZORQ_FAKE_DETAIL 0
#endif

namespace {

// Longest payload written out in hex; a longer one is cut and marked.
const uint64_t kMostHex = 1u << 20;

struct Answer {
  std::string form;  // int, text, ntext, bytes, empty, none
  std::string value;
};

struct Fake {
  std::string record;
  std::string gate;
  std::string report;
  long metrics_off = -1;
  int start_rc = 0;
  std::vector<uint32_t> events;
  std::vector<uint32_t> blocks;
  std::map<uint32_t, Answer> answers;
  struct Emit {
    uint32_t trigger = 0, dest = 0, event = 0;
    int count = 0;
  } emit;
  std::atomic<bool> stopping{false};
};

// The payload destructor's record: it may run after the handle is gone.
char g_free_record[512];

void free_emitted(void *p) {
  free(p);
  if (!g_free_record[0]) return;
  char line[48];
  snprintf(line, sizeof(line), "free 0x%08x", (unsigned)ZORQ_FAKE_ID);
  zorq_stub_append_line(g_free_record, line);
}

void emit_events(const Fake *f) {
  for (int i = 0; i < f->emit.count; ++i) {
    _zorq_event *ev = zorq_event_alloc(0);
    if (!ev) return;
    ev->dest_id = f->emit.dest;
    ev->src_id = ZORQ_FAKE_ID;
    ev->event_id = f->emit.event;
    ev->flags = ZORQ_EVENT_FLAG_SINGLE;
    ev->data = malloc(16);
    ev->data_size = 16;
    ev->data_free = free_emitted;
    send_zorq_event_async(ev);
    zorq_event_release(ev);
  }
}

uint32_t parse_id(const std::string &v) { return static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 0)); }

void note(const Fake *f, const char *call, uint32_t event_id = 0) {
  if (!f || f->record.empty()) return;
  char line[96];
  if (event_id)
    snprintf(line, sizeof(line), "%s 0x%08x 0x%08x", call, (unsigned)ZORQ_FAKE_ID, event_id);
  else
    snprintf(line, sizeof(line), "%s 0x%08x", call, (unsigned)ZORQ_FAKE_ID);
  zorq_stub_append_line(f->record, line);
}

void note_event(const Fake *f, const _zorq_event *ev) {
  if (!ZORQ_FAKE_DETAIL) {
    note(f, "receive", ev->event_id);
    return;
  }
  if (f->record.empty()) return;
  char head[128];
  snprintf(head, sizeof(head), "receive 0x%08x 0x%08x src=0x%08x vm=", (unsigned)ZORQ_FAKE_ID, ev->event_id,
           ev->src_id);
  std::string line = head + zorq_stub_payload_vm(ev->data, ev->data_size);
  line += " size=" + std::to_string(ev->data_size) + " data=";
  if (!ev->data) {
    line += "-";
  } else {
    line += zorq_stub_hex(ev->data, static_cast<size_t>(ev->data_size < kMostHex ? ev->data_size : kMostHex));
    if (ev->data_size > kMostHex) line += "...";
  }
#ifdef ZORQ_FAKE_LENT_TEXT_AT
  // The record lends a text through a pointer, valid while it is delivered.
  if (ev->data && ev->data_size >= ZORQ_FAKE_LENT_TEXT_AT + sizeof(char *)) {
    const char *text = nullptr;
    memcpy(&text, static_cast<const char *>(ev->data) + ZORQ_FAKE_LENT_TEXT_AT, sizeof text);
    line += " text=";
    line += text ? zorq_stub_hex(text, strlen(text)) : "-";
  }
#endif
  zorq_stub_append_line(f->record, line);
}

bool blocked(const Fake *f, uint32_t event_id) {
  if (f->gate.empty()) return false;
  if (f->blocks.empty()) return true;
  for (uint32_t b : f->blocks)
    if (b == event_id) return true;
  return false;
}

// The result buffer for a form (malloc'd, freed by the event); false for none.
bool make_answer(const Answer &a, void **out, size_t *size) {
  if (a.form == "int") {
    auto *v = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    if (!v) return false;
    *v = static_cast<int32_t>(strtol(a.value.c_str(), nullptr, 0));
    *out = v;
    *size = sizeof(int32_t);
    return true;
  }
  if (a.form == "empty") {
    *out = malloc(1);
    *size = 0;
    return *out != nullptr;
  }
  if (a.form != "text" && a.form != "ntext" && a.form != "bytes") return false;
  std::string content;
  if (!zorq_stub_read_file(a.value, content)) return false;
  // bytes: exactly the file, so a reader past the end is caught.
  size_t alloc = a.form == "bytes" ? content.size() : content.size() + 1;
  char *buf = static_cast<char *>(malloc(alloc ? alloc : 1));
  if (!buf) return false;
  memcpy(buf, content.data(), content.size());
  if (a.form != "bytes") buf[content.size()] = '\0';
  *out = buf;
  *size = a.form == "ntext" ? static_cast<size_t>(-1) : content.size();
  return true;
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
    else if (k == "block")
      f->blocks.push_back(parse_id(v));
    else if (k == "answer") {
      size_t c1 = v.find(':');
      std::string rest = c1 == std::string::npos ? "" : v.substr(c1 + 1);
      size_t c2 = rest.find(':');
      Answer a{rest.substr(0, c2), c2 == std::string::npos ? "" : rest.substr(c2 + 1)};
      f->answers[parse_id(v.substr(0, c1))] = a;
    } else if (k == "report")
      f->report = v;
    else if (k == "metrics_off")
      f->metrics_off = strtol(v.c_str(), nullptr, 0);
    else if (k == "emit") {
      unsigned long parts[4] = {0, 0, 0, 0};
      size_t p = 0;
      for (int i = 0; i < 4 && p <= v.size(); ++i) {
        size_t c = v.find(':', p);
        parts[i] = strtoul(v.substr(p, c - p).c_str(), nullptr, 0);
        p = c == std::string::npos ? v.size() + 1 : c + 1;
      }
      f->emit = {static_cast<uint32_t>(parts[0]), static_cast<uint32_t>(parts[1]), static_cast<uint32_t>(parts[2]),
                 static_cast<int>(parts[3])};
    } else if (k == "register") {
      size_t p = 0;
      while (p < v.size()) {
        size_t semi = v.find(';', p);
        f->events.push_back(parse_id(v.substr(p, semi - p)));
        p = semi == std::string::npos ? v.size() : semi + 1;
      }
    }
  });
  snprintf(g_free_record, sizeof(g_free_record), "%s", f->record.c_str());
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
  f->stopping = false;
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
  f->stopping = true;
  if (!f->events.empty()) ZORQDispatchEventUnregister(ZORQ_FAKE_ID, 0, nullptr);
  return 0;
}

void fake_notify_stop(void *h) {
  auto *f = static_cast<Fake *>(h);
  note(f, "notify_stop");
  if (f) f->stopping = true;
}

// The event is lent; a reported text or an answer passes to the caller
// through the outputs.
int fake_receive(void *h, _zorq_event *ev, void **out_result, size_t *out_size) {
  auto *f = static_cast<Fake *>(h);
  note_event(f, ev);
  if (blocked(f, ev->event_id)) {
    // Without block= the gate holds everything, also through a stop.
    bool releasable = !f->blocks.empty();
    while (!zorq_stub_gate_present(f->gate) && !(releasable && f->stopping)) usleep(1000);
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
  if (f->emit.count > 0 && ev->event_id == f->emit.trigger) emit_events(f);
  auto a = f->answers.find(ev->event_id);
  if (a != f->answers.end()) {
    make_answer(a->second, out_result, out_size);
  } else if (!f->report.empty()) {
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
