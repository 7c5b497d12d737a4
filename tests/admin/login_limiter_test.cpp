// The sign-in limiter: its sliding window per client (IPv6 by its /64), the
// machine-wide budget with its growing delay, and the reservation that makes
// check and record one step, so parallel guesses never get past a limit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "admin/login_limiter.hpp"
#include "support/gate.hpp"

namespace qv {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(LoginLimiter, SlidingWindowPerAddress) {
  ManualClock clock;
  LoginLimiter limiter(minutes(5), 5, clock);
  for (int i = 0; i < 5; ++i) {
    auto a = limiter.Begin("10.0.0.5");
    ASSERT_TRUE(a) << i;
    a->Commit();
    clock.Advance(seconds(10));
  }
  EXPECT_FALSE(limiter.Begin("10.0.0.5")) << "the sixth attempt inside the window";
  EXPECT_TRUE(limiter.Begin("10.0.0.6")) << "another address is judged on its own";

  // 1 s before the oldest failure is 5 min old it still counts; at 5 min
  // it has left the window (only times strictly after the cutoff stay).
  clock.Advance(minutes(5) - seconds(51));
  EXPECT_FALSE(limiter.Begin("10.0.0.5"));
  clock.Advance(seconds(1));
  EXPECT_TRUE(limiter.Begin("10.0.0.5"));
  EXPECT_EQ(limiter.Count("10.0.0.5"), 4u);
}

TEST(LoginLimiter, UncommittedAttemptsGiveTheirPlaceBack) {
  ManualClock clock;
  LoginLimiter limiter(minutes(5), 1, clock);
  {
    auto a = limiter.Begin("a");  // e.g. a bad body: not a failure
    ASSERT_TRUE(a);
  }
  EXPECT_EQ(limiter.Count("a"), 0u);
  auto held = limiter.Begin("a");
  ASSERT_TRUE(held);
  EXPECT_FALSE(limiter.Begin("a")) << "an attempt in flight holds its place";
  held.reset();
  EXPECT_TRUE(limiter.Begin("a"));
}

TEST(LoginLimiter, ClearForgetsButALaterFailureStillCounts) {
  ManualClock clock;
  LoginLimiter limiter(minutes(5), 2, clock);
  limiter.Begin("a")->Commit();
  auto racing = limiter.Begin("a");  // a wrong guess still being checked
  limiter.Clear("a");                // meanwhile a success
  EXPECT_EQ(limiter.Count("a"), 0u);
  racing->Commit();
  EXPECT_EQ(limiter.Count("a"), 1u);
}

// Many threads from one address, all past their first step together: no
// more than the limit ever get a place.
TEST(LoginLimiter, ParallelGuessesNeverPassTheLimit) {
  ManualClock clock;
  LoginLimiter limiter(minutes(5), 5, clock);
  constexpr int kThreads = 32;
  std::atomic<int> granted{0};
  test::Gate go;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      go.Wait();
      if (auto a = limiter.Begin("10.0.0.9")) {
        granted.fetch_add(1);
        a->Commit();
      }
    });
  }
  EXPECT_TRUE(go.WaitForWaiters(kThreads));
  go.Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 5);
  EXPECT_EQ(limiter.Count("10.0.0.9"), 5u);
}

TEST(LoginLimiter, KeyOfAnAddress) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"fe80::1", "fe80::/64"},
      {"fe80::51ff:fe00:7%br-lan", "fe80::/64"},
      {"fd00:51:0:1:aaaa:bbbb:cccc:dddd", "fd00:51:0:1::/64"},
      {"FD00:51:0:1::9", "fd00:51:0:1::/64"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"::ffff:10.0.0.7", "10.0.0.7"},
      {"::1", "::/64"},
      {"", ""},
      {"not-an-address", "not-an-address"},
      {"1:2:3", "1:2:3"},
  };
  for (const Case& c : cases) EXPECT_EQ(LimiterKey(c.address), c.key) << c.address;
}

TEST(LoginLimiter, IPv6AddressesOfOnePrefixShareOnePlace) {
  ManualClock clock;
  LoginLimiter limiter(minutes(5), 5, clock);
  for (int i = 1; i <= 5; ++i) {
    auto a = limiter.Begin("fe80::" + std::to_string(i));
    ASSERT_TRUE(a) << i;
    a->Commit();
  }
  EXPECT_FALSE(limiter.Begin("fe80::1234:5678")) << "a new address of the same /64";
  EXPECT_EQ(limiter.Count("fe80::99"), 5u);
  EXPECT_TRUE(limiter.Begin("fd00:51:0:2::1")) << "another /64";
  limiter.Clear("fe80::77");
  EXPECT_TRUE(limiter.Begin("fe80::1"));
}

// Past the machine-wide budget every client waits, and each wrong guess
// doubles the wait up to its bound; a right password (an attempt not
// committed) after the wait passes from an address never seen.
TEST(LoginLimiter, MachineWideBudgetWithAGrowingDelay) {
  ManualClock clock;
  const LoginLimiter::Budget budget{minutes(60), 10, seconds(1), seconds(8)};
  LoginLimiter limiter(minutes(5), 5, clock, budget);
  int n = 0;
  auto from_new = [&] { return "10.0.1." + std::to_string(++n); };
  for (int i = 0; i < 10; ++i) {
    auto a = limiter.Begin(from_new());
    ASSERT_TRUE(a) << i;
    a->Commit();
  }
  EXPECT_EQ(limiter.MachineCount(), 10u);
  // The wait after each failure past the budget: 1, 2, 4, 8, 8 s.
  for (int wait : {1, 2, 4, 8, 8}) {
    const std::string address = from_new();
    EXPECT_FALSE(limiter.Begin(address)) << "at once, wait " << wait;
    EXPECT_EQ(limiter.RetryAfter(address), seconds(wait));
    clock.Advance(seconds(wait) - std::chrono::milliseconds(1));
    EXPECT_FALSE(limiter.Begin(address)) << "just before, wait " << wait;
    clock.Advance(std::chrono::milliseconds(1));
    auto a = limiter.Begin(address);
    ASSERT_TRUE(a) << "after the wait " << wait;
    EXPECT_FALSE(limiter.Begin(from_new())) << "one guess in flight holds the place";
    a->Commit();
  }
  // A right password: the attempt passes after the wait and is given back.
  clock.Advance(seconds(8));
  EXPECT_TRUE(limiter.Begin(from_new()));
  EXPECT_EQ(limiter.MachineCount(), 15u);
  EXPECT_TRUE(limiter.Begin(from_new())) << "the success left no failure behind";
  // The failures leave the budget's window one by one.
  clock.Advance(minutes(60));
  EXPECT_EQ(limiter.MachineCount(), 0u);
  EXPECT_TRUE(limiter.Begin(from_new()));
}

// Many clients at once, each new: no more than the budget get a place
// before the delay.
TEST(LoginLimiter, ParallelGuessesFromManyAddressesStopAtTheBudget) {
  ManualClock clock;
  LoginLimiter limiter(minutes(5), 5, clock, LoginLimiter::Budget{minutes(60), 20, seconds(1), seconds(300)});
  constexpr int kThreads = 64;
  std::atomic<int> granted{0};
  test::Gate go;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.Wait();
      if (auto a = limiter.Begin("fd00::" + std::to_string(i) + ":0:0:0:1")) {
        granted.fetch_add(1);
        a->Commit();
      }
    });
  }
  EXPECT_TRUE(go.WaitForWaiters(kThreads));
  go.Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 20);
  EXPECT_EQ(limiter.MachineCount(), 20u);
}

}  // namespace
}  // namespace qv
