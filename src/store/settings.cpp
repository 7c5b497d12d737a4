// The typed settings readers. See settings.hpp.
#include "store/settings.hpp"

#include <cstdint>
#include <string_view>

#include "core/text.hpp"
#include "store/database.hpp"

namespace qv {

// A failed read counts as pending before any text is checked; otherwise only the six listed
// spellings end the first boot, so a missing key ("") or "yes" leaves it pending.
bool PortalSettings::FirstBootPending() const {
  if (!read_ok) return true;
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  for (auto t : kTrue)
    if (first_boot == t) return false;
  return true;
}

// ParseInt64 yields nothing for an empty or non-numeric text, and only 1 to INT32_MAX pass, so
// "30" gives 30 while "0" or "abc" give 10.
int PortalSettings::FreeTimeMinutes() const {
  const auto n = ParseInt64(free_minutes);
  if (!n || *n < 1 || *n > INT32_MAX) return 10;
  return static_cast<int>(*n);
}

// One query fills all three fields. A key with no row keeps its empty text, and the final else
// takes free_time_minutes, the only key left by the IN list.
PortalSettings ReadPortalSettings(Database& db) {
  PortalSettings ps;
  Status st =
      db.Query("SELECT key, value FROM settings WHERE key IN (?, ?, ?)",
               {std::string("first_boot_complete"), std::string("free_time_enabled"), std::string("free_time_minutes")},
               [&](const Row& r) {
                 std::string key = r.Text(0);
                 if (key == "first_boot_complete")
                   ps.first_boot = r.Text(1);
                 else if (key == "free_time_enabled")
                   ps.free_enabled = r.Text(1);
                 else
                   ps.free_minutes = r.Text(1);
               });
  ps.read_ok = st.ok();
  return ps;
}

}  // namespace qv
