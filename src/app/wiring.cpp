// Cross-subsystem callbacks of the entry point; see wiring.hpp.
#include "app/wiring.hpp"

#include <nlohmann/json.hpp>

#include "admin/tables.hpp"
#include "core/log.hpp"
#include "http/broadcaster.hpp"
#include "network/firewall_manager.hpp"
#include "network/pppoe/subscriber.hpp"
#include "portal/tables.hpp"
#include "rental/records.hpp"
#include "store/config.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"
#include "vending/tables.hpp"

namespace qv {

// Lists one adder per library that owns tables, in the order store, network, vending, admin,
// portal, rental.
TableList ProgramTables() {
  return {AddStoreTables, AddNetworkTables, AddVendingTables, AddAdminTables, AddPortalTables, AddRentalTables};
}

ShapingRates StartupShapingRates(const BandwidthConfig& bw) {
  ShapingRates r;
  // The order matters: the next two lines read the global down rate after it has been resolved.
  // For example, all four rates at 0 give 100000 for global down, global up and default down, and
  // 0 for default up. Global down 20000 with global up 0 gives 20000 up.
  r.global_down_kbps = bw.globalDownKbps < 1 ? 100000 : bw.globalDownKbps;
  r.global_up_kbps = bw.globalUpKbps > 0 ? bw.globalUpKbps : r.global_down_kbps;
  r.default_down_kbps = bw.defaultDownKbps > 0 ? bw.defaultDownKbps : r.global_down_kbps;
  r.default_up_kbps = bw.defaultUpKbps > 0 ? bw.defaultUpKbps : 0;
  return r;
}

std::function<void(int, bool)> RelayCallback(std::function<Status(bool)> set_relay) {
  // set_relay is moved into the closure, so the returned callback owns it for as long as it lives.
  return [set_relay = std::move(set_relay)](int slot, bool on) {
    // Coins of any other slot are ignored, and set_relay is never called for them.
    if (slot != 0) return;
    bool flag = !on;
    if (Status s = set_relay(flag); !s.ok()) {
      startlog::Warn("gpio: relay toggle failed", {{"on", flag}, {"slot", 0}, {"error", s.message()}});
    }
  };
}

std::function<void()> PostSetupHook(FirewallManager* firewall, BandwidthManager* bandwidth, Config& config) {
  // Only a pointer to config is captured, so the Config must outlive the returned hook.
  Config* cfg = &config;
  return [firewall, bandwidth, cfg] {
    log::Info("post-setup: reinitializing firewall and bandwidth with new config");
    if (firewall != nullptr) {
      if (Status s = firewall->Cleanup(); !s.ok()) log::Warn("post-setup: firewall cleanup", {{"error", s.message()}});
      std::string lan, wan, lan_ip;
      {
        ConfigReadLock l(*cfg);
        lan = cfg->network.lan.interface;
        wan = cfg->network.wan.interface;
        lan_ip = cfg->network.lan.ip;
      }
      // The new interfaces are set before Init, so Init builds the table for the interfaces the
      // wizard stored rather than the old ones.
      firewall->UpdateInterfaces(lan, wan, lan_ip);
      if (Status s = firewall->Init(); !s.ok()) log::Warn("post-setup: firewall reinit", {{"error", s.message()}});
    }
    if (bandwidth != nullptr) {
      if (Status s = bandwidth->Cleanup(); !s.ok())
        log::Warn("post-setup: bandwidth cleanup", {{"error", s.message()}});
      if (Status s = bandwidth->Init(); !s.ok()) log::Warn("post-setup: bandwidth reinit", {{"error", s.message()}});
    }
  };
}

std::function<void(double)> CoinCallback(std::function<std::pair<bool, Status>(double)> rental,
                                         std::function<void(double)> billing) {
  return [rental = std::move(rental), billing = std::move(billing)](double pesos) {
    // The error only decides the log line; consumed alone decides routing. (false, error) logs a
    // warning and bills the coin, and (true, error) logs a warning and stops.
    auto [consumed, error] = rental(pesos);
    if (!error.ok()) startlog::Warn("rental: ConsumeCoin failed", {{"error", error.message()}});
    if (consumed) return;
    billing(pesos);
  };
}

}  // namespace qv
