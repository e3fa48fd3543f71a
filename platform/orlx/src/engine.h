// Inside the engine stand-in: handles, pattern sets, the call log.
//
// Locks, never nested but for the call log's: the handle table's parts
// (held to find an entry and to read or change its settings and pattern
// set, never while a scan runs), the call log's (its controls, then each thread's part of
// the log, then the record file's), the live-resource registry's parts and
// the telemetry service's. A scan takes a reference to its handle's settings
// and pattern set, then runs with no engine lock held, so callbacks may call
// back into the engine. Settings and pattern sets are never changed once
// shared: a change makes a new one.
#ifndef ORLX_ENGINE_H
#define ORLX_ENGINE_H

#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "orlx_api.h"

namespace orlx {

// ---- call log and forced failures -------------------------------------------

const int kMostCallArgs = 8;
// What a call's format asks of the log, worked out when the call is
// compiled: bit i when argument i is a text, or kWrittenNow for a format the
// log does not keep as it came (a conversion other than %d %u %ld %lu %s %X
// %p, or more than kMostCallArgs of them), written out at the call instead.
const uint32_t kWrittenNow = 1u << 31;
constexpr uint32_t format_facts(const char *f) {
  uint32_t texts = 0;
  int i = 0;
  for (; *f; ++f) {
    if (*f != '%') continue;
    const bool is_long = *++f == 'l';
    if (is_long) ++f;
    if (i == kMostCallArgs || (is_long && *f != 'd' && *f != 'u')) return kWrittenNow;
    switch (*f) {
      case 'd':
      case 'u':
      case 'X':
      case 'p': break;
      case 's': texts |= 1u << i; break;
      default: return kWrittenNow;
    }
    ++i;
  }
  return texts;
}
template <uint32_t kFacts>
struct FormatFacts {};

// Never defined: a call's format and arguments are checked as printf's.
int printf_checked(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void write_now(char *buf, size_t size, const char *fmt, ...);

struct Shard;  // a thread's part of the call log

// One call: logged with its arguments and result when it returns. The
// arguments are kept as they came (texts copied) and written out only when
// the log is read, so that a call costs the log little.
class Call {
 public:
  static const int kMostArgs = kMostCallArgs;
  template <uint32_t kFacts, class... A>
  Call(const char *name, const char *fmt, FormatFacts<kFacts>, A... args)
      : name_(name), fmt_(fmt), texts_(kFacts & ~kWrittenNow) {
    // Kept as they came; texts are copied when the call returns (the
    // caller's, they live until then). Any other format is written out now.
    if constexpr ((kFacts & kWrittenNow) != 0) {
      fmt_ = nullptr;
      write_now(written_, sizeof written_, fmt, args...);
    } else {
      [[maybe_unused]] int i = 0;
      ((args_[i++] = word_of(args)), ...);
    }
    Begin();
  }
  // A failure the tests or the environment asked for, or 0.
  int Forced() const { return forced_; }
  long Ret(long rc);

 private:
  // As the argument's conversion reads it: integers widened as they are
  // passed to printf, pointers by their address.
  template <class T>
  static uint64_t word_of(T v) {
    if constexpr (std::is_pointer<T>::value) {
      return reinterpret_cast<uintptr_t>(v);
    } else if constexpr (std::is_null_pointer<T>::value) {
      return 0;
    } else {
      return static_cast<uint64_t>(+v);
    }
  }
  // The environment's controls, forced failures and delays.
  void Begin();

  const char *name_;  // a literal
  const char *fmt_;   // a literal; null when written_ holds the arguments
  uint64_t args_[kMostArgs];
  uint32_t texts_;  // bit i: argument i is a text
  int forced_ = 0;
  Shard *shard_ = nullptr;        // the calling thread's
  const char *record_ = nullptr;  // ZD_ORLX_RECORD
  char written_[1024];            // a format the log does not keep as it came
};

// The format facts are constants; the printf check costs nothing at run time.
#define ORLX_CALL(name, fmt, ...)                                                               \
  ::orlx::Call call_(name, fmt, ::orlx::FormatFacts<::orlx::format_facts(fmt)>(), __VA_ARGS__); \
  static_cast<void>(sizeof(::orlx::printf_checked(fmt, __VA_ARGS__)));                          \
  if (int forced_ = call_.Forced()) return call_.Ret(forced_)

// ---- patterns ---------------------------------------------------------------

// The pairs of a signature's bytes and their places: bit p of bits when
// the bytes a, b follow each other in it, p = pair_key(&a) (their two bytes
// read as one 16-bit word, as a search reads them: one load), and for each
// such pair, in the order of their keys, the places k where bytes[k] is a
// and bytes[k + 1] is b, the last first. A pair's rank among those present
// is the pairs set in the words before its own and below it in its own.
inline unsigned pair_key(const void *at) {
  uint16_t v;
  memcpy(&v, at, sizeof v);
  return v;
}
// The bits set in v, by adding them up in ever wider fields: the builds
// target processors that may lack a count instruction, and the compiler's
// fallback is a library call.
inline unsigned count_bits(uint64_t v) {
  v -= (v >> 1) & 0x5555555555555555u;
  v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<unsigned>((v * 0x0101010101010101u) >> 56);
}
struct PairIndex {
  uint64_t bits[65536 / 64] = {};
  uint32_t before[65536 / 64] = {};  // pairs set in the words before
  std::vector<uint32_t> from;        // by rank: its first place in places; one more, the end
  std::vector<uint32_t> places;
  bool has(unsigned pair) const { return bits[pair / 64] >> (pair % 64) & 1; }
  // The places of a pair that has(): [*first, *end) of places.
  void find(unsigned pair, const uint32_t **first, const uint32_t **end) const {
    const uint64_t below = bits[pair / 64] & ((uint64_t{1} << (pair % 64)) - 1);
    const size_t rank = before[pair / 64] + count_bits(below);
    *first = places.data() + from[rank];
    *end = places.data() + from[rank + 1];
  }
};

struct Signature {
  std::string name, type, family;
  int level = 0;
  std::string bytes;
  // Where each pair of bytes sits in bytes. Made for signatures of
  // kPairedLength bytes or more, shared by the sets' copies.
  std::shared_ptr<const PairIndex> pairs;
  bool noclean = false;
  bool has_status = false;
  int status = 0;
  int a1 = -1, a2 = -1;  // recommended actions; -1: the default
  bool cloud = false;
  bool white = false;  // from the exception family: suppresses detections
};

const size_t kPairedLength = 8;
std::shared_ptr<const PairIndex> pairs_of(const std::string &bytes);

struct ListEntry {
  uint8_t sha1[20];
  uint32_t action;
  std::string name;
};

struct Loaded {
  std::string name;
  long number = 0;
};

// Immutable once shared: a load makes a new set. On lines of its own, apart
// from its reference count: every scan reads it while clones are made and
// ended.
struct alignas(64) PatternSet {
  std::vector<Signature> sigs;
  std::map<std::string, Loaded> families;
  std::vector<ListEntry> lists[3];  // by source type (1 CDF, 2 UDF)
  size_t max_len = 0;
};

struct ParsedFile {
  long number = 0;
  int status = 0;  // 1 when a line was skipped
  std::vector<Signature> sigs;
};

// Reads a pattern file; false when it is none of ours.
bool parse_pattern_file(const std::string &path, const std::string &family, bool header_only, ParsedFile *out);
// The newest pattern file of family in dir, or false.
bool find_newest(const std::string &dir, const std::string &family, std::string *name, long *number);

// ---- handles ----------------------------------------------------------------

enum IntSetting {
#define ORLX_ENUM(name) k##name,
  NQ_INT_SETTINGS(ORLX_ENUM)
#undef ORLX_ENUM
      kIntSettings
};

// On lines of its own, apart from its reference count, as a PatternSet.
struct alignas(64) Settings {
  int ints[kIntSettings];
  std::string hospital, temp, pattern_path = ".";
  std::set<std::string> proc_exclude, arch_process, arch_exclude, rule_exclusions;
  std::map<uint32_t, long> config;
  // Whether config holds 1 for NQCFG_SO_LIST_FLAG, NQCFG_MULTIPLE_DETECTIONS:
  // read by every scan, kept beside the map as it changes.
  bool so_list = false, multiple = false;
  const NQ_XELO_HANDLE *xelo = nullptr;
  bool has_platform = false;
  NQ_PLATFORM_INFO platform{};
  NQProcessFileFunc process_file = nullptr;
  NQPreExtractArchFunc pre_extract = nullptr;
  NQPostExtractArchFunc post_extract = nullptr;
  NQOleEmbedFunc ole_embed = nullptr;
  Settings();
};

// A handle's settings and pattern set, in the handle table and read and
// changed only under its part's lock (HandleLock). Shared with clones and
// running scans and never changed once shared: a change makes a new copy. A
// clone costs a reference.
struct Handle {
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<const PatternSet> patterns;
  // The settings to change.
  Settings &edit() {
    auto s = std::make_shared<Settings>(*settings);
    Settings &r = *s;
    settings = std::move(s);
    return r;
  }
};

// The handle h with its part of the table locked, or none (false): what is
// read or changed of it is under that one lock, held while this lives.
class HandleLock {
 public:
  explicit HandleLock(NQHANDLE h);
  ~HandleLock();
  HandleLock(const HandleLock &) = delete;
  HandleLock &operator=(const HandleLock &) = delete;
  explicit operator bool() const { return handle_ != nullptr; }
  Handle *operator->() const { return handle_; }

 private:
  std::mutex *mutex_;
  Handle *handle_;
};
bool handle_exists(NQHANDLE h);

// A reference of a clone's own to what its parent shares. The scans on a
// clone take and drop references to its settings and patterns; counted on
// one counter shared by every clone, those would meet across threads (and
// slow the clone's creation and end, done under the caller's engine lock).
// Counted here, they stay with the clone's thread.
template <class T>
std::shared_ptr<const T> own_reference(std::shared_ptr<const T> shared) {
  if (!shared) return nullptr;
  auto holder = std::make_shared<const std::shared_ptr<const T>>(std::move(shared));
  return std::shared_ptr<const T>(holder, holder->get());
}
// The calling thread's latest own references, each beside what it refers
// to: the next clone of the same parent shares them, at no allocation and
// no count of the parent's. Null once the thread's objects are gone (calls
// from exit handlers): every clone then makes its own.
struct OwnReferences {
  std::shared_ptr<const Settings> settings, own_settings;
  std::shared_ptr<const PatternSet> patterns, own_patterns;
};
OwnReferences *own_references();
std::string lower(std::string s);

// ---- scanning helpers shared by the files -----------------------------------

// The data type of an object from its first bytes (and the tests' override
// for its name).
void sniff_type(const uint8_t *head, size_t n, const char *name, int16_t *type, int16_t *subtype);
bool data_type_override(const char *name, int16_t *type, int16_t *subtype);

// Telemetry: the process-wide switch and the counters.
long telemetry_enabled();
void count_scan(bool detected);
std::string generic_data(int kind);

// Testing: the last list record.
void keep_list_record(const void *record, size_t size);
void version(uint32_t out[4]);

}  // namespace orlx

#endif
