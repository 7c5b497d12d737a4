// One host fills the connection table: a client of the test bed takes
// several addresses of the LAN and opens thousands of connections that never
// send a byte. Another client (a phone, an ESP32 board) is still answered
// within a second, on the portal and on the device API.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/netns.hpp"
#include "support/program.hpp"
#include "support/program_test.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

QV_SUITE_TIME_LIMIT(ConnectionFloodNetns, 90);

class ConnectionFloodNetns : public test::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The flood's sockets are this process's descriptors.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 8192) GTEST_SKIP() << "needs 8192 descriptors";
  }
};

TEST_F(ConnectionFloodNetns, OneHostCannotShutOutTheOthers) {
  test::Testbed bed("qvcf", 2, /*standins=*/false);
  ASSERT_TRUE(bed.ok()) << bed.status().message();
  test::TempDir dir;
  test::Program run(dir, test::GatewayOptions(bed, dir, test::RouterConfig()));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitHealthy()) << run.Logs();

  // The flooding host: its own address and seven more of the LAN.
  std::vector<std::string> sources = {test::Testbed::ClientIP(1)};
  for (int i = 0; i < 7; ++i) {
    std::string alias = "10.0.0." + std::to_string(200 + i);
    ASSERT_OK(test::RunInNs(bed.client(1), {"ip", "addr", "add", alias + "/24", "dev", "eth0"}).status());
    sources.push_back(alias);
  }
  constexpr int kPerSource = 600;  // 4,800 in all: more than the whole table
  std::vector<std::unique_ptr<test::RawConn>> flood;
  ASSERT_TRUE(test::RunInNetns(bed.client(1), [&] {
                for (const auto& src : sources)
                  for (int i = 0; i < kPerSource; ++i)
                    flood.push_back(std::make_unique<test::RawConn>(src, test::Testbed::kGatewayIP, 3000, 100ms));
              }).ok());
  int connected = 0;
  for (const auto& c : flood) connected += c->ok() ? 1 : 0;
  EXPECT_GT(connected, 4096);

  // While the flood holds its connections: another client is answered at
  // once, every time.
  for (int round = 0; round < 5; ++round) {
    test::HttpAnswer portal, health, device;
    ASSERT_TRUE(
        test::RunInNetns(bed.client(2), [&] {
          auto ask = [](const std::string& method, const std::string& target, const test::Headers& headers = {}) {
            test::RawConn c(test::Testbed::kGatewayIP, 3000, 1s);
            std::string req = method + " " + target + " HTTP/1.1\r\nHost: 10.0.0.1:3000\r\nConnection: close\r\n";
            for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
            req += method == "POST" ? "Content-Length: 2\r\n\r\n{}" : "\r\n";
            c.Send(req);
            return test::ParseAnswer(c.ReadAll());
          };
          health = ask("GET", "/api/health");
          portal = ask("GET", "/generate_204");
          device = ask("POST", "/api/esp32/heartbeat", {{"X-ESP32-Token", "nope"}});
        }).ok());
    EXPECT_EQ(health.status, 200) << "round " << round;
    EXPECT_NE(portal.status, 0) << "round " << round;
    EXPECT_NE(device.status, 0) << "round " << round;
  }
  flood.clear();
  EXPECT_TRUE(run.WaitHealthy()) << run.Logs();
}

}  // namespace
}  // namespace qv
