// The prize wheel over the real server: the portal's spin, allowance and
// prize list, the operator's prize and history routes, the allowance under
// a burst of spins, local days, and the weighted draw.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "http/middleware.hpp"
#include "portal/spin_wheel_handler.hpp"
#include "portal/spin_wheel_service.hpp"
#include "portal/tables.hpp"
#include "support/admin_stack.hpp"
#include "support/status_matchers.hpp"
#include "support/zone_guard.hpp"

namespace qv {
namespace {

using nlohmann::json;

// Default client address for portal calls; tests that need a second device pass a different one.
constexpr const char* kWheelMAC = "AA:BB:CC:00:00:51";

// Fixture for the wheel tests: the service, its handler, the portal group that identifies clients
// and the admin routes are all built over one stack, which is started before the wheel is
// configured.
class SpinWheelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The draw goes through draw_ when a test has set it and through RandomBelow otherwise; the
    // lambda reads draw_ on every spin, so a test can set it after SetUp.
    svc_ = std::make_unique<SpinWheelService>(stack_.svc.db(), stack_.svc.config, stack_.svc.clock,
                                              [this](uint64_t bound) -> Result<uint64_t> {
                                                if (draw_) return draw_(bound);
                                                return RandomBelow(bound);
                                              });
    handler_ = std::make_unique<SpinWheelHandler>(*svc_);
    // Clients say who they are with X-Test-MAC (development mode).
    Router& portal = stack_.server.router().Group("/", {ClientIdentify(true, [](std::string_view) { return ""; })});
    handler_->RegisterPortalRoutes(portal);
    handler_->RegisterAdminRoutes(stack_.admin);
    stack_.Start();
    // Every test starts with the wheel on and one spin per day, and changes these through
    // Configure where it needs to.
    Configure(true, 1);
  }
  void Configure(bool enabled, int daily) {
    // Both fields change on the shared config while ConfigWriteLock is held.
    ConfigWriteLock l(stack_.svc.config);
    stack_.svc.config.spinWheel.enabled = enabled;
    stack_.svc.config.spinWheel.dailySpins = daily;
  }
  struct Answer {
    int status;
    json body;
    // Answers "" for any body that is not an object, including a body that failed to parse, so
    // comparing against an expected error message never throws.
    std::string Error() const { return body.is_object() ? body.value("error", "") : ""; }
  };
  Answer Portal(const std::string& method, const std::string& path, const std::string& mac = kWheelMAC) {
    test::Headers h;
    // An empty address sends no X-Test-MAC header at all, which is how the tests reach the "client
    // not identified" refusal.
    if (!mac.empty()) h.push_back({"X-Test-MAC", mac});
    auto a = stack_.Open(method, path, "", "", h);
    return {a.status, json::parse(a.body, nullptr, false)};
  }
  Answer Admin(const std::string& method, const std::string& path, const std::string& body = "") {
    auto a = stack_.Admin(method, path, body);
    return {a.status, json::parse(a.body, nullptr, false)};
  }
  int Remaining(const std::string& mac = kWheelMAC) {
    Answer a = Portal("GET", "/api/portal/spin/remaining", mac);
    EXPECT_EQ(a.status, 200) << a.body;
    // If "remaining" is missing, the result is -1, so the expected count never matches by
    // accident.
    return a.body.value("remaining", -1);
  }
  // Sets an absolute instant; which local day it falls on depends on the zone in effect.
  void SetLocal(int64_t unix_seconds) { stack_.svc.clock.Set(SysTime(std::chrono::seconds(unix_seconds))); }
  // Deactivates every prize and adds one active time prize with the given weight, so the draw has
  // exactly one candidate.
  void OnlyPrize(const std::string& name, int weight) {
    stack_.svc.Exec("UPDATE spin_wheel_prizes SET is_active = 0");
    stack_.svc.Exec(
        "INSERT INTO spin_wheel_prizes (name, type, value, weight, color, is_active) VALUES (?, 'time', 1, ?, "
        "'#000000', 1)",
        {name, int64_t{weight}});
  }

  test::AdminStack stack_{test::WithTables({AddPortalTables})};
  std::function<Result<uint64_t>(uint64_t)> draw_;
  std::unique_ptr<SpinWheelService> svc_;
  std::unique_ptr<SpinWheelHandler> handler_;
};

