// A sliding-window limiter per client address, for the sign-in routes:
// wrong passwords at login (5 in 5 min) and reset-mail requests (3 in
// 15 min).
//
// Check and record are one step. Begin() prunes the address's times older
// than the window, refuses when `limit` of them remain, and otherwise
// reserves a place for this attempt at once, under the same lock: parallel
// guesses from one address therefore can never get past the limit between
// a check and a record. The caller then decides what the attempt counts
// as: Commit() keeps it (a wrong password, a reset request), an Attempt
// destroyed without Commit() gives the place back (bad body, no password
// configured, storage failure), and Clear() forgets the address (a
// successful login).
//
// Thread-safe: one mutex over the map, held only for these small steps.
// Entries stay until the process ends (one per address ever seen); every
// Begin() prunes the list it touches, so the lists stay short.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"

namespace qv {

class LoginLimiter {
 public:
  LoginLimiter(std::chrono::seconds window, size_t limit, const Clock& clock = RealClock())
      : window_(window), limit_(limit), clock_(clock) {}
  LoginLimiter(const LoginLimiter&) = delete;
  LoginLimiter& operator=(const LoginLimiter&) = delete;

  // One reserved place; gives it back when destroyed uncommitted.
  class Attempt {
   public:
    Attempt(Attempt&& o) noexcept : owner_(o.owner_), address_(std::move(o.address_)), id_(o.id_), at_(o.at_) {
      o.owner_ = nullptr;
    }
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // Keeps the attempt in the window (also when Clear() ran meanwhile).
    void Commit();

   private:
    friend class LoginLimiter;
    Attempt(LoginLimiter* owner, std::string address, uint64_t id, SysTime at)
        : owner_(owner), address_(std::move(address)), id_(id), at_(at) {}
    LoginLimiter* owner_;
    std::string address_;
    uint64_t id_;
    SysTime at_{};
  };

  // nullopt when the address is limited (nothing recorded then).
  std::optional<Attempt> Begin(const std::string& address);
  // Forgets every attempt of the address.
  void Clear(const std::string& address);
  // Attempts of the address inside the window (reserved ones included).
  size_t Count(const std::string& address);

 private:
  struct Entry {
    SysTime at;
    uint64_t id;
  };
  void PruneLocked(std::vector<Entry>& list, SysTime now) const;
  void Remove(const std::string& address, uint64_t id);
  void Keep(const std::string& address, uint64_t id, SysTime at);

  const std::chrono::seconds window_;
  const size_t limit_;
  const Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<Entry>> attempts_;  // guarded by mu_
  uint64_t next_id_ = 1;                                          // guarded by mu_
};

}  // namespace qv
