// The anti-malware commands through do_rq, with fakes under every
// destination: what each sends, and what the agent gets back.
#include <dlfcn.h>
#include <wx/mstream.h>

#include <atomic>

#include "cmd_fixture.h"
#include "zorq_vmscan_records.h"

namespace {
// Set: the framework's event allocation fails in this process.
std::atomic<bool> g_fail_event_alloc{false};
// Above 0: so many of the next allocations fail.
std::atomic<int> g_fail_next_allocs{0};
}  // namespace

// Stands in front of the framework's own allocation, which its send helpers
// reach through the dynamic linker.
extern "C" _zorq_event *zorq_event_alloc(size_t payload_size) {
  using Alloc = _zorq_event *(*)(size_t);
  // RTLD_NEXT finds the definition that follows this one in the search order, which is the
  // framework's. The static keeps it, so the lookup happens once.
  static Alloc real = reinterpret_cast<Alloc>(dlsym(RTLD_NEXT, "zorq_event_alloc"));
  if (g_fail_event_alloc || !real) return nullptr;
  // The first test keeps the counter from sinking with every call. The second uses the value
  // before the subtraction, so if two threads race for the last failure, one of them fails and the
  // other goes on to the real allocation.
  if (g_fail_next_allocs.load() > 0 && g_fail_next_allocs.fetch_sub(1) > 0) return nullptr;
  return real(payload_size);
}

namespace {

struct Reply {
  int rc;
  std::string text;
};

// Sends one command through do_rq as a client would and returns its rc with the text written to
// the stream. The body is copied because do_rq takes a writable pointer, and an empty one is
// passed as null with length 0. A binary answer is freed here without being looked at.
Reply Rq(int code, const std::string &body, const char *vm = "vm-1") {
  ZdAmRqHdr h = {};
  h.code = code;
  snprintf(h.vm_id, sizeof(h.vm_id), "%s", vm);
  h.data_len = static_cast<uint32_t>(body.size());
  std::string copy = body;
  wxMemoryOutputStream out;
  void *bin = nullptr;
  int bin_len = 0;
  int rc = do_rq(&h, body.empty() ? nullptr : &copy[0], body.size(), &out, &bin, &bin_len);
  free(bin);
  std::string text(out.GetLength(), '\0');
  if (!text.empty()) out.CopyTo(&text[0], text.size());
  return Reply{rc, text};
}

// Allocated with malloc because the handler hands it over through its result pointer and keeps
// nothing by which to free it later.
int32_t *IntResult(int v) {
  auto *p = static_cast<int32_t *>(malloc(sizeof(int32_t)));
  *p = v;
  return p;
}

class CmdAmAll : public CmdHandler {
 protected:
  // The fake has to be registered first, so that it is in place by the time the common set-up
  // runs.
  void SetUp() override {
    ASSERT_TRUE(scanctrl_.Register());
    CmdHandler::SetUp();
  }
  FakeModule scanctrl_{0x47D000};
};

// The VM id as a record carries it: 48 bytes, zero-filled after the name. Comparing the full width
// also shows leftover bytes behind the name. The id must not be longer than the field.
std::string Vm(const char *s) {
  std::string v(48, '\0');
  memcpy(&v[0], s, strlen(s));
  return v;
}

}  // namespace

