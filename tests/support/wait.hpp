// Waiting for a condition in a test: always bounded, always for the
// condition itself, never a sleep in the hope that something happened.
#pragma once

#include <chrono>
#include <thread>

#include "support/time_limit.hpp"

namespace qv::test {

// Polls cond every 5 ms until it holds (true) or Scaled(limit) has passed
// (false; cond is asked one last time).
template <class F>
bool WaitUntil(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + Scaled(limit);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qv::test
