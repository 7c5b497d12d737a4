// The HTTP server over loopback with a real client: keep-alive, body
// limits, 100-continue, time-outs, the bounded handler pool and shutdown.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "http/http_server.hpp"
#include "http/json_helpers.hpp"
#include "http/router.hpp"
#include "support/gate.hpp"
#include "support/loopback_client.hpp"
#include "support/status_matchers.hpp"
#include "support/wait.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::Gate;
using test::HttpRequest;
using test::RawConn;

// Slow by nature: the real server's time-outs and shutdown deadlines.
QV_SUITE_TIME_LIMIT(HttpServerTest, 15);

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Get("/api/health", [](Request&) { return WriteJSON(200, json{{"status", "ok"}}); });
    router_.Post("/echo", [](Request& r) {
      if (r.body_too_large) return WriteError(400, "invalid request body");
      return Response::Text(200, std::to_string(r.body.size()));
    });
    router_.Post("/upload", [](Request& r) {
      if (r.body_too_large) return WriteError(400, "invalid request body");
      return Response::Text(200, std::to_string(r.body.size()));
    }).BodyLimit(2u << 20);
    router_.Get("/block", [this](Request&) {
      gate_.Wait();
      return Response::Text(200, "unblocked");
    });
    router_.Get("/big", [](Request&) { return Response::Text(200, std::string(16u << 20, 'x')); });
    router_.Get("/peer", [](Request& r) { return Response::Text(200, r.RemoteHost()); });
  }
  void TearDown() override {
    gate_.Open();
    if (server_) (void)server_->Shutdown(2s);
  }

  void Start(HttpServerOptions o = {}) {
    o.address = "127.0.0.1";
    o.port = 0;
    o.body_limit = [this](std::string_view m, std::string_view p) { return router_.BodyLimit(m, p); };
    server_ = std::make_unique<HttpServer>(o, router_.AsHandler());
    ASSERT_OK(server_->Start());
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
  }

  Router router_;
  Gate gate_;
  std::unique_ptr<HttpServer> server_;
  uint16_t port_ = 0;
};

