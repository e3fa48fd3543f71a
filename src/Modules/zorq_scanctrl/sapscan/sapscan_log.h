// Log hook of content inspection. The library needs nothing beyond libc, so
// it does not call the framework's log itself: scan control installs a sink
// (which adds the framework's line form) and points the mask at the
// framework's level mask. Without a sink nothing is formatted.
#ifndef SAPSCAN_LOG_H
#define SAPSCAN_LOG_H

extern "C" {

typedef void (*sapscan_log_sink_t)(int level, const char *file, int line, const char *func, const char *text);

// Installs the sink and the mask it is gated by (bit 1 << level); a null
// mask means "every level". Called while scan control initialises.
void sapscan_set_log(sapscan_log_sink_t sink, const volatile int *mask);

extern sapscan_log_sink_t sapscan_log_sink;
extern const volatile int *sapscan_log_mask;

void sapscan_log_write(int level, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
}

static inline bool sapscan_log_on(int level) {
  return sapscan_log_sink != nullptr && ((static_cast<unsigned>(__atomic_load_n(sapscan_log_mask, __ATOMIC_RELAXED)) >> level) & 1u) != 0;
}

#define SAP_LOG(level, ...)                                                              \
  do {                                                                                   \
    if (sapscan_log_on(level)) sapscan_log_write(level, __FILE__, __LINE__, __func__, __VA_ARGS__); \
  } while (0)

#endif
