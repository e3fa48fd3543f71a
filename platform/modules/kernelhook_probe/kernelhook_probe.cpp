// Stand-in of the kernel hook (module 0x332000). It records each kernel
// cache purge and, when its gate file appears, publishes one open event per
// path of open= through the dispatcher and records the verdict. The top-N
// requests 0x33200A (busy processes) and 0x33200B (directories) write one
// line into the file their payload names. Arguments, "key=value" pairs
// separated by ",":
//   record=<file>   append "purge 0x00332009", "verdict <path> event=0x%x action=%d status=%d"
//                   ("verdict <path> event=0x%x not scanned action=%d status=%d" when
//                   nobody gave a verdict, action 0, or the scan failed, status 3;
//                   "verdict <path> failed: open(<path>) refused: <why>" for a file
//                   not opened through root's links only, and then not published)
//                   and "topn 0x%08x <path> rc=<n>"
//   gate=<file>     checked every 50 ms; one pass over open=, then removed
//   open=<p>;<p>    the files to open
//   image=<path>    process image path (default: this process's executable)
//   event=<id>      event to publish (default 0x11908C)
//   remote=1        the files lie on a network directory
//   no_container=1  the container rule is off for the files
//   nowait=1        a leased file is published at once without a file-access
//                   object (the kernel's own open would wait for its lease)
// Lock order: the probe's mutex only, never held while publishing.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernelhook_probe.h"
#include "orlx_kit.h"
#include "zorq_dispatch.h"
#include "zorq_event.h"
#include "zorq_file_output.h"
#include "zorq_fileat_lease.h"
#include "zorq_log.h"
#include "zorq_module_ops.h"
#include "zorq_object.h"
#include "zorq_scan.h"
#include "zorq_stub_args.h"
#include "zorq_stub_file_object.h"
#include "zorq_stub_record.h"
#include "zorq_stub_verdict.h"

namespace {

// The event calls its destructor through a void * pointer.
void free_file_common(void *p) { ZORQFileCommonFree(static_cast<zorq_file_common_t *>(p)); }

const uint32_t kModuleId = 0x332000;
const uint32_t kPurge = 0x332009;
const uint32_t kTopnBusyProcess = 0x33200A;
const uint32_t kTopnDirPath = 0x33200B;

struct Probe {
  std::string record, gate, image;
  std::vector<std::string> open;
  uint32_t event = 0x11908C;
  bool remote = false, no_container = false, nowait = false;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
};

std::atomic<Probe *> g_probe{nullptr};

void note(const Probe *p, const std::string &line) {
  if (p) zorq_stub_append_line(p->record, line);
}

// objects: the file objects' builder of a pass over the listed files, or
// none to look it up for this file alone.
int publish(Probe *p, const char *path, uint32_t event, const ZorqStubFileObjects *objects = nullptr) {
  if (!path) return -1;
  // Opened through root's links only; a file that cannot be is not published.
  struct stat st;
  NQIOPlugIn *io = nullptr;
  std::string image = p ? p->image : "";
  if (image.empty()) {
    char buf[1024];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n > 0) image.assign(buf, static_cast<size_t>(n));
  }
  bool leased = false;
  if (p && p->nowait) {
    int fd = -1;
    leased = zorq_fileat_open_file_nowait(path, &fd) == -EWOULDBLOCK;
    if (fd >= 0) close(fd);
  }
  int orc = leased    ? (stat(path, &st) == 0 ? 0 : -errno)
            : objects ? objects->open(path, image, &io, &st)
                      : zorq_stub_file_object(path, image, &io, &st);
  if (orc != 0) {
    const std::string why = zorq_fileat_refused(orc)
                                ? std::string("open(") + path + ") refused: " + zorq_fileat_why(orc)
                                : std::string(strerror(-orc));
    note(p, std::string("verdict ") + path + " failed: " + why);
    return -1;
  }
  zorq_file_common_t *rec = ZORQFileCommonAlloc();
  if (!rec) {
    if (io) io->free(io);
    return -1;
  }
  zorq_scan_request *r = rec->request;
  r->profile_type = ZORQ_SCAN_PROFILE_REALTIME;
  r->path = strdup(path);
  r->size = static_cast<uint64_t>(st.st_size);
  // The change time: a writer cannot set it back as it can the modification time.
  r->file_time = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_ctim.tv_nsec);
  r->pid = getpid();
  r->process_image_path = strdup(image.c_str());
  rec->header.ioplugin = io;
  snprintf(r->vm_id, sizeof(r->vm_id), "%s", ZORQ_HOST_VM_ID);
  snprintf(rec->header.uuid, sizeof(rec->header.uuid), "%s", ZORQ_HOST_VM_ID);
  if (p && p->remote) r->access_origin = ZORQ_SCAN_ACCESS_REMOTE;
  if (p && p->no_container) rec->header.flags |= ZORQ_FILE_COMMON_NO_CONTAINER_RULE;

  _zorq_event *e = zorq_event_alloc(0);
  EventDispatchResult *res = EventDispatchResultCreate(ZORQ_DISPATCH_RESULT_TYPE_SCAN);
  if (!e || !res) {
    if (e) zorq_event_release(e);
    EventDispatchResultFree(res);
    ZORQFileCommonFree(rec);
    return -1;
  }
  uint32_t id = event ? event : (p ? p->event : 0x11908C);
  e->dest_id = ZORQ_MODULE_ID_DISPATCHER;
  e->src_id = kModuleId;
  e->event_id = id;
  e->data = rec;
  e->data_size = sizeof(*rec);
  e->data_free = free_file_common;
  e->result = res;
  e->result_size = sizeof(*res);
  e->result_free = EventDispatchResultFree;
  send_zorq_event_sync(e);
  int action = res->action;
  int status = res->data ? static_cast<EventDispatchResultScan *>(res->data)->status : 0;
  char line[80];
  snprintf(line, sizeof(line), " event=0x%x%s action=%d status=%d", id,
           zorq_stub_verdict_scanned(res) ? "" : " not scanned", action, status);
  note(p, std::string("verdict ") + path + line);
  zorq_event_release(e);
  return action;
}

