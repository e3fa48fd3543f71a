// Stand-in of the VM scan module (module 0x232000).
//
// Listed files: once the state-ready event has come (or, with gate=, each
// time the gate file appears; it is removed as the pass begins, so one made
// during a pass brings another), its own thread sends one scan request per
// path of scan= to scan control, with a
// file-access object over the file and a type-1 dispatch result, and
// records "verdict <path> action=<n> status=<n>"; a request scan control
// refused (it is stopping or stopped: the result stays as sent, action 0)
// or whose scan failed (status 3) is "verdict <path> not scanned
// action=<n> status=<n>".
//
// Anti-malware scans: 0x232001 with scan_type 2 (profile 2 or 3) is
// answered start_rc and, when that is 0, scanned in a thread of its own: the
// VM's filter from scan control (0xFFFFC09 for the start's profile), every
// regular file under the filter's scan directories as a scan request like
// the listed ones, 0x132001 before and 0x132004 after (reason 0, count1 the
// files scanned, count2 the detections: statuses 2 and 12, virus and active
// content; count4 the directories not read: a scan directory refused or not
// reached, one below it that could not be listed or entered, so the agent
// tells a refused root from an empty one) to the command handler. A file
// not scanned is neither; the end
// line "scan <vm> end reason=<n> files=<n> detections=<n> not_scanned=<n>"
// counts it apart. A directory below max_depth is not entered and reported
// as 0x132009. 0x232002 (or 0xFFFFC06) for the VM cancels: the walk ends
// and 0x132004 says reason 1. Without a filter, 0x132004 says reason 2
// (failed to start) and nothing is scanned.
// A scan directory is reached by the walk of zorq_fileat (root's links
// followed under its rule) and its files are named by its spelling; one
// spelled with "." or "..", or that cannot be reached, is recorded as
// "scan <vm> root <dir> refused: <why>". Below it, directories are entered
// from the one above by descriptor, never through a link they list; a
// directory or file mounted at a listed name is reached by the walk of its
// path instead, which takes that crossing only under its rule. A
// file of the walk found leased (its open never waits for the lease: that
// attempt begins the break of the lease) is set aside and scanned after
// the rest of the scan, reached again from its scan directory as the walk
// reached it, its open then waiting for the break that has been running
// meanwhile: a user's leases hold the scan about one break time in all,
// never one per file, and never ahead of the other files.
//
// Every 0x232001, 0x232002, 0x232005 and 0xFFFFC06 is recorded whole:
// "receive 0x00232000 0x<event> src=0x<src> vm=<vm|-> size=<n> data=<hex>".
//
// Arguments, "key=value" pairs separated by ",":
//   record=<file>    the record
//   scan=<p>;<p>     the listed files; "<p>|<image>" scans p as opened by the
//                    process of that image path
//   gate=<file>      run the listed files when this appears (checked every 50 ms)
//   vm=<id>          VM id of the listed files (default "0000-0000-0000")
//   profile=<n>      their scan profile (default 2, manual)
//   event=<id>       the scan event (default 0x47D00D); sent to the module
//                    its id belongs to (the id without its low 12 bits)
//   start_rc=<n>     answer to 0x232001 (default 0)
//   max_depth=<n>    directory levels walked below a scan directory (default
//                    no limit; 0: only the files directly in it)
//   option=<n>       the option bits of every scan request it sends, as the
//                    request's sender sets them (default 0; 0x4 asks for the
//                    active-content check)
//   scan_type=<n>    the scan-type word of every scan request (default 0;
//                    scan control cleans through a replacement for 1)
//
// The file-access object over a file is the real-time module's when that
// module is loaded, else the engine kit's (ZorqStubFileObjects), over the
// file the path names through root's links only; a file that cannot be
// opened so is not scanned: "verdict <p> failed: open(<p>) refused: <why>".
// A walk counts a file as scanned only when it has the file's verdict.
// Lock order: the probe's mutex only, never held while sending.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orlx_kit.h"
#include "zorq_config.h"
#include "zorq_dispatch.h"
#include "zorq_event.h"
#include "zorq_fileat_dir.h"
#include "zorq_module_ops.h"
#include "zorq_scan.h"
#include "zorq_scanctrl_records.h"
#include "zorq_stub_args.h"
#include "zorq_stub_file_object.h"
#include "zorq_stub_record.h"
#include "zorq_stub_verdict.h"
#include "zorq_vmscan_records.h"

