// Agent notices and forwarded events through the module, as the python
// listener reads them off the event sockets.
#include <algorithm>
#include <functional>

#include "evt_fixture.h"
#include "zorq_cleanup.h"
#include "zorq_quarantine_records.h"
#include "zorq_vmscan_records.h"

namespace {

// Sends events to the command module and compares the notices that come out on the agent's event
// sockets. State builds a zeroed scan state that the rows then adjust, Send passes it in as a lent
// payload, and WaitWire collects what the listener read. StartPy has to run before the first
// notice is expected. Most tests end with a marker event named "end", so that an unwanted notice
// ahead of it shows up. Two fake modules stand where forwarded events go and record what reaches
// them.
zorq_scan_state State(int profile_type, int scan_type, int reason = 0) {
  zorq_scan_state s;
  memset(&s, 0, sizeof(s));
  snprintf(s.vm_id, sizeof(s.vm_id), "vm-3");
  s.profile_type = profile_type;
  s.scan_type = scan_type;
  s.reason = reason;
  // Five different counts make a swap visible: the completed notice ends in 3|2|4|5, with count3
  // ahead of count2.
  s.count1 = 1;
  s.count2 = 2;
  s.count3 = 3;
  s.count4 = 4;
  s.count5 = 5;
  return s;
}

class Notice : public EvtHandler {
 protected:
  void SetUp() override {
    // The fakes register before the base setup runs, so they are in place when the module under
    // test comes up.
    ASSERT_TRUE(ac_.Register());
    ASSERT_TRUE(im_.Register());
    EvtHandler::SetUp();
  }
  // The payload stays the caller's, which is why the rows can pass objects on the stack. The cast
  // is needed because the call takes a pointer to non-const data.
  int Send(uint32_t id, const void *payload, size_t size) {
    return zorq_send_lent_payload(0x132000, 0x232000, id, 0, const_cast<void *>(payload), size);
  }
  FakeModule ac_{0x525800}, im_{0x596000};
};

TEST_F(Notice, EveryHandlerAsTheAgentSeesIt) {
  StartPy();
  // A row without a socket expects no event. A row without a send describes a further event of the
  // send above it and keeps that row's label, as one lambda sends four integrity events of types
  // 18 to 21.
  struct Row {
    const char *what;
    std::function<void()> send;
    const char *socket;
    long type;
    const char *vm;  // nullptr: global
    std::string body;
  };
  zorq_scan_state s;
  zorq_qtn_full_t q;
  memset(&q, 0, sizeof(q));
  snprintf(q.vm_id, sizeof(q.vm_id), "vm-q");
  // The notice gives the used space in MiB, so 2048 KiB appears as 2, while the limit of 100 and
  // the file size of 5000 go out unchanged.
  q.used_kib = 2048;
  q.limit_mib = 100;
  q.file_size = 5000;
  // The NUL in front and the byte 0xff show that pass-through bodies travel by length and not as
  // text.
  const char pass[] = {'\x00', 'p', '\xff'};
  // The lambdas share s and q by reference and run in order. The appliance row therefore has to
  // come before the vm row, which sets q.is_vm and leaves it set. Scan type 2 gives codes in the
  // 9000s and type 3 in the 9200s, except that a completed integrity scan sends an event of type 4
  // with an empty body.
  std::vector<Row> rows = {
      {"started", [&] { s = State(3, 2); Send(0x132001, &s, sizeof(s)); }, "am", 1, "vm-3", "9001|2|0"},
      {"paused integrity incremental", [&] { s = State(5, 3); Send(0x132002, &s, sizeof(s)); }, "am", 1, "vm-3",
       "9204|1|vm scan paused"},
      {"resumed", [&] { s = State(4, 3); Send(0x132003, &s, sizeof(s)); }, "am", 1, "vm-3", "9205|0|vm scan resumed"},
      {"completed manual", [&] { s = State(2, 2); Send(0x132004, &s, sizeof(s)); }, "am", 1, "vm-3",
       "9002|1|1|3|2|4|5"},
      {"completed integrity", [&] { s = State(4, 3); Send(0x132004, &s, sizeof(s)); }, "am", 4, "vm-3", ""},
      {"cancelled", [&] { s = State(2, 2, 1); Send(0x132004, &s, sizeof(s)); }, "am", 1, "vm-3", "9006|1|1|3|2|4"},
      {"cancel failed", [&] { s = State(2, 2, 1); s.rc = -3; s.task_alive = 1; Send(0x132004, &s, sizeof(s)); },
       "am", 1, "vm-3", "9007|1|cancelling vm scan failed(rc=-3,task_alive=1)"},
      {"start failed", [&] { s = State(3, 2, 2); s.rc = 9; Send(0x132004, &s, sizeof(s)); }, "am", 1, "vm-3",
       "9008|2|1|starting vm scan failed(rc=9,task_alive=0)"},
      {"terminated", [&] { s = State(2, 2, 5); s.rc = 1; Send(0x132004, &s, sizeof(s)); }, "am", 1, "vm-3",
       "9003|1|1|3|2|4|vm scan terminated(reason=5,rc=1,task_alive=0)"},
      {"stalled", [&] { s = State(2, 3); Send(0x132005, &s, sizeof(s)); }, "am", 1, "vm-3", "9209|0|vm scan stalled"},
      {"too deep", [&] { s = State(2, 2); s.directory = "/d/e"; Send(0x132009, &s, sizeof(s)); }, "am", 1, "vm-3",
       "9019|1|/d/e|A directory was not scanned because the directory depth exceeded the maximum directory depth "
       "limit."},
      {"too deep without a directory", [&] { s = State(2, 2); Send(0x132009, &s, sizeof(s)); }, "am", 1, "vm-3",
       "9019|1||A directory was not scanned because the directory depth exceeded the maximum directory depth "
       "limit."},
      {"ignored scan type", [&] { s = State(2, 4); Send(0x132001, &s, sizeof(s)); }, nullptr, 0, nullptr, ""},
      {"appliance quarantine", [&] { Send(0x13200A, &q, sizeof(q)); }, "am", 1, "vm-q",
       "9011|2|100|5000|appliance quarantine limit"},
      {"vm quarantine", [&] { q.is_vm = 1; Send(0x13200A, &q, sizeof(q)); }, "am", 1, "vm-q",
       "9010|2|100|5000|vm quarantine limit"},
      {"health ok",
       [&] {
         // State 1 gives code 9303, while state 3 in the next row gives 9302.
         zorq_hc_cat_common h = {1, const_cast<char *>("fine")};
         Send(0x13200B, &h, sizeof(h));
       },
       "am", 1, nullptr, "9303|fine"},
      {"health bad without text",
       [&] {
         // A null text becomes an empty field after the separator.
         zorq_hc_cat_common h = {3, nullptr};
         Send(0x13200B, &h, sizeof(h));
       },
       "am", 1, nullptr, "9302|"},
      {"application control", [&] { Send(0x13200F, pass, 3); }, "ac", 7, "0", std::string(pass, 3)},
      {"real-time integrity", [&] { Send(0x132011, pass, 3); }, "am", 15, "0", std::string(pass, 3)},
      {"integrity events", [&] { for (uint32_t id = 0x132014; id <= 0x132017; ++id) Send(id, pass, 2); }, "am", 18,
       "0", std::string(pass, 2)},
      {nullptr, nullptr, "am", 19, "0", std::string(pass, 2)},
      {nullptr, nullptr, "am", 20, "0", std::string(pass, 2)},
      {nullptr, nullptr, "am", 21, "0", std::string(pass, 2)},
      {"inventory 12",
       [&] {
         // The three numbers leave in another order than they are stored: 7, 8, 9 becomes 8|7|9.
         zorq_ac_inv_report_t r = {12, {}, 7, 8, 9};
         Send(0x132010, &r, sizeof(r));
       },
       "am", 12, nullptr, "8|7|9"},
      {"inventory 5",
       [&] {
         // The same numbers under type 5 are not sent; the event type alone carries the report.
         zorq_ac_inv_report_t r = {5, {}, 7, 8, 9};
         Send(0x132010, &r, sizeof(r));
       },
       "am", 5, nullptr, ""},
      {"pass-through without payload", [&] { Send(0x132011, nullptr, 0); }, "am", 15, "0", ""},
      {"pass-through without payload but a size", [&] { Send(0x132011, nullptr, 4); }, nullptr, 0, nullptr, ""},
      {"short scan state", [&] { s = State(2, 2); Send(0x132004, &s, 100); }, nullptr, 0, nullptr, ""},
      {"short inventory", [&] { zorq_ac_inv_report_t r = {12, {}, 7, 8, 9}; Send(0x132010, &r, 24); }, nullptr, 0,
       nullptr, ""},
  };
  size_t expected = 0;
  for (Row &r : rows) {
    if (r.send) r.send();
    if (r.socket) ++expected;
  }
  // Sent last, this event must also come out last. A notice from a row that expects none would
  // take up one of the awaited places and push the marker out of the result.
  ZdAm_VmId vm = "marker";
  ASSERT_GT(zdam_agentEvent(&vm, "end", "am"), 0);
  std::vector<WireEvent> w = WaitWire(expected + 1);
  ASSERT_EQ(w.size(), expected + 1);
  // The events arrive over two sockets, so their arrival order is not their sending order; the
  // sequence number restores it.
  std::sort(w.begin(), w.end(), [](const WireEvent &a, const WireEvent &b) { return a.seq < b.seq; });
  EXPECT_EQ(w.back().body, "end");
  size_t i = 0;
  const char *what = "";
  for (Row &r : rows) {
    if (r.what) what = r.what;
    if (!r.socket) continue;
    SCOPED_TRACE(what);
    // An ASSERT, because the next line indexes the vector.
    ASSERT_LT(i, w.size());
    const WireEvent &e = w[i++];
    EXPECT_EQ(e.socket, r.socket);
    EXPECT_EQ(e.type, r.type);
    // The VM field is 48 bytes filled up with NULs. A global event leaves it all zero and sets the
    // top flag bit instead, whereas the VM "0" of the pass-through events is a name and sets no
    // flag.
    std::string want_vm(48, '\0');
    if (r.vm) memcpy(&want_vm[0], r.vm, strlen(r.vm));
    EXPECT_EQ(e.vm, want_vm);
    EXPECT_EQ(e.flags, r.vm ? 0 : 0x80000000L);
    EXPECT_EQ(e.body, r.body);
  }
  // Nothing went on to the other modules.
  EXPECT_TRUE(ac_.Events().empty());
  EXPECT_TRUE(im_.Events().empty());
}

TEST_F(Notice, CloudServerNoticesAndTheEventReleasedOnce) {
  StartPy();
  // Static, because the release callback is a plain function pointer and its lambda can capture
  // nothing.
  static int freed;
  // Reset by hand, since a static keeps its value when the test is repeated in one process.
  freed = 0;
  auto notice = [](int connected, const char *url, const char *message, size_t size) {
    // The connection and its strings come from the heap because the event's release callback
    // disposes of them after the send.
    auto *x = static_cast<zorq_xelo_connection *>(calloc(1, sizeof(zorq_xelo_connection)));
    x->connected = connected;
    x->url = url ? strdup(url) : nullptr;
    x->message = message ? strdup(message) : nullptr;
    _zorq_event *ev = zorq_event_alloc(0);
    ev->dest_id = 0x132000;
    ev->src_id = 0x44B000;
    ev->event_id = 0x13200C;
    ev->data = x;
    // The size is the caller's claim and may be smaller than the structure, which the third notice
    // uses.
    ev->data_size = size;
    ev->data_free = [](void *p) {
      zorq_event_free_xelo_connection(static_cast<zorq_xelo_connection *>(p));
      ++freed;
    };
    // The sender keeps no reference of its own after this.
    send_zorq_event_sync(ev);
  };
  notice(1, "https://s", nullptr, sizeof(zorq_xelo_connection));
  notice(0, "https://s", "timeout, 7[0x7](x)", sizeof(zorq_xelo_connection));
  // A claimed size of 8 is too small for the structure: no notice goes out, yet the payload must
  // still be released.
  notice(0, "https://s", "short", 8);
  EXPECT_EQ(freed, 3);  // each exactly once (ASan finds a second)
  ZdAm_VmId vm = "marker";
  ASSERT_GT(zdam_agentEvent(&vm, "end", "am"), 0);
  std::vector<WireEvent> w = WaitWire(3);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].body, "9013|https://s|Feldmark Server Connected");
  // Commas, brackets and parentheses in the message pass through unaltered.
  EXPECT_EQ(w[1].body, "9012|https://s|Error message is timeout, 7[0x7](x) .");
  EXPECT_EQ(w[0].flags, 0x80000000L);
  EXPECT_EQ(w[2].body, "end");
}

