// The process chain a scan result takes along: the XDR switch, the process
// id and the size threshold.
#include <stdlib.h>
#include <string.h>

#include "event_test_util.h"
#include "metainv_client_util.h"
#include "scanctrl.h"
#include "scanctrl_process_chain.h"
#include "zorq_event.h"
#include "zorq_scan.h"

namespace {

// Sets the globals that sctrl_attach_process_chain depends on: the switch on, a threshold of 1 KB
// and a result with a process id. TearDown puts the switch back to 0 and the threshold to 128,
// since both outlive the test.
class ResultChain : public ::testing::Test {
 protected:
  void SetUp() override {
    get_zorq_ctx();
    final_xdr_wave_fields_enabled = 1;
    final_process_chain_info_size_threshold_kb = 1;
    r_ = zorq_event_new_scan_result();
    r_->process_pid = 77;
  }
  void TearDown() override {
    zorq_event_free_scan_result(r_);
    StopModules();
    final_xdr_wave_fields_enabled = 0;
    final_process_chain_info_size_threshold_kb = 128;
  }
  TempCwd cwd_;
  FakeModule fake_{ZORQ_MODULE_ID_METAINV};  // outlives TearDown's stop
  zorq_scan_result *r_ = nullptr;
};

TEST_F(ResultChain, TheStandInGivesAnEmptyChainAndNothingWithoutPidOrSwitch) {
  std::string record = cwd_.Path("record");
  StartProbe("record=" + record);
  sctrl_attach_process_chain(r_);
  ASSERT_NE(r_->process_chain_info, nullptr);
  EXPECT_STREQ(r_->process_chain_info, "[]");
  EXPECT_NE(ReadFile(record).find("process kind=0 pid=77\n"), std::string::npos);
  // Attached again: the earlier text is replaced, not leaked.
  sctrl_attach_process_chain(r_);
  EXPECT_STREQ(r_->process_chain_info, "[]");
  // The text is cleared and the record removed, so anything found after the next two calls was
  // produced by them.
  free(r_->process_chain_info);
  r_->process_chain_info = nullptr;
  unlink(record.c_str());
  // Each condition is tried alone: first no process id with the switch on, then id 77 with the
  // switch off.
  r_->process_pid = 0;
  sctrl_attach_process_chain(r_);
  r_->process_pid = 77;
  final_xdr_wave_fields_enabled = 0;
  sctrl_attach_process_chain(r_);
  EXPECT_EQ(r_->process_chain_info, nullptr);
  EXPECT_EQ(ReadFile(record), "");  // nothing asked
}

TEST_F(ResultChain, OneCharacterOverTheThresholdIsDropped) {
  std::string cmd;
  fake_.On(ZORQ_EVENT_METAINV_QUERY_PROCESS, [&](_zorq_event *ev, void **, size_t *) {
    auto *q = static_cast<zorq_metainv_process_query *>(ev->data);
    // Only kind 0 is answered with a process; other kinds succeed with nothing added.
    if (q->kind == 0) {
      MetaUtilProcessData_t p;
      p.process_id = 77;
      p.image_file_path = "/nonexistent/image";
      // cmd is captured by reference, so each pass of the loop below changes what the handler
      // returns.
      p.command_line = cmd;
      q->processes->push_back(p);
    }
    return 0;
  });
  StartFake(fake_);
  sctrl_attach_process_chain(r_);
  ASSERT_NE(r_->process_chain_info, nullptr);
  // Length of the chain with an empty command line. Each 'c' adds one character, so a base of 200
  // would need 824 of them to reach 1024, and 825 would go over.
  const size_t base = strlen(r_->process_chain_info);
  // Guards the subtraction below, which is unsigned and would wrap to a huge length.
  ASSERT_LT(base, 1024u);
  for (size_t extra : {size_t(0), size_t(1)}) {
    SCOPED_TRACE(extra);
    free(r_->process_chain_info);
    r_->process_chain_info = nullptr;
    cmd.assign(1024 - base + extra, 'c');
    LogCapture log;
    sctrl_attach_process_chain(r_);
    if (extra == 0) {
      ASSERT_NE(r_->process_chain_info, nullptr);
      // Exactly 1024 characters are still kept, so the threshold is inclusive.
      EXPECT_EQ(strlen(r_->process_chain_info), 1024u);
      EXPECT_NE(strstr(r_->process_chain_info, "\"level\":1"), nullptr);
    } else {
      EXPECT_EQ(r_->process_chain_info, nullptr);
      EXPECT_TRUE(log.Has("[CmdHdlr] Process chain size exceeds threshold, dropping it"));
    }
  }
  // The result is whole for its send.
  zorq_scan_result *copy = zorq_event_duplicate_scan_result(r_);
  // The last pass dropped the chain, so this copies a result whose process_chain_info is null.
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->process_pid, 77);
  zorq_event_free_scan_result(copy);
}

}  // namespace