namespace {

const uint32_t kModuleId = 0x232000;
const uint32_t kScanStart = 0x232001;
const uint32_t kScanStop = 0x232002;
const uint32_t kNumWorkers = 0x232005;
const uint32_t kStopVm = 0xFFFFC06;
const uint32_t kStartOds = 0xFFFFC09;
const uint32_t kScanBegun = 0x132001;
const uint32_t kScanEnded = 0x132004;
const uint32_t kDepthExceeded = 0x132009;
// Scan statuses that count as detections in the scan's end: a virus, and
// active content found by content inspection.
bool detected(int status) { return status == 2 || status == 12; }

// What one file's request is made of, kept for the next file of a run: the
// verdict line's room, and the event with its request and result when the
// send left them to this module alone, so that a file costs no allocation
// of them.
struct Room {
  std::string line;
  _zorq_event *kept = nullptr;  // its request and result attached, as new
  Room() = default;
  Room(const Room &) = delete;
  Room &operator=(const Room &) = delete;
  ~Room() {
    if (kept) zorq_event_release(kept);
  }
};

struct Scan {
  std::string vm;
  int32_t profile = 0;
  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};
  uint32_t files = 0, detections = 0, not_scanned = 0;
  // Scan directories refused or not reached, and directories below them
  // whose names could not be read or that could not be entered.
  uint32_t dirs_not_read = 0;
  const ZorqStubFileObjects *objects = nullptr;  // while it runs
  // Files of the walk found leased, scanned after the rest: the scan
  // directory, the directories below it and the file's name, its path.
  struct Leased {
    std::string root;
    std::vector<std::string> dirs;
    std::string name, path;
  };
  std::vector<Leased> leased;
  Room room;  // the verdict line and request being made, kept for the next
  std::thread thread;
};

struct Probe {
  std::string record, gate;
  std::string vm = ZORQ_HOST_VM_ID;
  std::vector<std::string> paths;
  int16_t profile = ZORQ_SCAN_PROFILE_MANUAL;
  uint32_t event = ZORQ_EVENT_SCANENGINE_SCAN_VM_FILE;
  int start_rc = 0;
  int max_depth = -1;
  uint32_t option = 0;
  int16_t scan_type = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool ready = false;  // state-ready seen, listed files not yet run
  std::thread pass;
  std::list<std::unique_ptr<Scan>> scans;
  std::atomic<int64_t> tag{0};
};

void note(const Probe *p, const std::string &line) { zorq_stub_append_line(p->record, line); }

void note_event(const Probe *p, const _zorq_event *ev) {
  char head[96];
  snprintf(head, sizeof(head), "receive 0x%08x 0x%08x src=0x%08x vm=", kModuleId, ev->event_id, ev->src_id);
  std::string line = head + zorq_stub_payload_vm(ev->data, ev->data_size);
  line += " size=" + std::to_string(ev->data_size) + " data=";
  line += ev->data ? zorq_stub_hex(ev->data, static_cast<size_t>(ev->data_size)) : "-";
  note(p, line);
}

void free_request(void *r) { zorq_event_free_scan_request(static_cast<zorq_scan_request *>(r)); }

// The request and its result, the event's to free.
void attach(_zorq_event *e, zorq_scan_request *r, EventDispatchResult *res) {
  e->data = r;
  e->data_size = sizeof(*r);
  e->data_free = free_request;
  e->result = res;
  e->result_size = sizeof(*res);
  e->result_free = EventDispatchResultFree;
}

// The event of a request, with its request and a type-1 result attached,
// as new: the one kept, else one made; none without memory.
_zorq_event *take_event(Room &room) {
  if (_zorq_event *e = room.kept) {
    room.kept = nullptr;
    return e;
  }
  zorq_scan_request *r = zorq_event_new_scan_request();
  _zorq_event *e = zorq_event_alloc(0);
  EventDispatchResult *res = EventDispatchResultCreate(ZORQ_DISPATCH_RESULT_TYPE_SCAN);
  if (!r || !e || !res) {
    zorq_event_free_scan_request(r);
    if (e) zorq_event_release(e);
    EventDispatchResultFree(res);
    return nullptr;
  }
  attach(e, r, res);
  return e;
}

