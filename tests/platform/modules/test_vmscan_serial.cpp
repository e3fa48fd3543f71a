// The VM scan stand-in as the module manager loads it, beside the
// dispatcher stand-in and in-process fakes of scan control (verdicts and
// the VM's filter) and of the command handler (the scan-state events).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "zorq_config.h"
#include "zorq_dispatch.h"
#include "zorq_fake_module.h"
#include "zorq_scan.h"
#include "zorq_vmscan_records.h"

namespace {

constexpr uint32_t kVmScan = 0x232000, kScanctrl = 0x47D000, kCmd = 0x132000;

struct State {
  uint32_t event;
  zorq_scan_state rec;
  std::string directory;  // read while delivered: the pointer is lent
};

class VmScan : public ModuleTest {
 protected:
  void Start(const std::string &args) {
    source_.Add("CORE", kDispatcher, "libzorq_dispatcher.so");
    source_.Add("CORE", kVmScan, "libzorq_vmscan_probe.so", "record=" + record_ + (args.empty() ? "" : "," + args));
    ASSERT_TRUE(scanctrl_.Register());
    ASSERT_TRUE(cmd_.Register());
    // A file holding "EICAR" is a detection (action 3, status 2), one holding
    // "FAIL" a failed scan (action 2, status 3), one holding "REFUSE" is
    // refused as a stopped scan control refuses (code 3, no verdict); any
    // other is clean.
    scanctrl_.On(0x47D00D, [this](_zorq_event *ev, void **, size_t *) { return Verdict(ev); });
    scanctrl_.On(0x47D00C, [this](_zorq_event *ev, void **, size_t *) { return Verdict(ev); });
    for (uint32_t id : {0x132001u, 0x132004u, 0x132009u})
      cmd_.On(id, [this](_zorq_event *ev, void **, size_t *) {
        State s{ev->event_id, {}, ""};
        memcpy(&s.rec, ev->data, sizeof s.rec);
        if (s.rec.directory) s.directory = s.rec.directory;
        std::lock_guard<std::mutex> l(mu_);
        states_.push_back(s);
        return 0;
      });
    ModuleMgr *mm = ModuleMgr::GetInstance();
    ASSERT_TRUE(mm->Init());
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
    ASSERT_TRUE(ModuleMgrTesting::IsModuleLoaded(kVmScan));
  }
  void TearDown() override {
    ModuleMgr::GetInstance()->StopAllModules();
    ModuleTest::TearDown();
  }

