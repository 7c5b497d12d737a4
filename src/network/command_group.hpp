// Group commit on a command queue: callers that wait for the same queue are
// carried out together, by one run of a batch command (`nft -f -`,
// `tc -batch -`) for all of them, instead of one command after another.
//
// Each caller hands in its own member (what it wants done and where its
// result goes) and blocks until its member is done. The oldest waiting
// caller is the group's leader: it takes the queue's turn in the group's
// lane, and once it has the turn it takes every member waiting by then (at
// most max_group, in arrival order), itself first, and calls the owner's
// run function with the turn held; the others sleep meanwhile. Members that
// arrive while a group runs form the next group, whose leader waits for the
// turn as a lone caller would. So N callers that arrive while the queue is
// busy cost one run, and a caller alone costs what it did before.
//
// The run function must fill every member's result (it runs on the leader's
// thread, with the other callers blocked, so it may read and write their
// members freely) and must not submit to the same group. A caller on the
// thread that already holds the queue's turn must not submit (the leader
// would wait for that turn, and the caller for the leader): owners run such
// a caller's work alone, at once (ExecQueue::HeldHere).
//
// Thread-safe; every wait here ends when the group before it ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "core/exec.hpp"

namespace qv {

template <class Member>
class CommandGroup {
 public:
  using RunGroup = std::function<void(const std::vector<Member*>&)>;

  CommandGroup(ExecQueue& queue, ExecQueue::Lane lane, RunGroup run, size_t max_group = 256)
      : queue_(queue), lane_(lane), run_(std::move(run)), max_group_(max_group < 1 ? 1 : max_group) {}
  CommandGroup(const CommandGroup&) = delete;
  CommandGroup& operator=(const CommandGroup&) = delete;

  // Blocks until m has been carried out, by this thread or another caller's.
  void Submit(Member& m) {
    Waiter w{&m};
    std::unique_lock l(mu_);
    waiting_.push_back(&w);
    cv_.wait(l, [&] { return w.done || waiting_.front() == &w; });
    if (w.done) return;
    // The leader: the turn first, then whoever is waiting by now.
    l.unlock();
    std::vector<Waiter*> group;
    {
      ExecQueue::Turn turn(queue_, lane_);
      l.lock();
      for (Waiter* x : waiting_) {
        group.push_back(x);
        if (group.size() == max_group_) break;
      }
      ++groups_run_;
      running_ = group.size();
      l.unlock();
      std::vector<Member*> members;
      members.reserve(group.size());
      for (Waiter* x : group) members.push_back(x->member);
      run_(members);
    }
    l.lock();
    // The group stands at the head of the line: nobody else takes from it.
    for (size_t i = 0; i < group.size(); ++i) {
      waiting_.front()->done = true;
      waiting_.pop_front();
    }
    running_ = 0;
    l.unlock();
    cv_.notify_all();
  }

  // Callers waiting behind a leader, not yet taken into a group (the
  // leader waiting for the queue's turn counts among the queue's waiting).
  size_t Waiting() {
    std::lock_guard l(mu_);
    if (waiting_.empty()) return 0;
    return waiting_.size() - (running_ > 0 ? running_ : 1);
  }
  // Groups carried out so far.
  size_t GroupsRun() {
    std::lock_guard l(mu_);
    return groups_run_;
  }

 private:
  struct Waiter {
    Member* member;
    bool done = false;
  };

  ExecQueue& queue_;
  const ExecQueue::Lane lane_;
  const RunGroup run_;
  const size_t max_group_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Waiter*> waiting_;  // oldest first; the front one leads
  size_t groups_run_ = 0;
  size_t running_ = 0;  // members of the group being carried out
};

}  // namespace qv
