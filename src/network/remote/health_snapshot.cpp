// Health snapshot from /sys, /proc and df; see health_snapshot.hpp.
#include "network/remote/health_snapshot.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/text.hpp"

namespace qv {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The blanks and line ends that the /sys and /proc files and df put around
// their values.
constexpr std::string_view kLineSpace = " \t\r\n";

// Whole text as a number, or false.
bool ParseDouble(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // strtod must consume the whole text, so "42%" or "12 kB" fail instead of giving a partial
  // number.
  if (*end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

HealthSnapshot BuildHealthSnapshot(const HealthSources& src) {
  HealthSnapshot h;
  // The thermal file holds millidegrees: "45123\n" trims to 45123 and gives 45.123. An unreadable
  // file trims to "" and leaves CPUTemp 0.
  if (auto milli = ParseInt64(Trim(ReadAll(src.thermal), kLineSpace), PlusSign::kAllowed))
    h.CPUTemp = static_cast<double>(*milli) / 1000.0;

  {
    double total = 0, avail = 0;
    // Both lines carry the same unit, so it cancels: MemTotal 2000000 and MemAvailable 500000 give
    // (2000000-500000)/2000000*100 = 75.
    for (const auto& line : Lines(ReadAll(src.meminfo))) {
      auto f = Fields(line);
      if (f.size() < 2) continue;
      double v = 0;
      if (f[0] == "MemTotal:" && ParseDouble(f[1], &v)) total = v;
      if (f[0] == "MemAvailable:" && ParseDouble(f[1], &v)) avail = v;
    }
    if (total > 0) h.MemUsedPercent = (total - avail) / total * 100;
  }

  {
    CommandRunner& runner = src.runner ? *src.runner : DefaultRunner();
    auto out = runner.Run("df", {"/"});
    if (out.ok()) {
      // df prints a header, then the row for "/". The fifth field of that row is the use figure,
      // and "42%" becomes 42 once the sign is dropped.
      std::vector<std::string> lines = Lines(Trim(*out, kLineSpace));
      if (lines.size() >= 2) {
        auto f = Fields(lines[1]);
        if (f.size() >= 5) {
          std::string pct = f[4];
          if (!pct.empty() && pct.back() == '%') pct.pop_back();
          double v = 0;
          if (ParseDouble(pct, &v)) h.DiskUsedPercent = v;
        }
      }
    }
  }

  {
    // /proc/uptime holds two numbers; the first, seconds since boot, is used.
    auto f = Fields(ReadAll(src.uptime));
    double v = 0;
    if (!f.empty() && ParseDouble(f[0], &v)) h.UptimeSecs = v;
  }
  // Missing hooks leave 0 and false.
  if (src.connected_clients) h.ConnectedClients = src.connected_clients();
  if (src.ssh_enabled) h.SSHEnabled = src.ssh_enabled();
  return h;
}

}  // namespace qv