TEST_F(CmdAmAll, ScanCommandsSendTheirRecords) {
  struct Case {
    int code;
    uint32_t event, profile, scan_type;
  } cases[] = {{3, 0x232001, 3, 2}, {4, 0x232001, 2, 2}, {15, 0x232001, 4, 3}, {16, 0x232001, 5, 3}};
  for (const Case &c : cases) {
    // Forgets the events of the previous code, so that the single event expected below belongs to
    // this one.
    vmscan_.Clear();
    EXPECT_EQ(Rq(c.code, "").rc, 0) << c.code;
    auto ev = vmscan_.Events(c.event);
    ASSERT_EQ(ev.size(), 1u) << c.code;
    EXPECT_EQ(ev[0].src, 0x132000u);
    EXPECT_EQ(ev[0].is_sync, 1u);
    ASSERT_EQ(ev[0].payload.size(), 64u);
    EXPECT_EQ(ev[0].payload.substr(0, 48), Vm("vm-1"));
    zorq_scan_start rec;
    memcpy(&rec, ev[0].payload.data(), sizeof(rec));
    EXPECT_EQ(rec.profile_type, c.profile) << c.code;
    EXPECT_EQ(rec.scan_type, c.scan_type) << c.code;
  }
  // The module's integer answer becomes rc; a short one counts as none.
  vmscan_.On(0x232001, [](_zorq_event *, void **r, size_t *s) {
    *r = IntResult(-7);
    *s = 4;
    return 0;
  });
  EXPECT_EQ(Rq(4, "").rc, -7);
  vmscan_.On(0x232001, [](_zorq_event *, void **r, size_t *s) {
    *r = malloc(2);
    *s = 2;
    return 0;
  });
  EXPECT_EQ(Rq(4, "").rc, 0);

  vmscan_.Clear();
  EXPECT_EQ(Rq(6, "").rc, 0);
  auto stop = vmscan_.Events(0x232002);
  ASSERT_EQ(stop.size(), 1u);
  // The stop record is the 48-byte VM id followed by one 32-bit value at offset 48.
  ASSERT_EQ(stop[0].payload.size(), 52u);
  uint32_t st;
  memcpy(&st, stop[0].payload.data() + 48, 4);
  EXPECT_EQ(st, 2u);
}

TEST_F(CmdAmAll, VmLifeAndUpdates) {
  struct Case {
    int code;
    FakeModule *dest;
    uint32_t event;
  } cases[] = {{11, &dispatcher_, 0x11900A},
               {12, &vmscan_, 0xFFFFC06},
               {13, &dispatcher_, 0x11900B},
               {14, &rthook_, 0xFFFFC03},
               {9, &dispatcher_, 0x11900F}};
  for (const Case &c : cases) {
    c.dest->Clear();
    EXPECT_EQ(Rq(c.code, "").rc, 0) << c.code;
    auto ev = c.dest->Events(c.event);
    ASSERT_EQ(ev.size(), 1u) << c.code;
    EXPECT_EQ(ev[0].src, 0x100400u) << c.code;
    if (c.code != 9) {
      // Five bytes, because the terminating zero travels with the id.
      EXPECT_EQ(ev[0].payload, std::string("vm-1", 5)) << c.code;
    }
  }
  // Code 8 queues the reload of scan control for the main loop.
  EXPECT_EQ(Rq(8, "").rc, 0);
  // The command only queues the event, so the test takes it out itself and then has to release it.
  // Its payload is the id of the module to reload, the same id the scanctrl_ fake has.
  _zorq_event *ev = zorq_event_main_queue_pop(2000000);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->event_id, 0x100402u);
  ASSERT_EQ(ev->data_size, 4u);
  EXPECT_EQ(*static_cast<uint32_t *>(ev->data), 0x47D000u);
  zorq_event_release(ev);
}

TEST_F(CmdAmAll, Quarantine) {
  // Leaves the result unset for other names, which the command must report as 0; for "bad" the 5
  // has to come through as rc.
  scanctrl_.On(0x47D009, [](_zorq_event *ev, void **r, size_t *s) {
    if (std::string(static_cast<const char *>(ev->data)) == "bad") {
      *r = IntResult(5);
      *s = 4;
    }
    return 0;
  });
  EXPECT_EQ(Rq(17, "abc.qtn").rc, 0);
  // The name ends at the embedded zero, so the module gets "ab" and its terminator, 3 bytes, and
  // nothing of what follows.
  EXPECT_EQ(Rq(17, std::string("ab\0cd", 5)).rc, 0);
  EXPECT_EQ(Rq(17, "bad").rc, 5);
  auto ev = scanctrl_.Events(0x47D009);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].payload, std::string("abc.qtn", 8));
  EXPECT_EQ(ev[1].payload, std::string("ab", 3));
  EXPECT_EQ(ev[0].src, 0x100400u);
  EXPECT_EQ(Rq(49, "abc.qtn", "0000-0000-0000").rc, 0);
  auto del = scanctrl_.Events(0x47D011);
  ASSERT_EQ(del.size(), 1u);
  // Code 17 passes the bare name on, while code 49 builds a path from the VM id and the name. The
  // path has 44 characters, 45 with its terminating zero.
  EXPECT_EQ(del[0].payload, std::string("../guests/0000-0000-0000/quarantined/abc.qtn", 45));
  scanctrl_.Clear();
  for (int code : {17, 49}) {
    // Names and VM ids become parts of a path, so a slash, a dot name or an empty one could point
    // outside the quarantine directory. Since the events were cleared before the loop, the check
    // at the end shows that these were refused before anything was sent.
    for (const char *name : {"a/b", "..", ".", ""}) EXPECT_EQ(Rq(code, name).rc, -1) << code << name;
    for (const char *vm : {"../x", ".", ""}) EXPECT_EQ(Rq(code, "n", vm).rc, -1) << code << vm;
  }
  EXPECT_EQ(Rq(49, std::string(1000, 'n')).rc, -1);  // the path would not fit
  EXPECT_TRUE(scanctrl_.Events().empty());
}

