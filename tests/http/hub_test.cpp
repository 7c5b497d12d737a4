// The websocket hub over loopback with a real client: handshakes of each
// socket kind, keep-alive, broadcasts, dropping dead or slow sockets and
// the bounds on what one inbound message may cost.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/log.hpp"
#include "http/http_server.hpp"
#include "http/hub.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_client.hpp"
#include "support/status_matchers.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;
using test::WsClient;

// One client frame as a raw client writes it: masked with a zero key (so the
// payload goes as it is), payloads under 126 bytes.
std::string HubClientFrame(uint8_t opcode, bool fin, const std::string& payload = "") {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  f += static_cast<char>(0x80 | payload.size());
  f.append(4, '\0');
  return f + payload;
}
constexpr uint8_t kHubOpContinuation = 0x0, kHubOpText = 0x1, kHubOpPong = 0xA;
// The address of a portal socket opened over loopback without
// X-Forwarded-For.
constexpr const char* kLoopback = "127.0.0.1";
// The server's close frame with 1008 (policy violation).
const std::string kHubClose1008("\x88\x02\x03\xf0", 4);

class HubTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) (void)server_->Shutdown(2s);
  }

  void Start(HubOptions opts = {}) {
    hub_ = std::make_unique<Hub>(opts, [](std::string_view token, std::string_view secret) {
      return secret == "s3cret" && token == "good-token";
    });
    // Clients say who they are with X-Test-MAC (development mode).
    Router& portal = router_.Group("/ws/portal", {ClientIdentify(true, [](std::string_view) { return ""; })});
    portal.Get("", [this](Request& r) { return hub_->HandlePortalWS(r); });
    router_.Get("/ws/admin", [this](Request& r) { return hub_->HandleAdminWS(r, "s3cret"); });
    // A tablet route the way the rental handler builds one.
    router_.Get("/ws/phone", [this](Request& r) {
      std::string uuid = r.Query("uuid");
      Response resp = Response::Empty(101);
      resp.on_upgrade = [this, uuid](std::shared_ptr<WebSocketSession> s) {
        auto client = std::make_shared<TabletClient>(hub_->RegisterTablet(uuid, s));
        WsOptions o;
        o.read_deadline = 70s;
        std::weak_ptr<WebSocketSession> weak = s;
        s->Start(
            o,
            [weak](const std::string& text) {
              if (auto self = weak.lock()) self->Send(std::make_shared<const std::string>("echo:" + text));
            },
            [client](const WsCloseInfo&) { client->Close(); });
      };
      return resp;
    });
    HttpServerOptions so = server_opts_;
    so.address = "127.0.0.1";
    so.port = 0;
    so.route_traits = router_.AsTraitsFn();
    server_ = std::make_unique<HttpServer>(so, router_.AsHandler());
    ASSERT_OK(server_->Start());
    port_ = server_->Port();
  }

  // A portal socket on a raw connection, after its 101.
  std::unique_ptr<test::RawConn> RawPortal(const std::string& mac, std::chrono::milliseconds recv_timeout) {
    auto c = std::make_unique<test::RawConn>(port_, recv_timeout);
    c->Send(
        "GET /ws/portal HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-Test-MAC: " +
        mac + "\r\n\r\n");
    // The socket's own short read time-out is for the frames; the answer to
    // the handshake may take longer on a busy machine.
    std::string head;
    const auto until = std::chrono::steady_clock::now() + test::Scaled(5s);
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until)
      head += c->ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    EXPECT_TRUE(WaitUntil([&] { return hub_->PortalCount(mac) == 1; }));
    return c;
  }

  std::unique_ptr<WsClient> Portal(const std::string& mac) {
    auto c = std::make_unique<WsClient>();
    EXPECT_TRUE(c->Connect(port_, "/ws/portal", {{"X-Test-MAC", mac}}));
    return c;
  }

  test::LogCapture logs_;  // outlives the server, which logs until it is down
  HttpServerOptions server_opts_;
  Router router_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<HttpServer> server_;
  uint16_t port_ = 0;
};

