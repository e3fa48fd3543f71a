// The global and VM configuration events through the event switch.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "module_fixture.h"
#include "orlx_kit.h"
#include "orlx_testing.h"
#include "scanctrl.h"
#include "scanctrl_quarantine.h"
#include "scanctrl_test_util.h"
#include "zorq_dispatch.h"
#include "zorq_scan.h"
#include "zorq_xelo.h"

namespace {

class ConfigEvents : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    StagePatterns(cwd_.path);
    scanctrl_args_reset();
    sctrl_is_going_to_stop = 0;
    m_ = static_cast<_sctrl_manager *>(scanctrl_zorq_module_init(""));
    ASSERT_NE(m_, nullptr);
  }
  void TearDown() override {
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
  int Global(int from_agent, int max_mb = 10) {
    zorq_global_config *g = zorq_event_new_global_config(0);
    g->conf_from_agent = from_agent;
    g->max_file_scan_size_mb = static_cast<uint32_t>(max_mb);
    int rc = Send(ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof *g);
    zorq_event_free_global_config(g);
    return rc;
  }
  // A VM with n configurations (decompress layers 1..n); manual index and
  // every real-time hour take the given indexes.
  int Vm(const char *id, int n, int manual, int realtime, int from_agent = 1) {
    zorq_vm_config *vc = zorq_event_new_vm_config(id, static_cast<uint64_t>(n));
    vc->conf_from_agent = from_agent;
    for (int i = 0; i < n; ++i) {
      vc->am_configs[i] = zorq_event_new_am_config();
      vc->am_configs[i]->scanlayer_decompress = i + 1;
    }
    vc->assignment.manual_scan_index = static_cast<int8_t>(manual);
    for (auto &h : vc->assignment.realtime_scan_index) h = static_cast<int8_t>(realtime);
    int rc = Send(ZORQ_EVENT_DISPATCHER_VM_CONFIG, vc, sizeof *vc);
    zorq_event_free_vm_config(vc);
    return rc;
  }
  int Configs() { return static_cast<int>(g_list_length(m_->m_pconfig_manager->m_configlist)); }
  _sctrl_obj *Current() { return m_->objs[m_->current_index]; }
  _sctrl_manager *m_ = nullptr;
};

TEST_F(ConfigEvents, TheFirstGlobalConfigurationMakesTheFirstObject) {
  EXPECT_EQ(Global(1), 0);
  ASSERT_LT(m_->current_index, SCANCTRL_MAX_OBJS);
  EXPECT_EQ(m_->working_objs, 1);
  EXPECT_EQ(sctrl_get_max_file_scan_size(), 10u);
  _sctrl_obj *first = Current();
  EXPECT_EQ(Global(1, 20), 0);  // objects live, nothing that needs new engines changed
  EXPECT_EQ(Current(), first);
  EXPECT_EQ(sctrl_get_max_file_scan_size(), 20u);
  LogCapture log;
  EXPECT_EQ(Global(0, 30), 0);  // stored configuration after the agent's: skipped
  EXPECT_TRUE(log.Has("is configured by agent, so skip the configuration"));
  EXPECT_EQ(sctrl_get_max_file_scan_size(), 20u);
}

// The daemon replays its stored configuration (0) at start; the agent's (1)
// must hold against it even when it needed no restart.
TEST_F(ConfigEvents, TheAgentsConfigurationHoldsAgainstTheStoredOne) {
  LogCapture log;
  EXPECT_EQ(Global(0, 30), 0);  // stored: the first object
  _sctrl_obj *first = Current();
  EXPECT_EQ(m_->conf_from_agent, 0);
  EXPECT_EQ(Global(1, 20), 0);  // the agent's: only the size, no restart
  EXPECT_EQ(Current(), first);
  EXPECT_EQ(m_->conf_from_agent, 1);
  EXPECT_EQ(sctrl_get_max_file_scan_size(), 20u);
  EXPECT_EQ(Global(0, 30), 0);  // stored again: skipped
  EXPECT_TRUE(log.Has("[SCAN] global conf (1 -> 0) is configured by agent, so skip the configuration"));
  EXPECT_EQ(sctrl_get_max_file_scan_size(), 20u);
  EXPECT_EQ(m_->max_file_scan_size_mb, 20u);
  EXPECT_EQ(Current(), first);
}

