// The HTTP server over loopback with a real client: keep-alive, body
// limits, 100-continue, time-outs, the bounded handler pool and shutdown.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cinttypes>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "http/http_server.hpp"
#include "http/json_helpers.hpp"
#include "http/router.hpp"
#include "http/websocket_session.hpp"
#include "support/gate.hpp"
#include "support/loopback_client.hpp"
#include "support/status_matchers.hpp"
#include "support/time_limit.hpp"
#include "support/wait.hpp"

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
    router_
        .Post("/upload",
              [](Request& r) {
                if (r.body_too_large) return WriteError(400, "invalid request body");
                return Response::Text(200, std::to_string(r.body.size()));
              })
        .BodyLimit(2u << 20);
    router_.Get("/block", [this](Request&) {
      gate_.Wait();
      return Response::Text(200, "unblocked");
    });
    // Holds its body (in memory) until the gate opens.
    router_.Post("/hold", [this](Request& r) {
      ++holding_;
      gate_.Wait();
      return Response::Text(200, std::to_string(r.body.size()));
    });
    router_.Get("/big", [](Request&) { return Response::Text(200, std::string(16u << 20, 'x')); });
    router_.Get("/peer", [](Request& r) { return Response::Text(200, r.RemoteHost()); });
    router_.Get("/smuggled", [this](Request&) {
      ++smuggled_;
      return Response::Text(200, "smuggled");
    });
    router_.Get("/inline", [](Request&) { return Response::Text(200, "inline"); }).Inline();
    router_.Group("/portal").NeverShed().Get("/page", [](Request&) { return Response::Text(200, "page"); });
    // A token check that needs only the head, in front of a large upload.
    Middleware token = [](Handler next) -> Handler {
      return [next](Request& r) {
        if (r.Header("Authorization") != "Bearer good") return WriteError(401, "invalid or expired token");
        return next(r);
      };
    };
    router_.Group("/guarded", {token})
        .CheckBeforeBody()
        .Post("/upload",
              [this](Request& r) {
                ++guarded_;
                return Response::Text(200, std::to_string(r.body.size()));
              })
        .BodyLimit(64u << 20);
  }
  void TearDown() override {
    gate_.Open();
    if (server_) (void)server_->Shutdown(2s);
  }

  void Start(HttpServerOptions o = {}) {
    o.address = "127.0.0.1";
    o.port = 0;
    o.route_traits = router_.AsTraitsFn();
    o.head_check = router_.AsHeadCheckFn();
    server_ = std::make_unique<HttpServer>(o, router_.AsHandler());
    ASSERT_OK(server_->Start());
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
  }

  Router router_;
  Gate gate_;
  std::atomic<int> smuggled_{0};
  std::atomic<int> guarded_{0};
  std::atomic<int> holding_{0};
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

// Past its prompt threads the pool grows only for requests still waiting a
// while later: a burst of quick answers leaves no threads behind, while
// requests behind threads that are held up still get threads of their own.
TEST_F(HttpServerTest, PoolGrowsPastItsPromptThreadsOnlyForHeldUpRequests) {
  HttpServerOptions o;
  o.handler_threads = 8;
  o.handler_threads_prompt = 2;
  o.handler_grow_after = 1s;
  Start(o);
  std::atomic<int> answered{0};
  std::vector<std::thread> burst;
  for (int i = 0; i < 16; ++i) {
    burst.emplace_back([&] { answered += HttpRequest(port_, "GET", "/api/health").status == 200; });
  }
  for (auto& t : burst) t.join();
  EXPECT_EQ(answered, 16);
  EXPECT_TRUE(test::WaitUntil([&] { return server_->HandlerThreads() <= 2; }))
      << server_->HandlerThreads() << " threads kept after the burst";

  std::thread a([&] { HttpRequest(port_, "GET", "/block"); });
  std::thread b([&] { HttpRequest(port_, "GET", "/block"); });
  ASSERT_TRUE(gate_.WaitForWaiters(2));
  EXPECT_EQ(HttpRequest(port_, "GET", "/api/health").status, 200) << "behind two held threads";
  EXPECT_EQ(server_->HandlerThreads(), 3);
  gate_.Open();
  a.join();
  b.join();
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

// The peak resident memory of this process, in bytes (reset with
// ResetPeakMemory).
uint64_t PeakMemory() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  uint64_t kb = 0;
  while (fgets(line, sizeof line, f) != nullptr)
    if (sscanf(line, "VmHWM: %" SCNu64 " kB", &kb) == 1) break;
  fclose(f);
  return kb * 1024;
}
void ResetPeakMemory() {
  if (FILE* f = fopen("/proc/self/clear_refs", "w")) {
    fputs("5", f);
    fclose(f);
  }
}

