// The whole manual road as a user of the agent runs it: the staged daemon
// (zd_am -n) with the shipped module mapping, configured and driven by the
// agent client, walks a generated tree through the VM-scan stand-in, which
// asks scan control for a verdict per file (the real-time module's file
// object, the engine stand-in). Beside it, in the same binary and taking
// turns with it, one process reads the same tree: open, read to the end,
// close, one file after another. Both count files per second; the ratio
// is held to at least 0.5 of the plain read with the one scanning thread a
// manual scan has. A third row makes only the road's system calls and
// copies for each file, bare, so the ratio shows how much of the gap is
// the calls and how much the road's bookkeeping. Then the worker's system
// calls per file are counted
// (strace -f -c when it is there, else the read and write calls of
// /proc/<pid>/io), never timed.
//
// The tree: 100 directories of 100 files of 512 B to 64 KiB, page-cached.
// With a tiny --benchmark_min_time (make bench-smoke) it is 10 directories
// of 10 files; ZD_BENCH_ROAD_DIRS sets the directories (of 100 files).
//
// Where the road's own steps keep it from a plain read, per file:
// - the VM-scan module opens each name its listing gives as a regular file
//   from the directory it holds, in one look that never crosses a mount
//   point (one openat2), and looks at the open file (one fstat): the file
//   listed, and its time and size to the nanosecond for the request;
// - the file object looks at the open file once more (one fstat): the
//   regular check and the size the engine is bounded by;
// - the file's bytes: its first 4 KiB into the file object's block, which
//   the data-type and MIME checks and the engine's first bytes share, the
//   rest straight into the engine's buffer (two preads for a file of more
//   than 4 KiB, no copy of the rest between buffers);
// - the verdict line of the stand-in's record (one write);
// - the engine is a new handle cloned from the configuration's for every
//   file (NQInit and NQReadVirusPattern under the engine lock, NQQuit
//   under it again), as the scan of a file asks; the data-type and MIME
//   checks run before the scan, each through the engine's interface, and
//   the file's object information record is built and freed per file;
// - every call into the engine stand-in is counted for its scripted
//   failures (its environment is read again only when it changed);
// - the VM's document gives a file-hash limit (128 MB), as an agent's
//   does: without one, the hash settings every scan of a file takes log
//   "[HashValues] Invalid am config maxHashFileSizeMB(0) ..." at level 4,
//   the default level, one formatted line per file for the log thread
//   (about 6% of the road and 0.7 system calls a file).
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"

