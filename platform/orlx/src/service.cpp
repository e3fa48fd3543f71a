// The telemetry service: idle worker threads, and counters the generic
// data reports.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "engine.h"

namespace orlx {
namespace {

const int kMostWorkers = 64;

// The service outlives the library's statics: a process may end with the
// service running and still stop it from a later exit handler (a module
// manager's destructor). Never destroyed, so neither joinable threads nor a
// destroyed lock are ever met at exit.
struct Service {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::thread> workers;
  bool stopping = false;
};
Service &g_service = *new Service;
std::mutex &g_mutex = g_service.mutex;
std::condition_variable &g_wake = g_service.wake;
std::vector<std::thread> &g_workers = g_service.workers;
bool &g_stopping = g_service.stopping;
std::atomic<unsigned long> g_scans{0}, g_detections{0};

void worker() {
  std::unique_lock<std::mutex> l(g_mutex);
  g_wake.wait(l, [] { return g_stopping; });
}

}  // namespace

void count_scan(bool detected) {
  ++g_scans;
  if (detected) ++g_detections;
}

std::string generic_data(int kind) {
  size_t workers;
  {
    std::lock_guard<std::mutex> l(g_mutex);
    workers = g_workers.size();
  }
  long telemetry = telemetry_enabled();
  char buf[256];
  if (kind == NQ_GENERIC_METRICS)
    snprintf(buf, sizeof buf, "{\"scans\":%lu,\"detections\":%lu,\"workers\":%zu}", g_scans.load(), g_detections.load(),
             workers);
  else
    snprintf(buf, sizeof buf, "{\"enabled\":%s,\"workers\":%zu}", telemetry ? "true" : "false", workers);
  return buf;
}

}  // namespace orlx

using namespace orlx;

// Definitions of the interface (C linkage from its header).

int NQStartService(int threads) {
  ORLX_CALL("NQStartService", "%d", threads);
  if (threads < 1 || threads > kMostWorkers) return call_.Ret(NQ_ERR_INVALID_PARAM);
  std::lock_guard<std::mutex> l(g_mutex);
  if (!g_workers.empty()) return call_.Ret(NQ_ERR_BUSY);
  g_stopping = false;
  // A host out of threads refuses some: the service runs with those it got,
  // and fails only without any.
  try {
    for (int i = 0; i < threads; ++i) g_workers.emplace_back(worker);
  } catch (const std::system_error &) {
  }
  if (g_workers.empty()) return call_.Ret(NQ_ERR_NO_MEMORY);
  return call_.Ret(static_cast<int>(g_workers.size()));
}

int NQStopService(int timeout) {
  ORLX_CALL("NQStopService", "%d", timeout);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> l(g_mutex);
    g_stopping = true;
    workers.swap(g_workers);
  }
  g_wake.notify_all();
  // Idle workers leave at once, well within any timeout.
  for (std::thread &t : workers) t.join();
  return call_.Ret(0);
}

int NQGetGenericData(int kind, int reserved, NQGENERICDATA *data) {
  ORLX_CALL("NQGetGenericData", "%d, %d", kind, reserved);
  if (!data || !data->buffer || !data->size) return call_.Ret(NQ_ERR_INVALID_PARAM);
  if (kind != NQ_GENERIC_METRICS && kind != NQ_GENERIC_TELEMETRY) return call_.Ret(NQ_ERR_INVALID_PARAM);
  std::string text = generic_data(kind);
  if (text.size() + 1 > data->size) {
    data->length = 0;
    data->buffer[0] = 0;
    return call_.Ret(NQ_ERR_BAD_SIZE);
  }
  memcpy(data->buffer, text.c_str(), text.size() + 1);
  data->length = static_cast<uint32_t>(text.size());
  return call_.Ret(0);
}