void gate_loop(Probe *p) {
  std::unique_lock<std::mutex> l(p->mu);
  while (!p->stopping) {
    p->cv.wait_for(l, std::chrono::milliseconds(50));
    if (p->stopping || p->gate.empty() || !zorq_stub_gate_present(p->gate)) continue;
    l.unlock();
    {
      ZorqStubRecordSpan span(p->record);
      ZorqStubFileObjects objects;
      for (const auto &path : p->open) publish(p, path.c_str(), 0, &objects);
    }
    zorq_stub_gate_remove(p->gate);
    l.lock();
  }
}

void *kh_init(const char *args) {
  auto *p = new Probe();
  zorq_stub_for_each_arg(args, [&](const std::string &k, const std::string &v) {
    if (k == "record") p->record = v;
    if (k == "gate") p->gate = v;
    if (k == "image") p->image = v;
    if (k == "event") p->event = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 0));
    if (k == "remote") p->remote = v == "1";
    if (k == "no_container") p->no_container = v == "1";
    if (k == "nowait") p->nowait = v == "1";
    if (k == "open") {
      size_t pos = 0;
      while (pos <= v.size()) {
        size_t semi = v.find(';', pos);
        std::string one = v.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
        if (!one.empty()) p->open.push_back(one);
        if (semi == std::string::npos) break;
        pos = semi + 1;
      }
    }
  });
  g_probe.store(p);
  return p;
}

void stop_thread(Probe *p) {
  {
    std::lock_guard<std::mutex> l(p->mu);
    p->stopping = true;
    p->cv.notify_all();
  }
  if (p->thread.joinable()) p->thread.join();
}

void kh_destroy(void *h) {
  auto *p = static_cast<Probe *>(h);
  if (!p) return;
  stop_thread(p);
  Probe *expected = p;
  g_probe.compare_exchange_strong(expected, nullptr);
  delete p;
}

int kh_start(void *h) {
  auto *p = static_cast<Probe *>(h);
  if (!p) return -1;
  if (!p->gate.empty()) p->thread = std::thread(gate_loop, p);
  return 0;
}

int kh_stop(void *h) {
  if (h) stop_thread(static_cast<Probe *>(h));
  return 0;
}

uint32_t kh_id() { return kModuleId; }

// The payload is the path, NUL-terminated within its size. The sender
// names it and the module writes it with the daemon's rights: a new file
// of 0600 renamed into place, never written into what stands at the name.
int write_topn(Probe *p, const _zorq_event *event) {
  const char *path = static_cast<const char *>(event->data);
  int rc = -1;
  if (path && event->data_size > 0 && memchr(path, 0, event->data_size) && path[0]) {
    const char *line =
        event->event_id == kTopnBusyProcess ? "top-N busy processes: none\n" : "top-N directories: none\n";
    rc = zorq_write_output(path, line) == 0 ? 0 : -1;
  }
  char tail[48];
  snprintf(tail, sizeof(tail), " rc=%d", rc);
  char head[32];
  snprintf(head, sizeof(head), "topn 0x%08x ", event->event_id);
  std::string shown = path && event->data_size > 0 && memchr(path, 0, event->data_size) ? path : "-";
  note(p, head + shown + tail);
  return rc;
}

int kh_receive(void *h, _zorq_event *event, void **, size_t *) {
  if (!event) return 0;
  if (event->event_id == kPurge) {
    char line[32];
    snprintf(line, sizeof(line), "purge 0x%08x", kPurge);
    note(static_cast<Probe *>(h), line);
  } else if (event->event_id == kTopnBusyProcess || event->event_id == kTopnDirPath) {
    return write_topn(static_cast<Probe *>(h), event);
  }
  return 0;
}

void kh_crash() {}
void kh_notify_stop(void *h) {
  if (h) stop_thread(static_cast<Probe *>(h));
}

zorq_module_operations g_ops = {kh_init,    kh_destroy, kh_start, kh_stop,       kh_id,
                                kh_receive, kh_id,      kh_crash, kh_notify_stop};

}  // namespace

extern "C" __attribute__((visibility("default"))) zorq_module_operations *get_zorq_operations(void) { return &g_ops; }

extern "C" __attribute__((visibility("default"))) int zorq_kernelhook_probe_publish(const char *path, uint32_t event) {
  return publish(g_probe.load(), path, event);
}