namespace {

const std::string kRoot = ZD_ROOT;
const std::string kSource = ZD_SOURCE_DIR;

std::string g_top, g_work, g_tree, g_record;
std::vector<std::string> g_files;
pid_t g_worker = -1;
size_t g_record_seen = 0;  // bytes of the record already looked through
int g_ends = 0;            // scan end lines seen

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// A small deterministic generator, so every run scans the same tree.
uint64_t g_seed = 0x9E3779B97F4A7C15ull;
uint64_t next_random() {
  g_seed ^= g_seed << 13;
  g_seed ^= g_seed >> 7;
  g_seed ^= g_seed << 17;
  return g_seed;
}

bool make_tree(int dirs, int per_dir) {
  if (mkdir(g_tree.c_str(), 0700) != 0) return false;
  std::string block(64 * 1024, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(0x20 + (next_random() % 0x5f));
  for (int d = 0; d < dirs; ++d) {
    char name[32];
    snprintf(name, sizeof name, "/d%03d", d);
    const std::string dir = g_tree + name;
    if (mkdir(dir.c_str(), 0700) != 0) return false;
    for (int f = 0; f < per_dir; ++f) {
      snprintf(name, sizeof name, "/f%03d.dat", f);
      const size_t size = 512 + next_random() % (64 * 1024 - 512 + 1);
      const size_t from = next_random() % (block.size() - size + 1);
      if (!write_file(dir + name, block.substr(from, size))) return false;
      g_files.push_back(dir + name);
    }
  }
  return true;
}

// The staged agent client with args; its exit status, or -1.
int cli(const std::string &args) {
  const std::string cmd =
      kRoot + "/opt/zd_agent/zd_agent_cli -w '" + g_work + "' " + args + " >>'" + g_top + "/cli.out' 2>&1";
  int st = system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

template <class F>
bool wait_for(F cond, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

// Whether the worker is still there (and not a zombie).
bool worker_alive() {
  if (g_worker <= 0) return false;
  int st = 0;
  return waitpid(g_worker, &st, WNOHANG) == 0;
}

// Scan end lines of the record written since the last look.
int new_ends() {
  int fd = open(g_record.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string fresh;
  char buf[65536];
  ssize_t n;
  while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(g_record_seen + fresh.size()))) > 0)
    fresh.append(buf, static_cast<size_t>(n));
  close(fd);
  // Only whole lines: a line being written is read next time.
  const size_t last = fresh.rfind('\n');
  if (last == std::string::npos) return 0;
  fresh.resize(last + 1);
  g_record_seen += fresh.size();
  int ends = 0;
  for (size_t at = fresh.find("scan 0000-0000-0000 end "); at != std::string::npos;
       at = fresh.find("scan 0000-0000-0000 end ", at + 1))
    ++ends;
  return ends;
}

// One manual scan of the tree, from the client's request to the end line
// of the record; false when it did not end in time or the daemon is gone.
bool scan_once() {
  if (cli("-v 0000-0000-0000 scan-manual") != 0) return false;
  int seen = 0;
  const bool ended = wait_for(
      [&] {
        seen += new_ends();
        return seen > 0 || !worker_alive();
      },
      120);
  g_ends += seen;
  return ended && seen > 0;
}

bool start_daemon() {
  const std::string am = kRoot + "/var/opt/zd_agent/am/";
  for (const char *name : {"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}) {
    const std::string text = read_file(am + name);
    if (text.empty() || !write_file(g_work + "/" + name, text)) {
      fprintf(stderr, "bench_manual_road: %s%s cannot be copied (stage the build first)\n", am.c_str(), name);
      return false;
    }
  }
  if (!write_file(g_work + "/zd_am.ini", kRoot + "/opt/zd_agent/lib/libzorq_vmscan_probe.so=record=" + g_record + "\n"))
    return false;
  const std::string doc = g_top + "/vm.xml";
  if (!write_file(doc,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<AmSecurityConfig tenantId=\"1\">\n"
                  "  <FileHashSetting maxFileHashFileSizeMB=\"128\"/>\n"
                  "  <AntiMalwareAssignments>\n"
                  "    <AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"1\"/>\n"
                  "  </AntiMalwareAssignments>\n"
                  "  <AntiMalwares>\n"
                  "    <AntiMalware id=\"1\" name=\"Manual\" scanDirList=\"1\" scanAction=\"2\" "
                  "scanCustomAction1=\"5\" scanCustomAction2=\"5\" scanCustomActionForVirus=\"5\"/>\n"
                  "  </AntiMalwares>\n"
                  "  <ScanDirectoryLists>\n"
                  "    <ScanDirectoryList id=\"1\" name=\"Scanned\" items=\"" +
                      g_tree +
                      "\"/>\n"
                      "  </ScanDirectoryLists>\n"
                      "</AmSecurityConfig>\n"))
    return false;
  const std::string binary = kRoot + "/opt/zd_agent/zd_am";
  fflush(nullptr);
  const pid_t bench = getpid();
  g_worker = fork();
  if (g_worker == 0) {
#ifdef __linux__
    // A benchmark stopped by a signal takes its daemon with it: left
    // running, the daemon would hold whatever the benchmark inherited (a
    // lock around the run) and refuse the next run's daemon.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != bench) _exit(127);
#endif
    int out = open((g_top + "/zd_am.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    execl(binary.c_str(), binary.c_str(), "-n", "-d", g_work.c_str(), "-f", (g_work + "/zd_am.ini").c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  if (g_worker < 0) return false;
  if (!wait_for([] { return access((g_work + "/am_cmd_socket").c_str(), F_OK) == 0 || !worker_alive(); }, 60) ||
      !worker_alive()) {
    fprintf(stderr, "bench_manual_road: the daemon did not come up (see %s/zd_am.out)\n", g_top.c_str());
    return false;
  }
  if (cli("global-config '" + kSource + "/data/demo/AmGlobalConfig.xml'") != 0 ||
      cli("-v 0000-0000-0000 vm-config '" + doc + "'") != 0) {
    fprintf(stderr, "bench_manual_road: the daemon refused its configuration (see %s/cli.out)\n", g_top.c_str());
    return false;
  }
  return true;
}

void stop_daemon() {
  if (g_worker <= 0) return;
  kill(g_worker, SIGTERM);
  if (!wait_for([] { return !worker_alive(); }, 30)) {
    kill(g_worker, SIGKILL);
    waitpid(g_worker, nullptr, 0);
  }
  g_worker = -1;
}

// Reads the whole file as cat(1) does, 128-KiB reads to the end.
size_t read_whole(const std::string &path, std::vector<char> &buf) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  size_t total = 0;
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
  close(fd);
  return total;
}

void BM_ManualRoad(benchmark::State &state) {
  for (auto _ : state) {
    if (!scan_once()) {
      state.SkipWithError("the scan did not end (see the record and zd_am.log)");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_files.size()));
}
BENCHMARK(BM_ManualRoad)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(zd_bench::Robust);

void BM_PlainRead(benchmark::State &state) {
  std::vector<char> buf(128 * 1024);
  for (auto _ : state) {
    size_t total = 0;
    for (const std::string &f : g_files) total += read_whole(f, buf);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_files.size()));
}
BENCHMARK(BM_PlainRead)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(zd_bench::Robust);

// The road's own system calls and copies for each file, bare, in this
// process: the open, the module's look at the open file and the file
// object's, one read of the file into a block, that block copied into the
// engine's buffer and searched for the one signature, the record's line,
// the close. What the road costs beyond this is its bookkeeping: events,
// scan control, the engine's handles and checks, the stand-ins' own.
void BM_RoadCallsBare(benchmark::State &state) {
  const std::string needle = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  std::vector<char> ahead(64 * 1024), engine(64 * 1024);
  const std::string rec = g_top + "/bare.rec";
  int out = open(rec.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) {
    state.SkipWithError("no record for the bare calls");
    return;
  }
  size_t found = 0;
  for (auto _ : state) {
    if (ftruncate(out, 0) != 0) break;
    for (const std::string &f : g_files) {
      int fd = open(f.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st, again;
      if (fstat(fd, &st) == 0 && fstat(fd, &again) == 0) {
        const size_t want = static_cast<size_t>(std::min<off_t>(again.st_size, static_cast<off_t>(ahead.size())));
        const ssize_t n = pread(fd, ahead.data(), want, 0);
        if (n > 0) {
          memcpy(engine.data(), ahead.data(), static_cast<size_t>(n));
          found += memmem(engine.data(), static_cast<size_t>(n), needle.data(), needle.size()) != nullptr;
        }
      }
      char line[512];
      const int len = snprintf(line, sizeof line, "verdict %s action=1 status=1\n", f.c_str());
      if (len > 0 && write(out, line, static_cast<size_t>(std::min(len, static_cast<int>(sizeof line) - 1))) < 0) break;
      close(fd);
    }
  }
  close(out);
  unlink(rec.c_str());
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_files.size()));
}
BENCHMARK(BM_RoadCallsBare)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(zd_bench::Robust);

// The read and write calls a process made so far, from /proc/<pid>/io.
long io_calls(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/io"));
  std::string key;
  long value = 0, calls = 0;
  while (in >> key >> value)
    if (key == "syscr:" || key == "syscw:") calls += value;
  return calls;
}

bool have_strace() { return system("strace -V >/dev/null 2>&1") == 0; }

// The worker's system calls over one more scan, counted by strace -f -c
// attached to every thread; -1 when they could not be.
long strace_calls() {
  const std::string out = g_top + "/strace.txt";
  fflush(nullptr);
  pid_t tracer = fork();
  if (tracer == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    const std::string pid = std::to_string(g_worker);
    execlp("strace", "strace", "-f", "-c", "-o", out.c_str(), "-p", pid.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  if (tracer < 0) return -1;
  // Attached once every thread of the worker is traced: strace stops each
  // at once, so a short wait is enough; a scan started before would only
  // count fewer calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const bool ok = scan_once();
  kill(tracer, SIGINT);
  waitpid(tracer, nullptr, 0);
  if (!ok) return -1;
  std::istringstream in(read_file(out));
  std::string line;
  long total = -1;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    std::string x;
    while (words >> x) w.push_back(x);
    if (!w.empty() && w.back() == "total" && w.size() >= 4) total = atol(w[3].c_str());
  }
  return total;
}

void count_calls() {
  const double files = static_cast<double>(g_files.size());
  const long before = io_calls(g_worker);
  if (!scan_once()) return;
  const long reads_writes = io_calls(g_worker) - before;
  std::vector<char> buf(128 * 1024);
  const long own = io_calls(getpid());
  for (const std::string &f : g_files) read_whole(f, buf);
  const long plain = io_calls(getpid()) - own;
  printf("\nsystem calls per file (counted over one more scan of %zu files)\n", g_files.size());
  printf("  %-58s %10.2f\n", "worker, read and write calls (/proc/<pid>/io)", reads_writes / files);
  printf("  %-58s %10.2f\n", "plain read, read calls (open, reads, close: 2 more)", plain / files);
  if (!have_strace()) {
    printf("  %-58s (no strace here)\n", "worker, all calls (strace -f -c)");
    return;
  }
  const long all = strace_calls();
  if (all < 0)
    printf("  %-58s (could not be counted)\n", "worker, all calls (strace -f -c)");
  else
    printf("  %-58s %10.2f  goal: besides reads, 4 of the product's, 2 of the VM-scan module's, 1 record line\n",
           "worker, all calls (strace -f -c)", all / files);
}

// The ratios' reporter, also keeping the least real time of each run for
// its files per second.
class RoadReporter : public zd_bench::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "min") continue;
      std::string name = r.run_name.function_name;
      const double s = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      auto it = least_.find(name);
      if (it == least_.end() || s < it->second) least_[name] = s;
    }
    zd_bench::RatioReporter::ReportRuns(runs);
  }
  void PrintRates(double files) const {
    printf("\nfiles per second (the least time of the runs)\n");
    for (const char *name : {"BM_ManualRoad", "BM_RoadCallsBare", "BM_PlainRead"}) {
      auto it = least_.find(name);
      if (it == least_.end() || it->second <= 0)
        printf("  %-58s (not run)\n", name);
      else
        printf("  %-58s %10.0f\n", name, files / it->second);
    }
  }

