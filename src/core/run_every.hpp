// The one loop of every periodic background task (the session tick, and the
// scheduler, heartbeat and PPPoE expiry loops to come).
//
// RunEvery calls fn once per period, paced by the clock rather than by the
// time fn takes: the calls fall at start + period, start + 2 x period, ...
// A call that overruns its slot is never caught up: the next call comes one
// whole period after the slow call ended (a slow tick skips, never bursts).
// It returns as soon as `stop` is requested while it waits, and never
// interrupts fn. It runs on the caller's thread; fn needs no locking of its
// own against itself.
#pragma once

#include <chrono>
#include <functional>

#include "core/clock.hpp"

namespace qv {

struct RunEveryOptions {
  // The first call at once instead of one period after the start.
  bool at_once = false;
  // Where "now" comes from (its SteadyNow); null: RealClock().
  const Clock* clock = nullptr;
  // Waits up to d, or less when stop is requested; true when it was. Null:
  // stop.WaitFor(d). Tests pass one that moves a ManualClock instead.
  std::function<bool(const StopToken& stop, std::chrono::nanoseconds d)> wait;
};

void RunEvery(const StopToken& stop, std::chrono::nanoseconds period, const std::function<void()>& fn,
              const RunEveryOptions& options = {});

}  // namespace qv
