// Guessing the operator's password from a LAN device that takes many
// addresses: the built program on the test bed's gateway, the client
// namespace holding 120 IPv6 addresses of one /64 and 40 IPv4 aliases. The
// /64 is one client for the login limiter, and wrong passwords of all
// addresses together stop at the machine-wide budget; after its delay the
// right password still signs in from an address never seen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "attack/hostile_lan.hpp"
#include "support/loopback_client.hpp"
#include "support/netns.hpp"
#include "support/program.hpp"
#include "support/program_test.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

using nlohmann::json;

QV_SUITE_TIME_LIMIT(GuessingNetns, 120);

constexpr const char* kPrefix6 = "fd00:51:0:7::";
constexpr const char* kGateway6 = "fd00:51:0:7::1";
constexpr int kAddresses6 = 120;
constexpr int kAliases4 = 40;

class GuessingNetns : public test::ProgramTest {};

std::string Alias4(int i) { return "10.0.0." + std::to_string(150 + i); }
std::string Address6(int i) { return kPrefix6 + std::to_string(0x1000 + i); }

test::HttpAnswer LoginFrom(const std::string& source, const std::string& host, const std::string& password) {
  return test::PostFrom(source, host, "/api/admin/login", json{{"password", password}}.dump());
}

TEST_F(GuessingNetns, ManyAddressesBuyNoMoreGuesses) {
  test::Testbed bed("qvgs", 1, /*standins=*/false);
  ASSERT_TRUE(bed.ok()) << bed.status().message();
  ASSERT_TRUE(test::RunInNs(bed.gw(), {"ip", "-6", "addr", "add", std::string(kGateway6) + "/64", "dev",
                                       test::Testbed::kLanIf, "nodad"})
                  .ok());
  for (int i = 0; i < kAddresses6; ++i)
    ASSERT_TRUE(
        test::RunInNs(bed.client(1), {"ip", "-6", "addr", "add", Address6(i) + "/64", "dev", "eth0", "nodad"}).ok())
        << i;
  for (int i = 0; i <= kAliases4; ++i)  // the last one for the right password
    ASSERT_TRUE(test::RunInNs(bed.client(1), {"ip", "addr", "add", Alias4(i) + "/24", "dev", "eth0"}).ok()) << i;

  std::vector<std::string> own;
  for (int i = 0; i < kAddresses6; ++i) own.push_back(Address6(i));
  for (int i = 0; i <= kAliases4; ++i) own.push_back(Alias4(i));
  own.push_back(test::Testbed::ClientIP(1));
  ASSERT_TRUE(test::PinNeighbours(bed, bed.client(1), own, test::Testbed::ClientMAC(1),
                                  {test::Testbed::kGatewayIP, kGateway6}));

  test::TempDir dir;
  test::Program run(dir, test::HostileLanOptions(bed, dir));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitHealthy()) << run.Logs();

  int wrong6 = 0, limited6 = 0, wrong = 0, limited = 0, other = 0;
  std::string unanswered;
  std::string retry_after;
  ASSERT_OK(test::RunInNetns(bed.client(1), [&] {
    // Every IPv6 address of the /64 once: one client of five guesses.
    for (int i = 0; i < kAddresses6; ++i) {
      const test::HttpAnswer a = LoginFrom(Address6(i), kGateway6, "wrong-" + std::to_string(i));
      if (a.status == 401)
        ++wrong6;
      else if (a.status == 429)
        ++limited6;
      else
        ++other, unanswered += " " + Address6(i);
    }
    // Every IPv4 alias until it is refused.
    for (int i = 0; i < kAliases4; ++i) {
      for (int k = 0; k < 6; ++k) {
        const test::HttpAnswer a = LoginFrom(Alias4(i), test::Testbed::kGatewayIP, "guess-" + std::to_string(k));
        if (a.status == 401) {
          ++wrong;
          continue;
        }
        if (a.status == 429) {
          ++limited;
          retry_after = a.Header("Retry-After");
        } else {
          ++other;
          unanswered += " " + Alias4(i) + "=" + std::to_string(a.status) + "[" + a.body.substr(0, 80) + "]";
        }
        break;
      }
    }
  }));
  EXPECT_EQ(other, 0) << "no answer from" << unanswered << "\n" << run.Logs();
  EXPECT_EQ(wrong6, 5) << "the /64 is one client";
  EXPECT_EQ(limited6, kAddresses6 - 5);
  // The budget of 20, and past it one guess per delay (1, 2, 4 ... s) in
  // the few seconds the aliases took.
  EXPECT_GE(wrong + wrong6, 20);
  EXPECT_LE(wrong + wrong6, 24) << "addresses bought guesses past the machine-wide budget";
  EXPECT_GE(limited, kAliases4 - 8);
  ASSERT_FALSE(retry_after.empty());
  const int wait_s = std::stoi(retry_after);
  EXPECT_GE(wait_s, 1);
  EXPECT_LE(wait_s, 16);

  // After the delay, the right password from an address never seen.
  std::this_thread::sleep_for(std::chrono::seconds(wait_s));
  test::HttpAnswer right;
  ASSERT_OK(test::RunInNetns(bed.client(1),
                             [&] { right = LoginFrom(Alias4(kAliases4), test::Testbed::kGatewayIP, "first-pass"); }));
  EXPECT_EQ(right.status, 200) << right.body;
  EXPECT_TRUE(json::parse(right.body, nullptr, false).contains("token"));
}

}  // namespace
}  // namespace qv
