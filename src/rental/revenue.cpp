// Rental revenue from the session logs: the filtered log list, the totals
// per local day and the totals of today. A session's seconds, pesos and
// coins, add-time included, count on the day it started.
//
// Bounds are compared as stored texts in the process's local zone (every
// started_at is written in it), and a day is the local day of started_at,
// its first ten characters, never SQLite's DATE(), which is the UTC day.
#include <time.h>

#include <algorithm>

#include "rental/service.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"

namespace qv::rental {

namespace {

constexpr const char* kTotalsColumns =
    "COUNT(*), COALESCE(SUM(purchased_seconds), 0), COALESCE(SUM(pesos_collected), 0), "
    "COALESCE(SUM(coins_inserted), 0)";

RevenueTotals TotalsAt(const Row& r, int first) {
  RevenueTotals t;
  t.session_count = r.Int(first);
  t.total_seconds = r.Int(first + 1);
  t.pesos_collected = r.Real(first + 2);
  t.coins_inserted = r.Int(first + 3);
  return t;
}

// The same wall-clock time `days` local calendar days before t.
SysTime DaysBefore(SysTime t, int64_t days) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  time_t secs = std::chrono::system_clock::to_time_t(whole);
  struct tm tm {};
  localtime_r(&secs, &tm);
  tm.tm_mday -= static_cast<int>(days);
  tm.tm_isdst = -1;
  time_t back = mktime(&tm);
  return std::chrono::system_clock::from_time_t(back) + (t - whole);
}

SysTime LocalMidnight(SysTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

std::string LocalText(SysTime t) { return Time::Local(t).StoredText(); }

}  // namespace

Result<std::vector<RentalSessionLog>> Service::ListSessions(std::optional<uint64_t> tablet_id,
                                                            std::optional<Time> since, std::optional<Time> until,
                                                            int64_t limit) {
  std::string where;
  SqlParams params;
  auto add = [&](const char* clause, SqlValue v) {
    if (!where.empty()) where += " AND ";
    where += clause;
    params.push_back(std::move(v));
  };
  if (tablet_id) add("tablet_id = ?", static_cast<int64_t>(*tablet_id));
  if (since) add("started_at >= ?", LocalText(since->instant));
  if (until) add("started_at < ?", LocalText(until->instant));
  if (limit <= 0) limit = 500;
  if (!where.empty()) where += ' ';
  where += "ORDER BY started_at DESC, id DESC LIMIT ?";
  params.push_back(limit);
  return Find<RentalSessionLog>(db_, where, params);
}

Result<std::vector<DailyRevenueRow>> Service::DailyRevenue(std::optional<uint64_t> tablet_id, int64_t days) {
  if (days <= 0) days = 30;
  days = std::min<int64_t>(days, 36500);
  std::string sql = std::string("SELECT substr(started_at, 1, 10) AS date, ") + kTotalsColumns +
                    " FROM rental_session_logs WHERE started_at >= ?";
  SqlParams params{LocalText(DaysBefore(clock_.Now(), days))};
  if (tablet_id) {
    sql += " AND tablet_id = ?";
    params.push_back(static_cast<int64_t>(*tablet_id));
  }
  sql += " GROUP BY substr(started_at, 1, 10) ORDER BY date DESC";
  std::vector<DailyRevenueRow> out;
  Status s = db_.Query(sql, params, [&](const Row& r) { out.push_back(DailyRevenueRow{r.Text(0), TotalsAt(r, 1)}); });
  if (!s.ok()) return s;
  return out;
}

Result<RevenueTotals> Service::TodayTotals(std::optional<uint64_t> tablet_id) {
  std::string sql = std::string("SELECT ") + kTotalsColumns + " FROM rental_session_logs WHERE started_at >= ?";
  SqlParams params{LocalText(LocalMidnight(clock_.Now()))};
  if (tablet_id) {
    sql += " AND tablet_id = ?";
    params.push_back(static_cast<int64_t>(*tablet_id));
  }
  RevenueTotals totals;
  Status s = db_.Query(sql, params, [&](const Row& r) { totals = TotalsAt(r, 0); });
  if (!s.ok()) return s;
  return totals;
}

}  // namespace qv::rental
