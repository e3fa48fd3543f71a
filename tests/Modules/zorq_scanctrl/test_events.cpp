// The event switch: refusals, the lock groups and the configuration queries.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "module_fixture.h"
#include "scanctrl.h"
#include "scanctrl_test_util.h"
#include "scanctrl_topn.h"
#include "zorq_dispatch.h"
#include "zorq_scan.h"

namespace {

// Each test gets a fresh manager from init and drives it through the receive entry, mostly by Send
// or Lend, which both end in Deliver. Init makes no scan object, so tests that need one call
// FirstObject first, and HostManual then gives the host VM a manual configuration. The helpers
// that touch the manager's tables hold sctrl_mutex and give it up before any event is sent. Some
// state outlives a manager, such as the stop flag and the top-N cache, so SetUp or the tests
// themselves reset it.
class Switch : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    StagePatterns(cwd_.path);
    scanctrl_args_reset();
    // The flag is global and the stop test ends with it at 1; without this reset the next scan
    // request in the same process would be skipped.
    sctrl_is_going_to_stop = 0;
    m_ = static_cast<_sctrl_manager *>(scanctrl_zorq_module_init(""));
    // A fatal failure in SetUp keeps the test body from running, so the bodies use m_ without
    // checking it.
    ASSERT_NE(m_, nullptr);
  }
  void TearDown() override {
    // The manager goes before the base fixture is taken down, the reverse of the order in SetUp.
    scanctrl_zorq_module_destroy(m_);
    ModuleTest::TearDown();
  }
  // The code, and the int result when one came (else INT32_MIN).
  std::pair<int, int32_t> Send(uint32_t id, const void *payload = nullptr, size_t size = 0) {
    _zorq_event *ev = zorq_event_alloc(size);
    ev->event_id = id;
    ev->dest_id = SCANCTRL_MODULE_ID;
    // The payload is copied into the event's own storage, so callers may pass locals; with size 0
    // nothing is written, which is how the tests send an event without a payload.
    if (size) memcpy(ev->data, payload, size);
    auto answer = Deliver(ev);
    // Read before the release, because the result is freed with the event; only whether there was
    // one is kept.
    last_result_ = ev->result != nullptr;
    zorq_event_release(ev);
    return answer;
  }
  // A text the sender keeps, lent as the payload with this size (0: the
  // sender gives none). The code and the int result as above.
  std::pair<int, int32_t> Lend(uint32_t id, const char *text, size_t size = 0) {
    _zorq_event *ev = zorq_event_alloc(0);
    ev->event_id = id;
    ev->dest_id = SCANCTRL_MODULE_ID;
    // The cast only fits the field's type: the text stays the caller's, often a literal, so a
    // handler must not write to it or free it.
    ev->data = const_cast<char *>(text);
    ev->data_size = size;
    auto answer = Deliver(ev);
    EXPECT_EQ(ev->data_size, size) << "the sender's event as it was";
    // The borrowed text is taken back before the release, so the event does not end while it still
    // points into memory the caller owns.
    ev->data = nullptr;
    ev->data_size = 0;
    zorq_event_release(ev);
    return answer;
  }
  // Hands ev to the module: the code, and the int result as above.
  std::pair<int, int32_t> Deliver(_zorq_event *ev) {
    void *out = nullptr;
    size_t out_size = 0;
    int rc = scanctrl_zorq_module_receive_event(m_, ev, &out, &out_size);
    // Stands for "no int came", apart from the values the tests expect, such as 0, -1, -2, 42 and
    // 404; an answer of another size than 4 bytes also leaves it.
    int32_t value = INT32_MIN;
    if (out && out_size == 4) memcpy(&value, out, 4);
    // The answer buffer belongs to the receiver of the answer and is freed here even when its size
    // was not the expected one.
    free(out);
    return {rc, value};
  }
  // Calls the restart directly, because a restart event on a manager without an object makes none,
  // as the first test shows with 0x47D005.
  void FirstObject() {
    pthread_mutex_lock(&sctrl_mutex);
    ASSERT_EQ(scanctrl_restart_sctrl(m_), 0);
    pthread_mutex_unlock(&sctrl_mutex);
  }
  // Adds a configuration with this id and a host VM whose manual slot points to it. The returned
  // pointer is the manager's entry, not the caller's to free. Each call adds another VM, so a test
  // calls it again only after the first VM was deleted.
  _scanctrl_am_config_info *HostManual(int32_t config_id) {
    zorq_am_config *c = zorq_event_new_am_config();
    c->config_id = config_id;
    pthread_mutex_lock(&sctrl_mutex);
    _scanctrl_am_config_info *info = scanctrl_am_config_add(m_->m_pconfig_manager, c);
    _scanctrl_vm *vm = scanctrl_am_vm_new();
    strcpy(vm->uuid, ZORQ_HOST_VM_ID);
    vm->manual = info;
    update_vm_config(vm);
    scanctrl_am_vm_add(m_->m_pvm_manager, vm);
    pthread_mutex_unlock(&sctrl_mutex);
    // c only carried the values into the add call; from here on the tests work with info alone.
    zorq_event_free_am_config(c);
    return info;
  }
  static zorq_vm_profile_query Query(const char *id, int32_t profile) {
    // Zeroing first and copying at most one byte less than the field keeps the id terminated, and
    // a longer id is cut.
    zorq_vm_profile_query q = {};
    strncpy(q.uuid, id, sizeof q.uuid - 1);
    q.profile = profile;
    return q;
  }
  _sctrl_manager *m_ = nullptr;
  // Atomic because the two-restart test calls Send from two threads at once, and both write it.
  std::atomic<bool> last_result_{false};
};