TEST_F(HttpServerTest, HeadOnlyChecksRefuseBeforeTheBody) {
  Start();
  // No token, a 48 MiB body announced: 401 at once, no "100 Continue", the
  // connection closed, the body never asked for.
  RawConn c(port_);
  c.Send("POST /guarded/upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 50331648\r\n\r\n");
  std::string raw = c.ReadAll();
  EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
  auto refused = test::ParseAnswer(raw);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"error\":\"invalid or expired token\"}\n");
  EXPECT_TRUE(c.WaitClosed());

  // Clients that send their bodies anyway: the server reads none of them
  // into memory.
  const std::string body(24u << 20, 'z');
  const std::string head =
      "POST /guarded/upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  ResetPeakMemory();
  const uint64_t before = PeakMemory();
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&] {
      RawConn s(port_, 2s);
      s.Send(head);
      s.Send(body);  // fails once the server has closed
      s.ReadAll();
    });
  }
  for (auto& t : senders) t.join();
  const uint64_t grown = PeakMemory() - before;
  EXPECT_LT(grown, 32u << 20) << "peak grew by " << grown / 1024 << " KiB";
  EXPECT_EQ(guarded_.load(), 0);

  // With the token the body is asked for and read.
  RawConn ok(port_);
  ok.Send(
      "POST /guarded/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\nExpect: "
      "100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(ok.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 100 Continue", 0), 0u);
  ok.Send("hello");
  EXPECT_NE(ok.ReadUntil("\r\n\r\n5").find("200 OK"), std::string::npos);
  EXPECT_EQ(guarded_.load(), 1);
}

