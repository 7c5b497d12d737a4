// Guessing a rental customer's PIN in one burst from a phone on the LAN:
// the built program on the test bed's gateway, 32 wrong PINs for one phone
// number sent at once from the client namespace. Each check takes its place
// in the limiter when it is let through, so no more than the limit (5) reach
// the PIN, and the right PIN after them waits too, told for how long. A
// burst of as many requests with the right PIN (a tablet retrying, a
// customer tapping twice) is all answered: a check refused only for the
// places of checks still running waits for their outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "attack/hostile_lan.hpp"
#include "support/gate.hpp"
#include "support/netns.hpp"
#include "support/status_matchers.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

using nlohmann::json;

QV_SUITE_TIME_LIMIT(PinBurstNetns, 120);

class PinBurstNetns : public test::HostileLanTest {};

constexpr const char* kPhone = "09171234567";
constexpr const char* kOtherPhone = "09179990000";

TEST_F(PinBurstNetns, ABurstOf32GuessesGetsNoMoreThanTheLimit) {
  ASSERT_TRUE(StartOnBed("qvpb", 1));

  // The operator makes the account from the gateway itself.
  test::HttpAnswer login, created;
  ASSERT_OK(test::RunInNetns(bed_->gw(), [&] {
    login = test::PostFrom("", "127.0.0.1", "/api/admin/login", json{{"password", "first-pass"}}.dump());
    const std::string token = json::parse(login.body, nullptr, false).value("token", "");
    created = test::PostFrom("", "127.0.0.1", "/api/admin/rental/customers",
                             json{{"phone", kPhone}, {"name", "Ana"}, {"pin", "4321"}}.dump(),
                             {{"Authorization", "Bearer " + token}});
  }));
  ASSERT_EQ(login.status, 200) << login.body;
  ASSERT_EQ(created.status, 201) << created.body << run_->Logs();
  test::HttpAnswer second;
  ASSERT_OK(test::RunInNetns(bed_->gw(), [&] {
    const std::string token = json::parse(login.body, nullptr, false).value("token", "");
    second = test::PostFrom("", "127.0.0.1", "/api/admin/rental/customers",
                            json{{"phone", kOtherPhone}, {"name", "Ben"}, {"pin", "1111"}}.dump(),
                            {{"Authorization", "Bearer " + token}});
  }));
  ASSERT_EQ(second.status, 201) << second.body;

  // Eight at once with the right PIN, more than the limit: every one is
  // judged and answered.
  constexpr int kRight = 8;
  std::atomic<int> answered{0};
  std::string refused;
  ASSERT_OK(test::RunInNetns(bed_->client(1), [&] {
    test::Gate go;
    std::vector<std::thread> threads;
    std::mutex mu;
    for (int i = 0; i < kRight; ++i) {
      threads.emplace_back([&] {
        go.Wait();
        const test::HttpAnswer a = test::PostFrom("", test::Testbed::kGatewayIP, "/api/rental/customer/balance",
                                                  json{{"phone", kOtherPhone}, {"pin", "1111"}}.dump());
        if (a.status == 200) {
          answered.fetch_add(1);
        } else {
          std::lock_guard l(mu);
          refused += " " + std::to_string(a.status) + "[" + a.body.substr(0, 60) + "]";
        }
      });
    }
    EXPECT_TRUE(go.WaitForWaiters(kRight));
    go.Open();
    for (auto& t : threads) t.join();
  }));
  EXPECT_EQ(answered.load(), kRight) << "right PINs refused:" << refused;

  constexpr int kGuesses = 32;
  std::atomic<int> wrong{0}, held{0}, other{0};
  std::string others;
  std::mutex others_mu;
  ASSERT_OK(test::RunInNetns(bed_->client(1), [&] {
    test::Gate go;
    std::vector<std::thread> threads;
    for (int i = 0; i < kGuesses; ++i) {
      threads.emplace_back([&, i] {
        go.Wait();
        const test::HttpAnswer a = test::PostFrom("", test::Testbed::kGatewayIP, "/api/rental/customer/login",
                                                  json{{"phone", kPhone}, {"pin", std::to_string(1000 + i)}}.dump());
        if (a.status == 401) {
          wrong.fetch_add(1);
        } else if (a.status == 429) {
          held.fetch_add(1);
        } else {
          other.fetch_add(1);
          std::lock_guard l(others_mu);
          others += " " + std::to_string(a.status) + "[" + a.body.substr(0, 60) + "]";
        }
      });
    }
    EXPECT_TRUE(go.WaitForWaiters(kGuesses));
    go.Open();
    for (auto& t : threads) t.join();
  }));
  EXPECT_EQ(other.load(), 0) << others;
  EXPECT_LE(wrong.load(), 5) << "guesses got past the limit between check and count";
  EXPECT_GE(wrong.load(), 1);
  EXPECT_EQ(wrong.load() + held.load() + other.load(), kGuesses);
  std::printf("[ measured ] %d of %d parallel PIN guesses reached the PIN, %d held\n", wrong.load(), kGuesses,
              held.load());

  // The right PIN right after the burst is held as well, with the wait.
  test::HttpAnswer right;
  ASSERT_OK(test::RunInNetns(bed_->client(1), [&] {
    right = test::PostFrom("", test::Testbed::kGatewayIP, "/api/rental/customer/login",
                           json{{"phone", kPhone}, {"pin", "4321"}}.dump());
  }));
  EXPECT_EQ(right.status, 429) << right.body;
  EXPECT_EQ(json::parse(right.body, nullptr, false).value("error", ""), "too many attempts, please try again later");
  EXPECT_FALSE(right.Header("Retry-After").empty());
}

}  // namespace
}  // namespace qv