TEST_F(Notice, ProfilesSixAndSevenGoToTheModulesUnchanged) {
  StartPy();
  // The fake for profile 6 answers with four bytes and the one for profile 7 has no handler set,
  // so forwarding is tried with and without an answer.
  ac_.On(0x132004, [](_zorq_event *, void **result, size_t *size) {
    *result = malloc(4);
    int32_t v = 17;
    memcpy(*result, &v, 4);
    *size = 4;
    return 0;
  });
  for (int profile : {6, 7}) {
    // On the heap, because the send takes ownership of the payload.
    auto *s = static_cast<zorq_scan_state *>(malloc(sizeof(zorq_scan_state)));
    *s = State(profile, 2);
    // Copied before the send, since the state may be gone once the call returns.
    std::string bytes(reinterpret_cast<const char *>(s), sizeof(*s));
    ASSERT_EQ(zorq_send_owned_payload(0x132000, 0x232000, 0x132004, 0, s, sizeof(*s), nullptr, true), 0);
    FakeModule &f = profile == 6 ? ac_ : im_;
    std::vector<FakeEvent> got = f.Events(0x132004);
    ASSERT_EQ(got.size(), 1u) << profile;
    // The module forwards under its own id, not under the sender's 0x232000.
    EXPECT_EQ(got[0].src, 0x132000u);
    EXPECT_EQ(got[0].payload, bytes);
    // This compares addresses and does not read through s, which no longer belongs to the test.
    EXPECT_EQ(got[0].data, s);  // moved, not copied
  }
  ZdAm_VmId vm = "marker";
  ASSERT_GT(zdam_agentEvent(&vm, "end", "am"), 0);
  std::vector<WireEvent> w = WaitWire(1);
  ASSERT_EQ(w.size(), 1u);  // no notice
  EXPECT_EQ(w[0].body, "end");
}

