// The sign-in limiter: its sliding window per address, and the reservation
// that makes check and record one step, so parallel guesses from one
// address never get past the limit.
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

}  // namespace
}  // namespace qv
