// The engine stand-in's own cost per call: a call refused at once, which
// does nothing but log itself (NQGetVersion of no array), beside the least
// such a call could cost (a clock read and an uncontended lock, as a call's
// log line needs), in one thread and in eight; and the clone a scan makes of
// its engine for each file (NQInit from the configured handle, its patterns
// shared, NQQuit) beside three such calls, printed with no goal; and a
// file's whole round of calls as scan control makes them (clone, resource,
// data type twice, scan, close, quit) on files of 512 B to 64 KiB in memory
// beside the reads of the file-access object alone, printed with no goal.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "nqio_plugin.h"
#include "orlx_api.h"

namespace {

NQHANDLE g_parent = 0;

void BM_LoggedCall(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(NQGetVersion(nullptr));
}
BENCHMARK(BM_LoggedCall)->Threads(1)->Threads(8)->UseRealTime()->Apply(zd_bench::Robust);

void BM_BaselineClockAndLock(benchmark::State &state) {
  std::mutex m;
  uint64_t last = 0;
  for (auto _ : state) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::lock_guard<std::mutex> l(m);
    last = static_cast<uint64_t>(now.tv_nsec);
    benchmark::DoNotOptimize(last);
  }
}
BENCHMARK(BM_BaselineClockAndLock)->Threads(1)->Threads(8)->UseRealTime()->Apply(zd_bench::Robust);

void BM_CloneForAFile(benchmark::State &state) {
  for (auto _ : state) {
    NQHANDLE h = 0;
    NQInit(0, "ZRQ", g_parent, &h);
    NQReadVirusPattern(h, g_parent, nullptr, nullptr);
    NQQuit(h);
  }
}
BENCHMARK(BM_CloneForAFile)->Threads(1)->Threads(8)->UseRealTime()->Apply(zd_bench::Robust);

void BM_BaselineThreeLoggedCalls(benchmark::State &state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(NQGetVersion(nullptr));
    benchmark::DoNotOptimize(NQGetVersion(nullptr));
    benchmark::DoNotOptimize(NQGetVersion(nullptr));
  }
}
BENCHMARK(BM_BaselineThreeLoggedCalls)->Threads(1)->Threads(8)->UseRealTime()->Apply(zd_bench::Robust);

// Files in memory, read through a file-access object as the scanning
// module's reads a file: printable bytes, as text files.
struct MemFile {
  const uint8_t *data = nullptr;
  uint32_t size = 0, pos = 0;
};
std::vector<uint8_t> g_bytes;
std::vector<MemFile> g_files;
NQHANDLE g_scan_parent = 0;

int mem_get_size(void *h, uint32_t *size) {
  *size = static_cast<MemFile *>(h)->size;
  return 0;
}
int mem_seek(void *h, long offset, uint32_t *position, int whence) {
  MemFile *f = static_cast<MemFile *>(h);
  if (whence != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > f->size) return -1;
  *position = f->pos = static_cast<uint32_t>(offset);
  return 0;
}
int mem_read(void *h, void *buffer, uint32_t length, uint32_t *count) {
  MemFile *f = static_cast<MemFile *>(h);
  const uint32_t n = std::min(length, f->size - f->pos);
  memcpy(buffer, f->data + f->pos, n);
  f->pos += n;
  *count = n;
  return 0;
}
int scanned(NQHANDLE, NQPFCB *p, int, int *) { return p->pfcb_Status; }

NQIOPlugIn plugin_of(MemFile *f) {
  NQIOPlugIn io{};
  io.size = NQIO_PLUGIN_SIZE_WORD;
  io.handle = f;
  io.get_size = mem_get_size;
  io.seek = mem_seek;
  io.read = mem_read;
  return io;
}

void BM_FileRound(benchmark::State &state) {
  size_t next = 0;
  for (auto _ : state) {
    MemFile f = g_files[next++ % g_files.size()];
    NQIOPlugIn io = plugin_of(&f);
    NQHANDLE h = 0;
    NQInit(0, "ZRQ", g_scan_parent, &h);
    NQReadVirusPattern(h, g_scan_parent, nullptr, nullptr);
    RESOURCE *r = nullptr;
    NQOpenResource(&io, NQ_RESOURCE_SIZE, NQ_RTYPE_PLUGIN, 0, 0, &r);
    int16_t type[2];
    NQResourceDataType(h, &io, NQ_RESOURCE_SIZE, 0, 0, type);
    NQResourceDataType(h, &io, NQ_RESOURCE_SIZE, 0, 0, type);
    NQSCANDESC desc{};
    desc.sd_Path = "/tmp/bench_orlx_calls/d000/f000.dat";
    desc.sd_Name = desc.sd_Path;
    desc.sd_Resource = r;
    desc.sd_ResourceSize = NQ_RESOURCE_SIZE;
    benchmark::DoNotOptimize(NQScanResource(h, &desc, nullptr));
    NQCloseResource(r);
    NQQuit(h);
  }
}
BENCHMARK(BM_FileRound)->UseRealTime()->Apply(zd_bench::Robust);

