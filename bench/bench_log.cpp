// The log's costs beside their baselines in one run: the handler's cost per
// call against a bare queue push of a ready message, and the log thread's
// writing against a plain fwrite loop of lines of the same length and form,
// appended to a file that is emptied at the log's rotation size. Producers
// paced below the writer's rate must lose no line. Prints the ratios and the
// peak resident size at the end.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "bench_ratio.h"
#include "zorq_log.h"
#include "zorq_log_testing.h"

namespace {

const char kText[] = "[zd_am/5] | scan request for /var/tmp/some/file.bin done, verdict 0 | bench_log:1:bench";
const int kBatch = 5000;
const long kRotateBytes = 10L << 20;  // the default rotation size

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

// Returns once everything queued so far has been written.
void drain_log(const benchmark::State &) {
  start_log();
  zorq_log_hold(1);
  zorq_log_hold(0);
  zorq_log_hold(1);
  zorq_log_hold(0);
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
BENCHMARK(BM_LogThreadWrite)->UseRealTime()->Apply(zd_bench::Robust);

// One line as the log thread writes it, made by the log's own formatter.
std::string log_line() {
  zorq_log_message *m = zorq_log_message_new(NULL, G_LOG_LEVEL_MESSAGE, kText);
  char *buf = NULL;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  zorq_log_format_log(f, m, 0, NULL);
  fclose(f);
  std::string line(buf, len);
  free(buf);
  zorq_log_message_delete(m);
  return line;
}

void BM_FwriteLoop(benchmark::State &state) {
  std::string path = bench_dir() + "/fwrite.log";
  FILE *f = fopen(path.c_str(), "w");
  std::string line = log_line();
  long size = 0;
  for (auto _ : state) {
    if (size >= kRotateBytes) {
      fflush(f);
      if (ftruncate(fileno(f), 0) != 0) state.SkipWithError("ftruncate");
      rewind(f);
      size = 0;
    }
    for (int i = 0; i < kBatch; ++i) fwrite(line.data(), 1, line.size(), f);
    fflush(f);
    size += (long)line.size() * kBatch;
  }
  fclose(f);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_FwriteLoop)->UseRealTime()->Apply(zd_bench::Robust);

void BM_LogHandler(benchmark::State &state) {
  int drops = q_drop_len;
  for (auto _ : state) zorq_log_handler(NULL, G_LOG_LEVEL_MESSAGE, kText, NULL);
  if (state.thread_index() == 0) state.counters["dropped"] = q_drop_len - drops;
}
BENCHMARK(BM_LogHandler)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->Setup(drain_log)->Apply(zd_bench::Robust);

// Producers at kPacedRate lines a second in all, below the rate the writer
// reaches. Each sleeps until its next line is due and then logs every line
// that is due, as loggers do that have other work to do.
const double kPacedRate = 2e6;
void BM_LogPacedProducers(benchmark::State &state) {
  using clock = std::chrono::steady_clock;
  const auto gap = std::chrono::nanoseconds((long)(1e9 / kPacedRate * state.threads()));
  int drops = q_drop_len;
  auto next = clock::now();
  for (auto _ : state) {
    if (clock::now() < next) std::this_thread::sleep_until(next);
    next += gap;
    zorq_log_handler(NULL, G_LOG_LEVEL_MESSAGE, kText, NULL);
  }
  if (state.thread_index() == 0) state.counters["dropped"] = q_drop_len - drops;
}
BENCHMARK(BM_LogPacedProducers)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Setup(drain_log)
    ->Iterations(2000000);

// The same message pushed as it is. On the other side a reader takes
// everything queued under one lock and looks again a millisecond later, so
// that the queue stays short and no push pays for waking it.
GAsyncQueue *bare_queue() {
  static GAsyncQueue *q = [] {
    GAsyncQueue *queue = g_async_queue_new();
    std::thread([queue] {
      for (;;) {
        g_async_queue_lock(queue);
        while (g_async_queue_try_pop_unlocked(queue)) {
        }
        g_async_queue_unlock(queue);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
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
BENCHMARK(BM_BareAsyncQueuePush)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->Apply(zd_bench::Robust);

// What the counters' rule costs alone: every line takes its sequence number
// from one process-wide counter and is counted once more when freed or
// dropped, each change a compare-and-swap, as the handler's are.
alignas(64) volatile int floor_new = 0;
alignas(64) volatile int floor_delete = 0;
alignas(64) volatile int floor_drop = 0;
void cas_next(volatile int *p) {
  int old = __atomic_load_n(p, __ATOMIC_RELAXED), nv;
  do {
    nv = old >= INT_MAX || old < 0 ? 1 : old + 1;
  } while (!__atomic_compare_exchange_n(p, &old, nv, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}
void BM_SharedCountersFloor(benchmark::State &state) {
  for (auto _ : state) {
    cas_next(&floor_new);
    cas_next(&floor_delete);
    cas_next(&floor_drop);
  }
}
BENCHMARK(BM_SharedCountersFloor)->Threads(1)->Threads(16)->UseRealTime()->Apply(zd_bench::Robust);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  zd_bench::RatioReporter r;
  const std::string h = "BM_LogHandler/real_time/threads:", b = "BM_BareAsyncQueuePush/real_time/threads:";
  r.AtMost("log handler / bare queue push, threads 1", h + "1", b + "1", 3.0);
  r.AtMost("log handler per call, 16 threads / 1 thread", h + "16", h + "1", 1.0);
  r.AtMost("  the counters' three CAS alone, 16 threads / 1 thread", "BM_SharedCountersFloor/real_time/threads:16",
           "BM_SharedCountersFloor/real_time/threads:1", 1.0);
  r.AtMost("log thread writing / fwrite loop of its lines", "BM_LogThreadWrite/real_time", "BM_FwriteLoop/real_time",
           1 / 0.3);
  r.RateAtLeast("log thread lines per second", "BM_LogThreadWrite/real_time", kBatch, 3e6);
  for (const char *t : {"1", "4"})
    r.CounterAtMost(std::string("lines dropped at 2 M lines/s, producer threads ") + t,
                    std::string("BM_LogPacedProducers/iterations:2000000/real_time/threads:") + t, "dropped", 0);
  benchmark::RunSpecifiedBenchmarks(&r);
  r.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
