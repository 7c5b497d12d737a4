// Cross-subsystem callbacks of the entry point; see wiring.hpp.
#include "app/wiring.hpp"

#include <nlohmann/json.hpp>

#include "admin/tables.hpp"
#include "core/log.hpp"
#include "http/broadcaster.hpp"
#include "network/pppoe/subscriber.hpp"
#include "portal/tables.hpp"
#include "rental/records.hpp"
#include "store/config.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"
#include "vending/tables.hpp"

namespace qv {

TableList ProgramTables() {
  return {AddStoreTables, AddNetworkTables, AddVendingTables, AddAdminTables, AddPortalTables, AddRentalTables};
}

ShapingRates StartupShapingRates(const BandwidthConfig& bw) {
  ShapingRates r;
  r.global_down_kbps = bw.globalDownKbps < 1 ? 100000 : bw.globalDownKbps;
  r.global_up_kbps = bw.globalUpKbps > 0 ? bw.globalUpKbps : r.global_down_kbps;
  r.default_down_kbps = bw.defaultDownKbps > 0 ? bw.defaultDownKbps : r.global_down_kbps;
  r.default_up_kbps = bw.defaultUpKbps > 0 ? bw.defaultUpKbps : 0;
  return r;
}

std::function<void(int, bool)> RelayCallback(std::function<Status(bool)> set_relay) {
  return [set_relay = std::move(set_relay)](int slot, bool on) {
    if (slot != 0) return;
    bool flag = !on;
    if (Status s = set_relay(flag); !s.ok()) {
      startlog::Warn("gpio: relay toggle failed", {{"on", flag}, {"slot", 0}, {"error", s.message()}});
    }
  };
}

std::function<void(double)> CoinCallback(std::function<std::pair<bool, Status>(double)> rental,
                                         std::function<void(double)> billing) {
  return [rental = std::move(rental), billing = std::move(billing)](double pesos) {
    auto [consumed, error] = rental(pesos);
    if (!error.ok()) startlog::Warn("rental: ConsumeCoin failed", {{"error", error.message()}});
    if (consumed) return;
    billing(pesos);
  };
}

}  // namespace qv
