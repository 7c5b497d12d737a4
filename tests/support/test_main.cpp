// The main of every test program: GoogleTest with a watchdog per test.
//
// The watchdog thread is armed when a test starts and disarmed when it ends.
// A test that overruns its limit (time_limit.hpp) cannot be stopped from the
// outside, so the watchdog reports it, runs the registered clean-ups and
// aborts the whole program: a hang costs the limit, never the CI job.
//
// ctest ends a program that passes its own limit with SIGKILL, which leaves
// no chance to clean up, so the program also has a whole limit of its own
// (QV_TEST_PROGRAM_SECONDS, set by tests/CMakeLists.txt a little below
// ctest's): past it the watchdog does the same as for a test's overrun.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/time_limit.hpp"

namespace qv::test {
namespace {

class Watchdog final : public ::testing::EmptyTestEventListener {
 public:
  explicit Watchdog(std::optional<std::chrono::steady_clock::time_point> program_deadline)
      : program_deadline_(program_deadline), thread_([this] { Watch(); }) {}
  ~Watchdog() override {
    {
      std::lock_guard l(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void OnTestStart(const ::testing::TestInfo& info) override {
    const auto limit = Scaled(TestTimeLimit(info.test_suite_name(), info.name()));
    std::lock_guard l(mu_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    limit_ = limit;
    deadline_ = std::chrono::steady_clock::now() + limit;
    cv_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard l(mu_);
    deadline_.reset();
    cv_.notify_all();
  }

 private:
  void Watch() {
    std::unique_lock l(mu_);
    for (;;) {
      if (quit_) return;
      if (program_deadline_ && std::chrono::steady_clock::now() >= *program_deadline_) ProgramOverrun();
      if (!deadline_) {
        if (program_deadline_) {
          cv_.wait_until(l, *program_deadline_);
        } else {
          cv_.wait(l);
        }
        continue;
      }
      auto deadline = *deadline_;
      if (program_deadline_ && *program_deadline_ < deadline) deadline = *program_deadline_;
      if (cv_.wait_until(l, deadline) != std::cv_status::timeout) continue;
      if (!deadline_ || *deadline_ > deadline) continue;  // that test ended in time, or the program's turn
      Overrun();
    }
  }
  [[noreturn]] void Overrun() {
    Abort("\n[  TIMEOUT ] " + name_ + " still running after its limit of " + std::to_string(limit_.count()) +
          " ms; aborting the test program\n");
  }
  [[noreturn]] void ProgramOverrun() {
    Abort("\n[  TIMEOUT ] the test program still running after its whole limit" +
          (deadline_ ? " in " + name_ : std::string()) + "; aborting it before ctest kills it\n");
  }
  [[noreturn]] void Abort(const std::string& text) {
    // One write, not through the test's possibly stuck streams.
    (void)!write(STDERR_FILENO, text.data(), text.size());
    RunCleanupsOnAbort();
    std::abort();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::string name_;
  std::chrono::milliseconds limit_{0};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  const std::optional<std::chrono::steady_clock::time_point> program_deadline_;
  std::thread thread_;  // last: starts once the rest is built
};

// The program's whole limit from QV_TEST_PROGRAM_SECONDS, when set.
std::optional<std::chrono::steady_clock::time_point> ProgramDeadline() {
  const char* text = std::getenv("QV_TEST_PROGRAM_SECONDS");
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const double secs = std::strtod(text, &end);
  if (*end != '\0' || !(secs > 0)) return std::nullopt;
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs));
}

}  // namespace
}  // namespace qv::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Owned by GoogleTest's listener list from here on.
  ::testing::UnitTest::GetInstance()->listeners().Append(new qv::test::Watchdog(qv::test::ProgramDeadline()));
  return RUN_ALL_TESTS();
}