// A line that ends in a bare LF is answered at once, not left to the read
// time-out (the connection's reads here give up long before it).
TEST_F(HttpServerTest, BareLineFeedIsAnsweredAtOnce) {
  HttpServerOptions o;
  o.read_timeout = 30s;
  Start(o);
  const std::string cases[] = {
      "GET /" + std::string(8800, 'a') + " HTTP/1.1\n",
      "GET /" + std::string(8800, 'a') + " HTTP/1.1\nHost: x\n\n",
      "GET /api/health HTTP/1.1\nHost: x\r\n\r\n",
      "GET /api/health HTTP/1.1\r\nHost: x\n\r\n",
  };
  for (const auto& req : cases) {
    RawConn c(port_, 2s);
    c.Send(req);
    std::string raw = c.ReadAll();
    EXPECT_EQ(test::ParseAnswer(raw).status, 400) << req.substr(req.size() - 24);
    EXPECT_TRUE(c.WaitClosed());
  }
  // A long request line with proper line ends still reaches its route.
  EXPECT_EQ(HttpRequest(port_, "GET", "/api/health?" + std::string(8800, 'q')).status, 200);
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

// Pages a handler built and JSON answers go gzip-compressed to a client
// that takes gzip, from a small size on; the decompressed body is the plain
// one, the answer says it varies by Accept-Encoding, a HEAD carries the
// GET's headers, and what must not change (validators, 304, small answers,
// other types) does not.
// Five python3 starts (the decoder) on a loaded machine take seconds.
QV_TEST_TIME_LIMIT(HttpServerTest, CompressesPagesAndJsonForClientsThatTakeGzip, 40);
TEST_F(HttpServerTest, CompressesPagesAndJsonForClientsThatTakeGzip) {
  std::string page = "<!doctype html><html><body><ul>";
  for (int i = 0; i < 300; ++i) page += "<li>Rate " + std::to_string(i) + ": &#8369;" + std::to_string(i * 5) + "</li>";
  page += "</ul></body></html>";
  const std::string small = "<!doctype html><p>Coin slot busy.</p>";
  std::string list = "{\"sales\":[";
  for (int i = 0; i < 200; ++i) list += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"pesos\":5}";
  list += "]}";
  const std::string little = "{\"success\":true}";
  const std::string text = page;  // a plain-text answer of a page's size
  auto html = [](int status, std::string body) { return Response::Text(status, body, "text/html; charset=utf-8"); };
  router_.Handle({"GET", "HEAD"}, "/gz/page", [&](Request&) { return html(200, page); });
  router_.Get("/gz/refused", [&](Request&) { return html(429, page); });
  router_.Get("/gz/small", [&](Request&) { return html(200, small); });
  router_.Get("/gz/json", [&](Request&) { return Response::Text(200, list, "application/json"); });
  router_.Get("/gz/little", [&](Request&) { return Response::Text(200, little, "application/json"); });
  router_.Get("/gz/text", [&](Request&) { return Response::Text(200, text, "text/plain"); });
  router_.Get("/gz/tagged", [&](Request&) {
    Response r = html(200, page);
    r.headers.Set("ETag", "\"v1\"");
    return r;
  });
  router_.Get("/gz/unchanged", [&](Request&) {
    Response r = Response::Empty(304);
    r.headers.Set("Content-Type", "text/html; charset=utf-8");
    return r;
  });
  Start();

  struct Case {
    const char* method;
    const char* path;
    const char* accept;  // "" sends none
    int status;
    bool gzip;
    bool vary;
    const std::string* plain;  // the body before compression (nullptr: none)
  } cases[] = {
      {"GET", "/gz/page", "gzip", 200, true, true, &page},
      {"GET", "/gz/page", "gzip, deflate, br", 200, true, true, &page},
      {"GET", "/gz/page", "br;q=1.0, *;q=0.5", 200, true, true, &page},
      {"GET", "/gz/refused", "gzip", 429, true, true, &page},
      {"GET", "/gz/page", "", 200, false, true, &page},
      {"GET", "/gz/page", "identity", 200, false, true, &page},
      {"GET", "/gz/page", "gzip;q=0", 200, false, true, &page},
      {"GET", "/gz/page", "*, gzip;q=0.000", 200, false, true, &page},
      {"GET", "/gz/small", "gzip", 200, false, true, &small},
      {"GET", "/gz/json", "gzip", 200, true, true, &list},
      {"GET", "/gz/json", "", 200, false, true, &list},
      {"GET", "/gz/little", "gzip", 200, false, true, &little},
      {"GET", "/gz/text", "gzip", 200, false, false, &text},
      {"GET", "/gz/tagged", "gzip", 200, false, false, &page},  // its tag names the plain body
      {"GET", "/gz/unchanged", "gzip", 304, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " Accept-Encoding: " + c.accept);
    test::Headers h;
    if (*c.accept) h.emplace_back("Accept-Encoding", c.accept);
    auto a = HttpRequest(port_, c.method, c.path, h);
    ASSERT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("Content-Encoding"), c.gzip ? "gzip" : "");
    EXPECT_EQ(a.Header("Vary").find("Accept-Encoding") != std::string::npos, c.vary) << a.Header("Vary");
    if (!c.plain) {
      EXPECT_EQ(a.body, "");
    } else if (c.gzip) {
      EXPECT_EQ(a.Header("Content-Length"), std::to_string(a.body.size()));
      EXPECT_LT(a.body.size(), c.plain->size() / 3);
      auto unpacked = test::Gunzip(a.body);
      ASSERT_TRUE(unpacked) << "not valid gzip";
      EXPECT_EQ(*unpacked, *c.plain);
    } else {
      EXPECT_EQ(a.body, *c.plain);
    }
  }
  // HEAD: the GET's headers and no body.
  auto get = HttpRequest(port_, "GET", "/gz/page", {{"Accept-Encoding", "gzip"}});
  RawConn conn(port_);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send("HEAD /gz/page HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n"));
  const std::string head = conn.ReadAll();
  EXPECT_NE(head.find("Content-Encoding: gzip\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(get.body.size()) + "\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "no body after the head";
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A request whose body the server cannot frame must not leave that body to
// be read as a request of its own.
TEST_F(HttpServerTest, TransferEncodingThatDoesNotEndInChunkedIsRefused) {
  Start();
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::vector<std::string> fields;  // Transfer-Encoding / Content-Length lines
    int status;
  } cases[] = {
      {{"Transfer-Encoding: gzip"}, 400},
      {{"Transfer-Encoding: identity"}, 400},
      {{"Transfer-Encoding: chunked, identity"}, 400},
      {{"Transfer-Encoding: chunked", "Transfer-Encoding: identity"}, 400},
      {{"Transfer-Encoding: chunked, chunked"}, 400},
      {{"Transfer-Encoding: chunked", "Content-Length: 3"}, 400},
      {{"Content-Length: 3", "Transfer-Encoding: chunked"}, 400},
      {{"Transfer-Encoding: gzip, chunked"}, 501},
      {{"Transfer-Encoding: ,"}, 400},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& f : c.fields) label += f + "; ";
    RawConn conn(port_);
    std::string req = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    for (const auto& f : c.fields) req += f + "\r\n";
    req += "\r\n" + hidden;
    ASSERT_TRUE(conn.Send(req)) << label;
    std::string raw = conn.ReadAll();  // ends when the server closes
    auto a = test::ParseAnswer(raw);
    EXPECT_EQ(a.status, c.status) << label;
    EXPECT_EQ(a.Header("Connection"), "close") << label;
    EXPECT_EQ(raw.find("smuggled"), std::string::npos) << label;
  }
  EXPECT_EQ(smuggled_.load(), 0);

  // Sound chunked framing (any letter case, blanks around) still works, and
  // the request after it on the same connection is a request of its own.
  RawConn ok(port_);
  ok.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n" + hidden);
  std::string raw = ok.ReadUntil("smuggled");
  EXPECT_EQ(test::ParseAnswer(raw).status, 200);
  EXPECT_EQ(test::ParseAnswer(raw).body, "3");
  EXPECT_EQ(smuggled_.load(), 1);
}

