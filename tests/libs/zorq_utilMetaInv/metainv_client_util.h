// What the metadata client's tests share: the stand-in metadata module
// loaded from the build, an in-process module under 0x419000, and the
// digests the outside tools print.
#ifndef METAINV_CLIENT_UTIL_H
#define METAINV_CLIENT_UTIL_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "metainv_records.h"
#include "zorq_fake_module.h"
#include "zorq_module.h"
#include "zorq_module_ops.h"
#include "zorq_module_testing.h"
#include "zorq_test_support.h"

// The stand-in's operations table, loaded once for the process.
inline zorq_module_operations *ProbeOps() {
  static zorq_module_operations *ops = [] {
    void *lib = dlopen(ZD_TEST_MODULE_DIR "/libzorq_metainv_probe.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return static_cast<zorq_module_operations *>(nullptr);
    auto get = reinterpret_cast<zorq_get_operations_func>(dlsym(lib, "get_zorq_operations"));
    return get ? get() : nullptr;
  }();
  return ops;
}

// Starts the module manager with the stand-in under 0x419000.
inline void StartProbe(const std::string &args) {
  ASSERT_NE(ProbeOps(), nullptr) << dlerror();
  ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(ZORQ_MODULE_ID_METAINV, ProbeOps(), args));
  ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
  ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
}

inline void StartFake(FakeModule &fake) {
  ASSERT_TRUE(fake.Register());
  ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
  ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
}

inline void StopModules() { ModuleMgr::GetInstance()->CleanUpModuleInstanceMap(); }

inline std::string Upper(std::string s) {
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// The first word the shell command prints, upper-cased.
inline std::string FirstWord(const std::string &command) {
  FILE *p = popen(command.c_str(), "r");
  if (!p) return "";
  char buf[256] = "";
  if (fscanf(p, "%255s", buf) != 1) buf[0] = 0;
  pclose(p);
  return Upper(buf);
}

inline std::string ToolDigest(const std::string &tool, const std::string &path) {
  return FirstWord(tool + " '" + path + "'");
}

inline std::string ToolDigestOfText(const std::string &tool, const std::string &text) {
  return FirstWord("printf %s '" + text + "' | " + tool);
}

#endif
