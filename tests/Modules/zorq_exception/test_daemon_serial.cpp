// The real daemon loads the exception module from the shipped feature
// mapping.
#include "daemon_harness.h"

namespace e2e {
namespace {

class ExceptionDaemon : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg"}));
  }
};

TEST_F(ExceptionDaemon, LoadsRegistersAndStopsTheModule) {
  {
    std::ofstream out(dir_ + "/zd_am.ini");
    out << "main=debug_level=7\n" << LibDir() << "libzorq_exception.so=wildcard_exception_enable=1\n";
  }
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(dir_ + "/modules.dmp").find("MID=0x0024b000") != std::string::npos; }))
      << ReadFile(dir_ + "/modules.dmp");
  ASSERT_TRUE(WaitFor([&] { return Log().find("-> module 0x0024b000") != std::string::npos; })) << Log();
  StopUnderMonitor();
  std::string log = Log();
  EXPECT_NE(log.find("[ExceptConfig] wildcard_exception_enable=1"), std::string::npos);
  EXPECT_NE(log.find("[Except] ExceptionCore is inited"), std::string::npos);
  EXPECT_NE(log.find("[DISPATCHER] event 0x0011900d -> module 0x0024b000 (2, 0)"), std::string::npos);
  EXPECT_NE(log.find("[DISPATCHER] event 0x0011900e -> module 0x0024b000 (2, 0)"), std::string::npos);
  EXPECT_NE(log.find("[Except] WildcardCore has stopped"), std::string::npos);
  EXPECT_NE(log.find("Unload module " + LibDir() + "libzorq_exception.so successfully"), std::string::npos);
}

}  // namespace
}  // namespace e2e
