// Power loss and orderly restart of the built program, seen from outside.
//
// Paid sessions are bought the way a customer buys them (claim the coin
// slot, coins from the ESP32 board, release), then the program is killed
// outright (a power cut) or stopped with SIGTERM, and started again on the
// same data. Every session must come back running, with no more time lost
// than the countdown since its row was last written, and its MAC must be
// allowed again in the new firewall table.
//
// Each run is sealed off in the program sandbox (support/program.hpp): a
// fresh network namespace per run, so nothing of the old firewall survives,
// and a mount namespace with tmpfs over the fixed paths, where the data
// folder of the test is bind-mounted onto /opt/quelvano/data so the database
// and the shutdown file outlive the run. Needs root; skipped without.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "support/program.hpp"
#include "support/program_test.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using Stopwatch = std::chrono::steady_clock;
using test::Program;
using test::TempDir;

const std::string kToken = "power-test-esp32-token";
const std::string kDevice = "pwr-esp32";

struct Reply {
  int code = 0;
  nlohmann::json body;
};

struct Customer {
  std::string mac;  // lower case, as the firewall lists it
  std::string ip;
  int64_t pulses;  // one peso each
};

// Default rates: 1 peso = 10 min, 2 = 20 min, 5 = 60 min.
const std::vector<Customer> kCustomers = {
    {"02:00:5e:10:00:11", "10.0.0.11", 1},
    {"02:00:5e:10:00:12", "10.0.0.12", 2},
    {"02:00:5e:10:00:13", "10.0.0.13", 5},
};
const std::map<int64_t, int64_t> kPaidSecs = {{1, 600}, {2, 1200}, {5, 3600}};

// Slow by nature: two starts of the built program and a countdown per test.
QV_SUITE_TIME_LIMIT(PowerLossNetns, 30);

class PowerLossNetns : public test::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    std::filesystem::create_directories(dir_ / "data");
    WriteConfig(R"({"machine":{"devMode":true},
        "coinslot":{"esp32Enabled":true,"esp32Token":")" +
                kToken + R"(","pulseValue":1}})");
  }

  std::unique_ptr<Program> Boot() { return StartHealthy(Options(dir_ / "data")); }

  // A request over loopback inside the program's network namespace.
  Reply Http(Program& p, const std::string& method, const std::string& path, test::Headers headers = {},
             const std::string& body = "") {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    test::HttpAnswer a = p.Http(method, path, headers, body);
    return Reply{a.status, nlohmann::json::parse(a.body, nullptr, false)};
  }
  static test::Headers As(const Customer& c) { return {{"X-Test-MAC", c.mac}, {"X-Forwarded-For", c.ip}}; }
  Reply Device(Program& p, const std::string& path, const std::string& body) {
    return Http(p, "POST", path, {{"X-ESP32-Token", kToken}}, body);
  }

  std::string Sql(const std::string& sql) const { return ProgramTest::Sql(DatabaseFile(), sql); }

  std::string NftSet(Program& p, const std::string& set) {
    auto c = p.RunInside({"nft", "list", "set", "inet", "quelvano", set});
    return c.out + c.err;
  }

  // Seconds left on the customer's running session, or -1 without one.
  int64_t Remaining(Program& p, const Customer& c) {
    Reply r = Http(p, "GET", "/api/portal/session", As(c));
    if (r.code != 200 || !r.body.is_object() || r.body.value("active", false) != true) return -1;
    return r.body.value("remainingSecs", int64_t{-1});
  }

  // Claim, coins, release: the purchase a customer makes at the machine.
  void Buy(Program& p, const Customer& c) {
    Reply claim = Http(p, "POST", "/api/portal/claim-coinslot", As(c));
    ASSERT_EQ(claim.code, 200) << c.mac << " " << claim.body.dump();
    Reply coin =
        Device(p, "/api/esp32/coin", R"({"deviceId":")" + kDevice + R"(","pulses":)" + std::to_string(c.pulses) + "}");
    ASSERT_EQ(coin.code, 200) << c.mac << " " << coin.body.dump();
    Reply rel = Http(p, "POST", "/api/portal/release-coinslot", As(c));
    ASSERT_EQ(rel.code, 200) << c.mac << " " << rel.body.dump();
  }

  // Buys a session for every customer, stops the program with sig, starts
  // it again and returns, per customer, the time left just before the stop
  // and just after the restart (with the program left running in *after).
  struct Outcome {
    int64_t before = -1, after = -1;
    double since_purchase = 0;  // seconds from the purchase to the re-check
  };
  std::vector<Outcome> StopAndRestart(int sig, const std::vector<Customer>& customers,
                                      std::unique_ptr<Program>* after) {
    std::vector<Outcome> out(customers.size());
    auto first = Boot();
    if (!first) return {};
    Reply reg = Device(*first, "/api/esp32/register", R"({"deviceId":")" + kDevice + R"(","firmwareVer":"1.0"})");
    EXPECT_EQ(reg.code, 200) << reg.body.dump();
    EXPECT_EQ(Sql("UPDATE esp32_devices SET status = 'approved' WHERE device_id = '" + kDevice + "'"), "");

    std::vector<Stopwatch::time_point> bought;
    for (const auto& c : customers) {
      Buy(*first, c);
      if (::testing::Test::HasFatalFailure()) return {};
      bought.push_back(Stopwatch::now());
    }
    std::string allowed = NftSet(*first, "allowed_macs");
    for (const auto& c : customers) EXPECT_NE(allowed.find(c.mac), std::string::npos) << c.mac << "\n" << allowed;
    // Some countdown first, so a reload that replays the full purchase shows.
    for (size_t i = 0; i < customers.size(); ++i) {
      const int64_t paid = kPaidSecs.at(customers[i].pulses);
      EXPECT_TRUE(test::WaitUntil([&] { return Remaining(*first, customers[i]) <= paid - 2; }))
          << customers[i].mac << " does not count down";
      out[i].before = Remaining(*first, customers[i]);
    }

    int status = first->Stop(sig, std::chrono::seconds(20));
    EXPECT_EQ(status, sig == SIGKILL ? 128 + SIGKILL : 0) << first->Logs();
    first.reset();

    *after = Boot();
    if (!*after) return {};
    for (size_t i = 0; i < customers.size(); ++i) {
      out[i].after = Remaining(**after, customers[i]);
      out[i].since_purchase = std::chrono::duration<double>(Stopwatch::now() - bought[i]).count();
    }
    return out;
  }

  void ExpectAllowedOnceEach(Program& p, const std::vector<Customer>& customers) {
    std::string allowed = NftSet(p, "allowed_macs");
    std::string pairs = NftSet(p, "allowed_clients");
    for (const auto& c : customers) {
      EXPECT_NE(allowed.find(c.mac), std::string::npos) << c.mac << " not re-allowed\n" << allowed;
      EXPECT_NE(pairs.find(c.mac + " . " + c.ip), std::string::npos) << c.ip << " not re-allowed\n" << pairs;
      EXPECT_EQ(Sql("SELECT COUNT(*) FROM sessions WHERE is_active = 1 AND lower(mac) = '" + c.mac + "'"), "1\n")
          << c.mac;
    }
  }
};

