// Rental vouchers (generation, listing, statistics, revocation, redemption
// and its answers, parallel redemptions of one code) and the revenue read
// from the session logs (filters, local days, today's totals), over
// loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "rental_bed.hpp"
#include "support/refused_write.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// The process's zone set for one test (+08:00, no daylight saving).
class ZoneGuard {
 public:
  // Records whether TZ existed before overwriting it, so the destructor can tell an unset variable
  // from one that held an empty string. tzset makes the C library's local-time conversions use the
  // new zone at once, not at some later call.
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts TZ back exactly as it was: unset when it had no value, otherwise the saved text. tzset
  // runs again so later tests in the same process convert with the earlier zone.
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// A status other than 201 is recorded as a non-fatal failure, so the test goes on and the parsed
// body is returned either way.
nlohmann::json Generate(RentalBed& b, const nlohmann::json& body) {
  auto a = b.Admin("POST", "/rental/vouchers/generate", body);
  EXPECT_EQ(a.status, 201) << a.body;
  return RentalBed::Json(a);
}

// Each refused body must leave no voucher behind, and only a fully valid request may produce the
// batch of 1000 checked below.
TEST(RentalVoucherTest, GenerationRules) {
  RentalBed b;
  struct Case {
    nlohmann::json body;
    std::string error;  // prefix
  };
  // Each body must get 400 and, unless the expected text is "?", an error message that begins with
  // that text; rfind(prefix, 0) == 0 is the prefix test.
  for (const Case& c : {
           Case{{{"count", 0}, {"durationSecs", 60}}, "count must be between 1 and 1000"},
           Case{{{"count", 1001}, {"durationSecs", 60}}, "count must be between 1 and 1000"},
           Case{{{"count", 1}, {"durationSecs", 0}}, "duration_secs must be positive"},
           Case{{{"count", 1}, {"durationSecs", 60}, {"bonusSecs", -1}},
                "bonus_secs and price_pesos cannot be negative"},
           Case{{{"count", 1}, {"durationSecs", 60}, {"pricePesos", -1}},
                "bonus_secs and price_pesos cannot be negative"},
           Case{{{"count", 1}, {"durationSecs", 60}, {"expiresAt", "2026-13-01"}}, "invalid expires_at: "},
           Case{{{"count", 1}, {"durationSecs", 60}, {"expiresAt", "2026-06-09 10:00:00"}}, "invalid expires_at: "},
           Case{{{"count", 1}, {"durationSecs", 9223372036854775807LL}}, "?"},
       }) {
    auto a = b.Admin("POST", "/rental/vouchers/generate", c.body);
    EXPECT_EQ(a.status, 400) << c.body.dump();
    // The "?" marker skips the message check, so the largest int64 duration is held only to a 400
    // status.
    if (c.error != "?") {
      EXPECT_EQ(RentalBed::Json(a)["error"].get<std::string>().rfind(c.error, 0), 0u) << a.body;
    }
  }
  EXPECT_EQ(b.w.Scalar("SELECT COUNT(*) FROM rental_vouchers"), "0");

  // 1000 is the top accepted count. Inserting every code into a set checks that no two codes in
  // one batch are equal.
  auto g = Generate(b, {{"count", 1000}, {"durationSecs", 600}, {"bonusSecs", 60}, {"pricePesos", 20}});
  ASSERT_EQ(g["vouchers"].size(), 1000u);
  std::set<std::string> codes;
  // The alphabet in both groups of four leaves out 0, 1, I, L, O and S.
  const std::regex form("QXRV-[23456789ABCDEFGHJKMNPQRTUVWXYZ]{4}-[23456789ABCDEFGHJKMNPQRTUVWXYZ]{4}");
  for (const auto& v : g["vouchers"]) {
    codes.insert(v["code"].get<std::string>());
    EXPECT_TRUE(std::regex_match(v["code"].get<std::string>(), form)) << v["code"];
    // Every voucher carries the batch id of its own response, and one generated without expiresAt
    // reports null.
    EXPECT_EQ(v["batchId"], g["batch_id"]);
    EXPECT_TRUE(v["expiresAt"].is_null());
  }
  EXPECT_EQ(codes.size(), 1000u);
  // An expiry given at +08:00 names the same instant in UTC: 2026-06-10T00:00+08:00 minus 8 h is
  // 2026-06-09T16:00Z. Comparing instants keeps the check free of the zone the answer is written
  // in.
  auto e = Generate(b, {{"count", 1}, {"durationSecs", 60}, {"expiresAt", "2026-06-10T00:00:00+08:00"}});
  EXPECT_EQ(Time::Parse(e["vouchers"][0]["expiresAt"].get<std::string>())->instant,
            Time::ParseRfc3339("2026-06-09T16:00:00Z")->instant);
}

TEST(RentalVoucherTest, ListStatsAndRevoke) {
  RentalBed b;
  // Two batches: ten at 5 pesos and two at 7. Only the first batch is redeemed or revoked below.
  auto g = Generate(b, {{"count", 10}, {"durationSecs", 60}, {"pricePesos", 5}});
  auto other = Generate(b, {{"count", 2}, {"durationSecs", 60}, {"pricePesos", 7}});
  auto [t, ws] = b.OnlineTablet("uuid-v");
  // 3 used (5 pesos each), 2 revoked.
  for (int i = 0; i < 3; ++i) {
    // Redemption goes through the open endpoint and needs the online tablet made above.
    ASSERT_EQ(b.Open("/api/rental/voucher/redeem", {{"code", g["vouchers"][i]["code"]}, {"tabletId", t.id}}).status,
              200);
  }
  for (int i = 3; i < 5; ++i) {
    auto r = b.Admin("POST", "/rental/vouchers/" + std::to_string(g["vouchers"][i]["id"].get<uint64_t>()) + "/revoke");
    ASSERT_EQ(r.status, 200);
  }
  // Revoking again matches again; a used voucher cannot be revoked.
  EXPECT_EQ(
      b.Admin("POST", "/rental/vouchers/" + std::to_string(g["vouchers"][3]["id"].get<uint64_t>()) + "/revoke").status,
      200);
  // Voucher 0 was redeemed, so revoking it gets 400 and the same text an unknown id would get.
  auto used_revoke =
      b.Admin("POST", "/rental/vouchers/" + std::to_string(g["vouchers"][0]["id"].get<uint64_t>()) + "/revoke");
  EXPECT_EQ(used_revoke.status, 400);
  EXPECT_EQ(RentalBed::Json(used_revoke)["error"], "voucher not found or already used");

  // Worked counts: total 12 = 10 + 2, used 3, revoked 2, unused 7 = 12 − 3 − 2. revenueIfUsed 15.0
  // equals the three used vouchers at 5 pesos each.
  EXPECT_EQ(RentalBed::Json(b.Admin("GET", "/rental/vouchers/stats")),
            (nlohmann::json{{"total", 12}, {"used", 3}, {"unused", 7}, {"revoked", 2}, {"revenueIfUsed", 15.0}}));

  const std::string batch = g["batch_id"];
  struct Case {
    std::string query;
    size_t rows;
  };
  // is_used is true only for "true" and "1". "yes" reads as false and gives the 7 unused vouchers
  // of the batch, revoked ones included, while is_used=false over both batches gives 9 = 12 − 3. A
  // limit or since that cannot be parsed is ignored, and all 12 rows come back.
  for (const Case& c : {
           Case{"", 12},
           Case{"?batch_id=" + batch, 10},
           Case{"?batch_id=" + batch + "&is_used=true", 3},
           Case{"?batch_id=" + batch + "&is_used=1", 3},
           Case{"?batch_id=" + batch + "&is_used=yes", 7},
           Case{"?is_used=false", 9},
           Case{"?limit=4", 4},
           Case{"?limit=x", 12},
           Case{"?since=2200-01-01T00:00:00Z", 0},
           Case{"?since=garbage", 12},
       }) {
    EXPECT_EQ(RentalBed::Json(b.Admin("GET", "/rental/vouchers" + c.query))["vouchers"].size(), c.rows) << c.query;
  }
}

TEST(RentalVoucherTest, RedemptionAnswers) {
  RentalBed b;
  // The paired tablet is never connected, so it counts as offline in the refusal cases.
  auto [t, ws] = b.OnlineTablet("uuid-redeem");
  PairedTablet off = b.Pair("uuid-redeem-off");
  auto g = Generate(b, {{"count", 5},
                        {"durationSecs", 600},
                        {"bonusSecs", 60},
                        {"pricePesos", 20},
                        {"expiresAt", "2030-01-01T00:00:00Z"}});
  auto code = [&](int i) { return g["vouchers"][i]["code"].get<std::string>(); };
  auto redeem = [&](const std::string& c, uint64_t tablet) {
    return b.Open("/api/rental/voucher/redeem", {{"code", c}, {"tabletId", tablet}});
  };
  // A lower-case code with blanks is found; the tablet unlocks.
  std::string lower = code(0);
  // Casting to unsigned char before std::tolower keeps bytes above 127 out of undefined behaviour.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A 200 for the lower-cased, blank-padded code shows that matching ignores case and surrounding
  // blanks.
  auto first = redeem("  " + lower + " ", t.id);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string sid = RentalBed::Json(first)["sessionId"];
  // 660 = 600 duration + 60 bonus. The same total goes to the tablet's socket in the phone:unlock
  // frame, with the new session id.
  EXPECT_EQ(RentalBed::Json(first)["secondsGiven"], 660);
  EXPECT_EQ(Frame(ws->Read()),
            std::make_pair(std::string("phone:unlock"), nlohmann::json{{"session_id", sid}, {"seconds", 660}}));
  // The next one adds to the running session.
  auto second = redeem(code(1), t.id);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(RentalBed::Json(second)["sessionId"], sid);
  // The single session log sums both vouchers: 1320 = 2 × 660 seconds and 40 = 2 × 20 pesos. Coins
  // stay 0 because vouchers insert none.
  auto log = RentalBed::Json(b.Admin("GET", "/rental/sessions"))["sessions"][0];
  EXPECT_EQ(log["purchasedSeconds"], 1320);
  EXPECT_EQ(log["pesosCollected"], 40.0);
  EXPECT_EQ(log["coinsInserted"], 0);

  ASSERT_EQ(
      b.Admin("POST", "/rental/vouchers/" + std::to_string(g["vouchers"][2]["id"].get<uint64_t>()) + "/revoke").status,
      200);
  // This voucher expires exactly at the current clock instant and is used after the clock moves
  // on.
  auto expired =
      Generate(b, {{"count", 1}, {"durationSecs", 60}, {"expiresAt", Time::Local(b.w.clock.Now()).Rfc3339()}});
  struct Case {
    std::string code;
    uint64_t tablet;
    int status;
    std::string error;
  };
  // Status mapping: 409 for used or revoked, 404 for unknown, 400 for a blank code or a bad
  // tablet. Voucher 3 is refused twice here, which the later success shows spent nothing.
  for (const Case& c : {
           Case{code(0), t.id, 409, "voucher already used"},
           Case{code(2), t.id, 409, "voucher has been revoked"},
           Case{"QXRV-2222-2222", t.id, 404, "voucher not found"},
           Case{"  ", t.id, 400, "code is required"},
           Case{code(3), off.id, 400, "tablet is offline"},
           Case{code(3), 999, 400, "tablet not found"},
       }) {
    auto a = redeem(c.code, c.tablet);
    EXPECT_EQ(a.status, c.status) << c.error;
    EXPECT_EQ(RentalBed::Json(a)["error"], c.error);
  }
  // Good at its very instant of expiry, refused after it.
  const std::string edge = expired["vouchers"][0]["code"];
  // One second past its expiry instant the voucher gets 410.
  b.w.clock.Advance(1s);
  auto late = redeem(edge, t.id);
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(RentalBed::Json(late)["error"], "voucher has expired");
  // A refused redemption left code 3 redeemable.
  EXPECT_EQ(redeem(code(3), t.id).status, 200);
  // Codes 0, 1 and 3 all went to the same tablet while the first session was still running, so
  // each records that tablet and that session id.
  auto used = RentalBed::Json(b.Admin("GET", "/rental/vouchers?is_used=true"))["vouchers"];
  for (const auto& v : used) {
    EXPECT_EQ(v["usedByTabletId"], t.id);
    EXPECT_EQ(v["usedBySessionId"], sid);
  }
}

// A redemption is one transaction: when the session log or the voucher's
// claim cannot be stored (a full disk) the answer is 500, the voucher stays
// good, the tablet gets no time and hears nothing.
TEST(RentalVoucherTest, ARedemptionNotStoredSpendsNothing) {
  RentalBed b;
  auto [t, ws] = b.OnlineTablet("uuid-redeem-full");
  auto g = Generate(b, {{"count", 1}, {"durationSecs", 600}, {"pricePesos", 20}});
  const std::string code = g["vouchers"][0]["code"];
  // The two rounds block, in turn, the insert into the session logs and the update of the voucher
  // row, the two writes a redemption makes.
  for (const char* table : {"rental_session_logs", "rental_vouchers"}) {
    SCOPED_TRACE(table);
    const std::string when = std::string(table) == "rental_session_logs" ? "INSERT" : "UPDATE";
    // The SQL from RefuseWrites sets up a trigger named full. It is dropped right after the
    // request, so the checks and the next round run with writes allowed.
    b.w.Exec(test::RefuseWrites("full", when + " ON " + table));
    auto a = b.Open("/api/rental/voucher/redeem", {{"code", code}, {"tabletId", t.id}});
    EXPECT_EQ(a.status, 500) << a.body;
    b.w.Exec("DROP TRIGGER full");
    // After each refused round the voucher is still unused, no log row exists, the tablet shows no
    // active session, and no frame arrives within 100 ms.
    EXPECT_EQ(b.w.Scalar("SELECT is_used FROM rental_vouchers"), "0");
    EXPECT_EQ(b.w.Scalar("SELECT COUNT(*) FROM rental_session_logs"), "0");
    EXPECT_FALSE(b.Tablet(t.id).contains("activeSessionId")) << b.Tablet(t.id);
    EXPECT_EQ(ws->Read(100ms), "");
  }
  // Once writes work again the same code redeems, and the voucher row names the session from the
  // answer.
  auto a = b.Open("/api/rental/voucher/redeem", {{"code", code}, {"tabletId", t.id}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.w.Scalar("SELECT used_by_session_id FROM rental_vouchers"),
            RentalBed::Json(a)["sessionId"].get<std::string>());
}

// Unknown codes are guesses: past a burst of 10 from one address (an IPv6
// one by its /64) that address is held, told how long to wait: one code
// each 90 s (10 in 15 min). A right code is still judged, from the grace,
// and redeemed at once; any other code while held is answered as held,
// saying nothing of it, and an unknown one spends the address's grace, so a
// right code after it waits its turn. Codes that exist (used, revoked) do
// not count; another address is judged on its own.
TEST(RentalVoucherTest, GuessedCodesAreLimitedPerAddress) {
  RentalBed b;
  auto [t, ws] = b.OnlineTablet("uuid-guess");
  auto g = Generate(b, {{"count", 3}, {"durationSecs", 60}});
  const std::string real = g["vouchers"][0]["code"];
  // X-Forwarded-For sets the client address the limiter counts against.
  auto redeem = [&](const std::string& c, const std::string& from) {
    return b.Open("/api/rental/voucher/redeem", {{"code", c}, {"tabletId", t.id}}, {{"X-Forwarded-For", from}});
  };
  ASSERT_EQ(redeem(real, "10.0.0.50").status, 200);
  // Ten distinct unknown codes from one address fill the burst exactly, while the ten interleaved
  // 409s add nothing.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(redeem(real, "10.0.0.7").status, 409) << "a used code names a real one";
    EXPECT_EQ(redeem("QXRV-2222-" + std::to_string(2000 + i), "10.0.0.7").status, 404) << i;
  }
  // A right code right after the burst still redeems, taken from the address's grace.
  EXPECT_EQ(redeem(g["vouchers"][1]["code"], "10.0.0.7").status, 200) << "a right code after the typing errors";
  // The eleventh unknown code is held. The 90 s wait appears both in the body and in the
  // Retry-After header.
  auto limited = redeem("QXRV-2222-2999", "10.0.0.7");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(RentalBed::Json(limited)["error"], "too many attempts, please try again later");
  EXPECT_EQ(RentalBed::Json(limited)["retryAfterSecs"], 90);
  EXPECT_EQ(limited.Header("Retry-After"), "90");
  EXPECT_EQ(redeem(real, "10.0.0.7").status, 429) << "a held address is told nothing of a used code";
  const std::string fresh = g["vouchers"][2]["code"];
  // The unknown code at the eleventh try spent the grace, so even a fresh valid code must wait.
  EXPECT_EQ(redeem(fresh, "10.0.0.7").status, 429) << "its grace spent by the unknown code";
  EXPECT_EQ(redeem("QXRV-2222-2998", "10.0.0.8").status, 404) << "another address";
  // At 89 s the address is still held; at 90 s, one interval (15 min / 10), the fresh code goes
  // through.
  b.w.clock.Advance(89s);
  EXPECT_EQ(redeem(fresh, "10.0.0.7").status, 429);
  b.w.clock.Advance(1s);
  EXPECT_EQ(redeem(fresh, "10.0.0.7").status, 200) << "one interval after the burst";

  // fe80::1 to fe80::10 share one /64, so all ten count against one client, and fe80::99 in that
  // prefix is held.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(redeem("QXRV-3333-" + std::to_string(2000 + i), "fe80::" + std::to_string(i + 1)).status, 404) << i;
  EXPECT_EQ(redeem("QXRV-3333-2999", "fe80::99").status, 429) << "one /64, one client";
}

TEST(RentalVoucherTest, ParallelRedemptionsOfOneCodeGiveTimeOnce) {
  RentalBed b;
  auto [t, ws] = b.OnlineTablet("uuid-vrace");
  // Each of four rounds races four threads on a new 100-second code, so a single lucky ordering is
  // unlikely to pass.
  for (int round = 0; round < 4; ++round) {
    const std::string code = Generate(b, {{"count", 1}, {"durationSecs", 100}})["vouchers"][0]["code"];
    std::atomic<int> ok{0}, used{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        auto a = b.Open("/api/rental/voucher/redeem", {{"code", code}, {"tabletId", t.id}});
        // Only 200 and 409 are counted, so any other status makes the totals fall short of 1 and
        // 3.
        if (a.status == 200) ++ok;
        if (a.status == 409) ++used;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 1) << "round " << round;
    EXPECT_EQ(used.load(), 3) << "round " << round;
  }
  // 4 rounds × 100 s = 400, so no losing thread added time to the session.
  EXPECT_EQ(b.w.Scalar("SELECT SUM(purchased_seconds) FROM rental_session_logs"), "400");
}

TEST(RentalRevenueTest, DaysAreLocalAndCountOnTheDayTheSessionStarted) {
  // The guard is built before the bed, so it is destroyed after it and TZ is restored only once
  // the server is gone.
  ZoneGuard zone("PHT-8");
  RentalBed b;
  auto [t, ws] = b.OnlineTablet("uuid-rev");
  const std::string base = "/rental/tablets/" + std::to_string(t.id);
  // 2026-06-08 23:50 at +08:00 (15:50 UTC, the same UTC day) and an
  // add-time after local midnight (still 2026-06-08 in UTC).
  b.w.clock.Set(Time::ParseRfc3339("2026-06-08T23:50:00+08:00")->instant);
  // Before any session, today's totals are all zero and not absent.
  EXPECT_EQ(RentalBed::Json(b.Admin("GET", "/rental/revenue/today")),
            (nlohmann::json{{"sessionCount", 0}, {"totalSeconds", 0}, {"pesosCollected", 0.0}, {"coinsInserted", 0}}));
  ASSERT_EQ(b.Admin("POST", base + "/unlock", {{"seconds", 600}, {"pesos", 5}, {"coins", 1}}).status, 200);
  b.w.clock.Advance(20min);  // 00:10 local on 2026-06-09
  // The add-time at 00:10 on June 9 belongs to the session started on June 8, so that day gets 660
  // seconds, 6 pesos and 2 coins.
  ASSERT_EQ(b.Admin("POST", base + "/add-time", {{"seconds", 60}, {"pesos", 1}, {"coins", 1}}).status, 200);
  ASSERT_EQ(b.Admin("POST", base + "/lock").status, 200);
  // 01:30 local on 2026-06-09 is 17:30 UTC on 2026-06-08.
  b.w.clock.Advance(80min);
  // This unlock opens a new session after the lock. It is the only one started on local June 9,
  // which is today's answer.
  ASSERT_EQ(b.Admin("POST", base + "/unlock", {{"seconds", 100}, {"pesos", 2}}).status, 200);

  EXPECT_EQ(
      RentalBed::Json(b.Admin("GET", "/rental/revenue/today")),
      (nlohmann::json{{"sessionCount", 1}, {"totalSeconds", 100}, {"pesosCollected", 2.0}, {"coinsInserted", 0}}));
  // Days are listed newest first and split by local date, though both sessions started on UTC June
  // 8.
  EXPECT_EQ(RentalBed::Json(b.Admin("GET", "/rental/revenue/daily?days=7"))["daily"], (nlohmann::json::array({
                                                                                          {{"date", "2026-06-09"},
                                                                                           {"sessionCount", 1},
                                                                                           {"totalSeconds", 100},
                                                                                           {"pesosCollected", 2.0},
                                                                                           {"coinsInserted", 0}},
                                                                                          {{"date", "2026-06-08"},
                                                                                           {"sessionCount", 1},
                                                                                           {"totalSeconds", 660},
                                                                                           {"pesosCollected", 6.0},
                                                                                           {"coinsInserted", 2}},
                                                                                      })));
  // Other tablets' filters.
  EXPECT_EQ(RentalBed::Json(b.Admin("GET", "/rental/revenue/today?tablet_id=999"))["sessionCount"], 0);
  // A tablet with no sessions yields no day entries at all, not days with zero counts.
  EXPECT_EQ(RentalBed::Json(b.Admin("GET", "/rental/revenue/daily?tablet_id=999"))["daily"].size(), 0u);

  struct Case {
    std::string query;
    size_t rows;
  };
  // The two sessions started at 15:50Z and 17:30Z. 00:00+08:00 is 16:00Z, so one session passes
  // that bound (%2B is an encoded +). until at exactly 15:50:00Z excludes the first session, and
  // one second later includes it. A tablet_id, since or limit that cannot be parsed or is negative
  // is ignored.
  for (const Case& c : {
           Case{"", 2},
           Case{"?tablet_id=abc", 2},
           Case{"?tablet_id=" + std::to_string(t.id), 2},
           Case{"?tablet_id=999", 0},
           // Bounds in another zone than the stored one compare as instants.
           Case{"?since=2026-06-08T17:00:00Z", 1},
           Case{"?since=2026-06-09T00:00:00%2B08:00", 1},
           Case{"?until=2026-06-08T15:50:00Z", 0},
           Case{"?until=2026-06-08T15:50:01Z", 1},
           Case{"?since=2026-06-09T00:00:00Z&until=2026-06-08T00:00:00Z", 0},
           Case{"?since=nonsense", 2},
           Case{"?limit=1", 1},
           Case{"?limit=-3", 2},
       }) {
    EXPECT_EQ(RentalBed::Json(b.Admin("GET", "/rental/sessions" + c.query))["sessions"].size(), c.rows) << c.query;
  }
}

TEST(RentalRevenueTest, DailyWindowStartsAtTheClockTimeDaysAgo) {
  RentalBed b;
  auto [t, ws] = b.OnlineTablet("uuid-days");
  const std::string base = "/rental/tablets/" + std::to_string(t.id);
  // The time has no offset and is read as local time; the sessions below are placed by it.
  b.w.clock.Set(Time::Parse("2026-06-01T12:00:00")->instant);
  // One session a day at 11:00 and 13:00 local, for ten days.
  for (int d = 0; d < 10; ++d) {
    // The first day steps back to 11:00. Each later day goes from 13:00 forward 22 h to 11:00 of
    // the next day.
    b.w.clock.Advance(d == 0 ? -1h : 22h);
    ASSERT_EQ(b.Admin("POST", base + "/unlock", {{"seconds", 10}}).status, 200);
    b.w.clock.Advance(2h);
    ASSERT_EQ(b.Admin("POST", base + "/unlock", {{"seconds", 10}}).status, 200);
  }
  b.w.clock.Advance(-1h);  // 12:00 on the tenth day
  // days=7 at 12:00 starts the window at 12:00 seven days back, so that day counts only its 13:00
  // session; 8 entries = today plus seven earlier days.
  auto days7 = RentalBed::Json(b.Admin("GET", "/rental/revenue/daily?days=7"))["daily"];
  ASSERT_EQ(days7.size(), 8u);
  EXPECT_EQ(days7.back()["sessionCount"], 1);   // only 13:00 of the first day
  EXPECT_EQ(days7.front()["sessionCount"], 2);  // today: 11:00 and 13:00 (the clock went back to 12:00)
  // Both with no days value and with days=0, all ten days come back.
  EXPECT_EQ(RentalBed::Json(b.Admin("GET", "/rental/revenue/daily"))["daily"].size(), 10u);
  EXPECT_EQ(RentalBed::Json(b.Admin("GET", "/rental/revenue/daily?days=0"))["daily"].size(), 10u);
}

}  // namespace
}  // namespace qv::test
