// Schedule expressions through the scheduler's cron matcher.
//
// Input: five bytes for the wake-up time (minute, hour, day, month, day of
// week, each taken into its range), then the expression.
//
// Checks: no crash on any text; a matching expression still matches when
// its minute, hour or month field is widened to "*"; a minute list "a,b"
// matches exactly when both items can be read and either one matches.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "admin/maintenance/cron_expression.hpp"
#include "core/log.hpp"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "cron_fuzzer: %s: %s\n", what, detail.c_str());
  std::abort();
}

int warnings = 0;

// Matches, and whether the matcher found the text unreadable.
bool Matches(const std::string& expr, const std::tm& t, bool* unreadable = nullptr) {
  int before = warnings;
  bool m = qv::CronMatches(expr, t);
  if (unreadable) *unreadable = warnings != before;
  return m;
}

// The expression's five fields split on blanks, or false.
bool SplitFive(std::string_view expr, std::string out[5]) {
  int n = 0;
  size_t i = 0;
  while (i < expr.size()) {
    while (i < expr.size() && (expr[i] == ' ' || expr[i] == '\t')) ++i;
    if (i == expr.size()) break;
    size_t j = i;
    while (j < expr.size() && expr[j] != ' ' && expr[j] != '\t') ++j;
    if (n == 5) return false;
    out[n++].assign(expr.substr(i, j - i));
    i = j;
  }
  return n == 5;
}

std::string Join(const std::string f[5]) { return f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " " + f[4]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    qv::log::SetSink([](std::string_view line) {
      if (line.find("invalid cron") != std::string_view::npos) ++warnings;
    });
    return true;
  }();
  (void)once;
  if (size < 5) return 0;
  std::tm t{};
  t.tm_min = data[0] % 60;
  t.tm_hour = data[1] % 24;
  t.tm_mday = 1 + data[2] % 31;
  t.tm_mon = data[3] % 12;
  t.tm_wday = data[4] % 7;
  std::string expr(reinterpret_cast<const char*>(data + 5), size - 5);

  bool whole = Matches(expr, t);
  std::string f[5];
  // Only plain fields: other blanks (newlines, ...) split differently.
  for (char c : expr)
    if (c != ' ' && c != '\t' && (static_cast<unsigned char>(c) < 0x21 || c == 0x7f)) return 0;
  if (!SplitFive(expr, f)) {
    if (whole) Fail("matches without five fields", expr);
    return 0;
  }
  if (whole) {
    for (int i : {0, 1, 3}) {
      std::string g[5] = {f[0], f[1], f[2], f[3], f[4]};
      g[i] = "*";
      if (!Matches(Join(g), t)) Fail("widening a field to * loses the match", expr + " / " + Join(g));
    }
  }
  size_t comma = f[0].find(',');
  if (comma != std::string::npos) {
    std::string a[5] = {f[0].substr(0, comma), f[1], f[2], f[3], f[4]};
    std::string b[5] = {f[0].substr(comma + 1), f[1], f[2], f[3], f[4]};
    bool bad_a = false, bad_b = false;
    // Each item alone, read with the other fields wide open.
    (void)Matches(a[0] + " * * * *", t, &bad_a);
    (void)Matches(b[0] + " * * * *", t, &bad_b);
    bool either = Matches(Join(a), t) || Matches(Join(b), t);
    bool want = !bad_a && !bad_b && either;
    if (whole != want) Fail("a minute list is not the union of its items", expr);
  }
  return 0;
}
