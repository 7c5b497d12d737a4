// The ESP32 device and administration routes, in-process through the real
// route table's groups and over loopback through the real server: the
// device check (503 / 401), registration, the approval flow, coin reports
// credited to the slot holder, and the administration answers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/http_server.hpp"
#include "http/json_helpers.hpp"
#include "http/router.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_client.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "vending/acceptors/esp32_handler.hpp"
#include "vending/acceptors/esp32_service.hpp"

namespace qv::test {
namespace {

// The device token the fixture configures and Call sends by default. The device-check table also
// sends a 31-character prefix of it and a token differing only in its last character, and both
// must be refused, so the comparison covers the whole value.
const std::string kToken = "0123456789abcdef0123456789abcdef";
// The MAC that claims slot 0 in the coin tests. coin:inserted events are looked up in its portal,
// and its session's RemainingSecs is checked after the slot is released.
const std::string kHolder = "AA:AA:AA:AA:AA:01";

// Wires the real handler to a ServiceStack's database, config and clock. Device routes go at the
// root and administration routes under the /api/admin group, so a path such as
// /api/admin/esp32/devices/7/approve reaches the handler through the group prefix.
class ESP32RoutesTest : public ::testing::Test {
 protected:
  // w_ is declared before svc_ and handler_, so it is built first and both receive its live
  // database, config and clock; the body then enables the boards with kToken and one peso per
  // pulse.
  ESP32RoutesTest() : svc_(w_.db(), w_.config, w_.clock), handler_(svc_, *w_.billing, w_.config) {
    w_.config.coinslot.esp32Enabled = true;
    w_.config.coinslot.esp32Token = kToken;
    w_.config.coinslot.pulseValue = 1;
    handler_.RegisterDeviceRoutes(root_);
    handler_.RegisterAdminRoutes(root_.Group("/api/admin"));
  }

