// Hand-driven timers (manual_timers.hpp).
#include "support/manual_timers.hpp"

#include <algorithm>

namespace qv::test {

// The deadline counts from the manual clock's present time. Ids start at 1 and only rise, so none
// is reused. The handler goes into pending_ and also stays in history_ for HandlerOf.
TimerService::Id ManualTimers::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard l(mu_);
  Id id = next_++;
  pending_[id] = Entry{clock_.SteadyNow() + delay, fn};
  history_[id] = std::move(fn);
  return id;
}

void ManualTimers::Cancel(Id id) {
  std::lock_guard l(mu_);
  // An unknown or already fired id erases nothing; history_ keeps the handler either way.
  pending_.erase(id);
}

void ManualTimers::Advance(std::chrono::milliseconds d) {
  // `target` is fixed before any handler runs, so a timer a handler arms for a time at or before
  // target fires in this same call. Example: clock at 0, Advance(100), timers at 30 and 70: the
  // clock goes to 30 and the first fires, then to 70 for the second, then to 100.
  const Steady target = clock_.SteadyNow() + d;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard l(mu_);
      // With equal deadlines, min_element keeps the first in map order, so the lower id fires
      // first.
      auto it = std::min_element(pending_.begin(), pending_.end(),
                                 [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      if (it == pending_.end() || it->second.at > target) break;
      if (it->second.at > clock_.SteadyNow()) clock_.Advance(it->second.at - clock_.SteadyNow());
      fn = std::move(it->second.fn);
      pending_.erase(it);
    }
    // Runs outside mu_, so the handler may call After or Cancel without deadlocking.
    fn();
  }
  if (target > clock_.SteadyNow()) clock_.Advance(target - clock_.SteadyNow());
}

size_t ManualTimers::Pending() const {
  std::lock_guard l(mu_);
  return pending_.size();
}

std::function<void()> ManualTimers::HandlerOf(Id id) const {
  std::lock_guard l(mu_);
  auto it = history_.find(id);
  return it == history_.end() ? nullptr : it->second;
}

TimerService::Id ManualTimers::LastId() const {
  std::lock_guard l(mu_);
  // 0 before any After.
  return next_ - 1;
}

}  // namespace qv::test
