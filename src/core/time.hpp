// Stored times.
//
// A Time is an instant plus the zone offset it was written with. The database
// keeps it as text "2026-06-08 14:03:12.5+08:00" (fraction trimmed, left out
// when zero; UTC as +00:00, never Z); JSON shows it as RFC 3339 with up to nine
// fraction digits and the stored offset ("Z" for UTC). Times the program makes
// are in the process's local zone (the operating system's).
//
// Day boundaries: SQLite's DATE() of a stored text is its UTC day. The local
// day of a stored time is the first ten characters of its text; LocalDay()
// gives it, and LocalDayOf() gives it for a stored text without parsing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace qv {

struct Time {
  SysTime instant{};        // zero (epoch) means "not set"
  int32_t offset_secs = 0;  // offset of the zone the time was written in

  bool IsZero() const { return instant == SysTime{}; }

  // The instant in the process's local zone (its offset at that instant).
  static Time Local(SysTime t);
  static Time Now(const Clock& clock = RealClock()) { return Local(clock.Now()); }

  std::string StoredText() const;  // "YYYY-MM-DD HH:MM:SS[.fff]+hh:mm"
  std::string Rfc3339() const;     // "YYYY-MM-DDTHH:MM:SS[.fff](Z|+hh:mm)"
  std::string LocalDay() const;    // "YYYY-MM-DD" in the stored offset
  int64_t Unix() const;            // whole seconds

  // Accepts every stored form (written form, "T" separator, without offset,
  // seconds-only and minutes-only, bare date; a trailing Z is ignored).
  // Texts without an offset are read in the process's local zone.
  static std::optional<Time> Parse(std::string_view text);
  // RFC 3339 as clients send it: "YYYY-MM-DDTHH:MM:SS[.frac]" then "Z" (UTC)
  // or "+hh:mm" / "-hh:mm"; nothing else, and nothing outside the years the
  // clock can hold (1678-2261).
  static std::optional<Time> ParseRfc3339(std::string_view text);

  friend bool operator==(const Time& a, const Time& b) { return a.instant == b.instant; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.instant <=> b.instant; }
};

// "YYYY-MM-DD" of now in the process's local zone.
std::string LocalDayText(SysTime t);

// Strict RFC 3339, as other systems write it: "YYYY-MM-DDTHH:MM:SS", an
// optional fraction, then "Z" (UTC) or "+hh:mm" / "-hh:mm" ("T" and "Z" in
// either case). Anything else, stored forms included, is nullopt.
std::optional<Time> ParseRfc3339(std::string_view text);

// A "YYYY-MM-DD" date moved by whole years, months and days, the way a
// calendar carries overflow: the day number is kept and a day past the end
// of its month runs into the next ("2026-03-31" one month back is
// "2026-03-03", "2024-02-29" one year back is "2023-03-01"). nullopt when
// day is not a date of that form.
std::optional<std::string> AddToDate(std::string_view day, int years, int months, int days);
// The local day a stored time text belongs to (its first ten characters).
std::string LocalDayOf(std::string_view stored_text);

}  // namespace qv
