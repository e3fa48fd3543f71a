// Readiness requests (code 10) per second through the command handler's
// listener and do_rq, beside a bare AF_UNIX server with the same accept
// loop, thread per connection and framing that answers a fixed body of the
// same length. Goal: at least half the bare server's rate at 1 and 64
// clients on persistent connections.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "zorq_cmd_handler.h"
#include "zorq_cmd_handler_testing.h"
#include "zorq_event.h"
#include "zorq_module.h"
#include "zorq_module_testing.h"

namespace {

std::string g_dir, g_module_socket, g_bare_socket;
const char kBody[] = "<ZdvaStatus zdamModulesReady=\"true\"/>";

int Connect(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) abort();
  return fd;
}

bool RecvAll(int fd, void *p, size_t n) { return recv(fd, p, n, MSG_WAITALL) == static_cast<ssize_t>(n); }

// The bare server: accept loop with the same half-second poll, one thread
// per connection, 68-byte header in, 12-byte header and the body out.
std::atomic<bool> g_bare_stop{false};
void *BareConn(void *arg) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (;;) {
    ZdAmRqHdr h;
    if (!RecvAll(fd, &h, sizeof(h))) break;
    ZdAmRspHdr r = {h.seq, 0, sizeof(kBody) - 1};
    if (send(fd, &r, sizeof(r), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(r))) break;
    if (send(fd, kBody, sizeof(kBody) - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(kBody) - 1)) break;
  }
  close(fd);
  return nullptr;
}
void BareServer(int s) {
  while (!g_bare_stop) {
    struct pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    int fd = accept(s, nullptr, nullptr);
    if (fd < 0) continue;
    pthread_t t;
    if (pthread_create(&t, nullptr, BareConn, reinterpret_cast<void *>(static_cast<intptr_t>(fd))) == 0)
      pthread_detach(t);
    else
      close(fd);
  }
}

void Requests(benchmark::State &state, const std::string &path) {
  int fd = Connect(path);
  ZdAmRqHdr h = {};
  h.version = 1;
  h.code = 10;
  char body[sizeof(kBody)];
  for (auto _ : state) {
    ++h.seq;
    if (send(fd, &h, sizeof(h), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(h))) abort();
    ZdAmRspHdr r;
    if (!RecvAll(fd, &r, sizeof(r)) || r.rc != 0 || r.length != sizeof(kBody) - 1) abort();
    if (!RecvAll(fd, body, r.length)) abort();
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}

void BM_ModuleReadiness(benchmark::State &state) { Requests(state, g_module_socket); }
void BM_BareServer(benchmark::State &state) { Requests(state, g_bare_socket); }
// Three repetitions each, the best kept: on a shared machine one run alone
// says more about the neighbours than about the server.
BENCHMARK(BM_ModuleReadiness)->Threads(1)->Threads(64)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_BareServer)->Threads(1)->Threads(64)->UseRealTime()->Repetitions(3);

// Rates from the least real time per request of the repetitions.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations <= 0) continue;
      std::string name = r.benchmark_name();
      size_t rep = name.find("/repeats:");
      if (rep != std::string::npos) name.erase(rep, name.find('/', rep + 1) - rep);
      double ns = r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      auto it = ns_.find(name);
      if (it == ns_.end() || ns < it->second) ns_[name] = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Print() const {
    printf("\nrates (requests per second, module / bare server; goal at least 0.50)\n");
    for (const char *t : {"threads:1", "threads:64"}) {
      auto a = ns_.find(std::string("BM_ModuleReadiness/real_time/") + t);
      auto b = ns_.find(std::string("BM_BareServer/real_time/") + t);
      if (a == ns_.end() || b == ns_.end() || a->second <= 0 || b->second <= 0) continue;
      double ratio = b->second / a->second;
      printf("  %-12s %10.0f /s / %10.0f /s = %4.2f%s\n", t, 1e9 / a->second, 1e9 / b->second, ratio,
             ratio >= 0.5 ? "  (goal met)" : "  (GOAL MISSED)");
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char **argv) {
  char tmpl[] = "/tmp/zd_bench_cmd_XXXXXX";
  if (!mkdtemp(tmpl) || chdir(tmpl) != 0) return 1;
  g_dir = tmpl;
  g_module_socket = g_dir + "/am_cmd_socket";
  g_bare_socket = g_dir + "/bare_socket";
  CmdHandlerTesting::SetTimeouts(60000, 60000, 0);

  get_zorq_ctx();
  ModuleMgr *mm = ModuleMgr::GetInstance();
  if (!ModuleMgrTesting::RegisterModuleOperations(0x132000, CmdHandlerTesting::Operations()) || !mm->InitAllModules() ||
      !mm->StartAllModules())
    return 1;
  zorq_send_no_payload(0x132000, 0x119000, 0x119016, 0, true);
  while (access(g_module_socket.c_str(), F_OK) != 0) usleep(1000);

  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s", g_bare_socket.c_str());
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(s, 5) != 0) return 1;
  std::thread bare(BareServer, s);

  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Print();

  g_bare_stop = true;
  bare.join();
  close(s);
  mm->StopAllModules();
  mm->ReleaseAllModules();
  mm->CleanUpModuleInstanceMap();
  std::string rm = "rm -rf '" + g_dir + "'";
  if (system(rm.c_str()) != 0) return 0;
  return 0;
}
