// Helpers of the filter tests: temporary directories, files, subprocess runs
// and in-process compiles.
#ifndef FILTER_TEST_UTIL_H
#define FILTER_TEST_UTIL_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "zdx.h"
#include "zorq_test_support.h"

void write_file(const std::string &path, const std::string &data, int mode = 0644);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
int file_mode(const std::string &path);

struct RunResult {
  int status;  // exit status, or -1 when it did not exit
  std::string out, err;
};
// Runs a shell command line in dir (the environment assignments may lead).
RunResult run(const std::string &dir, const std::string &cmdline);
std::string shell_quote(const std::string &s);
int count_of(const std::string &hay, const std::string &needle);

// Makes a user for a test that runs commands as it (run_as); false, with
// the reason to skip on, when none can be made or setpriv is missing.
bool make_user(TestUser *user, const std::string &prefix, std::string *why);
// Runs a shell command line in dir as the user.
RunResult run_as(const TestUser &user, const std::string &dir, const std::string &cmdline);

// What a file is, not followed: its inode, owner and bytes (a link's text).
struct FileState {
  ino_t ino = 0;
  uid_t uid = 0;
  std::string bytes;
  bool operator==(const FileState &o) const { return ino == o.ino && uid == o.uid && bytes == o.bytes; }
};
// ino 0 when nothing is there; the bytes of a regular file or a link only.
FileState file_state(const std::string &path);

// A user's loop exchanging two names of a directory (renameat2's exchange)
// until stopped; Start returns once it has exchanged them at least once.
class NameExchange {
 public:
  NameExchange() = default;
  NameExchange(const NameExchange &) = delete;
  NameExchange &operator=(const NameExchange &) = delete;
  ~NameExchange() { Stop(); }
  bool Start(const TestUser &user, const std::string &dir, const std::string &a, const std::string &b);
  // Stops the loop; the number of exchanges it made.
  long Stop();

 private:
  pid_t pid_ = -1;
  long *count_ = nullptr;
};

// A file image in an 8-aligned buffer, as the reader wants it.
struct Image {
  std::vector<uint64_t> store;
  size_t size = 0;
  explicit Image(const std::string &bytes);
  uint8_t *data() { return reinterpret_cast<uint8_t *>(store.data()); }
  zdx_config *cfg() { return reinterpret_cast<zdx_config *>(store.data()); }
};

// In-process compile of an XML text; returns the number of errors. The
// record stays filled (free it with free_config).
int compile_xml(const std::string &xml, zdx_config *cfg, const std::string &dir = "/nonexistent");
void free_config(zdx_config *cfg);
// Writes the record (which frees its arrays) and returns the file's bytes.
std::string write_config(zdx_config *cfg);

// A compiled file as the stand-alone decoder reads it (tests/filter/
// yjf_decode.py): null root and the decoder's message on a defect.
struct Decoded {
  cJSON *root = nullptr;
  std::string err;
  Decoded() = default;
  Decoded(const Decoded &) = delete;
  Decoded &operator=(const Decoded &) = delete;
  ~Decoded() { cJSON_Delete(root); }
  // A member by a dotted path ("tag.typecode"); numbers index arrays.
  const cJSON *at(const std::string &path) const;
  long num(const std::string &path) const;  // -1 when absent
};
void decode_file(const std::string &path, Decoded *out);

#endif
