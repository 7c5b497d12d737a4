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
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/status.hpp"

namespace qv {

using Args = std::vector<std::string>;

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs name with args; `input` is written to the child's standard input
  // (closed at once when empty). Returns standard output or the error above.
  virtual Result<std::string> Run(const std::string& name, const Args& args,
                                  const std::string& input = {}) = 0;
};

// Starts real processes. timeout zero means no limit.
class ProcessRunner final : public CommandRunner {
 public:
  explicit ProcessRunner(std::chrono::milliseconds timeout = std::chrono::milliseconds(0))
      : timeout_(timeout) {}
  Result<std::string> Run(const std::string& name, const Args& args,
                          const std::string& input = {}) override;

 private:
  std::chrono::milliseconds timeout_;
};

// The shared runner with the 30 s limit that RunCmd uses.
CommandRunner& DefaultRunner();
// The shared runner without a time limit that ExecQueue uses by default.
CommandRunner& UnlimitedRunner();

// One-off command with the 30 s limit.
Result<std::string> RunCmd(const std::string& name, const Args& args);

// Runs its owner's commands strictly one after another (the lock is held until
// the command has ended, on every path). No time limit: a command that never
// ends blocks every later command of the same queue.
class ExecQueue {
 public:
  explicit ExecQueue(CommandRunner& runner = UnlimitedRunner()) : runner_(&runner) {}
  ExecQueue(const ExecQueue&) = delete;
  ExecQueue& operator=(const ExecQueue&) = delete;

  // Logs debug "exec" {cmd, args}.
  Result<std::string> Run(const std::string& name, const Args& args);
  // Same, feeding `input` on standard input (nft -f -, tc -batch -).
  Result<std::string> RunInput(const std::string& name, const Args& args, const std::string& input);
  // Run; on failure logs warn "exec failed (ignored)" {cmd, args, error} and returns "".
  std::string RunIgnoreError(const std::string& name, const Args& args);

 private:
  std::mutex mu_;
  CommandRunner* runner_;
};

}  // namespace qv