TEST_F(Switch, BeforeTheFirstObjectOnlyConfigurationAndRestartPass) {
  {
    LogCapture log;
    zorq_vm_profile_query q = Query(ZORQ_HOST_VM_ID, 2);
    // Code 3 with INT32_MIN means the event was refused and no answer buffer was filled, unlike
    // code 0 with -2, which is an accepted query that found nothing.
    EXPECT_EQ(Send(0x47D008, &q, sizeof q), std::make_pair(3, INT32_MIN));
    EXPECT_EQ(Send(ZORQ_EVENT_DISPATCHER_VM_CONFIG).first, 3);
    zorq_scan_request req = {};
    EXPECT_EQ(Send(ZORQ_EVENT_DISPATCHER_SCAN_FILE, &req, sizeof req), std::make_pair(3, INT32_MIN));
    EXPECT_FALSE(last_result_);
    EXPECT_EQ(Send(ZORQ_EVENT_SCANENGINE_GET_METRICS).first, 3);
    EXPECT_TRUE(log.Has("SCTRL object has NOT been initialized."));
  }
  EXPECT_EQ(Send(0x47D005), std::make_pair(0, 0));  // no object: the loaded event instead, no object made
  EXPECT_EQ(m_->working_objs, 0);
  // The event sent in place of a restart may still be under way when Send returns, so the test
  // waits for it before going on to the null calls and TearDown.
  EXPECT_TRUE(WaitUntil([] { return Inflight() == 0; }));
  EXPECT_EQ(scanctrl_zorq_module_receive_event(m_, nullptr, nullptr, nullptr), 8);
  // With both pointers null the answer is 3 and not 8, so the manager is checked before the event.
  EXPECT_EQ(scanctrl_zorq_module_receive_event(nullptr, nullptr, nullptr, nullptr), 3);
}

