// What the program exports to the modules loaded into it: its variables
// (bound by name) and its functions.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "zd_am_main.h"
#include "zorq_event.h"
#include "zorq_log.h"
#include "zorq_prefix.h"

extern "C" {
int zorq_rtscan_hook_fd = kZdAmDefaults.hook_fd;
int zorq_bm_hook_fd = kZdAmDefaults.hook_fd;
int zorq_fanotify_hook_fd = kZdAmDefaults.hook_fd;
int zorq_is_daemon = kZdAmDefaults.is_daemon;
unsigned char zorq_rthook_support = kZdAmDefaults.rthook_support;
int zorq_running_platform = kZdAmDefaults.running_platform;
// Set during static initialisation, before main runs; strdup gives it storage that outlives the
// string it is taken from.
char *zorq_ini_file = strdup(ZORQPrefix::GetInstance()->GetConfigIni().c_str());
}

int zorq_main_send_event(uint32_t event_id, uint32_t dest, bool sync) {
  if (zorq_send_no_payload(dest, ZORQ_MODULE_ID_MAIN, event_id, 0, sync) != 0) return -1;
  ZORQ_LOG(ZORQ_LOG_NOTICE, "[MAIN] send event 0x%.08x to 0x%.08x ok", event_id, dest);
  return 0;
}

// Formats twice: the first pass only measures. For "%d" with 42, n is 2, the buffer takes 3 bytes
// with the NUL, and the result is cut back to 2. A formatting error gives an empty string.
std::string zorq_format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  // The first pass used up the argument list, so it is started afresh.
  va_start(ap, fmt);
  vsnprintf(&out[0], out.size(), fmt, ap);
  va_end(ap);
  out.resize(static_cast<size_t>(n));
  return out;
}
