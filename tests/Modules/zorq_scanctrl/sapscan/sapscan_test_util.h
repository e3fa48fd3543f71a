// Shared helpers of the content inspection tests: text in the three
// encodings, a log sink that keeps the lines, and the read-unit runner.
#ifndef SAPSCAN_TEST_UTIL_H
#define SAPSCAN_TEST_UTIL_H

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mem_io.h"
#include "sapscan_log.h"
#include "scan_ctx.h"

namespace sapt {

// ASCII or 8-bit text as units of the encoding (0 unchanged, 1 LE, 2 BE).
inline std::string enc(const std::string &s, unsigned e) {
  if (e == 0) return s;
  std::string out;
  for (unsigned char c : s) {
    if (e == 1) {
      out.push_back(static_cast<char>(c));
      out.push_back(0);
    } else {
      out.push_back(0);
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

inline const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Keeps every log line while alive.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> g(mu());
    lines().clear();
    sapscan_set_log(&LogCapture::sink, &mask_);
  }
  ~LogCapture() { sapscan_set_log(nullptr, nullptr); }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> g(mu());
    return lines();
  }
  size_t count(const std::string &needle) const {
    size_t n = 0;
    for (const std::string &l : all()) n += l.find(needle) != std::string::npos;
    return n;
  }
  void set_mask(int m) { mask_ = m; }

 private:
  static std::mutex &mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string> &lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(int level, const char *, int, const char *, const char *text) {
    std::lock_guard<std::mutex> g(mu());
    lines().push_back(std::to_string(level) + ":" + text);
  }
  volatile int mask_ = 0xFF;
};

// Scans the same bytes at read units 1, 3, 64 and 4032 and with short reads
// of the file-access object, expects one verdict from all of them and
// returns it.
inline long same_verdict_at_every_read_unit(const std::string &bytes, const std::function<long(NQIOPlugIn *)> &scan,
                                             size_t max_small_unit_size = SIZE_MAX, bool short_reads = true) {
  struct Unit {
    int read_unit;
    std::vector<uint32_t> caps;
  };
  const std::vector<Unit> runs = {{4032, {}}, {64, {}}, {3, {}}, {1, {}}, {0x7FFFFFFF, {1, 7, 2, 4032, 5}}};
  const int saved = sapscan_debug_read_unit;
  long first = 0;
  bool have = false;
  for (const Unit &u : runs) {
    if (u.read_unit < 64 && bytes.size() > max_small_unit_size) continue;
    if (!u.caps.empty() && !short_reads) continue;
    MemIO m(bytes);
    m.read_caps = u.caps;
    sapscan_debug_read_unit = u.read_unit;
    long v = scan(m.plugin());
    if (!have) {
      first = v;
      have = true;
    } else {
      EXPECT_EQ(first, v) << "read unit " << u.read_unit << (u.caps.empty() ? "" : " with short reads");
    }
  }
  sapscan_debug_read_unit = saved;
  return first;
}

}  // namespace sapt

#endif
