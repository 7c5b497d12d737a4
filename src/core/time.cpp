// Stored times: the text forms of Time and their parser; see time.hpp.
//
// Offsets come from the C library's view of the local zone (localtime_r and
// its tm_gmtoff), the same zone every other program on the board uses.
#include "core/time.hpp"

#include <time.h>

#include <cstdio>
#include <cstring>

namespace qv {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The texts of the zero Time: the "not set" value of stored rows and JSON.
constexpr const char* kZeroStored = "0001-01-01 00:00:00+00:00";
constexpr const char* kZeroRfc = "0001-01-01T00:00:00Z";

int32_t LocalOffsetAt(time_t t) {
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

struct Civil {
  int year, month, day, hour, minute, second;
  int64_t nanos;
};

Civil CivilOf(const Time& t) {
  auto wall = t.instant + seconds(t.offset_secs);
  auto day = std::chrono::floor<days>(wall);
  std::chrono::year_month_day ymd{std::chrono::sys_days(day)};
  auto rest = std::chrono::duration_cast<nanoseconds>(wall - day);
  int64_t ns = rest.count();
  Civil c{};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(ns / 3600000000000LL);
  c.minute = static_cast<int>(ns / 60000000000LL % 60);
  c.second = static_cast<int>(ns / 1000000000LL % 60);
  c.nanos = ns % 1000000000LL;
  return c;
}

std::string Fraction(int64_t nanos) {
  if (nanos == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  std::string f(buf);
  while (f.back() == '0') f.pop_back();
  return f;
}

std::string OffsetText(int32_t off) {
  char buf[16];
  char sign = off < 0 ? '-' : '+';
  int a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 3600, a / 60 % 60);
  return buf;
}

std::string Format(const Time& t, char sep, bool z_for_utc) {
  Civil c = CivilOf(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", c.year, c.month, c.day, sep, c.hour, c.minute,
                c.second);
  std::string s(buf);
  s += Fraction(c.nanos);
  if (z_for_utc && t.offset_secs == 0) {
    s += 'Z';
  } else {
    s += OffsetText(t.offset_secs);
  }
  return s;
}

// A small cursor over the text being parsed.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool Done() const { return i >= s.size(); }
  bool Digits(int n, int* out) {
    if (i + static_cast<size_t>(n) > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + static_cast<size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += static_cast<size_t>(n);
    *out = v;
    return true;
  }
  bool Char(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
};

}  // namespace

Time Time::Local(SysTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(t));
  return Time{t, LocalOffsetAt(secs)};
}

std::string Time::StoredText() const {
  if (IsZero()) return kZeroStored;
  return Format(*this, ' ', false);
}

std::string Time::Rfc3339() const {
  if (IsZero()) return kZeroRfc;
  return Format(*this, 'T', true);
}

std::string Time::LocalDay() const { return StoredText().substr(0, 10); }

int64_t Time::Unix() const { return std::chrono::floor<seconds>(instant.time_since_epoch()).count(); }

std::optional<Time> Time::Parse(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  Cursor c{text};
  int y, mo, d, h = 0, mi = 0, sec = 0;
  int64_t nanos = 0;
  if (!c.Digits(4, &y) || !c.Char('-') || !c.Digits(2, &mo) || !c.Char('-') || !c.Digits(2, &d)) {
    return std::nullopt;
  }
  bool has_offset = false;
  int32_t offset = 0;
  if (!c.Done()) {
    if (!c.Char(' ') && !c.Char('T')) return std::nullopt;
    if (!c.Digits(2, &h) || !c.Char(':') || !c.Digits(2, &mi)) return std::nullopt;
    if (c.Char(':')) {
      if (!c.Digits(2, &sec)) return std::nullopt;
      if (c.Char('.')) {
        int n = 0;
        while (!c.Done() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
          if (n < 9) nanos = nanos * 10 + (c.s[c.i] - '0');
          ++n;
          ++c.i;
        }
        if (n == 0) return std::nullopt;
        for (int k = n; k < 9; ++k) nanos *= 10;
      }
      if (!c.Done()) {
        char sign = c.s[c.i];
        if (sign != '+' && sign != '-') return std::nullopt;
        ++c.i;
        int oh, om;
        if (!c.Digits(2, &oh) || !c.Char(':') || !c.Digits(2, &om) || !c.Done()) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
        has_offset = true;
      }
    } else if (!c.Done()) {
      return std::nullopt;
    }
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  // Instants outside what the clock can hold (the year-1 "not set" value of
  // other writers among them) read as the zero Time.
  if (y < 1678 || y > 2261) return Time{};
  auto wall_secs =
      std::chrono::sys_days(ymd).time_since_epoch() + std::chrono::hours(h) + std::chrono::minutes(mi) + seconds(sec);
  if (!has_offset) {
    // Wall-clock text in the local zone: let the C library find the offset.
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    offset = LocalOffsetAt(t);
  }
  SysTime instant{std::chrono::duration_cast<SysTime::duration>(wall_secs - seconds(offset) + nanoseconds(nanos))};
  return Time{instant, offset};
}

std::optional<Time> Time::ParseRfc3339(std::string_view text) {
  // The date, "T", hours, minutes and seconds are fixed; then a fraction, and
  // the zone, which Parse would otherwise read as local time when absent.
  if (text.size() < 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  std::string t(text);
  if (t.back() == 'Z') {
    t.pop_back();
    t += "+00:00";
  } else if (t.size() < 25 || (t[t.size() - 6] != '+' && t[t.size() - 6] != '-')) {
    return std::nullopt;
  }
  int year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
  auto parsed = Parse(t);
  if (!parsed || year < 1678 || year > 2261) return std::nullopt;
  return parsed;
}

std::string LocalDayText(SysTime t) { return Time::Local(t).LocalDay(); }

std::string LocalDayOf(std::string_view stored_text) { return std::string(stored_text.substr(0, 10)); }

std::optional<Time> ParseRfc3339(std::string_view text) {
  // The shape first; Time::Parse then reads the values (and reads a text
  // without an offset as local time, which RFC 3339 never means).
  Cursor c{text};
  int v = 0;
  if (!c.Digits(4, &v) || !c.Char('-') || !c.Digits(2, &v) || !c.Char('-') || !c.Digits(2, &v)) return std::nullopt;
  if (!c.Char('T') && !c.Char('t')) return std::nullopt;
  if (!c.Digits(2, &v) || !c.Char(':') || !c.Digits(2, &v) || !c.Char(':') || !c.Digits(2, &v)) return std::nullopt;
  if (c.Char('.')) {
    size_t digits = 0;
    while (!c.Done() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
      ++c.i;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
  }
  std::string normal(text.substr(0, c.i));
  normal[10] = ' ';
  if (c.Char('Z') || c.Char('z')) {
    if (!c.Done()) return std::nullopt;
    normal += "+00:00";
  } else {
    if (c.Done() || (c.s[c.i] != '+' && c.s[c.i] != '-')) return std::nullopt;
    normal += text.substr(c.i);
  }
  auto t = Time::Parse(normal);
  if (!t || t->IsZero()) return std::nullopt;
  return t;
}

std::optional<std::string> AddToDate(std::string_view date, int years, int months, int days_to_add) {
  Cursor c{date};
  int y, m, d;
  if (!c.Digits(4, &y) || !c.Char('-') || !c.Digits(2, &m) || !c.Char('-') || !c.Digits(2, &d) || !c.Done())
    return std::nullopt;
  using std::chrono::month;
  using std::chrono::sys_days;
  using std::chrono::year;
  using std::chrono::year_month_day;
  if (!year_month_day{year(y), month(static_cast<unsigned>(m)), std::chrono::day(static_cast<unsigned>(d))}.ok())
    return std::nullopt;
  // Month arithmetic on a zero-based month count, then the day number as an
  // offset from the first of the resulting month (which carries overflow).
  int64_t total = static_cast<int64_t>(y + years) * 12 + (m - 1) + months;
  int64_t ny = total >= 0 ? total / 12 : (total - 11) / 12;
  int nm = static_cast<int>(total - ny * 12) + 1;
  sys_days first{year_month_day{year(static_cast<int>(ny)), month(static_cast<unsigned>(nm)), std::chrono::day(1)}};
  year_month_day out{first + std::chrono::days(d - 1 + days_to_add)};
  if (!out.ok() || static_cast<int>(out.year()) < 0 || static_cast<int>(out.year()) > 9999) return std::nullopt;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(out.year()), static_cast<unsigned>(out.month()),
                static_cast<unsigned>(out.day()));
  return std::string(buf);
}

}  // namespace qv
