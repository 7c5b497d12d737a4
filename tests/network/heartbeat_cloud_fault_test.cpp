// The cloud misbehaving under the heartbeat: never accepting, accepting and
// never answering, answering bytes that are no HTTP, or trickling a reply
// that never ends. Each attempt ends within the call's limit (shortened to
// 1 s here), is counted and reported as a failure, and the next attempt
// against a working cloud succeeds. The heartbeat's task is never stuck:
// its stop ends it while a call hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "network/remote/cloud_heartbeat.hpp"
#include "store/config.hpp"
#include "support/loopback_server.hpp"
#include "support/misbehaving_peer.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::MisbehavingPeer;
using Elapsed = std::chrono::steady_clock;

// Long enough for a loopback answer on a busy machine.
const std::chrono::milliseconds kCallLimit = test::Scaled(1s);

class HeartbeatCloudFault : public ::testing::Test {
 protected:
  HeartbeatCloudFault() {
    config_ = std::move(Config::LoadFile(dir_.Write("quelvano.json", "{}")).value());
    options_.identity.file = (dir_ / "etc-quelvano/machine-id").string();
    options_.identity.system_file = (dir_ / "etc-machine-id").string();
    options_.wan_interface = "absent0";
    options_.timeout = kCallLimit;
    good_.router().Post("/api/device/heartbeat",
                        [](Request&) { return Response::Text(200, R"({"ok":true})", "application/json"); });
  }
  void SetUp() override { ASSERT_OK(good_.Start()); }
  void Point(const std::string& url) {
    ConfigWriteLock l(*config_);
    config_->cloud.cloudUrl = url;
  }

  test::TempDir dir_;
  std::unique_ptr<Config> config_;
  HeartbeatOptions options_;
  test::LoopbackServer good_;
};

TEST_F(HeartbeatCloudFault, EachMisbehaviourIsBoundedReportedAndForgotten) {
  struct Case {
    const char* name;
    MisbehavingPeer::Mode mode;
  };
  const Case cases[] = {
      {"never accepts", MisbehavingPeer::Mode::kNeverAccept},
      {"accepts and never answers", MisbehavingPeer::Mode::kSilent},
      {"answers garbage", MisbehavingPeer::Mode::kGarbage},
      {"trickles a reply for ever", MisbehavingPeer::Mode::kTrickle},
  };
  CloudHeartbeat hb(*config_, options_);
  int64_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MisbehavingPeer peer(c.mode);
    ASSERT_TRUE(peer.ok());
    Point(peer.Url());
    const auto start = Elapsed::now();
    hb.SendOnce();
    const auto took = Elapsed::now() - start;
    EXPECT_LT(took, test::Scaled(kCallLimit + 2s)) << "the call outlived its limit";
    HeartbeatDiag d = hb.HeartbeatDiag();
    EXPECT_EQ(d.count, ++count);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.message.rfind("http failed: POST " + peer.Url() + "/api/device/heartbeat: ", 0), 0u) << d.message;

    // The cloud is back: the next attempt goes through.
    Point(good_.Url());
    hb.SendOnce();
    d = hb.HeartbeatDiag();
    EXPECT_EQ(d.count, ++count);
    EXPECT_TRUE(d.ok) << d.message;
  }
}

// A slow cloud that answers inside the limit is a success, not a failure.
TEST_F(HeartbeatCloudFault, ASlowAnswerInsideTheLimitCounts) {
  test::LoopbackServer slow;
  slow.router().Post("/api/device/heartbeat", [](Request&) {
    std::this_thread::sleep_for(200ms);
    return Response::Text(200, R"({"ok":true,"wg_ip":""})", "application/json");
  });
  ASSERT_OK(slow.Start());
  Point(slow.Url());
  CloudHeartbeat hb(*config_, options_);
  hb.SendOnce();
  EXPECT_TRUE(hb.HeartbeatDiag().ok) << hb.HeartbeatDiag().message;
}

// The task's stop ends it while an attempt hangs on a cloud that never
// answers.
TEST_F(HeartbeatCloudFault, TheTaskIsNeverStuck) {
  MisbehavingPeer silent(MisbehavingPeer::Mode::kSilent);
  ASSERT_TRUE(silent.ok());
  Point(silent.Url());
  options_.timeout = 10s;  // the stop, not the limit, must end this one
  CloudHeartbeat hb(*config_, options_);
  StopToken stop;
  std::atomic<bool> ended{false};
  std::thread task([&] {
    hb.StartHeartbeat(stop);
    ended = true;
  });
  ASSERT_TRUE(test::WaitUntil([&] { return silent.Connections() >= 1; }, 3s));
  stop.RequestStop();
  EXPECT_TRUE(test::WaitUntil([&] { return ended.load(); }, 3s)) << "the stop did not end the hanging attempt";
  task.join();
  EXPECT_FALSE(hb.HeartbeatDiag().ok);
}

}  // namespace
}  // namespace qv
