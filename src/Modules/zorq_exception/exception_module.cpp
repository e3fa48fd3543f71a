// The module's tables and operations.
#include <new>

#include "zorq_dispatch.h"
#include "zorq_exception.h"
#include "zorq_log.h"
#include "zorq_module_table.h"

namespace {

ExceptionCore *Core(void *handle) { return static_cast<ExceptionCore *>(handle); }

// Runs the update and the cache flush in one hold of the write lock. Queries match under the read
// lock, so none can run between the new patterns and the flush and meet an answer cached under the
// old ones. When the update returns 1, nothing was taken and the cached answers still stand.
int OnGlobalConfig(void *handle, _zorq_event *event, void **, size_t *) {
  ExceptionCore *core = Core(handle);
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[Except] Receive ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG >>>");
  core->m_rwlock.WriteLock();
  if (core->m_config.UpdateGlobalConfig(static_cast<const zorq_global_config *>(event->data)) == 0) {
    ZORQ_LOG(ZORQ_LOG_INFO, "[Except] Flush Cache Config(Global)");
    core->SendEventToFlushCache();
  }
  core->m_rwlock.WriteUnlock();
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[Except] Receive ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG <<<");
  return 0;
}

// Same order as OnGlobalConfig: update, flush and only then unlock.
int OnVMConfig(void *handle, _zorq_event *event, void **, size_t *) {
  ExceptionCore *core = Core(handle);
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[Except] Receive ZORQ_EVENT_DISPATCHER_VM_CONFIG >>>");
  core->m_rwlock.WriteLock();
  if (core->m_config.UpdateVMConfig(static_cast<const zorq_vm_config *>(event->data)) == 0) {
    ZORQ_LOG(ZORQ_LOG_INFO, "[Except] Flush Cache Config(VM)");
    core->SendEventToFlushCache();
  }
  core->m_rwlock.WriteUnlock();
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[Except] Receive ZORQ_EVENT_DISPATCHER_VM_CONFIG <<<");
  return 0;
}

int OnWildcardMatch(void *handle, _zorq_event *event, void **, size_t *) {
  ExceptionCore *core = Core(handle);
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[Except] Receive ZORQ_EVENT_EXCEPTION_WILDCARD_MATCH >>>");
  const zorq_wildcard_match_request *req = static_cast<const zorq_wildcard_match_request *>(event->data);
  // This is what the sender gets when the process image flag is not set: the path is then not
  // looked at, and the reply carries 4. The handler returns 0 either way, so the answer lies in
  // the reply and not in the return code.
  int status = EXCEPTION_MATCH_NOT_EVALUATED;
  if (req->flags & ZORQ_WILDCARD_MATCH_PROC_IMAGE) status = core->DoWildcardExcept(req->path, EXCEPTION_TYPE_PROC);
  core->FillRecvData(event, status);
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[Except] Receive ZORQ_EVENT_EXCEPTION_WILDCARD_MATCH <<<");
  return 0;
}

// Must not take m_rwlock itself: the update that sends this event still holds it for writing.
int OnFlushCache(void *handle, _zorq_event *, void **, size_t *) {
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[Except] Receive ZORQ_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE >>>");
  // Sent by a configuration update under its write lock: the cache's own
  // mutex is enough.
  Core(handle)->FlushCache();
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[Except] Receive ZORQ_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE <<<");
  return 0;
}

int OnOther(void *, _zorq_event *event, void **, size_t *) {
  ZORQ_LOG(ZORQ_LOG_WARN, "[Except] Received unexpected event type 0x%.08X", event->event_id);
  return 0;
}

// The configuration records come as pointers from the dispatcher; a NULL
// one changes nothing, so their handlers see it.
const zorq_module_event_row kEvents[] = {
    {ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, OnGlobalConfig, ZORQ_PAYLOAD_NONE, 0, true, 2, 0},
    {ZORQ_EVENT_DISPATCHER_VM_CONFIG, OnVMConfig, ZORQ_PAYLOAD_NONE, 0, true, 2, 0},
    {ZORQ_EVENT_EXCEPTION_WILDCARD_MATCH, OnWildcardMatch, ZORQ_PAYLOAD_SIZE, sizeof(zorq_wildcard_match_request),
     false, 0, 0},
    {ZORQ_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE, OnFlushCache, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {0, nullptr, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
};

void *exception_init(const char *args) {
  // The nothrow form turns a failed allocation of the core into a null handle, which the other
  // operations here check for or, in exception_destroy, delete harmlessly.
  ExceptionCore *core = new (std::nothrow) ExceptionCore();
  if (!core) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Except] Failed to init Exeption module");
    return nullptr;
  }
  core->ParseArg(args);
  ZORQ_LOG(ZORQ_LOG_ERR, "[Except] ExceptionCore is inited");
  return core;
}

void exception_destroy(void *handle) { delete Core(handle); }

int exception_start(void *handle) {
  if (!handle) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Except] Cannot find module context");
    return -1;
  }
  // The handle is not part of the registration; it comes back with each event through
  // exception_receive_event.
  zorq_module_table_register(kEvents, ZORQ_MODULE_ID_EXCEPTION);
  return 0;
}

