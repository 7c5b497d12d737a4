// The sign-in limiters' sliding window; see login_limiter.hpp.
#include "admin/login_limiter.hpp"

#include <algorithm>

namespace qv {

LoginLimiter::Attempt::~Attempt() {
  if (owner_ != nullptr) owner_->Remove(address_, id_);
}

void LoginLimiter::Attempt::Commit() {
  if (owner_ == nullptr) return;
  owner_->Keep(address_, id_, at_);
  owner_ = nullptr;
}

void LoginLimiter::PruneLocked(std::vector<Entry>& list, SysTime now) const {
  // Only times strictly after the cutoff stay.
  const SysTime cutoff = now - window_;
  std::erase_if(list, [&](const Entry& e) { return e.at <= cutoff; });
}

std::optional<LoginLimiter::Attempt> LoginLimiter::Begin(const std::string& address) {
  const SysTime now = clock_.Now();
  std::lock_guard l(mu_);
  std::vector<Entry>& list = attempts_[address];
  PruneLocked(list, now);
  if (list.size() >= limit_) return std::nullopt;
  const uint64_t id = next_id_++;
  list.push_back(Entry{now, id});
  return Attempt(this, address, id, now);
}

void LoginLimiter::Clear(const std::string& address) {
  std::lock_guard l(mu_);
  attempts_.erase(address);
}

size_t LoginLimiter::Count(const std::string& address) {
  const SysTime now = clock_.Now();
  std::lock_guard l(mu_);
  auto it = attempts_.find(address);
  if (it == attempts_.end()) return 0;
  PruneLocked(it->second, now);
  return it->second.size();
}

void LoginLimiter::Remove(const std::string& address, uint64_t id) {
  std::lock_guard l(mu_);
  auto it = attempts_.find(address);
  if (it == attempts_.end()) return;
  std::erase_if(it->second, [&](const Entry& e) { return e.id == id; });
}

void LoginLimiter::Keep(const std::string& address, uint64_t id, SysTime at) {
  std::lock_guard l(mu_);
  std::vector<Entry>& list = attempts_[address];
  if (std::none_of(list.begin(), list.end(), [&](const Entry& e) { return e.id == id; })) list.push_back(Entry{at, id});
}

}  // namespace qv