TEST_F(ConfigEvents, VmConfigurationsShareAndSweep) {
  ASSERT_EQ(Global(1), 0);
  ASSERT_EQ(Vm("vm-a", 2, 0, 1), 0);
  ASSERT_EQ(Vm("vm-b", 2, 0, 1), 0);  // equal configurations: shared
  EXPECT_EQ(Configs(), 2);
  EXPECT_EQ(am_engine_manager_count(Current()->engine_manager), 2);
  ASSERT_EQ(Vm("vm-a", 1, 0, -1), 0);
  ASSERT_EQ(Vm("vm-b", 1, 0, -1), 0);  // nobody uses configuration 2 any more
  EXPECT_EQ(Configs(), 1);
  EXPECT_EQ(am_engine_manager_count(Current()->engine_manager), 1);
  // A bad index fails and keeps the VM's record.
  LogCapture log;
  EXPECT_EQ(Vm("vm-a", 1, 1, -1), -1);
  EXPECT_TRUE(log.Has("ERROR manual_scan_index >= pset_am_vm_config->n_am_config index[1] [1]"));
  _scanctrl_vm *a = scanctrl_am_vm_find(m_->m_pvm_manager, "vm-a", true);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a->manual, nullptr);
  // The daemon's stored configuration does not replace the agent's.
  EXPECT_EQ(Vm("vm-a", 1, -1, -1, 0), 0);
  EXPECT_NE(a->manual, nullptr);
}

// A restart whose new object cannot build a configuration's engine, while a
// scan holds the old object; a VM configuration then drops that
// configuration. Its only reference is the old object's engine: it must stay
// until that object ended (under ASan a free here is a use after free when
// the old object ends).
TEST_F(ConfigEvents, ARetiredObjectsEngineKeepsItsConfigurationUntilTheObjectEnds) {
  struct Failure {
    const char *call;
    int after;  // the engine manager's own calls first
  };
  const Failure failures[] = {{"NQInit", 1}, {"NQReadVirusPattern", 1}};
  for (const Failure &f : failures) {
    SCOPED_TRACE(f.call);
    ASSERT_EQ(Global(1), 0);
    ASSERT_EQ(Vm("vm-a", 1, 0, 0), 0);
    ASSERT_EQ(Configs(), 1);
    pthread_mutex_lock(&sctrl_mutex);
    _sctrl_obj *old_obj = sctrl_obj_take_locked(m_);
    pthread_mutex_unlock(&sctrl_mutex);
    ASSERT_NE(old_obj, nullptr);
    orlx_testing::Reset();
    orlx_testing::FailCall(f.call, -1, f.after);
    ASSERT_EQ(Send(ZORQ_EVENT_SCANENGINE_RESTART, nullptr, 0), 0);
    orlx_testing::Reset();
    ASSERT_NE(Current(), old_obj);
    ASSERT_EQ(am_engine_manager_count(Current()->engine_manager), 0);
    ASSERT_EQ(Vm("vm-a", 0, -1, -1), 0);
    EXPECT_EQ(Configs(), 1);  // still the old object's engine's
    sctrl_obj_release(old_obj);
    pthread_mutex_lock(&sctrl_mutex);
    sctrl_manager_clean(m_);
    pthread_mutex_unlock(&sctrl_mutex);
    EXPECT_EQ(m_->working_objs, 1);
    ASSERT_EQ(Vm("vm-a", 0, -1, -1), 0);
    EXPECT_EQ(Configs(), 0);  // the next sweep once the old object ended
  }
}

