// The attempt limiter: its two rules per key (a sliding window, and a burst
// paced at one place per interval), IPv6 keyed by its /64, the reservation
// that makes check and record one step (parallel guesses never pass a
// limit), and the machine-wide budget whose waits fall on the keys that
// failed while a client with no recent failure, or the machine itself, gets
// its attempt.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/attempt_limiter.hpp"
#include "support/gate.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Shape = AttemptLimiter::Shape;

// One committed attempt; false when the limiter refused it.
bool Fail(AttemptLimiter& limiter, const std::string& key) {
  auto a = limiter.Begin(key);
  if (!a) return false;
  a->Commit();
  return true;
}

// `threads` threads at once, each one Begin() of key_of(i), committed: how
// many got a place.
template <class KeyOf>
int ParallelFailures(AttemptLimiter& limiter, int threads, KeyOf key_of) {
  std::atomic<int> granted{0};
  test::Gate go;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      go.Wait();
      if (Fail(limiter, key_of(i))) granted.fetch_add(1);
    });
  }
  EXPECT_TRUE(go.WaitForWaiters(threads));
  go.Open();
  for (auto& t : pool) t.join();
  return granted.load();
}

TEST(AttemptLimiter, SlidingWindowPerAddress) {
  ManualClock clock;
  AttemptLimiter limiter(minutes(5), 5, clock);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Fail(limiter, "10.0.0.5")) << i;
    clock.Advance(seconds(10));
  }
  seconds wait{0};
  EXPECT_FALSE(limiter.Begin("10.0.0.5", &wait)) << "the sixth attempt inside the window";
  EXPECT_EQ(wait, seconds(250)) << "until the oldest attempt leaves the window";
  EXPECT_TRUE(limiter.Begin("10.0.0.6", &wait)) << "another address is judged on its own";
  EXPECT_EQ(wait, seconds(0));

  // 1 s before the oldest failure is 5 min old it still counts; at 5 min
  // it has left the window (only times strictly after the cutoff stay).
  clock.Advance(minutes(5) - seconds(51));
  EXPECT_FALSE(limiter.Begin("10.0.0.5"));
  EXPECT_EQ(limiter.RetryAfter("10.0.0.5"), seconds(1));
  clock.Advance(seconds(1));
  EXPECT_TRUE(limiter.Begin("10.0.0.5"));
  EXPECT_EQ(limiter.Count("10.0.0.5"), 4u);
}

// A burst of the limit, then one place per window / limit: the long-run
// bound of the window, but a wait of one interval past the burst.
TEST(AttemptLimiter, PacedBurstThenOnePerInterval) {
  ManualClock clock;
  AttemptLimiter limiter(minutes(10), 10, clock, Shape::kPaced);  // one per minute
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Fail(limiter, "aa:bb:cc:00:00:01")) << i;
  seconds wait{0};
  EXPECT_FALSE(limiter.Begin("aa:bb:cc:00:00:01", &wait));
  EXPECT_EQ(wait, seconds(60)) << "one interval, not the whole window";
  clock.Advance(seconds(59));
  EXPECT_FALSE(limiter.Begin("aa:bb:cc:00:00:01"));
  clock.Advance(seconds(1));
  ASSERT_TRUE(Fail(limiter, "aa:bb:cc:00:00:01")) << "one place came free";
  EXPECT_FALSE(limiter.Begin("aa:bb:cc:00:00:01")) << "and only one";

  // Over an hour of steady guessing a key gets the window's rate, no more.
  int passed = 0;
  for (int s = 0; s < 3600; ++s) {
    clock.Advance(seconds(1));
    passed += Fail(limiter, "aa:bb:cc:00:00:01") ? 1 : 0;
  }
  EXPECT_EQ(passed, 60);

  // An attempt given back frees its place; a quiet key is forgotten.
  clock.Advance(minutes(10));
  EXPECT_EQ(limiter.Count("aa:bb:cc:00:00:01"), 0u);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(Fail(limiter, "k")) << i;
  {
    auto in_flight = limiter.Begin("k");
    ASSERT_TRUE(in_flight);
    EXPECT_FALSE(limiter.Begin("k")) << "the attempt in flight holds the last place";
  }
  EXPECT_TRUE(limiter.Begin("k")) << "given back";
}

