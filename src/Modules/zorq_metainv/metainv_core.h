// The metadata inventory module's core: state, engine start and stop, event
// handling and the hash size limit. It owns the credential cache and hands
// the engine the callbacks; neither of those looks back at it.
// Lock order: core lock, then nothing. Handlers never take the core lock once
// counted in the active calls, so a stop that holds it can wait for them.
// The core outlives destroy while a handler is still inside it (one that a
// forced stop gave up on): the last handler to leave frees it.
#ifndef METAINV_CORE_H
#define METAINV_CORE_H

#include <stdint.h>

#include <atomic>

#include "metainv_credential.h"
#include "metainv_helpers.h"
#include "zorq_event_record.h"
#include "zorq_lock.h"

class MetaInvCore {
 public:
  int Init(const char *args);
  int Start() { return 0; }
  int Stop();
  int ReceiveEvent(_zorq_event *event, void **out_result, size_t *out_size);
  // destroy: frees the core now, or hands that to the last handler inside.
  // The caller must not touch the core afterwards.
  void Retire();

  // Handlers; the event is lent.
  int OnQuery(_zorq_event *event);
  int OnCredential(_zorq_event *event);
  int OnVmConfig(_zorq_event *event);
  int OnMetrics(_zorq_event *event);

 private:
  uint32_t state_ = 0;
  LockMutex lock_;
  CredentialCache cache_;
  // Handlers inside, plus kRetired once destroy has run.
  volatile int active_calls_ = 0;
  static constexpr int kRetired = 1 << 30;
  bool retired_ = false;  // under lock_
  // Read by every query without the core lock (see the lock order).
  std::atomic<uint64_t> hash_limit_{134217728};
};

#endif
