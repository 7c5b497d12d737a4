// The operator's session tools and the portal's purchases sent while the
// built program stops, seen from outside. Eight customers redeem an hour
// each; the program is told to stop (SIGTERM) with every nft it runs held
// at a gate, so the stop waits in its firewall clean-up with the server
// still answering; then a merge, a transfer, a conversion to a voucher, a
// kick and a new customer's redemption arrive. After a restart on the same
// data no pair of clients has more time than the two bought, no voucher was
// made or spent, and a kicked client is not back.
//
// The rounds of SIGTERM-then-SIGKILL send the same tools at seeded moments
// of a stop slowed by a delay on every nft and cut it with a SIGKILL at a
// seeded moment: whatever the cut finds done, the restart gives no pair more
// than was bought. The seed is in every failure's trace and QV_FAULT_SEED
// replays it. Needs root; skipped without.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/program.hpp"
#include "support/program_test.hpp"
#include "support/time_limit.hpp"
#include "support/wait.hpp"

namespace qv {
namespace stop_tools_test {

using nlohmann::json;
using test::Program;

constexpr int64_t kBought = 3600;  // each customer's voucher: one hour
constexpr int kCustomers = 6;
constexpr int kRounds = 3;

std::string Mac(int i) { return "02:00:5e:10:02:" + std::to_string(10 + i); }
std::string Ip(int i) { return "10.0.0." + std::to_string(60 + i); }
test::Headers As(int i) { return {{"X-Test-MAC", Mac(i)}, {"X-Forwarded-For", Ip(i)}}; }

// Customer 0's time merged into 1's, 2's moved to the new MAC 6, 3's made a
// voucher, 4 kicked, and 7 redeeming a voucher of its own.
constexpr int kMergeSource = 0, kMergeTarget = 1, kMoved = 2, kMovedTo = 6, kConverted = 3, kKicked = 4, kLateBuyer = 7;

QV_SUITE_TIME_LIMIT(StopToolsNetns, 150);

class StopToolsNetns : public test::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    WriteConfig(R"({"admin":{"password":"stop-pass"},"machine":{"devMode":true}})");
    std::string real;
    for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
      if (std::filesystem::exists(p)) {
        real = p;
        break;
      }
    }
    ASSERT_FALSE(real.empty()) << "no nft on this machine";
    // nft first on the program's PATH: while the hold file exists every call
    // waits for it to go (at most 30 s); the delay file holds a sleep each
    // call takes first.
    bin_ = dir_ / "held-bin";
    hold_ = dir_ / "hold";
    delay_ = dir_ / "delay";
    std::filesystem::create_directories(bin_);
    std::ofstream(bin_ / "nft") << "#!/bin/sh\ni=0\nwhile [ -e '" << hold_.string()
                                << "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                << "[ -s '" << delay_.string() << "' ] && sleep \"$(cat '" << delay_.string()
                                << "')\"\nexec " << real << " \"$@\"\n";
    std::filesystem::permissions(bin_ / "nft", std::filesystem::perms::owner_all);
  }

  test::ProgramOptions SlowOptions(const std::filesystem::path& data) const {
    test::ProgramOptions o = Options(data);
    o.prelude = "export PATH='" + bin_.string() + "':\"$PATH\"";
    return o;
  }

  // A fresh data folder with a voucher for every customer and the late buyer.
  std::filesystem::path Data(const std::string& name) {
    const auto data = dir_ / name;
    std::filesystem::create_directories(data);
    return data;
  }
  void AddVouchers(const std::filesystem::path& data) {
    std::string sql;
    for (int i = 0; i <= kLateBuyer; ++i)
      sql += "INSERT INTO vouchers (code, duration_mins, price_pesos, is_used, created_at) VALUES ('STOPTOOL" +
             std::to_string(i) + "', 60, 20, 0, '2026-01-01 00:00:00');";
    ASSERT_EQ(Sql(data / "quelvano.db", sql), "");
  }

  static int Redeem(Program& p, int i) {
    test::Headers h = As(i);
    h.emplace_back("Content-Type", "application/json");
    return p.Http("POST", "/api/portal/voucher", h, R"({"code":"stoptool)" + std::to_string(i) + R"("})").status;
  }
  static int64_t Remaining(Program& p, int i) {
    test::HttpAnswer a = p.Http("GET", "/api/portal/session", As(i));
    auto j = json::parse(a.body, nullptr, false);
    if (a.status != 200 || !j.is_object() || j.value("active", false) != true) return 0;
    return j.value("remainingSecs", int64_t{0});
  }

  // The program with every customer's hour redeemed.
  std::unique_ptr<Program> BootWithSessions(const std::filesystem::path& data) {
    auto p = StartHealthy(SlowOptions(data));
    if (!p) return nullptr;
    AddVouchers(data);
    for (int i = 0; i < kCustomers; ++i) {
      if (i == kMovedTo) continue;
      EXPECT_EQ(Redeem(*p, i), 200) << Mac(i) << "\n" << p->Logs();
    }
    return p;
  }

  struct Tool {
    const char* name;
    std::string method, path, body;
  };
  static std::vector<Tool> Tools() {
    return {
        {"merge", "POST", "/api/admin/sessions/merge",
         json{{"sourceMAC", Mac(kMergeSource)}, {"targetMAC", Mac(kMergeTarget)}}.dump()},
        {"transfer", "POST", "/api/admin/sessions/" + Mac(kMoved) + "/transfer",
         json{{"newMac", Mac(kMovedTo)}, {"newIp", Ip(kMovedTo)}}.dump()},
        {"to-voucher", "POST", "/api/admin/sessions/" + Mac(kConverted) + "/to-voucher", ""},
        {"kick", "POST", "/api/admin/sessions/" + Mac(kKicked) + "/kick", ""},
    };
  }
  // Sends every tool and the late buyer's redemption at once, each on a
  // thread of its own; the answers in Tools() order, the redemption last.
  static std::vector<std::future<test::HttpAnswer>> SendAll(Program& p, const test::Headers& admin) {
    std::vector<std::future<test::HttpAnswer>> out;
    for (const Tool& t : Tools()) {
      out.push_back(std::async(std::launch::async, [&p, admin, t] {
        test::Headers h = admin;
        if (!t.body.empty()) h.emplace_back("Content-Type", "application/json");
        return p.Http(t.method, t.path, h, t.body);
      }));
    }
    out.push_back(std::async(std::launch::async, [&p] {
      test::Headers h = As(kLateBuyer);
      h.emplace_back("Content-Type", "application/json");
      return p.Http("POST", "/api/portal/voucher", h, R"({"code":"stoptool7"})");
    }));
    return out;
  }

  // After the restart: no pair above what it bought, no voucher made from a
  // session that is also back, the kicked client gone when its kick was
  // answered, the late buyer's voucher spent only with its session.
  void ExpectNothingGivenTwice(Program& p, const std::filesystem::path& data, bool kick_answered) {
    const auto db = data / "quelvano.db";
    const int64_t merged = Remaining(p, kMergeSource) + Remaining(p, kMergeTarget);
    EXPECT_LE(merged, 2 * kBought) << "merge pair\n" << p.Logs();
    EXPECT_LE(Remaining(p, kMoved) + Remaining(p, kMovedTo), kBought) << "transfer pair\n" << p.Logs();
    // A voucher made from customer 3's time counts as that time.
    const std::string made = Sql(db, "SELECT COALESCE(SUM(duration_mins), 0) FROM vouchers WHERE price_pesos = 0");
    EXPECT_LE(Remaining(p, kConverted) + std::stoll(made) * 60, kBought + 59) << "converted\n" << p.Logs();
    if (kick_answered) {
      EXPECT_EQ(Remaining(p, kKicked), 0) << "kicked client back\n" << p.Logs();
    }
    EXPECT_LE(Remaining(p, kKicked), kBought);
    const std::string spent = Sql(db, "SELECT is_used FROM vouchers WHERE code = 'STOPTOOL7'");
    EXPECT_EQ(Remaining(p, kLateBuyer) > 0, spent == "1\n") << spent << p.Logs();
  }

  std::filesystem::path bin_, hold_, delay_;
};

