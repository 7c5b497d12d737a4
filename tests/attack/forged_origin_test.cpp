// Forged posts: a page of another web site, open on a customer's phone,
// posts to the portal (a plain form, JSON sent as text/plain so the browser
// does not ask first, or a page whose own name was pointed at the gateway).
// The built program in the test bed refuses them and changes nothing, while
// the portal's own forms keep working, and the preflights of those routes
// grant other sites nothing. A console on another origin that carries the
// admin token follows the CORS rule and is served. Needs root; skipped
// without.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/loopback_client.hpp"
#include "support/netns.hpp"
#include "support/program.hpp"
#include "support/program_test.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

using nlohmann::json;

QV_SUITE_TIME_LIMIT(ForgedOriginNetns, 60);

class ForgedOriginNetns : public test::ProgramTest {
 protected:
  // One request from the client's namespace to the gateway's port 3000.
  test::HttpAnswer FromClient(const test::Testbed& bed, const std::string& method, const std::string& target,
                              const test::Headers& headers = {}, const std::string& body = "") {
    test::HttpAnswer a;
    Status s = test::RunInNetns(bed.client(1), [&] {
      a = test::HttpRequestTo(test::Testbed::kGatewayIP, 3000, method, target, headers, body);
    });
    EXPECT_TRUE(s.ok()) << s.message();
    return a;
  }
  bool Paused(const test::Testbed& bed) {
    auto s = FromClient(bed, "GET", "/api/portal/session");
    auto j = json::parse(s.body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.value("active", false)) << s.body;
    return j.is_object() && j["session"].is_object() && j["session"].value("isPaused", false);
  }
};

