// The vending administration over the real server: timer rates and voucher
// batches as tables of requests and answers, revoking, the session tools,
// the coin slot, the sales periods and the cash collections.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "identity/identity.hpp"
#include "portal/tables.hpp"
#include "portal/vending_admin_handler.hpp"
#include "support/admin_stack.hpp"
#include "support/status_matchers.hpp"
#include "support/write_lock.hpp"
#include "support/zone_guard.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Every key of `want` is in `got` with the same value.
::testing::AssertionResult Contains(const json& got, const json& want) {
  // got must be an object; a lenient parse of a non-JSON body yields a value that fails here.
  // Extra keys in got are allowed, and the first missing or different key is reported with both
  // values.
  if (!got.is_object()) return ::testing::AssertionFailure() << "not an object: " << got;
  for (auto& [k, v] : want.items()) {
    if (!got.contains(k) || got[k] != v)
      return ::testing::AssertionFailure()
             << "\"" << k << "\": want " << v << ", got " << (got.contains(k) ? got[k] : json("<absent>"));
  }
  return ::testing::AssertionSuccess();
}

// A fixture over a running admin stack with a VendingAdminHandler; subclasses pass StackOptions to
// set the start time or the busy time-out.
class VendingAdminTest : public ::testing::Test {
 protected:
  // The default is empty options, and whatever is passed gets the portal tables added.
  explicit VendingAdminTest(test::StackOptions o = {}) : stack_(WithPortalTables(std::move(o))) {}
  static test::StackOptions WithPortalTables(test::StackOptions o) {
    o.more_tables.push_back(AddPortalTables);
    return o;
  }
  void SetUp() override {
    VendingAdminOptions options;
    // The handler reads the stack's clock, so the times it stores agree with the rows Sale()
    // writes and with clock advances made in tests.
    options.clock = &stack_.svc.clock;
    // Voucher codes come from fixed_code_ when a test sets it, and are otherwise random
    // 8-character codes; a fixed code lets a test make a batch collide with a stored code.
    options.voucher_code = [this]() -> Result<std::string> {
      if (!fixed_code_.empty()) return fixed_code_;
      return GenerateVoucherCode(8);
    };
    handler_ = std::make_unique<VendingAdminHandler>(stack_.base, *stack_.svc.billing, *stack_.svc.vouchers, nullptr,
                                                     std::move(options));
    handler_->RegisterAdminRoutes(stack_.admin);
    stack_.Start();
  }
  // A lenient parse: a non-JSON body gives a discarded value instead of throwing, and the status
  // comes back through the pointer.
  json Call(const std::string& method, const std::string& target, const std::string& body, int* status) {
    auto a = stack_.Admin(method, target, body);
    *status = a.status;
    return json::parse(a.body, nullptr, false);
  }
  json Get(const std::string& target) {
    int status = 0;
    json j = Call("GET", target, "", &status);
    // Get expects 200 and logs the answer on failure, but still returns it.
    EXPECT_EQ(status, 200) << target << ": " << j;
    return j;
  }
  // Writes a transaction row straight to the database, timed at the stack clock's current time,
  // for 10 minutes and one fixed MAC, completed unless status says otherwise.
  void Sale(const std::string& type, double pesos, const std::string& status = "completed") {
    const std::string at = Time::Now(stack_.svc.clock).StoredText();
    stack_.svc.Exec(
        "INSERT INTO transactions (type, amount_pesos, duration_mins, mac, status, created_at, updated_at) "
        "VALUES (?, ?, 10, 'AA:BB:CC:00:00:01', ?, ?, ?)",
        {type, pesos, status, at, at});
  }

  // One step of a table: the request, the status, and keys the answer must hold.
  struct Step {
    const char* method;
    std::string path;  // "{id}" stands for the id of the last 201 answer
    std::string body;
    int status;
    json want;  // {"error": text} for refusals
  };
  // Runs the steps in order. last starts at 0 and becomes the id of each 201 answer that has one,
  // so "{id}" in later steps names the record created most recently, and a refused creation leaves
  // it where it was.
  void Run(const std::vector<Step>& steps) {
    uint64_t last = 0;
    for (const Step& s : steps) {
      // Every "{id}" in the path is replaced, not only the first.
      std::string path = std::regex_replace(s.path, std::regex("\\{id\\}"), std::to_string(last));
      int status = 0;
      json got = Call(s.method, path, s.body, &status);
      EXPECT_EQ(status, s.status) << s.method << " " << path << " " << s.body << ": " << got;
      // Failures name the request, and the run goes on after a failed step.
      EXPECT_TRUE(Contains(got, s.want)) << s.method << " " << path << " " << s.body;
      if (status == 201 && got.contains("id")) last = got["id"];
    }
  }

