// Detection events to the agent: handle_am_event of a one-detection scan
// result (every field, a 100-byte path) into a listener that drains both
// event sockets, at 1 and 8 producers, beside tinyxml2's XMLPrinter of the
// same attributes plus one send of header and bytes on a drained AF_UNIX
// socket. Goals: at most 5x the baseline at 1 producer; at 8 producers at
// least the 1-producer rate; p99 per event as a counter. And a send with no
// listener beside socket()+connect()+close() on the missing path: at most 3x.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "bench_ratio.h"
#include "zorq_cmd_events.h"
#include "zorq_cmd_events_testing.h"
#include "zorq_log.h"

namespace {

// Every socket path is built from this scratch directory, so main sets it before it opens a
// listener or starts a thread.
std::string g_root;
// Raised by main after the last benchmark. Drain looks at it once a round, so it ends within about
// one poll timeout.
std::atomic<bool> g_stop{false};

// Removes a leftover socket file first, because bind fails on a path that exists. Any failure
// aborts, since the benchmarks have nothing to measure against without a listener. The caller owns
// the descriptor returned.
int Listen(const std::string &path) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  unlink(path.c_str());
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(s, 64) != 0) abort();
  return s;
}

// Accepts on every listener given and reads everything, discarding it.
void Drain(std::vector<int> listeners) {
  // Accepted connections only. The poll set is rebuilt each round with the listeners first, so an
  // index below listeners.size() marks a listener and any other a connection.
  std::vector<int> conns;
  static char buf[1 << 16];
  while (!g_stop) {
    std::vector<struct pollfd> p;
    for (int l : listeners) p.push_back({l, POLLIN, 0});
    for (int c : conns) p.push_back({c, POLLIN, 0});
    // The 100 ms timeout lets the loop see g_stop when no traffic comes. Skipping the round leaves
    // conns as it was.
    if (poll(p.data(), p.size(), 100) <= 0) continue;
    // Connections for the next round: the idle ones, the newly accepted ones and those that still
    // gave data. Listeners are never put here, as they are added afresh each round.
    std::vector<int> kept;
    for (size_t i = 0; i < p.size(); ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) {
        if (i >= listeners.size()) kept.push_back(p[i].fd);
        continue;
      }
      if (i < listeners.size()) {
        int c = accept(p[i].fd, nullptr, nullptr);
        if (c >= 0) kept.push_back(c);
      } else if (read(p[i].fd, buf, sizeof(buf)) > 0) {
        kept.push_back(p[i].fd);
      } else {
        // A read of 0 means the peer has closed, and a negative one that it failed; either way the
        // descriptor is closed and not carried over.
        close(p[i].fd);
      }
    }
    conns.swap(kept);
  }
}

// One filled scan result. r points into this same object (path and v), so a copy would still point
// at the original's members; each benchmark thread builds its own.
struct Detection {
  zorq_scan_result r;
  zorq_scan_virus_info v;
  // 10 bytes of directory, 86 of filler and 4 of extension make the 100-byte path.
  std::string path = "/var/data/" + std::string(86, 'p') + ".bin";
  Detection() {
    // Must come before the assignments. Fields not set below stay zero or null, among them the
    // error codes and times that the baseline prints.
    memset(&r, 0, sizeof(r));
    memset(&v, 0, sizeof(v));
    snprintf(r.vm_id, sizeof(r.vm_id), "0000-0000-0000");
    r.profile_type = 1;
    r.scan_type = 2;
    r.path = &path[0];
    r.am_config_id = 1;
    r.action_1st = 2;
    r.quarantine_id = const_cast<char *>("0123456789abcdef0123456789abcdef");
    r.quarantine_size = 4096;
    r.quarantine_type = 1;
    r.file_size = 68;
    r.true_type = 7;
    r.sub_true_type = 8;
    snprintf(r.engine_version, sizeof(r.engine_version), "12.500.1008");
    snprintf(r.pattern_version, sizeof(r.pattern_version), "19.123.00");
    r.orlx_detection_level = 3;
    r.process_pid = 4242;
    r.process_image_path = const_cast<char *>("/usr/bin/cat");
    r.file_md5 = const_cast<char *>("44d88612fea8a8f36de82e1278abb02f");
    r.file_sha1 = const_cast<char *>("3395856ce81f2b7382dee72602f798b642f14140");
    r.file_sha256 = const_cast<char *>("275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f");
    r.container_id = const_cast<char *>("container-1");
    r.process_chain_info = const_cast<char *>("[{\"pid\":1}]");
    // First and last are the same node, so the list holds exactly one detection.
    r.virus_list = r.virus_last = &v;
    snprintf(v.name, sizeof(v.name), "EICAR_TEST_FILE");
    v.major_type = 5;
    v.detected_sha1 = const_cast<char *>("3395856ce81f2b7382dee72602f798b642f14140");
  }
};

