// Background task groups: a stop that joins, a stop with a bound that lets
// go of what did not end, and a wait that keeps the group open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/task_group.hpp"
#include "support/gate.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A task that ignores the stop is named and let go of within the bound;
// the group takes nothing more, and the task still ends on its own.
TEST(TaskGroup, ABoundedStopNamesTheTasksThatDidNotEndInTime) {
  auto release = std::make_shared<test::Gate>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  TaskGroup group;
  ASSERT_TRUE(group.Start([](const StopToken& stop) { stop.Wait(); }, "obedient"));
  ASSERT_TRUE(group.Start(
      [release, ended](const StopToken&) {
        release->Wait();
        ended->store(true);
      },
      "deaf"));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(group.Stop(50ms), std::vector<std::string>{"deaf"});
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(group.Start([](const StopToken&) {}, "late"));
  release->Open();
  EXPECT_TRUE(test::WaitUntil([&] { return ended->load(); }));
}

TEST(TaskGroup, AStopWithinTheBoundJoinsEveryTask) {
  TaskGroup group;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.Start([&](const StopToken& stop) {
      stop.Wait();
      ++ended;
    }));
  }
  EXPECT_TRUE(group.Stop(5s).empty());
  EXPECT_EQ(ended.load(), 3);
}

// Wait joins what was started and keeps the group open; with a bound it
// returns in time while a task still runs, which Stop then ends.
TEST(TaskGroup, WaitJoinsWhatRanAndKeepsTheGroupOpen) {
  TaskGroup group;
  std::atomic<int> runs{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(group.Start([&](const StopToken&) { ++runs; }));
  group.Wait();
  EXPECT_EQ(runs.load(), 3);
  ASSERT_TRUE(group.Start([&](const StopToken& stop) {
    stop.Wait();
    ++runs;
  }));
  EXPECT_FALSE(group.Wait(20ms));
  group.Stop();
  EXPECT_EQ(runs.load(), 4);
}

}  // namespace
}  // namespace qv
