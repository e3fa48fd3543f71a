// Stand-in of the prevalence service module (0x44B000). Arguments:
//   version=<text>   0x44B001 answers the text (absent: no result)
//   rating=<file>    0x44B002 answers the file's XML
//   record=<file>    one line per event: "rating <84 request bytes in hex>"
//                    or "feedback <path> plugin=<0|1>"
// It sends nothing of its own. Lock order: no locks (the record is one
// append per line).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "vantorUtil.h"
#include "zorq_module_ops.h"
#include "zorq_module_table.h"
#include "zorq_stub_args.h"
#include "zorq_stub_record.h"

namespace {

struct Probe {
  std::string version, rating, record;
  bool has_version = false;
};

void note(const Probe *p, const std::string &line) {
  zorq_stub_append_line(p->record, line);
}

// The answer passes to the caller through the outputs.
void answer(const std::string &text, void **out, size_t *size) {
  *out = strdup(text.c_str());
  *size = *out ? text.size() + 1 : 0;
}

int on_version(void *h, _zorq_event *, void **out, size_t *size) {
  auto *p = static_cast<Probe *>(h);
  note(p, "version");
  if (p->has_version) answer(p->version, out, size);
  return 0;
}

int on_rating(void *h, _zorq_event *ev, void **out, size_t *size) {
  auto *p = static_cast<Probe *>(h);
  const auto *b = static_cast<const unsigned char *>(ev->data);
  std::string hex = "rating ";
  char two[3];
  for (size_t i = 0; i < sizeof(zorq_vantor_rating_request_s); ++i) {
    snprintf(two, sizeof two, "%02x", b[i]);
    hex += two;
  }
  note(p, hex);
  if (!p->rating.empty()) {
    std::string xml;
    if (zorq_stub_read_file(p->rating, xml)) answer(xml, out, size);
  }
  return 0;
}

int on_feedback(void *h, _zorq_event *ev, void **, size_t *) {
  auto *p = static_cast<Probe *>(h);
  const auto *r = static_cast<const zorq_vantor_feedback_request_s *>(ev->data);
  note(p, std::string("feedback ") + (r->path ? r->path : "") + " plugin=" + (r->plugin ? "1" : "0"));
  return 0;
}

const zorq_module_event_row kTable[] = {
    {ZORQ_EVENT_VANTOR_GET_VERSION, on_version, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_VANTOR_GET_FILE_RATING, on_rating, ZORQ_PAYLOAD_SIZE, sizeof(zorq_vantor_rating_request_s), false, 0,
     0},
    {ZORQ_EVENT_VANTOR_FEEDBACK, on_feedback, ZORQ_PAYLOAD_SIZE, sizeof(zorq_vantor_feedback_request_s), false, 0, 0},
    {0, nullptr, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
};

void *probe_init(const char *args) {
  auto *p = new Probe;
  zorq_stub_for_each_arg(args, [&](const std::string &k, const std::string &v) {
    if (k == "version") {
      p->version = v;
      p->has_version = true;
    } else if (k == "rating") {
      p->rating = v;
    } else if (k == "record") {
      p->record = v;
    }
  });
  return p;
}
void probe_destroy(void *h) { delete static_cast<Probe *>(h); }
int probe_start(void *) { return 0; }
int probe_stop(void *) { return 0; }
uint32_t probe_id() { return ZORQ_VANTOR_MODULE_ID; }
int probe_receive(void *h, _zorq_event *ev, void **out, size_t *size) {
  return zorq_module_table_receive(kTable, ZORQ_VANTOR_MODULE_ID, h, ev, out, size);
}

zorq_module_operations g_ops = {probe_init,    probe_destroy, probe_start, probe_stop, probe_id,
                                probe_receive, probe_id,      nullptr,     nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) zorq_module_operations *get_zorq_operations(void) { return &g_ops; }
