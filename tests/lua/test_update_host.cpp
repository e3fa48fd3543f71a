// A C host for the update module, for what a Lua script cannot see: that
// the module's wide copy of a proxy password is wiped before it is freed,
// and that running out of Lua memory at any point of an operation leaves no
// relay context or result behind. The host links liblua (as the interpreter
// does) and the relay stand-in, which update.so then shares.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "morvarelay_control.h"
#include "zorq_test_support.h"

// Every free of the process passes here; blocks freed by update.so are
// inspected for the password's wide form before they go.
namespace {

const char kPassword[] = "pw-WIPE-ME-7316";
const size_t kPasswordChars = sizeof kPassword - 1;

using FreeFn = void (*)(void *);
FreeFn g_real_free = nullptr;
bool g_resolving = false;
bool g_watch = false;
int g_unwiped = 0;  // blocks freed holding the password
int g_wiped = 0;    // password-sized blocks freed all zero

// Whether the caller is code of update.so.
bool FromModule(void *caller) {
  Dl_info info;
  if (!dladdr(caller, &info) || !info.dli_fname) return false;
  const char *name = strrchr(info.dli_fname, '/');
  return strcmp(name ? name + 1 : info.dli_fname, "update.so") == 0;
}

void Inspect(const void *p) {
  const size_t size = malloc_usable_size(const_cast<void *>(p));
  const size_t want = (kPasswordChars + 1) * sizeof(wchar_t);
  const wchar_t *w = static_cast<const wchar_t *>(p);
  const size_t n = size / sizeof(wchar_t);
  for (size_t i = 0; i + kPasswordChars <= n; ++i) {
    size_t k = 0;
    while (k < kPasswordChars && w[i + k] == static_cast<wchar_t>(kPassword[k])) ++k;
    if (k == kPasswordChars) ++g_unwiped;
  }
  if (size >= want) {
    bool zero = true;
    for (size_t i = 0; i < kPasswordChars + 1; ++i) zero = zero && w[i] == 0;
    if (zero) ++g_wiped;
  }
}

}  // namespace

// Called from the sanitizer's own start-up too, before its shadow memory
// exists: not instrumented itself.
extern "C" __attribute__((no_sanitize("address", "undefined", "thread"))) void free(void *p) {
  if (!g_real_free) {
    if (g_resolving) return;  // a free inside the look-up: leave it
    g_resolving = true;
    g_real_free = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
    g_resolving = false;
  }
  if (p && g_watch && FromModule(__builtin_return_address(0))) Inspect(p);
  g_real_free(p);
}

// Every calloc of the process passes here too: the largest block update.so
// asks for is recorded, and one beyond any sane size is refused, as a host
// short of memory would, rather than taken.
namespace {
using CallocFn = void *(*)(size_t, size_t);
CallocFn g_real_calloc = nullptr;
bool g_calloc_resolving = false;
bool g_calloc_watch = false;
size_t g_calloc_largest = 0;
const size_t kCallocRefused = size_t(1) << 30;
}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined", "thread"))) void *calloc(size_t n, size_t size) {
  if (!g_real_calloc) {
    if (g_calloc_resolving) return nullptr;  // the look-up's own: it copes with none
    g_calloc_resolving = true;
    g_real_calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
    g_calloc_resolving = false;
  }
  if (g_calloc_watch && FromModule(__builtin_return_address(0))) {
    const size_t bytes = size != 0 && n > SIZE_MAX / size ? SIZE_MAX : n * size;
    if (bytes > g_calloc_largest) g_calloc_largest = bytes;
    if (bytes >= kCallocRefused) return nullptr;
  }
  return g_real_calloc(n, size);
}

namespace {

// A Lua allocator that can be told to refuse after a number of growths.
struct Budget {
  bool limited = false;
  long left = 0;
};

void *Allocate(void *ud, void *ptr, size_t osize, size_t nsize) {
  Budget *b = static_cast<Budget *>(ud);
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  if (b->limited && (!ptr || nsize > osize)) {
    if (b->left <= 0) return nullptr;
    --b->left;
  }
  return realloc(ptr, nsize);
}

class UpdateHost : public ::testing::Test {
 protected:
  void SetUp() override {
    L_ = lua_newstate(Allocate, &budget_);
    ASSERT_NE(L_, nullptr);
    luaL_openlibs(L_);
    const std::string setup = std::string("package.cpath = '") + UPDATE_MODULE_DIR +
                              "/?.so;' .. package.cpath; update = require 'update'; REPO = '" + repo_.path + "'";
    ASSERT_EQ(luaL_dostring(L_, setup.c_str()), LUA_OK) << lua_tostring(L_, -1);
    morvarelay_reset();
    unlink("/dev/shm/sem.morvarelay");
  }
  void TearDown() override {
    budget_.limited = false;
    if (L_) lua_close(L_);
  }
  // Runs a chunk; true when it ran without error.
  bool Run(const std::string &chunk, std::string *error = nullptr) {
    if (luaL_loadstring(L_, chunk.c_str()) != LUA_OK) {
      ADD_FAILURE() << lua_tostring(L_, -1);
      lua_pop(L_, 1);
      return false;
    }
    int rc = lua_pcall(L_, 0, 0, 0);
    if (rc != LUA_OK && error) *error = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "(not a string)";
    lua_settop(L_, 0);
    return rc == LUA_OK;
  }