// The three queries report a miss differently: 0x47D008 gives code 0 with -2 as its int, 0x47D00F
// gives code 254, and 0xFFFFC09 gives code 0 and leaves the event without a result. Callers of the
// last one must therefore look at the result, not at the code.
TEST_F(Switch, ConfigurationQueriesByVmAndProfile) {
  FirstObject();
  _scanctrl_am_config_info *info = HostManual(42);
  // Kept to show at the end that the queries gave back whatever references they took on the
  // configuration.
  int32_t before = info->ref;
  zorq_vm_profile_query manual = Query(ZORQ_HOST_VM_ID, 2), bad = Query(ZORQ_HOST_VM_ID, 4), other = Query("vm-x", 2),
                        hour = Query(ZORQ_HOST_VM_ID, 1);
  EXPECT_EQ(Send(0x47D008, &manual, sizeof manual), std::make_pair(0, 42));
  // The query as its table lays it out, packed apart from our record.
  std::string packed = cwd_.Path("query.bin");
  // The format has no padding: 48 bytes of id, filled up with NULs, and a 4-byte int make 52
  // bytes. If the compiler padded or reordered our record, the size check below would fail.
  ASSERT_EQ(system(("python3 -c \"import struct,sys; sys.stdout.buffer.write(struct.pack('=48si', b'" +
                    std::string(ZORQ_HOST_VM_ID) + "', 2))\" > " + packed)
                       .c_str()),
            0);
  std::string bytes = ReadFile(packed);
  ASSERT_EQ(bytes.size(), sizeof(zorq_vm_profile_query));
  EXPECT_EQ(Send(0x47D008, bytes.data(), bytes.size()), std::make_pair(0, 42));
  EXPECT_EQ(Send(0x47D008, &bad, sizeof bad), std::make_pair(0, -2));
  EXPECT_EQ(Send(0x47D008, &other, sizeof other), std::make_pair(0, -2));
  EXPECT_EQ(Send(0x47D008, &hour, sizeof hour), std::make_pair(0, -2));  // no real-time slot filled
  EXPECT_EQ(Send(0x47D008), std::make_pair(0, -2));                      // no payload
  // One byte less cuts into the profile, the last field, so the query counts as absent instead of
  // being read past its end.
  EXPECT_EQ(Send(0x47D008, &manual, sizeof manual - 1), std::make_pair(0, -2));  // short: none
  EXPECT_EQ(Send(0x47D00F, &manual, sizeof manual - 1).first, 254);
  EXPECT_FALSE(last_result_);
  EXPECT_EQ(Send(0xFFFFC09, &manual, sizeof manual - 1).first, 0);
  EXPECT_FALSE(last_result_);
  EXPECT_EQ(Send(0x47D00F, &bad, sizeof bad).first, 254);
  EXPECT_FALSE(last_result_);
  EXPECT_EQ(Send(0x47D00F, &manual, sizeof manual).first, 0);
  EXPECT_TRUE(last_result_);  // a copy, freed with the event
  EXPECT_EQ(Send(0xFFFFC09, &bad, sizeof bad).first, 0);
  EXPECT_FALSE(last_result_);
  EXPECT_EQ(Send(0xFFFFC09, &manual, sizeof manual).first, 0);
  EXPECT_TRUE(last_result_);  // the real-time filter, freed with the event
  EXPECT_EQ(info->ref, before);
  // Refused, failed and answered queries alike must have given the object back, or it could not
  // end after a restart.
  EXPECT_EQ(m_->objs[m_->current_index]->threads, 0u);
}

TEST_F(Switch, VmDeletionUnknownIdsAndShutdown) {
  FirstObject();
  HostManual(1);
  LogCapture log;
  // The size counts the closing NUL: seven letters and one more make 8.
  EXPECT_EQ(Send(ZORQ_EVENT_COMMON_DELETE_VM, "vm-none", 8).first, 0);
  EXPECT_TRUE(log.Has("vm not found vm-none"));
  EXPECT_EQ(Send(0xFFFFC05, "0000-0000-0000", 15).first, 0);
  // The deletion under 0xFFFFC05 took the only VM, the one HostManual added; the failed deletion
  // before it removed nothing.
  EXPECT_EQ(g_list_length(m_->m_pvm_manager->m_vmlist), 0u);
  EXPECT_EQ(Send(0x47D0FF).first, 0);  // not listed: taken, released, 0
  EXPECT_EQ(m_->objs[m_->current_index]->threads, 0u);
  pthread_mutex_lock(&sctrl_mutex);
  m_->shutdown = 1;
  pthread_mutex_unlock(&sctrl_mutex);
  // The same id was taken a moment ago, so this 3 comes from the manager's shutdown mark and not
  // from the id.
  EXPECT_EQ(Send(0x47D0FF).first, 3);
  EXPECT_TRUE(log.Has("Receiving shutdown. SCTRL object might be destroyed."));
}

