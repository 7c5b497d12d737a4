// The armed-tablet slot: the one tablet of the machine that the next coin
// of its own acceptor unlocks, for a time-to-live. In memory only; lost at
// a restart.
//
// Every operation holds mu_ for its own run only, never across database
// work or a send. Each Set makes a new arming with a new generation, so a
// coin that dispatched to the arming it read clears that arming only
// (ClearIf), never one the operator made meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/clock.hpp"
#include "core/time.hpp"

namespace qv::rental {

struct ArmedSelection {
  uint64_t tablet_id = 0;
  Time expires_at;
  uint64_t generation = 0;  // which arming this is
};

class Arm {
 public:
  // A ttl below one second counts as 60 s.
  Arm(std::chrono::seconds ttl, const Clock& clock);

  // Arms tablet_id until now + ttl, replacing any earlier arming.
  ArmedSelection Set(uint64_t tablet_id);
  void Clear();
  // Clears only when the current arming is still `s`; true when it was.
  bool ClearIf(const ArmedSelection& s);
  // The arming, or none; one found past its expiry is dropped (at the very
  // instant of its expiry it still holds).
  std::optional<ArmedSelection> Current();

  std::chrono::seconds ttl() const { return ttl_; }

 private:
  const std::chrono::seconds ttl_;
  const Clock& clock_;
  std::mutex mu_;
  std::optional<ArmedSelection> selection_;
  uint64_t next_generation_ = 1;
};

}  // namespace qv::rental
