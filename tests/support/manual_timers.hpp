// Timers that fire only when the test moves a manual clock with Advance,
// for the billing engine's slot holds and release windows. Thread-safe;
// handlers run on the thread that calls Advance, outside the lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include "core/clock.hpp"
#include "vending/billing_engine.hpp"

namespace qv::test {

class ManualTimers final : public TimerService {
 public:
  explicit ManualTimers(ManualClock& clock) : clock_(clock) {}

  Id After(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void Cancel(Id id) override;

  // Moves the clock forward by d, firing each timer that falls due on the
  // way, in deadline order, with the clock set to its deadline.
  void Advance(std::chrono::milliseconds d);
  size_t Pending() const;
  // The handler of any timer ever armed (also cancelled ones), to replay a
  // timer that had already fired when its hold was renewed.
  std::function<void()> HandlerOf(Id id) const;
  Id LastId() const;

 private:
  struct Entry {
    Steady at;
    std::function<void()> fn;
  };
  ManualClock& clock_;
  mutable std::mutex mu_;
  Id next_ = 1;
  std::map<Id, Entry> pending_;
  std::map<Id, std::function<void()>> history_;
};

}  // namespace qv::test
