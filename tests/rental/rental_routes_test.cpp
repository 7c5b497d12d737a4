// The rental's administration and pairing routes over loopback: the admin
// token wall on every administration route, pairing tokens (once only,
// expiry, one tablet per token under a burst), tablet reads and ids, and
// the session commands' refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rental_bed.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Each administration route is tried twice without a usable token: once with no Authorization
// header and once with a token for the same "admin" subject signed by another secret. Both must
// get 401, so the wall has to check the signature and not only that a bearer token is present.
TEST(RentalRoutesTest, EveryAdministrationRouteNeedsTheAdminToken) {
  RentalBed b;
  // Nothing is created before the loop, so an id of 1 may name no record; the check after the loop
  // allows for this.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/rental/tablets"},
      {"GET", "/rental/tablets/1"},
      {"POST", "/rental/tablets/1/rename"},
      {"DELETE", "/rental/tablets/1"},
      {"POST", "/rental/pairing"},
      {"POST", "/rental/tablets/1/unlock"},
      {"POST", "/rental/tablets/1/add-time"},
      {"POST", "/rental/tablets/1/pause"},
      {"POST", "/rental/tablets/1/resume"},
      {"POST", "/rental/tablets/1/lock"},
      {"GET", "/rental/arm"},
      {"DELETE", "/rental/arm"},
      {"POST", "/rental/arm/1"},
      {"GET", "/rental/rates"},
      {"POST", "/rental/rates"},
      {"PUT", "/rental/rates/1"},
      {"DELETE", "/rental/rates/1"},
      {"GET", "/rental/sessions"},
      {"GET", "/rental/revenue/daily"},
      {"GET", "/rental/revenue/today"},
      {"GET", "/rental/customers"},
      {"POST", "/rental/customers"},
      {"GET", "/rental/customers/1"},
      {"PUT", "/rental/customers/1"},
      {"DELETE", "/rental/customers/1"},
      {"POST", "/rental/customers/1/adjust"},
      {"GET", "/rental/customers/1/ledger"},
      {"GET", "/rental/vouchers"},
      {"POST", "/rental/vouchers/generate"},
      {"GET", "/rental/vouchers/stats"},
      {"POST", "/rental/vouchers/1/revoke"},
  };
  // The forged token differs from the bed's only in the secret it was signed with.
  auto forged = GenerateToken("admin", "another-secret");
  ASSERT_OK(forged.status());
  for (auto [method, path] : routes) {
    // The body "{}" is sent even for GET and DELETE, so a route that slipped past the wall would
    // get a parsable body and not a refusal for a bad body.
    for (const Headers& h : {Headers{}, Headers{{"Authorization", "Bearer " + *forged}}}) {
      // HttpRequest is called directly because b.Admin always adds the bed's valid token.
      auto a = HttpRequest(b.port, method, std::string("/api/admin") + path, h, "{}");
      EXPECT_EQ(a.status, 401) << method << " " << path;
    }
    // With the token the route exists: no refusal of the wall or the router
    // (a 404 only for the record that is not there).
    auto a = b.Admin(method, path, nlohmann::json::object());
    // An empty or non-JSON body gives an empty error, so a bare 404 with no JSON error counts as a
    // failure.
    const std::string error = RentalBed::Json(a).is_object() ? RentalBed::Json(a).value("error", "") : "";
    // A 405 would mean the router knows the path but not the method. A 404 passes only when the
    // handler itself reports the missing tablet or customer.
    EXPECT_TRUE(a.status != 401 && a.status != 405 &&
                (a.status != 404 || error == "tablet not found" || error == "customer not found"))
        << method << " " << path << " " << a.status;
  }
}

