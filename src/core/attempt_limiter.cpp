// The attempt limiter's rules and budget; see attempt_limiter.hpp.
#include "core/attempt_limiter.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace qv {
namespace {

// Past this many keys a Begin() drops those whose attempts no longer count
// (and then again each time the keys have doubled).
constexpr size_t kSweepAbove = 1024;

// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d). The last 4 bytes hold the
// IPv4 address.
constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The 16 bytes of an IPv6 address text (zone dropped); false when it is none.
bool ParseIPv6(std::string_view address, unsigned char (&bytes)[16]) {
  // Everything from '%' onward, the zone, is cut off. Text without a colon is never tried as IPv6,
  // and text that inet_pton rejects, such as a six-group MAC, also returns false.
  std::string text(address.substr(0, address.find('%')));
  return text.find(':') != std::string::npos && inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

}  // namespace

std::string LimiterKey(std::string_view address) {
  unsigned char bytes[16];
  if (!ParseIPv6(address, bytes)) return std::string(address);
  char out[INET6_ADDRSTRLEN];
  if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    if (inet_ntop(AF_INET, bytes + 12, out, sizeof out) == nullptr) return std::string(address);
    return out;
  }
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // This check runs before the low half is zeroed. Without it, "::1" would become "::/64" and
  // share a key with every other address of that prefix.
  if (std::memcmp(bytes, kLoopback6, sizeof bytes) == 0) return "::1";
  // The interface half, the last 8 bytes, is zeroed so that every address of one /64 maps to the
  // same text.
  std::memset(bytes + 8, 0, 8);
  if (inet_ntop(AF_INET6, bytes, out, sizeof out) == nullptr) return std::string(address);
  return std::string(out) + "/64";
}

bool IsLoopbackAddress(std::string_view address) {
  unsigned char bytes[16];
  if (ParseIPv6(address, bytes)) {
    static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(bytes, kLoopback6, sizeof bytes) == 0) return true;
    return std::memcmp(bytes, kMapped, sizeof kMapped) == 0 && bytes[12] == 127;
  }
  in_addr v4;
  const std::string text(address);
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// limit and max_keys are raised to at least 1. This keeps Interval from dividing by zero and keeps
// RuleOpensLocked's index inside the list.
AttemptLimiter::AttemptLimiter(std::chrono::seconds window, size_t limit, const Clock& clock, Shape shape,
                               size_t max_keys)
    : window_(window),
      limit_(std::max<size_t>(limit, 1)),
      clock_(clock),
      shape_(shape),
      max_keys_(std::max<size_t>(max_keys, 1)),
      sweep_above_(std::min(max_keys_, kSweepAbove)) {}

// A budgeted limiter always uses the kWindow shape and 4096 keys.
AttemptLimiter::AttemptLimiter(std::chrono::seconds window, size_t limit, const Clock& clock, Budget budget)
    : window_(window),
      limit_(std::max<size_t>(limit, 1)),
      clock_(clock),
      shape_(Shape::kWindow),
      max_keys_(4096),
      budget_(budget),
      sweep_above_(std::min(max_keys_, kSweepAbove)) {}

// A limiter with grace has 4096 keys and no budget.
AttemptLimiter::AttemptLimiter(std::chrono::seconds window, size_t limit, const Clock& clock, Shape shape, Grace grace)
    : window_(window),
      limit_(std::max<size_t>(limit, 1)),
      clock_(clock),
      shape_(shape),
      max_keys_(4096),
      grace_(grace),
      sweep_above_(std::min(max_keys_, kSweepAbove)) {}

// owner_ is null after Commit or after a move, so only an attempt that is still uncommitted is
// given back.
AttemptLimiter::Attempt::~Attempt() {
  if (owner_ != nullptr) owner_->Remove(key_, id_, held_);
}

void AttemptLimiter::Attempt::Commit() {
  if (owner_ == nullptr) return;
  // at_ is passed so that Keep can put the entry back at its original time if Clear erased the key
  // meanwhile.
  owner_->Keep(key_, id_, at_, held_);
  owner_ = nullptr;
}

// Example: a window of 60 s with a limit of 4 gives an interval of 15 s.
std::chrono::nanoseconds AttemptLimiter::Interval() const {
  return std::chrono::nanoseconds(window_) / static_cast<int64_t>(limit_);
}