TEST_F(HubTest, PortalHandshakeNeedsAClientMac) {
  Start();
  WsClient anon;
  EXPECT_FALSE(anon.Connect(port_, "/ws/portal"));
  EXPECT_EQ(anon.handshake().status, 400);
  auto raw = test::HttpRequest(port_, "GET", "/ws/portal",
                               {{"Upgrade", "websocket"},
                                {"Connection", "Upgrade"},
                                {"Sec-WebSocket-Version", "13"},
                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(raw.status, 400);
  EXPECT_EQ(raw.body, "unable to identify client\n");
  // A plain GET with a MAC but no upgrade is refused by the server.
  EXPECT_EQ(test::HttpRequest(port_, "GET", "/ws/portal", {{"X-Test-MAC", "AA:BB:CC:DD:EE:01"}}).status, 400);
}

// An upgrade the checks let through whose handshake then fails (no key):
// Beast refuses it, and the log names the socket's kind (and the MAC).
TEST_F(HubTest, FailedHandshakesAreLoggedByKind) {
  Start();
  auto refused = [&](const std::string& target, const std::string& extra) {
    test::RawConn c(port_);
    c.Send("GET " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Version: 13\r\n" +
           extra + "\r\n");
    return c.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 400", 0) == 0;
  };
  EXPECT_TRUE(refused("/ws/portal", "X-Test-MAC: AA:BB:CC:DD:EE:07\r\n"));
  ASSERT_TRUE(logs_.WaitFor("ERROR ws: portal upgrade failed"));
  EXPECT_TRUE(logs_.Has("AA:BB:CC:DD:EE:07"));
  EXPECT_TRUE(refused("/ws/admin?token=good-token", ""));
  ASSERT_TRUE(logs_.WaitFor("ERROR ws: admin upgrade failed"));
  EXPECT_EQ(hub_->PortalCount("AA:BB:CC:DD:EE:07"), 0u);
  EXPECT_FALSE(logs_.Has("ws: upgrade failed"));
}

TEST_F(HubTest, PortalBroadcastReachesEverySocketOfExactlyThatMac) {
  Start();
  auto a1 = Portal("aa-bb-cc-dd-ee-01");  // normalised to AA:BB:CC:DD:EE:01
  auto a2 = Portal("AA:BB:CC:DD:EE:01");
  auto b = Portal("AA:BB:CC:DD:EE:02");
  // The handshake answer can reach a client before the server has put its
  // socket in the registry: wait for all three.
  ASSERT_TRUE(WaitUntil(
      [&] { return hub_->PortalCount("AA:BB:CC:DD:EE:01") == 2 && hub_->PortalCount("AA:BB:CC:DD:EE:02") == 1; }));
  ASSERT_TRUE(logs_.WaitFor("ws: portal client connected"));
  hub_->BroadcastToPortal("aa:bb:cc:dd:ee:01", kLoopback, "coin:inserted", {{"amount", 1}});  // other text: nobody
  hub_->BroadcastToPortal("AA:BB:CC:DD:EE:01", kLoopback, "coin:inserted",
                          {{"amount", 5.0}, {"mac", "AA:BB:CC:DD:EE:01"}});
  std::string want = R"({"event":"coin:inserted","data":{"amount":5,"mac":"AA:BB:CC:DD:EE:01"}})";
  EXPECT_EQ(a1->Read(), want);
  EXPECT_EQ(a2->Read(), want);
  hub_->BroadcastToPortal("AA:BB:CC:DD:EE:02", kLoopback, "session:tick", nullptr);
  EXPECT_EQ(b->Read(), R"({"event":"session:tick","data":null})");
  a1->Close(1000);
  ASSERT_TRUE(WaitUntil([&] { return hub_->PortalCount("AA:BB:CC:DD:EE:01") == 1; }));
  // The line is written just after the socket left the registry.
  EXPECT_TRUE(logs_.WaitFor("ws: portal client disconnected"));
  EXPECT_FALSE(logs_.Has("ws: portal client read error"));
  a2->Close(1011);
  ASSERT_TRUE(WaitUntil([&] { return hub_->PortalCount("AA:BB:CC:DD:EE:01") == 0; }));
  EXPECT_TRUE(logs_.WaitFor("ws: portal client read error"));
}

// A MAC is not a customer: a device that copied a payer's MAC talks from
// an address of its own (here given by X-Forwarded-For, which the hub's
// client identification trusts from loopback), and hears nothing the
// payer's pair is sent; a broadcast with no address reaches nobody, and
// one to the whole MAC reaches every socket of it.
TEST_F(HubTest, PortalBroadcastReachesOnlyThePairsSockets) {
  Start();
  const std::string mac = "AA:BB:CC:DD:EE:21";
  auto from = [&](const std::string& ip) {
    auto c = std::make_unique<WsClient>();
    EXPECT_TRUE(c->Connect(port_, "/ws/portal", {{"X-Test-MAC", mac}, {"X-Forwarded-For", ip}}));
    return c;
  };
  auto payer1 = from("10.0.0.5");
  auto payer2 = from("10.0.0.5");
  auto copier = from("10.0.0.150");
  ASSERT_TRUE(WaitUntil([&] { return hub_->PortalCount(mac, "10.0.0.5") == 2 && hub_->PortalCount(mac) == 3; }));
  EXPECT_EQ(hub_->PortalCount(mac, "10.0.0.150"), 1u);
  EXPECT_TRUE(logs_.WaitFor("10.0.0.150"));  // "ws: portal client connected" names the pair

  hub_->BroadcastToPortal(mac, "10.0.0.5", "session:tick", {{"remainingSecs", 60}});
  hub_->BroadcastToPortal(mac, "", "session:tick", {{"remainingSecs", 59}});           // no address: nobody
  hub_->BroadcastToPortal(mac, "10.0.0.50", "session:tick", {{"remainingSecs", 58}});  // another pair
  hub_->BroadcastToPortalMAC(mac, "chat:message", {{"message", "hi"}});
  const std::string tick = R"({"event":"session:tick","data":{"remainingSecs":60}})";
  const std::string chat = R"({"event":"chat:message","data":{"message":"hi"}})";
  for (auto* c : {payer1.get(), payer2.get()}) {
    EXPECT_EQ(c->Read(), tick);
    EXPECT_EQ(c->Read(), chat);  // and nothing in between
  }
  // Frames to one socket are sent in order: the MAC-wide one arriving
  // first shows that none of the pair's came before it.
  EXPECT_EQ(copier->Read(), chat);
  EXPECT_EQ(copier->Read(200ms), "");
}

TEST_F(HubTest, AdminHandshakeTokens) {
  Start();
  struct Case {
    std::string target, offer;
    bool upgraded;
    int status;
    std::string subprotocol;
  } cases[] = {
      {"/ws/admin", "access_token, good-token", true, 101, "access_token"},
      {"/ws/admin?token=good-token", "", true, 101, ""},
      {"/ws/admin", "", false, 401, ""},
      {"/ws/admin?token=bad", "", false, 401, ""},
      {"/ws/admin", "access_token, bad", false, 401, ""},
      {"/ws/admin?token=good-token", "other, bad", true, 101, ""},  // ignored header, query decides
  };
  for (const auto& c : cases) {
    WsClient ws;
    EXPECT_EQ(ws.Connect(port_, c.target, {}, c.offer), c.upgraded) << c.target << " " << c.offer;
    EXPECT_EQ(ws.handshake().status, c.status) << c.target << " " << c.offer;
    EXPECT_EQ(ws.handshake().Header("Sec-WebSocket-Protocol"), c.subprotocol) << c.target << " " << c.offer;
  }
  // The refusal texts, as plain HTTP.
  EXPECT_EQ(test::HttpRequest(port_, "GET", "/ws/admin").body, "missing token\n");
  EXPECT_EQ(test::HttpRequest(port_, "GET", "/ws/admin?token=nope").body, "invalid token\n");

  WsClient admin;
  ASSERT_TRUE(admin.Connect(port_, "/ws/admin?token=good-token"));
  ASSERT_TRUE(WaitUntil([&] { return hub_->AdminCount() == 1; }));
  // Nothing sent yet: the read ends at its time-out and the socket stays usable.
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(admin.Read(100ms), "");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  hub_->BroadcastToAdmin("session:start", {{"mac", "AA"}});
  EXPECT_EQ(admin.Read(), R"({"event":"session:start","data":{"mac":"AA"}})");
  // Frames from the admin are read and ignored.
  EXPECT_TRUE(admin.Write("hello"));
  hub_->BroadcastToAdmin("x", 1);
  EXPECT_EQ(admin.Read(), R"({"event":"x","data":1})");
}

// Short, but not so short that a client thread a busy machine holds back
// for a moment misses its deadline.
QV_TEST_TIME_LIMIT(HubTest, KeepAliveWithShortTimings, 30);
TEST_F(HubTest, KeepAliveWithShortTimings) {
  HubOptions o;
  o.portal.ping_interval = 100ms;
  o.portal.read_deadline = 1500ms;
  Start(o);
  auto alive = Portal("AA:BB:CC:DD:EE:10");
  auto silent = Portal("AA:BB:CC:DD:EE:11");
  ASSERT_TRUE(WaitUntil(
      [&] { return hub_->PortalCount("AA:BB:CC:DD:EE:10") == 1 && hub_->PortalCount("AA:BB:CC:DD:EE:11") == 1; }));
  // `alive` keeps reading (answering pings); `silent` never reads, so its
  // pongs never come and the read deadline drops it.
  auto got = std::async(std::launch::async, [&] { return alive->Read(test::Scaled(20s)); });
  EXPECT_TRUE(WaitUntil([&] { return hub_->PortalCount("AA:BB:CC:DD:EE:11") == 0; }));
  // Thirty-five pings answered span two read deadlines more for `alive`.
  const int seen = alive->pings_received();
  EXPECT_TRUE(WaitUntil([&] { return alive->pings_received() >= seen + 35; }, 10s));
  EXPECT_EQ(hub_->PortalCount("AA:BB:CC:DD:EE:10"), 1u);
  hub_->BroadcastToPortal("AA:BB:CC:DD:EE:10", kLoopback, "still", "here");
  EXPECT_EQ(got.get(), R"({"event":"still","data":"here"})");
}

TEST_F(HubTest, DeadAndSlowSocketsAreDroppedOthersStillReceive) {
  HubOptions o;
  o.admin.max_queue = 4;
  Start(o);
  WsClient good, slow, gone;
  ASSERT_TRUE(good.Connect(port_, "/ws/admin?token=good-token"));
  ASSERT_TRUE(slow.Connect(port_, "/ws/admin?token=good-token"));
  ASSERT_TRUE(gone.Connect(port_, "/ws/admin?token=good-token"));
  ASSERT_TRUE(WaitUntil([&] { return hub_->AdminCount() == 3; }));
  gone.Abort();
  // Large frames fill the slow client's socket buffers, then its queue of
  // four. `good` takes each frame before the next is sent, so only the
  // client that never reads can fall behind.
  const std::string big(256 * 1024, 'x');
  const std::string frame = Hub::Encode("bulk", big);
  int sent = 0;
  while (sent < 400 && hub_->AdminCount() > 1) {
    hub_->BroadcastToAdmin("bulk", big);
    ++sent;
    ASSERT_EQ(good.Read(5s), frame) << "frame " << sent;
  }
  EXPECT_EQ(hub_->AdminCount(), 1u) << "after " << sent << " frames";
  hub_->BroadcastToAdmin("after", 1);
  EXPECT_EQ(good.Read(5s), R"({"event":"after","data":1})");
  EXPECT_TRUE(logs_.WaitFor("ws: failed to write to admin client"));
  EXPECT_TRUE(logs_.WaitFor("ws: admin client disconnected"));
}

TEST_F(HubTest, TabletsByMachineUuid) {
  Start();
  WsClient t1, t2;
  ASSERT_TRUE(t1.Connect(port_, "/ws/phone?uuid=m-1"));
  ASSERT_TRUE(t2.Connect(port_, "/ws/phone?uuid=m-1"));
  ASSERT_TRUE(WaitUntil([&] { return hub_->SendToTablet("m-0", "x", nullptr) == 0 && hub_->IsTabletOnline("m-1"); }));
  EXPECT_TRUE(WaitUntil([&] { return hub_->SendToTablet("m-1", "phone:ping", nullptr) == 2; }));
  EXPECT_EQ(t1.Read(), R"({"event":"phone:ping","data":null})");
  // Tablet frames reach the route's handler.
  EXPECT_TRUE(t2.Write("hi"));
  std::string got;
  for (int i = 0; i < 5 && got != "echo:hi"; ++i) got = t2.Read();
  EXPECT_EQ(got, "echo:hi");
  t1.Close();
  t2.Close();
  EXPECT_TRUE(WaitUntil([&] { return !hub_->IsTabletOnline("m-1"); }));
  EXPECT_TRUE(logs_.WaitFor("ws: rental tablet disconnected"));
}

// One tick of a busy machine: a frame per live session, hundreds at once.
// A socket that keeps reading takes the whole burst, in order.
TEST_F(HubTest, AReadingAdminSocketTakesATicksBurst) {
  Start();
  WsClient admin;
  ASSERT_TRUE(admin.Connect(port_, "/ws/admin?token=good-token"));
  ASSERT_TRUE(WaitUntil([&] { return hub_->AdminCount() == 1; }));
  constexpr int kSessions = 800;
  for (int i = 0; i < kSessions; ++i)
    hub_->BroadcastToAdmin("session:tick", {{"mac", "02:00:00:00:00:01"}, {"remainingSecs", i}});
  for (int i = 0; i < kSessions; ++i) {
    nlohmann::json want = {{"event", "session:tick"}, {"data", {{"mac", "02:00:00:00:00:01"}, {"remainingSecs", i}}}};
    ASSERT_EQ(admin.Read(5s), Hub::Encode("session:tick", want["data"])) << "frame " << i;
  }
  EXPECT_EQ(hub_->AdminCount(), 1u);
  EXPECT_FALSE(logs_.Has("ws: failed to write to admin client"));
}

// One client (here behind the local proxy, named by X-Forwarded-For) keeps
// at most its limit of sockets: a new one closes its oldest; another client
// is not touched.
TEST_F(HubTest, SocketsPerClientAreLimited) {
  server_opts_.max_websockets_per_client = 3;
  Start();
  const std::string mac = "AA:BB:CC:DD:EE:30";
  std::vector<std::unique_ptr<WsClient>> mine;
  for (int i = 0; i < 6; ++i) {
    mine.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(mine.back()->Connect(port_, "/ws/portal", {{"X-Test-MAC", mac}, {"X-Forwarded-For", "10.0.0.9"}}));
    // Each socket is registered before the next comes.
    ASSERT_TRUE(WaitUntil([&] { return hub_->PortalCount(mac) == std::min<size_t>(mine.size(), 3); })) << i;
  }
  auto other = std::make_unique<WsClient>();
  ASSERT_TRUE(
      other->Connect(port_, "/ws/portal", {{"X-Test-MAC", "AA:BB:CC:DD:EE:31"}, {"X-Forwarded-For", "10.0.0.8"}}));
  ASSERT_TRUE(WaitUntil([&] { return hub_->PortalCount("AA:BB:CC:DD:EE:31") == 1; }));
  EXPECT_EQ(hub_->PortalCount(mac), 3u);
  // The three oldest were closed by the server; the newest still receive.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(mine[static_cast<size_t>(i)]->Read(1s), "") << i;
    EXPECT_TRUE(mine[static_cast<size_t>(i)]->ended()) << i;
  }
  hub_->BroadcastToPortal(mac, "10.0.0.9", "coin:inserted", 1);
  for (int i = 3; i < 6; ++i) EXPECT_EQ(mine[static_cast<size_t>(i)]->Read(), R"({"event":"coin:inserted","data":1})");
  hub_->BroadcastToPortal("AA:BB:CC:DD:EE:31", "10.0.0.8", "coin:inserted", 2);
  EXPECT_EQ(other->Read(), R"({"event":"coin:inserted","data":2})");
}

// Websockets take places under the connection cap like any connection, and
// give them back when they end.
TEST_F(HubTest, WebsocketsCountAgainstTheConnectionCap) {
  server_opts_.max_connections = 16;
  Start();
  std::vector<std::unique_ptr<WsClient>> sockets;
  for (int i = 0; i < 16; ++i) {
    sockets.push_back(std::make_unique<WsClient>());
    char mac[32];
    snprintf(mac, sizeof mac, "AA:BB:CC:DD:EF:%02X", i);
    ASSERT_TRUE(sockets.back()->Connect(port_, "/ws/portal", {{"X-Test-MAC", mac}})) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return server_->WebSocketCount() == 16; }));
  EXPECT_EQ(test::HttpRequest(port_, "GET", "/ws/admin").status, 0);  // closed at accept
  sockets.front()->Close(1000);
  EXPECT_TRUE(WaitUntil([&] { return test::HttpRequest(port_, "GET", "/ws/admin").status == 401; }));
}

