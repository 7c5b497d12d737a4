// The test main's watchdog: a program that passes its whole limit is ended
// by the watchdog itself, with its clean-ups run, before ctest's SIGKILL
// would leave its namespaces and servers behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/exec.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv::test {
namespace {

QV_TEST_TIME_LIMIT(TestWatchdog, AProgramPastItsWholeLimitCleansUpAndAborts, 20);
QV_TEST_TIME_LIMIT(DISABLED_TestWatchdogProbe, HoldsAFolderAndHangs, 60);

// Run only by the test below, in a child copy of this program: makes a
// folder registered for clean-up, says where, and hangs inside its own limit.
TEST(DISABLED_TestWatchdogProbe, HoldsAFolderAndHangs) {
  TempDir held;
  const char* report = std::getenv("QV_WATCHDOG_PROBE_REPORT");
  ASSERT_NE(report, nullptr);
  std::ofstream(report) << held.str();
  std::this_thread::sleep_for(std::chrono::seconds(50));
}

TEST(TestWatchdog, AProgramPastItsWholeLimitCleansUpAndAborts) {
  TempDir dir;
  const std::string report = (dir / "held").string();
  ProcessRunner runner(Scaled(std::chrono::seconds(15)));
  const auto r =
      runner.Run("env", {"QV_TEST_PROGRAM_SECONDS=1", "QV_WATCHDOG_PROBE_REPORT=" + report,
                         std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                         "--gtest_filter=DISABLED_TestWatchdogProbe.HoldsAFolderAndHangs"});
  ASSERT_FALSE(r.ok());
  // Aborted by the watchdog (SIGABRT), not by the runner's time limit.
  EXPECT_NE(r.status().message().find("whole limit"), std::string::npos) << r.status().message();
  EXPECT_EQ(r.status().message().find("killed"), std::string::npos) << r.status().message();
  const std::string held = ReadFile(report);
  ASSERT_FALSE(held.empty());
  EXPECT_FALSE(std::filesystem::exists(held)) << held << " was left behind";
}

}  // namespace
}  // namespace qv::test
