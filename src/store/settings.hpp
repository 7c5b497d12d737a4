// Typed readers over the `settings` table (key, value, category), for the
// settings a part reads together on its hot paths. The single-key helpers
// GetSetting / SetSetting stay with the database (database.hpp).
#pragma once

#include <string>

namespace qv {

class Database;

// The three settings the captive portal reads, in one statement.
struct PortalSettings {
  bool read_ok = false;  // the statement ran (a missing key is only "")
  std::string first_boot, free_enabled, free_minutes;

  // "first_boot_complete" read as a boolean; anything but a true value
  // (including a read error) means the machine is still in its first boot.
  bool FirstBootPending() const;
  // Free time is on only for exactly "true"; its minutes are 10 when
  // missing, not a number or below 1.
  bool FreeTimeEnabled() const { return free_enabled == "true"; }
  int FreeTimeMinutes() const;
};

// "first_boot_complete", "free_time_enabled" and "free_time_minutes".
PortalSettings ReadPortalSettings(Database& db);

}  // namespace qv