 private:
  std::map<std::string, double> least_;
};

// A tiny minimum time is a smoke run: a small tree then.
bool smoke_run(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *flag = "--benchmark_min_time=";
    if (strncmp(argv[i], flag, strlen(flag)) == 0) return atof(argv[i] + strlen(flag)) < 0.1;
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  const bool smoke = smoke_run(argc, argv);
  // The road and the plain read take turns, so that a slow spell of the
  // machine falls on both sides of the ratio; a flag given on the command
  // line still has the last word.
  std::vector<char *> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  argc = n;
  benchmark::Initialize(&argc, argv);

  char tmpl[] = "/tmp/bench_manual_road.XXXXXX";
  if (!mkdtemp(tmpl)) {
    perror("bench_manual_road: mkdtemp");
    return 1;
  }
  g_top = tmpl;
  g_work = g_top + "/am";
  g_tree = g_top + "/tree";
  g_record = g_top + "/vmscan.rec";
  int dirs = smoke ? 10 : 100;
  if (const char *d = getenv("ZD_BENCH_ROAD_DIRS")) dirs = atoi(d) > 0 ? atoi(d) : dirs;
  const int per_dir = smoke ? 10 : 100;
  int rc = 1;
  // The working directory beside "guests", where the VM's document is stored.
  if (mkdir(g_work.c_str(), 0700) != 0 || mkdir((g_top + "/guests").c_str(), 0700) != 0 || !make_tree(dirs, per_dir)) {
    fprintf(stderr, "bench_manual_road: the tree could not be made under %s\n", g_top.c_str());
  } else if (start_daemon()) {
    // Page-cached, and the road's first scan behind it.
    std::vector<char> buf(128 * 1024);
    for (const std::string &f : g_files) read_whole(f, buf);
    if (!scan_once()) {
      fprintf(stderr, "bench_manual_road: the first scan did not end (see %s)\n", g_top.c_str());
    } else if (read_file(g_record).find("end reason=0 files=" + std::to_string(g_files.size()) + " ") ==
               std::string::npos) {
      fprintf(stderr, "bench_manual_road: the scan did not count every file (see %s)\n", g_record.c_str());
    } else {
      RoadReporter r;
      r.AtLeast("manual road / plain read, files per second (1 scanning thread)", "BM_PlainRead/real_time",
                "BM_ManualRoad/real_time", 0.5);
      r.Report("the road's calls and copies, bare / plain read, files per second", "BM_PlainRead/real_time",
               "BM_RoadCallsBare/real_time");
      benchmark::RunSpecifiedBenchmarks(&r);
      r.PrintRatios();
      r.PrintRates(static_cast<double>(g_files.size()));
      count_calls();
      printf("  goals of bench_scanroad beside: its 1-thread row <= 3.00, a 1 MiB file >= 0.60 of cat\n");
      rc = 0;
    }
  }
  stop_daemon();
  if (rc == 0 && system(("rm -rf '" + g_top + "'").c_str()) != 0)
    fprintf(stderr, "bench_manual_road: %s left behind\n", g_top.c_str());
  benchmark::Shutdown();
  return rc;
}
