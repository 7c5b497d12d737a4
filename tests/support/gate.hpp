// A gate that other threads (handlers, callbacks, fakes) wait at until the
// test opens it, so a test can hold them at a known point. No thread waits
// longer than 10 s. Declare the gate before the objects whose threads wait
// at it, so it outlives them, and open it with no ASSERT in between, so a
// failure never leaves their shutdown waiting at a closed gate. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/status.hpp"
#include "support/time_limit.hpp"
#include "support/wait.hpp"

namespace qv::test {

class Gate {
 public:
  Gate() = default;
  ~Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Waits until the gate is open (at most 10 s).
  void Wait() {
    std::unique_lock l(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return open_; });
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until n threads have arrived at the gate (at most Scaled(limit)).
  bool WaitForWaiters(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, Scaled(limit), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// Callers gathered behind a held queue: runs `hold` on a thread of its own
// until it waits at the gate, then `call(i)` for each i < n on threads of
// their own; opens the gate once `queued()` counts all n waiting, and joins
// every thread. got[i] is call(i)'s result. False when a wait ran out (the
// gate is opened and the threads joined all the same).
inline bool GatherBehindGate(Gate& gate, size_t n, const std::function<void()>& hold,
                             const std::function<Status(size_t)>& call, const std::function<size_t()>& queued,
                             std::vector<Status>& got) {
  got.assign(n, Status());
  std::thread held(hold);
  bool waiting = gate.WaitForWaiters(1);
  std::vector<std::thread> ts;
  for (size_t i = 0; waiting && i < n; ++i) ts.emplace_back([&, i] { got[i] = call(i); });
  waiting = waiting && WaitUntil([&] { return queued() == n; });
  gate.Open();
  held.join();
  for (auto& t : ts) t.join();
  return waiting;
}

}  // namespace qv::test