TEST(AttemptLimiter, UncommittedAttemptsGiveTheirPlaceBack) {
  ManualClock clock;
  AttemptLimiter limiter(minutes(5), 1, clock);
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

TEST(AttemptLimiter, ClearForgetsButALaterFailureStillCounts) {
  ManualClock clock;
  AttemptLimiter limiter(minutes(5), 2, clock);
  limiter.Begin("a")->Commit();
  auto racing = limiter.Begin("a");  // a wrong guess still being checked
  limiter.Clear("a");                // meanwhile a success
  EXPECT_EQ(limiter.Count("a"), 0u);
  racing->Commit();
  EXPECT_EQ(limiter.Count("a"), 1u);
}

// Many threads for one key, all past their first step together: no more
// than the limit ever get a place, in either shape.
TEST(AttemptLimiter, ParallelGuessesNeverPassTheLimit) {
  for (Shape shape : {Shape::kWindow, Shape::kPaced}) {
    ManualClock clock;
    AttemptLimiter limiter(minutes(5), 5, clock, shape);
    EXPECT_EQ(ParallelFailures(limiter, 32, [](int) { return std::string("10.0.0.9"); }), 5);
    EXPECT_EQ(limiter.Count("10.0.0.9"), 5u);
  }
}

TEST(AttemptLimiter, KeyOfAnAddress) {
  struct Case {
    const char* address;
    const char* key;
    bool loopback;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5", false},
      {"fe80::1", "fe80::/64", false},
      {"fe80::51ff:fe00:7%br-lan", "fe80::/64", false},
      {"fd00:51:0:1:aaaa:bbbb:cccc:dddd", "fd00:51:0:1::/64", false},
      {"FD00:51:0:1::9", "fd00:51:0:1::/64", false},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", false},
      {"::ffff:10.0.0.7", "10.0.0.7", false},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::1", "::1", true},
      {"::2", "::/64", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.3.0.9", "127.3.0.9", true},
      {"128.0.0.1", "128.0.0.1", false},
      {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff", false},
      {"09171234567", "09171234567", false},
      {"", "", false},
      {"not-an-address", "not-an-address", false},
      {"1:2:3", "1:2:3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LimiterKey(c.address), c.key) << c.address;
    EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback) << c.address;
  }
}

TEST(AttemptLimiter, IPv6AddressesOfOnePrefixShareOnePlace) {
  ManualClock clock;
  AttemptLimiter limiter(minutes(5), 5, clock);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(Fail(limiter, "fe80::" + std::to_string(i))) << i;
  EXPECT_FALSE(limiter.Begin("fe80::1234:5678")) << "a new address of the same /64";
  EXPECT_EQ(limiter.Count("fe80::99"), 5u);
  EXPECT_TRUE(limiter.Begin("fd00:51:0:2::1")) << "another /64";
  limiter.Clear("fe80::77");
  EXPECT_TRUE(limiter.Begin("fe80::1"));
}

// Past the machine-wide budget a key that failed waits, after its own latest
// failure, a delay that doubles with each of its own failures inside the
// budget's window, up to its bound; a key with no failure in the budget's
// window gets its attempt at once, and then waits like the others.
TEST(AttemptLimiter, BudgetWaitsFallOnTheKeysThatFailed) {
  ManualClock clock;
  const AttemptLimiter::Budget budget{minutes(60), 10, seconds(1), seconds(8)};
  AttemptLimiter limiter(minutes(5), 10, clock, budget);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Fail(limiter, "10.0.1." + std::to_string(i % 5))) << i;
  EXPECT_EQ(limiter.MachineCount(), 10u);

  // The budget is spent: the five guessers wait (two failures each), a new
  // client does not.
  seconds wait{0};
  EXPECT_FALSE(limiter.Begin("10.0.1.0", &wait));
  EXPECT_EQ(wait, seconds(2));
  EXPECT_TRUE(Fail(limiter, "10.0.1.50")) << "no recent failure: its attempt at once";
  // The wait after each of its failures: 1, 2, 4, 8, 8 s, each counted from
  // the key's own latest failure, whatever the others do meanwhile.
  for (int expected : {1, 2, 4, 8, 8}) {
    EXPECT_FALSE(limiter.Begin("10.0.1.50", &wait));
    EXPECT_EQ(wait, seconds(expected));
    EXPECT_TRUE(Fail(limiter, "10.0.2." + std::to_string(expected))) << "another key's first failure";
    clock.Advance(seconds(expected) - milliseconds(1));
    EXPECT_FALSE(limiter.Begin("10.0.1.50")) << "just before, wait " << expected;
    clock.Advance(milliseconds(1));
    auto a = limiter.Begin("10.0.1.50");
    ASSERT_TRUE(a) << "after the wait " << expected;
    EXPECT_FALSE(limiter.Begin("10.0.1.50")) << "its guess in flight holds its turn";
    a->Commit();
  }
  // The other guessers' failures are long enough ago: they pass again.
  EXPECT_TRUE(limiter.Begin("10.0.1.1"));
  // The failures leave the budget's window one by one.
  clock.Advance(minutes(60));
  EXPECT_EQ(limiter.MachineCount(), 0u);
  EXPECT_TRUE(limiter.Begin("10.0.1.50"));
}

// The operator mistyped once; then 25 other keys spend the budget and keep
// guessing. The operator's one failure is its own: it signs in at once
// afterwards, however many the others' failures, while each guesser waits
// by its own failures.
TEST(AttemptLimiter, AnEarlierTypoIsNotLengthenedByOthersFailures) {
  ManualClock clock;
  const AttemptLimiter::Budget budget{minutes(60), 20, seconds(1), minutes(5)};
  AttemptLimiter limiter(minutes(5), 5, clock, budget);
  ASSERT_TRUE(Fail(limiter, "mac 02:51:00:00:00:01")) << "the operator's typo";
  clock.Advance(seconds(30));
  for (int round = 0; round < 4; ++round) {
    for (int k = 0; k < 25; ++k) (void)Fail(limiter, "mac 02:51:00:00:01:" + std::to_string(10 + k));
    clock.Advance(seconds(1));
  }
  EXPECT_GT(limiter.MachineCount(), 20u);
  seconds wait{0};
  EXPECT_TRUE(limiter.Begin("mac 02:51:00:00:00:01", &wait)) << "held " << wait.count() << " s";
  EXPECT_FALSE(limiter.Begin("mac 02:51:00:00:01:10", &wait)) << "a guesser stays held";
  EXPECT_GE(wait, seconds(1));
}

// The lock-out that the budget must not give: a guesser that sends a wrong
// password whenever it may, from as many keys as it likes, never takes the
// turn of a client that did not fail (it signs in at once), nor holds a
// client that failed once longer than the first delay after its own
// failure; and over an hour each key gets a fraction of what its own rule
// alone would give (60), about one per 5 min once its delays
// have grown. The machine itself is outside the budget.
TEST(AttemptLimiter, AGuesserCannotLockOthersOut) {
  ManualClock clock;
  const AttemptLimiter::Budget budget{minutes(60), 20, seconds(1), minutes(5)};
  AttemptLimiter limiter(minutes(5), 5, clock, budget);
  int guesses = 0;
  for (int s = 0; s < 3600; s += 3) {  // an hour, 10 keys, every 3 s
    for (int i = 0; i < 10; ++i) guesses += Fail(limiter, "10.0.0." + std::to_string(100 + i)) ? 1 : 0;
    if (s == 9) {
      EXPECT_TRUE(Fail(limiter, "10.0.0.77")) << "the operator, new, mistypes once";
      EXPECT_EQ(limiter.RetryAfter("10.0.0.77"), seconds(1));
    } else if (s == 12) {
      EXPECT_TRUE(limiter.Begin("10.0.0.77")) << "its own one failure: held 1 s";
    }
    if (s == 300) {
      EXPECT_TRUE(limiter.Begin("10.0.0.2")) << "a client with no failure";
      EXPECT_TRUE(limiter.Begin("127.0.0.1")) << "the machine itself";
      EXPECT_TRUE(limiter.Begin("::1"));
    }
    clock.Advance(seconds(3));
  }
  std::printf("[ measured ] 10 keys, one hour: %d guesses\n", guesses);
  EXPECT_GE(guesses, 20);
  EXPECT_LE(guesses, 10 * 20) << "the budget no longer bounds the keys";
}

// Loopback attempts are neither counted in the budget nor held by it; their
// own rule still holds them.
TEST(AttemptLimiter, LoopbackIsOutsideTheBudget) {
  ManualClock clock;
  AttemptLimiter limiter(minutes(5), 5, clock, AttemptLimiter::Budget{minutes(60), 3, seconds(1), seconds(300)});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Fail(limiter, "127.0.0.1")) << i;
  EXPECT_EQ(limiter.MachineCount(), 0u);
  EXPECT_FALSE(limiter.Begin("127.0.0.1")) << "its own five in 5 min";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Fail(limiter, "10.0.0.8")) << i;
  EXPECT_FALSE(limiter.Begin("10.0.0.8"));
  EXPECT_TRUE(Fail(limiter, "::1"));
  EXPECT_TRUE(Fail(limiter, "::1")) << "past the budget, the machine is not held";
}