TEST_F(PowerLossNetns, PowerCutLosesAtMostTheCountdownSinceTheLastRowWrite) {
  std::unique_ptr<Program> after;
  auto outcome = StopAndRestart(SIGKILL, kCustomers, &after);
  ASSERT_EQ(outcome.size(), kCustomers.size());
  for (size_t i = 0; i < kCustomers.size(); ++i) {
    const auto& c = kCustomers[i];
    const auto& o = outcome[i];
    const int64_t paid = kPaidSecs.at(c.pulses);
    ASSERT_GT(o.before, 0) << c.mac;
    ASSERT_GT(o.after, 0) << c.mac << " lost at the power cut\n" << after->Logs();
    // The rows were written at the purchase and, at most, every 30 s since.
    const double bound = std::min(30.0, o.since_purchase) + 2;
    EXPECT_LE(o.before - o.after, bound) << c.mac << " before " << o.before << " after " << o.after;
    EXPECT_LE(o.after, paid) << c.mac << " more time than was paid for";
  }
  ExpectAllowedOnceEach(*after, kCustomers);
  EXPECT_EQ(after->Stop(SIGTERM, std::chrono::seconds(20)), 0) << after->Logs();
}

// A power cut while a customer holds the slot with 7 pesos in it: after the
// restart the money is the customer's session (60 + 20 min) and one sale,
// nothing is left pending, and a second power cut changes nothing.
TEST_F(PowerLossNetns, PowerCutDuringAHoldKeepsItsCoins) {
  const Customer c{"02:00:5e:10:00:21", "10.0.0.21", 0};
  {
    auto first = Boot();
    ASSERT_TRUE(first);
    Reply reg = Device(*first, "/api/esp32/register", R"({"deviceId":")" + kDevice + R"(","firmwareVer":"1.0"})");
    ASSERT_EQ(reg.code, 200) << reg.body.dump();
    ASSERT_EQ(Sql("UPDATE esp32_devices SET status = 'approved' WHERE device_id = '" + kDevice + "'"), "");
    ASSERT_EQ(Http(*first, "POST", "/api/portal/claim-coinslot", As(c)).code, 200);
    for (const char* pulses : {"5", "2"}) {
      Reply coin = Device(*first, "/api/esp32/coin", R"({"deviceId":")" + kDevice + R"(","pulses":)" + pulses + "}");
      ASSERT_EQ(coin.code, 200) << coin.body.dump();
    }
    EXPECT_EQ(first->Stop(SIGKILL, std::chrono::seconds(20)), 128 + SIGKILL);
  }
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot);
    auto again = Boot();
    ASSERT_TRUE(again);
    const int64_t left = Remaining(*again, c);
    EXPECT_GT(left, 80 * 60 - 10) << again->Logs();
    EXPECT_LE(left, 80 * 60);
    EXPECT_EQ(Sql("SELECT status, amount_pesos FROM transactions WHERE lower(mac) = '" + c.mac + "'"),
              "completed|7.0\n");
    EXPECT_EQ(again->Stop(SIGKILL, std::chrono::seconds(20)), 128 + SIGKILL);
  }
}

