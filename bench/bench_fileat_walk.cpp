// The walk from a path to the file it names (zorq_fileat_open_file: no
// link followed that a user could have put there, the last name looked at
// before it is opened) beside a plain open(2) of the same path, both
// closing what they opened. A path of six names of root's directories, the
// scan road's common case; then the same depth through root's own link,
// which the walk reads and judges; then sixty names. Each walk once as this
// system allows (one look where no crossing is met) and once as the
// portable build goes, name by name, as on the target.
//
// The portable six-name walk stays above its goal of 4x a plain open: it
// measured 9.7 to 11.2x on a loaded VM (16.0 to 17.7 us against 1.6 us),
// and its own system calls alone (BM_PortableCallsSixNames, 21 of them
// against the plain open's 2) already took 7.9 to 8.7x there. One openat
// of a single directory name cost 1.2 to 1.4 us, its close 0.5 to 0.7 us,
// an fstat 0.4 to 0.5 us, an fstatat 0.7 to 0.9 us, while a whole plain open
// of six names with its close took 1.6 to 2.4 us. What holds it is each of
// the five directories opened from the one before with O_NOFOLLOW, looked
// at on its descriptor (the device that shows a mount point; the owner and
// mode a crossing is judged by) and closed: about 2.2 us, more than one
// plain open, per directory, 15 calls in all. The last name adds its look
// before the open (no device or FIFO is ever opened), its open without
// blocking, the fstat that it is still a regular file, the fcntl that makes
// it blocking and its close (5 calls), and "/" one stat for its device.
// None of these repeats a look already made; without any of them a check
// would go. The walk's own bookkeeping adds about 20 to 30% on top.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_ratio.h"
#include "zorq_fileat.h"
#include "zorq_fileat_testing.h"

namespace {

std::string g_dir, g_plain, g_linked, g_sixty;

bool setup() {
  char tmpl[] = "/tmp/bench_fileat_walk.XXXXXX";
  const char *dir = mkdtemp(tmpl);
  if (!dir) return false;
  g_dir = dir;
  // tmp, bench_fileat_walk.*, a, b, c, f: six names.
  for (const char *d : {"/a", "/a/b", "/a/b/c"})
    if (mkdir((g_dir + d).c_str(), 0755) != 0) return false;
  g_plain = g_dir + "/a/b/c/f";
  FILE *f = fopen(g_plain.c_str(), "w");
  if (!f) return false;
  fputs("data\n", f);
  fclose(f);
  // Root's link in root's directory: followed by the walk.
  if (symlink("a/b", (g_dir + "/l").c_str()) != 0) return false;
  g_linked = g_dir + "/l/c/f";
  // tmp, bench_fileat_walk.*, then 57 more directories and f: sixty names.
  std::string deep = g_dir;
  for (int i = 0; i < 57; ++i) {
    deep += "/d";
    if (mkdir(deep.c_str(), 0755) != 0) return false;
  }
  g_sixty = deep + "/f";
  f = fopen(g_sixty.c_str(), "w");
  if (!f) return false;
  fclose(f);
  return true;
}

void plain_open(benchmark::State &state, const std::string &path) {
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("open");
      break;
    }
    close(fd);
  }
}

void walk_open(benchmark::State &state, const std::string &path, bool portable = false) {
  zorq_fileat_force_portable(portable);
  for (auto _ : state) {
    int fd = -1;
    if (zorq_fileat_open_file(path, O_RDONLY, &fd) != 0) {
      state.SkipWithError("walk");
      break;
    }
    close(fd);
  }
  zorq_fileat_force_portable(false);
}

