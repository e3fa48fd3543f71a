// Handles and their settings. Handles live in one table and are never
// reused, so an ended or made-up handle is refused rather than mistaken.
// The table is split by handle number, so that scans on their own clones
// do not meet at one lock.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "engine.h"

namespace orlx {
namespace {

// Never destroyed, like the call log: handles may still be ended from exit
// handlers that run after the library's statics are gone.
// A part to a cache line of its own, so that parts used by different
// threads do not slow each other; the next handle number too, so that taking
// one does not slow the table's readers. Handle numbers go round the parts,
// so a part holds few live handles: a list looked through costs less than a
// hash table's nodes, made and freed with each clone of a scan.
struct alignas(64) TablePart {
  // Guards handles below. It is not recursive: a thread that holds a HandleLock must not call
  // handle_exists, or take a second HandleLock, for a handle of the same part, or it waits on
  // itself.
  std::mutex mutex;
  // In no fixed order, since NQQuit fills a gap with the last entry.
  std::vector<std::pair<NQHANDLE, Handle>> handles;
  // The caller holds mutex. The pointer is good only while it stays held: an insertion may move
  // the entries and a removal puts another one in this place.
  std::pair<NQHANDLE, Handle> *find(NQHANDLE h) {
    for (auto &e : handles)
      if (e.first == h) return &e;
    return nullptr;
  }
};
// Handles 1, 65 and 129 share part 1; handle 64 goes to part 0.
const size_t kTableParts = 64;
TablePart *const g_table = new TablePart[kTableParts];
struct alignas(64) {
  // Counted up before use, so the first handle is 1 and 0 stays free to mean "no parent" in NQInit
  // and "no handle" for the telemetry setting.
  std::atomic<NQHANDLE> number{0};
} g_next;

// A made-up number also lands on one of the parts; only find() tells whether the handle exists.
TablePart &part_of(NQHANDLE h) { return g_table[h % kTableParts]; }
// Holds 0 or 1, as NQSetConfig stores value != 0.
std::atomic<long> g_telemetry{0};  // NQCFG_ENGINE_TLM_CFG, process-wide

// The thread's own references, freed as the thread ends; calls after that
// (exit handlers) keep none.
thread_local OwnReferences *t_own = nullptr;
// A plain flag with no destructor, so own_references can still read it after t_own_holder is gone
// and does not allocate an object nobody would free.
thread_local bool t_own_ended = false;
struct OwnHolder {
  OwnReferences *own = nullptr;
  // The flag and the pointer are changed before the delete, so a call to own_references from then
  // on gets null rather than the object being freed.
  ~OwnHolder() {
    t_own_ended = true;
    t_own = nullptr;
    delete own;
  }
};
// Apart from t_own because a plain pointer has no destructor to run when the thread ends.
thread_local OwnHolder t_own_holder;

}  // namespace

// Integer settings not named here start at 0. The config map starts empty, so an id never set is
// told apart from one set to 0.
Settings::Settings() {
  memset(ints, 0, sizeof ints);
  ints[kDecompressLayer] = 5;
  ints[kProcessAllFileFlag] = 1;
  ints[kProcessAllFileInArcFlag] = 1;
  ints[kExtractArchiveFlag] = 1;
}

// The part stays locked even when the handle is not found, as the destructor unlocks in either
// case. Callers that return call_.Ret(...) while this lives run it under the lock, so the call log
// must not come back to the handle table.
HandleLock::HandleLock(NQHANDLE h) {
  TablePart &t = part_of(h);
  mutex_ = &t.mutex;
  mutex_->lock();
  auto *e = t.find(h);
  handle_ = e ? &e->second : nullptr;
}

HandleLock::~HandleLock() { mutex_->unlock(); }

// The answer can be out of date as soon as the lock is dropped: another thread may end the handle.
// To go on and use the handle, take a HandleLock instead.
bool handle_exists(NQHANDLE h) {
  TablePart &t = part_of(h);
  std::lock_guard<std::mutex> l(t.mutex);
  return t.find(h) != nullptr;
}

// Made at the thread's first call. Null is returned only once the thread's holder has been
// destroyed, and callers must allow for it.
OwnReferences *own_references() {
  if (t_own || t_own_ended) return t_own;
  t_own = new OwnReferences;
  t_own_holder.own = t_own;  // freed as the thread ends
  return t_own;
}

long telemetry_enabled() { return g_telemetry.load(); }

// Changes ASCII letters only, whatever the locale; the bytes of UTF-8 characters beyond ASCII pass
// through unchanged.
std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace orlx

using namespace orlx;

// Definitions of the interface (C linkage from its header).

int NQInit(int flags, const char *caller, NQHANDLE parent, NQHANDLE *out) {
  // The macro declares call_ and returns at once when a failure is forced, so it stands before any
  // work with effects. With a parent the new handle starts from the parent's current settings,
  // otherwise from the defaults.
  ORLX_CALL("NQInit", "%d, %s, %lu", flags, caller ? caller : "(null)", parent);
  if (!caller || !out) return call_.Ret(NQ_ERR_INVALID_PARAM);
  Handle h;
  if (parent) {
    // Fetched before the lock is taken, since the first call on a thread allocates.
    OwnReferences *kept = own_references();
    std::shared_ptr<const Settings> shared;  // read only when the kept one is not the parent's
    {
      HandleLock p(parent);
      if (!p) return call_.Ret(NQ_ERR_INVALID_HANDLE);
      // Comparing addresses is enough: shared settings are never changed, and the reference in
      // kept stops the address from being used again for others. After a setter on the parent the
      // addresses differ, and the next clone takes the new settings.
      if (!kept || kept->settings != p->settings) shared = p->settings;
    }
    if (!shared) {
      // kept is not null here: without it, shared would have been filled under the lock.
      h.settings = kept->own_settings;
    } else {
      // Outside the parent's lock, because it allocates. It gets a copy of shared, which is still
      // needed below.
      h.settings = own_reference(shared);
      if (kept) {
        // Both fields are replaced together, as own_settings must always refer to what settings
        // holds. The references they held before are dropped here, with no table lock held.
        kept->settings = std::move(shared);
        kept->own_settings = h.settings;
      }
    }
  } else {
    h.settings = std::make_shared<const Settings>();
  }
  // One atomic step, so threads calling at once get different numbers.
  NQHANDLE id = ++g_next.number;
  {
    TablePart &t = part_of(id);
    std::lock_guard<std::mutex> l(t.mutex);
    // Settings are complete before the handle enters the table, so no other thread can find it
    // half made.
    t.handles.emplace_back(id, std::move(h));
  }
  *out = id;
  return call_.Ret(0);
}

int NQQuit(NQHANDLE h) {
  ORLX_CALL("NQQuit", "%lu", h);
  // A scan still running on the handle keeps its own references; the last
  // ones go outside the lock.
  Handle gone;
  bool found = false;
  {
    TablePart &t = part_of(h);
    std::lock_guard<std::mutex> l(t.mutex);
    if (auto *e = t.find(h)) {
      found = true;
      // Moved out so that the settings and patterns, if these were the last references, are freed
      // when gone is destroyed, after the lock is released. Clones hold references of their own
      // and go on working.
      gone = std::move(e->second);
      // Fills the gap with the last entry instead of shifting the rest: ending 1 among 1, 65, 129
      // leaves 129, 65. The test avoids moving an entry onto itself.
      if (e != &t.handles.back()) *e = std::move(t.handles.back());
      t.handles.pop_back();
    }
  }
  // Ending the same handle twice gives the error the second time, as numbers are not given out
  // again.
  return call_.Ret(found ? 0 : NQ_ERR_INVALID_HANDLE);
}

int NQGetVersion(uint32_t v[4]) {
  ORLX_CALL("NQGetVersion", "%p", static_cast<void *>(v));
  // The parameter is really a pointer, so it can be null; the caller provides room for four
  // values.
  if (!v) return call_.Ret(NQ_ERR_INVALID_PARAM);
  version(v);
  return call_.Ret(0);
}

// Makes the setter and getter of one integer setting. Only the decompress layer has a range: 0 is
// refused, 1 to NQ_MAX_LAYER accepted. The getter returns the value itself as its result.
#define ORLX_DEFINE_INT_SETTING(name)                                                                               \
  int NQSet##name(NQHANDLE h, int value) {                                                                          \
    ORLX_CALL("NQSet" #name, "%lu, %d", h, value);                                                                  \
    HandleLock p(h);                                                                                                \
    if (!p) return call_.Ret(NQ_ERR_INVALID_HANDLE);                                                                \
    if (k##name == kDecompressLayer && (value < 1 || value > NQ_MAX_LAYER)) return call_.Ret(NQ_ERR_INVALID_PARAM); \
    p->edit().ints[k##name] = value;                                                                                \
    return call_.Ret(0);                                                                                            \
  }                                                                                                                 \
  int NQGet##name(NQHANDLE h) {                                                                                     \
    ORLX_CALL("NQGet" #name, "%lu", h);                                                                             \
    HandleLock p(h);                                                                                                \
    if (!p) return call_.Ret(NQ_ERR_INVALID_HANDLE);                                                                \
    return call_.Ret(p->settings->ints[k##name]);                                                                   \
  }
// The same list makes the IntSetting enum, so each name's index and its two functions stay in
// step.
NQ_INT_SETTINGS(ORLX_DEFINE_INT_SETTING)
#undef ORLX_DEFINE_INT_SETTING

static int set_text(const char *call, NQHANDLE h, const char *text, std::string Settings::*field) {
  // call must be a string literal, because the log keeps the pointer and not a copy.
  ORLX_CALL(call, "%lu, %s", h, text ? text : "(null)");
  HandleLock p(h);
  if (!p) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  if (!text) return call_.Ret(NQ_ERR_INVALID_PARAM);
  // Copies the whole Settings and changes the copy; a scan already running keeps the old text.
  p->edit().*field = text;
  return call_.Ret(0);
}

static int get_text(const char *call, NQHANDLE h, char *out, uint32_t size, std::string Settings::*field) {
  ORLX_CALL(call, "%lu, %u", h, size);
  HandleLock p(h);
  if (!p) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  if (!out) return call_.Ret(NQ_ERR_INVALID_PARAM);
  const std::string &s = (*p->settings).*field;
  // The terminator counts: "/tmp" needs a size of 5. With 4 the call fails and out is left
  // untouched, never cut short.
  if (s.size() + 1 > size) return call_.Ret(NQ_ERR_BAD_SIZE);
  // Copied while p still holds the lock, since a setter on another thread could otherwise free the
  // text.
  memcpy(out, s.c_str(), s.size() + 1);
  return call_.Ret(0);
}

int NQSetVirusHospitalPath(NQHANDLE h, const char *path) {
  return set_text("NQSetVirusHospitalPath", h, path, &Settings::hospital);
}
int NQGetVirusHospitalPath(NQHANDLE h, char *path, uint32_t size) {
  return get_text("NQGetVirusHospitalPath", h, path, size, &Settings::hospital);
}
int NQSetTempPath(NQHANDLE h, const char *path) { return set_text("NQSetTempPath", h, path, &Settings::temp); }
int NQGetTempPath(NQHANDLE h, char *path, uint32_t size) {
  return get_text("NQGetTempPath", h, path, size, &Settings::temp);
}
// Only stores the path; no pattern is loaded here.
int NQSetPatternPath(NQHANDLE h, const char *path) {
  return set_text("NQSetPatternPath", h, path, &Settings::pattern_path);
}

static int clear_table(const char *call, NQHANDLE h, std::set<std::string> Settings::*table) {
  ORLX_CALL(call, "%lu", h);
  HandleLock p(h);
  if (!p) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  (p->edit().*table).clear();
  return call_.Ret(0);
}

// Keeps extensions in one form, without the leading dot and in lower case, so ".EXE" and "exe" are
// one entry. Adding one again succeeds and changes nothing.
static int add_to_table(const char *call, NQHANDLE h, const char *ext, std::set<std::string> Settings::*table) {
  ORLX_CALL(call, "%lu, %s", h, ext ? ext : "(null)");
  HandleLock p(h);
  if (!p) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  if (!ext) return call_.Ret(NQ_ERR_INVALID_PARAM);
  std::string e = ext;
  // Drops one dot only: ".tar.gz" becomes "tar.gz". A lone "." becomes empty, which is why the
  // test for empty comes after this.
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  if (e.empty()) return call_.Ret(NQ_ERR_INVALID_PARAM);
  (p->edit().*table).insert(lower(e));
  return call_.Ret(0);
}

int NQClearProcessExcludeExtNameTable(NQHANDLE h) {
  return clear_table("NQClearProcessExcludeExtNameTable", h, &Settings::proc_exclude);
}
int NQAddProcessExcludeExtName(NQHANDLE h, const char *ext) {
  return add_to_table("NQAddProcessExcludeExtName", h, ext, &Settings::proc_exclude);
}
int NQClearArchProcessExtNameTable(NQHANDLE h) {
  return clear_table("NQClearArchProcessExtNameTable", h, &Settings::arch_process);
}
int NQAddArchProcessExtName(NQHANDLE h, const char *ext) {
  return add_to_table("NQAddArchProcessExtName", h, ext, &Settings::arch_process);
}
int NQClearArchProcessExcludeExtNameTable(NQHANDLE h) {
  return clear_table("NQClearArchProcessExcludeExtNameTable", h, &Settings::arch_exclude);
}
int NQAddArchProcessExcludeExtName(NQHANDLE h, const char *ext) {
  return add_to_table("NQAddArchProcessExcludeExtName", h, ext, &Settings::arch_exclude);
}

// F is deduced from the function and from the field, so a callback of the wrong type for its field
// does not compile.
template <class F>
static int set_callback(const char *call, NQHANDLE h, F f, F Settings::*field) {
  ORLX_CALL(call, "%lu, %p", h, reinterpret_cast<void *>(f));
  HandleLock p(h);
  if (!p) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  // A callback can be replaced through these setters, but not taken away with null.
  if (!f) return call_.Ret(NQ_ERR_INVALID_PARAM);
  p->edit().*field = f;
  return call_.Ret(0);
}

int NQSetProcessFileCallBackFunc(NQHANDLE h, NQProcessFileFunc f) {
  return set_callback("NQSetProcessFileCallBackFunc", h, f, &Settings::process_file);
}
int NQSetPreExtractArchFunc(NQHANDLE h, NQPreExtractArchFunc f) {
  return set_callback("NQSetPreExtractArchFunc", h, f, &Settings::pre_extract);
}
int NQSetPostExtractArchFunc(NQHANDLE h, NQPostExtractArchFunc f) {
  return set_callback("NQSetPostExtractArchFunc", h, f, &Settings::post_extract);
}
int NQSetOleEmbedCallBackFunc(NQHANDLE h, NQOleEmbedFunc f) {
  return set_callback("NQSetOleEmbedCallBackFunc", h, f, &Settings::ole_embed);
}

int NQSetConfig(NQHANDLE h, uint32_t id, long value, void *out) {
  ORLX_CALL("NQSetConfig", "%lu, 0x%X, %ld", h, id, value);
  // Handled before any HandleLock: the switch belongs to the process, h may be 0, and
  // handle_exists takes the part's lock itself.
  if (id == NQCFG_ENGINE_TLM_CFG) {
    if (h && !handle_exists(h)) return call_.Ret(NQ_ERR_INVALID_HANDLE);
    // Exchanged in one step, so the old value reported is the one this call replaced. A value of 5
    // is kept as 1.
    long old = g_telemetry.exchange(value != 0);
    if (out) *static_cast<long *>(out) = old;
    return call_.Ret(0);
  }
  HandleLock p(h);
  if (!p) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  Settings &s = p->edit();
  // An id not set before gets an entry of 0 here, so the old value reported for it is 0.
  long &slot = s.config[id];
  if (out) *static_cast<long *>(out) = slot;
  slot = value;
  // True for exactly 1: a value of 2 is kept in the map but leaves the flag false. Both change in
  // the same new copy, so a scan sees them agree.
  if (id == NQCFG_SO_LIST_FLAG) s.so_list = value == 1;
  if (id == NQCFG_MULTIPLE_DETECTIONS) s.multiple = value == 1;
  return call_.Ret(0);
}

int NQGetConfig(NQHANDLE h, uint32_t id, long *value) {
  ORLX_CALL("NQGetConfig", "%lu, 0x%X", h, id);
  if (!value) return call_.Ret(NQ_ERR_INVALID_PARAM);
  if (id == NQCFG_ENGINE_TLM_CFG) {
    if (h && !handle_exists(h)) return call_.Ret(NQ_ERR_INVALID_HANDLE);
    *value = g_telemetry.load();
    return call_.Ret(0);
  }
  HandleLock p(h);
  if (!p) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  auto it = p->settings->config.find(id);
  // This id reads as 0 until it is set; others never set give NQ_ERR_NOT_FOUND.
  if (it == p->settings->config.end() && id == NQCFG_SILENT_PATTERN_REPORT) {
    *value = 0;
    return call_.Ret(0);
  }
  if (it == p->settings->config.end()) return call_.Ret(NQ_ERR_NOT_FOUND);
  *value = it->second;
  return call_.Ret(0);
}

int NQSetConfigEx(NQHANDLE h, uint32_t id, const void *data, uint32_t size) {
  ORLX_CALL("NQSetConfigEx", "%lu, 0x%X, %p, %u", h, id, data, size);
  HandleLock p(h);
  if (!p) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  if (!data) return call_.Ret(NQ_ERR_INVALID_PARAM);
  switch (id) {
    case NQCFG_XELO_HANDLE: {
      const NQ_XELO_HANDLE *x = static_cast<const NQ_XELO_HANDLE *>(data);
      if (x->size != sizeof(NQ_XELO_HANDLE)) return call_.Ret(NQ_ERR_BAD_SIZE);
      // Only the pointer is kept, and clones made later share it, so the struct must outlive them
      // as well.
      p->edit().xelo = x;  // lent for the handle's life
      return call_.Ret(0);
    }
    case NQCFG_PLATFORM_INFO: {
      NQ_PLATFORM_INFO info;
      // Copied to a local, so data need not be aligned and the caller may drop it after the call.
      memcpy(&info, data, sizeof info);
      if (info.size != sizeof(NQ_PLATFORM_INFO)) return call_.Ret(NQ_ERR_BAD_SIZE);
      p->edit().platform = info;
      // Each edit() makes another copy, but both happen under one lock, so nobody sees the flag
      // without the data.
      p->edit().has_platform = true;
      return call_.Ret(0);
    }
    case NQCFG_RULE_EXCLUSION: {
      const char *name = static_cast<const char *>(data);
      if (!*name) return call_.Ret(NQ_ERR_INVALID_PARAM);
      // Kept as given, with its case, unlike the extensions.
      p->edit().rule_exclusions.insert(name);
      return call_.Ret(0);
    }
    default: return call_.Ret(NQ_ERR_UNSUPPORTED);
  }
}

int NQGetConfigEx(NQHANDLE h, uint32_t id, void *data, uint32_t size) {
  ORLX_CALL("NQGetConfigEx", "%lu, 0x%X, %p, %u", h, id, data, size);
  HandleLock p(h);
  if (!p) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  if (!data) return call_.Ret(NQ_ERR_INVALID_PARAM);
  switch (id) {
    case NQCFG_PLATFORM_INFO:
      // A size of 0 skips this test; the caller then answers for the room at data.
      if (size && size < sizeof(NQ_PLATFORM_INFO)) return call_.Ret(NQ_ERR_BAD_SIZE);
      if (!p->settings->has_platform) return call_.Ret(NQ_ERR_NOT_FOUND);
      memcpy(data, &p->settings->platform, sizeof(NQ_PLATFORM_INFO));
      return call_.Ret(0);
    // Hands back the lent pointer, not the struct, so data needs room for one pointer only.
    case NQCFG_XELO_HANDLE:
      if (size && size < sizeof(void *)) return call_.Ret(NQ_ERR_BAD_SIZE);
      if (!p->settings->xelo) return call_.Ret(NQ_ERR_NOT_FOUND);
      *static_cast<const NQ_XELO_HANDLE **>(data) = p->settings->xelo;
      return call_.Ret(0);
    default: return call_.Ret(NQ_ERR_UNSUPPORTED);
  }
}
