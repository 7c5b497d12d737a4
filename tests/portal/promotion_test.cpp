// Promotional rates over the real server: the administration routes as a
// table of requests and answers, and the portal list by local day in zones
// east and west of UTC.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "portal/promotion_handler.hpp"
#include "portal/tables.hpp"
#include "store/mapper.hpp"
#include "support/admin_stack.hpp"
#include "support/zone_guard.hpp"

namespace qv {
namespace {

using nlohmann::json;

// Fixture for the promotion tests: each test gets its own admin stack with the portal tables
// added, and SetUp registers the promotion handler on both routers before the stack starts.
class PromotionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads the stack's clock, so moving that clock with At() changes which promotions
    // the portal lists.
    handler_ = std::make_unique<PromotionHandler>(stack_.svc.db(), stack_.svc.clock);
    handler_->RegisterAdminRoutes(stack_.admin);
    handler_->RegisterPortalRoutes(stack_.admin_login);
    stack_.Start();
  }
  // Sends an admin request and reports its status through the out-parameter; with exceptions off,
  // a body that is not JSON parses to a discarded value instead of throwing.
  json Call(const std::string& method, const std::string& path, const std::string& body, int* status) {
    auto a = stack_.Admin(method, path, body);
    *status = a.status;
    return json::parse(a.body, nullptr, false);
  }
  // Creates a 60-minute promotion and expects 201; if the answer has no id, it returns 0, and the
  // failed expectation has already been recorded.
  uint64_t Create(const std::string& name, double pesos, const char* start, const char* end) {
    int status = 0;
    json j =
        Call("POST", "/api/admin/promo-rates",
             json({{"name", name}, {"pesos", pesos}, {"minutes", 60}, {"startDate", start}, {"endDate", end}}).dump(),
             &status);
    EXPECT_EQ(status, 201) << j;
    return j.value("id", uint64_t{0});
  }
  // Lists promotion names in the order the portal answers; the by-day test expects "cheap" before
  // "dear" although "dear" was created first.
  std::vector<std::string> PortalNames() {
    auto a = stack_.Open("GET", "/api/portal/promo-rates");
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> names;
    for (auto& r : json::parse(a.body)) names.push_back(r["name"]);
    return names;
  }
  // The text carries its own offset, for example "2026-06-01 00:00:00+08:00", so the clock is set
  // to that exact instant whatever the process zone.
  void At(const char* local) { stack_.svc.clock.Set(Time::Parse(local)->instant); }

  test::AdminStack stack_{test::WithTables({AddPortalTables})};
  std::unique_ptr<PromotionHandler> handler_;
};

TEST_F(PromotionTest, AdministrationRoutes) {
  // The steps share one database and run in order: a create with a negative dataMb is accepted, a
  // PUT ignores a malformed startDate and a null name instead of rejecting them, and an update may
  // set minutes to 0 although a create refuses it.
  struct Step {
    const char* method;
    std::string path;  // "{id}" is the id of the last 201 answer
    std::string body;
    int status;
    json want;
  } steps[] = {
      {"POST", "/api/admin/promo-rates", "{", 400, {{"error", "invalid request body"}}},
      {"POST", "/api/admin/promo-rates", R"({"pesos":5,"minutes":60})", 400, {{"error", "name is required"}}},
      {"POST",
       "/api/admin/promo-rates",
       R"({"name":"x","pesos":0,"minutes":60})",
       400,
       {{"error", "pesos must be positive"}}},
      {"POST",
       "/api/admin/promo-rates",
       R"({"name":"x","pesos":5,"minutes":-1})",
       400,
       {{"error", "minutes must be positive"}}},
      {"POST",
       "/api/admin/promo-rates",
       R"({"name":"x","pesos":5,"minutes":60,"startDate":"2026-02-30","endDate":"2026-03-05"})",
       400,
       {{"error", "invalid startDate (use YYYY-MM-DD)"}}},
      {"POST",
       "/api/admin/promo-rates",
       R"({"name":"x","pesos":5,"minutes":60,"startDate":"2026-06-01","endDate":"6/3/2026"})",
       400,
       {{"error", "invalid endDate (use YYYY-MM-DD)"}}},
      {"POST",
       "/api/admin/promo-rates",
       R"({"name":"x","pesos":5,"minutes":60,"startDate":"2026-06-01","endDate":"2026-06-01"})",
       400,
       {{"error", "endDate must be after startDate"}}},
      {"POST",
       "/api/admin/promo-rates",
       R"({"name":"x","pesos":5,"minutes":60,"startDate":"2026-06-02","endDate":"2026-06-01"})",
       400,
       {{"error", "endDate must be after startDate"}}},
      {"POST",
       "/api/admin/promo-rates",
       R"({"name":"Rainy day","pesos":5,"minutes":90,"dataMb":-5,"startDate":"2026-06-01","endDate":"2026-06-03","description":"d"})",
       201,
       {{"name", "Rainy day"},
        {"pesos", 5},
        {"minutes", 90},
        {"dataMb", -5},
        {"isActive", true},
        {"startDate", "2026-06-01T00:00:00Z"},
        {"endDate", "2026-06-03T00:00:00Z"}}},
      {"PUT", "/api/admin/promo-rates/abc", "{}", 400, {{"error", "invalid ID"}}},
      {"PUT", "/api/admin/promo-rates/999", R"({"name":"y"})", 404, {{"error", "promo rate not found"}}},
      {"PUT", "/api/admin/promo-rates/{id}", "[", 400, {{"error", "invalid request body"}}},
      {"PUT",
       "/api/admin/promo-rates/{id}",
       R"({"startDate":"soon","name":null})",
       400,
       {{"error", "no fields to update"}}},
      {"PUT",
       "/api/admin/promo-rates/{id}",
       R"({"isActive":false,"minutes":0,"endDate":"2026-07-01"})",
       200,
       {{"isActive", false}, {"minutes", 0}, {"name", "Rainy day"}, {"endDate", "2026-07-01T00:00:00Z"}}},
      {"DELETE", "/api/admin/promo-rates/x", "", 400, {{"error", "invalid ID"}}},
      {"DELETE", "/api/admin/promo-rates/{id}", "", 200, {{"success", "true"}}},
      {"DELETE", "/api/admin/promo-rates/{id}", "", 200, {{"success", "true"}}},
  };
  // Stays 0 until the first 201 answer, so "{id}" would become "0" in any step before that.
  uint64_t last = 0;
  for (const Step& s : steps) {
    const std::string path = std::regex_replace(s.path, std::regex("\\{id\\}"), std::to_string(last));
    SCOPED_TRACE(std::string(s.method) + " " + path + " " + s.body);
    int status = 0;
    json got = Call(s.method, path, s.body, &status);
    // ASSERT rather than EXPECT, because each later step relies on the state the earlier ones left
    // behind.
    ASSERT_EQ(status, s.status) << got;
    // Only the keys listed in want are compared, so fields such as id and description may take any
    // value; the DELETE answer carries success as the string "true".
    for (auto& [k, v] : s.want.items()) EXPECT_EQ(got[k], v) << k;
    // Only the "Rainy day" step answers 201, so every "{id}" step after it targets that row; the
    // second DELETE of the same id still answers 200.
    if (status == 201) last = got["id"];
  }
  // An empty table shows that none of the refused creates stored a row and that the delete removed
  // the one that was stored.
  EXPECT_EQ(Count<PromoRate>(stack_.svc.db()).value(), 0);
}

