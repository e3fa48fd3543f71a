// Scan control beside the command-handler stand-in, as the module manager
// loads them: the configuration the stand-in publishes makes the first
// object, and the stand-in records what reaches the command handler.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "module_fixture.h"
#include "scanctrl_test_util.h"
#include "zorq_scan.h"
#include "zorq_scanctrl_records.h"

namespace {

// Events free their data through a function that takes void *, so these two wrap the typed ones.
void free_scan_result(void *p) { zorq_event_free_scan_result(static_cast<zorq_scan_result *>(p)); }
void free_xelo_connection(void *p) { zorq_event_free_xelo_connection(static_cast<zorq_xelo_connection *>(p)); }

constexpr uint32_t kCmd = 0x132000, kRtHook = 0x319000;

class WithCommandProbe : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // Must happen before the modules start, since scan control builds its engine from this file.
    StagePatterns(cwd_.path);
    source_.Add("CORE", kDispatcher, "libzorq_dispatcher.so");
    // The config_id given here is the 9 that the queries below expect.
    source_.Add("CORE", kCmd, "libzorq_cmd_probe.so",
                "record=" + probe_ + ",config_id=9,restore_gate=" + gate_);
    source_.Add("CORE", kRtHook, "libzorq_rthook_probe.so", "record=" + hook_);
    source_.Add("CORE", ZORQ_MODULE_ID_SCANCTRL, "libzorq_scanctrl.so");
    ModuleMgr *mm = ModuleMgr::GetInstance();
    ASSERT_TRUE(mm->Init());
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
  }
  void TearDown() override {
    ModuleMgr::GetInstance()->StopAllModules();
    ModuleTest::TearDown();
  }
  // The record's lines that start with what.
  std::vector<std::string> Lines(const std::string &what) const {
    std::vector<std::string> out;
    // Reads the file anew on each call, so a test can poll for a line that arrives later.
    std::istringstream in(ReadFile(probe_));
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, what.size(), what) == 0) out.push_back(line);
    return out;
  }
  int32_t QueryHost(int32_t profile) {
    zorq_vm_profile_query q = {};
    strcpy(q.uuid, "0000-0000-0000");
    q.profile = profile;
    zorq_event_result r = {nullptr, 0, nullptr};
    zorq_send_lent_payload(ZORQ_MODULE_ID_SCANCTRL, kCmd, ZORQ_EVENT_SCANENGINE_QUERY_VM_CONFIG, 0, &q, sizeof q, &r);
    // Remains INT32_MIN if there is no answer or one that is not four bytes long, which no real
    // configuration id in these tests can be mistaken for.
    int32_t v = INT32_MIN;
    if (r.data && r.size == 4) memcpy(&v, r.data, 4);
    // The answer belongs to the caller and is released with the function that came with it, after
    // the value was copied.
    if (r.data) r.free(r.data);
    return v;
  }
  // These can be built from cwd_ because the base class, which holds it, is constructed first.
  std::string probe_ = cwd_.Path("probe.rec"), hook_ = cwd_.Path("hook.rec"), gate_ = cwd_.Path("gate");
};

TEST_F(WithCommandProbe, RepublishedConfigurationMakesTheFirstObject) {
  EXPECT_EQ(QueryHost(2), INT32_MIN);  // no object yet: refused
  ASSERT_EQ(zorq_send_no_payload(kCmd, 0, ZORQ_EVENT_CMD_HANDLER_RELOAD_CONFIG, 0, true), 0);
  EXPECT_EQ(QueryHost(2), 9);
  EXPECT_EQ(QueryHost(1), 9);  // every real-time hour names it
  EXPECT_EQ(QueryHost(3), 9);
  std::string hook = ReadFile(hook_);
  size_t first = hook.find("receive 0x00319000 0x00319003\n");
  EXPECT_NE(first, std::string::npos) << hook;
  // The search starts at the end of the first purge line, so a hit could only be a second one.
  EXPECT_EQ(hook.find("0x00319003\n", hook.find('\n', first)), std::string::npos) << "one purge: " << hook;
}

