// The kernel hook stand-in's top-N requests: one line into the named file;
// its open events and the verdicts it records of them.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kernelhook_probe.h"
#include "module_fixture.h"
#include "zorq_dispatch.h"
#include "zorq_fake_module.h"
#include "zorq_object.h"
#include "zorq_scan.h"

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

// The hook's open events go to the dispatcher, here a fake that answers as
// scan control would by the file's content; what nobody gave a verdict on
// (as a stopped scan control refuses: code 3, the result untouched) or
// whose scan failed is recorded as not scanned.
class KernelHookVerdicts : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    source_.Add("CORE", kKernelHook, "libzorq_kernelhook_probe.so", Rec());
    ASSERT_TRUE(dispatcher_.Register());
    dispatcher_.On(0x11908C, [](_zorq_event *ev, void **, size_t *) {
      auto *rec = static_cast<zorq_file_common_t *>(ev->data);
      auto *res = static_cast<EventDispatchResult *>(ev->result);
      std::string content = ReadFile(rec->request->path);
      if (content == "refuse") return 3;
      int status = content == "fail" ? 3 : 1;
      static_cast<EventDispatchResultScan *>(res->data)->status = status;
      res->action = status == 3 ? 2 : 1;
      return 0;
    });
    ModuleMgr *mm = ModuleMgr::GetInstance();
    ASSERT_TRUE(mm->Init());
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
    lib_ = dlopen(ModulePath("libzorq_kernelhook_probe.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib_, nullptr);
    publish_ = reinterpret_cast<zorq_kernelhook_probe_publish_fn>(dlsym(lib_, ZORQ_KERNELHOOK_PROBE_PUBLISH));
    ASSERT_NE(publish_, nullptr);
  }
  void TearDown() override {
    if (lib_) dlclose(lib_);
    ModuleMgr::GetInstance()->StopAllModules();
    ModuleTest::TearDown();
  }
  FakeModule dispatcher_{kDispatcher};
  void *lib_ = nullptr;
  zorq_kernelhook_probe_publish_fn publish_ = nullptr;
};

TEST_F(KernelHookVerdicts, ARefusedOrFailedScanIsRecordedNotScanned) {
  const struct {
    const char *content;
    int action;
    const char *tail;
  } rows[] = {{"clean", 1, " event=0x11908c action=1 status=1"},
              {"fail", 2, " event=0x11908c not scanned action=2 status=3"},
              {"refuse", 0, " event=0x11908c not scanned action=0 status=0"}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.content);
    std::string path = cwd_.Path(r.content);
    WriteFile(path, r.content);
    EXPECT_EQ(publish_(path.c_str(), 0), r.action);
    EXPECT_TRUE(Called("verdict " + path + r.tail)) << ReadFile(record_);
  }
}

}  // namespace
