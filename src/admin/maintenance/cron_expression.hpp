// Five-field cron expressions, as the schedules hold them:
//
//   minute (0-59)  hour (0-23)  day of month (1-31)  month (1-12)  day of week (0-7, 0 and 7 Sunday)
//
// Each field is "*" or a comma-separated list of items; an item is a number,
// a range "a-b", or either of those or "*" followed by a step "/n" ("*/15",
// "8-18/2"; "a/n" runs from a to the field's end). Numbers are decimal,
// leading zeros allowed. When both the day of month and the day of week are
// restricted (neither begins with "*"), a day matches when either matches,
// as in every cron; otherwise both must. Names of months and days are not
// understood.
//
// CronMatches is the scheduler's test and logs what it cannot read:
//   warn "scheduler: invalid cron expression" {expr}   not exactly five fields
//   warn "scheduler: invalid cron field" {field, position, expr}
// Fields are read from the left: a minute or hour that does not match
// answers no before a later bad field is looked at.
#pragma once

#include <ctime>
#include <string_view>

namespace qv {

// `local` is the broken-down local time of the wake-up (tm_min, tm_hour,
// tm_mday, tm_mon 0-11, tm_wday 0-6).
bool CronMatches(std::string_view expr, const std::tm& local);

}  // namespace qv
