// The machine's health as the cloud heartbeat reports it: CPU temperature,
// memory and disk use, uptime, live sessions and SSH state. Built fresh on
// every call; a source that cannot be read leaves its field 0.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/exec.hpp"

namespace qv {

// The documented snapshot: its field names and order are those of the report.
struct HealthSnapshot {
  double CPUTemp = 0;  // degrees Celsius
  double MemUsedPercent = 0;
  double DiskUsedPercent = 0;  // of "/"
  double UptimeSecs = 0;
  int64_t ConnectedClients = 0;
  bool SSHEnabled = false;
};

struct HealthSources {
  std::string thermal = "/sys/class/thermal/thermal_zone0/temp";
  std::string meminfo = "/proc/meminfo";
  std::string uptime = "/proc/uptime";
  CommandRunner* runner = nullptr;             // runs "df /"; null: the 30 s runner
  std::function<int64_t()> connected_clients;  // live sessions, paused included
  std::function<bool()> ssh_enabled;
};

HealthSnapshot BuildHealthSnapshot(const HealthSources& src);

}  // namespace qv
