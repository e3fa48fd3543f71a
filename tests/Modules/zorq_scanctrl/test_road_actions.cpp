// Actions inside archives on the scan road: the engine cleans members
// itself and reports each action; a failed clean with quarantine second
// stops the scan and the whole file goes into quarantine.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scan_road_fixture.h"
#include "scanctrl_quarantine.h"

namespace {

// The pattern file holds these bytes in hex, the archive members hold them as they are, and Count
// searches for them, so all three must use this one constant.
const char kCleanable[] = "ZQ-CLEANABLE-MEMBER-BYTES";

// Every event to the module manager, so the metadata stand-in answers the
// digest query quarantine makes.
int ToModules(_zorq_event *e, void **out, size_t *size) { return ModuleMgr::GetInstance()->HandleEvent(e, out, size); }

class RoadActions : public ScanRoad {
 protected:
  // Uses the hook to write the pattern file, not to set args_. The added line makes kCleanable a
  // detection of type Virus, which the first test's action table relies on.
  void ExtraArgs() override {
    WriteFile(cwd_.path + "/mzq$sig.001", TestPatterns() + "ZQ_CLEANABLE|Virus|0|" + Hex(kCleanable) + "|\n");
  }
  void SetUp() override {
    ScanRoad::SetUp();
    // The handle stays open on purpose: the operations registered below point into the library and
    // are still needed in TearDown.
    void *lib = dlopen(ZD_TEST_MODULE_DIR "/libzorq_metainv_probe.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto get = reinterpret_cast<zorq_get_operations_func>(dlsym(lib, "get_zorq_operations"));
    ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(0x419000, get(), ""));
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
    zorq_event_set_deliver(ToModules);
    // The working directory beside its "../guests", inside the test's own.
    for (const char *d : {"/work", "/work/nqapi", "/work/nqapi/tmp", "/guests", "/guests/0000-0000-0000",
                          "/guests/0000-0000-0000/quarantined"})
      ASSERT_EQ(mkdir((cwd_.path + d).c_str(), 0700), 0) << d;
    // Quarantine paths are relative ("../guests/..."), so they resolve inside the test's own
    // directory only from here.
    ASSERT_EQ(chdir((cwd_.path + "/work").c_str()), 0);
    zorq_global_config g;
    memset(&g, 0, sizeof g);
    g.max_quarantined_space_mb = 512;
    g.max_quarantined_file_size_b = 64 * 1024 * 1024;
    quarantine_set_config(&g);
    // These totals are global to the process; zeroing them under their lock keeps one test's
    // quarantined files from counting against the next.
    pthread_mutex_lock(&qtn_info_lock);
    qtn_info = sctrl_qtn_info{0, 0, 0};
    pthread_mutex_unlock(&qtn_info_lock);
  }
  void TearDown() override {
    // Goes back up before the base class tears down, so the process does not stay in "/work". The
    // empty body just consumes the result.
    if (chdir(cwd_.path.c_str()) != 0) {
    }
    ModuleMgr *mm = ModuleMgr::GetInstance();
    mm->StopAllModules();
    mm->ReleaseAllModules();
    ScanRoad::TearDown();
  }
  // Counts matching lines, not occurrences. The shell exits with grep's count and system() returns
  // that code in the high byte: two lines give 512, and 512 >> 8 is 2. Neither argument may
  // contain a single quote.
  static int Count(const std::string &text, const std::string &file) {
    return system(("exit $(grep -c -F '" + text + "' '" + file + "')").c_str()) >> 8;
  }
};

TEST_F(RoadActions, MembersAllCleanedByTheEngineLeaveTheArchiveCleanedInPlace) {
  Configure([](zorq_am_config *c) {
    c->action_1st_by_type[2] = 3;  // Virus: clean, then quarantine
    c->action_2nd_by_type[2] = 2;
  });
  std::string path = File("two.zqa", Zqar({{"a.txt", std::string("x ") + kCleanable}, {"b.txt", kCleanable}}));
  zorq_scan_result *r = Scan(path);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->scan_status, 2);
  EXPECT_EQ(r->nr_cleaned_in_archive, 2);
  EXPECT_EQ(r->nr_action_error, 0);
  EXPECT_EQ(r->action_1st, 3);
  EXPECT_EQ(r->quarantine_id, nullptr);
  EXPECT_EQ(Count(kCleanable, path), 0);
  EXPECT_EQ(system(("test -z \"$(ls -A ../guests/0000-0000-0000/quarantined)\"")), 0);
  zorq_event_free_scan_result(r);
}

TEST_F(RoadActions, FailedMemberCleanStopsTheScanAndQuarantinesTheWholeFile) {
  Configure([](zorq_am_config *c) {
    c->action_1st_by_type[3] = 3;  // Test_Virus: clean, then quarantine
    c->action_2nd_by_type[3] = 2;
  });
  std::string path = File("eicar.zqa", Zqar({{"x.com", kEicar}, {"after.com", kEicar}}));
  zorq_scan_result *r = Scan(path);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->scan_status, 2);
  EXPECT_EQ(r->nr_action_error, 1);
  EXPECT_EQ(r->n_virus_info, 1) << "the scan stopped at the first member";
  // The configured first action was 3; the result now shows what was done to the whole file,
  // quarantine, with no second action left.
  EXPECT_EQ(r->action_1st, 2);
  EXPECT_EQ(r->action_2nd, 0);
  EXPECT_EQ(r->action_1st_error, 0);
  ASSERT_NE(r->quarantine_id, nullptr);
  EXPECT_EQ(r->quarantine_type, 0);
  EXPECT_FALSE(FileExists(path));
  std::string qtn = std::string("../guests/0000-0000-0000/quarantined/") + r->quarantine_id + ".qtn";
  struct stat st;
  ASSERT_EQ(stat(qtn.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), r->quarantine_size);
  // The stored copy must not hold the test string as plain bytes.
  EXPECT_EQ(Count(kEicar, qtn), 0);
  zorq_event_free_scan_result(r);
}

}  // namespace
