// A sliding-window limiter of failed attempts per key (a phone number, a
// client address): limited while the key has at least `threshold` recorded
// failures strictly newer than now - window. The check never records; the
// caller decides what counts.
//
// Memory stays bounded: a key whose failures have all aged out is dropped,
// and when more than max_keys keys are held every aged-out key is pruned
// and, if still too many, the keys with the oldest latest failure go first.
// Thread-safe (one mutex over the map, held for each call only).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/clock.hpp"

namespace qv {

class AttemptLimiter {
 public:
  AttemptLimiter(size_t threshold, std::chrono::seconds window, const Clock& clock, size_t max_keys = 4096);

  bool Limited(const std::string& key);
  void Record(const std::string& key);
  void Clear(const std::string& key);

 private:
  void PruneLocked(std::deque<Steady>& times, Steady now) const;
  const size_t threshold_;
  const std::chrono::seconds window_;
  const Clock& clock_;
  const size_t max_keys_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<Steady>> failures_;
};

}  // namespace qv