// The same kept configuration, then named again by the VM: it must get an
// engine in the current object, so that the VM's scans detect again, whether
// the retired object still lives or ended (the configuration then has no
// engine anywhere).
TEST_F(ConfigEvents, AKeptConfigurationNamedAgainGetsAnEngineInTheCurrentObject) {
  const std::string eicar = cwd_.Path("eicar.com");
  // The manual scan of the test file for the VM, written afresh (the
  // configuration's actions take it away): the verdict's status.
  auto scan = [this](const char *vm, const std::string &path) {
    WriteFile(path, "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
    zorq_scan_request *q = zorq_event_new_scan_request();
    snprintf(q->vm_id, sizeof q->vm_id, "%s", vm);
    q->profile_type = ZORQ_SCAN_PROFILE_MANUAL;
    q->event_kind = 1;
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
  };
  auto clean = [this] {
    pthread_mutex_lock(&sctrl_mutex);
    sctrl_manager_clean(m_);
    pthread_mutex_unlock(&sctrl_mutex);
  };
  ASSERT_EQ(Global(1), 0);
  ASSERT_EQ(Vm("vm-a", 1, 0, 0), 0);
  ASSERT_EQ(scan("vm-a", eicar), 2);
  for (bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "the retired object ended" : "the retired object lives");
    pthread_mutex_lock(&sctrl_mutex);
    _sctrl_obj *old_obj = sctrl_obj_take_locked(m_);
    pthread_mutex_unlock(&sctrl_mutex);
    ASSERT_NE(old_obj, nullptr);
    orlx_testing::Reset();
    orlx_testing::FailCall("NQInit", -1, 1);
    ASSERT_EQ(Send(ZORQ_EVENT_SCANENGINE_RESTART, nullptr, 0), 0);
    orlx_testing::Reset();
    ASSERT_EQ(am_engine_manager_count(Current()->engine_manager), 0);
    ASSERT_EQ(Vm("vm-a", 0, -1, -1), 0);
    ASSERT_EQ(Configs(), 1);
    if (ended) {
      sctrl_obj_release(old_obj);
      clean();
      ASSERT_EQ(m_->working_objs, 1);
    }
    ASSERT_EQ(Vm("vm-a", 1, 0, 0), 0);
    EXPECT_EQ(Configs(), 1);  // the kept one, not a second copy
    auto *info = static_cast<_scanctrl_am_config_info *>(m_->m_pconfig_manager->m_configlist->data);
    am_engine *engine = am_engine_manager_find_engine(Current()->engine_manager, info);
    EXPECT_NE(engine, nullptr);
    EXPECT_EQ(info->engine, engine);
    EXPECT_EQ(scan("vm-a", eicar), 2);
    if (!ended) {
      sctrl_obj_release(old_obj);
      clean();
      ASSERT_EQ(m_->working_objs, 1);
      EXPECT_EQ(scan("vm-a", eicar), 2);  // the current object's engine outlived the old one's
    }
  }
}

TEST_F(ConfigEvents, FinalSwitchesFollowTheArguments) {
  ASSERT_EQ(Global(1), 0);
  zorq_vm_config *vc = zorq_event_new_vm_config("vm-x", 0);
  vc->conf_from_agent = 1;
  vc->xdrWaveFieldsEnabled = 1;
  vc->processChainInfoSizeThresholdKB = 64;
  EXPECT_EQ(Send(ZORQ_EVENT_DISPATCHER_VM_CONFIG, vc, sizeof *vc), 0);
  EXPECT_EQ(final_xdr_wave_fields_enabled, 1);
  EXPECT_EQ(final_process_chain_info_size_threshold_kb, 64u);
  sctrl_xdr_wave_fields_enabled = 0;
  sctrl_process_chain_info_size_threshold_kb = 9;
  EXPECT_EQ(Send(ZORQ_EVENT_DISPATCHER_VM_CONFIG, vc, sizeof *vc), 0);
  EXPECT_EQ(final_xdr_wave_fields_enabled, 0);
  EXPECT_EQ(final_process_chain_info_size_threshold_kb, 9u);
  zorq_event_free_vm_config(vc);
}

