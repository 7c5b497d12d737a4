// Client identification and the admin-token check, in-process.
#include <gtest/gtest.h>

#include "http/middleware.hpp"
#include "support/test_tokens.hpp"

namespace qv {
namespace {

struct Seen {
  std::string ip, mac, ua, lang;
  bool admin = false;
  int calls = 0;
};

Handler Record(Seen* s) {
  return [s](Request& r) {
    s->ip = GetClientIP(r);
    s->mac = GetClientMAC(r);
    s->ua = GetClientUserAgent(r);
    s->lang = GetClientAcceptLang(r);
    s->admin = r.admin;
    ++s->calls;
    return Response::Empty(204);
  };
}

TEST(ClientIdentify, PeerAddressAndForwardedFor) {
  std::vector<std::string> looked_up;
  MacLookup lookup = [&](std::string_view ip) {
    looked_up.emplace_back(ip);
    return ip == "10.0.0.23" ? std::string("AA:BB:CC:DD:EE:23") : std::string();
  };
  struct Case {
    std::string remote, xff, want_ip;
  } cases[] = {
      {"10.0.0.23:5123", "", "10.0.0.23"},
      {"10.0.0.23:5123", "10.0.0.99", "10.0.0.23"},  // only the local proxy is believed
      {"127.0.0.1:40000", "10.0.0.23", "10.0.0.23"},
      {"127.0.0.1:40000", " 1.2.3.4 , 10.0.0.23 ", "10.0.0.23"},  // the proxy's own entry is the last
      {"[::1]:40000", "10.0.0.7", "10.0.0.7"},
      {"[fe80::1]:40000", "10.0.0.7", "fe80::1"},
      {"127.0.0.1:40000", "", "127.0.0.1"},
      {"garbage", "", ""},
  };
  for (const auto& c : cases) {
    Seen seen;
    Handler h = ClientIdentify(false, lookup)(Record(&seen));
    Request r;
    r.remote_addr = c.remote;
    if (!c.xff.empty()) r.headers.Add("X-Forwarded-For", c.xff);
    r.headers.Add("User-Agent", "Mozilla");
    h(r);
    EXPECT_EQ(seen.ip, c.want_ip) << c.remote << " " << c.xff;
    EXPECT_EQ(seen.mac, c.want_ip == "10.0.0.23" ? "AA:BB:CC:DD:EE:23" : "") << c.remote;
    EXPECT_EQ(seen.ua, "Mozilla");
    EXPECT_EQ(seen.lang, "");
    EXPECT_EQ(seen.calls, 1);  // never refuses
  }
}

TEST(ClientIdentify, TestMacHeaderOnlyInDevMode) {
  int lookups = 0;
  MacLookup lookup = [&](std::string_view) {
    ++lookups;
    return std::string("11:22:33:44:55:66");
  };
  Request r;
  r.remote_addr = "10.0.0.5:1000";
  r.headers.Add("X-Test-MAC", " aa-bb-cc-dd-ee-01 ");
  Seen dev, prod;
  ClientIdentify(true, lookup)(Record(&dev))(r);
  EXPECT_EQ(dev.mac, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(lookups, 0);
  Request r2 = r;
  ClientIdentify(false, lookup)(Record(&prod))(r2);
  EXPECT_EQ(prod.mac, "11:22:33:44:55:66");
  EXPECT_EQ(lookups, 1);
}

TEST(Auth, RefusalsAndAcceptance) {
  TokenCheck check = [](std::string_view t) { return t == "good"; };
  struct Case {
    std::string header;
    int status;
    std::string body;
  } cases[] = {
      {"", 401, R"({"error":"missing authorization header"})"},
      {"Bearer", 401, R"({"error":"invalid authorization format"})"},
      {"Basic dXNlcjpwYXNz", 401, R"({"error":"invalid authorization format"})"},
      {"Bearerx good", 401, R"({"error":"invalid authorization format"})"},
      {"bearer bad", 401, R"({"error":"invalid or expired token"})"},
      {"Bearer good extra", 401, R"({"error":"invalid or expired token"})"},
      {"Bearer good", 204, ""},
      {"bEaReR good", 204, ""},
      {"BEARER good", 204, ""},
  };
  for (const auto& c : cases) {
    Seen seen;
    Handler h = Auth(check)(Record(&seen));
    Request r;
    if (!c.header.empty()) r.headers.Add("Authorization", c.header);
    Response resp = h(r);
    EXPECT_EQ(resp.status, c.status) << c.header;
    EXPECT_EQ(resp.body, c.body) << c.header;
    if (c.status == 401) {
      EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(seen.calls, 0);
    } else {
      EXPECT_TRUE(seen.admin);
    }
  }
}

// HS256 tokens signed by the tests, independent of the program's signer.
using test::SignHS256;

TEST(Auth, VerifiesTokensWithTheSecret) {
  std::string claims = R"({"sub":"admin","iat":1700000000,"exp":4102444800})";
  std::string good = SignHS256(claims, "s3cret");
  std::string other = SignHS256(claims, "another");
  std::string expired = SignHS256(R"({"sub":"admin","iat":1,"exp":2})", "s3cret");
  Middleware auth = Auth(std::string("s3cret"));
  auto status = [&](const std::string& token) {
    Seen seen;
    Request r;
    r.headers.Add("Authorization", "Bearer " + token);
    return auth(Record(&seen))(r).status;
  };
  EXPECT_EQ(status(good), 204);
  EXPECT_EQ(status(other), 401);
  EXPECT_EQ(status(expired), 401);
  EXPECT_EQ(status(good + "x"), 401);
}

}  // namespace
}  // namespace qv
