// A sliding-window limiter per client, for the sign-in routes: wrong
// passwords at login (5 in 5 min) and reset-mail requests (3 in 15 min).
//
// Clients are keyed by LimiterKey(): an IPv4 address as it stands, an IPv6
// address by its /64 (one LAN device can take any number of addresses of
// its prefix, link-local ones included, at no cost).
//
// Optionally a machine-wide budget covers all clients together (the
// login's): once `failures` attempts of every client are inside its window,
// the next one is let through only `first_delay` after the latest, and each
// further one waits twice as long as the one before (up to `max_delay`).
// So no number of addresses buys more guesses than the budget; after the
// delay any client, a new address too, may try again, and a right password
// then signs in.
//
// Check and record are one step. Begin() prunes the client's times older
// than the window, refuses when `limit` of them remain (or the machine-wide
// delay has not passed), and otherwise reserves a place for this attempt at
// once, under the same lock: parallel guesses therefore can never get past
// a limit between a check and a record. The caller then decides what the
// attempt counts as: Commit() keeps it (a wrong password, a reset request),
// an Attempt destroyed without Commit() gives the place back (bad body, no
// password configured, storage failure, a right password), and Clear()
// forgets the client (a successful login; the machine-wide budget keeps
// its failures).
//
// Times are the clock's monotonic ones. Thread-safe: one mutex over the
// state, held only for these small steps. A client whose times have all
// left the window is dropped when it is next looked at or when its last
// reservation is given back, so the map holds only recent clients.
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
// anything else as it stands.
std::string LimiterKey(std::string_view address);

class LoginLimiter {
 public:
  struct Budget {
    std::chrono::seconds window{0};
    size_t failures = 0;  // 0: no machine-wide budget
    std::chrono::seconds first_delay{1};
    std::chrono::seconds max_delay{300};
  };

  LoginLimiter(std::chrono::seconds window, size_t limit, const Clock& clock = RealClock())
      : window_(window), limit_(limit), clock_(clock) {}
  LoginLimiter(std::chrono::seconds window, size_t limit, const Clock& clock, Budget budget)
      : window_(window), limit_(limit), clock_(clock), budget_(budget) {}
  LoginLimiter(const LoginLimiter&) = delete;
  LoginLimiter& operator=(const LoginLimiter&) = delete;

  // One reserved place; gives it back when destroyed uncommitted.
  class Attempt {
   public:
    Attempt(Attempt&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)), id_(o.id_), at_(o.at_) {
      o.owner_ = nullptr;
    }
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // Keeps the attempt in the windows (also when Clear() ran meanwhile).
    void Commit();

   private:
    friend class LoginLimiter;
    Attempt(LoginLimiter* owner, std::string key, uint64_t id, Steady at)
        : owner_(owner), key_(std::move(key)), id_(id), at_(at) {}
    LoginLimiter* owner_;
    std::string key_;
    uint64_t id_;
    Steady at_{};
  };

  // nullopt when the client is limited or the machine-wide delay runs
  // (nothing recorded then).
  std::optional<Attempt> Begin(const std::string& address);
  // Forgets every attempt of the client (not the machine-wide ones).
  void Clear(const std::string& address);
  // Attempts of the client inside the window (reserved ones included).
  size_t Count(const std::string& address);
  // Attempts of all clients inside the budget's window.
  size_t MachineCount();
  // How long until Begin() may pass for this client (0 when it may now).
  std::chrono::seconds RetryAfter(const std::string& address);

 private:
  struct Entry {
    Steady at;
    uint64_t id;
  };
  static void PruneLocked(std::vector<Entry>& list, Steady now, std::chrono::seconds window);
  // When the next attempt may pass the budget, or nullopt when it may now.
  std::optional<Steady> BudgetOpensLocked(Steady now);
  void Remove(const std::string& key, uint64_t id);
  void Keep(const std::string& key, uint64_t id, Steady at);

  const std::chrono::seconds window_;
  const size_t limit_;
  const Clock& clock_;
  const Budget budget_{};
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<Entry>> attempts_;  // guarded by mu_
  std::vector<Entry> machine_;                                    // guarded by mu_
  uint64_t next_id_ = 1;                                          // guarded by mu_
};

}  // namespace qv