void AttemptLimiter::PruneLocked(std::vector<Entry>& list, Steady now) const {
  if (shape_ == Shape::kWindow) {
    const Steady cutoff = now - window_;
    // Example: with a window of 60 s and now at 100, an attempt at 40 is dropped and one at 41
    // still counts.
    std::erase_if(list, [&](const Entry& e) { return e.at <= cutoff; });
    return;
  }
  // Paced: an attempt stops counting once the bucket it fell into has
  // drained, that is when the bucket was empty at a later attempt, or is
  // empty now.
  std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.at < b.at; });
  const std::chrono::nanoseconds interval = Interval();
  size_t first_counting = 0;
  std::optional<Steady> full_until;  // when the bucket is empty again
  // The bucket restarts whenever an attempt arrives after it had emptied. Trace with an interval
  // of 15 s and attempts at 0, 5 and 50: full_until goes 15, then 30, then resets at 50 and
  // becomes 65. At now 60 only the attempt at 50 is kept; at now 70 the list is cleared.
  for (size_t i = 0; i < list.size(); ++i) {
    if (!full_until || *full_until <= list[i].at) {
      first_counting = i;
      full_until = list[i].at;
    }
    *full_until += interval;
  }
  if (!full_until || *full_until <= now) {
    list.clear();
    return;
  }
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(first_counting));
}

Steady AttemptLimiter::RuleOpensLocked(const std::vector<Entry>& list, Steady now) const {
  if (shape_ == Shape::kWindow) {
    if (list.size() < limit_) return now;
    // The place of the limit-th newest attempt comes free first.
    std::vector<Steady> times;
    times.reserve(list.size());
    for (const Entry& e : list) times.push_back(e.at);
    std::sort(times.begin(), times.end());
    // The index size - limit picks the limit-th newest attempt. Example: limit 3, window 60, times
    // 10, 20, 30 and 40 give times[1] + 60 = 80.
    return times[times.size() - limit_] + window_;
  }
  // Paced (the list is pruned and in time order): the bucket takes one more
  // while it holds at most limit - 1 places' worth.
  const std::chrono::nanoseconds interval = Interval();
  std::optional<Steady> full_until;
  // Each attempt fills the bucket from the later of its own time and the previous fill. Example:
  // window 60, limit 4, interval 15. Four attempts at 0 give full_until 60 and opens at 60 - 45 =
  // 15. Three attempts at 0 give 45 - 45 = 0, so the next attempt passes at once.
  for (const Entry& e : list) full_until = std::max(full_until.value_or(e.at), e.at) + interval;
  if (!full_until) return now;
  return *full_until - (window_ - interval);
}

std::optional<Steady> AttemptLimiter::BudgetOpensLocked(const std::string& key, bool loopback, Steady now,
                                                        bool settled) {
  // Loopback keys never wait on the budget. Begin also leaves them out of machine_.
  if (budget_.failures == 0 || loopback) return std::nullopt;
  const Steady cutoff = now - budget_.window;
  std::erase_if(machine_, [&](const BudgetEntry& e) { return e.at <= cutoff; });
  // Below the failure count the budget holds no one, however many of the entries are this key's.
  if (machine_.size() < budget_.failures) return std::nullopt;
  // The key's own attempts inside the budget's window, and its latest.
  size_t own = 0;
  std::optional<Steady> latest;
  for (const BudgetEntry& e : machine_) {
    // In the settled view, this key's pending reservations are treated as already given back.
    if (e.key != key || (settled && e.pending)) continue;
    ++own;
    latest = std::max(latest.value_or(e.at), e.at);
  }
  if (!latest) return std::nullopt;  // no recent attempt: it gets its turn
  // first_delay after the key's first attempt, twice that after its second...
  std::chrono::seconds delay = budget_.first_delay;
  // The doubling stops once the delay reaches max_delay. Example: first_delay 1 s with three
  // attempts of the key's own gives 1, then 2, then 4 s after its latest attempt.
  for (size_t n = 1; n < own && delay < budget_.max_delay; ++n) delay *= 2;
  delay = std::min(delay, budget_.max_delay);
  const Steady opens = *latest + delay;
  if (now >= opens) return std::nullopt;
  return opens;
}

