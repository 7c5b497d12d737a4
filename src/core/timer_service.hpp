// One-shot timers on a thread of their own, and the interface the services
// that arm them take (tests hand them timers driven by a manual clock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace qv {

// One-shot timers. Handlers run on the service's own thread; Cancel never
// waits for a handler that is already running (the handler must therefore
// check for itself whether it is still wanted).
class TimerService {
 public:
  using Id = uint64_t;
  virtual ~TimerService() = default;
  virtual Id After(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual void Cancel(Id id) = 0;
};

// The real timers: one thread, deadlines on the steady clock.
class ThreadTimerService final : public TimerService {
 public:
  ThreadTimerService();
  ~ThreadTimerService() override;  // Stop()
  Id After(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void Cancel(Id id) override;
  // Drops every pending timer and joins the thread (waits for a running
  // handler). Idempotent. Never call from a handler.
  void Stop();

 private:
  void Loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::pair<Id, std::function<void()>>> queue_;
  Id next_id_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qv
