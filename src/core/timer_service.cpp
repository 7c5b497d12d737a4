// One-shot timers; see timer_service.hpp.
#include "core/timer_service.hpp"

namespace qv {

ThreadTimerService::ThreadTimerService() : thread_([this] { Loop(); }) {}

ThreadTimerService::~ThreadTimerService() { Stop(); }

TimerService::Id ThreadTimerService::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  Id id;
  {
    std::lock_guard l(mu_);
    if (stop_) return 0;
    id = next_id_++;
    queue_.emplace(std::chrono::steady_clock::now() + delay, std::make_pair(id, std::move(fn)));
  }
  cv_.notify_one();
  return id;
}

void ThreadTimerService::Cancel(Id id) {
  std::lock_guard l(mu_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->second.first == id) {
      queue_.erase(it);
      return;
    }
  }
}

void ThreadTimerService::Stop() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
    queue_.clear();
  }
  cv_.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ThreadTimerService::Loop() {
  std::unique_lock l(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      cv_.wait(l);
      continue;
    }
    auto first = queue_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      // A copy: Cancel may erase this entry while the lock is released.
      const auto deadline = first->first;
      cv_.wait_until(l, deadline);
      continue;
    }
    std::function<void()> fn = std::move(first->second.second);
    queue_.erase(first);
    l.unlock();  // a handler runs without the timer lock: Cancel never waits for it
    fn();
    l.lock();
  }
}

}  // namespace qv