  lua_State *L_ = nullptr;
  Budget budget_;
  TempDir repo_;
};

MORVARELAY_EntityItem Component(int32_t klass, int32_t type, int32_t language) {
  MORVARELAY_EntityItem e{};
  e.klass = klass;
  e.type = type;
  e.language = language;
  e.platform = e.region = e.oem = -1;
  e.version.major = 7;
  e.version.minor = 2000;
  return e;
}

TEST_F(UpdateHost, ProxyPasswordWipedBeforeFreeOnEveryPath) {
  const std::string sources = std::string("{{url = 'u', proxy = {host = 'h', user = 'x', password = '") + kPassword +
                              "'}}, {url = 'v', proxy = {host = 'h2', password = '" + kPassword + "'}}}";
  struct Case {
    const char *name;
    const char *script;  // SOURCES stands for the sources table
    const char *fail;    // a relay call to fail, or null
    bool raises;
  };
  const Case cases[] = {
      {"listing", "update.list(REPO, 'c3t4', SOURCES)", nullptr, false},
      {"duplication", "update.everything(REPO, {'c3t4'}, SOURCES, {xu = true})", nullptr, false},
      {"filtered duplication", "update.patterns(REPO, 'c3t4', SOURCES)", nullptr, false},
      {"relay failure", "update.list(REPO, 'c3t4', SOURCES)", "GetInformation", false},
      {"option error after the sources", "update.everything(REPO, 'c3t4', SOURCES, {bogus = 1})", nullptr, true},
      {"error while reading a later source",
       "local s = SOURCES; setmetatable(s, {__len = function() return 3 end, __index = function() error('stop') end});"
       " update.list(REPO, 'c3t4', s)",
       nullptr, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    morvarelay_reset();
    const MORVARELAY_EntityItem offer = Component(3, 4, 1);
    morvarelay_offer("u", &offer);
    if (c.fail) morvarelay_set_status(c.fail, -1);
    std::string script = c.script;
    script.replace(script.find("SOURCES"), 7, sources);
    g_unwiped = g_wiped = 0;
    g_watch = true;
    std::string error;
    bool ok = Run(script, &error);
    g_watch = false;
    EXPECT_EQ(ok, !c.raises) << error;
    EXPECT_EQ(g_unwiped, 0) << "a password copy was freed unwiped";
    EXPECT_GE(g_wiped, 2) << "the two password copies were not seen freed";
    EXPECT_EQ(morvarelay_context_balance(), 0);
  }
}

// A length metamethod answering 2^30 sizes no allocation: the call fails
// at once with the Part's message, and no entry is read.
TEST_F(UpdateHost, HugeSourcesLengthSizesNoAllocation) {
  g_calloc_largest = 0;
  g_calloc_watch = true;
  std::string error;
  bool ok = Run("read = 0; update.list(REPO, 'c3t4', setmetatable({}, {__len = function() return 2 ^ 30 end, "
                "__index = function() read = read + 1 end}))",
                &error);
  g_calloc_watch = false;
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("can't allocate source"), std::string::npos) << error;
  EXPECT_LE(g_calloc_largest, size_t(1) << 20) << "bytes asked of calloc";
  ASSERT_TRUE(Run("assert(read == 0, 'entries read: ' .. read)", &error)) << error;
  EXPECT_EQ(morvarelay_context_balance(), 0);
}

// Every Lua allocation of an operation failing in turn: each run either
// completes or raises the memory error, and never leaves a relay context
// or result behind (under make asan, nothing of the module's leaks either).
TEST_F(UpdateHost, LuaMemoryExhaustedAnywhereReleasesEverything) {
  ASSERT_TRUE(Run("op = function() return update.everything(REPO, {'c3t4', 'c22t2213'}, "
                  "{42, {url = 'u', proxy = {host = 'h', password = 'p'}}}, "
                  "{xu = false, keepcount = '3', download = function(e) return e.total end, "
                  "removexu = function(p) return false end}) end"));
  ASSERT_TRUE(Run("ops = {op, function() return update.patterns(REPO, 'c3t4', 'u') end,"
                  " function() return update.list(REPO, {'c3t4', 'c3t5'}, nil) end}"));
  int completed = 0;
  int failed = 0;
  for (int which = 1; which <= 3; ++which) {
    for (long budget = 0; budget < 2000; ++budget) {
      morvarelay_reset();
      const MORVARELAY_EntityItem a = Component(3, 4, 1), b = Component(3, 4, 2), c = Component(22, 2213, -1);
      morvarelay_offer("u", &a);
      morvarelay_offer("", &b);
      morvarelay_offer("", &c);
      lua_getglobal(L_, "ops");
      lua_rawgeti(L_, -1, which);
      lua_remove(L_, -2);
      budget_.left = budget;
      budget_.limited = true;
      int rc = lua_pcall(L_, 0, 3, 0);
      budget_.limited = false;
      EXPECT_EQ(morvarelay_context_balance(), 0) << "operation " << which << ", budget " << budget;
      EXPECT_EQ(morvarelay_data_balance(), 0) << "operation " << which << ", budget " << budget;
      bool done = rc == LUA_OK && lua_type(L_, -3) == LUA_TTABLE;
      if (rc != LUA_OK) {
        // The module passes the memory error on as it came.
        const char *message = lua_tostring(L_, -1);
        EXPECT_STREQ(message ? message : "(none)", "not enough memory") << "operation " << which;
        ++failed;
      }
      lua_settop(L_, 0);
      if (done) {
        ++completed;
        break;
      }
    }
  }
  EXPECT_EQ(completed, 3);
  EXPECT_GT(failed, 30);
}

}  // namespace