// A message that never ends: one empty non-final text frame, then empty
// continuation frames without end (Beast takes them inside its own read
// loop). The socket is closed once the message has cost its budget of bytes
// read, and the other sockets keep getting their broadcasts meanwhile.
TEST_F(HubTest, AnEndlessRunOfEmptyFramesIsClosedWithinItsByteBudget) {
  Start();
  WsClient admin;
  ASSERT_TRUE(admin.Connect(port_, "/ws/admin?token=good-token"));
  ASSERT_TRUE(WaitUntil([&] { return hub_->AdminCount() == 1; }));
  auto flood = RawPortal("AA:BB:CC:DD:EE:40", 2s);
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += HubClientFrame(kHubOpContinuation, false);
  auto sent = std::async(std::launch::async, [&] {
    int frames = 0;
    if (!flood->Send(HubClientFrame(kHubOpText, false))) return frames;
    while (frames < 100000 && flood->Send(batch)) frames += 1000;
    return frames;
  });
  for (int i = 0; i < 20; ++i) {
    hub_->BroadcastToAdmin("tick", i);
    ASSERT_EQ(admin.Read(2s), Hub::Encode("tick", i)) << i;
  }
  sent.wait();
  EXPECT_TRUE(flood->WaitClosed()) << sent.get() << " frames sent and the socket still open";
  EXPECT_TRUE(WaitUntil([&] { return hub_->PortalCount("AA:BB:CC:DD:EE:40") == 0; }));
  // The socket was read up to its budget and not a byte further: the
  // payload limit plus the header allowance.
  EXPECT_TRUE(logs_.WaitFor("message over its byte budget"));
  EXPECT_TRUE(logs_.Has("bytes=" + std::to_string(WsOptions{}.max_message + 2048))) << logs_.Lines().back();
  hub_->BroadcastToAdmin("after", 1);
  EXPECT_EQ(admin.Read(2s), R"({"event":"after","data":1})");
}

