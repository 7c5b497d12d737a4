// The sign-in limiters' sliding windows; see login_limiter.hpp.
#include "admin/login_limiter.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace qv {
namespace {

// Past this many clients a Begin() drops those with no time left inside
// the window.
constexpr size_t kSweepAbove = 1024;

}  // namespace

// Whatever follows '%' is dropped before parsing. Text without ':' or that fails to parse as IPv6
// comes back unchanged, zone included. For example, "fd00:1:2:3:aa::5%eth0" becomes
// "fd00:1:2:3::/64".
std::string LimiterKey(std::string_view address) {
  std::string text(address.substr(0, address.find('%')));
  unsigned char bytes[16];
  if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), bytes) != 1) return std::string(address);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char out[INET6_ADDRSTRLEN];
  if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    if (inet_ntop(AF_INET, bytes + 12, out, sizeof out) == nullptr) return std::string(address);
    return out;
  }
  // Zeroing the low 64 bits leaves only the prefix, so every address of one /64 gets the same key.
  std::memset(bytes + 8, 0, 8);
  if (inet_ntop(AF_INET6, bytes, out, sizeof out) == nullptr) return std::string(address);
  return std::string(out) + "/64";
}

// A moved-from Attempt has a null owner, so only one of the two objects gives the place back.
LoginLimiter::Attempt::~Attempt() {
  if (owner_ != nullptr) owner_->Remove(key_, id_);
}

void LoginLimiter::Attempt::Commit() {
  if (owner_ == nullptr) return;
  // Keep puts the entry back if Clear erased the client in the meantime. Nulling owner_ afterwards
  // makes the destructor do nothing.
  owner_->Keep(key_, id_, at_);
  owner_ = nullptr;
}

void LoginLimiter::PruneLocked(std::vector<Entry>& list, Steady now, std::chrono::seconds window) {
  // Only times strictly after the cutoff stay.
  const Steady cutoff = now - window;
  // With a window of 300 s, an entry exactly 300 s old is dropped.
  std::erase_if(list, [&](const Entry& e) { return e.at <= cutoff; });
}

std::optional<Steady> LoginLimiter::BudgetOpensLocked(Steady now) {
  if (budget_.failures == 0) return std::nullopt;
  PruneLocked(machine_, now, budget_.window);
  if (machine_.size() < budget_.failures) return std::nullopt;
  // The first attempt past the budget waits first_delay, each later one
  // twice the one before.
  std::chrono::seconds delay = budget_.first_delay;
  // Example: failures 10, first_delay 1 s and 13 entries give over = 3, so the delay is 8 s. The
  // loop stops doubling at max_delay, and min clamps any overshoot.
  for (size_t over = machine_.size() - budget_.failures; over > 0 && delay < budget_.max_delay; --over) delay *= 2;
  delay = std::min(delay, budget_.max_delay);
  // The latest time is found by scanning the whole list, because Keep can append an older time out
  // of order.
  Steady latest = machine_.front().at;
  for (const Entry& e : machine_) latest = std::max(latest, e.at);
  const Steady opens = latest + delay;
  if (now >= opens) return std::nullopt;
  return opens;
}

std::optional<LoginLimiter::Attempt> LoginLimiter::Begin(const std::string& address) {
  std::string key = LimiterKey(address);
  const Steady now = clock_.SteadyNow();
  std::lock_guard l(mu_);
  // The full sweep runs only above 1024 clients, so its pass over the map is rare.
  if (attempts_.size() > kSweepAbove) {
    for (auto i = attempts_.begin(); i != attempts_.end();) {
      PruneLocked(i->second, now, window_);
      i = i->second.empty() ? attempts_.erase(i) : std::next(i);
    }
  }
  auto it = attempts_.find(key);
  if (it != attempts_.end()) {
    PruneLocked(it->second, now, window_);
    if (it->second.size() >= limit_) return std::nullopt;
  }
  if (BudgetOpensLocked(now)) return std::nullopt;
  const uint64_t id = next_id_++;
  attempts_[key].push_back(Entry{now, id});
  // The machine-wide list is filled only when a budget is set.
  if (budget_.failures > 0) machine_.push_back(Entry{now, id});
  return Attempt(this, std::move(key), id, now);
}

void LoginLimiter::Clear(const std::string& address) {
  std::lock_guard l(mu_);
  attempts_.erase(LimiterKey(address));
}

size_t LoginLimiter::Count(const std::string& address) {
  const Steady now = clock_.SteadyNow();
  std::lock_guard l(mu_);
  auto it = attempts_.find(LimiterKey(address));
  if (it == attempts_.end()) return 0;
  PruneLocked(it->second, now, window_);
  return it->second.size();
}

size_t LoginLimiter::MachineCount() {
  const Steady now = clock_.SteadyNow();
  std::lock_guard l(mu_);
  PruneLocked(machine_, now, budget_.window);
  return machine_.size();
}

std::chrono::seconds LoginLimiter::RetryAfter(const std::string& address) {
  using std::chrono::ceil;
  using std::chrono::seconds;
  const Steady now = clock_.SteadyNow();
  std::lock_guard l(mu_);
  Steady opens = now;
  if (auto it = attempts_.find(LimiterKey(address)); it != attempts_.end()) {
    PruneLocked(it->second, now, window_);
    if (it->second.size() >= limit_) {
      // The place of the oldest time inside the window comes free first.
      Steady oldest = it->second.front().at;
      for (const Entry& e : it->second) oldest = std::min(oldest, e.at);
      opens = oldest + window_;
    }
  }
  if (auto budget = BudgetOpensLocked(now)) opens = std::max(opens, *budget);
  // The result is rounded up and is at least 1 s while any wait remains: 0.2 s left gives 1 s. It
  // is 0 when Begin may pass now.
  return std::max(seconds(opens > now ? 1 : 0), ceil<seconds>(opens - now));
}

void LoginLimiter::Remove(const std::string& key, uint64_t id) {
  std::lock_guard l(mu_);
  // The entry goes from the machine-wide list too, so a given-back attempt also costs nothing
  // against the budget.
  std::erase_if(machine_, [&](const Entry& e) { return e.id == id; });
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return;
  std::erase_if(it->second, [&](const Entry& e) { return e.id == id; });
  if (it->second.empty()) attempts_.erase(it);
}

void LoginLimiter::Keep(const std::string& key, uint64_t id, Steady at) {
  std::lock_guard l(mu_);
  // operator[] recreates the client's list if Clear erased it. The id check keeps a committed
  // entry from being counted twice.
  std::vector<Entry>& list = attempts_[key];
  if (std::none_of(list.begin(), list.end(), [&](const Entry& e) { return e.id == id; })) list.push_back(Entry{at, id});
}

}  // namespace qv
