// Stand-in of the exception module (0x24B000): answers scan control's
// wildcard query 0x24B001 for process image paths. Arguments, "key=value"
// pairs separated by ",":
//   process=<pattern>;...  wildcard patterns of excluded process images
//   noresult=1             attach no answer (as when the byte cannot be had)
//   record=<file>          append "match <path> flags=<n> = <answer>" per query
//                          ("none" when nothing was attached)
// Lock order: no locks; the query runs in the sender's thread and only
// reads what init set.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "grenmo.h"
#include "zorq_event.h"
#include "zorq_exception_records.h"
#include "zorq_module_ops.h"
#include "zorq_module_table.h"
#include "zorq_stub_args.h"
#include "zorq_stub_record.h"

namespace {

struct Probe {
  std::vector<std::string> patterns;
  bool noresult = false;
  std::string record;
};

void note(const Probe *p, const std::string &line) {
  zorq_stub_append_line(p->record, line);
}

void *probe_init(const char *args) {
  auto *p = new Probe;
  zorq_stub_for_each_arg(args, [&](const std::string &k, const std::string &v) {
    if (k == "process") {
      size_t pos = 0;
      while (pos <= v.size()) {
        size_t semi = v.find(';', pos);
        std::string item = v.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
        if (!item.empty()) p->patterns.push_back(item);
        if (semi == std::string::npos) break;
        pos = semi + 1;
      }
    } else if (k == "noresult") {
      p->noresult = v == "1";
    } else if (k == "record") {
      p->record = v;
    }
  });
  return p;
}

void probe_destroy(void *h) { delete static_cast<Probe *>(h); }

int on_match(void *h, _zorq_event *ev, void **, size_t *) {
  auto *p = static_cast<Probe *>(h);
  const auto *req = static_cast<const zorq_wildcard_match_request *>(ev->data);
  const char *path = req->path ? req->path : "";
  int excluded = 0;
  if (req->flags & ZORQ_WILDCARD_MATCH_PROC_IMAGE)
    for (const std::string &pat : p->patterns)
      if (zorq_wildcard_match(pat.c_str(), path)) {
        excluded = 1;
        break;
      }
  std::string answer = "none";
  if (!p->noresult) {
    auto *byte = static_cast<uint8_t *>(malloc(1));
    if (byte) {
      *byte = static_cast<uint8_t>(excluded);
      ev->result = byte;
      ev->result_size = 1;
      ev->result_free = nullptr;
      answer = std::to_string(excluded);
    }
  }
  note(p, "match " + std::string(path) + " flags=" + std::to_string(req->flags) + " = " + answer);
  return 0;
}

const zorq_module_event_row kEvents[] = {
    {ZORQ_EVENT_EXCEPTION_WILDCARD_MATCH_ID, on_match, ZORQ_PAYLOAD_SIZE, sizeof(zorq_wildcard_match_request), false, 0,
     0},
    {0, nullptr, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
};

int probe_start(void *) { return 0; }
int probe_stop(void *) { return 0; }
void probe_notify_stop(void *) {}
int probe_receive(void *h, _zorq_event *ev, void **out_result, size_t *out_size) {
  return zorq_module_table_receive(kEvents, ZORQ_MODULE_ID_EXCEPTION_MODULE, h, ev, out_result, out_size);
}
uint32_t probe_id() { return ZORQ_MODULE_ID_EXCEPTION_MODULE; }
void probe_crash() {}

zorq_module_operations g_ops = {probe_init,    probe_destroy, probe_start, probe_stop,       probe_id,
                                probe_receive, probe_id,      probe_crash, probe_notify_stop};

}  // namespace

extern "C" __attribute__((visibility("default"))) zorq_module_operations *get_zorq_operations(void) { return &g_ops; }
