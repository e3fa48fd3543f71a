/*
 * Formats a message on the stack and hands it to the installed sink, which is gated by a level
 * mask read through a pointer.
 */
#include "sapscan_log.h"

#include <stdarg.h>
#include <stdio.h>

namespace {
const volatile int all_levels = -1;
const volatile int no_levels = 0;
}  // namespace

extern "C" {
sapscan_log_sink_t sapscan_log_sink = nullptr;
const volatile int *sapscan_log_mask = &no_levels;

void sapscan_set_log(sapscan_log_sink_t sink, const volatile int *mask) {
  sapscan_log_sink = sink;
  // The pointer is kept and read again at each log check, so the mask must outlive its use here.
  sapscan_log_mask = mask ? mask : &all_levels;
  if (!sink) sapscan_log_mask = &no_levels;
}

void sapscan_log_write(int level, const char *file, int line, const char *func, const char *fmt, ...) {
  sapscan_log_sink_t sink = sapscan_log_sink;
  if (!sink) return;
  // Longer messages are cut to 1023 characters.
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  const char *base = file;
  for (const char *p = file; *p; ++p)
    if (*p == '/') base = p + 1;
  sink(level, base, line, func, text);
}
}
