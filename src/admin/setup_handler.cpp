// The first-boot setup wizard; see setup_handler.hpp.
#include "admin/setup_handler.hpp"

#include <string_view>
#include <vector>

#include "admin/auth_handler.hpp"
#include "admin/network_validators.hpp"
#include "core/log.hpp"
#include "core/portal_data_version.hpp"
#include "http/json_helpers.hpp"
#include "http/route_entry.hpp"
#include "http/router.hpp"
#include "identity/identity.hpp"
#include "store/config.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"

namespace qv {
namespace {

// Both routes are registered on the root router, outside the admin group.
constexpr RouteEntry<SetupHandler> kSetupRoutes[] = {
    {"GET", "/setup", &SetupHandler::SetupPage},
    {"POST", "/setup", &SetupHandler::SaveSetup},
};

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
  // defaultRates is taken as raw JSON: absent or null leaves the list empty (StoreRates then uses
  // the built-in rates), anything but an array is refused.
  json rates;
  Status s = DecodeJSON(
      req,
      {JField("adminPassword", &r->adminPassword), JField("networkMode", &r->networkMode),
       JField("wanInterface", &r->wanInterface), JField("wanType", &r->wanType), JField("wanIp", &r->wanIp),
       JField("wanGateway", &r->wanGateway), JField("wanDns", &r->wanDns), JField("lanInterface", &r->lanInterface),
       JField("lanIp", &r->lanIp), JField("lanNetmask", &r->lanNetmask), JField("dhcpStart", &r->dhcpStart),
       JField("dhcpEnd", &r->dhcpEnd), JField("ssid", &r->ssid), JField("hotspotPassword", &r->hotspotPassword),
       JField("channel", &r->channel), JField("defaultRates", &rates), JField("machineName", &r->machineName),
       JField("location", &r->location), JField("timezone", &r->timezone)});
  if (!s.ok()) return s;
  if (rates.is_null()) return Status();
  if (!rates.is_array()) return Status::Invalid("json: cannot unmarshal defaultRates into an array");
  // The first item that fails to decode fails the whole request; Save answers any decode failure
  // with the same 400 text.
  for (const json& item : rates) {
    SetupRate rate;
    if (Status e = DecodeJSONObject(
            item, {JField("amountPesos", &rate.amount_pesos), JField("durationMins", &rate.duration_mins)});
        !e.ok())
      return e;
    r->defaultRates.push_back(rate);
  }
  return Status();
}

// The checks of the network page, in the wizard's order; then, since the
// network script writes the saved texts into the system's own files (where
// a line break starts a new directive), no other text may hold a control
// character.
Status ValidateSetupRequest(const SetupRequest& r) {
  // Every check in the list is evaluated before the loop starts; the loop returns the first
  // failure in list order.
  for (Status s :
       {ValidateNetworkInterface(r.lanInterface, "LAN interface"),
        ValidateNetworkInterface(r.wanInterface, "WAN interface"), ValidateIP(r.lanIp, "LAN IP"),
        ValidateIP(r.wanIp, "WAN IP"), ValidateIP(r.wanGateway, "WAN gateway"), ValidateSSID(r.ssid),
        ValidateScriptText(r.networkMode, "network mode"), ValidateScriptText(r.wanType, "WAN type"),
        ValidateScriptText(r.wanDns, "WAN DNS"), ValidateScriptText(r.lanNetmask, "LAN netmask"),
        ValidateScriptText(r.dhcpStart, "DHCP start"), ValidateScriptText(r.dhcpEnd, "DHCP end"),
        ValidateScriptText(r.hotspotPassword, "hotspot password"), ValidateScriptText(r.machineName, "machine name"),
        ValidateScriptText(r.location, "location"), ValidateScriptText(r.timezone, "time zone")}) {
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
  // An empty text keeps the configured value and a channel of 0 keeps the configured channel, so a
  // partial submission changes only what it names.
  for (const auto& [from, to] : fields)
    if (!from->empty()) *to = *from;
  if (r.channel != 0) c.network.hotspot.channel = r.channel;
  // The shop's name heads the portal too, unless the portal has a name of
  // the operator's own (the shipped configuration's title is none).
  constexpr std::string_view kShippedPortalTitle = "Piso WiFi";
  // With machineName "Café Net", a title of "" or "Piso WiFi" becomes "Café Net"; any other title
  // is left as it is.
  if (!r.machineName.empty() && (c.portal.title.empty() || c.portal.title == kShippedPortalTitle))
    c.portal.title = r.machineName;
}

const std::vector<SetupRate>& DefaultSetupRates() {
  // Used only when the submission brings no rates; each pair is {amount_pesos, duration_mins}.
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
    // Sort order follows submission order starting at 1, counting rows that later fail to insert,
    // so the stored order can have gaps.
    row.SortOrder = ++order;
    row.RateType = "time";
    row.IsActive = true;
    // A failed insert is logged and skipped; it neither aborts the wizard nor enters kept.
    if (Status s = Insert(db, row); !s.ok()) {
      log::Error("setup: failed to create timer rate", {{"error", s.message()}});
      continue;
    }
    // The ID the row carries after Insert is kept to exempt it from the switch-off below.
    kept.emplace_back(static_cast<int64_t>(row.ID));
  }
  // Only once at least one row is stored: if every insert fails, the earlier active rates stay on
  // and the portal keeps rates to show.
  if (!kept.empty()) {
    std::string sql = "UPDATE timer_rates SET is_active = 0 WHERE is_active = 1 AND id NOT IN (";
    // One placeholder per kept ID, so three stored rows give "id NOT IN (?, ?, ?)".
    for (size_t i = 0; i < kept.size(); ++i) sql += i ? ", ?" : "?";
    sql += ")";
    if (auto n = db.Exec(sql, kept); !n.ok())
      log::Error("setup: failed to switch off the earlier rates", {{"error", n.status().message()}});
  }
  // The count includes failed inserts.
  return rates.size();
}

bool ReadsTrue(const std::string& v) {
  // Exact matches only: " true", "yes" or an empty value read as not completed.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  for (auto t : kTrue)
    if (v == t) return true;
  return false;
}

Response InternalServerError() { return Response::PlainError(500, "Internal server error"); }

}  // namespace

