// Time sources. Services that count, expire or schedule take a Clock& so
// tests can move time by hand instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv {

using SysTime = std::chrono::system_clock::time_point;
using Steady = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;       // wall clock
  virtual Steady SteadyNow() const = 0;  // monotonic, for intervals
};

class SystemClock final : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  Steady SteadyNow() const override { return std::chrono::steady_clock::now(); }
};

// The process's one real clock.
Clock& RealClock();

// A clock that only moves when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime(std::chrono::seconds(1781000000)))
      : now_(start), steady_(std::chrono::seconds(1000)) {}
  SysTime Now() const override {
    std::lock_guard l(mu_);
    return now_;
  }
  Steady SteadyNow() const override {
    std::lock_guard l(mu_);
    return steady_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    now_ += std::chrono::duration_cast<SysTime::duration>(d);
    steady_ += std::chrono::duration_cast<Steady::duration>(d);
  }
  void Set(SysTime t) {
    std::lock_guard l(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  SysTime now_;
  Steady steady_;
};

// A stop signal that background loops wait on instead of sleeping, so that
// shutdown wakes them at once.
class StopToken {
 public:
  void RequestStop() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool StopRequested() const {
    std::lock_guard l(mu_);
    return stopped_;
  }
  // Waits up to d; true when stop was requested.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return stopped_; });
  }
  // Waits until stop is requested.
  void Wait() const {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return stopped_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace qv