// The boards have no battery clock: the clock of a boot may stand hours from
// the last run's until NTP sets it. A hold kept over a power cut comes back
// with the clock 5 h ahead (the board's coin sent after the boot is its
// holder's, none unclaimed), a running session keeps its seconds, and the
// sales are the coins once; then the same with the clock 5 h behind.
// Three starts of the program.
QV_TEST_TIME_LIMIT(PowerLossNetns, BootsWithTheClockHoursAheadOrBehindKeepHoldsAndSessions, 60);
TEST_F(PowerLossNetns, BootsWithTheClockHoursAheadOrBehindKeepHoldsAndSessions) {
  const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  if (!std::filesystem::exists(kFaketime)) GTEST_SKIP() << "libfaketime not installed (scripts/setup --test)";
  const Customer running{"02:00:5e:10:00:41", "10.0.0.41", 5};
  const Customer holder{"02:00:5e:10:00:42", "10.0.0.42", 1};
  auto boot_at = [&](const std::string& shift) {
    test::ProgramOptions o = Options(dir_ / "data");
    o.prelude = std::string("export LD_PRELOAD='") + kFaketime + "' FAKETIME='" + shift +
                "' FAKETIME_DONT_FAKE_MONOTONIC=1 DONT_FAKE_MONOTONIC=1 "
                "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"";
    return StartHealthy(o);
  };
  int64_t before = 0;
  {
    auto first = Boot();
    ASSERT_TRUE(first);
    Reply reg = Device(*first, "/api/esp32/register", R"({"deviceId":")" + kDevice + R"(","firmwareVer":"1.0"})");
    ASSERT_EQ(reg.code, 200) << reg.body.dump();
    ASSERT_EQ(Sql("UPDATE esp32_devices SET status = 'approved' WHERE device_id = '" + kDevice + "'"), "");
    Buy(*first, running);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Http(*first, "POST", "/api/portal/claim-coinslot", As(holder)).code, 200);
    before = Remaining(*first, running);
    ASSERT_GT(before, 3500);
    EXPECT_EQ(first->Stop(SIGKILL, std::chrono::seconds(20)), 128 + SIGKILL);
  }
  int64_t held_secs = 0;
  for (const char* shift : {"+5h", "-5h"}) {
    SCOPED_TRACE(shift);
    auto p = boot_at(shift);
    ASSERT_TRUE(p);
    const int64_t left = Remaining(*p, running);
    EXPECT_GT(left, before - 35) << p->Logs();
    EXPECT_LE(left, 3600);
    before = left;
    if (held_secs == 0) {
      // The board sends the coin it counted during the cut again: the holder's.
      Reply coin = Device(*p, "/api/esp32/coin", R"({"deviceId":")" + kDevice + R"(","pulses":1})");
      ASSERT_EQ(coin.code, 200) << coin.body.dump() << p->Logs();
      ASSERT_EQ(Http(*p, "POST", "/api/portal/release-coinslot", As(holder)).code, 200);
      held_secs = Remaining(*p, holder);
      EXPECT_GT(held_secs, 590) << p->Logs();
    } else {
      EXPECT_GT(Remaining(*p, holder), held_secs - 35) << p->Logs();
    }
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM transactions WHERE status = 'unclaimed'"), "0\n");
    EXPECT_EQ(Sql("SELECT COUNT(*), SUM(amount_pesos) FROM transactions WHERE status = 'completed'"), "2|6.0\n");
    EXPECT_EQ(Sql("SELECT SUM(total_income) FROM sales_dailies"), "6.0\n");
    EXPECT_EQ(p->Stop(SIGKILL, std::chrono::seconds(20)), 128 + SIGKILL);
  }
}

TEST_F(PowerLossNetns, OrderlyStopLosesNoTimeAndReallowsEverySession) {
  std::unique_ptr<Program> after;
  auto outcome = StopAndRestart(SIGTERM, kCustomers, &after);
  ASSERT_EQ(outcome.size(), kCustomers.size());
  for (size_t i = 0; i < kCustomers.size(); ++i) {
    const auto& c = kCustomers[i];
    const auto& o = outcome[i];
    ASSERT_GT(o.before, 0) << c.mac;
    ASSERT_GT(o.after, 0) << c.mac << " lost at the orderly stop\n" << after->Logs();
    EXPECT_LE(o.before - o.after, 3) << c.mac << " before " << o.before << " after " << o.after;
    EXPECT_LE(o.after, o.before + 1) << c.mac << " before " << o.before << " after " << o.after;
  }
  ExpectAllowedOnceEach(*after, kCustomers);
  // The shutdown file was taken up and removed by the reload.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "persisted_sessions.json"));
  EXPECT_EQ(after->Stop(SIGTERM, std::chrono::seconds(20)), 0) << after->Logs();
}

}  // namespace
}  // namespace qv
