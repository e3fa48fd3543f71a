// The file type without the caller's handle: the module asks scan control
// (here an in-process module) for an engine clone and quits it afterwards.
#include <string.h>

#include <atomic>
#include <string>

#include "metainv_fixture.h"
#include "orlx_api.h"
#include "orlx_testing.h"
#include "zdinveng_testing.h"
#include "zorq_event.h"
#include "zorq_module.h"
#include "zorq_module_testing.h"

namespace {

std::atomic<int> clones{0};
std::string seen_vm;

int token;
void *sc_init(const char *) { return &token; }
void sc_destroy(void *) {}
int sc_start(void *) { return 0; }
int sc_stop(void *) { return 0; }
uint32_t sc_id() { return 0x47D000; }
// Writes a fresh engine handle into the lent result cell.
int sc_receive(void *, _zorq_event *ev, void **, size_t *) {
  if (ev->event_id != 0x47D014 || !ev->result || !ev->data) return -1;
  seen_vm.assign(static_cast<const char *>(ev->data), ev->data_size);
  NQHANDLE h = 0;
  if (NQInit(0, "ZRQ", 0, &h) != 0) return -1;
  *static_cast<NQHANDLE *>(ev->result) = h;
  ++clones;
  return 0;
}
zorq_module_operations g_scanctrl = {sc_init, sc_destroy, sc_start, sc_stop, sc_id, sc_receive, sc_id, nullptr, nullptr};

int Count(const std::string &prefix) {
  int n = 0;
  for (const std::string &c : orlx_testing::Calls()) n += c.rfind(prefix, 0) == 0;
  return n;
}

TEST(MetaInvClone, CloneFromScanControlIsQuitOnEveryPath) {
  TempCwd cwd;
  get_zorq_ctx();
  ModuleMgr *mm = ModuleMgr::GetInstance();
  ASSERT_TRUE(ModuleMgrTesting::RegisterModuleOperations(0x47D000, &g_scanctrl));
  ASSERT_TRUE(mm->InitAllModules());
  ASSERT_TRUE(mm->StartAllModules());
  zdinv_testing::Reset();
  void *ctx = Ops()->init("");
  ASSERT_NE(ctx, nullptr);

  char result_record[1032] = {};
  strcpy(result_record, "vm-7f3a");  // the scan result starts with its VM id
  std::string pdf = cwd.Path("clone.pdf");
  WriteFile(pdf, "%PDF-1.7\n" + std::string(100, 'y'));
  struct Case {
    const char *name;
    std::string path;
    bool pdf;
  };
  const Case cases[] = {{"own plug-in", pdf, true}, {"no plug-in can be opened", cwd.Path("missing"), false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    orlx_testing::Reset();
    clones = 0;
    Query q(c.path, 109, 0x100);
    q.in.context = reinterpret_cast<uint64_t>(result_record);
    ASSERT_EQ(Send(ctx, q), 0);
    EXPECT_EQ(clones.load(), 1);
    EXPECT_EQ(seen_vm, "vm-7f3a");
    EXPECT_EQ(Count("NQQuit"), 1);
    if (c.pdf) {
      EXPECT_EQ(q.payload.rc, 0);
      EXPECT_EQ(q.out.file_type, NQ_DT_PDF);
    } else {
      EXPECT_EQ(q.payload.rc, 3);
    }
  }
  // A context word of 0 asks for no clone.
  orlx_testing::Reset();
  clones = 0;
  Query none(pdf, 109, 0x100);
  ASSERT_EQ(Send(ctx, none), 0);
  EXPECT_EQ(none.payload.rc, 2);
  EXPECT_EQ(clones.load(), 0);

  Ops()->stop(ctx);
  Ops()->destroy(ctx);
  mm->CleanUpModuleInstanceMap();
}

}  // namespace
