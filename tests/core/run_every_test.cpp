// The periodic loop's pacing over a hand-moved clock: calls on the period's
// grid, a slow call skipping (never bursting), the first call at once, and
// the stop ending a wait at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/run_every.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Runs the loop on a ManualClock whose "waits" move the clock by the time
// asked; fn's own duration comes from `durations` (in call order) and the
// loop stops after `calls` calls. Returns the clock offsets of the calls.
std::vector<std::chrono::milliseconds> Calls(int calls, std::vector<std::chrono::milliseconds> durations,
                                             bool at_once = false) {
  ManualClock clock;
  const Steady start = clock.SteadyNow();
  StopToken stop;
  std::vector<std::chrono::milliseconds> at;
  RunEveryOptions o;
  o.at_once = at_once;
  o.clock = &clock;
  o.wait = [&](const StopToken& s, std::chrono::nanoseconds d) {
    clock.Advance(d);
    return s.StopRequested();
  };
  RunEvery(
      stop, 1s,
      [&] {
        at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.SteadyNow() - start));
        size_t i = at.size() - 1;
        if (i < durations.size()) clock.Advance(durations[i]);
        if (static_cast<int>(at.size()) == calls) stop.RequestStop();
      },
      o);
  return at;
}

TEST(RunEvery, PacedByTheClockNotByTheCall) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> durations;
    bool at_once;
    std::vector<std::chrono::milliseconds> want;
  };
  const Case cases[] = {
      {"quick calls stay on the grid", {}, false, {1000ms, 2000ms, 3000ms, 4000ms}},
      {"a call's own time does not push the grid", {300ms, 900ms, 0ms}, false, {1000ms, 2000ms, 3000ms, 4000ms}},
      // The second call ends at 4.5 s: the slots of 3 s and 4 s are skipped and
      // the next call comes a whole period after it ended.
      {"a slow call skips, never bursts", {0ms, 2500ms, 0ms}, false, {1000ms, 2000ms, 5500ms, 6500ms}},
      {"at once, then on the grid", {}, true, {0ms, 1000ms, 2000ms, 3000ms}},
  };
  for (const Case& c : cases) EXPECT_EQ(Calls(4, c.durations, c.at_once), c.want) << c.name;
}

TEST(RunEvery, StopEndsTheWaitAtOnce) {
  StopToken stop;
  int calls = 0;
  std::thread loop([&] { RunEvery(stop, 1h, [&] { ++calls; }); });
  stop.RequestStop();
  loop.join();  // would hang for an hour if the wait did not end
  EXPECT_EQ(calls, 0);

  StopToken stopped;
  stopped.RequestStop();
  RunEveryOptions o;
  o.at_once = true;
  auto count = [&] { ++calls; };
  RunEvery(stopped, 1s, count, o);
  EXPECT_EQ(calls, 0);  // an already requested stop runs nothing
}

}  // namespace
}  // namespace qv
