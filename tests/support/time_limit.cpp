// Suite limits, the time scale and the clean-up registry (time_limit.hpp).
#include "support/time_limit.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#ifndef QV_TEST_TIME_SCALE_DEFAULT
// Builds that do not define their own default use a scale of 1.
#define QV_TEST_TIME_SCALE_DEFAULT 1
#endif

namespace qv::test {

namespace {

// limits is keyed by "Suite" or "Suite.Test"; std::less<> lets find take a string_view. Cleanup
// ids only grow, so map order is registration order.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::chrono::seconds, std::less<>> limits;
  std::map<uint64_t, std::function<void()>> cleanups;
  uint64_t next = 1;
};

// Leaked on purpose, so the watchdog thread can still use it while static objects are destroyed at
// exit.
Registry& Reg() {
  static Registry* r = new Registry;  // never destroyed: the watchdog may use it at exit
  return *r;
}

}  // namespace

// Computed once. The variable counts when strtod reads any number greater than 0: "2x" gives 2,
// while "abc", "0" or "-1" fall back to the build default.
double TimeScale() {
  static const double scale = [] {
    if (const char* env = std::getenv("QV_TEST_TIME_SCALE")) {
      char* end = nullptr;
      double v = std::strtod(env, &end);
      if (end != env && v > 0) return v;
    }
    return static_cast<double>(QV_TEST_TIME_SCALE_DEFAULT);
  }();
  return scale;
}

// Returns true only so the macros can initialise a static bool at namespace scope; a second call
// for the same name overwrites.
bool SetSuiteTimeLimit(std::string_view suite, std::chrono::seconds limit) {
  std::lock_guard l(Reg().mu);
  Reg().limits[std::string(suite)] = limit;
  return true;
}

std::chrono::seconds SuiteTimeLimit(std::string_view suite) {
  if (size_t slash = suite.rfind('/'); slash != std::string_view::npos) suite.remove_prefix(slash + 1);
  std::lock_guard l(Reg().mu);
  auto it = Reg().limits.find(suite);
  return it == Reg().limits.end() ? kDefaultTestLimit : it->second;
}

bool SetTestTimeLimit(std::string_view suite, std::string_view test, std::chrono::seconds limit) {
  return SetSuiteTimeLimit(std::string(suite) + "." + std::string(test), limit);
}

// Both parameter parts are stripped: suite "P/Suite" and test "Name/1" look up "Suite.Name", then
// fall back to the suite's limit and then to kDefaultTestLimit.
std::chrono::seconds TestTimeLimit(std::string_view suite, std::string_view test) {
  if (size_t slash = suite.rfind('/'); slash != std::string_view::npos) suite.remove_prefix(slash + 1);
  if (size_t slash = test.find('/'); slash != std::string_view::npos) test = test.substr(0, slash);
  {
    std::lock_guard l(Reg().mu);
    auto it = Reg().limits.find(std::string(suite) + "." + std::string(test));
    if (it != Reg().limits.end()) return it->second;
  }
  return SuiteTimeLimit(suite);
}

// The id is taken under the lock, so clean-ups registered from several threads never share one.
CleanupOnAbort::CleanupOnAbort(std::function<void()> fn) {
  std::lock_guard l(Reg().mu);
  id_ = Reg().next++;
  Reg().cleanups.emplace(id_, std::move(fn));
}

CleanupOnAbort::~CleanupOnAbort() {
  std::lock_guard l(Reg().mu);
  Reg().cleanups.erase(id_);
}

// The swap empties the registry under the lock, so each clean-up runs once. They run after the
// lock is released, so a clean-up that destroys a CleanupOnAbort, which takes the lock, does not
// deadlock.
void RunCleanupsOnAbort() {
  std::map<uint64_t, std::function<void()>> all;
  {
    std::lock_guard l(Reg().mu);
    all.swap(Reg().cleanups);
  }
  // Newest first, the order destructors would have run them.
  for (auto it = all.rbegin(); it != all.rend(); ++it) it->second();
}

}  // namespace qv::test
