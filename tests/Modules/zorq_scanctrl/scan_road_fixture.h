// A module with one object, one configuration serving the host VM in every
// slot, and the scan-result events it sends captured; scan requests go in
// through receive_event as the dispatcher hands them on.
#ifndef SCAN_ROAD_FIXTURE_H
#define SCAN_ROAD_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "orlx_kit.h"
#include "orlx_testing.h"
#include "scanctrl.h"
#include "scanctrl_scan.h"
#include "scanctrl_test_util.h"
#include "zorq_dispatch.h"
#include "zorq_scan.h"

// Starts a real scan control module inside the test, feeds it scan requests and collects its
// answers. SetUp writes a pattern file that reacts to the marks below, starts the module and
// installs Capture as the receiver of sent events. A test then calls Configure, builds a request
// with File and Request, and hands it to Send, which returns the direct answer as a Verdict;
// events sent on the side are read through Sent. The list behind Captured is shared with the scan
// threads: Capture adds to it under CaptureMutex, and TearDown frees it without the lock only
// after waiting for running scans to end.
inline std::string Hex(const std::string &s) {
  static const char *d = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that a byte above 0x7F cannot turn into a negative index
  // after the shift. 'P' is 0x50 and gives "50".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Markers the test patterns below react to.
const char kPacpMark[] = "PACP-MARK-corrupt-executable";
const char kCloudMark[] = "CLOUD-MARK-needs-an-answer";
const char kErrorMark[] = "ERROR-MARK-engine-fails-here";
const char kCrcMark[] = "CRC-MARK-member-checksum";
const char kMacroMark[] = "MACRO-MARK-office-macro";
const char kNqxMark[] = "NQX-MARK-predictive";

// A row holds a name, a type, a number, the mark in hex and an option that may be empty, with bars
// between them. Hex output contains neither a bar nor a line break, so no mark can split its row.
inline std::string TestPatterns() {
  return std::string("ORLXPTN 1000100\n") + "EICAR_TEST_FILE|Test_Virus|0|" + Hex(kEicar) + "|noclean\n" +
         "PACP_CORRUPTPE.STD|Packer|0|" + Hex(kPacpMark) + "|\n" + "CLOUD_ONLY|Trojan|0|" + Hex(kCloudMark) +
         "|cloud\n" + "ERROR_SIG|Other|0|" + Hex(kErrorMark) + "|status=-13\n" + "CRC_SIG|Other|0|" + Hex(kCrcMark) +
         "|status=-70\n" + "GenericMac|Other|0|" + Hex(kMacroMark) + "|\n" + "NQX_Predict|Predictive Detection|0|" +
         Hex(kNqxMark) + "|\n";
}

// A ZQAR archive of {name, data, flags} members.
struct Member {
  std::string name, data;
  uint8_t flags = 0;
};
inline std::string Zqar(const std::vector<Member> &members) {
  // The length 6 is needed: without it the constructor stops at the first zero byte and keeps only
  // "ZQAR".
  std::string out("ZQAR\x00\x01", 6);
  for (const Member &m : members) {
    // The name length takes two bytes, high byte first, so 300 (0x012C) is written as 01 2C. Names
    // must stay below 65536 bytes.
    out += static_cast<char>(m.name.size() >> 8);
    out += static_cast<char>(m.name.size() & 0xFF);
    out += m.name;
    out += static_cast<char>(m.flags);
    uint32_t n = static_cast<uint32_t>(m.data.size());
    // The data length takes four bytes, again high byte first: 5000 (0x1388) becomes 00 00 13 88.
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((n >> s) & 0xFF);
    out += m.data;
  }
  return out;
}

// What Send got back. Either action and data are filled, when a result object was attached to the
// event, or result is, when none was. The -1 values show that the module wrote nothing there.
struct Verdict {
  int rc = 0;
  int action = -1;
  EventDispatchResultScan data = {-1, -1, -1};
  zorq_scan_result *result = nullptr;  // 0x47D010 and 0xFFFFC0D: the attached result, owned by the test
};

class ScanRoad : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // The pattern file has to be in place before the module starts and loads its engine.
    WriteFile(cwd_.path + "/mzq$sig.001", TestPatterns());
    scanctrl_args_reset();
    // Runs after the reset and before args_ is read, so a subclass can set args_ here. The stop
    // flag and the file size limit are set afterwards and would overwrite its changes to them.
    ExtraArgs();
    sctrl_is_going_to_stop = 0;
    sctrl_set_max_file_scan_size(0);
    orlx_testing::Reset();
    m_ = static_cast<_sctrl_manager *>(scanctrl_zorq_module_init(args_.c_str()));
    ASSERT_NE(m_, nullptr);
    pthread_mutex_lock(&sctrl_mutex);
    ASSERT_EQ(scanctrl_restart_sctrl(m_), 0);
    pthread_mutex_unlock(&sctrl_mutex);
    Captured().clear();
    zorq_event_set_deliver(Capture);
  }
  void TearDown() override {
    // A scan still running could append to the list while it is being freed, or use the module
    // while it is being destroyed.
    WaitUntil([] { return Inflight() == 0; });
    for (zorq_scan_result *r : Captured()) zorq_event_free_scan_result(r);
    Captured().clear();
    scanctrl_zorq_module_destroy(m_);
    ModuleTest::TearDown();
  }
  virtual void ExtraArgs() {}

  static std::vector<zorq_scan_result *> &Captured() {
    static std::vector<zorq_scan_result *> v;
    return v;
  }
  static std::mutex &CaptureMutex() {
    static std::mutex mu;
    return mu;
  }
  static int Capture(_zorq_event *e, void **, size_t *) {
    if (e->event_id == ZORQ_EVENT_CMD_HANDLER_SCAN_RESULT && e->dest_id == ZORQ_MODULE_ID_CMD_HANDLER &&
        e->src_id == SCTRL_VMSCAN_MODULE_ID && e->flags == 6 && e->data) {
      std::lock_guard<std::mutex> l(CaptureMutex());
      // The copy lets the result outlive the event that carried it. It belongs to the list until
      // TearDown frees it.
      Captured().push_back(zorq_event_duplicate_scan_result(static_cast<zorq_scan_result *>(e->data)));
    }
    return 0;
  }
  // Gives a copy of the list but not of the results: the pointers still belong to Captured, so a
  // test must not free them.
  std::vector<zorq_scan_result *> Sent() {
    WaitUntil([] { return Inflight() == 0; });
    std::lock_guard<std::mutex> l(CaptureMutex());
    return Captured();
  }

  // One configuration in every slot of the host VM; edit changes it first.
  _scanctrl_am_config_info *Configure(const std::function<void(zorq_am_config *)> &edit = nullptr) {
    zorq_am_config *c = zorq_event_new_am_config();
    c->config_id = 7;
    c->scan_mode = 3;
    c->active_action_enable = 0;
    memset(c->action_1st_by_type, 0, sizeof c->action_1st_by_type);  // deny
    memset(c->action_2nd_by_type, 25, sizeof c->action_2nd_by_type);
    c->action_other = 0;
    memset(c->action_orlx_aggressive_level, 25, 4);
    memset(c->action2_orlx_aggressive_level, 25, 4);
    c->overwrite_cdf_act = 255;
    c->overwrite_udf_act = 255;
    // The edit comes after the defaults and before the configuration is added, so its values win
    // and the manager sees them.
    if (edit) edit(c);
    pthread_mutex_lock(&sctrl_mutex);
    _scanctrl_am_config_info *info = scanctrl_am_config_add(m_->m_pconfig_manager, c);
    _scanctrl_vm *vm = scanctrl_am_vm_new();
    strcpy(vm->uuid, ZORQ_HOST_VM_ID);
    // The hourly, manual and scheduled slots all point to the one info that is returned, so a
    // later change made through it applies to every profile.
    for (auto &slot : vm->realtime) slot = info;
    vm->manual = info;
    vm->schedule = info;
    update_vm_config(vm);
    scanctrl_am_vm_add(m_->m_pvm_manager, vm);
    pthread_mutex_unlock(&sctrl_mutex);
    zorq_event_free_am_config(c);
    return info;
  }

  std::string File(const std::string &name, const std::string &content) {
    std::string p = cwd_.path + "/" + name;
    WriteFile(p, content);
    return p;
  }

  // A request for path with a file object over it (when plugin).
  static zorq_scan_request *Request(const std::string &path, int profile = 2, int kind = 1, uint32_t option = 0,
                                    bool plugin = true) {
    zorq_scan_request *q = zorq_event_new_scan_request();
    strcpy(q->vm_id, ZORQ_HOST_VM_ID);
    q->profile_type = static_cast<int16_t>(profile);
    q->event_kind = static_cast<uint16_t>(kind);
    q->option = option;
    q->tag = 0x1234;
    // An empty path leaves both path and ioplugin untouched, which is how a test sends a request
    // without a file.
    if (!path.empty()) q->path = strdup(path.c_str());
    if (plugin && !path.empty()) q->ioplugin = orlx_kit_file(path.c_str());
    return q;
  }

  // Sends the request (passed) as event id; result_type 0 attaches none.
  Verdict Send(zorq_scan_request *q, uint32_t id = ZORQ_EVENT_SCANENGINE_SCAN_FILE, int result_type = 1) {
    _zorq_event *e = zorq_event_alloc(0);
    e->dest_id = SCANCTRL_MODULE_ID;
    e->event_id = id;
    e->data = q;
    e->data_size = q ? sizeof *q : 0;
    // The event owns the request from here on and frees it on release, so the caller must not use
    // q after Send.
    e->data_free = [](void *p) { zorq_event_free_scan_request(static_cast<zorq_scan_request *>(p)); };
    EventDispatchResult *d = result_type ? EventDispatchResultCreate(result_type) : nullptr;
    if (d) {
      // Stays -1 if the module never sets an action, which keeps "not answered" apart from action
      // 0.
      d->action = -1;
      e->result = d;
      e->result_size = sizeof *d;
      e->result_free = EventDispatchResultFree;
    }
    Verdict v;
    v.rc = scanctrl_zorq_module_receive_event(m_, e, nullptr, nullptr);
    if (d) {
      v.action = d->action;
      // Copied out now because the release below frees the result object. Data of another size is
      // ignored and leaves the -1 values.
      if (d->data && d->size == sizeof v.data) memcpy(&v.data, d->data, sizeof v.data);
    } else if (e->result) {
      // The result is moved out of the event first; otherwise the release below would free it
      // under the test.
      v.result = static_cast<zorq_scan_result *>(e->result);
      e->result = nullptr;  // the test frees it
    }
    zorq_event_release(e);
    return v;
  }

  // Scans path as a manual scan on the 0x47D010 road and gives the result.
  zorq_scan_result *Scan(const std::string &path, uint32_t option = 0) {
    // The last argument must be 0, since Send fills result only when it attached no result object
    // itself. The pointer is null if the module attached nothing; otherwise the caller frees it.
    Verdict v = Send(Request(path, 2, 1, option), ZORQ_EVENT_SCANENGINE_SCAN_FILE_RESULT, 0);
    return v.result;
  }

  // Keeps the order of the detections and repeats a name found twice. The result must not be null.
  static std::vector<std::string> Names(const zorq_scan_result *r) {
    std::vector<std::string> out;
    for (const zorq_scan_virus_info *v = r->virus_list; v; v = v->next) out.push_back(v->name);
    return out;
  }
  static bool EngineScanned() {
    for (const std::string &c : orlx_testing::Calls())
      if (c.compare(0, 15, "NQScanResource(") == 0) return true;
    return false;
  }

  _sctrl_manager *m_ = nullptr;
  std::string args_;
};

#endif
