// A power cut at each step of a rental purchase, seen from outside: the
// built program in its sandbox with a paired tablet online on its socket, a
// rental voucher redeemed or a customer's balance spent on it, and the
// program killed (QUELVANO_CUT_POINT) inside the transaction that stores the
// purchase or right after it, for an idle tablet and for one whose session
// the purchase extends. After the restart the purchase is all there or not
// at all: a voucher spent has its seconds and pesos in the session log, the
// tablet's session and the voucher's session id; a balance debited has its
// seconds on the tablet and its ledger row names the session. A purchase
// that was not stored can be made again. Needs root; skipped without.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "identity/identity.hpp"
#include "support/loopback_client.hpp"
#include "support/netns.hpp"
#include "support/program.hpp"
#include "support/program_test.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using nlohmann::json;
using test::Program;

const std::string kPhone = "09171234567";
const std::string kPin = "4321";
constexpr int64_t kBalance = 1000;
constexpr int64_t kSpend = 240;             // seconds a spend takes from the balance
constexpr int64_t kVoucherSecs = 600 + 60;  // duration and bonus
constexpr int64_t kVoucherPesos = 5;
constexpr int64_t kRunningSecs = 300;  // the session an extending purchase adds to

// Three starts of the built program per case.
QV_SUITE_TIME_LIMIT(RentalCutNetns, 120);

struct RentalCut {
  const char* point;
  bool voucher;  // else a balance spend
  bool extend;   // the tablet already runs a session
  bool kept;     // the cut came after the commit
};

class RentalCutNetns : public test::ProgramTest, public ::testing::WithParamInterface<RentalCut> {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteConfig(R"({"rental":{"enabled":true}})");
  }

  std::unique_ptr<Program> Boot(const std::filesystem::path& data, const std::string& point = "") {
    test::ProgramOptions o = Options(data);
    if (!point.empty()) o.env.emplace_back("QUELVANO_CUT_POINT", point);
    return StartHealthy(o);
  }
  // The operator's headers, signed with the secret the first start wrote.
  test::Headers Admin() const {
    auto file = json::parse(test::ReadFile(dir_ / "quelvano.json"), nullptr, false);
    auto token = GenerateToken("admin", file["admin"].value("secret", std::string()));
    return {{"Authorization", "Bearer " + token.value_or("")}, {"Content-Type", "application/json"}};
  }
  static test::HttpAnswer Post(Program& p, const std::string& path, const json& body, const test::Headers& h) {
    return p.Http("POST", path, h, body.dump());
  }
  static test::HttpAnswer Open(Program& p, const std::string& path, const json& body) {
    return Post(p, path, body, {{"Content-Type", "application/json"}});
  }
  // The tablet's socket, opened inside the program's namespace; waits until
  // the program counts the tablet online.
  std::unique_ptr<test::WsClient> Connect(Program& p, const std::string& device_token) {
    auto ws = std::make_unique<test::WsClient>();
    bool connected = false;
    EXPECT_TRUE(test::RunInNetns(p.NetnsPath(), [&] {
                  connected = ws->Connect(3000, "/ws/phone?token=" + device_token);
                }).ok());
    EXPECT_TRUE(connected) << ws->handshake().status << " " << ws->handshake().body;
    const test::Headers admin = Admin();
    EXPECT_TRUE(test::WaitUntil([&] {
      auto a = p.Http("GET", "/api/admin/rental/tablets/" + std::to_string(tablet_id_), admin);
      return json::parse(a.body, nullptr, false).value("isOnline", false);
    })) << p.Logs();
    return ws;
  }
  test::HttpAnswer Buy(Program& p, const RentalCut& c) {
    if (c.voucher) return Open(p, "/api/rental/voucher/redeem", {{"code", code_}, {"tabletId", tablet_id_}});
    return Open(p, "/api/rental/customer/use-time",
                {{"phone", kPhone}, {"pin", kPin}, {"tabletId", tablet_id_}, {"seconds", kSpend}});
  }

  uint64_t tablet_id_ = 0;
  std::string device_token_;
  std::string code_;
};

