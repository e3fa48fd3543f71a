// The engine's telemetry reads and the extended-scanner switches.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "orlx_testing.h"
#include "scanctrl.h"
#include "zorq_event.h"
#include "zorq_test_support.h"

namespace {

// Checks how the extended-scanner switch follows the argument, the global configuration and the
// platform flag, and what a telemetry read hands back when the engine answers and when it fails.
// These inputs are process-wide, so the fixture resets them around each test. Each test gets its
// own global configuration, which TearDown frees.
class Telemetry : public ::testing::Test {
 protected:
  void SetUp() override {
    orlx_testing::Reset();
    scanctrl_args_reset();
    g_ = zorq_event_new_global_config(0);
  }
  void TearDown() override {
    zorq_event_free_global_config(g_);
    zorq_running_on_zdva = 0;
    // Must come before the null configuration below, or a leftover argument would still decide the
    // switch.
    scanctrl_args_reset();
    on_nqapix_config_change(nullptr);  // back to switch 0 with the argument's default
    orlx_testing::Reset();
  }
  zorq_global_config *g_ = nullptr;
};

TEST_F(Telemetry, ExtendedScannerSwitch) {
  g_->nqapix_scan_enabled = 1;
  g_->nqapix_assessment_mode = 1;
  sctrl_nqapix_enable = 2;  // the argument wins, and never asks for a restart
  EXPECT_FALSE(on_nqapix_config_change(g_));
  EXPECT_EQ(sctrl_nqapix_switch(), 2u);
  sctrl_nqapix_enable = -1;
  // At -1 the configuration decides: both fields at 1 give switch 3, a change from 2.
  EXPECT_TRUE(on_nqapix_config_change(g_));
  EXPECT_EQ(sctrl_nqapix_switch(), 3u);
  EXPECT_FALSE(on_nqapix_config_change(g_));  // unchanged
  zorq_running_on_zdva = 1;
  g_->hyper_sensitive_mode_enabled = 1;
  // The switch drops from 3 to 0 here, yet the answer is false.
  EXPECT_FALSE(on_nqapix_config_change(g_));
  EXPECT_FALSE(on_suspicious_event_config_change(g_));
  EXPECT_EQ(sctrl_nqapix_switch(), 0u);
  EXPECT_EQ(final_hypersensitive_mode_enabled, 0);
}

TEST_F(Telemetry, ReadsAndTheirFailures) {
  ASSERT_GE(am_engine_start_telemetry_service(2, 1), 0);
  uint32_t flag = 9, reason = 9;
  bool enabled = false;
  char *metrics = nullptr, *telemetry = nullptr;
  EXPECT_EQ(am_engine_get_telemetry(&flag, &reason, &enabled, &metrics, &telemetry), 0u);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(reason, 0u);
  ASSERT_NE(metrics, nullptr);
  ASSERT_NE(telemetry, nullptr);
  // The caller owns both strings; clearing the pointers keeps the null checks below from seeing
  // old values.
  free(metrics);
  free(telemetry);
  metrics = telemetry = nullptr;

  orlx_testing::FailCall("NQGetConfig", -1);
  orlx_testing::FailCall("NQGetGenericData", -1);
  EXPECT_EQ(am_engine_get_telemetry(&flag, &reason, &enabled, &metrics, &telemetry), 0x80000007u);
  EXPECT_EQ(metrics, nullptr);
  EXPECT_EQ(telemetry, nullptr);
  EXPECT_EQ(am_engine_stop_telemetry_service(3), 0);
}

}  // namespace
