// Configuration events (VM add, drop, re-add, restart, global configuration)
// while four threads scan and query through the event switch. Under
// ThreadSanitizer, a field that a scan or a query reads while a
// configuration event rewrites it outside the lock is reported here.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "module_fixture.h"
#include "orlx_kit.h"
#include "orlx_testing.h"
#include "scanctrl.h"
#include "scanctrl_test_util.h"
#include "zorq_dispatch.h"
#include "zorq_scan.h"
#include "zorq_xelo.h"

namespace {

// A cloud client that takes every configuration, so the global handler
// turns the cloud on and off (each a restart).
NQ_XELO_HANDLE g_block = {48, 0, 0, nullptr, nullptr, nullptr, nullptr};
int g_cloud_context;
void *c_init(_xelo_init_option *) { return &g_cloud_context; }
void c_fini(void *) {}
int c_start(void *) { return 0; }
int c_stop(void *) { return 0; }
NQ_XELO_HANDLE *c_handle(void *) { return &g_block; }
int c_set(void *, zorq_global_config *) { return 0; }
void c_fail(void *, int) {}
zorq_xelo_operations g_table = {c_init, c_fini, c_start, c_stop, c_handle, c_set, c_fail};

const char kVm[] = "vm-a";

class ConfigRaces : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    StagePatterns(cwd_.path);
    WriteFile(cwd_.Path("xelo$oth.001"), "ORLXPTN 100100\n");  // so the cloud can be on
    scanctrl_args_reset();
    sctrl_is_going_to_stop = 0;
    m_ = static_cast<_sctrl_manager *>(scanctrl_zorq_module_init(""));
    ASSERT_NE(m_, nullptr);
    real_ops_ = m_->xelo_ops;
    real_handle_ = m_->xelo_handle;
    m_->xelo_ops = &g_table;
    m_->xelo_handle = &g_cloud_context;
  }
  void TearDown() override {
    m_->xelo_ops = real_ops_;  // given back for destroy to end
    m_->xelo_handle = real_handle_;
    scanctrl_zorq_module_destroy(m_);
    scanctrl_args_reset();
    ModuleTest::TearDown();
  }
  // The payload is lent for the call.
  int Send(uint32_t id, void *payload, size_t size) {
    _zorq_event *ev = zorq_event_alloc(0);
    ev->event_id = id;
    ev->dest_id = SCANCTRL_MODULE_ID;
    ev->data = payload;
    ev->data_size = size;
    void *out = nullptr;
    size_t out_size = 0;
    int rc = scanctrl_zorq_module_receive_event(m_, ev, &out, &out_size);
    free(out);
    ev->data = nullptr;
    zorq_event_release(ev);
    return rc;
  }
  int Global(int cloud, int extended) {
    zorq_global_config *g = zorq_event_new_global_config(0);
    g->conf_from_agent = 1;
    g->xelo_enable = cloud;
    g->nqapix_scan_enabled = extended;
    g->max_file_scan_size_mb = 10;
    int rc = Send(ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof *g);
    zorq_event_free_global_config(g);
    return rc;
  }
  // The VM with one configuration for its manual scans and every hour;
  // spyware on or off changes the configuration, so each call with the
  // other value adds one and the sweep drops the old one.
  int Vm(int spyware, int xdr, uint32_t chain_kb) {
    zorq_vm_config *vc = zorq_event_new_vm_config(kVm, 1);
    vc->conf_from_agent = 1;
    vc->am_configs[0] = zorq_event_new_am_config();
    vc->am_configs[0]->cfg_spyware = spyware;
    vc->assignment.manual_scan_index = 0;
    for (auto &h : vc->assignment.realtime_scan_index) h = 0;
    vc->xdrWaveFieldsEnabled = xdr;
    vc->processChainInfoSizeThresholdKB = chain_kb;
    int rc = Send(ZORQ_EVENT_DISPATCHER_VM_CONFIG, vc, sizeof *vc);
    zorq_event_free_vm_config(vc);
    return rc;
  }
  int DropVm() {
    char id[ZORQ_VM_ID_LEN] = {};
    snprintf(id, sizeof id, "%s", kVm);
    return Send(ZORQ_EVENT_COMMON_DELETE_VM, id, sizeof id);
  }
  // A manual scan of the test file for the VM, written afresh (the
  // configuration's actions take it away): the verdict's status. The
  // process id makes the result send ask for the process chain.
  int Scan(const std::string &path) {
    WriteFile(path, "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
    zorq_scan_request *q = zorq_event_new_scan_request();
    snprintf(q->vm_id, sizeof q->vm_id, "%s", kVm);
    q->profile_type = ZORQ_SCAN_PROFILE_MANUAL;
    q->event_kind = 1;
    q->pid = static_cast<int32_t>(getpid());
    q->path = strdup(path.c_str());
    q->ioplugin = orlx_kit_file(path.c_str());
    _zorq_event *e = zorq_event_alloc(0);
    e->dest_id = SCANCTRL_MODULE_ID;
    e->event_id = ZORQ_EVENT_SCANENGINE_SCAN_FILE;
    e->data = q;
    e->data_size = sizeof *q;
    e->data_free = [](void *p) { zorq_event_free_scan_request(static_cast<zorq_scan_request *>(p)); };
    EventDispatchResult *d = EventDispatchResultCreate(ZORQ_DISPATCH_RESULT_TYPE_SCAN);
    e->result = d;
    e->result_size = sizeof *d;
    e->result_free = EventDispatchResultFree;
    scanctrl_zorq_module_receive_event(m_, e, nullptr, nullptr);
    int status = static_cast<EventDispatchResultScan *>(d->data)->status;
    zorq_event_release(e);
    return status;
  }
  // The copy of the VM's manual configuration (0x47D00F's form: the VM id
  // as the payload's text), freed at once; and its id (0x47D008).
  void Query() {
    zorq_vm_profile_query q = {};
    snprintf(q.uuid, sizeof q.uuid, "%s", kVm);
    q.profile = ZORQ_SCAN_PROFILE_MANUAL;
    _zorq_event *e = zorq_event_alloc(0);
    e->dest_id = SCANCTRL_MODULE_ID;
    e->event_id = ZORQ_EVENT_SCANENGINE_GET_DUP_MS_CONFIG;
    e->data = &q;
    e->data_size = sizeof q;
    scanctrl_zorq_module_receive_event(m_, e, nullptr, nullptr);
    e->data = nullptr;
    zorq_event_release(e);
    Send(ZORQ_EVENT_SCANENGINE_QUERY_VM_CONFIG, &q, sizeof q);
  }
  _sctrl_manager *m_ = nullptr;
  zorq_xelo_operations *real_ops_ = nullptr;
  void *real_handle_ = nullptr;
};

