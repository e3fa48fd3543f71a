// Replays fuzz inputs without libFuzzer: every file of every directory
// (or file) named on the command line goes once through the target.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Weak, so the address is null when the linked target defines no initializer, as with the
// on-demand scan request target.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

static bool Run(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  std::vector<uint8_t> d;
  uint8_t b[65536];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) d.insert(d.end(), b, b + n);
  fclose(f);
  // An empty file still reaches the target, with size 0.
  LLVMFuzzerTestOneInput(d.data(), d.size());
  return true;
}

int main(int argc, char **argv) {
  // Runs before any argument is opened. The conversion target changes the working directory here,
  // so relative paths then resolve from its scratch directory.
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      fprintf(stderr, "%s: not found\n", argv[i]);
      return 1;
    }
    std::vector<std::string> files;
    if (S_ISDIR(st.st_mode)) {
      DIR *dir = opendir(argv[i]);
      if (!dir) return 1;
      // Skips hidden entries, and with them "." and "..".
      while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.') files.push_back(std::string(argv[i]) + "/" + e->d_name);
      closedir(dir);
      // readdir gives no fixed order; sorting makes a replay repeatable.
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(argv[i]);
    }
    for (const std::string &p : files) {
      if (!Run(p)) {
        fprintf(stderr, "%s: cannot be read\n", p.c_str());
        return 1;
      }
      ++count;
    }
  }
  // Reached only if no input aborted the process; without arguments it reports 0.
  printf("replayed %zu inputs\n", count);
  return 0;
}
