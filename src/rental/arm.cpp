// The armed-tablet slot; see arm.hpp.
#include "rental/arm.hpp"

namespace qv::rental {

// A zero or negative ttl, or any ttl below one second, becomes 60 s.
Arm::Arm(std::chrono::seconds ttl, const Clock& clock)
    : ttl_(ttl < std::chrono::seconds(1) ? std::chrono::seconds(60) : ttl), clock_(clock) {}

ArmedSelection Arm::Set(uint64_t tablet_id) {
  std::lock_guard l(mu_);
  const SysTime now = clock_.Now();
  // The counter starts at 1 and only grows, so every arming has its own generation.
  selection_ = ArmedSelection{tablet_id, Time::Local(now + ttl_), next_generation_++};
  return *selection_;
}

void Arm::Clear() {
  std::lock_guard l(mu_);
  selection_.reset();
}

bool Arm::ClearIf(const ArmedSelection& s) {
  std::lock_guard l(mu_);
  // Another generation means the operator armed again since `s` was read, and that arming stays.
  if (!selection_ || selection_->generation != s.generation) return false;
  selection_.reset();
  return true;
}

std::optional<ArmedSelection> Arm::Current() {
  std::lock_guard l(mu_);
  // Strict comparison: the arming still holds at the very instant of expiry. Expired armings are
  // dropped here, on reading.
  if (selection_ && clock_.Now() > selection_->expires_at.instant) selection_.reset();
  return selection_;
}

}  // namespace qv::rental