// Uses the monotonic clock, so a step of the wall clock cannot distort a latency.
uint64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
}

// Picks the value at index k by partial ordering, which shuffles lat but costs less than a full
// sort. With 1000 samples k is 990, the 991st smallest; with one sample it is 0. kAvgThreads
// divides the sum by the thread count, so at 8 producers the counter is the mean of eight
// per-thread values, not the p99 of all samples pooled.
void P99(benchmark::State &state, std::vector<uint64_t> &lat) {
  if (lat.empty()) return;
  size_t k = lat.size() * 99 / 100;
  std::nth_element(lat.begin(), lat.begin() + k, lat.end());
  state.counters["p99_ns"] = benchmark::Counter(static_cast<double>(lat[k]), benchmark::Counter::kAvgThreads);
}

void BM_HandleAmEvent(benchmark::State &state) {
  Detection d;
  _zorq_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.event_id = 0x132006;
  ev.data = &d.r;
  ev.data_size = sizeof(d.r);
  std::vector<uint64_t> lat;
  // Room for 1,048,576 samples is taken before the timed loop. The capacity check in the loop then
  // stops recording instead of reallocating, which would show up as a false latency peak.
  lat.reserve(1 << 20);
  for (auto _ : state) {
    uint64_t t0 = NowNs();
    handle_am_event(&ev);
    if (lat.size() < lat.capacity()) lat.push_back(NowNs() - t0);
  }
  P99(state, lat);
}
// Real time counts the waiting on sockets, which CPU time would miss. It also puts "/real_time"
// into the benchmark's name, which main relies on when it looks up results.
BENCHMARK(BM_HandleAmEvent)->Threads(1)->Threads(8)->UseRealTime();

// The same attributes with tinyxml2's printer, then one send of header
// and body on a connection of the thread's own.
void BM_PrinterAndSend(benchmark::State &state) {
  Detection d;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s/base_socket", g_root.c_str());
  // The listener on this path is read by the same Drain thread as the event sockets, so sends do
  // not stall on a buffer nobody empties.
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) abort();
  const zorq_scan_result &r = d.r;
  std::vector<uint64_t> lat;
  lat.reserve(1 << 20);
  std::string wire;
  for (auto _ : state) {
    uint64_t t0 = NowNs();
    // Compact mode leaves out line breaks and indentation. A new printer is needed for each event,
    // because a printer keeps adding to its own text.
    tinyxml2::XMLPrinter p(nullptr, true);
    p.OpenElement("AntiMalwareEvent");
    // Widened to 64 bits before the multiplication by 1000, which turns seconds into milliseconds.
    p.PushAttribute("recordTime", static_cast<int64_t>(time(nullptr)) * 1000);
    p.PushAttribute("amConfigId", r.am_config_id);
    p.PushAttribute("malwareName", d.v.name);
    p.PushAttribute("infectedFilePath", r.path);
    p.PushAttribute("containerId", r.container_id);
    p.PushAttribute("scanType", 0);
    p.PushAttribute("scanResultAction1", r.action_1st_error);
    p.PushAttribute("scanResultAction2", r.action_2nd_error);
    p.PushAttribute("errorCode", r.error_code);
    p.PushAttribute("quarantineFileId", r.quarantine_id);
    p.PushAttribute("quarantineFileSizeBytes", static_cast<int64_t>(r.quarantine_size));
    p.PushAttribute("scanAction1", 3);
    p.PushAttribute("scanAction2", 1);
    p.PushAttribute("virusMajorType", d.v.major_type);
    p.PushAttribute("engineType", static_cast<int64_t>(r.engine_type));
    p.PushAttribute("engineVersion", r.engine_version);
    p.PushAttribute("patternVersion", r.pattern_version);
    p.PushAttribute("orlxDetectionLevel", r.orlx_detection_level);
    p.PushAttribute("fileSHA1", r.file_sha1);
    p.PushAttribute("quarantineType", r.quarantine_type);
    p.PushAttribute("creationTime", static_cast<int64_t>(d.v.ctime / 1000000));
    p.PushAttribute("modificationTime", static_cast<int64_t>(d.v.mtime / 1000000));
    p.PushAttribute("detectedSHA1", d.v.detected_sha1);
    p.PushAttribute("fileMD5", r.file_md5);
    p.PushAttribute("fileSHA256", r.file_sha256);
    p.PushAttribute("processPid", r.process_pid);
    p.PushAttribute("processImagePath", r.process_image_path);
    p.PushAttribute("processChainInfo", r.process_chain_info);
    // The path set in Detection contains slashes, so strrchr cannot return null here.
    p.PushAttribute("infectedFileBaseName", strrchr(r.path, '/') + 1);
    p.PushAttribute("infectedFileSize", static_cast<int64_t>(r.file_size));
    p.PushAttribute("infectedFileTrueType", r.true_type);
    p.PushAttribute("infectedFileSubTrueType", r.sub_true_type);
    p.PushAttribute("remoteAccess", false);
    p.PushAttribute("detectionTime", static_cast<int64_t>(time(nullptr)));
    p.PushAttribute("detectionAggressivenessLevel", "3");
    p.CloseElement();
    ZdAmEvtHdr h = {};
    h.version = 1;
    h.type = 2;
    // CStrSize counts the terminating null, which is not sent; the append below leaves out the
    // same byte so that header and body agree.
    h.length = static_cast<uint32_t>(p.CStrSize() - 1);
    // assign replaces the last event's bytes but keeps the string's storage, so later rounds need
    // no new allocation for it.
    wire.assign(reinterpret_cast<const char *>(&h), sizeof(h));
    wire.append(p.CStr(), p.CStrSize() - 1);
    // A short send would leave half a message on the stream, so it aborts. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of SIGPIPE.
    if (send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size())) abort();
    if (lat.size() < lat.capacity()) lat.push_back(NowNs() - t0);
  }
  P99(state, lat);
  close(fd);
}
BENCHMARK(BM_PrinterAndSend)->Threads(1)->Threads(8)->UseRealTime();

