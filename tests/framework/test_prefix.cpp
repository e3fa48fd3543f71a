/*
 * Pins the exact path strings that ZORQPrefix builds from a root. A root such as /stage is put
 * straight in front of the installation paths, which bring their own leading slash, and the
 * library and work directories end in a slash. The shared instance is compared with ZD_ROOT
 * instead of literals, so its test holds for whichever root was built in.
 */
#include <gtest/gtest.h>

#include "zorq_prefix.h"

TEST(Prefix, DefaultRootGivesTheRealPaths) {
  ZORQPrefix p("");
  EXPECT_EQ(p.GetRunningMode(), ZORQ_ZDA_MODE);
  EXPECT_EQ(p.GetLibDir(), "/opt/zd_agent/lib/");
  EXPECT_EQ(p.GetWorkDir(), "/var/opt/zd_agent/am/");
  EXPECT_EQ(p.GetAgentVersionFilePath(), "/var/opt/zd_agent/am/zd_agent.version");
  EXPECT_EQ(p.GetConfigIni(), "/var/opt/zd_agent/am/zd_am.ini");
  EXPECT_EQ(p.GetPidFile(), "/var/opt/zd_agent/am/zd_am.pid");
  EXPECT_EQ(p.GetInitFile(), "/opt/zd_agent/zd_am.init");
  EXPECT_EQ(p.GetUnixSHMPath(), "/var/opt/zd_agent/am/zd_am.shm");
  EXPECT_EQ(p.GetAMCmdLine(), "/opt/zd_agent/zd_am");
  EXPECT_EQ(p.GetExcludeProcImgIni(), "/var/opt/zd_agent/am/zd_am-exclude-process_img_path.ini");
  EXPECT_EQ(p.GetProcExceptWildcardIni(), "/var/opt/zd_agent/am/proc_exception_wildcard.ini");
  EXPECT_EQ(p.GetDiagDir(), "/var/opt/zd_agent/diag/");
  EXPECT_EQ(p.GetPatternDir(), "/var/opt/zd_agent/patterns/");
  EXPECT_EQ(p.GetIpv6ConfigDir(), "/proc/sys/net/ipv6/conf/");
  EXPECT_EQ(p.GetSysLivepatchConfigDir(), "");
  EXPECT_EQ(p.GetLogFile("/tmp/x"), "/tmp/x/zd_am.log");
  // A null directory falls back to the work directory.
  EXPECT_EQ(p.GetLogFile(nullptr), "/var/opt/zd_agent/am/zd_am.log");
}

TEST(Prefix, StagedRootPrefixesEveryInstallationPath) {
  ZORQPrefix p("/stage");
  EXPECT_EQ(p.GetLibDir(), "/stage/opt/zd_agent/lib/");
  EXPECT_EQ(p.GetWorkDir(), "/stage/var/opt/zd_agent/am/");
  EXPECT_EQ(p.GetUnixSHMPath(), "/stage/var/opt/zd_agent/am/zd_am.shm");
  EXPECT_EQ(p.GetPidFile(), "/stage/var/opt/zd_agent/am/zd_am.pid");
  EXPECT_EQ(p.GetAMCmdLine(), "/stage/opt/zd_agent/zd_am");
  EXPECT_EQ(p.GetAgentPidFilePath(), "/stage/var/run/zd_agent.pid");
  EXPECT_EQ(p.GetLogFile(nullptr), "/stage/var/opt/zd_agent/am/zd_am.log");
  // A directory given by the caller is used as it stands: /stage is not put in front, and the
  // missing slash is added.
  EXPECT_EQ(p.GetLogFile("/tmp/x"), "/tmp/x/zd_am.log");
}

TEST(Prefix, InstanceUsesTheBuildRoot) {
  ZORQPrefix *p = ZORQPrefix::GetInstance();
  // Init returns the object it was called on.
  EXPECT_EQ(p, p->Init());
  EXPECT_EQ(p->GetRoot(), ZD_ROOT);
  EXPECT_EQ(p->GetLibDir(), std::string(ZD_ROOT) + "/opt/zd_agent/lib/");
}
