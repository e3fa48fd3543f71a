// Stand-in of the agent's event dispatcher (module 0x119000): keeps each
// module's registrations and hands every other event addressed to it to
// each module registered for the event's id, in the sender's thread. It
// keeps each excluded process path (0x11901A) for its inspection functions.
// Arguments, "key=value" pairs separated by ",":
//   record=<file>   append "exclusion <type> <path>" per excluded path
// Lock order: g_mutex only, never held while delivering (handlers publish).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zorq_dispatch.h"
#include "zorq_dispatcher_stub.h"
#include "zorq_event.h"
#include "zorq_exclusion_records.h"
#include "zorq_log.h"
#include "zorq_module.h"
#include "zorq_module_ops.h"
#include "zorq_module_table.h"
#include "zorq_stub_args.h"
#include "zorq_stub_record.h"

namespace {

// Keeps a table from event id to registrations and uses it to forward events to modules. Events
// enter through disp_receive, which looks them up in kEvents: the dispatcher's own requests change
// or report the shared state, and the rest fall through to publish. Publishing copies the target
// ids under g_mutex and then delivers without it, so a handler can register, unregister or publish
// again. The exported functions read the same state under the same mutex. Requests and publishing
// test g_gone right after taking the lock, before they touch a table.
struct Registration {
  uint32_t module_id;
  zorq_dispatch_entry entry;
};

std::mutex g_mutex;
std::map<uint32_t, std::vector<Registration>> g_table;          // by event id
std::map<std::pair<uint32_t, uint32_t>, unsigned> g_delivered;  // (event, module)
// A daemon that ends through exit() still stops its modules (which
// unregister here) after this library's static destructors ran: from then
// on the tables are gone and every request is a no-op.
// Read and written under g_mutex only.
bool g_gone = false;
// Defined after g_mutex, g_table and g_delivered, so at exit it is destroyed before them; moving
// it above them would let g_gone turn true too late.
struct GoneMarker {
  ~GoneMarker() {
    std::lock_guard<std::mutex> l(g_mutex);
    g_gone = true;
  }
} g_gone_marker;
unsigned g_hooks_disabled = 0;
unsigned g_dumps = 0;
std::vector<std::pair<uint32_t, std::string>> g_exclusions;  // type, path
std::string g_record;
int g_handle_token;

// The caller holds g_mutex. A module has at most one registration per event, and replacing it
// keeps its place: after modules 1 and 2 register, a new entry from 1 leaves the order 1, 2.
void add(uint32_t module_id, const zorq_dispatch_entry &e) {
  auto &regs = g_table[e.event_id];
  for (auto &r : regs) {
    if (r.module_id == module_id) {
      r.entry = e;  // registering again replaces
      return;
    }
  }
  regs.push_back({module_id, e});
}

// The caller holds g_mutex. A count of 0 means every event id, while a null ids with a nonzero
// count matches nothing. With ids {5, 7} only those two events lose the module.
void remove(uint32_t module_id, const uint32_t *ids, uint32_t count) {
  for (auto it = g_table.begin(); it != g_table.end();) {
    bool listed = count == 0;
    for (uint32_t i = 0; !listed && ids && i < count; ++i) listed = ids[i] == it->first;
    auto &regs = it->second;
    if (listed) {
      // The index stays put after an erase because the next element has moved into that slot.
      for (size_t i = 0; i < regs.size();)
        if (regs[i].module_id == module_id)
          regs.erase(regs.begin() + static_cast<long>(i));
        else
          ++i;
    }
    // Events left without modules are dropped, so an id found in the table has at least one
    // registration. The erase returns the next iterator, as the old one is no longer valid.
    it = regs.empty() ? g_table.erase(it) : std::next(it);
  }
}

void dump() {
  for (auto &kv : g_table)
    for (auto &r : kv.second)
      ZORQ_LOG(ZORQ_LOG_NOTICE, "[DISPATCHER] event 0x%.08x -> module 0x%.08x (%u, %u)", kv.first, r.module_id,
               r.entry.word1, r.entry.word2);
}

// Delivers in registration order; the entries' priority and mode play no part. The caller must
// pass *out_result as null for an answer to be taken, since a value already there is kept. The
// return is 0 even when nobody is registered.
int publish(_zorq_event *ev, void **out_result, size_t *out_size) {
  // A snapshot: a module that unregisters during the loop is still handed this event, and one that
  // registers during it is not.
  std::vector<uint32_t> targets;
  {
    std::lock_guard<std::mutex> l(g_mutex);
    if (g_gone) return 0;
    auto it = g_table.find(ev->event_id);
    if (it != g_table.end())
      for (auto &r : it->second) targets.push_back(r.module_id);
  }
  // No lock of ours or the manager's during delivery: handlers may publish.
  for (uint32_t id : targets) {
    void *out = nullptr;
    size_t size = 0;
    ModuleMgr::GetInstance()->DeliverEvent(id, ev, &out, &size);
    {
      std::lock_guard<std::mutex> l(g_mutex);
      // Counted once the delivery has returned, whatever it answered. The flag is tested again
      // because the lock was released in between.
      if (!g_gone) ++g_delivered[{ev->event_id, id}];
    }
    // The first non-null answer goes to the caller and later ones are freed, except a pointer that
    // is the event's own result, which stays with the event. If modules A, B and C answer null, x
    // and y, the caller gets x and y is freed.
    if (out && !*out_result) {
      *out_result = out;
      *out_size = size;
    } else if (out && out != ev->result) {
      free(out);
    }
  }
  return 0;
}

// The state lives in globals, so the handle is just a non-null address that the handlers ignore.
// Clearing g_record drops the file of an earlier init; registrations are left alone.
void *disp_init(const char *args) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_record.clear();
  zorq_stub_for_each_arg(args, [](const std::string &k, const std::string &v) {
    if (k == "record") g_record = v;
  });
  return &g_handle_token;
}
void disp_destroy(void *) {}
int disp_start(void *) { return 0; }
int disp_stop(void *) { return 0; }
uint32_t disp_id() { return ZORQ_MODULE_ID_DISPATCHER; }
void disp_crash() {}
void disp_notify_stop(void *) {}

