// The one limiter of attempts per client: wrong passwords at the admin
// sign-in, reset-mail requests, rental PINs and voucher codes, the portal's
// voucher codes and chat messages.
//
// Keys are what the caller names (an address, a MAC, a phone number), passed
// through LimiterKey(): an IPv6 address counts by its /64 (one LAN device can
// take any number of addresses of its prefix, link-local ones included, at no
// cost); anything that is not an IPv6 address stays as it is.
//
// Each key follows one rule, of one of two shapes:
//   * kWindow: at most `limit` attempts inside the last `window`; past it the
//     key waits until its oldest attempt leaves the window (only times
//     strictly after now - window count);
//   * kPaced: a burst of `limit`, then one attempt each window / limit (a
//     bucket of `limit` places that frees one place per interval). It bounds
//     guesses as the window does, `limit` per `window` in the long run, but a
//     key past its burst waits one interval instead of up to the whole
//     window: for the routes where a person behind a shared device (the
//     rental tablet, a phone that mistyped) must not be held for long.
//
// Optionally a machine-wide budget covers all clients together (the admin
// login's): once `failures` attempts of all clients are inside its window,
// the machine is under pressure. Then a key that has an attempt inside the
// budget's window waits, after its own latest attempt, `first_delay`
// doubled for each attempt past the budget (up to `max_delay`); a key with
// no attempt inside that window gets its attempt at once. The waits fall on
// the keys that failed, so a guesser cannot take the turn of another client:
// whatever it sends, a client that did not fail signs in at once, and one
// that did waits at most `max_delay` after its own failure. Past the budget
// every key buys one guess, and one per delay after it; with IPv6 counted by
// its /64 the keys of one device are its IPv4 addresses and prefixes. Loopback
// addresses (127.0.0.0/8, ::1: the machine itself, never a forwarded client)
// are outside the budget: neither counted in it nor held by it.
//
// Check and record are one step. Begin() looks at the key's attempts,
// refuses when its rule (or the budget) says so, and otherwise reserves a
// place for this attempt at once, under the same lock: parallel guesses can
// never get past a limit between a check and a record. The caller then
// decides what the attempt counts as: Commit() keeps it (a wrong password, an
// unknown code), an Attempt destroyed without Commit() gives the place back
// (a bad body, a right password, a storage failure), and Clear() forgets the
// key (a successful login; the budget keeps its attempts).
//
// Times are the clock's monotonic ones. Thread-safe: one mutex over the
// state, held only for these small steps, never across the caller's work.
// Memory stays bounded and a check cheap however many clients are held: a
// key whose attempts no longer count is dropped when it is next looked at or
// when its last reservation is given back, the aged-out keys are swept once
// more than 1024 are held and again each time the keys have doubled, and
// past `max_keys` the quarter of the keys with the oldest latest attempt go.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"

namespace qv {

// The key a client address is counted under: an IPv6 address (zone dropped)
// as its /64 ("fd00:1:2:3::/64"), an IPv4-mapped one as its IPv4 address,
// "::1" as it stands, anything else as it stands.
std::string LimiterKey(std::string_view address);
// 127.0.0.0/8, "::1" and IPv4-mapped 127.x: a client on the machine itself.
bool IsLoopbackAddress(std::string_view address);

class AttemptLimiter {
 public:
  enum class Shape { kWindow, kPaced };
  struct Budget {
    std::chrono::seconds window{0};
    size_t failures = 0;  // 0: no machine-wide budget
    std::chrono::seconds first_delay{1};
    std::chrono::seconds max_delay{300};
  };

  AttemptLimiter(std::chrono::seconds window, size_t limit, const Clock& clock = RealClock(),
                 Shape shape = Shape::kWindow, size_t max_keys = 4096);
  AttemptLimiter(std::chrono::seconds window, size_t limit, const Clock& clock, Budget budget);
  AttemptLimiter(const AttemptLimiter&) = delete;
  AttemptLimiter& operator=(const AttemptLimiter&) = delete;

  // One reserved place; gives it back when destroyed uncommitted.
  class Attempt {
   public:
    Attempt(Attempt&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)), id_(o.id_), at_(o.at_) {
      o.owner_ = nullptr;
    }
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // Keeps the attempt (also when Clear() ran meanwhile).
    void Commit();

   private:
    friend class AttemptLimiter;
    Attempt(AttemptLimiter* owner, std::string key, uint64_t id, Steady at)
        : owner_(owner), key_(std::move(key)), id_(id), at_(at) {}
    AttemptLimiter* owner_;
    std::string key_;
    uint64_t id_;
    Steady at_{};
  };

  // nullopt when the key's rule or the budget refuses it (nothing recorded
  // then); retry_after, when given, is set to the wait (at least 1 s) on a
  // refusal and to 0 otherwise.
  std::optional<Attempt> Begin(const std::string& key, std::chrono::seconds* retry_after = nullptr);
  // Forgets every attempt of the key (not the budget's).
  void Clear(const std::string& key);
  // Attempts of the key that still count (reserved ones included).
  size_t Count(const std::string& key);
  // Attempts of all clients inside the budget's window.
  size_t MachineCount();
  // How long until Begin() may pass for this key (0 when it may now).
  std::chrono::seconds RetryAfter(const std::string& key);

 private:
  struct Entry {
    Steady at;
    uint64_t id;
  };
  struct BudgetEntry {
    Steady at;
    uint64_t id;
    std::string key;
  };
  // Paced: the time one place takes to come free (window / limit).
  std::chrono::nanoseconds Interval() const;
  // Drops the attempts that no longer count for the key's rule.
  void PruneLocked(std::vector<Entry>& list, Steady now) const;
  // When the key's rule lets its next attempt pass (now or earlier: it may).
  Steady RuleOpensLocked(const std::vector<Entry>& list, Steady now) const;
  // When the budget lets the key's next attempt pass, or nullopt when it may
  // now.
  std::optional<Steady> BudgetOpensLocked(const std::string& key, bool loopback, Steady now);
  // The later of the two, or nullopt when the key may try now.
  std::optional<Steady> OpensLocked(const std::string& key, bool loopback, Steady now);
  void BoundKeysLocked(const std::string& keep, Steady now);
  void Remove(const std::string& key, uint64_t id);
  void Keep(const std::string& key, uint64_t id, Steady at);

  const std::chrono::seconds window_;
  const size_t limit_;
  const Clock& clock_;
  const Shape shape_;
  const size_t max_keys_;
  const Budget budget_{};
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<Entry>> attempts_;  // guarded by mu_
  std::vector<BudgetEntry> machine_;                              // guarded by mu_
  uint64_t next_id_ = 1;                                          // guarded by mu_
  size_t sweep_above_;                                            // guarded by mu_
};

}  // namespace qv