Result<bool> SetupCompleted(Database& db) {
  // A read error is passed on, so callers choose how to treat an unknown state.
  auto v = GetSetting(db, "first_boot_complete");
  if (!v.ok()) return v.status();
  return ReadsTrue(*v);
}

bool IsFirstBoot(Database& db) {
  auto done = SetupCompleted(db);
  // An unreadable state counts as first boot here, which only shows the page; SaveSetup refuses on
  // the same error.
  return !done.ok() || !*done;
}

SetupHandler::SetupHandler(Database& db, Config& config, const std::filesystem::path& base_dir, SetupOptions options)
    : db_(db), config_(config), options_(std::move(options)), pages_(LoadSetupTemplates(base_dir)) {
  const std::filesystem::path base = base_dir / "web" / "templates" / "portal" / "base.html";
  const std::filesystem::path setup = base_dir / "web" / "templates" / "setup";
  // The paths serve only the log messages, naming the base template when it is the cause and the
  // setup directory otherwise.
  if (std::string err = pages_.LoadError("setup.html"); !err.empty()) {
    if (const std::string& base_err = pages_.BaseError(); !base_err.empty()) {
      log::Warn("setup: failed to load base template", {{"path", base.string()}, {"error", base_err}});
    } else {
      log::Warn("setup: failed to load setup templates", {{"path", (setup / "*.html").string()}, {"error", err}});
    }
  }
}

SetupHandler::~SetupHandler() {
  // Destruction waits for a running OnSetupComplete to finish, so the thread never outlives the
  // handler.
  std::lock_guard l(hook_mu_);
  if (hook_.joinable()) hook_.join();
}

void SetupHandler::Register(Router& root) { AddRoutes(root, *this, kSetupRoutes); }

json SetupHandler::PageData() const {
  json file;
  {
    ConfigReadLock l(config_);
    // The file is parsed without exceptions; a failed parse is not an object and falls back to an
    // empty object below.
    file = json::parse(config_.EncodeLocked(), nullptr, /*allow_exceptions=*/false);
  }
  if (!file.is_object()) file = json::object();
  json cfg = json::object();
  // Only these three sections reach the page; a missing section becomes an empty object so the
  // template can always index it.
  for (const char* section : {"machine", "network", "portal"}) cfg[section] = file.value(section, json::object());
  // The page is open to everyone on the network: no password reaches it.
  if (cfg["network"].contains("wan")) cfg["network"]["wan"].erase("pppoePass");
  if (cfg["network"].contains("hotspot")) cfg["network"]["hotspot"].erase("password");
  json theme = cfg["portal"].value("theme", json::object());
  return {{"Config", std::move(cfg)}, {"PortalName", "Quelvano Setup"}, {"Theme", std::move(theme)}};
}

