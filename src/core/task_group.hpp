// Background tasks that outlive the call that started them: the program's
// own (the tick, the scheduler, the heartbeat, the GPIO monitor: App), a
// service's workers (the PPPoE watchers and expiry check) and a handler's
// work after its answer (a reboot, an update installation).
//
// Start runs fn on a thread of its own with the group's stop token. Stop
// requests stop, closes the group (a later Start runs nothing) and joins
// every task; Stop(limit) does the same but waits at most `limit` and lets
// go of the tasks still running (they keep the token, and must not outlive
// what they use: the caller keeps that alive), naming them. Wait(limit)
// waits for the tasks started so far without stopping them or closing the
// group (a service that restarts its workers). Tasks must return soon after
// stop is requested (wait on the token instead of sleeping). Threads of
// finished tasks are joined at the next Start; the destructor is Stop().
// Thread-safe; never call Stop or Wait from one of the group's own tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"

namespace qv {

class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup() { Stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // False (and fn not run) once Stop has begun. `name` is for the log of a
  // task that did not stop in time.
  bool Start(std::function<void(const StopToken& stop)> fn, std::string name = {});
  void Stop();
  // Stop, waiting at most `limit`: the names of the tasks still running
  // (none: every task ended and was joined).
  std::vector<std::string> Stop(std::chrono::milliseconds limit);
  // Waits for the tasks started so far (at most `limit`) and joins those
  // that ended; true when all did. The group stays open; tasks started
  // meanwhile are not waited for.
  bool Wait(std::chrono::milliseconds limit);
  void Wait();

 private:
  struct Task {
    std::string name;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // What a task's thread uses: kept alive by the tasks let go of.
  struct Shared {
    std::mutex mu;
    std::condition_variable ended;
    StopToken stop;
  };
  // Takes out the tasks started so far, waits for them (until the deadline
  // when one is given) and joins those that ended; returns the others.
  std::vector<Task> TakeAndJoin(std::optional<std::chrono::steady_clock::time_point> deadline);

  std::shared_ptr<Shared> shared_;
  std::vector<Task> tasks_;  // under shared_->mu
  bool stopping_ = false;    // under shared_->mu
};

}  // namespace qv