// After the send: the event released, or, when nobody else holds it and it
// still carries the request and result it was sent with (their blocks
// as made, verdict the result's data), made as new again and kept for the
// next file: the request's texts and file object freed, every byte as a
// new record's.
void put_back(Room &room, _zorq_event *e, zorq_scan_request *r, EventDispatchResult *res, void *verdict) {
  const bool alone = !room.kept && __atomic_load_n(&e->ref_count, __ATOMIC_ACQUIRE) == 1 && e->data == r &&
                     e->data_free == free_request && e->result == res && e->result_free == EventDispatchResultFree &&
                     res->data == verdict && !res->data_free;
  if (!alone) {
    zorq_event_release(e);
    return;
  }
  zorq_event_clear_scan_request(r);
  // As EventDispatchResultCreate makes a type-1 result.
  memset(verdict, 0, ZORQ_DISPATCH_RESULT_SCAN_SIZE);
  memset(res, 0, sizeof(*res));
  res->type = ZORQ_DISPATCH_RESULT_TYPE_SCAN;
  res->data = verdict;
  res->size = ZORQ_DISPATCH_RESULT_SCAN_SIZE;
  // As zorq_event_alloc(0) makes an event, the two records attached.
  sem_destroy(&e->sem1.sem);
  sem_destroy(&e->sem2.sem);
  memset(e, 0, sizeof(*e));
  const bool first = sem_init(&e->sem1.sem, 0, 0) == 0;
  if (!first || sem_init(&e->sem2.sem, 0, 0) != 0) {
    // Not to be kept: freed as the event would have been.
    if (first) sem_destroy(&e->sem1.sem);
    free_request(r);
    EventDispatchResultFree(res);
    free(e);
    return;
  }
  __atomic_store_n(&e->ref_count, 1, __ATOMIC_RELAXED);
  e->reserved = 100;
  attach(e, r, res);
  room.kept = e;
}

// The verdict line of path, its newline included, made in line (grown
// only when too small for it); its length.
size_t verdict_line(std::string &line, const std::string &path, bool scanned, int action, int status) {
  static const char kHead[] = "verdict ", kNot[] = " not scanned", kAction[] = " action=", kStatus[] = " status=";
  const size_t most = path.size() + sizeof kHead + sizeof kNot + sizeof kAction + sizeof kStatus + 2 * 11 + 1;
  if (line.size() < most) line.resize(most);
  char *const start = &line[0];
  char *q = start;
  auto put = [&q](const char *text, size_t n) { q = static_cast<char *>(memcpy(q, text, n)) + n; };
  put(kHead, sizeof kHead - 1);
  put(path.data(), path.size());
  if (!scanned) put(kNot, sizeof kNot - 1);
  put(kAction, sizeof kAction - 1);
  q = std::to_chars(q, start + most, action).ptr;
  put(kStatus, sizeof kStatus - 1);
  q = std::to_chars(q, start + most, status).ptr;
  *q++ = '\n';
  return static_cast<size_t>(q - start);
}

// What scan_file gives besides a status.
const int kNoRequest = -1;   // none was sent
const int kNotScanned = -2;  // sent, and refused or failed
const int kLeased = -3;      // none was sent: the file is leased
const int kLookFirst = -4;   // none was sent: the name is to be looked at first

// A file of a directory a walk holds: the directory, the file's name in
// it and what the look at that name found; listed: no look was taken, seen
// holds the device of the directory and the inode number the listing gave
// the name as a regular file.
struct Held {
  int dir;
  const std::string &name;
  const struct stat &seen;
  bool listed = false;
};

