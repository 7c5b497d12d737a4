// Time limits of the tests and the clean-ups that survive an overrun.
//
// Every test runs under the watchdog of the shared test main (test_main.cpp):
// a test still running after its limit prints its name and the limit, runs
// the clean-ups registered with CleanupOnAbort (programs, namespaces, test
// beds) and aborts the program. A test's limit is kDefaultTestLimit, or what
// its suite declared with QV_SUITE_TIME_LIMIT, or what the test itself
// declared with QV_TEST_TIME_LIMIT, times TimeScale().
//
// TimeScale() stretches every limit and every bounded wait of the support
// code for slower builds and busy machines: the environment variable
// QV_TEST_TIME_SCALE when set (a positive number), else the build's default
// (1; more for the sanitizer builds).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qv::test {

inline constexpr std::chrono::seconds kDefaultTestLimit{5};

double TimeScale();

// d stretched by TimeScale().
template <class Rep, class Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count() * TimeScale();
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

// Registers a suite's own limit (before scaling); returns true. Use the macro.
bool SetSuiteTimeLimit(std::string_view suite, std::chrono::seconds limit);
// The unscaled limit of a suite ("Prefix/Suite" of a parameterised suite
// finds "Suite").
std::chrono::seconds SuiteTimeLimit(std::string_view suite);
// One test's own limit (before scaling); returns true. Use the macro.
bool SetTestTimeLimit(std::string_view suite, std::string_view test, std::chrono::seconds limit);
// The unscaled limit of one test: its own, else its suite's ("Name/1" of a
// parameterised test finds "Name").
std::chrono::seconds TestTimeLimit(std::string_view suite, std::string_view test);

// Runs fn if the watchdog aborts the program while this object lives.
// fn runs on the watchdog's thread while the test is stuck somewhere else:
// it must only kill processes and remove what the test made.
class CleanupOnAbort {
 public:
  explicit CleanupOnAbort(std::function<void()> fn);
  ~CleanupOnAbort();
  CleanupOnAbort(const CleanupOnAbort&) = delete;
  CleanupOnAbort& operator=(const CleanupOnAbort&) = delete;

 private:
  uint64_t id_;
};

// Runs every registered clean-up once (the watchdog's last step).
void RunCleanupsOnAbort();

}  // namespace qv::test

// At namespace scope in a test file: QV_SUITE_TIME_LIMIT(FirewallNetns, 30);
#define QV_SUITE_TIME_LIMIT(suite, secs)                           \
  [[maybe_unused]] static const bool qv_suite_time_limit_##suite = \
      ::qv::test::SetSuiteTimeLimit(#suite, std::chrono::seconds(secs))

// For one test whose work takes longer than its suite's others, at
// namespace scope: QV_TEST_TIME_LIMIT(ThemeTest, UploadsAtAndOverTheirLimits, 20);
#define QV_TEST_TIME_LIMIT(suite, name, secs)                              \
  [[maybe_unused]] static const bool qv_test_time_limit_##suite##_##name = \
      ::qv::test::SetTestTimeLimit(#suite, #name, std::chrono::seconds(secs))