// A recording cloud table: scripted set_config answers, every call counted;
// a stop also notes how many restarts the log showed by then.
struct Cloud {
  int set_rc = 0, set_calls = 0, start_calls = 0, stop_calls = 0;
  size_t restarts_at_stop = 0;
} g_cloud;
const LogCapture *g_log = nullptr;
size_t Restarts(const LogCapture &log) {
  size_t n = 0;
  for (const std::string &m : log.Messages()) n += m.find("-->scanctrl_restart_sctrl()") != std::string::npos;
  return n;
}
NQ_XELO_HANDLE g_block = {48, 0, 0, nullptr, nullptr, nullptr, nullptr};
void *c_init(_xelo_init_option *) { return &g_cloud; }
void c_fini(void *) {}
int c_start(void *) { return ++g_cloud.start_calls, 0; }
int c_stop(void *) {
  if (g_log) g_cloud.restarts_at_stop = Restarts(*g_log);
  return ++g_cloud.stop_calls, 0;
}
NQ_XELO_HANDLE *c_handle(void *) { return &g_block; }
int c_set(void *, zorq_global_config *) { return ++g_cloud.set_calls, g_cloud.set_rc; }
void c_fail(void *, int) {}
zorq_xelo_operations g_table = {c_init, c_fini, c_start, c_stop, c_handle, c_set, c_fail};

TEST_F(ConfigEvents, ARefusingCloudClientChangesNothing) {
  g_cloud = Cloud();
  g_cloud.set_rc = 5;
  zorq_xelo_operations *real_ops = m_->xelo_ops;
  void *real_handle = m_->xelo_handle;  // given back for destroy to end
  m_->xelo_ops = &g_table;
  m_->xelo_handle = &g_cloud;
  const sctrl_qtn_limits limits = quarantine_limits();  // both module-wide
  sctrl_set_max_file_scan_size(0);
  zorq_global_config *g = zorq_event_new_global_config(0);
  g->conf_from_agent = 1;
  g->xelo_enable = 1;
  g->max_file_scan_size_mb = 7;
  g->max_quarantined_file_size_b = 4096;
  // Refused before the first object: no object, no setting, no cloud call.
  EXPECT_EQ(Send(ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof *g), 5);
  EXPECT_EQ(g_cloud.set_calls, 1);
  EXPECT_EQ(m_->working_objs, 0);
  EXPECT_EQ(m_->current_index, SCANCTRL_MAX_OBJS);
  EXPECT_EQ(m_->xelo_enable, 0);
  EXPECT_EQ(m_->conf_from_agent, 0);
  EXPECT_EQ(sctrl_get_max_file_scan_size(), 0u);
  EXPECT_EQ(m_->max_file_scan_size_mb, 0u);
  EXPECT_EQ(quarantine_limits().max_file_size_b, limits.max_file_size_b);
  EXPECT_EQ(g_cloud.start_calls + g_cloud.stop_calls, 0);
  WriteFile(cwd_.Path("xelo$oth.001"), "ORLXPTN 100100\n");  // the cloud's main pattern
  g_cloud.set_rc = 0;                                        // accepted now: cloud on, the object, the check started
  EXPECT_EQ(Send(ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof *g), 0);
  EXPECT_EQ(m_->working_objs, 1);
  EXPECT_EQ(m_->xelo_enable, 1);
  EXPECT_EQ(Current()->xelo_enable, 1);
  EXPECT_EQ(g_cloud.start_calls, 1);
  EXPECT_EQ(sctrl_get_max_file_scan_size(), 7u);
  // Refused with an object live: the object, the size, the limits and the
  // cloud switch stay as the accepted configuration left them.
  _sctrl_obj *first = Current();
  g_cloud.set_rc = 9;
  g->xelo_enable = 0;
  g->max_file_scan_size_mb = 9;
  g->max_quarantined_file_size_b = 8192;
  LogCapture log;
  EXPECT_EQ(Send(ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof *g), 9);
  EXPECT_EQ(Restarts(log), 0u);
  EXPECT_EQ(Current(), first);
  EXPECT_EQ(m_->xelo_enable, 1);
  EXPECT_EQ(sctrl_get_max_file_scan_size(), 7u);
  EXPECT_EQ(quarantine_limits().max_file_size_b, 4096);
  EXPECT_EQ(g_cloud.start_calls, 1);
  EXPECT_EQ(g_cloud.stop_calls, 0);
  zorq_event_free_global_config(g);
  m_->xelo_ops = real_ops;
  m_->xelo_handle = real_handle;
}

