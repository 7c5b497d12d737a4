// E-loading over the real server: the seeded catalogue, the operator's
// status, products, purchases and summary, and the portal's refusals while
// the provider is not connected.
#include <gtest/gtest.h>

#include "http/middleware.hpp"
#include "portal/eloading_service.hpp"
#include "portal/tables.hpp"
#include "portal/vending_admin_handler.hpp"
#include "support/admin_stack.hpp"
#include "support/status_matchers.hpp"
#include "support/zone_guard.hpp"

namespace qv {
namespace {

using nlohmann::json;

// Fixture for the e-loading admin and portal routes on a test admin stack. Each test calls Build
// exactly once before its first request, since Build registers the routes and then starts the
// server.
class ELoadingTest : public ::testing::Test {
 protected:
  void Build(bool with_service) {
    // With with_service false, eload_ stays null and the handler gets a null service, which is the
    // state the last test checks.
    if (with_service) {
      eload_ = std::make_unique<ELoadingService>(stack_.svc.db(), stack_.svc.config, stack_.svc.clock);
    }
    VendingAdminOptions options;
    // The handler reads the stack's clock, so its "today" follows whatever time a test sets there.
    options.clock = &stack_.svc.clock;
    handler_ = std::make_unique<VendingAdminHandler>(stack_.base, *stack_.svc.billing, *stack_.svc.vouchers,
                                                     eload_.get(), std::move(options));
    // The lookup answers an empty string for every peer address.
    Router& portal = stack_.server.router().Group("/", {ClientIdentify(true, [](std::string_view) { return ""; })});
    handler_->RegisterELoadingAdminRoutes(stack_.admin);
    handler_->RegisterELoadingPortalRoutes(portal);
    // Start comes only after every route is registered.
    stack_.Start();
  }
  struct Answer {
    int status;
    json body;
    // Returns "" both when the body did not parse into an object and when it has no "error" key.
    std::string Error() const { return body.is_object() ? body.value("error", "") : ""; }
  };
  Answer Admin(const std::string& path) {
    auto a = stack_.Admin("GET", path);
    // Parsing without exceptions turns a non-JSON body into a discarded value instead of throwing.
    return {a.status, json::parse(a.body, nullptr, false)};
  }
  Answer Portal(const std::string& method, const std::string& path, const std::string& body = "") {
    auto a = stack_.Open(method, path, body, "", {{"X-Test-MAC", "AA:BB:CC:00:00:71"}});
    return {a.status, json::parse(a.body, nullptr, false)};
  }
  // Writes the row straight into the table, using `at` as both created_at and updated_at, so the
  // summary's day comes from this text.
  void Sale(const std::string& status, double amount, double commission, const std::string& at) {
    stack_.svc.Exec(
        "INSERT INTO e_load_transactions (type, amount, commission, status, created_at, updated_at) "
        "VALUES ('regular', ?, ?, ?, ?, ?)",
        {amount, commission, status, at, at});
  }

