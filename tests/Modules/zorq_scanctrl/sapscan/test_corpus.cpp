// A corpus of Debian's documentation, scripts and icons through the
// markup scanners (ctest label "corpus").
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sapscan.h"
#include "sapscan_test_util.h"

namespace {

// Runs installed pages, style sheets, icons and scripts through the text scanner and expects one
// verdict per file whatever the read unit. For each package the tree is walked, files are chosen
// by their ending, a random sample is drawn and each file is read whole and scanned from memory.
// Beyond that agreement the test only asks that a package has files; how many hold active content
// is printed, not checked.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void walk(const std::string &dir, const std::function<void(const std::string &)> &fn) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  // Directory order varies between systems; the seeded shuffle gives a repeatable sample only from
  // a sorted list.
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    if (n == "." || n == "..") continue;
    std::string p = dir + "/" + n;
    struct stat st;
    // stat follows links, so linked files are scanned too, and a broken link is skipped.
    if (stat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      walk(p, fn);
    else if (S_ISREG(st.st_mode))
      fn(p);
  }
}

class Corpus : public ::testing::Test {
 protected:
  void SetUp() override { sapscan_scan_init(); }
  void TearDown() override {
    sapscan_scan_fini();
    sapscan_debug_read_unit = 0x7FFFFFFF;
  }
};

// Every sampled file of the packages gets a verdict without a crash or a
// sanitizer report; read units 64 and 4032 agree on all of them, 1 and 3
// on files up to 64 KB.
TEST_F(Corpus, EveryFileGetsAVerdictAtEveryReadUnit) {
  struct Package {
    const char *name;
    const char *dir;
    size_t sample;
  };
  const std::vector<Package> packages = {
      {"python3-doc", "/usr/share/doc/python3-doc/html", 120},
      {"libglib2.0-doc", "/usr/share/doc/libglib2.0-doc", 120},
      {"libjs-jquery", "/usr/share/javascript/jquery", 10},
      {"icon themes", "/usr/share/icons", 120},
  };
  const char *const kinds[] = {".html", ".htm", ".css", ".svg", ".xml", ".js"};
  // The seed is fixed, but one generator serves the packages in turn, so a change in one list also
  // changes the samples of those after it.
  std::mt19937 rng(20261219);
  for (const Package &p : packages) {
    std::vector<std::string> files;
    walk(p.dir, [&](const std::string &f) {
      // None of these endings is the end of another, so a file is added at most once.
      for (const char *k : kinds)
        if (f.size() > strlen(k) && f.compare(f.size() - strlen(k), strlen(k), k) == 0) files.push_back(f);
    });
    std::shuffle(files.begin(), files.end(), rng);
    if (files.size() > p.sample) files.resize(p.sample);
    size_t found = 0;
    for (const std::string &f : files) {
      const std::string bytes = slurp(f);
      long v = sapt::same_verdict_at_every_read_unit(
          bytes, [](NQIOPlugIn *io) { return sapscan_scan_text(io, "c", 0, 0); }, 64 * 1024);
      found += v > 0;
    }
    printf("corpus %-16s %4zu files, %4zu with active content\n", p.name, files.size(), found);
    EXPECT_FALSE(files.empty()) << p.dir << " (scripts/install-deps installs " << p.name << ")";
  }
}

}  // namespace
