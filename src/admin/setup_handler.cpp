// The first-boot setup wizard; see setup_handler.hpp.
#include "admin/setup_handler.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "http/json_helpers.hpp"
#include "http/route_spec.hpp"
#include "http/router.hpp"
#include "identity/identity.hpp"
#include "store/config.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"

namespace qv {
namespace {

constexpr RouteSpec<SetupHandler> kSetupRoutes[] = {
    {"GET", "/setup", &SetupHandler::SetupPage},
    {"POST", "/setup", &SetupHandler::SaveSetup},
};

// ---- the three network validators -------------------------------------------
// (the same checks as the network page's; one function for the wizard)

// One UTF-8 character at s[i]: its code point and length, or -1 (length 1)
// for a byte that starts no valid character.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  *len = 1;
  if (c < 0x80) return c;
  size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return -1;
  int32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  *len = n;
  return r;
}

// Characters shown as escapes although valid: controls, spaces other than
// the ASCII one and the invisible format characters.
bool ShownAsEscape(int32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
         (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB);
}

// The value in double quotes with backslash escapes, as the texts quote it.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const int32_t r = DecodeRune(s, i, &len);
    if (r < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r < 0x20 || r == 0x7F) {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
      }
    } else if (ShownAsEscape(r)) {
      std::snprintf(buf, sizeof buf, r > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

Status ValidateInterface(const std::string& value, const char* label) {
  if (value.empty()) return Status();
  bool ok = value.size() <= 15;
  for (unsigned char c : value) ok = ok && (std::isalnum(c) || c == '_' || c == '-');
  if (ok) return Status();
  return Status::Invalid(std::string(label) + ": invalid interface name " + Quote(value) +
                         " (must be alphanumeric/dash/underscore, max 15 chars)");
}

Status ValidateIP(const std::string& value, const char* label) {
  if (value.empty()) return Status();
  unsigned char buf[16];
  if (inet_pton(AF_INET, value.c_str(), buf) == 1 || inet_pton(AF_INET6, value.c_str(), buf) == 1) return Status();
  return Status::Invalid(std::string(label) + ": invalid IP address " + Quote(value));
}

Status ValidateSSID(const std::string& value) {
  if (value.empty()) return Status();
  if (value.size() > 32) return Status::Invalid("SSID must be at most 32 characters");
  // Every byte of a character above 127 (or of no character) is >= 0x80.
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7E) return Status::Invalid("SSID contains non-printable or non-ASCII character");
  return Status();
}

// ---- the submission ---------------------------------------------------------

struct SetupRate {
  double amount_pesos = 0;
  int32_t duration_mins = 0;
};

struct SetupRequest {
  std::string adminPassword, networkMode, wanInterface, wanType, wanIp, wanGateway, wanDns, lanInterface, lanIp,
      lanNetmask, dhcpStart, dhcpEnd, ssid, hotspotPassword, machineName, location, timezone;
  int32_t channel = 0;
  std::vector<SetupRate> defaultRates;
};

Status DecodeSetupRequest(const Request& req, SetupRequest* r) {
  json rates;
  Status s = DecodeJSON(req, {JField("adminPassword", &r->adminPassword), JField("networkMode", &r->networkMode),
                              JField("wanInterface", &r->wanInterface), JField("wanType", &r->wanType),
                              JField("wanIp", &r->wanIp), JField("wanGateway", &r->wanGateway),
                              JField("wanDns", &r->wanDns), JField("lanInterface", &r->lanInterface),
                              JField("lanIp", &r->lanIp), JField("lanNetmask", &r->lanNetmask),
                              JField("dhcpStart", &r->dhcpStart), JField("dhcpEnd", &r->dhcpEnd),
                              JField("ssid", &r->ssid), JField("hotspotPassword", &r->hotspotPassword),
                              JField("channel", &r->channel), JField("defaultRates", &rates),
                              JField("machineName", &r->machineName), JField("location", &r->location),
                              JField("timezone", &r->timezone)});
  if (!s.ok()) return s;
  if (rates.is_null()) return Status();
  if (!rates.is_array()) return Status::Invalid("json: cannot unmarshal defaultRates into an array");
  for (const json& item : rates) {
    SetupRate rate;
    if (Status e = DecodeJSONObject(item, {JField("amountPesos", &rate.amount_pesos),
                                           JField("durationMins", &rate.duration_mins)});
        !e.ok())
      return e;
    r->defaultRates.push_back(rate);
  }
  return Status();
}

Status ValidateSetupRequest(const SetupRequest& r) {
  for (Status s : {ValidateInterface(r.lanInterface, "LAN interface"), ValidateInterface(r.wanInterface, "WAN interface"),
                   ValidateIP(r.lanIp, "LAN IP"), ValidateIP(r.wanIp, "WAN IP"), ValidateIP(r.wanGateway, "WAN gateway"),
                   ValidateSSID(r.ssid)}) {
    if (!s.ok()) return s;
  }
  return Status();
}

void CopyInto(const SetupRequest& r, Config& c) {
  const std::pair<const std::string*, std::string*> fields[] = {
      {&r.networkMode, &c.network.mode},
      {&r.wanInterface, &c.network.wan.interface},
      {&r.wanType, &c.network.wan.type},
      {&r.wanIp, &c.network.wan.ip},
      {&r.wanGateway, &c.network.wan.gateway},
      {&r.wanDns, &c.network.wan.dns},
      {&r.lanInterface, &c.network.lan.interface},
      {&r.lanIp, &c.network.lan.ip},
      {&r.lanNetmask, &c.network.lan.netmask},
      {&r.dhcpStart, &c.network.lan.dhcpStart},
      {&r.dhcpEnd, &c.network.lan.dhcpEnd},
      {&r.ssid, &c.network.hotspot.ssid},
      {&r.hotspotPassword, &c.network.hotspot.password},
      {&r.machineName, &c.machine.name},
      {&r.location, &c.machine.location},
      {&r.timezone, &c.machine.timezone},
  };
  for (const auto& [from, to] : fields)
    if (!from->empty()) *to = *from;
  if (r.channel != 0) c.network.hotspot.channel = r.channel;
}

const std::vector<SetupRate>& DefaultSetupRates() {
  static const std::vector<SetupRate> kRates = {{1, 10}, {5, 60}, {10, 130}, {20, 300}};
  return kRates;
}

// Stores the rates in order; once one is stored, every other active rate is
// switched off. Returns how many were tried.
size_t StoreRates(Database& db, const std::vector<SetupRate>& given) {
  const std::vector<SetupRate>& rates = given.empty() ? DefaultSetupRates() : given;
  std::vector<SqlValue> kept;
  int32_t order = 0;
  for (const SetupRate& r : rates) {
    TimerRate row;
    row.AmountPesos = r.amount_pesos;
    row.DurationMins = r.duration_mins;
    row.SortOrder = ++order;
    row.RateType = "time";
    row.IsActive = true;
    if (Status s = Insert(db, row); !s.ok()) {
      log::Error("setup: failed to create timer rate", {{"error", s.message()}});
      continue;
    }
    kept.emplace_back(static_cast<int64_t>(row.ID));
  }
  if (!kept.empty()) {
    std::string sql = "UPDATE timer_rates SET is_active = 0 WHERE is_active = 1 AND id NOT IN (";
    for (size_t i = 0; i < kept.size(); ++i) sql += i ? ", ?" : "?";
    sql += ")";
    if (auto n = db.Exec(sql, kept); !n.ok())
      log::Error("setup: failed to switch off the earlier rates", {{"error", n.status().message()}});
  }
  return rates.size();
}

bool ReadsTrue(const std::string& v) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  for (auto t : kTrue)
    if (v == t) return true;
  return false;
}

