// The failed-attempt limiter; see attempt_limiter.hpp.
#include "core/attempt_limiter.hpp"

#include <algorithm>
#include <vector>

namespace qv {

AttemptLimiter::AttemptLimiter(size_t threshold, std::chrono::seconds window, const Clock& clock, size_t max_keys)
    : threshold_(threshold), window_(window), clock_(clock), max_keys_(max_keys < 1 ? 1 : max_keys) {}

void AttemptLimiter::PruneLocked(std::deque<Steady>& times, Steady now) const {
  const Steady cutoff = now - window_;
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
}

bool AttemptLimiter::Limited(const std::string& key) {
  std::lock_guard l(mu_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return false;
  PruneLocked(it->second, clock_.SteadyNow());
  if (it->second.empty()) {
    failures_.erase(it);
    return false;
  }
  return it->second.size() >= threshold_;
}

void AttemptLimiter::Record(const std::string& key) {
  std::lock_guard l(mu_);
  const Steady now = clock_.SteadyNow();
  auto& times = failures_[key];
  PruneLocked(times, now);
  times.push_back(now);
  // A key never needs more than the threshold's worth of failures.
  while (times.size() > threshold_ && threshold_ > 0) times.pop_front();
  if (failures_.size() <= max_keys_) return;
  for (auto i = failures_.begin(); i != failures_.end();) {
    PruneLocked(i->second, now);
    i = i->second.empty() ? failures_.erase(i) : std::next(i);
  }
  if (failures_.size() <= max_keys_) return;
  std::vector<std::pair<Steady, std::string>> latest;
  latest.reserve(failures_.size());
  for (const auto& [k, t] : failures_)
    if (k != key) latest.emplace_back(t.back(), k);
  std::sort(latest.begin(), latest.end());
  for (size_t i = 0; i < latest.size() && failures_.size() > max_keys_; ++i) failures_.erase(latest[i].second);
}

void AttemptLimiter::Clear(const std::string& key) {
  std::lock_guard l(mu_);
  failures_.erase(key);
}

}  // namespace qv
