// External commands through the real process runner and the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/exec.hpp"
#include "core/log.hpp"
#include "support/fake_runner.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "support/status_matchers.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

TEST(ProcessRunner, ReturnsStandardOutputUntouched) {
  auto r = RunCmd("printf", {"  a\nb  \n"});
  ASSERT_OK(r);
  EXPECT_EQ(*r, "  a\nb  \n");
  auto t = RunCmd("true", {});
  ASSERT_OK(t);
  EXPECT_EQ(*t, "");
}

TEST(ProcessRunner, FailureCarriesNameArgsCauseAndStderr) {
  // ip neigh show 10.0.0.5 failing with "Error" on stderr, reproduced by sh.
  auto r = RunCmd("sh", {"-c", "printf out; printf Error >&2; exit 1"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "sh [-c printf out; printf Error >&2; exit 1]: exit status 1 (stderr: Error)");
  auto f = RunCmd("false", {});
  EXPECT_EQ(f.status().message(), "false []: exit status 1 (stderr: )");
  auto code = RunCmd("sh", {"-c", "exit 7"});
  EXPECT_NE(code.status().message().find(": exit status 7 ("), std::string::npos);
}

TEST(ProcessRunner, MissingProgramIsAStartError) {
  auto r = RunCmd("qv-no-such-program", {"x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "qv-no-such-program [x]: exec: \"qv-no-such-program\": executable file not found in $PATH (stderr: )");
}

TEST(ProcessRunner, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  auto r = RunCmd("printf", {"%s|", "a b", "$(id)", "; rm -rf /", "'\""});
  ASSERT_OK(r);
  EXPECT_EQ(*r, "a b|$(id)|; rm -rf /|'\"|");
}

TEST(ProcessRunner, BothLargeStreamsAreDrainedWithoutDeadlock) {
  // 1 MiB on each stream: far beyond a pipe buffer.
  ProcessRunner runner(std::chrono::seconds(20));
  auto r = runner.Run("sh", {"-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; exit 0"});
  ASSERT_TRUE(r.ok()) << r.status().message().substr(0, 200);  // the text may hold 1 MiB of stderr
  EXPECT_EQ(r->size(), 1048576u);
}

TEST(ProcessRunner, FeedsStandardInput) {
  std::string big(300000, 'x');
  big += "END";
  auto r = UnlimitedRunner().Run("tail", {"-c", "3"}, big);
  ASSERT_OK(r);
  EXPECT_EQ(*r, "END");
  // A child that never reads its input must not hang the runner.
  ProcessRunner runner(std::chrono::seconds(20));
  auto ignored = runner.Run("true", {}, std::string(1 << 20, 'y'));
  EXPECT_OK(ignored);
}

TEST(ProcessRunner, TimeLimitKillsTheWholeProcessGroup) {
  ProcessRunner runner(std::chrono::milliseconds(200));
  // The grandchild sleep holds the pipes open; only a group kill ends it.
  auto r = runner.Run("sh", {"-c", "sleep 30 & sleep 30; echo never"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "sh [-c sleep 30 & sleep 30; echo never]: signal: killed (stderr: )");
}

TEST(ProcessRunner, DaemonLeftBehindDoesNotHoldTheCaller) {
  // The child exits at once but leaves a process (in a new group, so not
  // killed) holding standard output open; the runner still returns.
  ProcessRunner runner;
  auto r = runner.Run("sh", {"-c", "setsid sleep 5 & echo started"});
  ASSERT_OK(r);
  EXPECT_EQ(*r, "started\n");
}

TEST(ExecQueue, RunsOneCommandAtATime) {
  // A runner that notices overlapping calls.
  struct Probe final : CommandRunner {
    std::atomic<int> inside{0}, max_inside{0};
    Result<std::string> Run(const std::string&, const Args&, const std::string&) override {
      int now = ++inside;
      int m = max_inside.load();
      while (now > m && !max_inside.compare_exchange_weak(m, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --inside;
      return std::string("ok");
    }
  } probe;
  ExecQueue q(probe);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 10; ++k) (void)q.Run("x", {});
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(probe.max_inside.load(), 1);
}

// A runner that records the order in which commands ran; the first command
// "slow" waits at the gate, holding the queue.
struct OrderProbe final : CommandRunner {
  explicit OrderProbe(test::Gate& g) : gate(g) {}
  Result<std::string> Run(const std::string& name, const Args& args, const std::string&) override {
    {
      std::lock_guard l(mu);
      ran.push_back(name + (args.empty() ? "" : " " + args[0]));
    }
    if (name == "slow") gate.Wait();
    return std::string();
  }
  std::vector<std::string> Ran() {
    std::lock_guard l(mu);
    return ran;
  }
  test::Gate& gate;
  std::mutex mu;
  std::vector<std::string> ran;
};

// Callers arrive one by one (each seen waiting before the next comes) while
// the first command holds the queue; then the order they ran in.
std::vector<std::string> RunInArrivalOrder(const std::vector<std::pair<std::string, ExecQueue::Lane>>& arrivals) {
  test::Gate gate;
  OrderProbe probe(gate);
  ExecQueue q(probe);
  std::vector<std::thread> ts;
  ts.emplace_back([&] { (void)q.Run("slow", {"listing"}); });
  bool arrived = test::WaitUntil([&] { return probe.Ran().size() == 1; });
  for (size_t i = 0; arrived && i < arrivals.size(); ++i) {
    ts.emplace_back([&, i] { (void)q.Run(arrivals[i].first, {}, arrivals[i].second); });
    arrived = test::WaitUntil([&] { return q.Waiting() == i + 1; });
  }
  gate.Open();
  for (auto& t : ts) t.join();
  EXPECT_TRUE(arrived) << "a caller never reached the queue";
  return probe.Ran();
}

TEST(ExecQueue, UrgentCommandsGoBeforeWaitingOnesAndEachLaneKeepsItsOrder) {
  using L = ExecQueue::Lane;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, L>> arrivals;
    std::vector<std::string> ran;  // after the running "slow listing"
  };
  const std::vector<Case> cases = {
      {"normal commands alone run in arrival order",
       {{"list1", L::kNormal}, {"list2", L::kNormal}, {"list3", L::kNormal}},
       {"list1", "list2", "list3"}},
      {"an end behind several listings runs before them",
       {{"list1", L::kNormal}, {"list2", L::kNormal}, {"list3", L::kNormal}, {"cut", L::kUrgent}},
       {"cut", "list1", "list2", "list3"}},
      {"urgent commands keep their own order, normal ones too",
       {{"list1", L::kNormal},
        {"cut1", L::kUrgent},
        {"list2", L::kNormal},
        {"cut2", L::kUrgent},
        {"cut3", L::kUrgent},
        {"list3", L::kNormal}},
       {"cut1", "cut2", "cut3", "list1", "list2", "list3"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = {"slow listing"};
    want.insert(want.end(), c.ran.begin(), c.ran.end());
    EXPECT_EQ(RunInArrivalOrder(c.arrivals), want) << c.what;
  }
}

TEST(ExecQueue, AnUrgentCommandWaitsForTheRunningOneAndNeverOverlapsIt) {
  test::Gate gate;
  OrderProbe probe(gate);
  ExecQueue q(probe);
  std::thread slow([&] { (void)q.Run("slow", {"listing"}); });
  const bool running = test::WaitUntil([&] { return probe.Ran().size() == 1; });
  std::atomic<bool> cut_done{false};
  std::thread cut([&] {
    (void)q.Run("cut", {}, ExecQueue::Lane::kUrgent);
    cut_done = true;
  });
  const bool queued = test::WaitUntil([&] { return q.Waiting() == 1; });
  const bool cut_early = cut_done.load();
  gate.Open();
  slow.join();
  cut.join();
  ASSERT_TRUE(running && queued);
  EXPECT_FALSE(cut_early) << "the urgent command did not wait for the running one";
  EXPECT_EQ(probe.Ran(), (std::vector<std::string>{"slow listing", "cut"}));
  EXPECT_EQ(q.Waiting(), 0u);
}

TEST(ExecQueue, AHeldTurnKeepsOtherCommandsOutBetweenItsOwn) {
  test::Gate gate;
  OrderProbe probe(gate);
  ExecQueue q(probe);
  std::thread cut([&] {
    ExecQueue::Turn turn(q, ExecQueue::Lane::kUrgent);
    (void)q.Run("slow", {"list-before-delete"});  // within the turn, at once
    (void)q.Run("delete", {});
  });
  bool queued = test::WaitUntil([&] { return probe.Ran().size() == 1; });
  std::thread other([&] { (void)q.Run("listing", {}, ExecQueue::Lane::kUrgent); });
  queued = queued && test::WaitUntil([&] { return q.Waiting() == 1; });
  gate.Open();
  cut.join();
  other.join();
  ASSERT_TRUE(queued);
  EXPECT_EQ(probe.Ran(), (std::vector<std::string>{"slow list-before-delete", "delete", "listing"}));
}

// A turn with a deadline that passes while another thread holds the queue
// holds nothing and leaves its place: the caller behind it in its lane, and
// the other lane's, still get their turns in order.
TEST(ExecQueue, ATimedTurnNotTakenInTimeLeavesItsPlace) {
  ExecQueue q;
  test::Gate gate;
  std::thread holder([&] {
    ExecQueue::Turn turn(q, ExecQueue::Lane::kNormal);
    gate.Wait();
  });
  bool setup = gate.WaitForWaiters(1);
  std::atomic<bool> timed_back{false};
  bool timed_held = true;
  std::thread timed([&] {
    ExecQueue::Turn turn(q, ExecQueue::Lane::kUrgent, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    timed_held = turn.held();
    timed_back = true;
  });
  setup = setup && test::WaitUntil([&] { return q.Waiting() == 1 || timed_back.load(); });
  std::vector<std::string> order;
  std::mutex mu;
  std::thread normal([&] {
    ExecQueue::Turn turn(q, ExecQueue::Lane::kNormal);
    std::lock_guard l(mu);
    order.push_back("normal");
  });
  const bool gave_up_while_held = test::WaitUntil([&] { return timed_back.load(); });
  setup = setup && test::WaitUntil([&] { return q.Waiting() == 1; });
  gate.Open();
  holder.join();
  timed.join();
  normal.join();
  ASSERT_TRUE(setup);
  EXPECT_TRUE(gave_up_while_held);
  EXPECT_FALSE(timed_held);
  EXPECT_EQ(order, std::vector<std::string>{"normal"});
  EXPECT_EQ(q.Waiting(), 0u);
  // Free again: a timed turn is taken at once, even with its deadline past.
  ExecQueue::Turn again(q, ExecQueue::Lane::kNormal, std::chrono::steady_clock::now());
  EXPECT_TRUE(again.held());
}

TEST(ExecQueue, RunIgnoreErrorReturnsEmptyAndWarnsOnce) {
  test::LogCapture log;
  test::FakeRunner fake;
  fake.FailWhenContains("nft delete", "No such file or directory");
  ExecQueue q(fake);
  EXPECT_EQ(q.RunIgnoreError("nft", {"delete", "table", "inet", "quelvano"}), "");
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN exec failed (ignored) cmd=nft args=\"[delete table inet quelvano]\" error="),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("(stderr: No such file or directory)"), std::string::npos);
}

TEST(ExecQueue, RunInputFeedsTheCommand) {
  ExecQueue q;
  auto r = q.RunInput("cat", {}, "add table inet quelvano\n");
  ASSERT_OK(r);
  EXPECT_EQ(*r, "add table inet quelvano\n");
}

}  // namespace
}  // namespace qv
