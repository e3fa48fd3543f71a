// Scan-control objects: restart, clean-up, the one purge per new object,
// the engine-loaded notice and the reference an event holds on the current
// object.
#include <stdint.h>

#include "scanctrl.h"
#include "zorq_event.h"
#include "zorq_lock.h"
#include "zorq_log.h"
#include "zorq_xelo.h"

extern "C" {
// Every scan takes it a few times for a look-up or a count: a waiter spins
// a little before it sleeps.
pthread_mutex_t sctrl_mutex = ZORQ_SPINNING_MUTEX_INITIALIZER;
pthread_cond_t sctrl_cond = PTHREAD_COND_INITIALIZER;
}

namespace {

int restart_failed(int code, const char *message) {
  ZORQ_LOG(3, "[SCAN] %s", message);
  ZORQ_LOG(3, "[SCAN] ERROR scanctrl_restart_sctrl()");
  ZORQ_LOG(5, "[SCAN] <--scanctrl_restart_sctrl()");
  return code;
}

}  // namespace

int scanctrl_restart_sctrl(_sctrl_manager *m) {
  ZORQ_LOG(5, "[SCAN] -->scanctrl_restart_sctrl()");
  int slot = -1;
  for (int i = 0; m && i < m->max_objs && i < SCANCTRL_MAX_OBJS; ++i)
    if (!m->objs[i]) {
      slot = i;
      break;
    }
  if (slot < 0) return restart_failed(SCTRL_RESTART_TABLE_FULL, "SCTRL Object table is full. (Couldn't restart now)");

  void *handle = nullptr;
  if (m->xelo_ops && m->xelo_handle && m->xelo_ops->zorq_xelo_get_handle)
    handle = m->xelo_ops->zorq_xelo_get_handle(m->xelo_handle);
  _sctrl_obj *obj = sctrl_do_init(m->xelo_enable, handle);
  const bool serving = m->current_index < SCANCTRL_MAX_OBJS && m->objs[m->current_index];
  int code = 0;
  if (!obj) {
    code = restart_failed(SCTRL_RESTART_CREATE_FAILED, "Create new SCTRL object failed. (unable to restart)");
    if (serving) {
      ZORQ_LOG(3, "[SCAN] the object in use goes on scanning: its replacement could not be made");
      return code;
    }
    // Nothing would scan at all (the module was just loaded, or every
    // object before failed): the cloud's pattern is the usual cause, so an
    // object on the local patterns serves until a restart makes the one
    // asked for.
    if (!m->xelo_enable) return code;
    obj = sctrl_do_init(0, nullptr);
    if (!obj) return code;
    ZORQ_LOG(2, "[SCAN] the cloud's object could not be made: scanning goes on without cloud reputation");
  }
  m->objs[slot] = obj;
  if (sctrl_do_start(m, obj) != 0) {
    sctrl_do_end(obj);
    m->objs[slot] = nullptr;
    return restart_failed(SCTRL_RESTART_START_FAILED, "Initialize new SCTRL object failed. (unable to restart)");
  }
  if (m->current_index < SCANCTRL_MAX_OBJS && m->objs[m->current_index]) m->objs[m->current_index]->shutdown = 1;
  m->current_index = static_cast<uint16_t>(slot);
  obj->threads = 0;
  ++m->working_objs;
  if (code == 0) ZORQ_LOG(5, "[SCAN] <--scanctrl_restart_sctrl()");
  return code;
}