TEST_F(StopToolsNetns, SessionChangesDuringAnOrderlyStopAreRefusedAndNothingIsGivenTwice) {
  const auto data = Data("data");
  {
    auto first = BootWithSessions(data);
    ASSERT_TRUE(first);
    const test::Headers admin = AdminHeaders(*first, "stop-pass");
    ASSERT_FALSE(admin.empty()) << first->Logs();

    // The stop from here on waits at its first nft, with the server up.
    std::ofstream(hold_.string()) << "held\n";
    first->Signal(SIGTERM);
    ASSERT_TRUE(test::WaitUntil([&] { return first->Err().find("Persisted sessions to disk") != std::string::npos; }))
        << first->Logs();
    auto answers = SendAll(*first, admin);
    // Refused at once: none of them needs the held firewall.
    for (size_t i = 0; i < answers.size(); ++i) {
      const char* what = i < Tools().size() ? Tools()[i].name : "redemption";
      ASSERT_EQ(answers[i].wait_for(test::Scaled(std::chrono::seconds(10))), std::future_status::ready) << what;
      test::HttpAnswer a = answers[i].get();
      EXPECT_EQ(a.status, 503) << what << " " << a.body;
      EXPECT_EQ(json::parse(a.body, nullptr, false).value("error", ""), "shutting down, try again") << what;
    }
    std::filesystem::remove(hold_);
    EXPECT_EQ(first->Wait(std::chrono::seconds(30)), 0) << first->Logs();
  }
  auto after = StartHealthy(SlowOptions(data));
  ASSERT_TRUE(after);
  ExpectNothingGivenTwice(*after, data, false);
  // Every session is back as it was, the kicked one too (its kick was refused).
  for (int i : {kMergeSource, kMergeTarget, kMoved, kConverted, kKicked}) {
    EXPECT_GT(Remaining(*after, i), kBought - 60) << Mac(i) << "\n" << after->Logs();
  }
  EXPECT_EQ(after->Stop(SIGTERM, std::chrono::seconds(20)), 0) << after->Logs();
}

