// The kernel hook stand-in's top-N requests: one line into the named file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "module_fixture.h"

namespace {

constexpr uint32_t kKernelHook = 0x332000;

class KernelHookTopN : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    source_.Add("CORE", kKernelHook, "libzorq_kernelhook_probe.so", Rec());
    ModuleMgr *mm = ModuleMgr::GetInstance();
    ASSERT_TRUE(mm->Init());
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
  }
  void TearDown() override {
    ModuleMgr::GetInstance()->StopAllModules();
    ModuleTest::TearDown();
  }
  // As the command handler sends it: a copy of the path, freed by the event.
  static void Send(uint32_t event, const std::string &payload) {
    char *copy = static_cast<char *>(malloc(payload.size()));
    memcpy(copy, payload.data(), payload.size());
    zorq_send_owned_payload(kKernelHook, 0x132000, event, 0, copy, payload.size(), free, true);
  }
};

TEST_F(KernelHookTopN, EachRequestWritesItsLineIntoAPrivateFile) {
  const struct {
    uint32_t event;
    const char *line;
  } rows[] = {{0x33200A, "top-N busy processes: none\n"}, {0x33200B, "top-N directories: none\n"}};
  for (auto &r : rows) {
    std::string out = cwd_.Path("topn-" + std::to_string(r.event));
    Send(r.event, out + std::string(1, '\0'));
    EXPECT_EQ(ReadFile(out), r.line);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Written again, the file still holds one line.
    Send(r.event, out + std::string(1, '\0'));
    EXPECT_EQ(ReadFile(out), r.line);
    char rec[64];
    snprintf(rec, sizeof rec, "topn 0x%08x ", r.event);
    EXPECT_TRUE(Called(rec + out + " rc=0"));
  }
}

// A link, a second name of a file, a FIFO (with a reader, so that an open
// would not wait): none is written, the file behind keeps its bytes.
TEST_F(KernelHookTopN, WhatStandsAtTheNameIsNeverWrittenAndAnUnendedPathIsRefused) {
  std::string target = cwd_.Path("target"), link = cwd_.Path("link"), second = cwd_.Path("second"),
              fifo = cwd_.Path("fifo");
  WriteFile(target, "keep");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::link(target.c_str(), second.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  for (const std::string &at : {link, second, fifo}) {
    Send(0x33200A, at + std::string(1, '\0'));
    EXPECT_EQ(ReadFile(target), "keep") << at;
    EXPECT_TRUE(Called("topn 0x0033200a " + at + " rc=-1")) << at;
  }
  char byte;
  EXPECT_LE(read(reader, &byte, 1), 0) << "written into the FIFO";
  close(reader);
  std::string unended = cwd_.Path("unended");
  Send(0x33200B, unended);  // no NUL within the payload
  EXPECT_FALSE(FileExists(unended));
  EXPECT_TRUE(Called("topn 0x0033200b - rc=-1"));
}

}  // namespace