// Checks the pairing token's shape and its stored form, refusals of bad claims, and the expiry
// edge measured on the bed's clock.
TEST(RentalRoutesTest, PairingTokenIsUsedOnceAndExpires) {
  RentalBed b;
  auto p = b.Admin("POST", "/rental/pairing", {{"name", "Front desk"}});
  ASSERT_EQ(p.status, 201) << p.body;
  auto pj = RentalBed::Json(p);
  const std::string token = pj["token"];
  // 64 characters, all lowercase hex, as the next line checks.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(pj["name"], "Front desk");
  // The bed's clock does not move until Advance is called, so the expiry equals creation time plus
  // exactly ten minutes.
  EXPECT_EQ(Time::Parse(pj["expiresAt"].get<std::string>())->instant, b.w.clock.Now() + 10min);
  // The table holds no usable copy of the token.
  EXPECT_EQ(b.w.Scalar("SELECT COUNT(*) FROM rental_pairing_tokens WHERE token = ?", {token}), "0");

  // An empty name is refused.
  EXPECT_EQ(RentalBed::Json(b.Admin("POST", "/rental/pairing", {{"name", ""}}))["error"], "name is required");

  auto claim = [&](const std::string& tok, const std::string& uuid) {
    return b.Open("/api/rental/pair", {{"pairing_token", tok}, {"machine_uuid", uuid}});
  };
  // The first claim uses the token up. The used_twice case below shows that a claimed token is
  // then reported as not found, not as used.
  auto c = claim(token, "uuid-a");
  ASSERT_EQ(c.status, 200) << c.body;
  auto cj = RentalBed::Json(c);
  EXPECT_EQ(cj["name"], "Front desk");
  EXPECT_EQ(cj["machine_uuid"], "uuid-a");
  EXPECT_EQ(cj["device_token"].get<std::string>().size(), 64u);
  // The stored device token is not the one handed out either.
  EXPECT_EQ(
      b.w.Scalar("SELECT COUNT(*) FROM rental_tablets WHERE device_token = ?", {cj["device_token"].get<std::string>()}),
      "0");

  struct Case {
    const char* name;
    nlohmann::json body;
    std::string error;
  };
  // The no_uuid case carries the already-claimed token and still gets the "required" error. So the
  // required-fields check runs before the token lookup.
  for (const Case& k : {
           Case{"used_twice", {{"pairing_token", token}, {"machine_uuid", "uuid-b"}}, "pairing token not found"},
           Case{"no_uuid", {{"pairing_token", token}}, "pairing_token and machine_uuid are required"},
           Case{"no_token", {{"machine_uuid", "x"}}, "pairing_token and machine_uuid are required"},
           Case{"unknown", {{"pairing_token", std::string(64, 'a')}, {"machine_uuid", "x"}}, "pairing token not found"},
       }) {
    auto a = b.Open("/api/rental/pair", k.body);
    EXPECT_EQ(a.status, 400) << k.name;
    EXPECT_EQ(RentalBed::Json(a)["error"], k.error) << k.name;
  }
  // A body that is not valid JSON is refused with 400 as well.
  EXPECT_EQ(HttpRequest(b.port, "POST", "/api/rental/pair", {}, "{").status, 400);

  // Good at the very instant of expiry, gone after it.
  const std::string at_edge = RentalBed::Json(b.Admin("POST", "/rental/pairing", {{"name", "E"}}))["token"];
  // Both tokens are made at the same instant, so they share one expiry.
  const std::string late = RentalBed::Json(b.Admin("POST", "/rental/pairing", {{"name", "L"}}))["token"];
  // The clock now sits exactly on the expiry, and the claim is still accepted. The comparison
  // therefore lets the expiry instant itself through.
  b.w.clock.Advance(10min);
  EXPECT_EQ(claim(at_edge, "uuid-edge").status, 200);
  // One second past the expiry.
  b.w.clock.Advance(1s);
  // The first claim of an expired token reports it as expired. The second reports it as not found,
  // so the failed claim removes the token.
  EXPECT_EQ(RentalBed::Json(claim(late, "uuid-late"))["error"], "pairing token expired");
  EXPECT_EQ(RentalBed::Json(claim(late, "uuid-late"))["error"], "pairing token not found");
}

