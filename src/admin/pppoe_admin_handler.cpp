// PPPoE administration and the internal hook routes; see
// pppoe_admin_handler.hpp.
#include "admin/pppoe_admin_handler.hpp"

#include <cstdint>
#include <limits>

#include "core/log.hpp"
#include "http/json_helpers.hpp"
#include "http/route_entry.hpp"
#include "http/router.hpp"
#include "identity/identity.hpp"
#include "network/pppoe/pppoe_service.hpp"
#include "store/config.hpp"
#include "store/database.hpp"

namespace qv {
namespace {

// These paths are relative to the admin group that RegisterAdminRoutes receives.
constexpr RouteEntry<PPPoEAdminHandler> kAdminRoutes[] = {
    {"GET", "/subscribers", &PPPoEAdminHandler::ListSubscribers},
    {"POST", "/subscribers", &PPPoEAdminHandler::CreateSubscriber},
    {"PUT", "/subscribers/{id}", &PPPoEAdminHandler::UpdateSubscriber},
    {"DELETE", "/subscribers/{id}", &PPPoEAdminHandler::DeleteSubscriber},
    {"POST", "/subscribers/{id}/disconnect", &PPPoEAdminHandler::DisconnectSubscriber},
    {"GET", "/pppoe/status", &PPPoEAdminHandler::PPPoEStatus},
    {"POST", "/pppoe/toggle", &PPPoEAdminHandler::PPPoEToggle},
    {"GET", "/pppoe/interfaces", &PPPoEAdminHandler::PPPoEInterfaces},
    {"PUT", "/pppoe/config", &PPPoEAdminHandler::UpdatePPPoEConfig},
};

// These are full paths, registered on the root router outside the admin group. Each handler checks
// its own token through CheckInternalAuth.
constexpr RouteEntry<PPPoEAdminHandler> kInternalRoutes[] = {
    {"GET", "/api/internal/pppoe/ip-up", &PPPoEAdminHandler::InternalIPUp},
    {"GET", "/api/internal/pppoe/ip-down", &PPPoEAdminHandler::InternalIPDown},
};

// "success" is sent as the JSON text "true", not as a boolean.
Response Success() { return WriteJSON(200, json{{"success", "true"}}); }

// A control character (NUL and line breaks among them) would cut or split a
// line of the secrets file or of the server's options; a quote, an
// apostrophe or a backslash would break the quoting of the secrets file.
bool HasControl(std::string_view s) {
  // Counts bytes below 0x20 and DEL (0x7f) as control characters; bytes of 0x80 and above pass.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}
// Adds the double quote, the apostrophe and the backslash to the control characters.
bool HasForbidden(std::string_view s) { return HasControl(s) || s.find_first_of("\"'\\") != std::string_view::npos; }

// {id}: an unsigned decimal of at most 32 bits.
std::optional<uint32_t> SubscriberID(const Request& req) {
  // A parse failure or a value above 4294967295 yields nullopt, which every caller answers with
  // 400 "invalid id". "4294967296" is one such case.
  auto id = ParseUintParam(req.Param("id"));
  if (!id.ok() || *id > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*id);
}

// The update body's keys, their columns and the values each column takes.
enum class Kind { kText, kInt32, kBool };
// Maps a JSON key of the update body to its column name and to the Kind that Bindable checks
// against.
struct UpdateColumn {
  std::string_view key, column;
  Kind kind;
};
constexpr UpdateColumn kUpdateColumns[] = {
    {"username", "username", Kind::kText},
    {"password", "password", Kind::kText},
    {"planName", "plan_name", Kind::kText},
    {"speedUpKbps", "speed_up_kbps", Kind::kInt32},
    {"speedDownKbps", "speed_down_kbps", Kind::kInt32},
    {"marketSpeedDownKbps", "market_speed_down_kbps", Kind::kInt32},
    {"marketSpeedUpKbps", "market_speed_up_kbps", Kind::kInt32},
    {"isActive", "is_active", Kind::kBool},
    {"vlanId", "vlan_id", Kind::kInt32},
};

// A body value as its column stores it, or nothing when it does not fit the
// column: a text, a whole number within 32 bits (2048.0 included), a
// boolean. Anything else (null, a fraction, a number past 32 bits, a text
// for a number) would be stored as it came and read back as something else
// (a speed wrapped round, "yes" as inactive), so it is refused.
std::optional<SqlValue> Bindable(const json& v, Kind kind) {
  // Worked cases for kInt32: 2048 and 2048.0 both bind as 2048; -5 binds; 2048.5 is refused
  // because casting to int64 gives 2048, which differs from 2048.5; 3000000000 is refused. A
  // string given for a kInt32 or kBool key is refused as well.
  switch (kind) {
    case Kind::kText:
      if (v.is_string()) return SqlValue(v.get<std::string>());
      return std::nullopt;
    case Kind::kBool:
      if (v.is_boolean()) return SqlValue(int64_t{v.get<bool>() ? 1 : 0});
      return std::nullopt;
    case Kind::kInt32: {
      if (!v.is_number()) return std::nullopt;
      if (v.is_number_integer()) {
        if (v.is_number_unsigned() ? v.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)
                                   : (v.get<int64_t>() < INT32_MIN || v.get<int64_t>() > INT32_MAX)) {
          return std::nullopt;
        }
        return SqlValue(v.get<int64_t>());
      }
      const double d = v.get<double>();
      // The range test comes before the int64 cast, so the cast is made only on values that fit.
      if (d < INT32_MIN || d > INT32_MAX || d != static_cast<double>(static_cast<int64_t>(d))) return std::nullopt;
      return SqlValue(static_cast<int64_t>(d));
    }
  }
  return std::nullopt;
}

}  // namespace

bool IsLocalhost(const Request& req) {
  std::string host = req.RemoteHost();
  if (host.empty()) host = req.remote_addr;
  return host == "127.0.0.1" || host == "::1";
}

// With no token configured, access rests on the local address alone. With a token, the
// X-Internal-Token header is tried first and the "token" query parameter second.
bool CheckInternalAuth(const Request& req, std::string_view token) {
  if (token.empty()) return IsLocalhost(req);
  std::string presented = req.Header("X-Internal-Token");
  if (presented.empty()) presented = req.Query("token");
  return TokenMatches(presented, token);
}

// Unlike ValidateNetworkInterface, '.' is allowed here, so "eth0.10" passes; the 1 to 15 character
// bound is the same.
bool IsPPPoEInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void PPPoEAdminHandler::RegisterAdminRoutes(Router& admin) { AddRoutes(admin, *this, kAdminRoutes); }

void PPPoEAdminHandler::RegisterInternalRoutes(Router& root) { AddRoutes(root, *this, kInternalRoutes); }

// ---- subscribers ----------------------------------------------------------------
// Every error of the PPPoE service is answered 500 with its text, its
// refusals included ("find subscriber: record not found" for an unknown id,
// "subscriber not connected"): {kAnyFailureIs500}.

Response PPPoEAdminHandler::ListSubscribers(Request&) {
  auto subs = base_.PPPoE->ListSubscribers();
  if (!subs.ok()) return WriteError(subs.status());
  return WriteJSON(200, json(*subs));
}

// Checks run in order: decoding, presence, a length of at most 64 bytes, forbidden characters,
// then expiresAt. The first failure answers 400 before the service is called.
Response PPPoEAdminHandler::CreateSubscriber(Request& req) {
  std::string username, password, plan, expires;
  int32_t up = 0, down = 0, market_down = 0, market_up = 0, vlan = 0;
  if (!DecodeJSON(req, {JField("username", &username), JField("password", &password), JField("planName", &plan),
                        JField("speedUpKbps", &up), JField("speedDownKbps", &down),
                        JField("marketSpeedDownKbps", &market_down), JField("marketSpeedUpKbps", &market_up),
                        JField("expiresAt", &expires), JField("vlanId", &vlan)})
           .ok()) {
    return WriteError(400, "invalid request body");
  }
  if (username.empty() || password.empty()) return WriteError(400, "username and password required");
  if (username.size() > 64 || password.size() > 64) return WriteError(400, "username/password too long (max 64)");
  if (HasForbidden(username) || HasForbidden(password)) {
    return WriteError(400, "username/password contains invalid characters");
  }
  auto expiry = Time::ParseRfc3339(expires);
  if (!expiry) return WriteError(400, "invalid expiresAt (use RFC3339 format)");

  Subscriber sub;
  sub.Username = username;
  sub.Password = password;
  sub.PlanName = plan;
  sub.SpeedUpKbps = up;
  sub.SpeedDownKbps = down;
  sub.MarketSpeedDownKbps = market_down;
  sub.MarketSpeedUpKbps = market_up;
  sub.ExpiresAt = *expiry;
  sub.VlanID = vlan;
  // A new subscriber always starts active; the body has no field for this.
  sub.IsActive = true;
  if (Status s = base_.PPPoE->AddSubscriber(sub); !s.ok()) {
    // A taken username is the only refusal with its own status, 409. Every other service error is
    // answered 500 with its text.
    if (s.Is(kKeyTaken)) return WriteError(409, "username already exists");
    return WriteError(s, {kAnyFailureIs500});
  }
  return WriteJSON(201, json(sub));
}

// Only keys present in the body become columns. A present value that does not fit its column
// refuses the whole body before anything is written.
Response PPPoEAdminHandler::UpdateSubscriber(Request& req) {
  auto id = SubscriberID(req);
  if (!id) return WriteError(400, "invalid id");
  auto body = DecodeJSONValue(req);
  if (!body.ok() || !body->is_object()) return WriteError(400, "invalid request body");
  // Only string values are screened for forbidden characters here. A non-string username or
  // password is refused later by Bindable as kText.
  for (const char* key : {"username", "password"}) {
    auto it = body->find(key);
    if (it != body->end() && it->is_string() && HasForbidden(it->get_ref<const std::string&>())) {
      return WriteError(400, std::string(key) + " contains invalid characters");
    }
  }
  ColumnValues columns;
  // expires_at is added first, and only when expiresAt is a string. The validated time is stored
  // using StoredText().
  if (auto it = body->find("expiresAt"); it != body->end() && it->is_string()) {
    auto expiry = Time::ParseRfc3339(it->get_ref<const std::string&>());
    if (!expiry) return WriteError(400, "invalid expiresAt");
    columns.emplace_back("expires_at", expiry->StoredText());
  }
  for (const auto& [key, column, kind] : kUpdateColumns) {
    auto it = body->find(std::string(key));
    if (it == body->end()) continue;
    auto value = Bindable(*it, kind);
    if (!value) return WriteError(400, "invalid request body");
    columns.emplace_back(std::string(column), std::move(*value));
  }
  // The gathered column list goes to the service as it is, including when the body held none of
  // the known keys.
  if (Status s = base_.PPPoE->UpdateSubscriber(*id, columns); !s.ok()) return WriteError(s, {kAnyFailureIs500});
  return Success();
}

Response PPPoEAdminHandler::DeleteSubscriber(Request& req) {
  auto id = SubscriberID(req);
  if (!id) return WriteError(400, "invalid id");
  if (Status s = base_.PPPoE->RemoveSubscriber(*id); !s.ok()) return WriteError(s, {kAnyFailureIs500});
  return Success();
}

Response PPPoEAdminHandler::DisconnectSubscriber(Request& req) {
  auto id = SubscriberID(req);
  if (!id) return WriteError(400, "invalid id");
  if (Status s = base_.PPPoE->DisconnectSubscriber(*id); !s.ok()) return WriteError(s, {kAnyFailureIs500});
  return Success();
}

// ---- the server -------------------------------------------------------------------

Response PPPoEAdminHandler::PPPoEStatus(Request&) { return WriteJSON(200, base_.PPPoE->GetStatus()); }

Response PPPoEAdminHandler::PPPoEToggle(Request& req) {
  bool enabled = false;
  if (!DecodeJSON(req, {JField("enabled", &enabled)}).ok()) return WriteError(400, "invalid request body");
  if (Status s = base_.PPPoE->Toggle(enabled); !s.ok()) return WriteError(s, {kAnyFailureIs500});
  return Success();
}

// The answer always has exactly one element, the configured LAN interface, which is "" when none
// is configured.
Response PPPoEAdminHandler::PPPoEInterfaces(Request&) {
  std::string lan;
  {
    ConfigReadLock l(base_.Config);
    lan = base_.Config.network.lan.interface;
  }
  return WriteJSON(200, json::array({lan}));
}

// Each empty field keeps the stored value. The pool and local addresses are screened only for
// control characters, not parsed as IP addresses.
Response PPPoEAdminHandler::UpdatePPPoEConfig(Request& req) {
  std::string iface, pool_start, pool_end, local_ip;
  if (!DecodeJSON(req, {JField("interface", &iface), JField("ipPoolStart", &pool_start), JField("ipPoolEnd", &pool_end),
                        JField("localIP", &local_ip)})
           .ok()) {
    return WriteError(400, "invalid request body");
  }
  if (!iface.empty() && !IsPPPoEInterfaceName(iface)) return WriteError(400, "invalid interface name");
  for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"ipPoolStart", pool_start},
                                   {"ipPoolEnd", pool_end},
                                   {"localIP", local_ip}}) {
    if (HasControl(value)) return WriteError(400, std::string(key) + " contains invalid characters");
  }

  Config& cfg = base_.Config;
  std::string before, after;
  {
    ConfigWriteLock l(cfg);
    const Config::Snapshot stored = cfg.SnapshotLocked();
    // The old interface is read under the same write lock as the change, so the comparison further
    // down sees the values that were actually swapped.
    before = cfg.pppoe.interface;
    if (!iface.empty()) cfg.pppoe.interface = iface;
    if (!pool_start.empty()) cfg.pppoe.ipPoolStart = pool_start;
    if (!pool_end.empty()) cfg.pppoe.ipPoolEnd = pool_end;
    if (!local_ip.empty()) cfg.pppoe.localIP = local_ip;
    if (Status s = cfg.SaveOrRevertLocked(stored); !s.ok()) {
      log::Error("admin: failed to save PPPoE config", {{"error", s.message()}});
      return WriteError(s, Config::NotSavedSentence("The PPPoE settings", s));
    }
    after = cfg.pppoe.interface;
  }
  // A restart happens only if the interface actually changed and the server is running. Changes to
  // the pool or the local IP alone are saved without a restart.
  if (after != before && base_.PPPoE->IsRunning()) {
    if (Status s = base_.PPPoE->Restart(); !s.ok()) {
      log::Error("admin: PPPoE restart failed after interface change", {{"error", s.message()}});
      // The configuration is already saved when this 500 is sent, and its text carries the prefix
      // from Wrap.
      return WriteError(s.Wrap("config saved but PPPoE restart failed"), {kAnyFailureIs500});
    }
  }
  log::Info("admin: PPPoE config updated", {{"interface", after}});
  return Success();
}

// ---- hooks ------------------------------------------------------------------------

Response PPPoEAdminHandler::InternalIPUp(Request& req) {
  // A failed check answers 403, and the service is never called.
  if (!CheckInternalAuth(req, internal_token_)) return WriteError(403, "unauthorized");
  // The query values go to the service as given. The answer is always success, because HandleIPUp
  // returns no status.
  base_.PPPoE->HandleIPUp(req.Query("username"), req.Query("ip"), req.Query("interface"));
  return Success();
}

Response PPPoEAdminHandler::InternalIPDown(Request& req) {
  if (!CheckInternalAuth(req, internal_token_)) return WriteError(403, "unauthorized");
  // Works like the ip-up hook but passes no ip, and the answer is likewise always success.
  base_.PPPoE->HandleIPDown(req.Query("username"), req.Query("interface"));
  return Success();
}

}  // namespace qv
