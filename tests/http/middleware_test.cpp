// Client identification (in-process, and over a real neighbour table in a
// namespace of its own) and the admin-token check.
#include <gtest/gtest.h>

#include "http/json_helpers.hpp"
#include "http/middleware.hpp"
#include "identity/neighbour.hpp"
#include "support/neighbour_netns.hpp"
#include "support/test_tokens.hpp"

namespace qv {
namespace {

// Tests the request middleware, each of which wraps a Handler. ClientIdentify works out the
// client's IP, MAC, user agent and language and never refuses. Auth checks a bearer token.
// SameSite, AddressedTo and BodyTypes refuse requests before the handler with 403 or 415, and
// FrameDenied adds anti-framing headers to answers. The tests wrap Record or a counting lambda, so
// a zero call count proves a middleware stopped the request. A namespace fixture repeats client
// identification against a real neighbour table.
struct Seen {
  std::string ip, mac, ua, lang;
  bool admin = false;
  // calls counts handler runs; refusals must leave it at 0.
  int calls = 0;
};

Handler Record(Seen* s) {
  // The lambda captures s by pointer, so the Seen must outlive the returned handler. It answers
  // 204 so that acceptance is visible in the status.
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
    // A single call shows identification passes on even an unparseable address.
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
  // In dev mode the X-Test-MAC value is trimmed, dashes become colons and letters are uppercased,
  // and no lookup runs.
  r.headers.Add("X-Test-MAC", " aa-bb-cc-dd-ee-01 ");
  Seen dev, prod;
  ClientIdentify(true, lookup)(Record(&dev))(r);
  EXPECT_EQ(dev.mac, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(lookups, 0);
  // The copy gives the non-dev run the same headers, which it ignores in favour of one lookup.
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
    // Refusals answer JSON without calling the handler, and acceptance marks the request as admin.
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
  // exp 4102444800 lies far ahead, while the expired token's exp of 2 is long past.
  std::string claims = R"({"sub":"admin","iat":1700000000,"exp":4102444800})";
  std::string good = SignHS256(claims, "s3cret");
  std::string other = SignHS256(claims, "another");
  std::string expired = SignHS256(R"({"sub":"admin","iat":1,"exp":2})", "s3cret");
  // With a secret string, Auth checks both the HS256 signature and the expiry: the other key's
  // token, the expired one and the altered one are all refused.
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
  // An appended character breaks the signature.
  EXPECT_EQ(status(good + "x"), 401);
}

Request Post(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers,
             std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  // Content-Length is added only for a non-empty body, which lets BodyTypes tell a sent body from
  // none.
  if (!body.empty()) r.headers.Add("Content-Length", std::to_string(body.size()));
  r.body = std::move(body);
  return r;
}

TEST(SameSite, RefusesStateChangesFromAnotherSitesPage) {
  struct Case {
    std::string method, host, origin, referer;
    int status;
  } cases[] = {
      {"POST", "10.0.0.1", "http://10.0.0.1", "", 204},
      {"POST", "10.0.0.1:3000", "http://10.0.0.1:3000", "", 204},
      {"POST", "10.0.0.1", "http://10.0.0.1:3000", "", 204},  // the same host on another port of it
      {"POST", "Portal.Lan", "http://portal.lan", "", 204},
      {"POST", "[fe80::1]:3000", "http://[FE80::1]:3000", "", 204},
      {"POST", "10.0.0.1", "", "http://10.0.0.1/?from=landing", 204},
      {"POST", "10.0.0.1", "", "", 204},  // device firmware and scripts send neither
      {"GET", "10.0.0.1", "http://evil.example", "", 204},
      {"HEAD", "10.0.0.1", "http://evil.example", "", 204},
      {"POST", "10.0.0.1", "http://evil.example", "", 403},
      {"PUT", "10.0.0.1", "https://10.0.0.1.evil.example", "", 403},
      {"DELETE", "10.0.0.1", "http://10.0.0.2", "http://10.0.0.1/", 403},  // Origin decides over Referer
      {"POST", "10.0.0.1", "", "http://evil.example/10.0.0.1", 403},
      {"POST", "10.0.0.1", "", "http://10.0.0.1@evil.example/", 403},
      {"POST", "10.0.0.1", "null", "", 403},  // opaque: a sandboxed or redirected page
      {"POST", "", "http://10.0.0.1", "", 403},
      {"PATCH", "10.0.0.1", "file://", "", 403},
  };
  for (const auto& c : cases) {
    int calls = 0;
    Handler h = SameSite()([&](Request&) {
      ++calls;
      return Response::Empty(204);
    });
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.host.empty()) headers.emplace_back("Host", c.host);
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    if (!c.referer.empty()) headers.emplace_back("Referer", c.referer);
    Request req = Post(c.method, "/api/portal/pause", headers, "{}");
    Response r = h(req);
    std::string what = c.method + " " + c.host + " " + c.origin + " " + c.referer;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(calls, c.status == 204 ? 1 : 0) << what;
    if (c.status == 403) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << what;
      // A 403 answers JSON naming another site.
      EXPECT_NE(r.body.find("another site"), std::string::npos) << r.body;
    }
  }
}

// A page whose own name was pointed at the gateway (DNS rebinding) passes
// SameSite, its Host and Origin agreeing; the Host still names another
// machine than the gateway.
TEST(AddressedTo, RefusesStateChangesNotAddressedToTheGateway) {
  // The predicate takes the bare address, the address with port 3000, and an empty host.
  auto is_gateway = [](std::string_view host) { return host == "10.0.0.1" || host == "10.0.0.1:3000" || host.empty(); };
  struct Case {
    std::string method, host;
    int status;
  } cases[] = {
      {"POST", "10.0.0.1", 204},
      {"POST", "10.0.0.1:3000", 204},
      {"POST", "", 204},
      {"GET", "rebound.example", 204},
      {"HEAD", "rebound.example", 204},
      {"POST", "rebound.example", 403},
      {"DELETE", "rebound.example:3000", 403},
  };
  for (const auto& c : cases) {
    int calls = 0;
    Handler h = AddressedTo(is_gateway)([&](Request&) {
      ++calls;
      return Response::Empty(204);
    });
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.host.empty()) headers.emplace_back("Host", c.host);
    headers.emplace_back("Origin", "http://" + (c.host.empty() ? std::string("10.0.0.1") : c.host));
    Request req = Post(c.method, "/api/portal/pause", headers, "{}");
    Response r = h(req);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.host;
    EXPECT_EQ(calls, c.status == 204 ? 1 : 0) << c.method << " " << c.host;
    if (c.status == 403) {
      EXPECT_NE(r.body.find("not addressed to this machine"), std::string::npos) << r.body;
    }
  }
}