// Six threads race to claim one token, over five rounds. Each thread sends its own machine uuid,
// so every success would make a new tablet row.
TEST(RentalRoutesTest, ParallelClaimsOfOneTokenPairOneTablet) {
  RentalBed b;
  for (int round = 0; round < 5; ++round) {
    const std::string token = RentalBed::Json(b.Admin("POST", "/rental/pairing", {{"name", "Race"}}))["token"];
    constexpr int kClaims = 6;
    // The counters are atomic because every thread increments them.
    std::atomic<int> ok{0}, not_found{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClaims; ++i) {
      // The index i is captured by value. round, token and the counters are captured by reference,
      // and they outlive the threads because of the join below.
      threads.emplace_back([&, i] {
        auto a = b.Open(
            "/api/rental/pair",
            {{"pairing_token", token}, {"machine_uuid", "uuid-r" + std::to_string(round) + "-" + std::to_string(i)}});
        if (a.status == 200) ++ok;
        if (RentalBed::Json(a).value("error", "") == "pairing token not found") ++not_found;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1) << "round " << round;
    // Every loser must see "not found", not some other failure such as a storage error.
    EXPECT_EQ(not_found.load(), kClaims - 1) << "round " << round;
  }
  // One tablet per round, so five tablets in total.
  EXPECT_EQ(b.w.Scalar("SELECT COUNT(*) FROM rental_tablets"), "5");
}

TEST(RentalRoutesTest, TabletReadsRenameAndUnpair) {
  RentalBed b;
  // The exact text, including the trailing newline, of an empty list.
  EXPECT_EQ(b.Admin("GET", "/rental/tablets").body, "{\"tablets\":[]}\n");
  PairedTablet t = b.Pair("uuid-1", "One");
  PairedTablet u = b.Pair("uuid-2", "One");  // names need not be unique
  auto list = RentalBed::Json(b.Admin("GET", "/rental/tablets"))["tablets"];
  ASSERT_EQ(list.size(), 2u);
  // The list comes back in pairing order.
  EXPECT_EQ(list[0]["id"], t.id);
  EXPECT_EQ(list[1]["id"], u.id);
  EXPECT_EQ(list[1]["name"], "One");

  struct Case {
    const char* method;
    std::string path;
    nlohmann::json body;
    int status;
    std::string error;
  };
  // 18446744073709551616 is 2^64, one past the largest uint64, so parsing it fails with "invalid
  // id". Id 0 parses fine and is then simply not found.
  for (const Case& c : {
           Case{"GET", "/rental/tablets/99", nullptr, 404, "tablet not found"},
           Case{"GET", "/rental/tablets/18446744073709551616", nullptr, 400, "invalid id"},
           Case{"GET", "/rental/tablets/0", nullptr, 404, "tablet not found"},
           Case{"POST", "/rental/tablets/1/rename", {{"name", ""}}, 400, "name required"},
           Case{"POST", "/rental/tablets/99999999999999999999/rename", {{"name", "x"}}, 400, "invalid id"},
           Case{"DELETE", "/rental/tablets/18446744073709551616", nullptr, 400, "invalid id"},
       }) {
    auto a = b.Admin(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(RentalBed::Json(a)["error"], c.error) << c.path;
  }
  // "1x" matches no id route, so the 404 comes from the router and carries no rental error.
  EXPECT_EQ(b.Admin("GET", "/rental/tablets/1x").status, 404);  // no rental route matches

  // The name is stored as sent, with its spaces kept.
  ASSERT_EQ(b.Admin("POST", "/rental/tablets/" + std::to_string(t.id) + "/rename", {{"name", " Spaced "}}).status, 200);
  EXPECT_EQ(b.Tablet(t.id)["name"], " Spaced ");
  // Renaming a tablet that does not exist still answers 200.
  EXPECT_EQ(b.Admin("POST", "/rental/tablets/77/rename", {{"name", "ghost"}}).status, 200);

  // Unpairing twice answers 204 with an empty body both times.
  for (int i = 0; i < 2; ++i) {
    auto d = b.Admin("DELETE", "/rental/tablets/" + std::to_string(t.id));
    EXPECT_EQ(d.status, 204);
    EXPECT_EQ(d.body, "");
  }
  // Its device token no longer opens a socket.
  WsClient ws;
  // The unpaired tablet's old device token is refused at the handshake.
  EXPECT_FALSE(ws.Connect(b.port, "/ws/phone?token=" + t.device_token));
  EXPECT_EQ(ws.handshake().status, 401);
}

TEST(RentalRoutesTest, CommandRefusals) {
  RentalBed b;
  PairedTablet offline = b.Pair("uuid-off");
  // One tablet is paired but never connected; the other has an open socket.
  auto [on, ws] = b.OnlineTablet("uuid-on");
  auto path = [](uint64_t id, const char* cmd) { return "/rental/tablets/" + std::to_string(id) + cmd; };
  struct Case {
    std::string path;
    nlohmann::json body;
    std::string error;  // "" : 200
  };
  // Both 999 cases for unlock show the order of checks: a bad seconds value is refused before the
  // tablet is looked up. A "?" error accepts any 400 text.
  for (const Case& c : {
           Case{path(999, "/unlock"), {{"seconds", 0}}, "seconds must be positive"},
           Case{path(999, "/unlock"), {{"seconds", 60}}, "tablet not found"},
           Case{path(offline.id, "/unlock"), {{"seconds", 60}}, "tablet is offline"},
           Case{path(on.id, "/unlock"), {{"seconds", 4000000000000LL}}, "seconds out of range"},
           Case{path(on.id, "/unlock"), {{"seconds", 60}, {"pesos", 1e300}}, "pesos and coins out of range"},
           Case{path(on.id, "/unlock"), {{"seconds", "sixty"}}, "?"},
           Case{path(offline.id, "/add-time"), {{"seconds", 60}}, "tablet has no active session"},
           Case{path(on.id, "/add-time"), {{"seconds", 60}}, "tablet has no active session"},
           Case{path(on.id, "/add-time"), {{"seconds", -1}}, "seconds must be positive"},
           Case{path(offline.id, "/pause"), nullptr, ""},
           Case{path(offline.id, "/resume"), nullptr, ""},
           Case{path(999, "/pause"), nullptr, "tablet not found"},
           Case{path(999, "/lock"), nullptr, "tablet not found"},
       }) {
    auto a = b.Admin("POST", c.path, c.body);
    if (c.error.empty()) {
      EXPECT_EQ(a.status, 200) << c.path << " " << a.body;
    } else {
      EXPECT_EQ(a.status, 400) << c.path << " " << c.body.dump();
      if (c.error != "?") {
        EXPECT_EQ(RentalBed::Json(a)["error"], c.error) << c.path << " " << c.body.dump();
      }
    }
  }
  // No refused command opened a session log. The online tablet was never unlocked, so add-time on
  // it failed as well.
  EXPECT_EQ(b.w.Scalar("SELECT COUNT(*) FROM rental_session_logs"), "0");
}

// Add-time adds to an expiry that is still in the future, but counts from now once the old expiry
// has passed.
TEST(RentalRoutesTest, AddTimeExtendsALiveExpiryOrStartsFromNow) {
  RentalBed b;
  auto [t, ws] = b.OnlineTablet("uuid-add");
  const std::string base = "/rental/tablets/" + std::to_string(t.id);
  auto expiry = [&] { return Time::Parse(b.Tablet(t.id)["sessionUnlockExpiresAt"].get<std::string>())->instant; };

  ASSERT_EQ(b.Admin("POST", base + "/unlock", {{"seconds", 100}}).status, 200);
  // The clock has not moved since the unlock, so this is the instant the unlock started.
  const SysTime start = b.w.clock.Now();
  ASSERT_EQ(b.Admin("POST", base + "/add-time", {{"seconds", 30}}).status, 200);
  // 100 s from the unlock plus 30 s added gives start + 130 s.
  EXPECT_EQ(expiry(), start + 130s);

  // The expiry was start + 130 s and the clock is now at start + 140 s. Add-time gives now + 30 s,
  // not start + 160 s.
  b.w.clock.Advance(140s);  // ran out 10 s ago
  ASSERT_EQ(b.Admin("POST", base + "/add-time", {{"seconds", 30}}).status, 200);
  EXPECT_EQ(expiry(), b.w.clock.Now() + 30s);

  // A second unlock starts a new log and leaves the first open.
  auto u2 = b.Admin("POST", base + "/unlock", {{"seconds", 10}});
  ASSERT_EQ(u2.status, 200);
  // The tablet now points at the second unlock's session.
  EXPECT_EQ(b.Tablet(t.id)["activeSessionId"], RentalBed::Json(u2)["session_id"]);
  // Two logs are open: the first one and the new one.
  EXPECT_EQ(b.w.Scalar("SELECT COUNT(*) FROM rental_session_logs WHERE ended_at IS NULL"), "2");
  ASSERT_EQ(b.Admin("POST", base + "/lock").status, 200);
  // The lock closes only the active session's log.
  EXPECT_EQ(b.w.Scalar("SELECT COUNT(*) FROM rental_session_logs WHERE ended_at IS NULL"), "1");
}

}  // namespace
}  // namespace qv::test
