// An in-process module under any id (registered before the module
// manager's Init): it records every event it receives and runs the
// function set for that event id, which may attach a result or block.
#ifndef ZORQ_FAKE_MODULE_H
#define ZORQ_FAKE_MODULE_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zorq_event_record.h"
#include "zorq_module_ops.h"

struct FakeEvent {
  uint32_t id;
  uint32_t src;
  uint32_t is_sync;
  std::string payload;  // the bytes, copied at receipt
  const void *data;     // the payload's address as sent
};

class FakeModule {
 public:
  // Runs in the sender's thread; the event is lent. *result (malloc'd)
  // passes to the sender with free as its destructor.
  using Handler = std::function<int(_zorq_event *ev, void **result, size_t *size)>;

  explicit FakeModule(uint32_t id);
  ~FakeModule();
  FakeModule(const FakeModule &) = delete;
  FakeModule &operator=(const FakeModule &) = delete;

  // ModuleMgrTesting::RegisterModuleOperations under the id.
  bool Register();
  void On(uint32_t event_id, Handler h);
  std::vector<FakeEvent> Events() const;
  std::vector<FakeEvent> Events(uint32_t event_id) const;
  void Clear();
  uint32_t id() const { return id_; }

 private:
  static void *Init(const char *args);
  static int Receive(void *h, _zorq_event *ev, void **out, size_t *size);
  static int Noop(void *) { return 0; }
  static uint32_t NoId() { return 0; }

  uint32_t id_;
  int slot_ = -1;  // at most 16 fakes at once
  zorq_module_operations ops_;
  mutable std::mutex mutex_;
  std::vector<FakeEvent> events_;
  std::map<uint32_t, Handler> handlers_;
};

#endif