TEST_F(HttpServerTest, ListensOnIPv6AndIPv4ByDefault) {
  HttpServerOptions o;
  o.port = 0;
  o.route_traits = router_.AsTraitsFn();
  HttpServer both(o, router_.AsHandler());
  ASSERT_OK(both.Start());
  EXPECT_EQ(HttpRequest(both.Port(), "GET", "/peer").body, "127.0.0.1");  // IPv4, not ::ffff:127.0.0.1

  RawConn v6("::1", both.Port());
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(v6.Send("GET /peer HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n"));
  auto ans = test::ParseAnswer(v6.ReadAll());
  EXPECT_EQ(ans.status, 200);
  EXPECT_EQ(ans.body, "::1");
  EXPECT_OK(both.Shutdown(2s));
}

// Inline routes never wait for the pool; unsheddable ones wait instead of
// being refused; only sheddable ones get 503.
TEST_F(HttpServerTest, InlineAndUnsheddableRoutesAreNotShed) {
  HttpServerOptions o;
  o.handler_threads = 1;
  o.handler_queue = 1;
  Start(o);
  std::thread blocker([&] { HttpRequest(port_, "GET", "/block"); });
  ASSERT_TRUE(gate_.WaitForWaiters(1));
  // Two sheddable requests for a queue of one: one waits, one is refused.
  std::atomic<int> status[2] = {0, 0};
  std::thread b([&] { status[0] = HttpRequest(port_, "GET", "/api/health").status; });
  std::thread c([&] { status[1] = HttpRequest(port_, "GET", "/api/health").status; });
  ASSERT_TRUE(test::WaitUntil([&] { return status[0] == 503 || status[1] == 503; }));
  // The queue is full: inline routes are still answered at once...
  auto inl = HttpRequest(port_, "GET", "/inline");
  EXPECT_EQ(inl.status, 200);
  EXPECT_EQ(inl.body, "inline");
  EXPECT_EQ(HttpRequest(port_, "GET", "/nothing-here").status, 404);  // the router's own answer
  // ...and unsheddable ones wait for the thread instead of a 503.
  std::vector<std::thread> pages;
  std::atomic<int> page_ok{0};
  for (int i = 0; i < 5; ++i)
    pages.emplace_back([&] { page_ok += HttpRequest(port_, "GET", "/portal/page").status == 200; });
  gate_.Open();
  for (auto& t : pages) t.join();
  b.join();
  c.join();
  blocker.join();
  EXPECT_EQ(page_ok.load(), 5);
  EXPECT_EQ(status[0] + status[1], 503 + 200);
}

// The thread that answers a route: an inline one on the I/O thread, every
// other on the handler pool.
TEST_F(HttpServerTest, InlineRoutesRunOnTheIoThreadOthersOnThePool) {
  auto thread_name = [](Request&) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return Response::Text(200, name);
  };
  router_.Get("/where/inline", thread_name).Inline();
  router_.Get("/where/pool", thread_name);
  router_.Group("/where/portal").NeverShed().Get("/page", thread_name);
  // Tried on the I/O thread; what it cannot answer there runs on the pool,
  // wrappers included, and the deferral itself is never sent.
  std::atomic<int> wrapped{0};
  Router& first = router_.Group("/where/first", {[&wrapped](Handler next) -> Handler {
                                  return [&wrapped, next](Request& req) {
                                    ++wrapped;
                                    return next(req);
                                  };
                                }});
  first
      .Get("",
           [thread_name](Request& req) {
             if (req.io_thread && req.HasQuery("defer")) return Response::Defer();
             return thread_name(req);
           })
      .InlineFirst();
  Start();
  struct Case {
    const char* path;
    const char* thread;
  };
  for (const Case& c : {Case{"/where/inline", "qv-http-io"}, Case{"/where/pool", "qv-http-pool"},
                        Case{"/where/portal/page", "qv-http-pool"}, Case{"/where/first", "qv-http-io"},
                        Case{"/where/first?defer", "qv-http-pool"}, Case{"/where/inline", "qv-http-io"}}) {
    auto ans = HttpRequest(port_, "GET", c.path);
    EXPECT_EQ(ans.status, 200) << c.path;
    EXPECT_EQ(ans.body, c.thread) << c.path;
  }
  EXPECT_EQ(wrapped.load(), 3);  // once answered inline, twice when deferred
  // Several requests on one kept-alive connection keep to the same split.
  RawConn conn(port_);
  conn.Send(
      "GET /where/pool HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /where/inline HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string both = conn.ReadAll();
  auto pool_at = both.find("qv-http-pool");
  auto io_at = both.find("qv-http-io");
  ASSERT_NE(pool_at, std::string::npos) << both;
  ASSERT_NE(io_at, std::string::npos) << both;
  EXPECT_LT(pool_at, io_at);
}

