// SIGKILL at a random moment of a purchase, seen from outside: the built
// program in its sandbox, a customer claiming the coin slot, coins from the
// ESP32 board one by one and the release, and a SIGKILL fired from another
// thread at a random point between the first coin and the sale. After a
// restart on the same data, every coin the board was told "accepted" is in
// a sale (none lost), no coin is counted twice, nothing is left pending,
// and the sale's time is the customer's running session, allowed again in
// the new firewall table.
//
// Several rounds, each with its own data folder, from one seeded random
// sequence; the seed is in every failure's trace and QV_FAULT_SEED replays
// it. Needs root; skipped without.
//
// Then the cut at each named point of a purchase (QUELVANO_CUT_POINT): a
// voucher redemption and a coin conversion, each for a new customer and for
// one whose session is extended, killed inside the transaction that stores
// them and right after it. After the restart the voucher is either unused
// with no sale and no time, or used with its sale and its time; the coins
// give their time and their sale exactly once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/program.hpp"
#include "support/program_test.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using test::Program;
using test::TempDir;

const std::string kKillToken = "kill-test-esp32-token";
const std::string kKillDevice = "kill-esp32";
const std::string kBuyerMac = "02:00:5e:10:00:31";
const std::string kBuyerIp = "10.0.0.31";
constexpr int kRounds = 4;

// Four kills and restarts of the program: 25-30 s alone, 58 s beside the
// other suites at load.
QV_SUITE_TIME_LIMIT(PurchaseKillNetns, 120);
QV_SUITE_TIME_LIMIT(PurchaseCutNetns, 120);

class PurchaseKillNetns : public test::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    WriteConfig(R"({"machine":{"devMode":true},
      "coinslot":{"esp32Enabled":true,"esp32Token":")" +
                kKillToken + R"(","pulseValue":1}})");
  }

  std::unique_ptr<Program> Boot(const std::filesystem::path& data) { return StartHealthy(Options(data)); }
  static int Post(Program& p, const std::string& path, const std::string& body, bool device) {
    test::Headers h = device ? test::Headers{{"X-ESP32-Token", kKillToken}}
                             : test::Headers{{"X-Test-MAC", kBuyerMac}, {"X-Forwarded-For", kBuyerIp}};
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    return p.Http("POST", path, h, body).status;
  }
  static int64_t Remaining(Program& p) {
    test::HttpAnswer a =
        p.Http("GET", "/api/portal/session", {{"X-Test-MAC", kBuyerMac}, {"X-Forwarded-For", kBuyerIp}});
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    if (a.status != 200 || !j.is_object() || j.value("active", false) != true) return -1;
    return j.value("remainingSecs", int64_t{-1});
  }
};