  // Serves one request in-process through root_. The fixed remote_addr is what registration stores
  // as ipAddress, port included, as the registration test checks.
  Response Call(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& token = kToken) {
    Request r;
    r.method = method;
    r.target = r.path = path;
    r.remote_addr = "10.0.0.57:49152";
    r.headers.Add("Content-Type", "application/json");
    // An empty token leaves the header out entirely, so the missing-header case differs from
    // sending a wrong value.
    if (!token.empty()) r.headers.Add("X-ESP32-Token", token);
    r.body = body;
    return root_.Serve(r);
  }
  // Parses the body as JSON. Error answers are parsed too, so every route checked here must answer
  // JSON even when it refuses.
  static nlohmann::json Body(const Response& r) { return nlohmann::json::parse(r.body); }
  // Returns the row id the service assigned; later tests use it in administration paths and in SQL
  // lookups of coin_count.
  uint64_t Register(const std::string& id, const std::string& fw = "1.0.0") {
    auto r = Call("POST", "/api/esp32/register", nlohmann::json{{"deviceId", id}, {"firmwareVer", fw}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r)["id"].get<uint64_t>();
  }

  // Member order is construction order; the initialiser list depends on it.
  ServiceStack w_;
  ESP32CoinslotService svc_;
  ESP32Handler handler_;
  Router root_;
};

// The gate every device route passes through. Disabled wins over a correct token (503), an enabled
// slot with no configured token is also 503, and a missing or mismatched header is 401.
TEST_F(ESP32RoutesTest, DeviceCheckComesFirst) {
  const std::string body = R"({"deviceId":"A1","pulses":5})";
  struct Case {
    const char* name;
    bool enabled;
    std::string configured, sent;
    int status;
    const char* error;
  };
  for (const Case& c : {
           Case{"disabled_right_token", false, kToken, kToken, 503, "ESP32 coinslot is disabled"},
           Case{"disabled_no_token", false, kToken, "", 503, "ESP32 coinslot is disabled"},
           Case{"no_token_configured", true, "", "", 503, "ESP32 token not configured"},
           Case{"missing_header", true, kToken, "", 401, "invalid or missing ESP32 token"},
           Case{"wrong_token", true, kToken, "0123456789abcdef0123456789abcdee", 401, "invalid or missing ESP32 token"},
           Case{"prefix_of_token", true, kToken, kToken.substr(0, 31), 401, "invalid or missing ESP32 token"},
       }) {
    {
      // The lock is held only inside this block; it is released before Call so that requests can
      // read the new settings.
      ConfigWriteLock l(w_.config);
      w_.config.coinslot.esp32Enabled = c.enabled;
      w_.config.coinslot.esp32Token = c.configured;
    }
    // All three device routes get the same body and must give the same answer, so the check runs
    // before any route-specific parsing.
    for (const char* path : {"/api/esp32/register", "/api/esp32/heartbeat", "/api/esp32/coin"}) {
      auto r = Call("POST", path, body, c.sent);
      EXPECT_EQ(r.status, c.status) << c.name << " " << path;
      EXPECT_EQ(Body(r)["error"], c.error) << c.name << " " << path;
    }
  }
  // A wrong token is refused before the body is looked at.
  auto r = Call("POST", "/api/esp32/coin", "not json", "bad");
  // The last table case left the slot enabled with kToken configured, so this 401 comes from the
  // token mismatch, not from the 503 branch.
  EXPECT_EQ(r.status, 401);
}

// The default name is "ESP32-" plus the first eight characters of the identifier: "A1B2C3D4E5F6"
// gives "ESP32-A1B2C3D4". The unknown "extra" field is ignored, and lastHeartbeat stays null until
// a heartbeat arrives.
TEST_F(ESP32RoutesTest, RegistrationCreatesPendingAndReRegistrationKeepsStatus) {
  auto r = Call("POST", "/api/esp32/register", R"({"deviceId":"A1B2C3D4E5F6","firmwareVer":"1.0.0","extra":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = Body(r);
  EXPECT_EQ(d["deviceId"], "A1B2C3D4E5F6");
  EXPECT_EQ(d["name"], "ESP32-A1B2C3D4");
  EXPECT_EQ(d["status"], "pending");
  EXPECT_EQ(d["ipAddress"], "10.0.0.57:49152");
  EXPECT_EQ(d["coinCount"], 0);
  EXPECT_TRUE(d["lastHeartbeat"].is_null());
  const uint64_t id = d["id"].get<uint64_t>();

  // Blocking goes straight through the service. Re-registering returns the same id and takes the
  // new firmware, but keeps "blocked" and the old name, so a board cannot unblock itself by
  // registering again.
  ASSERT_OK(svc_.BlockDevice(id));
  r = Call("POST", "/api/esp32/register", R"({"deviceId":"A1B2C3D4E5F6","firmwareVer":"2.0.1"})");
  ASSERT_EQ(r.status, 200);
  d = Body(r);
  EXPECT_EQ(d["id"], id);
  EXPECT_EQ(d["firmwareVer"], "2.0.1");
  EXPECT_EQ(d["status"], "blocked");
  EXPECT_EQ(d["name"], "ESP32-A1B2C3D4");

  // An identifier shorter than eight characters is used whole: "SHORT" gives "ESP32-SHORT".
  EXPECT_EQ(Body(Call("POST", "/api/esp32/register", R"({"deviceId":"SHORT"})"))["name"], "ESP32-SHORT");
}

// Type mismatches (a numeric deviceId, pulses as 1.5 or as the string "5") fail parsing with
// "invalid request body". Well-typed bodies with a missing deviceId or non-positive pulses fail
// validation instead. All of them are 400.
TEST_F(ESP32RoutesTest, BodyErrors) {
  struct Case {
    const char* path;
    const char* body;
    const char* error;
  };
  for (const Case& c : {
           Case{"/api/esp32/register", "{", "invalid request body"},
           Case{"/api/esp32/register", R"({"firmwareVer":"1"})", "deviceId is required"},
           Case{"/api/esp32/heartbeat", R"({"deviceId":5})", "invalid request body"},
           Case{"/api/esp32/heartbeat", R"({})", "deviceId is required"},
           Case{"/api/esp32/coin", R"({"deviceId":"A1","pulses":1.5})", "invalid request body"},
           Case{"/api/esp32/coin", R"({"deviceId":"A1","pulses":"5"})", "invalid request body"},
           Case{"/api/esp32/coin", R"({"deviceId":"A1","pulses":0})", "deviceId and positive pulses are required"},
           Case{"/api/esp32/coin", R"({"deviceId":"A1","pulses":-3})", "deviceId and positive pulses are required"},
           Case{"/api/esp32/coin", R"({"pulses":3})", "deviceId and positive pulses are required"},
       }) {
    auto r = Call("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(Body(r)["error"], c.error) << c.path << " " << c.body;
  }
}

// A board's identifier is at most 32 characters: a longer one is refused
// and stores nothing; one of exactly 32 registers.
TEST_F(ESP32RoutesTest, IdentifiersPastThirtyTwoCharactersAreRefused) {
  // One character over the limit, somewhat over, and far over all give the same 400. The empty
  // list afterwards shows the length is refused before anything is stored.
  for (size_t len : {33u, 40u, 4096u}) {
    auto r = Call("POST", "/api/esp32/register", nlohmann::json{{"deviceId", std::string(len, 'D')}}.dump());
    EXPECT_EQ(r.status, 400) << len;
    EXPECT_EQ(Body(r)["error"], "deviceId must be at most 32 characters") << len;
  }
  auto listed = svc_.ListDevices();
  ASSERT_OK(listed.status());
  EXPECT_TRUE(listed->empty());
  // Exactly 32 characters is the largest accepted length.
  Register(std::string(32, 'D'));
  listed = svc_.ListDevices();
  ASSERT_OK(listed.status());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].DeviceID, std::string(32, 'D'));
}

// An unknown identifier is 404 on both heartbeat and coin, and the message echoes the identifier.
TEST_F(ESP32RoutesTest, UnknownBoardsAre404) {
  auto r = Call("POST", "/api/esp32/heartbeat", R"({"deviceId":"NOPE"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Body(r)["error"], "device not found: NOPE");
  r = Call("POST", "/api/esp32/coin", R"({"deviceId":"NOPE","pulses":5})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Body(r)["error"], "device not found: NOPE");
}

TEST_F(ESP32RoutesTest, OnlyApprovedCoinsAreCountedAndCreditedToTheHolder) {
  const uint64_t id = Register("A1B2C3D4E5F6");
  ASSERT_TRUE(w_.billing->ClaimCoinslotForSlot(kHolder, "10.0.0.2", 0).ok);

  // A pending board's coin is 400 with its status in the message, and coin_count stays 0: approval
  // is checked before counting.
  auto r = Call("POST", "/api/esp32/coin", R"({"deviceId":"A1B2C3D4E5F6","pulses":5})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["error"], "device A1B2C3D4E5F6 is not approved (status: pending)");
  EXPECT_EQ(w_.Scalar("SELECT coin_count FROM esp32_devices WHERE id = ?", {static_cast<int64_t>(id)}), "0");

  r = Call("POST", "/api/admin/esp32/devices/" + std::to_string(id) + "/approve");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Body(r), (nlohmann::json{{"status", "approved"}}));

  r = Call("POST", "/api/esp32/coin", R"({"deviceId":"A1B2C3D4E5F6","pulses":5})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The exact bytes are pinned: amount before status and a trailing newline.
  EXPECT_EQ(r.body, "{\"amount\":5,\"status\":\"accepted\"}\n");
  EXPECT_EQ(w_.Scalar("SELECT coin_count FROM esp32_devices WHERE id = ?", {static_cast<int64_t>(id)}), "5");
  // One event reaches the slot holder's portal, carrying a running total of 5.
  auto coins = w_.broadcaster.ToPortal(kHolder, "coin:inserted");
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins[0].data["total"], 5);

  // pulseValue is pesos per pulse for these boards.
  {
    ConfigWriteLock l(w_.config);
    // With 0.5 pesos per pulse, 3 pulses report an amount of 1.5, while coin_count adds pulses and
    // not pesos: 5 + 3 = 8.
    w_.config.coinslot.pulseValue = 0.5;
  }
  r = Call("POST", "/api/esp32/coin", R"({"deviceId":"A1B2C3D4E5F6","pulses":3})");
  EXPECT_EQ(Body(r)["amount"], 1.5);
  EXPECT_EQ(w_.Scalar("SELECT coin_count FROM esp32_devices WHERE id = ?", {static_cast<int64_t>(id)}), "8");

  // Releasing the slot turns the 6.5 pesos credited (5 + 1.5) into session time; the expected 4200
  // seconds come from the rates ServiceStack sets up.
  ASSERT_TRUE(w_.billing->ReleaseCoinslotEarlyForSlot(kHolder, 0));
  EXPECT_EQ(w_.sessions->GetActiveByMAC(kHolder)->RemainingSecs, 60 * 60 + 10 * 60);

  // Nobody holds the slot and no grace window: the board still hears "accepted".
  w_.timers.Advance(std::chrono::seconds(10));
  r = Call("POST", "/api/esp32/coin", R"({"deviceId":"A1B2C3D4E5F6","pulses":1})");
  EXPECT_EQ(r.status, 200);

  // Approved, then blocked: coins are refused again, and the message carries the new status.
  ASSERT_OK(svc_.BlockDevice(id));
  r = Call("POST", "/api/esp32/coin", R"({"deviceId":"A1B2C3D4E5F6","pulses":1})");
  EXPECT_EQ(Body(r)["error"], "device A1B2C3D4E5F6 is not approved (status: blocked)");
}

// A report the machine cannot look up is its own failure (500), not the
// board's fault: nothing is credited, and the board's next send of the same
// coin is taken.
TEST_F(ESP32RoutesTest, ACoinThatCannotBeLookedUpIsAFailure) {
  ASSERT_OK(svc_.ApproveDevice(Register("DB000001")));
  ASSERT_TRUE(w_.billing->ClaimCoinslotForSlot(kHolder, "10.0.0.2", 0).ok);
  // With the table renamed, the device lookup fails inside SQLite, and the 500 carries the
  // database's "no such table" text.
  w_.Exec("ALTER TABLE esp32_devices RENAME TO esp32_devices_away");
  auto r = Call("POST", "/api/esp32/coin", R"({"deviceId":"DB000001","pulses":5})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(Body(r)["error"].get<std::string>().find("no such table"), std::string::npos) << r.body;
  EXPECT_TRUE(w_.broadcaster.ToPortal(kHolder, "coin:inserted").empty());
  // Restoring the table and resending the same report gives exactly one event, so the failed
  // attempt left no credit behind.
  w_.Exec("ALTER TABLE esp32_devices_away RENAME TO esp32_devices");
  r = Call("POST", "/api/esp32/coin", R"({"deviceId":"DB000001","pulses":5})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(w_.broadcaster.ToPortal(kHolder, "coin:inserted").size(), 1u);
}

// A report is one coin (or a few): a pulse count no acceptor sends is refused
// before it is counted or credited, and the largest sane report converts.
TEST_F(ESP32RoutesTest, AbsurdPulseCountsAreRefused) {
  const uint64_t id = Register("BIG00001");
  ASSERT_OK(svc_.ApproveDevice(id));
  ASSERT_TRUE(w_.billing->ClaimCoinslotForSlot(kHolder, "10.0.0.2", 0).ok);
  // Just past the limit, within 32-bit signed range, and within 64-bit signed range: all three
  // give the bound message rather than a parse or overflow error.
  for (const char* pulses : {"1001", "2000000000", "9000000000000000000"}) {
    auto r = Call("POST", "/api/esp32/coin", std::string(R"({"deviceId":"BIG00001","pulses":)") + pulses + "}");
    EXPECT_EQ(r.status, 400) << pulses;
    EXPECT_EQ(Body(r)["error"], "pulses must be at most 1000") << pulses;
  }
  // Neither counted nor broadcast: the bound is checked before either step.
  EXPECT_EQ(w_.Scalar("SELECT coin_count FROM esp32_devices WHERE id = ?", {static_cast<int64_t>(id)}), "0");
  EXPECT_TRUE(w_.broadcaster.ToPortal(kHolder, "coin:inserted").empty());

  // Exactly 1000 is accepted. At one peso per pulse that is 50 units of 20 pesos at 300 minutes
  // each, so 50 × 300 × 60 = 900000 seconds.
  auto r = Call("POST", "/api/esp32/coin", R"({"deviceId":"BIG00001","pulses":1000})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(w_.billing->ReleaseCoinslotEarlyForSlot(kHolder, 0));
  EXPECT_EQ(w_.sessions->GetActiveByMAC(kHolder)->RemainingSecs, 50 * 300 * 60);  // 50 x 20 pesos
}

// During an orderly shutdown a report is answered 503 and not credited: the
// board sends it again after the restart instead of hearing "accepted" for a
// coin nobody credits. Once the billing engine has released its holds the
// coin is refused there; once the start-up code has begun the shutdown it is
// refused before it is counted.
TEST_F(ESP32RoutesTest, CoinsDuringShutdownAre503) {
  const uint64_t id = Register("SD000001");
  ASSERT_OK(svc_.ApproveDevice(id));
  ASSERT_TRUE(w_.billing->ClaimCoinslotForSlot(kHolder, "10.0.0.2", 0).ok);
  // Reads this board's coin_count fresh on each call.
  auto count = [&] {
    return w_.Scalar("SELECT coin_count FROM esp32_devices WHERE id = ?", {static_cast<int64_t>(id)});
  };

  // After the billing engine has released its holds, the coin reaches it and is refused there with
  // 503.
  w_.billing->ReleaseAllForShutdown();
  auto r = Call("POST", "/api/esp32/coin", R"({"deviceId":"SD000001","pulses":5})");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(Body(r)["error"], kShuttingDownText);

  // before is read after the first refusal, so the check below covers only the refusal once the
  // service itself is shutting down.
  const std::string before = count();
  svc_.BeginShutdown();
  r = Call("POST", "/api/esp32/coin", R"({"deviceId":"SD000001","pulses":5})");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(Body(r)["error"], kShuttingDownText);
  EXPECT_EQ(count(), before) << "refused before it is counted";
  EXPECT_TRUE(w_.broadcaster.ToPortal(kHolder, "coin:inserted").empty());
}

// The stored LastHeartbeat equals the manual clock's current instant, because the service was
// built on w_.clock.
TEST_F(ESP32RoutesTest, HeartbeatStampsTimeAndAddress) {
  Register("HB01");
  auto r = Call("POST", "/api/esp32/heartbeat", R"({"deviceId":"HB01"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Body(r), (nlohmann::json{{"status", "ok"}}));
  auto all = svc_.ListDevices();
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 1u);
  ASSERT_TRUE((*all)[0].LastHeartbeat);
  EXPECT_EQ((*all)[0].LastHeartbeat->instant, Time::Now(w_.clock).instant);
}

TEST_F(ESP32RoutesTest, AdministrationAnswers) {
  const uint64_t first = Register("FIRST");
  // Five seconds between registrations gives the two rows distinct times, so the newest-first
  // order below is deterministic.
  w_.clock.Advance(std::chrono::seconds(5));
  const uint64_t second = Register("SECOND");

  auto r = Call("GET", "/api/admin/esp32/devices");
  ASSERT_EQ(r.status, 200);
  auto list = Body(r);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], second);  // newest first
  EXPECT_EQ(list[1]["id"], first);

  struct Case {
    const char* method;
    std::string path;
    int status;
    nlohmann::json body;
  };
  // The cases run in order against shared rows: block and approve act on the first board, and the
  // second DELETE sees the first one's effect as 404. Non-numeric and negative ids are 400 before
  // any lookup.
  for (const Case& c : {
           Case{"POST", "/api/admin/esp32/devices/999/approve", 404, {{"error", "device not found"}}},
           Case{"POST", "/api/admin/esp32/devices/abc/approve", 400, {{"error", "invalid device ID"}}},
           Case{"POST", "/api/admin/esp32/devices/-1/block", 400, {{"error", "invalid device ID"}}},
           Case{"POST", "/api/admin/esp32/devices/" + std::to_string(first) + "/block", 200, {{"status", "blocked"}}},
           Case{
               "POST", "/api/admin/esp32/devices/" + std::to_string(first) + "/approve", 200, {{"status", "approved"}}},
           Case{"DELETE", "/api/admin/esp32/devices/" + std::to_string(first), 200, {{"status", "deleted"}}},
           Case{"DELETE", "/api/admin/esp32/devices/" + std::to_string(first), 404, {{"error", "device not found"}}},
           Case{"DELETE", "/api/admin/esp32/devices/x1", 400, {{"error", "invalid device ID"}}},
       }) {
    auto a = Call(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(Body(a), c.body) << c.method << " " << c.path;
  }
  // A deleted board that registers again starts over as pending.
  auto again = Call("POST", "/api/esp32/register", R"({"deviceId":"FIRST"})");
  EXPECT_EQ(Body(again)["status"], "pending");
  EXPECT_NE(Body(again)["id"], first);
}

// Eight threads register the same new identifier at once through the service. Every call must
// succeed, and exactly one row may exist.
TEST_F(ESP32RoutesTest, RacingFirstRegistrationsMakeOneRow) {
  std::vector<std::thread> threads;
  // Atomic because the threads increment it concurrently.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto d = svc_.RegisterDevice("RACE0001", "fw" + std::to_string(i), "10.0.0.9:1");
      if (d.ok()) ok.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(w_.Scalar("SELECT COUNT(*) FROM esp32_devices WHERE device_id = 'RACE0001'"), "1");
}

// The same routes behind the real HTTP server on loopback: the peer address
// the server reports is what gets stored.
TEST(ESP32LoopbackTest, RegisterApproveAndCoinOverHttp) {
  // Builds its own stack, service and router the same way the fixture does, but serves them
  // through the real HTTP server.
  ServiceStack w;
  w.config.coinslot.esp32Enabled = true;
  w.config.coinslot.esp32Token = kToken;
  w.config.coinslot.pulseValue = 1;
  ESP32CoinslotService svc(w.db(), w.config, w.clock);
  ESP32Handler handler(svc, *w.billing, w.config);
  Router root;
  handler.RegisterDeviceRoutes(root);
  handler.RegisterAdminRoutes(root.Group("/api/admin"));
  HttpServerOptions opts;
  opts.address = "127.0.0.1";
  // Port 0 lets the system choose a free port, and Port() reads back the one that was bound.
  opts.port = 0;
  HttpServer server(opts, root.AsHandler());
  ASSERT_OK(server.Start());
  const uint16_t port = server.Port();
  const std::vector<std::pair<std::string, std::string>> headers = {{"X-ESP32-Token", kToken},
                                                                    {"Content-Type", "application/json"}};

  auto reg = HttpRequest(port, "POST", "/api/esp32/register", headers, R"({"deviceId":"LOOP0001","firmwareVer":"3"})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  auto d = nlohmann::json::parse(reg.body);
  EXPECT_EQ(d["ipAddress"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << d["ipAddress"];

  auto wrong = HttpRequest(port, "POST", "/api/esp32/coin", {{"X-ESP32-Token", "nope"}},
                           R"({"deviceId":"LOOP0001","pulses":1})");
  EXPECT_EQ(wrong.status, 401);
  auto pending = HttpRequest(port, "POST", "/api/esp32/coin", headers, R"({"deviceId":"LOOP0001","pulses":2})");
  EXPECT_EQ(pending.status, 400);

  // Sent with no headers at all, yet approval succeeds: the ESP32 token header is not required on
  // this administration route.
  auto admin =
      HttpRequest(port, "POST", "/api/admin/esp32/devices/" + std::to_string(d["id"].get<uint64_t>()) + "/approve");
  EXPECT_EQ(admin.status, 200) << admin.body;

  ASSERT_TRUE(w.billing->ClaimCoinslotForSlot(kHolder, "10.0.0.2", 0).ok);
  auto coin = HttpRequest(port, "POST", "/api/esp32/coin", headers, R"({"deviceId":"LOOP0001","pulses":2})");
  ASSERT_EQ(coin.status, 200) << coin.body;
  EXPECT_EQ(nlohmann::json::parse(coin.body), (nlohmann::json{{"amount", 2}, {"status", "accepted"}}));
  ASSERT_TRUE(w.billing->ReleaseCoinslotEarlyForSlot(kHolder, 0));
  // The 2 pesos credited become 20 minutes under ServiceStack's rates.
  EXPECT_EQ(w.sessions->GetActiveByMAC(kHolder)->RemainingSecs, 20 * 60);
  // The server is shut down explicitly, and its status checked, before the stack it serves goes
  // away.
  ASSERT_OK(server.Shutdown());
}

}  // namespace
}  // namespace qv::test