// The same file's reads through the object: two heads and the whole file
// into a buffer of the scan's size.
void BM_BaselineFileReads(benchmark::State &state) {
  std::vector<uint8_t> buf(64 * 1024 + 512);
  size_t next = 0;
  for (auto _ : state) {
    MemFile f = g_files[next++ % g_files.size()];
    NQIOPlugIn io = plugin_of(&f);
    uint32_t pos = 0, got = 0;
    for (int i = 0; i < 2; ++i) {
      io.seek(io.handle, 0, &pos, SEEK_SET);
      io.read(io.handle, buf.data(), 512, &got);
    }
    io.seek(io.handle, 0, &pos, SEEK_SET);
    io.read(io.handle, buf.data(), f.size, &got);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_BaselineFileReads)->UseRealTime()->Apply(zd_bench::Robust);

// A handle with patterns from a file of the given lines.
bool handle_with_patterns(const char *lines, NQHANDLE *out) {
  char tmpl[] = "/tmp/bench_orlx_calls.XXXXXX";
  const char *dir = mkdtemp(tmpl);
  if (!dir) return false;
  std::string path = std::string(dir) + "/mzq$sig.001";
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return false;
  fputs(lines, f);
  fclose(f);
  NQPATTERNINFO info;
  bool ok = NQInit(0, "ZRQ", 0, out) == 0 && NQSetPatternPath(*out, dir) == 0 &&
            NQReadVirusPattern(*out, 0, "mzq$sig.", &info) == 0;
  unlink(path.c_str());
  rmdir(dir);
  return ok;
}

// The scans' handle: a signature of 68 printable bytes, as the shipped test
// file's, and a callback; and the files, cut from one block of random
// printable bytes.
bool make_scan_parent() {
  std::string hex;
  const char *text = "ZQ-BENCH/SIGNATURE[of-68-printable-bytes]+NOT/IN/ANY*FILE!$H+H*01234";
  for (const char *c = text; *c; ++c) {
    char two[3];
    snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(*c));
    hex += two;
  }
  const std::string lines = "ORLXPTN 1000100\nBENCH_LONG_SIGNATURE|Test_Virus|0|" + hex + "|noclean\n";
  if (!handle_with_patterns(lines.c_str(), &g_scan_parent) || NQSetProcessFileCallBackFunc(g_scan_parent, scanned) != 0)
    return false;
  uint64_t r = 88172645463325252u;
  auto next_random = [&r] {
    r ^= r << 13;
    r ^= r >> 7;
    r ^= r << 17;
    return r;
  };
  g_bytes.resize(64 * 1024);
  for (uint8_t &c : g_bytes) c = static_cast<uint8_t>(0x20 + next_random() % 0x5f);
  for (int i = 0; i < 256; ++i) {
    MemFile f;
    f.size = static_cast<uint32_t>(512 + next_random() % (64 * 1024 - 512 + 1));
    f.data = g_bytes.data() + next_random() % (g_bytes.size() - f.size + 1);
    g_files.push_back(f);
  }
  return true;
}

// The handle a clone is made from, with a pattern file of one signature.
bool make_parent() {
  return handle_with_patterns("ORLXPTN 1000100\nBENCH_SIGNATURE|Test_Virus|0|5A5142454E4348|noclean\n", &g_parent);
}

}  // namespace

int main(int argc, char **argv) {
  if (!make_parent() || !make_scan_parent()) {
    fprintf(stderr, "no engine handle with patterns\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  zd_bench::RatioReporter reporter;
  // A call's log is a time stamp and a line under its thread's lock, little
  // more than the baseline; in eight threads as in one.
  reporter.AtMost("logged call / clock and lock", "BM_LoggedCall/real_time/threads:1",
                  "BM_BaselineClockAndLock/real_time/threads:1", 2.0);
  reporter.AtMost("logged call / clock and lock, threads 8", "BM_LoggedCall/real_time/threads:8",
                  "BM_BaselineClockAndLock/real_time/threads:8", 2.0);
  reporter.Report("clone for a file / three logged calls", "BM_CloneForAFile/real_time/threads:1",
                  "BM_BaselineThreeLoggedCalls/real_time/threads:1");
  reporter.Report("clone for a file / three logged calls, threads 8", "BM_CloneForAFile/real_time/threads:8",
                  "BM_BaselineThreeLoggedCalls/real_time/threads:8");
  reporter.Report("a file's round of calls / its reads alone", "BM_FileRound/real_time",
                  "BM_BaselineFileReads/real_time");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  NQQuit(g_parent);
  NQQuit(g_scan_parent);
  return 0;
}
