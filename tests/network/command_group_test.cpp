// The command group's protocol driven with a held queue turn: who leads,
// what a deadline cancels, and that every answer matches what was run.
#include "network/command_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "support/gate.hpp"
#include "support/time_limit.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Job {
  int id = 0;
  int runs = 0;  // times the run function was handed this job
};

// Records every group the run function is handed.
class Recorder {
 public:
  void Run(const std::vector<Job*>& group) {
    std::vector<int> ids;
    for (Job* j : group) {
      ++j->runs;
      ids.push_back(j->id);
    }
    std::lock_guard l(mu_);
    groups_.push_back(ids);
  }
  std::vector<std::vector<int>> Groups() {
    std::lock_guard l(mu_);
    return groups_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<int>> groups_;
};

// How long a caller may wait: without a deadline, until a deadline that
// passes while the turn is held, or until one far beyond the test.
enum class Wait { kNone, kShort, kLong };

struct HeldTurnCase {
  const char* name;
  size_t max_group;
  std::vector<Wait> callers;  // in arrival order; the first leads
  std::vector<bool> carried_out;
  std::vector<std::vector<int>> groups;
};

class CommandGroupHeldTurn : public ::testing::TestWithParam<HeldTurnCase> {};

// The callers arrive one after another while another thread holds the
// queue's turn; those with a short deadline must be refused before the turn
// is let go, the others carried out in groups of the line's order.
TEST_P(CommandGroupHeldTurn, AnswersEachCallerByWhatWasRun) {
  const HeldTurnCase& c = GetParam();
  ExecQueue queue;
  Recorder rec;
  CommandGroup<Job> group(
      queue, ExecQueue::Lane::kNormal, [&](const std::vector<Job*>& g) { rec.Run(g); }, c.max_group);
  const size_t n = c.callers.size();
  std::vector<Job> jobs(n);
  std::vector<char> answer(n, 0);
  std::atomic<size_t> returned{0};
  std::vector<std::atomic<bool>> back(n);

  test::Gate gate;
  std::thread holder([&] {
    ExecQueue::Turn turn(queue, ExecQueue::Lane::kUrgent);
    gate.Wait();
  });
  bool setup = gate.WaitForWaiters(1);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < n; ++i) {
    jobs[i].id = static_cast<int>(i);
    std::optional<SteadyClock::time_point> deadline;
    if (c.callers[i] == Wait::kShort) deadline = SteadyClock::now() + test::Scaled(std::chrono::milliseconds(100));
    if (c.callers[i] == Wait::kLong) deadline = SteadyClock::now() + std::chrono::hours(1);
    ts.emplace_back([&, i, deadline] {
      answer[i] = group.Submit(jobs[i], deadline) ? 1 : 0;
      back[i] = true;
      ++returned;
    });
    // In the line, or already answered, before the next one arrives.
    setup = setup && test::WaitUntil([&] { return group.InLine() + returned.load() == i + 1; });
  }
  // Refused while the turn is still held: a deadline is not stretched by a
  // turn the caller never got.
  bool refused_in_time = test::WaitUntil([&] {
    for (size_t i = 0; i < n; ++i) {
      if (c.callers[i] == Wait::kShort && !back[i]) return false;
    }
    return true;
  });
  gate.Open();
  holder.join();
  for (auto& t : ts) t.join();

  ASSERT_TRUE(setup);
  EXPECT_TRUE(refused_in_time);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(answer[i] != 0, c.carried_out[i]) << "caller " << i;
    EXPECT_EQ(jobs[i].runs, answer[i] ? 1 : 0) << "caller " << i << ": its answer must say what was run";
  }
  EXPECT_EQ(rec.Groups(), c.groups);
  EXPECT_EQ(group.GroupsRun(), c.groups.size());
  EXPECT_EQ(group.InLine(), 0u);

  // The line is whole afterwards: a caller alone is carried out at once.
  Job after{99};
  EXPECT_TRUE(group.Submit(after, SteadyClock::now() + std::chrono::hours(1)));
  EXPECT_EQ(after.runs, 1);
}

constexpr Wait kN = Wait::kNone, kS = Wait::kShort, kL = Wait::kLong;

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandGroupHeldTurn,
    ::testing::Values(HeldTurnCase{"NoneExpired", 256, {kN, kL, kL}, {true, true, true}, {{0, 1, 2}}},
                      HeldTurnCase{"LeaderExpiredBeforeItsTurn", 256, {kS, kL, kL}, {false, true, true}, {{1, 2}}},
                      HeldTurnCase{"FirstMemberExpired", 256, {kN, kS, kL}, {true, false, true}, {{0, 2}}},
                      HeldTurnCase{"AllExpired", 256, {kS, kS, kS}, {false, false, false}, {}},
                      HeldTurnCase{"MoreWaitersThanAGroupHolds",
                                   2,
                                   {kN, kL, kL, kL, kL},
                                   {true, true, true, true, true},
                                   {{0, 1}, {2, 3}, {4}}},
                      HeldTurnCase{"ExpiredLeaderAndMemberInAFullLine",
                                   2,
                                   {kS, kL, kS, kL, kL},
                                   {false, true, false, true, true},
                                   {{1, 3}, {4}}}),
    [](const ::testing::TestParamInfo<HeldTurnCase>& i) { return std::string(i.param.name); });