Response SetupHandler::SetupPage(Request&) {
  // Once setup is done the wizard is replaced by the login page.
  if (!IsFirstBoot(db_)) return Response::Redirect(302, "/admin/login");
  auto html = pages_.Render("setup.html", PageData());
  if (!html.ok()) {
    log::Error("setup: template render failed", {{"error", html.status().message()}});
    return InternalServerError();
  }
  Response r;
  r.headers.Set("Content-Type", "text/html; charset=utf-8");
  // no-store keeps a browser from reshowing a wizard filled with an earlier configuration after
  // setup has changed it.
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
  // The check before the lock refuses quickly without waiting on a setup in progress.
  if (*done) return WriteError(403, "setup already completed");
  std::lock_guard lock(setup_mu_);
  // Checked again under setup_mu_: a second submission that waited on the lock now sees the true
  // set at the end of Save and gets 403, so only one setup can complete.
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
  // The order of checks decides which 400 is sent: body, field checks, then password presence,
  // minimum length and the 72-byte limit.
  if (!DecodeSetupRequest(req, &r).ok()) return WriteError(400, "invalid request body");
  if (Status s = ValidateSetupRequest(r); !s.ok()) return WriteError(s);
  if (r.adminPassword.empty()) return WriteError(400, "admin password is required");
  if (PasswordTooShort(r.adminPassword)) return WriteError(400, kPasswordTooShort);
  if (r.adminPassword.size() > 72) return WriteError(400, "admin password must be at most 72 bytes");

  // Hashing before any write means a hash failure changes nothing.
  auto hash = HashPassword(r.adminPassword);
  if (!hash.ok()) {
    log::Error("setup: failed to hash password", {{"error", hash.status().message()}});
    return WriteError(500, "failed to hash password");
  }
  // The file first: a configuration that cannot be written leaves the
  // password as it was too, and the wizard can be sent again.
  {
    ConfigWriteLock l(config_);
    const Config::Snapshot before = config_.SnapshotLocked();
    CopyInto(r, config_);
    // The snapshot taken before CopyInto is handed over so a failed save puts the in-memory
    // configuration back as well.
    if (Status s = config_.SaveOrRevertLocked(before); !s.ok()) {
      log::Error("setup: failed to save config", {{"error", s.message()}});
      return WriteError(s, Config::NotSavedSentence("The setup", s));
    }
  }

  // Until first_boot_complete is set at the end, any failure from here on leaves the wizard open
  // for another submission.
  if (Status s = SetSetting(db_, "admin_password_hash", *hash, "auth"); !s.ok()) {
    log::Error("setup: failed to save password", {{"error", s.message()}});
    return WriteError(500, "failed to save password");
  }

  // The rows seeded from the configuration at the first start follow the
  // names typed here (the printed voucher cards read the machine's name
  // there); a row left behind only names the machine as it was.
  for (const auto& [key, value] : {std::pair{"machineName", &r.machineName}, std::pair{"timezone", &r.timezone}}) {
    // An empty text leaves the existing row, matching CopyInto.
    if (value->empty()) continue;
    if (Status s = SetSetting(db_, key, *value, "general"); !s.ok())
      log::Warn("setup: failed to save setting", {{"key", key}, {"error", s.message()}});
  }

  // StoreRates reports its failures only in the log; setup continues either way.
  const size_t rates = StoreRates(db_, r.defaultRates);
  // The portal shows the stored configuration at once (the rates and
  // settings rows it watches itself).
  PortalDataVersion::Process().Bump();

  CommandRunner& runner = options_.runner != nullptr ? *options_.runner : DefaultRunner();
  // A failing network script is only a warning: the configuration is already saved and setup still
  // completes.
  if (auto out = runner.Run(options_.network_script, {}); !out.ok()) {
    log::Warn("setup: network-setup.sh failed (may not exist yet)", {{"error", out.status().message()}});
  }

  if (Status s = SetSetting(db_, "first_boot_complete", "true", "system"); !s.ok()) {
    log::Error("setup: failed to set first_boot_complete", {{"error", s.message()}});
    return WriteError(500, "failed to complete setup");
  }
  log::Info("setup: initial configuration complete",
            {{"machine", r.machineName}, {"mode", r.networkMode}, {"rates", static_cast<int64_t>(rates)}});
  // The hook runs on its own thread, so the answer is not held up by it.
  StartHook();
  return WriteJSON(200, {{"success", true}, {"redirect", "/admin"}});
}

void SetupHandler::StartHook() {
  // Without a hook no thread is started.
  if (!OnSetupComplete) return;
  std::lock_guard l(hook_mu_);
  // Assigning to a std::thread that is still joinable calls std::terminate, so an earlier hook
  // thread must be joined first.
  if (hook_.joinable()) hook_.join();  // an earlier run (only after a repeated setup)
  hook_ = std::thread(OnSetupComplete);
}

}  // namespace qv