// The requests of the dispatcher's own events; each event is lent.
int on_register_table(void *, _zorq_event *ev, void **, size_t *) {
  // The table itself is lent by the sender for the synchronous send.
  const auto *p = static_cast<const zorq_dispatch_register_t *>(ev->data);
  std::lock_guard<std::mutex> l(g_mutex);
  if (g_gone) return 0;
  // Each entry is copied into the table, so nothing points into the sender's array afterwards. A
  // null table registers nothing.
  for (uint32_t i = 0; p->table && i < p->count; ++i) add(p->module_id, p->table[i]);
  return 0;
}

int on_unregister_table(void *, _zorq_event *ev, void **, size_t *) {
  const auto *p = static_cast<const zorq_dispatch_unregister_t *>(ev->data);
  std::lock_guard<std::mutex> l(g_mutex);
  if (g_gone) return 0;
  // A null id list is turned into count 0, which remove takes as all events of the module.
  remove(p->module_id, p->event_ids, p->event_ids ? p->count : 0);
  return 0;
}

int on_register(void *, _zorq_event *ev, void **, size_t *) {
  const auto *p = static_cast<const zorq_dispatch_single_register_t *>(ev->data);
  std::lock_guard<std::mutex> l(g_mutex);
  if (g_gone) return 0;
  add(p->module_id, zorq_dispatch_entry{p->event_id, p->priority, p->mode, 0});
  return 0;
}

int on_unregister(void *, _zorq_event *ev, void **, size_t *) {
  uint32_t module_id;
  // The payload is a bare module id; copying it out avoids relying on the alignment of the data.
  memcpy(&module_id, ev->data, sizeof(module_id));
  std::lock_guard<std::mutex> l(g_mutex);
  if (g_gone) return 0;
  remove(module_id, nullptr, 0);
  return 0;
}

int on_dump(void *, _zorq_event *, void **, size_t *) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (g_gone) return 0;
  ++g_dumps;
  dump();
  return 0;
}

int on_disable_hook(void *, _zorq_event *, void **, size_t *) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (g_gone) return 0;
  ++g_hooks_disabled;
  ZORQ_LOG(ZORQ_LOG_NOTICE, "[DISPATCHER] hooks disabled");
  return 0;
}

// The payload is lent and its size is 0: only the record is checked.
int on_exclusion(void *, _zorq_event *ev, void **, size_t *) {
  const auto *p = static_cast<const zorq_exclusion_path *>(ev->data);
  std::lock_guard<std::mutex> l(g_mutex);
  if (g_gone) return 0;
  // The paths are copied because the payload is only lent. Appending under g_mutex keeps the
  // file's lines in the order of g_exclusions; type 2 with /bin/a gives "exclusion 2 /bin/a".
  for (const std::string &path : p->paths) {
    g_exclusions.emplace_back(p->type, path);
    if (g_record.empty()) continue;
    zorq_stub_append_line(g_record, "exclusion " + std::to_string(p->type) + " " + path);
  }
  return 0;
}

// Every other event is published.
int on_publish(void *, _zorq_event *ev, void **out_result, size_t *out_size) {
  return publish(ev, out_result, out_size);
}

