// Group commit on a command queue: callers that wait for the same queue are
// carried out together, by one run of a batch command (`nft -f -`,
// `tc -batch -`) for all of them, instead of one command after another.
//
// Each caller hands in its own member (what it wants done and where its
// result goes) and blocks until its member is done, or refused untouched.
// So N callers that arrive while the queue is busy cost one run, and a
// caller alone costs what it did before.
//
// The protocol (a line of waiters with a leader at its front):
//  - Each caller puts its own waiter at the back of the line and sleeps on
//    its own condition until it is done or stands at the front.
//  - Only the waiter at the front leads. It takes the queue's turn in the
//    group's lane (waiting at most until its deadline; a turn it gets only
//    past its deadline it lets go, as if not got), then, under the
//    mutex, takes the run of waiters from the front (itself first, at most
//    max_group, in arrival order) as its group, marks them taken and calls
//    the run function with the mutex released and the turn held. While the
//    group runs it stands at the front of the line, so nobody else leads.
//  - After the run the leader, under the mutex, pops exactly that run from
//    the front, marks each done with its member carried out, wakes each and
//    wakes the new front, which leads the next group.
//  - A deadline cancels only what has not been taken into a group: a waiter
//    behind the front whose time runs out erases itself (it is neither at
//    the front nor in a group, so no leader is looking at it) and returns
//    false. A leader whose time runs out before it has the turn gives up:
//    it pops only itself from the front and wakes the new front. A waiter
//    taken into a group waits for that group's result, whatever its
//    deadline: what has begun is answered as it ended, never as refused.
//  - Nothing else removes an entry. The taken waiters are always the first
//    running_ entries of the line, and only their leader pops them.
// These invariants are checked under the mutex; a breach ends the program
// (it would otherwise answer a caller for work that was never done).
//
// So Submit's answer is exact: true, the run function was called with the
// member (its result is in the member); false, nothing of it was done.
//
// The run function must fill every member's result (it runs on the leader's
// thread, with the other callers blocked, so it may read and write their
// members freely) and must not submit to the same group. A caller on the
// thread that already holds the queue's turn must not submit (the leader
// would wait for that turn, and the caller for the leader): owners run such
// a caller's work alone, at once (ExecQueue::HeldHere).
//
// Thread-safe; every wait here ends when the group before it ends, or at
// the caller's deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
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
    Waiter w(&m);
    std::unique_lock l(mu_);
    waiting_.push_back(&w);
    while (!w.done && waiting_.front() != &w) {
      if (w.taken || !deadline) {
        w.cv.wait(l);
      } else if (w.cv.wait_until(l, *deadline) == std::cv_status::timeout && !w.taken && !w.done &&
                 waiting_.front() != &w) {
        // Behind the front and in no group: out of the line, untouched.
        Check(FindFrom(running_, &w), "a cancelled waiter is in a group");
        std::erase(waiting_, &w);
        return false;
      }
    }
    if (w.done) return true;  // carried out in another caller's group

    // At the front: this caller leads.
    Check(!w.taken && running_ == 0, "the front leads only between groups");
    l.unlock();
    std::optional<ExecQueue::Turn> turn;
    if (deadline) {
      turn.emplace(queue_, lane_, *deadline);
      // Woken for the turn only past the deadline: as late as not at all.
      if (turn->held() && std::chrono::steady_clock::now() > *deadline) turn.reset();
    } else {
      turn.emplace(queue_, lane_);
    }
    l.lock();
    Check(waiting_.front() == &w, "the leader left the front");
    if (!turn || !turn->held()) {
      // Gave up before the turn: only itself goes, and the next one leads.
      waiting_.pop_front();
      WakeFront();
      return false;
    }
    std::vector<Waiter*> group;
    for (Waiter* x : waiting_) {
      if (group.size() == max_group_) break;
      x->taken = true;
      group.push_back(x);
    }
    running_ = group.size();
    ++groups_run_;
    l.unlock();
    std::vector<Member*> members;
    members.reserve(group.size());
    for (Waiter* x : group) members.push_back(x->member);
    run_(members);
    turn.reset();
    l.lock();
    for (Waiter* x : group) {
      Check(!waiting_.empty() && waiting_.front() == x, "the line's front is not the group that ran");
      waiting_.pop_front();
      x->done = true;
      if (x != &w) x->cv.notify_one();
    }
    running_ = 0;
    WakeFront();
    return true;
  }

  // Callers waiting behind a leader, not yet taken into a group (the
  // leader waiting for the queue's turn counts among the queue's waiting).
  size_t Waiting() {
    std::lock_guard l(mu_);
    if (waiting_.empty()) return 0;
    return waiting_.size() - (running_ > 0 ? running_ : 1);
  }
  // Every caller in the line: leader, group and waiters.
  size_t InLine() {
    std::lock_guard l(mu_);
    return waiting_.size();
  }
  // Groups carried out so far.
  size_t GroupsRun() {
    std::lock_guard l(mu_);
    return groups_run_;
  }

 private:
  struct Waiter {
    explicit Waiter(Member* m) : member(m) {}
    Member* member;
    std::condition_variable cv;
    bool taken = false;  // in the group being carried out
    bool done = false;   // carried out
  };

  static void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "command group: broken invariant: %s\n", what);
    std::abort();
  }
  // True when x is not among the first n entries (the running group).
  bool FindFrom(size_t n, const Waiter* x) const {
    for (size_t i = 0; i < n && i < waiting_.size(); ++i) {
      if (waiting_[i] == x) return false;
    }
    return true;
  }
  void WakeFront() {
    if (!waiting_.empty()) waiting_.front()->cv.notify_one();
  }

  ExecQueue& queue_;
  const ExecQueue::Lane lane_;
  const RunGroup run_;
  const size_t max_group_;
  std::mutex mu_;
  std::deque<Waiter*> waiting_;  // oldest first; the front one leads
  size_t groups_run_ = 0;
  size_t running_ = 0;  // members of the group being carried out: the first of waiting_
};

}  // namespace qv
