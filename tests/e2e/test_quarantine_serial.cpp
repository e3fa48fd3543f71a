// Restoring and deleting quarantine entries as the agent does: zd_agent_cli
// against zd_am with the shipped mapping, the working directory beside its
// "../guests" as the installer lays them out.
#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "orlx_api.h"

namespace e2e {
namespace {

class QuarantineCli : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    root_ = dir_;
    for (const char *d : {"/work", "/work/nqapi", "/work/nqapi/tmp", "/guests", "/guests/0000-0000-0000",
                          "/guests/0000-0000-0000/quarantined", "/data"})
      ASSERT_EQ(mkdir((root_ + d).c_str(), 0700), 0) << d;
    dir_ = root_ + "/work";
    std::string shipped = Root() + "/var/opt/zd_agent/am/feature_set_mapping.cfg";
    ASSERT_EQ(system(("cp '" + shipped + "' '" + dir_ + "/feature_set_mapping.cfg'").c_str()), 0);
    std::string pattern = std::string(ZD_TEST_SOURCE_DIR) + "/platform/orlx/patterns/mzq$sig.001";
    ASSERT_EQ(system(("cp '" + pattern + "' '" + dir_ + "/'").c_str()), 0);
  }
  void TearDown() override {
    Daemon::TearDown();
    if (!HasFailure() && system(("rm -rf '" + root_ + "'").c_str()) != 0) {
    }
  }
  int Cli(const std::string &args) {
    std::string cmd = Root() + "/opt/zd_agent/zd_agent_cli -w '" + dir_ + "' " + args + " >'" + dir_ + "/cli.out' 2>'" +
                      dir_ + "/cli.err'";
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string CliErr() const { return ReadFile(dir_ + "/cli.err"); }
  // An entry of the host as quarantine leaves it: the container of a copy
  // and the ".inf" with the file's path; the file itself is gone.
  void Entry(const std::string &id, const std::string &path, const std::string &body) {
    std::string q = root_ + "/guests/0000-0000-0000/quarantined/" + id;
    { std::ofstream(q) << body; }
    ASSERT_EQ(NQEncBackupFile(q.c_str(), (q + ".qtn").c_str()), 0);
    ASSERT_EQ(unlink(q.c_str()), 0);
    std::ofstream inf(q + ".inf", std::ios::binary);
    inf << path << '\0';
  }
  std::string Q(const std::string &name) const { return root_ + "/guests/0000-0000-0000/quarantined/" + name; }
  std::string root_;
};

TEST_F(QuarantineCli, RestoreAndDeleteThroughTheCommandSocket) {
  const std::string file = root_ + "/data/report.doc";
  Entry("AbC123", file, "the quarantined bytes\n");
  Entry("DeF456", root_ + "/data/other", "other bytes");
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  std::string demo = std::string(ZD_TEST_SOURCE_DIR) + "/data/demo/";
  ASSERT_EQ(Cli("global-config '" + demo + "AmGlobalConfig.xml'"), 0) << CliErr() << Log();
  ASSERT_EQ(Cli("-v 0000-0000-0000 vm-config '" + demo + "AmSecurityConfig.xml'"), 0) << CliErr();

  EXPECT_EQ(Cli("restore AbC123"), 0) << CliErr() << Log();
  EXPECT_EQ(ReadFile(file), "the quarantined bytes\n");
  // The log is written behind: wait for the line.
  const std::string line = "src [../guests/0000-0000-0000/quarantined/AbC123.qtn] --> target [" + file + "]";
  EXPECT_TRUE(WaitFor([&] { return Log().find(line) != std::string::npos; })) << Log();
  EXPECT_NE(access(Q("AbC123.qtn").c_str(), F_OK), 0);
  EXPECT_NE(access(Q("AbC123.inf").c_str(), F_OK), 0);
  EXPECT_EQ(Cli("restore AbC123"), 1);
  EXPECT_NE(CliErr().find("rc=404"), std::string::npos) << CliErr();

  EXPECT_EQ(Cli("delete-quarantine DeF456"), 0) << CliErr();
  EXPECT_NE(access(Q("DeF456.qtn").c_str(), F_OK), 0);
  EXPECT_NE(access((root_ + "/data/other").c_str(), F_OK), 0) << "deleting restores nothing";
  EXPECT_EQ(Cli("delete-quarantine DeF456"), 1);
  EXPECT_NE(CliErr().find("rc=404"), std::string::npos) << CliErr();
  const std::string missing = "ERROR stat (../guests/0000-0000-0000/quarantined/DeF456.qtn)";
  EXPECT_TRUE(WaitFor([&] { return Log().find(missing) != std::string::npos; })) << Log();
}

}  // namespace
}  // namespace e2e
