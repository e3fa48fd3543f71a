// What the cloud client's tests share: a stepping clock and a gated wait
// between passes, a global configuration that owns its texts, and a
// fixture holding one initialised client.
#ifndef XELO_FIXTURE_H
#define XELO_FIXTURE_H

#include <glib.h>
#include <pthread.h>
#include <time.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "xelo_handler_testing.h"
#include "zorq_config.h"
#include "zorq_healthcheck.h"
#include "zorq_test_support.h"
#include "zorq_xelo.h"
#include "zorq_xelo_core.h"
#include "zorq_xelo_testing.h"

namespace xelo_test {

// One clock for check times and the fail-open window; each wait between
// passes moves it by the step, and only after the test allowed the pass.
inline std::atomic<int64_t> &now_us() {
  static std::atomic<int64_t> v{1000000LL * 1000000};
  return v;
}
inline std::atomic<int64_t> &step_s() {
  static std::atomic<int64_t> v{60};
  return v;
}
inline std::atomic<int> &budget() {
  static std::atomic<int> v{0};
  return v;
}
inline int64_t check_clock() { return now_us().load(); }
inline uint64_t window_clock() { return static_cast<uint64_t>(now_us().load() / 1000000); }
inline void advance(int64_t seconds) { now_us() += seconds * 1000000; }

inline int gated_wait(pthread_cond_t *cond, pthread_mutex_t *mutex, const uint32_t *terminated) {
  for (;;) {
    if (*terminated == 1) return 1;
    int b = budget().load();
    if (b > 0 && budget().compare_exchange_weak(b, b - 1)) {
      advance(step_s().load());
      return 0;
    }
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_nsec += 1000000;
    if (t.tv_nsec >= 1000000000) {
      t.tv_sec += 1;
      t.tv_nsec -= 1000000000;
    }
    pthread_cond_timedwait(cond, mutex, &t);
  }
}

// A global configuration that owns its texts (freed with it).
class Config {
 public:
  Config() { memset(&c_, 0, sizeof c_); }
  ~Config() { Clear(); }
  Config(const Config &) = delete;
  Config &operator=(const Config &) = delete;

  zorq_global_config *get() { return &c_; }
  zorq_global_config *operator->() { return &c_; }

  Config &Servers(const std::vector<std::string> &urls) {
    FreeServers();
    c_.xelo_servers = static_cast<char **>(calloc(urls.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < urls.size(); ++i) c_.xelo_servers[i] = strdup(urls[i].c_str());
    c_.n_xelo_server = static_cast<int32_t>(urls.size());
    c_.xelo_enable = 1;
    return *this;
  }
  Config &Text(char *zorq_global_config::*field, const char *value) {
    free(c_.*field);
    c_.*field = value ? strdup(value) : nullptr;
    return *this;
  }

 private:
  void FreeServers() {
    if (!c_.xelo_servers) return;
    for (char **p = c_.xelo_servers; *p; ++p) free(*p);
    free(c_.xelo_servers);
    c_.xelo_servers = nullptr;
  }
  void Clear() {
    FreeServers();
    char **texts[] = {&c_.xelo_global_server, &c_.proxy_addr, &c_.proxy_auth_user, &c_.proxy_auth_pass,
                      &c_.manager_guid,       &c_.agent_guid, &c_.tenant_guid,     &c_.company_id};
    for (char **t : texts) {
      free(*t);
      *t = nullptr;
    }
  }
  zorq_global_config c_;
};

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    xelo_testing_reset();
    zorq_xelo_testing_reset();
    zorq_xelo_testing_set_clocks(check_clock, window_clock);
    zorq_xelo_testing_set_wait(gated_wait);
    budget() = 0;
    step_s() = 60;
    HCEngine::UpdateServiceFailOpenState(2, false);  // the stand-in's state is process-wide
    option_.purge_cache = nullptr;
    option_.try_update = try_update_;
    option_.ipresolve_mode = 0;
    ctx_ = static_cast<zorq_xelo_ctx *>(zorq_xelo_init(&option_));
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override {
    if (ctx_) {
      zorq_xelo_stop(ctx_);
      zorq_xelo_fini(ctx_);
    }
    zorq_xelo_testing_set_wait(nullptr);
    zorq_xelo_testing_set_clocks(nullptr, nullptr);
  }

  // Applies the configuration and starts the check thread; returns after
  // its first pass.
  void Start(Config &c) {
    ASSERT_EQ(zorq_xelo_set_config(ctx_, c.get()), 0);
    unsigned before = zorq_xelo_testing_passes();
    ASSERT_EQ(zorq_xelo_start(ctx_), 0);
    ASSERT_NE(ctx_->m_thread, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return zorq_xelo_testing_passes() > before; }));
  }
  // Lets n more passes run, each after a step of the clock.
  void Pass(int n = 1) {
    for (int i = 0; i < n; ++i) {
      unsigned before = zorq_xelo_testing_passes();
      budget() += 1;
      ASSERT_TRUE(WaitUntil([&] { return zorq_xelo_testing_passes() > before; }));
    }
  }
  static int Checks(const std::string &url) { return xelo_testing_count("XeloChkServerStatusEx(" + url + ","); }

  // Every line of the test's threads goes to a capture, never to GLib's own
  // writer (its time formatting is not thread-safe under the sanitizer).
  LogCapture quiet_;
  int try_update_ = 0;
  _xelo_init_option option_{};
  zorq_xelo_ctx *ctx_ = nullptr;
};

}  // namespace xelo_test

#endif