  test::AdminStack stack_;
  std::unique_ptr<VendingAdminHandler> handler_;
  // Empty unless a test sets it; see the voucher_code option.
  std::string fixed_code_;
};

TEST_F(VendingAdminTest, TimerRates) {
  // No rates to begin with, so the list at the end holds only the ones this table creates.
  stack_.svc.ReplaceRates({});
  // The same refusal comes from a create without dataLimitMb and from an update that sets it to
  // null.
  const json rate_type_required = {{"error", "data limit (MB) is required for data rates"}};
  // The first create is a data rate sent with durationMins 0, and the answer shows 1440 minutes.
  // It is {id} until the time rate is created, and after that the later PUTs edit the time rate.
  Run({
      {"POST",
       "/api/admin/timer-rates",
       R"({"amountPesos":20,"durationMins":0,"rateType":"data","dataLimitMb":500})",
       201,
       {{"durationMins", 1440}, {"rateType", "data"}, {"dataLimitMb", 500}, {"isActive", true}}},
      {"PUT", "/api/admin/timer-rates/{id}", R"({"dataLimitMb":null})", 400, rate_type_required},
      {"PUT",
       "/api/admin/timer-rates/{id}",
       R"({"speedLimitKbps":2048})",
       200,
       {{"speedLimitKbps", 2048}, {"dataLimitMb", 500}, {"durationMins", 1440}}},
      {"PUT", "/api/admin/timer-rates/{id}", R"({"speedLimitKbps":null})", 200, {{"speedLimitKbps", nullptr}}},
      {"POST", "/api/admin/timer-rates", R"({"amountPesos":20,"rateType":"data"})", 400, rate_type_required},
      {"POST",
       "/api/admin/timer-rates",
       R"({"amountPesos":0,"rateType":"data","dataLimitMb":5})",
       400,
       {{"error", "amount is required"}}},
      {"POST",
       "/api/admin/timer-rates",
       R"({"amountPesos":5,"durationMins":0})",
       400,
       {{"error", "amount and duration are required"}}},
      {"POST",
       "/api/admin/timer-rates",
       R"({"amountPesos":"5","durationMins":10})",
       400,
       {{"error", "invalid request body"}}},
      {"POST", "/api/admin/timer-rates", "[1,2", 400, {{"error", "invalid request body"}}},
      // Values no rate can have say what would be accepted.
      {"POST",
       "/api/admin/timer-rates",
       R"({"amountPesos":-5,"durationMins":30})",
       400,
       {{"error", "the price must be a positive amount of pesos"}}},
      {"POST",
       "/api/admin/timer-rates",
       R"({"amountPesos":1e9,"durationMins":30})",
       400,
       {{"error", "the price must be at most 100000 pesos"}}},
      {"POST",
       "/api/admin/timer-rates",
       R"({"amountPesos":5,"durationMins":-30})",
       400,
       {{"error", "the duration must be a positive number of minutes"}}},
      {"POST",
       "/api/admin/timer-rates",
       R"({"amountPesos":5,"durationMins":600000})",
       400,
       {{"error", "the duration must be at most 525600 minutes (one year)"}}},
      {"POST",
       "/api/admin/timer-rates",
       R"({"amountPesos":5,"rateType":"data","dataLimitMb":-100})",
       400,
       {{"error", "the data limit must be a positive number of megabytes"}}},
      {"POST",
       "/api/admin/timer-rates",
       R"({"amountPesos":5,"durationMins":30,"speedLimitKbps":-1})",
       400,
       {{"error", "the speed limit must be a whole number of kbit/s from 0 to 10000000"}}},
      {"POST",
       "/api/admin/timer-rates",
       R"({"amountPesos":5,"durationMins":30,"rateType":"promo"})",
       400,
       {{"error", "rate type must be \"time\" or \"data\""}}},
      // A new rate is active and of type "time" whatever the body says.
      {"POST",
       "/api/admin/timer-rates",
       R"({"amountPesos":5,"durationMins":15,"isActive":false,"rateType":"","sortOrder":3,"isPromo":true,"promoLabel":"Promo"})",
       201,
       {{"isActive", true}, {"rateType", "time"}, {"sortOrder", 3}, {"isPromo", true}}},
      // An update applies exactly the keys it carries, false and 0 included.
      {"PUT",
       "/api/admin/timer-rates/{id}",
       R"({"isActive":false})",
       200,
       {{"isActive", false}, {"sortOrder", 3}, {"amountPesos", 5.0}, {"promoLabel", "Promo"}}},
      {"PUT",
       "/api/admin/timer-rates/{id}",
       R"({"sortOrder":0,"isPromo":false,"promoLabel":""})",
       200,
       {{"sortOrder", 0}, {"isPromo", false}, {"promoLabel", ""}, {"isActive", false}}},
      {"PUT",
       "/api/admin/timer-rates/{id}",
       R"({"amountPesos":10})",
       200,
       {{"amountPesos", 10.0}, {"durationMins", 15}, {"isActive", false}}},
      {"PUT",
       "/api/admin/timer-rates/{id}",
       R"({"durationMins":0})",
       400,
       {{"error", "amount and duration are required"}}},
      {"PUT",
       "/api/admin/timer-rates/{id}",
       R"({"amountPesos":-5})",
       400,
       {{"error", "the price must be a positive amount of pesos"}}},
      {"PUT", "/api/admin/timer-rates/{id}", R"({"isActive":"no"})", 400, {{"error", "invalid request body"}}},
      {"PUT", "/api/admin/timer-rates/{id}", R"({})", 200, {{"amountPesos", 10.0}}},
      {"PUT", "/api/admin/timer-rates/9999", R"({"amountPesos":1})", 404, {{"error", "rate not found"}}},
      {"PUT", "/api/admin/timer-rates/abc", R"({"amountPesos":1})", 400, {{"error", "invalid rate ID"}}},
      {"DELETE", "/api/admin/timer-rates/abc", "", 400, {{"error", "invalid rate ID"}}},
      {"DELETE", "/api/admin/timer-rates/9999", "", 404, {{"error", "rate not found"}}},
  });
  // The refused updates changed nothing; the list is by sort order, then id.
  json list = Get("/api/admin/timer-rates");
  // Exactly two rates were created. The data rate, created first, is list[0], and the time rate
  // now has sortOrder 0.
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_TRUE(Contains(list[0], {{"rateType", "data"}, {"dataLimitMb", 500}, {"speedLimitKbps", nullptr}}));
  EXPECT_TRUE(Contains(list[1], {{"amountPesos", 10.0}, {"durationMins", 15}, {"sortOrder", 0}, {"isActive", false}}));
  // Deletes the time rate by its listed id.
  Run({{"DELETE",
        "/api/admin/timer-rates/" + std::to_string(list[1]["id"].get<uint64_t>()),
        "",
        200,
        {{"success", "true"}}}});
  EXPECT_EQ(Get("/api/admin/timer-rates").size(), 1u);
}