TEST_F(CmdAmAll, Notifications) {
  EXPECT_EQ(Rq(19, "one").rc, 0);
  // The repeated text is accepted with 0 but stored once. Fetching takes the texts out, so the
  // second fetch finds none.
  EXPECT_EQ(Rq(19, "one").rc, 0);
  EXPECT_EQ(Rq(19, "two").rc, 0);
  zdam_notification_list got;
  ASSERT_EQ(zdam_get_notifications("vm-1", got), 0);
  EXPECT_EQ(got, (zdam_notification_list{"one", "two"}));
  got.clear();
  ASSERT_EQ(zdam_get_notifications("vm-1", got), 0);
  EXPECT_TRUE(got.empty());
  // 101 texts, n0 to n100, meet a limit of 100 for one VM: the oldest, n0, gives way.
  for (int i = 0; i < 101; ++i) EXPECT_EQ(Rq(19, "n" + std::to_string(i)).rc, 0);
  ASSERT_EQ(zdam_get_notifications("vm-1", got), 0);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front(), "n1");
  EXPECT_EQ(got.back(), "n100");
  EXPECT_EQ(Rq(19, "later").rc, 0);
  // Code 11 for the same VM discards what was stored for it, so "later" is gone.
  EXPECT_EQ(Rq(11, "").rc, 0);
  got.clear();
  ASSERT_EQ(zdam_get_notifications("vm-1", got), 0);
  EXPECT_TRUE(got.empty());
}

// Any VM id and any text reach the store: the whole of it is bounded, in
// bytes (16 MiB) and in texts (10,000), whatever the VMs.
TEST_F(CmdAmAll, NotificationStoreIsBoundedAcrossVms) {
  LogCapture log;
  const std::string mib(1 << 20, 'm');
  // Ten of these texts are 1 MiB and one digit, five are 1 MiB and two digits: 15 x 1048576 + 20 =
  // 15728660 bytes. The next one adds 1048476, which makes 16777136 and leaves 80 bytes below the
  // limit of 16777216.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(Rq(19, mib + std::to_string(i), ("vm-b" + std::to_string(i)).c_str()).rc, 0);
  EXPECT_EQ(Rq(19, mib.substr(100), "vm-new").rc, 0);  // up to the last 80 bytes
  EXPECT_EQ(Rq(19, mib + "x", "vm-other").rc, -1);
  EXPECT_TRUE(
      log.Has("vm[vm-other] notification of 1048577 bytes refused: the store holds 16 texts, 16777136 bytes "
              "(at most 10000, 16777216)"))
      << log.Text();
  EXPECT_EQ(Rq(19, mib + "0", "vm-b0").rc, 0);  // a duplicate takes nothing
  zdam_notification_list got;
  ASSERT_EQ(zdam_get_notifications("vm-b0", got), 0);
  EXPECT_EQ(got.size(), 1u);
  // Fetching the list of vm-b0 gave back 1048577 bytes. With the 80 left over, the refused text of
  // that same size now fits.
  EXPECT_EQ(Rq(19, mib + "x", "vm-other").rc, 0);  // taken out, room again
  // Empties the store, so that the count of texts below starts from zero.
  for (int i = 1; i < 15; ++i) ASSERT_EQ(zdam_get_notifications(("vm-b" + std::to_string(i)).c_str(), got), 0);
  ASSERT_EQ(zdam_get_notifications("vm-new", got), 0);
  ASSERT_EQ(zdam_get_notifications("vm-other", got), 0);

  // 100 VMs with 100 short texts each reach the limit of 10,000 texts while staying far below the
  // byte limit.
  for (int v = 0; v < 100; ++v)
    for (int t = 0; t < 100; ++t)
      ASSERT_EQ(Rq(19, std::to_string(t), ("vm-c" + std::to_string(v)).c_str()).rc, 0) << v << " " << t;
  EXPECT_EQ(Rq(19, "one more", "vm-d").rc, -1);
  // A full list of its own makes room for a VM's new text.
  EXPECT_EQ(Rq(19, "newest", "vm-c7").rc, 0);
  got.clear();
  ASSERT_EQ(zdam_get_notifications("vm-c7", got), 0);
  EXPECT_EQ(got.size(), 100u);
  EXPECT_EQ(got.back(), "newest");
  // Fetching the list of vm-c7 took out 100 texts, so a new VM is accepted again.
  EXPECT_EQ(Rq(19, "one more", "vm-d").rc, 0);
}