TEST(BodyTypes, RefusesBodiesOfAnotherType) {
  // The second list names paths that also accept an urlencoded form, and the third names paths
  // that accept any declared type.
  Middleware portal = BodyTypes({"application/json"}, {"/api/portal/pause"});
  Middleware admin = BodyTypes({"application/json", "multipart/form-data"});
  Middleware system = BodyTypes({"application/json", "multipart/form-data"}, {}, {"/api/admin/system/restore"});
  struct Case {
    Middleware* m;
    std::string path, type, body;
    int status;
  } cases[] = {
      {&portal, "/api/portal/chat", "application/json", R"({"message":"hi"})", 204},
      {&portal, "/api/portal/chat", "Application/JSON; charset=utf-8", R"({"message":"hi"})", 204},
      {&portal, "/api/portal/chat", "text/plain", R"({"message":"hi"})", 415},
      {&portal, "/api/portal/chat", "", R"({"message":"hi"})", 415},
      {&portal, "/api/portal/chat", "application/x-www-form-urlencoded", "message=hi", 415},
      {&portal, "/api/portal/pause", "application/x-www-form-urlencoded", "x=1", 204},  // a no-script form
      {&portal, "/api/portal/pause", "text/plain", "{}", 415},
      {&portal, "/api/portal/pause", "", "", 204},  // nothing sent, nothing to misread
      {&portal, "/api/portal/pause", "text/plain", "", 204},
      {&admin, "/api/admin/system/restore", "multipart/form-data; boundary=x", "--x--", 204},
      {&admin, "/api/admin/rates", "text/plain;charset=UTF-8", R"({"price":5})", 415},
      {&admin, "/api/admin/rates", "application/x-www-form-urlencoded", "price=5", 415},
      // The restore takes any body that is not a form as the archive.
      {&system, "/api/admin/system/restore", "application/x-www-form-urlencoded", "\x1f\x8b", 204},
      {&system, "/api/admin/system/restore", "", "\x1f\x8b", 204},
      {&system, "/api/admin/system/factory-reset", "text/plain", R"({"confirm":true})", 415},
  };
  for (const auto& c : cases) {
    int calls = 0;
    Handler h = (*c.m)([&](Request&) {
      ++calls;
      return Response::Empty(204);
    });
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.type.empty()) headers.emplace_back("Content-Type", c.type);
    Request req = Post("POST", c.path, headers, c.body);
    Response r = h(req);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.type;
    EXPECT_EQ(calls, c.status == 204 ? 1 : 0) << c.path << " " << c.type;
    // A 415 names the accepted type in its body.
    if (c.status == 415) {
      EXPECT_NE(r.body.find("application/json"), std::string::npos) << r.body;
    }
  }
  // A body left unread for its size still counts as one.
  Handler h = portal([](Request&) { return Response::Empty(204); });
  // The flagged body is judged by its declared text/plain type although the body itself is empty,
  // and it is refused.
  Request big = Post("POST", "/api/portal/chat", {{"Content-Type", "text/plain"}, {"Content-Length", "99999999"}});
  big.body_too_large = true;
  EXPECT_EQ(h(big).status, 415);
}