TEST_F(VendingAdminTest, VoucherBatches) {
  // Refusals for the count bounds, a zero duration, a negative price, and a count sent as a
  // string; none of them stores a voucher, as the later total of 502 shows.
  Run({
      {"POST",
       "/api/admin/vouchers/generate",
       R"({"count":0,"durationMins":60})",
       400,
       {{"error", "count must be between 1 and 500"}}},
      {"POST",
       "/api/admin/vouchers/generate",
       R"({"count":501,"durationMins":60})",
       400,
       {{"error", "count must be between 1 and 500"}}},
      {"POST",
       "/api/admin/vouchers/generate",
       R"({"count":5,"durationMins":0})",
       400,
       {{"error", "duration is required"}}},
      {"POST",
       "/api/admin/vouchers/generate",
       R"({"count":5,"durationMins":60,"pricePesos":-1})",
       400,
       {{"error", "price cannot be negative"}}},
      {"POST", "/api/admin/vouchers/generate", R"({"count":"5"})", 400, {{"error", "invalid request body"}}},
  });
  int status = 0;
  // 500 is the top of the allowed count.
  json big = Call("POST", "/api/admin/vouchers/generate",
                  R"({"count":500,"durationMins":60,"pricePesos":20,"dataLimitMb":100})", &status);
  ASSERT_EQ(status, 201) << big;
  EXPECT_EQ(big["count"], 500);
  ASSERT_EQ(big["vouchers"].size(), 500u);
  const std::string batch = big["batchId"];
  // The last voucher carries the batch id and the request's duration and data limit.
  EXPECT_TRUE(Contains(big["vouchers"][499], {{"batchId", batch}, {"durationMins", 60}, {"dataLimitMb", 100}}));
  json small = Call("POST", "/api/admin/vouchers/generate", R"({"count":2,"durationMins":30})", &status);
  ASSERT_EQ(status, 201) << small;

  // 500 + 2 vouchers.
  EXPECT_EQ(Get("/api/admin/vouchers")["total"], 502);
  // Filtering by batch gives that batch's total of 500, and page 3 at 10 per page is full.
  json page = Get("/api/admin/vouchers?batch_id=" + batch + "&limit=10&page=3");
  EXPECT_EQ(page["total"], 500);
  EXPECT_EQ(page["vouchers"].size(), 10u);

  // A batch with a code that exists already is stored not at all.
  fixed_code_ = small["vouchers"][0]["code"];
  // Every code in this batch is the fixed one, so the first already clashes with a stored code and
  // the whole batch of 3 is refused with 500.
  json dup = Call("POST", "/api/admin/vouchers/generate", R"({"count":3,"durationMins":30})", &status);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(dup["error"], "failed to save vouchers");
  // Still 502, so none of the three was stored.
  EXPECT_EQ(Get("/api/admin/vouchers")["total"], 502);

  // Revoking: an unused voucher can no longer be redeemed; a used one stays as it is.
  const uint64_t first = small["vouchers"][0]["id"], second = small["vouchers"][1]["id"];
  ASSERT_OK(stack_.svc.vouchers->Redeem(small["vouchers"][1]["code"], "AA:BB:CC:00:00:05").status());
  // Revoking the first works once. A second revoke of it, and a revoke of the redeemed voucher,
  // are both 422 with the same message, so a revoked voucher counts as used.
  Run({
      {"POST", "/api/admin/vouchers/" + std::to_string(first) + "/revoke", "", 200, {{"success", "true"}}},
      {"POST",
       "/api/admin/vouchers/" + std::to_string(first) + "/revoke",
       "",
       422,
       {{"error", "voucher is already used"}}},
      {"POST",
       "/api/admin/vouchers/" + std::to_string(second) + "/revoke",
       "",
       422,
       {{"error", "voucher is already used"}}},
      {"POST", "/api/admin/vouchers/99999/revoke", "", 404, {{"error", "voucher not found"}}},
      {"POST", "/api/admin/vouchers/x1/revoke", "", 400, {{"error", "invalid voucher ID"}}},
  });
  // The revoked code can no longer be redeemed.
  EXPECT_FALSE(stack_.svc.vouchers->Redeem(small["vouchers"][0]["code"], "AA:BB:CC:00:00:06").ok());
  EXPECT_EQ(stack_.svc.Scalar("SELECT used_by_mac FROM vouchers WHERE id = ?", {static_cast<int64_t>(second)}),
            "AA:BB:CC:00:00:05")
      << "the redemption keeps its mark";
  // "used" other than "true" lists the unused ones.
  EXPECT_EQ(Get("/api/admin/vouchers?used=true")["total"], 2);
  EXPECT_EQ(Get("/api/admin/vouchers?used=yes")["total"], 500);
}

