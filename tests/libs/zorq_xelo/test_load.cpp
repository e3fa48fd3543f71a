// Scan control without the link: "libzorq_xelo.so" loaded by name and
// driven through its operations table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "xelo_handler_testing.h"
#include "zorq_config.h"
#include "zorq_test_support.h"
#include "zorq_xelo.h"

// Loads the library at run time, takes its operations table and runs one client through init,
// configuration, start, stop and fini. The recording handler shows what the library did: the fixed
// URL, a server check made by the thread, and one deinitialise at the end.
TEST(ClientLibrary, LoadsByNameAndRunsThroughItsTable) {
  xelo_testing_reset();
  // Has to exist before dlopen(), since the first expected line is logged during loading.
  LogCapture log;
  void *lib = dlopen("libzorq_xelo.so", RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_TRUE(log.HasMessage("*** zorq_xelo_so_loaded() ***"));
  auto get = reinterpret_cast<get_xelo_operations_func>(dlsym(lib, "get_xelo_operations"));
  ASSERT_NE(get, nullptr);
  zorq_xelo_operations *ops = get();
  ASSERT_NE(ops, nullptr);
  EXPECT_TRUE(log.HasMessage("[Xelo] Xelo is supported"));
  // The table lies inside the library, so ops must not be used after dlclose().
  EXPECT_EQ(ops, dlsym(lib, "xelo_module_ope"));

  _xelo_init_option opt{nullptr, 1, 0};
  void *ctx = ops->zorq_xelo_init(&opt);
  ASSERT_NE(ctx, nullptr);
  NQ_XELO_HANDLE *h = ops->zorq_xelo_get_handle(ctx);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->size, 48u);

  zorq_global_config c{};
  char url[] = "https://cloud.example/qs";
  char *urls[] = {url, nullptr};
  c.xelo_enable = 1;
  c.n_xelo_server = 1;
  c.xelo_servers = urls;
  EXPECT_EQ(ops->zorq_xelo_set_config(ctx, &c), 0);
  EXPECT_EQ(xelo_testing_get_applied().server_path, "https://cloud.example/qs/?");
  EXPECT_EQ(ops->zorq_xelo_start(ctx), 0);
  // The check runs on the client's own thread, so the test polls for it.
  EXPECT_TRUE(WaitUntil([] { return xelo_testing_count("XeloChkServerStatusEx(https://cloud.example/qs/?,") > 0; }));
  ops->zorq_xelo_freeback_query_fail(ctx, 1);
  EXPECT_EQ(ops->zorq_xelo_stop(ctx), 0);
  ops->zorq_xelo_fini(ctx);
  EXPECT_EQ(xelo_testing_count("XeloHandlerDeinitialize()"), 1);
  dlclose(lib);
}
