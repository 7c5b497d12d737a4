// The outbound HTTP client against our own server on loopback.
#include <gtest/gtest.h>

#include <condition_variable>

#include "http/http_client.hpp"
#include "http/http_server.hpp"
#include "http/json_helpers.hpp"
#include "http/router.hpp"
#include "support/status_matchers.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Each test runs against a real server on loopback with these routes and reaches it through base_.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Post("/api/device/heartbeat", [](Request& r) {
      json in = ParseJSONText(r.body).value_or(json());
      // The handler echoes machine_uuid and the Content-Type it received, so the test can check
      // the body and the header the client sent.
      return WriteJSON(200, {{"ok", true}, {"echo", in.value("machine_uuid", "")}, {"type", r.Header("Content-Type")}});
    });
    router_.Get("/big", [](Request&) { return Response::Text(200, std::string(64 * 1024, 'x')); });
    router_.Get("/slow", [this](Request&) {
      std::unique_lock l(mu_);
      // /slow waits up to 5s unless release_ is set; TearDown sets it so that shutdown is not held
      // up.
      cv_.wait_for(l, 5s, [&] { return release_; });
      return Response::Text(200, "late");
    });
    // Used to check that a redirect to a file: URL is refused.
    router_.Get("/to-file", [](Request&) { return Response::Redirect(302, "file:///etc/passwd"); });
    // Used to check that the reply-size limit also applies after a redirect.
    router_.Get("/to-big", [](Request&) { return Response::Redirect(302, "/big"); });
    router_.Get("/missing", [](Request&) { return Response::PlainError(404, "404 page not found"); });
    HttpServerOptions o;
    o.address = "127.0.0.1";
    // Port 0 lets the system choose a free port; Port() reads it back after Start.
    o.port = 0;
    server_ = std::make_unique<HttpServer>(o, router_.AsHandler());
    ASSERT_OK(server_->Start());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  void TearDown() override {
    {
      // release_ is set under mu_ so that a waiter checking the predicate cannot miss it.
      std::lock_guard l(mu_);
      release_ = true;
    }
    // Released before Shutdown, because a /slow handler still waiting would delay it.
    cv_.notify_all();
    (void)server_->Shutdown(2s);
  }

  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::string base_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool release_ = false;
};

TEST_F(HttpClientTest, PostsJsonAndReadsTheReply) {
  auto r = HttpPostJSON(base_ + "/api/device/heartbeat", R"({"machine_uuid":"m-1"})", 2s);
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
  // Header lookup ignores letter case.
  EXPECT_EQ(r->Header("content-type"), "application/json");
  json j = ParseJSONText(r->body).value();
  EXPECT_EQ(j["echo"], "m-1");
  // The echoed type shows that HttpPostJSON sent application/json itself.
  EXPECT_EQ(j["type"], "application/json");
  // Non-2xx answers are answers, not errors.
  HttpCall get;
  get.url = base_ + "/missing";
  // An HttpCall with only a url set is a GET.
  auto m = HttpDo(get);
  ASSERT_OK(m);
  EXPECT_EQ(m->status, 404);
}

TEST_F(HttpClientTest, LimitsAndRefusals) {
  HttpCall big;
  big.url = base_ + "/big";
  // The 64 KiB reply is over this limit, so the call fails and the error message names the limit.
  big.max_reply = 1024;
  auto r = HttpDo(big);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("reply larger than 1024 bytes"), std::string::npos) << r.status().message();
  big.url = base_ + "/to-big";  // also after a redirect
  EXPECT_FALSE(HttpDo(big).ok());
  // 1 MiB holds the 64 KiB reply, so the same call now succeeds.
  big.max_reply = 1 << 20;
  ASSERT_OK(HttpDo(big));
  EXPECT_EQ(HttpDo(big)->body.size(), 64u * 1024);

  HttpCall slow;
  slow.url = base_ + "/slow";
  // The handler waits far longer than 200ms, so the call times out.
  slow.timeout = 200ms;
  auto s = HttpDo(slow);
  ASSERT_FALSE(s.ok());
  // Error messages begin with the method and the URL.
  EXPECT_EQ(s.status().message().rfind("GET " + slow.url + ": ", 0), 0u) << s.status().message();

  // Non-HTTP schemes and a URL without any scheme are all refused.
  for (std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/", "127.0.0.1/x"}) {
    HttpCall c;
    c.url = url;
    EXPECT_FALSE(HttpDo(c).ok()) << url;
  }
  HttpCall redirect;
  redirect.url = base_ + "/to-file";
  auto red = HttpDo(redirect);
  EXPECT_FALSE(red.ok());

  // https to a plain-text port: the handshake fails, it is never downgraded.
  HttpCall tls;
  // Same port as the plain server: the TLS handshake fails there.
  tls.url = "https://127.0.0.1:" + std::to_string(server_->Port()) + "/big";
  tls.timeout = 2s;
  EXPECT_FALSE(HttpDo(tls).ok());
}

}  // namespace
}  // namespace qv