// A client that answers every ping (here with pongs of its own) and sends
// an empty continuation now and then never spends its budget; its message
// is still cut off once it has been unfinished for a read deadline, with
// a 1008 close.
TEST_F(HubTest, AMessageTrickledPastTheReadDeadlineGets1008) {
  HubOptions o;
  o.portal.ping_interval = 50ms;
  o.portal.read_deadline = 300ms;
  Start(o);
  auto slow = RawPortal("AA:BB:CC:DD:EE:41", 20ms);
  ASSERT_TRUE(slow->Send(HubClientFrame(kHubOpText, false, "he")));
  std::string got;
  const auto start = std::chrono::steady_clock::now();
  while (got.find(kHubClose1008) == std::string::npos && std::chrono::steady_clock::now() - start < 3s) {
    if (!slow->Send(HubClientFrame(kHubOpPong, true) + HubClientFrame(kHubOpContinuation, false))) break;
    got += slow->ReadUntil(kHubClose1008);
  }
  EXPECT_NE(got.find(kHubClose1008), std::string::npos) << "no 1008 close after " << got.size() << " bytes";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(WaitUntil([&] { return hub_->PortalCount("AA:BB:CC:DD:EE:41") == 0; }));
  EXPECT_TRUE(logs_.Has("message unfinished past the read deadline"));
}

