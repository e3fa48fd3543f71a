// Helpers of the event tests beside the shared test support: the count of
// events in flight.
#ifndef EVENT_TEST_UTIL_H
#define EVENT_TEST_UTIL_H

#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zorq_event.h"
#include "zorq_log.h"
#include "zorq_module.h"
#include "zorq_module_testing.h"
#include "zorq_test_support.h"
#include "zorq_time.h"

inline int32_t Inflight() {
  _zorq_ctx *ctx = get_zorq_ctx();
  pthread_mutex_lock(&ctx->ctx_mutex);
  int32_t n = ctx->inflight;
  pthread_mutex_unlock(&ctx->ctx_mutex);
  return n;
}

#endif
