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
// the machine is under pressure. Then a key that has attempts inside the
// budget's window waits, after its own latest one, `first_delay` doubled
// for each further attempt of its own in that window (1 s after its first,
// 2 s after its second, ..., up to `max_delay`); a key with no attempt
// inside that window gets its attempt at once. The waits fall on the keys
// that failed, each by its own failures, so a guesser cannot take the turn
// of another client nor lengthen its wait: whatever it sends, a client that
// did not fail signs in at once, and one that failed once before the attack
// waits `first_delay` after that failure. Against many keys the budget
// still bounds each one: past it every key buys its first guess and then
// one per delay after it, the delays doubling per key, on top of the key's
// own rule. Keys are devices (the callers pass the client's ClientKey), so
// the addresses of one device share one key. Loopback addresses (127.0.0.0/8,
// ::1: the machine itself, never a forwarded client) are outside the budget:
// neither counted in it nor held by it.
//
// Optionally a grace for held keys (the voucher codes'): a key its rule
// refuses may still have one attempt judged, from a machine-wide allowance
// of `limit` per `window` (one per key in that window); such an attempt is
// held() and the caller answers it as refused unless it succeeds. A person
// who mistyped and then types the right code is not made to wait, while
// guessing past the rule stays bounded by the allowance, for all clients
// together; an allowance spent by guessers leaves held keys as refused as
// without it.
//
// Check and record are one step. Begin() looks at the key's attempts,
// refuses when its rule (or the budget) says so, and otherwise reserves a
// place for this attempt at once, under the same lock: parallel guesses can
// never get past a limit between a check and a record. The caller then
// decides what the attempt counts as: Commit() keeps it (a wrong password, an
// unknown code), an Attempt destroyed without Commit() gives the place back
// (a bad body, a right password, a storage failure), and Clear() forgets the
// key (a successful login; the budget keeps its attempts). With
// Wait::kSettle, a key refused only because of places that other attempts
// still being judged hold waits (at most kSettleWait, and at most `limit`
// waiters per key; past them it is refused at once) until those are kept or
// given back, and is then judged again: parallel requests with the right
// PIN all pass, parallel wrong ones still get no more than the limit.
//
// Times are the clock's monotonic ones (the settle wait alone is real time:
// it waits for other threads). Thread-safe: one mutex over the state, held
// only for these small steps, never across the caller's work (a settle wait
// releases it). Memory stays bounded and a check cheap however many clients
// are held: a key whose attempts no longer count is dropped when it is next
// looked at or when its last reservation is given back, the aged-out keys
// are swept once more than 1024 are held and again each time the keys have
// doubled, and past `max_keys` the quarter of the keys with the oldest
// latest attempt go.
#pragma once

#include <chrono>
#include <condition_variable>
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
  struct Grace {
    std::chrono::seconds window{0};
    size_t limit = 0;  // 0: no grace
  };
  enum class Wait { kNo, kSettle };
  // The longest a Wait::kSettle attempt waits for others to settle.
  static constexpr std::chrono::seconds kSettleWait{5};

  AttemptLimiter(std::chrono::seconds window, size_t limit, const Clock& clock = RealClock(),
                 Shape shape = Shape::kWindow, size_t max_keys = 4096);
  AttemptLimiter(std::chrono::seconds window, size_t limit, const Clock& clock, Budget budget);
  AttemptLimiter(std::chrono::seconds window, size_t limit, const Clock& clock, Shape shape, Grace grace);
  AttemptLimiter(const AttemptLimiter&) = delete;
  AttemptLimiter& operator=(const AttemptLimiter&) = delete;

  // One reserved place; gives it back when destroyed uncommitted.
  class Attempt {
   public:
    Attempt(Attempt&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)), id_(o.id_), at_(o.at_), held_(o.held_) {
      o.owner_ = nullptr;
    }
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // Keeps the attempt (also when Clear() ran meanwhile); a held one is
    // kept in the grace only.
    void Commit();
    // The key's rule refused it: a place of the grace, to be answered as
    // refused (with Begin's retry_after) unless it succeeds.
    bool held() const { return held_; }

   private:
    friend class AttemptLimiter;
    Attempt(AttemptLimiter* owner, std::string key, uint64_t id, Steady at, bool held)
        : owner_(owner), key_(std::move(key)), id_(id), at_(at), held_(held) {}
    AttemptLimiter* owner_;
    std::string key_;
    uint64_t id_;
    Steady at_{};
    bool held_ = false;
  };

  // nullopt when the key's rule or the budget refuses it (nothing recorded
  // then); retry_after, when given, is set to the wait (at least 1 s) on a
  // refusal and to 0 otherwise. A held() attempt (the grace's) sets it to
  // the wait as for a refusal.
  std::optional<Attempt> Begin(const std::string& key, std::chrono::seconds* retry_after = nullptr,
                               Wait wait = Wait::kNo);
  // Forgets every attempt of the key (not the budget's).
  void Clear(const std::string& key);
  // Attempts of the key that still count (reserved ones included).
  size_t Count(const std::string& key);
  // Attempts of all clients inside the budget's window.
  size_t MachineCount();
  // Wait::kSettle attempts of the key waiting now.
  size_t Waiters(const std::string& key);
  // How long until Begin() may pass for this key (0 when it may now).
  std::chrono::seconds RetryAfter(const std::string& key);

 private:
  struct Entry {
    Steady at;
    uint64_t id;
    bool pending;  // reserved, not yet kept
  };
  struct BudgetEntry {
    Steady at;
    uint64_t id;
    std::string key;
    bool pending;
  };
  // Paced: the time one place takes to come free (window / limit).
  std::chrono::nanoseconds Interval() const;
  // Drops the attempts that no longer count for the key's rule.
  void PruneLocked(std::vector<Entry>& list, Steady now) const;
  // When the key's rule lets its next attempt pass (now or earlier: it may).
  Steady RuleOpensLocked(const std::vector<Entry>& list, Steady now) const;
  // When the budget lets the key's next attempt pass, or nullopt when it may
  // now; `settled`: as if the pending attempts were given back.
  std::optional<Steady> BudgetOpensLocked(const std::string& key, bool loopback, Steady now, bool settled);
  // The later of the two, or nullopt when the key may try now.
  std::optional<Steady> OpensLocked(const std::string& key, bool loopback, Steady now, bool settled = false);
  // Takes a place of the grace for the key; false when there is none.
  bool GraceLocked(const std::string& key, uint64_t id, Steady now);
  void BoundKeysLocked(const std::string& keep, Steady now);
  void Remove(const std::string& key, uint64_t id, bool held);
  void Keep(const std::string& key, uint64_t id, Steady at, bool held);

  const std::chrono::seconds window_;
  const size_t limit_;
  const Clock& clock_;
  const Shape shape_;
  const size_t max_keys_;
  const Budget budget_{};
  const Grace grace_{};
  std::mutex mu_;
  std::condition_variable settled_;                               // an attempt was kept or given back
  std::unordered_map<std::string, std::vector<Entry>> attempts_;  // guarded by mu_
  std::vector<BudgetEntry> machine_;                              // guarded by mu_
  std::vector<BudgetEntry> graced_;                               // guarded by mu_
  std::unordered_map<std::string, size_t> waiting_;               // guarded by mu_: settle waiters
  uint64_t next_id_ = 1;                                          // guarded by mu_
  size_t sweep_above_;                                            // guarded by mu_
};

}  // namespace qv