// One scan request for the file, opened from the directory held when
// there is one, else by its path; the status of its verdict, or one of the
// codes above. Without wait, a held file found leased is kLeased, with no
// line. A listed file that cannot be opened as listed (a mount point on
// it, another file there since, or no open that refuses crossings here) is
// kLookFirst, with no line. The verdict line and the request are made in
// room, which the next file's reuse.
int scan_file(Probe *p, const ZorqStubFileObjects &objects, Room &room, const std::string &path, const std::string &vm,
              int16_t profile, const std::string &image = std::string(), const Held *held = nullptr, bool wait = true) {
  // Opened through root's links only; a file that cannot be is not scanned.
  struct stat st;
  NQIOPlugIn *io = nullptr;
  int orc;
  if (held && held->listed) {
    orc = objects.open_listed(held->dir, held->name, path, held->seen.st_dev, held->seen.st_ino, image, &io, &st);
    if (orc == -EWOULDBLOCK) return kLeased;
    if (orc != 0) return kLookFirst;
  } else if (held) {
    orc = objects.open_at(held->dir, held->name, path, held->seen, image, &io, wait);
    st = held->seen;
    if (orc == -EWOULDBLOCK && !wait) return kLeased;
  } else {
    orc = objects.open(path, image, &io, &st);
  }
  if (orc != 0) {
    note(p, "verdict " + path + " failed: " +
                (zorq_fileat_refused(orc) ? "open(" + path + ") refused: " + zorq_fileat_why(orc) : strerror(-orc)));
    return kNoRequest;
  }
  _zorq_event *e = take_event(room);
  if (!e) {
    io->free(io);
    note(p, "verdict " + path + " failed: no memory");
    return kNoRequest;
  }
  auto *r = static_cast<zorq_scan_request *>(e->data);
  auto *res = static_cast<EventDispatchResult *>(e->result);
  void *const verdict = res->data;
  const size_t vm_len = strnlen(vm.c_str(), sizeof(r->vm_id) - 1);
  memcpy(r->vm_id, vm.c_str(), vm_len);
  r->vm_id[vm_len] = '\0';
  r->profile_type = profile;
  r->option = p->option;
  r->tag = ++p->tag;
  r->scan_type = p->scan_type;
  r->ioplugin = io;
  // Its length is known: copied without a look for its end.
  if (auto *copy = static_cast<char *>(malloc(path.size() + 1)))
    r->path = static_cast<char *>(memcpy(copy, path.c_str(), path.size() + 1));
  if (!image.empty()) r->process_image_path = strdup(image.c_str());
  r->size = static_cast<uint64_t>(st.st_size);
  r->file_time = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);

  e->dest_id = p->event & ~0xFFFu;
  e->src_id = kModuleId;
  e->event_id = p->event;
  send_zorq_event_sync(e);
  int status = res->data ? static_cast<EventDispatchResultScan *>(res->data)->status : 0;
  const bool scanned = zorq_stub_verdict_scanned(res);
  if (!p->record.empty())
    zorq_stub_append_text(p->record, room.line.data(), verdict_line(room.line, path, scanned, res->action, status));
  put_back(room, e, r, res, verdict);
  return scanned ? status : kNotScanned;
}

// One file's verdict status (or scan_file's code), counted in its scan.
void count(Scan &s, int status) {
  if (status < 0) {
    ++s.not_scanned;
    return;
  }
  ++s.files;
  if (detected(status)) ++s.detections;
}

// One file of an anti-malware scan, counted by its verdict; false when
// (without wait) it was found leased and not scanned.
bool scan_counted(Probe *p, Scan &s, const std::string &path, const Held *held = nullptr, bool wait = true) {
  int status = scan_file(p, *s.objects, s.room, path, s.vm, static_cast<int16_t>(s.profile), std::string(), held, wait);
  if (status == kLeased) return false;
  count(s, status);
  return true;
}

void run_listed(Probe *p) {
  ZorqStubRecordSpan span(p->record);
  ZorqStubFileObjects objects;
  Room room;
  for (const auto &entry : p->paths) {
    size_t bar = entry.find('|');
    if (bar == std::string::npos)
      scan_file(p, objects, room, entry, p->vm, p->profile);
    else
      scan_file(p, objects, room, entry.substr(0, bar), p->vm, p->profile, entry.substr(bar + 1));
  }
}