TEST_F(WithCommandProbe, RecordsScanResultsNoticesAndRestores) {
  ASSERT_EQ(zorq_send_no_payload(kCmd, 0, ZORQ_EVENT_CMD_HANDLER_RELOAD_CONFIG, 0, true), 0);

  zorq_scan_result *r = zorq_event_new_scan_result();
  strcpy(r->vm_id, "0000-0000-0000");
  // The strings are heap copies because the function that frees the result frees them with it.
  r->path = strdup("/data/eicar.com");
  r->scan_status = 1;
  r->quarantine_id = strdup("q-0001");
  r->quarantine_size = 4096;
  r->engine_type = 0x48000228;
  strcpy(r->engine_version, "1.500.1006");
  strcpy(r->pattern_version, "12.345.00");
  r->file_sha1 = strdup("3395856CE81F2B7382DEE72602F798B642F14140");
  r->file_sha256 = strdup("275A021BBFB6489E54D471899F7DB9D1663FC695EC2FE2A2C4538AABF651FD0F");
  const struct {
    const char *name;
    int32_t type;
    uint8_t a1, a2;
    int32_t r1, r2;
  } detections[] = {{"EICAR_TEST_FILE", 1, 2, 0, 0, 0}, {"TROJ_OTHER", 2, 3, 2, -1, 0}};
  for (const auto &d : detections) {
    // calloc leaves next null, which ends the list if no further detection follows.
    auto *v = static_cast<zorq_scan_virus_info *>(calloc(1, sizeof(zorq_scan_virus_info)));
    strcpy(v->name, d.name);
    v->detect_type = d.type;
    v->action_1st = d.a1;
    v->action_2nd = d.a2;
    v->result_1st = d.r1;
    v->result_2nd = d.r2;
    (r->virus_last ? r->virus_last->next : r->virus_list) = v;
    // The new entry is linked behind the old last one, or at the head of an empty list, before
    // virus_last moves on. The other way round the old entry would lose its successor.
    r->virus_last = v;
    ++r->n_virus_info;
  }
  // The send takes over r and frees it through free_scan_result, so r must not be used afterwards.
  zorq_send_owned_payload(kCmd, ZORQ_MODULE_ID_SCANCTRL, 0x132006, 0, r, sizeof *r,
                          free_scan_result, true);
  // A detection reads name:type:first/second action:first/second result, so TROJ_OTHER:2:3/2:-1/0
  // is action 3 failed with -1 and action 2 done. file_md5 was never set and shows as (null).
  EXPECT_EQ(Lines("scan_result"), std::vector<std::string>{"scan_result vm=0000-0000-0000 path=/data/eicar.com status=1 "
                                                            "detections=[EICAR_TEST_FILE:1:2/0:0/0;TROJ_OTHER:2:3/2:-1/0] "
                                                            "quarantine=q-0001:4096:0 "
                                                            "engine=0x48000228:1.500.1006:12.345.00 "
                                                            "file_md5=(null) "
                                                            "file_sha1=3395856CE81F2B7382DEE72602F798B642F14140 "
                                                            "file_sha256=275A021BBFB6489E54D471899F7DB9D1663FC695EC2FE2A2"
                                                            "C4538AABF651FD0F"});

  // The quarantine-full notice as its table lays it out, packed apart from
  // any record of ours.
  std::string bin = cwd_.Path("qtn_full.bin");
  // '=' switches off automatic alignment, so 4x spells out the gap: 48 bytes of name, 4 of number
  // and 4 of padding put the three 8-byte values at offsets 56, 64 and 72, 80 bytes in all.
  ASSERT_EQ(system(("python3 -c \"import struct,sys; sys.stdout.buffer.write(struct.pack('=48si4xQQQ', "
                    "b'0000-0000-0000', 0, 1020, 1, 4097))\" > " + bin)
                       .c_str()),
            0);
  std::string bytes = ReadFile(bin);
  ASSERT_EQ(bytes.size(), 80u);
  // Comes from malloc because the event releases it with plain free.
  void *notice = malloc(bytes.size());
  memcpy(notice, bytes.data(), bytes.size());
  zorq_send_owned_payload(kCmd, ZORQ_MODULE_ID_SCANCTRL, 0x13200A, 0, notice, bytes.size(), free, true);
  EXPECT_EQ(Lines("qtn_full"),
            std::vector<std::string>{"qtn_full vm=0000-0000-0000 is_vm=0 used_kb=1020 limit_mb=1 file_size=4097"});

  // The cloud client never releases its notice: the command handler takes
  // its reference over (ASan sees a leak or a second free).
  for (int connected : {1, 0}) {
    auto *c = static_cast<zorq_xelo_connection *>(calloc(1, sizeof(zorq_xelo_connection)));
    c->connected = connected;
    c->url = strdup("https://cloud.example:443");
    // A successful connection has no message, which the record must show as (null).
    c->message = connected ? nullptr : strdup("timed out");
    _zorq_event *ev = zorq_event_alloc(0);
    ev->dest_id = kCmd;
    ev->src_id = ZORQ_MODULE_ID_SCANCTRL;
    ev->event_id = 0x13200C;
    ev->data = c;
    ev->data_size = sizeof *c;
    ev->data_free = free_xelo_connection;
    send_zorq_event_sync(ev);
  }
  EXPECT_EQ(Lines("xelo_connection"),
            (std::vector<std::string>{"xelo_connection connected=1 url=https://cloud.example:443 text=(null)",
                                      "xelo_connection connected=0 url=https://cloud.example:443 text=timed out"}));

  EXPECT_TRUE(Lines("restore").empty());
  // The file's existence is the signal, so it may be empty. The check before it shows that no
  // restore was asked for earlier.
  WriteFile(gate_, "");
  ASSERT_TRUE(WaitUntil([&] { return !Lines("restore").empty(); }));
  std::string line = Lines("restore")[0];
  EXPECT_EQ(line.compare(0, 18, "restore q-0001 rc="), 0) << line;
  // The 18 characters before are the fixed prefix. Any return code will do except INT32_MIN, which
  // means that nobody answered.
  EXPECT_NE(line.substr(18), std::to_string(INT32_MIN)) << "scan control answered";
}

}  // namespace