std::optional<Steady> AttemptLimiter::OpensLocked(const std::string& key, bool loopback, Steady now, bool settled) {
  Steady opens = now;
  if (auto it = attempts_.find(key); it != attempts_.end()) {
    PruneLocked(it->second, now);
    // A key whose attempts no longer count is dropped here, which keeps the map small without a
    // sweep.
    if (it->second.empty()) {
      attempts_.erase(it);
    } else if (!settled) {
      opens = std::max(opens, RuleOpensLocked(it->second, now));
    } else {
      // The settled view judges only the attempts that were already kept. If none were kept, the
      // rule does not hold the key.
      std::vector<Entry> kept;
      for (const Entry& e : it->second)
        if (!e.pending) kept.push_back(e);
      if (!kept.empty()) opens = std::max(opens, RuleOpensLocked(kept, now));
    }
  }
  if (auto budget = BudgetOpensLocked(key, loopback, now, settled)) opens = std::max(opens, *budget);
  if (opens <= now) return std::nullopt;
  return opens;
}

bool AttemptLimiter::GraceLocked(const std::string& key, uint64_t id, Steady now) {
  if (grace_.limit == 0) return false;
  const Steady cutoff = now - grace_.window;
  std::erase_if(graced_, [&](const BudgetEntry& e) { return e.at <= cutoff; });
  // The allowance is machine-wide, and each key may hold at most one place of it within the grace
  // window.
  if (graced_.size() >= grace_.limit) return false;
  if (std::any_of(graced_.begin(), graced_.end(), [&](const BudgetEntry& e) { return e.key == key; })) return false;
  graced_.push_back(BudgetEntry{now, id, key, true});
  return true;
}

void AttemptLimiter::BoundKeysLocked(const std::string& keep, Steady now) {
  // Aged-out keys are swept, except keep, the key Begin has just recorded into.
  if (attempts_.size() <= sweep_above_) return;
  for (auto i = attempts_.begin(); i != attempts_.end();) {
    PruneLocked(i->second, now);
    i = i->second.empty() && i->first != keep ? attempts_.erase(i) : std::next(i);
  }
  if (attempts_.size() > max_keys_) {
    // The keys with the oldest latest attempt go, a quarter at once, so the
    // next sweep is a quarter of the keys away.
    std::vector<std::pair<Steady, std::string>> latest;
    latest.reserve(attempts_.size());
    for (const auto& [k, list] : attempts_) {
      if (k == keep || list.empty()) continue;
      Steady newest = list.front().at;
      for (const Entry& e : list) newest = std::max(newest, e.at);
      latest.emplace_back(newest, k);
    }
    std::sort(latest.begin(), latest.end());
    // Example: with a bound of 4096 keys the count is cut down to 3072, the oldest latest attempts
    // going first.
    const size_t target = max_keys_ - max_keys_ / 4;
    for (size_t i = 0; i < latest.size() && attempts_.size() > target; ++i) attempts_.erase(latest[i].second);
  }
  // Sweep again once the keys have doubled (or reach the bound): each key
  // is looked at a bounded number of times on average.
  sweep_above_ = std::min(max_keys_, std::max(kSweepAbove, 2 * attempts_.size()));
}

std::optional<AttemptLimiter::Attempt> AttemptLimiter::Begin(const std::string& address,
                                                             std::chrono::seconds* retry_after, Wait wait) {
  using std::chrono::ceil;
  using std::chrono::seconds;
  // The key and the loopback test are computed before the lock is taken, so the lock is not held
  // while the address is parsed.
  std::string key = LimiterKey(address);
  const bool loopback = IsLoopbackAddress(address);
  // The settle deadline uses the real steady clock, not clock_, because it waits for other
  // threads.
  const auto deadline = std::chrono::steady_clock::now() + kSettleWait;
  std::unique_lock l(mu_);
  for (;;) {
    const Steady now = clock_.SteadyNow();
    auto opens = OpensLocked(key, loopback, now);
    if (!opens) {
      if (retry_after != nullptr) *retry_after = seconds(0);
      const uint64_t id = next_id_++;
      // The place is reserved as pending under the same lock as the check, so parallel callers
      // cannot all pass one limit.
      attempts_[key].push_back(Entry{now, id, true});
      if (budget_.failures > 0 && !loopback) machine_.push_back(BudgetEntry{now, id, key, true});
      BoundKeysLocked(key, now);
      return Attempt(this, std::move(key), id, now, false);
    }
    // Refused only for places still being judged: wait for them to settle.
    auto waiters = waiting_.find(key);
    // The attempt waits only if it would pass with every pending place given back, the deadline is
    // not yet reached, and fewer than limit callers already wait on this key.
    if (wait == Wait::kSettle && !OpensLocked(key, loopback, now, true) &&
        std::chrono::steady_clock::now() < deadline && (waiters == waiting_.end() || waiters->second < limit_)) {
      ++waiting_[key];
      settled_.wait_until(l, deadline);
      if (--waiting_[key] == 0) waiting_.erase(key);
      // After waking, the loop judges again with a fresh now, because kept or given-back places
      // change the answer.
      continue;
    }
    // retry_after is set before the grace is tried, so a held attempt carries the same wait as a
    // refusal.
    if (retry_after != nullptr) *retry_after = std::max(seconds(1), ceil<seconds>(*opens - now));
    // The id is used only if the grace grants a place. Otherwise next_id_ stays unchanged and
    // nothing is recorded.
    const uint64_t id = next_id_;
    if (!GraceLocked(key, id, now)) return std::nullopt;
    ++next_id_;
    return Attempt(this, std::move(key), id, now, true);
  }
}