TEST_P(RentalCutNetns, LeavesThePurchaseWholeOrNotAtAll) {
  const RentalCut& c = GetParam();
  const auto data = dir_ / "data";
  std::filesystem::create_directories(data);
  const auto db = data / "quelvano.db";
  {
    auto setup = Boot(data);
    ASSERT_TRUE(setup);
    const test::Headers admin = Admin();
    auto pairing = Post(*setup, "/api/admin/rental/pairing", {{"name", "Tab 1"}}, admin);
    ASSERT_EQ(pairing.status, 201) << pairing.body << setup->Logs();
    auto claim = Open(*setup, "/api/rental/pair",
                      {{"pairing_token", json::parse(pairing.body)["token"]}, {"machine_uuid", "tab-cut-1"}});
    ASSERT_EQ(claim.status, 200) << claim.body;
    tablet_id_ = json::parse(claim.body).value("id", uint64_t{0});
    device_token_ = json::parse(claim.body).value("device_token", std::string());
    auto customer =
        Post(*setup, "/api/admin/rental/customers", {{"phone", kPhone}, {"name", "Ana"}, {"pin", kPin}}, admin);
    ASSERT_EQ(customer.status, 201) << customer.body;
    const std::string adjust =
        "/api/admin/rental/customers/" + std::to_string(json::parse(customer.body).value("id", 0)) + "/adjust";
    ASSERT_EQ(Post(*setup, adjust, {{"deltaSeconds", kBalance}}, admin).status, 200);
    auto batch = Post(*setup, "/api/admin/rental/vouchers/generate",
                      {{"count", 1}, {"durationSecs", 600}, {"bonusSecs", 60}, {"pricePesos", kVoucherPesos}}, admin);
    ASSERT_EQ(batch.status, 201) << batch.body;
    code_ = json::parse(batch.body)["vouchers"][0]["code"];
    if (c.extend) {
      auto ws = Connect(*setup, device_token_);
      auto unlock = Post(*setup, "/api/admin/rental/tablets/" + std::to_string(tablet_id_) + "/unlock",
                         {{"seconds", kRunningSecs}, {"pesos", 0}, {"coins", 0}}, admin);
      ASSERT_EQ(unlock.status, 200) << unlock.body;
    }
    ASSERT_EQ(setup->Stop(SIGTERM, std::chrono::seconds(20)), 0) << setup->Logs();
  }
  {
    auto cut = Boot(data, c.point);
    ASSERT_TRUE(cut);
    auto ws = Connect(*cut, device_token_);
    const test::HttpAnswer a = Buy(*cut, c);
    EXPECT_EQ(a.status, 0) << "answered although cut at " << c.point << ": " << a.body;
    EXPECT_EQ(cut->Wait(std::chrono::seconds(20)), 128 + SIGKILL) << cut->Logs();
  }
  auto after = Boot(data);
  ASSERT_TRUE(after);
  const int64_t bought = c.voucher ? kVoucherSecs : kSpend;
  const int64_t seconds = (c.extend ? kRunningSecs : 0) + (c.kept ? bought : 0);
  const int64_t pesos = c.kept && c.voucher ? kVoucherPesos : 0;
  const int logs = (c.extend || c.kept) ? 1 : 0;
  EXPECT_EQ(Sql(db,
                "SELECT COUNT(*), COALESCE(SUM(purchased_seconds), 0), "
                "CAST(COALESCE(SUM(pesos_collected), 0) AS INTEGER) FROM rental_session_logs"),
            std::to_string(logs) + "|" + std::to_string(seconds) + "|" + std::to_string(pesos) + "\n")
      << after->Logs();
  const std::string session = logs ? Sql(db, "SELECT session_id FROM rental_session_logs") : "\n";
  EXPECT_EQ(Sql(db, "SELECT active_session_id FROM rental_tablets"), session) << "the tablet's session";
  if (logs) {
    EXPECT_EQ(Sql(db, "SELECT session_unlock_expires_at IS NOT NULL FROM rental_tablets"), "1\n");
  }
  const bool spent = c.kept && c.voucher;
  EXPECT_EQ(Sql(db, "SELECT is_used, COALESCE(used_by_session_id, '') FROM rental_vouchers"),
            std::string(spent ? "1|" : "0|") + (spent ? session.substr(0, session.size() - 1) : "") + "\n");
  const bool debited = c.kept && !c.voucher;
  EXPECT_EQ(Sql(db, "SELECT balance_seconds FROM rental_customers"),
            std::to_string(kBalance - (debited ? kSpend : 0)) + "\n");
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM rental_customer_ledgers WHERE reason = 'use_time'"), debited ? "1\n" : "0\n");
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM rental_customer_ledgers WHERE reason = 'refund'"), "0\n");
  if (debited) {
    EXPECT_EQ(Sql(db, "SELECT ref_id FROM rental_customer_ledgers WHERE reason = 'use_time'"), session);
  }
  EXPECT_EQ(Sql(db,
                "SELECT (SELECT COALESCE(SUM(delta_seconds), 0) FROM rental_customer_ledgers) = "
                "(SELECT balance_seconds FROM rental_customers)"),
            "1\n")
      << "the ledger does not tell the balance";
  if (!c.kept) {
    // Nothing was spent: the same purchase goes through now.
    auto ws = Connect(*after, device_token_);
    auto again = Buy(*after, c);
    EXPECT_EQ(again.status, 200) << again.body << after->Logs();
  }
  EXPECT_EQ(after->Stop(SIGTERM, std::chrono::seconds(20)), 0) << after->Logs();
}

INSTANTIATE_TEST_SUITE_P(EachCutPoint, RentalCutNetns,
                         ::testing::Values(RentalCut{"rental-voucher:stored", true, false, false},
                                           RentalCut{"rental-voucher:committed", true, false, true},
                                           RentalCut{"rental-voucher:stored", true, true, false},
                                           RentalCut{"rental-voucher:committed", true, true, true},
                                           RentalCut{"rental-use-time:stored", false, false, false},
                                           RentalCut{"rental-use-time:committed", false, false, true},
                                           RentalCut{"rental-use-time:stored", false, true, false},
                                           RentalCut{"rental-use-time:committed", false, true, true}),
                         [](const ::testing::TestParamInfo<RentalCut>& p) {
                           return std::string(p.param.voucher ? "Voucher" : "Balance") +
                                  (p.param.kept ? "Committed" : "Stored") + (p.param.extend ? "Extend" : "New");
                         });

}  // namespace
}  // namespace qv
