// An nft or tc that hangs: the queue's time limit (shortened to 400 ms here,
// stretched by the build's time scale)
// kills it with everything it started, its caller gets the error, and the
// queue goes on with the next command, also with a caller that was already
// waiting behind it.
//
// The commands are real processes: stand-in scripts for nft and tc that
// record their arguments, and hang (a shell waiting on a sleep of its own)
// when their arguments hold the word they were given.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/exec.hpp"
#include "network/bandwidth_manager.hpp"
#include "network/firewall_manager.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Wall = std::chrono::steady_clock;

// The runner's limit: short, but long enough on a loaded or emulated machine
// for a stand-in to reach its hang.
std::chrono::milliseconds HangLimit() { return test::Scaled(400ms); }

// Runs the stand-in of each program from the test's folder, through a real
// runner with the given time limit.
class StandinRunner final : public CommandRunner {
 public:
  StandinRunner(std::string dir, std::chrono::milliseconds limit) : dir_(std::move(dir)), real_(limit) {}
  Result<std::string> Run(const std::string& name, const Args& args, const std::string& input) override {
    return real_.Run(dir_ + "/" + name, args, input);
  }

 private:
  std::string dir_;
  ProcessRunner real_;
};

class HungCommandFault : public ::testing::Test {
 protected:
  // A stand-in for `name` that appends "<name> <args>" to calls.log, then
  // each line it read on standard input as "< <line>", and, when its
  // arguments or its input contain `hang_on`, first starts a long sleep and
  // writes its pid to "<name>.sleeper", then logs and waits for it: once the
  // call is logged, the sleeper's pid is there to look for.
  void Standin(const std::string& name, const std::string& hang_on) {
    const std::string log =
        "{ echo \"" + name + " $*\"; [ -z \"$in\" ] || printf '%s\\n' \"$in\" | sed 's/^/< /'; } >> '" + Log() + "'\n";
    const std::string sleeper = (dir_ / (name + ".sleeper")).string();
    std::string script = "#!/bin/sh\n";
    script += "in=$(cat)\n";
    script += "case \"$* $in\" in *'" + hang_on + "'*)\n";
    script += "  sleep 60 & echo $! > '" + sleeper + "'\n";
    script += "  " + log;
    script += "  wait; exit 0 ;;\n";
    script += "esac\n";
    script += log;
    script += "exit 0\n";
    const std::string path = dir_.Write(name, script);
    ::chmod(path.c_str(), 0755);
  }
  std::string Log() const { return (dir_ / "calls.log").string(); }
  std::vector<std::string> Calls() const {
    std::ifstream in(Log());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The sleep the hung stand-in started is gone (killed with its group; a
  // zombie waiting for its reaper counts as gone).
  bool SleeperGone(const std::string& name) const {
    std::ifstream in((dir_ / (name + ".sleeper")).string());
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (all.empty()) return true;
    // "pid (comm) S ...": the state follows the command's closing parenthesis.
    const size_t close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
  }

  test::TempDir dir_;
  StandinRunner runner_{dir_.str(), HangLimit()};
};

TEST_F(HungCommandFault, AHungNftIsKilledAndTheQueueGoesOn) {
  Standin("nft", "02:00:00:00:00:99");
  FirewallManager fw("br-lan", "eth0", "10.0.0.1", runner_);

  // A second caller arrives while the first command hangs; it waits in the
  // queue and runs as soon as the hung command has been killed.
  const auto start = Wall::now();
  std::future<Status> hung = std::async(std::launch::async, [&] { return fw.AllowClient("02:00:00:00:00:99", ""); });
  ASSERT_TRUE(test::WaitUntil([&] { return Calls().size() == 2; }, 2s));
  std::future<Status> behind =
      std::async(std::launch::async, [&] { return fw.AllowClient("02:00:00:00:00:01", "10.0.0.5"); });

  ASSERT_EQ(hung.wait_for(test::Scaled(5s)), std::future_status::ready) << "the limit did not end the command";
  Status s = hung.get();
  const auto took = Wall::now() - start;
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("signal: killed"), std::string::npos) << s.message();
  EXPECT_EQ(s.message().rfind("allow client mac 02:00:00:00:00:99: ", 0), 0u) << s.message();
  EXPECT_GE(took, HangLimit());

  ASSERT_EQ(behind.wait_for(test::Scaled(5s)), std::future_status::ready) << "the queue did not go on";
  EXPECT_OK(behind.get());
  // Each allow is one transaction; the hung one is not tried again step by
  // step (that would hang as long again).
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "nft -f -",
                         "< add element inet quelvano allowed_macs { 02:00:00:00:00:99 }",
                         "nft -f -",
                         "< add element inet quelvano allowed_macs { 02:00:00:00:00:01 }",
                         "< add element inet quelvano allowed_clients { 02:00:00:00:00:01 . 10.0.0.5 }",
                     }));
  EXPECT_TRUE(test::WaitUntil([&] { return SleeperGone("nft"); }, 2s)) << "the hung command's child survived";

  // Later commands are not held up by what happened.
  const auto again = Wall::now();
  EXPECT_OK(fw.BlockClient("02:00:00:00:00:01", "10.0.0.5"));
  EXPECT_LT(Wall::now() - again, test::Scaled(2s));
}

TEST_F(HungCommandFault, AHungTcFailsOnlyItsOwnStep) {
  Standin("tc", "10.0.0.66");
  Standin("ip", "never");
  ShapingRates rates;
  BandwidthManager bw("br-lan", rates, runner_);

  // The batch with the address's filter hangs: the client's shaping fails
  // with the kill, what the batch may have added is taken back in one more
  // batch, and nothing is tried again step by step...
  Status s = bw.AddClientShaping("02:00:00:00:00:66", "10.0.0.66", 0, 2048);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("signal: killed"), std::string::npos) << s.message();
  EXPECT_EQ(s.message().rfind("add client shaping 02:00:00:00:00:66: ", 0), 0u) << s.message();
  EXPECT_TRUE(test::WaitUntil([&] { return SleeperGone("tc"); }, 2s)) << "the hung command's child survived";
  EXPECT_FALSE(bw.HasClient("02:00:00:00:00:66"));
  std::vector<std::string> calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "tc -force -batch -"), 2) << "the batch and its take-back";
  for (const auto& c : calls) EXPECT_EQ(c.rfind("tc class", 0), std::string::npos) << "a step alone: " << c;
  // ... and the next client is shaped at once.
  const size_t before = Calls().size();
  const auto start = Wall::now();
  EXPECT_OK(bw.AddClientShaping("02:00:00:00:00:67", "10.0.0.67", 0, 2048));
  EXPECT_LT(Wall::now() - start, test::Scaled(2s));
  EXPECT_GT(Calls().size(), before);
  EXPECT_TRUE(bw.HasClient("02:00:00:00:00:67"));
}

}  // namespace
}  // namespace qv