// A member taken into a group waits for the group's result, whatever its
// deadline; one that arrives while the group runs is refused at its own
// deadline, untouched, and the group ends without it.
TEST(CommandGroup, ATakenMemberOutwaitsItsDeadlineAndALaterOneIsRefused) {
  ExecQueue queue;
  Recorder rec;
  test::Gate turn_gate, run_gate;
  CommandGroup<Job> group(queue, ExecQueue::Lane::kNormal, [&](const std::vector<Job*>& g) {
    run_gate.Wait();
    rec.Run(g);
  });
  std::thread holder([&] {
    ExecQueue::Turn turn(queue, ExecQueue::Lane::kNormal);
    turn_gate.Wait();
  });
  bool setup = turn_gate.WaitForWaiters(1);
  Job leader{0}, member{1}, late{2};
  bool leader_ok = false, member_ok = false, late_ok = true;
  std::atomic<bool> late_back{false};
  std::thread tl([&] { leader_ok = group.Submit(leader); });
  setup = setup && test::WaitUntil([&] { return group.InLine() == 1; });
  const auto member_deadline = SteadyClock::now() + test::Scaled(std::chrono::milliseconds(250));
  std::thread tm([&] { member_ok = group.Submit(member, member_deadline); });
  setup = setup && test::WaitUntil([&] { return group.InLine() == 2; });
  turn_gate.Open();
  setup = setup && run_gate.WaitForWaiters(1);  // {leader, member} runs
  std::thread tlate([&] {
    late_ok = group.Submit(late, SteadyClock::now() + test::Scaled(std::chrono::milliseconds(50)));
    late_back = true;
  });
  const bool late_refused_meanwhile = test::WaitUntil([&] { return late_back.load(); });
  const bool member_deadline_passed = test::WaitUntil([&] { return SteadyClock::now() > member_deadline; });
  run_gate.Open();
  holder.join();
  tl.join();
  tm.join();
  tlate.join();

  ASSERT_TRUE(setup);
  ASSERT_TRUE(member_deadline_passed);
  EXPECT_TRUE(late_refused_meanwhile);
  EXPECT_TRUE(leader_ok);
  EXPECT_TRUE(member_ok);
  EXPECT_FALSE(late_ok);
  EXPECT_EQ(late.runs, 0);
  EXPECT_EQ(rec.Groups(), (std::vector<std::vector<int>>{{0, 1}}));
}

// Many callers with deadlines that run out at every point of the protocol,
// beside a thread that keeps taking the turn: each caller's answer says
// exactly whether its job ran, and it ran at most once.
TEST(CommandGroup, EveryAnswerMatchesWhatRanUnderChurn) {
  ExecQueue queue;
  Recorder rec;
  CommandGroup<Job> group(
      queue, ExecQueue::Lane::kNormal,
      [&](const std::vector<Job*>& g) {
        rec.Run(g);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      },
      4);
  std::atomic<bool> stop{false};
  std::thread cutter([&] {
    while (!stop) {
      ExecQueue::Turn turn(queue, ExecQueue::Lane::kUrgent);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  constexpr int kThreads = 8, kEach = 150;
  std::vector<std::vector<Job>> jobs(kThreads, std::vector<Job>(kEach));
  std::vector<std::vector<char>> answers(kThreads, std::vector<char>(kEach, 0));
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      std::uniform_int_distribution<int> pick(0, 5);
      for (int i = 0; i < kEach; ++i) {
        jobs[t][i].id = t * kEach + i;
        const int p = pick(rng);
        std::optional<SteadyClock::time_point> deadline;
        if (p < 5) deadline = SteadyClock::now() + std::chrono::microseconds(p * 250);
        answers[t][i] = group.Submit(jobs[t][i], deadline) ? 1 : 0;
      }
    });
  }
  for (auto& t : ts) t.join();
  stop = true;
  cutter.join();
  size_t carried = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_EQ(jobs[t][i].runs, answers[t][i] ? 1 : 0) << "caller " << t << "/" << i;
      carried += answers[t][i] ? 1u : 0u;
    }
  }
  size_t in_groups = 0;
  for (const auto& g : rec.Groups()) {
    EXPECT_LE(g.size(), 4u);
    in_groups += g.size();
  }
  EXPECT_EQ(in_groups, carried);
  EXPECT_GT(carried, 0u);
  EXPECT_EQ(group.InLine(), 0u);
}

}  // namespace
}  // namespace qv
