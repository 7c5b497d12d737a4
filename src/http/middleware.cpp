// Client identification and the admin-token check (see middleware.hpp).
#include "http/middleware.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "http/http_server.hpp"
#include "http/json_helpers.hpp"
#include "identity/identity.hpp"
#include "identity/neighbour.hpp"

namespace qv {

namespace {

// What the proxy may leave around an entry of X-Forwarded-For.
constexpr std::string_view kHeaderSpace = " \t\r\n";

// Unlike WriteError, this writes the fixed body with no trailing newline.
Response Refuse(std::string_view body) {
  Response r;
  r.status = 401;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::string(body);
  return r;
}

}  // namespace

// The comparison is on the exact text, so other spellings of a loopback address do not match.
bool IsLoopbackPeer(std::string_view host) { return host == "127.0.0.1" || host == "::1"; }

std::string ClientAddress(const Request& req) {
  std::string ip = req.RemoteHost();
  if (IsLoopbackPeer(ip)) {
    std::string_view xff = req.HeaderView("X-Forwarded-For");
    if (!xff.empty()) {
      // The local proxy appends the peer it saw; earlier entries are
      // whatever the client chose to send.
      size_t comma = xff.rfind(',');
      ip = std::string(Trim(comma == std::string_view::npos ? xff : xff.substr(comma + 1), kHeaderSpace));
    }
  }
  return ip;
}

std::string DeviceKey(std::string_view mac) { return "mac " + NormalizeMAC(mac); }

std::string PeerGroup(std::string_view ip) {
  // A link-local address's zone (fe80::1%br-lan) is not part of the device.
  const std::string text(ip.substr(0, ip.find('%')));
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
  std::array<unsigned char, 16> v6{};
  // Text that is neither IPv4 nor IPv6 is returned whole, with its zone kept.
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return std::string(ip);
  std::array<char, INET6_ADDRSTRLEN> out{};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv6 address whose first twelve bytes match kMapped is answered with its last four bytes as
  // dotted IPv4 text.
  if (std::equal(std::begin(kMapped), std::end(kMapped), v6.begin())) {
    return inet_ntop(AF_INET, v6.data() + 12, out.data(), static_cast<socklen_t>(out.size())) ? std::string(out.data())
                                                                                              : std::string(ip);
  }
  // The low eight bytes are zeroed and the rest is written in inet_ntop's form. For example,
  // 2001:db8:1:2:aa:bb:cc:dd gives "2001:db8:1:2::/64".
  std::fill(v6.begin() + 8, v6.end(), 0);
  if (!inet_ntop(AF_INET6, v6.data(), out.data(), static_cast<socklen_t>(out.size()))) return std::string(ip);
  return std::string(out.data()) + "/64";
}

// A loopback address is kept as is. Otherwise a MAC known to the neighbour table gives the device
// key, and without one the address falls back to its PeerGroup.
std::string ClientKey(std::string_view address) {
  if (IsLoopbackPeer(address)) return std::string(address);
  std::string mac = NeighbourCache::Shared().MACOf(address);
  return mac.empty() ? PeerGroup(address) : DeviceKey(mac);
}

std::string ClientKey(const Request& req) { return ClientKey(ClientAddress(req)); }

Middleware ClientIdentify(bool dev_mode, MacLookup lookup) {
  // With no lookup given, the MAC comes from the shared NeighbourCache.
  if (!lookup) lookup = [](std::string_view ip) { return NeighbourCache::Shared().MACOf(ip); };
  return [dev_mode, lookup](Handler next) -> Handler {
    return [dev_mode, lookup, next = std::move(next)](Request& req) {
      std::string ip = ClientAddress(req);
      std::string mac;
      // X-Test-MAC is read only in dev mode. If it normalizes to "", the neighbour lookup of the
      // client address is used as well.
      if (dev_mode) {
        std::string test = req.Header("X-Test-MAC");
        if (!test.empty()) mac = NormalizeMAC(test);
      }
      if (mac.empty()) mac = lookup(ip);
      // All four request fields are filled before the wrapped handler runs, so the handler can
      // read them.
      req.client_ip = std::move(ip);
      req.client_mac = std::move(mac);
      req.user_agent.assign(req.HeaderView("User-Agent"));
      req.accept_lang.assign(req.HeaderView("Accept-Language"));
      return next(req);
    };
  };
}

Middleware Auth(TokenCheck check) {
  return [check](Handler next) -> Handler {
    return [check, next = std::move(next)](Request& req) -> Response {
      // A header with no space, or whose first space is not at index 6 after a case-insensitive
      // "bearer", is a format error. "Token abc" fails, and so does "Bearerx abc". Everything
      // after that first space goes to check() as it stands, and admin is set only after check()
      // accepts it.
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

// A bracketed IPv6 host keeps its brackets, and one with no closing bracket gives "". Otherwise
// the text runs up to the first colon, so "Gw.LAN:8080" gives "gw.lan".
std::string HostOfHeader(std::string_view host) {
  host = Trim(host, kHeaderSpace);
  if (!host.empty() && host.front() == '[') {  // [v6]:port
    size_t close = host.find(']');
    if (close == std::string_view::npos) return "";
    return ToLower(host.substr(0, close + 1));
  }
  size_t colon = host.find(':');
  return ToLower(host.substr(0, colon));
}

std::string HostOfURL(std::string_view url) {
  url = Trim(url, kHeaderSpace);
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "";
  std::string_view rest = url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return HostOfHeader(authority);
}

namespace {

// Any method other than GET, HEAD and OPTIONS counts as changing state, unknown methods included.
bool ChangesState(const Request& req) { return req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS"; }

}  // namespace

bool FromOtherSite(std::string_view origin, std::string_view host_header) {
  const std::string host = HostOfHeader(host_header);
  // An empty Host host counts as another site, and so does an origin with no host.
  return host.empty() || HostOfURL(origin) != host;
}

Middleware SameSite() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req) -> Response {
      if (!ChangesState(req)) return next(req);
      std::string from = req.Header("Origin");
      // Referer is used only when Origin is empty or absent.
      if (from.empty()) from = req.Header("Referer");
      if (from.empty()) return next(req);
      if (FromOtherSite(from, req.HeaderView("Host"))) {
        return WriteError(403,
                          "This request came from a page of another site and was refused. "
                          "Open the page from this machine and try again.");
      }
      return next(req);
    };
  };
}

Middleware AddressedTo(std::function<bool(std::string_view host)> is_gateway) {
  return [is_gateway](Handler next) -> Handler {
    return [is_gateway, next = std::move(next)](Request& req) -> Response {
      // is_gateway receives the raw Host header, port included.
      if (ChangesState(req) && !is_gateway(req.Header("Host"))) {
        return WriteError(403,
                          "This request was not addressed to this machine and was refused. "
                          "Open the portal at the machine's own address and try again.");
      }
      return next(req);
    };
  };
}

Middleware BodyTypes(std::vector<std::string> types, std::set<std::string, std::less<>> form_paths,
                     std::set<std::string, std::less<>> any_paths) {
  // The listed types are lowercased once here, matching the lowercased media type taken from each
  // request.
  for (auto& t : types) t = ToLower(t);
  return [types = std::move(types), form_paths = std::move(form_paths),
          any_paths = std::move(any_paths)](Handler next) -> Handler {
    return [types, form_paths, any_paths, next = std::move(next)](Request& req) -> Response {
      if (any_paths.contains(req.path)) return next(req);
      const std::string_view length = req.HeaderView("Content-Length");
      // A body is assumed when one arrived, when it was too large, when Content-Length is present
      // and not "0", or when any Transfer-Encoding is present.
      const bool has_body = !req.body.empty() || req.body_too_large || (!length.empty() && length != "0") ||
                            !req.HeaderView("Transfer-Encoding").empty();
      if (!has_body) return next(req);
      const std::string_view declared = req.HeaderView("Content-Type");
      // The parameters, spaces and case are dropped, so "Application/JSON; charset=utf-8" matches
      // "application/json". A missing header leaves "", which the refusal reports as no declared
      // type.
      std::string media = ToLower(Trim(declared.substr(0, declared.find(';')), kHeaderSpace));
      bool ok = std::find(types.begin(), types.end(), media) != types.end();
      if (!ok && media == "application/x-www-form-urlencoded") ok = form_paths.contains(req.path);
      if (!ok) {
        if (!form_paths.contains(req.path)) return WriteError(415, BodyTypeRefusal(types, media));
        // On a form path the refusal also names the form type, because that path takes it.
        std::vector<std::string> takes = types;
        takes.emplace_back("application/x-www-form-urlencoded");
        return WriteError(415, BodyTypeRefusal(takes, media));
      }
      return next(req);
    };
  };
}

Middleware FrameDenied() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req) -> Response {
      // The handler runs first, so any of these headers it set itself are left as they are.
      Response r = next(req);
      if (!r.headers.Has("Content-Security-Policy")) r.headers.Set("Content-Security-Policy", "frame-ancestors 'none'");
      if (!r.headers.Has("X-Frame-Options")) r.headers.Set("X-Frame-Options", "DENY");
      if (!r.headers.Has("X-Content-Type-Options")) r.headers.Set("X-Content-Type-Options", "nosniff");
      return r;
    };
  };
}

Middleware Auth(std::string secret) {
  // The secret is moved into the check, and a token passes only when VerifyToken returns ok.
  return Auth(
      TokenCheck([secret = std::move(secret)](std::string_view token) { return VerifyToken(token, secret).ok(); }));
}

}  // namespace qv