void pass_loop(Probe *p) {
  std::unique_lock<std::mutex> l(p->mu);
  while (!p->stopping) {
    p->cv.wait_for(l, std::chrono::milliseconds(50));
    if (p->stopping) break;
    bool gated = !p->gate.empty() && zorq_stub_gate_present(p->gate);
    if (!gated && !(p->gate.empty() && p->ready)) continue;
    p->ready = false;
    l.unlock();
    // Taken before the pass: a test that saw this pass's verdicts and made
    // the gate again must not have it removed under it.
    if (gated) zorq_stub_gate_remove(p->gate);
    run_listed(p);
    l.lock();
  }
}

// Sends one scan-state event to the command handler through the
// single-thread pool, behind the detections scan control queued there, so
// the agent hears them in the scan's order. A skipped directory's path
// travels in the same block.
void send_state(const Scan &s, uint32_t event_id, int32_t reason, int32_t rc, const char *directory = nullptr) {
  size_t extra = directory ? strlen(directory) + 1 : 0;
  auto *st = static_cast<zorq_scan_state *>(calloc(1, sizeof(zorq_scan_state) + extra));
  if (!st) return;
  snprintf(st->vm_id, sizeof(st->vm_id), "%s", s.vm.c_str());
  st->profile_type = s.profile;
  st->scan_type = 2;
  st->reason = reason;
  st->rc = rc;
  st->count1 = s.files;
  st->count2 = s.detections;
  st->count4 = s.dirs_not_read;
  if (directory) {
    char *copy = reinterpret_cast<char *>(st + 1);
    memcpy(copy, directory, extra);
    st->directory = copy;
  }
  zorq_send_owned_payload(ZORQ_MODULE_ID_CMD_HANDLER, kModuleId, event_id, ZORQ_EVENT_FLAG_SINGLE, st,
                          sizeof(zorq_scan_state), nullptr, false);
}

// The directory name of dir (whose state is dir_st), whose path is path,
// seen as st (listed: the inode number its listing gave, 0 when not
// known): entered from dir, and taken only when it is still what was seen
// (a link or another directory swapped in since the look is refused); one
// mounted there is reached by the walk of its path, which judges that
// crossing. A descriptor, or a code.
int enter(int dir, const struct stat &dir_st, const std::string &name, const std::string &path, const struct stat &st,
          ino_t listed) {
  int sub = -1;
  if (zorq_fileat_mounted_at(dir, dir_st, name, st, listed)) {
    int rc = zorq_fileat_open_dir(path, &sub);
    return rc == 0 ? sub : rc;
  }
  sub = zorq_fileat_openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
  struct stat now;
  if (sub >= 0 && (fstat(sub, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
    close(sub);
    return kZorqFileatNotSame;
  }
  return sub;
}

// The files under the directory held at dir, whose path is path, below
// the scan directory root through the directories dirs: its names read
// from the descriptor, each subdirectory entered from it, never through a
// link.
void walk(Probe *p, Scan &s, int dir, const std::string &path, const std::string &root,
          std::vector<std::string> &dirs) {
  const int depth = static_cast<int>(dirs.size());
  std::vector<std::string> listed;
  std::vector<ino_t> inos;
  std::vector<char> regular;
  struct stat dir_st;
  int rc = fstat(dir, &dir_st) == 0 ? zorq_fileat_list(dir, &listed, &inos, &regular) : -errno;
  if (rc != 0) {
    note(p, "dir " + path + " failed: " + zorq_fileat_why(rc));
    ++s.dirs_not_read;
    return;
  }
  // Sorted by name, as std::string orders them; the names stay where the
  // listing put them. key: the name's first 8 bytes, the first the highest,
  // so that most names are told apart without a look at their text.
  struct Entry {
    uint64_t key;
    const std::string *name;
    ino_t ino;
    bool regular;
    bool operator<(const Entry &o) const { return key != o.key ? key < o.key : *name < *o.name; }
  };
  std::vector<Entry> names;
  names.reserve(listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    uint64_t key = 0;
    for (size_t b = 0; b < 8; ++b)
      key = key << 8 | (b < listed[i].size() ? static_cast<unsigned char>(listed[i][b]) : 0u);
    names.push_back({key, &listed[i], inos[i], regular[i] != 0});
  }
  std::sort(names.begin(), names.end());
  // Each name's path: the directory's part made once, the name put after it.
  std::string child = path;
  if (child.back() != '/') child += '/';
  const size_t dir_part = child.size();
  // What a listed regular file is to be: of this directory's device, of
  // the inode number listed.
  struct stat seen = {};
  seen.st_dev = dir_st.st_dev;
  seen.st_mode = S_IFREG;
  for (const Entry &entry : names) {
    if (s.cancel) return;
    const std::string &name = *entry.name;
    child.replace(dir_part, std::string::npos, name);
    // Listed as a regular file: opened with no look before, in one look
    // that never crosses a mount point, and taken only as the file listed;
    // anything else found there is looked at first, as below.
    if (entry.regular && entry.ino != 0) {
      seen.st_ino = entry.ino;
      const Held held = {dir, name, seen, true};
      const int status =
          scan_file(p, *s.objects, s.room, child, s.vm, static_cast<int16_t>(s.profile), std::string(), &held, false);
      if (status == kLeased) {
        s.leased.push_back({root, dirs, name, child});
        continue;
      }
      if (status != kLookFirst) {
        count(s, status);
        continue;
      }
    }
    struct stat st;
    // Links are not followed: a link to a parent would never end the walk.
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      const Held held = {dir, name, st};
      if (zorq_fileat_mounted_at(dir, dir_st, name, st, entry.ino))
        scan_counted(p, s, child);  // by its path: the walk judges the mount
      else if (!scan_counted(p, s, child, &held, false))
        s.leased.push_back({root, dirs, name, child});
    } else if (S_ISDIR(st.st_mode)) {
      if (p->max_depth >= 0 && depth >= p->max_depth) {
        note(p, "depth " + child);
        send_state(s, kDepthExceeded, 0, 0, child.c_str());
        continue;
      }
      int sub = enter(dir, dir_st, name, child, st, entry.ino);
      if (sub < 0) {
        note(p, "dir " + child + " failed: " + zorq_fileat_why(sub));
        ++s.dirs_not_read;
        continue;
      }
      dirs.push_back(name);
      walk(p, s, sub, child, root, dirs);
      dirs.pop_back();
      close(sub);
    }
  }
}

// Whether a configured path holds a name "." or "..".
bool dotted(const std::string &path) {
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (path.compare(at, end - at, ".") == 0 || path.compare(at, end - at, "..") == 0) return true;
    at = end + 1;
  }
  return false;
}