TEST_F(ForgedOriginNetns, ForeignPagesChangeNothingThePortalsOwnFormsWork) {
  test::Testbed bed("qvfo", 1, /*standins=*/false);
  ASSERT_TRUE(bed.ok()) << bed.status().message();
  test::TempDir dir;
  const json config = test::RouterConfig({
      {"machine", {{"name", "forged"}}},
      {"network", {{"antiHotspot", false}}},
      {"admin", {{"username", "admin"}, {"password", "forged-admin-pass"}}},
      {"cloud", {{"cloudUrl", "http://198.18.0.2:9"}}},
  });
  test::Program run(dir, test::GatewayOptions(bed, dir, config));
  ASSERT_TRUE(run.started());
  // A test bed's program starts slowly on a loaded machine.
  ASSERT_TRUE(run.WaitHealthy(std::chrono::seconds(30))) << run.Logs();

  auto login = run.Http("POST", "/api/admin/login", {{"Content-Type", "application/json"}},
                        R"({"username":"admin","password":"forged-admin-pass"})");
  ASSERT_EQ(login.status, 200) << login.body << run.Logs();
  const std::string bearer = "Bearer " + json::parse(login.body)["token"].get<std::string>();
  const test::Headers admin = {{"Authorization", bearer}, {"Content-Type", "application/json"}};
  auto batch = run.Http("POST", "/api/admin/vouchers/generate", admin, R"({"count":1,"durationMins":60})");
  ASSERT_EQ(batch.status, 201) << batch.body;
  const std::string code = json::parse(batch.body)["vouchers"][0]["code"];

  // The customer pays with a voucher from the portal's own page.
  auto redeem = FromClient(bed, "POST", "/api/portal/voucher",
                           {{"Content-Type", "application/json"}, {"Origin", "http://10.0.0.1:3000"}},
                           json{{"code", code}}.dump());
  ASSERT_EQ(redeem.status, 200) << redeem.body << run.Logs();
  ASSERT_FALSE(Paused(bed));

  const std::string form = "application/x-www-form-urlencoded";
  struct Attempt {
    std::string what;
    test::Headers headers;
    std::string body;
    int status;
  } attempts[] = {
      {"a form on another site", {{"Content-Type", form}, {"Origin", "http://evil.example"}}, "", 403},
      {"a form whose browser sends only Referer",
       {{"Content-Type", form}, {"Referer", "http://evil.example/pause.html"}},
       "x=1",
       403},
      {"a sandboxed page", {{"Content-Type", form}, {"Origin", "null"}}, "x=1", 403},
      {"JSON declared as text/plain", {{"Content-Type", "text/plain"}}, "{}", 415},
  };
  for (const auto& a : attempts) {
    auto r = FromClient(bed, "POST", "/api/portal/pause", a.headers, a.body);
    EXPECT_EQ(r.status, a.status) << a.what << ": " << r.body;
    EXPECT_NE(json::parse(r.body, nullptr, false).value("error", ""), "") << a.what << ": " << r.body;
    EXPECT_FALSE(Paused(bed)) << a.what;
  }
  // A page whose own name was pointed at the gateway (DNS rebinding) names
  // itself in Host and Origin alike: the post is not addressed to the
  // gateway and is refused.
  test::HttpAnswer rebound;
  ASSERT_TRUE(test::RunInNetns(bed.client(1), [&] {
                test::RawConn c(test::Testbed::kGatewayIP, 3000, std::chrono::seconds(5));
                c.Send(
                    "POST /api/portal/pause HTTP/1.1\r\nHost: rebound.example:3000\r\nOrigin: "
                    "http://rebound.example:3000\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                    "Connection: close\r\n\r\n{}");
                rebound = test::ParseAnswer(c.ReadAll());
              }).ok());
  EXPECT_EQ(rebound.status, 403) << rebound.body;
  EXPECT_FALSE(Paused(bed)) << "rebound";

  // A console on another origin with the admin token (its preflight
  // allows it) is served: the token is what a foreign page cannot send.
  auto preflight = run.Http("OPTIONS", "/api/admin/vouchers/generate",
                            {{"Origin", "https://console.example"},
                             {"Access-Control-Request-Method", "POST"},
                             {"Access-Control-Request-Headers", "authorization, content-type"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "*");
  auto foreign =
      run.Http("POST", "/api/admin/vouchers/generate",
               {{"Authorization", bearer}, {"Origin", "https://console.example"}, {"Content-Type", "application/json"}},
               R"({"count":5,"durationMins":60})");
  EXPECT_EQ(foreign.status, 201) << foreign.body;
  EXPECT_EQ(foreign.Header("Access-Control-Allow-Origin"), "*");
  // Without the token the same request is refused before anything runs,
  // and a body of a type the API does not take is still refused.
  auto tokenless = run.Http("POST", "/api/admin/vouchers/generate",
                            {{"Origin", "https://console.example"}, {"Content-Type", "application/json"}},
                            R"({"count":5,"durationMins":60})");
  EXPECT_EQ(tokenless.status, 401) << tokenless.body;
  auto plain = run.Http("POST", "/api/admin/vouchers/generate",
                        {{"Authorization", bearer}, {"Content-Type", "text/plain;charset=UTF-8"}},
                        R"({"count":5,"durationMins":60})");
  EXPECT_EQ(plain.status, 415) << plain.body;
  auto list = run.Http("GET", "/api/admin/vouchers", admin);
  EXPECT_EQ(json::parse(list.body)["total"], 6) << list.body;
  // The open sign-in, the wizard and the portal keep the cross-site check,
  // and their preflights say so: nothing is granted to the other site's
  // page, while the page of the machine's own host is granted.
  auto foreign_login =
      run.Http("POST", "/api/admin/login", {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}},
               R"({"username":"admin","password":"forged-admin-pass"})");
  EXPECT_EQ(foreign_login.status, 403) << foreign_login.body;
  struct Preflight {
    const char* path;
    const char* origin;
    const char* granted;  // Access-Control-Allow-Origin
  } preflights[] = {
      {"/api/admin/login", "http://evil.example", ""},
      {"/setup", "http://evil.example", ""},
      {"/api/portal/voucher", "null", ""},
      {"/api/admin/login", "http://127.0.0.1:5173", "*"},
  };
  for (const Preflight& p : preflights) {
    auto r = run.Http("OPTIONS", p.path,
                      {{"Origin", p.origin},
                       {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "content-type"}});
    EXPECT_EQ(r.status, 204) << p.path << " " << p.origin;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), p.granted) << p.path << " " << p.origin;
  }

  // The portal's no-script form, from the portal itself, still pauses.
  auto own =
      FromClient(bed, "POST", "/api/portal/pause", {{"Content-Type", form}, {"Origin", "http://10.0.0.1:3000"}}, "x=1");
  EXPECT_EQ(own.status, 303) << own.body;
  EXPECT_TRUE(Paused(bed));
}

}  // namespace
}  // namespace qv
