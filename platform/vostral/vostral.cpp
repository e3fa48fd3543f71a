// De-duplication cache: one entry per (directory, content digest), aged
// against the time to live each query passes. Entries live in memory only.
#include "vostral.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "vostral_testing.h"

namespace {

struct Entry {
  std::string name;
  long stamp;  // when the entry was made or last renewed
};

// Guards the variables below. Each entry point takes it once at its start, so the helpers must not
// lock it again.
std::mutex g_mutex;
std::map<std::pair<std::string, std::string>, Entry> g_entries;
std::deque<unsigned int> g_forced;
std::vector<std::string> g_calls;
// -1 selects the real clock; zero is a valid test time.
long g_now = -1;
// Left alone by Reset, so names made after a reset in the same second still differ from earlier
// ones.
unsigned long g_serial = 0;

long now_locked() { return g_now >= 0 ? g_now : static_cast<long>(time(nullptr)); }

// Two lower-case digits per byte, high half first: 0xA7 becomes "a7", and a 20-byte digest becomes
// 40 characters.
std::string hex(const unsigned char *d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// Called with g_mutex held. A line longer than 511 characters is cut by snprintf.
void note(const char *dir, const std::string &digest, int level, const char *virus, unsigned ttl, unsigned answer,
          const std::string &name) {
  char line[512];
  snprintf(line, sizeof line, "query_copy_file dir=%s sha1=%s level=%d virus=%s ttl=%u = 0x%08X name=%s",
           dir ? dir : "(null)", digest.c_str(), level, virus ? virus : "(null)", ttl, answer, name.c_str());
  g_calls.push_back(line);
}

}  // namespace

// Looks up (dir, file_sha1) and hands back the name kept for that content. path_sha1 must not be
// null but is not part of the key; level and virus name go to the call log alone. On input
// name_size is the room in name, on success the length without the terminator, so a caller must
// set it again before the next call.
extern "C" unsigned int query_copy_file(const char *dir, const unsigned char *file_sha1, const unsigned char *path_sha1,
                                        int orlx_level, const char *virus_name, unsigned int ttl,
                                        unsigned int *name_size, char *name) {
  std::lock_guard<std::mutex> l(g_mutex);
  std::string digest = file_sha1 ? hex(file_sha1, 20) : "";
  // Forced answers come before the parameter check, so they are given even for null arguments, and
  // name and name_size stay untouched.
  if (!g_forced.empty()) {
    unsigned answer = g_forced.front();
    g_forced.pop_front();
    note(dir, digest, orlx_level, virus_name, ttl, answer, "");
    return answer;
  }
  if (!dir || !file_sha1 || !path_sha1 || !name_size || !name) {
    note(dir, digest, orlx_level, virus_name, ttl, VOSTRAL_ERR_PARAM, "");
    return VOSTRAL_ERR_PARAM;
  }
  const long now = now_locked();
  auto key = std::make_pair(std::string(dir), digest);
  auto it = g_entries.find(key);
  unsigned answer;
  std::string entry_name;
  if (it != g_entries.end()) {
    entry_name = it->second.name;
    // With a stamp of 100 and a ttl of 60, a query at 159 is a hit and one at 160 is expired.
    answer = now - it->second.stamp < static_cast<long>(ttl) ? VOSTRAL_HIT : VOSTRAL_EXPIRED;
  } else {
    // Unique also across runs of the process, so an exclusive create of
    // the copy never meets a file left by an earlier run.
    char buf[64];
    // 40 digest digits, a dash, 8 digits of time and 4 of serial make 53 characters, so a new name
    // needs a buffer of 54.
    snprintf(buf, sizeof buf, "%s-%08lx%04lx", digest.c_str(), static_cast<unsigned long>(now) & 0xFFFFFFFFul,
             ++g_serial & 0xFFFFul);
    entry_name = buf;
    answer = VOSTRAL_MISS;
  }
  // Checked before the entry is stored: a buffer that is too small leaves the cache as it was, and
  // a retry is answered as a miss again.
  if (*name_size < entry_name.size() + 1) {
    note(dir, digest, orlx_level, virus_name, ttl, VOSTRAL_ERR_SIZE, "");
    return VOSTRAL_ERR_SIZE;
  }
  // An expired entry keeps its name and gets a new stamp. A hit does not move the stamp, so
  // frequent queries cannot keep an entry alive beyond its ttl.
  if (answer != VOSTRAL_HIT) g_entries[key] = Entry{entry_name, now};  // new, or renewed once reported
  memcpy(name, entry_name.c_str(), entry_name.size() + 1);
  *name_size = static_cast<unsigned>(entry_name.size());
  note(dir, digest, orlx_level, virus_name, ttl, answer, entry_name);
  return answer;
}

namespace vostral_testing {
void Reset() {
  std::lock_guard<std::mutex> l(g_mutex);
  g_entries.clear();
  g_forced.clear();
  g_calls.clear();
  g_now = -1;
}
void SetNow(long seconds) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_now = seconds < 0 ? -1 : seconds;
}
void ForceAnswer(unsigned int code) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_forced.push_back(code);
}
std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> l(g_mutex);
  return g_calls;
}
}  // namespace vostral_testing
