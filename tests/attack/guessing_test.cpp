// Guessing the operator's password from the LAN: the built program on the
// test bed's gateway. One device that takes many addresses (20 IPv6
// addresses of one /64 and 100 IPv4 aliases, all behind its one MAC) is one
// client for the login limiter: five guesses in all, while another phone
// signs in at once. And many devices (26 MACs) spending the machine-wide
// budget hold only themselves: the operator, who mistyped once before the
// attack, signs in at once afterwards, the machine itself too, while each
// guessing device waits after its own failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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
#include "support/wait.hpp"

namespace qv {
namespace {

using nlohmann::json;

QV_SUITE_TIME_LIMIT(GuessingNetns, 180);

constexpr const char* kPrefix6 = "fd00:51:0:7::";
constexpr const char* kGateway6 = "fd00:51:0:7::1";
constexpr int kAddresses6 = 20;
constexpr int kAliases4 = 100;

class GuessingNetns : public test::ProgramTest {};

std::string Alias4(int i) { return "10.0.0." + std::to_string(130 + i); }
std::string Address6(int i) { return kPrefix6 + std::to_string(0x1000 + i); }

test::HttpAnswer LoginFrom(const std::string& source, const std::string& host, const std::string& password) {
  return test::PostFrom(source, host, "/api/admin/login", json{{"password", password}}.dump());
}

TEST_F(GuessingNetns, TheAddressesOfOneDeviceShareItsGuesses) {
  test::Testbed bed("qvgs", 2, /*standins=*/false);
  ASSERT_TRUE(bed.ok()) << bed.status().message();
  ASSERT_TRUE(test::RunInNs(bed.gw(), {"ip", "-6", "addr", "add", std::string(kGateway6) + "/64", "dev",
                                       test::Testbed::kLanIf, "nodad"})
                  .ok());
  for (int i = 0; i < kAddresses6; ++i)
    ASSERT_TRUE(
        test::RunInNs(bed.client(1), {"ip", "-6", "addr", "add", Address6(i) + "/64", "dev", "eth0", "nodad"}).ok())
        << i;
  for (int i = 0; i < kAliases4; ++i)
    ASSERT_TRUE(test::RunInNs(bed.client(1), {"ip", "addr", "add", Alias4(i) + "/24", "dev", "eth0"}).ok()) << i;

  std::vector<std::string> own;
  for (int i = 0; i < kAddresses6; ++i) own.push_back(Address6(i));
  for (int i = 0; i < kAliases4; ++i) own.push_back(Alias4(i));
  own.push_back(test::Testbed::ClientIP(1));
  ASSERT_TRUE(test::PinNeighbours(bed, bed.client(1), own, test::Testbed::ClientMAC(1),
                                  {test::Testbed::kGatewayIP, kGateway6}));
  ASSERT_TRUE(test::PinNeighbours(bed, bed.client(2), {test::Testbed::ClientIP(2)}, test::Testbed::ClientMAC(2),
                                  {test::Testbed::kGatewayIP}));

  test::TempDir dir;
  test::Program run(dir, test::HostileLanOptions(bed, dir));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitHealthy()) << run.Logs();

  // Every address once, the IPv6 ones first, then each IPv4 alias.
  int wrong = 0, limited = 0, other = 0;
  std::string unanswered, retry_after;
  ASSERT_OK(test::RunInNetns(bed.client(1), [&] {
    for (const std::string& from : own) {
      const bool v6 = from.find(':') != std::string::npos;
      const test::HttpAnswer a = LoginFrom(from, v6 ? kGateway6 : test::Testbed::kGatewayIP, "wrong-" + from);
      if (a.status == 401) {
        ++wrong;
      } else if (a.status == 429) {
        ++limited;
        retry_after = a.Header("Retry-After");
      } else {
        ++other;
        unanswered += " " + from + "=" + std::to_string(a.status) + "[" + a.body.substr(0, 80) + "]";
      }
    }
  }));
  EXPECT_EQ(other, 0) << "no answer from" << unanswered << "\n" << run.Logs();
  EXPECT_EQ(wrong, 5) << "one device, one client of five guesses";
  EXPECT_EQ(limited, static_cast<int>(own.size()) - 5);
  ASSERT_FALSE(retry_after.empty());
  EXPECT_GE(std::stoi(retry_after), 1);
  std::printf("[ measured ] one device, %zu addresses: %d wrong passwords answered, %d held\n", own.size(), wrong,
              limited);