Response InternalServerError() { return Response::PlainError(500, "Internal server error"); }

}  // namespace

Result<bool> SetupCompleted(Database& db) {
  auto v = GetSetting(db, "first_boot_complete");
  if (!v.ok()) return v.status();
  return ReadsTrue(*v);
}

bool IsFirstBoot(Database& db) {
  auto done = SetupCompleted(db);
  return !done.ok() || !*done;
}

SetupHandler::SetupHandler(Database& db, Config& config, const std::filesystem::path& base_dir, SetupOptions options)
    : db_(db), config_(config), options_(std::move(options)), pages_(LoadSetupTemplates(base_dir)) {
  const std::filesystem::path base = base_dir / "web" / "templates" / "portal" / "base.html";
  const std::filesystem::path setup = base_dir / "web" / "templates" / "setup";
  if (std::string err = pages_.LoadError("setup.html"); !err.empty()) {
    std::error_code ec;
    const bool base_failed = !std::filesystem::is_regular_file(base, ec) || err.find(base.string()) != std::string::npos ||
                             err.rfind("template base.html", 0) == 0;
    if (base_failed) {
      log::Warn("setup: failed to load base template", {{"path", base.string()}, {"error", err}});
    } else {
      log::Warn("setup: failed to load setup templates", {{"path", (setup / "*.html").string()}, {"error", err}});
    }
  }
}

SetupHandler::~SetupHandler() {
  std::lock_guard l(hook_mu_);
  if (hook_.joinable()) hook_.join();
}

