// A CommandRunner that records every command line and answers from a script
// of replies, so tests can assert exact argument vectors and orders and make
// chosen commands fail.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/exec.hpp"
#include "support/gate.hpp"

namespace qv::test {

struct RecordedCmd {
  std::string name;
  Args args;
  std::string input;
  // "nft add element inet quelvano allowed_macs { aa:bb }" — for readable asserts.
  std::string Line() const;
};

class FakeRunner final : public CommandRunner {
 public:
  // Decides the reply for a command; return std::nullopt-like by leaving the
  // default (success with empty output) when no rule matches.
  using Rule = std::function<bool(const RecordedCmd&, Result<std::string>* reply)>;

  Result<std::string> Run(const std::string& name, const Args& args, const std::string& input = {}) override;

  // Every command whose Line() contains `needle` answers `output`.
  void ReplyWhenContains(std::string needle, std::string output);
  // Every command whose Line() contains `needle` fails with `stderr_text`.
  void FailWhenContains(std::string needle, std::string stderr_text = "Error");
  // Refuses every line containing `needle` the way the tools do: a single
  // command fails with `stderr_text`; in a `tc`/`ip` batch fed on standard
  // input each refused line is reported as "Command failed -:<line>" (with
  // -force every one and the batch goes on, without it the first and the
  // batch stops there). Needles are matched against "<tool> <line>", so
  // "tc qdisc add dev br-lan parent 1:99 cake" finds both forms.
  void RefuseLines(std::string needle, std::string stderr_text = "Error");
  void AddRule(Rule r);

  std::vector<RecordedCmd> Commands() const;
  std::vector<std::string> Lines() const;
  // Lines(), each batch fed on standard input (nft -f -, tc -batch -)
  // written out as one "<tool> <line>" per line of its input: what a
  // caller's commands do, whether they ran one by one or in one batch.
  std::vector<std::string> StepLines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<RecordedCmd> cmds_;
  std::vector<Rule> rules_;                                   // later rules win
  std::vector<std::pair<std::string, std::string>> refused_;  // RefuseLines: needle, stderr
};

// A FakeRunner whose first command containing `needle` waits at the gate,
// so a test can keep a manager's queue busy while callers pile up behind it.
// Every command is recorded by `fake` when it starts.
class HeldRunner final : public CommandRunner {
 public:
  HeldRunner(Gate& gate, std::string needle) : gate_(gate), needle_(std::move(needle)) {}
  Result<std::string> Run(const std::string& name, const Args& args, const std::string& input = {}) override {
    auto r = fake.Run(name, args, input);
    if (RecordedCmd{name, args, input}.Line().find(needle_) != std::string::npos && !held_.exchange(true)) {
      gate_.Wait();
    }
    return r;
  }
  FakeRunner fake;

 private:
  Gate& gate_;
  std::string needle_;
  std::atomic<bool> held_{false};
};

// Runs every command with a real runner, for the namespace tests: Hold()
// makes the next command containing `needle` wait at the gate before it
// runs (so callers pile up behind it), and `rewrite`, when set, may change
// a command's arguments and standard input first (to make the kernel refuse
// one chosen line for real). Counts the runs of each program.
class SteeredRunner final : public CommandRunner {
 public:
  using Rewrite = std::function<void(const std::string& name, Args& args, std::string& input)>;
  explicit SteeredRunner(CommandRunner& real, Rewrite rewrite = nullptr) : real_(real), rewrite_(std::move(rewrite)) {}
  void Hold(Gate& gate, std::string needle) {
    std::lock_guard l(mu_);
    gate_ = &gate;
    needle_ = std::move(needle);
  }
  Result<std::string> Run(const std::string& name, const Args& args, const std::string& input = {}) override {
    Args a = args;
    std::string in = input;
    if (rewrite_) rewrite_(name, a, in);
    Gate* wait = nullptr;
    {
      std::lock_guard l(mu_);
      lines_.push_back(RecordedCmd{name, args, input});
      if (gate_ != nullptr && lines_.back().Line().find(needle_) != std::string::npos) std::swap(wait, gate_);
    }
    if (wait != nullptr) wait->Wait();
    return real_.Run(name, a, in);
  }
  std::vector<RecordedCmd> Commands() const {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  CommandRunner& real_;
  Rewrite rewrite_;
  mutable std::mutex mu_;
  Gate* gate_ = nullptr;
  std::string needle_;
  std::vector<RecordedCmd> lines_;
};

}  // namespace qv::test
