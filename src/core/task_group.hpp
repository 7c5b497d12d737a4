// Background tasks of a handler or service that outlive the request that
// started them (the reboot after an answer, an update installation).
//
// Start runs fn on a thread of its own with the group's stop token; Stop
// (and the destructor) requests stop and joins every task, so nothing runs
// against its owner once the owner is gone. Tasks must return soon after
// stop is requested (wait on the token instead of sleeping). Threads of
// finished tasks are joined at the next Start. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.hpp"

namespace qv {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // False (and fn not run) once Stop has begun.
  bool Start(std::function<void(const StopToken& stop)> fn);
  void Stop();
  // Tasks started and not yet finished.
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  std::vector<Task> tasks_;
  bool stopping_ = false;
  StopToken stop_;
};

}  // namespace qv