void sctrl_manager_clean(_sctrl_manager *m) {
  if (!m) return;
  for (int i = 0; i < m->max_objs && i < SCANCTRL_MAX_OBJS; ++i) {
    _sctrl_obj *obj = m->objs[i];
    if (!obj) continue;
    if (obj->threads == 0 && obj->shutdown == 1) {
      ZORQ_LOG(5, "sctrl_manager_clean() - Cleaning objects: %d", i);
      sctrl_do_stop(obj);
      sctrl_do_end(obj);
      m->objs[i] = nullptr;
      --m->working_objs;
    } else {
      ZORQ_LOG(5, "sctrl_manager_clean() - don't clean objects: %d(%d,%u)", i, obj->shutdown, obj->threads);
    }
  }
  int count = 0;
  for (int i = 0; i < m->max_objs && i < SCANCTRL_MAX_OBJS; ++i) {
    _sctrl_obj *obj = m->objs[i];
    if (!obj) continue;
    if (obj->xelo_enable) ++count;
    ZORQ_LOG(6, "[SCAN] %s[%d] xelo_enable=%d", "obj ", count, obj->xelo_enable);
    ZORQ_LOG(6, "[SCAN] %sshutdown[%d] threads[%d]", "obj ", obj->shutdown, static_cast<int>(obj->threads));
  }
  ZORQ_LOG(6, "sctrl_manager_get_xelo_enable() %d", count);
  if (count == 0) {
    ZORQ_LOG(6, "Do not need to check server, stop it!");
    if (m->xelo_ops && m->xelo_handle && m->xelo_ops->zorq_xelo_stop) m->xelo_ops->zorq_xelo_stop(m->xelo_handle);
  }
}

void sctrl_manager_check_state(_sctrl_manager *m) {
  if (!m || m->working_objs != 1 || m->current_index >= m->max_objs) return;
  _sctrl_obj *obj = m->objs[m->current_index];
  if (!obj || obj->state != SCTRL_STATE_INIT) return;
  ZORQ_LOG(5, "SCTRL_STATE_INIT send Purge cache event!");
  scanctrl_send_purge_cache_event();
  obj->state = SCTRL_STATE_PURGED;
}

int scanctrl_send_purge_cache_event(void) {
  ZORQ_LOG(7, "--> purge_cache_event_new_and_send()");
  ZORQ_LOG(6, "send_zorq_event_sync(ZORQ_EVENT_RTSCAN_PURGE_ALL_CACHE) start");
  int rc = zorq_send_no_payload(SCANCTRL_RTHOOK_ID, SCANCTRL_MODULE_ID, ZORQ_EVENT_RTSCAN_PURGE_ALL_CACHE, 0, true);
  if (rc == -1) {
    ZORQ_LOG(2, "zorq_event_alloc() failed");
  } else if (rc != 0) {
    ZORQ_LOG(2, "send_zorq_event_sync(ZORQ_EVENT_RTSCAN_PURGE_ALL_CACHE) failed:%d", rc);
  } else {
    ZORQ_LOG(6, "send_zorq_event_sync(ZORQ_EVENT_RTSCAN_PURGE_ALL_CACHE) finished");
  }
  ZORQ_LOG(7, "<-- purge_cache_event_new_and_send()");
  return rc;
}

int scanctrl_loaded(void) {
  int rc = zorq_send_no_payload(SCANCTRL_DISPATCHER_ID, SCANCTRL_MODULE_ID, ZORQ_EVENT_DISPATCHER_SCANENGINE_LOADED, 0,
                                false);
  if (rc == 0)
    ZORQ_LOG(5, "scanctrl - scanctrl_loaded() ok");
  else
    ZORQ_LOG(2, "scanctrl - scanctrl_loaded() failed: %d", rc);
  return rc;
}

_sctrl_obj *sctrl_obj_take_locked(_sctrl_manager *m) {
  if (!m || m->current_index >= SCANCTRL_MAX_OBJS) return nullptr;
  _sctrl_obj *obj = m->objs[m->current_index];
  if (!obj || obj->threads == UINT32_MAX) return nullptr;
  ++obj->threads;
  return obj;
}

uint32_t sctrl_obj_release(_sctrl_obj *obj) {
  if (!obj) return 0;
  pthread_mutex_lock(&sctrl_mutex);
  if (obj->threads > 0) --obj->threads;
  uint32_t left = obj->threads;
  // Only stop waits, for retired objects nobody uses: one it marked after
  // this check it finds unused itself, under the same lock.
  if (left == 0 && obj->shutdown) pthread_cond_broadcast(&sctrl_cond);
  pthread_mutex_unlock(&sctrl_mutex);
  return left;
}