// With several I/O threads each new connection goes to the thread holding
// the fewest and stays there: its inline answers come from that thread, its
// pool answers come back to it.
TEST_F(HttpServerTest, ConnectionsSpreadOverTheIoThreadsAndKeepTheirs) {
  auto thread_id = [](Request&) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return Response::Text(
        200, std::string(name) + " " + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + "!");
  };
  router_.Get("/where/inline", thread_id).Inline();
  HttpServerOptions o;
  o.io_threads = 4;
  Start(o);
  std::vector<std::unique_ptr<RawConn>> conns;
  std::map<std::string, int> per_thread;
  for (int i = 0; i < 8; ++i) {
    conns.push_back(std::make_unique<RawConn>(port_));
    auto& c = *conns.back();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send("GET /where/inline HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto ans = test::ParseAnswer(c.ReadUntil("!"));
    ASSERT_EQ(ans.status, 200);
    ASSERT_EQ(ans.body.rfind("qv-http-io ", 0), 0u) << ans.body;
    ++per_thread[ans.body];
  }
  ASSERT_EQ(per_thread.size(), 4u);
  for (auto& [who, n] : per_thread) EXPECT_EQ(n, 2) << who;
  // Each connection, asked again after a pool route, is still on its thread.
  for (auto& c : conns) {
    ASSERT_TRUE(c->Send("GET /where/inline HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string first = test::ParseAnswer(c->ReadUntil("!")).body;
    ASSERT_TRUE(
        c->Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"
                "GET /where/inline HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string both = c->ReadAll();
    EXPECT_NE(both.find("ok\"}"), std::string::npos) << both;
    EXPECT_NE(both.find(first), std::string::npos) << both;
  }
  EXPECT_TRUE(test::WaitUntil([&] { return server_->ConnectionCount() == 0; }));
}

// A stop reaches the connections of every I/O thread: the idle ones close,
// the busy ones finish their answers, and the server ends in time.
TEST_F(HttpServerTest, ShutdownEndsTheConnectionsOfEveryIoThread) {
  HttpServerOptions o;
  o.io_threads = 3;
  Start(o);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(idle.back()->Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(idle.back()->ReadUntil("ok\"}\n").find("200 OK"), std::string::npos);
  }
  // One blocked request per thread (the three open next get one each).
  std::vector<test::HttpAnswer> blocked(3);
  std::vector<std::thread> clients;
  for (auto& b : blocked) clients.emplace_back([&] { b = HttpRequest(port_, "GET", "/block"); });
  ASSERT_TRUE(gate_.WaitForWaiters(3));
  std::thread opener([&] {
    EXPECT_TRUE(test::WaitUntil([&] { return !RawConn(port_).ok(); }));
    // Every idle connection closed before the busy ones are let go.
    for (auto& c : idle) EXPECT_TRUE(c->WaitClosed());
    gate_.Open();
  });
  EXPECT_OK(server_->Shutdown(5s));
  opener.join();
  for (auto& t : clients) t.join();
  for (auto& b : blocked) {
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.body, "unblocked");
  }
  EXPECT_EQ(server_->ConnectionCount(), 0u);
}

// Websockets stay on the I/O thread their connection was accepted onto:
// frames sent from another thread reach the sockets of every thread, and a
// stop ends them all.
TEST_F(HttpServerTest, WebsocketsOfEveryIoThreadTakeFramesAndEndWithTheStop) {
  std::mutex mu;
  std::vector<std::weak_ptr<WebSocketSession>> live;
  std::atomic<int> ended{0};
  router_.Get("/ws/any", [&](Request&) {
    Response resp = Response::Empty(101);
    resp.on_upgrade = [&](std::shared_ptr<WebSocketSession> s) {
      s->Start(
          WsOptions{}, [](const std::string&) {}, [&ended](const WsCloseInfo&) { ++ended; });
      std::lock_guard l(mu);
      live.push_back(s);
    };
    return resp;
  });
  HttpServerOptions o;
  o.io_threads = 3;
  Start(o);
  std::vector<std::unique_ptr<test::WsClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<test::WsClient>());
    ASSERT_TRUE(clients.back()->Connect(port_, "/ws/any"));
  }
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard l(mu);
    return live.size() == 6;
  }));
  EXPECT_EQ(server_->WebSocketCount(), 6u);
  {
    std::lock_guard l(mu);
    auto frame = std::make_shared<const std::string>("to all");
    for (auto& w : live) {
      auto s = w.lock();
      ASSERT_TRUE(s);
      EXPECT_TRUE(s->Send(frame));
    }
  }
  for (auto& c : clients) EXPECT_EQ(c->Read(), "to all");
  EXPECT_OK(server_->Shutdown(2s));
  EXPECT_TRUE(test::WaitUntil([&] { return ended.load() == 6; }));
  EXPECT_EQ(server_->WebSocketCount(), 0u);
  for (auto& c : clients) EXPECT_EQ(c->Read(500ms), "");
}

