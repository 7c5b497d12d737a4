// Port priority and DMZ routes and their start-up restore; see
// port_priority_dmz_handler.hpp.
#include "admin/port_priority_dmz_handler.hpp"

#include <optional>
#include <string>
#include <vector>

#include "admin/admin_base.hpp"
#include "admin/network_validators.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/json_helpers.hpp"
#include "http/route_entry.hpp"
#include "network/firewall_manager.hpp"
#include "network/port_priority.hpp"
#include "store/config.hpp"
#include "store/database.hpp"

namespace qv {
namespace {

// Both the GET answer and the POST answer use this shape: {"enabled": bool, "gamePorts": [text]}.
json PriorityJSON(bool enabled, const std::vector<std::string>& ports) {
  return json{{"enabled", enabled}, {"gamePorts", ports}};
}

// Produces a log text such as "5001-5004/udp,27015/tcp" from two specs; an empty list gives "".
std::string JoinPorts(const std::vector<std::string>& ports) {
  std::string s;
  for (const auto& p : ports) s += (s.empty() ? "" : ",") + p;
  return s;
}

constexpr RouteEntry<PortPriorityDMZHandler> kPortPriorityDMZRoutes[] = {
    {"GET", "/port-priority", &PortPriorityDMZHandler::GetPortPriority},
    {"POST", "/port-priority", &PortPriorityDMZHandler::UpdatePortPriority},
    {"GET", "/firewall/dmz", &PortPriorityDMZHandler::GetDMZ},
    {"POST", "/firewall/dmz", &PortPriorityDMZHandler::SetDMZ},
};

}  // namespace

void PortPriorityDMZHandler::Register(Router& admin) { AddRoutes(admin, *this, kPortPriorityDMZRoutes); }

// ---- port priority ------------------------------------------------------------

Response PortPriorityDMZHandler::GetPortPriority(Request&) {
  ConfigReadLock l(base_.Config);
  return WriteJSON(200, PriorityJSON(base_.Config.portPriority.enabled, base_.Config.portPriority.gamePorts));
}

// An absent field leaves its stored value as it is. Every given spec is checked before any lock is
// taken, so a single bad spec refuses the whole request and nothing is changed.
Response PortPriorityDMZHandler::UpdatePortPriority(Request& req) {
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> ports;
  if (!DecodeJSON(req, {JField("enabled", &enabled), JField("gamePorts", &ports)}).ok()) {
    return WriteError(400, "invalid JSON");
  }
  if (ports) {
    for (const auto& spec : *ports) {
      if (!PortPriorityChain::IsValidSpec(spec)) {
        return WriteError(400, "invalid port spec " + QuoteText(spec) + " \u2014 use format like 5001-5004/udp");
      }
    }
  }

  // update_mu_ is held through the save and the chain rebuild. A second update therefore waits,
  // and the chain ends as the last stored setting.
  std::lock_guard serial(update_mu_);
  bool stored_enabled;
  std::vector<std::string> stored_ports;
  {
    ConfigWriteLock l(base_.Config);
    // The snapshot taken before the change is handed to SaveOrRevertLocked. On a save failure the
    // answer is 500 and the chain is not touched.
    const Config::Snapshot before = base_.Config.SnapshotLocked();
    PortPriorityConfig& pp = base_.Config.portPriority;
    if (enabled) pp.enabled = *enabled;
    if (ports) pp.gamePorts = *ports;
    if (Status s = base_.Config.SaveOrRevertLocked(before); !s.ok()) {
      log::Error("admin: failed to save port priority config", {{"error", s.message()}});
      return WriteError(500, "failed to save config");
    }
    // The stored values are copied while the lock is still held. chain_.Apply then works from
    // those copies without holding the configuration lock.
    stored_enabled = pp.enabled;
    stored_ports = pp.gamePorts;
  }
  chain_.Apply(stored_enabled, stored_ports);
  log::Info("admin: port priority updated", {{"enabled", stored_enabled}, {"gamePorts", JoinPorts(stored_ports)}});
  return WriteJSON(200, PriorityJSON(stored_enabled, stored_ports));
}

void RestorePortPriority(Config& config, PortPriorityChain& chain) {
  bool enabled;
  std::vector<std::string> ports;
  {
    ConfigReadLock l(config);
    enabled = config.portPriority.enabled;
    ports = config.portPriority.gamePorts;
  }
  // With priority off there is nothing to apply; a chain from before could not survive the rebuilt
  // table.
  if (!enabled) return;  // no chain to remove: the table was just rebuilt
  chain.Apply(true, ports);
  startlog::Info("port priority restored", {{"gamePorts", JoinPorts(ports)}});
}

// ---- DMZ ------------------------------------------------------------------------

Response PortPriorityDMZHandler::GetDMZ(Request&) {
  // A read error counts as an absent row, so the answer falls back to enabled false and hostIP "".
  // Only the exact text "true" means enabled.
  auto enabled = GetSetting(base_.DB, "dmzEnabled");
  auto host = GetSetting(base_.DB, "dmzHostIP");
  return WriteJSON(200, {{"enabled", enabled.ok() && *enabled == "true"}, {"hostIP", host.ok() ? *host : ""}});
}

namespace {

// Both DMZ rows in one transaction: stored together or not at all.
Status StoreDMZ(Database& db, bool enabled, const std::string& host) {
  // If the first SetSetting fails, the second is never tried, and the returned status decides the
  // transaction.
  return db.Transaction([&](Conn& c) -> Status {
    if (Status s = SetSetting(c, "dmzEnabled", enabled ? "true" : "false", "firewall"); !s.ok()) return s;
    return SetSetting(c, "dmzHostIP", host, "firewall");
  });
}

}  // namespace

// When enabling, the order is: validate, read the old rows, set the firewall, then store. When
// disabling, the rows are stored first and the firewall is cleared afterwards, with the outcome of
// ClearDMZ ignored.
Response PortPriorityDMZHandler::SetDMZ(Request& req) {
  bool enabled = false;
  std::string host;
  if (!DecodeJSON(req, {JField("enabled", &enabled), JField("hostIP", &host)}).ok()) {
    return WriteError(400, "invalid request body");
  }
  // The firewall follows the store: a change the rows do not hold is
  // refused, and the firewall is put back to what they say.
  if (enabled) {
    if (host.empty()) return WriteError(400, "hostIP is required when enabling DMZ");
    if (!ValidateIP(host, "hostIP").ok()) return WriteError(400, "invalid hostIP");
    // The old rows are read before the firewall changes, so a failed store can put the firewall
    // back as they describe.
    auto was_on = GetSetting(base_.DB, "dmzEnabled");
    auto was_host = GetSetting(base_.DB, "dmzHostIP");
    if (Status s = base_.Firewall.SetDMZ(host); !s.ok()) {
      log::Error("admin: failed to set DMZ", {{"ip", host}, {"error", s.message()}});
      return WriteError(500, "failed to set DMZ");
    }
    if (Status s = StoreDMZ(base_.DB, true, host); !s.ok()) {
      log::Error("admin: failed to store DMZ", {{"ip", host}, {"error", s.message()}});
      // The old state is restored only if "dmzEnabled" was "true" and a non-empty host was stored;
      // otherwise the DMZ is cleared. The result of that restore is ignored.
      const bool stored_on = was_on.ok() && *was_on == "true" && was_host.ok() && !was_host->empty();
      (void)(stored_on ? base_.Firewall.SetDMZ(*was_host) : base_.Firewall.ClearDMZ());
      return WriteError(s, Config::NotSavedSentence("The DMZ", s), {kAnyFailureIs500});
    }
    log::Info("admin: DMZ enabled", {{"hostIP", host}});
  } else {
    // When disabling, hostIP is neither checked nor stored: the row gets "", while the answer
    // echoes the request's text.
    if (Status s = StoreDMZ(base_.DB, false, ""); !s.ok()) {
      log::Error("admin: failed to store DMZ", {{"error", s.message()}});
      return WriteError(s, Config::NotSavedSentence("The DMZ", s), {kAnyFailureIs500});
    }
    (void)base_.Firewall.ClearDMZ();
    log::Info("admin: DMZ disabled");
  }
  return WriteJSON(200, {{"enabled", enabled}, {"hostIP", host}});
}

// Runs without a handler or lock, using only the two rows. A missing or unreadable row leaves the
// firewall as it is.
void RestoreDMZ(Database& db, FirewallManager& firewall) {
  auto enabled = GetSetting(db, "dmzEnabled");
  auto host = GetSetting(db, "dmzHostIP");
  if (!enabled.ok() || *enabled != "true" || !host.ok() || host->empty()) return;
  if (Status s = firewall.SetDMZ(*host); !s.ok()) {
    startlog::Warn("DMZ restore failed", {{"host", *host}, {"error", s.message()}});
  } else {
    startlog::Info("DMZ restored", {{"host", *host}});
  }
}

}  // namespace qv
