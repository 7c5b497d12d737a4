// Network page and run-time settings; see network_settings_handler.hpp.
#include "admin/network_settings_handler.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "admin/admin_base.hpp"
#include "admin/network_validators.hpp"
#include "admin/settings_validators.hpp"
#include "core/log.hpp"
#include "core/portal_data_version.hpp"
#include "http/json_helpers.hpp"
#include "http/route_entry.hpp"
#include "network/bandwidth_manager.hpp"
#include "network/firewall_manager.hpp"
#include "network/network_manager.hpp"
#include "store/config.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"

namespace qv {
namespace {

// Never written through the settings page.
constexpr std::array<std::string_view, 4> kProtectedKeys = {"admin_password_hash", "first_boot_complete",
                                                            "password_reset_token", "password_reset_expires"};
// Never shown by it: the sign-in secrets.
constexpr std::array<std::string_view, 2> kHiddenKeys = {"admin_password_hash", "password_reset_token"};

// Linear search; the key lists hold four and two entries.
bool Contains(const auto& list, std::string_view key) { return std::find(list.begin(), list.end(), key) != list.end(); }

// Two read/write pairs: the network section with its live status, and the general settings.
constexpr RouteEntry<NetworkSettingsHandler> kRoutes[] = {
    {"GET", "/network", &NetworkSettingsHandler::GetNetwork},
    {"POST", "/network/apply", &NetworkSettingsHandler::ApplyNetwork},
    {"GET", "/settings", &NetworkSettingsHandler::GetSettings},
    {"PUT", "/settings", &NetworkSettingsHandler::UpdateSettings},
};

}  // namespace

void NetworkSettingsHandler::Register(Router& admin) { AddRoutes(admin, *this, kRoutes); }

// ---- network ----------------------------------------------------------------

Response NetworkSettingsHandler::GetNetwork(Request&) {
  // The live status is fetched before the configuration lock is taken, and a failure there fails
  // the whole page with 500.
  auto status = base_.Network.GetStatus();
  if (!status.ok()) {
    log::Error("admin: failed to get network status", {{"error", status.status().message()}});
    return WriteError(500, "failed to get network status");
  }
  nlohmann::ordered_json answer;
  {
    // The section is serialized under the read lock, so a concurrent write is never seen half
    // done.
    ConfigReadLock l(base_.Config);
    answer["config"] = SectionJSON(base_.Config.network);
  }
  answer["status"] = status->ToJson();
  return WriteOrderedJSON(200, answer);
}

Response NetworkSettingsHandler::ApplyNetwork(Request& req) {
  // A key left out reads as empty text, 0 or false.
  NetworkConfig body;
  auto value = DecodeJSONValue(req);
  // An unreadable body and one that does not decode into a NetworkConfig give the same 400.
  if (!value.ok() || !DecodeSection(*value, &body).ok()) return WriteError(400, "invalid request body");
  // Validation failures keep their own status and message.
  if (Status s = ValidateNetworkConfig(body); !s.ok()) return WriteError(s);

  Config& cfg = base_.Config;
  {
    ConfigWriteLock l(cfg);
    // The snapshot lets SaveOrRevertLocked restore the four sections if the file cannot be
    // written.
    const Config::Snapshot before = cfg.SnapshotLocked();
    cfg.network.mode = body.mode;
    cfg.network.wan = body.wan;
    cfg.network.lan = body.lan;
    cfg.network.hotspot = body.hotspot;
    // Not stored, not applied: the record keeps what the file holds.
    if (Status s = cfg.SaveOrRevertLocked(before); !s.ok()) {
      log::Error("admin: failed to save network config", {{"error", s.message()}});
      return WriteError(500, "failed to save config");
    }
  }
  // Applied after the write lock is released. If applying fails, the new configuration stays saved
  // and the answer is 500.
  if (Status s = base_.Network.ApplyNetworkConfig(); !s.ok()) {
    log::Error("admin: failed to apply network config", {{"error", s.message()}});
    return WriteError(500, "failed to apply network config");
  }
  log::Info("admin: network config applied", {{"mode", body.mode}});
  return WriteJSON(200, {{"success", "true"}});
}

// ---- settings ---------------------------------------------------------------

Response NetworkSettingsHandler::GetSettings(Request&) {
  json out = json::object();
  {
    ConfigReadLock l(base_.Config);
    const Config& c = base_.Config;
    out["portal_name"] = c.portal.title;
    out["ssid"] = c.network.hotspot.ssid;
    out["global_down_kbps"] = c.bandwidth.globalDownKbps;
    out["global_up_kbps"] = c.bandwidth.globalUpKbps;
    out["default_user_down_kbps"] = c.bandwidth.defaultDownKbps;
    out["default_user_up_kbps"] = c.bandwidth.defaultUpKbps;
    out["billing_mode"] = c.portal.billingMode;
    out["portal_announcement"] = c.portal.announcement;
    out["portal_redirect_url"] = c.portal.redirectUrl;
  }
  out["anti_hotspot"] = base_.Config.IsAntiHotspotEnabled();  // takes the read lock itself

  // Stored rows are listed after the configuration values and overwrite them under the same key.
  // UpdateSettings stores a row for every key it accepts, so a saved "ssid" shows its row's value
  // here.
  auto rows = Find<Settings>(base_.DB);
  if (!rows.ok()) {
    log::Error("admin: failed to list settings", {{"error", rows.status().message()}});
    return WriteError(500, "failed to list settings");
  }
  for (const Settings& row : *rows) {
    if (Contains(kHiddenKeys, row.Key)) continue;
    out[row.Key] = row.Value;
  }
  return WriteJSON(200, out);
}

Response NetworkSettingsHandler::UpdateSettings(Request& req) {
  // One object of texts; any other value fails the whole body.
  auto value = DecodeJSONValue(req);
  // A null body is accepted; it changes nothing but still answers success.
  if (!value.ok() || !(value->is_object() || value->is_null())) return WriteError(400, "invalid request body");
  std::map<std::string, std::string> updates;
  if (value->is_object()) {
    for (const auto& [key, v] : value->items()) {
      if (v.is_null()) {
        // A null value becomes an empty text, which ValidateSettings then judges like any other.
        updates[key] = "";
        continue;
      }
      if (!v.is_string()) return WriteError(400, "invalid request body");
      updates[key] = v.get<std::string>();
    }
  }
  // Protected keys are dropped silently, not refused, so the rest of the body still applies.
  for (std::string_view key : kProtectedKeys) updates.erase(std::string(key));

  // Every key held to its rule before anything changes (the SSID, for one,
  // reaches the access point's file through the network script).
  if (Status s = ValidateSettings(updates); !s.ok()) return WriteError(s);

  Config& cfg = base_.Config;
  // Carries the outcome out of the locked block, so the portal bump happens after the lock is
  // released.
  bool config_changed = false;
  {
    ConfigWriteLock l(cfg);
    const Config::Snapshot before = cfg.SnapshotLocked();
    bool changed = false;
    bool rates_changed = false;
    // Only the keys below change the configuration. Any other key is still stored as a settings
    // row. A billing_mode other than time or data, or an unparsable number, is also stored as a
    // row while the configuration keeps its old value.
    for (const auto& [key, text] : updates) {
      int32_t n = 0;
      if (key == "ssid") {
        cfg.network.hotspot.ssid = text;
        changed = true;
      } else if (key == "portal_name") {
        cfg.portal.title = text;
        changed = true;
      } else if (key == "anti_hotspot") {
        // Only "true" and "1" turn it on; any other text, the empty one included, turns it off.
        const bool on = text == "true" || text == "1";
        cfg.network.antiHotspot = on;
        changed = true;
        // The firewall changes at once, before anything is stored. A failure here only warns, and
        // the failure path below sets the firewall back to the restored value.
        if (Status s = base_.Firewall.ApplyAntiHotspot(on); !s.ok()) {
          log::Warn("admin: anti-hotspot toggle", {{"enabled", on}, {"error", s.message()}});
        }
      } else if (key == "billing_mode") {
        if (text == "time" || text == "data") {
          cfg.portal.billingMode = text;
          changed = true;
        }
      } else if (key == "wifi_channel") {
        if (ParseSettingInt(text, &n)) {
          cfg.network.hotspot.channel = n;
          changed = true;
        }
      } else if (key == "global_down_kbps" || key == "global_up_kbps" || key == "default_user_down_kbps" ||
                 key == "default_user_up_kbps") {
        if (ParseSettingInt(text, &n)) {
          // The conditional picks which of the four rate fields receives n; for example,
          // "global_up_kbps" writes bw.globalUpKbps.
          BandwidthConfig& bw = cfg.bandwidth;
          (key == "global_down_kbps"         ? bw.globalDownKbps
           : key == "global_up_kbps"         ? bw.globalUpKbps
           : key == "default_user_down_kbps" ? bw.defaultDownKbps
                                             : bw.defaultUpKbps) = n;
          changed = rates_changed = true;
        }
      } else if (key == "portal_announcement") {
        cfg.portal.announcement = text;
        changed = true;
      } else if (key == "portal_redirect_url") {
        cfg.portal.redirectUrl = text;
        changed = true;
      }
    }
    // All or nothing: the rows in one transaction and the file written
    // inside it, so a file that cannot be written rolls the rows back, and
    // rows that cannot be committed put the file back.
    bool file_written = false;
    Status stored = base_.DB.Transaction([&](Conn& c) -> Status {
      for (const auto& [key, text] : updates) {
        if (Status s = SetSetting(c, key, text, "general"); !s.ok()) return s.Wrap("store setting " + key);
      }
      // When no accepted key changed the configuration, the file is not rewritten.
      if (!changed) return Status();
      if (Status s = cfg.SaveLocked(); !s.ok()) return s;
      file_written = true;
      return Status();
    });
    if (!stored.ok()) {
      log::Error("admin: failed to update settings", {{"error", stored.message()}});
      // The in-memory configuration returns to the snapshot. The file is rewritten only if this
      // transaction had already written it.
      cfg.RestoreLocked(before);
      if (file_written) {
        if (Status s = cfg.SaveLocked(); !s.ok())
          log::Error("admin: settings file not put back", {{"error", s.message()}});
      }
      // The firewall follows the record back to the stored value.
      if (updates.contains("anti_hotspot"))
        (void)base_.Firewall.ApplyAntiHotspot(cfg.network.antiHotspot.value_or(true));
      // The answer pairs the failure with the sentence Config::NotSavedSentence builds from it.
      return WriteError(stored, Config::NotSavedSentence("The settings", stored));
    }
    config_changed = changed;
    // Only a new rate re-shapes: other keys leave the shaping as it is.
    if (changed && rates_changed && base_.Bandwidth != nullptr) {
      const BandwidthConfig& bw = cfg.bandwidth;
      // UpdateDefaults receives all four rates, whether changed or not.
      base_.Bandwidth->UpdateDefaults(bw.globalDownKbps, bw.globalUpKbps, bw.defaultDownKbps, bw.defaultUpKbps);
    }
  }

  // The portal shows the name, announcement, redirect and billing mode of
  // the configuration (the free-time rows it watches itself).
  if (config_changed) PortalDataVersion::Process().Bump();
  // Counts the keys left after the protected ones were dropped, known keys or not.
  log::Info("admin: settings updated", {{"count", static_cast<int64_t>(updates.size())}});
  return WriteJSON(200, {{"success", "true"}});
}

}  // namespace qv