// One peer address cannot take every connection: its sockets past the
// per-address cap are closed at accept, and others are still answered.
TEST_F(HttpServerTest, OnePeerCannotFillTheConnectionCap) {
  HttpServerOptions o;
  o.max_connections_per_address = 20;
  Start(o);
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 120; ++i) {
    slow.push_back(std::make_unique<RawConn>("127.0.0.1", port_, 100ms, "127.0.0.2"));
    ASSERT_TRUE(slow.back()->ok()) << i;
    slow.back()->Send("GET /api/health HTTP/1.1\r\nHost: x\r\nX-Partial: ");
  }
  int open = 0;
  for (auto& c : slow) open += c->WaitClosed() ? 0 : 1;
  EXPECT_EQ(open, 20);
  int answered = 0;
  for (int i = 0; i < 30; ++i) answered += HttpRequest(port_, "GET", "/api/health").status == 200;
  EXPECT_EQ(answered, 30);
  RawConn other("127.0.0.1", port_, 5s, "127.0.0.3");
  other.Send("GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(test::ParseAnswer(other.ReadAll()).status, 200);
}

TEST_F(HttpServerTest, PlacesAreKeptForPeersThatHoldFew) {
  HttpServerOptions o;
  o.max_connections = 40;  // the last 10 places are kept
  o.max_connections_per_address = 20;
  o.few_connections = 4;
  Start(o);
  std::vector<std::unique_ptr<RawConn>> held;
  auto hold = [&](const std::string& from, int n) {
    std::vector<RawConn*> mine;
    for (int i = 0; i < n; ++i) {
      held.push_back(std::make_unique<RawConn>("127.0.0.1", port_, 100ms, from));
      held.back()->Send("GET /api/health HTTP/1.1\r\nHost: x\r\nX-Partial: ");
      mine.push_back(held.back().get());
    }
    int open = 0;
    for (RawConn* c : mine) open += c->WaitClosed() ? 0 : 1;
    return open;
  };
  EXPECT_EQ(hold("127.0.0.2", 30), 20);  // its own cap
  EXPECT_EQ(hold("127.0.0.3", 30), 10);  // up to the kept places
  EXPECT_EQ(hold("127.0.0.4", 30), 4);   // a newcomer still gets a few
  EXPECT_EQ(hold("127.0.0.5", 30), 4);
  RawConn probe("127.0.0.1", port_, 1s, "127.0.0.6");
  probe.Send("GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(test::ParseAnswer(probe.ReadAll()).status, 200);
}

TEST_F(HttpServerTest, NewConnectionsWaitLessForTheirFirstByte) {
  HttpServerOptions o;
  o.first_byte_timeout = 200ms;
  o.read_timeout = 20s;
  Start(o);
  RawConn silent(port_, 3s);
  EXPECT_TRUE(silent.WaitClosed());
  // Once the first byte came, the head has the whole read time-out.
  RawConn slow(port_, 600ms);
  slow.Send("GET /api/health HTTP/1.1\r\n");
  EXPECT_FALSE(slow.WaitClosed());
  slow.Send("Host: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(test::ParseAnswer(slow.ReadAll()).status, 200);
}

// The aliases of one device (one client_key) share one set of places:
// however many addresses it takes, it holds no more than one address may.
TEST_F(HttpServerTest, AliasesOfOneDeviceShareItsPlaces) {
  HttpServerOptions o;
  o.max_connections_per_address = 6;
  o.client_key = [](const std::string& ip) {
    return ip.rfind("127.0.0.1", 0) == 0 && ip != "127.0.0.1" ? "one device" : "";
  };
  Start(o);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int alias = 10; alias < 18; ++alias) {
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_unique<RawConn>("127.0.0.1", port_, 100ms, "127.0.0." + std::to_string(alias)));
      held.back()->Send("GET /api/health HTTP/1.1\r\nHost: x\r\nX-Partial: ");
    }
  }
  int open = 0;
  for (auto& c : held) open += c->WaitClosed() ? 0 : 1;
  EXPECT_EQ(open, 6);
  // Another device keeps its own places.
  RawConn other("127.0.0.1", port_, 5s, "127.0.0.3");
  other.Send("GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(test::ParseAnswer(other.ReadAll()).status, 200);
}

