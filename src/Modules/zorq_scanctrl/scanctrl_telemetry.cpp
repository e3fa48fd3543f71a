// The engine's telemetry service and the extended-scanner and
// suspicious-event switches.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "scanctrl.h"
#include "zorq_event.h"
#include "zorq_log.h"

namespace {
// Size of the buffer handed to the engine; one byte is kept for the terminator, so at most 6399
// bytes of text are copied.
constexpr uint32_t kGenericSize = 6400;
// Holds two bits at most, since each nonzero store is masked with 3. It is atomic, so readers can
// load it while a configuration change stores a new value.
std::atomic<uint32_t> g_nqapix_switch{0};
}  // namespace

int32_t final_hypersensitive_mode_enabled = 0;
uint32_t final_suspicious_trigger_type = 0;

uint32_t sctrl_nqapix_switch(void) { return g_nqapix_switch.load(); }

// The service is started before its setting is written. Success is reported as 0, not as the
// thread count, and a failed start returns before the setting is touched.
int am_engine_start_telemetry_service(int thread_count, int enable) {
  int n = NQStartService(thread_count);
  if (n < 1) {
    ZORQ_LOG(3, "am_engine_start_telemetry_service(): NQStartService() failed. Telemetry data might be missing!");
    return n;
  }
  ZORQ_LOG(5, "am_engine_start_telemetry_service(): %d worker threads for Telemetry.", n);
  int rc = NQSetConfig(0, NQCFG_ENGINE_TLM_CFG, enable ? 1 : 0, nullptr);
  if (rc != 0) {
    ZORQ_LOG(3, "[NQAPIX] NQSetConfig() failed - NQCFG_ENGINE_TLM_CFG - %s",
             enable ? "NQAPIX_SCAN_TELEMETRY_ENABLE" : "NQAPIX_SCAN_TELEMETRY_DISABLE");
    return rc;
  }
  return 0;
}

int am_engine_stop_telemetry_service(int timeout) {
  int rc = NQStopService(timeout);
  if (rc != 0) ZORQ_LOG(3, "am_engine_stop_telemetry_service(): NQStopService() failed. Error: %d.", rc);
  return rc;
}

namespace {
// A copy of the engine's text, within what it says it wrote and the buffer,
// always terminated. 0 or the engine's code.
int generic_text(int kind, char **out, int *len) {
  // The buffer is zeroed so that text shorter than the reported length still ends at a null byte.
  char *buf = static_cast<char *>(calloc(1, kGenericSize));
  if (!buf) return -1;
  NQGENERICDATA d = {0, kGenericSize, buf};
  int rc = NQGetGenericData(kind, 0, &d);
  *len = static_cast<int>(d.length);
  if (rc == 0) {
    // The reported length is capped before it is used: 7000 becomes 6399. strnlen then shortens it
    // to the first null byte, so a length of 100 with a null at offset 40 copies 40 bytes. The
    // copy is allocated, and the caller must free it.
    size_t n = d.length < kGenericSize ? d.length : kGenericSize - 1;
    n = strnlen(buf, n);
    *out = strndup(buf, n);
    if (!*out) rc = -1;
  }
  free(buf);
  return rc;
}
}  // namespace

// The three queries are independent: one failing doesn't stop the next, and each adds its own low
// bit under the common top bit. If metrics and telemetry both fail, the result is 0x80000006; 0
// means all three succeeded. A null output pointer for one of the three counts as a failure of
// that query, whereas scan_flag and disable_reason may be null without effect.
uint32_t am_engine_get_telemetry(uint32_t *scan_flag, uint32_t *disable_reason, bool *enabled, char **metrics,
                                 char **telemetry) {
  if (scan_flag) *scan_flag = g_nqapix_switch.load();
  if (disable_reason) *disable_reason = 0;
  uint32_t result = 0;
  long value = 0;
  int rc = enabled ? NQGetConfig(0, NQCFG_ENGINE_TLM_CFG, &value) : -1;
  if (enabled && rc == 0) {
    *enabled = value != 0;
    ZORQ_LOG(5, "am_engine_get_telemetry(): nqapix TelemetryEnabled: %d", *enabled ? 1 : 0);
  } else {
    result = 0x80000001u;
    ZORQ_LOG(3, "am_engine_get_telemetry(): failed to get nqapix TelemetryEnabled. Error: %d.", rc);
  }
  int len = 0;
  rc = metrics ? generic_text(NQ_GENERIC_METRICS, metrics, &len) : -1;
  if (metrics && rc == 0) {
    ZORQ_LOG(5, "am_engine_get_telemetry(): nqapix metrics: %s", *metrics);
  } else {
    result |= 0x80000002u;
    ZORQ_LOG(3, "am_engine_get_telemetry(): failed to get nqapix metrics. Error: %d. max_len=%d len=%d", rc,
             static_cast<int>(kGenericSize), len);
  }
  // Reset so that the log below can't show the metrics length when the telemetry query is skipped
  // for a null pointer.
  len = 0;
  rc = telemetry ? generic_text(NQ_GENERIC_TELEMETRY, telemetry, &len) : -1;
  if (!(telemetry && rc == 0)) {
    result |= 0x80000004u;
    ZORQ_LOG(3, "am_engine_get_telemetry(): failed to get nqapix telemetry. Error: %d. max_len=%d len=%d", rc,
             static_cast<int>(kGenericSize), len);
  }
  ZORQ_LOG(7, "am_engine_get_telemetry(): Result=0x%x", result);
  return result;
}

