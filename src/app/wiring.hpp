// The callbacks and start-up values the entry point hands between
// subsystems, kept apart from App so each rule can be checked on its own.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/status.hpp"
#include "network/bandwidth_manager.hpp"

namespace qv {

class Broadcaster;
class Config;
class FirewallManager;
class TableList;
struct BandwidthConfig;

// Every table of the database, for the migration at start-up: one call
// per library that owns tables (store, network, vending, admin, portal,
// rental). The order of the migration is the tables' numbers, 1 to 27,
// each once (a test checks it).
TableList ProgramTables();

// (The session-event relay to the hub is SessionEventRelay, next to the
// session manager.)

// The shaping manager's rates from the configuration: global down below 1
// gives 100000; global up, default down fall back to global down; default
// up stays 0 (no upload tree) unless set.
ShapingRates StartupShapingRates(const BandwidthConfig& bw);

// The billing engine's relay callback for the machine's own acceptor:
// slot 0 only, set_relay(!on) (the relay input is inverted), a failure
// logged as warn "gpio: relay toggle failed" {on, slot, error}.
std::function<void(int slot, bool on)> RelayCallback(std::function<Status(bool flag)> set_relay);

// The post-setup hook, which the setup wizard runs on a task of its own
// after a successful setup: the firewall table and the shaping trees
// rebuilt for the interfaces the wizard stored (read under the
// configuration's read lock). Every step runs whatever the one before
// returned; a failure is only logged, as warn "post-setup: firewall
// cleanup", "post-setup: firewall reinit", "post-setup: bandwidth cleanup"
// or "post-setup: bandwidth reinit" {error}. The shaping keeps the LAN
// interface and rates it got at start-up. A null service is left out.
std::function<void()> PostSetupHook(FirewallManager* firewall, BandwidthManager* bandwidth, Config& config);

// The coin callback of the machine's own acceptor: each coin is offered to
// the rental first (consumed, error); an error is logged as warn "rental:
// ConsumeCoin failed" {error}; a coin not consumed goes to the billing
// engine, so none is lost between the two.
std::function<void(double pesos)> CoinCallback(std::function<std::pair<bool, Status>(double pesos)> rental,
                                               std::function<void(double pesos)> billing);

}  // namespace qv