int exception_stop(void *handle) {
  if (!handle) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Except] Can not find module ctx");
    return -1;
  }
  // The rows go first, then Stop unregisters the module as a whole. The core itself stays
  // allocated until exception_destroy.
  zorq_module_table_unregister(kEvents, ZORQ_MODULE_ID_EXCEPTION);
  Core(handle)->Stop();
  return 0;
}

uint32_t exception_interested_event() { return ZORQ_MODULE_ID_EXCEPTION; }

int exception_receive_event(void *handle, _zorq_event *event, void **out_result, size_t *out_size) {
  if (!handle) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Except] Can not find module ctx");
    return -1;
  }
  if (!event) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Except] Received invalid event");
    return -1;
  }
  int rc = zorq_module_table_receive(kEvents, ZORQ_MODULE_ID_EXCEPTION, handle, event, out_result, out_size, OnOther);
  // OnWildcardMatch returns 0 on every path, so a nonzero rc for this event means the table
  // refused it before the handler ran, for example when data_size is below
  // sizeof(zorq_wildcard_match_request). The sender still gets a reply, with status 4, and rc
  // becomes 0. For other events the table's rc is passed on unchanged.
  if (rc != 0 && event->event_id == ZORQ_EVENT_EXCEPTION_WILDCARD_MATCH) {
    // A query without its whole request is answered, as not excluded.
    ZORQ_LOG(ZORQ_LOG_ERR, "[Except] Received invalid event data");
    int status = EXCEPTION_MATCH_NOT_EVALUATED;
    Core(handle)->FillRecvData(event, status);
    return 0;
  }
  return rc;
}

uint32_t exception_module_id() { return ZORQ_MODULE_ID_EXCEPTION; }

void exception_crash() { ZORQ_LOG(ZORQ_LOG_ERR, "[Except] ExceptionCore crashed"); }

void exception_notify_stop(void *handle) {
  if (!handle) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Except] Can not find module ctx");
    return;
  }
  Core(handle)->Stop();
}

}  // namespace

// Goes through the same null checks and table as an event from the dispatcher. The handlers here
// ignore both out parameters, so null is passed for them.
int ExceptionCore::RecvEvent(_zorq_event *event) { return exception_receive_event(this, event, nullptr, nullptr); }

// Reached from both exception_stop and exception_notify_stop. It only unregisters; lists, caches
// and wait-sets are left as they are for the destructor.
int ExceptionCore::Stop() {
  ZORQDispatchEventUnregister(ZORQ_MODULE_ID_EXCEPTION, 0, nullptr);
  ZORQ_LOG(ZORQ_LOG_WARN, "[Except] WildcardCore has stopped");
  return 0;
}

// Filled by position, so the order must follow the fields of zorq_module_operations.
zorq_module_operations exception_module_ope = {
    exception_init,          exception_destroy,   exception_start, exception_stop,        exception_interested_event,
    exception_receive_event, exception_module_id, exception_crash, exception_notify_stop,
};
