// The command handler in-process, with fakes under the ids it addresses,
// in a fresh working directory (work/ below a root with patterns/ and
// guests/ beside it).
#ifndef CMD_FIXTURE_H
#define CMD_FIXTURE_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>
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
    // The update check's version file lives in the test's own root.
    CmdHandlerTesting::SetAgentVersionFile(VersionFile().c_str());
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
    CmdHandlerTesting::SetAgentVersionFile(nullptr);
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
  // The socket is bound by its relative name, which every test process
  // shares: a listening line of /proc/net/unix (flag 00010000) counts only
  // when its inode is one of this process's own descriptors.
  static bool Listening() {
    std::set<std::string> own;
    if (DIR *d = opendir("/proc/self/fd")) {
      while (struct dirent *e = readdir(d)) {
        char link[64];
        std::string p = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(p.c_str(), link, sizeof(link) - 1);
        if (n <= 0) continue;
        link[n] = 0;
        if (strncmp(link, "socket:[", 8) == 0) own.insert(std::string(link + 8, strcspn(link + 8, "]")));
      }
      closedir(d);
    }
    std::istringstream table(ReadFile("/proc/net/unix"));
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream f(line);
      std::string num, ref, proto, flags, type, st, inode, path;
      if (!(f >> num >> ref >> proto >> flags >> type >> st >> inode >> path)) continue;
      if (path == "am_cmd_socket" && flags == "00010000" && own.count(inode)) return true;
    }
    return false;
  }
  std::string Socket() const { return root_ + "/work/am_cmd_socket"; }
  std::string VersionFile() const { return root_ + "/work/zd_agent.version"; }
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