  int Verdict(_zorq_event *ev) {
    auto *r = static_cast<zorq_scan_request *>(ev->data);
    auto *res = static_cast<EventDispatchResult *>(ev->result);
    if (!r || !r->path || !r->ioplugin || !IsValidEventDispatchResult(res, ZORQ_DISPATCH_RESULT_TYPE_SCAN)) return 12;
    size_t n;
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back({ev->event_id, ev->src_id, r->vm_id, r->profile_type, r->path, r->size,
                           r->process_image_path ? r->process_image_path : ""});
      n = requests_.size();
    }
    if (on_request_) on_request_(n);
    const std::string content = ReadFile(r->path);
    if (content.find("REFUSE") != std::string::npos) return 3;
    bool dirty = content.find("EICAR") != std::string::npos;
    bool failed = content.find("FAIL") != std::string::npos;
    static_cast<EventDispatchResultScan *>(res->data)->status = dirty ? 2 : failed ? 3 : 1;
    res->action = dirty ? 3 : failed ? 2 : 1;
    return 0;
  }
  // Scan control's filter for the VM: the given scan directories.
  void AnswerFilter(std::vector<std::string> dirs) {
    scanctrl_.On(0xFFFFC09, [dirs](_zorq_event *ev, void **, size_t *) {
      auto *f = static_cast<zorq_rtscan_filter *>(calloc(1, sizeof(zorq_rtscan_filter)));
      f->include_dir.count = static_cast<int32_t>(dirs.size());
      f->include_dir.items = static_cast<char **>(calloc(dirs.size() + 1, sizeof(char *)));
      for (size_t i = 0; i < dirs.size(); ++i) f->include_dir.items[i] = strdup(dirs[i].c_str());
      ev->result = f;
      ev->result_size = sizeof *f;
      ev->result_free = [](void *p) { zorq_event_free_rtscan_filter(static_cast<zorq_rtscan_filter *>(p)); };
      return 0;
    });
  }
  // Sends a scan start from the command handler; the integer answer, or
  // -100 when none came.
  int StartScan(const std::string &vm, uint32_t profile, uint32_t scan_type) {
    zorq_scan_start rec = {};
    snprintf(rec.vm_id, sizeof rec.vm_id, "%s", vm.c_str());
    rec.profile_type = profile;
    rec.scan_type = scan_type;
    zorq_event_result r = {nullptr, 0, nullptr};
    zorq_send_lent_payload(kVmScan, kCmd, 0x232001, 0, &rec, sizeof rec, &r);
    int answer = -100;
    if (r.data && r.size == sizeof(int32_t)) memcpy(&answer, r.data, sizeof answer);
    if (r.data) r.free(r.data);
    return answer;
  }
  static void StopScan(const std::string &vm) {
    zorq_scan_stop rec = {};
    snprintf(rec.vm_id, sizeof rec.vm_id, "%s", vm.c_str());
    rec.scan_type = 2;
    zorq_send_lent_payload(kVmScan, kCmd, 0x232002, 0, &rec, sizeof rec);
  }
  bool Ended() {
    std::lock_guard<std::mutex> l(mu_);
    for (auto &s : states_)
      if (s.event == 0x132004) return true;
    return false;
  }
  struct Request {
    uint32_t event, src;
    std::string vm;
    int16_t profile;
    std::string path;
    uint64_t size;
    std::string image;
  };
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  std::vector<State> States() {
    std::lock_guard<std::mutex> l(mu_);
    return states_;
  }
  bool Recorded(const std::string &line) {
    for (auto &c : Calls())
      if (c == line) return true;
    return false;
  }
  std::string Decoded() {
    std::string out = cwd_.Path("decoded.txt");
    std::string cmd = std::string("python3 ") + ZD_RECORD_DECODER + " " + record_ + " >" + out;
    EXPECT_EQ(system(cmd.c_str()), 0);
    return ReadFile(out);
  }

  FakeModule scanctrl_{kScanctrl}, cmd_{kCmd};
  std::mutex mu_;
  std::vector<State> states_;
  std::vector<Request> requests_;
  std::function<void(size_t)> on_request_;
};

TEST_F(VmScan, ListedFilesAreScannedOnceTheStateIsReady) {
  std::string clean = cwd_.Path("clean.txt"), dirty = cwd_.Path("dirty.bin"), missing = cwd_.Path("missing");
  WriteFile(clean, "nothing here");
  WriteFile(dirty, "xx EICAR xx");
  Start("scan=" + clean + ";" + dirty + ";" + missing);
  EXPECT_EQ(Calls().size(), 0u);  // nothing before the state-ready event
  ASSERT_EQ(zorq_send_no_payload(kDispatcher, ZORQ_MODULE_ID_MAIN, 0x119016, 0, true), 0);
  ASSERT_TRUE(WaitUntil([&] { return Calls().size() == 3; }));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"verdict " + clean + " action=1 status=1",
                                               "verdict " + dirty + " action=3 status=2",
                                               "verdict " + missing + " failed: No such file or directory"}));
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].event, 0x47D00Du);
  EXPECT_EQ(requests[1].src, kVmScan);
  EXPECT_EQ(requests[1].vm, ZORQ_HOST_VM_ID);
  EXPECT_EQ(requests[1].profile, 2);
  EXPECT_EQ(requests[1].size, 11u);
}

TEST_F(VmScan, AGateRunsTheListWithTheGivenProfileVmAndEvent) {
  std::string file = cwd_.Path("f.txt"), gate = cwd_.Path("go");
  WriteFile(file, "EICAR");
  Start("scan=" + file + ";" + file + "|/opt/app/bin/tool,gate=" + gate + ",profile=3,vm=vm-7,event=0x47D00C");
  ASSERT_EQ(zorq_send_no_payload(kDispatcher, ZORQ_MODULE_ID_MAIN, 0x119016, 0, true), 0);
  for (int pass = 1; pass <= 2; ++pass) {
    WriteFile(gate, "");
    ASSERT_TRUE(WaitUntil([&] { return Calls().size() == 2u * pass && !FileExists(gate); }));
  }
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].event, 0x47D00Cu);
  EXPECT_EQ(requests[0].vm, "vm-7");
  EXPECT_EQ(requests[0].profile, 3);
  // The second entry goes as opened by the process of its image path.
  EXPECT_EQ(requests[0].image, "");
  EXPECT_EQ(requests[1].path, file);
  EXPECT_EQ(requests[1].image, "/opt/app/bin/tool");
  EXPECT_TRUE(Recorded("verdict " + file + " action=3 status=2"));
}