// Senders may pass a text pointer without its size: the handlers read it to
// its NUL within its field, as they read a sized one.
TEST_F(Switch, PointerPayloadsWithoutASizeReadToTheirNul) {
  FirstObject();
  HostManual(1);
  LogCapture log;
  EXPECT_EQ(Lend(ZORQ_EVENT_COMMON_DELETE_VM, ZORQ_HOST_VM_ID).first, 0);
  EXPECT_TRUE(log.Has("vm found, and delete 0000-0000-0000"));
  EXPECT_FALSE(log.Has("vm not found"));
  EXPECT_EQ(g_list_length(m_->m_pvm_manager->m_vmlist), 0u);
  // A name to look up, not a missing payload (-1): no such entry.
  EXPECT_EQ(Lend(ZORQ_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, "q-0001"), std::make_pair(0, 404));
  EXPECT_EQ(Lend(ZORQ_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE, "/quarantine/q-0001"), std::make_pair(0, 404));
  // The cache is shared by the whole process; entries left from elsewhere could push "/n" out of
  // first place.
  topNScannedFiles.FlushCache();
  ZORQTopNScannedFilesValue v;
  v.name = "/n";
  topNScannedFiles.AddCacheNode("/n", v, nullptr, nullptr, 1);
  const std::string out = cwd_.Path("topn0.txt");
  EXPECT_EQ(Lend(0x47D00E, out.c_str()).first, 0);
  EXPECT_NE(ReadFile(out).find("Top 10 Scanned File [1]:\n Name                 = /n\n"), std::string::npos);
  topNScannedFiles.FlushCache();
  // A sized VM id still counts only its given bytes.
  HostManual(2);
  // Four bytes of the id give "0000", which names no VM, so the second host VM stays. Reading on
  // to the NUL would have found and deleted it.
  EXPECT_EQ(Lend(ZORQ_EVENT_COMMON_DELETE_VM, ZORQ_HOST_VM_ID, 4).first, 0);
  EXPECT_TRUE(log.Has("vm not found 0000"));
  EXPECT_EQ(g_list_length(m_->m_pvm_manager->m_vmlist), 1u);
}

TEST_F(Switch, NotifyStopAnswersZeroAndScansAreSkippedFromThenOn) {
  FirstObject();
  EXPECT_EQ(scanctrl_zorq_module_notify_stop(m_), 0);
  EXPECT_EQ(sctrl_is_going_to_stop.load(), 1);
  LogCapture log;
  zorq_scan_request req = {};
  // The code is 0 although nothing was scanned; a sender can tell the skipped scan only by the
  // missing result.
  EXPECT_EQ(Send(ZORQ_EVENT_SCANENGINE_SCAN_FILE_RESULT, &req, sizeof req).first, 0);
  EXPECT_FALSE(last_result_);
  EXPECT_TRUE(log.Has("Skip scanning sctrl_is_going_to_stop=1, target="));
  // Cleared so that the check below proves the operations table sets the flag itself, not that it
  // was still set from the first call.
  sctrl_is_going_to_stop = 0;
  scanctrl_operations()->notify_stop(m_);  // the module manager's way in
  EXPECT_EQ(sctrl_is_going_to_stop.load(), 1);
}

// A scan request's last line gives the references left on its object once
// it gave its own back; other events of the object group have no such line.
TEST_F(Switch, ScanRequestsLogTheObjectsReferencesLeft) {
  FirstObject();
  // The skipped requests still take and give back their object, which is all the logged count
  // depends on, so no real scan is needed.
  sctrl_is_going_to_stop = 1;  // answered without scanning
  const struct {
    uint32_t id;
    bool other_holder;
    const char *line;  // none: no such line at all
  } cases[] = {
      {ZORQ_EVENT_SCANENGINE_SCAN_FILE_RESULT, false, "[SCAN]<<Receive Event: ZORQ_EVENT_SCANENGINE_SCAN_SYNC (0)"},
      {ZORQ_EVENT_DISPATCHER_SCAN_FILE, true, "[SCAN]<<Receive Event: ZORQ_EVENT_SCANENGINE_SCAN_SYNC (1)"},
      {ZORQ_EVENT_SCANENGINE_GET_PATTERNS_VER, true, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id);
    _sctrl_obj *held = nullptr;
    if (c.other_holder) {
      pthread_mutex_lock(&sctrl_mutex);
      // This extra reference is what turns the logged count from 0 into 1; it is taken under the
      // lock and given back at the end of the round.
      held = sctrl_obj_take_locked(m_);
      pthread_mutex_unlock(&sctrl_mutex);
    }
    // A new capture for each round, as the check for exactly one line would otherwise also see the
    // lines of earlier rounds.
    LogCapture log;
    zorq_scan_request req = {};
    EXPECT_EQ(Send(c.id, &req, c.line ? sizeof req : 0).first, 0);
    if (c.line)
      EXPECT_EQ(log.Count(c.line), 1u);
    else
      EXPECT_FALSE(log.Has("ZORQ_EVENT_SCANENGINE_SCAN_SYNC"));
    sctrl_obj_release(held);
  }
  sctrl_is_going_to_stop = 0;
}