// A busy phone answers two pings at once, both after the second went out:
// each pong answers a ping of ours and costs nothing, however many pairs.
// (Charging the second pong of each pair spent the budget of an idle
// socket after a few hundred and closed it, a fair phone cut off.)
QV_TEST_TIME_LIMIT(HubTest, PongsAnsweringPingsInPairsCostNothing, 60);
TEST_F(HubTest, PongsAnsweringPingsInPairsCostNothing) {
  HubOptions o;
  o.portal.ping_interval = 2ms;
  o.portal.read_deadline = 5s;
  o.portal.max_message = 16;
  Start(o);
  auto phone = RawPortal("AA:BB:CC:DD:EE:43", 1s);
  const std::string ping("\x89\x00", 2);
  const std::string pong = HubClientFrame(kHubOpPong, true);
  std::string got;
  size_t answered = 0;
  const auto until = std::chrono::steady_clock::now() + test::Scaled(30s);
  while (answered < 800 && std::chrono::steady_clock::now() < until) {
    const std::string more = phone->ReadUntil(ping);
    if (more.empty()) break;  // closed, or no ping within a second
    got += more;
    size_t seen = 0;
    for (size_t at = got.find(ping); at != std::string::npos; at = got.find(ping, at + ping.size())) ++seen;
    for (; seen - answered >= 2; answered += 2) ASSERT_TRUE(phone->Send(pong + pong)) << answered;
  }
  EXPECT_GE(answered, 800u);
  EXPECT_EQ(hub_->PortalCount("AA:BB:CC:DD:EE:43"), 1u);
  hub_->BroadcastToPortal("AA:BB:CC:DD:EE:43", kLoopback, "still", "here");
  EXPECT_NE(phone->ReadUntil("here").find(R"({"event":"still","data":"here"})"), std::string::npos);
  EXPECT_FALSE(logs_.Has("message over its byte budget"));
}

