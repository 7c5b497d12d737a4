// A PPPoE service built the way start-up builds it, over a temporary folder:
// a configuration file of its own (PPPoE enabled, the default pool), a
// migrated database, a FirewallManager whose nft commands are recorded, the
// service's tc and ip commands recorded by a second runner, a manual clock,
// and the pppoe-server stand-in of tests/support/standins as the server
// program (it records its arguments in standins_log()).
//
// The files and links go under the folder (ppp/..., scripts/..., run/...).
// When the watchdog aborts a stuck test, every process whose arguments name
// the folder (the server stand-in with its group, the pppd stand-ins) is
// killed, since each lives in a process group of its own.
// Used by one thread at a time, apart from what the service allows.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "network/firewall_manager.hpp"
#include "network/pppoe/pppoe_service.hpp"
#include "store/config.hpp"
#include "store/database.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv::test {

struct PPPoEBedOptions {
  bool enabled = true;
  bool scripts = true;  // create the two hook scripts
  std::chrono::milliseconds expiry_period{3600000};
  // Runners of the service and the firewall; null: the recording fakes.
  CommandRunner* runner = nullptr;
  CommandRunner* firewall_runner = nullptr;
};

class PPPoEBed {
 public:
  explicit PPPoEBed(PPPoEBedOptions options = {});
  ~PPPoEBed();
  PPPoEBed(const PPPoEBed&) = delete;
  PPPoEBed& operator=(const PPPoEBed&) = delete;

  // A subscriber made through the service (so the secrets file follows);
  // paid for `paid` from now (negative: already expired).
  Subscriber Add(const std::string& user, const std::string& password, std::chrono::seconds paid, int32_t down = 0,
                 int32_t up = 0);
  Subscriber Row(uint32_t id);
  std::string ChapSecrets() const;
  mode_t Mode(const std::string& path) const;
  std::vector<std::string> StandinCalls() const;
  // The pids of the processes in process group `pgid`.
  static std::vector<pid_t> GroupMembers(pid_t pgid);
  // Starts the pppd stand-in for iface in a process group of its own (its
  // pid file in paths.run_dir) and returns its pid once the pid file is
  // there (-1 when it never came).
  pid_t StartPppd(const std::string& iface);
  // Waits (bounded) until that stand-in has ended, and reaps it.
  bool PppdEnded(pid_t pid);

  TempDir dir;
  ManualClock clock;
  std::unique_ptr<Config> config;
  std::unique_ptr<Database> db;
  FakeRunner firewall_runner;
  FakeRunner runner;
  std::unique_ptr<FirewallManager> firewall;
  PPPoEOptions options;
  std::unique_ptr<PPPoEService> service;

 private:
  std::vector<pid_t> pppds_;
  std::unique_ptr<CleanupOnAbort> on_abort_;
};

// The stand-ins' folder (tests/support/standins).
std::string StandinsDir();

}  // namespace qv::test