// The event code stays 0 in each case and the outcome is in the int: 404 for an entry that does
// not exist, -1 for a missing payload. The restore names the entry, while the delete gives a path.
TEST_F(Switch, QuarantineRestoreAndDeleteAnswerInTheirResult) {
  FirstObject();
  const struct {
    uint32_t id;
    const char *payload;
    int32_t answer;
  } cases[] = {{ZORQ_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, "q-0001", 404},
               {ZORQ_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, nullptr, -1},
               {ZORQ_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE, "/quarantine/q-0001", 404},
               {ZORQ_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE, nullptr, -1}};
  for (const auto &c : cases)
    EXPECT_EQ(Send(c.id, c.payload, c.payload ? strlen(c.payload) + 1 : 0), std::make_pair(0, c.answer))
        << std::hex << c.id << " " << (c.payload ? c.payload : "(none)");
}

TEST_F(Switch, RestartEventsRetireTheCurrentObject) {
  FirstObject();
  _sctrl_obj *first = m_->objs[m_->current_index];
  EXPECT_EQ(Send(0x47D005), std::make_pair(0, 0));
  // The old pointer is only compared, not followed, because the retired object may already be
  // gone.
  EXPECT_NE(m_->objs[m_->current_index], first);
  EXPECT_EQ(m_->working_objs, 1);  // the retired one was unused and ended at once
}

// The restarts two pattern updates queue, arriving on two event threads
// while a scan holds the first object: with two slots the second finds the
// table full.
TEST_F(Switch, TwoRestartsWhileAScanHoldsAnObject) {
  scanctrl_zorq_module_destroy(m_);
  // Replaces the manager from SetUp; m_ must point to the new one, since TearDown destroys
  // whatever it holds.
  m_ = static_cast<_sctrl_manager *>(scanctrl_zorq_module_init("max_objs=2"));
  ASSERT_NE(m_, nullptr);
  FirstObject();
  pthread_mutex_lock(&sctrl_mutex);
  // The reference stands in for a running scan: the object can be retired but keeps its slot. One
  // restart fills the second slot and retires this object, then the other finds both slots taken.
  _sctrl_obj *scanning = sctrl_obj_take_locked(m_);
  pthread_mutex_unlock(&sctrl_mutex);
  ASSERT_NE(scanning, nullptr);
  std::pair<int, int32_t> a, b;
  std::thread t1([&] { a = Send(ZORQ_EVENT_SCANENGINE_RESTART); });
  std::thread t2([&] { b = Send(ZORQ_EVENT_SCANENGINE_RESTART); });
  t1.join();
  t2.join();
  std::vector<int32_t> answers = {a.second, b.second};
  // Either thread may come first, so the answers are sorted; 0 leads because the table-full code
  // is greater.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<int32_t>{0, SCTRL_RESTART_TABLE_FULL}));
  // Safe to read only because the reference is still held; the release below must come after it.
  EXPECT_EQ(scanning->shutdown, 1);
  sctrl_obj_release(scanning);
}

TEST_F(Switch, TopNDumpWritesOneBlockPerFile) {
  FirstObject();
  topNScannedFiles.FlushCache();
  // Adding a name again raises its count, giving /c 3, /b 2 and /a 1. The dump ranks by count, so
  // /c is block 1, /a is block 3 and there is no block 4.
  for (const char *name : {"/a", "/b", "/b", "/c", "/c", "/c"}) {
    ZORQTopNScannedFilesValue v;
    v.name = name;
    v.size = 5;
    topNScannedFiles.AddCacheNode(name, v, nullptr, nullptr, 7);
  }
  std::string out = cwd_.Path("topn.txt");
  EXPECT_EQ(Send(0x47D00E, out.c_str(), out.size() + 1).first, 0);
  std::string text = ReadFile(out);
  EXPECT_NE(text.find("Top 10 Scanned File [1]:\n Name                 = /c\n Count                = 3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Top 10 Scanned File [3]:\n Name                 = /a\n"), std::string::npos);
  EXPECT_EQ(text.find("[4]"), std::string::npos);
  topNScannedFiles.FlushCache();
}