TEST_F(CmdAmAll, ShutdownRefusesLaterCommands) {
  LogCapture log;
  EXPECT_EQ(Rq(33, "").rc, 0);
  _zorq_event *ev = zorq_event_main_queue_pop(2000000);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->event_id, 0x100401u);
  zorq_event_release(ev);
  EXPECT_TRUE(log.Has("[CmdHandler] Stop IPC channel, ZORQ is going to shutdown"));
  // The shutdown command itself is in the list: a second one is refused like the others and queues
  // nothing more.
  for (int code : {3, 4, 6, 10, 17, 19, 33}) EXPECT_EQ(Rq(code, "x").rc, -1) << code;
  EXPECT_TRUE(vmscan_.Events().empty());
}

// Without its shutdown event the daemon goes on: the commands must too.
TEST_F(CmdAmAll, ShutdownWhoseEventFailsKeepsServing) {
  LogCapture log;
  // The switch affects every allocation in the process, so it is turned off again before anything
  // is checked.
  g_fail_event_alloc = true;
  int rc = Rq(33, "").rc;
  g_fail_event_alloc = false;
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(log.Has("Failed to allocate event to shutdown process"));
  EXPECT_FALSE(log.Has("[CmdHandler] Stop IPC channel, ZORQ is going to shutdown"));
  EXPECT_EQ(zorq_event_main_queue_pop(0), nullptr);
  // The refusal of later commands must not have been switched on when the shutdown event could not
  // be queued.
  EXPECT_TRUE(should_execute_ipc_command("am_get_zdva_status"));
}

// A send whose event cannot be allocated is told from one the destination
// failed: each command says so in its own line and result.
TEST_F(CmdAmAll, FailedEventAllocationIsToldApart) {
  const std::string vm_doc =
      "<AmSecurityConfig><FileHashSetting fileHashCalculationEnabled=\"true\"/></AmSecurityConfig>";
  struct Case {
    int code;
    std::string body;
    int fail;  // allocations that fail; -1 all
    int rc;
    const char *line;
    const char *not_line;
  } cases[] = {
      {23, "", -1, -1, "am_rts_schedule_check zorq_event_alloc() failed", nullptr},
      {49, "abc.qtn", -1, -1, "am_quarantine_file_delete There is no enough memory to allocate event",
       "Send event failed"},
      {36, "/tmp/out", -1, -1, "Failed to allocate event to get topn info, event_type=0x0047d00e", nullptr},
      // The SAP notice's alone: the apply goes on without it.
      {2, vm_doc, 1, 0, "cmd_handler - notify_sap_config() zorq_event_alloc() failed", "notify_sap_config() failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    LogCapture log;
    // Cleared in each round, so the one 0x11900E event counted after the loop comes from the last
    // case, where the apply goes on although its first allocation failed.
    dispatcher_.Clear();
    if (c.fail < 0)
      g_fail_event_alloc = true;
    else
      g_fail_next_allocs = c.fail;
    int rc = Rq(c.code, c.body, "0000-0000-0000").rc;
    g_fail_event_alloc = false;
    g_fail_next_allocs = 0;
    EXPECT_EQ(rc, c.rc);
    EXPECT_TRUE(log.Has(c.line)) << log.Text();
    if (c.not_line) {
      EXPECT_FALSE(log.Has(c.not_line)) << log.Text();
    }
  }
  EXPECT_TRUE(sap_.Events(0x564003).empty());
  EXPECT_EQ(dispatcher_.Events(0x11900E).size(), 1u);
  EXPECT_TRUE(scanctrl_.Events().empty());
  // With its event the check answers 0, whatever the dispatcher did.
  EXPECT_EQ(Rq(23, "").rc, 0);
  EXPECT_EQ(dispatcher_.Events(0x119011).size(), 1u);
}

TEST_F(CmdAmAll, RecommendationScanAnswers) {
  // No module under 0x54B000: rc 0, empty body.
  Reply r = Rq(18, "req");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, "");
}