// Compares the seeded prizes field by field, ignoring id, in list order; their weights add up to
// 100. After deleting all rows but id 1, a second seed adds nothing, because seeding only fills an
// empty table.
TEST_F(SpinWheelTest, SeedsTheFiveDefaultPrizesOnlyIntoAnEmptyTable) {
  ASSERT_OK(svc_->SeedDefaultPrizes());
  Answer list = Admin("GET", "/api/admin/spinwheel/prizes");
  ASSERT_EQ(list.status, 200);
  const json want = json::parse(R"([
    {"name":"5 Minutes Free","type":"time","value":5,"weight":15,"color":"#22c55e","isActive":true},
    {"name":"10 Minutes Free","type":"time","value":10,"weight":10,"color":"#3b82f6","isActive":true},
    {"name":"50MB Data","type":"data","value":50,"weight":10,"color":"#a855f7","isActive":true},
    {"name":"20% Discount","type":"discount","value":20,"weight":5,"color":"#f59e0b","isActive":true},
    {"name":"Better Luck Next Time","type":"nothing","value":0,"weight":60,"color":"#6b7280","isActive":true}])");
  ASSERT_EQ(list.body.size(), want.size()) << list.body;
  for (size_t i = 0; i < want.size(); ++i) {
    json got = list.body[i];
    got.erase("id");
    EXPECT_EQ(got, want[i]) << i;
  }
  stack_.svc.Exec("DELETE FROM spin_wheel_prizes WHERE id > 1");
  ASSERT_OK(svc_->SeedDefaultPrizes());
  EXPECT_EQ(stack_.svc.Scalar("SELECT COUNT(*) FROM spin_wheel_prizes"), "1");
}

TEST_F(SpinWheelTest, PrizeAdministration) {
  Answer created =
      Admin("POST", "/api/admin/spinwheel/prizes",
            R"({"name":"Jackpot","type":"time","value":60,"weight":0,"color":"#112233","isActive":false})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The prize was created with weight 0 and isActive false but comes back with weight 10 and
  // active, so a create replaces both values.
  EXPECT_EQ(created.body["weight"], 10);
  EXPECT_EQ(created.body["isActive"], true);
  const std::string id = std::to_string(created.body["id"].get<uint64_t>());
  EXPECT_NE(Portal("GET", "/api/portal/spin/prizes").body.dump().find("Jackpot"), std::string::npos)
      << "the portal shows the prizes";

  // The cases run in order against one prize. After the first PUT, every later PUT to that id
  // answers 404, except the ones with a type error ("7", 1.5, a non-object body), which answer 400
  // first.
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* error;  // "" for success
  } cases[] = {
      {"POST", "/api/admin/spinwheel/prizes", R"({"type":"time"})", 400, "prize name is required"},
      {"POST", "/api/admin/spinwheel/prizes", R"({"name":"x","weight":"5"})", 400, "invalid request body"},
      {"POST", "/api/admin/spinwheel/prizes", "[1,", 400, "invalid request body"},
      {"PUT", "/api/admin/spinwheel/prizes/" + id, R"({"weight":0,"name":"","is_active":false,"value":2.5})", 200, ""},
      {"PUT", "/api/admin/spinwheel/prizes/" + id, R"({"isActive":true})", 404, "prize not found"},
      // A key is never a piece of SQL: one that is not a known column changes nothing.
      {"PUT", "/api/admin/spinwheel/prizes/" + id, R"({"name = 'x', weight":1})", 404, "prize not found"},
      {"PUT", "/api/admin/spinwheel/prizes/" + id, R"({"weight":"7"})", 400, "invalid request body"},
      {"PUT", "/api/admin/spinwheel/prizes/" + id, R"({"weight":1.5})", 400, "invalid request body"},
      {"PUT", "/api/admin/spinwheel/prizes/" + id, "[1]", 400, "invalid request body"},
      {"PUT", "/api/admin/spinwheel/prizes/" + id, "{}", 404, "prize not found"},
      {"PUT", "/api/admin/spinwheel/prizes/99999", R"({"weight":3})", 404, "prize not found"},
      {"PUT", "/api/admin/spinwheel/prizes/abc", R"({"weight":3})", 400, "invalid prize ID"},
      {"DELETE", "/api/admin/spinwheel/prizes/abc", "", 400, "invalid prize ID"},
      {"DELETE", "/api/admin/spinwheel/prizes/99999", "", 404, "prize not found"},
  };
  for (const Case& c : cases) {
    Answer a = Admin(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << a.body;
    // The error text is checked only where the case names one; successful answers are checked by
    // status alone.
    if (*c.error) {
      EXPECT_EQ(a.Error(), c.error) << c.method << " " << c.path << " " << c.body;
    }
  }
  // Reads the row directly: the first PUT stored weight 0, an empty name, is_active 0 and value
  // 2.5, and nothing from the later PUTs reached the row.
  json stored = json::parse(stack_.svc.Scalar(
      "SELECT json_object('name', name, 'weight', weight, 'active', is_active, 'value', value) FROM spin_wheel_prizes "
      "WHERE id = ?",
      {int64_t(std::stoll(id))}));
  EXPECT_EQ(stored, json::parse(R"({"name":"","weight":0,"active":0,"value":2.5})"));

  // Deleting a prize keeps the history of its wins.
  stack_.svc.Exec("UPDATE spin_wheel_prizes SET is_active = 1, weight = 5, name = 'Jackpot' WHERE id = ?",
                  {int64_t(std::stoll(id))});
  ASSERT_EQ(Portal("POST", "/api/portal/spin").status, 200);
  Answer del = Admin("DELETE", "/api/admin/spinwheel/prizes/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, json({{"status", "deleted"}}));
  Answer history = Admin("GET", "/api/admin/spinwheel/history");
  ASSERT_EQ(history.body.size(), 1u) << history.body;
  // The history still shows the name and value as they were at spin time, 2.5, after the prize row
  // is gone.
  EXPECT_EQ(history.body[0]["prizeName"], "Jackpot");
  EXPECT_EQ(history.body[0]["value"], 2.5);
  EXPECT_EQ(history.body[0]["clientMac"], kWheelMAC);
}

TEST_F(SpinWheelTest, PortalRefusalsAndTheDailyAllowance) {
  ASSERT_OK(svc_->SeedDefaultPrizes());
  // No address is sent, so the spin and the allowance route are both refused.
  EXPECT_EQ(Portal("POST", "/api/portal/spin", "").Error(), "client not identified");
  EXPECT_EQ(Portal("GET", "/api/portal/spin/remaining", "").Error(), "client not identified");

  Configure(false, 2);
  Answer disabled = Portal("POST", "/api/portal/spin");
  EXPECT_EQ(disabled.status, 400);
  EXPECT_EQ(disabled.Error(), "spin wheel is disabled");
  // The allowance is still answered while spinning is off, and it reports the configured two
  // spins.
  EXPECT_EQ(Remaining(), 2) << "the allowance is answered while the wheel is off";

  Configure(true, 0);  // 0 or less counts one spin a day
  Answer first = Portal("POST", "/api/portal/spin");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body["clientMac"], kWheelMAC);
  EXPECT_FALSE(first.body["prizeName"].get<std::string>().empty());
  Answer second = Portal("POST", "/api/portal/spin");
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.Error(), "no spins remaining today");
  EXPECT_EQ(Remaining(), 0);
  // A second device has its own count, untouched by the first device's spin.
  EXPECT_EQ(Remaining("AA:BB:CC:00:00:52"), 1) << "the allowance is per device";

  // Twenty-four hours later the day has changed, so the first device may spin again.
  stack_.svc.clock.Advance(std::chrono::hours(24));
  EXPECT_EQ(Remaining(), 1);
  EXPECT_EQ(Portal("POST", "/api/portal/spin").status, 200);

  // With every prize inactive, the spin is refused and the prize list is an empty array. The
  // history holds only the two successful spins.
  stack_.svc.Exec("UPDATE spin_wheel_prizes SET is_active = 0");
  Answer none = Portal("POST", "/api/portal/spin", "AA:BB:CC:00:00:53");
  EXPECT_EQ(none.Error(), "no prizes configured");
  EXPECT_EQ(Portal("GET", "/api/portal/spin/prizes").body, json::array());
  EXPECT_EQ(stack_.svc.Scalar("SELECT COUNT(*) FROM spin_wheel_histories"), "2") << "refusals record nothing";
}

// Sixteen threads spin for the same device at once with an allowance of three. The counters are
// atomic because every thread increments them.
TEST_F(SpinWheelTest, ABurstOfSpinsNeverExceedsTheAllowance) {
  ASSERT_OK(svc_->SeedDefaultPrizes());
  Configure(true, 3);
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> burst;
  for (int i = 0; i < 16; ++i) {
    burst.emplace_back([&] {
      Answer a = Portal("POST", "/api/portal/spin");
      if (a.status == 200) ok++;
      if (a.status == 400 && a.Error() == "no spins remaining today") refused++;
    });
  }
  for (auto& t : burst) t.join();
  // Exactly three spins succeed, thirteen are refused for the allowance and three history rows
  // exist, so no spin beyond the allowance was recorded.
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(refused.load(), 13);
  EXPECT_EQ(stack_.svc.Scalar("SELECT COUNT(*) FROM spin_wheel_histories"), "3");
}

// A spin belongs to the local day it was made on, in any zone: 01:30 at
// +08:00 on the 8th is a spin of the 8th, although its UTC day is the 7th.
TEST_F(SpinWheelTest, SpinsCountByTheLocalDay) {
  // The process zone is eight hours east of UTC for this test; the instants below are seven-hour
  // and twenty-two-hour steps apart.
  test::ZoneGuard zone("<+08>-8");
  ASSERT_OK(svc_->SeedDefaultPrizes());
  struct Case {
    const char* name;
    int64_t unix_seconds;
  } days[] = {
      {"2026-06-07 23:30 local", 1780846200},  // 15:30 UTC on the 7th
      {"2026-06-08 01:30 local", 1780853400},  // 17:30 UTC on the 7th
      {"2026-06-08 23:59 local", 1780934340},  // 15:59 UTC on the 8th
  };
  SetLocal(days[0].unix_seconds);
  ASSERT_EQ(Portal("POST", "/api/portal/spin").status, 200);
  SetLocal(days[1].unix_seconds);
  // Both spins fall on the 7th in UTC, yet the allowance is back to one, because the count uses
  // the local day.
  EXPECT_EQ(Remaining(), 1) << days[1].name << ": yesterday's spin does not count";
  ASSERT_EQ(Portal("POST", "/api/portal/spin").status, 200);
  SetLocal(days[2].unix_seconds);
  // At 23:59 local on the 8th, the 01:30 spin has used that day's single spin.
  EXPECT_EQ(Remaining(), 0) << days[2].name << ": the 01:30 spin counts for the 8th";
  EXPECT_EQ(Portal("POST", "/api/portal/spin").Error(), "no spins remaining today");
}

// "2026-06-01 10:MM:SS+00:00", i seconds after 10:00.
std::string SpunAt(int i) {
  // i is split into minutes and seconds: 75 gives "2026-06-01 10:01:15+00:00". The 120 rows reach
  // 10:01:59, and the buffer holds the 25-character text.
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-06-01 10:%02d:%02d+00:00", i / 60, i % 60);
  return buf;
}

TEST_F(SpinWheelTest, HistoryLimitsAndFilter) {
  // Odd i goes to the :61 device and even i to :62, so each device has 60 rows.
  for (int i = 0; i < 120; ++i) {
    stack_.svc.Exec(
        "INSERT INTO spin_wheel_histories (client_mac, prize_id, prize_name, prize_type, value, spun_at) "
        "VALUES (?, 1, 'p', 'time', 5, ?)",
        {std::string(i % 2 ? "AA:BB:CC:00:00:61" : "AA:BB:CC:00:00:62"), SpunAt(i)});
  }
  // Without a limit, or with a limit that is not a number or is 0, the answer has 20 rows. 500 is
  // capped at 100. The address filter is case-sensitive, so lowercase finds nothing.
  struct Case {
    std::string query;
    size_t rows;
  } cases[] = {{"", 20},
               {"?limit=500", 100},
               {"?limit=abc", 20},
               {"?limit=0", 20},
               {"?limit=7", 7},
               {"?mac=AA:BB:CC:00:00:61&limit=100", 60},
               {"?mac=aa:bb:cc:00:00:61", 0}};
  for (const Case& c : cases) {
    Answer a = Admin("GET", "/api/admin/spinwheel/history" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.body.size(), c.rows) << c.query;
  }
  Answer newest = Admin("GET", "/api/admin/spinwheel/history?limit=2");
  // Every spunAt has the same fixed format, so string order is time order, and the first row being
  // greater shows newest-first ordering.
  EXPECT_GT(newest.body[0]["spunAt"].get<std::string>(), newest.body[1]["spunAt"].get<std::string>());
}

TEST_F(SpinWheelTest, AFailingRandomSourceRecordsNothing) {
  OnlyPrize("only", 5);
  // Set after SetUp, which works because the service's lambda reads draw_ on each spin.
  draw_ = [](uint64_t) -> Result<uint64_t> { return Status::Error("no entropy"); };
  Answer a = Portal("POST", "/api/portal/spin");
  EXPECT_EQ(a.status, 500);  // a failure, said as one
  // The message nests the draw's own error inside two outer contexts, and the history stays empty.
  EXPECT_EQ(a.Error(), "failed to select prize: random generation failed: no entropy");
  EXPECT_EQ(stack_.svc.Scalar("SELECT COUNT(*) FROM spin_wheel_histories"), "0");
}

// The draw walks the running totals; weights are summed without overflow.
TEST(SpinWheelDrawTest, WeightedPickFollowsTheRunningTotals) {
  // Only Weight matters to the pick, so the other fields keep their defaults.
  auto prizes = [](std::vector<int32_t> weights) {
    std::vector<SpinWheelPrize> v;
    for (int32_t w : weights) {
      SpinWheelPrize p;
      p.Weight = w;
      v.push_back(p);
    }
    return v;
  };
  // Three weights of kMax add up to 6442450941, which needs 64 bits. r = 2*kMax is the first value
  // of the third prize's range.
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    std::vector<int32_t> weights;
    uint64_t r;           // what the draw answers
    uint64_t want_bound;  // the bound it must be asked for (0: not asked)
    size_t want;
  } cases[] = {
      {{15, 10, 10, 5, 60}, 0, 100, 0},
      {{15, 10, 10, 5, 60}, 14, 100, 0},
      {{15, 10, 10, 5, 60}, 15, 100, 1},
      {{15, 10, 10, 5, 60}, 39, 100, 3},
      {{15, 10, 10, 5, 60}, 40, 100, 4},
      {{15, 10, 10, 5, 60}, 99, 100, 4},
      {{0, 0, 0}, 0, 0, 0},
      {{0, 7, 0}, 6, 7, 1},
      {{-5, 3}, 0, 0, 0},
      {{kMax, kMax, kMax}, uint64_t{kMax} * 2, uint64_t{kMax} * 3, 2},
  };
  for (const Case& c : cases) {
    // Stays 0 when WeightedPick never calls the draw, which is how want_bound 0 is checked.
    uint64_t asked = 0;
    auto got = SpinWheelService::WeightedPick(prizes(c.weights), [&](uint64_t bound) -> Result<uint64_t> {
      asked = bound;
      return c.r;
    });
    ASSERT_OK(got.status());
    EXPECT_EQ(*got, c.want) << "r=" << c.r;
    EXPECT_EQ(asked, c.want_bound) << "r=" << c.r;
  }
}

TEST(SpinWheelDrawTest, RandomBelowStaysInRange) {
  // 2^63+1 is just past half of the 64-bit range. Each bound is sampled 200 times, and every value
  // must fall below it.
  for (uint64_t bound : {uint64_t{1}, uint64_t{3}, uint64_t{100}, (uint64_t{1} << 63) + 1}) {
    for (int i = 0; i < 200; ++i) {
      auto r = RandomBelow(bound);
      ASSERT_OK(r.status());
      ASSERT_LT(*r, bound);
    }
  }
  // Bound 0 has no value to return, so it must be an error rather than a number.
  EXPECT_FALSE(RandomBelow(0).ok());
}

}  // namespace
}  // namespace qv