TEST_F(VendingAdminTest, SessionToolsAndCoinSlot) {
  // Two coin sessions, of 30 and 20 minutes.
  ASSERT_OK(stack_.svc.sessions->StartSession("AA:BB:CC:00:00:01", "10.0.0.51", 30, "coin"));
  ASSERT_OK(stack_.svc.sessions->StartSession("AA:BB:CC:00:00:02", "10.0.0.52", 20, "coin"));
  // Merging a MAC into itself is 422, and the answer's keys are not checked. A MAC in dash form
  // and one in colon form both name a device, so merging 01 into 02 succeeds; after it 01 has no
  // session left to convert, so to-voucher is 422.
  Run({
      {"POST", "/api/admin/sessions/merge", R"({"sourceMAC":"aa-bb-cc-00-00-01","targetMAC":"aa-bb-cc-00-00-01"})", 422,
       json::object()},
      {"POST",
       "/api/admin/sessions/merge",
       R"({"sourceMAC":"nope","targetMAC":"aa-bb-cc-00-00-01"})",
       400,
       {{"error", "invalid source MAC address"}}},
      {"POST",
       "/api/admin/sessions/merge",
       R"({"sourceMAC":"aa-bb-cc-00-00-01","targetMAC":""})",
       400,
       {{"error", "invalid target MAC address"}}},
      {"POST",
       "/api/admin/sessions/merge",
       R"({"sourceMAC":"aa-bb-cc-00-00-01","targetMAC":"aa:bb:cc:00:00:02"})",
       200,
       {{"success", "true"}}},
      {"POST", "/api/admin/sessions/bad/to-voucher", "", 400, {{"error", "invalid MAC address"}}},
      {"POST", "/api/admin/sessions/aa-bb-cc-00-00-01/to-voucher", "", 422, json::object()},
  });
  // The target now holds both sessions: 30 + 20 = 50 minutes, 3000 seconds.
  EXPECT_EQ(stack_.svc.Live("AA:BB:CC:00:00:02").RemainingSecs, 50 * 60);
  int status = 0;
  // Converting the merged session gives a 50-minute voucher and ends the session.
  json v = Call("POST", "/api/admin/sessions/aa-bb-cc-00-00-02/to-voucher", "", &status);
  EXPECT_EQ(status, 200) << v;
  EXPECT_EQ(v["durationMins"], 50);
  EXPECT_FALSE(stack_.svc.sessions->GetActiveByMAC("AA:BB:CC:00:00:02"));

  // Nothing is held and nobody is waiting.
  EXPECT_EQ(Get("/api/admin/coinslot/status"),
            (json{{"held", false}, {"slots", json::array()}, {"reservations", json::array()}}));
  // Releasing a free slot gets an answer, not a refusal.
  EXPECT_EQ(Call("POST", "/api/admin/coinslot/force-release", "", &status), (json{{"status", "not_held"}}));
  // Slot 0 is claimed for a third MAC.
  ASSERT_TRUE(stack_.svc.billing->ClaimCoinslotForSlot("AA:BB:CC:00:00:03", "10.0.0.53", 0).ok);
  json held = Get("/api/admin/coinslot/status");
  EXPECT_EQ(held["held"], true);
  EXPECT_EQ(held["slots"].size(), 1u);
  EXPECT_EQ(Call("POST", "/api/admin/coinslot/force-release", "", &status), (json{{"status", "released"}}));
  EXPECT_EQ(Get("/api/admin/coinslot/status")["held"], false);

  // A customer waited while the slot was held without a coin: freed, the
  // slot is nobody's hold but kept for that customer, and the answer says so.
  ASSERT_TRUE(stack_.svc.billing->ClaimCoinslotForSlot("AA:BB:CC:00:00:03", "10.0.0.53", 0).ok);
  ASSERT_TRUE(stack_.svc.billing->ClaimCoinslotForSlot("AA:BB:CC:00:00:04", "10.0.0.54", 0).remaining_secs > 0);
  // The slot is released while 04 waits: nobody holds it, and the status shows it reserved for 04
  // with 30 seconds left.
  EXPECT_EQ(Call("POST", "/api/admin/coinslot/force-release", "", &status), (json{{"status", "released"}}));
  EXPECT_EQ(
      Get("/api/admin/coinslot/status"),
      (json{{"held", false},
            {"slots", json::array()},
            {"reservations", json::array({{{"slot", 0}, {"for", "AA:BB:CC:00:00:04"}, {"remainingSecs", 30}}})}}));
}

