// User and group names from the module's cache, filled in the background.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "metainv_fixture.h"
#include "zdinveng_testing.h"
#include "zorq_metainv_testing.h"

namespace {

const int kNamedFrom = 500000;  // ids from here all have a name

std::mutex mu;
std::condition_variable cv;
bool held = false;
int lookups = 0;
std::map<std::pair<int, int>, int> lookups_of;  // (type, id)
int64_t now = 1000000;

bool counting_resolve(int type, int id, std::string *name) {
  int64_t at;
  {
    std::unique_lock<std::mutex> l(mu);
    ++lookups;
    ++lookups_of[{type, id}];
    at = now;  // the name tells when it was looked up
    cv.wait(l, [] { return !held; });
  }
  if (id == 424242) return false;
  if (id >= kNamedFrom) {  // a name at once, with no name service behind it
    *name = "u" + std::to_string(id);
    return true;
  }
  if (id == 4242) {
    *name = "user" + std::to_string(at);
    return true;
  }
  return metainv_testing::SystemResolve(type, id, name);
}
int64_t test_clock() {
  std::lock_guard<std::mutex> l(mu);
  return now;
}

std::string getent(const std::string &db) {
  std::string out;
  FILE *p = popen(("getent " + db + " 0").c_str(), "r");
  char buf[512];
  if (p && fgets(buf, sizeof(buf), p)) out = buf;
  if (p) pclose(p);
  return out.substr(0, out.find(':'));
}

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    zdinv_testing::Reset();
    {
      std::lock_guard<std::mutex> l(mu);
      held = false;
      lookups = 0;
      lookups_of.clear();
      now = 1000000;
    }
    metainv_testing::SetResolver(counting_resolve);
    metainv_testing::SetClock(test_clock);
    ctx_ = Ops()->init("");
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override {
    Hold(false);
    Ops()->stop(ctx_);  // joins the resolver
    Ops()->destroy(ctx_);
    metainv_testing::SetResolver(nullptr);
    metainv_testing::SetClock(nullptr);
  }
  void Hold(bool h) {
    std::lock_guard<std::mutex> l(mu);
    held = h;
    cv.notify_all();
  }
  int Lookups(int type, int id) {
    std::lock_guard<std::mutex> l(mu);
    return lookups_of[{type, id}];
  }
  std::pair<std::string, std::string> Ask(int uid, int gid, bool groups = true) {
    std::map<int, std::string> users{{uid, "stale"}}, grps{{gid, "stale"}};
    MetaUtilQueryCredentialOption_t opt{&users, groups ? &grps : nullptr};
    EXPECT_EQ(Deliver(ctx_, 0x419002, &opt, 0), 0);
    return {users[uid], groups ? grps[gid] : "(none)"};
  }
  void *ctx_ = nullptr;
};

TEST_F(Credentials, EmptyFirstThenTheSystemsNames) {
  const std::string root_user = getent("passwd"), root_group = getent("group");
  ASSERT_FALSE(root_user.empty());
  auto first = Ask(0, 0);
  EXPECT_EQ(first.first, "");
  EXPECT_EQ(first.second, "");
  EXPECT_TRUE(WaitUntil([&] { return Ask(0, 0) == std::make_pair(root_user, root_group); }));
  // One map only: the other side is left alone.
  EXPECT_EQ(Ask(0, 0, false), std::make_pair(root_user, std::string("(none)")));
}

TEST_F(Credentials, UnknownIdStaysEmptyAndIsNeverStored) {
  Ask(424242, 424242);
  ASSERT_TRUE(WaitUntil([&] { return Lookups(0, 424242) >= 1 && Lookups(1, 424242) >= 1; }));
  EXPECT_EQ(Ask(424242, 424242), std::make_pair(std::string(), std::string()));
}

TEST_F(Credentials, TenQueriesWhileTheResolverIsBusyLookUpOnce) {
  Hold(true);
  Ask(1, 1);  // the resolver takes this one and is held inside the look-up
  ASSERT_TRUE(WaitUntil([&] { return Lookups(0, 1) == 1; }));
  // Asking again for the id being looked up must not queue it a second time.
  for (int i = 0; i < 10; ++i) {
    Ask(4242, 1);
    Ask(1, 1);
  }
  Hold(false);
  ASSERT_TRUE(WaitUntil([&] { return Lookups(0, 4242) == 1; }));
  // A later id is looked up only after the name above is stored.
  Ask(777777, 1);
  ASSERT_TRUE(WaitUntil([&] { return Lookups(0, 777777) >= 1; }));
  EXPECT_EQ(Ask(4242, 1).first, "user1000000");
  EXPECT_EQ(Lookups(0, 4242), 1);
  EXPECT_EQ(Lookups(0, 1), 1);
}

TEST_F(Credentials, StaleNameAnswersUntilRefreshed) {
  // Users only: a group look-up still running when the hold starts would
  // keep the resolver from the refresh this test waits for.
  Ask(4242, 0, false);
  ASSERT_TRUE(WaitUntil([&] { return Ask(4242, 0, false).first == "user1000000"; }));
  EXPECT_EQ(Lookups(0, 4242), 1);
  Hold(true);
  {
    std::lock_guard<std::mutex> l(mu);
    now += 601;
  }
  EXPECT_EQ(Ask(4242, 0, false).first, "user1000000");  // old name, refresh queued
  ASSERT_TRUE(WaitUntil([&] { return Lookups(0, 4242) == 2; }));
  // Back inside the old entry's lifetime, so polling queues nothing more.
  {
    std::lock_guard<std::mutex> l(mu);
    now -= 601;
  }
  Hold(false);
  ASSERT_TRUE(WaitUntil([&] { return Ask(4242, 0, false).first == "user1000601"; }));
  EXPECT_EQ(Lookups(0, 4242), 2);
}

// Many callers asking for the same new names at once, each until it is
// answered: a name, once stored, is never looked up again. A caller that
// missed just before the store must not queue the id once more after it.
TEST_F(Credentials, ConcurrentQueriesLookUpEachStoredNameOnce) {
  const int kIds = 3000, kThreads = 8;
  std::atomic<int> unanswered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int id = kNamedFrom; id < kNamedFrom + kIds; ++id) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Ask(id, 0, false).first.empty()) {
          if (std::chrono::steady_clock::now() > give_up) {
            ++unanswered;
            break;
          }
          std::this_thread::yield();
        }
      }
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(unanswered.load(), 0);
  int twice = 0;
  for (int id = kNamedFrom; id < kNamedFrom + kIds; ++id) {
    int n = Lookups(0, id);
    EXPECT_GE(n, 1) << id;
    if (n > 1) ++twice;
  }
  EXPECT_EQ(twice, 0) << "ids looked up more than once, of " << kIds;
}

}  // namespace