void SetupHandler::RegisterRoutes(Router& root) { AddRoutes(root, *this, kSetupRoutes); }

json SetupHandler::PageData() const {
  json file;
  {
    ConfigReadLock l(config_);
    file = json::parse(config_.EncodeLocked(), nullptr, /*allow_exceptions=*/false);
  }
  if (!file.is_object()) file = json::object();
  json cfg = json::object();
  for (const char* section : {"machine", "network", "portal"}) cfg[section] = file.value(section, json::object());
  // The page is open to everyone on the network: no password reaches it.
  if (cfg["network"].contains("wan")) cfg["network"]["wan"].erase("pppoePass");
  if (cfg["network"].contains("hotspot")) cfg["network"]["hotspot"].erase("password");
  json theme = cfg["portal"].value("theme", json::object());
  return {{"Config", std::move(cfg)}, {"PortalName", "Quelvano Setup"}, {"Theme", std::move(theme)}};
}

Response SetupHandler::SetupPage(Request&) {
  if (!IsFirstBoot(db_)) return Response::Redirect(302, "/admin/login");
  auto html = pages_.Render("setup.html", PageData());
  if (!html.ok()) {
    log::Error("setup: template render failed", {{"error", html.status().message()}});
    return InternalServerError();
  }
  Response r;
  r.headers.Set("Content-Type", "text/html; charset=utf-8");
  r.headers.Set("Cache-Control", "no-store");
  r.body = std::move(html).value();
  return r;
}

Response SetupHandler::SaveSetup(Request& req) {
  // A read error is no first boot: it would hand the admin password to
  // whoever asks while the database misbehaves.
  auto done = SetupCompleted(db_);
  if (!done.ok()) {
    log::Error("setup: failed to read first_boot_complete", {{"error", done.status().message()}});
    return WriteError(500, "failed to read setup state");
  }
  if (*done) return WriteError(403, "setup already completed");
  std::lock_guard lock(setup_mu_);
  done = SetupCompleted(db_);
  if (!done.ok()) {
    log::Error("setup: failed to read first_boot_complete", {{"error", done.status().message()}});
    return WriteError(500, "failed to read setup state");
  }
  if (*done) return WriteError(403, "setup already completed");
  return Save(req);
}

Response SetupHandler::Save(Request& req) {
  SetupRequest r;
  if (!DecodeSetupRequest(req, &r).ok()) return WriteError(400, "invalid request body");
  if (Status s = ValidateSetupRequest(r); !s.ok()) return WriteError(400, s.message());
  if (r.adminPassword.empty()) return WriteError(400, "admin password is required");
  if (r.adminPassword.size() > 72) return WriteError(400, "admin password must be at most 72 bytes");

  auto hash = HashPassword(r.adminPassword);
  if (!hash.ok()) {
    log::Error("setup: failed to hash password", {{"error", hash.status().message()}});
    return WriteError(500, "failed to hash password");
  }
  if (Status s = SetSetting(db_, "admin_password_hash", *hash, "auth"); !s.ok()) {
    log::Error("setup: failed to save password", {{"error", s.message()}});
    return WriteError(500, "failed to save password");
  }

  {
    ConfigWriteLock l(config_);
    CopyInto(r, config_);
    if (Status s = config_.SaveLocked(); !s.ok()) {
      log::Error("setup: failed to save config", {{"error", s.message()}});
      return WriteError(500, "failed to save config");
    }
  }

  const size_t rates = StoreRates(db_, r.defaultRates);
  // PORTAL-DATA-VERSION: the rates and the portal's settings changed; bump the portal data version here.

  CommandRunner& runner = options_.runner != nullptr ? *options_.runner : DefaultRunner();
  if (auto out = runner.Run(options_.network_script, {}); !out.ok()) {
    log::Warn("setup: network-setup.sh failed (may not exist yet)", {{"error", out.status().message()}});
  }

  if (Status s = SetSetting(db_, "first_boot_complete", "true", "system"); !s.ok()) {
    log::Error("setup: failed to set first_boot_complete", {{"error", s.message()}});
    return WriteError(500, "failed to complete setup");
  }
  log::Info("setup: initial configuration complete",
            {{"machine", r.machineName}, {"mode", r.networkMode}, {"rates", static_cast<int64_t>(rates)}});
  StartHook();
  return WriteJSON(200, {{"success", true}, {"redirect", "/admin"}});
}

void SetupHandler::StartHook() {
  if (!OnSetupComplete) return;
  std::lock_guard l(hook_mu_);
  if (hook_.joinable()) hook_.join();  // an earlier run (only after a repeated setup)
  hook_ = std::thread(OnSetupComplete);
}

}  // namespace qv
