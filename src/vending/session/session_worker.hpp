// One background thread of the session manager, for work that must never
// hold up the tick or the caller that asked for it: the data-counter poll,
// the cut of sessions the tick ended and their tear-down, the firewall
// reconciliation.
//
// Jobs run one after another in the order they were posted. The thread is
// started by the first Post, from the posting thread (so it shares that
// thread's namespaces), and ends in Stop, which first runs what is still
// queued. Thread-safe; a job may post to another worker, never Stop its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qv {

class SessionWorker {
 public:
  SessionWorker() = default;
  ~SessionWorker() { Stop(); }
  SessionWorker(const SessionWorker&) = delete;
  SessionWorker& operator=(const SessionWorker&) = delete;

  // Queues fn. False after Stop (fn is not queued; the caller runs it or
  // drops it).
  bool Post(std::function<void()> fn) { return Queue(std::move(fn), false); }
  // Queues fn unless a job posted with PostOnce is still waiting to start:
  // requests that pile up while one waits make one run. False after Stop.
  bool PostOnce(std::function<void()> fn) { return Queue(std::move(fn), true); }

  // Blocks until every job posted so far has run (or Stop has ended them).
  void WaitIdle() {
    std::unique_lock l(mu_);
    const uint64_t target = posted_;
    cv_.wait(l, [&] { return done_ >= target || ended_; });
  }

  // Runs what is queued, then ends the thread. Idempotent.
  void Stop() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    std::lock_guard j(join_mu_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    std::lock_guard l(mu_);
    ended_ = true;
    cv_.notify_all();
  }

 private:
  struct Job {
    std::function<void()> fn;
    bool once = false;
  };

  bool Queue(std::function<void()> fn, bool once) {
    {
      std::lock_guard l(mu_);
      if (stopping_) return false;
      if (once && once_waiting_) return true;
      queue_.push_back(Job{std::move(fn), once});
      ++posted_;
      if (once) once_waiting_ = true;
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    }
    cv_.notify_all();
    return true;
  }

  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;  // stopping, and nothing left
      Job job = std::move(queue_.front());
      queue_.pop_front();
      if (job.once) once_waiting_ = false;
      l.unlock();
      job.fn();
      l.lock();
      ++done_;
      cv_.notify_all();
    }
  }

  std::mutex mu_;  // over everything below but thread_'s join
  std::condition_variable cv_;
  std::deque<Job> queue_;
  uint64_t posted_ = 0;  // jobs ever queued
  uint64_t done_ = 0;    // jobs that have run
  bool once_waiting_ = false;
  bool stopping_ = false;
  bool ended_ = false;
  std::thread thread_;  // started under mu_, joined under join_mu_
  std::mutex join_mu_;
};

}  // namespace qv
