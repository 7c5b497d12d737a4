// Guessing the operator's password from a LAN device that takes many
// addresses: the built program on the test bed's gateway, the client
// namespace holding 120 IPv6 addresses of one /64 and 40 IPv4 aliases. The
// /64 is one client for the login limiter; past the machine-wide budget each
// address buys its one first attempt and then waits after its own failure,
// so the guesses stay bounded while the operator, from a phone that did not
// fail or from the gateway itself, signs in at once however hard the guesser
// hammers.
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
  // The budget of 20 (the /64's five and three aliases' five each), then one
  // first attempt for each of the other 37 aliases, whose second waits.
  EXPECT_GE(wrong + wrong6, 20 + 37);
  EXPECT_LE(wrong + wrong6, 20 + 37 + 3) << "addresses bought guesses past their one first attempt";
  EXPECT_EQ(limited, kAliases4);
  ASSERT_FALSE(retry_after.empty());
  const int wait_s = std::stoi(retry_after);
  EXPECT_GE(wait_s, 1);
  EXPECT_LE(wait_s, 300);

  // The right password from an address never seen: at once.
  test::HttpAnswer right, held;
  ASSERT_OK(test::RunInNetns(bed.client(1), [&] {
    right = LoginFrom(Alias4(kAliases4), test::Testbed::kGatewayIP, "first-pass");
    held = LoginFrom(Alias4(kAliases4 - 1), test::Testbed::kGatewayIP, "first-pass");
  }));
  EXPECT_EQ(right.status, 200) << right.body;
  EXPECT_TRUE(json::parse(right.body, nullptr, false).contains("token"));
  EXPECT_EQ(held.status, 429) << "an address that failed waits, the right password too";
}

// The lock-out the budget must not give: a guesser on 40 addresses sends
// wrong passwords without pause; once the budget is spent the operator signs
// in at once from a phone that did not fail and from the gateway itself,
// while the guesser's own addresses stay held and its guesses bounded.
TEST_F(GuessingNetns, TheOperatorSignsInWhileAGuesserHammers) {
  test::Testbed bed("qvgo", 2, /*standins=*/false);
  ASSERT_TRUE(bed.ok()) << bed.status().message();
  std::vector<std::string> aliases;
  for (int i = 0; i < kAliases4; ++i) {
    aliases.push_back(Alias4(i));
    ASSERT_TRUE(test::RunInNs(bed.client(1), {"ip", "addr", "add", Alias4(i) + "/24", "dev", "eth0"}).ok()) << i;
  }
  std::vector<std::string> own = aliases;
  own.push_back(test::Testbed::ClientIP(1));
  ASSERT_TRUE(test::PinNeighbours(bed, bed.client(1), own, test::Testbed::ClientMAC(1), {test::Testbed::kGatewayIP}));
  ASSERT_TRUE(test::PinNeighbours(bed, bed.client(2), {test::Testbed::ClientIP(2)}, test::Testbed::ClientMAC(2),
                                  {test::Testbed::kGatewayIP}));

  test::TempDir dir;
  test::Program run(dir, test::HostileLanOptions(bed, dir));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitHealthy()) << run.Logs();

  // The guesser: 8 threads, each cycling through its five aliases.
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, held{0}, other{0};
  std::thread guesser([&] {
    Status s = test::RunInNetns(bed.client(1), [&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {  // a thread inherits the namespace of the one that makes it
          for (int n = 0; !stop.load(); ++n) {
            const int status = LoginFrom(aliases[static_cast<size_t>(t * 5 + n % 5)], test::Testbed::kGatewayIP,
                                         "guess-" + std::to_string(n))
                                   .status;
            (status == 401 ? wrong : status == 429 ? held : other).fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        });
      }
      for (auto& t : threads) t.join();
    });
    EXPECT_TRUE(s.ok()) << s.message();
  });
  struct StopGuesser {
    std::atomic<bool>& stop;
    std::thread& t;
    ~StopGuesser() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } stop_guesser{stop, guesser};

  ASSERT_TRUE(test::WaitUntil([&] { return wrong.load() >= 20 && held.load() >= 100; }, std::chrono::seconds(60)))
      << "the guesser never spent the budget: " << wrong.load() << " wrong, " << held.load() << " held\n"
      << run.Logs();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // well into the hammering

  test::HttpAnswer phone, gateway, guesser_right;
  auto started = std::chrono::steady_clock::now();
  ASSERT_OK(test::RunInNetns(
      bed.client(2), [&] { phone = LoginFrom(test::Testbed::ClientIP(2), test::Testbed::kGatewayIP, "first-pass"); }));
  const auto phone_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  ASSERT_OK(test::RunInNetns(bed.gw(), [&] { gateway = LoginFrom("", "127.0.0.1", "first-pass"); }));
  ASSERT_OK(test::RunInNetns(bed.client(1),
                             [&] { guesser_right = LoginFrom(aliases[0], test::Testbed::kGatewayIP, "first-pass"); }));
  const int guesses_meanwhile = wrong.load();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  guesser.join();

  EXPECT_EQ(phone.status, 200) << phone.body;
  EXPECT_TRUE(json::parse(phone.body, nullptr, false).contains("token"));
  EXPECT_LT(phone_ms, 5000) << "signed in, but only after " << phone_ms << " ms";
  EXPECT_EQ(gateway.status, 200) << gateway.body;
  EXPECT_EQ(guesser_right.status, 429) << "the guesser's address that failed stays held";
  EXPECT_EQ(other.load(), 0) << run.Logs();
  // The budget, one first attempt per alias, and one per doubling delay
  // after it (the delay passes a minute within the first few seconds).
  EXPECT_GE(guesses_meanwhile, 20);
  EXPECT_LE(wrong.load(), 20 + kAliases4 * 2) << held.load() << " held";
  std::printf("[ measured ] guesser: %d wrong, %d held; operator signed in in %lld ms\n", wrong.load(), held.load(),
              static_cast<long long>(phone_ms));
}

}  // namespace
}  // namespace qv