// The session tools over a database another connection holds locked: the
// writes wait a short busy time-out and fail.
class VendingAdminLockedTest : public VendingAdminTest {
 protected:
  // The same fixture with a 100 ms busy time-out, so writes blocked by another connection fail
  // quickly.
  VendingAdminLockedTest() : VendingAdminTest(ShortBusyTimeout()) {}
  static test::StackOptions ShortBusyTimeout() {
    test::StackOptions o;
    o.busy_timeout = 100ms;
    return o;
  }
};

// A conversion that cannot be stored is a failure (500 with its cause), not
// a refusal, and leaves the session running as it was.
TEST_F(VendingAdminLockedTest, AConversionThatCannotBeStoredIsAFailureAndKeepsTheSession) {
  const std::string mac = "AA:BB:CC:00:00:01";
  ASSERT_OK(stack_.svc.sessions->StartSession(mac, "10.0.0.51", 30, "coin"));
  // Another connection takes the database's write lock and keeps it until Release.
  test::WriteLock lock(stack_.svc.DatabasePath());
  lock.Take();
  int status = 0;
  json failed = Call("POST", "/api/admin/sessions/" + mac + "/to-voucher", "", &status);
  EXPECT_EQ(status, 500) << failed;
  // The database's own error, prefixed with the step that failed.
  EXPECT_EQ(failed.value("error", ""), "save voucher: database is locked") << failed;
  // The lock is released before the checks that read the database.
  lock.Release();
  // The session still has its 30 minutes, and no voucher was stored.
  EXPECT_EQ(stack_.svc.Live(mac).RemainingSecs, 30 * 60);
  EXPECT_EQ(stack_.svc.Scalar("SELECT COUNT(*) FROM vouchers"), "0");
  // With the lock gone, the same conversion succeeds.
  json v = Call("POST", "/api/admin/sessions/" + mac + "/to-voucher", "", &status);
  EXPECT_EQ(status, 200) << v;
  EXPECT_EQ(v["durationMins"], 30);
}

