// The time audit record of one scan.
#include "scanctrl_road.h"

#include <glib.h>

#include "zorq_log.h"

namespace {

const char *or_empty(const char *s) { return s ? s : ""; }

}  // namespace

// g_timer_new starts the timer at once, so later readings count from this call. The record owns
// its timer, and am_time_info_delete releases both; when either allocation fails nothing stays
// allocated and the caller gets null.
am_time_info *am_time_info_new(void) {
  auto *t = static_cast<am_time_info *>(g_try_malloc0(sizeof(am_time_info)));
  if (!t) {
    ZORQ_LOG(3, "g_new0() fail.");
    return nullptr;
  }
  t->timer = g_timer_new();
  if (!t->timer) {
    ZORQ_LOG(3, "g_timer_new() fail.");
    g_free(t);
    return nullptr;
  }
  return t;
}

void am_time_info_show(uint32_t request_id, const am_time_info *t, const char *target) {
  if (!t) {
    ZORQ_LOG(3, "%s: am_time_info is NULL", __func__);
    return;
  }
  // verdict and action are seconds, and a null target prints as empty text.
  ZORQ_LOG(5, "[SCAN] (%d) time:(%.04f %.04f)/ %.04f %s", static_cast<int>(request_id), t->verdict, t->action, t->total,
           or_empty(target));
}

void am_time_info_delete(am_time_info *t) {
  if (!t) {
    ZORQ_LOG(3, "%s: am_time_info is NULL", __func__);
    return;
  }
  if (t->timer) g_timer_destroy(static_cast<GTimer *>(t->timer));
  g_free(t);
}