// One configured scan directory (or file), reached by the walk: root's
// links on the way and at its last name followed under the walk's rule.
// Its files are named by the configured spelling, which scan control
// matches them against. A spelling with "." or ".." is refused: scan
// control would take every file named without them as outside the
// directory, and the walk to a file refuses them. What cannot be reached
// is refused too, with a line naming it.
void scan_root(Probe *p, Scan &s, const std::string &root) {
  const std::string refused = "scan " + s.vm + " root " + root + " refused: ";
  if (dotted(root)) {
    note(p, refused + "a name \".\" or \"..\" in it");
    ++s.dirs_not_read;
    return;
  }
  int fd = -1;
  int rc = zorq_fileat_open_dir(root, &fd);
  if (rc == 0) {
    std::vector<std::string> dirs;
    walk(p, s, fd, root, root, dirs);
    close(fd);
    return;
  }
  struct stat st;
  if (rc == -ENOTDIR && zorq_fileat_lstat(root, &st) == 0 && S_ISREG(st.st_mode)) {
    scan_counted(p, s, root);
    return;
  }
  note(p, refused + (rc == -ENOTDIR ? "neither a directory nor a regular file" : zorq_fileat_why(rc)));
  ++s.dirs_not_read;
}

// The directory of a set-aside file, reached again as the walk reached it:
// its scan directory by the walk of zorq_fileat, each directory below
// entered from the one above, never through a link. The descriptor, or -1
// when it can no longer be reached so.
int reach_again(const Scan::Leased &f) {
  int fd = -1;
  if (zorq_fileat_open_dir(f.root, &fd) != 0) return -1;
  std::string path = f.root;
  for (const std::string &name : f.dirs) {
    path += (path.back() != '/' ? "/" : "") + name;
    struct stat st, dir_st;
    int sub = fstat(fd, &dir_st) == 0 && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)
                  ? enter(fd, dir_st, name, path, st, 0)
                  : -1;
    close(fd);
    if (sub < 0) return -1;
    fd = sub;
  }
  return fd;
}