TEST_F(Switch, CloneGivesTheSenderAHandleOfTheHoursEngine) {
  FirstObject();
  _scanctrl_am_config_info *info = HostManual(3);
  pthread_mutex_lock(&sctrl_mutex);
  _scanctrl_vm *vm = scanctrl_am_vm_find(m_->m_pvm_manager, ZORQ_HOST_VM_ID, true);
  // Every slot is filled so that the test passes at whatever hour it runs.
  for (auto &slot : vm->realtime) {
    slot = info;
    am_config_info_ref_inc(info);  // each slot holds one, released with the VM
  }
  pthread_mutex_unlock(&sctrl_mutex);
  for (size_t size : {sizeof ZORQ_HOST_VM_ID, size_t{0}}) {  // 0: the sender gives no size
    NQHANDLE cell = 0;
    _zorq_event *ev = zorq_event_alloc(0);
    ev->event_id = 0x47D014;
    ev->data = const_cast<char *>(ZORQ_HOST_VM_ID);
    ev->data_size = size;
    // The module writes the handle into this local through the result pointer, so the event must
    // not keep the pointer beyond the call.
    ev->result = &cell;
    ev->result_size = sizeof cell;
    EXPECT_EQ(scanctrl_zorq_module_receive_event(m_, ev, nullptr, nullptr), 0) << size;
    EXPECT_EQ(ev->data, nullptr);  // borrowed, not freed
    // The cell is on the stack and must be off the event before the release, which frees a result
    // along with the event.
    ev->result = nullptr;
    zorq_event_release(ev);
    ASSERT_NE(cell, 0u) << size;
    EXPECT_GE(NQGetActiveScanFlag(cell), 0);
    // The handle is the sender's own, so each round must quit the one it got.
    NQQuit(cell);
  }
}

TEST_F(Switch, MetricsFillScanControlsPartOfTheBlock) {
  FirstObject();
  ZORQTopNScannedFilesValue v;
  v.name = "/m";
  topNScannedFiles.AddCacheNode("/m", v, nullptr, nullptr, 1);
  EventDispatchResult *r = EventDispatchResultCreate(ZORQ_DISPATCH_RESULT_TYPE_METRICS);
  ASSERT_NE(r, nullptr);
  _zorq_event *ev = zorq_event_alloc(0);
  ev->event_id = ZORQ_EVENT_SCANENGINE_GET_METRICS;
  ev->result = r;
  EXPECT_EQ(scanctrl_zorq_module_receive_event(m_, ev, nullptr, nullptr), 0);
  auto *b = static_cast<unsigned char *>(r->data);
  // The offsets here and below are positions inside the block's data, so a change to the block's
  // layout has to be made here as well.
  EXPECT_EQ(b[16800], 1);  // telemetry on, as init started it
  const char *json = zorq_metrics_text(b, 16760);
  ASSERT_NE(json, nullptr);
  WriteFile(cwd_.Path("topn.json"), json);
  // An outside parser judges the text: it exits with a status other than 0 when the JSON is
  // malformed, for example by a missing quote around a file name.
  EXPECT_EQ(system(("python3 -m json.tool " + cwd_.Path("topn.json") + " > /dev/null").c_str()), 0);
  EXPECT_NE(std::string(json).find("\"/m\""), std::string::npos);
  EXPECT_NE(zorq_metrics_text(b, 16808), nullptr);
  EXPECT_NE(zorq_metrics_text(b, 16816), nullptr);
  // The block belongs to the test, so it is taken off the event first and freed once, by its own
  // function.
  ev->result = nullptr;
  zorq_event_release(ev);
  EventDispatchResultFree(r);
  _zorq_event *bad = zorq_event_alloc(0);
  bad->event_id = ZORQ_EVENT_SCANENGINE_GET_METRICS;
  // Without a block to fill, the event fails with 15 rather than making a block of its own.
  EXPECT_EQ(scanctrl_zorq_module_receive_event(m_, bad, nullptr, nullptr), 15);
  zorq_event_release(bad);
  topNScannedFiles.FlushCache();
}

TEST_F(Switch, TopNDumpNeverFollowsALink) {
  FirstObject();
  std::string target = cwd_.Path("victim"), link = cwd_.Path("link");
  WriteFile(target, "keep");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // The code is 0 even though the link is not followed, so only the target's unchanged content
  // shows that nothing was written through it.
  EXPECT_EQ(Send(0x47D00E, link.c_str(), link.size() + 1).first, 0);
  EXPECT_EQ(ReadFile(target), "keep");
}

}  // namespace