TEST_F(StopToolsNetns, SigtermThenSigkillWithSessionToolsInFlightGivesNoPairMoreThanBought) {
  const uint32_t seed = test::FaultSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QV_FAULT_SEED replays it)");
  std::mt19937 rng(seed);
  for (int round = 0; round < kRounds; ++round) {
    const int tools_after_ms = std::uniform_int_distribution<int>(0, 150)(rng);
    const int kill_after_ms = std::uniform_int_distribution<int>(50, 600)(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ": tools " + std::to_string(tools_after_ms) +
                 " ms after SIGTERM, SIGKILL " + std::to_string(kill_after_ms) + " ms after it");
    const auto data = Data("round-" + std::to_string(round));
    bool kick_answered = false;
    {
      auto first = BootWithSessions(data);
      ASSERT_TRUE(first);
      const test::Headers admin = AdminHeaders(*first, "stop-pass");
      ASSERT_FALSE(admin.empty()) << first->Logs();
      std::ofstream(delay_.string()) << "0.2\n";  // a stop (and a tool) that takes a while
      const pid_t pid = first->pid();
      std::thread killer([pid, kill_after_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
        ::kill(pid, SIGKILL);
      });
      first->Signal(SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(tools_after_ms));
      auto answers = SendAll(*first, admin);
      for (auto& a : answers) a.wait();
      killer.join();
      kick_answered = answers[3].get().status == 200;
      const int status = first->Wait(std::chrono::seconds(30));
      EXPECT_TRUE(status == 0 || status == 128 + SIGKILL) << status << "\n" << first->Logs();
      std::filesystem::remove(delay_);
    }
    auto after = StartHealthy(SlowOptions(data));
    ASSERT_TRUE(after);
    ExpectNothingGivenTwice(*after, data, kick_answered);
    EXPECT_EQ(after->Stop(SIGKILL, std::chrono::seconds(20)), 128 + SIGKILL);
  }
}

}  // namespace stop_tools_test
}  // namespace qv
