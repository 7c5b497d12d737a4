// Client identification and the admin-token check (see middleware.hpp).
#include "http/middleware.hpp"

#include "core/text.hpp"
#include "identity/identity.hpp"
#include "identity/neighbour.hpp"

namespace qv {

namespace {

// What the proxy may leave around an entry of X-Forwarded-For.
constexpr std::string_view kHeaderSpace = " \t\r\n";

Response Refuse(std::string_view body) {
  Response r;
  r.status = 401;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::string(body);
  return r;
}

}  // namespace

bool IsLoopbackPeer(std::string_view host) { return host == "127.0.0.1" || host == "::1"; }

std::string ClientAddress(const Request& req) {
  std::string ip = req.RemoteHost();
  if (IsLoopbackPeer(ip)) {
    std::string xff = req.Header("X-Forwarded-For");
    if (!xff.empty()) {
      // The local proxy appends the peer it saw; earlier entries are
      // whatever the client chose to send.
      size_t comma = xff.rfind(',');
      ip = std::string(Trim(
          comma == std::string::npos ? std::string_view(xff) : std::string_view(xff).substr(comma + 1), kHeaderSpace));
    }
  }
  return ip;
}

Middleware ClientIdentify(bool dev_mode, MacLookup lookup) {
  if (!lookup) lookup = [](std::string_view ip) { return MACFromIP(ip); };
  return [dev_mode, lookup](Handler next) -> Handler {
    return [dev_mode, lookup, next = std::move(next)](Request& req) {
      std::string ip = ClientAddress(req);
      std::string mac;
      if (dev_mode) {
        std::string test = req.Header("X-Test-MAC");
        if (!test.empty()) mac = NormalizeMAC(test);
      }
      if (mac.empty()) mac = lookup(ip);
      req.client_ip = std::move(ip);
      req.client_mac = std::move(mac);
      req.user_agent = req.Header("User-Agent");
      req.accept_lang = req.Header("Accept-Language");
      return next(req);
    };
  };
}

Middleware Auth(TokenCheck check) {
  return [check](Handler next) -> Handler {
    return [check, next = std::move(next)](Request& req) -> Response {
      std::string h = req.Header("Authorization");
      if (h.empty()) return Refuse(R"({"error":"missing authorization header"})");
      size_t blank = h.find(' ');
      if (blank == std::string::npos || blank != 6 || !StartsWithFold(h, "bearer"))
        return Refuse(R"({"error":"invalid authorization format"})");
      std::string_view token = std::string_view(h).substr(blank + 1);
      if (!check(token)) return Refuse(R"({"error":"invalid or expired token"})");
      req.admin = true;
      return next(req);
    };
  };
}

Middleware Auth(std::string secret) {
  return Auth(
      TokenCheck([secret = std::move(secret)](std::string_view token) { return VerifyToken(token, secret).ok(); }));
}

}  // namespace qv