// A caller that saw a pass's first verdict and made the gate again gets
// another pass: the gate is not removed under it as the first one ends.
TEST_F(VmScan, AGateMadeDuringAPassBringsAnother) {
  std::string file = cwd_.Path("f.txt"), gate = cwd_.Path("go");
  WriteFile(file, "EICAR");
  on_request_ = [&](size_t n) {
    if (n == 1) WriteFile(gate, "");
  };
  Start("scan=" + file + ";" + file + ",gate=" + gate);
  WriteFile(gate, "");
  // The fourth request is taken under the lock after the first's handler
  // made the gate: the body's strings it read are not freed under it.
  ASSERT_TRUE(WaitUntil([&] { return Calls().size() == 4u && !FileExists(gate) && Requests().size() == 4u; }))
      << testing::PrintToString(Calls());
}

TEST_F(VmScan, AnAntiMalwareStartWalksTheScanDirectories) {
  TempDir tree;
  ASSERT_EQ(mkdir(tree.Path("sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(tree.Path("sub/deep").c_str(), 0700), 0);
  WriteFile(tree.Path("a.txt"), "a");
  WriteFile(tree.Path("eicar.com"), "EICAR");
  WriteFile(tree.Path("sub/b.txt"), "b");
  WriteFile(tree.Path("sub/deep/c.txt"), "c");
  ASSERT_EQ(symlink(tree.path.c_str(), tree.Path("loop").c_str()), 0);  // never followed
  ASSERT_EQ(mkfifo(tree.Path("fifo").c_str(), 0600), 0);                // not a regular file
  Start("max_depth=1");
  AnswerFilter({tree.path});
  EXPECT_EQ(StartScan("vm-1", 3, 2), 0);
  ASSERT_TRUE(WaitUntil([&] { return Ended(); }));

  auto queries = scanctrl_.Events(0xFFFFC09);
  ASSERT_EQ(queries.size(), 1u);
  ASSERT_EQ(queries[0].payload.size(), 52u);
  EXPECT_STREQ(queries[0].payload.c_str(), "vm-1");
  int32_t profile;
  memcpy(&profile, queries[0].payload.data() + 48, 4);
  EXPECT_EQ(profile, 3);

  std::vector<std::string> scanned;
  for (auto &r : Requests()) scanned.push_back(r.path);
  EXPECT_EQ(scanned, (std::vector<std::string>{tree.Path("a.txt"), tree.Path("eicar.com"), tree.Path("sub/b.txt")}));
  auto states = States();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].event, 0x132001u);
  EXPECT_EQ(states[1].event, 0x132009u);
  EXPECT_EQ(states[1].directory, tree.Path("sub/deep"));
  EXPECT_EQ(states[2].event, 0x132004u);
  for (auto &s : states) {
    EXPECT_STREQ(s.rec.vm_id, "vm-1");
    EXPECT_EQ(s.rec.profile_type, 3);
    EXPECT_EQ(s.rec.scan_type, 2);
  }
  EXPECT_EQ(states[2].rec.reason, 0);
  EXPECT_EQ(states[2].rec.rc, 0);
  EXPECT_EQ(states[2].rec.count1, 3u);
  EXPECT_EQ(states[2].rec.count2, 1u);
  EXPECT_TRUE(Recorded("verdict " + tree.Path("eicar.com") + " action=3 status=2"));
}

// Directories and files mounted at names the walk lists are taken as the
// walk of their paths takes them: root's mounts in root's directory are
// walked and scanned; the same in root's directory A inside another user's
// directory u, which that user could rename or exchange at will, are
// refused with their lines, and nothing of V is scanned through them.
TEST_F(VmScan, MountsAtListedNamesAreTakenOnlyUnderTheWalksRule) {
  if (geteuid() != 0) GTEST_SKIP() << "mounts need root";
  TempDir tree;
  const std::string v = tree.Path("V"), scan = tree.Path("scan");
  for (const std::string &d : {v, scan, scan + "/r", scan + "/u", scan + "/u/A"})
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
  ASSERT_EQ(chmod(v.c_str(), 0700), 0);
  ASSERT_EQ(chown((scan + "/u").c_str(), 65534, 65534), 0);
  WriteFile(v + "/x.com", "EICAR", 0600);
  struct Mounts {
    std::vector<std::string> at;
    ~Mounts() {
      for (const std::string &m : at) umount2(m.c_str(), MNT_DETACH);
    }
  } mounts;
  for (const std::string &in : {scan + "/r", scan + "/u/A"}) {
    ASSERT_EQ(mkdir((in + "/bin").c_str(), 0755), 0);
    WriteFile(in + "/f", "covered");
    if (mount(v.c_str(), (in + "/bin").c_str(), nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "no bind mount here: " << strerror(errno);
    mounts.at.push_back(in + "/bin");
    ASSERT_EQ(mount((v + "/x.com").c_str(), (in + "/f").c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    mounts.at.push_back(in + "/f");
  }
  Start("");
  AnswerFilter({scan});
  EXPECT_EQ(StartScan("vm-6", 2, 2), 0);
  ASSERT_TRUE(WaitUntil([&] { return Ended(); }));
  std::vector<std::string> scanned;
  for (auto &r : Requests()) scanned.push_back(r.path);
  EXPECT_EQ(scanned, (std::vector<std::string>{scan + "/r/bin/x.com", scan + "/r/f"}));
  const std::string why =
      "a mount point on the way could have been chosen by someone who owns neither it nor what it leads to";
  for (const std::string &line : {"dir " + scan + "/u/A/bin failed: " + why,
                                  "verdict " + scan + "/u/A/f failed: open(" + scan + "/u/A/f) refused: " + why})
    EXPECT_TRUE(Recorded(line)) << line << "\n" << testing::PrintToString(Calls());
}

// Only a file scan control gave its verdict on counts as scanned: one it
// refused and one whose scan failed are neither scanned nor clean, in the
// scan's end and in the record; a scan directory given relative, which no
// walk takes, is refused with a line and adds nothing.
TEST_F(VmScan, FilesWithoutAVerdictAreCountedNotScanned) {
  TempDir tree;
  WriteFile(tree.Path("a.txt"), "a");
  WriteFile(tree.Path("b.com"), "EICAR");
  WriteFile(tree.Path("c.txt"), "FAIL");
  WriteFile(tree.Path("d.txt"), "REFUSE");
  ASSERT_EQ(mkdir(cwd_.Path("rel").c_str(), 0700), 0);
  WriteFile(cwd_.Path("rel/e.txt"), "e");
  Start("");
  AnswerFilter({tree.path, "rel"});
  EXPECT_EQ(StartScan("vm-5", 2, 2), 0);
  ASSERT_TRUE(WaitUntil([&] { return Ended(); }));
  auto states = States();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].rec.reason, 0);
  EXPECT_EQ(states[1].rec.count1, 2u);
  EXPECT_EQ(states[1].rec.count2, 1u);
  for (const std::string &line :
       {"verdict " + tree.Path("a.txt") + " action=1 status=1", "verdict " + tree.Path("b.com") + " action=3 status=2",
        "verdict " + tree.Path("c.txt") + " not scanned action=2 status=3",
        "verdict " + tree.Path("d.txt") + " not scanned action=0 status=0",
        std::string("scan vm-5 root rel refused: not an absolute path of plain names"),
        std::string("scan vm-5 end reason=0 files=2 detections=1 not_scanned=2")})
    EXPECT_TRUE(Recorded(line)) << line << "\n" << testing::PrintToString(Calls());
}

// The walk takes a directory's names in byte order whatever order the
// listing gives: names alike in their first eight bytes, a name that
// begins another, and bytes above 0x7f (after every ASCII byte).
TEST_F(VmScan, TheWalkTakesNamesInByteOrder) {
  TempDir tree;
  const std::vector<std::string> names = {"file",
                                          "file0001",
                                          "file0001.dat",
                                          "file0001.txt",
                                          "file0001.txz",
                                          "file0002",
                                          "fileA",
                                          "z",
                                          "\xc3\xa9t\xc3\xa9",
                                          "\xc3\xa9t\xc3\xa9\xc3\xa9",
                                          "\xff"};
  for (auto it = names.rbegin(); it != names.rend(); ++it) WriteFile(tree.Path(*it), "x");
  Start("");
  AnswerFilter({tree.path});
  EXPECT_EQ(StartScan("vm-3", 2, 2), 0);
  ASSERT_TRUE(WaitUntil([&] { return Ended(); }));
  std::vector<std::string> scanned, expected;
  for (auto &r : Requests()) scanned.push_back(r.path);
  for (auto &n : names) expected.push_back(tree.Path(n));
  EXPECT_EQ(scanned, expected);
}

TEST_F(VmScan, ACancelForTheVmEndsTheWalkWithReasonOne) {
  TempDir tree;
  for (char c = 'a'; c <= 'e'; ++c) WriteFile(tree.Path(std::string(1, c)), "x");
  Start("");
  AnswerFilter({tree.path});
  // At the first file another VM's scan is stopped (nothing changes), at
  // the second this one's: no third file is asked for.
  on_request_ = [](size_t n) {
    if (n == 1) StopScan("other-vm");
    if (n == 2) StopScan(ZORQ_HOST_VM_ID);
  };
  EXPECT_EQ(StartScan(ZORQ_HOST_VM_ID, 2, 2), 0);
  ASSERT_TRUE(WaitUntil([&] { return Ended(); }));
  EXPECT_EQ(Requests().size(), 2u);
  auto states = States();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].event, 0x132001u);
  EXPECT_EQ(states[1].rec.reason, 1);
  EXPECT_EQ(states[1].rec.rc, 0);
  EXPECT_EQ(states[1].rec.count1, 2u);
  EXPECT_EQ(states[1].rec.count2, 0u);
}

TEST_F(VmScan, WithoutAFilterTheScanFailsToStart) {
  Start("");
  EXPECT_EQ(StartScan("vm-2", 2, 2), 0);
  ASSERT_TRUE(WaitUntil([&] { return Ended(); }));
  auto states = States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].rec.reason, 2);
  EXPECT_EQ(states[0].rec.rc, -1);
  EXPECT_TRUE(Requests().empty());
}