// A client whose init failed has no context to take a configuration: scan
// control goes on without cloud reputation rather than without objects.
TEST_F(ConfigEvents, ACloudClientWithoutContextCountsAsNone) {
  g_cloud = Cloud();
  g_cloud.set_rc = -1;  // what the client answers without its context
  zorq_xelo_operations *real_ops = m_->xelo_ops;
  void *real_handle = m_->xelo_handle;
  m_->xelo_ops = &g_table;
  m_->xelo_handle = nullptr;
  zorq_global_config *g = zorq_event_new_global_config(0);
  g->conf_from_agent = 1;
  g->xelo_enable = 1;
  g->max_file_scan_size_mb = 6;
  LogCapture log;
  EXPECT_EQ(Send(ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof *g), 0);
  EXPECT_EQ(g_cloud.set_calls + g_cloud.start_calls + g_cloud.stop_calls, 0);
  EXPECT_TRUE(log.Has("[SCAN] XELO is not available. Turn off XELO"));
  EXPECT_EQ(m_->working_objs, 1);
  EXPECT_EQ(m_->xelo_enable, 0);
  EXPECT_EQ(sctrl_get_max_file_scan_size(), 6u);
  EXPECT_EQ(m_->conf_from_agent, 1);
  zorq_event_free_global_config(g);
  m_->xelo_ops = real_ops;
  m_->xelo_handle = real_handle;
}

TEST_F(ConfigEvents, WhatAGlobalConfigurationRestarts) {
  WriteFile(cwd_.Path("xelo$oth.001"), "ORLXPTN 100100\n");  // so the cloud can be on
  const struct {
    const char *what;
    void (*change)(zorq_global_config *);
    bool restart;
    int cloud_stops;
  } cases[] = {
      {"quarantine limits only",
       [](zorq_global_config *g) {
         g->max_quarantined_space_mb = 64;
         g->max_guest_quarantined_space_mb = 32;
         g->max_quarantined_file_size_b = 4096;
       },
       false, 0},
      {"cloud off", [](zorq_global_config *g) { g->xelo_enable = 0; }, true, 1},
      {"extended scanner on", [](zorq_global_config *g) { g->nqapix_scan_enabled = 1; }, true, 0},
  };
  for (const auto &c : cases) {
    scanctrl_zorq_module_destroy(m_);
    m_ = static_cast<_sctrl_manager *>(scanctrl_zorq_module_init(""));
    ASSERT_NE(m_, nullptr);
    g_cloud = Cloud();
    zorq_xelo_operations *real_ops = m_->xelo_ops;
    void *real_handle = m_->xelo_handle;  // given back for destroy to end
    m_->xelo_ops = &g_table;
    m_->xelo_handle = &g_cloud;
    LogCapture log;
    g_log = &log;
    zorq_global_config *g = zorq_event_new_global_config(0);
    g->conf_from_agent = 1;
    g->xelo_enable = 1;
    EXPECT_EQ(Send(ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof *g), 0) << c.what;
    EXPECT_EQ(m_->current_index, 0) << "the first configuration makes object 0";
    EXPECT_EQ(m_->xelo_enable, 1) << c.what;
    size_t before = Restarts(log);
    int stops_before = g_cloud.stop_calls;
    c.change(g);
    EXPECT_EQ(Send(ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof *g), 0) << c.what;
    EXPECT_EQ(Restarts(log) - before, c.restart ? 1u : 0u) << c.what;
    EXPECT_EQ(g_cloud.stop_calls - stops_before, c.cloud_stops) << c.what;
    if (c.cloud_stops) {
      EXPECT_EQ(g_cloud.restarts_at_stop, Restarts(log)) << "restart first, then the stop";
    }
    zorq_event_free_global_config(g);
    g_log = nullptr;
    m_->xelo_ops = real_ops;
    m_->xelo_handle = real_handle;
  }
}

