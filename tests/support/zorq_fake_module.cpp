/*
 * Builds an operations table for each fake and leads its plain function pointers, which carry no
 * object, back to the right FakeModule. Register passes the id as text, Init parses it and finds
 * the object in g_by_id, and the pointer it returns is the handle Receive casts back. That pointer
 * is not owned, so a fake must outlive its use as a module. The slots and the map are guarded by
 * g_ids_mutex, a fake's events and handlers by its own mutex_.
 */
#include "zorq_fake_module.h"

#include <stdio.h>
#include <stdlib.h>

#include "zorq_module_testing.h"

namespace {
// module_id takes no argument: each fake holds one of these slots, whose
// function answers the slot's id.
constexpr int kSlots = 16;
uint32_t g_slot_id[kSlots];
bool g_slot_used[kSlots];
// Each N gives a separate function with its own address, which is how a function without arguments
// can tell the fakes apart.
template <int N>
uint32_t slot_id() {
  return g_slot_id[N];
}
template <int... N>
struct Slots {
  static constexpr uint32_t (*funcs[sizeof...(N)])() = {slot_id<N>...};
};
template <int... N>
constexpr uint32_t (*Slots<N...>::funcs[sizeof...(N)])();
using AllSlots = Slots<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>;

std::mutex g_ids_mutex;
std::map<uint32_t, FakeModule *> g_by_id;
}  // namespace

FakeModule::FakeModule(uint32_t id) : id_(id) {
  std::lock_guard<std::mutex> l(g_ids_mutex);
  // Stays in place when all 16 slots are taken: slot_ is then -1 and the module's id function
  // answers 0.
  uint32_t (*fid)() = NoId;
  for (int i = 0; i < kSlots; ++i)
    if (!g_slot_used[i]) {
      g_slot_used[i] = true;
      g_slot_id[i] = id;
      slot_ = i;
      fid = AllSlots::funcs[i];
      break;
    }
  ops_ = zorq_module_operations{Init, nullptr, Noop, Noop, NoId, Receive, fid, nullptr, nullptr};
  // Ids must be unique among living fakes, as a second one with the same id would take over this
  // entry.
  g_by_id[id] = this;
}

FakeModule::~FakeModule() {
  std::lock_guard<std::mutex> l(g_ids_mutex);
  if (slot_ >= 0) g_slot_used[slot_] = false;
  g_by_id.erase(id_);
}

bool FakeModule::Register() {
  char args[32];
  snprintf(args, sizeof(args), "%u", id_);
  return ModuleMgrTesting::RegisterModuleOperations(id_, &ops_, args);
}

void *FakeModule::Init(const char *args) {
  uint32_t id = static_cast<uint32_t>(strtoul(args ? args : "0", nullptr, 10));
  std::lock_guard<std::mutex> l(g_ids_mutex);
  auto it = g_by_id.find(id);
  return it == g_by_id.end() ? nullptr : it->second;
}

int FakeModule::Receive(void *h, _zorq_event *ev, void **out, size_t *size) {
  auto *self = static_cast<FakeModule *>(h);
  // Copied under the lock but run after it is released, so a handler may call On, Events or Clear
  // on the same fake without deadlock.
  Handler handler;
  {
    std::lock_guard<std::mutex> l(self->mutex_);
    const char *p = static_cast<const char *>(ev->data);
    self->events_.push_back(FakeEvent{ev->event_id, ev->src_id, ev->is_sync,
                                      p ? std::string(p, static_cast<size_t>(ev->data_size)) : std::string(),
                                      ev->data});
    auto it = self->handlers_.find(ev->event_id);
    if (it != self->handlers_.end()) handler = it->second;
  }
  // Without a handler the event still counts as received: the answer is 0, and out and size stay
  // untouched.
  return handler ? handler(ev, out, size) : 0;
}

void FakeModule::On(uint32_t event_id, Handler h) {
  std::lock_guard<std::mutex> l(mutex_);
  handlers_[event_id] = std::move(h);
}

std::vector<FakeEvent> FakeModule::Events() const {
  std::lock_guard<std::mutex> l(mutex_);
  return events_;
}

std::vector<FakeEvent> FakeModule::Events(uint32_t event_id) const {
  std::vector<FakeEvent> out;
  std::lock_guard<std::mutex> l(mutex_);
  for (const FakeEvent &e : events_)
    if (e.id == event_id) out.push_back(e);
  return out;
}

void FakeModule::Clear() {
  std::lock_guard<std::mutex> l(mutex_);
  events_.clear();
}