void AttemptLimiter::Clear(const std::string& address) {
  std::lock_guard l(mu_);
  // Settle waiters are woken because the places they waited on are gone. The budget's entries
  // stay.
  settled_.notify_all();
  attempts_.erase(LimiterKey(address));
}

size_t AttemptLimiter::Count(const std::string& address) {
  const Steady now = clock_.SteadyNow();
  std::lock_guard l(mu_);
  auto it = attempts_.find(LimiterKey(address));
  if (it == attempts_.end()) return 0;
  // The count includes pending reservations, since PruneLocked removes only attempts that have
  // aged out.
  PruneLocked(it->second, now);
  return it->second.size();
}

size_t AttemptLimiter::MachineCount() {
  // The cutoff is read before the lock is taken.
  const Steady cutoff = clock_.SteadyNow() - budget_.window;
  std::lock_guard l(mu_);
  std::erase_if(machine_, [&](const BudgetEntry& e) { return e.at <= cutoff; });
  return machine_.size();
}

size_t AttemptLimiter::Waiters(const std::string& address) {
  std::lock_guard l(mu_);
  auto it = waiting_.find(LimiterKey(address));
  return it == waiting_.end() ? 0 : it->second;
}

std::chrono::seconds AttemptLimiter::RetryAfter(const std::string& address) {
  using std::chrono::ceil;
  using std::chrono::seconds;
  const std::string key = LimiterKey(address);
  const bool loopback = IsLoopbackAddress(address);
  const Steady now = clock_.SteadyNow();
  std::lock_guard l(mu_);
  auto opens = OpensLocked(key, loopback, now);
  if (!opens) return seconds(0);
  // Rounds up to whole seconds, with a minimum of 1: a wait of 2.3 s gives 3 s and one of 0.2 s
  // gives 1 s.
  return std::max(seconds(1), ceil<seconds>(*opens - now));
}

void AttemptLimiter::Remove(const std::string& key, uint64_t id, bool held) {
  std::lock_guard l(mu_);
  settled_.notify_all();
  // A held attempt lives only in graced_, so giving it back frees one place of the grace and
  // touches nothing else.
  if (held) {
    std::erase_if(graced_, [&](const BudgetEntry& e) { return e.id == id; });
    return;
  }
  std::erase_if(machine_, [&](const BudgetEntry& e) { return e.id == id; });
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return;
  std::erase_if(it->second, [&](const Entry& e) { return e.id == id; });
  // A key whose last entry is given back is dropped at once.
  if (it->second.empty()) attempts_.erase(it);
}

void AttemptLimiter::Keep(const std::string& key, uint64_t id, Steady at, bool held) {
  std::lock_guard l(mu_);
  settled_.notify_all();
  auto keep = [id](auto& list) {
    for (auto& e : list)
      if (e.id == id) {
        e.pending = false;
        return true;
      }
    return false;
  };
  // A held attempt is kept only in the grace and never counts toward its key's rule.
  if (held) {
    (void)keep(graced_);
    return;
  }
  (void)keep(machine_);
  std::vector<Entry>& list = attempts_[key];
  // If Clear erased the key's entry, the attempt is added back at its original time, so a commit
  // still counts after a Clear.
  if (!keep(list)) list.push_back(Entry{at, id, false});
}

}  // namespace qv