// The cloud on and its pattern missing: just after the module was loaded
// (an engine update reloads it) no object would scan at all, so one on the
// local patterns serves; an object already serving goes on. Each
// configuration tries the cloud's object again, taken once its pattern is
// there.
TEST_F(ConfigEvents, ACloudObjectThatCannotBeMadeNeverLeavesTheHostUnscanned) {
  auto scan = [this](const std::string &path) {
    WriteFile(path, "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
    zorq_scan_request *q = zorq_event_new_scan_request();
    snprintf(q->vm_id, sizeof q->vm_id, "%s", "vm-a");
    q->profile_type = ZORQ_SCAN_PROFILE_MANUAL;
    q->event_kind = 1;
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
  };
  const std::string eicar = cwd_.Path("eicar.com");
  for (bool serving : {false, true}) {
    SCOPED_TRACE(serving ? "an object serving" : "no object yet");
    scanctrl_zorq_module_destroy(m_);
    m_ = static_cast<_sctrl_manager *>(scanctrl_zorq_module_init(""));
    ASSERT_NE(m_, nullptr);
    unlink(cwd_.Path("xelo$oth.001").c_str());
    g_cloud = Cloud();
    zorq_xelo_operations *real_ops = m_->xelo_ops;
    void *real_handle = m_->xelo_handle;
    m_->xelo_ops = &g_table;
    m_->xelo_handle = &g_cloud;
    zorq_global_config *g = zorq_event_new_global_config(0);
    g->conf_from_agent = 1;
    _sctrl_obj *before = nullptr;
    if (serving) {
      ASSERT_EQ(Send(ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof *g), 0);
      before = Current();
    }
    g->xelo_enable = 1;
    LogCapture log;
    EXPECT_EQ(Send(ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof *g), SCTRL_RESTART_CREATE_FAILED);
    EXPECT_TRUE(log.Has("NQAPI pattern not found. xelo$oth.")) << log.Text();
    ASSERT_LT(m_->current_index, SCANCTRL_MAX_OBJS);
    EXPECT_EQ(m_->working_objs, 1);
    EXPECT_EQ(Current()->xelo_enable, 0);
    if (serving) {
      EXPECT_EQ(Current(), before);
      EXPECT_TRUE(log.Has("[SCAN] the object in use goes on scanning: its replacement could not be made"));
    } else {
      EXPECT_TRUE(log.Has("[SCAN] the cloud's object could not be made: scanning goes on without cloud reputation"));
    }
    ASSERT_EQ(Vm("vm-a", 1, 0, 0), 0);
    EXPECT_EQ(scan(eicar), 2) << "the host is scanned";

    // The same configuration again: the cloud's object is tried again, and
    // the one serving stays while it cannot be made.
    _sctrl_obj *fallback = Current();
    size_t restarts = Restarts(log);
    EXPECT_EQ(Send(ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof *g), SCTRL_RESTART_CREATE_FAILED);
    EXPECT_EQ(Restarts(log), restarts + 1);
    EXPECT_EQ(Current(), fallback);
    EXPECT_EQ(scan(eicar), 2);

    WriteFile(cwd_.Path("xelo$oth.001"), "ORLXPTN 100100\n");
    EXPECT_EQ(Send(ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof *g), 0);
    EXPECT_NE(Current(), fallback);
    EXPECT_EQ(Current()->xelo_enable, 1);
    EXPECT_EQ(m_->conf_from_agent, 1);
    zorq_event_free_global_config(g);
    m_->xelo_ops = real_ops;
    m_->xelo_handle = real_handle;
  }
}

}  // namespace
