// The tablet socket over loopback with the real websocket client: where the
// device token comes from, what heartbeats and reconciles store, the online
// state of several sockets, a socket that stops answering pings, and the
// events of the tablet commands reaching the socket.
#include <gtest/gtest.h>

#include "rental_bed.hpp"
#include "support/time_limit.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

}  // namespace
QV_SUITE_TIME_LIMIT(RentalSocketTest, 20);
namespace {

TEST(RentalSocketTest, TokenFromSubprotocolHeaderOrQuery) {
  RentalBed b;
  PairedTablet t = b.Pair("uuid-socket-1");
  ASSERT_EQ(t.device_token.size(), 64u);
  struct Case {
    const char* name;
    std::string header;  // Sec-WebSocket-Protocol sent ("" none)
    std::string query;   // ?token= ("" none)
    int status;          // 101 upgraded
    std::string answered_protocol;
    std::string body;
  };
  const std::string good = t.device_token;
  const std::string bad(64, 'f');
  for (const Case& c : {
           Case{"header", "rental_token, " + good, "", 101, "rental_token", ""},
           Case{"header_tabs", "rental_token ,\t" + good + " ", "", 101, "rental_token", ""},
           Case{"header_wins_over_query", "rental_token, " + good, bad, 101, "rental_token", ""},
           Case{"query", "", good, 101, "", ""},
           Case{"no_comma_falls_back", "rental_token", good, 101, "", ""},
           Case{"other_word_falls_back", "access_token, " + bad, good, 101, "", ""},
           Case{"empty_after_comma_no_query", "rental_token, ", "", 401, "", "missing token\n"},
           Case{"nothing", "", "", 401, "", "missing token\n"},
           Case{"unknown_token", "", bad, 401, "", "invalid token\n"},
           Case{"header_bad_query_good", "rental_token, " + bad, good, 401, "", "invalid token\n"},
       }) {
    Headers h;
    if (!c.header.empty()) h.emplace_back("Sec-WebSocket-Protocol", c.header);
    const std::string target = "/ws/phone" + (c.query.empty() ? "" : "?token=" + c.query);
    if (c.status == 101) {
      WsClient ws;
      ASSERT_TRUE(ws.Connect(b.port, target, h)) << c.name << " " << ws.handshake().status;
      EXPECT_EQ(ws.handshake().Header("Sec-WebSocket-Protocol"), c.answered_protocol) << c.name;
      ws.Close();
    } else {
      h.insert(h.end(), {{"Upgrade", "websocket"},
                         {"Connection", "Upgrade"},
                         {"Sec-WebSocket-Version", "13"},
                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
      auto a = HttpRequest(b.port, "GET", target, h);
      EXPECT_EQ(a.status, c.status) << c.name;
      EXPECT_EQ(a.body, c.body) << c.name;
      EXPECT_EQ(a.Header("Content-Type").rfind("text/plain", 0), 0u) << c.name;
    }
  }
}

TEST(RentalSocketTest, HeartbeatAndReconcileStoreTheTabletsView) {
  RentalBed b;
  auto [t, ws] = b.OnlineTablet("uuid-report");
  auto tab = b.Tablet(t.id);
  EXPECT_TRUE(tab["isOnline"]);
  EXPECT_FALSE(tab["lastSeenAt"].is_null());  // set on connect
  EXPECT_FALSE(tab.contains("activeSessionId"));
  EXPECT_FALSE(tab.contains("sessionUnlockExpiresAt"));
  EXPECT_FALSE(tab.contains("deviceToken"));
  EXPECT_EQ(tab.dump().find(t.device_token), std::string::npos);

  ASSERT_TRUE(ws->Write(R"({"event":"heartbeat","data":{"battery_percent":41,"is_charging":true,"screen_on":true}})"));
  ASSERT_TRUE(WaitUntil([&] { return b.Tablet(t.id)["batteryPct"] == 41; }));
  EXPECT_TRUE(b.Tablet(t.id)["isCharging"]);

  // Bad frames are logged and skipped; the socket stays open.
  ASSERT_TRUE(ws->Write("not json"));
  ASSERT_TRUE(ws->Write(R"({"event":"heartbeat"})"));
  ASSERT_TRUE(ws->Write(R"({"event":"reconcile","data":{"remaining_seconds":"many"}})"));
  ASSERT_TRUE(ws->Write(R"({"event":"ack:unlock"})"));
  EXPECT_TRUE(b.logs.WaitFor("ws phone: malformed message"));
  EXPECT_TRUE(b.logs.WaitFor("ws phone: bad heartbeat"));
  EXPECT_TRUE(b.logs.WaitFor("ws phone: bad reconcile"));

  b.w.clock.Advance(5s);
  ASSERT_TRUE(
      ws->Write(R"({"event":"reconcile","data":{"session_id":"s-1","remaining_seconds":120,"is_paused":true}})"));
  ASSERT_TRUE(WaitUntil([&] { return b.Tablet(t.id).value("activeSessionId", "") == "s-1"; }));
  tab = b.Tablet(t.id);
  EXPECT_TRUE(tab["sessionIsPaused"]);
  EXPECT_EQ(Time::Parse(tab["sessionUnlockExpiresAt"].get<std::string>())->instant,
            b.w.clock.Now() + std::chrono::seconds(120));
  EXPECT_EQ(tab["batteryPct"], 41);  // a reconcile leaves the battery alone

  // No time left: the session stays, without an expiry.
  ASSERT_TRUE(ws->Write(R"({"event":"reconcile","data":{"session_id":"x","remaining_seconds":0}})"));
  ASSERT_TRUE(WaitUntil([&] { return b.Tablet(t.id).value("activeSessionId", "") == "x"; }));
  EXPECT_FALSE(b.Tablet(t.id).contains("sessionUnlockExpiresAt"));
  // An expiry past what the clock can hold is refused, not wrapped.
  ASSERT_TRUE(ws->Write(R"({"event":"reconcile","data":{"session_id":"y","remaining_seconds":9223372036854775807}})"));
  EXPECT_TRUE(WaitUntil([&] { return b.logs.Count("ws phone: bad reconcile") == 2; }));
  EXPECT_EQ(b.Tablet(t.id).value("activeSessionId", ""), "x");
  // An empty session id makes the tablet idle.
  ASSERT_TRUE(ws->Write(R"({"event":"reconcile","data":{}})"));
  ASSERT_TRUE(WaitUntil([&] { return !b.Tablet(t.id).contains("activeSessionId"); }));
  EXPECT_FALSE(b.Tablet(t.id)["sessionIsPaused"]);
}

TEST(RentalSocketTest, OnlineWhileAnySocketOfTheTabletIsOpen) {
  RentalBed b;
  PairedTablet t = b.Pair("uuid-two");
  EXPECT_FALSE(b.Tablet(t.id)["isOnline"]);
  EXPECT_TRUE(b.Tablet(t.id)["lastSeenAt"].is_null());  // never connected
  auto first = b.Connect(t);
  auto second = b.Connect(t);
  first->Close();
  ASSERT_TRUE(b.logs.WaitFor("ws: rental tablet disconnected"));
  EXPECT_TRUE(b.Tablet(t.id)["isOnline"]);
  auto list = RentalBed::Json(b.Admin("GET", "/rental/tablets"))["tablets"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0]["isOnline"]);
  // A close with a code other than normal or going-away is worth a warning.
  ASSERT_TRUE(b.logs.WaitFor("ws: rental tablet disconnected"));
  EXPECT_FALSE(b.logs.Has("ws phone: read error"));
  auto odd = b.Connect(t);
  odd->Close(4000);
  EXPECT_TRUE(b.logs.WaitFor("ws phone: read error"));
  second->Abort();
  EXPECT_TRUE(WaitUntil([&] { return !b.hub.IsTabletOnline(t.machine_uuid); }));
  EXPECT_FALSE(b.Tablet(t.id)["isOnline"]);
}

// Short timings, but a deadline that a reader a busy machine holds back for
// a moment still meets.
QV_TEST_TIME_LIMIT(RentalSocketTest, ASocketThatDoesNotAnswerPingsIsDropped, 30);
TEST(RentalSocketTest, ASocketThatDoesNotAnswerPingsIsDropped) {
  BedOptions o;
  o.service.tablet_socket.ping_interval = 100ms;
  o.service.tablet_socket.read_deadline = 1s;
  RentalBed b(o);
  auto [t, ws] = b.OnlineTablet("uuid-silent");
  // Frames from the tablet do not keep it alive; only pongs do. The client
  // answers pings only while it reads, so it falls silent here.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ws->Write(R"({"event":"heartbeat","data":{"battery_percent":9}})"));
  EXPECT_TRUE(WaitUntil([&] { return !b.hub.IsTabletOnline(t.machine_uuid); }, 5s));

  // One that reads (and so answers) stays online past several deadlines.
  auto live = b.Connect(t);
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until) (void)live->Read(50ms);
  EXPECT_GT(live->pings_received(), 10);
  EXPECT_TRUE(b.hub.IsTabletOnline(t.machine_uuid));
}

TEST(RentalSocketTest, RepairingReplacesTheDeviceTokenAndEndsTheSessionFields) {
  RentalBed b;
  auto [t, ws] = b.OnlineTablet("uuid-repair");
  auto u = b.Admin("POST", "/rental/tablets/" + std::to_string(t.id) + "/unlock", {{"seconds", 600}});
  ASSERT_EQ(u.status, 200) << u.body;
  ASSERT_TRUE(b.Tablet(t.id).contains("activeSessionId"));

  PairedTablet again = b.Pair("uuid-repair", "Renamed");
  EXPECT_EQ(again.id, t.id);
  EXPECT_NE(again.device_token, t.device_token);
  auto tab = b.Tablet(t.id);
  EXPECT_EQ(tab["name"], "Renamed");
  EXPECT_FALSE(tab.contains("activeSessionId"));
  EXPECT_TRUE(tab["isOnline"]);  // the old socket stays open

  WsClient old_token;
  EXPECT_FALSE(old_token.Connect(b.port, "/ws/phone?token=" + t.device_token));
  EXPECT_EQ(old_token.handshake().status, 401);
  WsClient new_token;
  EXPECT_TRUE(new_token.Connect(b.port, "/ws/phone?token=" + again.device_token));
  // The open session log stays open.
  EXPECT_EQ(b.w.Scalar("SELECT COUNT(*) FROM rental_session_logs WHERE ended_at IS NULL"), "1");
}

TEST(RentalSocketTest, CommandsReachEverySocketOfTheTablet) {
  RentalBed b;
  auto [t, ws] = b.OnlineTablet("uuid-cmd");
  auto other = b.Connect(t);
  const std::string base = "/rental/tablets/" + std::to_string(t.id);

  auto u = b.Admin("POST", base + "/unlock", {{"seconds", 600}, {"pesos", 10}, {"coins", 2}});
  ASSERT_EQ(u.status, 200) << u.body;
  const std::string sid = RentalBed::Json(u)["session_id"];
  EXPECT_EQ(sid.size(), 36u);
  for (WsClient* c : {ws.get(), other.get()}) {
    auto [event, data] = Frame(c->Read());
    EXPECT_EQ(event, "phone:unlock");
    EXPECT_EQ(data, (nlohmann::json{{"session_id", sid}, {"seconds", 600}}));
  }
  struct Step {
    std::string path;
    nlohmann::json body;
    std::string event;
    nlohmann::json data;
  };
  for (const Step& s : {
           Step{"/add-time", {{"seconds", 30}, {"pesos", 1}, {"coins", 1}}, "phone:add-time", {{"seconds", 30}}},
           Step{"/pause", nullptr, "phone:pause", nlohmann::json::object()},
           Step{"/resume", nullptr, "phone:resume", nlohmann::json::object()},
           Step{"/lock", nullptr, "phone:lock", nlohmann::json::object()},
       }) {
    auto a = b.Admin("POST", base + s.path, s.body);
    ASSERT_EQ(a.status, 200) << s.path << " " << a.body;
    EXPECT_EQ(RentalBed::Json(a), (nlohmann::json{{"status", "ok"}})) << s.path;
    auto [event, data] = Frame(ws->Read());
    EXPECT_EQ(event, s.event);
    EXPECT_EQ(data, s.data) << s.path;
  }
  auto logs = RentalBed::Json(b.Admin("GET", "/rental/sessions"))["sessions"];
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["purchasedSeconds"], 630);
  EXPECT_EQ(logs[0]["pesosCollected"], 11.0);
  EXPECT_EQ(logs[0]["coinsInserted"], 3);
  EXPECT_EQ(logs[0]["endReason"], "force-lock");
  EXPECT_FALSE(logs[0]["endedAt"].is_null());

  // A lock of an idle tablet answers ok and sends nothing.
  ASSERT_EQ(b.Admin("POST", base + "/lock").status, 200);
  EXPECT_EQ(ws->Read(200ms), "");
}

}  // namespace
}  // namespace qv::test