// ---- sales -----------------------------------------------------------------------

TEST(SalesStartDate, PeriodsAtMonthAndYearEnds) {
  struct Case {
    const char* period;
    const char* today;
    std::optional<std::string> start;
  } cases[] = {
      {"today", "2026-03-31", "2026-03-31"},
      {"", "2026-03-31", "2026-03-31"},
      {"week", "2026-01-03", "2025-12-27"},
      {"week", "2024-03-05", "2024-02-27"},
      {"month", "2026-03-31", "2026-03-03"},  // 31 February carries into March
      {"month", "2026-01-15", "2025-12-15"},
      {"month", "2024-03-30", "2024-03-01"},  // leap year: 30 February is 1 March
      {"year", "2024-02-29", "2023-03-01"},
      {"year", "2026-12-31", "2025-12-31"},
      {"decade", "2026-03-31", std::nullopt},
      {"Week", "2026-03-31", std::nullopt},
  };
  for (const auto& c : cases) {
    // SalesStartDate works on the date text alone, with no clock. An empty period means today, and
    // unknown periods or ones with other capitals, such as "Week", give no date. Week goes back 7
    // days, even across a year end (2026-01-03 to 2025-12-27). Month lowers the month and keeps
    // the day, so 2026-03-31 becomes 31 February, which carries to 2026-03-03. Year on 2024-02-29
    // becomes 29 February 2023, which carries to 2023-03-01.
    EXPECT_EQ(VendingAdminHandler::SalesStartDate(c.period, c.today), c.start) << c.period << " " << c.today;
  }
}

// Options that start the stack's clock at the given Unix time.
test::StackOptions AtNoon(int64_t unix_seconds) {
  test::StackOptions o;
  o.start = SysTime(std::chrono::seconds(unix_seconds));
  return o;
}

// 2026-03-31 12:00 UTC, in UTC.
class SalesTest : public VendingAdminTest {
 protected:
  SalesTest() : VendingAdminTest(AtNoon(1774958400)) {}
  // Keeps the zone "UTC0" while the fixture lives, so the local date matches the UTC start; it is
  // in place before SetUp runs.
  test::ZoneGuard zone_{"UTC0"};
  // Writes one daily summary row, with coin_total and total_income both set to income.
  void Day(const std::string& date, double income, int sessions) {
    stack_.svc.Exec("INSERT INTO sales_dailies (date, coin_total, total_income, total_sessions) VALUES (?, ?, ?, ?)",
                    {date, income, income, int64_t{sessions}});
  }
};

