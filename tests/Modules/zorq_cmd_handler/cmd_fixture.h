// The command handler in-process, with fakes under the ids it addresses,
// in a fresh working directory (work/ below a root with patterns/ and
// guests/ beside it).
#ifndef CMD_FIXTURE_H
#define CMD_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "zda_core/zda_core_testing.h"
#include "zorq_cmd_handler.h"
#include "zorq_cmd_handler_testing.h"
#include "zorq_event.h"
#include "zorq_fake_module.h"
#include "zorq_module.h"
#include "zorq_module_testing.h"
#include "zorq_test_support.h"

class CmdHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = cwd_.path;
    ASSERT_EQ(mkdir((root_ + "/work").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/guests").c_str(), 0700), 0);
    ASSERT_EQ(chdir((root_ + "/work").c_str()), 0);
    std::string key = root_ + "/core.key";
    WriteFile(key, std::string(32, '\x5a'), 0600);
    ZdaCore::Testing::SetKeyFile(key.c_str());
    get_zorq_ctx();
    for (FakeModule *f : {&dispatcher_, &sap_, &vmscan_, &rthook_}) ASSERT_TRUE(f->Register());
    ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(0x132000, CmdHandlerTesting::Operations(), Args()));
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  }
  void TearDown() override {
    ModuleMgr *mm = ModuleMgr::GetInstance();
    mm->StopAllModules();
    mm->ReleaseAllModules();
    mm->CleanUpModuleInstanceMap();
    if (chdir(root_.c_str()) != 0) {
    }
  }
  virtual std::string Args() const { return ""; }

  void StartListener() {
    ASSERT_EQ(zorq_send_no_payload(0x132000, 0x119000, 0x119016, 0, true), 0);
    // The file appears at bind, before its mode is set and listen runs:
    // wait for both, or a test's own chmod could be undone.
    std::string path = Socket();
    ASSERT_TRUE(WaitUntil([&] {
      struct stat st;
      return stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600 && Listening();
    }));
  }
  // The socket is bound by its relative name; flag 00010000 of
  // /proc/net/unix marks a listening one.
  static bool Listening() {
    std::string table = ReadFile("/proc/net/unix");
    size_t bol = 0;
    while (bol < table.size()) {
      size_t eol = table.find('\n', bol);
      if (eol == std::string::npos) eol = table.size();
      std::string line = table.substr(bol, eol - bol);
      const std::string name = " am_cmd_socket";
      if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0 &&
          line.find(" 00010000 ") != std::string::npos)
        return true;
      bol = eol + 1;
    }
    return false;
  }
  std::string Socket() const { return root_ + "/work/am_cmd_socket"; }
  int Client(const std::string &c) const {
    std::string cmd = "python3 " + std::string(ZD_TEST_SOURCE_DIR) +
                      "/tests/Modules/zorq_cmd_handler/wire_client.py '" + Socket() + "' " + c;
    return system(cmd.c_str());
  }

  TempCwd cwd_;
  std::string root_;
  FakeModule dispatcher_{0x119000}, sap_{0x564000}, vmscan_{0x232000}, rthook_{0x319000};
};

#endif