// The portable walk's system calls for a path of plain names and nothing
// else: "/" looked at; each directory opened from the one before and
// looked at on its descriptor (its type, device, owner and mode); the last
// name looked at, opened without blocking, looked at again on its
// descriptor and made blocking; all closed. What the walk adds beyond these
// is its own bookkeeping.
void portable_calls(benchmark::State &state, const std::string &path) {
  std::vector<std::string> names;
  for (size_t at = 1; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    names.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  const std::string first = "/" + names[0];
  const size_t last = names.size() - 1;
  std::vector<int> fds(names.size(), -1);
  const int dir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (auto _ : state) {
    struct stat st;
    bool ok = stat("/", &st) == 0;
    fds[0] = open(first.c_str(), dir);
    ok = ok && fds[0] >= 0 && fstat(fds[0], &st) == 0;
    for (size_t n = 1; ok && n < last; ++n) {
      fds[n] = openat(fds[n - 1], names[n].c_str(), dir);
      ok = fds[n] >= 0 && fstat(fds[n], &st) == 0;
    }
    const int at = fds[last - 1];
    if (ok) ok = fstatat(at, names[last].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (ok) fds[last] = openat(at, names[last].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    ok = ok && fds[last] >= 0 && fstat(fds[last], &st) == 0 && fcntl(fds[last], F_SETFL, O_RDONLY) == 0;
    for (int &fd : fds) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    if (!ok) {
      state.SkipWithError("calls");
      break;
    }
  }
}

void BM_PlainOpenSixNames(benchmark::State &state) { plain_open(state, g_plain); }
BENCHMARK(BM_PlainOpenSixNames)->Apply(zd_bench::Robust);

void BM_WalkSixNames(benchmark::State &state) { walk_open(state, g_plain); }
BENCHMARK(BM_WalkSixNames)->Apply(zd_bench::Robust);

void BM_PlainOpenThroughLink(benchmark::State &state) { plain_open(state, g_linked); }
BENCHMARK(BM_PlainOpenThroughLink)->Apply(zd_bench::Robust);

void BM_WalkThroughLink(benchmark::State &state) { walk_open(state, g_linked); }
BENCHMARK(BM_WalkThroughLink)->Apply(zd_bench::Robust);

void BM_PlainOpenSixtyNames(benchmark::State &state) { plain_open(state, g_sixty); }
BENCHMARK(BM_PlainOpenSixtyNames)->Apply(zd_bench::Robust);

void BM_WalkSixtyNames(benchmark::State &state) { walk_open(state, g_sixty); }
BENCHMARK(BM_WalkSixtyNames)->Apply(zd_bench::Robust);

void BM_PortableWalkSixNames(benchmark::State &state) { walk_open(state, g_plain, true); }
BENCHMARK(BM_PortableWalkSixNames)->Apply(zd_bench::Robust);

void BM_PortableCallsSixNames(benchmark::State &state) { portable_calls(state, g_plain); }
BENCHMARK(BM_PortableCallsSixNames)->Apply(zd_bench::Robust);

void BM_PortableWalkThroughLink(benchmark::State &state) { walk_open(state, g_linked, true); }
BENCHMARK(BM_PortableWalkThroughLink)->Apply(zd_bench::Robust);

void BM_PortableWalkSixtyNames(benchmark::State &state) { walk_open(state, g_sixty, true); }
BENCHMARK(BM_PortableWalkSixtyNames)->Apply(zd_bench::Robust);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!setup()) {
    fprintf(stderr, "bench_fileat_walk: set-up failed\n");
    return 1;
  }
  zd_bench::RatioReporter r;
  r.AtMost("walk / plain open, six names", "BM_WalkSixNames", "BM_PlainOpenSixNames", 3.0);
  r.Report("walk / plain open, through root's link", "BM_WalkThroughLink", "BM_PlainOpenThroughLink");
  r.Report("walk / plain open, sixty names", "BM_WalkSixtyNames", "BM_PlainOpenSixtyNames");
  r.AtMost("portable walk / plain open, six names", "BM_PortableWalkSixNames", "BM_PlainOpenSixNames", 4.0);
  r.Report("portable walk's system calls alone / plain open, six names", "BM_PortableCallsSixNames",
           "BM_PlainOpenSixNames");
  r.Report("portable walk / its system calls alone, six names", "BM_PortableWalkSixNames", "BM_PortableCallsSixNames");
  r.Report("portable walk / plain open, through root's link", "BM_PortableWalkThroughLink", "BM_PlainOpenThroughLink");
  r.Report("portable walk / plain open, sixty names", "BM_PortableWalkSixtyNames", "BM_PlainOpenSixtyNames");
  benchmark::RunSpecifiedBenchmarks(&r);
  r.PrintRatios();
  std::string rm = "rm -rf '" + g_dir + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "bench_fileat_walk: %s left behind\n", g_dir.c_str());
  benchmark::Shutdown();
  return 0;
}
