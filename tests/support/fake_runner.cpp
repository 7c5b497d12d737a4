/*
 * Records each command a caller runs and picks its reply from rules tried newest first, falling
 * back to success with empty output. ReplyWhenContains, FailWhenContains and RefuseLines all add
 * rules through AddRule. RefuseLines shares one rule across all its needles through refused_,
 * which that rule rereads on every run. Commands, Lines and StepLines read the record back under
 * the same mutex. Clear empties only the record and keeps rules and refusals.
 */
#include "support/fake_runner.hpp"

#include <algorithm>

namespace qv::test {

std::string RecordedCmd::Line() const {
  std::string s = name;
  for (const auto& a : args) {
    s += ' ';
    s += a;
  }
  return s;
}

// Rules are copied under the lock and run after it is released, because the RefuseLines rule locks
// mu_ itself and would deadlock on the non-recursive mutex.
Result<std::string> FakeRunner::Run(const std::string& name, const Args& args, const std::string& input) {
  RecordedCmd c{name, args, input};
  std::vector<Rule> rules;
  {
    std::lock_guard l(mu_);
    cmds_.push_back(c);
    rules = rules_;
  }
  // Walking backwards lets a rule added later override an earlier one that matches the same line;
  // the first rule that returns true decides the reply.
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    Result<std::string> reply{std::string()};
    if ((*it)(c, &reply)) return reply;
  }
  return std::string();
}

void FakeRunner::ReplyWhenContains(std::string needle, std::string output) {
  AddRule([needle = std::move(needle), output = std::move(output)](const RecordedCmd& c, Result<std::string>* r) {
    if (c.Line().find(needle) == std::string::npos) return false;
    *r = output;
    return true;
  });
}

void FakeRunner::FailWhenContains(std::string needle, std::string stderr_text) {
  AddRule([needle = std::move(needle), err = std::move(stderr_text)](const RecordedCmd& c, Result<std::string>* r) {
    if (c.Line().find(needle) == std::string::npos) return false;
    std::string args;
    // Arguments are joined with single spaces, so name "tc" with args {"qdisc","del"} fails with
    // "tc [qdisc del]: exit status 1 (stderr: Error)".
    for (size_t i = 0; i < c.args.size(); ++i) args += (i ? " " : "") + c.args[i];
    *r = Status::Error(c.name + " [" + args + "]: exit status 1 (stderr: " + err + ")");
    return true;
  });
}

void FakeRunner::RefuseLines(std::string needle, std::string stderr_text) {
  bool first = false;
  {
    std::lock_guard l(mu_);
    first = refused_.empty();
    refused_.emplace_back(std::move(needle), std::move(stderr_text));
  }
  // Later needles only join refused_, which the rule added by the first call reads on every run.
  if (!first) return;
  // One rule for every needle, so a batch reports all its refused lines.
  AddRule([this](const RecordedCmd& c, Result<std::string>* r) {
    std::vector<std::pair<std::string, std::string>> refused;
    {
      std::lock_guard l(mu_);
      refused = refused_;
    }
    auto refusal = [&](const std::string& line) -> const std::string* {
      for (const auto& [word, err] : refused) {
        if (line.find(word) != std::string::npos) return &err;
      }
      return nullptr;
    };
    // Only a command with a literal -batch argument has its standard input checked line by line;
    // any other command is matched on Line(), which leaves out its input.
    const bool batch = std::find(c.args.begin(), c.args.end(), "-batch") != c.args.end();
    if (!batch) {
      const std::string* err = refusal(c.Line());
      if (err == nullptr) return false;
      *r = Status::Error(c.name + ": exit status 1 (stderr: " + *err + ")");
      return true;
    }
    const bool force = std::find(c.args.begin(), c.args.end(), "-force") != c.args.end();
    std::string out;
    size_t n = 0, start = 0;
    while (start < c.input.size()) {
      size_t end = c.input.find('\n', start);
      if (end == std::string::npos) end = c.input.size();
      ++n;
      if (const std::string* err = refusal(c.name + " " + c.input.substr(start, end - start))) {
        out += *err + "\nCommand failed -:" + std::to_string(n) + "\n";
        if (!force) break;
      }
      start = end + 1;
    }
    // A batch with no refused line falls through to older rules.
    if (out.empty()) return false;
    *r = Status::Error(c.name + " [-batch -]: exit status 1 (stderr: " + out + ")");
    return true;
  });
}

void FakeRunner::AddRule(Rule r) {
  std::lock_guard l(mu_);
  rules_.push_back(std::move(r));
}

std::vector<RecordedCmd> FakeRunner::Commands() const {
  std::lock_guard l(mu_);
  return cmds_;
}

std::vector<std::string> FakeRunner::Lines() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& c : cmds_) out.push_back(c.Line());
  return out;
}

std::vector<std::string> FakeRunner::StepLines() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& c : cmds_) {
    if (c.input.empty()) {
      out.push_back(c.Line());
      continue;
    }
    size_t at = 0;
    while (at < c.input.size()) {
      size_t end = c.input.find('\n', at);
      if (end == std::string::npos) end = c.input.size();
      // Empty lines are skipped and the command's arguments are dropped, so "tc -batch -" fed
      // "qdisc add x\n" yields "tc qdisc add x".
      if (end > at) out.push_back(c.name + " " + c.input.substr(at, end - at));
      at = end + 1;
    }
  }
  return out;
}

void FakeRunner::Clear() {
  std::lock_guard l(mu_);
  cmds_.clear();
}

}  // namespace qv::test