TEST_F(SalesTest, ReportByPeriod) {
  // The incomes are powers of two, so each total shows exactly which days were summed. Week from
  // 2026-03-24 gives 16 + 32 = 48; month from 2026-03-03 gives 8 + 16 + 32 = 56, leaving out
  // 03-02; year from 2025-03-31 gives 2 + 4 + 8 + 16 + 32 = 62, leaving out 2025-03-30. The start
  // day itself counts.
  for (auto [date, income] : {std::pair{"2025-03-30", 1.0},
                              {"2025-03-31", 2.0},
                              {"2026-03-02", 4.0},
                              {"2026-03-03", 8.0},
                              {"2026-03-24", 16.0},
                              {"2026-03-31", 32.0}})
    Day(date, income, 1);
  struct Case {
    const char* query;
    const char* period;
    const char* start;
    double income;
    int rows;
  } cases[] = {
      {"", "today", "2026-03-31", 32, 1},
      {"?period=today", "today", "2026-03-31", 32, 1},
      {"?period=week", "week", "2026-03-24", 48, 2},
      {"?period=month", "month", "2026-03-03", 56, 3},
      {"?period=year", "year", "2025-03-31", 62, 5},
  };
  // totalSessions equals the row count because each day has one session.
  for (const auto& c : cases) {
    json r = Get(std::string("/api/admin/sales") + c.query);
    EXPECT_TRUE(Contains(
        r, {{"period", c.period}, {"startDate", c.start}, {"totalIncome", c.income}, {"totalSessions", c.rows}}))
        << c.query;
    EXPECT_EQ(r["data"].size(), static_cast<size_t>(c.rows)) << c.query;
  }
  int status = 0;
  // An unknown period is a 400 that lists the accepted names.
  json bad = Call("GET", "/api/admin/sales?period=fortnight", "", &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(bad["error"], "invalid period; use today, week, month, or year");
}

// ---- cash ------------------------------------------------------------------------

TEST_F(VendingAdminTest, OnHandAndCollections) {
  json none = Get("/api/admin/collections/onhand");
  // Before any collection the answer has no lastCollectionAt key.
  EXPECT_FALSE(none.contains("lastCollectionAt"));
  Sale("coin", 10);
  Sale("coin", 5);
  Sale("gcash", 20);
  Sale("qrph", 7);
  Sale("voucher", 3);
  // A failed sale counts nowhere.
  Sale("coin", 100, "failed");
  // Coins are 10 + 5 = 15, the two digital sales 20 + 7 = 27, and vouchers 3. Revenue is 15 + 27 +
  // 3 = 45, and the cash on hand is the coins alone.
  EXPECT_EQ(Get("/api/admin/collections/onhand"), (json{{"coinTotal", 15.0},
                                                        {"digitalTotal", 27.0},
                                                        {"voucherTotal", 3.0},
                                                        {"totalRevenue", 45.0},
                                                        {"onHandCash", 15.0}}));

  // The amount must be above zero, collectedBy must not be blank (spaces alone are refused), and
  // the types must match exactly. The accepted collection records the totals it covered, 15 in
  // coins, while amountCollected holds the 14.5 that was actually counted.
  Run({
      {"POST",
       "/api/admin/collections",
       R"({"amountCollected":0,"collectedBy":"Ana"})",
       400,
       {{"error", "amountCollected must be greater than zero"}}},
      {"POST",
       "/api/admin/collections",
       R"({"amountCollected":-5,"collectedBy":"Ana"})",
       400,
       {{"error", "amountCollected must be greater than zero"}}},
      {"POST",
       "/api/admin/collections",
       R"({"amountCollected":15,"collectedBy":"   "})",
       400,
       {{"error", "collectedBy is required"}}},
      {"POST", "/api/admin/collections", R"({"amountCollected":"15"})", 400, {{"error", "invalid request body"}}},
      {"POST",
       "/api/admin/collections",
       R"({"amountCollected":14.5,"collectedBy":"Ana","notes":"short 0.50"})",
       201,
       {{"amountCollected", 14.5},
        {"coinTotal", 15.0},
        {"digitalTotal", 27.0},
        {"voucherTotal", 3.0},
        {"collectedBy", "Ana"},
        {"notes", "short 0.50"}}},
  });
  json after = Get("/api/admin/collections/onhand");
  // After a collection every figure counts from zero again.
  EXPECT_TRUE(Contains(after, {{"coinTotal", 0.0}, {"digitalTotal", 0.0}, {"voucherTotal", 0.0}, {"onHandCash", 0.0}}));
  EXPECT_TRUE(after.contains("lastCollectionAt"));
  // One second later, so the new sale is stamped after the collection and counts as on hand.
  stack_.svc.clock.Advance(1s);
  Sale("coin", 1);
  EXPECT_EQ(Get("/api/admin/collections/onhand")["onHandCash"], 1.0);

  // 24 more collections one second apart, 25 in all.
  for (int i = 0; i < 24; ++i) {
    stack_.svc.clock.Advance(1s);
    Run({{"POST", "/api/admin/collections", R"({"amountCollected":1,"collectedBy":"Ben"})", 201, json::object()}});
  }
  struct Limit {
    const char* query;
    size_t rows;
  } limits[] = {{"", 20},        {"?limit=0", 20},  {"?limit=101", 20}, {"?limit=many", 20},
                {"?limit=5", 5}, {"?limit=100", 25}};
  // A missing limit, 0, one over 100 or a non-numeric one gives 20 rows; 5 gives 5; 100 gives all
  // 25.
  for (const auto& l : limits)
    EXPECT_EQ(Get(std::string("/api/admin/collections") + l.query).size(), l.rows) << l.query;
  json newest = Get("/api/admin/collections?limit=25");
  // Newest first, so the first collection comes last.
  EXPECT_EQ(newest.back()["collectedBy"], "Ana") << "newest first";
}

// A coin that came with nobody holding the slot: listed for the operator and
// counted in the cash the box holds, but not in the sales.
TEST_F(VendingAdminTest, UnclaimedCoinsAreListedAndInTheBox) {
  // The shape of an empty list.
  EXPECT_EQ(Get("/api/admin/coinslot/unclaimed"),
            (json{{"unclaimed", json::array()}, {"total", 0}, {"totalPesos", 0.0}}));
  Sale("coin", 10);
  // A 5-peso coin from board "esp-1" with nobody holding the slot.
  stack_.svc.billing->HandleCoinInsertAnonymous(5, 0, true, "esp-1");
  json list = Get("/api/admin/coinslot/unclaimed");
  ASSERT_EQ(list["unclaimed"].size(), 1u) << list;
  EXPECT_EQ(list["unclaimed"][0]["board"], "esp-1");
  EXPECT_EQ(list["unclaimed"][0]["amount"], 5.0);
  EXPECT_TRUE(list["unclaimed"][0].contains("id"));
  EXPECT_TRUE(list["unclaimed"][0].contains("created_at"));
  EXPECT_EQ(list["total"], 1);
  json on_hand = Get("/api/admin/collections/onhand");
  // 10 from the sale plus the unclaimed 5 makes 15.
  EXPECT_EQ(on_hand["coinTotal"], 15.0);
  EXPECT_EQ(on_hand["onHandCash"], 15.0);
}

// Sales stored while collections are recorded are each counted exactly
// once: in one collection or in what is on hand after the last.
TEST_F(VendingAdminTest, CollectionsRacingSales) {
  // One thread stores 300 one-peso coin sales while this thread records collections.
  constexpr int kSales = 300;
  std::atomic<bool> done{false};
  std::thread seller([&] {
    for (int i = 0; i < kSales; ++i) Sale("coin", 1);
    done = true;
  });
  int collections = 0;
  // Collecting goes on until the seller is done and at least 5 collections exist, and 10000 caps
  // the loop.
  while (!done.load() || collections < 5) {
    int status = 0;
    json c = Call("POST", "/api/admin/collections", R"({"amountCollected":1,"collectedBy":"Ana"})", &status);
    ASSERT_EQ(status, 201) << c;
    ++collections;
    if (collections > 10000) break;
  }
  seller.join();
  // Coins summed over every collection.
  const double collected = std::stod(stack_.svc.Scalar("SELECT COALESCE(SUM(coin_total), 0) FROM cash_collections"));
  const double on_hand = Get("/api/admin/collections/onhand")["coinTotal"];
  // Each sale is counted once, so collected plus on hand is exactly 300.
  EXPECT_EQ(collected + on_hand, kSales) << collections << " collections";
  // The handler's own on-hand figure agrees with the endpoint.
  EXPECT_EQ(handler_->OnHandCoinTotal(), on_hand) << "the dashboard's figure";
}

}  // namespace
}  // namespace qv
