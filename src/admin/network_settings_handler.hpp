// The network page and the run-time settings of the administration API
// (admin group, behind the admin token):
//
//   GET  /network        {"config": the network section, "status": network status}
//                        500 "failed to get network status"
//   POST /network/apply  the network section replaced (antiHotspot kept), the
//                        file saved, the network script run and waited for;
//                        400 "invalid request body" or a validator's text
//                        (network_validators.hpp), 500 "failed to save config",
//                        500 "failed to apply network config"
//   GET  /settings       ten values of the configuration, overlaid by every
//                        settings row except the sign-in secrets;
//                        500 "failed to list settings"
//   PUT  /settings       a JSON object of texts; 400 "invalid request body",
//                        400 the sentence of the first settings rule a key
//                        breaks (settings_validators.hpp; nothing changes),
//                        500 "failed to update setting: <key>"
//
// Settings keys with an effect on the configuration: "ssid", "portal_name",
// "anti_hotspot" (switched in the firewall at once), "billing_mode" ("time"
// or "data" only), "wifi_channel", the four "*_kbps" rates (the shaping's
// defaults re-applied at once), "portal_announcement", "portal_redirect_url".
// Every key except the protected ones ("admin_password_hash",
// "first_boot_complete", "password_reset_token", "password_reset_expires")
// is also stored as a settings row (category "general"). The rows
// "admin_password_hash" and "password_reset_token" are never shown.
//
// Locks: both writers hold the configuration's write lock across the change
// and the save; PUT also across the firewall's anti-hotspot switch and the
// shaping's UpdateDefaults (configuration first, then the firewall queue or
// the shaping lock). The network script runs after the lock is released and
// blocks only its own request; the settings rows are written without it.
#pragma once

#include "http/http.hpp"

namespace qv {

struct AdminBase;
class Router;

class NetworkSettingsHandler {
 public:
  explicit NetworkSettingsHandler(AdminBase& base) : base_(base) {}

  void Register(Router& admin);

  Response GetNetwork(Request& req);
  Response ApplyNetwork(Request& req);
  Response GetSettings(Request& req);
  Response UpdateSettings(Request& req);

 private:
  AdminBase& base_;
};

}  // namespace qv