TEST_F(HttpServerTest, ServesAndKeepsConnectionsAlive) {
  Start();
  auto a = HttpRequest(port_, "GET", "/api/health");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  EXPECT_EQ(HttpRequest(port_, "GET", "/peer").body, "127.0.0.1");

  RawConn c(port_);
  ASSERT_TRUE(c.ok());
  std::string two = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(c.Send(two));
  std::string raw = c.ReadUntil("404 page not found");
  EXPECT_NE(raw.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(raw.find("HTTP/1.1 404 Not Found"), std::string::npos);
}

TEST_F(HttpServerTest, BodyLimitPerRouteAndCloseAfterOverflow) {
  Start();
  std::string body(1536 * 1024, 'a');  // 1.5 MiB
  auto over = HttpRequest(port_, "POST", "/echo", {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "{\"error\":\"invalid request body\"}\n");
  auto fits = HttpRequest(port_, "POST", "/upload", {}, body);
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, std::to_string(body.size()));
  auto exact = HttpRequest(port_, "POST", "/echo", {}, std::string(kDefaultBodyLimit, 'b'));
  EXPECT_EQ(exact.body, std::to_string(kDefaultBodyLimit));

  // On a kept-alive connection the server answers, then closes (the rest of
  // the body is never read as a next request).
  RawConn c(port_);
  std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_TRUE(c.Send(head));
  c.Send(body.substr(0, 4096));
  std::string raw = c.ReadAll();
  auto ans = test::ParseAnswer(raw);
  EXPECT_EQ(ans.status, 400);
  EXPECT_EQ(ans.Header("Connection"), "close");

  // A chunked body without a length is cut at the limit the same way.
  RawConn ch(port_);
  ch.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk(512 * 1024, 'c');
  char size_line[32];
  snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  for (int i = 0; i < 3; ++i) ch.Send(size_line + chunk + "\r\n");
  ch.Send("0\r\n\r\n");
  EXPECT_EQ(test::ParseAnswer(ch.ReadAll()).status, 400);
}

TEST_F(HttpServerTest, ExpectContinueOnlyWithinTheLimit) {
  Start();
  RawConn ok(port_);
  ok.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  std::string interim = ok.ReadUntil("\r\n\r\n");
  EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue", 0), 0u) << interim;
  ok.Send("hello");
  std::string rest = ok.ReadUntil("\r\n\r\n5");
  EXPECT_NE(rest.find("200 OK"), std::string::npos);

  RawConn over(port_);
  over.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5000000\r\n\r\n");
  std::string raw = over.ReadAll();
  EXPECT_EQ(raw.find("100 Continue"), std::string::npos);
  EXPECT_EQ(test::ParseAnswer(raw).status, 400);
}

TEST_F(HttpServerTest, SlowClientsNeverHoldHandlerThreads) {
  HttpServerOptions o;
  o.read_timeout = 300ms;
  o.handler_threads = 1;
  Start(o);
  // Many connections that send half a header and stall.
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawConn>(port_));
    slow.back()->Send("GET /api/health HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  // The single handler thread is still free for a real request.
  EXPECT_EQ(HttpRequest(port_, "GET", "/api/health").status, 200);
  // And each stalled connection is closed by the read time-out.
  EXPECT_TRUE(slow.front()->WaitClosed());
  EXPECT_TRUE(slow.back()->WaitClosed());
}

TEST_F(HttpServerTest, IdleAndNeverReadConnectionsAreClosed) {
  HttpServerOptions o;
  o.idle_timeout = 200ms;
  o.write_timeout = 300ms;
  o.handler_threads = 1;
  Start(o);
  RawConn idle(port_);
  idle.Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.ReadUntil("ok\"}\n").find("200 OK"), std::string::npos);
  EXPECT_TRUE(idle.WaitClosed());  // idle time-out after the answer

  // A client that asks for 16 MiB and never reads: the write time-out ends it.
  RawConn stuck(port_, 10s);
  int small = 4096;
  setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stuck.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answer has begun: from here its write waits on the client.
  EXPECT_NE(stuck.ReadUntil("HTTP/1.1 200 OK").find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_EQ(HttpRequest(port_, "GET", "/api/health").status, 200);
  // The server gives up on it: its connection goes away although the client
  // never closed its end.
  EXPECT_TRUE(test::WaitUntil([&] { return server_->ConnectionCount() == 0; }))
      << server_->ConnectionCount() << " connections left";
}

TEST_F(HttpServerTest, FullPoolAnswers503) {
  HttpServerOptions o;
  o.handler_threads = 1;
  o.handler_queue = 1;
  Start(o);
  std::thread a([&] { HttpRequest(port_, "GET", "/block"); });
  ASSERT_TRUE(gate_.WaitForWaiters(1));
  // Two more requests: whichever comes second is refused at once, the other
  // waits in the queue until the handler thread is free.
  std::atomic<int> status[2] = {0, 0};
  std::thread b([&] { status[0] = HttpRequest(port_, "GET", "/api/health").status; });
  std::thread c([&] { status[1] = HttpRequest(port_, "GET", "/api/health").status; });
  EXPECT_TRUE(test::WaitUntil([&] { return status[0] == 503 || status[1] == 503; }));
  EXPECT_EQ(status[0] + status[1], 503) << "the queued one must not be answered before the gate opens";
  gate_.Open();
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(status[0] + status[1], 503 + 200);
  EXPECT_EQ(HttpRequest(port_, "GET", "/api/health").status, 200);
}

TEST_F(HttpServerTest, ShutdownFinishesRequestsInProgress) {
  Start();
  RawConn idle(port_);
  idle.Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.ReadUntil("ok\"}\n");
  test::HttpAnswer blocked;
  std::thread t([&] { blocked = HttpRequest(port_, "GET", "/block"); });
  ASSERT_TRUE(gate_.WaitForWaiters(1));
  // The gate opens once the shutdown is under way (no longer listening).
  std::thread opener([&] {
    EXPECT_TRUE(test::WaitUntil([&] { return !RawConn(port_).ok(); }));
    gate_.Open();
  });
  Status s = server_->Shutdown(5s);
  EXPECT_OK(s);
  t.join();
  opener.join();
  EXPECT_EQ(blocked.status, 200);
  EXPECT_EQ(blocked.body, "unblocked");
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_FALSE(RawConn(port_).ok());  // no longer listening
}

TEST_F(HttpServerTest, ShutdownReportsTheDeadline) {
  Start();
  std::thread t([&] { HttpRequest(port_, "GET", "/block"); });
  ASSERT_TRUE(gate_.WaitForWaiters(1));
  Status s = server_->Shutdown(200ms);
  EXPECT_EQ(s.message(), "shutdown: context deadline exceeded");
  gate_.Open();
  t.join();
}

TEST_F(HttpServerTest, BadRequestsAndBindErrors) {
  HttpServerOptions o;
  o.header_limit = 1024;
  Start(o);
  RawConn c(port_);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n");
  EXPECT_EQ(test::ParseAnswer(c.ReadAll()).status, 431);
  RawConn junk(port_);
  junk.Send("this is not http\r\n\r\n");
  EXPECT_EQ(test::ParseAnswer(junk.ReadAll()).status, 400);

  HttpServerOptions same;
  same.address = "127.0.0.1";
  same.port = port_;
  HttpServer second(same, router_.AsHandler());
  Status s = second.Start();
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("127.0.0.1:" + std::to_string(port_)), std::string::npos) << s.message();
}

}  // namespace
}  // namespace qv