// The files set aside as leased, after the rest of the scan: each looked at
// again (a file gone, or no longer a regular file, is passed over as the
// walk passes over it) and scanned, its open now waiting for the break of
// its lease. Files of one directory share its descriptor.
void scan_leased(Probe *p, Scan &s) {
  int dir = -1;
  const Scan::Leased *at = nullptr;  // the set-aside file whose directory dir is
  for (const Scan::Leased &f : s.leased) {
    if (s.cancel) break;
    if (!at || at->root != f.root || at->dirs != f.dirs) {
      if (dir >= 0) close(dir);
      dir = reach_again(f);
      at = &f;
    }
    if (dir < 0) {
      note(p, "verdict " + f.path + " failed: its directory could not be reached again");
      ++s.not_scanned;
      continue;
    }
    struct stat st;
    if (fstatat(dir, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const Held held = {dir, f.name, st};
    scan_counted(p, s, f.path, &held);
  }
  if (dir >= 0) close(dir);
  s.leased.clear();
}

void run_scan(Probe *p, Scan *s) {
  // The record is written in one run while the scan lasts, and the file
  // objects' builder is looked up once for all its files.
  ZorqStubRecordSpan span(p->record);
  ZorqStubFileObjects objects;
  s->objects = &objects;
  zorq_vm_profile_query q = {};
  snprintf(q.uuid, sizeof(q.uuid), "%s", s->vm.c_str());
  q.profile = s->profile;
  zorq_event_result r = {nullptr, 0, nullptr};
  zorq_send_lent_payload(ZORQ_MODULE_ID_SCANCTRL, kModuleId, kStartOds, 0, &q, sizeof q, &r);
  const auto *f = static_cast<const zorq_rtscan_filter *>(r.data);
  if (!f || r.size < sizeof(zorq_rtscan_filter)) {
    note(p, "scan " + s->vm + " failed: no filter");
    send_state(*s, kScanEnded, 2, -1);
  } else {
    send_state(*s, kScanBegun, 0, 0);
    for (int32_t i = 0; i < f->include_dir.count && f->include_dir.items && !s->cancel; ++i) {
      const char *dir = f->include_dir.items[i];
      if (dir && *dir) scan_root(p, *s, dir);
    }
    scan_leased(p, *s);
    int reason = s->cancel ? 1 : 0;
    char line[128];
    snprintf(line, sizeof(line), " end reason=%d files=%u detections=%u not_scanned=%u", reason, s->files,
             s->detections, s->not_scanned);
    note(p, "scan " + s->vm + line);
    send_state(*s, kScanEnded, reason, 0);
  }
  if (r.data) r.free(r.data);
  s->objects = nullptr;
  s->done = true;
}

// Joins the scans that have ended; under p->mu.
void reap(Probe *p) {
  for (auto it = p->scans.begin(); it != p->scans.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = p->scans.erase(it);
    } else {
      ++it;
    }
  }
}

void start_scan(Probe *p, const zorq_scan_start &rec) {
  auto s = std::make_unique<Scan>();
  s->vm.assign(rec.vm_id, strnlen(rec.vm_id, sizeof(rec.vm_id)));
  s->profile = static_cast<int32_t>(rec.profile_type);
  Scan *raw = s.get();
  std::lock_guard<std::mutex> l(p->mu);
  if (p->stopping) return;
  reap(p);
  raw->thread = std::thread(run_scan, p, raw);
  p->scans.push_back(std::move(s));
}

void cancel_scans(Probe *p, const char *vm, size_t len) {
  std::string id(vm, strnlen(vm, len));
  std::lock_guard<std::mutex> l(p->mu);
  for (auto &s : p->scans)
    if (s->vm == id) s->cancel = true;
}

void stop_all(Probe *p) {
  std::list<std::unique_ptr<Scan>> scans;
  {
    std::lock_guard<std::mutex> l(p->mu);
    p->stopping = true;
    p->cv.notify_all();
    for (auto &s : p->scans) s->cancel = true;
    scans.swap(p->scans);
  }
  if (p->pass.joinable()) p->pass.join();
  for (auto &s : scans)
    if (s->thread.joinable()) s->thread.join();
}

void *vs_init(const char *args) {
  auto *p = new Probe();
  zorq_stub_for_each_arg(args, [&](const std::string &k, const std::string &v) {
    if (k == "record") p->record = v;
    if (k == "gate") p->gate = v;
    if (k == "vm") p->vm = v;
    if (k == "profile") p->profile = static_cast<int16_t>(atoi(v.c_str()));
    if (k == "event") p->event = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 0));
    if (k == "start_rc") p->start_rc = atoi(v.c_str());
    if (k == "max_depth") p->max_depth = atoi(v.c_str());
    if (k == "option") p->option = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 0));
    if (k == "scan_type") p->scan_type = static_cast<int16_t>(atoi(v.c_str()));
    if (k == "scan") {
      size_t pos = 0;
      while (pos <= v.size()) {
        size_t semi = v.find(';', pos);
        std::string one = v.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
        if (!one.empty()) p->paths.push_back(one);
        if (semi == std::string::npos) break;
        pos = semi + 1;
      }
    }
  });
  return p;
}