TEST_F(ConfigRaces, EveryConfigurationEventOverlapsScansAndQueries) {
  ASSERT_EQ(Global(0, 0), 0);
  ASSERT_EQ(Vm(0, 0, 128), 0);
  ASSERT_EQ(Scan(cwd_.Path("first.com")), 2);

  // Each event waits until every worker went round once more since the
  // event before, so each overlaps scans and queries on all four threads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<long> rounds(4, 0);
  std::atomic<bool> stop{false};
  std::atomic<long> detected{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      const std::string path = cwd_.Path("w" + std::to_string(t) + ".com");
      while (!stop.load()) {
        if (Scan(path) == 2) ++detected;
        for (int q = 0; q < 4; ++q) Query();
        std::lock_guard<std::mutex> l(mu);
        ++rounds[static_cast<size_t>(t)];
        cv.notify_all();
      }
    });
  auto overlap = [&] {
    std::unique_lock<std::mutex> l(mu);
    const std::vector<long> seen = rounds;
    cv.wait(l, [&] {
      for (size_t i = 0; i < rounds.size(); ++i)
        if (rounds[i] < seen[i] + 1) return false;
      return true;
    });
  };
  struct Step {
    const char *what;
    std::function<int(int round)> run;
  };
  const Step steps[] = {
      {"VM add", [&](int r) { return Vm(r & 1, r & 1, 64 + static_cast<uint32_t>(r)); }},
      {"VM drop", [&](int) { return DropVm(); }},
      {"VM re-add", [&](int r) { return Vm(r & 1, (r + 1) & 1, 32 + static_cast<uint32_t>(r)); }},
      {"restart", [&](int) { return Send(ZORQ_EVENT_SCANENGINE_RESTART, nullptr, 0); }},
      {"global, cloud switched", [&](int r) { return Global((r + 1) & 1, 0); }},
      {"global, extended scanner switched", [&](int r) { return Global((r + 1) & 1, 1); }},
  };
  const int kRounds = 24;
  for (int r = 0; r < kRounds; ++r)
    for (const Step &s : steps) {
      overlap();
      EXPECT_EQ(s.run(r), 0) << s.what << ", round " << r;
    }
  overlap();
  stop = true;
  for (std::thread &w : workers) w.join();

  EXPECT_GT(detected.load(), 0);
  // What the last events left: the switches of the last VM configuration,
  // the cloud as the last global configuration set it, and an object that
  // detects.
  EXPECT_EQ(sctrl_final_xdr_wave_fields(), kRounds & 1);
  EXPECT_EQ(sctrl_final_process_chain_threshold_kb(), 32u + kRounds - 1);
  ASSERT_LT(m_->current_index, SCANCTRL_MAX_OBJS);
  EXPECT_EQ(m_->objs[m_->current_index]->xelo_enable, kRounds & 1);
  EXPECT_EQ(Scan(cwd_.Path("last.com")), 2);
}

}  // namespace