  // The device's right password waits as well; another phone signs in at
  // once.
  test::HttpAnswer held, phone;
  ASSERT_OK(test::RunInNetns(
      bed.client(1), [&] { held = LoginFrom(Alias4(kAliases4 - 1), test::Testbed::kGatewayIP, "first-pass"); }));
  ASSERT_OK(test::RunInNetns(
      bed.client(2), [&] { phone = LoginFrom(test::Testbed::ClientIP(2), test::Testbed::kGatewayIP, "first-pass"); }));
  EXPECT_EQ(held.status, 429) << "a device that failed waits, the right password too";
  EXPECT_EQ(phone.status, 200) << phone.body;
  EXPECT_TRUE(json::parse(phone.body, nullptr, false).contains("token"));
}

// The lock-out the budget must not give. The operator mistypes once; then
// 26 devices guess, each until it is held, spending the machine-wide
// budget. The operator's one failure is its own: it signs in at once
// afterwards (so does the gateway itself), while every guessing device is
// held after its own failures, its right password too.
TEST_F(GuessingNetns, AnEarlierTypoDoesNotHoldTheOperatorThroughAnAttack) {
  constexpr int kDevices = 26;  // clients 2 .. 27; client 1 is the operator's phone
  test::Testbed bed("qvgo", kDevices + 1, /*standins=*/false);
  ASSERT_TRUE(bed.ok()) << bed.status().message();
  ASSERT_TRUE(test::PinClients(bed, kDevices + 1));

  test::TempDir dir;
  test::Program run(dir, test::HostileLanOptions(bed, dir));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitHealthy()) << run.Logs();

  test::HttpAnswer typo;
  ASSERT_OK(test::RunInNetns(
      bed.client(1), [&] { typo = LoginFrom(test::Testbed::ClientIP(1), test::Testbed::kGatewayIP, "frist-pass"); }));
  ASSERT_EQ(typo.status, 401) << typo.body << run.Logs();
  // Under pressure a key that failed once waits the first delay (1 s) after
  // that failure, whatever the others send; the attack below may well be
  // over sooner than that on a quick machine.
  const auto operator_may_retry = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);

  // Each device guesses until it is held (at most six tries: its own rule
  // holds it after five).
  int wrong = 0, never_held = 0, other = 0;
  std::string others;
  for (int d = 2; d <= kDevices + 1; ++d) {
    ASSERT_OK(test::RunInNetns(bed.client(d), [&] {
      for (int k = 0; k < 6; ++k) {
        const test::HttpAnswer a =
            LoginFrom(test::Testbed::ClientIP(d), test::Testbed::kGatewayIP, "guess-" + std::to_string(k));
        if (a.status == 401) {
          ++wrong;
          if (k == 5) ++never_held;
          continue;
        }
        if (a.status != 429) {
          ++other;
          others += " " + std::to_string(d) + "=" + std::to_string(a.status);
        }
        break;
      }
    }));
  }
  EXPECT_EQ(other, 0) << others << "\n" << run.Logs();
  EXPECT_EQ(never_held, 0);
  EXPECT_GT(wrong, 20) << "the budget was not spent";

  test::HttpAnswer operator_in, gateway, guesser_right;
  std::this_thread::sleep_until(operator_may_retry);
  ASSERT_OK(test::RunInNetns(bed.client(1), [&] {
    operator_in = LoginFrom(test::Testbed::ClientIP(1), test::Testbed::kGatewayIP, "first-pass");
  }));
  ASSERT_OK(test::RunInNetns(bed.gw(), [&] { gateway = LoginFrom("", "127.0.0.1", "first-pass"); }));
  ASSERT_OK(test::RunInNetns(bed.client(2), [&] {
    guesser_right = LoginFrom(test::Testbed::ClientIP(2), test::Testbed::kGatewayIP, "first-pass");
  }));
  EXPECT_EQ(operator_in.status, 200) << operator_in.body;
  EXPECT_TRUE(json::parse(operator_in.body, nullptr, false).contains("token"));
  EXPECT_EQ(gateway.status, 200) << gateway.body;
  EXPECT_EQ(guesser_right.status, 429) << "a guessing device stays held";
  std::printf("[ measured ] %d devices: %d wrong passwords answered; the operator signed in after its typo\n", kDevices,
              wrong);
}

}  // namespace
}  // namespace qv