// Requests the loopback front forwards count under the address it
// forwards: one client behind the front holds no more requests at once than
// a peer may connections; another client behind it, and the machine
// itself, are still served.
TEST_F(HttpServerTest, ForwardedRequestsCountUnderTheForwardedClient) {
  HttpServerOptions o;
  o.max_connections_per_address = 3;
  Start(o);
  auto send_hold = [&](RawConn& c, const std::string& client) {
    c.Send("POST /hold HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + client +
           "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  };
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConn>(port_));
    send_hold(*held.back(), "10.0.0.23");
  }
  ASSERT_TRUE(test::WaitUntil([&] { return holding_.load() == 3; }, 5s));
  RawConn over(port_);
  send_hold(over, "10.0.0.23");
  auto refused = test::ParseAnswer(over.ReadAll());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_EQ(HttpRequest(port_, "GET", "/api/health", {{"X-Forwarded-For", "10.0.0.24"}}).status, 200);
  EXPECT_EQ(HttpRequest(port_, "GET", "/api/health").status, 200);
  gate_.Open();
  for (auto& c : held) EXPECT_EQ(test::ParseAnswer(c->ReadAll()).status, 200);
  RawConn again(port_);
  send_hold(again, "10.0.0.23");
  EXPECT_EQ(test::ParseAnswer(again.ReadAll()).status, 200);
}

