// A feature source over the fake module libraries, and a fixture that runs
// in a fresh working directory with a clean module manager.
#ifndef MODULE_FIXTURE_H
#define MODULE_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "event_test_util.h"
#include "zorq_module.h"
#include "zorq_module_testing.h"

constexpr uint32_t kFakeA = 0x600100, kFakeB = 0x600200, kFakeC = 0x600300, kFakeBadId = 0x600400;
constexpr uint32_t kDispatcher = 0x119000;

inline std::string ModulePath(const std::string &name) { return std::string(ZD_TEST_MODULE_DIR) + "/" + name; }

// Answers the module manager from two maps: one lists the ids of a feature, the other holds the
// path and arguments of an id.
class TestSource : public ZORQModuleSource {
 public:
  void Add(const std::string &feature, uint32_t id, const std::string &file, const std::string &args = "") {
    features_[feature].push_back(id);
    // The first registration of an id wins. Adding it again under another feature links that
    // feature but leaves file and args alone.
    if (!infos_.count(id)) infos_[id] = ZORQModuleInfo_t{id, ModulePath(file), args};
  }
  bool GetModuleInfoList(std::list<ZORQModuleInfo_t> &out) override {
    for (auto &kv : infos_) out.push_back(kv.second);
    return true;
  }
  bool GetModuleIDByActiveFeatures(std::vector<std::string> &features, std::vector<uint32_t> &ids) override {
    // CORE and TEST count as active whatever the caller passes, and the caller's own vector grows
    // by these two.
    features.push_back("CORE");
    features.push_back("TEST");
    for (auto &f : features) {
      auto it = features_.find(f);
      if (it == features_.end()) continue;
      // An id is added once even if several features list it: A, B under one and B, C under the
      // next give A, B, C.
      for (uint32_t id : it->second)
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return true;
  }

 private:
  std::map<std::string, std::vector<uint32_t>> features_;
  std::map<uint32_t, ZORQModuleInfo_t> infos_;
};

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    get_zorq_ctx();
    record_ = cwd_.Path("calls.log");
    ModuleMgrTesting::SetModuleSource(&source_);
  }
  void TearDown() override {
    // Events still in flight are waited for before the module instances they may need are cleaned
    // up.
    WaitUntil([] { return Inflight() == 0; });
    ModuleMgr::GetInstance()->CleanUpModuleInstanceMap();
    // source_ dies with the fixture, so the manager must not keep a pointer to it.
    ModuleMgrTesting::SetModuleSource(nullptr);
  }
  std::string Rec(const std::string &more = "") const { return "record=" + record_ + (more.empty() ? "" : "," + more); }
  // Reads the file afresh at each call, so polling through Called() sees lines written later.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(record_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool Called(const std::string &line) const {
    auto c = Calls();
    return std::find(c.begin(), c.end(), line) != c.end();
  }
  static int SendSync(uint32_t dest, uint32_t event_id) {
    return zorq_send_no_payload(dest, 0, event_id, 0, true);
  }
  // A holds the single-thread pool on its gate with one of B's events, and
  // B has queued `queued` more behind it, each with a payload only B's code
  // frees. Both modules started.
  void QueueBehindAHeldEvent(const std::string &gate, int queued) {
    source_.Add("CORE", kFakeA, "libzorq_fake_a.so", Rec("gate=" + gate));
    // The first emit value is the event sent to B below; the next two are A's id and the event in
    // the awaited line.
    source_.Add("CORE", kFakeB, "libzorq_fake_b.so", Rec("emit=0x600201:0x600100:0x600111:" + std::to_string(queued)));
    ModuleMgr *mm = ModuleMgr::GetInstance();
    // A failing ASSERT here leaves only this helper, so the calling test runs on unless it checks
    // HasFatalFailure().
    ASSERT_TRUE(mm->Init());
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
    ASSERT_EQ(SendSync(kFakeB, 0x600201), 0);
    ASSERT_TRUE(WaitUntil([&] { return Called("receive 0x00600100 0x00600111"); }));
  }

  TempCwd cwd_;
  TestSource source_;
  std::string record_;
};

#endif