int sctrl_do_start_telemetry(int thread_count, int enable) {
  return am_engine_start_telemetry_service(thread_count, enable);
}
int sctrl_do_stop_telemetry(int timeout) { return am_engine_stop_telemetry_service(timeout); }
uint32_t sctrl_get_telemetry(uint32_t *scan_flag, uint32_t *disable_reason, bool *enabled, char **metrics,
                             char **telemetry) {
  return am_engine_get_telemetry(scan_flag, disable_reason, enabled, metrics, telemetry);
}

// The sources are tried in order of precedence: the zorq_running_on_zdva flag forces 0, then the
// module argument, then the global configuration. Only the last can return true, so a value forced
// by either of the first two is never reported as a change.
bool on_nqapix_config_change(const zorq_global_config *g) {
  if (zorq_running_on_zdva) {
    g_nqapix_switch = 0;
    return false;
  }
  // An argument of -1 means the global configuration decides. Any other value is used directly,
  // cut to its low two bits, so 5 becomes 1.
  if (sctrl_nqapix_enable != -1) {
    g_nqapix_switch = static_cast<uint32_t>(sctrl_nqapix_enable) & 3u;
    return false;
  }
  // Without a configuration the switch keeps its last value.
  if (!g) return false;
  uint32_t old = g_nqapix_switch.load();
  uint32_t value = static_cast<uint32_t>(g->nqapix_scan_enabled);
  // The second bit is added only when the first is set: enabled 1 with assessment mode gives 3,
  // but enabled 0 with assessment mode stays 0.
  if ((value & 1u) && g->nqapix_assessment_mode) value |= 2u;
  ZORQ_LOG(7, "[NQAPIX] new global nqapix scan config=%d, old config=%d", static_cast<int>(value),
           static_cast<int>(old));
  g_nqapix_switch = value & 3u;
  ZORQ_LOG(7, "[NQAPIX] global nqapix whiteParentProcess=%d", g->white_parent_process_enabled);
  return value != old;
}

// Settles the two final_ values from the module arguments and the global configuration. The return
// value tells whether the mode changed; the trigger type is refreshed on each call but isn't part
// of that comparison.
bool on_suspicious_event_config_change(const zorq_global_config *g) {
  if (zorq_running_on_zdva) {
    final_hypersensitive_mode_enabled = 0;
    final_suspicious_trigger_type = 0;
    return false;
  }
  int32_t mode = sctrl_hypersensitive_mode_enabled;
  // Here a null configuration turns the mode to 0, unlike on_nqapix_config_change, which keeps the
  // old value.
  if (mode == -1) {
    mode = g ? g->hyper_sensitive_mode_enabled : 0;
    ZORQ_LOG(7, "[NQAPIX] new global suspicious event config=%d, old config=%d", mode,
             final_hypersensitive_mode_enabled);
  }
  // The comparison has to come before the assignment below, which overwrites the old mode.
  bool changed = mode != final_hypersensitive_mode_enabled;
  final_hypersensitive_mode_enabled = mode;
  // For the trigger type 0, not -1, marks an unset argument: a nonzero argument wins, otherwise
  // the configuration's value is taken, or 0 without one.
  final_suspicious_trigger_type = sctrl_suspicious_trigger_type
                                      ? sctrl_suspicious_trigger_type
                                      : (g ? static_cast<uint32_t>(g->suspicious_trigger_type) : 0);
  return changed;
}
