// The bundle of services behind the operator's JSON API.
//
// AdminBase holds references to services built once at start-up and shared;
// it owns none of them and keeps no state between requests. The handlers of
// the administration routes (dashboard, sessions and clients, sign-in,
// network and settings, walled garden and site blocks, port priority and
// DMZ, PPPoE subscribers and hooks, chat, schedules, updates) take it by
// reference; the vending administration handler in portal/ does too.
//
// Fields that may be absent are pointers and the handler that needs one
// answers as its route says when it is null. Field names keep the
// documented names.
//
// Conventions shared by every handler on it:
//   - answers through WriteJSON / WriteError (http/json_helpers.hpp); a change
//     that returns no record answers 200 {"success":"true"}; creations 201
//     with the stored record;
//   - a body that does not decode answers 400 "invalid request body";
//   - a {mac} path value must pass IsValidMAC (400 "invalid MAC address") and
//     is normalised (NormalizeMAC) before every look-up;
//   - a service's refusal answers 422 with the refusal's own text; a database
//     error answers 500 with the route's fixed text and is logged at error
//     level with the attribute "error".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "http/middleware.hpp"

namespace qv {

class Database;
class SessionManager;
class NetworkManager;
class FirewallManager;
class BandwidthManager;
class Config;
class Updater;
class PPPoEService;
class ChatService;

struct AdminBase {
  qv::Database& DB;
  qv::SessionManager& SessionMgr;
  qv::NetworkManager& Network;
  qv::FirewallManager& Firewall;
  qv::BandwidthManager* Bandwidth = nullptr;  // may be absent
  qv::Config& Config;
  qv::Updater* Updater = nullptr;         // may be absent
  qv::PPPoEService* PPPoE = nullptr;      // may be absent until the PPPoE service is built
  qv::ChatService* Chat = nullptr;        // may be absent
  std::function<double()> GetOnHandCash;  // pesos held in the machine; may be empty
};

// ---- helpers of the handlers on AdminBase (admin_base.cpp) -----------------

// 200 {"success":"true"} (the text "true").
Response WriteSuccess();

// A MAC taken from a request (the {mac} path value, or a body field): the
// canonical form (NormalizeMAC) when it passes IsValidMAC, else nullopt.
// The session table and the clients rows hold canonical MACs only, so a
// look-up with the text as typed would miss them.
std::optional<std::string> CanonicalMAC(std::string_view mac);
// CanonicalMAC of the path value `name`.
std::optional<std::string> MacParam(const Request& req, std::string_view name = "mac");

// The sign-in limiters count by ClientKey (http/middleware.hpp): the device
// behind the peer, or behind the address a local proxy forwarded for.

}  // namespace qv
