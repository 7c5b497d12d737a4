// Port priority and the DMZ (admin group, behind the admin token):
//
//   GET  /port-priority  200 {"enabled", "gamePorts"} (the configuration's section)
//   POST /port-priority  {"enabled"?: bool, "gamePorts"?: [text]}: what is given
//                        replaces what is stored, the file is saved, then the
//                        game_priority chain is rebuilt (network/port_priority.hpp);
//                        200 the stored section; 400 "invalid JSON",
//                        400 "invalid port spec %q — use format like 5001-5004/udp",
//                        500 "failed to save config"
//   GET  /firewall/dmz   200 {"enabled", "hostIP"} from the settings rows
//                        "dmzEnabled" ("true") and "dmzHostIP"
//   POST /firewall/dmz   {"enabled": bool, "hostIP": text}; 200 the request's
//                        two values; 400 "invalid request body",
//                        "hostIP is required when enabling DMZ", "invalid hostIP";
//                        500 "failed to set DMZ"
//
// Command failures of the chain never change the answer. Updates of the port
// priority are serialised by the handler, from the change of the
// configuration to the end of the rebuild, so the chain always ends as the
// last stored setting says; the configuration's write lock is held only
// across the change and the save. The DMZ handler holds no lock; the
// firewall's queue orders its commands.
#pragma once

#include <mutex>

#include "http/http.hpp"

namespace qv {

struct AdminBase;
class Config;
class Database;
class FirewallManager;
class PortPriorityChain;
class Router;

class PortPriorityDMZHandler {
 public:
  PortPriorityDMZHandler(AdminBase& base, PortPriorityChain& chain) : base_(base), chain_(chain) {}

  void Register(Router& admin);

  Response GetPortPriority(Request& req);
  Response UpdatePortPriority(Request& req);
  Response GetDMZ(Request& req);
  Response SetDMZ(Request& req);

 private:
  AdminBase& base_;
  PortPriorityChain& chain_;
  std::mutex update_mu_;
};

// Start-up, after the firewall's Init: the stored port priority applied
// again (the chain is otherwise gone with every rebuilt table).
void RestorePortPriority(Config& config, PortPriorityChain& chain);

// Start-up, after the firewall's Init: when "dmzEnabled" is exactly "true"
// and "dmzHostIP" is not empty, SetDMZ(host); start-up log warn "DMZ restore
// failed" {host, error} or info "DMZ restored" {host}. Read errors count as
// absent settings.
void RestoreDMZ(Database& db, FirewallManager& firewall);

}  // namespace qv
