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
// A caller may bound its wait with a deadline: when it has not been taken
// into a group by then, it leaves the line and its member is not carried
// out at all (Submit returns false). A leader that gets the turn only past
// a member's deadline (its own included) leaves that member out the same
// way, so a member is either carried out or untouched, never late.
//
// Thread-safe; every wait here ends when the group before it ends, or at
// the caller's deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/exec.hpp"
#include "core/status.hpp"

namespace qv {

// A group's batch command ended by the queue's time limit (it hung): its
// members are answered with that failure, not tried one by one, which could
// hang as long again for each.
inline bool KilledAtLimit(const Status& s) { return s.message().find(": signal: killed") != std::string::npos; }

template <class Member>
class CommandGroup {
 public:
  using RunGroup = std::function<void(const std::vector<Member*>&)>;

  CommandGroup(ExecQueue& queue, ExecQueue::Lane lane, RunGroup run, size_t max_group = 256)
      : queue_(queue), lane_(lane), run_(std::move(run)), max_group_(max_group < 1 ? 1 : max_group) {}
  CommandGroup(const CommandGroup&) = delete;
  CommandGroup& operator=(const CommandGroup&) = delete;

  using Deadline = std::chrono::steady_clock::time_point;

  // Blocks until m has been carried out, by this thread or another caller's:
  // true. False when the deadline passed before m was taken into a group:
  // then nothing of m was done.
  bool Submit(Member& m, std::optional<Deadline> deadline = std::nullopt) {
    Waiter w{&m, deadline};
    std::unique_lock l(mu_);
    waiting_.push_back(&w);
    auto ready = [&] { return w.done || waiting_.front() == &w; };
    if (deadline) {
      if (!cv_.wait_until(l, *deadline, ready) && !w.taken) {
        // Past the deadline and not taken: out of the line, untouched. The
        // group being carried out stands at the front, so w is behind it.
        std::erase(waiting_, &w);
        l.unlock();
        cv_.notify_all();  // the next in line may lead now
        return false;
      }
    }
    cv_.wait(l, ready);  // at once, unless taken into a group that runs
    if (w.done) return !w.expired;
    // The leader: the turn first, then whoever is waiting by now.
    l.unlock();
    std::vector<Waiter*> group;
    {
      ExecQueue::Turn turn(queue_, lane_);
      l.lock();
      const auto now = std::chrono::steady_clock::now();
      std::deque<Waiter*> rest;
      for (Waiter* x : waiting_) {
        if (group.size() < max_group_ && x->deadline && *x->deadline <= now) {
          x->expired = x->done = true;  // its deadline passed while the turn was awaited
        } else if (group.size() < max_group_) {
          x->taken = true;
          group.push_back(x);
        } else {
          rest.push_back(x);
        }
      }
      // The group first, then the ones left for the next group.
      waiting_.assign(group.begin(), group.end());
      waiting_.insert(waiting_.end(), rest.begin(), rest.end());
      if (!group.empty()) ++groups_run_;
      running_ = group.size();
      l.unlock();
      cv_.notify_all();  // the expired ones return
      std::vector<Member*> members;
      members.reserve(group.size());
      for (Waiter* x : group) members.push_back(x->member);
      if (!members.empty()) run_(members);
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
    return !w.expired;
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
    std::optional<Deadline> deadline;
    bool taken = false;  // in the group being carried out
    bool done = false;
    bool expired = false;  // left out: its deadline passed before it was taken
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