// Bodies in memory are budgeted per client: connections of one device
// (any of its addresses) hold at most body_bytes_per_client of them at
// once; past it a request is answered 503 from its head. Other clients are
// not touched, and the budget comes back when the bodies are done.
TEST_F(HttpServerTest, BodiesInMemoryAreBudgetedPerClient) {
  HttpServerOptions o;
  o.body_bytes_per_client = 64u << 10;
  o.client_key = [](const std::string& ip) { return ip == "127.0.0.2" || ip == "127.0.0.3" ? "one device" : ""; };
  Start(o);
  const std::string body(20u << 10, 'b');
  auto hold = [&](RawConn& c) {
    c.Send("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body);
  };
  std::vector<std::unique_ptr<RawConn>> held;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.2"}) {
    held.push_back(std::make_unique<RawConn>(from, "127.0.0.1", port_));
    hold(*held.back());
  }
  ASSERT_TRUE(test::WaitUntil([&] { return holding_.load() == 3; }, 5s));
  // 60 KiB held: 20 more would pass the budget. A chunked body reserves
  // the route's whole limit.
  RawConn over("127.0.0.3", "127.0.0.1", port_);
  hold(over);
  auto refused = test::ParseAnswer(over.ReadAll());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  RawConn chunked("127.0.0.2", "127.0.0.1", port_);
  chunked.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(test::ParseAnswer(chunked.ReadAll()).status, 503);
  // A body-less request of the device and another client's body pass.
  RawConn plain("127.0.0.2", "127.0.0.1", port_);
  plain.Send("GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(test::ParseAnswer(plain.ReadAll()).status, 200);
  EXPECT_EQ(HttpRequest(port_, "POST", "/echo", {}, body).body, std::to_string(body.size()));
  RawConn another("127.0.0.4", "127.0.0.1", port_);
  another.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(test::ParseAnswer(another.ReadAll()).body, std::to_string(body.size()));
  gate_.Open();
  for (auto& c : held) EXPECT_EQ(test::ParseAnswer(c->ReadAll()).body, std::to_string(body.size()));
  RawConn again("127.0.0.3", "127.0.0.1", port_);
  hold(again);
  EXPECT_EQ(test::ParseAnswer(again.ReadAll()).body, std::to_string(body.size()));
}

// All requests together hold at most body_bytes_total of bodies in memory,
// the machine's own too: past it a request of a client that holds none is
// answered 503 from its head, and the budget comes back when the bodies are
// done.
TEST_F(HttpServerTest, BodiesInMemoryAreBoundedForTheWholeMachine) {
  HttpServerOptions o;
  o.body_bytes_total = 64u << 10;
  Start(o);
  const std::string body(20u << 10, 'b');
  auto post = [&](RawConn& c, const char* path) {
    c.Send(std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body);
  };
  std::vector<std::unique_ptr<RawConn>> held;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    held.push_back(std::make_unique<RawConn>(from, "127.0.0.1", port_));
    post(*held.back(), "/hold");
  }
  ASSERT_TRUE(test::WaitUntil([&] { return holding_.load() == 3; }, 5s));
  for (const char* from : {"127.0.0.5", "127.0.0.1"}) {
    RawConn over(from, "127.0.0.1", port_);
    post(over, "/echo");
    auto refused = test::ParseAnswer(over.ReadAll());
    EXPECT_EQ(refused.status, 503) << from;
    EXPECT_EQ(refused.Header("Retry-After"), "1") << from;
  }
  RawConn plain("127.0.0.5", "127.0.0.1", port_);
  plain.Send("GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(test::ParseAnswer(plain.ReadAll()).status, 200) << "a request without a body passes";
  gate_.Open();
  for (auto& c : held) EXPECT_EQ(test::ParseAnswer(c->ReadAll()).body, std::to_string(body.size()));
  RawConn again("127.0.0.5", "127.0.0.1", port_);
  post(again, "/echo");
  EXPECT_EQ(test::ParseAnswer(again.ReadAll()).body, std::to_string(body.size()));
}

// A chunked body whose framing cannot be parsed is answered 400 (not a
// silent close), and nothing after it is read as a request.
TEST_F(HttpServerTest, UnparsableChunksAreAnswered400) {
  Start();
  for (const std::string chunk : {"ffffffffffffffffff\r\n", "zz\r\n", "3\r\nabcX\r\n"}) {
    RawConn c(port_);
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk +
           "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string raw = c.ReadAll();
    auto a = test::ParseAnswer(raw);
    EXPECT_EQ(a.status, 400) << chunk;
    EXPECT_EQ(a.Header("Connection"), "close") << chunk;
    EXPECT_EQ(raw.find("smuggled"), std::string::npos) << chunk;
  }
  EXPECT_EQ(smuggled_.load(), 0);
}

// A path no route takes, and a GET of any route, reads no body: the
// answer comes from the head (the route answers as without one), the
// connection closes, and the bytes sent are never kept.
TEST_F(HttpServerTest, UnmatchedPathsAndRoutesWithoutABodyReadNone) {
  Start();
  struct Case {
    const char* head;
    int status;
    const char* body;
  } cases[] = {
      {"POST /nowhere", 404, "404 page not found\n"},
      {"GET /api/health", 200, "{\"status\":\"ok\"}\n"},
      {"GET /peer", 200, "127.0.0.1"},
  };
  for (const Case& k : cases) {
    RawConn c(port_);
    c.Send(std::string(k.head) + " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n\r\n");
    std::string raw = c.ReadAll();
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << k.head << ": " << raw;
    auto a = test::ParseAnswer(raw);
    EXPECT_EQ(a.status, k.status) << k.head;
    EXPECT_EQ(a.body, k.body) << k.head;
    EXPECT_EQ(a.Header("Connection"), "close") << k.head;
  }
  RawConn wrong_method(port_);
  wrong_method.Send("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_EQ(test::ParseAnswer(wrong_method.ReadAll()).status, 405);
  // Without a body the connection is kept.
  RawConn kept(port_);
  kept.Send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\nGET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string both = kept.ReadUntil("{\"status\":\"ok\"}");
  EXPECT_NE(both.find("404 Not Found"), std::string::npos) << both;
  EXPECT_NE(both.find("200 OK"), std::string::npos) << both;
}

TEST(HttpServerLimits, PeersAreCountedPerAddressOrIPv6Network) {
  struct Case {
    std::string ip, group;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"::ffff:10.0.0.5", "10.0.0.5"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1c2:3ff:fe04:506", "fe80::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerGroup(c.ip), c.group) << c.ip;
}

TEST(HttpServerLimits, ConnectionCapKeepsADescriptorReserve) {
  struct Case {
    int max;
    uint64_t fds;
    int reserve;
    int cap;
  } cases[] = {
      {4096, 1024, 128, 896},      // a board's default soft limit
      {4096, 1048576, 128, 4096},  // raised: the configured cap holds
      {4096, 100, 128, 16},        // never below 16
      {0, 65536, 128, 16},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionCap(c.max, c.fds, c.reserve), c.cap) << c.fds;

  // Raising the limit is tried in a child, so this process keeps its own.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rlimit low = rl;
    low.rlim_cur = std::min<rlim_t>(rl.rlim_max, 256);
    setrlimit(RLIMIT_NOFILE, &low);
    uint64_t now = RaiseDescriptorLimit();
    getrlimit(RLIMIT_NOFILE, &rl);
    _exit(rl.rlim_cur == rl.rlim_max && (rl.rlim_max == RLIM_INFINITY || now == rl.rlim_max) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace qv