// What the command handler sends is recorded whole; the bytes are read
// back apart from the module's headers, from the records' tables.
TEST_F(VmScan, StartStopWorkersAndStopVmAreRecordedAndAnswered) {
  Start("start_rc=7");
  EXPECT_EQ(StartScan("vm-3", 2, 2), 7);  // refused: no scan
  EXPECT_EQ(StartScan("vm-3", 4, 3), 7);  // integrity baseline
  StopScan("vm-3");
  uint32_t workers = 6;
  zorq_send_lent_payload(kVmScan, kCmd, 0x232005, 0, &workers, sizeof workers);
  char vm[] = "vm-3";
  zorq_send_lent_payload(kVmScan, ZORQ_MODULE_ID_MAIN, 0xFFFFC06, 0, vm, sizeof vm);
  EXPECT_TRUE(scanctrl_.Events(0xFFFFC09).empty());
  EXPECT_EQ(Decoded(),
            "scan-start vm=vm-3 profile=2 scan_type=2\n"
            "scan-start vm=vm-3 profile=4 scan_type=3\n"
            "scan-stop vm=vm-3 scan_type=2\n"
            "workers n=6\n"
            "stop-vm vm=vm-3\n");
  auto c = Calls();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0].rfind("receive 0x00232000 0x00232001 src=0x00132000 vm=vm-3 size=64 data=766d2d33", 0), 0u) << c[0];
}

TEST_F(VmScan, ADefaultStartIsAnsweredZero) {
  Start("");
  EXPECT_EQ(StartScan("vm-4", 5, 3), 0);  // integrity: answered, not walked
  EXPECT_TRUE(scanctrl_.Events(0xFFFFC09).empty());
}

}  // namespace
