// Background tasks with a joined, or bounded, end; see task_group.hpp.
#include "core/task_group.hpp"

#include <algorithm>

namespace qv {

TaskGroup::TaskGroup() : shared_(std::make_shared<Shared>()) {}

bool TaskGroup::Start(std::function<void(const StopToken&)> fn, std::string name) {
  // Finished tasks are collected under the lock but joined only after it is released, so no join
  // ever runs while shared_->mu is held. Their threads no longer need the lock, since they took it
  // only to set done.
  std::vector<Task> finished;
  {
    std::lock_guard l(shared_->mu);
    // stopping_ is read under the lock that Stop sets it under. A Start that races Stop either
    // adds its task before TakeAndJoin swaps the list out, or returns false.
    if (stopping_) return false;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread captures shared_ by value, so the mutex, the condition variable and the token
    // stay alive for a task that Stop(limit) detaches after the group is gone.
    std::thread t([shared = shared_, fn = std::move(fn), done] {
      fn(shared->stop);
      {
        // done is set under mu, and all_done is tested under mu. A waiter therefore cannot test
        // it, miss this notify and then sleep.
        std::lock_guard done_lock(shared->mu);
        done->store(true);
      }
      shared->ended.notify_all();
    });
    tasks_.push_back(Task{std::move(name), std::move(t), std::move(done)});
  }
  for (auto& t : finished) t.thread.join();
  return true;
}

std::vector<TaskGroup::Task> TaskGroup::TakeAndJoin(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<Task> mine;
  {
    std::unique_lock l(shared_->mu);
    // Only the tasks started so far are taken; a Start during the wait adds to the now empty
    // tasks_ and is not waited for.
    mine.swap(tasks_);
    auto all_done = [&] { return std::all_of(mine.begin(), mine.end(), [](const Task& t) { return t.done->load(); }); };
    if (deadline) {
      // This returns at the deadline even if some tasks are still running; the loop below sorts
      // the ended from the running.
      shared_->ended.wait_until(l, *deadline, all_done);
    } else {
      shared_->ended.wait(l, all_done);
    }
  }
  std::vector<Task> running;
  for (auto& t : mine) {
    if (t.done->load()) {
      t.thread.join();
    } else {
      running.push_back(std::move(t));
    }
  }
  return running;
}

void TaskGroup::Stop() {
  {
    std::lock_guard l(shared_->mu);
    stopping_ = true;
  }
  shared_->stop.RequestStop();
  (void)TakeAndJoin(std::nullopt);
}

std::vector<std::string> TaskGroup::Stop(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard l(shared_->mu);
    stopping_ = true;
  }
  shared_->stop.RequestStop();
  std::vector<std::string> names;
  for (auto& t : TakeAndJoin(deadline)) {
    names.push_back(t.name);
    t.thread.detach();  // it holds the shared state and its own flag, nothing of the group
  }
  return names;
}

bool TaskGroup::Wait(std::chrono::milliseconds limit) {
  std::vector<Task> running = TakeAndJoin(std::chrono::steady_clock::now() + limit);
  if (running.empty()) return true;
  std::lock_guard l(shared_->mu);
  // The unfinished tasks go back into tasks_, so a later Wait or Stop still finds them.
  for (auto& t : running) tasks_.push_back(std::move(t));
  return false;
}

void TaskGroup::Wait() { (void)TakeAndJoin(std::nullopt); }

}  // namespace qv