// Unlike CmdAmAll this fixture registers the module that answers code 18, so the two cover the
// command with and without a destination.
class CmdRecommendation : public CmdHandler {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rcscan_.Register());
    CmdHandler::SetUp();
  }
  FakeModule rcscan_{0x54B000};
};

TEST_F(CmdRecommendation, AnswerForms) {
  // The size is what the module claims, not what it allocated. In the second case the largest
  // size_t stands for no length, and the text ends at its zero. The third is invalid UTF-8 and
  // gives an empty body. The last claims 2 of its 3 bytes and is cut there.
  struct Case {
    std::string answer;
    size_t size;
    std::string want;
  } cases[] = {{"ok \xc3\xa9", 5, "ok \xc3\xa9"},
               {std::string("nul\0tail", 8), static_cast<size_t>(-1), "nul"},
               {"bad \xff", 5, ""},
               {"cut", 2, "cu"}};
  for (const Case &c : cases) {
    // The case is captured by copy because the handler stays with the fake after this round of the
    // loop has ended.
    rcscan_.On(0x54B001, [c](_zorq_event *ev, void **res, size_t *size) {
      auto *rec = static_cast<const zorq_recommendation_request *>(ev->data);
      if (std::string(rec->request) != "req" || rec->timeout != 570) return -1;
      *res = malloc(c.answer.size());
      memcpy(*res, c.answer.data(), c.answer.size());
      *size = c.size;
      return 0;
    });
    Reply r = Rq(18, "req");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, c.want);
  }
  auto ev = rcscan_.Events(0x54B001);
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].payload.size(), 64u);
  EXPECT_EQ(ev[0].src, 0x100400u);
  EXPECT_EQ(ev[0].payload.substr(0, 5), std::string("vm-1\0", 5));
}

TEST_F(CmdAmAll, PatternUpdateRenewsTheLinksBeforeItsNotice) {
  ASSERT_EQ(mkdir("../patterns", 0700), 0);
  WriteFile("../patterns/lpt.001", "pattern");
  // symlink does not need its target to exist, so this makes a link that leads nowhere, as after
  // the removal of an old pattern.
  ASSERT_EQ(symlink("../patterns/lpt.000", "lpt.000"), 0);  // the previous pattern, gone
  std::string seen;
  // The handler runs while the notice is delivered, so it records the links as the dispatcher
  // would find them. Looking after the command had returned could not tell which came first.
  dispatcher_.On(0x11900F, [&seen](_zorq_event *, void **, size_t *) {
    char t[128];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink("lpt.001", t, sizeof(t) - 1);
    seen = n > 0 ? std::string(t, static_cast<size_t>(n)) : "";
    struct stat st;
    // lstat looks at the link itself. stat would follow it to the missing target and fail, and the
    // stale link would go unnoticed.
    if (lstat("lpt.000", &st) == 0) seen += " stale";
    return 0;
  });
  EXPECT_EQ(Rq(9, "").rc, 0);
  EXPECT_EQ(seen, "../patterns/lpt.001");
}
