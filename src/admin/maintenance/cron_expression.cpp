// The cron test of the scheduler; see cron_expression.hpp.
#include "admin/maintenance/cron_expression.hpp"

#include <bitset>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"

namespace qv {
namespace {

// Each field's lowest and highest allowed value, both inclusive.
struct CronFieldRange {
  int lo, hi;
};
// The fields' ranges in order: minute, hour, day of month, month, day of week; the weekday range
// reaches 7 so that 7 can name Sunday.
constexpr CronFieldRange kCronRanges[5] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}};

using CronSet = std::bitset<61>;

// At most four decimal digits are read, so the value stays below 10000 and cannot overflow.
// Leading zeros are fine ("007" is 7). Signs, spaces and empty text are refused.
std::optional<int> CronNumber(std::string_view s, const CronFieldRange& r) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < r.lo || v > r.hi) return std::nullopt;
  return v;
}

// The values a field allows, or nothing when it cannot be read.
std::optional<CronSet> ParseCronField(std::string_view field, const CronFieldRange& r) {
  CronSet set;
  size_t start = 0;
  // Using "<=" lets an empty field or a trailing comma yield an empty item, which CronNumber
  // refuses: in "1,", after "1" start is 2, the item is "" and the field fails.
  while (start <= field.size()) {
    size_t comma = field.find(',', start);
    std::string_view item =
        field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? field.size() + 1 : comma + 1;
    int step = 1;
    const bool stepped = item.find('/') != std::string_view::npos;
    if (stepped) {
      size_t slash = item.find('/');
      // The step must lie between 1 and the field's top. A step of 0, which would never end the
      // loop below, is refused.
      auto s = CronNumber(item.substr(slash + 1), {1, r.hi});
      if (!s) return std::nullopt;
      step = *s;
      item = item.substr(0, slash);
    }
    int from, to;
    if (item == "*") {
      from = r.lo;
      to = r.hi;
    } else if (size_t dash = item.find('-'); dash != std::string_view::npos) {
      auto a = CronNumber(item.substr(0, dash), r);
      auto b = CronNumber(item.substr(dash + 1), r);
      if (!a || !b || *a > *b) return std::nullopt;
      from = *a;
      to = *b;
    } else {
      auto a = CronNumber(item, r);
      if (!a) return std::nullopt;
      from = *a;
      // For example, "5/20" in the minute field gives from 5 and to 59, which sets 5, 25 and 45.
      to = stepped ? r.hi : *a;  // "a/n" runs to the field's end
    }
    // The bitset holds 61 bits, so every value up to 59 fits.
    for (int v = from; v <= to; v += step) set.set(static_cast<size_t>(v));
  }
  return set;
}

}  // namespace

bool CronMatches(std::string_view expr, const std::tm& local) {
  const std::vector<std::string> fields = Fields(expr);
  if (fields.size() != 5) {
    log::Warn("scheduler: invalid cron expression", {{"expr", expr}});
    return false;
  }
  // tm_mon counts months from 0 to 11, so it is raised to the field's 1 to 12 range.
  const int values[5] = {local.tm_min, local.tm_hour, local.tm_mday, local.tm_mon + 1, local.tm_wday};
  CronSet sets[5];
  for (int i = 0; i < 5; ++i) {
    auto set = ParseCronField(fields[static_cast<size_t>(i)], kCronRanges[i]);
    if (!set) {
      log::Warn("scheduler: invalid cron field",
                {{"field", fields[static_cast<size_t>(i)]}, {"position", i}, {"expr", expr}});
      return false;
    }
    sets[i] = *set;
    // Setting bit 0 lets tm_wday 0 match a field that only named 7.
    if (i == 4 && sets[4].test(7)) sets[4].set(0);  // 7 is Sunday too
    // Minute, hour and month decide alone, as soon as they are read.
    if ((i == 0 || i == 1 || i == 3) && !sets[i].test(static_cast<size_t>(values[i]))) return false;
  }
  const bool dom = sets[2].test(static_cast<size_t>(values[2]));
  const bool dow = sets[4].test(static_cast<size_t>(values[4]));
  if (fields[2][0] == '*' || fields[4][0] == '*') return dom && dow;
  return dom || dow;
}

}  // namespace qv