void vs_destroy(void *h) {
  auto *p = static_cast<Probe *>(h);
  if (!p) return;
  stop_all(p);
  delete p;
}

int vs_start(void *h) {
  auto *p = static_cast<Probe *>(h);
  if (!p) return -1;
  {
    std::lock_guard<std::mutex> l(p->mu);
    p->stopping = false;
  }
  if (!p->paths.empty() && !p->pass.joinable()) p->pass = std::thread(pass_loop, p);
  zorq_dispatch_entry ready = {ZORQ_EVENT_DISPATCHER_STATE_READY, 1, 1, 0};
  ZORQDispatchEventRegister(kModuleId, 1, &ready);
  return 0;
}

int vs_stop(void *h) {
  if (!h) return 0;
  ZORQDispatchEventUnregister(kModuleId, 0, nullptr);
  stop_all(static_cast<Probe *>(h));
  return 0;
}

uint32_t vs_id() { return kModuleId; }

// The event is lent; the answer to a scan start passes through the outputs.
int vs_receive(void *h, _zorq_event *ev, void **out_result, size_t *out_size) {
  auto *p = static_cast<Probe *>(h);
  if (!p || !ev) return 0;
  switch (ev->event_id) {
    case ZORQ_EVENT_DISPATCHER_STATE_READY: {
      std::lock_guard<std::mutex> l(p->mu);
      p->ready = true;
      p->cv.notify_all();
      return 0;
    }
    case kScanStart: {
      note_event(p, ev);
      if (ev->data && ev->data_size >= sizeof(zorq_scan_start) && p->start_rc == 0) {
        zorq_scan_start rec;
        memcpy(&rec, ev->data, sizeof rec);
        if (rec.scan_type == 2 && (rec.profile_type == 2 || rec.profile_type == 3)) start_scan(p, rec);
      }
      auto *rc = static_cast<int32_t *>(malloc(sizeof(int32_t)));
      if (rc) {
        *rc = p->start_rc;
        *out_result = rc;
        *out_size = sizeof(int32_t);
      }
      return 0;
    }
    case kScanStop:
      note_event(p, ev);
      if (ev->data && ev->data_size >= sizeof(zorq_scan_stop))
        cancel_scans(p, static_cast<const char *>(ev->data), ZORQ_VM_ID_LEN);
      return 0;
    case kStopVm:
      note_event(p, ev);
      if (ev->data && ev->data_size > 0)
        cancel_scans(p, static_cast<const char *>(ev->data),
                     std::min<size_t>(static_cast<size_t>(ev->data_size), ZORQ_VM_ID_LEN));
      return 0;
    case kNumWorkers: note_event(p, ev); return 0;
    default: return 0;
  }
}

void vs_crash() {}
void vs_notify_stop(void *) {}

zorq_module_operations g_ops = {vs_init,    vs_destroy, vs_start, vs_stop,       vs_id,
                                vs_receive, vs_id,      vs_crash, vs_notify_stop};

}  // namespace

extern "C" __attribute__((visibility("default"))) zorq_module_operations *get_zorq_operations(void) { return &g_ops; }