// The three promotions are created out of start order, so an answer of july, june, may shows the
// admin list is sorted by startDate descending rather than by creation.
TEST_F(PromotionTest, AdminListNewestStartFirst) {
  Create("june", 5, "2026-06-01", "2026-06-10");
  Create("may", 5, "2026-05-01", "2026-05-10");
  Create("july", 5, "2026-07-01", "2026-07-10");
  int status = 0;
  json list = Call("GET", "/api/admin/promo-rates", "", &status);
  ASSERT_EQ(status, 200);
  std::vector<std::string> names;
  for (auto& r : list) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"july", "june", "may"}));
}

// A promotion from the 1st to the 3rd runs on the local 1st and 2nd, in any
// zone, from local midnight to local midnight.
TEST_F(PromotionTest, PortalListsPromotionsByLocalDay) {
  // tz is a POSIX TZ string, whose sign is inverted: "<+08>-8" is eight hours east of UTC. offset
  // is the same zone written for Time::Parse.
  struct Zone {
    const char* tz;
    const char* offset;
  } zones[] = {{"<+08>-8", "+08:00"}, {"<-05>5", "-05:00"}, {"UTC0", "+00:00"}};
  for (const auto& z : zones) {
    SCOPED_TRACE(z.tz);
    test::ZoneGuard zone(z.tz);
    // Every pass creates fresh rows, so the table is emptied first; otherwise each zone would list
    // the previous zones' promotions as well.
    ASSERT_TRUE(stack_.svc.db().Exec("DELETE FROM promo_rates").ok());
    Create("dear", 20, "2026-06-01", "2026-06-03");
    Create("cheap", 5, "2026-06-01", "2026-06-03");
    const uint64_t hidden = Create("hidden", 1, "2026-06-01", "2026-06-03");
    int status = 0;
    // Deactivating the third promotion checks that inactive rows are left out even on days they
    // cover.
    Call("PUT", "/api/admin/promo-rates/" + std::to_string(hidden), R"({"isActive":false})", &status);
    ASSERT_EQ(status, 200);
    struct Case {
      const char* local;  // wall clock, offset appended
      std::vector<std::string> want;
    } cases[] = {
        {"2026-05-31 23:59:59", {}},
        {"2026-06-01 00:00:00", {"cheap", "dear"}},
        {"2026-06-02 23:59:59", {"cheap", "dear"}},
        {"2026-06-03 00:00:00", {}},
    };
    // The boundaries read as local midnight: the last second of the 31st lists nothing, the 1st at
    // 00:00 through the 2nd at 23:59:59 lists both, and the 3rd at 00:00 lists nothing, so endDate
    // is exclusive.
    for (const auto& c : cases) {
      At((std::string(c.local) + z.offset).c_str());
      EXPECT_EQ(PortalNames(), c.want) << c.local;
    }
  }
}

// Only strict YYYY-MM-DD text that names a real calendar day is accepted, stored as midnight UTC:
// 2024-02-29 passes as a leap day, 2026-02-29 does not, and neither a one-digit month nor a full
// timestamp is accepted.
TEST(PromoDate, OnlyRealCalendarDays) {
  struct Case {
    const char* text;
    const char* stored;  // "" when refused
  } cases[] = {
      {"2026-06-01", "2026-06-01 00:00:00+00:00"},
      {"2024-02-29", "2024-02-29 00:00:00+00:00"},
      {"2026-02-29", ""},
      {"2026-13-01", ""},
      {"2026-6-01", ""},
      {"2026-06-01T00:00:00Z", ""},
      {"", ""},
      {"20260601xx", ""},
  };
  for (const auto& c : cases) {
    auto t = ParsePromoDate(c.text);
    EXPECT_EQ(t ? t->StoredText() : "", c.stored) << c.text;
  }
}

}  // namespace
}  // namespace qv
