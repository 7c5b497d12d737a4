// Background tasks with a joined end; see task_group.hpp.
#include "core/task_group.hpp"

namespace qv {

bool TaskGroup::Start(std::function<void(const StopToken&)> fn) {
  std::vector<Task> finished;
  {
    std::lock_guard l(mu_);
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
    std::thread t([this, fn = std::move(fn), done] {
      fn(stop_);
      done->store(true);
    });
    tasks_.push_back(Task{std::move(t), std::move(done)});
  }
  for (auto& t : finished) t.thread.join();
  return true;
}

void TaskGroup::Stop() {
  std::vector<Task> all;
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    all.swap(tasks_);
  }
  stop_.RequestStop();
  for (auto& t : all)
    if (t.thread.joinable()) t.thread.join();
}

size_t TaskGroup::Running() const {
  std::lock_guard l(mu_);
  size_t n = 0;
  for (const auto& t : tasks_)
    if (!t.done->load()) ++n;
  return n;
}

}  // namespace qv
