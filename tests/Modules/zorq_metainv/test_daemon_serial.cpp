// The real zd_am loading the metadata inventory module from its mapping.
#include "daemon_harness.h"

namespace e2e {
namespace {

using MetaInvDaemon = Daemon;

TEST_F(MetaInvDaemon, LoadsTheModuleAndShutsTheEngineDown) {
  WriteIni("", "on_ready=stop");
  env_.push_back({"ZD_ZDINV_RECORD", dir_ + "/zdinv.rec"});
  EXPECT_EQ(Run({"-n"}), 0);
  EXPECT_NE(ReadFile(dir_ + "/modules.dmp").find("MID=0x00419000"), std::string::npos);
  std::string log = Log();
  EXPECT_NE(log.find("[METAINV] Engine initialized successfully"), std::string::npos);
  EXPECT_NE(log.find("[ZDINVENG] inventory engine started"), std::string::npos);
  EXPECT_NE(log.find("[METAINV] Engine de-initialized successfully"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ + "/zdinv.rec"), "register_log_cb\ninit\ndump_metrics\ndeinit\n");
}

// The module does not load; the module manager then refuses the start-up.
TEST_F(MetaInvDaemon, EngineThatDoesNotStartLeavesTheModuleOut) {
  WriteIni("", "on_ready=stop");
  env_.push_back({"ZD_ZDINV_FAIL", "init:-5"});
  EXPECT_EQ(Run({"-n"}), 1);
  std::string log = Log();
  EXPECT_NE(log.find("[METAINV] Engine initialized failed: rc=-5"), std::string::npos);
  EXPECT_NE(log.find("libzorq_metainv.so failed"), std::string::npos);
  // The modules loaded before it are stopped and unloaded; it never started.
  std::string dump = ReadFile(dir_ + "/modules.dmp");
  EXPECT_NE(dump.find("[STOPPED] MID=0x00419000"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("[STARTED]"), std::string::npos) << dump;
}

}  // namespace
}  // namespace e2e
