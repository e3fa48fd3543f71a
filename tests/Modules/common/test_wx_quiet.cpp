// Quiet sections of wx logging from several threads, and the daemon's set-up
// of wx logging beside them.
#include "zorq_wx_quiet.h"

#include <gtest/gtest.h>
#include <wx/log.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Requests and reloads run in several threads at once, and wx takes each of
// them for its main thread: quiet sections that overlap leave wx logging
// off until the last one ends, and on after it.
TEST(WxQuiet, OverlappingSectionsKeepTheSwitchOffUntilTheLast) {
  ASSERT_TRUE(wxLog::IsEnabled());
  auto *first = new ZorqWxQuiet;
  auto *second = new ZorqWxQuiet;
  delete first;
  EXPECT_FALSE(wxLog::IsEnabled()) << "the second section is still quiet";
  delete second;
  EXPECT_TRUE(wxLog::IsEnabled());

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        ZorqWxQuiet quiet;
        EXPECT_FALSE(wxLog::IsEnabled());
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_TRUE(wxLog::IsEnabled());
}

// The set-up waits for a running quiet section; a section that starts
// meanwhile waits for the set-up.
TEST(WxQuiet, SetUpRunsBetweenQuietSections) {
  std::atomic<int> step{0};
  std::atomic<bool> quiet_during_set_up{true};
  std::thread holder([&] {
    ZorqWxQuiet quiet;
    step = 1;
    while (step.load() < 2) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    step = 3;  // before the section ends
  });
  while (step.load() < 1) std::this_thread::yield();
  std::thread setter([&] {
    step = 2;
    zorq_wx_set_up([&] {
      quiet_during_set_up = step.load() != 3 || !wxLog::IsEnabled();
      wxLog::EnableLogging(true);
    });
  });
  holder.join();
  setter.join();
  EXPECT_FALSE(quiet_during_set_up.load()) << "ran inside the quiet section";
  EXPECT_TRUE(wxLog::IsEnabled());
}

}  // namespace
