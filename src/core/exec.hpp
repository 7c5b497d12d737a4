// External commands: the only way the program starts another program.
//
// Commands are argument vectors handed to execvp: no shell ever sees them, so
// no value can change what runs. Both pipes are drained while the child runs
// (a chatty child never blocks on a full pipe), and a time limit kills the
// child's whole process group.
//
// Error text (success returns standard output untouched):
//   "<name> [<arg> <arg> ...]: <cause> (stderr: <standard error>)"
// where the cause is "exit status N", "signal: killed" or the start error.
//
// CommandRunner is the seam tests use: services take a CommandRunner& and the
// tests hand them a recording fake (tests/support/fake_runner.hpp).
//
// ChildProcess is the other way to start a program: a long-lived child (a
// server the program runs beside itself) that is not waited for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/status.hpp"

namespace qv {

using Args = std::vector<std::string>;

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs name with args; `input` is written to the child's standard input
  // (closed at once when empty). Returns standard output or the error above.
  virtual Result<std::string> Run(const std::string& name, const Args& args, const std::string& input = {}) = 0;
};

// Starts real processes. timeout zero means no limit.
class ProcessRunner final : public CommandRunner {
 public:
  explicit ProcessRunner(std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) : timeout_(timeout) {}
  Result<std::string> Run(const std::string& name, const Args& args, const std::string& input = {}) override;

 private:
  std::chrono::milliseconds timeout_;
};

// The shared runner with the 30 s limit that RunCmd uses.
CommandRunner& DefaultRunner();
// The runner of the command queues (the firewall's, the shaping's, the
// PPPoE service's, the port priority's): the same 30 s limit, so that one
// nft or tc that hangs is ended and the queue goes on with the next command.
CommandRunner& QueueRunner();
// The shared runner without a time limit (the updater's restart, the
// network setup script).
CommandRunner& UnlimitedRunner();

// One-off command with the 30 s limit.
Result<std::string> RunCmd(const std::string& name, const Args& args);

// Runs its owner's commands strictly one after another (the turn is held
// until the command has ended, on every path). The runner's time limit is the
// queue's: with QueueRunner() a command still running after 30 s is killed
// (its error says "signal: killed") and the next caller's command runs.
//
// Two lanes share the one turn: when a command ends, the next to run is the
// oldest waiting urgent one, else the oldest waiting normal one; within a
// lane commands run in the order their callers arrived. A running command is
// never interrupted. A Turn holds the queue across several commands of one
// thread (a listing and the deletions it leads to), so that nothing else
// runs between them. The urgent lane is for cutting access (an ended
// session's firewall entries), which must not wait behind listings; it must
// only carry commands whose place against the normal lane's does not matter
// (callers that need an add to go before its remove keep them apart by their
// own locking, as the session table does).
class ExecQueue {
 public:
  enum class Lane { kNormal, kUrgent };

  explicit ExecQueue(CommandRunner& runner = QueueRunner()) : runner_(&runner) {}
  ExecQueue(const ExecQueue&) = delete;
  ExecQueue& operator=(const ExecQueue&) = delete;

  // Logs debug "exec" {cmd, args}.
  Result<std::string> Run(const std::string& name, const Args& args, Lane lane = Lane::kNormal);
  // Same, feeding `input` on standard input (nft -f -, tc -batch -).
  Result<std::string> RunInput(const std::string& name, const Args& args, const std::string& input,
                               Lane lane = Lane::kNormal);
  // Run; on failure logs warn "exec failed (ignored)" {cmd, args, error} and returns "".
  std::string RunIgnoreError(const std::string& name, const Args& args, Lane lane = Lane::kNormal);

  // Callers waiting for their turn, both lanes (tests wait on it).
  size_t Waiting();
  // True on the thread that holds the turn (a caller that must not wait for
  // another thread's use of the queue, since that thread would wait for it).
  bool HeldHere();

  // The queue's turn, taken in lane order, held until destroyed: the
  // commands this thread runs through the queue meanwhile run at once,
  // within it. Taken again on the thread that holds it, it is the same turn.
  class Turn {
   public:
    Turn(ExecQueue& q, Lane lane);
    // The same, waiting at most until deadline: held() says whether the turn
    // was taken; when not, the caller left its place in the lane and holds
    // nothing.
    Turn(ExecQueue& q, Lane lane, std::chrono::steady_clock::time_point deadline);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    bool held() const { return held_; }

   private:
    ExecQueue& q_;
    bool nested_ = false;
    bool held_ = true;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;                // a turn is held
  std::thread::id holder_;           // by this thread, while busy_
  std::deque<uint64_t> waiting_[2];  // tickets per lane, oldest first
  uint64_t next_ticket_ = 0;
  CommandRunner* runner_;
};

// pidfd_open(2) and pidfd_send_signal(2) called through syscall(2): the C
// library's wrappers are missing from some targets (Debian's armhf and
// arm64 cross libraries, musl), the system calls are in every kernel since
// 5.3. Both return -1 with errno set on failure, like the calls.
int OpenPidfd(pid_t pid);
int SignalPidfd(int pidfd, int sig);

// Signals the process group of a child started here (its group id is its
// pid); while the child has no group of its own yet, the child alone. Returns
// -1 with errno set on failure, like kill(2).
int SignalGroupOrChild(pid_t pid, int sig);

// A long-lived child: started in a process group of its own (its group id is
// its pid), with the default signal dispositions, an empty signal mask,
// standard input, output and error on /dev/null and every other descriptor
// closed, and watched through a pidfd. It must stay in the foreground: a
// program that forks into the background and lets its first process exit
// looks ended to its watcher.
//
// The ended child is not reaped until Reap() or the destructor: as a zombie
// it keeps its pid, so neither Signal() nor SignalGroup() can ever reach a
// process that merely inherited the number. Every method is safe to call
// from any thread at any time; WaitExit may run on several threads at once.
class ChildProcess {
 public:
  // Error: "start <name>: <cause>" (program missing, spawn or pidfd failure).
  static Result<std::shared_ptr<ChildProcess>> Start(const std::string& name, const Args& args);
  // Ends the whole group with SIGKILL when the child has not been reaped,
  // then reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the child has ended; a negative limit waits without bound.
  // True when it has ended.
  bool WaitExit(std::chrono::milliseconds limit = std::chrono::milliseconds(-1)) const;
  bool Exited() const { return WaitExit(std::chrono::milliseconds(0)); }
  // How it ended: "exit status N", "signal: killed"; "" while it runs.
  std::string ExitText() const;
  // Signals the child itself, or its whole process group (the child and
  // every process it started that stayed in the group). Succeeds without
  // effect once the child has been reaped.
  Status Signal(int sig) const;
  Status SignalGroup(int sig) const;
  // Waits for the end and reaps; returns the wait status. Later calls
  // return the same status.
  int Reap();

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  const pid_t pid_;
  const int pidfd_;
  mutable std::mutex mu_;
  bool reaped_ = false;
  int wstatus_ = 0;
};

}  // namespace qv
