// Fakes of the GPIO coin acceptor's world: a sysfs GPIO tree in a temporary
// folder, a scripted edge source on a manual clock and a collector of the
// coins the service reports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"
#include "vending/acceptors/gpio_service.hpp"

namespace qv::test {

// A sysfs GPIO class folder: one "gpio<N>" folder per pin, the coin pin's
// "value" reading 1 (idle, pulled up).
class FakeGpioSysfs {
 public:
  FakeGpioSysfs(int coin_pin, std::initializer_list<int> other_pins = {});
  const std::filesystem::path& root() const { return dir_.path(); }
  // A file's text, relative to the root ("gpio27/value").
  std::string Read(const std::string& rel) const;

 private:
  TempDir dir_;
};

using std::chrono::milliseconds;

// Edges at offsets (ms) from its creation (or from a Push) on a manual clock. A wait
// moves the clock to the next edge when it falls inside the wait, else by
// the whole wait. After the script the clock keeps moving by each wait.
class ScriptedEdges final : public EdgeSource {
 public:
  ScriptedEdges(ManualClock& clock, std::vector<int64_t> edges_ms) : clock_(clock) { Push(edges_ms); }

  // More edges, at offsets (ms) from the clock's present reading.
  void Push(const std::vector<int64_t>& edges_ms) {
    std::lock_guard l(mu_);
    const Steady now = clock_.SteadyNow();
    for (auto ms : edges_ms) edges_.push_back(now + milliseconds(ms));
    exhausted_ = false;
    idle_ = milliseconds(0);
  }

  Status Arm() override {
    std::lock_guard l(mu_);
    ++arms_;
    if (no_epoll_arms_ > 0) {
      --no_epoll_arms_;
      return Status::Of(kNoEpoll, "epoll_create1: Too many open files");
    }
    if (fail_arms_ > 0) {
      --fail_arms_;
      return Status::Error("epoll_ctl: Operation not permitted");
    }
    return Status();
  }
  Result<bool> Wait(milliseconds timeout) override {
    std::unique_lock l(mu_);
    if (fail_before_ >= 0 && static_cast<size_t>(fail_before_) == next_) {
      fail_before_ = -1;
      return Status::Error("epoll_wait: Bad file descriptor");
    }
    const Steady now = clock_.SteadyNow();
    if (next_ < edges_.size()) {
      const Steady at = edges_[next_];
      if (at <= now + timeout) {
        if (at > now) clock_.Advance(at - now);
        ++next_;
        return true;
      }
    } else {
      exhausted_ = true;
      idle_ += timeout;
      clock_.Advance(timeout);
      cv_.notify_all();
      l.unlock();
      std::this_thread::sleep_for(milliseconds(1));  // nothing more to come; do not spin
      return false;
    }
    clock_.Advance(timeout);
    return false;
  }
  void Disarm() override {}

  // The next n arms fail as epoll_ctl does, after no_epoll more that fail
  // to make the epoll instance (kNoEpoll).
  void FailArms(int n, int no_epoll = 0) {
    std::lock_guard l(mu_);
    fail_arms_ = n;
    no_epoll_arms_ = no_epoll;
  }
  // The wait that would deliver edge number i fails once instead.
  void FailBeforeEdge(int i) {
    std::lock_guard l(mu_);
    fail_before_ = i;
  }
  int arms() const {
    std::lock_guard l(mu_);
    return arms_;
  }
  bool WaitExhausted() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, Scaled(std::chrono::seconds(10)), [&] { return exhausted_; });
  }
  // Waits until the clock has run at least d past the last edge, so every
  // coin of the script is complete and queued.
  bool WaitIdle(milliseconds d) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, Scaled(std::chrono::seconds(10)), [&] { return exhausted_ && idle_ >= d; });
  }

 private:
  ManualClock& clock_;
  std::vector<Steady> edges_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;
  int arms_ = 0;
  int fail_arms_ = 0;
  int no_epoll_arms_ = 0;
  int fail_before_ = -1;
  bool exhausted_ = false;
  milliseconds idle_{0};
};

class CoinSink {
 public:
  void Add(double pesos) {
    std::lock_guard l(mu_);
    coins_.push_back(pesos);
    cv_.notify_all();
  }
  // Waits until n coins have come (at most Scaled(10 s)); the coins so far.
  std::vector<double> WaitFor(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, Scaled(std::chrono::seconds(10)), [&] { return coins_.size() >= n; });
    return coins_;
  }
  std::vector<double> Now() {
    std::lock_guard l(mu_);
    return coins_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<double> coins_;
};

}  // namespace qv::test