// What a fair client sends stays within the bounds: a message in several
// frames, or after a few hundred empty continuations, reaches the handler;
// the pongs of an idle socket, many more than the allowance would hold,
// cost its next message nothing.
// Hundreds of pings at 2 ms apart: slow where other programs share the cores
// (a starved timer may fire every 50 ms, 20 s for the 400).
QV_TEST_TIME_LIMIT(HubTest, FairMessagesAndManyPongsPassTheBounds, 150);
TEST_F(HubTest, FairMessagesAndManyPongsPassTheBounds) {
  HubOptions o;
  o.portal.ping_interval = 2ms;
  o.portal.read_deadline = 2s;
  o.portal.max_message = 16;
  Start(o);
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::string echoed;
  } cases[] = {
      {"three fragments", {"he", "l", "lo"}, "echo:hello"},
      {"300 empty continuations", {}, "echo:x"},
  };
  cases[1].frames.assign(301, "");
  cases[1].frames.back() = "x";
  for (const auto& c : cases) {
    auto tablet = std::make_unique<test::RawConn>(port_, 2s);
    tablet->Send(
        "GET /ws/phone?uuid=m-fair HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    ASSERT_EQ(tablet->ReadUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u) << c.name;
    std::string msg;
    for (size_t i = 0; i < c.frames.size(); ++i)
      msg += HubClientFrame(i == 0 ? kHubOpText : kHubOpContinuation, i + 1 == c.frames.size(), c.frames[i]);
    ASSERT_TRUE(tablet->Send(msg)) << c.name;
    EXPECT_NE(tablet->ReadUntil(c.echoed).find(c.echoed), std::string::npos) << c.name;
  }
  // 16 + 2048 bytes hold about 340 pongs; the idle socket answers more.
  auto idle = Portal("AA:BB:CC:DD:EE:42");
  ASSERT_TRUE(WaitUntil([&] { return hub_->PortalCount("AA:BB:CC:DD:EE:42") == 1; }));
  // The read answers the pings while it lasts: it is bounded like the wait
  // below (stretched for slow builds and busy machines), or a busy machine
  // stops counting pings when the read ends.
  auto got = std::async(std::launch::async, [&] { return idle->Read(test::Scaled(90s)); });
  EXPECT_TRUE(WaitUntil([&] { return idle->pings_received() >= 400; }, 60s)) << idle->pings_received();
  hub_->BroadcastToPortal("AA:BB:CC:DD:EE:42", kLoopback, "still", "here");
  EXPECT_EQ(got.get(), R"({"event":"still","data":"here"})");
  EXPECT_FALSE(logs_.Has("message over its byte budget"));
}

}  // namespace
}  // namespace qv