TEST_F(Notice, NotificationsOfAVm) {
  ZdAm_VmId vm = "vm-n";
  ASSERT_EQ(am_notify(vm, "hello", 5), 0);
  zdam_notification_list list = {"older"};
  // The structure carries the list as a char pointer, and the handler adds to the caller's own
  // list through it. An entry already there stays, behind the new one.
  zorq_get_notifications n = {const_cast<char *>("vm-n"), reinterpret_cast<char *>(&list)};
  EXPECT_EQ(Send(0x13200D, &n, sizeof(n)), 0);
  EXPECT_EQ(list, (zdam_notification_list{"hello", "older"}));
  LogCapture log;
  n.text2 = nullptr;
  // A missing list is logged, but the send still returns 0.
  EXPECT_EQ(Send(0x13200D, &n, sizeof(n)), 0);
  EXPECT_TRUE(log.Has("get notifications: no VM id or no list"));
}

TEST_F(Notice, SuspiciousObjectFeedbackAsJson) {
  StartPy();
  zorq_feedback_metadata m;
  memset(&m, 0, sizeof(m));
  m.infectedFilePath = const_cast<char *>("/x/y");
  m.eventGUID = const_cast<char *>("g-1");
  EXPECT_EQ(Send(0x132018, &m, sizeof(m)), 0);
  LogCapture log;
  _zorq_event *ev = zorq_event_alloc(0);
  // Called directly, because the send would not show the handler's own return value.
  EXPECT_EQ(handle_suspicious_event(ev), -1);
  // The handler leaves the event to its caller even when it refuses it.
  zorq_event_release(ev);
  EXPECT_EQ(handle_suspicious_event(nullptr), -1);
  EXPECT_EQ(log.Count("Invalid event or event data"), 2u);
  std::vector<WireEvent> w = WaitWire(1);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].type, 22);
  // This event carries the name 0000-0000-0000 in the VM field; 15 bytes are its 14 characters and
  // the NUL.
  EXPECT_EQ(w[0].vm.substr(0, 15), std::string("0000-0000-0000\0", 15));
  EXPECT_NE(w[0].body.find("/x/y"), std::string::npos) << w[0].body;
  EXPECT_EQ(w[0].body.front(), '{');
}

TEST_F(Notice, BuildersAreThePlainNames) {
  StartPy();
  // The name is longer than the field: 47 characters are kept and the 48th byte stays NUL.
  EXPECT_GT(issue_agent_event("0123456789012345678901234567890123456789012345678901", "t"), 0);
  EXPECT_GT(issue_agent_event_hc_cat_common(9302, "x"), 0);
  std::vector<WireEvent> w = WaitWire(2);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].vm, std::string("01234567890123456789012345678901234567890123456") + std::string(1, '\0'));
  EXPECT_EQ(w[1].body, "9302|x");
}

}  // namespace