// Past the budget, many clients at once, each new to the limiter: each gets
// its one attempt (none is held for the others' failures), and only one.
TEST(AttemptLimiter, ParallelGuessesPastTheBudgetGetOnePlacePerKey) {
  ManualClock clock;
  AttemptLimiter limiter(minutes(5), 5, clock, AttemptLimiter::Budget{minutes(60), 20, seconds(1), seconds(300)});
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Fail(limiter, "10.0.2." + std::to_string(i % 5))) << i;
  EXPECT_EQ(ParallelFailures(limiter, 64, [](int i) { return "10.0.3." + std::to_string(i / 4); }), 16)
      << "16 addresses, 4 guesses each at once";
  EXPECT_EQ(ParallelFailures(limiter, 64, [](int i) { return "fd00:51:0:9::" + std::to_string(i + 1); }), 1)
      << "one /64";
  EXPECT_EQ(limiter.MachineCount(), 37u);
}

// Requests of one key at once, more than its limit: with Wait::kSettle,
// those refused only for places still being judged wait for them. Right
// answers (places given back) all pass; wrong ones (kept) still get no more
// than the limit; and past `limit` waiters a request is refused at once.
TEST(AttemptLimiter, SettleWaitsForPlacesStillBeingJudged) {
  struct Case {
    const char* name;
    bool first_kept[5];  // what the five first attempts turn out to be
    bool waiter_keeps;   // and each waiter's own
    int granted;         // waiters that got a place
  };
  const Case cases[] = {
      {"all right", {false, false, false, false, false}, false, 5},
      {"all wrong", {true, true, true, true, true}, true, 0},
      {"three wrong, then wrong ones", {true, true, false, true, false}, true, 2},
      {"three wrong, then right ones", {true, true, false, true, false}, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    AttemptLimiter limiter(minutes(15), 5, clock, Shape::kPaced);
    std::vector<AttemptLimiter::Attempt> first;
    for (int i = 0; i < 5; ++i) first.push_back(*limiter.Begin("mac 02:51:00:00:00:07"));
    EXPECT_FALSE(limiter.Begin("mac 02:51:00:00:00:07")) << "without kSettle: refused at once";

    std::atomic<int> granted{0}, refused{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 6; ++i) {
      waiters.emplace_back([&] {
        auto a = limiter.Begin("mac 02:51:00:00:00:07", nullptr, AttemptLimiter::Wait::kSettle);
        (a ? granted : refused).fetch_add(1);
        if (a && c.waiter_keeps) a->Commit();
      });
    }
    EXPECT_TRUE(test::WaitUntil([&] { return limiter.Waiters("mac 02:51:00:00:00:07") == 5 && refused.load() == 1; },
                                seconds(5)))
        << "five wait, the sixth is refused at once";
    for (int i = 0; i < 5; ++i) {
      if (c.first_kept[i]) first[static_cast<size_t>(i)].Commit();
    }
    first.clear();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(granted.load(), c.granted);
    EXPECT_EQ(limiter.Waiters("mac 02:51:00:00:00:07"), 0u);
  }
}

// A held key may still have one attempt judged from the machine-wide grace:
// the right code passes, an unknown one spends the key's grace; the grace
// bounds such attempts for all keys together and comes back with its window.
TEST(AttemptLimiter, GraceJudgesOneHeldAttemptPerKeyWithinAMachineWideBound) {
  ManualClock clock;
  AttemptLimiter limiter(minutes(10), 10, clock, Shape::kPaced, AttemptLimiter::Grace{minutes(10), 3});
  auto hold = [&](const std::string& key) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(Fail(limiter, key)) << key << " " << i;
  };
  hold("mac 02:51:00:00:00:01");
  seconds wait{0};
  {
    auto a = limiter.Begin("mac 02:51:00:00:00:01", &wait);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->held());
    EXPECT_EQ(wait, seconds(60)) << "the wait of a refusal";
  }  // a right code: the grace place goes back
  {
    auto a = limiter.Begin("mac 02:51:00:00:00:01", &wait);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->held());
    a->Commit();  // an unknown code
  }
  EXPECT_FALSE(limiter.Begin("mac 02:51:00:00:00:01", &wait)) << "one per key in the grace's window";
  EXPECT_EQ(wait, seconds(60));
  EXPECT_EQ(limiter.Count("mac 02:51:00:00:00:01"), 10u) << "a held attempt is kept in the grace only";
  for (const char* key : {"mac 02:51:00:00:00:02", "mac 02:51:00:00:00:03"}) {
    hold(key);
    auto a = limiter.Begin(key);
    ASSERT_TRUE(a && a->held()) << key;
    a->Commit();
  }
  hold("mac 02:51:00:00:00:04");
  EXPECT_FALSE(limiter.Begin("mac 02:51:00:00:00:04")) << "the grace is spent for all";
  auto fresh = limiter.Begin("mac 02:51:00:00:00:05");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->held()) << "a key its rule lets through";
  clock.Advance(minutes(10));
  EXPECT_TRUE(limiter.Begin("mac 02:51:00:00:00:04"));
}

// The keys held stay bounded, the oldest going first.
TEST(AttemptLimiter, KeysStayBounded) {
  ManualClock clock;
  AttemptLimiter limiter(minutes(5), 1, clock, Shape::kWindow, 1100);
  for (int i = 0; i < 1200; ++i) {
    ASSERT_TRUE(Fail(limiter, "k" + std::to_string(i))) << i;
    clock.Advance(milliseconds(1));
  }
  EXPECT_EQ(limiter.Count("k0"), 0u) << "the oldest key was dropped";
  EXPECT_EQ(limiter.Count("k1199"), 1u);
  EXPECT_FALSE(limiter.Begin("k1199"));
}

}  // namespace
}  // namespace qv