// No listener: the send fails at once (and the event waits in the queue,
// or is dropped once it is full).
void BM_SendNoListener(benchmark::State &state) {
  // The parent of this directory holds no sockets, unlike the parent of /work. The working
  // directory belongs to the whole process, so this benchmark must stay single-threaded and go
  // back to /work before another one runs.
  if (chdir((g_root + "/empty/work").c_str()) != 0) abort();
  for (auto _ : state) benchmark::DoNotOptimize(zdam_agentSysEvent("9013|s|Feldmark Server Connected"));
  if (chdir((g_root + "/work").c_str()) != 0) abort();
  EvtSockTesting::Reset();
}
BENCHMARK(BM_SendNoListener)->UseRealTime();

// The floor for a failed send: no socket file exists at this path, so connect fails at once. The
// descriptor is closed each time, or the process would run out of them.
void BM_SocketConnectClose(benchmark::State &state) {
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s/empty/event_socket_am", g_root.c_str());
  for (auto _ : state) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    benchmark::DoNotOptimize(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    close(fd);
  }
}
BENCHMARK(BM_SocketConnectClose)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  char dir[] = "/tmp/zd_bench_events_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  g_root = dir;
  // Parents come before children, as mkdir makes one level only.
  for (const char *d : {"/work", "/empty", "/empty/work"}) mkdir((g_root + d).c_str(), 0700);
  if (chdir((g_root + "/work").c_str()) != 0) return 1;
  zorq_log_mask = 0;  // neither side logs
  // All three must listen before the benchmarks run, since BM_PrinterAndSend aborts when it cannot
  // connect.
  std::vector<int> ls = {Listen(g_root + "/event_socket_am"), Listen(g_root + "/event_socket_ac"),
                         Listen(g_root + "/base_socket")};
  std::thread drain(Drain, ls);

  benchmark::Initialize(&argc, argv);
  zd_bench::RatioReporter reporter;
  // Builds the name a result is reported under, such as "BM_HandleAmEvent/real_time/threads:8". It
  // must match exactly what the registration above produces.
  auto at = [](const std::string &name, int threads) { return name + "/real_time/threads:" + std::to_string(threads); };
  reporter.AtMost("handle_am_event / XMLPrinter + send, 1 producer", at("BM_HandleAmEvent", 1),
                  at("BM_PrinterAndSend", 1), 5.0);
  // A rate: 1-producer time over 8-producer time per event.
  reporter.AtLeast("handle_am_event rate, 8 producers / 1 producer", at("BM_HandleAmEvent", 1),
                   at("BM_HandleAmEvent", 8), 1.0);
  // Shows how far the baseline itself scales on this machine, to set the line above in proportion.
  reporter.AtLeast("  the baseline's rate, 8 producers / 1 producer", at("BM_PrinterAndSend", 1),
                   at("BM_PrinterAndSend", 8), 1.0);
  reporter.AtMost("send with no listener / socket+connect+close", "BM_SendNoListener/real_time",
                  "BM_SocketConnectClose/real_time", 3.0);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  g_stop = true;
  // Joined before the listeners are closed, because Drain still polls and accepts on them until it
  // ends.
  drain.join();
  for (int l : ls) close(l);
  for (const char *f : {"/event_socket_am", "/event_socket_ac", "/base_socket"}) unlink((g_root + f).c_str());
  // rmdir removes only empty directories, so the sockets go first, then children before parents;
  // the empty string stands for the root itself.
  for (const char *d : {"/empty/work", "/empty", "/work", ""}) rmdir((g_root + d).c_str());
  return 0;
}