  test::AdminStack stack_{test::WithTables({AddPortalTables})};
  std::unique_ptr<ELoadingService> eload_;
  std::unique_ptr<VendingAdminHandler> handler_;
};

TEST_F(ELoadingTest, SeedsTheCatalogueOnce) {
  Build(true);
  ASSERT_OK(eload_->SeedDefaultProducts());
  Answer all = Admin("/api/admin/eloading/products");
  ASSERT_EQ(all.status, 200);
  // 60 is the whole default catalogue.
  ASSERT_EQ(all.body.size(), 60u);
  auto by_code = [&](const std::string& code) {
    for (const json& p : all.body)
      if (p["code"] == code) return p;
    return json();
  };
  json first = by_code("GLB_10"), last = by_code("SUN_1000"), mid = by_code("TM_15");
  first.erase("id");
  last.erase("id");
  EXPECT_EQ(first, json::parse(R"({"code":"GLB_10","name":"Globe Load 10","network":"globe","type":"regular",
      "amount":10,"commission":0.5,"isActive":true,"sortOrder":1})"));
  EXPECT_EQ(last, json::parse(R"({"code":"SUN_1000","name":"Sun Load 1000","network":"sun","type":"regular",
      "amount":1000,"commission":60,"isActive":true,"sortOrder":60})"));
  EXPECT_EQ(mid["name"], "TM Load 15");
  EXPECT_EQ(mid["commission"], 0.75);
  EXPECT_EQ(mid["sortOrder"], 32);

  struct Case {
    const char* network;
    size_t rows;
  } cases[] = {{"globe", 10}, {"GLB", 0}, {"Globe", 0}, {"dito", 10}, {"nowhere", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(Admin(std::string("/api/admin/eloading/products?network=") + c.network).body.size(), c.rows) << c.network;
  }
  // Listed by network word, then sort order.
  EXPECT_EQ(all.body[0]["code"], "DITO_10");
  // SMT_1000 is the 10th and last smart row by sort order.
  EXPECT_EQ(Admin("/api/admin/eloading/products?network=smart").body[9]["code"], "SMT_1000");

  // Deleting every row but one and seeding again adds nothing, because seeding only fills an empty
  // table.
  stack_.svc.Exec("DELETE FROM e_load_products WHERE id > 1");
  ASSERT_OK(eload_->SeedDefaultProducts());
  EXPECT_EQ(stack_.svc.Scalar("SELECT COUNT(*) FROM e_load_products"), "1") << "a table with rows is not seeded";
  EXPECT_EQ(NetworkDisplayName("tnt"), "TNT");
  EXPECT_EQ(NetworkDisplayName("other"), "other");
}

TEST_F(ELoadingTest, StatusTransactionsAndTheLocalDaySummary) {
  test::ZoneGuard zone("<+08>-8");
  // 2026-06-08 10:00 at +08:00.
  stack_.svc.clock.Set(SysTime(std::chrono::seconds(1780884000)));
  Build(true);
  ASSERT_OK(eload_->SeedDefaultProducts());
  {
    // The write lock is held only inside this block and is released before any request.
    ConfigWriteLock l(stack_.svc.config);
    stack_.svc.config.eloading.enabled = true;
  }
  Answer empty = Admin("/api/admin/eloading/status");
  ASSERT_EQ(empty.status, 200);
  // Even with e-loading enabled, the service reports itself locked.
  EXPECT_EQ(empty.body, json::parse(R"({"locked":true,"enabled":true,"productCount":60,
      "todaySummary":{"date":"2026-06-08","totalAmount":0,"totalCommission":0,"transactionCount":0}})"));

  Sale("success", 50, 3, "2026-06-08 01:30:00+08:00");  // the 8th locally, the 7th in UTC
  Sale("success", 100, 6, "2026-06-08 09:59:00+08:00");
  Sale("failed", 20, 1, "2026-06-08 09:00:00+08:00");     // not a sale
  Sale("success", 10, 0.5, "2026-06-07 23:59:00+08:00");  // yesterday
  // Only success rows of the local day count: 50 + 100 = 150 amount, 3 + 6 = 9 commission, 2 rows.
  // The failed row and yesterday's row are left out.
  Answer summary = Admin("/api/admin/eloading/summary");
  ASSERT_EQ(summary.status, 200);
  EXPECT_EQ(summary.body, json::parse(R"({"date":"2026-06-08","totalAmount":150,"totalCommission":9,
      "transactionCount":2})"));

  // 4 rows plus 246 makes 250 in all. The default page is 50 rows and limit=500 is cut to 200. A
  // non-numeric limit or offset falls back to the defaults, and offset 245 leaves 5 rows. The
  // total is 250 for every query.
  for (int i = 0; i < 246; ++i) Sale("failed", 1, 0, "2026-06-01 10:00:00+08:00");
  struct Case {
    std::string query;
    size_t rows;
  } cases[] = {{"", 50}, {"?limit=500", 200}, {"?limit=abc", 50}, {"?limit=10&offset=245", 5}, {"?offset=x", 50}};
  for (const Case& c : cases) {
    Answer a = Admin("/api/admin/eloading/transactions" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.body["transactions"].size(), c.rows) << c.query;
    EXPECT_EQ(a.body["total"], 250) << c.query;
  }
  Answer newest = Admin("/api/admin/eloading/transactions?limit=1");
  // The newest row comes first, and its time is written with the local +08:00 offset.
  EXPECT_EQ(newest.body["transactions"][0]["createdAt"], "2026-06-08T09:59:00+08:00");
}

TEST_F(ELoadingTest, PortalPurchasesAreRefusedWhileTheProviderIsNotConnected) {
  Build(true);
  ASSERT_OK(eload_->SeedDefaultProducts());
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"GET", "/api/portal/eloading/products", "", 503, "e-loading service is not available"},
      {"POST", "/api/portal/eloading/buy", "[", 400, "invalid request body"},
      {"POST", "/api/portal/eloading/buy", R"({"mobileNumber":9171234567})", 400, "invalid request body"},
      {"POST", "/api/portal/eloading/buy", R"({"mobileNumber":"09171234567"})", 400,
       "mobileNumber and productCode are required"},
      {"POST", "/api/portal/eloading/buy", R"({"mobileNumber":"09171234567","productCode":"GLB_10"})", 503,
       "e-loading service is locked: ECPay contract pending"},
  };
  // Malformed JSON, a non-string mobileNumber and a missing productCode are refused with 400
  // before the lock is checked. Only a complete request reaches the lock's 503. Listing products
  // gets 503 even though the service exists.
  for (const Case& c : cases) {
    Answer a = Portal(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(a.Error(), c.error) << c.path << " " << c.body;
  }
  EXPECT_TRUE(eload_->IsLocked());
  // None of the refusals stored a transaction.
  EXPECT_EQ(stack_.svc.Scalar("SELECT COUNT(*) FROM e_load_transactions"), "0");
}

TEST_F(ELoadingTest, WithoutTheServiceEveryRouteSaysSo) {
  Build(false);
  // The status route still answers, reporting locked and not enabled, while every other admin
  // route answers 503.
  EXPECT_EQ(Admin("/api/admin/eloading/status").body, json::parse(R"({"locked":true,"enabled":false})"));
  for (const char* path :
       {"/api/admin/eloading/products", "/api/admin/eloading/transactions", "/api/admin/eloading/summary"}) {
    Answer a = Admin(path);
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.Error(), "e-loading not initialized") << path;
  }
  EXPECT_EQ(Portal("GET", "/api/portal/eloading/products").Error(), "e-loading service is not available");
  // The short number draws no 400 here: the absent service is reported first.
  Answer buy = Portal("POST", "/api/portal/eloading/buy", R"({"mobileNumber":"0917","productCode":"GLB_10"})");
  EXPECT_EQ(buy.status, 503);
  EXPECT_EQ(buy.Error(), "e-loading service is not available");
}

}  // namespace
}  // namespace qv