// The refusal names what the route takes: an upload sent as raw bytes is
// told to come as a file-upload form, a no-script form route names forms.
TEST(BodyTypes, TheRefusalNamesWhatTheRouteTakes) {
  Middleware portal = BodyTypes({"application/json"}, {"/api/portal/pause"});
  Middleware admin = BodyTypes({"application/json", "multipart/form-data"});
  struct Case {
    Middleware* m;
    std::string path, type, sentence;
  } cases[] = {
      {&admin, "/api/admin/theme/upload/background", "application/octet-stream",
       "The body must be sent as application/json or, for a file upload, as multipart/form-data "
       "(it came as application/octet-stream)."},
      {&admin, "/api/admin/rates", "text/plain;charset=UTF-8",
       "The body must be sent as application/json or, for a file upload, as multipart/form-data "
       "(it came as text/plain)."},
      {&portal, "/api/portal/chat", "text/plain", "The body must be sent as application/json (it came as text/plain)."},
      {&portal, "/api/portal/chat", "", "The body must be sent as application/json (it came as no declared type)."},
      {&portal, "/api/portal/pause", "text/plain",
       "The body must be sent as application/json or application/x-www-form-urlencoded (it came as text/plain)."},
  };
  for (const auto& c : cases) {
    Handler h = (*c.m)([](Request&) { return Response::Empty(204); });
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.type.empty()) headers.emplace_back("Content-Type", c.type);
    Request req = Post("POST", c.path, headers, "{}");
    Response r = h(req);
    EXPECT_EQ(r.status, 415) << c.path << " " << c.type;
    // Exceptions are off when parsing, so a non-JSON body yields an empty error text and the case
    // fails.
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), c.sentence) << c.path << " " << c.type;
  }
  // When multipart is the only allowed type, the sentence takes a different shape.
  EXPECT_EQ(BodyTypeRefusal({"multipart/form-data"}, "text/plain"),
            "The body must be sent as multipart/form-data, as a file upload (it came as text/plain).");
}

TEST(FrameDenied, AddsTheHeadersAnAnswerDoesNotSetItself) {
  Handler plain = FrameDenied()([](Request&) { return Response::Text(200, "admin"); });
  Handler own = FrameDenied()([](Request&) {
    Response r = Response::Text(200, "admin");
    r.headers.Set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    return r;
  });
  Request req;
  req.method = "GET";
  Response a = plain(req);
  // With no headers of its own, the answer gets a frame-ancestors 'none' policy, X-Frame-Options
  // DENY and nosniff.
  EXPECT_EQ(a.headers.Get("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(a.headers.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(a.headers.Get("X-Content-Type-Options"), "nosniff");
  Response b = own(req);
  // The answer's own policy is kept unchanged, while X-Frame-Options is still added.
  EXPECT_EQ(b.headers.Get("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'");
  EXPECT_EQ(b.headers.Get("X-Frame-Options"), "DENY");
}

// Client identification over a real neighbour table: the device's own
// address, the loopback proxy's X-Forwarded-For, an address nobody holds.
QV_SUITE_TIME_LIMIT(ClientIdentifyNetns, 20);
class ClientIdentifyNetns : public test::NeighbourNetns {};

TEST_F(ClientIdentifyNetns, FindsTheDeviceInTheNeighbourTable) {
  InNamespace([] {
    NeighbourCache cache;
    std::string mac, ip;
    // Lookups go to the real table through NeighbourCache::MACOf.
    Handler h = ClientIdentify(false, [&](std::string_view a) { return cache.MACOf(a); })([&](Request& r) {
      mac = GetClientMAC(r);
      ip = GetClientIP(r);
      return Response::Empty(204);
    });
    Request direct;
    direct.remote_addr = "10.77.0.23:51000";
    h(direct);
    EXPECT_EQ(ip, "10.77.0.23");
    EXPECT_EQ(mac, "AA:BB:CC:DD:EE:23");
    Request proxied;
    proxied.remote_addr = "127.0.0.1:40000";
    proxied.headers.Add("X-Forwarded-For", "10.77.0.230");
    h(proxied);
    EXPECT_EQ(mac, "AA:BB:CC:DD:EE:30");
    Request unknown;
    unknown.remote_addr = "10.77.0.5:1";
    h(unknown);
    // An address with no neighbour entry gives an empty MAC, yet the handler still runs.
    EXPECT_EQ(mac, "");
  });
}

}  // namespace
}  // namespace qv