TEST_F(PurchaseKillNetns, NoAcknowledgedCoinAndNoPaidSessionIsLost) {
  const uint32_t seed = test::FaultSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QV_FAULT_SEED replays it)");
  std::mt19937 rng(seed);

  for (int round = 0; round < kRounds; ++round) {
    const int coins = std::uniform_int_distribution<int>(1, 6)(rng);
    const int kill_after_ms = std::uniform_int_distribution<int>(0, 120)(rng);
    const int gap_ms = std::uniform_int_distribution<int>(0, 15)(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(coins) + " coins " + std::to_string(gap_ms) +
                 " ms apart, SIGKILL " + std::to_string(kill_after_ms) + " ms after the first");
    const auto data = dir_ / ("round-" + std::to_string(round));
    std::filesystem::create_directories(data);
    const auto db_file = data / "quelvano.db";

    auto first = Boot(data);
    ASSERT_TRUE(first);
    ASSERT_EQ(Post(*first, "/api/esp32/register", R"({"deviceId":")" + kKillDevice + R"(","firmwareVer":"1.0"})", true),
              200);
    ASSERT_EQ(Sql(db_file, "UPDATE esp32_devices SET status = 'approved'"), "");
    ASSERT_EQ(Post(*first, "/api/portal/claim-coinslot", "", false), 200);

    // The purchase on this thread, the SIGKILL from another.
    const std::string coin = R"({"deviceId":")" + kKillDevice + R"(","pulses":1})";
    int acked = 0, unanswered = 0;
    std::thread killer;
    struct JoinAtExit {
      std::thread& t;
      ~JoinAtExit() {
        if (t.joinable()) t.join();
      }
    } join_killer{killer};
    const pid_t pid = first->pid();
    for (int i = 0; i < coins; ++i) {
      const int status = Post(*first, "/api/esp32/coin", coin, true);
      if (status == 200) ++acked;
      if (status == 0) {
        ++unanswered;  // in flight at the kill: it may or may not have been credited
        break;
      }
      ASSERT_TRUE(status == 200) << "coin answered " << status << "\n" << first->Logs();
      if (i == 0) {
        killer = std::thread([pid, kill_after_ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
          ::kill(pid, SIGKILL);
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    }
    if (unanswered == 0) (void)Post(*first, "/api/portal/release-coinslot", "", false);
    if (killer.joinable()) killer.join();
    EXPECT_EQ(first->Wait(std::chrono::seconds(20)), 128 + SIGKILL) << first->Logs();
    first.reset();

    auto after = Boot(data);
    ASSERT_TRUE(after);
    // The boot converted what the kill left pending.
    EXPECT_EQ(Sql(db_file, "SELECT COUNT(*) FROM transactions WHERE status = 'pending'"), "0\n");
    EXPECT_EQ(Sql(db_file, "SELECT COUNT(*) FROM transactions WHERE status = 'failed'"), "0\n");
    const int sold = std::atoi(
        Sql(db_file,
            "SELECT CAST(COALESCE(SUM(amount_pesos), 0) AS INTEGER) FROM transactions WHERE status = 'completed'")
            .c_str());
    EXPECT_GE(sold, acked) << "an acknowledged coin was lost\n" << after->Logs();
    EXPECT_LE(sold, acked + unanswered) << "a coin was counted twice\n" << after->Logs();
    const int64_t minutes = std::atoll(
        Sql(db_file, "SELECT COALESCE(SUM(duration_mins), 0) FROM transactions WHERE status = 'completed'").c_str());
    if (sold > 0) {
      const int64_t left = Remaining(*after);
      EXPECT_LE(left, minutes * 60) << "more time than was paid for";
      EXPECT_GT(left, minutes * 60 - 30) << "the paid session was lost\n" << after->Logs();
      auto set = after->RunInside({"nft", "list", "set", "inet", "quelvano", "allowed_macs"});
      EXPECT_NE(set.out.find(kBuyerMac), std::string::npos) << set.out << set.err;
    }
    EXPECT_EQ(after->Stop(SIGTERM, std::chrono::seconds(20)), 0) << after->Logs();
  }
}

// ---- the cut at each named point --------------------------------------------

struct CutCase {
  const char* point;
  bool voucher;  // else coins
  bool extend;   // the customer already has time running (bought before the cut run)
  bool kept;     // the cut purchase is stored (its transaction committed)
};

class PurchaseCutNetns : public PurchaseKillNetns, public ::testing::WithParamInterface<CutCase> {
 protected:
  std::unique_ptr<Program> BootCut(const std::filesystem::path& data, const std::string& point) {
    test::ProgramOptions o = Options(data);
    if (!point.empty()) o.env.emplace_back("QUELVANO_CUT_POINT", point);
    return StartHealthy(o);
  }
  // One peso through the board: claim, coin, release (the release converts).
  static int BuyWithCoin(Program& p) {
    if (Post(p, "/api/portal/claim-coinslot", "", false) != 200) return -1;
    if (Post(p, "/api/esp32/coin", R"({"deviceId":")" + kKillDevice + R"(","pulses":1})", true) != 200) return -1;
    return Post(p, "/api/portal/release-coinslot", "", false);
  }
  static int Redeem(Program& p, const std::string& code) {
    return Post(p, "/api/portal/voucher", R"({"code":")" + code + R"("})", false);
  }
};

TEST_P(PurchaseCutNetns, LeavesAllOrNothingAndTheTimeOnce) {
  const CutCase& c = GetParam();
  const auto data = dir_ / "data";
  std::filesystem::create_directories(data);
  const auto db_file = data / "quelvano.db";
  // Default rates: 1 peso = 10 minutes. The voucher: 30 minutes for 20 pesos.
  const int64_t before_secs = c.extend ? 600 : 0;
  const int64_t bought_secs = c.voucher ? 1800 : 600;

  {
    auto setup = BootCut(data, "");
    ASSERT_TRUE(setup);
    ASSERT_EQ(Post(*setup, "/api/esp32/register", R"({"deviceId":")" + kKillDevice + R"(","firmwareVer":"1.0"})", true),
              200);
    ASSERT_EQ(Sql(db_file, "UPDATE esp32_devices SET status = 'approved'"), "");
    ASSERT_EQ(Sql(db_file,
                  "INSERT INTO vouchers (code, duration_mins, price_pesos, is_used, created_at) "
                  "VALUES ('CUTPOINT', 30, 20, 0, '2026-01-01 00:00:00')"),
              "");
    if (c.extend) {
      ASSERT_EQ(BuyWithCoin(*setup), 200) << setup->Logs();
    }
    ASSERT_EQ(setup->Stop(SIGTERM, std::chrono::seconds(20)), 0) << setup->Logs();
  }
  {
    auto cut = BootCut(data, c.point);
    ASSERT_TRUE(cut);
    const int status = c.voucher ? Redeem(*cut, "cutpoint") : BuyWithCoin(*cut);
    EXPECT_EQ(status, 0) << "answered although cut at " << c.point;
    EXPECT_EQ(cut->Wait(std::chrono::seconds(20)), 128 + SIGKILL) << cut->Logs();
  }
  auto after = BootCut(data, "");
  ASSERT_TRUE(after);
  const bool kept = c.kept || !c.voucher;  // the boot converts coins the cut left pending
  EXPECT_EQ(Sql(db_file, "SELECT COUNT(*) FROM transactions WHERE status IN ('pending', 'converting', 'failed')"),
            "0\n");
  const int sales = (c.extend ? 1 : 0) + (kept ? 1 : 0);
  EXPECT_EQ(Sql(db_file, "SELECT COUNT(*) FROM transactions WHERE status = 'completed'"), std::to_string(sales) + "\n")
      << after->Logs();
  const int pesos = (c.extend ? 1 : 0) + (kept ? (c.voucher ? 20 : 1) : 0);
  EXPECT_EQ(Sql(db_file, "SELECT CAST(COALESCE(SUM(amount_pesos), 0) AS INTEGER) FROM transactions"),
            std::to_string(pesos) + "\n");
  EXPECT_EQ(Sql(db_file, "SELECT CAST(COALESCE(SUM(total_income), 0) AS INTEGER) FROM sales_dailies"),
            std::to_string(pesos) + "\n")
      << "the day's sales differ from the transactions";
  if (c.voucher) {
    EXPECT_EQ(Sql(db_file, "SELECT is_used FROM vouchers WHERE code = 'CUTPOINT'"), kept ? "1\n" : "0\n");
    EXPECT_EQ(Sql(db_file, "SELECT COUNT(*) FROM transactions WHERE type = 'voucher'"), kept ? "1\n" : "0\n");
  }
  EXPECT_EQ(Sql(db_file, "SELECT COUNT(*) FROM sessions WHERE is_active = 1"), (sales > 0 ? "1\n" : "0\n"));
  const int64_t paid = before_secs + (kept ? bought_secs : 0);
  const int64_t left = Remaining(*after);
  if (paid == 0) {
    EXPECT_EQ(left, -1) << "time given for a purchase that was not stored";
  } else {
    EXPECT_LE(left, paid) << "more time than was paid for";
    EXPECT_GT(left, paid - 60) << "paid time lost\n" << after->Logs();
  }
  if (c.voucher && !kept) {
    // The voucher is still good.
    EXPECT_EQ(Redeem(*after, "CUTPOINT"), 200) << after->Logs();
    EXPECT_GT(Remaining(*after), before_secs + bought_secs - 60);
  }
  EXPECT_EQ(after->Stop(SIGTERM, std::chrono::seconds(20)), 0) << after->Logs();
}

// A cut while a customer holds the slot: after the restart the hold stands
// for the time it had left, so the coin the board sends then is the
// customer's, not money nobody holds.
TEST_F(PurchaseCutNetns, AHoldOutlivesACut) {
  const auto data = dir_ / "data";
  std::filesystem::create_directories(data);
  const auto db_file = data / "quelvano.db";
  {
    auto first = BootCut(data, "");
    ASSERT_TRUE(first);
    ASSERT_EQ(Post(*first, "/api/esp32/register", R"({"deviceId":")" + kKillDevice + R"(","firmwareVer":"1.0"})", true),
              200);
    ASSERT_EQ(Sql(db_file, "UPDATE esp32_devices SET status = 'approved'"), "");
    ASSERT_EQ(Post(*first, "/api/portal/claim-coinslot", "", false), 200);
    EXPECT_EQ(first->Stop(SIGKILL, std::chrono::seconds(20)), 128 + SIGKILL);
  }
  auto after = BootCut(data, "");
  ASSERT_TRUE(after);
  ASSERT_EQ(Post(*after, "/api/esp32/coin", R"({"deviceId":")" + kKillDevice + R"(","pulses":1})", true), 200);
  ASSERT_EQ(Post(*after, "/api/portal/release-coinslot", "", false), 200) << after->Logs();
  EXPECT_GT(Remaining(*after), 540) << after->Logs();
  EXPECT_EQ(Sql(db_file, "SELECT COUNT(*) FROM transactions WHERE status = 'unclaimed'"), "0\n");
  EXPECT_EQ(Sql(db_file, "SELECT COUNT(*) FROM coinslot_holds"), "0\n");
  EXPECT_EQ(after->Stop(SIGTERM, std::chrono::seconds(20)), 0) << after->Logs();
}

// The same after an orderly stop: the board's coin during the stop is
// answered 503 (send it again later), and the coin it sends again after the
// start is its holder's, not money nobody holds.
TEST_F(PurchaseCutNetns, AHoldOutlivesAnOrderlyStop) {
  const auto data = dir_ / "data";
  std::filesystem::create_directories(data);
  const auto db_file = data / "quelvano.db";
  {
    auto first = BootCut(data, "");
    ASSERT_TRUE(first);
    ASSERT_EQ(Post(*first, "/api/esp32/register", R"({"deviceId":")" + kKillDevice + R"(","firmwareVer":"1.0"})", true),
              200);
    ASSERT_EQ(Sql(db_file, "UPDATE esp32_devices SET status = 'approved'"), "");
    ASSERT_EQ(Post(*first, "/api/portal/claim-coinslot", "", false), 200);
    EXPECT_EQ(first->Stop(SIGTERM, std::chrono::seconds(20)), 0) << first->Logs();
  }
  EXPECT_EQ(Sql(db_file, "SELECT COUNT(*) FROM coinslot_holds"), "1\n");
  auto after = BootCut(data, "");
  ASSERT_TRUE(after);
  ASSERT_EQ(Post(*after, "/api/esp32/coin", R"({"deviceId":")" + kKillDevice + R"(","pulses":1})", true), 200);
  ASSERT_EQ(Post(*after, "/api/portal/release-coinslot", "", false), 200) << after->Logs();
  EXPECT_GT(Remaining(*after), 540) << after->Logs();
  EXPECT_EQ(Sql(db_file, "SELECT COUNT(*) FROM transactions WHERE status = 'unclaimed'"), "0\n");
  EXPECT_EQ(Sql(db_file, "SELECT COUNT(*) FROM coinslot_holds"), "0\n");
  EXPECT_EQ(after->Stop(SIGTERM, std::chrono::seconds(20)), 0) << after->Logs();
}

INSTANTIATE_TEST_SUITE_P(
    EachCutPoint, PurchaseCutNetns,
    ::testing::Values(CutCase{"voucher:stored", true, false, false}, CutCase{"voucher:committed", true, false, true},
                      CutCase{"voucher:stored", true, true, false}, CutCase{"voucher:committed", true, true, true},
                      CutCase{"coin:stored", false, false, false}, CutCase{"coin:committed", false, false, true},
                      CutCase{"coin:stored", false, true, false}, CutCase{"coin:committed", false, true, true}),
    [](const ::testing::TestParamInfo<CutCase>& p) {
      return std::string(p.param.voucher ? "Voucher" : "Coin") + (p.param.kept ? "Committed" : "Stored") +
             (p.param.extend ? "Extend" : "New");
    });

}  // namespace
}  // namespace qv
