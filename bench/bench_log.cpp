// The log's costs beside their baselines in one run: the handler's cost per
// call against a bare queue push of a ready message, and the log thread's
// writing against a plain buffered fwrite loop of ready lines.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "zorq_log.h"
#include "zorq_log_testing.h"

namespace {

const char kText[] = "[zd_am/5] | scan request for /var/tmp/some/file.bin done, verdict 0 | bench_log:1:bench";
const int kBatch = 5000;

std::string &bench_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/zd_bench_log_XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

// Starts the log once for the whole binary. Its copy of every line to
// standard output goes to /dev/null; the report keeps the terminal.
void start_log() {
  static bool started = [] {
    stdout = fopen("/dev/null", "w");
    zorq_log_path = strdup(bench_dir().c_str());
    zorq_log_init();
    return true;
  }();
  (void)started;
}

// kBatch lines queued while the thread is parked, then written by it.
void BM_LogThreadWrite(benchmark::State &state) {
  start_log();
  zorq_log_hold(1);
  zorq_log_hold(0);
  zorq_log_hold(1);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i) zorq_log_handler(NULL, G_LOG_LEVEL_MESSAGE, kText, NULL);
    state.ResumeTiming();
    zorq_log_hold(0);
    zorq_log_hold(1);  // returns once the batch is written and flushed
  }
  zorq_log_hold(0);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_LogThreadWrite)->UseRealTime();

void BM_FwriteLoop(benchmark::State &state) {
  std::string path = bench_dir() + "/fwrite.log";
  FILE *f = fopen(path.c_str(), "w");
  std::string line = "2026-01-01 00:00:00.000000: " + std::string(kText) + " | 1A2B:1A2C:12345::\n";
  for (auto _ : state) {
    rewind(f);
    for (int i = 0; i < kBatch; ++i) fwrite(line.data(), 1, line.size(), f);
    fflush(f);
  }
  fclose(f);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_FwriteLoop)->UseRealTime();

void BM_LogHandler(benchmark::State &state) {
  start_log();
  int drops = q_drop_len;
  for (auto _ : state) zorq_log_handler(NULL, G_LOG_LEVEL_MESSAGE, kText, NULL);
  if (state.thread_index() == 0) state.counters["dropped"] = q_drop_len - drops;
}
BENCHMARK(BM_LogHandler)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// The same message pushed as it is, with a reader popping on the other side.
GAsyncQueue *bare_queue() {
  static GAsyncQueue *q = [] {
    GAsyncQueue *queue = g_async_queue_new();
    std::thread([queue] {
      for (;;) g_async_queue_pop(queue);
    }).detach();
    return queue;
  }();
  return q;
}

void BM_BareAsyncQueuePush(benchmark::State &state) {
  static zorq_log_message *msg = zorq_log_message_new(NULL, G_LOG_LEVEL_MESSAGE, kText);
  GAsyncQueue *q = bare_queue();
  for (auto _ : state) g_async_queue_push(q, msg);
}
BENCHMARK(BM_BareAsyncQueuePush)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace
