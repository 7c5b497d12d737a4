// The dashboard, the live sessions and the client list over the real server.
#include <gtest/gtest.h>

#include "admin/dashboard_handler.hpp"
#include "support/admin_stack.hpp"
#include "support/refused_write.hpp"
#include "support/status_matchers.hpp"
#include "support/zone_guard.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// 2026-03-31 07:30 in UTC+8, still 2026-03-30 in UTC.
constexpr int64_t kMorning = 1774913400;

// Drives the admin dashboard, session and client endpoints through a server stack whose clock
// starts at kMorning, with the process zone fixed eight hours east of UTC. The fixture seeds rows
// directly through the service's SQL and session table, calls the HTTP routes, then reads the
// stored state back to check both the answer and its effect. The case tables run in order and
// later rows depend on what earlier rows left behind, so reordering them changes what is tested.
test::StackOptions AtMorning() {
  test::StackOptions o;
  o.start = SysTime(std::chrono::seconds(kMorning));
  return o;
}

class DashboardTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order (zone_, stack_, handler_), not in the order written
  // here, so the UTC+8 zone is in force before the stack is built; the handler's routes are
  // registered on the admin server before Start.
  DashboardTest() : zone_("<+08>-8"), stack_(AtMorning()), handler_(stack_.base, stack_.svc.clock) {
    handler_.Register(stack_.admin);
    stack_.Start();
  }
  json Get(const std::string& target) {
    auto a = stack_.Admin("GET", target);
    EXPECT_EQ(a.status, 200) << target << ": " << a.body;
    // With allow_exceptions set to false, a bad body parses to a discarded value instead of
    // throwing, so a failed request shows as a failed expectation rather than an aborted test.
    return json::parse(a.body, nullptr, false);
  }
  void Sale(double pesos, const std::string& created_at, const std::string& status = "completed") {
    // created_at and updated_at both take the given text, so a row's day comes from the offset
    // written in it. Duration and MAC are fixed because only amount, status and time matter to
    // these checks.
    stack_.svc.Exec(
        "INSERT INTO transactions (type, amount_pesos, duration_mins, mac, status, created_at, updated_at) "
        "VALUES ('coin', ?, 10, 'AA:BB:CC:00:00:01', ?, ?, ?)",
        {pesos, status, created_at, created_at});
  }
  void Start(const std::string& mac, const std::string& ip, int32_t minutes) {
    // ASSERT_OK inside a void helper returns only from the helper, so the calling test keeps
    // running after a failed start.
    ASSERT_OK(stack_.svc.sessions->StartSession(mac, ip, minutes, "coin"));
  }

  // This member must stay declared first; see the constructor.
  test::ZoneGuard zone_;
  test::AdminStack stack_;
  DashboardHandler handler_;
};

// "Today" is the machine's local day, as the stored times write it.
TEST_F(DashboardTest, TodaysRevenueIsTheLocalDay) {
  Sale(5, "2026-03-31 00:10:00+08:00");
  // Half a second before the clock's 07:30 start, so it is already past and still inside the local
  // today.
  Sale(10, "2026-03-31 07:29:59.500+08:00");
  Sale(20, "2026-03-30 23:59:59+08:00");  // yesterday here (today in UTC)
  Sale(40, "2026-03-31 06:00:00+08:00", "failed");
  for (const char* day : {"2026-03-23", "2026-03-24", "2026-03-31"})
    stack_.svc.Exec("INSERT INTO sales_dailies (date, coin_total, total_income) VALUES (?, 1, 1)", {std::string(day)});
  stack_.base.GetOnHandCash = [] { return 42.5; };

  json d = Get("/api/admin/dashboard");
  // 5 + 10 = 15: the 20 falls on the local 30th and the 40 is failed, so neither counts.
  EXPECT_EQ(d["todayRevenue"], 15.0);
  // Of the daily rows on the 23rd, 24th and 31st, only the last two come back, so the chart
  // reaches back seven days from the local today and no further.
  ASSERT_EQ(d["revenueChart"].size(), 2u) << d["revenueChart"];
  EXPECT_EQ(d["revenueChart"][0]["date"], "2026-03-24");
  EXPECT_EQ(d["revenueChart"][1]["date"], "2026-03-31");
  EXPECT_EQ(d["onHandCash"], 42.5);
  EXPECT_EQ(d["activeSessions"], 0);
}

TEST_F(DashboardTest, CountsAndTheAccessPointWarning) {
  Start("AA:BB:CC:00:00:01", "10.0.0.51", 30);
  Start("AA:BB:CC:00:00:02", "10.0.0.52", 30);
  struct Case {
    int leases, macs;
    bool warned;
  } cases[] = {{3, 1, true}, {3, 3, false}, {1, 1, false}};
  for (const auto& c : cases) {
    stack_.SetStations(c.leases, c.macs);
    json d = Get("/api/admin/dashboard");
    EXPECT_EQ(d["apWarning"], c.warned ? kSingleMacWarning : "") << c.leases << "/" << c.macs;
    // The session and client counts stay at the two started sessions whatever the station numbers
    // are.
    EXPECT_EQ(d["activeSessions"], 2);
    EXPECT_EQ(d["totalClients"], 2);
  }
}

// Each action finds the session whatever the MAC's spelling in the path.
TEST_F(DashboardTest, SessionActionsNormaliseTheMac) {
  // The cases run in order on this one session: pause, resume, extend, then a transfer to ...07
  // and a kick of the new MAC, so each row sees the state the rows before it left. Extending 30
  // minutes by 15 gives 45 * 60 seconds.
  Start("AA:BB:CC:00:00:01", "10.0.0.51", 30);
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::function<void()> check;
  } cases[] = {
      {"/api/admin/sessions/aa-bb-cc-00-00-01/pause", "", 200,
       [&] { EXPECT_TRUE(stack_.svc.Live("AA:BB:CC:00:00:01").PausedAt); }},
      {"/api/admin/sessions/aa:bb:cc:00:00:01/resume", "", 200,
       [&] { EXPECT_FALSE(stack_.svc.Live("AA:BB:CC:00:00:01").PausedAt); }},
      {"/api/admin/sessions/Aa-bB:cc-00:00-01/extend", R"({"minutes":15})", 200,
       [&] { EXPECT_EQ(stack_.svc.Live("AA:BB:CC:00:00:01").RemainingSecs, 45 * 60); }},
      {"/api/admin/sessions/aa:bb:cc:00:00:01/extend", R"({"minutes":0})", 400, nullptr},
      {"/api/admin/sessions/aa:bb:cc:00:00:01/extend", R"({"minutes":"x"})", 400, nullptr},
      {"/api/admin/sessions/not-a-mac/kick", "", 400, nullptr},
      {"/api/admin/sessions/aa:bb:cc:00:00:09/kick", "", 422, nullptr},
      {"/api/admin/sessions/aa:bb:cc:00:00:01/transfer", R"({"newMac":"bad","newIp":"10.0.0.60"})", 400, nullptr},
      {"/api/admin/sessions/aa:bb:cc:00:00:01/transfer", R"({"newMac":"aa-bb-cc-00-00-07","newIp":"10.0.0.60"})", 200,
       [&] {
         auto moved = stack_.svc.sessions->GetActiveByMAC("AA:BB:CC:00:00:07");
         ASSERT_TRUE(moved);
         EXPECT_EQ(moved->IP, "10.0.0.60");
         EXPECT_FALSE(stack_.svc.sessions->GetActiveByMAC("AA:BB:CC:00:00:01"));
       }},
      {"/api/admin/sessions/aa-bb-cc-00-00-07/kick", "", 200,
       [&] { EXPECT_FALSE(stack_.svc.sessions->GetActiveByMAC("AA:BB:CC:00:00:07")); }},
  };
  for (const auto& c : cases) {
    auto a = stack_.Admin("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body << ": " << a.body;
    if (c.status == 200) {
      // The success body is the string "true", not a JSON boolean, with a trailing newline, and it
      // is compared byte for byte.
      EXPECT_EQ(a.body, "{\"success\":\"true\"}\n") << c.path;
    }
    // A check runs only when the server really answered 200, so an unexpected refusal is reported
    // once, by the status expectation, and not again by the state checks.
    if (c.check && a.status == 200) c.check();
  }
}

// What the session table refuses is 422 with its own text and changes
// nothing; a failure under it (the firewall here) is said as one: 500.
TEST_F(DashboardTest, RefusalsOfTheTableAre422AndFailuresUnderIt500) {
  const std::string a = "AA:BB:CC:00:00:01", paused = "AA:BB:CC:00:00:02";
  Start(a, "10.0.0.51", 30);
  Start(paused, "10.0.0.52", 30);
  ASSERT_OK(stack_.svc.sessions->PauseSession(paused));
  const std::string base = "/api/admin/sessions/";
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  } cases[] = {
      {base + "AA:BB:CC:00:00:09/kick", "", 422, "no active session for MAC AA:BB:CC:00:00:09"},
      {base + a + "/resume", "", 422, "session for MAC " + a + " is not paused"},
      {base + paused + "/pause", "", 422, "session for MAC " + paused + " is already paused"},
      {base + a + "/extend", R"({"minutes":1441})", 422, "extension exceeds maximum of 1440 minutes"},
      {base + "AA:BB:CC:00:00:09/transfer", R"({"newMac":"AA:BB:CC:00:00:07","newIp":"10.0.0.60"})", 422,
       "no active session for MAC AA:BB:CC:00:00:09"},
  };
  for (const auto& c : cases) {
    auto r = stack_.Admin("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), c.error) << c.path;
  }
  // The 1441-minute extend and the resume of a running session were both refused, so this session
  // keeps its 30 minutes and stays unpaused.
  EXPECT_EQ(stack_.svc.Live(a).RemainingSecs, 30 * 60);
  EXPECT_FALSE(stack_.svc.Live(a).PausedAt);

  // One failure of AllowClient is set for the paused MAC. The later resume succeeding shows that
  // this failure was spent by the first resume.
  stack_.svc.firewall.Fail("AllowClient", 1, paused);
  auto failed = stack_.Admin("POST", base + paused + "/resume");
  EXPECT_EQ(failed.status, 500) << failed.body;
  // rfind from position 0 matches only at the start, so this checks that the error begins with the
  // prefix; the rest is the firewall's own text.
  EXPECT_EQ(json::parse(failed.body, nullptr, false).value("error", "").rfind("firewall allow on resume: ", 0), 0u)
      << failed.body;
  EXPECT_TRUE(stack_.svc.Live(paused).PausedAt);
  EXPECT_EQ(stack_.Admin("POST", base + paused + "/resume").status, 200);
}

// The session tools while the sessions' rows cannot be written (a full
// disk): each answers 500 with the cause and the session stays as it was.
TEST_F(DashboardTest, SessionToolsWhoseRowIsNotStoredAre500AndChangeNothing) {
  const std::string a = "AA:BB:CC:00:00:01", paused = "AA:BB:CC:00:00:02";
  Start(a, "10.0.0.51", 30);
  Start(paused, "10.0.0.52", 30);
  ASSERT_OK(stack_.svc.sessions->PauseSession(paused));
  // From here every UPDATE on sessions is refused, standing in for a full disk. The pause above
  // runs first so that it is stored.
  stack_.svc.Exec(test::RefuseWrites("refuse_update", "UPDATE ON sessions"));
  const std::string base = "/api/admin/sessions/";
  const std::pair<std::string, std::string> cases[] = {
      {base + a + "/extend", R"({"minutes":30})"},
      {base + a + "/pause", ""},
      {base + paused + "/resume", ""},
      {base + a + "/kick", ""},
  };
  for (const auto& [path, body] : cases) {
    auto r = stack_.Admin("POST", path, body);
    EXPECT_EQ(r.status, 500) << path << ": " << r.body;
    // The cause, "integer overflow", must appear inside the response's error text.
    EXPECT_NE(json::parse(r.body, nullptr, false).value("error", "").find("integer overflow"), std::string::npos)
        << path << ": " << r.body;
  }
  EXPECT_EQ(stack_.svc.Live(a).RemainingSecs, 30 * 60);
  EXPECT_FALSE(stack_.svc.Live(a).PausedAt);
  EXPECT_TRUE(stack_.svc.Live(paused).PausedAt);
  // Both sessions are still active, which shows the kick also left its row unchanged.
  EXPECT_EQ(stack_.svc.Scalar("SELECT COUNT(*) FROM sessions WHERE is_active = 1"), "2");
}

TEST_F(DashboardTest, SessionsListCarriesTheClient) {
  Start("AA:BB:CC:00:00:01", "10.0.0.51", 30);
  // Starting one second apart gives the two sessions different start times, so the newest-first
  // order is decided.
  stack_.svc.clock.Advance(1s);
  Start("AA:BB:CC:00:00:02", "10.0.0.52", 30);
  json list = Get("/api/admin/sessions");
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0]["mac"], "AA:BB:CC:00:00:02") << "newest first";
  EXPECT_EQ(list[0]["client"]["mac"], "AA:BB:CC:00:00:02");
  EXPECT_EQ(list[1]["client"]["mac"], "AA:BB:CC:00:00:01");
}

TEST_F(DashboardTest, ClientsPagedBlockedAndUnblocked) {
  for (int i = 1; i <= 3; ++i) {
    // Advancing before each start makes ...03 the most recently seen client and ...01 the least.
    stack_.svc.clock.Advance(1s);
    Start("AA:BB:CC:00:00:0" + std::to_string(i), "10.0.0.5" + std::to_string(i), 30);
  }
  // With three clients and two per page, page 2 holds only the third client, the least recently
  // seen.
  json page = Get("/api/admin/clients?page=2&limit=2");
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["page"], 2);
  EXPECT_EQ(page["limit"], 2);
  ASSERT_EQ(page["clients"].size(), 1u);
  EXPECT_EQ(page["clients"][0]["mac"], "AA:BB:CC:00:00:01") << "the least recently seen last";

  // This uses the lower-case hyphen spelling, and the unblock below uses upper-case colons; both
  // are accepted.
  auto block = stack_.Admin("POST", "/api/admin/clients/aa-bb-cc-00-00-02/block");
  EXPECT_EQ(block.status, 200) << block.body;
  EXPECT_TRUE(stack_.svc.ClientRow("AA:BB:CC:00:00:02").IsBlocked);
  EXPECT_FALSE(stack_.svc.sessions->GetActiveByMAC("AA:BB:CC:00:00:02")) << "a blocked client loses its session";
  EXPECT_TRUE(stack_.svc.sessions->GetActiveByMAC("AA:BB:CC:00:00:01"));

  EXPECT_EQ(stack_.Admin("POST", "/api/admin/clients/AA:BB:CC:00:00:02/unblock").status, 200);
  EXPECT_FALSE(stack_.svc.ClientRow("AA:BB:CC:00:00:02").IsBlocked);

  auto missing = stack_.Admin("POST", "/api/admin/clients/aa:bb:cc:00:00:09/block");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"client not found\"}\n");
  // "zz" is not hex, so the MAC is malformed and gets 400, unlike the well-formed unknown MAC
  // above, which gets 404.
  auto bad = stack_.Admin("POST", "/api/admin/clients/zz:bb:cc:00:00:09/block");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid MAC address\"}\n");
}

}  // namespace
}  // namespace qv