// Handlers cast the payload without testing it, so each row's payload kind and size must match
// what its handler reads. The zero row ends the table.
const zorq_module_event_row kEvents[] = {
    {ZORQ_EVENT_DISPATCHER_REGISTER_TABLE, on_register_table, ZORQ_PAYLOAD_SIZE, sizeof(zorq_dispatch_register_t),
     false, 0, 0},
    {ZORQ_EVENT_DISPATCHER_UNREGISTER_TABLE, on_unregister_table, ZORQ_PAYLOAD_SIZE, sizeof(zorq_dispatch_unregister_t),
     false, 0, 0},
    {ZORQ_EVENT_DISPATCHER_REGISTER, on_register, ZORQ_PAYLOAD_SIZE, sizeof(zorq_dispatch_single_register_t), false, 0,
     0},
    {ZORQ_EVENT_DISPATCHER_UNREGISTER, on_unregister, ZORQ_PAYLOAD_SIZE, sizeof(uint32_t), false, 0, 0},
    {ZORQ_EVENT_DISPATCHER_DUMP, on_dump, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_DISPATCHER_DISABLE_HOOK, on_disable_hook, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_DISPATCHER_SET_EXCLUSION_PATH, on_exclusion, ZORQ_PAYLOAD_POINTER, 0, false, 0, 0},
    {0, nullptr, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
};

int disp_receive(void *h, _zorq_event *ev, void **out_result, size_t *out_size) {
  return zorq_module_table_receive(kEvents, ZORQ_MODULE_ID_DISPATCHER, h, ev, out_result, out_size, on_publish);
}

zorq_module_operations g_ops = {disp_init,    disp_destroy, disp_start, disp_stop,       disp_id,
                                disp_receive, disp_id,      disp_crash, disp_notify_stop};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) zorq_module_operations *get_zorq_operations(void) { return &g_ops; }

// Returns the full count even when it exceeds max: with three modules and max 2, two ids are
// written and 3 is returned. A null modules just counts.
__attribute__((visibility("default"))) int zorq_dispatcher_stub_registered(uint32_t event_id, uint32_t *modules,
                                                                           int max) {
  std::lock_guard<std::mutex> l(g_mutex);
  auto it = g_table.find(event_id);
  if (it == g_table.end()) return 0;
  int n = 0;
  for (auto &r : it->second) {
    if (modules && n < max) modules[n] = r.module_id;
    ++n;
  }
  return n;
}

// A null out merely asks whether the registration exists.
__attribute__((visibility("default"))) int zorq_dispatcher_stub_entry(uint32_t module_id, uint32_t event_id,
                                                                      zorq_dispatch_entry *out) {
  std::lock_guard<std::mutex> l(g_mutex);
  auto it = g_table.find(event_id);
  if (it == g_table.end()) return 0;
  for (auto &r : it->second) {
    if (r.module_id != module_id) continue;
    if (out) *out = r.entry;
    return 1;
  }
  return 0;
}

__attribute__((visibility("default"))) unsigned zorq_dispatcher_stub_delivered(uint32_t event_id, uint32_t module_id) {
  std::lock_guard<std::mutex> l(g_mutex);
  // Looked up with find, since indexing would insert a zero entry for each pair asked about.
  auto it = g_delivered.find({event_id, module_id});
  return it == g_delivered.end() ? 0 : it->second;
}

__attribute__((visibility("default"))) unsigned zorq_dispatcher_stub_hooks_disabled(void) {
  std::lock_guard<std::mutex> l(g_mutex);
  return g_hooks_disabled;
}

__attribute__((visibility("default"))) unsigned zorq_dispatcher_stub_dumps(void) {
  std::lock_guard<std::mutex> l(g_mutex);
  return g_dumps;
}

// An index out of range, such as -1, leaves type and path untouched and still returns the count. A
// size of 4 cuts "/usr/bin" to "/us" plus the terminator.
__attribute__((visibility("default"))) int zorq_dispatcher_stub_exclusion(int index, uint32_t *type, char *path,
                                                                          size_t size) {
  std::lock_guard<std::mutex> l(g_mutex);
  int n = static_cast<int>(g_exclusions.size());
  if (index >= 0 && index < n) {
    if (type) *type = g_exclusions[static_cast<size_t>(index)].first;
    if (path && size) snprintf(path, size, "%s", g_exclusions[static_cast<size_t>(index)].second.c_str());
  }
  return n;
}

// The record file name survives, so exclusions arriving after a reset are still appended to the
// same file.
__attribute__((visibility("default"))) void zorq_dispatcher_stub_reset(void) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_table.clear();
  g_delivered.clear();
  g_exclusions.clear();
  g_hooks_disabled = 0;
  g_dumps = 0;
}
}
