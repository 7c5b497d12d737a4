// The two request wrappers of the route table: client identification in
// front of the captive-portal routes and the portal socket, and the
// admin-token check in front of the administration routes.
//
// ClientIdentify fills Request::client_ip, client_mac, user_agent and
// accept_lang and never refuses:
//   client IP  = host of the peer address; from a loopback peer (127.0.0.1 or
//                ::1, i.e. the local proxy) the LAST entry of a non-empty
//                X-Forwarded-For (the one the proxy itself appended), trimmed.
//   client MAC = in dev mode a non-empty X-Test-MAC header after NormalizeMAC;
//                otherwise the neighbour table's entry for the IP ("" when
//                unknown). No process is started on this path.
//
// Auth refuses with 401, Content-Type application/json and exactly one of
//   {"error":"missing authorization header"}
//   {"error":"invalid authorization format"}
//   {"error":"invalid or expired token"}
// (no trailing newline), else sets Request::admin and calls the handler.
//
// SameSite refuses a state-changing request (any method but GET, HEAD and
// OPTIONS) whose Origin, or without one whose Referer, names another host
// than the request's Host: 403 {"error":"..."} with a sentence. A request
// naming neither passes (device firmware and scripts send none); an opaque
// Origin ("null") is another site.
//
// AddressedTo refuses a state-changing request (any method but GET, HEAD
// and OPTIONS) whose Host does not name this gateway (is_gateway false):
// 403 {"error":"..."} with a sentence. A page whose own name was pointed at
// the gateway (DNS rebinding) sends that name in both Host and Origin, which
// SameSite takes for the gateway's own page; this check does not.
//
// BodyTypes refuses a request carrying a body whose media type (the
// Content-Type without parameters, letter case ignored) is not one of the
// listed ones: 415 {"error":"..."}. A request without a body passes; the
// paths of `form_paths` also take application/x-www-form-urlencoded, and
// those of `any_paths` a body of any type.
//
// FrameDenied adds "Content-Security-Policy: frame-ancestors 'none'",
// "X-Frame-Options: DENY" and "X-Content-Type-Options: nosniff" to every
// answer that does not set them itself: no page of another site can show
// the administration under its own to catch an operator's taps.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace qv {

// Finds a MAC (canonical form) for an IP text; "" when unknown.
using MacLookup = std::function<std::string(std::string_view ip)>;

// lookup defaults to the process's NeighbourCache (neighbour.hpp).
Middleware ClientIdentify(bool dev_mode, MacLookup lookup = nullptr);

// The client IP as ClientIdentify finds it (the peer, or for a loopback
// peer the last X-Forwarded-For entry); the server's per-client websocket
// limit and the open routes that limit per address use the same rule.
std::string ClientAddress(const Request& req);
// True for "127.0.0.1" and "::1", the peers whose X-Forwarded-For is trusted.
bool IsLoopbackPeer(std::string_view host);

// The device a client counts under, for the server's connections and
// bodies and for every limiter of attempts (passwords, reset mails, PINs,
// voucher codes, chat messages): DeviceKey of the MAC the neighbour table
// names for the address, so that the addresses of one device (its IPv4
// aliases, its IPv6 addresses of any prefix) are one client; else the
// address's PeerGroup (an IPv4 address, an IPv6 /64); a loopback peer as it
// stands (the machine itself). An in-memory look-up (NeighbourCache).
std::string ClientKey(std::string_view address);
// ClientKey of the request's ClientAddress.
std::string ClientKey(const Request& req);
// The key of a device known by its MAC ("mac " and the canonical MAC).
std::string DeviceKey(std::string_view mac);

// Verifies an admin token; true when it is valid for the secret.
using TokenCheck = std::function<bool(std::string_view token)>;
// Checks tokens with VerifyToken(token, secret) (identity.hpp).
Middleware Auth(std::string secret);
Middleware Auth(TokenCheck check);

Middleware SameSite();
Middleware AddressedTo(std::function<bool(std::string_view host)> is_gateway);

// The host of an Origin or Referer value ("scheme://host[:port][/...]") or
// of a Host header ("host[:port]"), lower case, without the port; "" when
// it has none.
std::string HostOfURL(std::string_view url);
std::string HostOfHeader(std::string_view host);
// SameSite's test: the page named by `origin` (an Origin or Referer value)
// is not of the host the Host header names (or there is none).
bool FromOtherSite(std::string_view origin, std::string_view host_header);

Middleware BodyTypes(std::vector<std::string> types, std::set<std::string, std::less<>> form_paths = {},
                     std::set<std::string, std::less<>> any_paths = {});

Middleware FrameDenied();

// The identified values ("" outside the identified groups).
inline const std::string& GetClientMAC(const Request& r) { return r.client_mac; }
inline const std::string& GetClientIP(const Request& r) { return r.client_ip; }
inline const std::string& GetClientUserAgent(const Request& r) { return r.user_agent; }
inline const std::string& GetClientAcceptLang(const Request& r) { return r.accept_lang; }

}  // namespace qv
